#pragma once
// Error numbers as "<NAME>: <description>", worded as in the kernel's error-number headers
// ("EIO: I/O error"), not as the C library words them.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace sockward {

struct ErrnoEntry {
    int number;
    std::string_view name;
    std::string_view description;
};

inline constexpr std::size_t ERRNO_TABLE_SIZE = 131;

// Ordered by number; generated into errno_table.cpp.
extern const std::array<ErrnoEntry, ERRNO_TABLE_SIZE> ERRNO_TABLE;

// "EACCES: Permission denied"; "UnknownErrno: Unknown errno" for a number without a name.
std::string errno_text(int number);

}  // namespace sockward
