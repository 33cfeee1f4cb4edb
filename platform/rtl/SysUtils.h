// Text and number routines of the run time: Format, number text in both directions, trimming and ASCII case.
// Texts are UTF-8 std::string; case routines touch ASCII letters only. Conversions that fail raise
// EConvertError with the run time's messages; the Try... forms return false instead.
#pragma once

#include "platform/rtl/FormatSettings.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace rtl {

// One argument of Format: an integer, a floating-point number or a text. Holds its own copy of a text,
// so a list of arguments may outlive the strings it was built from.
class FormatArg {
public:
    FormatArg(int v) : FValue(static_cast<std::int64_t>(v)), FIs32(true) {}
    FormatArg(unsigned v) : FValue(static_cast<std::uint64_t>(v)), FIs32(true) {}
    FormatArg(long v) : FValue(static_cast<std::int64_t>(v)) {}
    FormatArg(unsigned long v) : FValue(static_cast<std::uint64_t>(v)) {}
    FormatArg(long long v) : FValue(static_cast<std::int64_t>(v)) {}
    FormatArg(unsigned long long v) : FValue(static_cast<std::uint64_t>(v)) {}
    FormatArg(double v) : FValue(v) {}
    FormatArg(float v) : FValue(static_cast<double>(v)) {}
    FormatArg(char c) : FValue(std::string(1, c)) {}
    FormatArg(const char* s) : FValue(std::string(s ? s : "")) {}
    FormatArg(std::string_view s) : FValue(std::string(s)) {}
    FormatArg(const std::string& s) : FValue(s) {}
    FormatArg(std::string&& s) : FValue(std::move(s)) {}
    FormatArg(bool) = delete; // the run time's Format takes no Boolean; say which text is meant

    using Value = std::variant<std::int64_t, std::uint64_t, double, std::string>;
    const Value& Get() const { return FValue; }
    // True when the argument came from a 32-bit integer (%x of -1 gives "FFFFFFFF", not 16 F's).
    bool Is32() const { return FIs32; }

private:
    Value FValue;
    bool FIs32 = false;
};

// The run time's Format: copies `format`, replacing each format specifier by the next argument.
//   %[index:][-][width][.precision]type      ("%%" is a percent sign)
//   index      position of the argument to use (from 0); later specifiers without one take the following ones
//   -          left-justify within width (default: right-justify, padded with spaces)
//   precision  d u x: minimum digits (zero-padded); f n: decimals (default 2); e g: significant digits
//              (default 15); s: maximum characters
//   type       d (signed integer), u (unsigned), x (upper-case hexadecimal), f (fixed), n (fixed with
//              thousands separators), e (scientific), g (general, shortest), s (text)
// Texts take numbers too (written as IntToStr / FloatToStr write them); floating types take integers.
// Decimal and thousands separators come from `settings`. A bad specifier, an integer specifier given a text
// or a float, or a missing argument raise EConvertError ("Format '...' invalid or incompatible with
// argument", "No argument for format '...'").
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);
std::string Format(std::string_view format, std::initializer_list<FormatArg> args, const TFormatSettings& settings);
std::string Format(std::string_view format, std::span<const FormatArg> args,
                   const TFormatSettings& settings = DefaultFormatSettings());

// Formats a number by a mask of the run time's FormatFloat: "0" digit, "#" optional digit, "," thousands
// grouping (anywhere in the integer part), "." decimal point, text in quotes or outside the digits kept as
// it stands; up to three sections "positive;negative;zero". Rounds half away from zero on the number's
// shortest decimal form (1234.5 with "#,##0" gives "1,235"). An empty mask gives FloatToStr's text.
// Exponent masks ("0.00E+00") are not supported and raise EConvertError.
std::string FormatFloat(std::string_view mask, double value, const TFormatSettings& settings = DefaultFormatSettings());

// The shortest general decimal text of the value with at most 15 significant digits, as the run time's
// FloatToStr writes it: "1234.5", "0.1", "0.00001", "1E-6", "1.5E20", "-0.25"; "NAN", "INF", "-INF".
// Plain notation while the decimal exponent is from -5 to 14, scientific outside.
std::string FloatToStr(double value, const TFormatSettings& settings = DefaultFormatSettings());
// The same with at most `precision` (1..17) significant digits.
std::string FloatToStrG(double value, int precision, const TFormatSettings& settings = DefaultFormatSettings());

std::string IntToStr(std::int64_t value);
// Upper-case hexadecimal with at least `digits` digits, zero-padded.
std::string IntToHex(std::uint64_t value, int digits);

// Decimal text to integer: optional leading blanks (characters up to the space), an optional "+" or "-",
// then decimal digits and nothing else; the value must fit the type.
bool TryStrToInt(std::string_view text, int& value);
bool TryStrToInt64(std::string_view text, std::int64_t& value);
// As above, raising EConvertError "'<text>' is not a valid integer value".
int StrToInt(std::string_view text);
std::int64_t StrToInt64(std::string_view text);

// Decimal text to a number: blanks around it allowed, optional sign, digits with at most one decimal
// separator (settings.DecimalSeparator, no thousands separators), optional exponent "E[+-]digits".
bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings = DefaultFormatSettings());
// As above, raising EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());

// Boolean text: a word of settings.TrueBoolStrs / FalseBoolStrs (ASCII case ignored) or a number (zero is
// false, any other value true). StrToBool raises EConvertError "'<text>' is not a valid boolean value".
bool TryStrToBool(std::string_view text, bool& value, const TFormatSettings& settings = DefaultFormatSettings());
bool StrToBool(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
// The first word of TrueBoolStrs / FalseBoolStrs with `useBoolStrs`, else "-1" / "0".
std::string BoolToStr(bool value, bool useBoolStrs = false, const TFormatSettings& settings = DefaultFormatSettings());

// Remove the characters up to the space (blanks and control characters) at both ends / at the start / end.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// ASCII-only case changes; other bytes (UTF-8 sequences included) are kept.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Unicode case changes, one code point to one code point (the simple mappings: "ção" gives "ÇÃO", "ß" stays
// "ß"), as the platform's ANSI case routines do. Bytes that are not valid UTF-8 are kept as they are.
std::string AnsiUpperCase(std::string_view text);
std::string AnsiLowerCase(std::string_view text);
// ASCII case-insensitive comparison: <0, 0, >0 as the upper-cased texts compare byte by byte.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);

// Every occurrence of `from` replaced by `to`, case-sensitive, scanning left to right; an empty `from`
// leaves the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

} // namespace rtl
