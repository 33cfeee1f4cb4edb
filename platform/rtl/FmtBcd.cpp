/*
 * Converts TBcd packed-decimal values to and from text, 64-bit integers and doubles, and compares
 * and rounds them. Each operation unpacks the value into a Decimal (sign, digit text, scale),
 * works on the digits as text, and packs the result through FromDecimal, which normalizes first
 * and refuses more than MaxBcdDigits digits or a scale over 63. After normalizing, zero is an
 * empty digit text with scale 0 and no sign, so routines test zero by digits.empty().
 */
#include "platform/rtl/FmtBcd.h"

#include "platform/rtl/Exception.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace rtl {
namespace {

// A decimal number as sign, digit text (no leading zeros in the integer part except a lone one) and scale.
struct Decimal {
    // Cleared by Normalize for zero, so -0 and 0 are one value.
    bool negative = false;
    std::string digits; // all digits, integer part first
    int scale = 0;      // digits after the point
};

// Drops leading zeros of the integer part and trailing zeros of the fraction; zero becomes "" with scale 0.
void Normalize(Decimal& d)
{
    // Trailing fraction zeros go first: "012500" with scale 3 (012.500) becomes "0125" scale 1,
    // then the leading zero goes, leaving "125" scale 1, i.e. 12.5.
    while (d.scale > 0 && !d.digits.empty() && d.digits.back() == '0') {
        d.digits.pop_back();
        --d.scale;
    }
    // Only zeros of the integer part are dropped: 0.05 ("005", scale 2) has one integer digit, so
    // it keeps "05" with scale 2.
    std::size_t intDigits = d.digits.size() - d.scale;
    std::size_t lead = 0;
    while (lead < intDigits && d.digits[lead] == '0') ++lead;
    d.digits.erase(0, lead);
    if (d.digits.find_first_not_of('0') == std::string::npos) {
        d.digits.clear();
        d.scale = 0;
        d.negative = false;
    }
}

Decimal ToDecimal(const TBcd& v)
{
    Decimal d;
    // The low six bits hold the places and bit 0x80 the sign.
    int places = v.SignSpecialPlaces & 0x3F;
    int precision = std::min<int>(v.Precision, MaxBcdDigits);
    d.negative = (v.SignSpecialPlaces & 0x80) != 0;
    d.digits.reserve(precision);
    // Two digits per byte, the high nibble first; a nibble above 9 reads as 0.
    for (int i = 0; i < precision; ++i) {
        std::uint8_t b = v.Fraction[i / 2];
        int nib = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
        d.digits.push_back(static_cast<char>('0' + (nib > 9 ? 0 : nib)));
    }
    // Capping the scale at the digit count keeps digits.size() - scale from going below zero in
    // Normalize.
    d.scale = std::min(places, precision);
    Normalize(d);
    return d;
}

bool FromDecimal(Decimal d, TBcd& out)
{
    Normalize(d);
    out = TBcd{};
    if (d.digits.empty()) {
        out.Precision = 1; // a single zero digit, as the run time writes zero
        return true;
    }
    if (static_cast<int>(d.digits.size()) > MaxBcdDigits) return false;
    // The scale must fit the six-bit places field.
    if (d.scale > 63) return false;
    out.Precision = static_cast<std::uint8_t>(d.digits.size());
    out.SignSpecialPlaces = static_cast<std::uint8_t>((d.negative ? 0x80 : 0) | d.scale);
    // out was zeroed above, so even positions set the high nibble and odd ones OR in the low
    // nibble.
    for (std::size_t i = 0; i < d.digits.size(); ++i) {
        std::uint8_t nib = static_cast<std::uint8_t>(d.digits[i] - '0');
        if (i % 2 == 0)
            out.Fraction[i / 2] = static_cast<std::uint8_t>(nib << 4);
        else
            out.Fraction[i / 2] |= nib;
    }
    return true;
}

bool ParseDecimal(std::string_view text, Decimal& d)
{
    std::size_t i = 0, n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        d.negative = text[i] == '-';
        ++i;
    }
    // One point is allowed, with digits before or after it ("5." and ".5" both pass); a second
    // point ends the scan, and the text then fails the final check.
    bool any = false, point = false;
    for (; i < n; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            d.digits.push_back(c);
            if (point) ++d.scale;
            any = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    // The exponent moves the point by changing the scale: "1.25e1" goes from scale 2 to 1 (12.5);
    // "1.5e3" uses up scale 1 and appends two zeros ("1500"); "12e-3" gets scale 3 and a padding
    // zero ("012", 0.012).
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        int exponent = 0;
        const char* first = text.data() + i;
        const char* last = text.data() + n;
        if (first < last && *first == '+') ++first;
        auto [ptr, ec] = std::from_chars(first, last, exponent);
        // The exponent must run to the end of the text; the range of 200 bounds the zero padding,
        // and FromDecimal later refuses too many digits.
        if (ec != std::errc() || ptr != last || exponent > 200 || exponent < -200) return false;
        i = n;
        if (exponent >= 0) {
            int shift = std::min(exponent, d.scale);
            d.scale -= shift;
            d.digits.append(static_cast<std::size_t>(exponent - shift), '0');
        } else {
            d.scale -= exponent;
            if (static_cast<int>(d.digits.size()) < d.scale)
                d.digits.insert(0, static_cast<std::size_t>(d.scale) - d.digits.size(), '0');
        }
    }
    return i == n;
}

} // namespace

// These read the normalized form, so the scale of 1.50 is 1, not 2.
int BcdScale(const TBcd& value) { return ToDecimal(value).scale; }
bool BcdIsNegative(const TBcd& value) { return ToDecimal(value).negative; }
bool BcdIsZero(const TBcd& value) { return ToDecimal(value).digits.empty(); }
int BcdIntegerDigits(const TBcd& value)
{
    Decimal d = ToDecimal(value);
    return static_cast<int>(d.digits.size()) - d.scale;
}

bool TryStrToBcd(std::string_view text, TBcd& result)
{
    Decimal d;
    if (!ParseDecimal(text, d)) return false;
    return FromDecimal(std::move(d), result);
}

TBcd StrToBcd(std::string_view text)
{
    TBcd r;
    if (!TryStrToBcd(text, r)) throw EConvertError(std::string(text) + " is not a valid BCD value");
    return r;
}

std::string BcdToStr(const TBcd& value)
{
    Decimal d = ToDecimal(value);
    if (d.digits.empty()) return "0";
    std::string s;
    if (d.negative) s.push_back('-');
    int intDigits = static_cast<int>(d.digits.size()) - d.scale;
    // Digits "5" with scale 3 give intDigits -2 and "0.005"; "1234" with scale 2 gives "12.34".
    if (intDigits <= 0) {
        s += "0.";
        s.append(static_cast<std::size_t>(-intDigits), '0');
        s += d.digits;
    } else {
        s.append(d.digits, 0, static_cast<std::size_t>(intDigits));
        if (d.scale > 0) {
            s.push_back('.');
            s.append(d.digits, static_cast<std::size_t>(intDigits));
        }
    }
    return s;
}

TBcd Int64ToBcd(std::int64_t value)
{
    TBcd r;
    // The magnitude is negated as unsigned, so the smallest int64 value gets its digits without
    // signed overflow.
    FromDecimal(Decimal{value < 0,
                        fmt::format("{}", value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                                    : static_cast<std::uint64_t>(value)),
                        0},
                r);
    return r;
}

TBcd DoubleToBcd(double value)
{
    if (!std::isfinite(value)) throw EConvertError(fmt::format("{} is not a valid BCD value", value));
    TBcd r;
    Decimal d;
    // "{}" writes the shortest text that reads back as the same double, e.g. "0.1", or "1e+20",
    // whose exponent ParseDecimal accepts.
    ParseDecimal(fmt::format("{}", value), d); // shortest round-trip form, may use an exponent
    FromDecimal(std::move(d), r);
    return r;
}

double BcdToDouble(const TBcd& value)
{
    std::string s = BcdToStr(value);
    // strtod returns the double nearest to the decimal text.
    return std::strtod(s.c_str(), nullptr);
}

std::int64_t BcdToInt64(const TBcd& value)
{
    Decimal d = ToDecimal(value);
    int intDigits = static_cast<int>(d.digits.size()) - d.scale;
    // The fraction is cut off toward zero: -12.7 gives -12, and any value below 1 in magnitude
    // gives 0.
    if (intDigits <= 0) return 0;
    std::string s = (d.negative ? "-" : "") + d.digits.substr(0, static_cast<std::size_t>(intDigits));
    std::int64_t r = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
    // from_chars fails for integer parts beyond the int64 range.
    if (ec != std::errc()) throw EConvertError(BcdToStr(value) + " is not a valid BCD value");
    return r;
}

int BcdCompare(const TBcd& a, const TBcd& b)
{
    Decimal x = ToDecimal(a), y = ToDecimal(b);
    // Zero is never negative after normalizing, so a sign difference alone decides.
    if (x.negative != y.negative) return x.negative ? -1 : 1;
    int sign = x.negative ? -1 : 1;
    int xi = static_cast<int>(x.digits.size()) - x.scale, yi = static_cast<int>(y.digits.size()) - y.scale;
    if (x.digits.empty() || y.digits.empty()) {
        // Zero is never negative, so both are non-negative here.
        if (x.digits.empty() && y.digits.empty()) return 0;
        return x.digits.empty() ? -1 : 1;
    }
    // Normalized digits have no leading zeros, so the longer integer part is the larger magnitude,
    // reversed for negatives.
    if (xi != yi) return xi < yi ? -sign : sign;
    // With no trailing fraction zeros, a shorter prefix is smaller: 12.5 ("125") against 12.51
    // ("1251").
    int c = x.digits.compare(y.digits); // same integer length: text order is value order
    return c == 0 ? 0 : (c < 0 ? -sign : sign);
}

TBcd BcdRound(const TBcd& value, int places)
{
    Decimal d = ToDecimal(value);
    if (places < 0) places = 0;
    // Nothing to drop, so the value is returned as given, without normalizing.
    if (d.scale <= places) return value;
    int cut = d.scale - places;
    std::string kept = d.digits.substr(0, d.digits.size() - static_cast<std::size_t>(cut));
    // Only the first dropped digit decides, rounding half away from zero: 2.345 to 2 places keeps
    // "234", sees '5', gives 2.35; -2.345 gives -2.35.
    bool up = d.digits[d.digits.size() - static_cast<std::size_t>(cut)] >= '5';
    if (up) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
        if (i < 0)
            kept.insert(0, "1");
        else
            ++kept[static_cast<std::size_t>(i)];
    }
    TBcd r;
    // FromDecimal normalizes, so the result's scale can end below places (10.0 has scale 0).
    FromDecimal(Decimal{d.negative, kept, places}, r);
    return r;
}

} // namespace rtl
