/*
 * Checks rack::Sha256 against known digests, feeding each message in pieces so that the state
 * carried between update() calls is tested along with the hash. One hasher serves one message:
 * update() any number of times, then finish().
 */
#include "content/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// `piece` must be above zero or the loop would not advance. The last piece is cut to what is left:
// 56 bytes in threes make 18 full pieces and one of 2. An empty text goes straight to finish().
juce::String digestOf (const std::string& text, size_t piece)
{
    rack::Sha256 sha;
    for (size_t i = 0; i < text.size(); i += piece)
        sha.update (text.data() + i, std::min (piece, text.size() - i));
    return sha.finish();
}

struct Vector
{
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-4 example messages and their digests.
const Vector vectors[] = {
    { "no bytes", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
    { "one block", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { "padding spills into a second block", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
    { "two blocks", "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
      "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
    { "a million bytes", std::string (1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
};
} // namespace

TEST (Sha256, matchesTheStandardVectorsWhateverThePiecesItIsFedIn)
{
    // Sizes 63, 64 and 65 fall just short of, on and just past the 64-byte block, and 2^20 takes
    // even the longest message in one call.
    for (auto& v : vectors)
        for (size_t piece : { size_t (1), size_t (3), size_t (63), size_t (64), size_t (65), size_t (1000), size_t (1) << 20 })
            EXPECT_EQ (digestOf (v.message, piece), v.digest) << v.name << ", pieces of " << piece;
}

TEST (Sha256, handlesEveryLengthAroundTheBlockBoundary)
{
    // 55, 56 and 64 bytes are where the length field moves to a block of its own.
    const char* expected[] = {
        "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318", // 55 'a'
        "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a", // 56 'a'
        "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb", // 64 'a'
    };
    // Padding needs 9 bytes, so 55 + 9 just fills a block while 56 + 9 = 65 spills over.
    size_t lengths[] = { 55, 56, 64 };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (digestOf (std::string (lengths[i], 'a'), 7), expected[i]) << lengths[i] << " bytes";
}
