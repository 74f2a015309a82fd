#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace webview_gui {

/// A queue of byte messages in one ring of fixed size, allocated when it is made: one thread pushes
/// (without allocating or waiting), another pops. Each message is its size (4 bytes) and its bytes,
/// either of which may wrap around the end of the ring.
///
/// Positions count the bytes pushed since the ring was made; `end` tells the position after the last
/// message pushed, so that a reader may take only the messages that were there at some moment.
///
/// Threads: `push` on one producer at a time, `pop` on one consumer at a time, `end` on any thread.
class MessageRing {
public:
    static constexpr std::size_t headerBytes = sizeof(std::uint32_t);

    explicit MessageRing(std::size_t capacityBytes)
        : bytes(std::make_unique<unsigned char[]>(capacityBytes)), capacity(capacityBytes) {}

    MessageRing(const MessageRing&) = delete;
    MessageRing& operator=(const MessageRing&) = delete;

    /// Copies a message of `size` bytes at `data` in; false, with nothing written, when the ring has
    /// no room for it now. [the producer]
    bool push(const unsigned char* data, std::uint32_t size) noexcept {
        const std::uint64_t at = written.load(std::memory_order_relaxed);
        const std::uint64_t used = at - read.load(std::memory_order_acquire);
        if (headerBytes + std::uint64_t(size) > capacity - used)
            return false;
        copyIn(at, &size, headerBytes);
        copyIn(at + headerBytes, data, size);
        written.store(at + headerBytes + size, std::memory_order_release);
        return true;
    }

    /// The position after the last message pushed so far. [any thread]
    std::uint64_t end() const noexcept { return written.load(std::memory_order_acquire); }

    /// Takes the next message into `message` when one begins before `limit` (a position `end`
    /// answered); false when there is none. [the consumer]
    bool pop(std::uint64_t limit, std::vector<unsigned char>& message) {
        const std::uint64_t at = read.load(std::memory_order_relaxed);
        if (at >= limit || at >= end())
            return false;
        std::uint32_t size = 0;
        copyOut(at, &size, headerBytes);
        message.resize(size);
        copyOut(at + headerBytes, message.data(), size);
        read.store(at + headerBytes + size, std::memory_order_release);
        return true;
    }

private:
    void copyIn(std::uint64_t at, const void* from, std::size_t count) noexcept {
        if (count == 0)
            return;
        const std::size_t offset = std::size_t(at % capacity);
        const std::size_t first = count < capacity - offset ? count : capacity - offset;
        std::memcpy(bytes.get() + offset, from, first);
        std::memcpy(bytes.get(), static_cast<const unsigned char*>(from) + first, count - first);
    }

    void copyOut(std::uint64_t at, void* to, std::size_t count) const noexcept {
        if (count == 0)
            return;
        const std::size_t offset = std::size_t(at % capacity);
        const std::size_t first = count < capacity - offset ? count : capacity - offset;
        std::memcpy(to, bytes.get() + offset, first);
        std::memcpy(static_cast<unsigned char*>(to) + first, bytes.get(), count - first);
    }

    const std::unique_ptr<unsigned char[]> bytes;
    const std::size_t capacity;
    std::atomic<std::uint64_t> written{0}; // by the producer
    std::atomic<std::uint64_t> read{0};    // by the consumer
};

} // namespace webview_gui
