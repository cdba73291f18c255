#include "allowlist/allowlist.hpp"

#include "wire/headers.hpp"

#include <cstddef>

namespace sockward {
namespace {

constexpr std::string_view CONTAINERS_PREFIX = "/containers/";

// Index of the first non-digit at or after `from`.
constexpr std::size_t skip_digits(std::string_view s, std::size_t from) {
    while (from < s.size() && is_digit(s[from])) ++from;
    return from;
}

// Removes one API-version prefix: "/v" + digits, optionally + "." + digits. Whatever follows is
// kept as it is, even when it does not start with "/", so "/v1.43x/info" leaves "x/info" and
// matches nothing rather than being mistaken for "/info".
constexpr std::string_view strip_version(std::string_view path) {
    if (!path.starts_with("/v")) return path;
    std::size_t end = skip_digits(path, 2);
    if (end == 2) return path;
    if (end + 1 < path.size() && path[end] == '.' && is_digit(path[end + 1]))
        end = skip_digits(path, end + 1);
    return path.substr(end);
}

constexpr bool matches_container_suffix(std::string_view path, std::string_view suffix) {
    if (!path.starts_with(CONTAINERS_PREFIX)) return false;
    std::string_view rest = path.substr(CONTAINERS_PREFIX.size());
    if (rest.size() <= suffix.size() || !rest.ends_with(suffix)) return false;
    std::string_view id = rest.substr(0, rest.size() - suffix.size());
    return id.find('/') == std::string_view::npos;
}

constexpr bool admits(const AllowRule& rule, std::string_view method, std::string_view path) {
    if (method != rule.method) return false;
    switch (rule.kind) {
        case PathMatch::Exact: return path == rule.path;
        case PathMatch::ContainerSuffix: return matches_container_suffix(path, rule.path);
    }
    return false;
}

}  // namespace

bool is_allowed(std::string_view method, std::string_view path) {
    const std::string_view stripped = strip_version(path);
    for (const AllowRule& rule : ALLOW_RULES)
        if (admits(rule, method, stripped)) return true;
    return false;
}

}  // namespace sockward
