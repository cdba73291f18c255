/*
 * Pins down how a raw request target becomes the URI that travels on and the path the allowlist
 * matches. Table rows go through parse_target_uri, and both results are compared, so a change that
 * makes the two disagree shows up. A refused target is no error for the caller: it comes out as
 * "/".
 */
#include "server/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sockward {
namespace {

struct UriCase {
    std::string target;
    std::string uri;   // the whole URI as it travels on
    std::string path;  // what the allowlist sees
};

TEST(TargetUri, Forms) {
    // Accepted targets keep their spelling: dot segments, a doubled slash and an empty query stay,
    // and the path is compared still encoded. A bare host:port becomes an authority with an empty
    // path.
    const std::vector<UriCase> cases = {
        {"/containers/json?all=1", "/containers/json?all=1", "/containers/json"},
        {"/v1.43/containers/json?filters=%7B%22a%22%7D", "/v1.43/containers/json?filters=%7B%22a%22%7D",
         "/v1.43/containers/json"},
        {"/info?", "/info?", "/info"},
        {"//info", "//info", "//info"},
        {"/a/%2e%2E/b", "/a/%2e%2E/b", "/a/%2e%2E/b"},
        {"*", "*", "*"},
        {"http://other:99/info?x=1", "http://other:99/info?x=1", "/info"},
        {"localhost:2375", "//localhost:2375", ""},
        {"/caf\xC3\xA9", "/", "/"},
        {"/a{b}", "/", "/"},
        {"/a%zz", "/", "/"},
        {"/a#frag", "/", "/"},
        {"http:/info", "/", "/"},
        {"mailto:x", "/", "/"},
    };
    for (const UriCase& c : cases) {
        const TargetUri uri = parse_target_uri(c.target);
        EXPECT_EQ(uri->buffer(), c.uri) << c.target;
        EXPECT_EQ(uri->encoded_path(), c.path) << c.target;
    }
}

// Raw JSON in a query is taken with the bytes the grammar forbids percent-encoded; the path is
// never rewritten to make a target parse.
TEST(TargetUri, RawQueryBytesAreEncoded) {
    // A % is escaped only when two hex digits do not follow: in 100%&b=%41%4g% the %41 stays,
    // while the other three become %25. A # after the ? is data and becomes %23, but non-ASCII
    // bytes still refuse the target.
    const std::vector<UriCase> cases = {
        {"/containers/json?filters={\"status\":[\"running\"]}",
         "/containers/json?filters=%7B%22status%22:%5B%22running%22%5D%7D", "/containers/json"},
        {"/v1.43/images/json?filters={\"label\":[\"a=b|c\\\\d^e`f<g>h\"]}",
         "/v1.43/images/json?filters=%7B%22label%22:%5B%22a=b%7Cc%5C%5Cd%5Ee%60f%3Cg%3Eh%22%5D%7D",
         "/v1.43/images/json"},
        {"/x?a=100%&b=%41%4g%", "/x?a=100%25&b=%41%254g%25", "/x"},
        {"/x?a=1#frag", "/x?a=1%23frag", "/x"},
        {"/x?a=1?b=/:@", "/x?a=1?b=/:@", "/x"},
        {"http://h/info?f={}", "http://h/info?f=%7B%7D", "/info"},
        {"/a{b}?f={}", "/", "/"},
        {"/x?f={\"caf\xC3\xA9\"}", "/", "/"},
        {"localhost:2375?f={}", "/", "/"},
    };
    for (const UriCase& c : cases) {
        const TargetUri uri = parse_target_uri(c.target);
        EXPECT_EQ(uri->buffer(), c.uri) << c.target;
        EXPECT_EQ(uri->encoded_path(), c.path) << c.target;
    }
}

TEST(TargetUri, LongTargetsAreNotParsed) {
    // The slash plus MAX_TARGET_BYTES - 2 letters is one byte under the limit and parses; one more
    // letter reaches it exactly and already gives "/".
    const std::string just_under = "/" + std::string(MAX_TARGET_BYTES - 2, 'a');
    EXPECT_EQ(parse_target_uri(just_under)->buffer(), just_under);
    EXPECT_EQ(parse_target_uri(just_under + "a")->buffer(), "/");
    EXPECT_EQ(parse_target_uri(just_under + "aaaa")->buffer(), "/");
}

}  // namespace
}  // namespace sockward
