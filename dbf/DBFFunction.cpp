/*
 * Holds the dBase function table and runs its functions. BuildFunctions fills the list of
 * overloads once, in registration order. FindDBFFunction picks the first overload whose name,
 * argument count and last argument's kind fit the call. CallDBFFunction applies the overload's
 * NullRule, checks the fit again and switches on the numeric Code in Run. Functions that count
 * characters go through RunInCodePage when the letter-case object has an encoding. TryConvertValue
 * and ParseDateValue turn values into dates, numbers and texts for the date functions.
 */
#include "dbf/DBFFunction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dbf/DBFCollation.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/SqlTimSt.h"
#include "platform/rtl/SysUtils.h"

namespace {

using rtl::Variant;
using Args = std::vector<Variant>;

const TFormatSettings& Invariant()
{
    // A function-local static, so the settings are built once, on the first call, and every later
    // call shares them.
    static const TFormatSettings settings = rtl::InvariantFormatSettings();
    return settings;
}

[[noreturn]] void InvalidArguments(const TDBFFunctionInfo& f)
{
    throw Exception(fmt::format("Invalid arguments for function {}", f.Name));
}

// Null or Empty fits every kind, so whether a null gives a result is decided later by NullRule. A
// non-null value never fits atBoolean.
bool Fits(const Variant& v, TDBFArgumentType kind)
{
    if (v.IsEmptyOrNull()) return true;
    switch (kind) {
    case atString: return v.IsText();
    case atOrdinal: return v.IsOrdinal();
    case atNumeric: return v.IsNumeric();
    case atBoolean: return false;
    case atDate: return IsDateValue(v) || CanBeDateValue(v);
    case atAny: return v.IsText() || v.IsNumeric() || IsDateValue(v) || CanBeDateValue(v);
    }
    return false;
}

// Only the last argument decides whether an overload fits.
bool ArgumentsFit(const TDBFFunctionInfo& f, const Args& args)
{
    // A zero-argument overload fits without looking at the arguments at all, because
    // FindDBFFunction has already compared the counts.
    if (f.ArgCount == 0) return true;
    if (int(args.size()) != f.ArgCount) return false;
    return Fits(args.back(), f.ArgTypes.back());
}

// Zero or a negative length gives 0, so SPACE(-3) is an empty text. Anything above
// MaxDBFResultLength raises before any memory is reserved.
std::size_t CheckedLength(const TDBFFunctionInfo& f, std::int64_t n)
{
    if (n < 1) return 0;
    if (std::uint64_t(n) > MaxDBFResultLength) InvalidArguments(f);
    return std::size_t(n);
}

std::int64_t CheckedInt64(const TDBFFunctionInfo& f, double x)
{
    // The bounds sit just inside the int64 range (about ±9.22e18), so the cast below is always
    // defined. NaN and infinities are rejected too.
    if (!std::isfinite(x) || x < -9.2e18 || x > 9.2e18) InvalidArguments(f);
    return static_cast<std::int64_t>(x);
}

std::int32_t CheckedInt32(const TDBFFunctionInfo& f, double x)
{
    if (!std::isfinite(x) || x < double(INT32_MIN) || x > double(INT32_MAX)) InvalidArguments(f);
    return static_cast<std::int32_t>(x);
}

// Bytes below 33 are the control characters and the space. UTF-8 lead and continuation bytes are
// 0x80 or above, so they are never trimmed.
std::string_view TrimLeftBelow33(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
    return s;
}

std::string_view TrimBelow33(std::string_view s)
{
    s = TrimLeftBelow33(s);
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
    return s;
}

std::string DateDigits(TDateTime d, bool dashes)
{
    int y, m, day;
    rtl::DecodeDate(d, y, m, day);
    // With dashes the text is YYYY-MM-DD, without them YYYYMMDD. Year, month and day are
    // zero-padded to 4, 2 and 2 digits.
    return dashes ? fmt::format("{:04d}-{:02d}-{:02d}", y, m, day) : fmt::format("{:04d}{:02d}{:02d}", y, m, day);
}

// 1-based position of sub in s at or after start (1-based); 0 when none or sub is empty.
std::int64_t Position(std::string_view sub, std::string_view s, std::int64_t start)
{
    // A start past the end of s gives 0 instead of calling find. For example, Position("b", "abc",
    // 2) finds offset 1 and returns 2.
    if (sub.empty() || start < 1 || std::uint64_t(start) > s.size()) return 0;
    auto p = s.find(sub, std::size_t(start - 1));
    return p == std::string_view::npos ? 0 : std::int64_t(p) + 1;
}

std::string FixedText(double x, int decimals)
{
    // Capping at 30 decimals keeps the largest double, about 309 integer digits plus sign, point
    // and decimals, inside the 400-byte buffer. A failed or truncated snprintf falls back to
    // FloatToStr.
    decimals = std::clamp(decimals, 0, 30);
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    if (n < 0 || n >= int(sizeof buf)) return rtl::FloatToStr(x, Invariant());
    return std::string(buf, std::size_t(n));
}

Variant Str(const TDBFFunctionInfo& f, const Args& a)
{
    // Defaults follow STR(x): width 10, no decimals, space padding. A width outside 1..20 resets
    // to 10, and negative decimals become 0.
    int width = 10, decimals = 0;
    char pad = ' ';
    if (a.size() > 1) {
        width = a[1].AsInteger();
        if (width < 1 || width > 20) width = 10;
    }
    if (a.size() > 2) decimals = std::max(0, a[2].AsInteger());
    if (a.size() > 3) {
        std::string p = a[3].AsString();
        if (!p.empty()) pad = p[0];
    }
    std::string text;
    bool separatorCounted = false;
    const Variant& x = a[0];
    // Ordinal values skip the floating-point paths, so large integers print all their digits.
    if (x.IsOrdinal())
        text = std::to_string(x.AsInt64());
    else if (decimals > 0) {
        double value = x.AsFloat();
        if (!std::isfinite(value)) InvalidArguments(f);
        std::string t = rtl::FloatToStr(value, Invariant());
        auto dot = t.find('.');
        // p is the count of characters up to and including the separator. For STR(3.14159, 6, 2):
        // t is "3.14159", p is 2 and own is 5, so count is 5. Since 2+5 > 6, count shrinks to 4
        // and FixedText gives "3.1416".
        int p = dot == std::string::npos ? 0 : int(dot) + 1;
        // A whole number has no decimals of its own (its text has no separator).
        int own = p == 0 ? 0 : int(t.size()) - p;
        int count = std::max(decimals, own);
        if (p + count > width) count = std::max(0, width - p);
        text = FixedText(value, count);
        separatorCounted = true;
    } else {
        double value = x.AsFloat();
        if (!std::isfinite(value) || std::fabs(value) > 1e300) InvalidArguments(f);
        // nearbyint rounds in the current rounding mode before printing, so FixedText never rounds
        // again. The -0 that a small negative value rounds to is shown as 0.
        text = FixedText(std::nearbyint(value), 0);
        if (text == "-0") text = "0";
    }
    // A too-wide integer text becomes stars, as in STR(123456, 3) giving "***". Texts built on the
    // decimals path are never replaced by stars.
    if (int(text.size()) > width && !separatorCounted) return Variant(std::string(std::size_t(width), '*'));
    if (int(text.size()) < width) text.insert(0, std::size_t(width) - text.size(), pad);
    return Variant(std::move(text));
}

// side < 0 pads on the left, side > 0 on the right, and 0 centres the text. A text already at or
// over length n comes back unchanged, not cut.
Variant Pad(const TDBFFunctionInfo& f, const Args& a, int side)
{
    std::string s = a[0].AsString();
    std::size_t n = CheckedLength(f, a[1].AsInt64());
    char pad = ' ';
    if (a.size() > 2) {
        std::string c = a[2].AsString();
        if (!c.empty()) pad = c[0];
    }
    if (s.size() >= n) return Variant(std::move(s));
    std::size_t missing = n - s.size();
    if (side < 0) return Variant(std::string(missing, pad) + s);
    if (side > 0) return Variant(s + std::string(missing, pad));
    // When the missing count is odd, the extra pad goes on the right. PADC("ab", 5) has 3 missing
    // and k = 1, giving " ab " and then " ab  ".
    std::size_t k = missing / 2;
    std::string out = std::string(k, pad) + s + std::string(k, pad);
    if (out.size() < n) out += pad;
    return Variant(std::move(out));
}

// Accepts "true" or "false" in any ASCII case, or any number, where nonzero is true. "0.0" gives
// false. Any other text returns false and leaves result untouched.
bool TextToBoolean(std::string_view s, bool& result)
{
    s = TrimBelow33(s);
    if (rtl::SameText(s, "true")) {
        result = true;
        return true;
    }
    if (rtl::SameText(s, "false")) {
        result = false;
        return true;
    }
    double d;
    if (rtl::TryStrToFloat(s, d, Invariant())) {
        result = d != 0;
        return true;
    }
    return false;
}

// Reads a[i] without bounds checks. CallDBFFunction has already checked through ArgumentsFit that
// a has the overload's registered count. Leaving r untouched means the call gives no value.
void Run(const TDBFFunctionInfo& f, const Args& a, Variant& r, const dbf::TLetterCase& letters)
{
    const std::size_t n = a.size();
    switch (f.Code) {
    case 1014: { // VAL
        std::string s = a[0].AsString();
        int i;
        double d;
        // An integer text gives an int32, any other number text gives a double, and anything else
        // gives no value. So "12" gives 12, "1.5" gives 1.5 and "abc" gives Null.
        if (rtl::TryStrToInt(s, i))
            r = Variant(std::int32_t(i));
        else if (rtl::TryStrToFloat(s, d, Invariant()))
            r = Variant(d);
        return;
    }
    case 1000: r = Variant(std::fabs(a[0].AsFloat())); return;
    case 1004: r = Variant(CheckedInt32(f, std::floor(a[0].AsFloat()))); return;
    case 1024: r = Variant(CheckedInt32(f, std::ceil(a[0].AsFloat()))); return;
    case 1009: { // ROUND, halves to even
        double x = a[0].AsFloat();
        if (n == 1) {
            r = Variant(CheckedInt64(f, std::nearbyint(x)));
            return;
        }
        int digits = a[1].AsInteger();
        if (digits < -37 || digits > 37 || !std::isfinite(x)) InvalidArguments(f);
        // A negative digits value rounds to tens, hundreds and so on. ROUND(1234.5, -2) scales to
        // 12.345, rounds to 12 and gives 1200. The ±37 limit keeps pow inside the double range.
        double scale = std::pow(10.0, std::abs(digits));
        r = Variant(digits >= 0 ? std::nearbyint(x * scale) / scale : std::nearbyint(x / scale) * scale);
        return;
    }
    case 1003: r = Variant(CheckedInt64(f, std::trunc(a[0].AsFloat()))); return;
    case 1025: r = Variant(std::sqrt(a[0].AsFloat())); return;
    case 1026: r = Variant(std::log(a[0].AsFloat())); return;
    case 1027: r = Variant(std::log10(a[0].AsFloat())); return;
    case 1010: r = Str(f, a); return;
    // Only the low 8 bits are kept, so CHR(321) gives the same byte as CHR(65).
    case 1002: r = Variant(std::string(1, char(a[0].AsInt64() & 0xFF))); return;
    case 1028: {
        std::string s = a[0].AsString();
        // The first byte as unsigned. An empty text gives 0.
        r = Variant(std::uint8_t(s.empty() ? 0 : static_cast<unsigned char>(s[0])));
        return;
    }
    case 1007: r = Variant(std::string(TrimLeftBelow33(a[0].AsString()))); return;
    // TRIM and ALLTRIM share this case, so both strip low bytes from both ends.
    case 1012:
    case 1001: r = Variant(std::string(TrimBelow33(a[0].AsString()))); return;
    case 1016: r = Variant(std::int64_t(a[0].AsString().size())); return;
    case 1006: r = Variant(letters.Lower(a[0].AsString())); return;
    case 1013: r = Variant(letters.Upper(a[0].AsString())); return;
    case 1029: r = Variant(letters.Proper(a[0].AsString())); return;
    case 1030:
    case 1031: { // ISUPPER, ISLOWER: the first character equals its upper-case (lower-case) form
        const std::int32_t c = dbf::TLetterCase::FirstCharacter(a[0].AsString());
        if (c < 0) {
            r = Variant(c == -2); // a byte that is no character has no case
            return;
        }
        const char32_t ch = char32_t(c);
        r = Variant(f.Code == 1030 ? letters.Upper(ch) == ch : letters.Lower(ch) == ch);
        return;
    }
    case 1032: {
        std::string s = a[0].AsString();
        r = Variant(!s.empty() && s[0] >= '0' && s[0] <= '9');
        return;
    }
    case 1033: { // ISALPHA
        const std::int32_t c = dbf::TLetterCase::FirstCharacter(a[0].AsString());
        r = Variant(c >= 0 && letters.IsLetter(char32_t(c)));
        return;
    }
    case 1005:
    case 1008: { // LEFT, RIGHT
        std::string s = a[0].AsString();
        std::int64_t count = a[1].AsInt64();
        // A count below 1 gives an empty text, and a count at or past the length gives the whole
        // text. RIGHT("abcde", 2) gives "de".
        if (count < 1)
            r = Variant(std::string());
        else if (std::uint64_t(count) >= s.size())
            r = Variant(std::move(s));
        else
            r = Variant(f.Code == 1005 ? s.substr(0, std::size_t(count)) : s.substr(s.size() - std::size_t(count)));
        return;
    }
    case 1011: { // SUBSTR
        std::string s = a[0].AsString();
        // A start below 1 counts as 1. Without a third argument the rest of the text is taken.
        // SUBSTR("abcdef", 3, 2) gives "cd".
        std::int64_t start = std::max<std::int64_t>(1, a[1].AsInt64());
        if (std::uint64_t(start) > s.size()) {
            r = Variant(std::string());
            return;
        }
        std::int64_t count = n > 2 ? a[2].AsInt64() : std::int64_t(s.size()) - start + 1;
        if (count < 1) {
            r = Variant(std::string());
            return;
        }
        r = Variant(s.substr(std::size_t(start - 1),
                             std::size_t(std::min<std::int64_t>(count, std::int64_t(s.size())))));
        return;
    }
    case 1034: r = Pad(f, a, -1); return;
    case 1035: r = Pad(f, a, 1); return;
    case 1036: r = Pad(f, a, 0); return;
    case 1015: { // AT
        std::string sub = a[0].AsString(), s = a[1].AsString();
        std::int64_t from = a[2].AsInt64();
        // AT is registered only with three arguments. A start of 1 or less searches from the first
        // byte.
        r = Variant(Position(sub, s, from <= 1 ? 1 : from));
        return;
    }
    // Returns the chosen argument itself, so a Null second or third argument passes through. A
    // Null condition never gets here, because NullRule 0 stops it.
    case 1017: r = a[0].AsBoolean() ? a[1] : a[2]; return;
    // fmin and fmax return the other operand when one is NaN.
    case 1018: r = Variant(std::fmin(a[0].AsFloat(), a[1].AsFloat())); return;
    case 1019: r = Variant(std::fmax(a[0].AsFloat(), a[1].AsFloat())); return;
    case 1020: { // MOD
        std::int64_t x = a[0].AsInteger(), y = a[1].AsInteger();
        if (y == 0) InvalidArguments(f);
        // The remainder takes the sign of the dividend, so MOD(-7, 3) gives -1.
        r = Variant(std::int64_t(x % y));
        return;
    }
    // Returns with r untouched, so the call gives no value.
    case 1021: return;
    case 1022: {
        std::string s = a[0].AsString();
        std::int64_t times = a[1].AsInt64();
        if (times < 1 || s.empty()) {
            r = Variant(std::string());
            return;
        }
        // A count already above the limit is checked on its own, so times * size is only formed
        // when times is at most MaxDBFResultLength. Only the raise matters here; the returned
        // length is not used. REPLICATE("ab", 3) gives "ababab".
        CheckedLength(f, times > std::int64_t(MaxDBFResultLength) ? times : times * std::int64_t(s.size()));
        std::string out;
        out.reserve(s.size() * std::size_t(times));
        for (std::int64_t i = 0; i < times; ++i) out += s;
        r = Variant(std::move(out));
        return;
    }
    case 1023: r = Variant(std::string(CheckedLength(f, a[0].AsInt64()), ' ')); return;
    case 1037: { // DTOC
        Variant date;
        // A value that does not convert, or a Null (NullRule 2 lets it through), gives the blank
        // date text below. Form 0 gives dashes, form 1 gives bare digits, and any other form gives
        // no value.
        if (!a[0].IsEmptyOrNull() && TryConvertValue(a[0], rtl::varDate, date)) {
            int form = n > 1 && !a[1].IsEmptyOrNull() ? a[1].AsInteger() : 0;
            if (form == 0 || form == 1) r = Variant(DateDigits(date.AsDateTime(), form == 0));
            return;
        }
        r = Variant(std::string("    -  -  "));
        return;
    }
    case 1038: { // CTOD
        if (a[0].IsEmptyOrNull()) {
            r = Variant(std::int32_t(0));
            return;
        }
        std::string s = a[0].AsString();
        int y, m, d;
        // An offset past the end gives an empty view, which TryStrToInt does not accept. Short
        // texts therefore fall through to ParseDateValue.
        auto part = [&](std::size_t from, std::size_t count) {
            return from < s.size() ? std::string_view(s).substr(from, count) : std::string_view();
        };
        // First tries fixed YYYYMMDD digit fields at offsets 0, 4 and 6, then the general parser.
        // An unreadable text raises EConvertError from ParseDateValue.
        if (rtl::TryStrToInt(part(0, 4), y) && rtl::TryStrToInt(part(4, 2), m) && rtl::TryStrToInt(part(6, 2), d))
            r = Variant::FromDateTime(rtl::EncodeDate(y, m, d));
        else
            r = Variant::FromDateTime(ParseDateValue(s));
        return;
    }
    case 1039: { // DTOS
        Variant date;
        if (!a[0].IsEmptyOrNull() && TryConvertValue(a[0], rtl::varDate, date))
            r = Variant(DateDigits(date.AsDateTime(), false));
        else
            r = Variant(std::string(8, ' '));
        return;
    }
    case 1040: { // TTOC
        // A text goes through ParseDateValue, which drops the time of day. Such a value therefore
        // always prints 00:00:00.
        TDateTime value = a[0].IsText() ? ParseDateValue(a[0].AsString()) : a[0].AsDateTime();
        // Form 1 is compact digits, 2 is the time alone and 3 is an ISO date and time with T. Any
        // other form gives no value.
        int form = n > 1 ? a[1].AsInteger() : 1;
        int y, m, d, h, mi, s, ms;
        rtl::DecodeDateTime(value, y, m, d, h, mi, s, ms);
        if (form == 1)
            r = Variant(fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", y, m, d, h, mi, s));
        else if (form == 2)
            r = Variant(fmt::format("{:02d}:{:02d}:{:02d}", h, mi, s));
        else if (form == 3)
            r = Variant(fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, h, mi, s));
        return;
    }
    case 1041: r = Variant(CheckedInt64(f, std::trunc(a[0].AsFloat()))); return;
    case 1042: { // EMPTY
        const Variant& v = a[0];
        // Null counts as empty, and so do an empty text and a numeric zero. Every other value,
        // dates included, is not empty.
        if (v.IsEmptyOrNull())
            r = Variant(true);
        else if (v.IsText())
            r = Variant(v.TextPtr()->empty());
        else if (v.IsNumeric())
            r = Variant(v.AsFloat() == 0);
        else
            r = Variant(false);
        return;
    }
    case 1043: { // STRTRAN
        std::string s = a[0].AsString(), find = a[1].AsString();
        std::string repl = n > 2 ? a[2].AsString() : std::string();
        // Only a longer replacement can grow the text. The loop counts matches without overlap,
        // left to right, to bound the result size before replacing. Only the first three arguments
        // are read.
        if (!find.empty() && repl.size() > find.size()) {
            std::size_t count = 0;
            for (auto p = s.find(find); p != std::string::npos; p = s.find(find, p + find.size())) ++count;
            if (s.size() + count * (repl.size() - find.size()) > MaxDBFResultLength) InvalidArguments(f);
        }
        r = Variant(rtl::ReplaceAll(s, find, repl));
        return;
    }
    case 1044: { // CHRTRAN
        std::string s = a[0].AsString(), from = a[1].AsString(), to = a[2].AsString(), out;
        for (char c : s) {
            // A byte maps to the byte at the same position in to, using its first occurrence in
            // from. Past the end of to, the byte is dropped. CHRTRAN("abc", "bc", "X") gives "aX".
            auto p = from.find(c);
            if (p == std::string::npos)
                out += c;
            else if (p < to.size())
                out += to[p];
        }
        r = Variant(std::move(out));
        return;
    }
    case 1045: r = Variant(false); return;
    case 1046: return;
    case 1047:
        if (n > 1) InvalidArguments(f);
        r = Variant(a[0].AsString());
        return;
    case 1048: r = Variant(std::int32_t(0)); return;
    case 1049:
    case 1050:
    case 1051: {
        Variant date;
        // A value that does not convert gives 0. A date gives its year, month or day as a 16-bit
        // value.
        if (!a[0].IsEmptyOrNull() && TryConvertValue(a[0], rtl::varDate, date)) {
            int y, m, d;
            rtl::DecodeDate(date.AsDateTime(), y, m, d);
            r = Variant(std::uint16_t(f.Code == 1049 ? y : f.Code == 1050 ? m : d));
        } else
            r = Variant(std::int32_t(0));
        return;
    }
    case 130: { // NOT
        bool b;
        // A text that is neither true, false nor a number raises.
        if (!TextToBoolean(a[0].AsString(), b)) InvalidArguments(f);
        r = Variant(!b);
        return;
    }
    case 1052: { // POS
        std::string sub = a[0].AsString(), s = a[1].AsString();
        // A missing or non-positive start searches from the first byte.
        std::int64_t start = n > 2 ? a[2].AsInt64() : 0;
        if (start < 1)
            r = Variant(Position(sub, s, 1));
        else
            r = Variant(std::int32_t(Position(sub, s, start)));
        return;
    }
    case 1055: { // BITTEST
        std::int64_t bit = a[1].AsInt64();
        // Bits 0..31 of the first argument, read as unsigned 32-bit. BITTEST(5, 2) gives 1.
        if (bit < 0 || bit > 31) InvalidArguments(f);
        r = Variant(std::int32_t((std::uint32_t(a[0].AsInteger()) >> bit) & 1u));
        return;
    }
    // A code with no case here raises, so every registered code needs a case.
    default: InvalidArguments(f);
    }
}

TDBFFunctions BuildFunctions()
{
    TDBFFunctions list;
    const auto S = atString, O = atOrdinal, N = atNumeric, B = atBoolean, D = atDate, A = atAny;
    struct Overload {
        TDBFArgumentTypes Types;
        std::uint8_t NullRule;
    };
    // Registers each overload with its count taken from its type list. FindDBFFunction takes the
    // first fit, and Null fits any kind, so a Null argument picks the first overload of that
    // count: TTOC(NULL) matches {N}.
    auto add = [&](const char* name, std::int32_t code, std::initializer_list<Overload> overloads) {
        for (const auto& o : overloads)
            AddDBFFunction(list, name, code, std::int32_t(o.Types.size()), o.Types, o.NullRule);
    };
    add("VAL", 1014, {{{A}, 0}});
    add("ABS", 1000, {{{N}, 0}});
    add("FLOOR", 1004, {{{N}, 0}});
    add("CEIL", 1024, {{{N}, 0}});
    add("ROUND", 1009, {{{N}, 0}, {{N, O}, 0}});
    add("INT", 1003, {{{N}, 0}});
    add("SQRT", 1025, {{{N}, 0}});
    add("LOG", 1026, {{{N}, 0}});
    add("LOG10", 1027, {{{N}, 0}});
    add("STR", 1010, {{{N}, 0}, {{N, O}, 1}, {{N, O, O}, 1}, {{N, O, O, S}, 1}});
    add("CHR", 1002, {{{O}, 0}});
    add("ASC", 1028, {{{S}, 0}});
    add("LTRIM", 1007, {{{S}, 0}});
    add("TRIM", 1012, {{{S}, 0}});
    add("ALLTRIM", 1001, {{{S}, 0}});
    add("LEN", 1016, {{{S}, 0}});
    add("LOWER", 1006, {{{S}, 0}});
    add("UPPER", 1013, {{{S}, 0}});
    add("PROPER", 1029, {{{S}, 0}});
    add("ISUPPER", 1030, {{{S}, 0}});
    add("ISLOWER", 1031, {{{S}, 0}});
    add("ISDIGIT", 1032, {{{S}, 0}});
    add("ISALPHA", 1033, {{{S}, 0}});
    add("LEFT", 1005, {{{S, O}, 1}});
    add("RIGHT", 1008, {{{S, O}, 1}});
    add("SUBSTR", 1011, {{{S, O}, 1}, {{S, O, O}, 1}});
    add("PADL", 1034, {{{S, O}, 1}, {{S, O, S}, 1}});
    add("PADR", 1035, {{{S, O}, 1}, {{S, O, S}, 1}});
    add("PADC", 1036, {{{S, O}, 1}, {{S, O, S}, 1}});
    add("AT", 1015, {{{S, S, O}, 1}});
    add("IIF", 1017, {{{B, A, A}, 0}});
    add("MIN", 1018, {{{N, N}, 1}});
    add("MAX", 1019, {{{N, N}, 1}});
    add("MOD", 1020, {{{O, O}, 1}});
    add("RECNO", 1021, {{{}, 1}});
    add("REPLICATE", 1022, {{{S, O}, 1}});
    add("SPACE", 1023, {{{O}, 0}});
    add("DTOC", 1037, {{{D}, 2}, {{D, O}, 2}});
    add("CTOD", 1038, {{{S}, 2}});
    add("DTOS", 1039, {{{D}, 2}, {{S}, 2}});
    add("TTOC", 1040, {{{N}, 0}, {{D}, 0}, {{N, O}, 1}, {{S, O}, 1}, {{D, O}, 1}});
    add("TTOD", 1041, {{{N}, 0}});
    add("EMPTY", 1042, {{{A}, 2}});
    add("STRTRAN", 1043, {{{S, S}, 1}, {{S, S, S}, 1}, {{S, S, S, O}, 1}, {{S, S, S, O, O}, 1}});
    add("CHRTRAN", 1044, {{{S, S, S}, 1}});
    add("DELETED", 1045, {{{}, 1}});
    add("STRIPF", 1046, {{{}, 1}});
    add("TRANSFORM", 1047, {{{S}, 0}, {{S, S}, 1}});
    add("FSIZE", 1048, {{{S}, 0}});
    add("YEAR", 1049, {{{D}, 2}});
    add("MONTH", 1050, {{{D}, 2}});
    add("DAY", 1051, {{{D}, 2}});
    add("NOT", 130, {{{A}, 2}});
    add("POS", 1052, {{{S, S}, 1}, {{S, S, O}, 1}});
    add("BITTEST", 1055, {{{N, N}, 1}});
    (void)B;
    return list;
}


// Functions whose lengths, positions and character codes count characters: in the key expression of a table
// in a single-byte code page those are the page's bytes, as for the programs that wrote the keys (UTF-8 would
// count an accented letter twice).
bool CountsInCodePage(std::int32_t Code)
{
    switch (Code) {
    case 1002: // CHR
    case 1005: // LEFT
    case 1008: // RIGHT
    case 1011: // SUBSTR
    case 1015: // AT
    case 1016: // LEN
    case 1028: // ASC
    case 1034: // PADL
    case 1035: // PADR
    case 1036: // PADC
    case 1044: // CHRTRAN
    case 1052: // POS
        return true;
    default: return false;
    }
}

// Runs a function on the texts of its arguments in the code page of Letters and gives its text back in UTF-8.
void RunInCodePage(const TDBFFunctionInfo& f, const Args& a, Variant& r, const dbf::TLetterCase& letters)
{
    // Letters must have an encoding here. CallDBFFunction only calls this after checking it.
    const rtl::TEncoding& page = *letters.Encoding();
    // Works on a copy, so the caller's arguments stay UTF-8. Only text arguments are encoded;
    // numbers pass as they are.
    Args bytes(a);
    for (Variant& v : bytes)
        if (v.IsText()) v = Variant(page.Encode(v.AsString()));
    Run(f, bytes, r, letters);
    // Only a text result is decoded. LEN, ASC, AT and POS return numbers that already count the
    // page's characters.
    if (r.IsText()) r = Variant(page.Decode(r.AsString()));
}
} // namespace

const TDBFFunctions& TDBFFunctions::Instance()
{
    // Built once, on first use, and read-only from then on.
    static const TDBFFunctions functions = BuildFunctions();
    return functions;
}

void AddDBFFunction(TDBFFunctions& List, std::string Name, std::int32_t Code, std::int32_t ArgCount,
                    TDBFArgumentTypes ArgTypes, std::uint8_t NullRule)
{
    // Checks that the type list and the declared count agree, as ArgumentsFit relies on.
    RTL_ASSERT("DBFFunction", std::int32_t(ArgTypes.size()) == ArgCount);
    List.FItems.push_back(TDBFFunctionInfo{std::move(Name), Code, ArgCount, std::move(ArgTypes), NullRule});
}

const TDBFFunctionInfo* FindDBFFunction(const TDBFFunctions& List, std::string_view Name,
                                        const std::vector<Variant>& Args)
{
    // A linear scan in registration order. The count is compared first, so ArgumentsFit always
    // sees a matching size.
    for (int i = 0; i < List.Count(); ++i) {
        const auto& f = List.Items(i);
        if (f.ArgCount == int(Args.size()) && rtl::SameText(f.Name, Name) && ArgumentsFit(f, Args)) return &f;
    }
    return nullptr;
}

void CallDBFFunction(const TDBFFunctions&, const TDBFFunctionInfo& Function, const std::vector<Variant>& Args,
                     Variant& Result, const dbf::TLetterCase* Letters)
{
    // NullRule 1 gives no value when any argument is Null or Empty, NullRule 0 only when the first
    // is, and 2 passes Nulls to the function.
    if (Function.NullRule == 1) {
        for (const auto& a : Args)
            if (a.IsEmptyOrNull()) return;
    } else if (Function.NullRule == 0 && !Args.empty() && Args[0].IsEmptyOrNull())
        return;
    if (!ArgumentsFit(Function, Args)) InvalidArguments(Function);
    Variant result;
    // Without Letters, the Unicode case rules apply, and since they are read here for an encoding,
    // they decide whether texts count the page's bytes.
    const dbf::TLetterCase& letters = Letters ? *Letters : dbf::TLetterCase::Unicode();
    try {
        if (letters.Encoding() && CountsInCodePage(Function.Code))
            RunInCodePage(Function, Args, result, letters);
        else
            Run(Function, Args, result, letters);
    } catch (const EVariantOverflowError&) {
        // A variant overflow while converting arguments turns into the usual invalid-arguments
        // error.
        InvalidArguments(Function);
    }
    // Result is written only when there is a value, so otherwise it keeps whatever it held on
    // entry.
    if (!result.IsEmpty()) Result = std::move(result);
}

bool IsDateValue(const Variant& Value) { return Value.VarType() == rtl::varDate; }
bool IsNullValue(const Variant& Value) { return Value.IsEmptyOrNull(); }
bool CanBeDateValue(const Variant& Value) { return Value.IsNumeric() || Value.IsText(); }

TDateTime ParseDateValue(std::string_view Text)
{
    std::string_view s = TrimBelow33(Text);
    double number;
    // Allows only digits, point and signs. A text that passes this test but does not read as a
    // number falls through to the timestamp forms.
    bool digitsOnly = !s.empty();
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) digitsOnly = false;
    // A day number keeps only its whole part, so "45000.7" gives day 45000.
    if (digitsOnly && rtl::TryStrToFloat(s, number, Invariant())) return std::trunc(number);
    TSQLTimeStampOffset stamp;
    if (rtl::TryStrToSQLTimeStampOffset(s, stamp)) return std::trunc(rtl::SQLTimeStampOffsetToDateTime(stamp));
    const TFormatSettings& settings = rtl::DefaultFormatSettings();
    rtl::TTimeStampTextFormat format;
    format.DateSeparator = settings.DateSeparator;
    format.ShortDateFormat = settings.ShortDateFormat;
    format.TimeSeparator = settings.TimeSeparator;
    // The last try uses the separators and short date format of the process's default settings.
    // Every successful path truncates to the whole day.
    if (rtl::TryStrToSQLTimeStampOffset(s, stamp, format)) return std::trunc(rtl::SQLTimeStampOffsetToDateTime(stamp));
    throw EConvertError(fmt::format("'{}' is not a valid date", std::string(Text)));
}

bool TryConvertValue(const Variant& Value, rtl::TVarType Target, Variant& Result)
{
    try {
        switch (Target) {
        case rtl::varInteger: {
            if (Value.IsOrdinal()) {
                Result = Variant(Value.AsInteger());
                return true;
            }
            int i;
            if (Value.IsText() && rtl::TryStrToInt(*Value.TextPtr(), i)) {
                Result = Variant(std::int32_t(i));
                return true;
            }
            return false;
        }
        case rtl::varDouble: {
            if (Value.IsNumeric()) {
                Result = Variant(Value.AsFloat());
                return true;
            }
            double d;
            if (Value.IsText() && rtl::TryStrToFloat(*Value.TextPtr(), d, Invariant())) {
                Result = Variant(d);
                return true;
            }
            return false;
        }
        case rtl::varDate:
            if (IsDateValue(Value)) {
                Result = Value;
                return true;
            }
            if (Value.IsNumeric()) {
                // A number is taken directly as a day value, with its fraction kept as the time of
                // day.
                Result = Variant::FromDateTime(Value.AsFloat());
                return true;
            }
            if (Value.IsText()) {
                // ParseDateValue may raise here. The catch below turns that into a false return.
                Result = Variant::FromDateTime(ParseDateValue(*Value.TextPtr()));
                return true;
            }
            return false;
        case rtl::varString:
            if (Value.IsText())
                Result = Value;
            else if (Value.IsOrdinal())
                Result = Variant(std::to_string(Value.AsInt64()));
            else if (Value.IsNumeric())
                Result = Variant(rtl::FloatToStrG(double(float(Value.AsFloat())), 7, Invariant()));
            else if (IsDateValue(Value))
                Result = Variant(DateDigits(Value.AsDateTime(), false));
            else
                Result = Variant(Value.AsString());
            return true;
        default: return false;
        }
    } catch (const Exception&) {
        // A value that does not convert is a failed try, not an error.
        return false;
    }
}
