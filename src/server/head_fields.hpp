#pragma once
// The two header fields the service interprets itself: Content-Length and Connection.

#include <cstdint>
#include <string_view>

namespace sockward {

bool is_content_length(std::string_view name);  // ASCII letter case ignored
bool is_connection(std::string_view name);

// An optional "+" and decimal digits that fit in 64 bits, white space around them allowed; otherwise 0.
std::uint64_t parse_content_length(std::string_view value);

// The tokens of every Connection header of one head, reduced to the two that decide keep-alive.
class ConnectionTokens {
public:
    void add(std::string_view value);  // a decoded Connection header value
    bool keep_alive(int minor_version) const;

private:
    bool close_ = false;
    bool keep_alive_ = false;
};

}  // namespace sockward
