// is_allowed agrees with a reference written here from the README's table of seven calls and
// the allowlist's tests, not from its code.
//
// Input: a byte whose bit 0 picks the method "GET" (set) or the bytes up to the first space
// (clear), then the path.
#include "allowlist/allowlist.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The call's path without a version prefix: "/containers/json", "/containers/<id>/json" and
// "/containers/<id>/stats" (an id of one or more bytes, none of them "/"), "/info",
// "/images/json", "/system/df", "/volumes"; bytes compared as they are, escapes included.
bool is_listed_call(std::string_view path) {
    for (std::string_view exact : {"/containers/json", "/info", "/images/json", "/system/df", "/volumes"})
        if (path == exact) return true;
    constexpr std::string_view CONTAINERS = "/containers/";
    if (!path.starts_with(CONTAINERS)) return false;
    const std::string_view rest = path.substr(CONTAINERS.size());
    const std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    const std::string_view call = rest.substr(slash);
    return call == "/json" || call == "/stats";
}

// "/v" digits, optionally "." digits, before the call's path: one prefix at most.
std::size_t version_prefix_length(std::string_view path) {
    if (!path.starts_with("/v")) return 0;
    std::size_t i = 2;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < path.size() && is_digit(path[i])) ++i;
        return i > start;
    };
    if (!digits()) return 0;
    if (i < path.size() && path[i] == '.') {
        ++i;
        if (!digits()) return 0;
    }
    return i;
}

bool reference_allows(std::string_view method, std::string_view path) {
    if (method != "GET") return false;
    return is_listed_call(path) || is_listed_call(path.substr(version_prefix_length(path)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view method = "GET";
    if ((data[0] & 1) == 0) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) return 0;
        method = rest.substr(0, space);
        rest.remove_prefix(space + 1);
    }
    // The path ends where libFuzzer's exactly sized copy of the input ends.
    const std::string_view path = rest;
    if (sockward::is_allowed(method, path) != reference_allows(method, path)) {
        std::fprintf(stderr, "is_allowed(\"%.*s\", \"%.*s\") differs from the reference\n",
                     static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()), path.data());
        std::abort();
    }
    return 0;
}
