#pragma once
// Test support for running the built service as a process: the child process with its standard
// output and error captured, a raw client of the bridge socket and a fake daemon.
// Every wait is bounded.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sockward::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Long enough for a sanitized build on a busy machine.
inline constexpr Millis WAIT = 10s;

// The primary group of the test's own user: the service can always hand its socket to it.
std::string own_group_name();

struct ProcessOptions {
    mode_t umask_value = 022;
    std::optional<std::pair<uid_t, gid_t>> run_as;  // set in the child before exec, with no extra groups
    std::optional<unsigned> open_files_limit;
    // Placed at descriptors 3, 4, ... of the child, with LISTEN_FDS and LISTEN_PID (the child's own
    // pid) set for them, as systemd passes the sockets of a socket unit.
    std::vector<int> passed_sockets;

    static ProcessOptions with_umask(mode_t value) {
        ProcessOptions options;
        options.umask_value = value;
        return options;
    }
};

class ServiceProcess {
public:
    enum class Stream { Out, Err };

    // env: "NAME=value" entries, the whole environment of the child.
    explicit ServiceProcess(const std::vector<std::string>& env, ProcessOptions options = {});
    ~ServiceProcess();  // kills the child if it still runs
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The next whole line on that stream, without its line feed; the pipes are read at least once.
    std::optional<std::string> next_line(Stream stream, Millis timeout = WAIT);
    // The exit status (128 + signal number for a signal), once every byte of output has been read.
    std::optional<int> wait_exit(Millis timeout = WAIT);
    void send_signal(int signal_number) const;
    // Closes the reading end of standard output: the child's next line there meets a broken pipe.
    void close_stdout();

    // From /proc: the descriptors the service holds now, and the user and system time it has used.
    std::size_t open_descriptors() const;
    Millis cpu_time() const;
    // True once the service holds at most count descriptors, within timeout.
    bool wait_open_descriptors(std::size_t count, Millis timeout = WAIT) const;

    // Everything read so far, consumed lines included.
    const std::string& output(Stream stream) const { return stream == Stream::Out ? out_ : err_; }

private:
    // Reads whatever the pipes hold, waiting at most until deadline for the first byte.
    void pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    std::size_t out_taken_ = 0, err_taken_ = 0;
    std::optional<int> status_;
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view lower_name) const;
};

// One raw connection to the bridge socket.
class Client {
public:
    explicit Client(const std::string& socket_path);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    void shutdown_sending();

    // One response: status line, headers, then a body framed by Content-Length or chunked coding;
    // with head_only the response is taken to have no body bytes at all (a response to HEAD).
    std::optional<HttpResponse> read_response(bool head_only = false, Millis timeout = WAIT);
    // True when the service closes the connection within timeout with no further bytes sent.
    bool closed_by_service(Millis timeout = WAIT);
    // True when nothing arrives and the connection stays open for the whole of the time.
    bool stays_silent(Millis time);
    // Every byte not yet taken, up to the moment the service closes the connection; nullopt when it
    // is still open after timeout.
    std::optional<std::string> read_until_closed(Millis timeout = WAIT);
    const std::string& unread() const { return buffer_; }

private:
    // Appends what arrives before deadline; false on timeout, end of stream or error.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
};

// A daemon on a Unix socket that answers every request with 200 and a JSON body naming the method,
// the target and the number of body bytes it received, then closes. Serves one connection at a time.
// BIG_TARGET is answered with BIG_BODY_BYTES bytes instead, far more than socket buffers hold; the
// targets below with the same body framed otherwise, or with no body at all.
class FakeDaemon {
public:
    static constexpr std::string_view BIG_TARGET = "/containers/big/json";
    static constexpr std::size_t BIG_BODY_BYTES = 8 << 20;
    static constexpr std::string_view UNSIZED_TARGET = "/containers/unsized/json";   // no length: ends at the close
    static constexpr std::string_view CHUNKED_TARGET = "/containers/chunked/json";   // one chunk
    static constexpr std::string_view NO_CONTENT_TARGET = "/containers/empty/json";  // 204
    static constexpr std::string_view NOT_MODIFIED_TARGET = "/containers/same/json"; // 304

    explicit FakeDaemon(std::string socket_path);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    const std::string& path() const { return path_; }
    // "METHOD target body-bytes" for every request received so far.
    std::vector<std::string> requests() const;

    static std::string answer_body(std::string_view method, std::string_view target, std::size_t body_bytes);

private:
    void serve();
    void serve_one(int fd);

    std::string path_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Returns once the service has answered a request, so its accept loop (and its signal handling) runs.
// The probe is an oversized request, answered with 413 and never logged.
void wait_until_serving(const std::string& bridge);

// A started service with a fake daemon, its sockets in a temporary directory.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<Client> connect() const { return std::make_unique<Client>(bridge_); }
    // Sends SIGTERM and waits for the "shutting down..." line; the service must be serving.
    void start_shutdown();

    ProcessOptions options_;  // a fixture may change them in its constructor
    std::vector<std::string> extra_env_;  // "NAME=value" entries a fixture adds to the service's settings
    TempDir dir_;
    FakeDaemon daemon_{dir_.file("docker.sock")};
    std::string bridge_ = dir_.file("bridge.sock");
    std::optional<ServiceProcess> process_;
};

}  // namespace sockward::test
