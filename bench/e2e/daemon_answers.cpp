/*
 * Builds the canned HTTP answers and picks one for a request. route_of reduces a method and target
 * to a Route, and answer_of turns that into ready bytes assembled from the JSON bodies, the shared
 * headers and one of two framings. For the big body and the statistics stream only the head comes
 * from here, and the caller must send the rest itself. The finished strings are built on first use
 * and then shared, so answering costs no formatting.
 */
#include "daemon_answers.hpp"

#include <cstdio>

namespace bench {
namespace {

// Each line ends in CRLF, so a framing line can follow directly.
constexpr std::string_view COMMON_HEADERS =
    "Api-Version: 1.41\r\n"
    "Content-Type: application/json\r\n"
    "Docker-Experimental: false\r\n"
    "Ostype: linux\r\n"
    "Server: Docker/20.10.24+dfsg1 (linux)\r\n"
    "Date: Wed, 16 Dec 2026 06:00:00 GMT\r\n";

// A JSON object of about `size` bytes, shaped like the daemon's own: the padding is a label list.
std::string json_of_size(std::string_view fields, size_t size) {
    std::string json = "{";
    json.append(fields).append(",\"Labels\":[");
    // A label takes 21 bytes, a comma one more and the closing text 3. The loop stops within 24
    // bytes of the target, so a size of 2048 gives 2027 to 2048 bytes and never more. If the
    // fields alone already exceed the size, no label is added and the result is longer.
    for (int i = 0; json.size() + 24 < size; ++i) {
        if (i > 0) json += ',';
        json += "\"com.example.label=v\"";
    }
    json += "]}\n";
    return json;
}

std::string info_body() {
    return json_of_size(
        "\"ID\":\"7TRN:IPZB:QYBB:VPBQ:UWEE:QO5W:7WNZ:PFQT:JDKM:IFBF:Y2Z4:ISXQ\",\"Containers\":14,"
        "\"ContainersRunning\":3,\"ContainersPaused\":1,\"ContainersStopped\":10,\"Images\":508,"
        "\"Driver\":\"overlay2\",\"MemoryLimit\":true,\"SwapLimit\":true,\"KernelMemory\":false,"
        "\"CpuCfsPeriod\":true,\"CpuCfsQuota\":true,\"CPUShares\":true,\"CPUSet\":true,\"PidsLimit\":true,"
        "\"IPv4Forwarding\":true,\"Debug\":false,\"NFd\":24,\"OomKillDisable\":true,\"NGoroutines\":37,"
        "\"SystemTime\":\"2026-12-16T06:00:00.000000000Z\",\"LoggingDriver\":\"json-file\","
        "\"CgroupDriver\":\"systemd\",\"CgroupVersion\":\"2\",\"NEventsListener\":0,"
        "\"KernelVersion\":\"6.1.0-18-amd64\",\"OperatingSystem\":\"Debian GNU/Linux 12 (bookworm)\","
        "\"OSVersion\":\"12\",\"OSType\":\"linux\",\"Architecture\":\"x86_64\",\"NCPU\":2,"
        "\"MemTotal\":25275645952,\"DockerRootDir\":\"/var/lib/docker\",\"Name\":\"bench-host\","
        "\"ServerVersion\":\"20.10.24+dfsg1\",\"DefaultRuntime\":\"runc\",\"LiveRestoreEnabled\":false,"
        "\"Isolation\":\"\",\"InitBinary\":\"docker-init\",\"SecurityOptions\":[\"name=apparmor\","
        "\"name=seccomp,profile=default\",\"name=cgroupns\"]",
        2048);
}

std::string stats_body() {
    return json_of_size(
        "\"read\":\"2026-12-16T06:00:00.000000000Z\",\"preread\":\"2026-12-16T05:59:59.000000000Z\","
        "\"pids_stats\":{\"current\":3,\"limit\":18446744073709551615},\"blkio_stats\":{},"
        "\"num_procs\":0,\"storage_stats\":{},\"cpu_stats\":{\"cpu_usage\":{\"total_usage\":45218000,"
        "\"usage_in_kernelmode\":12000000,\"usage_in_usermode\":33218000},\"system_cpu_usage\":"
        "901122330000000,\"online_cpus\":2,\"throttling_data\":{\"periods\":0,\"throttled_periods\":0,"
        "\"throttled_time\":0}},\"memory_stats\":{\"usage\":2871296,\"stats\":{\"active_anon\":4096,"
        "\"active_file\":1024000,\"anon\":180224,\"file\":2048000,\"kernel_stack\":16384,\"pgfault\":1056,"
        "\"pgmajfault\":0},\"limit\":25275645952},\"name\":\"/bench\",\"id\":"
        "\"4b5f1f7bd4d3c7c6e4d2a9f0e8b7c6d5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9\",\"networks\":{\"eth0\":"
        "{\"rx_bytes\":5338,\"rx_packets\":36,\"rx_errors\":0,\"rx_dropped\":0,\"tx_bytes\":648,"
        "\"tx_packets\":8,\"tx_errors\":0,\"tx_dropped\":0}}",
        1700);
}

// The size line is in hex: 2048 bytes of data become "800", CRLF, the data, CRLF. Empty data would
// give "0" and two CRLFs, which ends a chunked body, so a stream must not pass any.
std::string chunk_of(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// The framing must bring its own CRLF, because the last one added here is the blank line that ends
// the head.
std::string head_of(std::string_view status, std::string_view framing) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(COMMON_HEADERS) + std::string(framing) + "\r\n";
}

std::string sized(std::string_view status, const std::string& body) {
    return head_of(status, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// "/v1.41/info" becomes "/info". The search starts at 1 to pass over the leading slash, and a path
// with no second slash, such as "/version", is returned unchanged.
std::string_view without_version(std::string_view path) {
    if (!path.starts_with("/v")) return path;
    size_t slash = path.find('/', 1);
    return slash == std::string_view::npos ? path : path.substr(slash);
}

}  // namespace

Route route_of(std::string_view method, std::string_view target) {
    size_t question = target.find('?');
    // With no question mark, find gives npos and substr takes the whole target.
    std::string_view path = without_version(target.substr(0, question));
    std::string_view query = question == std::string_view::npos ? "" : target.substr(question);
    if (method != "GET") return Route::NotFound;
    // Only the query is searched, so "chunked" elsewhere in the target has no effect.
    if (path == "/info") return query.find("chunked") != std::string_view::npos ? Route::InfoChunked : Route::Info;
    // This is an exact match, made after the version prefix is gone.
    if (path == BIG_BODY_PATH) return Route::BigBody;
    if (path.starts_with("/containers/") && path.ends_with("/stats")) return Route::Stats;
    return Route::NotFound;
}

// The references stay valid for the life of the program, so a caller can copy from them without
// building anything again.
const std::string& answer_of(Route route) {
    static const std::string info = sized("200 OK", info_body());
    static const std::string info_chunked =
        head_of("200 OK", "Transfer-Encoding: chunked\r\n") + chunk_of(info_body()) + "0\r\n\r\n";
    // The head announces 268435456 bytes; the caller has to send exactly that many, or the client
    // will misread where the next answer begins.
    static const std::string big = head_of("200 OK", "Content-Length: " + std::to_string(BIG_BODY_BYTES) + "\r\n");
    // No closing zero chunk is prepared for this one: the stream lasts until its connection is
    // closed.
    static const std::string stats = head_of("200 OK", "Transfer-Encoding: chunked\r\n");
    static const std::string not_found = sized("404 Not Found", "{\"message\":\"page not found\"}\n");
    switch (route) {
    case Route::Info: return info;
    case Route::InfoChunked: return info_chunked;
    case Route::BigBody: return big;
    case Route::Stats: return stats;
    case Route::NotFound: break;
    }
    return not_found;
}

const std::string& stats_chunk() {
    static const std::string chunk = chunk_of(stats_body());
    return chunk;
}

}  // namespace bench
