/*
 * Pins down how rtl::Variant behaves: the type code each kind of value reports, how it renders
 * text and converts numbers, the exceptions and exact messages on failed casts or overflow, and
 * that copies share a blob. TBlob's piece-wise writes and bounded reads are checked alongside, and
 * so are the UTF-8/UTF-16 converters, including how they replace malformed input.
 */
#include "platform/rtl/Variant.h"

#include <gtest/gtest.h>

using rtl::Variant;

TEST(VariantTest, TypeCodesFollowTheRunTime)
{
    // Each case pairs a value with the code VarType must report for it.
    struct Case {
        Variant value;
        rtl::TVarType code;
    } cases[] = {
        {Variant(), 0},
        {Variant::Null(), 1},
        {Variant(std::int16_t(1)), 2},
        {Variant(1), 3},
        {Variant(1.5f), 4},
        {Variant(1.5), 5},
        {Variant(rtl::Currency{15000}), 6},
        {Variant::FromDateTime(45293), 7},
        {Variant(true), 11},
        {Variant(std::int8_t(1)), 16},
        {Variant(std::uint8_t(1)), 17},
        {Variant(std::uint16_t(1)), 18},
        {Variant(std::uint32_t(1)), 19},
        {Variant(std::int64_t(1)), 20},
        {Variant(std::uint64_t(1)), 21},
        {Variant("abc"), 0x100},
        {Variant::FromText("abc", rtl::varUString), 0x102},
        {Variant(rtl::TBytes{1, 2}), 0x2011},
        {Variant(std::make_shared<TBlob>()), 0x400D},
    };
    // The streamed code names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(c.value.VarType(), c.code) << c.code;
}

TEST(VariantTest, FixedSizeValuesStayInline)
{
    // Checked at compile time: the size bound keeps a Variant small enough to hold a 64-bit
    // integer in itself, and the value 2^40 must come back through AsInt64 unchanged.
    static_assert(sizeof(Variant) <= 56);
    Variant v(std::int64_t(1) << 40);
    EXPECT_EQ(v.AsInt64(), std::int64_t(1) << 40);
}

TEST(VariantTest, ConvertsToText)
{
    // Currency holds a scaled integer with four decimals, so -12345 prints as -1.2345 and 20000 as
    // 2 with its trailing zeros dropped; a date-time with no fraction prints as the date alone,
    // and one below 1 as the time alone.
    struct Case {
        Variant value;
        const char* text;
    } cases[] = {
        {Variant(), ""},
        {Variant(true), "True"},
        {Variant(-42), "-42"},
        {Variant(std::uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Variant(1.5), "1.5"},
        {Variant(0.1), "0.1"},
        {Variant(1e20), "1E20"},
        {Variant(1.5e-7), "1.5E-7"},
        {Variant(rtl::Currency{-12345}), "-1.2345"},
        {Variant(rtl::Currency{20000}), "2"},
        {Variant::FromDateTime(45293), "2024-01-02"},
        {Variant::FromDateTime(45293.5), "2024-01-02 12:00:00"},
        {Variant::FromDateTime(0.25), "06:00:00"},
        {Variant(rtl::StrToBcd("-0012.500")), "-12.5"},
        {Variant(rtl::TBytes{'h', 'i'}), "hi"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.AsString(), c.text);
}

TEST(VariantTest, ConvertsNumbers)
{
    EXPECT_EQ(Variant("  42 ").AsInteger(), 42);
    EXPECT_EQ(Variant("2.5").AsInt64(), 2); // half to even, as Round does
    // Half to even again: 3.5 goes up to 4 because 4 is even.
    EXPECT_EQ(Variant(3.5).AsInt64(), 4);
    // True converts to -1, not 1.
    EXPECT_EQ(Variant(true).AsInteger(), -1);
    EXPECT_DOUBLE_EQ(Variant("1.25").AsFloat(), 1.25);
    EXPECT_DOUBLE_EQ(Variant(rtl::Currency{12500}).AsFloat(), 1.25);
    // 1.23456 keeps four decimals, and the fifth rounds the last one up, giving 12346 scaled
    // units; the BCD case rounds away from zero to -12346.
    EXPECT_EQ(Variant(1.23456).AsCurrency().Scaled, 12346);
    EXPECT_EQ(Variant(rtl::StrToBcd("-1.23456")).AsCurrency().Scaled, -12346);
    EXPECT_TRUE(Variant("TRUE").AsBoolean());
    EXPECT_FALSE(Variant("0").AsBoolean());
    // Half a day past 45293 is noon of the day that prints as 2024-01-02 above.
    EXPECT_DOUBLE_EQ(Variant("2024-01-02 12:00").AsDateTime(), 45293.5);
    EXPECT_EQ(rtl::BcdToStr(Variant(0.1).AsBcd()), "0.1");
}

TEST(VariantTest, DecimalPointIsAlwaysAPoint)
{
    // A comma is not a decimal point for the variant: no locale is consulted.
    EXPECT_THROW(Variant("1,5").AsFloat(), EVariantTypeCastError);
}

TEST(VariantTest, RaisesTheRunTimesCastErrors)
{
    try {
        // The message names the target as (Int64) even though AsInteger was called.
        Variant::Null().AsInteger();
        FAIL();
    } catch (const EVariantTypeCastError& e) {
        EXPECT_STREQ(e.what(), "Could not convert variant of type (Null) into type (Int64)");
    }
    try {
        Variant("abc").AsFloat();
        FAIL();
    } catch (const EVariantTypeCastError& e) {
        EXPECT_STREQ(e.what(), "Could not convert variant of type (String) into type (Double)");
    }
    // 2^40 fits Int64 but is refused by AsInteger as an overflow, and 1e300 overflows even
    // AsInt64; a byte array has no float value, so it fails as a cast.
    EXPECT_THROW(Variant(std::int64_t(1) << 40).AsInteger(), EVariantOverflowError);
    EXPECT_THROW(Variant(rtl::TBytes{1}).AsFloat(), EVariantTypeCastError);
    EXPECT_THROW(Variant(1e300).AsInt64(), EVariantOverflowError);
}

TEST(VariantTest, SharesBlobs)
{
    auto blob = std::make_shared<TBlob>(true);
    blob->SetAsString("ação");
    Variant v(blob);
    Variant copy = v;
    // The copy points at the very TBlob object it was built from, not at a duplicate.
    EXPECT_EQ(copy.AsBlob().get(), blob.get());
    EXPECT_EQ(v.AsString(), "ação");
    EXPECT_EQ(blob->AsWideString(), u"ação");
    // The four-character text takes six bytes in UTF-8.
    EXPECT_EQ(v.AsBytes().size(), 6u);
    auto other = std::make_shared<TBlob>(*blob);
    // Blob variants compare by content: a separate copy of the blob compares equal.
    EXPECT_EQ(v, Variant(other));
}

TEST(VariantTest, AsTypeNarrowsWithRangeChecks)
{
    // "200" lies inside varByte's range, so the text narrows; 300 lies outside it and overflows.
    EXPECT_EQ(Variant("200").AsType(rtl::varByte).VarType(), rtl::varByte);
    EXPECT_THROW(Variant(300).AsType(rtl::varByte), EVariantOverflowError);
    EXPECT_EQ(Variant(5).AsType(rtl::varString), Variant("5"));
}

TEST(BlobTest, ReadsAndWritesPieces)
{
    TBlob b;
    EXPECT_TRUE(b.IsNull());
    b.AddPiece("abc", 3);
    // Writing at offset 5 past the 3-byte end zero-fills bytes 3 and 4, so Size becomes 7.
    b.Write(5, 2, "xy");
    EXPECT_EQ(b.Size(), 7u);
    EXPECT_EQ(std::string(b.View()), std::string("abc\0\0xy", 7));
    char buf[8] = {};
    // Reading 8 bytes from offset 5 returns only the 2 that exist; a read starting past the end
    // returns 0.
    EXPECT_EQ(b.Read(5, 8, buf), 2u);
    EXPECT_EQ(b.Read(9, 1, buf), 0u);
    b.Truncate(2);
    EXPECT_EQ(b.AsString(), "ab");
    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
}

TEST(Utf16Test, RoundTripsAndReplacesBadBytes)
{
    std::string text = "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The round trip must return the text byte for byte.
    EXPECT_EQ(rtl::Utf16ToUtf8(rtl::Utf8ToUtf16(text)), text);
    // Each byte of a malformed or truncated sequence becomes its own U+FFFD, so two bytes give two
    // replacements.
    EXPECT_EQ(rtl::Utf8ToUtf16("\xC0\xAF"), std::u16string(u"\uFFFD\uFFFD"));
    EXPECT_EQ(rtl::Utf8ToUtf16("\xE2\x82"), std::u16string(u"\uFFFD\uFFFD"));
}
