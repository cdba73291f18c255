// Any bytes fed to one RequestHeadParser in pieces give, after every piece, what one call over
// the bytes so far gives. Every call sees its bytes in a heap block of exactly their size, made
// while the previous block still exists and freed after: a read past the end or through a view
// kept from an earlier call is a fault the address sanitizer reports.
//
// Input: a byte n, then n two-byte cut points (taken modulo the length of the head), then the head.
// Bit 7 of n moves the slots filled so far to a new heap block before every call.
#include "head_parser/head_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using sockward::HeaderSlot;
using sockward::MAX_HEADERS;
using sockward::ParseResult;
using sockward::ParseStatus;
using Slots = std::array<HeaderSlot, MAX_HEADERS>;

// A heap block holding exactly the given bytes.
struct ExactCopy {
    explicit ExactCopy(std::string_view bytes) : data(new char[bytes.size()]), size(bytes.size()) {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    std::string_view view() const { return {data.get(), size}; }
    std::unique_ptr<char[]> data;
    std::size_t size;
};

[[noreturn]] void mismatch(const char* what, std::size_t length) {
    std::fprintf(stderr, "resumed parse differs from one call after %zu bytes: %s\n", length, what);
    std::abort();
}

// Compares the outcomes; reading the resumed views also touches the memory they point into.
void expect_same(const ParseResult& resumed, const Slots& resumed_slots, std::string_view resumed_bytes,
                 const ParseResult& once, const Slots& once_slots, std::string_view once_bytes) {
    const std::size_t length = once_bytes.size();
    if (resumed.status != once.status) mismatch("status", length);
    if (resumed.error != once.error) mismatch("error", length);
    if (resumed.status != ParseStatus::Complete) return;
    const sockward::ParsedHead& a = resumed.head;
    const sockward::ParsedHead& b = once.head;
    if (a.head_len != b.head_len) mismatch("head_len", length);
    if (a.method != b.method) mismatch("method", length);
    if (a.target != b.target) mismatch("target", length);
    if (a.minor_version != b.minor_version) mismatch("minor version", length);
    if (a.header_count != b.header_count) mismatch("header count", length);
    for (std::size_t i = 0; i < a.header_count; ++i) {
        if (resumed_slots[i].name(resumed_bytes) != once_slots[i].name(once_bytes)) mismatch("header name", length);
        if (resumed_slots[i].value(resumed_bytes) != once_slots[i].value(once_bytes)) mismatch("header value", length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut_count = data[0] & 0x0F;
    const bool move_slots = (data[0] & 0x80) != 0;
    if (size < 1 + 2 * cut_count) return 0;
    const std::string_view head(reinterpret_cast<const char*>(data) + 1 + 2 * cut_count, size - 1 - 2 * cut_count);

    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cut_count; ++i)
        cuts.push_back((data[1 + 2 * i] << 8 | data[2 + 2 * i]) % (head.size() + 1));
    cuts.push_back(head.size());
    std::sort(cuts.begin(), cuts.end());

    sockward::RequestHeadParser parser;
    auto slots = std::make_unique<Slots>();
    std::unique_ptr<ExactCopy> bytes;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        bytes = std::make_unique<ExactCopy>(head.substr(0, cuts[i]));  // made before the earlier block goes
        if (move_slots) slots = std::make_unique<Slots>(*slots);
        const ParseResult resumed = parser.parse(bytes->view(), *slots);

        const ExactCopy once_bytes(head.substr(0, cuts[i]));
        Slots once_slots;
        const ParseResult once = sockward::parse_request_head(once_bytes.view(), once_slots);
        expect_same(resumed, *slots, bytes->view(), once, once_slots, once_bytes.view());
    }
    return 0;
}
