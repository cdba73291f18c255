#pragma once
// A growable byte buffer whose free space is never zero-filled: reads land straight in it. The held
// bytes are [begin, end); space after them is handed out by prepare and taken by commit. Up to
// InlineBytes live inside the object itself, so that a buffer holding little costs no heap block;
// more moves to one heap block, which release_if_empty gives back: one of BUFFER_BLOCK_BYTES is its
// worker's (wire/block_cache.hpp), any other size the allocator's.

#include "wire/block_cache.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace sockward {

template <std::size_t InlineBytes>
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { release_heap(); }

    std::string_view data() const { return {base() + begin_, end_ - begin_}; }
    // The held bytes, to be rewritten in place.
    std::span<char> writable_data() { return {base() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    std::size_t capacity() const { return capacity_; }
    bool on_heap() const { return heap_ != nullptr; }

    // Exactly `bytes` of writable space after the held bytes. The held bytes may move (to the front,
    // or into a larger block), so views into them do not survive this call; their order and offsets
    // from data() do.
    std::span<char> prepare(std::size_t bytes) {
        if (capacity_ - end_ < bytes) make_room(bytes);
        return {base() + end_, bytes};
    }
    // All the free space there is, the held bytes moved to the front; a full buffer doubles first.
    std::span<char> prepare_free() {
        if (capacity_ == size()) reallocate(std::max<std::size_t>(capacity_ * 2, 256));
        return prepare(capacity_ - size());
    }
    void commit(std::size_t bytes) { end_ += bytes; }

    void consume(std::size_t bytes) {
        begin_ += bytes;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void clear() { begin_ = end_ = 0; }

    void assign(std::string_view bytes) {
        clear();
        std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
        commit(bytes.size());
    }
    bool operator==(std::string_view bytes) const { return data() == bytes; }

    // Gives the heap block back when nothing is held, so that a quiet buffer costs nothing beyond itself.
    void release_if_empty() {
        if (!empty() || !heap_) return;
        release_heap();
        capacity_ = InlineBytes;
    }

    // Moves the held bytes into a block of `bytes` (at least their size), or inline when they fit.
    void reallocate(std::size_t bytes) {
        bytes = std::max(bytes, size());
        if (bytes <= InlineBytes) {
            if (!heap_) return;
            std::memcpy(inline_, heap_ + begin_, size());
            release_heap();
        } else {
            // Not zero-filled: reads write the bytes.
            char* block = take_block(bytes);
            std::memcpy(block, base() + begin_, size());
            release_heap();
            heap_ = block;
        }
        end_ = size();
        begin_ = 0;
        capacity_ = heap_ ? bytes : InlineBytes;
    }

private:
    // A block of BUFFER_BLOCK_BYTES is its worker's; any other size the allocator's.
    using BufferBlocks = BlockCache<BUFFER_BLOCK_BYTES>;
    static char* take_block(std::size_t bytes) {
        return bytes == BUFFER_BLOCK_BYTES ? static_cast<char*>(BufferBlocks::allocate()) : new char[bytes];
    }
    static void give_back(char* block, std::size_t bytes) noexcept {
        if (bytes == BUFFER_BLOCK_BYTES) BufferBlocks::release(block);
        else delete[] block;
    }

    const char* base() const { return heap_ ? heap_ : inline_; }
    char* base() { return heap_ ? heap_ : inline_; }

    void release_heap() {
        if (heap_) give_back(heap_, capacity_);
        heap_ = nullptr;
    }

    void make_room(std::size_t bytes) {
        const std::size_t held = size();
        if (capacity_ - held >= bytes) {
            std::memmove(base(), base() + begin_, held);
            begin_ = 0;
            end_ = held;
            return;
        }
        reallocate(std::max(capacity_ * 2, held + bytes));
    }

    char* heap_ = nullptr;  // capacity_ bytes
    std::size_t capacity_ = InlineBytes;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    char inline_[InlineBytes > 0 ? InlineBytes : 1];
};

}  // namespace sockward
