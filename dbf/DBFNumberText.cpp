#include "dbf/DBFNumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace dbf {

namespace {

constexpr double PowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A number as to_chars writes it in scientific notation ("-1.2345e+01"): its sign, significant digits
// without the trailing zeros, and decimal exponent.
struct TDecimal {
    bool Negative = false;
    char Digits[24];
    int Count = 0;
    int Exponent = 0;
};

void Decompose(const char* Text, const char* End, TDecimal& Number)
{
    Number.Negative = *Text == '-';
    Number.Count = 0;
    const char* p = Text + (Number.Negative ? 1 : 0);
    for (; *p != 'e'; ++p)
        if (*p != '.') Number.Digits[Number.Count++] = *p;
    while (Number.Count > 1 && Number.Digits[Number.Count - 1] == '0') --Number.Count;
    const char* exponent = p[1] == '+' ? p + 2 : p + 1;
    std::from_chars(exponent, End, Number.Exponent);
}

// A decimal of up to 15 digits with at most 8 after the point that reads back as Value (the scaled value
// rounded to a whole number, over the same power of ten, gives Value again), as Decompose leaves it.
bool FewDecimals(double Value, TDecimal& Number)
{
    const double magnitude = std::fabs(Value);
    for (int decimals = 0; decimals <= 8; ++decimals) {
        const double whole = std::round(magnitude * PowersOfTen[decimals]);
        if (!(whole < 1e15)) return false;
        if (whole == 0 || whole / PowersOfTen[decimals] != magnitude) continue;
        char* end = std::to_chars(Number.Digits, Number.Digits + sizeof Number.Digits, std::uint64_t(whole)).ptr;
        Number.Negative = Value < 0;
        Number.Count = int(end - Number.Digits);
        Number.Exponent = Number.Count - 1 - decimals;
        while (Number.Count > 1 && Number.Digits[Number.Count - 1] == '0') --Number.Count;
        return true;
    }
    return false;
}

// The fixed-notation text of Value when it is a whole number below 10^15, or a decimal of up to 15 digits
// with at most Decimals after the point, whose text fits Length bytes and needs no exponent (its first digit
// at most 5 places after the point); else 0. FormatGeneral writes the same text at every precision from the
// digit count up: the decimal that reads back as Value is FewDecimals' (no decimal of 15 digits or fewer
// other than it reads back as the same double), and these are the values its fixed notation shows as they are.
std::size_t ShortFixedText(double Value, int Length, int Decimals, char* Out)
{
    const double magnitude = std::fabs(Value);
    char* out = Out;
    if (!(magnitude < 1e15)) return 0;
    const auto whole = std::uint64_t(magnitude);
    if (double(whole) == magnitude) {
        if (Value < 0) *out++ = '-';
        out = std::to_chars(out, out + 16, whole).ptr;
        return out - Out <= Length ? std::size_t(out - Out) : 0;
    }
    if (Decimals <= 0 || Decimals > 8) return 0;
    // Scaled, rounded to a whole number and scaled back; a value that is no such decimal comes back otherwise.
    const double scaled = magnitude * PowersOfTen[Decimals] + 0.5;
    if (!(scaled < 1e15)) return 0;
    auto number = std::uint64_t(scaled);
    if (double(number) / PowersOfTen[Decimals] != magnitude) return 0;
    int decimals = Decimals;
    while (decimals > 0 && number % 10 == 0) number /= 10, --decimals;
    // A whole number that came this way takes the general road.
    if (decimals == 0) return 0;
    const auto unit = std::uint64_t(PowersOfTen[decimals]);
    if (Value < 0) *out++ = '-';
    if (number >= unit) {
        // The digits, then the last ones moved one place on for the point.
        char* end = std::to_chars(out, out + 16, number).ptr;
        for (char* p = end; p > end - decimals; --p) *p = p[-1];
        end[-decimals] = '.';
        out = end + 1;
    } else {
        // A first digit past the fifth decimal (a scientific exponent below -5) takes the general road.
        if (number * 100000 < unit) return 0;
        *out++ = '0';
        *out++ = '.';
        for (auto place = unit / 10; number < place; place /= 10) *out++ = '0';
        out = std::to_chars(out, out + 16, number).ptr;
    }
    return out - Out <= Length ? std::size_t(out - Out) : 0;
}

} // namespace

// Digits with at most one point between them, 15 digits at most: the integer of the digits and the power of
// ten are exact doubles, so their correctly rounded quotient is the number from_chars reads.
bool ParseShortDecimal(std::string_view Text, double& Value)
{
    const bool negative = !Text.empty() && Text.front() == '-';
    if (negative) Text.remove_prefix(1);
    if (Text.empty() || Text.size() > 16 || Text.front() == '.' || Text.back() == '.') return false;
    std::uint64_t digits = 0;
    int decimals = -1;
    for (char c : Text) {
        if (c >= '0' && c <= '9') {
            digits = digits * 10 + std::uint64_t(c - '0');
            if (decimals >= 0) ++decimals;
        } else if (c == '.' && decimals < 0)
            decimals = 0;
        else
            return false;
    }
    if (Text.size() - (decimals >= 0 ? 1 : 0) > 15) return false;
    const double value = double(digits) / PowersOfTen[std::max(decimals, 0)];
    Value = negative ? -value : value;
    return true;
}

bool ParseNumber(std::string_view Text, double& Value)
{
    if (Text.empty()) return false;
    if (Text.front() == '+') Text.remove_prefix(1);
    if (Text.empty() || Text.front() == '+') return false;
    if (ParseShortDecimal(Text, Value)) return true;
    for (char c : Text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E')) return false;
    auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return ec == std::errc() && end == Text.data() + Text.size() && std::isfinite(Value);
}

std::size_t FormatGeneral(double Value, int Precision, char* Out)
{
    Precision = std::clamp(Precision, 1, 17);
    if (Value == 0) {
        Out[0] = '0';
        return 1;
    }
    // A whole number below 10^15 with no more digits than the precision is its digits, in fixed notation.
    if (std::fabs(Value) < 1e15 && Value == std::trunc(Value)) {
        const auto whole = static_cast<std::int64_t>(Value);
        char* end = std::to_chars(Out, Out + NumberTextMax, whole).ptr;
        if (end - Out - (whole < 0 ? 1 : 0) <= Precision) return std::size_t(end - Out);
    }
    // Rounded to Precision digits first: the exponent after rounding chooses the notation. Any decimal
    // that reads back as Value (one with few decimals, else the shortest text) is that rounding whenever
    // it has no more digits: up to 15 digits a decimal step is wider than the double's, so the value lies
    // nearer to it than to any other number of Precision digits (not so below the normal doubles, whose
    // steps are wider).
    char buf[NumberTextMax];
    TDecimal number;
    char* end = buf;
    if (!FewDecimals(Value, number)) {
        end = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific).ptr;
        Decompose(buf, end, number);
    }
    if (number.Count > Precision || Precision > 15 || std::fabs(Value) < std::numeric_limits<double>::min()) {
        end = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, Precision - 1).ptr;
        Decompose(buf, end, number);
    }
    char* out = Out;
    if (number.Negative) *out++ = '-';
    const int exponent = number.Exponent;
    if (exponent >= Precision || exponent < -5) {
        *out++ = number.Digits[0];
        if (number.Count > 1) {
            *out++ = '.';
            out = std::copy(number.Digits + 1, number.Digits + number.Count, out);
        }
        *out++ = 'E';
        return std::size_t(std::to_chars(out, Out + NumberTextMax, exponent).ptr - Out);
    }
    if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -exponent - 1, '0');
        out = std::copy(number.Digits, number.Digits + number.Count, out);
        return std::size_t(out - Out);
    }
    const int whole = exponent + 1;
    const int shown = std::min(whole, number.Count);
    out = std::copy(number.Digits, number.Digits + shown, out);
    out = std::fill_n(out, whole - shown, '0');
    if (number.Count > whole) {
        *out++ = '.';
        out = std::copy(number.Digits + whole, number.Digits + number.Count, out);
    }
    return std::size_t(out - Out);
}

std::string FormatGeneral(double Value, int Precision)
{
    char text[NumberTextMax];
    return std::string(text, FormatGeneral(Value, Precision, text));
}

std::size_t NumberFieldText(double Value, int Length, int Decimals, char* Out)
{
    if (const std::size_t size = ShortFixedText(Value, Length, Decimals, Out)) return size;
    return NumberFieldText(Value, Length, Out);
}

std::size_t NumberFieldText(double Value, int Length, char* Out)
{
    // Fewer digits until the text fits. Every precision is tried: one more digit dropped may shorten the text
    // even where the last one did not (a zero trimmed, "2.5E-7" then "2E-7"), and a text cut to the field
    // would be another number, or none ("2.5E-").
    for (int p = std::min(Length, 15); p >= 1; --p) {
        const std::size_t size = FormatGeneral(Value, p, Out);
        if (int(size) <= Length) return size;
    }
    // A whole part wider than the field: no text fits (callers refuse the value).
    if (std::fabs(Value) >= 1) return FormatGeneral(Value, 1, Out);
    // A value too small for even one digit and its exponent: written as the field can hold it, rounded to
    // the decimals that fit ("0.000", trimmed to "0"); no text fits when that rounding is -1 in one byte.
    const int decimals = std::clamp(Length - (Value < 0 ? 3 : 2), 0, int(NumberTextMax) - 4);
    char* end = std::to_chars(Out, Out + NumberTextMax, Value, std::chars_format::fixed, decimals).ptr;
    if (decimals > 0) {
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
    }
    if (end - Out == 2 && Out[0] == '-' && Out[1] == '0') {
        Out[0] = '0';
        end = Out + 1;
    }
    return std::size_t(end - Out);
}

} // namespace dbf
