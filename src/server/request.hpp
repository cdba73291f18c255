#pragma once
// The parsed request head and the complete request handed to the forwarding step.

#include <boost/url/url.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sockward {

// (name, value) pairs in the order of the head, duplicates kept; names as received,
// values decoded as UTF-8 with U+FFFD for invalid sequences.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
    std::string method;
    std::string target;
    HeaderList headers;
    std::uint64_t content_length = 0;
    std::uint64_t head_len = 0;
    bool keep_alive = false;
};

struct InboundRequest {
    std::string method;
    HeaderList headers;
    boost::urls::url uri;  // "/" when the target did not parse
    std::string body;      // exactly content_length bytes
};

}  // namespace sockward
