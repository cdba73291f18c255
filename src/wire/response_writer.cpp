#include "wire/response_writer.hpp"
