#include "unix_connector/unix_connector.hpp"
