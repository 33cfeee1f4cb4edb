/*
 * Provides number text conversions, string helpers and a printf-like Format for the run time.
 * Floating point output first turns the double into a Decimal, taken from std::to_chars either as
 * the shortest round-trip form or rounded to a count of significant digits. Fixed then lays that
 * Decimal out with the decimals a caller asks for, and FixedText, FormatFloat and FloatToStrG add
 * the sign, grouping and the settings' separators. Parsing goes the other way: integers are
 * scanned digit by digit, and floats are rewritten into the form std::from_chars reads. The case
 * helpers either change ASCII letters only or map each UTF-8 code point through ICU.
 */
#include "platform/rtl/SysUtils.h"

#include "platform/rtl/Exception.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace rtl {

namespace {

// A finite number as decimal digits: value = 0.Digits x 10^PointPos, Digits without leading or trailing
// zeros; zero has no digits.
struct Decimal {
    bool Negative = false;
    std::string Digits;
    // Examples: 123.45 is Digits "12345" with PointPos 3; 0.00123 is "123" with PointPos -2.
    int PointPos = 0;
};

// Splits std::to_chars' scientific text "d.ddde+XX" into a Decimal.
Decimal ParseScientific(const char* first, const char* last)
{
    Decimal d;
    const char* p = first;
    if (p < last && *p == '-') {
        d.Negative = true;
        ++p;
    }
    int exponent = 0;
    for (; p < last; ++p) {
        if (*p >= '0' && *p <= '9') {
            d.Digits += *p;
        } else if (*p == 'e' || *p == 'E') {
            // Skips a "+" before the exponent, because std::from_chars does not accept one.
            std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exponent);
            break;
        }
    }
    while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
    size_t lead = 0;
    while (lead < d.Digits.size() && d.Digits[lead] == '0') ++lead;
    // A zero of either sign ends with no digits; Negative stays set for -0.0.
    if (lead == d.Digits.size()) {
        d.Digits.clear();
        d.PointPos = 0;
        return d;
    }
    d.Digits.erase(0, lead);
    // Example: "-1.5e-03" gives Digits "15" and PointPos -3 + 1 = -2, that is 0.15 x 10^-2.
    d.PointPos = exponent + 1 - static_cast<int>(lead);
    return d;
}

// The shortest decimal form that reads back as the same double.
Decimal ShortestDecimal(double v)
{
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back exactly, so 0.1 comes
    // out as one digit.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return ParseScientific(buf, r.ptr);
}

// The value correctly rounded to `significant` digits.
Decimal RoundedDecimal(double v, int significant)
{
    char buf[64];
    // The precision argument counts the digits after the point, hence significant - 1.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, significant - 1);
    return ParseScientific(buf, r.ptr);
}

void Group(std::string& integer, char separator)
{
    if (integer.size() <= 3) return;
    std::string out;
    out.reserve(integer.size() + integer.size() / 3);
    // The first group takes the leftover digits: "1234567" has first 1 and becomes "1,234,567",
    // while "123456" has first 3 and becomes "123,456".
    size_t first = integer.size() % 3;
    if (first == 0) first = 3;
    out.append(integer, 0, first);
    for (size_t i = first; i < integer.size(); i += 3) {
        out += separator;
        out.append(integer, i, 3);
    }
    integer = std::move(out);
}

struct FixedParts {
    std::string Integer;  // digits, grouped when asked, without sign
    std::string Fraction; // digits after the decimal point
    bool IsZero = true;   // every written digit is zero (the sign is then dropped)
};

// Lays a decimal out with minDec..maxDec decimals (rounded half away from zero) and at least minInt
// integer digits.
FixedParts Fixed(const Decimal& d, int minInt, int minDec, int maxDec)
{
    FixedParts f;
    const int len = static_cast<int>(d.Digits.size());
    if (d.PointPos <= 0) {
        // Example: Digits "15" with PointPos -2 gives fraction "0015" (0.0015) and an empty
        // integer part.
        f.Fraction = std::string(static_cast<size_t>(-d.PointPos), '0') + d.Digits;
    } else if (d.PointPos >= len) {
        f.Integer = d.Digits + std::string(static_cast<size_t>(d.PointPos - len), '0');
    } else {
        f.Integer = d.Digits.substr(0, static_cast<size_t>(d.PointPos));
        f.Fraction = d.Digits.substr(static_cast<size_t>(d.PointPos));
    }
    if (static_cast<int>(f.Fraction.size()) > maxDec) {
        // Rounds on the one digit after the cut, applied to the exact digits of the Decimal. For
        // example, 2.675, whose shortest form is "2675", gives 2.68 at two places.
        const bool up = f.Fraction[static_cast<size_t>(maxDec)] >= '5';
        f.Fraction.resize(static_cast<size_t>(maxDec));
        if (up) {
            std::string all = f.Integer + f.Fraction;
            int i = static_cast<int>(all.size()) - 1;
            // Carries through trailing nines and prepends a 1 when every digit was 9. For 9.99 at
            // one place, "99" becomes "100", which splits back into integer "10" and fraction "0".
            for (; i >= 0 && all[static_cast<size_t>(i)] == '9'; --i) all[static_cast<size_t>(i)] = '0';
            if (i >= 0)
                ++all[static_cast<size_t>(i)];
            else
                all.insert(all.begin(), '1');
            const size_t intLen = all.size() - f.Fraction.size();
            f.Integer = all.substr(0, intLen);
            f.Fraction = all.substr(intLen);
        }
    }
    while (static_cast<int>(f.Fraction.size()) > minDec && f.Fraction.back() == '0') f.Fraction.pop_back();
    if (static_cast<int>(f.Fraction.size()) < minDec)
        f.Fraction.append(static_cast<size_t>(minDec) - f.Fraction.size(), '0');
    size_t lead = 0;
    while (lead < f.Integer.size() && f.Integer[lead] == '0') ++lead;
    f.Integer.erase(0, lead);
    // With minInt 0, a value below 1 writes no integer digit, which is how FormatFloat with "#.##"
    // gives ".5" for 0.5.
    if (static_cast<int>(f.Integer.size()) < minInt)
        f.Integer.insert(0, static_cast<size_t>(minInt) - f.Integer.size(), '0');
    f.IsZero = f.Integer.find_first_not_of('0') == std::string::npos &&
               f.Fraction.find_first_not_of('0') == std::string::npos;
    return f;
}

std::string NonFinite(double v)
{
    if (std::isnan(v)) return "NAN";
    return v < 0 ? "-INF" : "INF";
}

std::string FixedText(double v, int decimals, bool group, const TFormatSettings& s)
{
    // The minus sign is dropped when rounding leaves only zeros, so -0.001 at two decimals writes
    // "0.00".
    if (!std::isfinite(v)) return NonFinite(v);
    const Decimal d = ShortestDecimal(v);
    FixedParts f = Fixed(d, 1, decimals, decimals);
    if (group) Group(f.Integer, s.ThousandSeparator);
    std::string out = (d.Negative && !f.IsZero) ? "-" : "";
    out += f.Integer;
    if (!f.Fraction.empty()) {
        out += s.DecimalSeparator;
        out += f.Fraction;
    }
    return out;
}

// "%e": d.ddd...E+ddd with `precision` significant digits and at least three exponent digits.
std::string ExponentText(double v, int precision, const TFormatSettings& s)
{
    if (!std::isfinite(v)) return NonFinite(v);
    precision = std::clamp(precision, 1, 17);
    char buf[64];
    // Example: 1234.5 at precision 3 comes from to_chars as "1.23e+03" and is rewritten as
    // "1.23E+003".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1);
    std::string text(buf, r.ptr);
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    const size_t dot = mantissa.find('.');
    if (dot != std::string::npos) mantissa[dot] = s.DecimalSeparator;
    return fmt::format("{}E{}{:03d}", mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
}

[[noreturn]] void InvalidFormat(std::string_view format)
{
    throw EConvertError(fmt::format("Format '{}' invalid or incompatible with argument", format));
}

std::string Pad(std::string text, int width, bool left)
{
    // Width only widens and never cuts a longer text. With left set, the padding goes on the
    // right, as "%-8s" needs.
    if (width > 0 && static_cast<int>(text.size()) < width) {
        if (left)
            text.append(static_cast<size_t>(width) - text.size(), ' ');
        else
            text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
    }
    return text;
}

// Zero-pads the digits of an integer text (after its sign) to `precision` digits.
void MinDigits(std::string& text, int precision)
{
    // Example: "-42" at precision 5 becomes "-00042"; the sign stays in front of the zeros.
    const size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
    const int digits = static_cast<int>(text.size() - sign);
    if (precision > digits) text.insert(sign, static_cast<size_t>(precision - digits), '0');
}

std::string ArgAsText(const FormatArg& a, const TFormatSettings& s)
{
    const auto& v = a.Get();
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return IntToStr(*p);
    if (auto p = std::get_if<std::uint64_t>(&v)) return std::to_string(*p);
    // The remaining alternative is read as a double and written as FloatToStr writes it, with the
    // given settings.
    return FloatToStr(std::get<double>(v), s);
}

bool ArgAsDouble(const FormatArg& a, double& out)
{
    const auto& v = a.Get();
    if (auto p = std::get_if<double>(&v))
        out = *p;
    else if (auto p = std::get_if<std::int64_t>(&v))
        out = static_cast<double>(*p);
    else if (auto p = std::get_if<std::uint64_t>(&v))
        out = static_cast<double>(*p);
    else
        return false;
    return true;
}

// Every byte up to space, control characters included, counts as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

template <typename T>
bool TryParseInteger(std::string_view text, T& value)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign both fail.
    if (i == text.size()) return false;
    // Accumulate as a negative number so that the type's minimum fits.
    T acc = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Refuses the step when acc * 10 - digit would pass the minimum. For int, "-2147483648"
        // fits exactly, while "2147483648" also reaches the minimum and is refused only by the
        // positive check below.
        if (acc < (std::numeric_limits<T>::min() + digit) / 10) return false;
        acc = static_cast<T>(acc * 10 - digit);
    }
    if (!negative) {
        if (acc == std::numeric_limits<T>::min()) return false;
        acc = static_cast<T>(-acc);
    }
    value = acc;
    return true;
}

} // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args)
{
    return Format(format, std::span<const FormatArg>(args.begin(), args.size()), DefaultFormatSettings());
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args, const TFormatSettings& settings)
{
    return Format(format, std::span<const FormatArg>(args.begin(), args.size()), settings);
}

std::string Format(std::string_view format, std::span<const FormatArg> args, const TFormatSettings& settings)
{
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0; // index of the argument the next specifier without an index takes
    size_t i = 0;
    const size_t n = format.size();
    while (i < n) {
        const size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        i = pct + 1;
        // "%%" writes one percent sign and takes no argument.
        if (i < n && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // A number that has grown past 100000 before its next digit raises, which keeps value * 10
        // within int.
        auto number = [&](int& value) {
            const size_t start = i;
            value = 0;
            while (i < n && format[i] >= '0' && format[i] <= '9') {
                if (value > 100000) InvalidFormat(format);
                value = value * 10 + (format[i] - '0');
                ++i;
            }
            return i > start;
        };
        bool left = false;
        int width = -1;
        int precision = -1;
        int value = 0;
        // The forms accepted are %-width, %index:[-]width and %width. For example, "%1:-5s" takes
        // argument 1, left-aligned in 5 columns. The index also moves next, so the specifiers that
        // follow continue from argument 2.
        if (i < n && format[i] == '-') {
            left = true;
            ++i;
            if (number(value)) width = value;
        } else if (number(value)) {
            if (i < n && format[i] == ':') {
                next = static_cast<size_t>(value);
                ++i;
                if (i < n && format[i] == '-') {
                    left = true;
                    ++i;
                }
                if (number(value)) width = value;
            } else {
                width = value;
            }
        }
        if (i < n && format[i] == '.') {
            ++i;
            if (!number(value)) InvalidFormat(format);
            precision = value;
        }
        if (i >= n) InvalidFormat(format);
        const char type = static_cast<char>(format[i] | 0x20); // the type letter is case-insensitive
        ++i;
        // An argument index past the end raises here, whether it came from an explicit index or
        // from running out.
        if (next >= args.size()) throw EConvertError(fmt::format("No argument for format '{}'", format));
        const FormatArg& arg = args[next++];
        const auto& v = arg.Get();
        std::string text;
        switch (type) {
        case 'd':
        case 'u':
        case 'x': {
            if (std::holds_alternative<std::int64_t>(v)) {
                const std::int64_t x = std::get<std::int64_t>(v);
                if (type == 'd')
                    text = IntToStr(x);
                else if (arg.Is32())
                    text = type == 'u' ? std::to_string(static_cast<std::uint32_t>(x))
                                       : IntToHex(static_cast<std::uint32_t>(x), 1);
                else
                    text = type == 'u' ? std::to_string(static_cast<std::uint64_t>(x))
                                       : IntToHex(static_cast<std::uint64_t>(x), 1);
            } else if (std::holds_alternative<std::uint64_t>(v)) {
                const std::uint64_t x = std::get<std::uint64_t>(v);
                text = type == 'x' ? IntToHex(x, 1) : std::to_string(x);
            } else {
                InvalidFormat(format);
            }
            // On integers, precision is a minimum digit count, so "%.3d" of 7 writes "007".
            MinDigits(text, precision);
            break;
        }
        case 'f':
        case 'n':
        case 'e':
        case 'g': {
            double x = 0;
            if (!ArgAsDouble(arg, x)) InvalidFormat(format);
            if (type == 'f' || type == 'n')
                text = FixedText(x, precision < 0 ? 2 : std::min(precision, 18), type == 'n', settings);
            else if (type == 'e')
                text = ExponentText(x, precision < 0 ? 15 : precision, settings);
            else
                text = FloatToStrG(x, precision < 0 ? 15 : precision, settings);
            break;
        }
        case 's':
            text = ArgAsText(arg, settings);
            // On %s, precision cuts the text to that many bytes.
            if (precision >= 0 && static_cast<size_t>(precision) < text.size())
                text.resize(static_cast<size_t>(precision));
            break;
        default: InvalidFormat(format);
        }
        out += Pad(std::move(text), width, left);
    }
    return out;
}

std::string FormatFloat(std::string_view mask, double value, const TFormatSettings& settings)
{
    // An empty mask falls back to FloatToStr; infinities and NaN ignore the mask.
    if (mask.empty()) return FloatToStr(value, settings);
    if (!std::isfinite(value)) return NonFinite(value);

    // Up to three sections: positive;negative;zero (";" inside quotes does not count).
    std::string_view sections[3];
    int count = 0;
    {
        size_t start = 0;
        char quote = 0;
        for (size_t i = 0; i <= mask.size(); ++i) {
            // A virtual ";" at the end closes the last section, even inside an unclosed quote.
            // Text after a third ";" belongs to no section.
            const char c = i < mask.size() ? mask[i] : ';';
            if (quote) {
                if (c == quote) quote = 0;
                if (i < mask.size()) continue;
            } else if (c == '"' || c == '\'') {
                quote = c;
                continue;
            }
            if (c == ';' && count < 3) {
                sections[count++] = mask.substr(start, i - start);
                start = i + 1;
            }
        }
    }

    const Decimal shortest = ShortestDecimal(value);
    const bool negative = shortest.Negative && !shortest.Digits.empty();
    std::string_view section = sections[0];
    bool writeSign = negative;
    // A negative value uses the second section when it has text, and then writes no sign of its
    // own because the section spells it. An empty second section falls back to the first section
    // with a minus.
    if (negative && count >= 2 && !sections[1].empty()) {
        section = sections[1];
        writeSign = false;
    }

    // Parse the section: literal text before and after the digit placeholders.
    std::string prefix, suffix;
    int minInt = 0, minDec = 0, maxDec = 0;
    bool group = false, point = false, seenDigit = false;
    // Literal text before the first placeholder or point goes to prefix; all later literals,
    // including those between placeholders, go to suffix.
    std::string* literal = &prefix;
    char quote = 0;
    for (size_t i = 0; i < section.size(); ++i) {
        const char c = section[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                *literal += c;
            continue;
        }
        switch (c) {
        case '"':
        case '\'': quote = c; break;
        // Before the point, "0" raises minInt and "#" counts nothing. After the point, each
        // placeholder raises maxDec and "0" lifts minDec up to it, so "0.0#" gives minDec 1 and
        // maxDec 2.
        case '0':
        case '#':
            seenDigit = true;
            literal = &suffix;
            if (point) {
                ++maxDec;
                if (c == '0') minDec = maxDec;
            } else if (c == '0') {
                ++minInt;
            }
            break;
        case ',':
            // A comma anywhere before the point turns on three-digit grouping; the comma itself is
            // not written.
            if (!point) group = true;
            break;
        case '.':
            if (!point) {
                point = true;
                literal = &suffix;
            }
            break;
        case 'E':
        case 'e':
            // Scientific sections such as "0.00E+00" raise; an E anywhere else is copied as text.
            if (seenDigit && i + 1 < section.size() && (section[i + 1] == '+' || section[i + 1] == '-'))
                throw EConvertError(fmt::format("Format '{}' invalid or incompatible with argument", mask));
            *literal += c;
            break;
        default: *literal += c;
        }
    }
    if (!seenDigit && !point) return prefix; // a section without placeholders is plain text

    FixedParts f = Fixed(shortest, minInt, minDec, maxDec);
    // A value that rounds to zero uses the third section, formatted from 0.0, unless that section
    // has the same text as the one in use. For example, "0.00;(0.00);'nil'" writes nil for -0.001.
    if (f.IsZero && count >= 3 && !sections[2].empty() && sections[2] != section)
        return FormatFloat(sections[2], 0.0, settings);
    // Without a zero section, a value that rounds to zero loses its sign.
    if (f.IsZero) writeSign = false;
    if (group) Group(f.Integer, settings.ThousandSeparator);
    std::string out = writeSign ? "-" : "";
    out += prefix;
    out += f.Integer;
    if (!f.Fraction.empty()) {
        out += settings.DecimalSeparator;
        out += f.Fraction;
    }
    out += suffix;
    return out;
}

std::string FloatToStr(double value, const TFormatSettings& settings) { return FloatToStrG(value, 15, settings); }

std::string FloatToStrG(double value, int precision, const TFormatSettings& settings)
{
    if (!std::isfinite(value)) return NonFinite(value);
    precision = std::clamp(precision, 1, 17);
    const Decimal d = RoundedDecimal(value, precision);
    // Zero of either sign writes "0".
    if (d.Digits.empty()) return "0";
    std::string out = d.Negative ? "-" : "";
    const int exponent = d.PointPos - 1; // value = d.ddd x 10^exponent
    // Scientific form is used when the exponent is below -5 or at least the precision. At
    // precision 15, 1e15 writes "1E15" and 0.000001 writes "1E-6", while 0.00001 and 123456.7 stay
    // fixed.
    if (exponent < -5 || exponent >= precision) {
        out += d.Digits[0];
        if (d.Digits.size() > 1) {
            out += settings.DecimalSeparator;
            out.append(d.Digits, 1);
        }
        out += 'E';
        out += std::to_string(exponent);
        return out;
    }
    const FixedParts f = Fixed(d, 1, 0, 64); // already rounded: keep every digit
    out += f.Integer;
    if (!f.Fraction.empty()) {
        out += settings.DecimalSeparator;
        out += f.Fraction;
    }
    return out;
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

std::string IntToHex(std::uint64_t value, int digits)
{
    // digits is clamped to 1..32 and is a minimum width; a longer value writes all its digits, so
    // IntToHex(255, 1) gives "FF".
    return fmt::format("{:0{}X}", value, std::clamp(digits, 1, 32));
}

bool TryStrToInt(std::string_view text, int& value) { return TryParseInteger<int>(text, value); }

bool TryStrToInt64(std::string_view text, std::int64_t& value) { return TryParseInteger<std::int64_t>(text, value); }

int StrToInt(std::string_view text)
{
    int value = 0;
    if (!TryStrToInt(text, value)) throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
    return value;
}

std::int64_t StrToInt64(std::string_view text)
{
    std::int64_t value = 0;
    if (!TryStrToInt64(text, value)) throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
    return value;
}

bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings)
{
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    // Rewrite into the form std::from_chars reads: no "+" sign, "." as the decimal point.
    std::string s;
    s.reserve(e - b);
    size_t i = b;
    if (i < e && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') s += '-';
        ++i;
    }
    bool digits = false, point = false;
    for (; i < e; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            s += c;
        } else if (c == settings.DecimalSeparator && !point) {
            point = true;
            s += '.';
        } else {
            break;
        }
    }
    // Text without any digit, such as "." or "e5", fails.
    if (!digits) return false;
    if (i < e && (text[i] == 'e' || text[i] == 'E')) {
        s += 'e';
        ++i;
        if (i < e && (text[i] == '+' || text[i] == '-')) s += text[i++];
        const size_t start = i;
        while (i < e && text[i] >= '0' && text[i] <= '9') s += text[i++];
        // An exponent marker needs at least one digit, so "1e" and "1e+" fail.
        if (i == start) return false;
    }
    if (i != e) return false;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is an error.
        const bool tiny = s.find("e-") != std::string::npos;
        if (!tiny) return false;
        v = 0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return false;
    }
    value = v;
    return true;
}

double StrToFloat(std::string_view text, const TFormatSettings& settings)
{
    double value = 0;
    if (!TryStrToFloat(text, value, settings))
        throw EConvertError(fmt::format("'{}' is not a valid floating point value", text));
    return value;
}

bool TryStrToBool(std::string_view text, bool& value, const TFormatSettings& settings)
{
    // The true words are checked first, so a word in both lists reads as true.
    for (const auto& word : settings.TrueBoolStrs)
        if (SameText(text, word)) {
            value = true;
            return true;
        }
    for (const auto& word : settings.FalseBoolStrs)
        if (SameText(text, word)) {
            value = false;
            return true;
        }
    double number = 0;
    if (!TryStrToFloat(text, number, settings)) return false;
    // Any number reads as a Boolean too: 0 is false and any other value is true, so "-1" and "2.5"
    // are both true.
    value = number != 0;
    return true;
}

bool StrToBool(std::string_view text, const TFormatSettings& settings)
{
    bool value = false;
    if (!TryStrToBool(text, value, settings))
        throw EConvertError(fmt::format("'{}' is not a valid boolean value", text));
    return value;
}

std::string BoolToStr(bool value, bool useBoolStrs, const TFormatSettings& settings)
{
    // Without the word lists, true writes "-1" and false writes "0", both of which TryStrToBool
    // reads back.
    if (!useBoolStrs) return value ? "-1" : "0";
    const auto& words = value ? settings.TrueBoolStrs : settings.FalseBoolStrs;
    // An empty list falls back to the English words.
    return words.empty() ? (value ? "True" : "False") : words.front();
}

std::string Trim(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string TrimLeft(std::string_view text)
{
    size_t b = 0;
    while (b < text.size() && IsBlank(text[b])) ++b;
    return std::string(text.substr(b));
}

std::string TrimRight(std::string_view text)
{
    size_t e = text.size();
    while (e > 0 && IsBlank(text[e - 1])) --e;
    return std::string(text.substr(0, e));
}

std::string UpperCase(std::string_view text)
{
    std::string out(text);
    // Changes ASCII letters only; other bytes, UTF-8 sequences included, are copied unchanged.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

template <typename Map>
std::string MapCodePoints(std::string_view text, Map map)
{
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative code point for an ill-formed sequence; those bytes are copied
        // through unchanged rather than replaced.
        if (c < 0) {
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            continue;
        }
        // u_toupper and u_tolower map one code point to one, so the count of characters stays the
        // same, though the byte length may change.
        const UChar32 mapped = map(c);
        std::uint8_t buf[U8_MAX_LENGTH];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buf, n, mapped);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

} // namespace

std::string AnsiUpperCase(std::string_view text)
{
    return MapCodePoints(text, [](UChar32 c) { return u_toupper(c); });
}

std::string AnsiLowerCase(std::string_view text)
{
    return MapCodePoints(text, [](UChar32 c) { return u_tolower(c); });
}

int CompareText(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded, a..z up to A..Z. Bytes compare as unsigned, so bytes
        // above 127, as in UTF-8 text, sort after ASCII.
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return x < y ? -1 : 1;
    }
    // When one text is a prefix of the other, the shorter sorts first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The size check first skips the byte scan when the lengths differ.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to)
{
    // An empty pattern would match at every position, so the text is returned unchanged.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    for (;;) {
        const size_t hit = text.find(from, i);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(i, hit - i));
        out.append(to);
        // The search resumes after each replaced match, so inserted text is never searched again:
        // ReplaceAll("aaa", "aa", "b") gives "ba".
        i = hit + from.size();
    }
    out.append(text.substr(i));
    return out;
}

} // namespace rtl
