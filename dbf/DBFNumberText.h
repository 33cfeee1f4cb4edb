// The text a number takes in a numeric (N) or floating (F) field: the general number format, with as many
// significant digits as fit the field. Written with std::to_chars (exact, correctly rounded, no locale)
// rather than the C library's printf, which cost a table insert more than the rest of the record build.
#pragma once

#include <cstddef>
#include <string>

namespace dbf {

// Room for any text the functions below write.
inline constexpr std::size_t NumberTextMax = 48;

// Value in the general number format with Precision significant digits (1 to 17; outside, the nearer end):
// fixed notation while the decimal exponent is below the precision and not below -5, else a mantissa and
// "E" with the exponent ("1.5E20", "-2E-7"); no trailing zeros, no "-0". Writes into Out (NumberTextMax
// bytes) and returns the length.
std::size_t FormatGeneral(double Value, int Precision, char* Out);
std::string FormatGeneral(double Value, int Precision);

// The text of a finite Value in a field of Length bytes: the most significant digits (at most 15) whose
// text fits; cut to Length where no precision fits. Writes into Out (NumberTextMax bytes) and returns the
// length, at most Length.
std::size_t NumberFieldText(double Value, int Length, char* Out);

} // namespace dbf
