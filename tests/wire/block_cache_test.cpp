#include "wire/block_cache.hpp"
#include "wire/byte_buffer.hpp"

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

// Deleted through a base, as a response is once written, a pooled object goes back to its worker's
// blocks of its size, and the next one made on the thread takes that block again.
TEST(BlockCache, APooledObjectDeletedThroughItsBaseGoesBackToItsWorker) {
    struct Base {
        virtual ~Base() = default;
    };
    struct Pooled final : Base, WorkerPooled<Pooled> {
        char bytes[72];
    };
    using Blocks = BlockCache<sizeof(Pooled)>;
    Pooled* made = new Pooled;
    const std::size_t kept = Blocks::kept();
    delete static_cast<Base*>(made);
    EXPECT_EQ(Blocks::kept(), kept + 1);
    Pooled* again = new Pooled;
    EXPECT_EQ(again, made);
    delete again;
}

// A buffer's block of the pooled size goes back to the worker when it is given up; any other size goes
// back to the allocator.
TEST(BlockCache, ABufferGivesBackOnlyItsPooledSizeToTheWorker) {
    using Blocks = BlockCache<BUFFER_BLOCK_BYTES>;
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    for (const Case c : {Case{BUFFER_BLOCK_BYTES, true}, Case{2 * BUFFER_BLOCK_BYTES, false}, Case{1000, false}}) {
        SCOPED_TRACE(c.bytes);
        ByteBuffer<0> buffer;
        buffer.reallocate(c.bytes);
        const std::size_t kept = Blocks::kept();
        buffer.release_if_empty();
        EXPECT_EQ(Blocks::kept(), kept + (c.kept ? 1 : 0));
    }
}

}  // namespace
}  // namespace sockward
