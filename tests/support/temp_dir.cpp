#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace sockward::test {

TempDir::TempDir() {
    // Short, so that socket paths inside it stay well below the 108 bytes an address holds.
    std::string pattern = (std::filesystem::temp_directory_path() / "sockward-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace sockward::test
