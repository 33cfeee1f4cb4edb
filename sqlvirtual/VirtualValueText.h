// Small value and text helpers of the virtual-table layer: building and reading variants, term
// texts, and number and date text conversions that never depend on the C locale.
#pragma once

#include "platform/rtl/Variant.h"
#include "sqlvirtual/VirtualData.h"

#include <cstdint>
#include <string>

namespace vvtext {

rtl::Variant VNull();
rtl::Variant VInt64(int64_t v);
rtl::Variant VDouble(double v);
rtl::Variant VText(const std::string& v);
rtl::Variant VBool(bool v);
rtl::Variant VDate(double v);
rtl::Variant VBytesFromText(const std::string& v);
rtl::Variant VBlob(const void* data, size_t size);

bool VIsEmpty(const rtl::Variant& v);
bool VIsNull(const rtl::Variant& v);
bool VIsBlob(const rtl::Variant& v);
bool VIsBCD(const rtl::Variant& v);
// The variant as text (numbers in SQLite's own form; empty for Empty and Null).
std::string VAsText(const rtl::Variant& v);
// Integer value of an integer, Boolean or whole-number variant.
bool VTryInt64(const rtl::Variant& v, int64_t& out);
// Numeric value of a number, date or numeric-text variant.
bool VTryDouble(const rtl::Variant& v, double& out);
// The bytes of a blob, byte-array or text variant.
std::string VAsBytes(const rtl::Variant& v);

// The text of a term value of kind 3, 4 or 5.
std::string TermText(const TVirtualValue& value);
// The bytes of a blob variant read as text.
std::string BlobText(const rtl::Variant& v);
// A double as SQLite writes a REAL as text (15 significant digits, "." always).
std::string RealToText(double v);
// Whole text an integer (optional sign, digits, surrounding blanks allowed).
bool TryTextToInt64(const std::string& text, int64_t& out);
// Whole text a number ("." or the process decimal separator).
bool TryTextToDouble(const std::string& text, double& out);
// A number (not 0 is true) or one of the true and false words, case-insensitive.
bool TryTextToBool(const std::string& text, bool& out);
// The variant as a double; EVariantTypeCastError when it holds no number.
double VariantToDoubleOrCastError(const rtl::Variant& v);

// Date/time text for SQLite: yyyy-mm-dd, hh:nn:ss[.fff], yyyy-mm-dd hh:nn:ss[.fff].
std::string DateTimeToSQLiteText(uint16_t dataType, int fractionDigits, const rtl::Variant& value);

// Date/time terms. A date/time column (data types 21 to 24) hands SQLite the text DateTimeToSQLiteText
// makes of its value with the column's fraction digits, and SQLite compares a term with that text: these
// two give a data source the same answers without losing the term's milliseconds.
//
// The value a term text stands for when it is written exactly as the column writes that value (then
// comparing values orders it as SQLite orders the texts); false for any other text: another form, more
// digits than the column shows, or no date at all. Such a text has a place only among texts.
bool DateTimeTermValue(uint16_t dataType, int fractionDigits, const std::string& text, double& value);
// Order of a column value against a term as SQLite orders the column's text against the term: -1, 0, 1,
// -2 for a term that is neither a number, a date nor a text. A date or number term compares by instant at
// the column's precision; a text that SQLite's numeric affinity turns into a number is below every text;
// any other text compares byte for byte with the column's text; a blob is above it.
int CompareDateTimeWithTerm(uint16_t dataType, int fractionDigits, double column, const rtl::Variant& term);

} // namespace vvtext
