#include "platform/rtl/DateTime.h"

#include "platform/rtl/Exception.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace rtl {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kEpochOffset = -25569;

// Splits a value into the day (days since 1899-12-30) and the milliseconds of that day; false when out of range.
bool Split(TDateTime value, std::int64_t& day, std::int64_t& msec)
{
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return false;
    double whole = std::trunc(value);
    msec = std::llround(std::fabs(value - whole) * static_cast<double>(MSecsPerDay));
    if (msec >= MSecsPerDay) {
        msec -= MSecsPerDay;
        whole += value < 0 ? -1 : 1;
    }
    day = static_cast<std::int64_t>(whole);
    // The fraction of a negative value counts forward from its day's midnight, so -1.25 lies on day -1.
    return true;
}

bool InYearRange(std::int64_t day)
{
    // 0001-01-01 .. 9999-12-31 in days since 1899-12-30.
    return day >= 1 - DateDelta && day <= 2958465;
}

} // namespace

bool IsLeapYear(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    date = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                               kEpochOffset);
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime d = 0;
    if (!TryEncodeDate(year, month, day, d))
        throw EConvertError("Invalid argument to date encode");
    return d;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time)
{
    if (hour < 0 || hour >= HoursPerDay || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
        return false;
    time = static_cast<double>(((hour * 60LL + min) * 60 + sec) * 1000 + msec) / static_cast<double>(MSecsPerDay);
    return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec)
{
    TDateTime t = 0;
    if (!TryEncodeTime(hour, min, sec, msec, t))
        throw EConvertError("Invalid argument to time encode");
    return t;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& value)
{
    TDateTime d = 0, t = 0;
    if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, msec, t))
        return false;
    value = d < 0 ? d - t : d + t;
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec)
{
    TDateTime v = 0;
    if (!TryEncodeDate(year, month, day, v))
        throw EConvertError("Invalid argument to date encode");
    if (!TryEncodeDateTime(year, month, day, hour, min, sec, msec, v))
        throw EConvertError("Invalid argument to time encode");
    return v;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day)
{
    std::int64_t d = 0, ms = 0;
    if (!Split(value, d, ms) || !InYearRange(d)) {
        year = month = day = 0;
        return;
    }
    CivilFromDays(d + kEpochOffset, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec)
{
    std::int64_t d = 0, ms = 0;
    if (!Split(value, d, ms) || !InYearRange(d)) {
        hour = min = sec = msec = 0;
        return;
    }
    msec = static_cast<int>(ms % 1000);
    ms /= 1000;
    sec = static_cast<int>(ms % 60);
    ms /= 60;
    min = static_cast<int>(ms % 60);
    hour = static_cast<int>(ms / 60);
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec)
{
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, min, sec, msec);
}

int DayOfWeek(TDateTime value)
{
    std::int64_t d = 0, ms = 0;
    if (!Split(value, d, ms))
        return 0;
    // 1899-12-30 was a Saturday (7).
    return static_cast<int>(((d + 6) % 7 + 7) % 7) + 1;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value)
{
    std::int64_t d = 0, ms = 0;
    TTimeStamp ts;
    if (!Split(value, d, ms) || !InYearRange(d))
        return ts;
    ts.Date = static_cast<int>(d + DateDelta);
    ts.Time = static_cast<int>(ms);
    return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp)
{
    const double d = static_cast<double>(stamp.Date - DateDelta);
    const double t = static_cast<double>(stamp.Time) / static_cast<double>(MSecsPerDay);
    return d < 0 ? d - t : d + t;
}

TDateTime Now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &secs);
#else
    localtime_r(&secs, &local);
#endif
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          std::min(local.tm_sec, 59), ms < 0 ? 0 : ms);
}

TDateTime Date()
{
    return std::trunc(Now());
}

TDateTime Time()
{
    const TDateTime now = Now();
    return now - std::trunc(now);
}

} // namespace rtl
