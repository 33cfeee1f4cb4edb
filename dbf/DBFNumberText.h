// The text a number takes in a numeric (N) or floating (F) field, both ways: the general number format, with
// as many significant digits as fit the field, and the number a field's text holds. Written with
// std::to_chars (exact, correctly rounded, no locale) rather than the C library's printf, which cost a table
// insert more than the rest of the record build; read with std::from_chars, or for the common short
// decimals by one exact division.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dbf {

// A number text read without regard to the locale: an optional sign, digits, one "." and an exponent. False
// for anything else, and for a number beyond the doubles.
bool ParseNumber(std::string_view Text, double& Value);

// A decimal of at most 15 digits, an optional "-" and at most one "." between digits, read exactly (one
// division by a power of ten). False for any other text, which ParseNumber reads.
bool ParseShortDecimal(std::string_view Text, double& Value);

// Room for any text the functions below write.
inline constexpr std::size_t NumberTextMax = 48;

// Value in the general number format with Precision significant digits (1 to 17; outside, the nearer end):
// fixed notation while the decimal exponent is below the precision and not below -5, else a mantissa and
// "E" with the exponent ("1.5E20", "-2E-7"); no trailing zeros, no "-0". Writes into Out (NumberTextMax
// bytes) and returns the length.
std::size_t FormatGeneral(double Value, int Precision, char* Out);
std::string FormatGeneral(double Value, int Precision);

// The text of a finite Value in a field of Length bytes: the most significant digits (at most 15) whose
// text fits; a value too small for one digit and its exponent rounded to the decimals that fit. Writes into
// Out (NumberTextMax bytes) and returns the length: more than Length when the value cannot be written in the
// field (a whole part wider than it, or -1 in one byte).
std::size_t NumberFieldText(double Value, int Length, char* Out);

// The same text, found first by a short road for the values fields mostly get: a whole number below 10^15, or
// one that is exactly a decimal with at most Decimals (0 to 8, the field's decimal count) digits after the
// point. Any other value takes the road above; the text is the same byte for byte either way.
std::size_t NumberFieldText(double Value, int Length, int Decimals, char* Out);

} // namespace dbf
