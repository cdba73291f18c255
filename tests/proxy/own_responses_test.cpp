/*
 * Checks that refusal() logs one line with the method and path it was given, and answers 403 with
 * a JSON body.
 */
#include "support/scripted_daemon.hpp"

#include "proxy/own_responses.hpp"

#include <gtest/gtest.h>

namespace sockward {
namespace {

using namespace sockward::test;

TEST(OwnAnswers, RefusalIsLoggedAndRefersToTheConstantBody) {
    StderrCapture log;
    const OutboundResponse response = refusal("POST", "/containers/create");
    EXPECT_EQ(log.finish(), "[sockward] rejected: POST /containers/create (not on the allowlist)\n");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(std::vector<Header>(response.headers.begin(), response.headers.end()),
              (std::vector<Header>{{"Content-Type", "application/json"}}));
    const auto* full = std::get_if<FullBody>(&response.body);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->view(), "{\"error\":\"this Docker API verb is not on tovin-sockward's allowlist\"}\n");
    // Compares the pointers, not the text: an equal copy of the body would pass the check above
    // and fail here.
    EXPECT_EQ(full->view().data(), REJECTION_BODY.data()) << "the refusal body is never copied";
}

}  // namespace
}  // namespace sockward
