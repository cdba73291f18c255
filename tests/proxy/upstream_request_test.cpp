/*
 * Checks the request head that build_upstream_request makes from a client request. Each test wraps
 * a method, URL, headers and sometimes a body length in a TestInbound, passes its view to the
 * builder, and compares the whole head as one string, so an extra, missing or reordered line fails
 * too. Together the tests cover the request line, which headers are kept, how values are
 * re-encoded, and which host and length lines are written.
 */
#include "proxy/upstream_request.hpp"
#include "support/inbound_request.hpp"

#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sockward {
namespace {

using test::HeaderList;
using test::TestInbound;

boost::urls::url origin(std::string_view target) { return boost::urls::url(boost::urls::parse_origin_form(target).value()); }
boost::urls::url absolute(std::string_view target) { return boost::urls::url(boost::urls::parse_absolute_uri(target).value()); }
// Builds a URL with an authority and no path, the form a CONNECT target has.
boost::urls::url authority(std::string_view target) {
    boost::urls::url uri;
    uri.set_encoded_authority(target);
    return uri;
}

struct TargetCase {
    const char* name;
    boost::urls::url uri;
    std::string expected;
};

TEST(UpstreamTarget, KeepsOnlyPathAndQueryInOriginForm) {
    const TargetCase cases[] = {
        {"version prefix and query kept", origin("/v1.43/containers/json?all=1"), "/v1.43/containers/json?all=1"},
        {"escapes stay encoded", origin("/info?a=%0D%0AGET%20/x"), "/info?a=%0D%0AGET%20/x"},
        {"absolute form drops host and port", absolute("http://evil.example:2375/info?x=1"), "/info?x=1"},
        {"absolute form without path", absolute("http://evil.example"), "/"},
        {"absolute form with only a query", absolute("http://evil.example?x"), "/?x"},
        {"authority form", authority("evil.example:2375"), "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_upstream_request(TestInbound("GET", c.uri).view()).head,
                  "GET " + c.expected + " HTTP/1.1\r\nhost: docker\r\n\r\n")
            << c.name;
    }
}

TEST(UpstreamHeaders, DropsHopByHopAndClientOriginKeepsTheRestInOrder) {
    // Mixed letter case shows that names are matched without regard to it. The closing rows turn
    // on bytes: a space or CRLF in a name, or CRLF or 0x7F in a value, drops the whole header,
    // while a tab in a value is kept.
    HeaderList inbound = {
        {"Host", "evil.example"},        {"Accept", "a"},
        {"CONNECTION", "X-Custom"},      {"X-Custom", "1"},
        {"keep-alive", "5"},             {"KEEP-ALIVE", "6"},
        {"Proxy-Connection", "x"},       {"Proxy-Authenticate", "x"},
        {"Proxy-Authorization", "x"},    {"TE", "trailers"},
        {"Trailer", "x"},                {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},              {"Forwarded", "for=1"},
        {"X-Forwarded-For", "1"},        {"x-forwarded-FOR", "2"},
        {"X-Forwarded-Host", "h"},       {"X-FORWARDED-PROTO", "https"},
        {"hOsT", "again"},               {"X-Real-IP", "10.0.0.1"},
        {"accept", "b"},                 {"X-Utf8", "\xEF\xBF\xBD"},
        {"X-Bad Name", "x"},             {"X\r\nInjected", "x"},
        {"X-Ctl", "a\r\nDELETE /containers/x HTTP/1.1"},
        {"X-Del", std::string("a\x7F", 2)},
        {"X-Tab", "a\tb"},
    };
    UpstreamRequest out = build_upstream_request(TestInbound("GET", origin("/info"), inbound).view());
    // Names come out in lower case, and the two accept lines stay separate, in their original
    // order. x-custom is kept although the Connection line names it.
    const std::string expected_lines =
        "accept: a\r\nx-custom: 1\r\nx-real-ip: 10.0.0.1\r\naccept: b\r\n"
        "x-utf8: \xEF\xBF\xBD\r\nx-tab: a\tb\r\n";
    EXPECT_EQ(out.head, "GET /info HTTP/1.1\r\nhost: docker\r\n" + expected_lines + "\r\n");
}

// Values go to the daemon decoded as UTF-8, each ill-formed sequence (its maximal subpart) one U+FFFD.
TEST(UpstreamHeaders, ValuesAreDecodedWithReplacement) {
    const std::string fffd = "\xEF\xBF\xBD";
    // In the last row E1 80, E2, F0 91 92 and F1 BF are each a truncated sequence, giving four
    // replacements before the A. That A is written \x41 because a plain A would be read as another
    // digit of the \xBF escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xC3\xA9 \xF0\x9F\x90\xB3", "caf\xC3\xA9 \xF0\x9F\x90\xB3"},
        {"\xFF", fffd},
        {"a\xC3", "a" + fffd},
        {"\xE2\x82x", fffd + "x"},                   // a truncated sequence is one replacement
        {"\xF0\x9F\x90x", fffd + "x"},
        {"\xC0\xAF", fffd + fffd},                   // overlong: neither byte starts a subpart
        {"\xE0\x80\xAF", fffd + fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\xBF", fffd + fffd},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", fffd + fffd + fffd + fffd + "A"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(build_upstream_request(TestInbound("GET", origin("/info"), {{"X-Custom", value}}).view()).head,
                  "GET /info HTTP/1.1\r\nhost: docker\r\nx-custom: " + expected + "\r\n\r\n")
            << value;
}

// The head frames by the body it sends, whatever the client's lines say.
TEST(UpstreamHead, FramingAndHostComeFromTheWriterAlone) {
    // The final 3 is the body length. It alone sets the value of the length line, so neither 99
    // nor 0 from the client appears, and that line comes after the kept headers.
    const TestInbound request("GET", origin("/info"),
                              {{"Content-Length", "99"},
                               {"host", "evil"},
                               {"Transfer-Encoding", "chunked"},
                               {"content-length", "0"},
                               {"X-Keep", "1"}},
                              3);
    EXPECT_EQ(build_upstream_request(request.view()).head,
              "GET /info HTTP/1.1\r\nhost: docker\r\nx-keep: 1\r\ncontent-length: 3\r\n\r\n");

    // No length line at all, or one only because the client sent one: a length of 0 is still said.
    EXPECT_EQ(build_upstream_request(TestInbound("GET", origin("/info")).view()).head,
              "GET /info HTTP/1.1\r\nhost: docker\r\n\r\n");
    EXPECT_EQ(build_upstream_request(TestInbound("GET", origin("/info"), {{"Content-Length", "0"}}).view()).head,
              "GET /info HTTP/1.1\r\nhost: docker\r\ncontent-length: 0\r\n\r\n");
}

}  // namespace
}  // namespace sockward
