#pragma once
// A start-up step's failure as its line reads: the step, a colon, then the cause
// ("chmod /run/x.sock: Permission denied (os error 13)"). The cause's kind and number are kept.

#include "wire/io_error.hpp"

#include <string>
#include <utility>

namespace sockward {

inline IoError step_failure(const std::string& step, IoError cause) {
    cause.message = step + ": " + cause.message;
    return cause;
}

}  // namespace sockward
