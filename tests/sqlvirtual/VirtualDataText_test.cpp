/*
 * Tests the text parsers for dates, times, timestamps with offsets and type sizes, using fixed
 * cases and, for date-times, 300 random values checked against SQLite's own julianday function.
 * Parse fixes the separators and formats to ISO style, so each case varies only the field type,
 * the text and the epoch flag.
 */
#include "sqlvirtual/VirtualDataText.h"

#include "SQLiteTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {
TDateTime Parse(dac::TFieldType type, const char* text, bool epoch, int& fraction, bool& failed)
{
    return ParseDateTimeText(type, text, '-', ':', "yyyy-mm-dd", "hh:nn:ss", epoch, fraction, failed);
}
} // namespace

TEST(VirtualDataTextTest, ParsesDatesTimesAndNumbers)
{
    // The returned day value leaves out fractional seconds, which come back in fraction:
    // "10:20:30.5" gives 37230/86400 and 500. With epoch set, "10" reads as 10 seconds after day
    // 25569, while "2460000.5" reads as a Julian day less 2415018.5.
    struct Case {
        dac::TFieldType type;
        const char* text;
        bool epoch;
        double expected;
        int fraction;
        bool failed;
    } cases[] = {
        {dac::dtDate, "2024-01-02", false, 45293, 0, false},
        {dac::dtTime, "10:20:30.5", false, (10 * 3600 + 20 * 60 + 30) / 86400.0, 500, false},
        {dac::dtDateTime, "2024-01-02 10:20:30.123Z", false, 45293 + (10 * 3600 + 20 * 60 + 30) / 86400.0, 123, false},
        {dac::dtDateTime, "45293.5", false, 45293.5, 0, false},
        {dac::dtDateTime, "10", true, 25569 + 10 / 86400.0, 0, false},
        {dac::dtDateTime, "0", true, 0, 0, false},
        {dac::dtDateTime, "-5", false, -5, 0, false},
        {dac::dtDate, "12", false, 12, 0, false},
        {dac::dtDateTime, "2460000.5", true, 2460000.5 - 2415018.5, 0, false},
        {dac::dtDate, "2024-13-45", false, 0, 0, true},
        {dac::dtTime, "10:20:30.1x", false, 0, 0, true},
    };
    for (const auto& k : cases) {
        // Start values that Parse must overwrite, so a case that leaves fraction or failed
        // untouched fails.
        int fraction = -1;
        bool failed = true;
        double v = Parse(k.type, k.text, k.epoch, fraction, failed);
        EXPECT_NEAR(v, k.expected, 1e-9) << k.text;
        EXPECT_EQ(fraction, k.fraction) << k.text;
        EXPECT_EQ(failed, k.failed) << k.text;
    }
    int f;
    bool failed;
    // A time-only text for a date-time type throws EConvertError instead of setting failed.
    EXPECT_THROW(Parse(dac::dtDateTime, "10:20", false, f, failed), EConvertError);
}

TEST(VirtualDataTextTest, AgreesWithSQLiteDateFunctions)
{
    auto c = sqlitetest::Open();
    // The fixed seed repeats the same 300 values on each run. Days stop at 28 so that every month
    // is valid.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        int y = 1900 + static_cast<int>(random() % 200), m = 1 + static_cast<int>(random() % 12),
            d = 1 + static_cast<int>(random() % 28);
        int h = static_cast<int>(random() % 24), n = static_cast<int>(random() % 60),
            s = static_cast<int>(random() % 60), ms = static_cast<int>(random() % 1000);
        char text[40];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d, h, n, s, ms);
        int fraction;
        bool failed;
        double v = Parse(dac::dtDateTime, text, false, fraction, failed);
        ASSERT_FALSE(failed) << text;
        EXPECT_EQ(fraction, ms);
        double reference = std::stod(sqlitetest::Scalar(*c,
                                                        std::string("select julianday('") + text + "') - 2415018.5"));
        // The milliseconds are added back because Parse leaves them out of v. The tolerance is 1.5
        // milliseconds, expressed in days.
        EXPECT_NEAR(v + ms / 86400000.0, reference, 1.5 / 86400000.0) << text;
    }
}

TEST(VirtualDataTextTest, ProcessFormatsAreTheFallback)
{
    rtl::ScopedFormatSettings ptBr(rtl::PtBrFormatSettings());
    // Under the pt-BR settings "02/01/2024" is read day first, giving the same day 45293 as the
    // ISO text. Unreadable text yields 0 rather than an exception.
    EXPECT_DOUBLE_EQ(ParseDateTimeValue(dac::dtDate, "02/01/2024"), 45293);
    EXPECT_DOUBLE_EQ(ParseDateTimeValue(dac::dtDate, "2024-01-02"), 45293);
    EXPECT_DOUBLE_EQ(ParseDateTimeValue(dac::dtDate, "garbage-x-y"), 0);
    // Numbers from SQLite use "." even under a "," setting.
    EXPECT_DOUBLE_EQ(ParseDateTimeValue(dac::dtDateTime, "45293.5"), 45293.5);
    // With nine digits, 5000 is written as .000005, and trailing zeros are dropped, as 123000000
    // giving .123 shows.
    EXPECT_EQ(FractionToText(5000, 9), ".000005");
}

TEST(VirtualDataTextTest, SplitsTypesAndWritesFractionsAndOffsets)
{
    // A size is split off only when the parentheses close. "CHAR (5)" keeps its space, "X(a,b)"
    // loses its non-numeric size, and the unclosed "X(5" stays whole. A value of -1 marks a
    // missing length or scale.
    struct Case {
        const char* in;
        const char* type;
        int length, scale;
    } cases[] = {
        {"NUMERIC(10, 2)", "NUMERIC", 10, 2},
        {"VARCHAR(20)", "VARCHAR", 20, -1},
        {"TEXT", "TEXT", -1, -1},
        {"CHAR (5)", "CHAR ", 5, -1},
        {"X(a,b)", "X", -1, -1},
        {"X(5", "X(5", -1, -1},
    };
    for (const auto& k : cases) {
        std::string t = k.in;
        int length, scale;
        SplitTypeSize(t, length, scale);
        EXPECT_EQ(t, k.type);
        EXPECT_EQ(length, k.length) << k.in;
        EXPECT_EQ(scale, k.scale) << k.in;
    }
    EXPECT_EQ(FractionToText(0, 9), "");
    EXPECT_EQ(FractionToText(123000000, 9), ".123");
    EXPECT_EQ(TimeZoneOffsetToText(-3, 0, ':'), "-03:00");
    EXPECT_EQ(TimeZoneOffsetToText(5, 30, ':'), "+05:30");
    EXPECT_EQ(TimeZoneOffsetToText(0, 0, ':'), "");
    TSQLTimeStampOffset ts;
    // Separators and formats are passed in, so this text is read day first, and its -03:00 lands
    // in the last two fields.
    ParseTimeStampOffsetText(ts, "02/01/2024 10:20:30 -03:00", '/', ':', "dd/mm/yyyy", "hh:nn:ss");
    EXPECT_EQ(ts, (TSQLTimeStampOffset{2024, 1, 2, 10, 20, 30, 0, -3, 0}));
    EXPECT_THROW(ParseTimeStampOffsetText(ts, "x", '-', ':', "yyyy-mm-dd", "hh:nn:ss"), EConvertError);
}
