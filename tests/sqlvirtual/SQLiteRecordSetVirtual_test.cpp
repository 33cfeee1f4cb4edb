// The SQLite record set over databases written by the sqlite3 command-line program: field descriptions from
// declared types and data, every storage class, NULLs, blobs, dates, and fetch blocks of every fullness.
#include "sqlvirtual/SQLiteRecordSetVirtual.h"

#include "SQLiteTestUtil.h"
#include "platform/dac/DAComponents.h"
#include "platform/dac/DAProviders.h"
#include "platform/rtl/Blob.h"
#include "platform/rtl/DateTime.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteDataTypeMapVirtual.h"
#include "sqlvirtual/VirtualDataText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <typeinfo>

using namespace dac;
using namespace sqlvirtual;
using rtl::EncodeDate;
using rtl::EncodeDateTime;
using rtl::EncodeTime;

namespace {

// Schema and rows shared by every test. Row 1 holds ordinary values and row 2 is NULL in every
// column but id. Row 3 holds edge values: empty text and blob, date texts that cannot be read, and
// a VARCHAR(5) value far longer than 5 characters. Row 4 puts numbers into date columns and text
// into the guid column. The 1000-row numbers table comes from a recursive CTE, and auto holds one
// 'first' row.
const char* kScript = R"(
create table kinds (id integer primary key, i int, r real, t text, b blob, n numeric(10,2), vc varchar(5),
                    d date, dt datetime, tm time, bo boolean, big bigint, small smallint, untyped, g guid,
                    money money, c char(3));
insert into kinds values (1, 42, 2.5, 'olá', x'00FF10', 12.34, 'abcdefghijklmnopqrstuvwxyz', '2024-02-29',
                          '2024-02-29 12:34:56.789', '10:20:30', 1, 9000000000000, -7, 'x', x'00112233445566778899AABBCCDDEEFF',
                          1.25, 'ab');
insert into kinds values (2, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
                          null, null);
insert into kinds values (3, -1, -0.5, '', x'', 0, 'çãõçãõçãõçãõçãõçãõçãõçãõ', 'not a date', '31/12/2024', 'noon',
                          0, -1, 0, 5, x'0102', 0, 'xyzw');
insert into kinds values (4, 7, 1e300, 'é''s', x'41', -99999999.99, '', '1709210096', 1709210096, 2460370.5,
                          2, 1, 1, 2.5, 'text-guid', -3.5, '');
create table numbers (n integer not null, label text);
with recursive s(x) as (select 1 union all select x + 1 from s where x < 1000)
  insert into numbers select x, 'row ' || x from s;
create table empty (a int, b text);
create table keyed (a int, b int, c text, primary key (a, b));
create table auto (id integer primary key autoincrement, v text);
insert into auto (v) values ('first');
)";

// The database is built once per suite by the sqlite3 program. Each test opens its own connection
// in SetUp, so properties and temp tables set on FConn by one test end with that test's
// connection.
class RecordSetTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FFile = sqlitetest::TempFile("recset");
        // FMade records whether the command-line build worked, so each test reports the CLI's
        // failure text instead of running against a missing database.
        FMade = sqlitetest::MakeDatabaseWithCli(FFile, kScript);
    }
    // Removes the whole directory that holds the database file, not only the file.
    static void TearDownTestSuite() { std::filesystem::remove_all(FFile.parent_path()); }
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
        // database.
        if (!FMade) FAIL() << sqlitetest::CliFailure();
        FConn = sqlitetest::Open(FFile.string(), false);
    }

    // The connection's CreateRecordSet returns the driver base type; the static_cast relies on the
    // SQLite connection creating a TSQLiteRecordSet. The record set comes back unopened, so
    // callers can set properties and mapping rules before Open.
    std::unique_ptr<TSQLiteRecordSet> Query(const std::string& sql)
    {
        std::unique_ptr<TSQLiteRecordSet> rs(static_cast<TSQLiteRecordSet*>(FConn->CreateRecordSet().release()));
        rs->SetSQL(sql);
        return rs;
    }
    // On an unknown name FindField gives a negative index: the EXPECT records the name, and at()
    // then throws for the converted out-of-range index instead of reading past the vector.
    const TFieldDesc& Field(const TSQLiteRecordSet& rs, const char* name)
    {
        const int i = rs.FindField(name);
        EXPECT_GE(i, 0) << name;
        return rs.GetFields().at(std::size_t(i));
    }
    // Reads the current row's value by name; FindField's result is passed on unchecked, so callers
    // use only names the query returns.
    static rtl::Variant Value(const TSQLiteRecordSet& rs, const char* name)
    {
        rtl::Variant v;
        rs.GetFieldAsVariant(rs.FindField(name), v);
        return v;
    }

    static inline std::filesystem::path FFile;
    static inline bool FMade = false;
    std::unique_ptr<TSQLiteConnection> FConn;
};

// Field descriptions come from each column's declared type. Lengths of text types are in bytes at
// four bytes per character: VARCHAR(5) gives 20 and CHAR(3) gives 12. The GUID text "{" + 32 hex
// digits + 4 dashes + "}" gives 38, and NUMERIC(10,2) gives its precision 10 as Length.
TEST_F(RecordSetTest, DescribesFieldsFromDeclaredTypes)
{
    auto rs = Query("select * from kinds");
    rs->Open();
    const struct {
        const char* Name;
        std::uint16_t DBType;
        TFieldType DataType;
        int Length;
    } cases[] = {
        {"id", sqliteInteger, dtInt32, 0},     {"i", sqliteInt, dtInt32, 0},
        {"r", sqliteReal, dtFloat, 0},         {"t", sqliteText, dtMemo, 0},
        {"b", sqliteBlob, dtBlob, 0},          {"n", sqliteNumeric, dtFloat, 10},
        {"vc", sqliteVarChar, dtString, 20},   {"d", sqliteDate, dtDate, 0},
        {"dt", sqliteDateTime, dtDateTime, 0}, {"tm", sqliteTime, dtTime, 0},
        {"bo", sqliteBool, dtBoolean, 0},      {"big", sqliteBigInt, dtInt64, 0},
        {"small", sqliteSmallInt, dtInt16, 0}, {"untyped", sqliteUnknown, dtMemo, 0},
        {"g", sqliteGuid, dtGuid, 38},         {"money", sqliteMoney, dtCurrency, 0},
        {"c", sqliteChar, dtString, 12},
    };
    for (const auto& c : cases) {
        const TFieldDesc& f = Field(*rs, c.Name);
        EXPECT_EQ(f.DBType, c.DBType) << c.Name;
        EXPECT_EQ(f.DataType, c.DataType) << c.Name;
        EXPECT_EQ(f.Length, c.Length) << c.Name;
        // Every column of a single-table select reports its source table.
        EXPECT_EQ(f.TableName, "kinds") << c.Name;
    }
    EXPECT_TRUE(Field(*rs, "c").Fixed);
    EXPECT_EQ(Field(*rs, "n").DBLength, 10);
    EXPECT_EQ(Field(*rs, "n").DBScale, 2);
    EXPECT_TRUE(Field(*rs, "id").IsKey);
    EXPECT_EQ(rs->IdentityField(), -1); // an INTEGER PRIMARY KEY without AUTOINCREMENT is no identity
}

// Connection properties are set before Query, so they reach the record set created afterwards.
// prRealAsDouble false turns REAL into dtSingle, and prIntegerAsBigInt promotes the INTEGER id to
// sqliteBigInt/dtInt64. prEnableBCD keeps NUMERIC(10,2)'s precision and scale on the dtBCD field.
// prUnknownAsString gives the untyped column a string of length 8192.
TEST_F(RecordSetTest, ConnectionAndRecordSetOptionsChangeFieldTypes)
{
    FConn->SetProp(prRealAsDouble, false);
    FConn->SetProp(prIntegerAsBigInt, true);
    auto rs = Query("select id, r, n, vc, untyped from kinds");
    rs->SetProp(prEnableBCD, true);
    rs->SetProp(prUnknownAsString, true);
    rs->Open();
    EXPECT_EQ(Field(*rs, "id").DBType, sqliteBigInt);
    EXPECT_EQ(Field(*rs, "id").DataType, dtInt64);
    EXPECT_EQ(Field(*rs, "r").DataType, dtSingle);
    EXPECT_EQ(Field(*rs, "n").DataType, dtBCD);
    EXPECT_EQ(Field(*rs, "n").Length, 10);
    EXPECT_EQ(Field(*rs, "n").Scale, 2);
    EXPECT_EQ(Field(*rs, "untyped").DataType, dtString);
    EXPECT_EQ(Field(*rs, "untyped").Length, 8192);

    // prUseUnicode is set after rs was opened and applies to u, created later. The same vc column
    // that measured 20 bytes above now measures 5.
    FConn->SetProp(dac::prUseUnicode, true);
    auto u = Query("select vc, t, n from kinds");
    u->SetProp(prEnableFMTBCD, true);
    u->Open();
    EXPECT_EQ(Field(*u, "vc").DataType, dtWideString);
    EXPECT_EQ(Field(*u, "vc").Length, 5); // characters, not bytes
    EXPECT_EQ(Field(*u, "t").DataType, dtWideMemo);
    EXPECT_EQ(Field(*u, "n").DataType, dtFMTBCD);
}

// Rows are read in id order, so each Fetch below lands on a known row of kScript.
TEST_F(RecordSetTest, ReadsEveryStorageClassAndNulls)
{
    auto rs = Query("select * from kinds order by id");
    rs->Open();
    ASSERT_TRUE(rs->Fetch());
    EXPECT_EQ(Value(*rs, "i").AsInteger(), 42);
    EXPECT_DOUBLE_EQ(Value(*rs, "r").AsFloat(), 2.5);
    EXPECT_EQ(Value(*rs, "t").AsString(), "olá");
    ASSERT_TRUE(Value(*rs, "b").IsBlob());
    EXPECT_EQ(Value(*rs, "b").AsBlob()->AsString(), std::string("\x00\xFF\x10", 3));
    EXPECT_DOUBLE_EQ(Value(*rs, "n").AsFloat(), 12.34);
    // The value is cut to the field's 20-byte Length, leaving the first 20 of the 26 letters.
    EXPECT_EQ(Value(*rs, "vc").AsString(), "abcdefghijklmnopqrst"); // VARCHAR(5): 5 characters x 4 bytes
    EXPECT_EQ(Value(*rs, "d").AsDateTime(), EncodeDate(2024, 2, 29));
    EXPECT_NEAR(Value(*rs, "dt").AsDateTime(), EncodeDateTime(2024, 2, 29, 12, 34, 56, 789), 1e-9);
    EXPECT_NEAR(Value(*rs, "tm").AsDateTime(), EncodeTime(10, 20, 30, 0), 1e-9);
    EXPECT_EQ(Value(*rs, "bo"), rtl::Variant(true));
    EXPECT_EQ(Value(*rs, "big").AsInt64(), 9000000000000);
    EXPECT_EQ(Value(*rs, "small").AsInteger(), -7);
    EXPECT_EQ(Value(*rs, "untyped").AsString(), "x");
    // The blob's first four bytes are reversed, then the next two, then the next two, and the last
    // eight keep their order, e.g. 00 11 22 33 gives 33221100.
    EXPECT_EQ(Value(*rs, "g").AsString(), "{33221100-5544-7766-8899-AABBCCDDEEFF}");
    // Currency keeps four decimal places, so 1.25 is stored as 12500.
    EXPECT_EQ(Value(*rs, "money").AsCurrency().Scaled, 12500);
    EXPECT_EQ(Value(*rs, "c").AsString(), "ab");

    // Row 2: every column but the primary key reads as NULL.
    ASSERT_TRUE(rs->Fetch());
    for (const TFieldDesc& f : rs->GetFields())
        if (f.Name != "id") {
            EXPECT_TRUE(Value(*rs, f.Name.c_str()).IsNull()) << f.Name;
        }

    ASSERT_TRUE(rs->Fetch());
    EXPECT_EQ(Value(*rs, "t").AsString(), "");
    EXPECT_FALSE(Value(*rs, "t").IsNull());
    EXPECT_FALSE(Value(*rs, "b").IsNull()); // an empty blob is not NULL
    EXPECT_EQ(Value(*rs, "b").AsBlob()->Size(), 0u);
    // 20 bytes of two-byte characters: cut to whole characters.
    EXPECT_EQ(Value(*rs, "vc").AsString(), "çãõçãõçãõç");
    // Unreadable date texts are NULL, not day zero.
    EXPECT_TRUE(Value(*rs, "d").IsNull());
    EXPECT_TRUE(Value(*rs, "dt").IsNull());
    EXPECT_TRUE(Value(*rs, "tm").IsNull());
    // An integer 0 in a BOOLEAN column reads as false.
    EXPECT_EQ(Value(*rs, "bo"), rtl::Variant(false));
    EXPECT_TRUE(Value(*rs, "g").IsNull()); // a 2-byte blob is no GUID
    // CHAR(3) measures 12 bytes, so the 4 one-byte characters fit and are returned whole, not cut
    // to 3.
    EXPECT_EQ(Value(*rs, "c").AsString(), "xyzw");

    // Row 4. DATE and DATETIME columns have NUMERIC affinity in SQLite, so the text '1709210096'
    // is stored as an integer. It reads like the integer in dt, and the date column keeps only the
    // day of that instant.
    ASSERT_TRUE(rs->Fetch());
    EXPECT_EQ(Value(*rs, "t").AsString(), "é's");
    EXPECT_DOUBLE_EQ(Value(*rs, "r").AsFloat(), 1e300);
    // Numbers in date columns: Unix seconds (integer) and Julian days (real), as SQLite's own functions read them.
    const double expected = EncodeDateTime(2024, 2, 29, 12, 34, 56, 0);
    EXPECT_EQ(Value(*rs, "d").AsDateTime(), EncodeDate(2024, 2, 29));
    EXPECT_NEAR(Value(*rs, "dt").AsDateTime(), expected, 1e-6);
    EXPECT_NEAR(Value(*rs, "tm").AsDateTime(), 0.0, 1e-9); // Julian day 2460370.5 is midnight
    // Text in the guid column is returned as the text itself, not parsed as a GUID.
    EXPECT_EQ(Value(*rs, "g").AsString(), "text-guid");
    // kinds has exactly four rows.
    EXPECT_FALSE(rs->Fetch());
}

// Values are stored in text columns with other storage classes: empty blobs, blobs holding bytes,
// reals and integers. Each reads back as its text, and only a real NULL counts as NULL.
TEST_F(RecordSetTest, TextFieldsTellEmptyValuesFromNulls)
{
    FConn->ExecSQL("create temp table texts (k int, t text, v varchar(10), c char(2))");
    FConn->ExecSQL("insert into texts values (1, x'', x'', ''), (2, null, null, null), (3, 'a', x'6263', 2.5), "
                   "(4, 12, -3, x'')");
    auto rs = Query("select t, v, c from texts order by k");
    rs->Open();
    const struct {
        const char *T, *V, *C; // nullptr: NULL
    } rows[] = {{"", "", ""}, {nullptr, nullptr, nullptr}, {"a", "bc", "2.5"}, {"12", "-3", ""}};
    for (const auto& row : rows) {
        ASSERT_TRUE(rs->Fetch());
        const char* expected[] = {row.T, row.V, row.C};
        for (int i = 0; i < 3; ++i) {
            // The sentinel shows that a NULL read returns false and leaves the output string
            // untouched.
            std::string text = "unchanged";
            if (!expected[i]) {
                EXPECT_TRUE(rs->GetFieldIsNull(i)) << i;
                EXPECT_FALSE(rs->GetFieldAsString(i, text));
                EXPECT_EQ(text, "unchanged");
            } else {
                EXPECT_FALSE(rs->GetFieldIsNull(i)) << i << " " << expected[i];
                EXPECT_TRUE(rs->GetFieldAsString(i, text));
                EXPECT_EQ(text, expected[i]);
            }
        }
    }
    EXPECT_FALSE(rs->Fetch());
}

// Columns with no declared type take their type from the value on the first row. A NULL gives no
// type, so the field stays sqliteUnknown.
TEST_F(RecordSetTest, ExpressionsTakeTheTypeOfTheirFirstValue)
{
    auto rs = Query("select 1 + 1 as two, 0.5 * 3 as f, 'a' || 'b' as s, x'01' as bl, null as nada");
    rs->Open();
    EXPECT_EQ(Field(*rs, "two").DBType, sqliteInteger);
    EXPECT_EQ(Field(*rs, "two").DataType, dtInt32);
    EXPECT_EQ(Field(*rs, "f").DataType, dtFloat);
    EXPECT_EQ(Field(*rs, "s").DataType, dtMemo);
    EXPECT_EQ(Field(*rs, "bl").DataType, dtBlob);
    EXPECT_EQ(Field(*rs, "nada").DBType, sqliteUnknown);
    ASSERT_TRUE(rs->Fetch());
    EXPECT_EQ(Value(*rs, "two").AsInteger(), 2);
    EXPECT_EQ(Value(*rs, "s").AsString(), "ab");
}

// With prDetectFieldTypes the first values decide the types. late is NULL on ids 1 and 2, so
// detection has to read on to id 3 to find an integer. never is NULL on every row and stays
// unknown.
TEST_F(RecordSetTest, TypeDetectionSkipsNullsAndRunsAReadOnlyStatementAgain)
{
    auto rs = Query("select untyped, case when id > 2 then id end as late, null as never from kinds order by id");
    rs->SetProp(prDetectFieldTypes, true);
    rs->Open();
    EXPECT_EQ(Field(*rs, "late").DBType, sqliteInteger);
    EXPECT_EQ(Field(*rs, "late").DataType, dtInt32);
    EXPECT_EQ(Field(*rs, "untyped").DBType, sqliteText);
    EXPECT_EQ(Field(*rs, "never").DBType, sqliteUnknown);
    int rows = 0;
    while (rs->Fetch()) ++rows;
    // All four rows are still returned after detection has read ahead, because the read-only
    // statement is run again from the start.
    EXPECT_EQ(rows, 4); // back at the first row after detection
}

// The same INSERT ... RETURNING is opened once without and once with type detection. Detection
// must not run the statement a second time, since that would insert again.
TEST_F(RecordSetTest, InsertReturningInsertsOnce)
{
    for (const bool detect : {false, true}) {
        auto rs = Query("insert into auto (v) values ('again') returning id, v, v || '!' as shout");
        rs->SetProp(prDetectFieldTypes, detect);
        rs->Open();
        ASSERT_TRUE(rs->Fetch());
        EXPECT_EQ(Value(*rs, "shout").AsString(), "again!");
        EXPECT_FALSE(rs->Fetch());
        rs->Close();
    }
    auto count = Query("select count(*) as n from auto where v = 'again'");
    count->Open();
    ASSERT_TRUE(count->Fetch());
    // One row per loop pass; the 'first' row kept from kScript does not match the filter.
    EXPECT_EQ(Value(*count, "n").AsInteger(), 2);
}

// Row counts of 0, 1, the neighbours of 25 and 50, and all 1000 rows. The last row may end a block
// early, exactly, or one row past a boundary, and the result may be empty.
TEST_F(RecordSetTest, FetchesInBlocksForEveryRowCount)
{
    for (const int rows : {0, 1, 24, 25, 26, 50, 51, 1000}) {
        auto rs = Query("select n, label from numbers where n <= :last");
        // The statement's only parameter is :last, at index 0; it is set before Open so the WHERE
        // clause limits the rows.
        rs->GetCommand().GetParams()[0].SetValue(rows);
        rs->Open();
        int seen = 0;
        while (rs->Fetch()) {
            ++seen;
            ASSERT_EQ(Value(*rs, "n").AsInteger(), seen);
            ASSERT_EQ(Value(*rs, "label").AsString(), "row " + std::to_string(seen));
        }
        EXPECT_EQ(seen, rows);
        // Once the rows are used up, another Fetch keeps returning false, and the command reports
        // csFetched.
        EXPECT_FALSE(rs->Fetch());
        EXPECT_EQ(rs->GetCommand().GetCursorState(), TCursorState::csFetched);
        // Required comes from the NOT NULL on numbers.n.
        EXPECT_TRUE(Field(*rs, "n").Required);
    }
}

// The typed reads take fixed-size values and texts straight from the record; whatever the field type, each
// gives what the field's variant converts to (or raises as the conversion does), and NULL leaves the value.
TEST_F(RecordSetTest, TypedReadsGiveWhatTheVariantConvertsTo)
{
    // Turns either a result or an exception into text. A typed read then matches the variant
    // conversion only if both give the same value or both raise the same exception type.
    auto outcome = [](auto read) -> std::string {
        try {
            return read();
        } catch (const std::exception& e) {
            return std::string("raises ") + typeid(e).name();
        }
    };
    // Doubles are compared through the same text form on both sides, so the check does not depend
    // on float formatting.
    auto number = [](double x) { return rtl::FloatToDefaultText(x); };
    // The full select and a subset give different field positions for the same columns.
    for (const char* sql : {"select * from kinds order by id", "select i, t, d from kinds order by id"}) {
        auto rs = Query(sql);
        rs->Open();
        int rows = 0;
        while (rs->Fetch()) {
            ++rows;
            for (int f = 0; f < int(rs->GetFields().size()); ++f) {
                SCOPED_TRACE(rs->GetFields()[std::size_t(f)].Name + " row " + std::to_string(rows));
                rtl::Variant v;
                rs->GetFieldAsVariant(f, v);
                const bool null = v.IsEmptyOrNull();
                EXPECT_EQ(rs->GetFieldIsNull(f), null);
                EXPECT_EQ(outcome([&] {
                              // The 12345 sentinel must survive a NULL read, matching the "null
                              // 12345" built from the variant.
                              std::int32_t x = 12345;
                              return rs->GetFieldAsInteger(f, x) ? std::to_string(x) : "null " + std::to_string(x);
                          }),
                          outcome([&] { return null ? std::string("null 12345") : std::to_string(v.AsInteger()); }));
                EXPECT_EQ(outcome([&] {
                              double x = 0.5;
                              return rs->GetFieldAsFloat(f, x) ? number(x) : "null " + number(x);
                          }),
                          outcome([&] { return null ? "null " + number(0.5) : number(v.AsFloat()); }));
                EXPECT_EQ(outcome([&] {
                              TDateTime x = 0.5;
                              return rs->GetFieldAsDateTime(f, x) ? number(x) : "null " + number(x);
                          }),
                          outcome([&] { return null ? "null " + number(0.5) : number(v.AsDateTime()); }));
                EXPECT_EQ(outcome([&] {
                              std::string x = "unchanged";
                              return rs->GetFieldAsString(f, x) ? x : "null " + x;
                          }),
                          outcome([&] { return null ? std::string("null unchanged") : v.AsString(); }));
                std::string_view view;
                // A text view may be unavailable for a field; when it is available, it must match
                // the variant's text.
                if (rs->GetFieldTextView(f, view)) {
                    EXPECT_EQ(std::string(view), v.AsString());
                }
            }
        }
        EXPECT_EQ(rows, 4);
    }
    // Out of range: raises whether or not a row is current.
    auto rs = Query("select i from kinds");
    std::int32_t x = 0;
    rs->Open();
    // Index 1 is past the single field i; the read raises even before the first Fetch.
    EXPECT_THROW(rs->GetFieldAsInteger(1, x), EDAError);
    ASSERT_TRUE(rs->Fetch());
    EXPECT_THROW(rs->GetFieldAsInteger(1, x), EDAError);
    EXPECT_THROW(rs->GetFieldAsInteger(-1, x), EDAError);
}

// Dates, date-times and times in the forms SQLite writes them, across the whole calendar, read as SQLite's
// own julianday() counts them (TDateTime: days since 1899-12-30, the time of day added away from zero).
TEST_F(RecordSetTest, IsoDatesReadAsSQLiteCountsThem)
{
    // expected holds julianday's continuous count, with 1899-12-30 as day zero and the time as a
    // positive fraction.
    FConn->ExecSQL("create temp table cal (d date, dt datetime, tm time, expected real)");
    // A step of 37 days and a bit over 2 hours reaches every month, leap days and times of day.
    FConn->ExecSQL("insert into cal with recursive s(j) as (select julianday('0001-01-01') union all "
                   "select j + 37.0917 from s where j + 37.0917 < julianday('9999-12-31')) "
                   "select date(j), datetime(j), time(j), julianday(datetime(j)) - julianday('1899-12-30') from s");
    // Fixed cases: a leap day, the quarter days on each side of day zero, and the first and last
    // seconds of the calendar. For example, 1899-12-29 18:00:00 has continuous value -0.25; below
    // this gives day -1 and time 0.75, so TDateTime -1.75.
    FConn->ExecSQL("insert into cal values ('2024-02-29', '2024-02-29 00:00:00', '00:00:00', 45351), "
                   "('1899-12-29', '1899-12-29 18:00:00', '18:00:00', -0.25), "
                   "('1899-12-30', '1899-12-30 06:00:00', '06:00:00', 0.25), "
                   "('0001-01-01', '0001-01-01 00:00:01', '00:00:01', julianday('0001-01-01 00:00:01') - "
                   "julianday('1899-12-30')), "
                   "('9999-12-31', '9999-12-31 23:59:59', '23:59:59', julianday('9999-12-31 23:59:59') - "
                   "julianday('1899-12-30'))");
    auto rs = Query("select d, dt, tm, expected from cal");
    rs->Open();
    int rows = 0;
    while (rs->Fetch()) {
        ++rows;
        double continuous = 0, d = 0, dt = 0, tm = 0;
        ASSERT_TRUE(rs->GetFieldAsFloat(3, continuous));
        ASSERT_TRUE(rs->GetFieldAsDateTime(0, d));
        ASSERT_TRUE(rs->GetFieldAsDateTime(1, dt));
        ASSERT_TRUE(rs->GetFieldAsDateTime(2, tm));
        // The 1e-9 nudge keeps a midnight stored a hair below a whole number from flooring to the
        // previous day. max clamps the tiny negative time the nudge can then leave.
        const double day = std::floor(continuous + 1e-9), time = std::max(0.0, continuous - day);
        // For negative days the time is subtracted, so the magnitude grows with the time of day.
        // Day 0 with 0.25 stays 0.25.
        const double expected = day < 0 ? day - time : day + time;
        const std::string row = Value(*rs, "dt").AsString() + " row " + std::to_string(rows);
        ASSERT_NEAR(dt, expected, 1e-8) << row;
        // The date column must give the whole day exactly, with no time part.
        ASSERT_EQ(d, day) << row;
        ASSERT_NEAR(tm, time, 1e-8) << row;
    }
    // The 37.0917-day step over about 3.65 million days gives roughly 98 thousand generated rows,
    // plus the fixed ones.
    EXPECT_GT(rows, 70000);
}

// Text that looks like a date but names no day of the calendar is not taken as one by the quick reading:
// the general parser decides, as for any other text.
TEST_F(RecordSetTest, ImpossibleIsoDatesGoToTheGeneralParser)
{
    FConn->ExecSQL("create temp table odd (d date, dt datetime)");
    // Texts with impossible days, months or times, wrong separators or a T, one-digit months,
    // full-width digits and missing seconds. None contains a quote, so building the INSERT by
    // concatenation is enough.
    const char* texts[] = {"2023-02-29",          "2024-02-30",          "2024-13-01",          "2024-00-10",
                           "0000-01-01",          "2024-04-31",          "2024-1-01",           "2024/02/29",
                           "2024-02-29 24:00:00", "2024-02-29 12:60:00", "2024-02-29T12:00:00", "2024-02-29 12:00:60",
                           "１９９９-01-01",      "2024-02-29 12:00"};
    for (const char* t : texts) FConn->ExecSQL(std::string("insert into odd values ('") + t + "', '" + t + "')");
    auto rs = Query("select d, dt from odd");
    rs->Open();
    // The expected result is computed with the command's own separators and formats, the same
    // inputs the record set's general parser gets.
    const TSQLiteCommand& command = static_cast<const TSQLiteCommand&>(rs->GetCommand());
    for (const char* t : texts) {
        ASSERT_TRUE(rs->Fetch());
        for (int f = 0; f < 2; ++f) {
            const TFieldType type = f == 0 ? dtDate : dtDateTime;
            int fraction = 0;
            bool failed = false;
            double parsed = 0;
            try {
                // The parser signals failure either through failed or by raising EConvertError;
                // both count as unreadable.
                parsed = ParseDateTimeText(type, t, command.DateSeparator, command.TimeSeparator, command.DateFormat,
                                           command.TimeFormat, true, fraction, failed);
            } catch (const EConvertError&) {
                failed = true;
            }
            // fraction is in milliseconds and is added away from zero, as in the date-time
            // reading. For example, 500 ms adds 500 / 86400000 of a day.
            if (type != dtDate) parsed += (parsed < 0 ? -fraction : fraction) / 86400000.0;
            double value = -1;
            // The read returns false exactly when the general parser fails, and otherwise gives
            // the parser's value, compared exactly.
            EXPECT_EQ(rs->GetFieldAsDateTime(f, value), !failed) << t;
            if (!failed) {
                EXPECT_EQ(value, parsed) << t;
            }
        }
    }
    EXPECT_FALSE(rs->Fetch());
}

// Each column of a composite primary key is a key. An AUTOINCREMENT column is the identity at its
// select-list position, 1 here, and an explicit rowid is the identity at position 0, even on an
// empty table.
TEST_F(RecordSetTest, KeysAndIdentityField)
{
    auto keyed = Query("select * from keyed");
    keyed->Open();
    EXPECT_TRUE(Field(*keyed, "a").IsKey);
    EXPECT_TRUE(Field(*keyed, "b").IsKey);
    EXPECT_FALSE(Field(*keyed, "c").IsKey);
    auto autoTable = Query("select v, id from auto");
    autoTable->Open();
    EXPECT_TRUE(Field(*autoTable, "id").IsAutoIncrement);
    EXPECT_EQ(autoTable->IdentityField(), 1);
    auto rowid = Query("select rowid, a from empty");
    rowid->Open();
    EXPECT_EQ(rowid->IdentityField(), 0);
    EXPECT_FALSE(rowid->Fetch());
}

// prValuesAsLiterals presents every field as wide memo text holding an SQL literal. Text is quoted
// with inner quotes doubled, blobs are written as X'..', NULL as the word NULL, and reals in
// exponent form such as 1E300.
TEST_F(RecordSetTest, ValuesAsSQLLiterals)
{
    auto rs = Query("select i, r, t, b, n from kinds where id in (1, 2, 4) order by id");
    rs->SetProp(prValuesAsLiterals, true);
    rs->Open();
    for (const TFieldDesc& f : rs->GetFields()) EXPECT_EQ(f.DataType, dtWideMemo) << f.Name;
    ASSERT_TRUE(rs->Fetch());
    EXPECT_EQ(Value(*rs, "i").AsString(), "42");
    EXPECT_EQ(Value(*rs, "r").AsString(), "2.5");
    EXPECT_EQ(Value(*rs, "t").AsString(), "'olá'");
    EXPECT_EQ(Value(*rs, "b").AsString(), "X'00FF10'");
    // The rows are ids 1, 2 and 4, so the third Fetch reaches row 4.
    ASSERT_TRUE(rs->Fetch());
    EXPECT_EQ(Value(*rs, "i").AsString(), "NULL");
    ASSERT_TRUE(rs->Fetch());
    EXPECT_EQ(Value(*rs, "t").AsString(), "'é''s'");
    EXPECT_EQ(Value(*rs, "r").AsString(), "1E300");
}

// Open raises both for a statement that returns no result columns and for a reference to an
// unknown column.
TEST_F(RecordSetTest, StatementsWithoutRowsAndErrors)
{
    auto none = Query("update numbers set label = label where 0");
    EXPECT_THROW(none->Open(), EDAError);
    auto bad = Query("select no_such_column from numbers");
    EXPECT_THROW(bad->Open(), EDAError);
}

} // namespace

// Connection rules and record-set rules both apply, and the record set's rule wins for n. Rule
// names match columns regardless of case, since "N" reaches n. A mapping may be refused: the vc
// rule to dtDate leaves a string. FetchType shows the type read from SQLite where it differs from
// the presented type, or dtUnknown where no rule applied.
TEST_F(RecordSetTest, DataTypeMappingRulesOfRecordSetAndConnectionDecideFieldTypes)
{
    FConn->GetDataTypeMap().Add({"", sqliteNumeric, -1, -1, 1, -1, dtBCD});
    FConn->GetDataTypeMap().Add({"vc", 0, -1, -1, -1, -1, dtDate}); // a VARCHAR may not become a DATE
    auto rs = Query("select id, n, g, vc, untyped, small from kinds order by id");
    rs->GetDataTypeMap().Add({"N", 0, -1, -1, -1, -1, dtFMTBCD}); // the record set's rule comes first
    rs->GetDataTypeMap().Add({"g", 0, -1, -1, -1, -1, dtString});
    rs->GetDataTypeMap().Add({"untyped", 0, -1, -1, -1, -1, dtInt32});
    rs->GetDataTypeMap().Add({"small", sqliteSmallInt, -1, -1, -1, -1, dtInt8});
    rs->SetProp(prDetectFieldTypes, true);
    rs->Open();
    const struct {
        const char* Name;
        TFieldType DataType, FetchType;
    } fields[] = {{"id", dtInt32, dtUnknown},  {"n", dtFMTBCD, dtFMTBCD},     {"g", dtString, dtGuid},
                  {"vc", dtString, dtUnknown}, {"untyped", dtInt32, dtInt32}, {"small", dtInt8, dtInt16}};
    for (const auto& c : fields) {
        EXPECT_EQ(Field(*rs, c.Name).DataType, c.DataType) << c.Name;
        EXPECT_EQ(Field(*rs, c.Name).FetchType, c.FetchType) << c.Name;
    }
    // The GUID column presented as text reads the GUID's text; a short blob is no GUID.
    const char* guids[] = {"{33221100-5544-7766-8899-AABBCCDDEEFF}", nullptr, nullptr, "text-guid"};
    // Row 2 is skipped below because its small is NULL.
    const int smalls[] = {-7, 0, 0, 1};
    for (int row = 0; row < 4; ++row) {
        ASSERT_TRUE(rs->Fetch());
        if (guids[row])
            EXPECT_EQ(Value(*rs, "g").AsString(), guids[row]) << row;
        else
            EXPECT_TRUE(Value(*rs, "g").IsNull()) << row;
        if (row != 1) {
            EXPECT_EQ(Value(*rs, "small").AsInteger(), smalls[row]) << row;
        }
    }
    // After the loop the current row is id 4, whose n reads through the FMTBCD field as BCD.
    EXPECT_NEAR(rtl::BcdToDouble(Value(*rs, "n").AsBcd()), -99999999.99, 1e-6);
}

// A text column mapped to dtBoolean reads 'True' and 'false' regardless of case, '0' as false, and
// the text 12 as true. Text it cannot read as a truth value, like 'maybe', reads as NULL.
TEST_F(RecordSetTest, TextColumnMappedAsBooleanReadsTruthTexts)
{
    FConn->ExecSQL("create temp table flags (k int, f text)");
    FConn->ExecSQL("insert into flags values (1, 'True'), (2, '0'), (3, 'maybe'), (4, null), (5, 12), (6, 'false')");
    auto rs = Query("select f from flags order by k");
    rs->GetDataTypeMap().Add({"f", sqliteText, -1, -1, -1, -1, dtBoolean});
    rs->Open();
    ASSERT_EQ(rs->GetFields().at(0).DataType, dtBoolean);
    const int expected[] = {1, 0, -1, -1, 1, 0}; // -1: NULL
    for (int e : expected) {
        ASSERT_TRUE(rs->Fetch());
        if (e < 0)
            EXPECT_TRUE(Value(*rs, "f").IsNull());
        else
            EXPECT_EQ(Value(*rs, "f"), rtl::Variant(e == 1));
    }
}

namespace {

// Registered under this name so a TDAConnection component can reach a TSQLiteConnection through
// the provider registry. Each connection it creates has prDirect set.
class TRecordSetTestProvider : public TDAProvider {
public:
    std::string GetProviderName() const override { return "SQLiteRecordSetTest"; }
    std::unique_ptr<TDrvConnection> CreateConnection() override
    {
        auto c = std::make_unique<TSQLiteConnection>();
        c->SetProp(prDirect, true);
        return c;
    }
};

} // namespace

// Mapping rules added on the connection and query components reach the driver's record set. small
// becomes Int64 and still reads -7, and i becomes memo text "42".
TEST_F(RecordSetTest, QueryAndConnectionComponentsHandTheirMappingRulesOn)
{
    TDAProviders::RegisterProvider(std::make_shared<TRecordSetTestProvider>());
    TDAConnection cn;
    cn.SetProviderName("SQLiteRecordSetTest");
    cn.SetDatabase(FFile.string());
    cn.DataTypeMap().Add({"small", 0, -1, -1, -1, -1, dtInt64});
    cn.Connect();
    TDAQuery q;
    q.SetConnection(&cn);
    q.SQL().SetText("select small, i from kinds where id = 1");
    q.DataTypeMap().Add({"i", 0, -1, -1, -1, -1, dtMemo});
    q.Open();
    EXPECT_EQ(q.FieldByName("small").GetDataType(), dtInt64);
    EXPECT_EQ(q.FieldByName("small").AsLargeInt(), -7);
    EXPECT_EQ(q.FieldByName("i").GetDataType(), dtMemo);
    EXPECT_EQ(q.FieldByName("i").AsString(), "42");
    q.Close();
    // Unregistering leaves the registry as it was for later tests that use the same provider name.
    TDAProviders::UnregisterProvider("SQLiteRecordSetTest");
}

// FillColumnsFromMetadata binds each requested column to a table index and actual name, and
// expands "*" into table columns placed right after the "*" entry. Names are matched regardless of
// case: p.QTY binds to parts through its alias p, while its ActualName stays empty. Names found in
// no table keep index -1.
TEST_F(RecordSetTest, ColumnInformationFromMetadataBindsColumnsAndExpandsStars)
{
    FConn->ExecSQL("create temp table parts (code text default 'X', qty int default 3, note)");
    FConn->ExecSQL("create temp table lots (lot int, code text default 'L')");
    auto rs = Query("select * from parts");
    EXPECT_TRUE(rs->SupportsColumnMetadata());
    TDrvTablesInfo tables;
    tables.Add("parts", "p");
    tables.Add("lots", "");
    // Table 0, parts, is the updating table; lots, at index 1, has no alias.
    tables.UpdatingTableIndex = 0;
    auto columns = [] {
        return TDrvColumnsInfo{
            {"", "*", "", -1, ""}, {"p", "QTY", "", -1, ""}, {"", "lot", "", -1, ""}, {"", "nothing", "", -1, ""}};
    };
    struct TExpect {
        const char* Qualifier;
        const char* Name;
        const char* ActualName;
        int Table;
        const char* Default;
    };
    auto check = [](const TDrvColumnsInfo& got, std::initializer_list<TExpect> want) {
        ASSERT_EQ(got.size(), want.size());
        std::size_t i = 0;
        for (const TExpect& w : want) {
            const TDrvColumnInfo& c = got[i++];
            EXPECT_EQ(c.Qualifier, w.Qualifier) << i;
            EXPECT_EQ(c.Name, w.Name) << i;
            EXPECT_EQ(c.ActualName, w.ActualName) << i;
            EXPECT_EQ(c.TableIndex, w.Table) << i;
            EXPECT_EQ(c.DefaultValue, w.Default) << i;
        }
    };

    // Only the updating table, no default values.
    TDrvColumnsInfo c1 = columns();
    // With default settings only the updating table's columns are expanded, so lot, which exists
    // only in lots, stays unbound.
    rs->FillColumnsFromMetadata(tables, c1);
    check(c1, {{"", "*", "", -1, ""},
               {"", "code", "code", 0, ""},
               {"", "qty", "qty", 0, ""},
               {"", "note", "note", 0, ""},
               {"p", "QTY", "", 0, ""},
               {"", "lot", "", -1, ""},
               {"", "nothing", "", -1, ""}});

    // Every table, with default values (those of the updating table's "*" columns too).
    rs->SetProp(prExtendedFieldsInfo, true);
    rs->SetProp(prDefaultValues, true);
    TDrvColumnsInfo c2 = columns();
    rs->FillColumnsFromMetadata(tables, c2);
    check(c2, {{"", "*", "", -1, ""},
               {"", "lot", "lot", 1, ""},
               {"", "code", "code", 1, ""},
               {"", "code", "code", 0, "'X'"},
               {"", "qty", "qty", 0, "3"},
               {"", "note", "note", 0, ""},
               {"p", "QTY", "", 0, "3"},
               {"", "lot", "", 1, ""},
               {"", "nothing", "", -1, ""}});
    rtl::Variant v;
    // GetProp returns true for this property and gives back the value set above.
    ASSERT_TRUE(rs->GetProp(prDefaultValues, v));
    EXPECT_TRUE(v.AsBoolean());
}
