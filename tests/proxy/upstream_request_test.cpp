#include "proxy/upstream_request.hpp"

#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace sockward {
namespace {

boost::urls::url origin(std::string_view target) { return boost::urls::url(boost::urls::parse_origin_form(target).value()); }
boost::urls::url absolute(std::string_view target) { return boost::urls::url(boost::urls::parse_absolute_uri(target).value()); }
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
        EXPECT_EQ(origin_form(c.uri), c.expected) << c.name;
        EXPECT_EQ(build_upstream_request(InboundRequest{"GET", {}, c.uri, {}}).head,
                  "GET " + c.expected + " HTTP/1.1\r\nhost: docker\r\n\r\n")
            << c.name;
    }
}

TEST(UpstreamHeaders, DropsHopByHopAndClientOriginKeepsTheRestInOrder) {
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
    UpstreamRequest out = build_upstream_request(InboundRequest{"GET", inbound, origin("/info"), {}});
    const std::string expected_lines =
        "accept: a\r\nx-custom: 1\r\nx-real-ip: 10.0.0.1\r\naccept: b\r\n"
        "x-utf8: \xEF\xBF\xBD\r\nx-tab: a\tb\r\n";
    EXPECT_EQ(out.head, "GET /info HTTP/1.1\r\nhost: docker\r\n" + expected_lines + "\r\n");
}

TEST(UpstreamBody, IsMovedNotCopied) {
    std::string body(4096, 'b');
    const char* bytes = body.data();
    UpstreamRequest out = build_upstream_request(
        InboundRequest{"GET", {{"Content-Length", "4096"}}, origin("/info"), std::move(body)});
    EXPECT_EQ(out.body.data(), bytes);
    EXPECT_EQ(out.body.size(), 4096u);
}

// The head frames by the body it sends, whatever the client's lines say.
TEST(UpstreamHead, FramingAndHostComeFromTheWriterAlone) {
    InboundRequest request{"GET",
                           {{"Content-Length", "99"},
                            {"host", "evil"},
                            {"Transfer-Encoding", "chunked"},
                            {"content-length", "0"},
                            {"X-Keep", "1"}},
                           origin("/info"),
                           "abc"};
    EXPECT_EQ(build_upstream_request(std::move(request)).head,
              "GET /info HTTP/1.1\r\nhost: docker\r\nx-keep: 1\r\ncontent-length: 3\r\n\r\n");

    InboundRequest no_length{"GET", {}, origin("/info"), ""};
    EXPECT_EQ(build_upstream_request(std::move(no_length)).head, "GET /info HTTP/1.1\r\nhost: docker\r\n\r\n");
}

}  // namespace
}  // namespace sockward
