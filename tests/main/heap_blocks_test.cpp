// The heap blocks an admitted keep-alive request takes, counted in the running service by the
// counting allocator preloaded into it: a count over many requests of one client, not a time, so
// that the figure cannot drift back unseen.

#include "service_harness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace sockward::test {
namespace {

// What one admitted request on a warm keep-alive connection takes from the heap, at most, as far as
// the service has brought it: a rise shows here before any benchmark. The daemon answers with two
// headers. The one block left is the daemon's request head.
constexpr double MAX_BLOCKS_SIZED = 1.5;
constexpr double MAX_BLOCKS_CHUNKED = 1.5;

class HeapBlocksTest : public ServiceTest {
protected:
    HeapBlocksTest() {
        // A sanitizer owns malloc and wants its library first; the counter then only listens to it.
        extra_env_ = {"LD_PRELOAD=" SOCKWARD_HEAP_COUNT_LIBRARY, "SOCKWARD_HEAP_COUNT_FILE=" + count_file_,
                      "ASAN_OPTIONS=verify_asan_link_order=0"};
    }

    std::uint64_t blocks() const {
        std::uint64_t count = 0;
        std::ifstream(count_file_, std::ios::binary).read(reinterpret_cast<char*>(&count), sizeof count);
        return count;
    }

    std::string count_file_ = dir_.file("heap-count");
};

TEST_F(HeapBlocksTest, AdmittedKeepAliveRequestsTakeAtMostTheBound) {
    // The counter is built with this build, for its architecture and its kind of allocator.
    if (::getenv("SOCKWARD_TEST_BINARY") != nullptr)
        GTEST_SKIP() << "the binary under test is not this build's, and the counter is built for this build";
    const struct {
        std::string_view request;
        double max_blocks;
    } cases[] = {
        {"GET /v1.43/info HTTP/1.1\r\nHost: docker\r\nUser-Agent: test\r\n\r\n", MAX_BLOCKS_SIZED},
        {"GET /v1.43/containers/chunked/json HTTP/1.1\r\nHost: docker\r\n\r\n", MAX_BLOCKS_CHUNKED},
    };
    constexpr int WARM_UP = 100;
    constexpr int COUNTED = 1000;
    for (const auto& [request, max_blocks] : cases) {
        SCOPED_TRACE(request);
        auto client = connect();
        const auto exchange = [&] {
            ASSERT_TRUE(client->send(request));
            const auto response = client->read_response();
            ASSERT_TRUE(response);
            ASSERT_EQ(response->status, 200);
        };
        for (int i = 0; i < WARM_UP; ++i) ASSERT_NO_FATAL_FAILURE(exchange());
        const std::uint64_t before = blocks();
        ASSERT_GT(before, 0u) << "the counter saw no block: is it preloaded?";
        for (int i = 0; i < COUNTED; ++i) ASSERT_NO_FATAL_FAILURE(exchange());
        const double per_request = static_cast<double>(blocks() - before) / COUNTED;
        std::printf("heap blocks per request: %.2f (at most %.1f)\n", per_request, max_blocks);
        EXPECT_LE(per_request, max_blocks);
    }
}

}  // namespace
}  // namespace sockward::test
