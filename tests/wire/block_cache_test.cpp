#include "wire/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace sockward {
namespace {

// Small and of its own size, so that nothing else shares its blocks.
using Cache = BlockCache<40, 4>;

TEST(BlockCache, AThreadGetsBackWhatItReleasedAndKeepsNoMoreThanItsBound) {
    void* first = Cache::allocate();
    Cache::release(first);
    EXPECT_EQ(Cache::allocate(), first);

    std::vector<void*> blocks{first};
    for (int i = 0; i < 6; ++i) blocks.push_back(Cache::allocate());
    for (void* block : blocks) Cache::release(block);
    EXPECT_EQ(Cache::kept(), 4u);
    for (int i = 0; i < 4; ++i) Cache::allocate();
    EXPECT_EQ(Cache::kept(), 0u);
}

// What a thread keeps goes when it ends, and a block released after that, by another of the thread's
// objects being destroyed, is freed at once.
TEST(BlockCache, AnEndingThreadFreesWhatItKeeps) {
    std::size_t kept_at_the_end = 99;
    std::thread([&] {
        struct ReleasedLast {
            void* block;
            std::size_t* kept;
            ~ReleasedLast() {
                Cache::release(block);
                *kept = Cache::kept();
            }
        };
        // Made before the cache's own clean-up is, so destroyed after it.
        thread_local ReleasedLast last{Cache::allocate(), &kept_at_the_end};
        Cache::release(Cache::allocate());
        EXPECT_EQ(Cache::kept(), 1u);
    }).join();
    EXPECT_EQ(kept_at_the_end, 0u);
}

}  // namespace
}  // namespace sockward
