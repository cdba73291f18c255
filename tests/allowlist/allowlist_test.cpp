/*
 * Pins down which method and path pairs is_allowed lets through. Tables of cases, built by ok and
 * bad, feed one parameterised test that compares the verdict with the expected one, so covering
 * another request takes a new row and no new test body.
 */
#include "allowlist/allowlist.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

namespace sockward {
namespace {

struct Case {
    std::string_view method;
    std::string_view path;
    bool allowed;
};

constexpr Case ok(std::string_view path, std::string_view method = "GET") { return {method, path, true}; }
constexpr Case bad(std::string_view path, std::string_view method = "GET") { return {method, path, false}; }

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.method << ' ' << c.path << '"'; }

class AllowlistTest : public testing::TestWithParam<Case> {};

TEST_P(AllowlistTest, DecidesFromMethodAndPath) {
    const Case& c = GetParam();
    EXPECT_EQ(is_allowed(c.method, c.path), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(EveryRule, AllowlistTest, testing::Values(
    ok("/containers/json"), ok("/containers/abc123/json"), ok("/containers/abc123/stats"),
    ok("/info"), ok("/images/json"), ok("/system/df"), ok("/volumes")));

INSTANTIATE_TEST_SUITE_P(Methods, AllowlistTest, testing::Values(
    bad("/info", "get"), bad("/info", "Get"), bad("/info", "HEAD"), bad("/containers/json", "POST"),
    bad("/info", ""), bad("/info", "GET "), bad("/info", "GETX")));

// The last path is given its length because a bare literal would be measured up to its NUL and
// become "/info", which is allowed.
INSTANTIATE_TEST_SUITE_P(ExactPaths, AllowlistTest, testing::Values(
    bad("/info/"), bad("/INFO"), bad("/info/x"), bad("info"), bad(""), bad("/"),
    bad("/volumes/x"), bad("/volume"), bad("/images/json/"), bad("/system/df2"),
    bad("/containers/json/"), bad("//info"), bad(std::string_view("/info\0", 6))));

// The prefix is v, digits and at most one dot with digits after it, and is taken once:
// "/v1.43/v1.43/info" still has a version in front after the first is gone, so it is refused.
INSTANTIATE_TEST_SUITE_P(VersionPrefix, AllowlistTest, testing::Values(
    ok("/v1.43/containers/json"), ok("/v1/containers/json"), ok("/v01/containers/json"),
    ok("/v1/volumes"), ok("/v1/info"), ok("/v1234567890.0001/info"), ok("/v1.43/containers/x/stats"),
    bad("/v"), bad("/v1"), bad("/v1.43"), bad("/v1.43/"), bad("/v1./info"), bad("/v1.43.2/info"),
    bad("/v1.43x/info"), bad("/vx/info"), bad("/v.1/info"), bad("/v1.43/v1.43/info"), bad("/v1info"),
    bad("/V1/info"), bad("v1/info"), bad("/v1.x/info")));

// An ID is one non-empty segment taken as it stands: "json" and ".." will do, and "%2F" does not
// count as a slash, whereas "a/b" is two segments and is refused.
INSTANTIATE_TEST_SUITE_P(ContainerId, AllowlistTest, testing::Values(
    ok("/containers/json/json"), ok("/containers/a%2Fb/json"), ok("/containers/../json"),
    ok("/containers/x/stats"), ok("/containers/stats/stats"),
    bad("/containers//json"), bad("/containers/a/b/json"), bad("/containers/abc/json/"),
    bad("/containers/abc"), bad("/containers/abc/"), bad("/containers/abc/top"),
    bad("/containers/abc/logs"), bad("/containers/json/stats/json"), bad("/containers/"),
    bad("/containers/stats"), bad("/containers/abcjson"), bad("/Containers/abc/json"),
    bad("/containersx/abc/json"), bad("/containers/abc/JSON"), bad("/x/containers/abc/json")));

}  // namespace
}  // namespace sockward
