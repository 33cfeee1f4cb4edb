/*
 * Converts between TDateTime, whose whole part counts days and whose fraction is the time of day,
 * and the SQL time stamp records, and writes and parses their text. Every conversion from
 * TDateTime goes through SplitDateTime, which rounds to the millisecond, and then through
 * CivilFromDays for the calendar. The conversion back checks each field and joins date and time
 * with Combine, so negative values keep their time counting forwards. The offset record's zone
 * fields are only copied in or dropped; the time is never shifted by them.
 */
#include "platform/rtl/SqlTimSt.h"

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"

#include <cmath>
#include <fmt/format.h>

namespace rtl {
namespace {

constexpr double kMsecPerDay = 86400000.0;

// Splits a TDateTime into whole days and milliseconds of the day, the way the run time does: the time of
// day is the absolute fractional part (dates before 1899-12-30 count their time forwards too).
void SplitDateTime(TDateTime value, std::int64_t& days, std::int64_t& msec)
{
    double whole = std::trunc(value);
    double frac = std::fabs(value - whole);
    days = static_cast<std::int64_t>(whole);
    // Examples: 0.5 gives days 0 and msec 43200000 (noon). -1.25 gives days -1, frac 0.25 and msec
    // 21600000, which is 06:00.
    msec = static_cast<std::int64_t>(std::llround(frac * kMsecPerDay));
    // A fraction within half a millisecond of 1 rounds to a full day. That day is moved into days,
    // away from zero to follow the value's sign.
    if (msec >= 86400000) { // rounding reached the next day
        msec -= 86400000;
        days += value < 0 ? -1 : 1;
    }
}

// For a negative date the time is subtracted, because the fraction's magnitude is the time of day.
// Date -1 with time 0.25 gives -1.25, which SplitDateTime reads back as day -1 at 06:00.
TDateTime Combine(double date, double time) { return date < 0 ? date - time : date + time; }

[[noreturn]] void ParseError() { throw EConvertError("Could not parse SQL TimeStamp Offset string"); }

} // namespace

bool TryEncodeDateParts(int year, int month, int day, double& result)
{
    return TryEncodeDate(year, month, day, result);
}

void DecodeDateParts(TDateTime value, int& year, int& month, int& day)
{
    std::int64_t days, msec;
    SplitDateTime(value, days, msec);
    CivilFromDays(days, year, month, day);
}

void DecodeTimeParts(TDateTime value, int& hour, int& minute, int& second, int& msec)
{
    std::int64_t days, ms;
    SplitDateTime(value, days, ms);
    hour = static_cast<int>(ms / 3600000);
    minute = static_cast<int>(ms / 60000 % 60);
    second = static_cast<int>(ms / 1000 % 60);
    msec = static_cast<int>(ms % 1000);
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value)
{
    int y, mo, d, h, mi, s, ms;
    DecodeDateParts(value, y, mo, d);
    DecodeTimeParts(value, h, mi, s, ms);
    TSQLTimeStamp r;
    r.Year = static_cast<std::int16_t>(y);
    r.Month = static_cast<std::uint16_t>(mo);
    r.Day = static_cast<std::uint16_t>(d);
    r.Hour = static_cast<std::uint16_t>(h);
    r.Minute = static_cast<std::uint16_t>(mi);
    r.Second = static_cast<std::uint16_t>(s);
    r.Fractions = static_cast<std::uint32_t>(ms);
    return r;
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& v)
{
    double date;
    // An all-zero date is accepted as day 0, so a record holding only a time converts to that time
    // alone.
    if (v.Year == 0 && v.Month == 0 && v.Day == 0)
        date = 0;
    else if (!TryEncodeDateParts(v.Year, v.Month, v.Day, date))
        throw EConvertError("Invalid argument to date encode");
    if (v.Hour > 23 || v.Minute > 59 || v.Second > 59 || v.Fractions > 999u)
        throw EConvertError("Invalid argument to time encode");
    // Example: 12:30:00.500 gives (43200000 + 1800000 + 500) / 86400000, about 0.5208391.
    double time = (v.Hour * 3600000.0 + v.Minute * 60000.0 + v.Second * 1000.0 + v.Fractions) / kMsecPerDay;
    return Combine(date, time);
}

TSQLTimeStampOffset SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& v)
{
    return TSQLTimeStampOffset{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions, 0, 0};
}

TSQLTimeStamp SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& v)
{
    return TSQLTimeStamp{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions};
}

TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime value, int tzHour, int tzMinute)
{
    TSQLTimeStampOffset r = SQLTimeStampToSQLTimeStampOffset(DateTimeToSQLTimeStamp(value));
    r.TimeZoneHour = static_cast<std::int16_t>(tzHour);
    r.TimeZoneMinute = static_cast<std::int16_t>(tzMinute);
    return r;
}

TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& value)
{
    return SQLTimeStampToDateTime(SQLTimeStampOffsetToSQLTimeStamp(value));
}

std::string SQLTimeStampToStr(const TSQLTimeStamp& v)
{
    std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", v.Year, v.Month, v.Day, v.Hour, v.Minute,
                                v.Second);
    unsigned ms = v.Fractions;
    // Example: 250 ms formats as "250" and is cut to ".25"; 5 ms gives "005", which stays ".005".
    if (ms != 0) {
        std::string f = fmt::format("{:03}", ms);
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s;
}

std::string SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& v)
{
    std::string s = SQLTimeStampToStr(SQLTimeStampOffsetToSQLTimeStamp(v));
    if (v.TimeZoneHour != 0 || v.TimeZoneMinute != 0) {
        // When the hours are 0 the minutes carry the sign, so 0 hours and -30 minutes writes "
        // -00:30".
        bool negative = v.TimeZoneHour < 0 || (v.TimeZoneHour == 0 && v.TimeZoneMinute < 0);
        s += fmt::format(" {}{:02}:{:02}", negative ? '-' : '+', std::abs(v.TimeZoneHour), std::abs(v.TimeZoneMinute));
    }
    return s;
}

namespace {

// A cursor over the text for the parser. It never reads past the end; Peek returns '\0' there.
class Scanner {
public:
    explicit Scanner(std::string_view t) : text(t) {}
    bool AtEnd() const { return pos >= text.size(); }
    char Peek() const { return AtEnd() ? '\0' : text[pos]; }
    bool Take(char c)
    {
        // The AtEnd test keeps Take('\0') from succeeding at the end, where Peek also returns
        // '\0'.
        if (Peek() != c || AtEnd()) return false;
        ++pos;
        return true;
    }
    void SkipBlanks()
    {
        while (!AtEnd() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    }
    // Reads 1..maxDigits digits; false when there is none.
    bool Number(int& value, std::size_t maxDigits, std::size_t* count = nullptr)
    {
        std::size_t start = pos;
        value = 0;
        // Stops after maxDigits digits even when more follow, leaving the rest for the caller to
        // reject. For example, maxDigits 2 on "123" reads 12.
        while (!AtEnd() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + (text[pos++] - '0');
        if (count) *count = pos - start;
        return pos > start;
    }

private:
    std::string_view text;
    std::size_t pos = 0;
};

} // namespace

bool TryStrToSQLTimeStampOffset(std::string_view text, TSQLTimeStampOffset& result, const TTimeStampTextFormat& format)
{
    // The order of year, month and day follows the short date format's letters.
    char order[3];
    int n = 0;
    for (char c : format.ShortDateFormat) {
        // The | 0x20 lowers ASCII letters, so "YYYY" counts as y. Each letter is taken only at its
        // first appearance: "yyyy-mm-dd" gives y, m, d and "dd/mm/yyyy" gives d, m, y. A format
        // lacking any of the three letters makes every parse fail.
        char l = static_cast<char>(c | 0x20);
        if ((l == 'y' || l == 'm' || l == 'd') && (n == 0 || order[n - 1] != l)) {
            bool seen = false;
            for (int i = 0; i < n; ++i) seen = seen || order[i] == l;
            if (!seen && n < 3) order[n++] = l;
        }
    }
    if (n != 3) return false;
    Scanner sc(text);
    sc.SkipBlanks();
    int parts[3];
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && !sc.Take(format.DateSeparator)) return false;
        // Years take up to four digits; months and days take up to two.
        if (!sc.Number(parts[i], order[i] == 'y' ? 4 : 2)) return false;
    }
    int year = 0, month = 0, day = 0;
    for (int i = 0; i < 3; ++i) (order[i] == 'y' ? year : order[i] == 'm' ? month : day) = parts[i];
    double check;
    // Only validates the date; the encoded value is discarded.
    if (!TryEncodeDateParts(year, month, day, check)) return false;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t fractions = 0;
    sc.SkipBlanks();
    // A time is read only when a digit follows the date, so a sign here goes straight on to the
    // offset.
    if (!sc.AtEnd() && sc.Peek() >= '0' && sc.Peek() <= '9') {
        if (!sc.Number(hour, 2) || !sc.Take(format.TimeSeparator) || !sc.Number(minute, 2)) return false;
        if (sc.Take(format.TimeSeparator)) {
            if (!sc.Number(second, 2)) return false;
            if (sc.Take('.') || sc.Take(',')) {
                int digit;
                // Digits are weighted 100, 10 and 1, so ".5" gives 500 ms and ".25" gives 250.
                // From the fourth digit the scale is 0, so further digits are read but add
                // nothing.
                std::uint32_t scale = 100u;
                std::size_t cnt = 0;
                while (sc.Number(digit, 1, &cnt)) {
                    fractions += static_cast<std::uint32_t>(digit) * scale;
                    scale /= 10;
                }
                // A scale still at 100 means no digit followed the separator, as in "12:00:00.",
                // and the parse fails.
                if (cnt == 0 && scale == 100u) return false;
            }
        }
        // Checked only after all time parts are read; hour 24, minute 60 and second 60 all fail.
        if (hour > 23 || minute > 59 || second > 59) return false;
    }
    int tzHour = 0, tzMinute = 0;
    sc.SkipBlanks();
    if (sc.Peek() == '+' || sc.Peek() == '-') {
        bool negative = sc.Peek() == '-';
        sc.Take(sc.Peek());
        if (!sc.Number(tzHour, 2)) return false;
        // Minutes are optional, so "+03" gives 3 hours and 0 minutes. Hours above 14 are refused.
        if (sc.Take(':') && !sc.Number(tzMinute, 2)) return false;
        if (tzHour > 14 || tzMinute > 59) return false;
        // Both parts take the sign, as the record's fields expect.
        if (negative) {
            tzHour = -tzHour;
            tzMinute = -tzMinute;
        }
    }
    sc.SkipBlanks();
    // Any text left after the optional offset fails the whole parse.
    if (!sc.AtEnd()) return false;
    result = TSQLTimeStampOffset{static_cast<std::int16_t>(year),
                                 static_cast<std::uint16_t>(month),
                                 static_cast<std::uint16_t>(day),
                                 static_cast<std::uint16_t>(hour),
                                 static_cast<std::uint16_t>(minute),
                                 static_cast<std::uint16_t>(second),
                                 fractions,
                                 static_cast<std::int16_t>(tzHour),
                                 static_cast<std::int16_t>(tzMinute)};
    return true;
}

TSQLTimeStampOffset StrToSQLTimeStampOffset(std::string_view text, const TTimeStampTextFormat& format)
{
    TSQLTimeStampOffset r;
    if (!TryStrToSQLTimeStampOffset(text, r, format)) ParseError();
    return r;
}

} // namespace rtl
