#include "head_parser/refill_slots.hpp"

namespace sockward {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void refill_slots(std::string_view buffer, std::size_t headers_start, std::size_t count,
                  std::array<HeaderSlot, MAX_HEADERS>& slots) {
    std::size_t pos = headers_start;
    for (std::size_t i = 0; i < count; ++i) {
        // Names hold no colon and values no CR or LF, so the first of each ends the part.
        const std::size_t colon = buffer.find(':', pos);
        std::size_t value_start = colon + 1;
        while (is_blank(buffer[value_start])) ++value_start;
        const std::size_t line_feed = buffer.find('\n', value_start);
        std::size_t value_end = line_feed;
        if (buffer[value_end - 1] == '\r') --value_end;
        while (value_end > value_start && is_blank(buffer[value_end - 1])) --value_end;
        slots[i] = {buffer.substr(pos, colon - pos), buffer.substr(value_start, value_end - value_start)};
        pos = line_feed + 1;
    }
}

}  // namespace sockward
