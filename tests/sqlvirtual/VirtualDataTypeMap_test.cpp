// The type maps of the SQLite and virtual families, as tables of cases.
#include "sqlvirtual/VirtualDataTypeMap.h"

#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

using namespace sqlvirtual;
using namespace dac;

namespace {

// One expected code for each IntegerAsBigInt setting. In the table below the two differ only for
// INTEGER, which gives 601 or 611.
struct NameCase {
    const char* Name;
    std::uint16_t Plain;   // IntegerAsBigInt off
    std::uint16_t BigInts; // IntegerAsBigInt on
};

TEST(SQLiteConverterManager, DeclaredNamesGiveCodesInRuleOrder)
{
    // The outcomes pin down rule order. "POINT" gets the INT code 609 because it contains INT.
    // INT8 and INT64 share the unsigned big-int code 612. TIMESTAMPTZ gets 632, but the
    // spelled-out "TIMESTAMP WITH TIME ZONE" falls through to 605, as do an empty name, an unknown
    // name and any lower-case name.
    const NameCase cases[] = {
        {"NULL", 605, 605},
        {"INT2", 608, 608},
        {"SMALLINT", 608, 608},
        {"SMALL INT", 608, 608},
        {"TINYINT", 606, 606},
        {"TINY INT", 606, 606},
        {"BIGINT", 611, 611},
        {"BIG INT", 611, 611},
        {"UNSIGNED BIGINT", 612, 612},
        {"UNSIGNED BIG INT", 612, 612},
        {"INT8", 612, 612},
        {"INT64", 612, 612},
        {"INTEGER", 601, 611},
        {"INT", 609, 609},
        {"MEDIUMINT", 610, 610},
        {"MEDIUM INT", 610, 610},
        {"POINT", 609, 609}, // contains INT
        {"VARCHAR", 616, 616},
        {"NVARCHAR", 616, 616},
        {"CHARACTER", 615, 615},
        {"NCHAR", 615, 615},
        {"TEXT", 603, 603},
        {"CLOB", 617, 617},
        {"BLOB", 604, 604},
        {"FLOAT", 618, 618},
        {"REAL", 602, 602},
        {"DOUBLE", 619, 619},
        {"DOUBLE PRECISION", 619, 619},
        {"NUMERIC", 620, 620},
        {"DECIMAL", 621, 621},
        {"NUMBER", 622, 622},
        {"MONEY", 623, 623},
        {"CURRENCY", 623, 623},
        {"BOOLEAN", 624, 624},
        {"BOOL", 624, 624},
        {"BINARY", 625, 625},
        {"VARBINARY", 626, 626},
        {"DATE", 627, 627},
        {"TIME", 628, 628},
        {"DATETIME", 629, 629},
        {"TIMESTAMP", 630, 630},
        {"TIMESTAMPTZ", 632, 632},
        {"TIMESTAMP WITH TIME ZONE", 605, 605},
        {"BIT", 631, 631},
        {"GUID", 633, 633},
        {"", 605, 605},
        {"integer", 605, 605}, // the caller upper-cases; comparisons are case-sensitive
        {"FOO", 605, 605},
    };
    // Each name is checked under both settings, so a rule that wrongly depends on the flag shows
    // up.
    for (const NameCase& c : cases) {
        EXPECT_EQ(TSQLiteConverterManager::GetDBType(c.Name, false), c.Plain) << c.Name;
        EXPECT_EQ(TSQLiteConverterManager::GetDBType(c.Name, true), c.BigInts) << c.Name;
    }
}

TEST(VirtualConverterManager, DeclaredNamesAreComparedExactly)
{
    // Unlike the SQLite family, only exact names match here. NVARCHAR, lower-case "varchar", NULL
    // and the empty name all give 5000. FLOAT and DOUBLE share 5016, and MONEY and CURRENCY share
    // 5018.
    const struct {
        const char* Name;
        std::uint16_t Code;
    } cases[] = {
        {"BOOLEAN", 5027},  {"TINYINT", 5007},    {"BYTE", 5008},        {"SMALLINT", 5009},
        {"INTEGER", 5010},  {"WORD", 5011},       {"LONGWORD", 5012},    {"BIGINT", 5013},
        {"UBIGINT", 5014},  {"EXTVARCHAR", 5002}, {"CHAR", 5005},        {"WCHAR", 5006},
        {"VARCHAR", 5001},  {"WVARCHAR", 5003},   {"EXTWVARCHAR", 5004}, {"TEXT", 5032},
        {"WTEXT", 5033},    {"REAL", 5015},       {"FLOAT", 5016},       {"DOUBLE", 5016},
        {"EXTENDED", 5017}, {"MONEY", 5018},      {"CURRENCY", 5018},    {"DATE", 5022},
        {"TIME", 5023},     {"DATETIME", 5024},   {"TIMESTAMP", 5025},   {"TIMESTAMPOFFSET", 5026},
        {"BCD", 5020},      {"NUMERIC", 5019},    {"FMTBCD", 5021},      {"BLOB", 5031},
        {"BYTES", 5028},    {"VARBYTES", 5029},   {"EXTVARBYTES", 5030}, {"ARRAY", 5035},
        {"OBJECT", 5034},   {"GUID", 5037},       {"CURSOR", 5038},      {"XML", 5039},
        {"ATABLE", 5036},   {"NVARCHAR", 5000},   {"varchar", 5000},     {"NULL", 5000},
        {"", 5000},
    };
    for (const auto& c : cases) EXPECT_EQ(TVirtualConverterManager::GetDBType(c.Name), c.Code) << c.Name;
}

TEST(ConverterManagers, StorageClassesGiveCodesAndOthersFailAnAssertion)
{
    const struct {
        int Class;
        std::uint16_t SQLite, SQLiteBig, Virtual;
    } cases[] = {
        {1, 601, 611, 5013}, {2, 618, 618, 5016}, {3, 603, 603, 5001}, {4, 604, 604, 5031}, {5, 605, 605, 5040}};
    for (const auto& c : cases) {
        EXPECT_EQ(TSQLiteConverterManager::GetDBTypeByStorageClass(c.Class, false), c.SQLite);
        EXPECT_EQ(TSQLiteConverterManager::GetDBTypeByStorageClass(c.Class, true), c.SQLiteBig);
        EXPECT_EQ(TVirtualConverterManager::GetDBTypeByStorageClass(c.Class), c.Virtual);
    }
    // Zero, one past the last class and a negative value all raise EAssertionFailed rather than
    // returning a fallback code.
    for (int bad : {0, 6, -1}) {
        EXPECT_THROW(TSQLiteConverterManager::GetDBTypeByStorageClass(bad, false), EAssertionFailed);
        EXPECT_THROW(TVirtualConverterManager::GetDBTypeByStorageClass(bad), EAssertionFailed);
    }
}

TEST(VirtualConverterManager, CodesAndFieldDataTypesMapBothWays)
{
    const struct {
        std::uint16_t Code;
        TFieldType DataType;
    } cases[] = {
        {5001, 1},  {5005, 1},  {5002, 2},  {5003, 3},  {5006, 3},  {5004, 4},  {5007, 7},  {5008, 11}, {5009, 8},
        {5010, 9},  {5011, 12}, {5012, 13}, {5013, 10}, {5014, 14}, {5015, 15}, {5016, 16}, {5017, 17}, {5018, 18},
        {5019, 0},  {5020, 19}, {5021, 20}, {5022, 21}, {5023, 22}, {5024, 23}, {5025, 24}, {5026, 25}, {5027, 26},
        {5028, 27}, {5029, 28}, {5030, 30}, {5031, 31}, {5032, 32}, {5033, 33}, {5034, 35}, {5035, 37}, {5036, 38},
        {5037, 39}, {5038, 40}, {5039, 41}, {5040, 0},  {5000, 0},  {601, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TVirtualConverterManager::GetDataTypeOfDBType(c.Code), c.DataType) << c.Code;

    const struct {
        TFieldType DataType;
        std::uint16_t Code;
    } inverse[] = {{1, 5001},  {2, 5002},  {3, 5003},  {4, 5004},  {5, 5005},  {6, 5006},  {7, 5007},  {11, 5008},
                   {8, 5009},  {9, 5010},  {12, 5011}, {13, 5012}, {10, 5013}, {14, 5014}, {19, 5020}, {24, 5025},
                   {25, 5026}, {30, 5030}, {41, 5039}, {0, 5000},  {29, 5000}, {34, 5000}, {42, 5000}};
    for (const auto& c : inverse)
        EXPECT_EQ(TVirtualConverterManager::GetDBTypeOfDataType(c.DataType), c.Code) << c.DataType;
}

// The declaration name of every field data type (as a virtual table declares it) reads back as that data
// type: a check across three tables at once.
TEST(VirtualConverterManager, DeclarationNamesRoundTripToTheirDataTypes)
{
    const struct {
        TFieldType DataType;
        const char* DeclName;
    } cases[] = {
        {1, "VARCHAR"},  {2, "EXTVARCHAR"}, {3, "WVARCHAR"},  {4, "EXTWVARCHAR"},  {5, "CHAR"},
        {6, "WCHAR"},    {7, "TINYINT"},    {8, "SMALLINT"},  {9, "INTEGER"},      {10, "BIGINT"},
        {11, "BYTE"},    {12, "WORD"},      {13, "LONGWORD"}, {14, "UBIGINT"},     {15, "REAL"},
        {16, "FLOAT"},   {17, "EXTENDED"},  {18, "MONEY"},    {19, "BCD"},         {20, "FMTBCD"},
        {21, "DATE"},    {22, "TIME"},      {23, "DATETIME"}, {24, "TIMESTAMP"},   {25, "TIMESTAMPOFFSET"},
        {26, "BOOLEAN"}, {27, "BYTES"},     {28, "VARBYTES"}, {30, "EXTVARBYTES"}, {31, "BLOB"},
        {32, "TEXT"},    {33, "WTEXT"},     {35, "OBJECT"},   {37, "ARRAY"},       {38, "ATABLE"},
        {39, "GUID"},    {40, "CURSOR"},    {41, "XML"},
    };
    // Each declaration name goes through two lookups, name to code and code to data type, so one
    // wrong entry in either table breaks the round trip.
    for (const auto& c : cases) {
        TFieldType expected = c.DataType;
        if (expected == 5) expected = 1; // CHAR reads back as a VARCHAR field (fixed flag aside)
        // WCHAR likewise reads back as 3, the data type paired with WVARCHAR.
        if (expected == 6) expected = 3;
        EXPECT_EQ(TVirtualConverterManager::GetDataTypeOfDBType(TVirtualConverterManager::GetDBType(c.DeclName)),
                  expected)
            << c.DeclName;
    }
}

struct RuleCase {
    std::uint16_t DBType;
    int Length, Scale;
    TFieldType DataType;
    // A negative value means FindRule must return no rule at all for that column and requested
    // type.
    int FetchType; // -1: no rule
};

// Every message names the code, length, scale and requested type, so a failing row in a long table
// can be found. An ASSERT failure returns from this helper and skips the remaining cases.
void ExpectRules(const TConverterManager& m, const std::vector<RuleCase>& cases)
{
    for (const RuleCase& c : cases) {
        auto r = m.FindRule(c.DBType, c.Length, c.Scale, c.DataType);
        if (c.FetchType < 0)
            EXPECT_FALSE(r.has_value()) << c.DBType << " L" << c.Length << " S" << c.Scale << " as " << c.DataType;
        else {
            ASSERT_TRUE(r.has_value()) << c.DBType << " L" << c.Length << " S" << c.Scale << " as " << c.DataType;
            EXPECT_EQ(*r, c.FetchType) << c.DBType << " L" << c.Length << " S" << c.Scale << " as " << c.DataType;
        }
    }
}

TEST(SQLiteConverterManager, ConversionRules)
{
    const TConverterManager& m = TSQLiteMapRules::ConverterManager();
    // The SQLite family's codes start from base 600.
    EXPECT_EQ(m.TypeCodeBase(), 600);
    // The fetch width grows with precision: NUMERIC(4, 0) asked as 7 fetches as 8, NUMERIC(9, 0)
    // as 7 fetches as 9, and NUMERIC(10, 0) as 8 fetches as 10. A scale of 2 refuses 8 but allows
    // 16, and a length of 0 gives no rule. For code 615 the break lies between lengths 65535 and
    // 65536: up to 65535 fetches as 1 or 3, and from 65536 on as 32 or 33.
    ExpectRules(m, {
                       // NUMERIC(4, 0) as SMALLINT, or as TINYINT read as SMALLINT
                       {620, 4, 0, 8, 8},
                       {620, 4, 0, 7, 8},
                       {620, 4, 0, 12, 8},
                       {620, 4, 0, 9, 9},
                       {620, 4, 0, 10, 10},
                       {620, 9, 0, 7, 9},
                       {620, 9, 0, 13, 9},
                       {620, 10, 0, 8, 10},
                       {621, 18, 0, 14, 10},
                       {620, 10, 2, 16, 16},
                       {622, 1, 1, 20, 20},
                       {620, 10, 2, 8, -1},
                       {620, 0, 0, 8, -1},
                       {620, 5, 0, 32, 32},
                       // TEXTS and INT(9, 9, 9)
                       {601, -1, -1, 1, 1},
                       {601, -1, -1, 31, 31},
                       {601, -1, -1, 7, 9},
                       {601, -1, -1, 12, 9},
                       {601, -1, -1, 14, 10},
                       {601, -1, -1, 18, 16},
                       {601, -1, -1, 16, -1},
                       {606, -1, -1, 11, 7},
                       {606, -1, -1, 8, 8},
                       {608, -1, -1, 7, 8},
                       {608, -1, -1, 13, 9},
                       {611, -1, -1, 9, 10},
                       {614, -1, -1, 7, 10},
                       // STR and VarChar
                       {615, 10, -1, 5, 1},
                       {615, 65535, -1, 6, 3},
                       {615, 65536, -1, 1, 32},
                       {615, 70000, -1, 6, 33},
                       {616, 100, -1, 1, 1},
                       {616, 100, -1, 5, -1},
                       {616, 65536, -1, 3, 33},
                       // Text, BLOB and CLOB
                       {603, -1, -1, 1, 32},
                       {603, -1, -1, 26, 32},
                       {603, -1, -1, 21, 21},
                       {603, -1, -1, 31, -1},
                       {604, -1, -1, 3, 33},
                       {617, -1, -1, 32, 32},
                       {604, -1, -1, 31, -1},
                       // dates, GUID, Unknown
                       {627, -1, -1, 23, 23},
                       {628, -1, -1, 21, -1},
                       {629, -1, -1, 21, 21},
                       {630, -1, -1, 17, 17},
                       {632, -1, -1, 23, 23},
                       {633, -1, -1, 1, 39},
                       {633, -1, -1, 31, 39},
                       {605, -1, -1, 26, 12},
                       {605, -1, -1, 1, 32},
                       {605, -1, -1, 13, 9},
                       {605, -1, -1, 14, 10},
                       {605, -1, -1, 0, 0},
                       {605, -1, -1, 17, 17},
                       // no rule at all
                       {602, -1, -1, 16, -1},
                       {618, -1, -1, 15, -1},
                       {623, -1, -1, 16, -1},
                       {624, -1, -1, 26, -1},
                   });
}

TEST(VirtualConverterManager, ConversionRulesComeAfterTheSQLiteOnes)
{
    const TConverterManager& m = TVirtualMapRules::ConverterManager();
    // The virtual family has its own base, 5000, but it still finds the SQLite rules, as the first
    // case for code 620 shows.
    EXPECT_EQ(m.TypeCodeBase(), 5000);
    // Fetching may widen the requested type. Code 5015 asked as 18 fetches as 16, 5017 asked as 15
    // fetches as 17, and 5024 asked as 21 fetches as 23. Codes 5031 asked as 32 and 5027 asked as
    // 26 have no rule.
    ExpectRules(m, {
                       {620, 4, 0, 7, 8}, // inherited
                       {5001, 20, -1, 5, 1},   {5003, 70000, -1, 3, 33}, {5005, 10, -1, 6, 3},   {5007, -1, -1, 11, 7},
                       {5008, -1, -1, 8, 8},   {5009, -1, -1, 7, 8},     {5011, -1, -1, 13, 9},  {5010, -1, -1, 7, 9},
                       {5013, -1, -1, 9, 10},  {5014, -1, -1, 32, 32},   {5015, -1, -1, 16, 16}, {5015, -1, -1, 17, 17},
                       {5015, -1, -1, 18, 16}, {5016, -1, -1, 15, 16},   {5016, -1, -1, 17, 17}, {5016, -1, -1, 18, 16},
                       {5017, -1, -1, 15, 17}, {5017, -1, -1, 18, 17},   {5018, -1, -1, 15, 15}, {5018, -1, -1, 18, 18},
                       {5019, 4, 0, 8, 8},     {5019, 12, 3, 19, 19},    {5019, 12, 3, 1, 1},    {5022, -1, -1, 23, 23},
                       {5023, -1, -1, 3, 3},   {5024, -1, -1, 21, 23},   {5025, -1, -1, 23, 24}, {5032, -1, -1, 3, 32},
                       {5033, -1, -1, 1, 32},  {5040, -1, -1, 26, 12},   {5040, -1, -1, 21, 21}, {5031, -1, -1, 32, -1},
                       {5027, -1, -1, 26, -1},
                   });
}

TEST(SQLiteConverterManager, OnDemandDateTimeConvertersAgreeWithSQLiteDateFunctions)
{
    const TConverterManager& m = TSQLiteMapRules::ConverterManager();
    // 2024-02-29 12:34:56 UTC = 1709210096 Unix seconds = Julian day 2460370.024259259 (SQLite's own figures).
    const double expectedDateTime = 45351.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0;
    const double expectedMSecs = DateTimeToMSecs(expectedDateTime);

    double ms = 0;
    std::int32_t i32 = 1709210096;
    // FindOnDemandConverter returns null when no converter exists for the pair, so this assertion
    // guards the calls that follow. The integer value is read as Unix seconds.
    ASSERT_NE(m.FindOnDemandConverter(dtInt32, dtDateTime), nullptr);
    ASSERT_TRUE(m.FindOnDemandConverter(dtInt32, dtDateTime)->Convert(&i32, &ms));
    EXPECT_NEAR(ms, expectedMSecs, 0.5);
    std::int32_t back32 = 0;
    // The reverse converter turns the milliseconds back into exactly the original second count.
    ASSERT_TRUE(m.FindOnDemandConverter(dtDateTime, dtInt32)->Convert(&ms, &back32));
    EXPECT_EQ(back32, i32);

    std::int64_t i64 = 1709210096;
    ASSERT_TRUE(m.FindOnDemandConverter(dtInt64, dtDateTime)->Convert(&i64, &ms));
    EXPECT_NEAR(ms, expectedMSecs, 0.5);

    double jd = 2460370.024259259;
    // A float is read as a Julian day. It is given to nine decimals, so the tolerance is wider
    // than for whole seconds.
    ASSERT_TRUE(m.FindOnDemandConverter(dtFloat, dtDateTime)->Convert(&jd, &ms));
    EXPECT_NEAR(ms, expectedMSecs, 1.0);
    double jdBack = 0;
    ASSERT_TRUE(m.FindOnDemandConverter(dtDateTime, dtFloat)->Convert(&ms, &jdBack));
    EXPECT_NEAR(jdBack, jd, 1e-8);
    // No 16-bit integer converter exists, so the lookup returns null.
    EXPECT_EQ(m.FindOnDemandConverter(dtInt16, dtDateTime), nullptr);
}

TEST(ConverterManagers, TypeNamesAreRegisteredUnderTheirCodes)
{
    // These two calls are made only for their side effect, so that both families' type names are
    // in place before FindDataTypeName runs.
    TSQLiteMapRules::ConverterManager();
    TVirtualMapRules::ConverterManager();
    const struct {
        int Code;
        const char* Name;
        bool HasLength, HasScale;
    } cases[] = {{601, "Integer", false, false},
                 {612, "Unsigned BigInt", false, false},
                 {615, "Char", true, false},
                 {620, "Numeric", true, true},
                 {632, "Timestamp with time zone", false, false},
                 {5001, "String", true, false},
                 {5019, "Numeric", false, false},
                 {5035, "Array", true, false},
                 {5026, "TimestampOffset", false, false},
                 {5039, "XML", false, false}};
    for (const auto& c : cases) {
        // FindDataTypeName returns null for a code with no name, such as the bases 5000 and 600
        // and the codes 5002, 5004 and 5040.
        const TDataTypeName* n = FindDataTypeName(c.Code);
        ASSERT_NE(n, nullptr) << c.Code;
        EXPECT_EQ(n->Name, c.Name);
        EXPECT_EQ(n->HasLength, c.HasLength) << c.Code;
        EXPECT_EQ(n->HasScale, c.HasScale) << c.Code;
    }
    for (int unregistered : {5000, 5002, 5004, 5040, 600})
        EXPECT_EQ(FindDataTypeName(unregistered), nullptr) << unregistered;
    // A name is looked up within the family of the given base. "Numeric" is registered in both
    // families, so it gives 5019 under 5000 and 620 under 600.
    EXPECT_EQ(FindDataTypeCode(5000, "Numeric"), 5019);
    EXPECT_EQ(FindDataTypeCode(600, "Numeric"), 620);
}

} // namespace

// A caller's mapping rule gives a field type only where the family's conversion rules allow it for the
// column; the first rule that matches and is allowed wins.
TEST(DataTypeMap, FirstMatchingRuleTheConversionRulesAllowWins)
{
    const TConverterManager& m = TSQLiteMapRules::ConverterManager();
    TDataTypeMap map;
    // The fields are: name, code (0 for any), length minimum and maximum, scale minimum and
    // maximum (-1 for no bound), and the data type to give.
    map.Add({"qty", 0, -1, -1, -1, -1, dtInt8});          // any code, by name
    map.Add({"", sqliteNumeric, 1, 4, 0, 0, dtInt16});    // NUMERIC(1..4, 0) as SMALLINT
    map.Add({"", sqliteNumeric, -1, -1, -1, -1, dtDate}); // not allowed for NUMERIC: skipped
    map.Add({"", sqliteNumeric, -1, -1, 1, -1, dtBCD});   // a scale of 1 or more as BCD
    map.Add({"", sqliteGuid, -1, -1, -1, -1, dtString});  // GUID as text, fetched as GUID
    map.Add({"", sqliteText, -1, -1, -1, -1, dtBoolean}); // text as BOOLEAN, fetched as memo
    const struct {
        const char* Field;
        std::uint16_t Code;
        int Length, Scale;
        TFieldType DataType, FetchType; // dtUnknown: no rule gives a type
    } cases[] = {
        {"QTY", sqliteNumeric, 4, 0, dtInt8, dtInt16},     // TINYINT read as SMALLINT (NUM)
        {"qty", sqliteInt, -1, -1, dtInt8, dtInt32},       // INT(9, 9, 9): TINYINT read as INTEGER
        {"qty", sqliteDate, -1, -1, dtUnknown, dtUnknown}, // DATE may not become TINYINT; no other rule
        {"n", sqliteNumeric, 4, 0, dtInt16, dtInt16},
        {"n", sqliteNumeric, 5, 0, dtUnknown, dtUnknown}, // outside the length bounds; DATE refused
        {"n", sqliteNumeric, 10, 2, dtBCD, dtBCD},
        {"g", sqliteGuid, -1, -1, dtString, dtGuid},
        {"t", sqliteText, -1, -1, dtBoolean, dtMemo},
        {"t", sqliteVarChar, 10, -1, dtUnknown, dtUnknown},
    };
    for (const auto& c : cases) {
        const auto found = map.Find(m, c.Field, c.Code, c.Length, c.Scale);
        if (c.DataType == dtUnknown) {
            EXPECT_FALSE(found) << c.Field << " " << c.Code;
            continue;
        }
        ASSERT_TRUE(found) << c.Field << " " << c.Code;
        EXPECT_EQ(found->DataType, c.DataType) << c.Field << " " << c.Code;
        EXPECT_EQ(found->FetchType, c.FetchType) << c.Field << " " << c.Code;
    }
    // An empty map finds nothing, even for a column the conversion rules would allow.
    EXPECT_FALSE(TDataTypeMap().Find(m, "qty", sqliteInt, -1, -1));
}
