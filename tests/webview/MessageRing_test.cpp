/*
 * Checks a byte ring that carries whole messages: first its arithmetic in a tiny ring, then the
 * limit given to pop, last a run between two threads. Neither push nor pop waits; each returns
 * false when there is no room or no message, so the threaded test retries.
 */
#include "webview_gui/MessageRing.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using webview_gui::MessageRing;
using Bytes = std::vector<unsigned char>;

bool push(MessageRing& ring, const std::string& text) {
    return ring.push(reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::uint32_t>(text.size()));
}

std::string popped(MessageRing& ring, std::uint64_t limit) {
    // The stale 'x' shows that pop replaces the old content. An empty message gives "", which
    // stays distinct from "(none)".
    Bytes message{'x'};
    return ring.pop(limit, message) ? std::string(message.begin(), message.end()) : "(none)";
}

TEST(MessageRing, KeepsMessagesWholeAcrossTheEndAndRefusesWhatHasNoRoom) {
    MessageRing ring(16); // each message takes 4 bytes more than its text
    EXPECT_TRUE(push(ring, "abcde"));    // at 0..9
    EXPECT_FALSE(push(ring, "ghijkl"));  // 10 bytes, 7 free
    EXPECT_TRUE(push(ring, "gh"));       // 9..15
    EXPECT_FALSE(push(ring, ""));        // 1 free
    EXPECT_EQ(popped(ring, ring.end()), "abcde");
    // Popping "abcde" freed 9 bytes beside the 1 left, and 6 + 4 = 10 fills the ring exactly.
    // Positions keep counting up: the size sits at 15..18, which are slots 15, 0, 1 and 2.
    EXPECT_TRUE(push(ring, "ijklmn"));   // 15..25: its size wraps around the end
    EXPECT_EQ(popped(ring, ring.end()), "gh");
    EXPECT_TRUE(push(ring, ""));         // 25..29
    EXPECT_EQ(popped(ring, ring.end()), "ijklmn");
    EXPECT_EQ(popped(ring, ring.end()), "");
    EXPECT_EQ(popped(ring, ring.end()), "(none)");
    EXPECT_TRUE(push(ring, "x"));        // 29..34
    EXPECT_EQ(popped(ring, ring.end()), "x");
    // Position 34 is slot 2, so the size takes slots 2..5, ten characters take 6..15 and the final
    // "a" lands in slot 0.
    EXPECT_TRUE(push(ring, "0123456789a")); // 34..49: its text wraps around the end
    EXPECT_EQ(popped(ring, ring.end()), "0123456789a");
    // 13 + 4 = 17 bytes, so even an empty 16-byte ring refuses it.
    EXPECT_FALSE(push(ring, std::string(13, 'z'))) << "larger than the whole ring";
}

TEST(MessageRing, PopsOnlyWhatBeganBeforeTheLimit) {
    MessageRing ring(64);
    push(ring, "first");
    // Taken between the pushes, this is the position where "second" will begin, so that message
    // does not count as before it.
    const std::uint64_t limit = ring.end();
    push(ring, "second");
    EXPECT_EQ(popped(ring, limit), "first");
    EXPECT_EQ(popped(ring, limit), "(none)");
    EXPECT_EQ(popped(ring, ring.end()), "second");
}

TEST(MessageRing, CarriesEveryMessageInOrderFromOneThreadToAnother) {
    // A five-digit number takes 9 bytes, so at most 28 of them fit at once and the producer
    // depends on the pops to go on.
    MessageRing ring(256);
    constexpr int count = 20000;
    std::thread producer([&] {
        for (int i = 0; i < count;) {
            const std::string text = std::to_string(i);
            // The number advances only after a successful push, so a refused one is tried again
            // and none is skipped.
            if (push(ring, text))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    Bytes message;
    for (int expected = 0; expected < count;) {
        if (!ring.pop(ring.end(), message)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(std::string(message.begin(), message.end()), std::to_string(expected));
        ++expected;
    }
    producer.join();
}

} // namespace
