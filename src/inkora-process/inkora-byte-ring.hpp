// A bounded first-in first-out queue of bytes: a ring that grows by doubling
// up to its limit and never holds more than the limit.
//
// push takes a piece whole or not at all (a byte stream must not lose part of
// a piece); pop_into takes the oldest bytes out. Storage is allocated as the
// content grows, not up front, and given back by clear, or when the ring runs
// empty after it grew past its first allocation. Nothing throws: an
// allocation that fails refuses the push like a full queue.
//
// Not thread-safe: the owner guards it.
#ifndef INKORA_BYTE_RING_HPP
#define INKORA_BYTE_RING_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace inkora::process {

class ByteRing {
public:
    // The first allocation; smaller when the limit is smaller.
    static constexpr std::size_t initial_capacity = 64 * 1024;

    explicit ByteRing(std::size_t limit) noexcept : limit_(limit) {}

    std::size_t size() const noexcept { return size_; }
    std::size_t limit() const noexcept { return limit_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    // Appends all of bytes, or nothing when they would take the content past
    // the limit (or memory for them cannot be had). True when appended.
    bool push(std::span<const uint8_t> bytes) noexcept {
        if (bytes.empty()) {
            return true;
        }
        if (bytes.size() > limit_ - size_) {
            return false;
        }
        if (bytes.size() > capacity_ - size_ && !grow(size_ + bytes.size())) {
            return false;
        }
        const std::size_t tail = (head_ + size_) % capacity_;
        const std::size_t first = std::min(bytes.size(), capacity_ - tail);
        std::memcpy(storage_.get() + tail, bytes.data(), first);
        std::memcpy(storage_.get(), bytes.data() + first, bytes.size() - first);
        size_ += bytes.size();
        return true;
    }

    // Moves up to out.size() of the oldest bytes into out; returns the count.
    std::size_t pop_into(std::span<uint8_t> out) noexcept {
        const std::size_t count = std::min(out.size(), size_);
        if (count == 0) {
            return 0;
        }
        const std::size_t first = std::min(count, capacity_ - head_);
        std::memcpy(out.data(), storage_.get() + head_, first);
        std::memcpy(out.data() + first, storage_.get(), count - first);
        head_ = (head_ + count) % capacity_;
        size_ -= count;
        if (size_ == 0) {
            head_ = 0;
            // A burst is over: what it made the ring grow to is given back,
            // so a long-lived queue keeps no more than its first allocation.
            if (capacity_ > initial_capacity) {
                clear();
            }
        }
        return count;
    }

    // Drops the content and gives the storage back.
    void clear() noexcept {
        storage_.reset();
        capacity_ = 0;
        head_ = 0;
        size_ = 0;
    }

private:
    // Makes room for at least needed bytes (needed <= limit_), keeping the
    // content in order at the start of the new storage.
    bool grow(std::size_t needed) noexcept {
        std::size_t capacity = std::max(capacity_, std::min(initial_capacity, limit_));
        while (capacity < needed) {
            capacity = capacity > limit_ / 2 ? limit_ : capacity * 2;
        }
        std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[capacity]);
        if (!storage) {
            return false;
        }
        const std::size_t count = size_;
        pop_into(std::span<uint8_t>(storage.get(), count));
        storage_ = std::move(storage);
        capacity_ = capacity;
        head_ = 0;
        size_ = count;
        return true;
    }

    std::size_t limit_;
    std::unique_ptr<uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0; // index of the oldest byte
    std::size_t size_ = 0;
};

} // namespace inkora::process

#endif
