#include "server/connection.hpp"
