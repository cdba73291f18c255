#pragma once
// The request target as a URI: origin form, absolute form, authority form or "*".

#include <boost/url/url.hpp>

#include <cstddef>
#include <string_view>

namespace sockward {

// Targets this long or longer are not parsed.
inline constexpr std::size_t MAX_TARGET_BYTES = 65535;

// The URI "/" when the target does not parse. A query of printable ASCII that the URI grammar
// rejects (Docker clients send raw JSON filters) is taken with those bytes percent-encoded;
// the path is never changed.
boost::urls::url parse_target_uri(std::string_view target);

}  // namespace sockward
