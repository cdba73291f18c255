#pragma once
// Byte rules for header names and values, shared by the request and the response side.

#include "wire/http_chars.hpp"

#include <string>
#include <string_view>

namespace sockward {

// 1 to 65535 token characters (tchar: letters, digits and !#$%&'*+-.^_`|~).
bool is_header_name(std::string_view name);

// Tab, 0x20..0x7E, or 0x80..0xFF: what may go into a header value on the wire.
bool is_header_value(std::string_view value);

// Tab or 0x20..0x7E only: the values relayed to clients.
bool is_visible_text(std::string_view value);

std::string to_lower_ascii(std::string_view text);

}  // namespace sockward
