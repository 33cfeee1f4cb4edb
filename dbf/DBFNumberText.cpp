#include "dbf/DBFNumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>

namespace dbf {

namespace {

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

} // namespace

std::size_t FormatGeneral(double Value, int Precision, char* Out)
{
    Precision = std::clamp(Precision, 1, 17);
    if (Value == 0) {
        Out[0] = '0';
        return 1;
    }
    // Rounded to Precision digits first: the exponent after rounding chooses the notation. The shortest
    // text that reads back as Value is that rounding whenever it has no more digits: up to 15 digits a
    // decimal step is wider than the double's, so the value lies nearer to it than to any other number
    // of Precision digits (not so below the normal doubles, whose steps are wider).
    char buf[NumberTextMax];
    TDecimal number;
    char* end = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific).ptr;
    Decompose(buf, end, number);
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

std::size_t NumberFieldText(double Value, int Length, char* Out)
{
    // Fewer digits until the text fits; where dropping a digit no longer shortens it (the exponent's
    // digits are what overflows), the text is cut.
    std::size_t size = 0, previous = 0;
    for (int p = std::min(Length, 15); p >= 0; --p) {
        size = FormatGeneral(Value, p, Out);
        if (int(size) <= Length) return size;
        if (size == previous) break;
        previous = size;
    }
    return std::min(size, std::size_t(std::max(Length, 0)));
}

} // namespace dbf
