#pragma once
// The whole security policy: which (method, path) pairs may reach the Docker daemon.

#include <array>
#include <string_view>

namespace sockward {

enum class PathMatch {
    Exact,            // the path equals `path`
    ContainerSuffix,  // the path is "/containers/" + id + `path`, id non-empty and without "/"
};

struct AllowRule {
    std::string_view method;
    PathMatch kind;
    std::string_view path;
};

inline constexpr std::array<AllowRule, 7> ALLOW_RULES{{
    {"GET", PathMatch::Exact, "/containers/json"},
    {"GET", PathMatch::ContainerSuffix, "/json"},
    {"GET", PathMatch::ContainerSuffix, "/stats"},
    {"GET", PathMatch::Exact, "/info"},
    {"GET", PathMatch::Exact, "/images/json"},
    {"GET", PathMatch::Exact, "/system/df"},
    {"GET", PathMatch::Exact, "/volumes"},
}};

// path: the encoded path of the request URI, without the query.
bool is_allowed(std::string_view method, std::string_view path);

}  // namespace sockward
