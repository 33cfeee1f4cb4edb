/*
 * Tests conversion between TDateTime and the field-by-field TSQLTimeStamp, plus parsing and
 * printing TSQLTimeStampOffset with its hour and minute offsets. An impossible date raises
 * EConvertError, and every failed parse raises the same message.
 */
#include "platform/rtl/Exception.h"
#include "platform/rtl/SqlTimSt.h"

#include <gtest/gtest.h>

TEST(SqlTimeStampTest, ConvertsToAndFromDateTime)
{
    // 45293 is 2024-01-02, .5 adds noon, and 250 ms adds 250/86400000 of a day.
    TSQLTimeStamp ts = rtl::DateTimeToSQLTimeStamp(45293.5 + 1.0 / 86400000 * 250);
    EXPECT_EQ(ts, (TSQLTimeStamp{2024, 1, 2, 12, 0, 0, 250}));
    EXPECT_DOUBLE_EQ(rtl::SQLTimeStampToDateTime(ts), 45293.5 + 250 / 86400000.0);
    // Milliseconds print as a decimal fraction without trailing zeros, so 250 ms shows as .25.
    EXPECT_EQ(rtl::SQLTimeStampToStr(ts), "2024-01-02 12:00:00.25");
    // Before 1899-12-30 the time of day still counts forwards.
    EXPECT_EQ(rtl::DateTimeToSQLTimeStamp(-1.25), (TSQLTimeStamp{1899, 12, 29, 6, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(rtl::SQLTimeStampToDateTime({1899, 12, 29, 6, 0, 0, 0}), -1.25);
    EXPECT_THROW(rtl::SQLTimeStampToDateTime({2023, 2, 29, 0, 0, 0, 0}), EConvertError);
}

TEST(SqlTimeStampTest, ParsesOffsetText)
{
    EXPECT_EQ(rtl::StrToSQLTimeStampOffset("2024-01-02 10:20:30.5 -03:00"),
              (TSQLTimeStampOffset{2024, 1, 2, 10, 20, 30, 500, -3, 0}));
    // With no time part the time fields are zero, and "+05:30" gives an hour offset of 5 and a
    // minute offset of 30.
    EXPECT_EQ(rtl::StrToSQLTimeStampOffset("2024-01-02+05:30"), (TSQLTimeStampOffset{2024, 1, 2, 0, 0, 0, 0, 5, 30}));
    // With this format the date is read day first, following the dd/mm/yyyy pattern given.
    rtl::TTimeStampTextFormat br{'/', "dd/mm/yyyy", ':'};
    EXPECT_EQ(rtl::StrToSQLTimeStampOffset("02/01/2024 10:20", br),
              (TSQLTimeStampOffset{2024, 1, 2, 10, 20, 0, 0, 0, 0}));
    // The default format refuses "02/01/2024", along with month 13, hour 25 and trailing text.
    for (const char* bad : {"", "2024-13-01", "2024-01-02 25:00", "2024-01-02 x", "02/01/2024"}) {
        try {
            rtl::StrToSQLTimeStampOffset(bad);
            FAIL() << bad;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Could not parse SQL TimeStamp Offset string");
        }
    }
    // A negative offset prints one sign for both parts, so -3 and -30 give -03:30.
    EXPECT_EQ(rtl::SQLTimeStampOffsetToStr({2024, 1, 2, 10, 20, 30, 0, -3, -30}), "2024-01-02 10:20:30 -03:30");
}
