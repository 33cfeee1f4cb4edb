// TBcd: the run time's packed decimal number (34 bytes): up to 64 digits, two per byte, the integer
// digits first; Precision counts the digits, the low six bits of SignSpecialPlaces the digits after the
// point, bit 7 the sign. Conversions to and from text always use "." as the decimal point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct TBcd {
    std::uint8_t Precision = 0;                   // number of digits held (0 means zero)
    std::uint8_t SignSpecialPlaces = 0;           // bit 7 negative, bit 6 special (blank), bits 0..5 places
    std::uint8_t Fraction[32] = {};               // the digits as nibbles, most significant first
    bool operator==(const TBcd&) const = default; // byte for byte; BcdCompare compares values
};
static_assert(sizeof(TBcd) == 34);

namespace rtl {

constexpr int MaxBcdDigits = 64;

int BcdScale(const TBcd& value);
bool BcdIsNegative(const TBcd& value);
bool BcdIsZero(const TBcd& value);
// Digits before the point, counted without leading zeros.
int BcdIntegerDigits(const TBcd& value);

// Parses "[-+]digits[.digits]" (blanks around it allowed; exponent forms such as "1.5E3" too).
// Fails on anything else and on more than 64 significant digits.
bool TryStrToBcd(std::string_view text, TBcd& result);
// As TryStrToBcd; raises EConvertError "<text> is not a valid BCD value" on failure.
TBcd StrToBcd(std::string_view text);
// Plain decimal text with "." ("0" for zero; no exponent; no trailing zeros after the point).
std::string BcdToStr(const TBcd& value);

TBcd Int64ToBcd(std::int64_t value);
// The double's shortest round-trip decimal form (at most 17 significant digits).
TBcd DoubleToBcd(double value);
double BcdToDouble(const TBcd& value);
// The integer part; raises EConvertError when it does not fit in 64 bits.
std::int64_t BcdToInt64(const TBcd& value);
// -1, 0 or 1.
int BcdCompare(const TBcd& a, const TBcd& b);
// The value rounded (half away from zero) to at most `places` digits after the point.
TBcd BcdRound(const TBcd& value, int places);

} // namespace rtl
