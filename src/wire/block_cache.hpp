#pragma once
// Heap blocks of one size that a thread frees, kept for the next allocation of that size on the same
// thread instead of going back to malloc: for what every request takes and gives back (the header
// lines of its head, the daemon's response and its first buffer). At most Kept blocks a thread, so
// that memory at rest stays flat; a block freed on another thread than the one that took it just joins
// that thread's blocks.

#include <sanitizer/asan_interface.h>  // its macros do nothing in a build without AddressSanitizer

#include <cstddef>
#include <new>

namespace sockward {

template <std::size_t Bytes, std::size_t Kept = 64>
class BlockCache {
public:
    static void* allocate() {
        Shelf& shelf = shelf_;
        if (shelf.count == 0) return ::operator new(Bytes);
        void* block = shelf.blocks[--shelf.count];
        unpoison(block);
        return block;
    }

    static void release(void* block) noexcept {
        Shelf& shelf = shelf_;
        if (shelf.closed || shelf.count == Kept) return ::operator delete(block);
        if (!shelf.emptied_at_exit) {
            static thread_local Emptier emptier;  // constructed here: destroyed when the thread ends
            shelf.emptied_at_exit = true;
        }
        // To AddressSanitizer a kept block stays freed memory: a use after release is still reported.
        ASAN_POISON_MEMORY_REGION(block, Bytes);
        shelf.blocks[shelf.count++] = block;
    }

    // How many blocks this thread keeps now.
    static std::size_t kept() { return shelf_.count; }

private:
    // Trivially destructible, so that a block released while the thread's objects are being destroyed,
    // after the emptier has run, still finds the shelf: closed, and the block freed at once.
    struct Shelf {
        void* blocks[Kept];
        std::size_t count;
        bool emptied_at_exit;
        bool closed;
    };
    struct Emptier {
        ~Emptier() {
            Shelf& shelf = shelf_;
            shelf.closed = true;
            while (shelf.count > 0) {
                void* block = shelf.blocks[--shelf.count];
                unpoison(block);
                ::operator delete(block);
            }
        }
    };

    static void unpoison([[maybe_unused]] void* block) { ASAN_UNPOISON_MEMORY_REGION(block, Bytes); }

    static constinit inline thread_local Shelf shelf_{};
};

}  // namespace sockward
