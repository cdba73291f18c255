#include "proxy/forward.hpp"
