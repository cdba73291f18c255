#include "head_parser/head_parser.hpp"
