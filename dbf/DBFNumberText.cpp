#include "dbf/DBFNumberText.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace dbf {

namespace {

// Drops the zeros after a decimal point, and the point when nothing follows it.
std::size_t TrimFraction(const char* Text, std::size_t Length)
{
    if (!std::memchr(Text, '.', Length)) return Length;
    while (Text[Length - 1] == '0') --Length;
    if (Text[Length - 1] == '.') --Length;
    return Length;
}

} // namespace

std::size_t FormatGeneral(double Value, int Precision, char* Out)
{
    Precision = std::clamp(Precision, 1, 17);
    if (Value == 0) {
        Out[0] = '0';
        return 1;
    }
    // Rounded to Precision digits first: the exponent after rounding chooses the notation.
    char buf[NumberTextMax];
    char* end = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, Precision - 1).ptr;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', std::size_t(end - buf)));
    const char* digits = e[1] == '+' ? e + 2 : e + 1;
    int exponent = 0;
    std::from_chars(digits, end, exponent);
    if (exponent >= Precision || exponent < -5) {
        std::size_t n = TrimFraction(buf, std::size_t(e - buf));
        std::memcpy(Out, buf, n);
        Out[n++] = 'E';
        return std::size_t(std::to_chars(Out + n, Out + NumberTextMax, exponent).ptr - Out);
    }
    const int decimals = std::max(0, Precision - 1 - exponent);
    end = std::to_chars(Out, Out + NumberTextMax, Value, std::chars_format::fixed, decimals).ptr;
    std::size_t n = TrimFraction(Out, std::size_t(end - Out));
    if (n == 2 && Out[0] == '-' && Out[1] == '0') {
        Out[0] = '0';
        n = 1;
    }
    return n;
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
