/*
 * Tests the rtl date and time layer. A TDateTime counts whole days from 1899-12-30, which is day
 * 0, and holds the time of day as the fraction. The tests cover encoding and decoding dates and
 * times, weekdays, time stamps, and formatting and parsing text under a TFormatSettings. Each
 * Encode and Decode pair must round-trip. Text cases run under both the invariant and the
 * Brazilian Portuguese settings, so the two results differ only in names and separators. A failed
 * Try call must leave its output unchanged, and the throwing forms raise EConvertError with a
 * fixed message.
 */
#include "platform/rtl/DateTime.h"

#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fmt/format.h>

using namespace rtl;

// One table drives both directions: each date must encode to its day number and decode back. For
// example, 2000-01-01 is 36526 days after 1899-12-30, and days before that date count down from
// -1.
TEST(DateTimeTest, EncodesDaysFromTheEpoch)
{
    struct Case {
        int y, m, d;
        double value;
    };
    const Case cases[] = {
        {1899, 12, 30, 0},    {1899, 12, 31, 1},  {1900, 1, 1, 2},         {1899, 12, 29, -1},  {2000, 1, 1, 36526},
        {2024, 2, 29, 45351}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {1970, 1, 1, 25569},
    };
    for (const auto& c : cases) {
        // Plain equality is exact here because whole day counts are exactly representable doubles.
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value) << c.y << "-" << c.m << "-" << c.d;
        // The outputs start at zero, so a DecodeDate that wrote nothing would fail the checks
        // below.
        int y = 0, m = 0, d = 0;
        DecodeDate(c.value, y, m, d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

// Years must lie in 1 to 9999 and months in 1 to 12, and the day must exist in that month. 1900 is
// not a leap year, but 2000 is.
TEST(DateTimeTest, RefusesDatesAndTimesOutsideTheCalendar)
{
    // This is a sentinel: every refused encode must leave v at 123.
    TDateTime v = 123;
    for (auto [y, m, d] : {std::array{2023, 2, 29},
                           {1900, 2, 29},
                           {0, 1, 1},
                           {10000, 1, 1},
                           {2024, 13, 1},
                           {2024, 0, 1},
                           {2024, 4, 31},
                           {2024, 1, 0}}) {
        EXPECT_FALSE(TryEncodeDate(y, m, d, v)) << y << "-" << m << "-" << d;
        EXPECT_EQ(v, 123);
    }
    // 2000 is divisible by 400 and so is a leap year, unlike 1900 in the list above.
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
    // The accepted ranges are hours 0 to 23, minutes and seconds 0 to 59, and milliseconds 0 to
    // 999.
    for (auto [h, n, s, ms] : {std::array{24, 0, 0, 0}, {-1, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}})
        EXPECT_FALSE(TryEncodeTime(h, n, s, ms, v));
    // Each throwing form raises EConvertError, and the message names the encode that failed.
    try {
        EncodeDate(2023, 2, 29);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument to date encode");
    }
    try {
        EncodeTime(25, 0, 0, 0);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument to time encode");
    }
}

TEST(DateTimeTest, TimesRoundToTheMillisecondAndCarryIntoTheNextDay)
{
    // Time is a fraction of a day, so 12:00 is exactly 0.5 and 06:00 is exactly 0.25.
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    int h, n, s, ms;
    DecodeTime(EncodeTime(23, 59, 59, 999), h, n, s, ms);
    EXPECT_EQ((std::array{h, n, s, ms}), (std::array{23, 59, 59, 999}));
    DecodeTime(EncodeTime(13, 45, 30, 250), h, n, s, ms);
    EXPECT_EQ((std::array{h, n, s, ms}), (std::array{13, 45, 30, 250}));

    // 0.9999999999 of a day is about 8.64 microseconds short of midnight. Rounding to the nearest
    // millisecond gives 24:00:00.000, which must carry into the next day, 2024-03-01, rather than
    // decode as hour 24.
    const TDateTime almost = 45351 + 0.9999999999; // 23:59:59.99999 on 2024-02-29
    int y, m, d;
    DecodeDateTime(almost, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array{y, m, d, h, n, s, ms}), (std::array{2024, 3, 1, 0, 0, 0, 0}));
}

// Before day 0 the day count goes negative, but the fraction still counts forward from that day's
// midnight. So 1899-12-29 at 06:00 is -1 - 0.25 = -1.25, not -0.75.
TEST(DateTimeTest, NegativeValuesCountTheTimeForwardFromTheirMidnight)
{
    const TDateTime v = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
    EXPECT_EQ(v, -1.25);
    int y, m, d, h, n, s, ms;
    DecodeDateTime(v, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array{y, m, d, h, n, s, ms}), (std::array{1899, 12, 29, 6, 0, 0, 0}));
    // DayOfWeek numbers the days from 1 for Sunday to 7 for Saturday.
    EXPECT_EQ(DayOfWeek(v), 6);                       // Friday
    EXPECT_EQ(DayOfWeek(0), 7);                       // Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 2, 25)), 1); // Sunday
}

// A time stamp holds the whole day number offset by DateDelta, plus the milliseconds since
// midnight.
TEST(DateTimeTest, TimeStampsRoundTrip)
{
    const TDateTime v = EncodeDateTime(2024, 7, 15, 10, 20, 30, 400);
    const TTimeStamp ts = DateTimeToTimeStamp(v);
    EXPECT_EQ(ts.Date, 45488 + DateDelta);
    // 10:20:30.400 is 37230 seconds, which times 1000 plus 400 gives 37230400 ms.
    EXPECT_EQ(ts.Time, ((10 * 60 + 20) * 60 + 30) * 1000 + 400);
    // The check uses a tolerance because a millisecond count turned back into a fraction of a day
    // need not give the same double.
    EXPECT_NEAR(TimeStampToDateTime(ts), v, 1e-9);
    // For -1.25 the day is -1, so Date is DateDelta - 1, and the 0.25 becomes 06:00 counted
    // forward.
    EXPECT_EQ(DateTimeToTimeStamp(-1.25).Date, DateDelta - 1);
    EXPECT_EQ(TimeStampToDateTime(DateTimeToTimeStamp(-1.25)), -1.25);
}

// Values far past year 9999, and NaN, set all outputs to zero, which is why the outputs start at
// 1.
TEST(DateTimeTest, OutOfRangeValuesDecodeToZeros)
{
    int y = 1, m = 1, d = 1;
    DecodeDate(1e12, y, m, d);
    EXPECT_EQ((std::array{y, m, d}), (std::array{0, 0, 0}));
    DecodeDate(std::nan(""), y, m, d);
    EXPECT_EQ(y, 0);
}

TEST(DateTimeTest, NowIsTodayPlusTheTimeOfDay)
{
    const TDateTime now = Now();
    EXPECT_GT(now, EncodeDate(2020, 1, 1));
    EXPECT_LT(now, EncodeDate(2200, 1, 1));
    // Date, Time and Now are read at slightly different instants, hence the five-second tolerance.
    EXPECT_NEAR(Date() + Time(), Now(), 1.0 / SecsPerDay * 5);
}

// Pattern letters are y for year, m for month, d for day, h for hour, n for minute, s for second
// and z for millisecond. An m right after an h means minutes. Quoted text is copied as is, letters
// ignore case, and ddddd, t and c expand from the settings.
TEST(DateTimeTextTest, FormatsByPattern)
{
    const TFormatSettings inv = InvariantFormatSettings();
    const TFormatSettings br = PtBrFormatSettings();
    // The 45 ms shows as 45 under z and is padded to 045 under zzz.
    const TDateTime v = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45); // a Tuesday
    struct Case {
        const char* pattern;
        const char* invariant;
        const char* ptbr;
    };
    const Case cases[] = {
        {"yyyy-mm-dd hh:nn:ss", "2024-03-05 14:07:09", "2024-03-05 14:07:09"},
        {"d/m/yy", "5/3/24", "5/3/24"},
        {"dd/mm/yyyy", "05/03/2024", "05/03/2024"},
        {"ddd, dddd", "Tue, Tuesday", "ter, terça-feira"},
        {"mmm mmmm", "Mar March", "mar março"},
        {"h:m:s.z", "14:7:9.45", "14:7:9.45"},
        {"hh:mm", "14:07", "14:07"}, // m after h is minutes
        {"hh:nn:ss.zzz", "14:07:09.045", "14:07:09.045"},
        {"h:nn am/pm", "2:07 pm", "2:07 pm"},
        {"h:nn AMPM", "2:07 PM", "2:07 PM"},
        {"h a/p", "2 p", "2 p"},
        {"\"dia\" d 'de' mmmm", "dia 5 de March", "dia 5 de março"},
        {"ddddd t", "05/03/2024 14:07", "05/03/2024 14:07"},
        {"c", "05/03/2024 14:07:09", "05/03/2024 14:07:09"},
        {"YYYY/MM/DD", "2024/03/05", "2024/03/05"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDateTime(c.pattern, v, inv), c.invariant) << c.pattern;
        EXPECT_EQ(FormatDateTime(c.pattern, v, br), c.ptbr) << c.pattern;
    }
    // DateTimeToStr leaves out the time part when the fraction is zero.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 3, 5), inv), "05/03/2024"); // midnight: no time
    // On the 12-hour clock, both hour 0 and hour 12 print as 12.
    EXPECT_EQ(FormatDateTime("h am/pm", EncodeTime(0, 30, 0, 0), inv), "12 am");
    EXPECT_EQ(FormatDateTime("h am/pm", EncodeTime(12, 30, 0, 0), inv), "12 pm");
    TFormatSettings iso = inv;
    // A '/' in a pattern prints the settings' DateSeparator, so the yyyy/mm/dd format comes out
    // with dashes.
    iso.DateSeparator = '-';
    iso.ShortDateFormat = "yyyy/mm/dd";
    EXPECT_EQ(DateToStr(v, iso), "2024-03-05");
    EXPECT_EQ(TimeToStr(v, iso), "14:07:09");
    // The test checks only that no exception escapes, not the text produced.
    iso.ShortDateFormat = "ddddd c"; // self-reference stops instead of recursing forever
    EXPECT_NO_THROW(DateToStr(v, iso));
}

// Fields are read in the order of ShortDateFormat: day first for pt-BR, month first and year first
// for the two changed settings. Only DateSeparator separates the fields.
TEST(DateTimeTextTest, ReadsDatesInTheSettingsOrder)
{
    TFormatSettings dmy = PtBrFormatSettings();
    TFormatSettings mdy = InvariantFormatSettings();
    mdy.ShortDateFormat = "m/d/yyyy";
    TFormatSettings ymd = InvariantFormatSettings();
    ymd.ShortDateFormat = "yyyy-mm-dd";
    ymd.DateSeparator = '-';
    TDateTime v = 0;
    EXPECT_TRUE(TryStrToDate("25/12/2023", v, dmy));
    EXPECT_EQ(v, EncodeDate(2023, 12, 25));
    // Blanks around the text are trimmed.
    EXPECT_TRUE(TryStrToDate(" 12/25/2023 ", v, mdy));
    EXPECT_EQ(v, EncodeDate(2023, 12, 25));
    EXPECT_TRUE(TryStrToDate("2023-12-25", v, ymd));
    EXPECT_EQ(v, EncodeDate(2023, 12, 25));
    EXPECT_TRUE(TryStrToDate("0001-01-01", v, ymd));
    EXPECT_EQ(v, EncodeDate(1, 1, 1));

    int y, m, d;
    DecodeDate(Now(), y, m, d);
    // A date with only two fields takes the current year, which was read from Now above.
    EXPECT_TRUE(TryStrToDate("5/3", v, dmy)); // day and month of this year
    EXPECT_EQ(v, EncodeDate(y, 3, 5));

    // Two-digit years fall within the window around this year.
    dmy.TwoDigitYearCenturyWindow = 50;
    // With a window of 50, a two-digit year falls in the hundred years from 50 before this year to
    // 49 after it. In 2025, for example, 75 means 1975 and 74 means 2074.
    EXPECT_TRUE(TryStrToDate(fmt::format("1/1/{:02d}", (y - 50) % 100), v, dmy));
    EXPECT_EQ(v, EncodeDate(y - 50, 1, 1));
    EXPECT_TRUE(TryStrToDate(fmt::format("1/1/{:02d}", (y + 49) % 100), v, dmy));
    EXPECT_EQ(v, EncodeDate(y + 49, 1, 1));

    // Each bad text must fail without touching v. The list has an impossible day or month, a
    // non-leap 29 February, a wrong separator, a letter, too few or too many fields, an empty
    // field and trailing text.
    for (const char* bad : {"", "32/01/2024", "29/02/2023", "1/13/2024", "1-1-2024", "a/1/2024", "1/1/2024/1", "1",
                            "1//2024", "1/1/2024 x"}) {
        v = 123;
        EXPECT_FALSE(TryStrToDate(bad, v, dmy)) << bad;
        EXPECT_EQ(v, 123) << bad;
    }
    // StrToDate quotes the rejected text in its message.
    try {
        StrToDate("31/02/2024", dmy);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'31/02/2024' is not a valid date");
    }
}

// A time is hour:minute with optional seconds. A fraction may follow after '.' or after the
// settings' decimal separator, ',' here. Fraction digits read as decimals, so ,5 is 500 ms, and
// four digits are refused.
TEST(DateTimeTextTest, ReadsTimesAndDateTimes)
{
    const TFormatSettings s = PtBrFormatSettings();
    TDateTime v = 0;
    struct Case {
        const char* text;
        int h, n, sec, ms;
    };
    // A trailing AM or PM, in either case, switches to the 12-hour clock. There the hour may stand
    // alone, as in "12 PM".
    const Case good[] = {{"14:07", 14, 7, 0, 0},        {"14:07:09", 14, 7, 9, 0}, {"14:07:09.045", 14, 7, 9, 45},
                         {"14:07:09,5", 14, 7, 9, 500}, {"2:07 PM", 14, 7, 0, 0},  {"12:00 am", 0, 0, 0, 0},
                         {"12 PM", 12, 0, 0, 0},        {" 0:0:0 ", 0, 0, 0, 0}};
    for (const auto& c : good) {
        ASSERT_TRUE(TryStrToTime(c.text, v, s)) << c.text;
        EXPECT_EQ(v, EncodeTime(c.h, c.n, c.sec, c.ms)) << c.text;
    }
    // "13:00 PM" and "0:00 AM" fail because 12-hour hours run from 1 to 12, and "14" fails because
    // it has no minutes.
    for (const char* bad : {"", "14", "24:00", "14:60", "13:00 PM", "0:00 AM", "14:07:09.1234", "14:07:x", "1:2:3:4"})
        EXPECT_FALSE(TryStrToTime(bad, v, s)) << bad;

    // TryStrToDateTime accepts a date alone, a time alone, or a date followed by a time.
    ASSERT_TRUE(TryStrToDateTime("05/03/2024 14:07:09", v, s));
    EXPECT_EQ(v, EncodeDateTime(2024, 3, 5, 14, 7, 9, 0));
    ASSERT_TRUE(TryStrToDateTime("05/03/2024", v, s));
    EXPECT_EQ(v, EncodeDate(2024, 3, 5));
    ASSERT_TRUE(TryStrToDateTime("14:07", v, s));
    EXPECT_EQ(v, EncodeTime(14, 7, 0, 0));
    // Parsing text gives the same negative encoding as EncodeDateTime: day -1 plus 06:00 is -1.25.
    ASSERT_TRUE(TryStrToDateTime("29/12/1899 06:00", v, s));
    EXPECT_EQ(v, -1.25);
    EXPECT_FALSE(TryStrToDateTime("05/03/2024 25:00", v, s));
    EXPECT_THROW(StrToDateTime("x", s), EConvertError);
    EXPECT_THROW(StrToTime("x", s), EConvertError);
}
