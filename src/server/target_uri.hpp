#pragma once
// The request target as a URI: origin form, absolute form, authority form or "*".

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

namespace sockward {

// Targets this long or longer are not parsed.
inline constexpr std::size_t MAX_TARGET_BYTES = 65535;

// A parsed target: a view of the target's own bytes when they parse as they are (valid while those
// bytes are), or a URI of its own when it had to be made.
class TargetUri {
public:
    explicit TargetUri(boost::urls::url_view view) : uri_(view) {}
    explicit TargetUri(boost::urls::url owned) : uri_(std::move(owned)) {}

    const boost::urls::url_view_base& operator*() const {
        return std::visit([](const auto& uri) -> const boost::urls::url_view_base& { return uri; }, uri_);
    }
    const boost::urls::url_view_base* operator->() const { return &**this; }

private:
    std::variant<boost::urls::url_view, boost::urls::url> uri_;
};

// The URI "/" when the target does not parse. A query of printable ASCII that the URI grammar
// rejects (Docker clients send raw JSON filters) is taken with those bytes percent-encoded;
// the path is never changed.
TargetUri parse_target_uri(std::string_view target);

}  // namespace sockward
