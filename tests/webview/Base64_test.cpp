/*
 * Decoding is checked against a table of texts and expected bytes, encoding against one
 * accumulated string, and a round trip then joins the two. Both functions write into an object the
 * caller passes in, which is why the tests compare that object and no return value.
 */
#include "webview_gui/Base64.h"

#include <gtest/gtest.h>

namespace {

using webview_gui::helpers::decodeBase64;
using webview_gui::helpers::encodeBase64;
using Bytes = std::vector<unsigned char>;

struct Base64Case {
    const char* text;
    Bytes bytes;
};

class Base64Decode : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, DecodesTheText) {
    Bytes out;
    decodeBase64(GetParam().text, out);
    EXPECT_EQ(out, GetParam().bytes) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Decode,
                         testing::Values(Base64Case{"AQID", {1, 2, 3}}, Base64Case{"QUJD", {'A', 'B', 'C'}},
                                         Base64Case{"QQ==", {65}}, Base64Case{"QQ", {65}},     // padding optional
                                         Base64Case{"Q", {}}, Base64Case{"", {}},               // too short, empty
                                         Base64Case{"QUI=QUJD", {'A', 'B'}},                    // stops at "="
                                         Base64Case{"+/+/", {0xfb, 0xff, 0xbf}},
                                         Base64Case{"////", {0xff, 0xff, 0xff}},
                                         Base64Case{"\xff\xff\xff\xff", {0xff, 0xff, 0xff}}));  // not rejected

TEST(Base64, EncodesWithPadding) {
    const Bytes abc{'A', 'B', 'C'};
    std::string out = "x";
    // One, two and three bytes give "QQ==", "QUI=" and "QUJD", and a size of 0 adds nothing. The
    // leading "x" would vanish if a call replaced the text.
    encodeBase64(abc.data(), 1, out);
    encodeBase64(abc.data(), 2, out);
    encodeBase64(abc.data(), 3, out);
    encodeBase64(abc.data(), 0, out);
    EXPECT_EQ(out, "xQQ==QUI=QUJD"); // appends
}

TEST(Base64, EveryByteValueSurvivesARoundTrip) {
    Bytes all;
    for (int length = 0; length < 3; ++length) {
        all.clear();
        // Lengths 256, 257 and 258 leave 1, 2 and 0 bytes over after groups of three. As 7 is odd,
        // the first 256 values hit every byte once.
        for (int i = 0; i < 256 + length; ++i)
            all.push_back(static_cast<unsigned char>(i * 7 + length));
        std::string text;
        encodeBase64(all.data(), all.size(), text);
        Bytes back;
        decodeBase64(text.c_str(), back);
        EXPECT_EQ(back, all);
    }
}

} // namespace
