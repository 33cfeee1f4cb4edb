/*
 * Converts between variants, texts and SQLite's text forms for the virtual-table layer. It builds
 * variants and reads them as integers, doubles, text or bytes. Number and Boolean texts are parsed
 * first in invariant form and then in the process settings. DateTimeToSQLiteText writes the
 * date/time text a column hands SQLite. DateTimeTermValue and CompareDateTimeWithTerm reuse that
 * text, so a data source orders a term against a column value the way SQLite orders the two texts;
 * IsSQLiteNumberText and InstantOf serve that comparison.
 */
#include "sqlvirtual/VirtualValueText.h"

#include "sqlvirtual/VirtualDataText.h"

#include "platform/rtl/DateTime.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/SysUtils.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace vvtext {

rtl::Variant VNull() { return rtl::Variant::Null(); }
rtl::Variant VInt64(int64_t v) { return rtl::Variant(v); }
rtl::Variant VDouble(double v) { return rtl::Variant(v); }
rtl::Variant VText(const std::string& v) { return rtl::Variant(v); }
rtl::Variant VBool(bool v) { return rtl::Variant(v); }
rtl::Variant VDate(double v) { return rtl::Variant::FromDateTime(v); }

rtl::Variant VBytesFromText(const std::string& v) { return rtl::Variant(rtl::TBytes(v.begin(), v.end())); }

// Copies size bytes from data into a new blob at offset 0, so the variant does not depend on data
// after the call.
rtl::Variant VBlob(const void* data, size_t size)
{
    auto blob = std::make_shared<TBlob>();
    blob->Write(0, size, data);
    return rtl::Variant(std::move(blob));
}

bool VIsEmpty(const rtl::Variant& v) { return v.IsEmpty(); }
bool VIsNull(const rtl::Variant& v) { return v.IsNull(); }
// A blob variant counts only when it holds a blob object; a blob-typed variant with a null pointer
// reads as neither blob nor bytes.
bool VIsBlob(const rtl::Variant& v) { return v.IsBlob() && v.AsBlob() != nullptr; }
bool VIsBCD(const rtl::Variant& v) { return v.VarType() == rtl::varFMTBcd; }

// Order matters: stored text comes back unchanged, and doubles go through RealToText so they read
// as SQLite writes a REAL. Blobs give their bytes and Booleans give "1" or "0"; everything else
// uses the variant's own conversion.
std::string VAsText(const rtl::Variant& v)
{
    if (v.IsEmptyOrNull()) return {};
    if (const std::string* t = v.TextPtr()) return *t;
    if (v.VarType() == rtl::varDouble || v.VarType() == rtl::varSingle) return RealToText(v.AsFloat());
    if (VIsBlob(v)) return v.AsBlob()->AsString();
    if (v.VarType() == rtl::varBoolean) return v.AsBoolean() ? "1" : "0";
    return v.AsString();
}

// A UInt64 above the int64 maximum fails instead of wrapping; text must be a whole integer such as
// " -42 ", and doubles, dates and blobs fail.
bool VTryInt64(const rtl::Variant& v, int64_t& out)
{
    if (v.IsOrdinal()) {
        if (v.VarType() == rtl::varUInt64) {
            const uint64_t u = v.AsUInt64();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
            out = static_cast<int64_t>(u);
            return true;
        }
        out = v.VarType() == rtl::varBoolean ? (v.AsBoolean() ? 1 : 0) : v.AsInt64();
        return true;
    }
    if (const std::string* t = v.TextPtr()) return TryTextToInt64(*t, out);
    return false;
}

// Empty, Null and blobs fail at once; any other variant the conversion cannot make a float of also
// fails instead of raising.
bool VTryDouble(const rtl::Variant& v, double& out)
{
    if (v.IsEmptyOrNull() || VIsBlob(v)) return false;
    if (const std::string* t = v.TextPtr()) return TryTextToDouble(*t, out);
    if (v.VarType() == rtl::varBoolean) {
        out = v.AsBoolean() ? 1 : 0;
        return true;
    }
    try {
        out = v.AsFloat();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

std::string VAsBytes(const rtl::Variant& v)
{
    if (v.IsEmptyOrNull()) return {};
    if (VIsBlob(v)) return v.AsBlob()->AsString();
    if (const rtl::TBytes* b = v.BytesPtr()) return std::string(b->begin(), b->end());
    return VAsText(v);
}

// A text kind prefers the string already stored in the variant, then the kind's own field; a wide
// value is converted to UTF-8.
std::string TermText(const TVirtualValue& value)
{
    if (const auto* text = value.Value.TextPtr();
        text && (value.ValueKind == vkAnsiText || value.ValueKind == vkWideText))
        return *text;
    switch (value.ValueKind) {
    case vkAnsiText: return value.AnsiValue;
    case vkWideText: return rtl::Utf16ToUtf8(value.WideValue);
    default: return VAsText(value.Value);
    }
}

std::string BlobText(const rtl::Variant& v) { return VAsBytes(v); }

// sqlite3_mprintf allocates the text, which is copied and then freed with sqlite3_free; a null
// result gives an empty string.
std::string RealToText(double v)
{
    char* z = sqlite3_mprintf("%!.15g", v);
    std::string r = z ? z : "";
    sqlite3_free(z);
    return r;
}

bool TryTextToInt64(const std::string& text, int64_t& out) { return rtl::TryStrToInt64(rtl::Trim(text), out); }

// The invariant "." form is tried before the process settings, so "1.5" parses the same under any
// locale; a blank text fails.
bool TryTextToDouble(const std::string& text, double& out)
{
    const std::string t = rtl::Trim(text);
    if (t.empty()) return false;
    if (rtl::TryStrToFloat(t, out, rtl::InvariantFormatSettings())) return true;
    return rtl::TryStrToFloat(t, out, rtl::DefaultFormatSettings());
}

// The number test runs first, so "0.0" gives false and "2" gives true; only then are "true" and
// "false" matched, in any case.
bool TryTextToBool(const std::string& text, bool& out)
{
    const std::string t = rtl::Trim(text);
    double d = 0;
    if (TryTextToDouble(t, d)) {
        out = d != 0;
        return true;
    }
    if (rtl::SameText(t, "true")) {
        out = true;
        return true;
    }
    if (rtl::SameText(t, "false")) {
        out = false;
        return true;
    }
    return false;
}

// Text that is no number raises the same message the variant's own cast would, so callers see one
// error for both paths.
double VariantToDoubleOrCastError(const rtl::Variant& v)
{
    if (const std::string* t = v.TextPtr()) {
        double d = 0;
        if (TryTextToDouble(*t, d)) return d;
        throw EVariantTypeCastError("Could not convert variant of type (String) into type (Double)");
    }
    return v.AsFloat();
}

// A value that is no number, such as a text, is returned as it stands; anything that is not a date
// either falls back to its plain text.
std::string DateTimeToSQLiteText(uint16_t dataType, int fractionDigits, const rtl::Variant& value)
{
    double dt = 0;
    if (!VTryDouble(value, dt)) {
        if (value.TextPtr()) return *value.TextPtr();
        try {
            dt = value.AsDateTime();
        } catch (const Exception&) {
            return VAsText(value);
        }
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    rtl::DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    char buf[64];
    // Milliseconds are left-padded to at least three digits, then trailing zeros are stripped: 50
    // ms gives ".05" and 500 ms gives ".5", and no fraction is written for zero.
    auto fraction = [&](int digits) {
        if (digits <= 0 || ms == 0) return std::string();
        std::string f = std::to_string(ms);
        while (static_cast<int>(f.size()) < std::max(digits, 3)) f.insert(f.begin(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        return "." + f;
    };
    switch (dataType) {
    case dtDate: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d); return buf;
    case dtTime: std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s); return buf + fraction(fractionDigits);
    case dtDateTime:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        return buf + fraction(fractionDigits);
    // Any other data type writes a full date-time with three fraction digits, whatever
    // fractionDigits asks.
    default:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        return buf + fraction(3);
    }
}

namespace {

// A text SQLite's numeric affinity turns into a number: blanks around an optional sign, digits with at
// most one ".", at least one digit, and an optional exponent.
bool IsSQLiteNumberText(const std::string& text)
{
    // n is pulled in past trailing blanks, so " -1.5e3 " passes. "." fails with no digit, and "1e"
    // fails with no exponent digit.
    size_t i = 0, n = text.size();
    auto blank = [&](size_t k) { return text[k] == ' ' || (text[k] >= '\t' && text[k] <= '\r'); };
    auto digit = [&](size_t k) { return text[k] >= '0' && text[k] <= '9'; };
    while (i < n && blank(i)) ++i;
    while (n > i && blank(n - 1)) --n;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && digit(i)) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && digit(i)) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (i == n || !digit(i)) return false;
        while (i < n && digit(i)) ++i;
    }
    return i == n;
}

// The instant of a date/time value in milliseconds from 0001-01-01, at the precision its text shows when
// reduced (the day of a date, the time of a time, whole seconds of a date-time without fraction digits).
// Instants order as the texts do, also before 1899-12-30 where the value's fraction counts backwards.
int64_t InstantOf(uint16_t dataType, int fractionDigits, double value, bool reduced)
{
    // The day number and the millisecond of the day both come from the timestamp. A time drops its
    // day, so only the clock part orders.
    const rtl::TTimeStamp stamp = rtl::DateTimeToTimeStamp(value);
    int64_t day = stamp.Date, ms = stamp.Time;
    if (dataType == dtTime) day = 0;
    if (reduced && dataType == dtDate) ms = 0;
    // A date-time shown without fraction is cut to whole seconds: 12345 ms of the day becomes
    // 12000.
    if (reduced && dataType == dtDateTime && fractionDigits <= 0) ms -= ms % 1000;
    return day * rtl::MSecsPerDay + ms;
}

} // namespace

bool DateTimeTermValue(uint16_t dataType, int fractionDigits, const std::string& text, double& value)
{
    if (dataType < dtDate || dataType > dtTimeStamp) return false;
    int fraction = 0;
    bool failed = false;
    double v = 0;
    try {
        v = ParseDateTimeText(dataType == dtTime ? dac::dtTime : dac::dtDateTime, text, '-', ':', "yyyy-mm-dd",
                              "hh:nn:ss", false, fraction, failed);
    } catch (const Exception&) {
        return false; // a text without separators that is no number either
    }
    if (failed) return false;
    // The parsed milliseconds move the value away from zero, toward later days for positive values
    // and the other way for negative ones.
    v += (v < 0 ? -fraction : fraction) / static_cast<double>(rtl::MSecsPerDay);
    // A round trip through the column's own text must give back the same text. "12:30:00.500"
    // never matches, because the written fraction drops trailing zeros to ".5".
    if (DateTimeToSQLiteText(dataType, fractionDigits, VDate(v)) != text) return false;
    value = v;
    return true;
}

int CompareDateTimeWithTerm(uint16_t dataType, int fractionDigits, double column, const rtl::Variant& term)
{
    // The column instant is reduced to what its text shows, but the term keeps full precision. A
    // date column at day D against a term at noon of D compares -1, as the shorter text does in
    // SQLite.
    if (term.IsNumeric() || term.VarType() == rtl::varDate) {
        double t = 0;
        if (!VTryDouble(term, t)) return -2;
        const int64_t a = InstantOf(dataType, fractionDigits, column, true);
        const int64_t b = InstantOf(dataType, fractionDigits, t, false);
        return a == b ? 0 : (a < b ? -1 : 1);
    }
    if (const std::string* text = term.TextPtr()) {
        // SQLite orders numbers below texts, so the column's text is above a numeric text term.
        if (IsSQLiteNumberText(*text)) return 1;
        const std::string mine = DateTimeToSQLiteText(dataType, fractionDigits, VDate(column));
        const int c = mine.compare(*text);
        return c == 0 ? 0 : (c < 0 ? -1 : 1);
    }
    // Blobs sort above texts in SQLite, so the column's text is below any blob or byte-array term.
    if (VIsBlob(term) || term.BytesPtr()) return -1;
    return -2;
}

} // namespace vvtext
