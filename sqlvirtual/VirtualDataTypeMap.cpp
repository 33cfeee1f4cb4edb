/*
 * Maps the virtual family's declared-type names, SQLite storage classes and field data types to
 * the codes 5000-5040, and builds the converter manager that adds this family's conversion rules
 * on top of the SQLite ones. The three lookups are static linear scans of constant tables and
 * share no state, so the first matching entry always decides. The manager exists once: the first
 * call to TVirtualMapRules::ConverterManager registers the type names under provider base 5000 and
 * only then constructs it, and every later call returns that same object.
 */
#include "sqlvirtual/VirtualDataTypeMap.h"

#include "platform/rtl/Exception.h"

using namespace dac;
using namespace sqlvirtual;

namespace {

// One registered type name: its code, its display name, and whether the name is registered as
// taking a length (the string, wide-string, char, bytes and array codes).
struct TypeName {
    std::uint16_t Code;
    const char* Name;
    bool HasLength;
};

// The names registered for the virtual type codes (5002, 5004, 5000 and 5040 have none).
constexpr TypeName kVirtualTypeNames[] = {
    {vtString, "String", true},
    {vtWideString, "WideString", true},
    {vtFixedChar, "Char", true},
    {vtFixedWideChar, "WideChar", true},
    {vtTinyInt, "TinyInt", false},
    {vtByte, "Byte", false},
    {vtSmallInt, "SmallInt", false},
    {vtInteger, "Integer", false},
    {vtWord, "Word", false},
    {vtLongWord, "LongWord", false},
    {vtInt64, "Int64", false},
    {vtUInt64, "UInt64", false},
    {vtSingle, "Single", false},
    {vtFloat, "Float", false},
    {vtExtended, "Extended", false},
    {vtCurrency, "Currency", false},
    {vtNumeric, "Numeric", false},
    {vtBCD, "BCD", false},
    {vtFMTBCD, "FmtBCD", false},
    {vtDate, "Date", false},
    {vtTime, "Time", false},
    {vtDateTime, "DateTime", false},
    {vtTimestamp, "Timestamp", false},
    {vtTimestampOffset, "TimestampOffset", false},
    {vtBoolean, "Boolean", false},
    {vtBytes, "Bytes", true},
    {vtVarBytes, "VarBytes", true},
    {vtExtVarBytes, "ExtVarBytes", true},
    {vtBlob, "BLOB", false},
    {vtMemo, "Memo", false},
    {vtWideMemo, "WideMemo", false},
    {vtObject, "Object", false},
    {vtArray, "Array", true},
    {vtTable, "Table", false},
    {vtGuid, "GUID", false},
    {vtCursor, "Cursor", false},
    {vtXML, "XML", false},
};

// The declaration names a virtual table uses, with their codes.
constexpr struct {
    const char* Name;
    std::uint16_t Code;
} kDeclaredNames[] = {
    {"BOOLEAN", vtBoolean},
    {"TINYINT", vtTinyInt},
    {"BYTE", vtByte},
    {"SMALLINT", vtSmallInt},
    {"INTEGER", vtInteger},
    {"WORD", vtWord},
    {"LONGWORD", vtLongWord},
    {"BIGINT", vtInt64},
    {"UBIGINT", vtUInt64},
    {"EXTVARCHAR", vtExtString},
    {"CHAR", vtFixedChar},
    {"WCHAR", vtFixedWideChar},
    {"VARCHAR", vtString},
    {"WVARCHAR", vtWideString},
    {"EXTWVARCHAR", vtExtWideString},
    {"TEXT", vtMemo},
    {"WTEXT", vtWideMemo},
    {"REAL", vtSingle},
    {"FLOAT", vtFloat},
    {"DOUBLE", vtFloat},
    {"EXTENDED", vtExtended},
    {"MONEY", vtCurrency},
    {"CURRENCY", vtCurrency},
    {"DATE", vtDate},
    {"TIME", vtTime},
    {"DATETIME", vtDateTime},
    {"TIMESTAMP", vtTimestamp},
    {"TIMESTAMPOFFSET", vtTimestampOffset},
    {"BCD", vtBCD},
    {"NUMERIC", vtNumeric},
    {"FMTBCD", vtFMTBCD},
    {"BLOB", vtBlob},
    {"BYTES", vtBytes},
    {"VARBYTES", vtVarBytes},
    {"EXTVARBYTES", vtExtVarBytes},
    {"ARRAY", vtArray},
    {"OBJECT", vtObject},
    {"GUID", vtGuid},
    {"CURSOR", vtCursor},
    {"XML", vtXML},
    {"ATABLE", vtTable},
};

// Code <-> field data type (5019 has no data type of its own).
constexpr struct {
    std::uint16_t Code;
    TFieldType DataType;
} kCodeDataTypes[] = {
    {vtString, dtString},
    {vtFixedChar, dtString},
    {vtExtString, dtExtString},
    {vtWideString, dtWideString},
    {vtFixedWideChar, dtWideString},
    {vtExtWideString, dtExtWideString},
    {vtTinyInt, dtInt8},
    {vtByte, dtUInt8},
    {vtSmallInt, dtInt16},
    {vtInteger, dtInt32},
    {vtWord, dtUInt16},
    {vtLongWord, dtUInt32},
    {vtInt64, dtInt64},
    {vtUInt64, dtUInt64},
    {vtSingle, dtSingle},
    {vtFloat, dtFloat},
    {vtExtended, dtExtended},
    {vtCurrency, dtCurrency},
    {vtBCD, dtBCD},
    {vtFMTBCD, dtFMTBCD},
    {vtDate, dtDate},
    {vtTime, dtTime},
    {vtDateTime, dtDateTime},
    {vtTimestamp, dtSQLTimeStamp},
    {vtTimestampOffset, dtSQLTimeStampOffset},
    {vtBoolean, dtBoolean},
    {vtBytes, dtBytes},
    {vtVarBytes, dtVarBytes},
    {vtExtVarBytes, dtExtVarBytes},
    {vtBlob, dtBlob},
    {vtMemo, dtMemo},
    {vtWideMemo, dtWideMemo},
    {vtObject, dtObject},
    {vtArray, dtArray},
    {vtTable, dtTable},
    {vtGuid, dtGuid},
    {vtCursor, dtCursor},
    {vtXML, dtXML},
};

} // namespace

// Base 5000 goes to the SQLite manager first, so the virtual rules are added to an already built
// SQLite rule set.
TVirtualConverterManager::TVirtualConverterManager() : TSQLiteConverterManager(5000) { AddVirtualRules(); }

void TVirtualConverterManager::AddVirtualRules()
{
    TConverterManager& m = *this;
    // The four character codes, fixed or variable, all receive the same string rules.
    for (std::uint16_t d : {vtString, vtWideString, vtFixedChar, vtFixedWideChar}) AddStrRules(m, d);
    struct IntGroup {
        std::uint16_t D1, D2;
        TFieldType A, B, C;
    };
    // Each group pairs a signed and an unsigned code that get the same text rules and the same
    // three field types; for example vtTinyInt and vtByte both get AddIntRules with dtInt8,
    // dtInt16, dtInt32.
    for (const IntGroup& g : {IntGroup{vtTinyInt, vtByte, dtInt8, dtInt16, dtInt32},
                              IntGroup{vtSmallInt, vtWord, dtInt16, dtInt16, dtInt32},
                              IntGroup{vtInteger, vtLongWord, dtInt32, dtInt32, dtInt32},
                              IntGroup{vtInt64, vtUInt64, dtInt64, dtInt64, dtInt64}})
        for (std::uint16_t d : {g.D1, g.D2}) {
            AddTextsRules(m, d);
            AddIntRules(m, d, g.A, g.B, g.C);
        }
    m.AddRule(vtSingle, dtFloat);
    m.AddRule(vtSingle, dtExtended);
    AddTextsRules(m, vtSingle);
    // The three-argument form passes dtFloat along with the target dtCurrency; vtFloat and
    // vtExtended below follow the same pattern with their own types.
    m.AddRule(vtSingle, dtCurrency, dtFloat);
    m.AddRule(vtFloat, dtExtended);
    AddTextsRules(m, vtFloat);
    m.AddRule(vtFloat, dtSingle, dtFloat);
    m.AddRule(vtFloat, dtCurrency, dtFloat);
    AddTextsRules(m, vtExtended);
    for (TFieldType t : {dtSingle, dtFloat, dtCurrency}) m.AddRule(vtExtended, t, dtExtended);
    for (TFieldType t : {dtSingle, dtFloat, dtCurrency}) m.AddRule(vtCurrency, t);
    AddTextsRules(m, vtCurrency);
    AddTextsRules(m, vtNumeric);
    AddNumRules(m, vtNumeric);
    // Date and time codes each convert to dtDateTime in addition to the text rules.
    for (std::uint16_t d : {vtDate, vtTime}) {
        m.AddRule(d, dtDateTime);
        AddTextsRules(m, d);
    }
    AddTextsRules(m, vtDateTime);
    for (TFieldType t : {dtTime, dtDate}) m.AddRule(vtDateTime, t, dtDateTime);
    AddTextsRules(m, vtTimestamp);
    for (TFieldType t : {dtTime, dtDate, dtDateTime}) m.AddRule(vtTimestamp, t, dtSQLTimeStamp);
    // Both memo codes accept either memo type and both string types, the string targets paired
    // with dtMemo.
    for (std::uint16_t d : {vtMemo, vtWideMemo}) {
        m.AddRule(d, dtMemo);
        m.AddRule(d, dtWideMemo);
        m.AddRule(d, dtString, dtMemo);
        m.AddRule(d, dtWideString, dtMemo);
    }
    // The NULL storage class code (5040) gets only the null-type rules.
    AddNullTypeRules(m, vtNull);
}

// Names are compared exactly, so "DOUBLE" and "FLOAT" both give vtFloat and "MONEY" and "CURRENCY"
// both give vtCurrency, while "integer" in lower case gives vtNone.
std::uint16_t TVirtualConverterManager::GetDBType(const std::string& name)
{
    for (const auto& e : kDeclaredNames)
        if (name == e.Name) return e.Code;
    return vtNone;
}

std::uint16_t TVirtualConverterManager::GetDBTypeByStorageClass(int storageClass)
{
    switch (storageClass) {
    case storageInteger: return vtInt64;
    case storageFloat: return vtFloat;
    case storageText: return vtString;
    case storageBlob: return vtBlob;
    case storageNull: return vtNull;
    }
    // A storage class outside the five cases fails the assertion; if execution continues, vtNone
    // is returned.
    RTL_ASSERT_MSG("VirtualDataTypeMap", false, "storage class " + std::to_string(storageClass));
    return vtNone;
}

TFieldType TVirtualConverterManager::GetDataTypeOfDBType(std::uint16_t dbType)
{
    // vtNumeric, vtNull and vtNone have no entry, so each yields dtUnknown.
    for (const auto& e : kCodeDataTypes)
        if (e.Code == dbType) return e.DataType;
    return dtUnknown;
}

std::uint16_t TVirtualConverterManager::GetDBTypeOfDataType(TFieldType dataType)
{
    // The fixed-char field types have no entry of their own in the table, and a scan for dtString
    // stops at vtString because that entry comes before vtFixedChar, so both are mapped explicitly
    // here.
    if (dataType == dtFixedChar) return vtFixedChar;
    if (dataType == dtFixedWideChar) return vtFixedWideChar;
    for (const auto& e : kCodeDataTypes)
        if (e.DataType == dataType) return e.Code;
    return vtNone;
}

const TVirtualConverterManager& TVirtualMapRules::ConverterManager()
{
    // A function-local static is initialised once, even under concurrent first calls, so the names
    // are registered exactly once and strictly before the manager is built.
    static const TVirtualConverterManager* manager = [] {
        for (const TypeName& t : kVirtualTypeNames) dac::RegisterDataTypeName(5000, t.Code, t.Name, t.HasLength);
        static TVirtualConverterManager m;
        return &m;
    }();
    return *manager;
}
