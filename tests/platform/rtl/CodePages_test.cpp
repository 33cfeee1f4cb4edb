#include "platform/rtl/CodePages.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePages, DecodesAndEncodesSingleBytePages)
{
    struct Case {
        int CodePage;
        std::string Bytes;
        std::string Utf8;
    } cases[] = {
        {850, "\x87\xC6\xA0o", "çãáo"}, {1252, "\xE9\x80", "é€"}, {866, "\x8F\xE0\xA8", "При"},
        {1251, "\xCF\xF0\xE8", "При"},  {437, "\x81", "ü"},       {10007, "\x8F", "П"},
        {1252, "\x81", "\xC2\x81"}, // undefined byte: a C1 control, as Windows gives it
    };
    for (const auto& c : cases) {
        auto enc = rtl::TEncoding::ForCodePage(c.CodePage);
        ASSERT_TRUE(enc) << c.CodePage;
        EXPECT_TRUE(enc->IsSingleByte());
        EXPECT_EQ(enc->Decode(c.Bytes), c.Utf8) << c.CodePage;
        EXPECT_EQ(enc->Encode(c.Utf8), c.Bytes) << c.CodePage;
    }
}

// A text decodes as its bytes do one by one, whatever runs of ASCII it holds; only bytes that decode to
// themselves in every context say so (no byte of a double-byte page does).
TEST(CodePages, TextsDecodeAsTheirBytesAndOnlyPlainBytesDecodeToThemselves)
{
    for (int codePage : {850, 437, 1252, 866, 10007}) {
        auto enc = rtl::TEncoding::ForCodePage(codePage);
        ASSERT_TRUE(enc) << codePage;
        std::string all, oneByOne;
        for (int b = 255; b >= 0; --b) {
            const std::string byte(1, char(b));
            all += byte + "ab " + byte + byte;
            const std::string one = enc->Decode(byte);
            oneByOne += one + "ab " + one + one;
            EXPECT_EQ(enc->DecodesToItself(static_cast<unsigned char>(b)), one == byte) << codePage << " byte " << b;
        }
        EXPECT_EQ(enc->Decode(all), oneByOne) << codePage;
    }
    auto utf8 = rtl::TEncoding::ForCodePage(65001);
    ASSERT_TRUE(utf8);
    EXPECT_TRUE(utf8->DecodesToItself(' '));
    EXPECT_FALSE(utf8->DecodesToItself(0xC3));
    auto shiftJis = rtl::TEncoding::ForCodePage(932);
    ASSERT_TRUE(shiftJis);
    EXPECT_FALSE(shiftJis->DecodesToItself(' '));
}

// The prefix that decodes to itself ends at the first byte that does not, wherever it stands in a word of
// eight bytes (pages whose ASCII bytes all decode to themselves test eight at a time).
TEST(CodePages, SamePrefixEndsAtTheFirstByteThatDoesNotDecodeToItself)
{
    for (int codePage : {850, 437, 1252, 866, 10007, 65001, 932}) {
        auto enc = rtl::TEncoding::ForCodePage(codePage);
        ASSERT_TRUE(enc) << codePage;
        for (int b = 0; b < 256; ++b) {
            for (std::size_t at = 0; at < 18; ++at) {
                const std::string text = std::string(at, 'a') + char(b) + "xyz0123456789";
                std::size_t same = 0;
                while (same < text.size() && enc->DecodesToItself(static_cast<unsigned char>(text[same]))) ++same;
                ASSERT_EQ(enc->SamePrefix(text), same) << codePage << " byte " << b << " at " << at;
            }
        }
        EXPECT_EQ(enc->SamePrefix(""), 0u);
    }
}

TEST(CodePages, UnmappableCharactersBecomeQuestionMarks)
{
    auto enc = rtl::TEncoding::ForCodePage(850);
    EXPECT_EQ(enc->Encode("a€Ж"), "a??");
}

TEST(CodePages, DoubleBytePagesAndCharacterBoundaries)
{
    auto sjis = rtl::TEncoding::ForCodePage(932);
    ASSERT_TRUE(sjis);
    std::string bytes = sjis->Encode("日本");
    EXPECT_EQ(bytes.size(), 4u);
    EXPECT_EQ(sjis->Decode(bytes), "日本");
    EXPECT_EQ(sjis->CharBoundary(bytes, 3), 2u);
    EXPECT_EQ(rtl::Utf8CharBoundary("aé", 2), 1u);
    EXPECT_EQ(rtl::Utf8CharBoundary("aé", 3), 3u);
}

TEST(CodePages, UnknownPagesHaveNoEncoding)
{
    EXPECT_FALSE(rtl::TEncoding::ForCodePage(0));
    EXPECT_FALSE(rtl::TEncoding::ForCodePage(620));
    EXPECT_FALSE(rtl::TEncoding::ForCodePage(895));
    auto utf8 = rtl::TEncoding::ForCodePage(65001);
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->Decode("ação"), "ação");
}

} // namespace
