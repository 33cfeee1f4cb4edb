/*
 * Turns SQLite declared type names and storage classes into the provider codes 601-633. It fills a
 * converter manager with the rules each code allows and adds on-demand converters between
 * date-times and integer or float columns. Dates pass through the record-buffer form, milliseconds
 * counted from day 1 of year 1, and Unix seconds and Julian days are converted to and from that
 * form. The rule helpers are exported for other type maps. ConverterManager builds one shared
 * manager on first use, registering the type names before the manager is constructed.
 */
#include "sqlvirtual/SQLiteDataTypeMapVirtual.h"

#include "platform/rtl/Exception.h"

#include <cmath>
#include <cstring>
#include <string_view>

using namespace dac;

namespace sqlvirtual {

namespace {

// Days from 0001-01-01 (day 1) to 1899-12-30, the zero of TDateTime.
constexpr double kDateDelta = 693594.0;
constexpr double kMSecsPerDay = 86400000.0;
// TDateTime of 1970-01-01 and the Julian day of 1899-12-30 00:00.
constexpr double kUnixEpoch = 25569.0;
// Julian day 2440587.5 minus this gives 25569, the TDateTime of kUnixEpoch, so the two reference
// points agree.
constexpr double kJulianOfZero = 2415018.5;

// substr clamps to the string's size, so a pattern longer than s simply fails to match.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// One row of kSQLiteTypeNames. Only Char, VarChar, Binary, VarBinary, Numeric, Decimal and Number
// take a length, and only the last three also take a scale.
struct TypeName {
    std::uint16_t Code;
    const char* Name;
    bool HasLength;
    bool HasScale;
};

// The names registered for the SQLite type codes.
constexpr TypeName kSQLiteTypeNames[] = {
    {sqliteInteger, "Integer", false, false},   {sqliteReal, "Real", false, false},
    {sqliteText, "Text", false, false},         {sqliteBlob, "BLOB", false, false},
    {sqliteUnknown, "Unknown", false, false},   {sqliteTinyInt, "TinyInt", false, false},
    {sqliteInt2, "Int2", false, false},         {sqliteSmallInt, "SmallInt", false, false},
    {sqliteInt, "Int", false, false},           {sqliteMediumInt, "MediumInt", false, false},
    {sqliteBigInt, "BigInt", false, false},     {sqliteUnsignedBigInt, "Unsigned BigInt", false, false},
    {sqliteInt8, "Int8", false, false},         {sqliteInt64, "Int64", false, false},
    {sqliteChar, "Char", true, false},          {sqliteVarChar, "VarChar", true, false},
    {sqliteClob, "CLOB", false, false},         {sqliteFloat, "Float", false, false},
    {sqliteDouble, "Double", false, false},     {sqliteNumeric, "Numeric", true, true},
    {sqliteDecimal, "Decimal", true, true},     {sqliteNumber, "Number", true, true},
    {sqliteMoney, "Money", false, false},       {sqliteBool, "Bool", false, false},
    {sqliteBinary, "Binary", true, false},      {sqliteVarBinary, "VarBinary", true, false},
    {sqliteDate, "Date", false, false},         {sqliteTime, "Time", false, false},
    {sqliteDateTime, "DateTime", false, false}, {sqliteTimestamp, "Timestamp", false, false},
    {sqliteBit, "Bit", false, false},           {sqliteTimestampTZ, "Timestamp with time zone", false, false},
    {sqliteGuid, "GUID", false, false},
};

} // namespace

double DateTimeToMSecs(double dateTime) { return (dateTime + kDateDelta) * kMSecsPerDay; }
double MSecsToDateTime(double msecs) { return msecs / kMSecsPerDay - kDateDelta; }

void AddTextsRules(TConverterManager& m, std::uint16_t d)
{
    // The TEXTS group: one rule for each string, memo and blob field type, with no target type
    // given.
    for (TFieldType t : {dtString, dtWideString, dtMemo, dtWideMemo, dtBlob}) m.AddRule(d, t);
}

// a, b and c are the fetch types for 8-bit, 16-bit and 32-bit fields, signed and unsigned alike;
// 64-bit fields always use Int64 and Currency uses Float. For TinyInt (Int8, Int16, Int32), a
// UInt8 field maps to Int8 and a UInt16 field to Int16.
void AddIntRules(TConverterManager& m, std::uint16_t d, int a, int b, int c)
{
    const auto A = TFieldType(a), B = TFieldType(b), C = TFieldType(c);
    m.AddRule(d, dtInt8, A);
    m.AddRule(d, dtUInt8, A);
    m.AddRule(d, dtInt16, B);
    m.AddRule(d, dtUInt16, B);
    m.AddRule(d, dtInt32, C);
    m.AddRule(d, dtUInt32, C);
    m.AddRule(d, dtInt64, dtInt64);
    m.AddRule(d, dtUInt64, dtInt64);
    m.AddRule(d, dtCurrency, dtFloat);
}

// The STR group splits at a length of 65535. Fixed and varying strings up to that length map to
// String or WideString; from 65536 on they map to Memo or WideMemo. INT_MIN leaves the short side
// unbounded.
void AddStrRules(TConverterManager& m, std::uint16_t d)
{
    m.AddRule(d, dtString, dtString, INT_MIN, 65535);
    m.AddRule(d, dtFixedChar, dtString, INT_MIN, 65535);
    m.AddRule(d, dtWideString, dtWideString, INT_MIN, 65535);
    m.AddRule(d, dtFixedWideChar, dtWideString, INT_MIN, 65535);
    m.AddRule(d, dtString, dtMemo, 65536);
    m.AddRule(d, dtFixedChar, dtMemo, 65536);
    m.AddRule(d, dtWideString, dtWideMemo, 65536);
    m.AddRule(d, dtFixedWideChar, dtWideMemo, 65536);
}

void AddNumRules(TConverterManager& m, std::uint16_t d)
{
    // Each band covers a length range at scale 0 and picks the integer type for the requested
    // width. A length of 6 falls in band 5-9, where a requested Int16 becomes Int32 and Int64
    // stays Int64.
    struct Band {
        int MinLength, MaxLength;
        TFieldType Small, Mid, Big; // fetch types of 7/8/12, 9/13, 10/14
    };
    for (const Band& b : {Band{1, 4, dtInt16, dtInt32, dtInt64}, Band{5, 9, dtInt32, dtInt32, dtInt64},
                          Band{10, INT_MAX, dtInt64, dtInt64, dtInt64}}) {
        for (TFieldType t : {dtInt8, dtInt16, dtUInt16}) m.AddRule(d, t, b.Small, b.MinLength, b.MaxLength, 0, 0);
        for (TFieldType t : {dtInt32, dtUInt32}) m.AddRule(d, t, b.Mid, b.MinLength, b.MaxLength, 0, 0);
        for (TFieldType t : {dtInt64, dtUInt64}) m.AddRule(d, t, b.Big, b.MinLength, b.MaxLength, 0, 0);
    }
    // Float, Currency and the BCD types keep their own type for any length, but only at a scale of
    // 1 or more.
    for (TFieldType t : {dtFloat, dtCurrency, dtBCD, dtFMTBCD}) m.AddRule(d, t, t, INT_MIN, INT_MAX, 1, INT_MAX);
}

// Rules for a column of unknown type: most field types map plainly, booleans widen to UInt16,
// strings become memos, and the smaller integer types widen to Int32.
void AddNullTypeRules(TConverterManager& m, std::uint16_t d)
{
    for (TFieldType t : {dtUnknown, dtMemo, dtWideMemo, dtBlob, dtInt32, dtInt64, dtBCD, dtFMTBCD, dtFloat, dtCurrency,
                         dtDate, dtTime, dtDateTime, dtBytes, dtVarBytes, dtExtended})
        m.AddRule(d, t);
    m.AddRule(d, dtBoolean, dtUInt16);
    m.AddRule(d, dtString, dtMemo);
    m.AddRule(d, dtWideString, dtWideMemo);
    for (TFieldType t : {dtInt8, dtInt16, dtUInt16, dtUInt32}) m.AddRule(d, t, dtInt32);
    m.AddRule(d, dtUInt64, dtInt64);
}

} // namespace sqlvirtual

using namespace sqlvirtual;

// Adds the seconds onto the epoch's millisecond value: 0 seconds gives (25569 + 693594) × 86400000
// = 62135683200000 ms, and each further second adds 1000.
double TSQLiteDataConverters::UnixSecondsToMSecs(std::int64_t seconds)
{
    return DateTimeToMSecs(kUnixEpoch) + double(seconds) * 1000.0;
}

std::int64_t TSQLiteDataConverters::MSecsToUnixSeconds(double msecs)
{
    // floor rounds toward earlier times, so a point 500 ms before the epoch gives -0.5 and then
    // -1, not 0.
    return std::int64_t(std::floor((msecs - DateTimeToMSecs(kUnixEpoch)) / 1000.0));
}

// Subtracting kJulianOfZero turns a Julian day into a TDateTime: 2440587.5 becomes 25569, the Unix
// epoch.
double TSQLiteDataConverters::JulianDayToMSecs(double julianDay) { return DateTimeToMSecs(julianDay - kJulianOfZero); }

double TSQLiteDataConverters::MSecsToJulianDay(double msecs) { return MSecsToDateTime(msecs) + kJulianOfZero; }

// The default constructor uses base 600; the protected one lets a subclass pass another base, and
// both add the same rules.
TSQLiteConverterManager::TSQLiteConverterManager() : TSQLiteConverterManager(sqliteTypeBase) {}

TSQLiteConverterManager::TSQLiteConverterManager(int typeCodeBase) : TConverterManager(typeCodeBase)
{
    AddSQLiteRules();
    AddOnDemandConverters();
}

void TSQLiteConverterManager::AddSQLiteRules()
{
    TConverterManager& m = *this;
    // BLOB and CLOB columns share one set of rules: memos map as they are, and strings widen to
    // the memo of their width.
    for (std::uint16_t d : {sqliteBlob, sqliteClob}) {
        m.AddRule(d, dtMemo);
        m.AddRule(d, dtWideMemo);
        m.AddRule(d, dtString, dtMemo);
        m.AddRule(d, dtWideString, dtWideMemo);
    }
    AddStrRules(m, sqliteChar);
    // VarChar gets the STR length split only for the varying string types, without the fixed-char
    // rules that Char has.
    m.AddRule(sqliteVarChar, dtString, dtString, INT_MIN, 65535);
    m.AddRule(sqliteVarChar, dtWideString, dtWideString, INT_MIN, 65535);
    m.AddRule(sqliteVarChar, dtString, dtMemo, 65536);
    m.AddRule(sqliteVarChar, dtWideString, dtWideMemo, 65536);
    for (TFieldType t : {dtMemo, dtWideMemo, dtUnknown, dtInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtBCD,
                         dtFMTBCD, dtFloat, dtCurrency, dtDate, dtTime, dtDateTime, dtBytes, dtVarBytes})
        m.AddRule(sqliteText, t);
    m.AddRule(sqliteText, dtString, dtMemo);
    m.AddRule(sqliteText, dtWideString, dtWideMemo);
    // A boolean read from a TEXT column is fetched as Memo.
    m.AddRule(sqliteText, dtBoolean, dtMemo);
    for (std::uint16_t d : {sqliteInteger, sqliteInt, sqliteMediumInt}) {
        AddTextsRules(m, d);
        AddIntRules(m, d, dtInt32, dtInt32, dtInt32);
    }
    // TinyInt keeps the smaller widths (Int8, Int16, Int32 for 8, 16 and 32-bit fields), whereas
    // INTEGER, INT and MEDIUMINT use Int32 for all three.
    AddTextsRules(m, sqliteTinyInt);
    AddIntRules(m, sqliteTinyInt, dtInt8, dtInt16, dtInt32);
    for (std::uint16_t d : {sqliteInt2, sqliteSmallInt}) {
        AddTextsRules(m, d);
        AddIntRules(m, d, dtInt16, dtInt16, dtInt32);
    }
    for (std::uint16_t d : {sqliteBigInt, sqliteUnsignedBigInt, sqliteInt8, sqliteInt64}) {
        AddTextsRules(m, d);
        AddIntRules(m, d, dtInt64, dtInt64, dtInt64);
    }
    for (std::uint16_t d : {sqliteNumeric, sqliteDecimal, sqliteNumber}) {
        for (TFieldType t : {dtMemo, dtWideMemo, dtBlob}) m.AddRule(d, t);
        AddNumRules(m, d);
    }
    for (std::uint16_t d : {sqliteBinary, sqliteVarBinary}) AddTextsRules(m, d);
    for (std::uint16_t d : {sqliteDate, sqliteTime})
        for (TFieldType t : {dtDateTime, dtMemo, dtWideMemo, dtBlob}) m.AddRule(d, t);
    for (TFieldType t : {dtTime, dtDate, dtMemo, dtWideMemo, dtBlob}) m.AddRule(sqliteDateTime, t);
    for (std::uint16_t d : {sqliteTimestamp, sqliteTimestampTZ})
        for (TFieldType t : {dtTime, dtDate, dtDateTime, dtFloat, dtExtended, dtMemo, dtWideMemo, dtBlob})
            m.AddRule(d, t);
    // Every text field type on a GUID column is fetched as dtGuid.
    for (TFieldType t : {dtString, dtWideString, dtMemo, dtWideMemo, dtBlob}) m.AddRule(sqliteGuid, t, dtGuid);
    // sqliteUnknown, which both a declared NULL and the NULL storage class map to, gets the
    // NULLTYPE group.
    AddNullTypeRules(m, sqliteUnknown);
}

void TSQLiteConverterManager::AddOnDemandConverters()
{
    // INTEGER and BIGINT columns hold Unix seconds (UTC), FLOAT columns Julian days.
    AddOnDemandConverter(dtInt32, dtDateTime, [](const void* src, void* dst) {
        std::int32_t v;
        std::memcpy(&v, src, sizeof v);
        const double ms = TSQLiteDataConverters::UnixSecondsToMSecs(v);
        std::memcpy(dst, &ms, sizeof ms);
        return true;
    });
    AddOnDemandConverter(dtDateTime, dtInt32, [](const void* src, void* dst) {
        double ms;
        std::memcpy(&ms, src, sizeof ms);
        const std::int64_t s = TSQLiteDataConverters::MSecsToUnixSeconds(ms);
        // A date-time whose Unix seconds fall outside the int32 range fails the conversion instead
        // of being truncated, e.g. 2147483648 seconds after the epoch.
        if (s < INT32_MIN || s > INT32_MAX) return false;
        const auto v = std::int32_t(s);
        std::memcpy(dst, &v, sizeof v);
        return true;
    });
    AddOnDemandConverter(dtInt64, dtDateTime, [](const void* src, void* dst) {
        std::int64_t v;
        std::memcpy(&v, src, sizeof v);
        const double ms = TSQLiteDataConverters::UnixSecondsToMSecs(v);
        std::memcpy(dst, &ms, sizeof ms);
        return true;
    });
    AddOnDemandConverter(dtDateTime, dtInt64, [](const void* src, void* dst) {
        double ms;
        std::memcpy(&ms, src, sizeof ms);
        const std::int64_t v = TSQLiteDataConverters::MSecsToUnixSeconds(ms);
        std::memcpy(dst, &v, sizeof v);
        return true;
    });
    // FLOAT columns are read as Julian day numbers: 2440588.0 becomes 25569.5, noon on the Unix
    // epoch day.
    AddOnDemandConverter(dtFloat, dtDateTime, [](const void* src, void* dst) {
        double v;
        std::memcpy(&v, src, sizeof v);
        const double ms = TSQLiteDataConverters::JulianDayToMSecs(v);
        std::memcpy(dst, &ms, sizeof ms);
        return true;
    });
    AddOnDemandConverter(dtDateTime, dtFloat, [](const void* src, void* dst) {
        double ms;
        std::memcpy(&ms, src, sizeof ms);
        const double v = TSQLiteDataConverters::MSecsToJulianDay(ms);
        std::memcpy(dst, &v, sizeof v);
        return true;
    });
}

// Tests run in a fixed order and the first hit wins. INT2, INT8, INT64 and INTEGER are matched
// exactly before the general Contains("INT"), and VARCHAR is tested before CHAR, which it
// contains. So "UNSIGNED BIGINT" gives UnsignedBigInt, "POINT" gives Int, and "CHARINT" gives Int.
std::uint16_t TSQLiteConverterManager::GetDBType(const std::string& name, bool bigInts)
{
    const std::string_view n = name;
    if (n == "NULL") return sqliteUnknown;
    if (n == "INT2" || StartsWith(n, "SMALLINT") || StartsWith(n, "SMALL INT")) return sqliteSmallInt;
    if (StartsWith(n, "TINYINT") || StartsWith(n, "TINY INT")) return sqliteTinyInt;
    if (StartsWith(n, "BIGINT") || StartsWith(n, "BIG INT")) return sqliteBigInt;
    if (StartsWith(n, "UNSIGNED BIGINT") || StartsWith(n, "UNSIGNED BIG INT") || n == "INT8" || n == "INT64")
        return sqliteUnsignedBigInt;
    // bigInts turns only a plain INTEGER into BigInt; other integer names ignore it.
    if (n == "INTEGER") return bigInts ? sqliteBigInt : sqliteInteger;
    if (n == "INT") return sqliteInt;
    if (StartsWith(n, "MEDIUMINT") || StartsWith(n, "MEDIUM INT")) return sqliteMediumInt;
    if (Contains(n, "INT")) return sqliteInt;
    if (Contains(n, "VARCHAR")) return sqliteVarChar;
    if (Contains(n, "CHAR")) return sqliteChar;
    if (Contains(n, "TEXT")) return sqliteText;
    if (StartsWith(n, "CLOB")) return sqliteClob;
    if (Contains(n, "BLOB")) return sqliteBlob;
    // FLOA, REAL and DOUB are substring tests, so "DOUBLE PRECISION" gives Double and "FLOAT8"
    // gives Float.
    if (Contains(n, "FLOA")) return sqliteFloat;
    if (Contains(n, "REAL")) return sqliteReal;
    if (Contains(n, "DOUB")) return sqliteDouble;
    if (n == "NUMERIC") return sqliteNumeric;
    if (n == "DECIMAL") return sqliteDecimal;
    if (n == "NUMBER") return sqliteNumber;
    if (n == "MONEY" || n == "CURRENCY") return sqliteMoney;
    if (StartsWith(n, "BOOL")) return sqliteBool;
    // The remaining names must match exactly, so "TIMESTAMP WITH TIME ZONE" matches none and falls
    // through to Unknown.
    static constexpr struct {
        const char* Name;
        std::uint16_t Code;
    } kExact[] = {{"BINARY", sqliteBinary},
                  {"VARBINARY", sqliteVarBinary},
                  {"DATE", sqliteDate},
                  {"TIME", sqliteTime},
                  {"DATETIME", sqliteDateTime},
                  {"TIMESTAMP", sqliteTimestamp},
                  {"TIMESTAMPTZ", sqliteTimestampTZ},
                  {"BIT", sqliteBit},
                  {"GUID", sqliteGuid}};
    for (const auto& e : kExact)
        if (n == e.Name) return e.Code;
    return sqliteUnknown;
}

std::uint16_t TSQLiteConverterManager::GetDBTypeByStorageClass(int storageClass, bool bigInts)
{
    switch (storageClass) {
    case storageInteger: return bigInts ? sqliteBigInt : sqliteInteger;
    case storageFloat: return sqliteFloat;
    case storageText: return sqliteText;
    case storageBlob: return sqliteBlob;
    case storageNull: return sqliteUnknown;
    }
    // A class outside 1-5 trips the assertion; sqliteUnknown is returned if execution continues
    // past it.
    RTL_ASSERT_MSG("SQLiteDataTypeMapVirtual", false, "storage class " + std::to_string(storageClass));
    return sqliteUnknown;
}

const TSQLiteConverterManager& TSQLiteMapRules::ConverterManager()
{
    // The function-local static is initialised once, thread-safely since C++11, so the names are
    // registered exactly once and before m is constructed.
    static const TSQLiteConverterManager* manager = [] {
        for (const TypeName& t : kSQLiteTypeNames)
            dac::RegisterDataTypeName(sqliteTypeBase, t.Code, t.Name, t.HasLength, t.HasScale);
        static TSQLiteConverterManager m;
        return &m;
    }();
    return *manager;
}
