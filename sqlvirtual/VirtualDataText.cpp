/*
 * Reads date-time text into TDateTime values and writes them back as text, with field order and
 * separators taken from format settings. ParseDateTimeValue first tries ISO-style settings, then
 * the default settings. Both attempts go through ParseDateTimeText, which looks at the last
 * separators to choose among date-time text, a real number and an integer. For date-time text it
 * splits off fractional seconds, then hands the rest to TryStrToDateTime, which runs ParseDatePart
 * and ParseTimePart in turn. Small helpers split a SQL type size and render fractions and zone
 * offsets.
 */
#include "sqlvirtual/VirtualDataText.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

#include <cmath>
#include <fmt/format.h>

namespace sqlvirtual {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..maxDigits digits at pos.
bool ReadNumber(std::string_view s, std::size_t& pos, std::size_t maxDigits, int& value, std::size_t* count = nullptr)
{
    // value is reset even when no digit is read. Example: "2024-" with maxDigits 4 yields 2024,
    // advances pos by 4 and sets count to 4.
    std::size_t start = pos;
    value = 0;
    while (pos < s.size() && pos - start < maxDigits && IsDigit(s[pos])) value = value * 10 + (s[pos++] - '0');
    if (count) *count = pos - start;
    return pos > start;
}

bool ParseDatePart(std::string_view s, std::size_t& pos, const TFormatSettings& fs, double& date)
{
    char order[3];
    int n = 0;
    // Takes the order of the first y, m and d letters in ShortDateFormat, in either case.
    // "dd/mm/yyyy" gives d, m, y. A format that lacks one of the three is rejected.
    for (char c : fs.ShortDateFormat) {
        char l = static_cast<char>(c | 0x20);
        if (l != 'y' && l != 'm' && l != 'd') continue;
        bool seen = false;
        for (int i = 0; i < n; ++i) seen = seen || order[i] == l;
        if (!seen && n < 3) order[n++] = l;
    }
    if (n != 3) return false;
    int y = 0, m = 0, d = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            // The three numbers must be separated by exactly the date separator, with no spaces.
            if (pos >= s.size() || s[pos] != fs.DateSeparator) return false;
            ++pos;
        }
        int v;
        std::size_t cnt;
        if (!ReadNumber(s, pos, order[i] == 'y' ? 4 : 2, v, &cnt)) return false;
        if (order[i] == 'y') {
            // Years of one or two digits pivot at 50: "49" becomes 2049, "50" becomes 1950, and
            // "7" becomes 2007.
            if (cnt <= 2) v += v < 50 ? 2000 : 1900;
            y = v;
        } else if (order[i] == 'm') {
            m = v;
        } else {
            d = v;
        }
    }
    return rtl::TryEncodeDate(y, m, d, date);
}

bool ParseTimePart(std::string_view s, std::size_t& pos, const TFormatSettings& fs, double& time)
{
    int h, mi = 0, sec = 0, ms = 0;
    // Hours and minutes are required and seconds are optional. A fraction is read only after
    // seconds, and only when a digit follows its separator.
    if (!ReadNumber(s, pos, 2, h)) return false;
    if (pos >= s.size() || s[pos] != fs.TimeSeparator) return false;
    ++pos;
    if (!ReadNumber(s, pos, 2, mi)) return false;
    if (pos < s.size() && s[pos] == fs.TimeSeparator) {
        ++pos;
        if (!ReadNumber(s, pos, 2, sec)) return false;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == fs.DecimalSeparator) && pos + 1 < s.size() &&
            IsDigit(s[pos + 1])) {
            ++pos;
            std::size_t cnt;
            if (!ReadNumber(s, pos, 3, ms, &cnt)) return false;
            // The fraction is scaled to milliseconds and truncated: "5" becomes 500, "12" becomes
            // 120, and the 6 in "1236" is skipped without rounding.
            for (; cnt < 3; ++cnt) ms *= 10;
            while (pos < s.size() && IsDigit(s[pos])) ++pos;
        }
    }
    return rtl::TryEncodeTime(h, mi, sec, ms, time);
}

} // namespace

bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings)
{
    // After trimming, the text is either a date with an optional time, or a time alone.
    std::string t = rtl::Trim(text);
    std::string_view s = t;
    std::size_t pos = 0;
    double date = 0, time = 0;
    std::size_t save = pos;
    bool hasDate = ParseDatePart(s, pos, settings, date);
    if (!hasDate) {
        pos = save;
        if (!ParseTimePart(s, pos, settings, time)) return false;
    } else if (pos < s.size()) {
        // After the date comes a space or a T. Spaces may be followed by one optional T before the
        // time.
        if (s[pos] != ' ' && s[pos] != 'T') return false;
        while (pos < s.size() && s[pos] == ' ') ++pos;
        if (pos < s.size() && s[pos] == 'T') ++pos;
        if (!ParseTimePart(s, pos, settings, time)) return false;
    }
    // Any text left after the parts makes the whole parse fail.
    if (pos != s.size()) return false;
    // Before day zero the time is subtracted, because the fraction counts away from zero: day -1
    // at 06:00 gives -1.25.
    value = date < 0 ? date - time : date + time;
    return true;
}

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& settings)
{
    int y, mo, d, h, mi, s, ms;
    rtl::DecodeDate(value, y, mo, d);
    rtl::DecodeTime(value, h, mi, s, ms);
    std::string out;
    std::size_t i = 0;
    // Counts how many letters in a row at i match c in either case. The caller advances by this
    // count.
    auto run = [&](char c) {
        std::size_t n = 0;
        while (i + n < format.size() && (format[i + n] | 0x20) == c) ++n;
        return n;
    };
    while (i < format.size()) {
        char c = format[i];
        char l = static_cast<char>(c | 0x20);
        std::size_t n;
        if (c == '\'' || c == '"') {
            // Quoted text is copied without its quotes. An unclosed quote copies everything to the
            // end.
            std::size_t e = format.find(c, i + 1);
            if (e == std::string_view::npos) e = format.size();
            out.append(format.substr(i + 1, e - i - 1));
            i = std::min(e + 1, format.size());
            continue;
        }
        switch (l) {
        case 'y':
            n = run('y');
            // One or two y letters give the year modulo 100 in two digits; three or more give four
            // digits.
            out += n <= 2 ? fmt::format("{:02}", y % 100) : fmt::format("{:04}", y);
            break;
        // m always means the month; minutes use n.
        case 'm':
            n = run('m');
            out += n >= 2 ? fmt::format("{:02}", mo) : fmt::format("{}", mo);
            break;
        case 'd':
            n = run('d');
            out += n >= 2 ? fmt::format("{:02}", d) : fmt::format("{}", d);
            break;
        case 'h':
            n = run('h');
            out += n >= 2 ? fmt::format("{:02}", h) : fmt::format("{}", h);
            break;
        case 'n':
            n = run('n');
            out += n >= 2 ? fmt::format("{:02}", mi) : fmt::format("{}", mi);
            break;
        case 's':
            n = run('s');
            out += n >= 2 ? fmt::format("{:02}", s) : fmt::format("{}", s);
            break;
        case 'z':
            n = run('z');
            // Fewer than three z letters print milliseconds with no padding, so 5 ms comes out as
            // "5".
            out += n >= 3 ? fmt::format("{:03}", ms) : fmt::format("{}", ms);
            break;
        default:
            n = 1;
            // Every other character is copied one at a time, except that / and : become the
            // settings' separators.
            if (c == '/')
                out.push_back(settings.DateSeparator);
            else if (c == ':')
                out.push_back(settings.TimeSeparator);
            else
                out.push_back(c);
        }
        i += n;
    }
    return out;
}

} // namespace sqlvirtual

namespace {

bool IsSeparator(char c) { return c == ',' || c == '-' || c == '.' || c == '/' || c == ':'; }

// Numbers that SQLite stores are written with "."; a "," (a pt-BR text) is read as the point too.
double NumberText(std::string_view text)
{
    std::string t(text);
    for (char& c : t)
        if (c == ',') c = '.';
    return rtl::StrToFloat(t, rtl::InvariantFormatSettings());
}

} // namespace

TDateTime ParseDateTimeText(dac::TFieldType dataType, std::string_view text, char dateSeparator, char timeSeparator,
                            const std::string& dateFormat, const std::string& timeFormat, bool numbersAsEpoch,
                            int& fraction, bool& failed)
{
    fraction = 0;
    failed = false;
    double result = 0;
    // Text shorter than two characters returns 0 without setting failed.
    if (text.size() < 2) return 0;
    char lastSep = 0, prevSep = 0;
    std::size_t lastSepPos = 0;
    std::size_t remembered = std::string_view::npos;
    bool dateTime = false;
    // The scan runs from the end down to index 1, so the first character is never examined. It
    // keeps the last separator and the rightmost digit or Z, and stops at the second separator,
    // which marks the text as date-time.
    for (std::size_t i = text.size() - 1; i >= 1; --i) {
        char c = text[i];
        if (IsSeparator(c)) {
            if (!lastSep) {
                lastSep = c;
                lastSepPos = i;
            } else {
                prevSep = c;
                dateTime = true;
                break;
            }
        } else if (remembered == std::string_view::npos && ((c >= '0' && c <= '9') || c == 'Z')) {
            remembered = i;
        }
    }
    if (dateTime) {
        TFormatSettings fs;
        fs.DateSeparator = dateSeparator;
        fs.TimeSeparator = timeSeparator;
        fs.ShortDateFormat = dateFormat;
        fs.LongTimeFormat = timeFormat;
        fs.DecimalSeparator = '.';
        std::string work(text);
        // Fractional seconds are split off when a point or comma follows the time separator.
        // "10:20:30.5Z" gives f = "5Z", trimmed to "5" and padded to 500, and work = "10:20:30".
        // The fraction goes out through the fraction parameter and is not added to the result.
        if ((lastSep == '.' || lastSep == ',') && prevSep == timeSeparator) {
            std::size_t end = remembered != std::string_view::npos && remembered > lastSepPos ? remembered + 1
                                                                                              : lastSepPos + 1;
            std::string f(text.substr(lastSepPos + 1, end - lastSepPos - 1));
            work = std::string(text.substr(0, lastSepPos)) + std::string(text.substr(end));
            if (!f.empty() && f.back() == 'Z') f.pop_back();
            if (!f.empty()) {
                // Longer fractions are cut to three digits: "123456" becomes 123.
                f.resize(3, '0');
                int v;
                if (!rtl::TryStrToInt(f, v) || v < 0) {
                    failed = true;
                    return 0;
                }
                fraction = v;
            }
        }
        // On failure, fraction is cleared so that no partial fraction is left for the caller.
        if (!sqlvirtual::TryStrToDateTime(work, result, fs)) {
            failed = true;
            fraction = 0;
            return 0;
        }
    } else if (lastSep) {
        result = NumberText(text);
        if (numbersAsEpoch) result = result - 2415018.5; // Julian day -> days since 1899-12-30
    } else {
        // Text with no separator is read as an integer. As epoch seconds it becomes 25569 plus v /
        // 86400 days, so 86400 gives 25570.
        std::int64_t v = rtl::StrToInt64(text);
        result = numbersAsEpoch ? 25569.0 + static_cast<double>(v) / 86400.0 : static_cast<double>(v);
    }
    // Date fields keep the whole days and time fields keep the absolute fraction: -1.25 becomes -1
    // for a date and 0.25 for a time.
    if (dataType == dac::dtDate)
        result = std::trunc(result);
    else if (dataType == dac::dtTime)
        result = std::fabs(result - std::trunc(result));
    return result;
}

TDateTime ParseDateTimeValue(dac::TFieldType dataType, std::string_view text)
{
    int fraction;
    bool failed;
    // The ISO-style layout is tried first. Only on failure are the default settings tried, and if
    // those fail too the result is 0.
    TDateTime r = ParseDateTimeText(dataType, text, '-', ':', "yyyy-mm-dd", "hh:nn:ss", false, fraction, failed);
    if (!failed) return r;
    const TFormatSettings& fs = rtl::DefaultFormatSettings();
    r = ParseDateTimeText(dataType, text, fs.DateSeparator, fs.TimeSeparator, fs.ShortDateFormat, fs.LongTimeFormat,
                          false, fraction, failed);
    return failed ? 0 : r;
}

void ParseTimeStampOffsetText(TSQLTimeStampOffset& timeStamp, std::string_view text, char dateSeparator,
                              char timeSeparator, const std::string& dateFormat, const std::string&)
{
    rtl::TTimeStampTextFormat f;
    f.DateSeparator = dateSeparator;
    f.TimeSeparator = timeSeparator;
    f.ShortDateFormat = dateFormat;
    // The time format argument is ignored; only the separators and the date format are passed on.
    timeStamp = rtl::StrToSQLTimeStampOffset(text, f);
}

// "NUMERIC(10, 2)" becomes "NUMERIC" with length 10 and scale 2. "VARCHAR(20)" gives length 20 and
// scale -1. Without both parentheses, the text is left unchanged and both values stay -1.
void SplitTypeSize(std::string& typeText, int& length, int& scale)
{
    length = -1;
    scale = -1;
    std::size_t open = typeText.find('('), close = typeText.find(')');
    if (open == std::string::npos || close == std::string::npos) return;
    // If ')' comes before '(' the size text is empty and the length stays -1. Any space before '('
    // remains in typeText.
    std::string inner = close > open ? rtl::Trim(std::string_view(typeText).substr(open + 1, close - open - 1)) : "";
    typeText.resize(open);
    auto toInt = [](std::string_view s) {
        int v;
        return rtl::TryStrToInt(rtl::Trim(s), v) ? v : -1;
    };
    std::size_t comma = inner.find(',');
    if (comma != std::string::npos) {
        length = toInt(std::string_view(inner).substr(0, comma));
        scale = toInt(std::string_view(inner).substr(comma + 1));
    } else {
        length = toInt(inner);
    }
}

// Zero gives an empty string. Otherwise the value is padded to the given number of digits and its
// trailing zeros are dropped: 50 with 6 digits gives ".00005".
std::string FractionToText(std::uint32_t value, int digits)
{
    if (value == 0) return {};
    std::string s = std::to_string(value);
    if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<std::size_t>(digits) - s.size(), '0');
    while (!s.empty() && s.back() == '0') s.pop_back();
    return "." + s;
}

std::string TimeZoneOffsetToText(int hours, int minutes, char separator)
{
    // A zero offset gives an empty string. Hours -5 and minutes 30 with ':' give "-05:30".
    if (hours == 0 && minutes == 0) return {};
    return fmt::format("{}{:02}{}{:02}", hours < 0 ? '-' : '+', std::abs(hours), separator, std::abs(minutes));
}
