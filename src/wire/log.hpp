#pragma once
// Log lines: "[sockward] " + text + "\n", handed to the kernel with a single write so that
// lines of concurrent connections never mix and each line reaches its stream at once.

#include <string_view>

namespace sockward {

void log_stdout(std::string_view text);
void log_stderr(std::string_view text);

}  // namespace sockward
