#pragma once
// Header slots filled again from header lines the parser has already judged valid.

#include "head_parser/head_parser.hpp"

#include <cstddef>
#include <string_view>

namespace sockward {

// Fills slots[0, count) from the first count header lines, which begin at headers_start and
// are known to be well formed: name ":" blanks value blanks, then CR LF or LF.
void refill_slots(std::string_view buffer, std::size_t headers_start, std::size_t count,
                  std::array<HeaderSlot, MAX_HEADERS>& slots);

}  // namespace sockward
