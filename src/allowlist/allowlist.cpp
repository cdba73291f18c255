#include "allowlist/allowlist.hpp"
