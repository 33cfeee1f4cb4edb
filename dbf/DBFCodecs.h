// Byte forms shared by the table, memo and index code: byte-order swaps, the sortable big-endian forms of
// integers, doubles and time stamps (comparing the bytes unsigned orders the values), fixed-width names,
// the bytes of a value, and the language drivers that tie a table file to a code page.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/DBFConsts.h"
#include "platform/rtl/FmtBcd.h"
#include "sqlvirtual/VirtualData.h"

namespace rtl {
class TEncoding;
}

using TDateTime = double;

std::uint16_t SwapWord(std::uint16_t v);
std::uint32_t SwapLongWord(std::uint32_t v);
std::int64_t SwapInt64(std::int64_t v);

// Little-endian reads and writes of unaligned bytes.
inline std::uint16_t ReadLE16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t ReadLE32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline void WriteLE16(unsigned char* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void WriteLE32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

using TBytes4 = std::array<unsigned char, 4>;
using TBytes8 = std::array<unsigned char, 8>;

// dBase VII integer fields: 0 is four zero bytes; -2147483648 is refused with
// "Integer value $80000000 not allowed"; any other value is big-endian with its sign bit inverted.
TBytes4 EncodeSortableInteger(std::int32_t v);
std::int32_t DecodeSortableInteger(const unsigned char* bytes);
// Integer keys: big-endian with the sign bit inverted, for every value (0 sorts between -1 and 1).
TBytes4 EncodeSortableIntegerKey(std::int32_t v);
TBytes8 EncodeSortableInt64(std::int64_t v);

TBytes8 EncodeSortableDouble(double x);
double DecodeSortableDouble(const unsigned char* bytes);

// Julian day number of 0001-01-01, the day the run time's time stamps count as day 1, minus one (Visual
// FoxPro date-times and their keys count days from it).
constexpr std::int64_t JulianDayOfTimeStampZero = 1721425;

// Milliseconds since 0001-01-01 (day 1) of a date-time, and back.
double DateTimeToMSecs(TDateTime x);
TDateTime MSecsToDateTime(double m);
TBytes8 EncodeTimestamp(TDateTime x);
TDateTime DecodeTimestamp(const unsigned char* bytes);

// The packed decimal of an integer, made from its decimal text (dBase IV numeric keys).
TBcd IntegerToBCD(std::int32_t v);

// A fixed-width name cut at its first zero byte and decoded with the encoding (UTF-8 when null).
std::string DecodeFieldName(std::string_view bytes, const rtl::TEncoding* encoding);
// The tag name of an MDX tag entry: 11 bytes (or 33 when long) from offset 4.
std::string DecodeTagName(std::string_view entry, const rtl::TEncoding* encoding, bool longName = false);

// The byte length and the bytes of a text or blob value; a wide text is encoded with the encoding
// (UTF-8 when null). Other kinds raise "Unknown ValueType %d", blobs of other forms "Unknown v_type %d".
std::int64_t ValueByteLength(const TVirtualValue& Value);
std::string ValueToBytes(const TVirtualValue& Value, const rtl::TEncoding* encoding);

// Language drivers. An id no member has gives dpDefault, except 0x57, which other writers put in tables of
// ANSI 1252: dpWesternEuropeanANSI.
TDBFCodePage LanguageDriverToCodePage(std::uint8_t id);
std::string BuildLanguageDriverName(TDBFCodePage codePage, TDBFFormat format);
// The Windows code page a dBase VII language driver name names, 0 when none: "DB" and the code page's
// number ("DB437US0"), or "DBWIN" and the suffix of an ANSI code page ("DBWINWE0", "DBWINUS0": 1252; a
// number after "DBWIN" is read as the code page too).
int ParseLanguageDriverName(std::string_view name);
// The language driver id of a dBase VII driver name: that of the first code page member whose name it is
// (ASCII case ignored), "DBWINWE0" 0x58; 0 when none.
std::uint8_t LanguageDriverNameToId(std::string_view name);
