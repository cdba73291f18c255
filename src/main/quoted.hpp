#pragma once
// Names in warnings are shown quoted, so blanks and control characters in them stay visible.

#include <string>
#include <string_view>

namespace sockward {

// text between double quotes; " and \ escaped with a backslash, tab, CR, LF and NUL as \t \r \n \0,
// other non-printable characters as \u{<hex code point>}.
std::string quoted_name(std::string_view text);

}  // namespace sockward
