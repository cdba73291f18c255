#pragma once
// An admitted request as the connection hands it to the daemon's request builder, made from a list of
// header lines: their bytes laid out one after another and the slots pointing at them, so that a test
// can give lines no parser would let through.

#include "proxy/upstream_request.hpp"
#include "wire/request.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sockward::test {

// (name, value) pairs in the order of a head, duplicates kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class TestInbound {
public:
    TestInbound(std::string method, boost::urls::url uri, const HeaderList& headers = {},
                std::uint64_t content_length = 0)
        : method_(std::move(method)), uri_(std::move(uri)), content_length_(content_length) {
        for (const auto& [name, value] : headers) {
            HeaderSlot slot;
            slot.name_begin = static_cast<std::uint32_t>(bytes_.size());
            bytes_ += name;
            slot.name_end = static_cast<std::uint32_t>(bytes_.size());
            slot.value_begin = slot.name_end;
            bytes_ += value;
            slot.value_end = static_cast<std::uint32_t>(bytes_.size());
            slots_.push_back(slot);
        }
    }

    InboundRequest view() const { return {method_, uri_, bytes_, slots_, content_length_}; }

    // The daemon's request with `body` read into it, as the connection reads it.
    UpstreamRequest upstream(std::string body = {}) const {
        UpstreamRequest request = build_upstream_request(view());
        request.body = std::move(body);
        return request;
    }

private:
    std::string method_;
    boost::urls::url uri_;
    std::string bytes_;
    std::vector<HeaderSlot> slots_;
    std::uint64_t content_length_ = 0;
};

}  // namespace sockward::test
