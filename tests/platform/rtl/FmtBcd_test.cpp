/*
 * Tests the packed decimal TBcd helpers. Parsing accepts a sign, a leading dot and an exponent,
 * and normalises the value. Printing drops leading and trailing zeros and writes zero without a
 * sign. The tests also cover comparison, rounding, and conversion to and from integers and
 * doubles.
 */
#include "platform/rtl/Exception.h"
#include "platform/rtl/FmtBcd.h"

#include <gtest/gtest.h>

TEST(BcdTest, ParsesAndPrintsDecimalText)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0", "0"},
        {"-0.000", "0"},
        {"007.50", "7.5"},
        {"-.5", "-0.5"},
        {"1.5E3", "1500"},
        {"12e-4", "0.0012"},
        {" 123456789012345678901234567890.25 ", "123456789012345678901234567890.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(rtl::BcdToStr(rtl::StrToBcd(c.in)), c.out) << c.in;
    TBcd r;
    EXPECT_FALSE(rtl::TryStrToBcd("1,5", r));
    EXPECT_FALSE(rtl::TryStrToBcd("", r));
    // 65 nines are too many digits for a TBcd, so the parse fails rather than truncating.
    EXPECT_FALSE(rtl::TryStrToBcd(std::string(65, '9'), r));
    EXPECT_THROW(rtl::StrToBcd("x"), EConvertError);
}

TEST(BcdTest, PacksDigitsAsTheRunTimeDoes)
{
    // Precision counts the 4 digits. The top bit of SignSpecialPlaces marks the minus sign and the
    // low bits hold the 2 decimal places, giving 0x82. Digits pack two per byte.
    TBcd b = rtl::StrToBcd("-12.34");
    EXPECT_EQ(b.Precision, 4);
    EXPECT_EQ(b.SignSpecialPlaces, 0x82);
    EXPECT_EQ(b.Fraction[0], 0x12);
    EXPECT_EQ(b.Fraction[1], 0x34);
}

TEST(BcdTest, ComparesRoundsAndConverts)
{
    auto cmp = [](const char* a, const char* b) { return rtl::BcdCompare(rtl::StrToBcd(a), rtl::StrToBcd(b)); };
    EXPECT_EQ(cmp("1.5", "1.50"), 0);
    EXPECT_EQ(cmp("-2", "1"), -1);
    EXPECT_EQ(cmp("0", "0.001"), -1);
    EXPECT_EQ(cmp("0", "-0.001"), 1);
    EXPECT_EQ(cmp("-10", "-9"), -1);
    EXPECT_EQ(cmp("10", "9.99"), 1);
    // Rounding goes half away from zero: 9.995 carries to 10.00, printed as 10, and -1.245 becomes
    // -1.25.
    EXPECT_EQ(rtl::BcdToStr(rtl::BcdRound(rtl::StrToBcd("9.995"), 2)), "10");
    EXPECT_EQ(rtl::BcdToStr(rtl::BcdRound(rtl::StrToBcd("-1.245"), 2)), "-1.25");
    // Conversion to an integer truncates toward zero.
    EXPECT_EQ(rtl::BcdToInt64(rtl::StrToBcd("-123.9")), -123);
    EXPECT_EQ(rtl::BcdToStr(rtl::DoubleToBcd(0.1)), "0.1");
    EXPECT_EQ(rtl::BcdToStr(rtl::Int64ToBcd(INT64_MIN)), "-9223372036854775808");
    EXPECT_DOUBLE_EQ(rtl::BcdToDouble(rtl::StrToBcd("2.25")), 2.25);
}
