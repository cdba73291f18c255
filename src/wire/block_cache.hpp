#pragma once
// Where a request's heap memory comes from: blocks of a few fixed sizes that each worker thread keeps
// when they are freed, for the next request on that thread, instead of giving them back to malloc.
// What every request makes and drops is WorkerPooled (the header lines of its head, the daemon's
// response); buffers take blocks of BUFFER_BLOCK_BYTES from here too (wire/byte_buffer.hpp), and other
// sizes from the allocator. At most Kept blocks of a size a thread, so that memory at rest stays flat;
// a block freed on another thread than the one that took it just joins that thread's blocks. (Coroutine
// frames and Asio's operations are kept the same way by Asio's own recycling, configured in
// CMakeLists.txt.)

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

// The size of the blocks buffers are made of: a head and a small response fit in one.
inline constexpr std::size_t BUFFER_BLOCK_BYTES = 4096;

// A type every request makes and drops derives from this: new and delete take its blocks from its
// worker. Deleting through a base with a virtual destructor finds these too.
template <class T>
struct WorkerPooled {
    static void* operator new(std::size_t bytes) {
        return bytes == sizeof(T) ? BlockCache<sizeof(T)>::allocate() : ::operator new(bytes);
    }
    static void operator delete(void* block, std::size_t bytes) noexcept {
        if (bytes == sizeof(T)) return BlockCache<sizeof(T)>::release(block);
        ::operator delete(block);
    }
};

}  // namespace sockward
