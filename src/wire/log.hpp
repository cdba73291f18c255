#pragma once
// Log lines: "[sockward] " + text + "\n", handed to the kernel with a single write so that
// lines of concurrent connections never mix and each line reaches its stream at once.

#include <exception>
#include <string>
#include <string_view>

namespace sockward {

void log_stdout(std::string_view text);
void log_stderr(std::string_view text);

// What an escaped exception says of itself.
std::string exception_text(std::exception_ptr escaped);

}  // namespace sockward
