/*
 * Converts the value held in a Variant from one kind to another, parses and writes the texts it
 * needs, and converts between UTF-8 and UTF-16. Each As... method switches on the index of the
 * stored alternative: 0 holds nothing, with FType telling Null from Empty; 1 to 11 hold a bool,
 * int64, uint64, double, Currency, text, bytes, BCD, the two SQL time stamps and a shared blob.
 * AsType picks the As... method for a target type code and narrows the result, and several As...
 * methods call one another: AsInteger and AsUInt64 go through AsInt64, AsDateTime through AsFloat,
 * AsSQLTimeStampOffset through AsSQLTimeStamp. Failed conversions raise EVariantTypeCastError
 * through CastError, and values out of range raise EVariantOverflowError. The parsing helpers
 * accept "." as the only decimal point and do not read any format settings.
 */
#include "platform/rtl/Variant.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace rtl {
namespace {

// Strips only spaces and tabs, not other control characters. The result views the caller's buffer,
// so that text must outlive it.
std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool ParseInt64(std::string_view s, std::int64_t& out)
{
    s = TrimBlanks(s);
    // std::from_chars rejects a leading '+', so it is removed here, while a leading '-' is left
    // for from_chars to read.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Empty or blank text, or a lone "+", is not a number.
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole trimmed text must be consumed, so "12x" fails, and a value outside int64 makes
    // from_chars report an error.
    return ec == std::errc() && p == s.data() + s.size();
}

// Parses a decimal number with "." as the point (and an optional exponent); no locale involved.
bool ParseDouble(std::string_view s, double& out)
{
    s = TrimBlanks(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // The general format accepts forms such as "1.5", "-2" and "1e3"; a value that overflows
    // double makes from_chars report an error.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars also accepts "inf" and "nan", and the isfinite test rejects them.
    return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    // Setting bit 0x20 folds ASCII capitals onto lower case; here it is only used to match the
    // letters of "true" and "false".
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// The run time's Round: half to even.
bool RoundToInt64(double value, std::int64_t& out)
{
    // nearbyint uses the current rounding mode, which by default rounds halves to even: 2.5 gives
    // 2, 3.5 gives 4, -2.5 gives -2.
    double r = std::nearbyint(value); // default rounding mode: half to even
    // 2^63 is the first double that does not fit int64. NaN fails both comparisons, so it is
    // rejected as well.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
    out = static_cast<std::int64_t>(r);
    return true;
}

std::string DateTimeText(double value)
{
    int y, mo, d, h, mi, s, ms;
    DecodeDateParts(value, y, mo, d);
    DecodeTimeParts(value, h, mi, s, ms);
    // The whole part of the value counts the days and the fraction is the time of day.
    bool hasDate = std::trunc(value) != 0;
    bool hasTime = h != 0 || mi != 0 || s != 0 || ms != 0;
    std::string text;
    // The date is written when the day is not zero or when there is no time, so a zero value still
    // gives a date rather than empty text.
    if (hasDate || !hasTime) text = fmt::format("{:04}-{:02}-{:02}", y, mo, d);
    if (hasTime) {
        if (!text.empty()) text += ' ';
        // Seconds are always written; milliseconds are added as three digits only when they are
        // not zero.
        text += fmt::format("{:02}:{:02}:{:02}", h, mi, s);
        if (ms != 0) text += fmt::format(".{:03}", ms);
    }
    return text;
}

// "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]", "hh:nn[:ss[.zzz]]" or a number of days.
bool ParseDateTimeText(std::string_view text, double& out)
{
    text = TrimBlanks(text);
    // A plain number is tried first and read as days, so "45000.5" is accepted, and so is a bare
    // "2024", which becomes 2024 days.
    if (ParseDouble(text, out)) return true;
    // Reads at most `max` digits from position i and leaves i after them. It succeeds only when at
    // least one digit was read, and the limit keeps v from overflowing.
    auto digits = [&](std::size_t& i, std::size_t max, int& v) {
        std::size_t start = i;
        v = 0;
        while (i < text.size() && i - start < max && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
        return i > start;
    };
    std::size_t i = 0;
    double date = 0;
    int a;
    // The first field is the year, or the hour when no date separator follows it.
    if (!digits(i, 4, a)) return false;
    // Either '-' or '/' may separate the date parts, but the second separator must match the
    // first, so "2024-01/05" fails.
    if (i < text.size() && (text[i] == '-' || text[i] == '/')) {
        char sep = text[i++];
        int m, d;
        if (!digits(i, 2, m) || i >= text.size() || text[i++] != sep || !digits(i, 2, d)) return false;
        // TryEncodeDateParts rejects impossible months and days.
        if (!TryEncodeDateParts(a, m, d, date)) return false;
        if (i == text.size()) {
            out = date;
            return true;
        }
        // A space or 'T' must separate the date from the time, so ISO text such as
        // "2024-01-05T10:30" is accepted.
        if (text[i] != ' ' && text[i] != 'T') return false;
        ++i;
        if (!digits(i, 2, a)) return false;
    }
    int h = a, mi = 0, s = 0, ms = 0;
    // Minutes are required once an hour has been read, so "2024-01-05 10" and "10" alone both
    // fail.
    if (i >= text.size() || text[i++] != ':' || !digits(i, 2, mi)) return false;
    if (i < text.size() && text[i] == ':') {
        ++i;
        if (!digits(i, 2, s)) return false;
        if (i < text.size() && text[i] == '.') {
            ++i;
            std::size_t start = i;
            int f;
            if (!digits(i, 3, f)) return false;
            // Up to three fraction digits are scaled to milliseconds: ".5" gives 500 and ".05"
            // gives 50. Any further digits are skipped without rounding, so ".1239" gives 123.
            for (std::size_t n = i - start; n < 3; ++n) f *= 10;
            ms = f;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        }
    }
    // Trailing text and out-of-range hours, minutes or seconds are rejected; milliseconds cannot
    // pass 999 because at most three digits are read.
    if (i != text.size() || h > 23 || mi > 59 || s > 59) return false;
    // The time becomes a fraction of a day: 12:00 is 43200000 ms of 86400000, so 0.5.
    double time = (h * 3600000.0 + mi * 60000.0 + s * 1000.0 + ms) / 86400000.0;
    // For a negative date the time is subtracted, so that it widens the value away from zero: day
    // -1 at 06:00 gives -1.25.
    out = date < 0 ? date - time : date + time;
    return true;
}

std::string CurrencyText(Currency c)
{
    // Scaled is the amount times 10000. The magnitude is negated as unsigned, so the smallest
    // int64 does not overflow.
    std::uint64_t mag = c.Scaled < 0 ? 0 - static_cast<std::uint64_t>(c.Scaled) : static_cast<std::uint64_t>(c.Scaled);
    std::string s = fmt::format("{}{}", c.Scaled < 0 ? "-" : "", mag / 10000);
    unsigned frac = static_cast<unsigned>(mag % 10000);
    if (frac != 0) {
        // The fraction is padded to four digits and then stripped of trailing zeros: Scaled 12500
        // gives "1.25", and Scaled -5 gives "-0.0005".
        std::string f = fmt::format("{:04}", frac);
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s;
}

} // namespace

std::string VarTypeAsText(TVarType type)
{
    switch (type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varDispatch: return "Dispatch";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varUnknown: return "Unknown";
    case varDecimal: return "Decimal";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "DWord";
    case varInt64: return "Int64";
    case varUInt64: return "QWord";
    case varString: return "String";
    case varAny: return "Any";
    case varUString: return "UnicodeString";
    case varSQLTimeStamp: return "SQLTimeStamp";
    case varFMTBcd: return "FMTBcd";
    case varSQLTimeStampOffset: return "SQLTimeStampOffset";
    default: break;
    }
    // Flag bits are masked off to name the base type, and the array flag is checked before the
    // by-reference flag.
    std::string base = VarTypeAsText(type & varTypeMask);
    if (type & varArray) return "Array " + base;
    if (type & varByRef) return "Ref " + base;
    // When neither flag is set, the code is written as '$' followed by at least four upper-case
    // hexadecimal digits.
    return fmt::format("${:04X}", type);
}

Currency Currency::FromDouble(double value)
{
    // std::round rounds halves away from zero, unlike the half-to-even rounding that AsInt64 uses.
    // The range check that follows also rejects NaN.
    double scaled = std::round(value * 10000.0);
    if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
        throw EVariantOverflowError("Arithmetic overflow occurred");
    return Currency{static_cast<std::int64_t>(scaled)};
}

// Stores the text and then replaces the type code, so the three text type codes share one storage
// form but keep the code asked for.
Variant Variant::FromText(std::string text, TVarType textType)
{
    Variant v(std::move(text));
    v.FType = textType;
    return v;
}

// Booleans count as ordinal here; floating, currency, date and text values do not.
bool Variant::IsOrdinal() const
{
    switch (FType) {
    case varBoolean:
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varInt64:
    case varByte:
    case varWord:
    case varLongWord:
    case varUInt64: return true;
    default: return false;
    }
}

// Every path throws. Callers put it last in a switch case because control does not come back.
void Variant::CastError(TVarType to) const
{
    throw EVariantTypeCastError(fmt::format("Could not convert variant of type ({}) into type ({})",
                                            VarTypeAsText(FType), VarTypeAsText(to)));
}

std::string Variant::AsString() const
{
    switch (FValue.index()) {
    case 0:
        // Null cannot become text, while Empty gives an empty string.
        if (FType == varNull) CastError(varString);
        return {};
    // Booleans become the words "True" and "False", not the -1 / 0 that the numeric conversions
    // give.
    case 1: return std::get<bool>(FValue) ? "True" : "False";
    case 2: return fmt::format("{}", std::get<std::int64_t>(FValue));
    case 3: return fmt::format("{}", std::get<std::uint64_t>(FValue));
    case 4:
        // A double marked as a date is written as date/time text; other doubles get
        // FloatToDefaultText, whose decimal point is always ".".
        if (FType == varDate) return DateTimeText(std::get<double>(FValue));
        return FloatToDefaultText(std::get<double>(FValue));
    case 5: return CurrencyText(std::get<Currency>(FValue));
    case 6: return std::get<std::string>(FValue);
    case 7: {
        const TBytes& b = std::get<TBytes>(FValue);
        // The bytes are copied as they are, without checking that they form valid UTF-8.
        return std::string(b.begin(), b.end());
    }
    case 8: return BcdToStr(std::get<TBcd>(FValue));
    case 9: return SQLTimeStampToStr(std::get<TSQLTimeStamp>(FValue));
    case 10: return SQLTimeStampOffsetToStr(std::get<TSQLTimeStampOffset>(FValue));
    case 11: {
        const auto& blob = std::get<std::shared_ptr<TBlob>>(FValue);
        // A null blob pointer gives empty text.
        return blob ? blob->AsString() : std::string();
    }
    }
    CastError(varString);
}

std::int64_t Variant::AsInt64() const
{
    switch (FValue.index()) {
    case 0:
        if (FType == varNull) CastError(varInt64);
        return 0;
    // True converts to -1, as the run time defines it.
    case 1: return std::get<bool>(FValue) ? -1 : 0; // the run time's True is -1
    case 2: return std::get<std::int64_t>(FValue);
    case 3: {
        std::uint64_t u = std::get<std::uint64_t>(FValue);
        // An unsigned value above the largest int64 cannot be represented and overflows.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw EVariantOverflowError("Arithmetic overflow occurred");
        return static_cast<std::int64_t>(u);
    }
    case 4: {
        std::int64_t r;
        // Doubles are rounded half to even, so 2.5 gives 2 and 3.5 gives 4; NaN and values beyond
        // int64 overflow.
        if (!RoundToInt64(std::get<double>(FValue), r)) throw EVariantOverflowError("Arithmetic overflow occurred");
        return r;
    }
    case 5: {
        // Currency to integer rounds half to even, as Round does.
        std::int64_t s = std::get<Currency>(FValue).Scaled;
        // C++ division truncates toward zero, and rem takes the sign of s. Scaled 35000 (3.5)
        // gives q 3 and rem 5000, and q is odd, so the result is 4. Scaled -25000 gives q -2 and
        // rem -5000, and q is even, so the result stays -2.
        std::int64_t q = s / 10000, rem = s % 10000;
        if (rem > 5000 || (rem == 5000 && (q & 1))) ++q;
        if (rem < -5000 || (rem == -5000 && (q & 1))) --q;
        return q;
    }
    case 6: {
        const std::string& s = std::get<std::string>(FValue);
        std::int64_t r;
        // Integer text is tried first, so large integers stay exact instead of passing through
        // double. "2.5" fails that test and is rounded to 2 below.
        if (ParseInt64(s, r)) return r;
        double d;
        if (ParseDouble(s, d)) {
            if (!RoundToInt64(d, r)) throw EVariantOverflowError("Arithmetic overflow occurred");
            return r;
        }
        CastError(varInt64);
    }
    // The BCD is rounded to no decimal places by BcdRound before it is converted.
    case 8: return BcdToInt64(BcdRound(std::get<TBcd>(FValue), 0));
    default: CastError(varInt64);
    }
}

std::int32_t Variant::AsInteger() const
{
    std::int64_t v = AsInt64();
    // Anything outside int32 overflows; for example, 3000000000 raises an error rather than
    // wrapping.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw EVariantOverflowError("Arithmetic overflow occurred");
    return static_cast<std::int32_t>(v);
}

std::uint64_t Variant::AsUInt64() const
{
    // An unsigned value is returned directly, because AsInt64 would raise an overflow for values
    // above the largest int64.
    if (FValue.index() == 3) return std::get<std::uint64_t>(FValue);
    std::int64_t v = AsInt64();
    // Negative values, including True (-1), cannot become unsigned.
    if (v < 0) throw EVariantOverflowError("Arithmetic overflow occurred");
    return static_cast<std::uint64_t>(v);
}

double Variant::AsFloat() const
{
    switch (FValue.index()) {
    case 0:
        if (FType == varNull) CastError(varDouble);
        return 0;
    case 1: return std::get<bool>(FValue) ? -1.0 : 0.0;
    case 2: return static_cast<double>(std::get<std::int64_t>(FValue));
    case 3: return static_cast<double>(std::get<std::uint64_t>(FValue));
    case 4: return std::get<double>(FValue);
    case 5: return std::get<Currency>(FValue).ToDouble();
    case 6: {
        double d;
        // The text must use "." as the decimal point, so "1,5" fails whatever the format settings
        // say.
        if (ParseDouble(std::get<std::string>(FValue), d)) return d;
        CastError(varDouble);
    }
    case 8: return BcdToDouble(std::get<TBcd>(FValue));
    // Both time stamp kinds are turned into a TDateTime count of days.
    case 9: return SQLTimeStampToDateTime(std::get<TSQLTimeStamp>(FValue));
    case 10: return SQLTimeStampOffsetToDateTime(std::get<TSQLTimeStampOffset>(FValue));
    default: CastError(varDouble);
    }
}

bool Variant::AsBoolean() const
{
    switch (FValue.index()) {
    case 0:
        if (FType == varNull) CastError(varBoolean);
        return false;
    case 1: return std::get<bool>(FValue);
    case 2: return std::get<std::int64_t>(FValue) != 0;
    case 3: return std::get<std::uint64_t>(FValue) != 0;
    case 4: return std::get<double>(FValue) != 0;
    case 5: return std::get<Currency>(FValue).Scaled != 0;
    case 6: {
        std::string_view s = TrimBlanks(std::get<std::string>(FValue));
        // Case is ignored and blanks around the text are allowed, so " TRUE " gives true.
        if (EqualsNoCase(s, "true")) return true;
        if (EqualsNoCase(s, "false")) return false;
        double d;
        // Numeric text counts by its value: "0" and "0.0" are false and "2" is true; any other
        // word, such as "yes", fails.
        if (ParseDouble(s, d)) return d != 0;
        CastError(varBoolean);
    }
    case 8: return !BcdIsZero(std::get<TBcd>(FValue));
    default: CastError(varBoolean);
    }
}

TDateTime Variant::AsDateTime() const
{
    switch (FValue.index()) {
    case 6: {
        double d;
        // Text may be a number of days or a date and/or time in the forms that ParseDateTimeText
        // accepts.
        if (ParseDateTimeText(std::get<std::string>(FValue), d)) return d;
        CastError(varDate);
    }
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
        // Null raises, while Empty gives day 0 and True gives -1.0 through AsFloat.
        if (FType == varNull) CastError(varDate);
        return AsFloat();
    default: CastError(varDate);
    }
}

Currency Variant::AsCurrency() const
{
    switch (FValue.index()) {
    case 2: {
        std::int64_t v = std::get<std::int64_t>(FValue);
        // The value times 10000 must fit int64, which allows integers up to about 9.22e14 in
        // magnitude.
        if (v > std::numeric_limits<std::int64_t>::max() / 10000 ||
            v < std::numeric_limits<std::int64_t>::min() / 10000)
            throw EVariantOverflowError("Arithmetic overflow occurred");
        return Currency{v * 10000};
    }
    case 5: return std::get<Currency>(FValue);
    case 8: {
        // Exact: through the BCD's text, rounded to four places.
        TBcd r = BcdRound(std::get<TBcd>(FValue), 4);

        std::string s = BcdToStr(r);
        std::size_t dot = s.find('.');
        // The point is removed and zeros are appended up to four places: "12.5" becomes "125" and
        // then "125000", which is 12.5 times 10000; "7" becomes "70000".
        std::string digits = dot == std::string::npos ? s : s.substr(0, dot) + s.substr(dot + 1);
        std::size_t places = dot == std::string::npos ? 0 : s.size() - dot - 1;
        digits.append(4 - places, '0');
        std::int64_t v;
        // Too many digits for int64 make the parse fail, and that is reported as an overflow.
        if (!ParseInt64(digits, v)) throw EVariantOverflowError("Arithmetic overflow occurred");
        return Currency{v};
    }
    default:
        if (FType == varNull) CastError(varCurrency);
        // Every other kind goes through AsFloat and FromDouble, so text must parse as a number
        // with "." as its point, and halves round away from zero.
        return Currency::FromDouble(AsFloat());
    }
}

TBcd Variant::AsBcd() const
{
    switch (FValue.index()) {
    case 0:
        if (FType == varNull) CastError(varFMTBcd);
        return Int64ToBcd(0);
    case 1:
    // True becomes -1 and False becomes 0.
    case 2: return Int64ToBcd(AsInt64());
    case 3: {
        TBcd r;
        // An unsigned value goes through its decimal text, because values above the largest int64
        // do not fit Int64ToBcd.
        TryStrToBcd(fmt::format("{}", std::get<std::uint64_t>(FValue)), r);
        return r;
    }
    case 4: return DoubleToBcd(std::get<double>(FValue));
    // The decimal text of the Currency is exact, so no binary rounding enters the BCD.
    case 5: return StrToBcd(CurrencyText(std::get<Currency>(FValue)));
    case 6: {
        TBcd r;
        if (TryStrToBcd(std::get<std::string>(FValue), r)) return r;
        CastError(varFMTBcd);
    }
    case 8: return std::get<TBcd>(FValue);
    default: CastError(varFMTBcd);
    }
}

TSQLTimeStamp Variant::AsSQLTimeStamp() const
{
    switch (FValue.index()) {
    case 9: return std::get<TSQLTimeStamp>(FValue);
    case 10: return SQLTimeStampOffsetToSQLTimeStamp(std::get<TSQLTimeStampOffset>(FValue));
    case 6: {
        TSQLTimeStampOffset ts;
        // Text is first tried as a time stamp with an offset, then as date/time text through
        // AsDateTime.
        if (TryStrToSQLTimeStampOffset(std::get<std::string>(FValue), ts)) return SQLTimeStampOffsetToSQLTimeStamp(ts);
        return DateTimeToSQLTimeStamp(AsDateTime());
    }
    default:
        if (FType == varNull) CastError(varSQLTimeStamp);
        // Null raises; kinds that AsDateTime cannot read, such as bytes and blobs, raise there
        // instead.
        return DateTimeToSQLTimeStamp(AsDateTime());
    }
}

TSQLTimeStampOffset Variant::AsSQLTimeStampOffset() const
{
    switch (FValue.index()) {
    case 10: return std::get<TSQLTimeStampOffset>(FValue);
    case 6: {
        TSQLTimeStampOffset ts;
        if (TryStrToSQLTimeStampOffset(std::get<std::string>(FValue), ts)) return ts;
        return DateTimeToSQLTimeStampOffset(AsDateTime());
    }
    default:
        if (FType == varNull) CastError(varSQLTimeStampOffset);
        // A plain time stamp comes here too, and AsSQLTimeStamp returns it unchanged before it is
        // converted.
        return SQLTimeStampToSQLTimeStampOffset(AsSQLTimeStamp());
    }
}

TBytes Variant::AsBytes() const
{
    switch (FValue.index()) {
    case 0:
        if (FType == varNull) CastError(varBytes);
        return {};
    case 6: {
        const std::string& s = std::get<std::string>(FValue);
        // The bytes of the text are copied one for one.
        return TBytes(s.begin(), s.end());
    }
    case 7: return std::get<TBytes>(FValue);
    case 11: {
        const auto& blob = std::get<std::shared_ptr<TBlob>>(FValue);
        if (!blob) return {};
        // The blob's contents are copied, so the result does not share storage with the blob.
        return TBytes(blob->Data(), blob->Data() + blob->Size());
    }
    default: CastError(varBytes);
    }
}

const std::shared_ptr<TBlob>& Variant::AsBlob() const
{
    // A static empty pointer gives non-blob values a reference that stays valid after the call
    // returns.
    static const std::shared_ptr<TBlob> none;
    if (auto p = std::get_if<std::shared_ptr<TBlob>>(&FValue)) return *p;
    return none;
}

Variant Variant::AsType(TVarType type) const
{
    // A matching type code returns a copy with no conversion, so Null stays Null.
    if (type == FType) return *this;
    switch (type) {
    case varEmpty: return Variant();
    case varNull: return Null();
    case varBoolean: return Variant(AsBoolean());
    case varShortInt: {
        // Each narrow integer type is range-checked on the int64 value, so 300 converted to
        // varByte overflows instead of wrapping.
        std::int64_t v = AsInt64();
        if (v < -128 || v > 127) throw EVariantOverflowError("Arithmetic overflow occurred");
        return Variant(static_cast<std::int8_t>(v));
    }
    case varSmallint: {
        std::int64_t v = AsInt64();
        if (v < -32768 || v > 32767) throw EVariantOverflowError("Arithmetic overflow occurred");
        return Variant(static_cast<std::int16_t>(v));
    }
    case varInteger: return Variant(AsInteger());
    case varInt64: return Variant(AsInt64());
    case varByte: {
        std::int64_t v = AsInt64();
        if (v < 0 || v > 255) throw EVariantOverflowError("Arithmetic overflow occurred");
        return Variant(static_cast<std::uint8_t>(v));
    }
    case varWord: {
        std::int64_t v = AsInt64();
        if (v < 0 || v > 65535) throw EVariantOverflowError("Arithmetic overflow occurred");
        return Variant(static_cast<std::uint16_t>(v));
    }
    case varLongWord: {
        std::int64_t v = AsInt64();
        if (v < 0 || v > 4294967295LL) throw EVariantOverflowError("Arithmetic overflow occurred");
        return Variant(static_cast<std::uint32_t>(v));
    }
    case varUInt64: return Variant(AsUInt64());
    case varSingle: return Variant(static_cast<float>(AsFloat()));
    case varDouble: return Variant(AsFloat());
    case varCurrency: return Variant(AsCurrency());
    case varDate: return FromDateTime(AsDateTime());
    case varString:
    case varUString:
    // The three text types share AsString, and FromText keeps the requested type code.
    case varOleStr: return FromText(AsString(), type);
    case varBytes: return Variant(AsBytes());
    case varFMTBcd: return Variant(AsBcd());
    case varSQLTimeStamp: return Variant(AsSQLTimeStamp());
    case varSQLTimeStampOffset: return Variant(AsSQLTimeStampOffset());
    default: CastError(type);
    }
}

bool Variant::operator==(const Variant& other) const
{
    // The type codes must match first, so Integer 1 and Int64 1 are unequal even though both store
    // an int64.
    if (FType != other.FType) return false;
    if (FValue.index() == 11) {
        const auto& a = std::get<11>(FValue);
        const auto& b = std::get<11>(other.FValue);
        // The same pointer, or two null pointers, count as equal; otherwise two non-null blobs
        // compare their contents.
        if (a == b) return true;
        if (!a || !b) return false;
        return a->View() == b->View();
    }
    if (FValue.index() == 8) {
        // BCD values are compared with BcdCompare rather than field by field.
        return BcdCompare(std::get<TBcd>(FValue), std::get<TBcd>(other.FValue)) == 0;
    }
    // Doubles compare with ==, so NaN is unequal to itself and 0.0 equals -0.0.
    if (FValue.index() == 4) return std::get<double>(FValue) == std::get<double>(other.FValue);
    return FValue == other.FValue;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // Each UTF-16 unit consumes at least one input byte, so the output is never longer than the
    // input.
    out.reserve(text.size());
    std::size_t i = 0, n = text.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (i < n) {
        // The lead byte decides the length of the sequence and keeps its payload bits; a stray
        // continuation byte or a byte from F8 up becomes U+FFFD.
        unsigned char c = s[i];
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text is invalid.
        bool ok = i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum table is indexed by length, so an overlong form is caught: C0 80 decodes to
        // 0, which is below 0x80. After a bad sequence only one byte is skipped, so the bytes
        // after it are examined again.
        if (!ok || cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
        // gives 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate followed by a low one is joined back into a single code point.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone surrogate becomes U+FFFD, written as the bytes EF BF BD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string FloatToDefaultText(double value)
{
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Both 0.0 and -0.0 give "0".
    if (value == 0) return "0";
    // %g keeps 15 significant digits, drops trailing zeros and switches to an exponent below 1e-4
    // or from 1e15: 1e-5 gives "1e-05", which becomes "1E-5", and 1.5e20 gives "1.5e+20", which
    // becomes "1.5E20".
    std::string s = fmt::format("{:.15g}", value);
    std::size_t e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mantissa = s.substr(0, e);
    int exponent = std::stoi(s.substr(e + 1));
    return mantissa + "E" + std::to_string(exponent);
}

} // namespace rtl
