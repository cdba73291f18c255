/*
 * Finds an error number's text by binary search, which needs the table in ascending order.
 */
#include "main/errno_text.hpp"

#include <algorithm>

namespace sockward {

std::string errno_text(int number) {
    const auto it = std::lower_bound(ERRNO_TABLE.begin(), ERRNO_TABLE.end(), number,
                                     [](const ErrnoEntry& e, int n) { return e.number < n; });
    // For a number missing from the table, lower_bound gives the next higher entry or the end.
    if (it == ERRNO_TABLE.end() || it->number != number) return "UnknownErrno: Unknown errno";
    std::string text;
    text.reserve(it->name.size() + 2 + it->description.size());
    text.append(it->name).append(": ").append(it->description);
    return text;
}

}  // namespace sockward
