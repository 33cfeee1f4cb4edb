// The module "LiteModule" driven through SQL on a bare SQLite handle, with a fake data source.
// SQLite itself is the reference: the same queries run on native tables holding the same rows.
#include "sqlvirtual/LiteModule.h"

#include "sqlvirtual/VirtualQuery.h"

#include "FakeVirtualData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using fake::Field;
using fake::Row;
using ::testing::HasSubstr;

namespace {

// Each Db gets its own private in-memory database, closed when it goes away.
struct Db {
    sqlite3* H = nullptr;
    Db() { sqlite3_open(":memory:", &H); }
    ~Db() { sqlite3_close(H); }
};

// Rows of a statement, each as "type:value|type:value|..." (blobs in hex).
struct Result {
    int rc = SQLITE_OK;
    std::string error;
    std::vector<std::string> rows;
};

// Prepares a single statement, steps through all its rows and renders each column as
// "type:value|". A prepare failure returns its code and message with no rows; a failing step keeps
// the rows read so far together with the message.
Result Query(sqlite3* db, const std::string& sql)
{
    Result r;
    sqlite3_stmt* st = nullptr;
    r.rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (r.rc != SQLITE_OK) {
        r.error = sqlite3_errmsg(db);
        return r;
    }
    while ((r.rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL: row += "null"; break;
            case SQLITE_INTEGER: row += "int:" + std::to_string(sqlite3_column_int64(st, i)); break;
            case SQLITE_FLOAT: {
                // SQLite's own formatter with 15 significant digits, so 2.5 appears as real:2.5.
                char* z = sqlite3_mprintf("%!.15g", sqlite3_column_double(st, i));
                row += std::string("real:") + z;
                sqlite3_free(z);
                break;
            }
            case SQLITE_TEXT:
                row += "text:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
                break;
            case SQLITE_BLOB: {
                row += "blob:";
                const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
                // Each byte becomes two uppercase hex digits, so bytes 1 and 2 give "0102", and an
                // empty blob gives a bare "blob:".
                static const char* hex = "0123456789ABCDEF";
                for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
                    row += hex[p[k] >> 4];
                    row += hex[p[k] & 15];
                }
                break;
            }
            }
            row += '|';
        }
        r.rows.push_back(row);
    }
    // SQLITE_DONE means every row was read, and it is reported as SQLITE_OK.
    if (r.rc == SQLITE_DONE)
        r.rc = SQLITE_OK;
    else
        r.error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return r;
}

// Runs the whole text, possibly several statements; on failure, the assertion returns from Exec
// alone and marks the test failed with the SQL and its message.
void Exec(sqlite3* db, const std::string& sql)
{
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
}

// Value n (from 0) of a row of Query.
std::string Column(const std::string& row, size_t n)
{
    size_t start = 0;
    // Skips n separators, so n = 1 on "int:1|int:7|" starts at "int:7" and stops at the next '|'.
    for (size_t i = 0; i < n && start != std::string::npos; ++i) start = row.find('|', start) + 1;
    return row.substr(start, row.find('|', start) - start);
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

TVirtualFieldDescs SampleFields()
{
    // One column each of integer, real, text, date and blob.
    return {Field("i", dtInteger), Field("f", dtFloat), Field("s", dtVarChar, 10), Field("d", dtDate),
            Field("b", dtBlob)};
}

rtl::Variant BlobOf(std::string bytes)
{
    auto b = std::make_shared<TBlob>();
    b->SetAsString(std::move(bytes));
    return rtl::Variant(b);
}

// Rows with duplicates, NULLs in every column, case and trailing-blank variants, numeric texts.
std::vector<Row> SampleRows()
{
    // The fixed seed gives the same rows on every call, so each table filled from SampleRows holds
    // identical data.
    std::mt19937 gen(20241214);
    const std::vector<std::string> texts = {"abc", "ABC", "abc ", "b", "B", "", "5", "10", "a%", "zeta", "Ábc", "x y"};
    const std::vector<double> reals = {-1.5, 0, 0.25, 1.5, 2, 2.5, 3.75, 10};
    std::vector<Row> rows;
    // pick(n) yields 0 to n-1.
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    for (int k = 0; k < 80; ++k) {
        Row r;
        // About one value in eight is NULL; the integers run from -3 to 12.
        r.push_back(pick(8) == 0 ? rtl::Variant::Null() : rtl::Variant(static_cast<int64_t>(pick(16) - 3)));
        r.push_back(pick(8) == 0 ? rtl::Variant::Null() : rtl::Variant(reals[pick(8)]));
        r.push_back(pick(8) == 0 ? rtl::Variant::Null() : rtl::Variant(texts[pick(12)]));
        r.push_back(pick(8) == 0 ? rtl::Variant::Null()
                                 : rtl::Variant::FromDateTime(45290.0 + pick(6))); // 2023-12-30 .. 2024-01-04
        // About one in six is NULL; each blob has 1 or 2 equal bytes of value 1 to 3, which gives
        // duplicates and prefixes.
        r.push_back(pick(6) == 0 ? rtl::Variant::Null()
                                 : BlobOf(std::string(1 + pick(2), static_cast<char>(1 + pick(3)))));
        rows.push_back(std::move(r));
    }
    return rows;
}

class LiteModuleTest : public ::testing::Test {
protected:
    // Each test gets a fresh database, host and module.
    Db db;
    fake::Host host{db.H};
    TSQLiteModule module{host};

    void SetUp() override
    {
        // The module must be registered before any CREATE VIRTUAL TABLE ... USING LiteModule.
        module.RegisterModule();
        // Registers a collation named BCD that orders text with BCDCollationCompare; SQLite passes
        // the lengths because the text is not null-terminated.
        sqlite3_create_collation(db.H, "BCD", SQLITE_UTF8, nullptr,
                                 [](void*, int n1, const void* a, int n2, const void* b) {
                                     return BCDCollationCompare(std::string_view(static_cast<const char*>(a), n1),
                                                                std::string_view(static_cast<const char*>(b), n2));
                                 });
    }

    // Ownership passes to the module; the returned reference lets a test set switches and read
    // logs while the module holds the table.
    fake::Source& Register(const std::string& name, TVirtualFieldDescs fields, std::vector<Row> rows,
                           const std::string& schema = "")
    {
        auto data = std::make_unique<fake::Source>(std::move(fields), std::move(rows));
        fake::Source& ref = *data;
        module.AddTable(std::make_unique<TSQLiteVirtualTable>(module, schema, name, std::move(data)));
        return ref;
    }

    void Create(const std::string& name)
    {
        // The table must already be registered, and the name is quoted so a hostile name stays one
        // identifier.
        Exec(db.H, "CREATE VIRTUAL TABLE " + QuoteSQLiteIdentifier(name) + " USING LiteModule");
    }
};

// ---------------------------------------------------------------------------------------------
// Declaration and full scans

TEST_F(LiteModuleTest, FullScanReturnsEveryRowWithItsRowidAndTypes)
{
    // The two rows take slots 0 and 1, that is rowids 1 and 2; the empty blob in the second row
    // must come back as "blob:", not as NULL.
    Register("T", SampleFields(),
             {{rtl::Variant(int64_t{7}), rtl::Variant(2.5), rtl::Variant("abc"), rtl::Variant::FromDateTime(45293.0),
               BlobOf("\x01\x02")},
              {rtl::Variant::Null(), rtl::Variant::Null(), rtl::Variant::Null(), rtl::Variant::Null(), BlobOf("")}});
    Create("T");
    Result r = Query(db.H, "SELECT rowid, i, f, s, d, b FROM T");
    ASSERT_EQ(r.rc, SQLITE_OK) << r.error;
    EXPECT_THAT(r.rows, ::testing::ElementsAre("int:1|int:7|real:2.5|text:abc|text:2024-01-02|blob:0102|",
                                               "int:2|null|null|null|null|blob:|"));
}

TEST_F(LiteModuleTest, DeclaredColumnsMatchWhatSQLiteSees)
{
    // IsKey should appear as pk, Hidden as hidden 1, a float with length 10 and scale 2 as
    // NUMERIC(10, 2), and a time with scale 3 as TIME(3).
    TVirtualFieldDescs fields = {Field("id", dtInteger), Field("ORDER", dtVarChar, 20), Field("v", dtFloat, 10, 2),
                                 Field("t", dtTime, 0, 3)};
    fields[0].IsKey = true;
    fields[0].Required = true;
    fields[3].Hidden = true;
    Register("T", fields, {});
    Create("T");
    Result r = Query(db.H, "SELECT name, type, hidden, pk FROM pragma_table_xinfo('T')");
    ASSERT_EQ(r.rc, SQLITE_OK) << r.error;
    EXPECT_THAT(r.rows,
                ::testing::ElementsAre("text:id|text:INTEGER|int:0|int:1|", "text:ORDER|text:VARCHAR(20)|int:0|int:0|",
                                       "text:v|text:NUMERIC(10, 2)|int:0|int:0|", "text:t|text:TIME(3)|int:1|int:0|"));
}

// Field names come from table files: no name may change the declaration's shape.
TEST_F(LiteModuleTest, HostileColumnNamesRoundTripExactly)
{
    // Brackets, both quote kinds, backticks, semicolons, parentheses, commas, a keyword, a leading
    // digit, a space, and one name shaped like a column list.
    const std::vector<std::string> names = {"a]b",  "x\"y",       "q`r",
                                            "it's", "semi;colon", "p(q)",
                                            "c,d",  "select",     "]\" INTEGER, evil TEXT, \"[",
                                            "2abc", "with space", "[bracketed]"};
    TVirtualFieldDescs fields;
    for (const auto& n : names) fields.push_back(Field(n, dtVarChar, 5));
    Register("T", fields, {});
    Create("T");
    Result r = Query(db.H, "SELECT name FROM pragma_table_xinfo('T')");
    ASSERT_EQ(r.rc, SQLITE_OK) << r.error;
    std::vector<std::string> expected;
    // Only the name written in brackets comes back without them; every other name must match
    // exactly.
    for (const auto& n : names) expected.push_back("text:" + (n == "[bracketed]" ? std::string("bracketed") : n) + "|");
    EXPECT_EQ(r.rows, expected);
}

TEST_F(LiteModuleTest, DataWithoutFieldsGetsOneNullKeyColumn)
{
    // With no fields, the declaration gets a single column _id that reads NULL on every row.
    Register("T", {}, {Row{}, Row{}});
    Create("T");
    Result r = Query(db.H, "SELECT _id FROM T");
    ASSERT_EQ(r.rc, SQLITE_OK) << r.error;
    EXPECT_THAT(r.rows, ::testing::ElementsAre("null|", "null|"));
}

TEST_F(LiteModuleTest, RenameIsRefusedAndChangesNothing)
{
    Register("T", {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}});
    Create("T");
    Result r = Query(db.H, "ALTER TABLE T RENAME TO U");
    EXPECT_NE(r.rc, SQLITE_OK);
    // The exact message names both the old and the new name.
    EXPECT_EQ(r.error, "Table \"T\" cannot be renamed to \"U\": renaming a table is not supported");
    r = Query(db.H, "SELECT a FROM T");
    ASSERT_EQ(r.rc, SQLITE_OK) << r.error;
    EXPECT_THAT(r.rows, ::testing::ElementsAre("int:1|"));
    // The rename left no table named U behind.
    EXPECT_NE(Query(db.H, "SELECT a FROM U").rc, SQLITE_OK);
}

TEST_F(LiteModuleTest, UnregisteredTableFailsToCreate)
{
    char* err = nullptr;
    EXPECT_NE(sqlite3_exec(db.H, "CREATE VIRTUAL TABLE nope USING LiteModule", nullptr, nullptr, &err), SQLITE_OK);
    sqlite3_free(err);
}

TEST_F(LiteModuleTest, TableNamesWithQuotesAndSemicolonsAreFoundAndCreated)
{
    // The name holds a bracket, a semicolon, a comment marker and both quote kinds.
    const std::string name = "x]; DROP TABLE y; --\"'";
    Register(name, {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}});
    Create(name);
    Result r = Query(db.H, "SELECT a FROM " + QuoteSQLiteIdentifier(name));
    ASSERT_EQ(r.rc, SQLITE_OK) << r.error;
    EXPECT_THAT(r.rows, ::testing::ElementsAre("int:1|"));
}

TEST_F(LiteModuleTest, ColumnTypesReachSQLiteAsTheirStorageClass)
{
    // Boolean should come back as int 1; wide text, time, date-time, memo and BCD as text; cursor
    // as NULL; and the big integer as an int beyond 32 bits.
    TVirtualFieldDescs fields = {Field("bo", dtBoolean),  Field("w", dtWideVarChar, 5), Field("t", dtTime),
                                 Field("dt", dtDateTime), Field("m", dtMemo),           Field("g", dtCursor),
                                 Field("big", dtBigInt),  Field("bcd", dtBCD, 10, 2)};
    fake::Source& d = Register("T", fields,
                               {{rtl::Variant(true), rtl::Variant("wide"), rtl::Variant::FromDateTime(0.5),
                                 rtl::Variant::FromDateTime(45293.75), BlobOf("memo text"), rtl::Variant(int64_t{3}),
                                 rtl::Variant(int64_t{5000000000}), rtl::Variant(rtl::StrToBcd("12.34"))}});
    Create("T");
    Result r = Query(db.H, "SELECT * FROM T");
    ASSERT_EQ(r.rc, SQLITE_OK) << r.error;
    EXPECT_THAT(
        r.rows,
        ::testing::ElementsAre(
            "int:1|text:wide|text:12:00:00|text:2024-01-02 18:00:00|text:memo text|null|int:5000000000|text:12.34|"));
    // Exactly one FreeFieldValue call for the whole row.
    EXPECT_EQ(d.FreeCalls, 1); // after the memo
}

// ---------------------------------------------------------------------------------------------
// Differential: the same queries on the virtual table (without constraints, with constraints,
// with local indexes) and on a native table holding the same rows.

class DifferentialTest : public LiteModuleTest {
protected:
    // Three sources with the same rows: plain leaves all filtering to SQLite, filtered receives
    // constraints, and indexed also builds local indexes.
    fake::Source* plain = nullptr;
    fake::Source* filtered = nullptr;
    fake::Source* indexed = nullptr;

    void SetUp() override
    {
        LiteModuleTest::SetUp();
        plain = &Register("VP", SampleFields(), SampleRows());
        filtered = &Register("VF", SampleFields(), SampleRows());
        filtered->UseConstraints = true;
        indexed = &Register("VI", SampleFields(), SampleRows());
        indexed->UseConstraints = true;
        indexed->CanIndex = true;
        for (const char* t : {"VP", "VF", "VI"}) Create(t);
        Exec(db.H, "CREATE TABLE N(i INTEGER, f FLOAT, s VARCHAR(10), d DATE, b BLOB)");
        // The native copy keeps VP's rowids, so results compare rowid for rowid.
        Exec(db.H, "INSERT INTO N(rowid, i, f, s, d, b) SELECT rowid, i, f, s, d, b FROM VP");
    }

    // Runs sql with {T} (and {U}) naming each table in turn; all results must equal the native one.
    void ExpectSame(const std::string& sql, bool ordered = false)
    {
        // Unordered results are sorted so that only the set of rows counts; ordered keeps SQLite's
        // order for ORDER BY queries. {U} names the same table as {T}, so the joins are
        // self-joins.
        auto run = [&](const std::string& t) {
            Result r = Query(db.H, Replace(Replace(sql, "{T}", t), "{U}", t));
            EXPECT_EQ(r.rc, SQLITE_OK) << t << ": " << sql << ": " << r.error;
            if (!ordered) std::sort(r.rows.begin(), r.rows.end());
            return r.rows;
        };
        const auto expected = run("N");
        // The native table sets the expected rows; each virtual table must match them exactly.
        for (const char* t : {"VP", "VF", "VI"}) EXPECT_EQ(run(t), expected) << t << ": " << sql;
    }
};

TEST_F(DifferentialTest, NativeCopyHoldsEveryRow)
{
    EXPECT_EQ(Query(db.H, "SELECT count(*) FROM N").rows, std::vector<std::string>{"int:80|"});
}

TEST_F(DifferentialTest, FiltersOnEveryOperatorAndTypeMatchNativeTable)
{
    const std::vector<std::string> wheres = {
        // integer column, with integer, real and text terms
        "i = 5",
        "i > 3",
        "i < 3",
        "i >= 3",
        "i <= 3",
        "i <> 3",
        "i IS NULL",
        "i IS NOT NULL",
        "i = '5'",
        "i > '3'",
        "i < 'abc'",
        "i > 'abc'",
        "i >= 2.5",
        "i = 2.5",
        "i < -2.5",
        "i = 5000000000",
        "i > -1 AND i < 4",
        "i IN (1, 3, 5)",
        "i BETWEEN 2 AND 6",
        "i = NULL",
        "i != 4 AND i >= 0",
        // real column
        "f > 1.5",
        "f = 2",
        "f = 2.0",
        "f < 3",
        "f <= '2.5'",
        "f >= 0.25",
        "f <> 10",
        "f IS NULL",
        "f = 'x'",
        // text column: bytes, case, trailing blank, numbers, collations and LIKE left to SQLite
        "s = 'abc'",
        "s > 'B'",
        "s < 'b'",
        "s >= 'abc'",
        "s <= ''",
        "s = 5",
        "s = '5'",
        "s > 5",
        "s <> 'abc'",
        "s IS NULL",
        "s LIKE 'a%'",
        "s = 'ABC' COLLATE NOCASE",
        "s = 'abc' COLLATE RTRIM",
        "s = 'abc '",
        "s = 'Ábc'",
        "s > 'b' COLLATE NOCASE",
        // date and blob columns
        "d = '2024-01-02'",
        "d > '2024-01-01'",
        "d <= '2023-12-31'",
        "d IS NOT NULL",
        "b = x'0101'",
        "b > x'02'",
        "b IS NULL",
        // several terms, OR, rowid
        "i > 2 AND s = 'abc'",
        "i > 2 OR f < 1",
        "i >= 0 AND f >= 0 AND s >= 'a' AND d >= '2024-01-01'",
        "rowid = 7",
        "rowid > 70 AND i > 0",
        "i = 5 AND i = 6",
        "s IN ('abc', 'b', 'B')",
    };
    // Afterwards, the filtered source must have received plans, and the indexed one must have
    // built an index.
    for (const auto& w : wheres) ExpectSame("SELECT rowid, * FROM {T} WHERE " + w);
    EXPECT_GT(filtered->GetConstraintCount(), 0);
    EXPECT_FALSE(indexed->LocalIndexes.empty());
    EXPECT_THAT(indexed->Log, ::testing::Contains("BuildIndex"));
}

TEST_F(DifferentialTest, OrderByLimitAndAggregatesMatchNativeTable)
{
    // Ties are broken by rowid, so the order is fully determined and can be compared as is.
    ExpectSame("SELECT rowid, i, s FROM {T} WHERE i > 2 ORDER BY i DESC, rowid LIMIT 7", true);
    ExpectSame("SELECT rowid, s FROM {T} WHERE s >= 'a' ORDER BY s, rowid LIMIT 5 OFFSET 2", true);
    ExpectSame("SELECT i, count(*), sum(f) FROM {T} WHERE f IS NOT NULL GROUP BY i ORDER BY i", true);
    ExpectSame("SELECT DISTINCT s FROM {T} WHERE i < 5 ORDER BY s", true);
}

TEST_F(DifferentialTest, JoinsMatchNativeTable)
{
    ExpectSame("SELECT a.rowid, b.rowid FROM {T} a JOIN {U} b ON a.i = b.i WHERE a.f > 1 AND b.s = 'abc'");
    ExpectSame("SELECT a.rowid, b.rowid FROM {T} a LEFT JOIN {U} b ON b.i = a.i + 1 AND b.f < 2 WHERE a.s < 'b'");
    ExpectSame("SELECT a.rowid FROM {T} a WHERE a.i IN (SELECT i FROM {U} WHERE s = 'B')");
    ExpectSame("SELECT a.rowid, b.rowid FROM {T} a, {U} b WHERE a.s = b.s AND a.i < b.i AND a.d = b.d");
}

TEST_F(DifferentialTest, UpdatesDeletesAndInsertsMatchNativeTable)
{
    // Each change runs on all four tables before the comparison. Each insert takes rowid 81 and
    // then 82 in every table: 80 rows were present, the native table adds one to its highest
    // rowid, and the fake appends a slot.
    const std::vector<std::string> changes = {
        "UPDATE {T} SET s = 'zz', f = f + 1 WHERE i > 6",
        "INSERT INTO {T}(i, f, s, d, b) VALUES (99, 9.5, 'new', '2024-02-01', x'FF')",
        // An empty blob is a value, not NULL.
        "INSERT INTO {T}(i, f, s, d, b) VALUES (98, 0.5, '', '2024-02-02', x'')",
        "UPDATE {T} SET b = x'' WHERE i = 4",
        "DELETE FROM {T} WHERE s IS NULL OR i = 2",
        "UPDATE {T} SET i = NULL WHERE s = 'abc'",
        "DELETE FROM {T} WHERE i < 0 AND f > 0",
    };
    for (const auto& c : changes) {
        for (const char* t : {"N", "VP", "VF", "VI"}) {
            Result r = Query(db.H, Replace(c, "{T}", t));
            ASSERT_EQ(r.rc, SQLITE_OK) << t << ": " << c << ": " << r.error;
        }
        ExpectSame("SELECT rowid, * FROM {T}");
        ExpectSame("SELECT rowid, * FROM {T} WHERE i >= 3 AND s <> 'b'");
    }
}

// A statement prepared before the plans were dropped still filters with its own plan.
TEST_F(DifferentialTest, StatementPreparedBeforePlansWereClearedKeepsItsFilter)
{
    for (fake::Source* data : {filtered, indexed}) {
        // Both sources that accept constraints are checked the same way.
        const std::string table = data == filtered ? "VF" : "VI";
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.H, ("SELECT count(*) FROM " + table + " WHERE i = ? AND s > ?").c_str(), -1,
                                     &st, nullptr),
                  SQLITE_OK);
        auto count = [&](int i, const char* s) {
            sqlite3_reset(st);
            sqlite3_bind_int(st, 1, i);
            sqlite3_bind_text(st, 2, s, -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
            return sqlite3_column_int(st, 0);
        };
        const int before = count(5, "a");
        // Drops every plan; the prepared statement still carries the number of its own plan.
        data->ClearConstraints();
        data->AddConstraint(TVirtualConstraint{}); // a different plan under the old number
        EXPECT_EQ(count(5, "a"), before) << table;
        Result native = Query(db.H, "SELECT count(*) FROM N WHERE i = 5 AND s > 'a'");
        // The count taken before the plans were dropped must also match the native table.
        EXPECT_EQ("int:" + std::to_string(before) + "|", native.rows.at(0));
        sqlite3_finalize(st);
    }
}

TEST_F(DifferentialTest, SameTermReusesItsPlanNumber)
{
    // The same term on the same table must reuse its plan instead of adding another.
    Query(db.H, "SELECT * FROM VF WHERE s = '999'");
    const int32_t plans = filtered->GetConstraintCount();
    Query(db.H, "SELECT * FROM VF WHERE s = '999'");
    EXPECT_EQ(filtered->GetConstraintCount(), plans);
    ASSERT_GE(plans, 1);
    const TVirtualConstraint c = filtered->GetConstraint(plans - 1);
    ASSERT_EQ(c.Items.size(), 1u);
    EXPECT_EQ(c.Items[0].ArgIndex, 1);
    // The stored plan holds the single term s = '999' as an Equal.
    EXPECT_EQ(c.Items[0].Operation, vop::Equal);
}

TEST_F(DifferentialTest, LikeAndRowidTermsAreNotHandedOver)
{
    Query(db.H, "SELECT * FROM VF WHERE s LIKE 'a%' AND rowid = 3");
    // With a LIKE term and a rowid term only, the source is handed no plan at all.
    EXPECT_EQ(filtered->GetConstraintCount(), 0);
}

// Costs and rows come from the record counts, so SQLite puts the small table outside and seeks the
// large one through its index, and filters the outer table first in a self-join: the join reads a
// handful of the large table's records per outer row, never the whole table again.
TEST_F(LiteModuleTest, JoinsSeekTheLargeTableThroughItsPlan)
{
    std::vector<Row> large, small;
    // L has 100000 rows, and g = k mod 1000 puts 100 rows in each group; S's keys are the
    // multiples of 7 from 0 to 133, all present in L, so the join yields 20 rows.
    for (int64_t k = 0; k < 100000; ++k) large.push_back({rtl::Variant(k), rtl::Variant(k % 1000)});
    for (int64_t k = 0; k < 20; ++k) small.push_back({rtl::Variant(k * 7), rtl::Variant(k)});
    fake::Source& big = Register("L", {Field("k", dtInteger), Field("g", dtInteger)}, std::move(large));
    fake::Source& few = Register("S", {Field("k", dtInteger), Field("g", dtInteger)}, std::move(small));
    for (fake::Source* d : {&big, &few}) d->UseConstraints = d->CanIndex = true;
    Create("L");
    Create("S");

    const auto plan = [&](const std::string& sql) {
        std::string text;
        for (const auto& row : Query(db.H, "EXPLAIN QUERY PLAN " + sql).rows) {
            // The plan's last column is its detail text; the code takes what follows the last
            // "text:" and drops the trailing '|'.
            const size_t from = row.rfind("text:") + 5;
            text += row.substr(from, row.size() - 1 - from) + "\n"; // without the row's closing '|'
        }
        return text;
    };
    const std::string join = "SELECT a.k, b.g FROM L a JOIN S b ON a.k = b.k";
    // The small table b is scanned in the outer loop, and the large table a is reached through a
    // plan with a nonzero number.
    EXPECT_THAT(plan(join), ::testing::MatchesRegex(
                                "SCAN b VIRTUAL TABLE INDEX 0:[0-9a-f]+/\nSCAN a VIRTUAL TABLE INDEX [1-9].*\n"));
    big.Log.clear();
    EXPECT_EQ(Query(db.H, join).rows.size(), 20u);
    // Fewer than 100 FindNext calls for 20 outer rows: L is sought, not scanned again per outer
    // row.
    EXPECT_LT(std::count(big.Log.begin(), big.Log.end(), "FindNext"), 100);

    // A second term on the inner table never makes its plan dearer than the first alone.
    const std::string self = "SELECT count(*) FROM L a JOIN L b ON a.k = b.k AND a.g = b.g WHERE a.g = 7";
    EXPECT_THAT(plan(self),
                ::testing::MatchesRegex("SCAN a VIRTUAL TABLE INDEX [1-9].*\nSCAN b VIRTUAL TABLE INDEX [1-9].*\n"));
    big.Log.clear();
    // g = 7 selects 100 rows of a, and each of them matches only itself in b on both k and g, so
    // the count is 100.
    EXPECT_EQ(Query(db.H, self).rows, std::vector<std::string>{"int:100|"});
    EXPECT_LT(std::count(big.Log.begin(), big.Log.end(), "FindNext"), 1000);
}

// A date column and a date-time column with milliseconds (scale 3). SQLite compares the text xColumn
// hands it; a source that gets the terms must give the same rows for every term, whatever its fraction
// and however it is written, on days before and after 1899-12-30.
TEST_F(LiteModuleTest, DateTimeTermsMatchNativeTable)
{
    const TVirtualFieldDescs fields = {Field("i", dtInteger), Field("d", dtDate), Field("t", dtDateTime, 0, 3)};
    const double stamp = 45293 + (10 * 3600 + 20 * 60 + 30) / 86400.0; // 2024-01-02 10:20:30
    // One millisecond as a fraction of a day.
    const double ms = 1 / 86400000.0;
    const std::vector<double> stamps = {
        stamp,           stamp + 5 * ms, stamp + 50 * ms, stamp + 500 * ms, stamp + 999 * ms, stamp + 1000 * ms,
        45293,           45294.5,
        -1.75, // 1899-12-29 18:00
        -1.25 - 500 * ms};
    std::vector<Row> rows;
    for (size_t k = 0; k < 3 * stamps.size(); ++k) {
        // Every seventh row (k % 7 == 6) is NULL in both date columns; k runs from 0 to 29.
        const bool none = k % 7 == 6;
        rows.push_back({rtl::Variant(static_cast<int64_t>(k)),
                        none ? rtl::Variant::Null() : rtl::Variant::FromDateTime(45291.0 + static_cast<double>(k % 5)),
                        none ? rtl::Variant::Null() : rtl::Variant::FromDateTime(stamps[k % stamps.size()])});
    }
    Register("VP", fields, rows);
    Register("VF", fields, rows).UseConstraints = true;
    fake::Source& indexed = Register("VI", fields, rows);
    indexed.UseConstraints = true;
    indexed.CanIndex = true;
    for (const char* t : {"VP", "VF", "VI"}) Create(t);
    Exec(db.H, "CREATE TABLE N(i INTEGER, d DATE, t DATETIME(3))");
    Exec(db.H, "INSERT INTO N(rowid, i, d, t) SELECT rowid, i, d, t FROM VP");
    // Row i = 3 holds stamps[3], stamp + 500 ms, which prints at scale 3 with trailing zeros
    // dropped as "...30.5".
    EXPECT_EQ(Query(db.H, "SELECT t FROM VP WHERE i = 3").rows,
              std::vector<std::string>{"text:2024-01-02 10:20:30.5|"});

    const std::vector<std::string> wheres = {
        // written as the column writes it
        "t = '2024-01-02 10:20:30.5'",
        "t > '2024-01-02 10:20:30.05'",
        "t <= '2024-01-02 10:20:30.999'",
        "t >= '2024-01-02 10:20:31'",
        "t < '1899-12-29 18:00:00'",
        "t = '1899-12-29 06:00:00.5'",
        // more digits, another form, a part only
        "t = '2024-01-02 10:20:30.500'",
        "t < '2024-01-02 10:20:30.500'",
        "t > '2024-01-02 10:20:30.000'",
        "t >= '2024-01-02 10:20:30.0049'",
        "t = '2024-01-02T10:20:30.5'",
        "t > '2024-01-02'",
        "t <= '2024-01-02 10:20'",
        "t BETWEEN '2024-01-02 10:20:30.05' AND '2024-01-02 10:20:31'",
        "t <> '2024-01-02 10:20:30.999'",
        // texts SQLite takes for numbers, texts that are no date, blobs
        "t > '2024'",
        "t < '45293.5'",
        "t < 'garbage'",
        "t > x'00'",
        "t IS NULL",
        // a date against date-times
        "d = '2024-01-02'",
        "d = '2024-01-02 00:00:00'",
        "d < '2024-01-02 10:20:30.5'",
        "d >= '2024-01-02 10:20:30.5'",
        "d > '2023-12-31 23:59:59.999'",
        "d > '2024-1-2'",
        "d <= 'garbage'",
        "d < '2025'",
        "d IS NOT NULL",
        "d >= '2024-01-01' AND t < '2024-01-02 10:20:30.05'",
    };
    for (const auto& w : wheres) {
        auto run = [&](const std::string& table) {
            Result r = Query(db.H, "SELECT rowid FROM " + table + " WHERE " + w);
            EXPECT_EQ(r.rc, SQLITE_OK) << table << ": " << w << ": " << r.error;
            std::sort(r.rows.begin(), r.rows.end());
            return r.rows;
        };
        const auto expected = run("N");
        for (const char* t : {"VP", "VF", "VI"}) EXPECT_EQ(run(t), expected) << t << ": " << w;
    }
    // Some term must have led the indexed source to build a local index.
    EXPECT_FALSE(indexed.LocalIndexes.empty());
}

// ---------------------------------------------------------------------------------------------
// DML details, transactions and failures

TEST_F(LiteModuleTest, DeleteHandsOverTheRowidMarkedDeleted)
{
    fake::Source& d = Register("T", {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}, {rtl::Variant(int64_t{2})}});
    Create("T");
    Exec(db.H, "DELETE FROM T WHERE a = 2");
    ASSERT_EQ(d.LastDeleted.size(), 1u);
    // The value handed over carries rowid 2, the row that was deleted, marked ckDeleted; its slot
    // 1 is then empty.
    EXPECT_EQ(d.LastDeleted[0].IntValue, 2);
    EXPECT_EQ(d.LastDeleted[0].ChangeKind, ckDeleted);
    EXPECT_FALSE(d.Rows[1].has_value());
}

// An UPDATE hands over the columns it assigns as SQLite computed them and every other column marked
// ckUnassigned with the value SQLite would read back, on every row and whatever plan SQLite picks.
TEST_F(LiteModuleTest, UpdateMarksTheColumnsItDoesNotAssign)
{
    struct Case {
        const char* Sql;
        // Letters in column order; an UPDATE's values carry one entry per column.
        const char* Marks; // per column a, s, d, b: A assigned, U unassigned
        size_t Rows;       // records updated
    };
    const Case cases[] = {
        {"UPDATE T SET s = 'x' WHERE a = 1", "UAUU", 1},
        {"UPDATE T SET a = a + 10, d = '2024-02-01' WHERE s = 'p'", "AUAU", 1},
        {"UPDATE T SET b = NULL", "UUUA", 2},
        {"UPDATE T SET s = s WHERE rowid = 2", "UAUU", 1},
        {"UPDATE T SET a = 5, s = 'y', d = NULL, b = x'01' WHERE a > 0", "AAAA", 2},
    };
    // Each case registers and creates a fresh T, then removes and drops it, so the next case can
    // reuse the name.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Sql);
        const TVirtualFieldDescs fields = {Field("a", dtInteger), Field("s", dtVarChar, 5), Field("d", dtDate),
                                           Field("b", dtBlob)};
        fake::Source& d = Register(
            "T", fields,
            {{rtl::Variant(int64_t{1}), rtl::Variant("p"), rtl::Variant::FromDateTime(45293), BlobOf("\x02")},
             {rtl::Variant(int64_t{2}), rtl::Variant("q"), rtl::Variant::Null(), BlobOf("\x03\x04")}});
        Create("T");
        const auto before = Query(db.H, "SELECT rowid, * FROM T").rows;
        Exec(db.H, k.Sql);
        ASSERT_EQ(d.Updated.size(), k.Rows);
        for (const TVirtualValues& values : d.Updated) {
            ASSERT_EQ(values.size(), 4u);
            std::string marks;
            for (const auto& v : values) marks += v.ChangeKind == ckUnassigned ? 'U' : 'A';
            EXPECT_EQ(marks, k.Marks);
        }
        // An unassigned column carries its current value: a source that ignores the mark changes nothing.
        const auto after = Query(db.H, "SELECT rowid, * FROM T").rows;
        for (size_t r = 0; r < after.size(); ++r) {
            for (size_t c = 0; c < 4; ++c) {
                if (k.Marks[c] != 'U') continue;
                // Column 0 of each row is the rowid, hence c + 1.
                EXPECT_EQ(Column(after[r], c + 1), Column(before[r], c + 1)) << r << ", " << c;
            }
        }
        module.RemoveTable(module.FindTable("", "T"));
        Exec(db.H, "DROP TABLE T");
    }
}

TEST_F(LiteModuleTest, InsertReturnsTheNewPositionAsRowid)
{
    Register("T", {Field("a", dtInteger), Field("s", dtVarChar, 5)}, {{rtl::Variant(int64_t{1}), rtl::Variant("x")}});
    Create("T");
    Exec(db.H, "INSERT INTO T(a, s) VALUES (2, 'y')");
    // The row took slot 1, so its rowid is 2, the slot plus one.
    EXPECT_EQ(sqlite3_last_insert_rowid(db.H), 2);
}

TEST_F(LiteModuleTest, SettingTheRowidIsRefused)
{
    Register("T", {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}});
    Create("T");
    Result r = Query(db.H, "UPDATE T SET rowid = 10");
    EXPECT_EQ(r.rc, SQLITE_ERROR);
    EXPECT_THAT(r.error, HasSubstr("rowid"));
    r = Query(db.H, "INSERT INTO T(rowid, a) VALUES (5, 5)");
    EXPECT_EQ(r.rc, SQLITE_ERROR);
}

// A data source learns which columns a statement reads (SQLite's colUsed), with a plan handed over or without
// one, so that it can take the values it must read together when a scan moves to a row; the scan ends with its
// cursor.
TEST_F(LiteModuleTest, ScansKnowTheColumnsTheStatementReads)
{
    const struct {
        const char* Sql;
        bool Constraints;
        uint64_t Columns;
    } cases[] = {
        {"SELECT a FROM T", false, 0b001},
        {"SELECT c FROM T WHERE b = 1", false, 0b110},
        {"SELECT c FROM T WHERE b = 1", true, 0b110},
        {"SELECT count(*) FROM T", false, 0},
        {"SELECT * FROM T WHERE a > 0", true, 0b111},
    };
    fake::Source& d = Register("T", {Field("a", dtInteger), Field("b", dtInteger), Field("c", dtVarChar)},
                               {{rtl::Variant(int64_t{1}), rtl::Variant(int64_t{1}), rtl::Variant("x")}});
    Create("T");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sql);
        d.UseConstraints = c.Constraints;
        d.ColumnsUsed.clear();
        d.Log.clear();
        Query(db.H, c.Sql);
        // Each statement must reach FindFirst exactly once with a constraint, whether or not
        // constraints are in use.
        ASSERT_EQ(d.ColumnsUsed.size(), 1u);
        EXPECT_EQ(d.ColumnsUsed[0], c.Columns);
        // The scan ends exactly once, with its cursor.
        EXPECT_EQ(std::count(d.Log.begin(), d.Log.end(), "EndScan"), 1);
    }
}

TEST_F(LiteModuleTest, TransactionHooksReachTheData)
{
    fake::Source& d = Register("T", {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}});
    Create("T");
    d.Log.clear();
    // Inside an explicit transaction, the ROLLBACK must reach the source.
    Exec(db.H, "BEGIN");
    Exec(db.H, "UPDATE T SET a = 2");
    Exec(db.H, "ROLLBACK");
    EXPECT_THAT(d.Log, ::testing::IsSupersetOf({"StartTransaction", "UpdateRecord", "Rollback"}));
    d.Log.clear();
    // In autocommit mode, the UPDATE alone starts the transaction and commits it.
    Exec(db.H, "UPDATE T SET a = 3");
    EXPECT_THAT(d.Log, ::testing::IsSupersetOf({"StartTransaction", "UpdateRecord", "Commit"}));
}

TEST_F(LiteModuleTest, LastCursorClosesIdleDataOrTellsIt)
{
    fake::Source& d = Register("T", {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}});
    Create("T");
    d.Log.clear();
    // By default, the source is only told that its last cursor closed; with CloseWhenIdle it is
    // closed and left inactive.
    Query(db.H, "SELECT * FROM T");
    EXPECT_THAT(d.Log, ::testing::Contains("LastCursorClosed"));
    d.CloseWhenIdle = true;
    d.Log.clear();
    Query(db.H, "SELECT * FROM T");
    EXPECT_THAT(d.Log, ::testing::Contains("Close"));
    EXPECT_FALSE(d.Active);
}

// An exception raised by the data becomes an SQL error with its message, never a terminate.
TEST_F(LiteModuleTest, ThrowingDataGivesSQLErrors)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FindFirst", "SELECT * FROM T"},       {"FindNext", "SELECT * FROM T"},
        {"ReadFieldValue", "SELECT a FROM T"},  {"StartTransaction", "UPDATE T SET a = 5"},
        {"UpdateRecord", "UPDATE T SET a = 5"}, {"InsertRecord", "INSERT INTO T(a) VALUES (1)"},
        {"DeleteRecord", "DELETE FROM T"},
    };
    fake::Source& d = Register("T", {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}, {rtl::Variant(int64_t{2})}});
    Create("T");
    // Each operation in turn is made to throw; the query must fail with its message instead of
    // ending the process.
    for (const auto& [op, sql] : cases) {
        d.ThrowIn = op;
        Result r = Query(db.H, sql);
        EXPECT_NE(r.rc, SQLITE_OK) << op;
        EXPECT_THAT(r.error, HasSubstr("fake failure in " + op)) << op;
    }
    d.ThrowIn.clear();
    // Once nothing throws any more, the table works again.
    EXPECT_EQ(Query(db.H, "SELECT count(*) FROM T").rc, SQLITE_OK);
}

TEST_F(LiteModuleTest, ThrowingDeclarationFailsCreateWithItsMessage)
{
    fake::Source& d = Register("T", {Field("a", dtInteger)}, {});
    d.ThrowIn = "DescribeFields";
    char* err = nullptr;
    // The declaration's exception reaches CREATE as SQLITE_ERROR with its message.
    EXPECT_EQ(sqlite3_exec(db.H, "CREATE VIRTUAL TABLE T USING LiteModule", nullptr, nullptr, &err), SQLITE_ERROR);
    EXPECT_THAT(std::string(err ? err : ""), HasSubstr("fake failure in DescribeFields"));
    sqlite3_free(err);
}

// Freeing a table while SQLite still holds it makes later statements fail cleanly.
TEST_F(LiteModuleTest, StatementOnTableFreedUnderneathFailsCleanly)
{
    Register("T", {Field("a", dtInteger)}, {{rtl::Variant(int64_t{1})}});
    Create("T");
    // The table is freed while SQLite still holds its declaration.
    module.RemoveTable(module.FindTable("", "T"));
    Result r = Query(db.H, "SELECT * FROM T");
    EXPECT_NE(r.rc, SQLITE_OK);
    EXPECT_THAT(r.error, HasSubstr("no longer registered"));
}

TEST_F(LiteModuleTest, FindTableIgnoresCaseQuotesAndEmptySchema)
{
    // The table is registered under schema S1.
    Register("Tab", {Field("a", dtInteger)}, {}, "S1");
    EXPECT_NE(module.FindTable("", "tab"), nullptr);
    EXPECT_NE(module.FindTable("s1", "[TAB]"), nullptr);
    EXPECT_NE(module.FindTable("\"S1\"", "\"Tab\""), nullptr);
    EXPECT_EQ(module.FindTable("S2", "Tab"), nullptr);
}

TEST(ExecSingleStatementTest, RefusesTextAfterTheFirstStatement)
{
    Db db;
    fake::Host host{db.H};
    // One statement with a trailing semicolon is accepted.
    EXPECT_NO_THROW(ExecSingleStatement(host, "CREATE TABLE a(x);"));
    EXPECT_THROW(ExecSingleStatement(host, "CREATE TABLE b(x); DROP TABLE a"), Exception);
    // The refused text ran nothing: table b was never created.
    EXPECT_EQ(Query(db.H, "SELECT name FROM sqlite_master").rows, std::vector<std::string>{"text:a|"});
    // A statement that fails in SQLite also surfaces as an Exception, since table a already
    // exists.
    EXPECT_THROW(ExecSingleStatement(host, "CREATE TABLE a(x)"), Exception);
}

} // namespace
