// SHA-256 (FIPS 180-4) fed in pieces: the digest of every content file, computed while the bytes
// arrive so that a downloaded file is never read back.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace rack
{
/** Streaming SHA-256. One object hashes one byte sequence; it is owned by whoever hashes (a
    content download or ContentStore::hashFile) and used by one thread at a time. */
class Sha256
{
public:
    Sha256() noexcept;

    /** Feeds the next `size` bytes. */
    void update (const void* data, size_t size) noexcept;

    /** Pads, compresses the last block and returns the digest as 64 lower-case hex digits. The
        object is spent afterwards. */
    juce::String finish();

private:
    void block (const unsigned char* data) noexcept;

    std::array<uint32_t, 8> state;
    std::array<unsigned char, 64> buffer {};
    size_t used = 0;
    uint64_t length = 0;
};
} // namespace rack
