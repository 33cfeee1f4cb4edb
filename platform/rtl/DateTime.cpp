/*
 * Implements the run time's date and time values: a TDateTime is a double counting days since
 * 1899-12-30, and its fraction is the time of day. Split turns a value into a whole day and
 * milliseconds, the Hinnant routines convert days to and from a civil date, and every encoder,
 * decoder and formatter builds on those two steps. FormatDateTime walks a pattern letter by
 * letter, expanding tokens such as c, t and ddddd into the formats of TFormatSettings. The
 * TryStrTo functions parse numbers joined by the settings' separators and order the fields by the
 * short date pattern, while the non-Try forms throw EConvertError.
 */
#include "platform/rtl/DateTime.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace rtl {

namespace {

// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kEpochOffset = -25569;

// Splits a value into the day (days since 1899-12-30) and the milliseconds of that day; false when out of range.
bool Split(TDateTime value, std::int64_t& day, std::int64_t& msec)
{
    // Non-finite values and values beyond three million days are refused. The fraction is taken as
    // a magnitude even for negative values. Rounding it to a full day carries into the next whole
    // day away from zero: 1.9999999999 gives day 2 and 0 ms.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6) return false;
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

// Proleptic Gregorian calendar (H. Hinnant's algorithms), counted in days since 1899-12-30.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is shifted to start in March so the leap day falls at its end. Subtracting
    // kEpochOffset moves the origin from 1970-01-01 to 1899-12-30, so 1899-12-30 gives 0 and
    // 1970-01-01 gives 25569.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 - kEpochOffset;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day)
{
    // This is the inverse of DaysFromCivil: z is shifted back to the March-based era count, so day
    // 0 decodes to 1899-12-30 and day 1 to 1899-12-31.
    z += 719468 + kEpochOffset;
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

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // An out-of-range month gives 0 days, which makes TryEncodeDate reject any day.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date)
{
    // Validation comes before DaysFromCivil, whose unsigned arithmetic assumes a real month and
    // day.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    date = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)));
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime d = 0;
    if (!TryEncodeDate(year, month, day, d)) throw EConvertError("Invalid argument to date encode");
    return d;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time)
{
    if (hour < 0 || hour >= HoursPerDay || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
        return false;
    // This is milliseconds since midnight over MSecsPerDay, so 12:00:00.000 gives 0.5.
    time = static_cast<double>(((hour * 60LL + min) * 60 + sec) * 1000 + msec) / static_cast<double>(MSecsPerDay);
    return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec)
{
    TDateTime t = 0;
    if (!TryEncodeTime(hour, min, sec, msec, t)) throw EConvertError("Invalid argument to time encode");
    return t;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& value)
{
    TDateTime d = 0, t = 0;
    if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, msec, t)) return false;
    // For a negative date the time is subtracted, matching Split's rule that the fraction counts
    // forward from the day's midnight. 1899-12-29 (day -1) at 06:00 is -1.25.
    value = d < 0 ? d - t : d + t;
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec)
{
    TDateTime v = 0;
    // The date is checked on its own first so that a bad date and a bad time raise different
    // messages.
    if (!TryEncodeDate(year, month, day, v)) throw EConvertError("Invalid argument to date encode");
    if (!TryEncodeDateTime(year, month, day, hour, min, sec, msec, v))
        throw EConvertError("Invalid argument to time encode");
    return v;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day)
{
    std::int64_t d = 0, ms = 0;
    // Values outside 0001-01-01..9999-12-31 decode as all zeros rather than throwing.
    if (!Split(value, d, ms) || !InYearRange(d)) {
        year = month = day = 0;
        return;
    }
    CivilFromDays(d, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec)
{
    std::int64_t d = 0, ms = 0;
    if (!Split(value, d, ms) || !InYearRange(d)) {
        hour = min = sec = msec = 0;
        return;
    }
    // The time comes from the milliseconds Split rounded, so 0.5 decodes to 12:00:00.000.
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
    // Day 0 is a Saturday, so (d + 6) mod 7, plus 1, gives 1 for Sunday through 7 for Saturday.
    // The extra + 7 corrects C++'s negative remainders, so d = -1 gives 6 (Friday). A value Split
    // refuses gives 0.
    if (!Split(value, d, ms)) return 0;
    // 1899-12-30 was a Saturday (7).
    return static_cast<int>(((d + 6) % 7 + 7) % 7) + 1;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value)
{
    std::int64_t d = 0, ms = 0;
    TTimeStamp ts;
    // An out-of-range value returns the TTimeStamp as default-constructed.
    if (!Split(value, d, ms) || !InYearRange(d)) return ts;
    // The date moves by DateDelta into the stamp's own day count. The time is milliseconds since
    // midnight.
    ts.Date = static_cast<int>(d + DateDelta);
    ts.Time = static_cast<int>(ms);
    return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp)
{
    const double d = static_cast<double>(stamp.Date - DateDelta);
    const double t = static_cast<double>(stamp.Time) / static_cast<double>(MSecsPerDay);
    // Uses the same sign rule as TryEncodeDateTime.
    return d < 0 ? d - t : d + t;
}

TDateTime Now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The milliseconds come from the same clock reading as the seconds. A negative remainder,
    // before 1970, is clamped to 0 below.
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &secs);
#else
    localtime_r(&secs, &local);
#endif
    // tm_sec can be 60 during a leap second, which TryEncodeTime rejects, so it is clamped to 59.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          std::min(local.tm_sec, 59), ms < 0 ? 0 : ms);
}

TDateTime Date() { return std::trunc(Now()); }

TDateTime Time()
{
    const TDateTime now = Now();
    return now - std::trunc(now);
}

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word)
{
    // Callers keep at within text, so the subtraction cannot wrap. SameText makes the match ignore
    // case.
    return text.size() - at >= word.size() && SameText(text.substr(at, word.size()), word);
}

size_t RunLength(std::string_view text, size_t at, char lower)
{
    // Counts consecutive letters equal to lower in either case, so FormatInto can tell d from dd,
    // ddd and longer runs.
    size_t n = 0;
    while (at + n < text.size() && Lower(text[at + n]) == lower) ++n;
    return n;
}

// True when the pattern asks for a 12-hour clock (an am/pm, a/p or ampm marker outside quotes).
bool HasAmPm(std::string_view p)
{
    // Quoted text is skipped, so an "am" inside quotes does not switch hours to the 12-hour clock.
    char quote = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (quote) {
            if (p[i] == quote) quote = 0;
        } else if (p[i] == '"' || p[i] == '\'') {
            quote = p[i];
        } else if (StartsWithNoCase(p, i, "am/pm") || StartsWithNoCase(p, i, "a/p") || StartsWithNoCase(p, i, "ampm")) {
            return true;
        }
    }
    return false;
}

void Pad2(std::string& out, int v) { out += fmt::format("{:02d}", v); }

void FormatInto(std::string& out, std::string_view p, TDateTime value, const TFormatSettings& s, int depth)
{
    int y, mo, d, h, mi, se, ms;
    DecodeDateTime(value, y, mo, d, h, mi, se, ms);
    // Decoding once up front means an out-of-range value formats with zero fields throughout.
    const bool twelve = HasAmPm(p);
    bool afterHour = false;
    for (size_t i = 0; i < p.size();) {
        const char c = Lower(p[i]);
        bool hourToken = false;
        if (p[i] == '"' || p[i] == '\'') {
            // A quoted literal is copied without its quotes. An unclosed quote runs to the end of
            // the pattern.
            const size_t end = p.find(p[i], i + 1);
            const size_t stop = end == std::string_view::npos ? p.size() : end;
            out.append(p.substr(i + 1, stop - i - 1));
            i = stop == p.size() ? stop : stop + 1;
            continue;
        }
        if (c == 'a') {
            if (StartsWithNoCase(p, i, "am/pm")) {
                // am/pm and a/p copy the pattern's own letters, so "AM/PM" gives AM or PM and
                // "a/p" gives a or p. ampm uses the settings' strings, and any other a is copied
                // as a literal.
                out.append(p.substr(h < 12 ? i : i + 3, 2));
                i += 5;
            } else if (StartsWithNoCase(p, i, "a/p")) {
                out += p[h < 12 ? i : i + 2];
                i += 3;
            } else if (StartsWithNoCase(p, i, "ampm")) {
                out += h < 12 ? s.TimeAMString : s.TimePMString;
                i += 4;
            } else {
                out += p[i++];
            }
            continue;
        }
        // Letters with repeatable forms consume their whole run, counted ignoring case. Every
        // other character consumes one position.
        const size_t n = (c == 'd' || c == 'm' || c == 'y' || c == 'h' || c == 'n' || c == 's' || c == 'z' || c == 't')
                             ? RunLength(p, i, c)
                             : 1;
        switch (c) {
        case 'c':
            // c is the short date, followed by the long time only when the time is not midnight.
            // The depth limit stops self-referring patterns, such as a short date format
            // containing c, from recursing without end.
            if (depth < 2) {
                FormatInto(out, s.ShortDateFormat, value, s, depth + 1);
                if (h != 0 || mi != 0 || se != 0 || ms != 0) {
                    out += ' ';
                    FormatInto(out, s.LongTimeFormat, value, s, depth + 1);
                }
            }
            break;
        case 'd':
            if (n == 1)
                out += std::to_string(d);
            else if (n == 2)
                Pad2(out, d);
            else if (n == 3 || n == 4) {
                const int w = DayOfWeek(value);
                if (w >= 1)
                    out += n == 3 ? s.ShortDayNames[static_cast<size_t>(w - 1)]
                                  : s.LongDayNames[static_cast<size_t>(w - 1)];
            } else if (depth < 2)
                FormatInto(out, n == 5 ? s.ShortDateFormat : s.LongDateFormat, value, s, depth + 1);
            break;
        case 'm':
            // An m or mm right after an hour token gives minutes, as in h:mm. Otherwise m and mm
            // are the month, mmm the short name and longer runs the long name. The mo >= 1 guard
            // skips names when the value decoded to zeros.
            if (afterHour && n <= 2) {
                n == 1 ? (void)(out += std::to_string(mi)) : Pad2(out, mi);
            } else if (n == 1) {
                out += std::to_string(mo);
            } else if (n == 2) {
                Pad2(out, mo);
            } else if (mo >= 1) {
                out += n == 3 ? s.ShortMonthNames[static_cast<size_t>(mo - 1)]
                              : s.LongMonthNames[static_cast<size_t>(mo - 1)];
            }
            break;
        case 'y':
            // y and yy give two digits; three or more letters give four.
            if (n <= 2)
                Pad2(out, y % 100);
            else
                out += fmt::format("{:04d}", y);
            break;
        case 'h': {
            int hour = h;
            // On a 12-hour clock, hour 0 shows as 12 and 13 as 1.
            if (twelve) {
                hour = h % 12;
                if (hour == 0) hour = 12;
            }
            n == 1 ? (void)(out += std::to_string(hour)) : Pad2(out, hour);
            hourToken = true;
            break;
        }
        case 'n': n == 1 ? (void)(out += std::to_string(mi)) : Pad2(out, mi); break;
        case 's': n == 1 ? (void)(out += std::to_string(se)) : Pad2(out, se); break;
        // A single z is unpadded; any longer run gives three digits.
        case 'z': out += n == 1 ? std::to_string(ms) : fmt::format("{:03d}", ms); break;
        case 't':
            // t expands the short time format; tt and longer runs expand the long time format.
            if (depth < 2) FormatInto(out, n == 1 ? s.ShortTimeFormat : s.LongTimeFormat, value, s, depth + 1);
            break;
        case '/': out += s.DateSeparator; break;
        case ':': out += s.TimeSeparator; break;
        default: out += p[i];
        }
        // A month token right after an hour (separators between them allowed) means minutes.
        if (hourToken)
            afterHour = true;
        else if (c == 'd' || c == 'y' || c == 'm' || c == 'n' || c == 's' || c == 'z' || c == 't' || c == 'c')
            afterHour = false;
        i += n;
    }
}

std::string_view TrimView(std::string_view t)
{
    // Every byte up to the space, control characters included, counts as blank.
    size_t b = 0, e = t.size();
    while (b < e && static_cast<unsigned char>(t[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(t[e - 1]) <= ' ') --e;
    return t.substr(b, e - b);
}

// Reads 1..9 decimal digits at `i`; the count read goes to `digits`.
bool ReadNumber(std::string_view t, size_t& i, int& value, int& digits)
{
    value = 0;
    digits = 0;
    // At most nine digits are read, so value cannot overflow an int. A tenth digit makes the call
    // fail instead of splitting the number.
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 9) {
        value = value * 10 + (t[i] - '0');
        ++digits;
        ++i;
    }
    return digits > 0 && !(i < t.size() && t[i] >= '0' && t[i] <= '9');
}

int CurrentYear()
{
    int y, m, d;
    DecodeDate(Now(), y, m, d);
    return y;
}

} // namespace

std::string FormatDateTime(std::string_view pattern, TDateTime value, const TFormatSettings& settings)
{
    std::string out;
    FormatInto(out, pattern.empty() ? std::string_view("c") : pattern, value, settings, 0);
    return out;
}

std::string DateToStr(TDateTime value, const TFormatSettings& settings)
{
    return FormatDateTime(settings.ShortDateFormat, value, settings);
}

std::string TimeToStr(TDateTime value, const TFormatSettings& settings)
{
    return FormatDateTime(settings.LongTimeFormat, value, settings);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings)
{
    return FormatDateTime("c", value, settings);
}

bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& settings)
{
    const std::string_view t = TrimView(text);
    int n[3] = {0, 0, 0}, digits[3] = {0, 0, 0};
    int count = 0;
    size_t i = 0;
    // Reads two or three numbers joined by DateSeparator. Further fields, another separator or
    // trailing text make the parse fail.
    while (count < 3) {
        if (!ReadNumber(t, i, n[count], digits[count])) return false;
        ++count;
        if (i == t.size()) break;
        if (t[i] != settings.DateSeparator) return false;
        ++i;
        if (i == t.size() && count >= 2) break; // a trailing separator, as in "25/12/"
    }
    if (i != t.size() || count < 2) return false;

    // Field order from the short date pattern: the first of the letters d, m and y decides.
    char first = 'd';
    for (char c : settings.ShortDateFormat) {
        const char l = Lower(c);
        if (l == 'd' || l == 'm' || l == 'y') {
            first = l;
            break;
        }
    }
    int y = 0, m = 0, d = 0, yDigits = 4;
    // With two fields the year is the current one. Year-first and month-first patterns both read
    // month then day.
    if (count == 2) {
        y = CurrentYear();
        if (first == 'm' || first == 'y') {
            m = n[0];
            d = n[1];
        } else {
            d = n[0];
            m = n[1];
        }
    } else if (first == 'y') {
        y = n[0], m = n[1], d = n[2], yDigits = digits[0];
    } else if (first == 'm') {
        m = n[0], d = n[1], y = n[2], yDigits = digits[2];
    } else {
        d = n[0], m = n[1], y = n[2], yDigits = digits[2];
    }
    // Years of one or two digits are widened. With a positive window the year lands at or after
    // current minus window: for current 2024 and window 50 the base is 1974, so 30 becomes 2030
    // and 80 becomes 1980. Without a window the current century is used, and three-digit years
    // stay as written.
    if (yDigits <= 2) {
        const int window = settings.TwoDigitYearCenturyWindow;
        const int current = CurrentYear();
        const int base = current - (window > 0 ? window : 0);
        y += (window > 0 ? base : current) / 100 * 100;
        if (window > 0 && y < base) y += 100;
    }
    // Range checks are left to TryEncodeDate, so 31/2 fails here.
    return TryEncodeDate(y, m, d, value);
}

bool TryStrToTime(std::string_view text, TDateTime& value, const TFormatSettings& settings)
{
    std::string_view t = TrimView(text);
    // An AM/PM marker at the end.
    int marker = 0; // 1 am, 2 pm
    // The settings' strings are tried before plain AM and PM, ignoring case. A marker counts only
    // when some text precedes it.
    for (const auto& [word, kind] : {std::pair<std::string_view, int>{settings.TimeAMString, 1},
                                     {settings.TimePMString, 2},
                                     {"AM", 1},
                                     {"PM", 2}}) {
        if (!word.empty() && t.size() > word.size() && SameText(t.substr(t.size() - word.size()), word)) {
            marker = kind;
            t = TrimView(t.substr(0, t.size() - word.size()));
            break;
        }
    }
    int parts[3] = {0, 0, 0}, digits = 0, msec = 0;
    int count = 0;
    size_t i = 0;
    while (count < 3) {
        // Reads up to three fields of at most two digits each, joined by TimeSeparator.
        if (!ReadNumber(t, i, parts[count], digits) || digits > 2) return false;
        ++count;
        if (i == t.size() || t[i] != settings.TimeSeparator) break;
        ++i;
    }
    // A fraction is allowed only after seconds, written with '.' or the decimal separator. Up to
    // three digits are scaled to milliseconds.
    if (count == 3 && i < t.size() && (t[i] == '.' || t[i] == settings.DecimalSeparator)) {
        ++i;
        if (!ReadNumber(t, i, msec, digits) || digits > 3) return false;
        for (; digits < 3; ++digits) msec *= 10; // ".5" is half a second
    }
    // Without a marker at least hours and minutes are needed, so "14" fails while "2 PM" passes.
    if (i != t.size() || (count < 2 && marker == 0)) return false;
    int h = parts[0];
    if (marker != 0) {
        if (h < 1 || h > 12) return false;
        // Marker hours run 1..12: 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
        h = h % 12 + (marker == 2 ? 12 : 0);
    }
    // Range checks of minutes and seconds are left to TryEncodeTime.
    return TryEncodeTime(h, parts[1], parts[2], msec, value);
}

bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings)
{
    const std::string_view t = TrimView(text);
    // A plain date is tried first. Then the text is split at its first blank or tab into a date
    // and a time, combined with TryEncodeDateTime's sign rule. Last, the whole text is tried as a
    // time, which gives a value on day 0.
    if (TryStrToDate(t, value, settings)) return true;
    const size_t blank = t.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        TDateTime d = 0, tm = 0;
        if (TryStrToDate(t.substr(0, blank), d, settings) && TryStrToTime(t.substr(blank + 1), tm, settings)) {
            value = d < 0 ? d - tm : d + tm;
            return true;
        }
    }
    return TryStrToTime(t, value, settings);
}

TDateTime StrToDate(std::string_view text, const TFormatSettings& settings)
{
    TDateTime v = 0;
    // The message quotes the text as given, untrimmed.
    if (!TryStrToDate(text, v, settings)) throw EConvertError(fmt::format("'{}' is not a valid date", text));
    return v;
}

TDateTime StrToTime(std::string_view text, const TFormatSettings& settings)
{
    TDateTime v = 0;
    if (!TryStrToTime(text, v, settings)) throw EConvertError(fmt::format("'{}' is not a valid time", text));
    return v;
}

TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings)
{
    TDateTime v = 0;
    if (!TryStrToDateTime(text, v, settings))
        throw EConvertError(fmt::format("'{}' is not a valid date and time", text));
    return v;
}

} // namespace rtl
