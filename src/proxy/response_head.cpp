#include "proxy/response_head.hpp"

#include "wire/headers.hpp"

#include <algorithm>

namespace sockward {

namespace {

template <class Drop>
void erase_where(ResponseHeaders& headers, Drop&& drop) {
    headers.erase(std::remove_if(headers.begin(), headers.end(), drop), headers.end());
}

}  // namespace

void strip_hop_by_hop(ResponseHeaders& headers) {
    // Collected before anything goes: the Connection header's own list is honoured though it is removed.
    // Visible text is ASCII, where the list's white space is only spaces and tabs. The names are views
    // into the head, which dropping headers leaves where it is.
    boost::container::small_vector<std::string_view, 8> listed;
    for (const auto& [name, value] : headers) {
        if (!equals_ignoring_ascii_case(name, "connection") || !is_visible_text(value)) continue;
        for_each_list_element(value, [&](std::string_view element) {
            if (is_header_name(element)) listed.push_back(element);
        });
    }

    erase_where(headers, [&](const Header& header) {
        return is_hop_by_hop(header.first) ||
               std::any_of(listed.begin(), listed.end(),
                           [&](std::string_view n) { return equals_ignoring_ascii_case(header.first, n); });
    });
}

bool clean_for_relay(ResponseHeaders& headers) {
    strip_hop_by_hop(headers);
    const bool sized = std::any_of(headers.begin(), headers.end(),
                                   [](const Header& header) { return header.first == CONTENT_LENGTH; });
    erase_where(headers, [](const Header& header) {
        return header.first == CONTENT_LENGTH || !is_visible_text(header.second);
    });
    return sized;
}

}  // namespace sockward
