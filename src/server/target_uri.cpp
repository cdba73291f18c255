#include "server/target_uri.hpp"

#include "wire/headers.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <string>

namespace sockward {

namespace urls = boost::urls;

namespace {

enum class TargetForm { Asterisk, Origin, Absolute, Authority };

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// scheme "://": a host and port alone ("localhost:2375") has a colon too but is authority form.
bool starts_with_scheme_and_slashes(std::string_view target) {
    if (target.empty() || !is_alpha(target[0])) return false;
    std::size_t i = 1;
    while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    return target.substr(i).starts_with("://");
}

TargetForm form_of(std::string_view target) {
    if (target == "*") return TargetForm::Asterisk;
    if (target.starts_with('/')) return TargetForm::Origin;
    if (starts_with_scheme_and_slashes(target)) return TargetForm::Absolute;
    return TargetForm::Authority;
}

TargetUri root() { return TargetUri(urls::parse_origin_form("/").value()); }

// The target parsed as its form says; a view of its bytes where they parse as they are.
std::optional<TargetUri> parse_as(TargetForm form, std::string_view target) {
    switch (form) {
    case TargetForm::Asterisk: {
        urls::url uri;
        uri.set_encoded_path("*");
        return TargetUri(std::move(uri));
    }
    case TargetForm::Origin:
        if (auto parsed = urls::parse_origin_form(target)) return TargetUri(*parsed);
        return std::nullopt;
    case TargetForm::Absolute:
        if (auto parsed = urls::parse_absolute_uri(target)) return TargetUri(*parsed);
        return std::nullopt;
    case TargetForm::Authority:
        if (urls::parse_authority(target)) {
            urls::url uri;
            // The whole target parsed as an authority, so its escapes are already valid.
            uri.set_encoded_authority(urls::make_pct_string_view(target).value());
            return TargetUri(std::move(uri));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// query = *( pchar / "/" / "?" ), pchar = unreserved / pct-encoded / sub-delims / ":" / "@"
bool allowed_in_query(char c) {
    return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

bool is_printable_ascii(char c) { return c > 0x20 && c < 0x7F; }

// The target with every query byte the grammar rejects percent-encoded, or nullopt when there is
// no query or it holds bytes other than printable ASCII. A "%" that starts a valid escape stays.
std::optional<std::string> with_query_encoded(std::string_view target) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    const std::string_view query = target.substr(question + 1);
    for (char c : query)
        if (!is_printable_ascii(c)) return std::nullopt;

    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string encoded(target.substr(0, question + 1));
    encoded.reserve(target.size() + 2 * query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
        const char c = query[i];
        const bool escape = c == '%' && i + 2 < query.size() && is_hex(query[i + 1]) && is_hex(query[i + 2]);
        if (allowed_in_query(c) || escape) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[static_cast<unsigned char>(c) >> 4];
            encoded += HEX[static_cast<unsigned char>(c) & 0xF];
        }
    }
    return encoded;
}

}  // namespace

TargetUri parse_target_uri(std::string_view target) {
    if (target.empty() || target.size() >= MAX_TARGET_BYTES) return root();
    const TargetForm form = form_of(target);
    if (auto uri = parse_as(form, target)) return *std::move(uri);
    if (form == TargetForm::Origin || form == TargetForm::Absolute)
        if (auto encoded = with_query_encoded(target))
            if (auto uri = parse_as(form, *encoded)) return TargetUri(urls::url(**uri));  // owns the new bytes
    return root();
}

}  // namespace sockward
