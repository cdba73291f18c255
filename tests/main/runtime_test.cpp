#include "main/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace sockward {
namespace {

// A handler that throws outside any coroutine, on a worker or on the loop, ends the process with a
// line and status 101 instead of through std::terminate.
TEST(RuntimeDeathTest, AnExceptionOutsideACoroutineEndsTheProcessWithALine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto runtime = Runtime::build();
            boost::asio::post((*runtime)->workers().next(), [] { throw std::runtime_error("boom"); });
            std::this_thread::sleep_for(std::chrono::seconds(20));
        },
        ::testing::ExitedWithCode(101), "\\[sockward\\] worker failed: boom");
    EXPECT_EXIT(
        {
            auto runtime = Runtime::build();
            boost::asio::post((*runtime)->loop(), [] { throw std::runtime_error("bang"); });
            (*runtime)->block_on([]() -> boost::asio::awaitable<IoResult<void>> {
                boost::asio::steady_timer never((co_await boost::asio::this_coro::executor));
                never.expires_after(std::chrono::seconds(20));
                co_await never.async_wait(boost::asio::use_awaitable);
                co_return IoResult<void>();
            }());
        },
        ::testing::ExitedWithCode(101), "\\[sockward\\] accept loop failed: bang");
}

}  // namespace
}  // namespace sockward
