#include "platform/rtl/DateTime.h"

#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace rtl;

TEST(DateTimeTest, EncodesDaysFromTheEpoch)
{
    struct Case {
        int y, m, d;
        double value;
    };
    const Case cases[] = {
        {1899, 12, 30, 0},    {1899, 12, 31, 1},     {1900, 1, 1, 2},     {1899, 12, 29, -1},
        {2000, 1, 1, 36526},  {2024, 2, 29, 45351},  {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
        {1970, 1, 1, 25569},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value) << c.y << "-" << c.m << "-" << c.d;
        int y = 0, m = 0, d = 0;
        DecodeDate(c.value, y, m, d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

TEST(DateTimeTest, RefusesDatesAndTimesOutsideTheCalendar)
{
    TDateTime v = 123;
    for (auto [y, m, d] : {std::array{2023, 2, 29}, {1900, 2, 29}, {0, 1, 1}, {10000, 1, 1}, {2024, 13, 1},
                           {2024, 0, 1}, {2024, 4, 31}, {2024, 1, 0}}) {
        EXPECT_FALSE(TryEncodeDate(y, m, d, v)) << y << "-" << m << "-" << d;
        EXPECT_EQ(v, 123);
    }
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
    for (auto [h, n, s, ms] : {std::array{24, 0, 0, 0}, {-1, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}})
        EXPECT_FALSE(TryEncodeTime(h, n, s, ms, v));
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
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    int h, n, s, ms;
    DecodeTime(EncodeTime(23, 59, 59, 999), h, n, s, ms);
    EXPECT_EQ((std::array{h, n, s, ms}), (std::array{23, 59, 59, 999}));
    DecodeTime(EncodeTime(13, 45, 30, 250), h, n, s, ms);
    EXPECT_EQ((std::array{h, n, s, ms}), (std::array{13, 45, 30, 250}));

    const TDateTime almost = 45351 + 0.9999999999; // 23:59:59.99999 on 2024-02-29
    int y, m, d;
    DecodeDateTime(almost, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array{y, m, d, h, n, s, ms}), (std::array{2024, 3, 1, 0, 0, 0, 0}));
}

TEST(DateTimeTest, NegativeValuesCountTheTimeForwardFromTheirMidnight)
{
    const TDateTime v = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
    EXPECT_EQ(v, -1.25);
    int y, m, d, h, n, s, ms;
    DecodeDateTime(v, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array{y, m, d, h, n, s, ms}), (std::array{1899, 12, 29, 6, 0, 0, 0}));
    EXPECT_EQ(DayOfWeek(v), 6); // Friday
    EXPECT_EQ(DayOfWeek(0), 7); // Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 2, 25)), 1); // Sunday
}

TEST(DateTimeTest, TimeStampsRoundTrip)
{
    const TDateTime v = EncodeDateTime(2024, 7, 15, 10, 20, 30, 400);
    const TTimeStamp ts = DateTimeToTimeStamp(v);
    EXPECT_EQ(ts.Date, 45488 + DateDelta);
    EXPECT_EQ(ts.Time, ((10 * 60 + 20) * 60 + 30) * 1000 + 400);
    EXPECT_NEAR(TimeStampToDateTime(ts), v, 1e-9);
    EXPECT_EQ(DateTimeToTimeStamp(-1.25).Date, DateDelta - 1);
    EXPECT_EQ(TimeStampToDateTime(DateTimeToTimeStamp(-1.25)), -1.25);
}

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
    EXPECT_NEAR(Date() + Time(), Now(), 1.0 / SecsPerDay * 5);
}
