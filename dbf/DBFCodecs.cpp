/*
 * Converts values to and from the byte forms that dBase and FoxPro tables, memos and indexes
 * store, and maps language drivers to code pages. The sortable encoders write big-endian bytes
 * with the sign handled so that comparing the bytes unsigned gives numeric order. Their decoders
 * reverse this and read all-zero bytes as 0, the empty form. Time stamps go through a millisecond
 * count taken from 0001-01-01. Value bytes are chosen by value kind, and driver names are built
 * from a code page, parsed back to a code page, or matched against every member's built name.
 */
#include "dbf/DBFCodecs.h"

#include "platform/rtl/SysUtils.h"

#include <cmath>
#include <cstring>

#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"

#include <fmt/format.h>

namespace {

constexpr double MSecsPerDay = 86400000.0;
constexpr double DateDelta = 693594.0; // days from 0001-01-01 (day 1) to 1899-12-30

template <std::size_t N>
std::array<unsigned char, N> BigEndian(std::uint64_t v)
{
    std::array<unsigned char, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
    return out;
}

// Inverse of BigEndian for the same width n.
std::uint64_t FromBigEndian(const unsigned char* p, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool AllZero(const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

} // namespace

std::uint16_t SwapWord(std::uint16_t v) { return std::uint16_t((v >> 8) | (v << 8)); }

std::uint32_t SwapLongWord(std::uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

std::int64_t SwapInt64(std::int64_t v)
{
    std::uint64_t u = static_cast<std::uint64_t>(v), r = 0;
    // Takes u's lowest byte first into r, so that byte ends up highest.
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((u >> (8 * i)) & 0xFF);
    return static_cast<std::int64_t>(r);
}

TBytes4 EncodeSortableInteger(std::int32_t v)
{
    // Zero is stored as four zero bytes, the empty form that DecodeSortableInteger maps back to 0.
    if (v == 0) return {};
    // Flipping the sign bit of 0x80000000 gives 00 00 00 00, which would decode as 0.
    if (v == INT32_MIN) throw Exception("Integer value $80000000 not allowed");
    // 1 gives 80 00 00 01 and -1 gives 7F FF FF FF, so -1 sorts first as unsigned bytes.
    return BigEndian<4>(static_cast<std::uint32_t>(v) ^ 0x80000000u);
}

std::int32_t DecodeSortableInteger(const unsigned char* bytes)
{
    if (AllZero(bytes, 4)) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(FromBigEndian(bytes, 4)) ^ 0x80000000u);
}

TBytes4 EncodeSortableIntegerKey(std::int32_t v) { return BigEndian<4>(static_cast<std::uint32_t>(v) ^ 0x80000000u); }

TBytes8 EncodeSortableInt64(std::int64_t v)
{
    return BigEndian<8>(static_cast<std::uint64_t>(v) ^ 0x8000000000000000ull);
}

TBytes8 EncodeSortableDouble(double x)
{
    std::uint64_t bits;
    if (x == 0) x = 0.0; // -0 sorts with 0, not below every other value
    // Setting the sign bit (via -x) puts every non-negative value above every negative one, and a
    // larger magnitude gives larger bits: 1.0 gives BF F0 00 ... and 0.0 gives 80 00 ....
    if (x >= 0) {
        double negated = -x;
        std::memcpy(&bits, &negated, 8);
    } else {
        std::memcpy(&bits, &x, 8);
        // Inverting every bit reverses the order of negatives, so -2.0 sorts below -1.0: -1.0
        // gives 40 0F FF ....
        bits = ~bits;
    }
    return BigEndian<8>(bits);
}

double DecodeSortableDouble(const unsigned char* bytes)
{
    // All-zero bytes are taken as the empty value.
    if (AllZero(bytes, 8)) return 0.0;
    std::uint64_t bits = FromBigEndian(bytes, 8);
    // A set top bit marks a non-negative value, which was stored with its sign bit set; anything
    // else was fully inverted.
    if (bits & 0x8000000000000000ull)
        bits &= ~0x8000000000000000ull;
    else
        bits = ~bits;
    double x;
    std::memcpy(&x, &bits, 8);
    return x;
}

double DateTimeToMSecs(TDateTime x)
{
    // Days truncate toward zero, and the fraction's magnitude becomes the time of day. For
    // example, -1.25 gives days -1 and 21600000 ms, so the result is 693593 * 86400000 + 21600000.
    double days = std::trunc(x);
    double ms = std::round(std::fabs(x - days) * MSecsPerDay); // half away from zero
    return (days + DateDelta) * MSecsPerDay + ms;
}

TDateTime MSecsToDateTime(double m)
{
    // Floor keeps ms within [0, 86400000); the example above gives days 693593, result -1, then
    // -1.25.
    double days = std::floor(m / MSecsPerDay);
    double ms = m - days * MSecsPerDay;
    double result = days - DateDelta;
    // Before 1899-12-30 the fraction counts away from zero, so that a round trip keeps the value.
    return result < 0 ? result - ms / MSecsPerDay : result + ms / MSecsPerDay;
}

TBytes8 EncodeTimestamp(TDateTime x)
{
    // A zero date-time is stored as all-zero bytes.
    if (x == 0) return {};
    double m = DateTimeToMSecs(x);
    std::uint64_t bits;
    // The big-endian raw bits of the millisecond count as a double.
    std::memcpy(&bits, &m, 8);
    return BigEndian<8>(bits);
}

TDateTime DecodeTimestamp(const unsigned char* bytes)
{
    if (AllZero(bytes, 8)) return 0;
    std::uint64_t bits = FromBigEndian(bytes, 8);
    double m;
    std::memcpy(&m, &bits, 8);
    // Non-finite counts, or counts above 1e17 ms in magnitude, are read as empty.
    if (!std::isfinite(m) || std::fabs(m) > 1e17) return 0;
    // Fractional milliseconds are dropped, and a count that truncates to 0 is empty.
    m = std::trunc(m);
    if (m == 0) return 0;
    return MSecsToDateTime(m);
}

// Built from decimal text: -42 becomes "-42" and then packed.
TBcd IntegerToBCD(std::int32_t v) { return rtl::StrToBcd(std::to_string(v)); }

std::string DecodeFieldName(std::string_view bytes, const rtl::TEncoding* encoding)
{
    auto zero = bytes.find('\0');
    // Without a zero byte the whole view is the name.
    if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);
    return encoding ? encoding->Decode(bytes) : std::string(bytes);
}

std::string DecodeTagName(std::string_view entry, const rtl::TEncoding* encoding, bool longName)
{
    std::size_t width = longName ? 33 : 11;
    // Entries of 4 bytes or fewer have no name; substr clamps the width, so a 10-byte entry yields
    // 6 name bytes.
    if (entry.size() <= 4) return {};
    return DecodeFieldName(entry.substr(4, width), encoding);
}

namespace {

const std::string* VariantText(const TVirtualValue& Value) { return Value.Value.TextPtr(); }

// Text held in the variant wins over the kind's own field; wide text is converted from UTF-16 to
// UTF-8.
std::string ValueText(const TVirtualValue& Value)
{
    if (const auto* text = VariantText(Value)) return *text;
    if (Value.ValueKind == vkWideText) return rtl::Utf16ToUtf8(Value.WideValue);
    if (Value.ValueKind == vkAnsiText) return Value.AnsiValue;
    return Value.Value.AsString();
}

} // namespace

std::int64_t ValueByteLength(const TVirtualValue& Value)
{
    switch (Value.ValueKind) {
    case vkVariantText:
    case vkAnsiText:
    // The UTF-8 length of ValueText, which can differ from the length ValueToBytes returns once
    // wide text is encoded or ANSI text chooses AnsiValue.
    case vkWideText: return std::int64_t(ValueText(Value).size());
    case vkBlob:
        // A null blob has length 0.
        if (Value.Value.IsBlob()) return Value.Value.AsBlob() ? std::int64_t(Value.Value.AsBlob()->Size()) : 0;
        if (const auto* bytes = Value.Value.BytesPtr()) return std::int64_t(bytes->size());
        throw Exception(fmt::format("Unknown v_type {}", Value.Value.VarType()));
    default: throw Exception(fmt::format("Unknown ValueType {}", Value.ValueKind));
    }
}

std::string ValueToBytes(const TVirtualValue& Value, const rtl::TEncoding* encoding)
{
    switch (Value.ValueKind) {
    case vkVariantText: return ValueText(Value);
    // AnsiValue is used unless it is empty and the variant holds text.
    case vkAnsiText: return Value.AnsiValue.empty() && VariantText(Value) ? *VariantText(Value) : Value.AnsiValue;
    case vkWideText: {
        std::string text = ValueText(Value);
        return encoding ? encoding->Encode(text) : text;
    }
    case vkBlob:
        if (Value.Value.IsBlob())
            return Value.Value.AsBlob() ? std::string(Value.Value.AsBlob()->View()) : std::string();
        if (const auto* bytes = Value.Value.BytesPtr()) return std::string(bytes->begin(), bytes->end());
        throw Exception(fmt::format("Unknown v_type {}", Value.Value.VarType()));
    default: throw Exception(fmt::format("Unknown ValueType {}", Value.ValueKind));
    }
}

TDBFCodePage LanguageDriverToCodePage(std::uint8_t id)
{
    // Several ids share a member: 0x03, 0x57 and 0x58 give dpWesternEuropeanANSI, and 0x6A and
    // 0x86 give dpGreekDOS.
    switch (id) {
    case 0x01: return dpUnitedStatesOEM;
    case 0x02: return dpWesternEuropeanDOS;
    case 0x03: return dpWesternEuropeanANSI;
    case 0x57: return dpWesternEuropeanANSI;
    case 0x04: return dpStandartMacintosh;
    case 0x08: return dpDanishDOS;
    case 0x09: return dpDutchDOS;
    case 0x0A: return dpDutchDOSInternational;
    case 0x0B: return dpFinnishDOS;
    case 0x0D: return dpFrenchDOS;
    case 0x0E: return dpFrenchDOSInternational;
    case 0x0F: return dpGermanDOS;
    case 0x10: return dpGermanDOSInternational;
    case 0x11: return dpItalianDOS;
    case 0x12: return dpItalianDOSInternational;
    case 0x13: return dpJapaneseShiftJIS;
    case 0x14: return dpSpanishDOSInternational;
    case 0x15: return dpSwedishDOS;
    case 0x16: return dpSwedishDOSInternational;
    case 0x17: return dpNorwegianDOS;
    case 0x18: return dpSpanishDOS;
    case 0x19: return dpEnglishDOSGreatBritain;
    case 0x1A: return dpEnglishDOSGreatBritainInt;
    case 0x1B: return dpEnglishDOSUnitedStates;
    case 0x1C: return dpFrenchDOSCanada;
    case 0x1D: return dpFrenchDOSCanadaInt;
    case 0x1F: return dpCzechDOS;
    case 0x22: return dpHungarianDOS;
    case 0x23: return dpPolishDOS;
    case 0x24: return dpPortugueseDOS;
    case 0x25: return dpPortugueseDOSInternational;
    case 0x26: return dpRussianDOS;
    case 0x37: return dpEnglishDOSUnitedStatesInt;
    case 0x40: return dpRomanianDOS;
    case 0x4D: return dpChineseGBK;
    case 0x4E: return dpKoreanANSI;
    case 0x4F: return dpChineseBig5;
    case 0x50: return dpThaiANSI;
    case 0x58: return dpWesternEuropeanANSI;
    case 0x59: return dpSpanishANSI;
    case 0x64: return dpCentralEuropeanDOS;
    case 0x65: return dpCyrillicDOS;
    case 0x66: return dpNordicDOS;
    case 0x67: return dpIcelandicDOS;
    case 0x68: return dpKamenickyCzechDOS;
    case 0x69: return dpMazoviaPolishDOS;
    case 0x6A: return dpGreekDOS;
    case 0x6B: return dpTurkishDOS;
    case 0x6C: return dpFrenchCanadianDOS;
    case 0x78: return dpChineseTraditional;
    case 0x79: return dpKorean;
    case 0x7A: return dpChineseSimplified;
    case 0x7B: return dpJapanese;
    case 0x7C: return dpThai;
    case 0x7D: return dpHebrewANSI;
    case 0x7E: return dpArabicANSI;
    case 0x86: return dpGreekDOS;
    case 0x87: return dpSlovenianDOS;
    case 0x88: return dpTurkishOEM;
    case 0x96: return dpRussianMacintosh;
    case 0x97: return dpEasternEuropianMacintosh;
    case 0x98: return dpGreekMacintosh;
    case 0xC8: return dpCentralEuropeanANSI;
    case 0xC9: return dpCyrillicANSI;
    case 0xCA: return dpTurkishANSI;
    case 0xCB: return dpGreekANSI;
    case 0xCC: return dpBalticANSI;
    default: return dpDefault;
    }
}

std::string BuildLanguageDriverName(TDBFCodePage codePage, TDBFFormat format)
{
    if (codePage == dpDefault) return "DBWINUS0";
    int cp = WindowsCodePage(codePage);
    std::string suffix = LanguageDriverSuffix(codePage);
    // ANSI pages 1250 to 1257 are named "WIN" plus suffix, e.g. "DBWINWE0"; other pages use their
    // number, e.g. "DB437US0", and FoxPro formats put "FOX" and the suffix first.
    std::string w = (cp >= 1250 && cp <= 1257) ? std::string("WIN") : std::to_string(cp);
    std::string name = (format == dfFoxPro2 || format == dfVisualFoxPro) ? "FOX" + suffix + w : "DB" + w + suffix;
    return name.empty() ? "DBWINUS0" : name;
}

int ParseLanguageDriverName(std::string_view name)
{
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
    // Shorter than "DB" plus one character means no driver.
    if (name.size() < 3) return 0;
    if (upper(name[0]) != 'D' || upper(name[1]) != 'B') return 0;
    std::string_view rest = name.substr(2);
    if (rest.size() >= 3 && upper(rest[0]) == 'W' && upper(rest[1]) == 'I' && upper(rest[2]) == 'N') {
        rest = rest.substr(3);
        // At most 9 characters, so a 9-digit number still fits in an int.
        if (rest.empty() || rest.size() > 9) return 0;
        if (rest.front() < '0' || rest.front() > '9') {
            // An ANSI driver named by its suffix; dBase's US driver has none of the members' suffixes.
            std::string suffix;
            for (char c : rest) suffix += upper(c);
            if (suffix == "US0") return 1252;
            // The first ANSI member whose suffix matches, compared in upper case.
            for (int m = 0; m <= int(dpUTF8); ++m) {
                const auto member = static_cast<TDBFCodePage>(m);
                const int cp = WindowsCodePage(member);
                const char* known = LanguageDriverSuffix(member);
                if (cp >= 1250 && cp <= 1257 && known && suffix == known) return cp;
            }
            return 0;
        }
        // Only digits may follow: "DBWIN1252" gives 1252, and "DBWIN12X" gives 0.
        int value = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + (c - '0');
        }
        return value;
    }
    // Up to 9 leading digits after "DB", with the rest ignored: "DB437US0" gives 437, and "DBX"
    // gives 0.
    int value = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9')
        value = value * 10 + (rest[digits++] - '0');
    return value;
}

std::uint8_t LanguageDriverNameToId(std::string_view name)
{
    // Builds every member's dBase VII name on each call and compares it without regard to ASCII
    // case, so the cost grows with the number of members.
    for (int m = 1; m <= int(dpUTF8); ++m) {
        const auto member = static_cast<TDBFCodePage>(m);
        if (rtl::SameText(BuildLanguageDriverName(member, dfdBaseVII), name)) return LanguageDriverId(member);
    }
    return 0;
}
