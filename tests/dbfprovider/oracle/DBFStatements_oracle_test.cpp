// DBF statements sent as SQL, checked with readers no one here wrote:
//   - NewTables: CREATE TABLE, INSERT, ALTER TABLE ADD/DROP, PACK, CREATE TABLE ... AS SELECT, ZAP and DROP
//     TABLE in each dialect that can hold them; the values read back by python3-dbfread, the structure by
//     GDAL's ogrinfo; computed number columns of CREATE TABLE ... AS SELECT become NUMERIC fields;
//   - VisualFoxProNulls: ALTER TABLE ... DROP on a Visual FoxPro table with NULLs in many columns, read back by
//     python3-dbf (which reads null flags) and ogrinfo;
//   - FixtureTables: PACK and REINDEX on copies of other programs' tables with their production index;
//     afterwards python3-dbfread reads the surviving records unchanged, and every tag walks (engine and
//     index_dump) in the order computed from those records;
//   - AddUniqueColumn, CreateIndexKinds: a new tag (ALTER TABLE ... ADD ... UNIQUE, CREATE [UNIQUE] INDEX)
//     on such copies, with and without their index file, checked the same way;
//   - KeyedColumnAdded: ALTER TABLE ... ADD of a UNIQUE or PRIMARY KEY column on tables of 0, 1 and 3 records
//     in every dialect with an index file: refused where the records would share a key, numbered where the
//     column counts by itself.
#include "tests/dbfprovider/oracle/OracleHarness.h"
#include "tests/dbfprovider/oracle/TDbfPeer.h"

#include "MetaDataRows.h"
#include "dbfprovider/DBFConnection.h"
#include "platform/dac/DrvMetaData.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace dbforacle;

// ogrinfo's description of a table's fields: one "name: Type (width.precision)" line per field.
std::vector<std::string> OgrFields(const fs::path& dbf, bool withNullFlags = false)
{
    const TToolRun run = RunTool("ogrinfo -ro -so -al " + ShellQuote(dbf.string()));
    if (run.Status != 0) throw TReaderFailure("ogrinfo failed on " + dbf.string() + ": " + run.Err);
    std::vector<std::string> fields;
    for (const std::string& line : Lines(run.Out)) {
        const std::size_t colon = line.find(": "), open = line.rfind(" (");
        if (colon == std::string::npos || open == std::string::npos || open < colon || line.back() != ')') continue;
        if (line.find(' ') < colon || line.rfind("Layer", 0) == 0) continue;
        // Visual FoxPro's hidden null-flags field is no column; names are compared in lower case (the
        // dialects differ in the case they store).
        if (!withNullFlags && Lower(line).rfind("_nullflags:", 0) == 0) continue;
        fields.push_back(Lower(line.substr(0, colon)) + line.substr(colon));
    }
    return fields;
}

// The records python3-dbfread reads, one "D|value|value..." line each (D: deleted).
std::vector<std::string> Rows(const TTableValues& values)
{
    std::vector<std::string> out;
    for (const TRecord& r : values.Records) {
        std::string line = r.Deleted ? "D" : "-";
        for (const std::string& v : r.Values) line += "|" + v;
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> FieldNames(const TTableValues& values)
{
    std::vector<std::string> out;
    for (const TField& f : values.Fields) out.push_back(Lower(f.Name) + " " + f.Type);
    return out;
}

struct TDialectCase {
    const char* Format; // DBFFormat option
    const char* NoDate; // how the reader shows an empty date: Visual FoxPro's nullable fields hold a null
};

class NewTables : public ::testing::TestWithParam<TDialectCase> {};

TEST_P(NewTables, StatementsReadBackByOtherReaders)
{
    TTempFolder folder;
    auto c = Connect(folder.Path(), std::string("DBFFormat=") + GetParam().Format);
    Exec(*c, "CREATE TABLE t (cod CHAR(6), qtde NUMERIC(8,2), dia DATE, ok LOGICAL)");
    Exec(*c, "insert into t values ('AZ', 1.25, '2024-02-29', 1)");
    Exec(*c, "insert into t values ('VM', 2.5, '2023-12-01', 0)");
    Exec(*c, "insert into t values ('PR', 3, null, 1)");
    Exec(*c, "delete from t where cod = 'VM'");
    Exec(*c, "ALTER TABLE t ADD obs CHAR(5)");
    Exec(*c, "update t set obs = 'nota' where cod = 'PR'");
    Exec(*c, "ALTER TABLE t DROP ok");
    Exec(*c, "PACK t");
    Exec(*c, "CREATE TABLE c AS SELECT cod, qtde FROM t ORDER BY cod DESC");

    const fs::path t = folder.Path() / "t.dbf";
    const TTableValues values = ReadWithDbfread(t, "ascii");
    EXPECT_EQ(FieldNames(values), (std::vector<std::string>{"cod C", "qtde N", "dia D", "obs C"}));
    EXPECT_EQ(Rows(values), (std::vector<std::string>{"-|AZ|1.25|20240229|",
                                                      std::string("-|PR|3.00|") + GetParam().NoDate + "|nota"}));
    EXPECT_EQ(values.HeaderCount, 2);
    EXPECT_EQ(OgrFields(t), (std::vector<std::string>{"cod: String (6.0)", "qtde: Real (8.2)", "dia: Date (10.0)",
                                                      "obs: String (5.0)"}));

    const fs::path copy = folder.Path() / "c.dbf";
    EXPECT_EQ(Rows(ReadWithDbfread(copy, "ascii")), (std::vector<std::string>{"-|PR|3.00", "-|AZ|1.25"}));
    Exec(*c, "ZAP c");
    EXPECT_TRUE(Rows(ReadWithDbfread(copy, "ascii")).empty());
    Exec(*c, "DROP TABLE c");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(ErrorOf(*c, "select * from c"), "no such table: c");
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, NewTables,
    // dBase VII (its 68-byte header) has no independent reader here; the engine's own tests cover it.
    ::testing::Values(TDialectCase{"dBaseIII", ""}, TDialectCase{"Clipper", ""}, TDialectCase{"dBaseIV", ""},
                      TDialectCase{"FoxPro2", ""}, TDialectCase{"VisualFoxPro", "\\N"}),
    [](const auto& info) { return std::string(info.param.Format); });

// ALTER TABLE ... ALTER COLUMN through SQL: a wider text, a wider number with more decimals, a number made text
// and a text made number. The values python3-dbfread reads: every text and number kept, what the new type
// does not accept blank (NULL where the column may be null), deletion marks kept; ogrinfo the structure.
TEST_P(NewTables, AlterColumnReadBackByOtherReaders)
{
    TTempFolder folder;
    auto c = Connect(folder.Path(), std::string("DBFFormat=") + GetParam().Format);
    Exec(*c, "CREATE TABLE a (cod CHAR(4), qtde NUMERIC(5,1), nome CHAR(6), num CHAR(5))");
    Exec(*c, "insert into a values ('AZ', 1.5, 'maca', '12')");
    Exec(*c, "insert into a values ('VM', 22.5, 'pera', '7')");
    Exec(*c, "insert into a values ('PR', 333.1, 'figo', 'x')");
    Exec(*c, "delete from a where cod = 'VM'");
    Exec(*c, "ALTER TABLE a ALTER COLUMN nome CHAR(10)");
    Exec(*c, "ALTER TABLE a ALTER COLUMN qtde NUMERIC(9,2)");
    Exec(*c, "ALTER TABLE a ALTER COLUMN cod NUMERIC(4)");
    Exec(*c, "ALTER TABLE a ALTER COLUMN num NUMERIC(6)");

    const fs::path a = folder.Path() / "a.dbf";
    const TTableValues values = ReadWithDbfread(a, "cp1252");
    EXPECT_EQ(FieldNames(values), (std::vector<std::string>{"cod N", "qtde N", "nome C", "num N"}));
    // A text that is no number leaves the number empty.
    const std::string none = std::string(GetParam().NoDate).empty() ? "" : "\\N";
    EXPECT_EQ(Rows(values), (std::vector<std::string>{"-|" + none + "|1.50|maca|12", "D|" + none + "|22.50|pera|7",
                                                      "-|" + none + "|333.10|figo|" + none}));
    EXPECT_EQ(OgrFields(a), (std::vector<std::string>{"cod: Integer (4.0)", "qtde: Real (9.2)", "nome: String (10.0)",
                                                      "num: Integer (6.0)"}));
    // The table is declared again with its new fields.
    EXPECT_EQ(Exec(*c, "update a set nome = 'abacaxi' where num = 12"), 1);
}

// CREATE TABLE ... AS SELECT of computed number columns (SQLite declares no type for them), which once failed
// with "Unknown ValueType 1" (or 2) in every dialect: each becomes NUMERIC, as wide and with as many decimals
// as its values need, and python3-dbfread reads every value back. A column no NUMERIC field can hold is
// refused, naming it, and leaves no file behind.
TEST_P(NewTables, ComputedNumberColumnsBecomeNumeric)
{
    TTempFolder folder;
    auto c = Connect(folder.Path(), std::string("DBFFormat=") + GetParam().Format);
    Exec(*c, "CREATE TABLE p (cod CHAR(4), preco NUMERIC(8,2))");
    Exec(*c, "insert into p values ('A', 1.25)");
    Exec(*c, "insert into p values ('B', -30.5)");
    Exec(*c, "insert into p values ('A', 1000)");
    const std::string none = GetParam().NoDate; // a blank number: NULL where the field may be null
    struct TCase {
        const char* Select;
        std::vector<std::string> Fields; // "name type length.decimals" of the computed columns, as
                                         // python3-dbfread reads them
        std::vector<std::string> Rows;
    };
    const std::vector<TCase> cases = {
        {"select cod, 1 as one from p", {"one N 1.0"}, {"-|A|1", "-|B|1", "-|A|1"}},
        {"select 1 as n", {"n N 1.0"}, {"-|1"}},
        {"select preco * 2 as dbl from p", {"dbl N 7.1"}, {"-|2.5", "-|-61.0", "-|2000.0"}},
        {"select cod, count(*) as c from p group by cod", {"c N 1.0"}, {"-|A|2", "-|B|1"}},
        {"select cast(preco as integer) as i from p", {"i N 5.0"}, {"-|1", "-|-30", "-|1000"}},
        // An aggregate of a typed column keeps its type.
        {"select cod, sum(preco) as total from p group by cod", {"total N 8.2"}, {"-|A|1001.25", "-|B|-30.50"}},
        // A sum that is no exact binary fraction keeps the 15 digits a NUMERIC field keeps.
        {"select 0.1 + 0.2 as s", {"s N 3.1"}, {"-|0.3"}},
        {"select preco / 3 as t from p",
         {"t N 20.15"},
         {"-|0.416666666666667", "-|-10.166666666666700", "-|333.333333333333000"}},
        // NULLs leave the field blank; the other values decide it.
        {"select case when cod = 'A' then preco end as x from p", {"x N 7.2"}, {"-|1.25", "-|" + none, "-|1000.00"}},
        {"select 999999999999999 as big, -0.000001 as small",
         {"big N 15.0", "small N 9.6"},
         {"-|999999999999999|-0.000001"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Select);
        const std::string name = "q" + std::to_string(i);
        Exec(*c, "CREATE TABLE " + name + " AS " + cases[i].Select);
        const TTableValues values = ReadWithDbfread(folder.Path() / (name + ".dbf"), "ascii");
        std::vector<std::string> fields;
        for (const TField& f : values.Fields)
            if (f.Type != '0' && Lower(f.Name) != "cod")
                fields.push_back(fmt::format("{} {} {}.{}", Lower(f.Name), f.Type, f.Length, f.Decimals));
        EXPECT_EQ(fields, cases[i].Fields);
        EXPECT_EQ(Rows(values), cases[i].Rows);
        // The engine reads the new table as well.
        EXPECT_EQ(Exec(*c, "update " + name + " set " + Split(cases[i].Fields.back(), ' ')[0] + " = null"),
                  std::int64_t(cases[i].Rows.size()));
    }

    // More rows than a fetch block: every row is looked at before the first is written.
    Exec(*c, "CREATE TABLE many AS SELECT i, i * -1.5 AS v FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
             "SELECT i + 1 FROM n WHERE i < 5000) SELECT i FROM n)");
    const TTableValues many = ReadWithDbfread(folder.Path() / "many.dbf", "ascii");
    ASSERT_EQ(many.Records.size(), 5000u);
    EXPECT_EQ(FieldNames(many), (std::vector<std::string>{"i N", "v N"}));
    EXPECT_EQ(many.Fields[0].Length, 4);
    EXPECT_EQ(many.Fields[1].Length, 7);
    EXPECT_EQ(many.Fields[1].Decimals, 1);
    EXPECT_EQ(Rows(many)[1], "-|2|-3.0");
    EXPECT_EQ(Rows(many).back(), "-|5000|-7500.0");

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"select 1000000000000000 as big",
         "Column \"big\" of the query cannot be copied: its value 1000000000000000 has more than 15 digits"},
        {"select 1e40 as huge",
         "Column \"huge\" of the query cannot be copied: its value 1E40 needs 41 characters, more than a NUMERIC "
         "field holds (32)"},
        {"select 1e308 * 10 as inf", "Column \"inf\" of the query cannot be copied: its value INF is no finite number"},
        // Every value fits alone; the sign, whole digits and decimals of two together do not.
        {"select column1 as w from (values (-0.000000000000001), (100000000000000000))",
         "Column \"w\" of the query cannot be copied: its values need 35 characters, more than a NUMERIC field "
         "holds (32)"},
    };
    for (const auto& [select, message] : refused) {
        SCOPED_TRACE(select);
        EXPECT_EQ(ErrorOf(*c, "CREATE TABLE r AS " + select), message);
        EXPECT_FALSE(fs::exists(folder.Path() / "r.dbf"));
        EXPECT_EQ(ErrorOf(*c, "select * from r"), "no such table: r");
    }
}

// Visual FoxPro: a field made nullable takes a null bit ahead of the bits of the fields behind it; with eight
// nullable fields behind, the null flags grow to a second byte. Every NULL of the other fields survives.
TEST(VisualFoxProNullFlags, AlterColumnKeepsEveryNullOfTheOtherFields)
{
    TTempFolder folder;
    auto c = Connect(folder.Path(), "DBFFormat=VisualFoxPro");
    Exec(*c, "CREATE TABLE n (x CHAR(3) NOT NULL, a1 CHAR(2), a2 CHAR(2), a3 CHAR(2), a4 CHAR(2), a5 CHAR(2), "
             "a6 CHAR(2), a7 CHAR(2), a8 CHAR(2))");
    Exec(*c, "insert into n values ('r1', null, 'b', 'c', 'd', 'e', 'f', 'g', null)");
    Exec(*c, "insert into n values ('r2', 'a', null, 'c', null, 'e', null, 'g', 'h')");
    Exec(*c, "insert into n values ('r3', 'a', 'b', 'c', 'd', 'e', 'f', null, null)");
    const std::vector<std::string> rows = {"-|r1|\\N|b|c|d|e|f|g|\\N", "-|r2|a|\\N|c|\\N|e|\\N|g|h",
                                           "-|r3|a|b|c|d|e|f|\\N|\\N"};
    const fs::path n = folder.Path() / "n.dbf";
    const auto read = [&] { return Rows(ReadWithDbfread(n, "ascii")); };
    ASSERT_EQ(read(), rows);
    Exec(*c, "ALTER TABLE n ALTER COLUMN x CHAR(3)");
    EXPECT_EQ(read(), rows);
    Exec(*c, "update n set x = null where x = 'r2'");
    EXPECT_EQ(read(), (std::vector<std::string>{rows[0], "-|\\N|a|\\N|c|\\N|e|\\N|g|h", rows[2]}));
    // Not nullable again: the flags narrow to a byte, the other NULLs stay.
    Exec(*c, "ALTER TABLE n ALTER COLUMN x CHAR(3) NOT NULL");
    EXPECT_EQ(read(), (std::vector<std::string>{rows[0], "-||a|\\N|c|\\N|e|\\N|g|h", rows[2]}));
    EXPECT_EQ(OgrFields(n).size(), 9u);
}

// Visual FoxPro: ALTER TABLE ... ADD puts the column before the null flags (ogrinfo lists "_NullFlags" last), and
// when the flags grow to a second byte every NULL of the other fields stays; the new column reads blank.
TEST(VisualFoxProNullFlags, AddedColumnGoesBeforeTheFlagsAndEveryNullStays)
{
    TTempFolder folder;
    auto c = Connect(folder.Path(), "DBFFormat=VisualFoxPro");
    Exec(*c, "CREATE TABLE v (a1 CHAR(2), a2 CHAR(2), a3 CHAR(2), a4 CHAR(2), a5 CHAR(2), a6 CHAR(2), a7 CHAR(2), "
             "a8 CHAR(2))");
    Exec(*c, "insert into v values (null, 'b', 'c', 'd', 'e', 'f', 'g', null)");
    Exec(*c, "insert into v values ('a', null, 'c', null, 'e', null, 'g', 'h')");
    const fs::path v = folder.Path() / "v.dbf";
    const std::vector<std::string> rows = {"-|\\N|b|c|d|e|f|g|\\N", "-|a|\\N|c|\\N|e|\\N|g|h"};
    ASSERT_EQ(Rows(ReadWithDbfread(v, "ascii")), rows);
    Exec(*c, "ALTER TABLE v ADD nova CHAR(4)");
    EXPECT_EQ(Rows(ReadWithDbfread(v, "ascii")), (std::vector<std::string>{rows[0] + "|", rows[1] + "|"}));
    const auto fields = OgrFields(v, true);
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[8], "nova: String (4.0)");
    EXPECT_EQ(fields[9].rfind("_nullflags: ", 0), 0u) << fields[9];
    // The new column's own null bit, in the second byte.
    Exec(*c, "update v set nova = null where a1 is null");
    Exec(*c, "update v set nova = 'novo', a8 = null where a1 = 'a'");
    EXPECT_EQ(Rows(ReadWithDbfread(v, "ascii")),
              (std::vector<std::string>{rows[0] + "|\\N", "-|a|\\N|c|\\N|e|\\N|g|\\N|novo"}));
}

// The records as python3-dbf reads them (null flags included), one "D|value|..." line each, deleted ones too.
std::vector<std::string> Python3DbfRows(const fs::path& dbf)
{
    const TToolRun run = RunTool("/usr/bin/python3 " +
                                 ShellQuote(std::string(PROJECT_SOURCE_DIR) + "/tests/dbf/fox_oracle.py") + " dbf " +
                                 ShellQuote(dbf.string()));
    if (run.Status != 0) ReaderFailed(run, "python3-dbf failed");
    return Lines(run.Out);
}

// The length of the null flags field as ogrinfo lists it; 0 when there is none.
int OgrNullFlagsLength(const fs::path& dbf)
{
    const TToolRun run = RunTool("ogrinfo -ro -so -al " + ShellQuote(dbf.string()));
    if (run.Status != 0) ReaderFailed(run, "ogrinfo failed");
    for (const std::string& line : Lines(run.Out))
        if (Lower(line).rfind("_nullflags: string (", 0) == 0) return std::stoi(line.substr(line.find('(') + 1));
    return 0;
}

// Nine nullable columns hold nine null bits in two bytes of "_NullFlags". Dropping one moves the bits of the
// columns behind it and the executor narrows the null flags to one byte; dropping the last nullable column
// drops them. Every field being nullable, python3-dbf's numbering of the bits by field position is the
// dialect's, so it reads each NULL where the statements put it.
TEST(VisualFoxProNulls, DropKeepsTheNullsOfEveryOtherColumn)
{
    const std::vector<std::string> before = {
        " |ab|1.5|20200102|T|x|7|25|20010203|z",
        "D|\\N|2|\\N|F|\\N|-1|\\N|\\N|y",
        " |cd|\\N|19991231|\\N|w|\\N|3|20100101|\\N",
        " |\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N",
    };
    const std::vector<std::string> columns = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    for (const std::size_t drop : {std::size_t(0), std::size_t(4), std::size_t(8)}) {
        SCOPED_TRACE(columns[drop]);
        TTempFolder folder;
        auto c = Connect(folder.Path(), "DBFFormat=VisualFoxPro");
        Exec(*c, "CREATE TABLE p (a CHAR(4), b NUMERIC(6,1), c DATE, d LOGICAL, e CHAR(3), f INTEGER, g NUMERIC(4), "
                 "h DATE, i CHAR(2))");
        Exec(*c, "insert into p values ('ab', 1.5, '2020-01-02', 1, 'x', 7, 25, '2001-02-03', 'z')");
        Exec(*c, "insert into p values (null, 2, null, 0, null, -1, null, null, 'y')");
        Exec(*c, "insert into p values ('cd', null, '1999-12-31', null, 'w', null, 3, '2010-01-01', null)");
        Exec(*c, "insert into p values (null, null, null, null, null, null, null, null, null)");
        Exec(*c, "delete from p where i = 'y'");
        const fs::path p = folder.Path() / "p.dbf";
        ASSERT_EQ(Python3DbfRows(p), before);
        ASSERT_EQ(OgrNullFlagsLength(p), 2);

        Exec(*c, "ALTER TABLE p DROP " + columns[drop]);
        std::vector<std::string> after;
        for (const std::string& line : before) {
            std::vector<std::string> values = Split(line, '|');
            values.erase(values.begin() + std::ptrdiff_t(drop + 1));
            after.push_back(fmt::format("{}", fmt::join(values, "|")));
        }
        EXPECT_EQ(Python3DbfRows(p), after);
        EXPECT_EQ(OgrNullFlagsLength(p), 1);
        // The engine reads the same NULLs.
        TDAQuery q;
        q.SetConnection(c.get());
        q.SQL().SetText("select * from p");
        q.Open();
        std::vector<std::string> nulls, expected;
        for (; !q.Eof(); q.Next()) {
            std::string row;
            for (int i = 0; i < q.FieldCount(); ++i) row += q.Fields(i).IsNull() ? 'N' : '-';
            nulls.push_back(row);
        }
        for (const std::string& line : after) {
            if (line[0] == 'D') continue;
            std::string row;
            for (const std::string& value : Split(line.substr(2), '|')) row += value == "\\N" ? 'N' : '-';
            expected.push_back(row);
        }
        EXPECT_EQ(nulls, expected);
    }

    // The last nullable column goes: so do the null flags, and the table reads on. (ogrinfo takes the header
    // length for a count of fields no wider than the record, so the record is kept wider than the FoxPro area.)
    TTempFolder folder;
    auto c = Connect(folder.Path(), "DBFFormat=VisualFoxPro");
    Exec(*c, "CREATE TABLE q (k CHAR(12) NOT NULL, n NUMERIC(3))");
    Exec(*c, "insert into q values ('a', null)");
    Exec(*c, "insert into q values ('b', 5)");
    const fs::path q = folder.Path() / "q.dbf";
    ASSERT_EQ(Python3DbfRows(q), (std::vector<std::string>{" |a|\\N", " |b|5"}));
    Exec(*c, "ALTER TABLE q DROP n");
    EXPECT_EQ(OgrNullFlagsLength(q), 0);
    EXPECT_EQ(OgrFields(q), std::vector<std::string>{"k: String (12.0)"});
    EXPECT_EQ(Python3DbfRows(q), (std::vector<std::string>{" |a", " |b"}));
}

// Fixture tables whose production index the engine keeps (see TableWrites_test.cpp). The TDbf table's
// unique tag QTYU lies over duplicate values: a rebuild keeps the first record of each value, as its
// writer does, where it once stopped on "Attemp to insert duplicate values to a unique index".
const std::string kPT850 = "CodePage=dpPortugueseDOSInternational";
const std::vector<TFixtureTable>& FixtureCases()
{
    static const std::vector<TFixtureTable> cases = {
        {"HarbourVfp", "harbour", "vfp", ".cdx", "cp850", 850, kPT850, "pt850"},
        {"FoxProCalls", "dbf-real/infused-dbf/foxprodb", "calls", ".CDX", "cp1252", 1252, "", "bytes"},
        {"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"},
    };
    return cases;
}

class FixtureTables : public ::testing::TestWithParam<TFixtureTable> {};

TEST_P(FixtureTables, PackAndReindexKeepValuesAndTags)
{
    const TFixtureTable& table = GetParam();
    if (!table.Available()) GTEST_SKIP() << "shared fixtures not found at " << table.Source();
    TTempFolder folder;
    const fs::path dbf = CopyTable(table, folder.Path());
    const fs::path index = IndexOf(dbf, table);
    const TTableValues before = ReadWithDbfread(dbf, table.Codec);
    ASSERT_GE(before.Records.size(), 4u);

    auto c = Connect(folder.Path(), table.Options);
    // Records 2 and 4 marked deleted through SQL, then packed away.
    Exec(*c, fmt::format("delete from {} where rowid in (2, 4)", table.Stem));
    Exec(*c, "PACK " + table.Stem);
    TTableValues expected = before;
    expected.Records.clear();
    for (std::size_t r = 0; r < before.Records.size(); ++r)
        if (r != 1 && r != 3 && !before.Records[r].Deleted) expected.Records.push_back(before.Records[r]);
    expected.HeaderCount = expected.FileCount = std::int64_t(expected.Records.size());
    EXPECT_TRUE(SameValues(expected, ReadWithDbfread(dbf, table.Codec), "python3-dbfread"));

    const auto check = [&](const char* after) {
        SCOPED_TRACE(after);
        const auto walks = ExpectedWalks(dbf, index, table);
        ASSERT_FALSE(walks.empty());
        std::vector<TTagDef> defs;
        for (const auto& w : walks) defs.push_back(w.Def);
        const auto engine = EngineWalks(dbf, defs, table.CodePage);
        int uniqueTags = 0;
        for (std::size_t t = 0; t < walks.size(); ++t) {
            if (!walks[t].Uncomputable.empty()) continue;
            EXPECT_TRUE(SameWalk(walks[t], engine[t].Entries, true));
            EXPECT_TRUE(SameWalk(walks[t], RecNosOnly(IndexDumpWalk(index, walks[t].Def)), false));
            // A rebuilt unique tag holds the first record of each value.
            if (walks[t].Def.Unique) ++uniqueTags;
            if (walks[t].Def.Unique && engine[t].Entries.size() == walks[t].Holders.size())
                for (std::size_t e = 0; e < walks[t].Holders.size(); ++e) {
                    const auto& holders = walks[t].Holders[e].second;
                    EXPECT_EQ(engine[t].Entries[e].RecNo, *std::min_element(holders.begin(), holders.end()))
                        << "tag " << walks[t].Def.Name << ", key " << walks[t].Holders[e].first;
                }
        }
        if (table.Stem == "tdbf4") {
            EXPECT_GT(uniqueTags, 0) << "tag QTYU was not checked";
        }
    };
    check("PACK");
    Exec(*c, "REINDEX " + table.Stem);
    check("REINDEX");
    EXPECT_TRUE(SameValues(expected, ReadWithDbfread(dbf, table.Codec), "python3-dbfread"));
    // The table is declared again and reads the packed records.
    EXPECT_EQ(Exec(*c, fmt::format("update {} set rowid = rowid where 0", table.Stem)), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTables, ::testing::ValuesIn(FixtureCases()),
                         [](const auto& info) { return info.param.Name; });

// ALTER COLUMN of a field no tag reads, on a copy of a TDbf table whose DTOS() tags key an empty date as
// "18991230": the rebuilt keys keep that form (they once came back blank), so every tag walks as its writer
// orders it; the other fields keep their values.
TEST(AlterColumnOnFixture, RebuiltTagsKeepTheirWritersKeys)
{
    const TFixtureTable table{"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"};
    TTempFolder folder;
    const fs::path dbf = CopyTable(table, folder.Path());
    const TTableValues before = ReadWithDbfread(dbf, table.Codec);
    auto c = Connect(folder.Path(), table.Options);
    Exec(*c, "ALTER TABLE tdbf4 ALTER COLUMN ok CHAR(3)");
    TTableValues after = ReadWithDbfread(dbf, table.Codec);
    const int ok = before.FieldIndex("ok");
    ASSERT_GE(ok, 0);
    ASSERT_EQ(after.Records.size(), before.Records.size());
    TTableValues expected = before;
    expected.Fields[std::size_t(ok)] = after.Fields[std::size_t(ok)];
    for (std::size_t r = 0; r < expected.Records.size(); ++r)
        expected.Records[r].Values[std::size_t(ok)] = after.Records[r].Values[std::size_t(ok)];
    EXPECT_TRUE(SameValues(expected, after, "python3-dbfread"));

    const fs::path index = IndexOf(dbf, table);
    const auto walks = ExpectedWalks(dbf, index, table);
    std::vector<TTagDef> defs;
    for (const auto& w : walks) defs.push_back(w.Def);
    const auto engine = EngineWalks(dbf, defs, table.CodePage);
    int dates = 0;
    for (std::size_t t = 0; t < walks.size(); ++t) {
        if (!walks[t].Uncomputable.empty()) continue;
        if (walks[t].Def.Expression.find("DTOS") != std::string::npos) ++dates;
        EXPECT_TRUE(SameWalk(walks[t], engine[t].Entries, true));
        EXPECT_TRUE(SameWalk(walks[t], RecNosOnly(IndexDumpWalk(index, walks[t].Def)), false));
    }
    EXPECT_EQ(dates, 2);
}

// ALTER COLUMN of a field that tags read, on copies of other programs' tables: each such tag takes the key
// length a new tag gets over its expression on the new definition (the field's own tags, UPPER(NAME),
// DTOS(BORN)+NAME; descending and unique tags stay so) and walks, by the engine and by index_dump, in the
// order computed from the records python3-dbfread reads, every value unchanged. The change once stopped on
// "Field NAME is in the key of index tag NAME". A NULL of the other writer's nullable column stays NULL when
// that column is altered (84 of them once became ''). Where a tag's expression no longer evaluates on the new
// type (UPPER() of a number) the statement is refused, naming the tag, and every file stays as it was.
TEST(AlterColumnOnFixture, TagsReadingTheFieldTakeTheirNewKeyForm)
{
    if (!fs::is_directory(FixturesDir())) GTEST_SKIP() << "shared fixtures not found at " << FixturesDir();
    struct TCase {
        TFixtureTable Table;
        std::vector<std::string> Alters;                     // ALTER COLUMN clauses, run in order
        std::vector<std::pair<std::string, int>> KeyLengths; // tag, its key length after
    };
    const std::vector<TCase> cases = {
        {{"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"},
         {"name CHAR(30)"},
         {{"NAME", 30}, {"NAMED", 30}, {"NAMEU", 30}, {"BORNNAME", 38}, {"QTY", 12}}},
        // The tag UNIQUE asks for joins the index, or makes one for a table without (its file and flag gone).
        // NAME may now be null: its own tag's keys start with a marker, and the other fields' null bits move.
        {{"HarbourVfp", "harbour", "vfp", ".cdx", "cp850", 850, kPT850, "pt850"},
         {"name CHAR(30) UNIQUE", "cnull CHAR(20) NULL"},
         {{"NAME", 31}, {"NAMEU", 30}, {"ID", 8}}},
        {{"DBaseIVWithoutIndex", "dbf-real/infused-dbf", "dbase_8b", ".mdx", "cp1252", 1252, "", "bytes"},
         {"character CHAR(100) UNIQUE"},
         {{"CHARACTER", 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Table.Name);
        TTempFolder folder;
        const fs::path dbf = CopyTable(c.Table, folder.Path());
        if (c.Table.Name.ends_with("WithoutIndex")) {
            std::string bytes = ReadBytes(dbf);
            bytes[28] = char(bytes[28] & ~0x01);
            std::ofstream(dbf, std::ios::binary | std::ios::trunc) << bytes;
        }
        const fs::path index = IndexOf(dbf, c.Table);
        const TTableValues before = ReadWithDbfread(dbf, c.Table.Codec);
        auto connection = Connect(folder.Path(), c.Table.Options);
        for (const auto& alter : c.Alters)
            Exec(*connection, fmt::format("ALTER TABLE {} ALTER COLUMN {}", c.Table.Stem, alter));

        // Every value as it was, NULLs included; only the altered fields' descriptors differ.
        const TTableValues after = ReadWithDbfread(dbf, c.Table.Codec);
        TTableValues expected = before;
        ASSERT_EQ(after.Fields.size(), before.Fields.size());
        for (std::size_t f = 0; f < before.Fields.size(); ++f) expected.Fields[f] = after.Fields[f];
        EXPECT_TRUE(SameValues(expected, after, "python3-dbfread"));
        int nulls = 0;
        for (const auto& record : after.Records)
            nulls += int(std::count(record.Values.begin(), record.Values.end(), "\\N"));
        if (c.Table.Stem == "vfp") {
            EXPECT_GT(nulls, 0) << "no NULL was checked";
        }

        const auto walks = ExpectedWalks(dbf, index, c.Table);
        std::vector<TTagDef> defs;
        for (const auto& w : walks) defs.push_back(w.Def);
        const auto engine = EngineWalks(dbf, defs, c.Table.CodePage);
        std::size_t lengths = 0;
        for (std::size_t t = 0; t < walks.size(); ++t) {
            SCOPED_TRACE(walks[t].Def.Name);
            EXPECT_EQ(walks[t].Uncomputable, "");
            EXPECT_TRUE(SameWalk(walks[t], engine[t].Entries, true));
            EXPECT_TRUE(SameWalk(walks[t], RecNosOnly(IndexDumpWalk(index, walks[t].Def)), false));
            for (const auto& [tag, length] : c.KeyLengths)
                if (walks[t].Def.Name == tag) {
                    EXPECT_EQ(walks[t].Def.KeyLength, length);
                    ++lengths;
                }
        }
        EXPECT_EQ(lengths, c.KeyLengths.size()) << "a tag is missing";
    }

    const TFixtureTable table{"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"};
    TTempFolder folder;
    CopyTable(table, folder.Path());
    const auto files = FolderBytes(folder.Path());
    auto c = Connect(folder.Path(), table.Options);
    EXPECT_NE(ErrorOf(*c, "ALTER TABLE tdbf4 ALTER COLUMN name NUMERIC(5)")
                  .find("Index NAMEU cannot be kept over the new definition of field NAME ("),
              std::string::npos);
    EXPECT_TRUE(FolderBytes(folder.Path()) == files);
}

// Copies of other programs' tables that a new tag is written into: with their production index (the tag is
// added to it) and without one (a new index file holds the tag).
struct TNewTagCase {
    TFixtureTable Table;
    bool WithoutIndex = false; // the copy's index file goes and its header flags none
    std::string Field;         // a character field of the table
    // What a new record that repeats Field's value gives other fields besides (", column" and ", value"
    // lists): a fresh key for another unique tag, a value whose key is not what the test is about.
    std::string OtherColumns = {}, OtherValues = {};
};

const std::vector<TNewTagCase>& NewTagCases()
{
    static const std::vector<TNewTagCase> cases = {
        // An empty date-time would get a key of its own in the tag STAMP; it is copied instead.
        {{"HarbourVfp", "harbour", "vfp", ".cdx", "cp850", 850, kPT850, "pt850"}, false, "NAME", ", STAMP", ", STAMP"},
        {{"HarbourVfpWithoutIndex", "harbour", "vfp", ".cdx", "cp850", 850, kPT850, "pt850"}, true, "NAME"},
        // The unique tag QTYU needs a quantity no record holds.
        {{"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"},
         false,
         "NAME",
         ", QTY",
         ", (select max(QTY) from tdbf4) + 1"},
        {{"DBaseIVWithoutIndex", "dbf-real/infused-dbf", "dbase_8b", ".mdx", "cp1252", 1252, "", "bytes"},
         true,
         "CHARACTER"},
        {{"FoxPro2WithoutIndex", "dbf-real/infused-dbf", "dbase_f5", ".cdx", "cp850", 850, "", "bytes"}, true, "NOM"},
        {{"VisualFoxProWithoutIndex", "dbf-real/infused-dbf", "dbase_30", ".cdx", "cp1252", 1252, "", "bytes"},
         true,
         "ACCESSNO"},
    };
    return cases;
}

// The copy of the case's table, without its production index when the case says so.
fs::path CopyForNewTag(const TNewTagCase& c, const fs::path& folder)
{
    const fs::path dbf = CopyTable(c.Table, folder);
    if (c.WithoutIndex) {
        for (const auto& entry : fs::directory_iterator(folder))
            if (Lower(entry.path().extension().string()) == Lower(c.Table.IndexExt)) fs::remove(entry.path());
        std::string bytes = ReadBytes(dbf);
        bytes[28] = char(bytes[28] & ~0x01);
        std::ofstream(dbf, std::ios::binary | std::ios::trunc) << bytes;
    }
    return dbf;
}

// ALTER TABLE ... ADD of a unique column: on these tables of many records every record would get the blank
// key, so it is refused and every file stays byte for byte. The column added without the tag, given a key
// per record and then made UNIQUE (ALTER COLUMN): every record's key goes into the tag, deleted ones too;
// python3-dbfread reads every old value unchanged beside the new column, every NULL stays NULL, and every
// tag walks (engine and index_dump) in the order computed from those records. Visual FoxPro's new column
// lies before its null flags.
class AddUniqueColumn : public ::testing::TestWithParam<TNewTagCase> {};

TEST_P(AddUniqueColumn, TagHoldsEveryRecordAndOtherReadersAgree)
{
    const TFixtureTable& table = GetParam().Table;
    if (!table.Available()) GTEST_SKIP() << "shared fixtures not found at " << table.Source();
    TTempFolder folder;
    const fs::path dbf = CopyForNewTag(GetParam(), folder.Path());
    const TTableValues before = ReadWithDbfread(dbf, table.Codec);
    ASSERT_GE(before.Records.size(), 4u);

    auto c = Connect(folder.Path(), table.Options);
    const auto files = FolderBytes(folder.Path());
    EXPECT_EQ(ErrorOf(*c, fmt::format("ALTER TABLE {} ADD newc CHAR(10) UNIQUE", table.Stem)),
              fmt::format("Column \"newc\" cannot be UNIQUE or PRIMARY KEY: the table's {} records would all get "
                          "the same key",
                          before.HeaderCount));
    EXPECT_TRUE(FolderBytes(folder.Path()) == files);
    // Record 1 is deleted first: it keeps the blank key the column starts with.
    Exec(*c, fmt::format("delete from {} where rowid = 1", table.Stem));
    Exec(*c, fmt::format("ALTER TABLE {} ADD newc CHAR(10)", table.Stem));
    // Keys in the reverse order of the records.
    Exec(*c, fmt::format("update {} set newc = printf('K%06d', 900000 - rowid)", table.Stem));
    Exec(*c, fmt::format("ALTER TABLE {} ALTER COLUMN newc CHAR(10) UNIQUE", table.Stem));

    const TTableValues after = ReadWithDbfread(dbf, table.Codec);
    const int at = after.FieldIndex("newc");
    ASSERT_GE(at, 0);
    // The new column is the last one, before Visual FoxPro's null flags.
    const int flags = before.FieldIndex("_NullFlags");
    EXPECT_EQ(at, flags >= 0 ? flags : int(before.Fields.size()));
    TTableValues expected = before;
    expected.Fields.insert(expected.Fields.begin() + at, after.Fields[std::size_t(at)]);
    for (std::size_t r = 0; r < expected.Records.size(); ++r) {
        TRecord& record = expected.Records[r];
        if (r == 0) record.Deleted = true;
        const std::string value = record.Deleted ? "" : fmt::format("K{:06}", 900000 - int(r + 1));
        record.Values.insert(record.Values.begin() + at, value);
        // The null flags are bytes: the new column's bit is clear, the others keep theirs (below).
        if (flags >= 0) record.Values.back() = after.Records[r].Values.back();
    }
    EXPECT_TRUE(SameValues(expected, after, "python3-dbfread"));
    int nulls = 0;
    for (std::size_t r = 0; r < before.Records.size(); ++r)
        for (std::size_t f = 0; f < before.Fields.size(); ++f)
            if (int(f) != flags && before.Records[r].Values[f] == "\\N") {
                ++nulls;
                EXPECT_EQ(after.Records[r].Values[f < std::size_t(at) ? f : f + 1], "\\N") << "record " << r + 1;
            }
    if (table.Stem == "vfp") {
        EXPECT_GT(nulls, 0) << "no NULL was checked";
    }

    const fs::path index = IndexOf(dbf, table);
    const auto walks = ExpectedWalks(dbf, index, table);
    std::vector<TTagDef> defs;
    for (const auto& w : walks) defs.push_back(w.Def);
    const auto engine = EngineWalks(dbf, defs, table.CodePage);
    bool added = false;
    for (std::size_t t = 0; t < walks.size(); ++t) {
        if (!walks[t].Uncomputable.empty()) continue;
        EXPECT_TRUE(SameWalk(walks[t], engine[t].Entries, true));
        EXPECT_TRUE(SameWalk(walks[t], RecNosOnly(IndexDumpWalk(index, walks[t].Def)), false));
        if (walks[t].Def.Name != "NEWC") continue;
        added = true;
        EXPECT_TRUE(walks[t].Def.Unique);
        // One entry per live record and one for the blank key of the deleted records.
        const auto deleted = std::size_t(std::count_if(expected.Records.begin(), expected.Records.end(),
                                                       [](const TRecord& r) { return r.Deleted; }));
        EXPECT_EQ(engine[t].Entries.size(), expected.Records.size() - deleted + 1);
    }
    EXPECT_TRUE(added) << "no tag NEWC";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AddUniqueColumn, ::testing::ValuesIn(NewTagCases()),
                         [](const auto& info) { return info.param.Table.Name; });

// "CREATE INDEX ta ON t (a)" made a unique tag, so a later insert that repeated a key failed. A plain tag
// takes the repeated key; a tag of CREATE UNIQUE INDEX on the same field refuses it, and the failed insert
// leaves every file as it was. Perl XBase reads each tag's unique flag from the index file; every tag walks
// (engine and index_dump) in the order computed from the records python3-dbfread reads.
class CreateIndexKinds : public ::testing::TestWithParam<TNewTagCase> {};

TEST_P(CreateIndexKinds, PlainTagTakesARepeatedKeyUniqueTagRefusesIt)
{
    const TFixtureTable& table = GetParam().Table;
    if (!table.Available()) GTEST_SKIP() << "shared fixtures not found at " << table.Source();
    const std::string& field = GetParam().Field;
    TTempFolder folder;
    const fs::path dbf = CopyForNewTag(GetParam(), folder.Path());
    const std::size_t records = ReadWithDbfread(dbf, table.Codec).Records.size();

    auto c = Connect(folder.Path(), table.Options);
    // A new record holding the value of the first live record, the other fields empty but for the case's.
    const std::string repeat = fmt::format(
        "insert into {0} ({1}{2}) select {1}{3} from {0} where rowid = (select min(rowid) from {0})", table.Stem, field,
        GetParam().OtherColumns, GetParam().OtherValues);
    Exec(*c, fmt::format("CREATE INDEX ta ON {} ({})", table.Stem, field));
    EXPECT_EQ(Exec(*c, repeat), 1);
    Exec(*c, fmt::format("CREATE UNIQUE INDEX tb ON {} ({})", table.Stem, field));
    const auto files = FolderBytes(folder.Path());
    EXPECT_NE(ErrorOf(*c, repeat).find("Attemp to insert duplicate values to a unique index"), std::string::npos);
    EXPECT_TRUE(FolderBytes(folder.Path()) == files) << "the refused insert changed a file";
    c.reset();

    const TTableValues after = ReadWithDbfread(dbf, table.Codec);
    ASSERT_EQ(after.Records.size(), records + 1);
    const int at = after.FieldIndex(field);
    ASSERT_GE(at, 0);
    const std::string repeated = after.Records.back().Values[std::size_t(at)];
    EXPECT_FALSE(repeated.empty());
    EXPECT_GE(std::count_if(after.Records.begin(), after.Records.end(),
                            [&](const TRecord& r) { return !r.Deleted && r.Values[std::size_t(at)] == repeated; }),
              2);

    const fs::path index = IndexOf(dbf, table);
    EXPECT_FALSE(XBaseTagIsUnique(index, "TA"));
    EXPECT_TRUE(XBaseTagIsUnique(index, "TB"));
    const auto walks = ExpectedWalks(dbf, index, table);
    std::vector<TTagDef> defs;
    for (const auto& w : walks) defs.push_back(w.Def);
    const auto engine = EngineWalks(dbf, defs, table.CodePage);
    std::vector<std::string> added;
    for (std::size_t t = 0; t < walks.size(); ++t) {
        if (!walks[t].Uncomputable.empty()) continue;
        EXPECT_TRUE(SameWalk(walks[t], engine[t].Entries, true)) << walks[t].Def.Name;
        EXPECT_TRUE(SameWalk(walks[t], RecNosOnly(IndexDumpWalk(index, walks[t].Def)), false)) << walks[t].Def.Name;
        if (walks[t].Def.Name == "TA" || walks[t].Def.Name == "TB") added.push_back(walks[t].Def.Name);
        // The plain tag holds a key for every record, the repeated one included.
        if (walks[t].Def.Name == "TA") {
            EXPECT_EQ(engine[t].Entries.size(), records + 1);
        }
    }
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<std::string>{"TA", "TB"}));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CreateIndexKinds, ::testing::ValuesIn(NewTagCases()),
                         [](const auto& info) { return info.param.Table.Name; });

// A table whose index the engine cannot keep (a tag with a FOR condition) refuses the column and its tag, and
// an altered column: every file stays as it was.
TEST(AddUniqueColumnRefused, IndexTheEngineCannotKeepLeavesEveryFile)
{
    if (!fs::is_directory(FixturesDir())) GTEST_SKIP() << "shared fixtures not found at " << FixturesDir();
    const TFixtureTable table{"HarbourFoxPro2", "harbour", "fox_cdx", ".cdx", "cp850", 850, kPT850, "pt850"};
    TTempFolder folder;
    CopyTable(table, folder.Path());
    const auto files = FolderBytes(folder.Path());
    auto c = Connect(folder.Path(), table.Options);
    EXPECT_NE(ErrorOf(*c, "ALTER TABLE fox_cdx ADD newc CHAR(10) UNIQUE").find("Index IDOK has a FOR condition"),
              std::string::npos);
    // So are a column altered with a tag and a column a tag reads.
    EXPECT_NE(
        ErrorOf(*c, "ALTER TABLE fox_cdx ALTER COLUMN name CHAR(30) UNIQUE").find("Index IDOK has a FOR condition"),
        std::string::npos);
    EXPECT_TRUE(FolderBytes(folder.Path()) == files);
}

// ALTER TABLE ... ADD of a UNIQUE or PRIMARY KEY column, in every dialect that keeps an index file, on tables
// of 0, 1 and 3 records (the second deleted). The new field's filler would give more than one record the same
// key: a dBase VII table once got key 0 in every record and refused every later INSERT ("Attemp to insert
// duplicate values to a unique index"). Such a column is refused up front, naming it, and every file stays
// byte for byte; an autoincrement column (INT PRIMARY KEY where the dialect has one) numbers the records. An
// accepted column is read back with its tag walked, and two later INSERTs go in. Readers: python3-dbfread and
// index_dump; for dBase VII TDbf (index_dump finds no tag of its index), which walks and searches a
// character or number tag but does not take the engine's keys of an integer one; for Codebase, whose
// records have no deletion byte (other readers read them one byte off), the engine's SQL and index_dump.
// (Codebase once failed here: "Field "k" does not fit in the record length 9".)
enum class TKeyedReader { DbfRead, TDbf, Engine };

struct TKeyedDialect {
    const char* Format;
    const char* IndexExt;
    bool Mdx;
    bool AutoIncrement; // INT PRIMARY KEY is an autoincrement column
    TKeyedReader Reader;
};

// The live records of u through the engine's SQL, "-|cod|k" each (k "\N" for none).
std::vector<std::string> EngineRowsOfU(TDAConnection& c)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText("select cod, k from u");
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next())
        rows.push_back("-|" + q.Fields(0).AsString() + "|" + (q.Fields(1).IsNull() ? "\\N" : q.Fields(1).AsString()));
    return rows;
}

class KeyedColumnAdded : public ::testing::TestWithParam<TKeyedDialect> {};

TEST_P(KeyedColumnAdded, RefusedWhereRecordsWouldShareAKey)
{
    const TKeyedDialect& dialect = GetParam();
    struct TKind {
        const char* Definition;
        const char* KeyType;    // index_dump's reading of the key
        const char* NewKeys[2]; // the two later INSERTs' values of k; none for an autoincrement column
    };
    const std::vector<TKind> kinds = {{"k CHAR(5) UNIQUE", "C", {"K8", "K9"}},
                                      {"k NUMERIC(5) PRIMARY KEY", "N", {"8", "9"}},
                                      {"k INT PRIMARY KEY", "N", {nullptr, nullptr}}};
    // What a reader gives for the blank the old records get.
    const std::string blank = dialect.Reader == TKeyedReader::DbfRead ? "" : "\\N";
    for (const TKind& kind : kinds)
        for (const int records : {0, 1, 3}) {
            SCOPED_TRACE(fmt::format("{}, {} records", kind.Definition, records));
            TTempFolder folder;
            auto c = Connect(folder.Path(), std::string("DBFFormat=") + dialect.Format);
            Exec(*c, "CREATE TABLE u (cod CHAR(4))");
            for (int r = 0; r < records; ++r) Exec(*c, fmt::format("insert into u values ('r{}')", r + 1));
            if (records > 1) Exec(*c, "delete from u where cod = 'r2'");
            c.reset();
            c = Connect(folder.Path(), std::string("DBFFormat=") + dialect.Format);
            const auto files = FolderBytes(folder.Path());
            const std::string error = ErrorOf(*c, std::string("ALTER TABLE u ADD ") + kind.Definition);
            const bool autoIncrement = kind.NewKeys[0] == nullptr;
            if (autoIncrement && !dialect.AutoIncrement) {
                EXPECT_EQ(error.rfind("Type \"+\" of the field \"k\" is not allowed", 0), 0u) << error;
                EXPECT_TRUE(FolderBytes(folder.Path()) == files);
                continue;
            }
            if (records > 1 && !autoIncrement) {
                EXPECT_EQ(error, "Column \"k\" cannot be UNIQUE or PRIMARY KEY: the table's 3 records would all get "
                                 "the same key");
                EXPECT_TRUE(FolderBytes(folder.Path()) == files);
                EXPECT_EQ(Exec(*c, "insert into u values ('r4')"), 1);
                continue;
            }
            ASSERT_EQ(error, "");
            // Autoincrement values number the records in file order, the deleted one too.
            std::vector<std::string> rows;
            for (int r = 0; r < records; ++r)
                rows.push_back(fmt::format("{}|r{}|{}", records > 1 && r == 1 ? "D" : "-", r + 1,
                                           autoIncrement ? std::to_string(r + 1) : blank));
            for (int i = 0; i < 2; ++i) {
                const std::string key = autoIncrement ? std::to_string(records + i + 1) : kind.NewKeys[i];
                if (autoIncrement)
                    Exec(*c, fmt::format("insert into u (cod) values ('n{}')", i + 1));
                else
                    Exec(*c, fmt::format("insert into u (cod, k) values ('n{}', '{}')", i + 1, key));
                rows.push_back(fmt::format("-|n{}|{}", i + 1, key));
            }
            // A key that is there already is refused.
            if (!autoIncrement) {
                EXPECT_EQ(ErrorOf(*c, fmt::format("insert into u (cod, k) values ('n3', '{}')", kind.NewKeys[0]))
                              .find("Attemp to insert duplicate values to a unique index"),
                          0u);
            }
            if (dialect.Reader == TKeyedReader::Engine) {
                std::vector<std::string> live;
                for (const std::string& row : rows)
                    if (row[0] == '-') live.push_back(row);
                EXPECT_EQ(EngineRowsOfU(*c), live);
            }
            c.reset();
            const fs::path dbf = folder.Path() / "u.dbf";
            if (dialect.Reader == TKeyedReader::TDbf) {
                const TDbfWalkResult walk = TDbfWalk(folder.Path(), "u.dbf");
                std::vector<std::string> read;
                for (const TDbfRecord& r : walk.Records)
                    read.push_back(fmt::format("{}|{}", r.Deleted ? "D" : "-", fmt::join(r.Values, "|")));
                EXPECT_EQ(read, rows);
                if (autoIncrement) {
                    // The tag holds dBase VII's 4-byte integer keys, which TDbf walks but cannot build or
                    // search (it keys such fields as numbers itself: TDbfPeer_test.cpp).
                    ASSERT_EQ(walk.Tags.size(), 1u);
                    EXPECT_EQ(walk.Tags[0].Walk, records + 2);
                } else {
                    EXPECT_TRUE(TDbfFindsEverything(walk, 1));
                }
                continue;
            }
            if (dialect.Reader == TKeyedReader::DbfRead) {
                EXPECT_EQ(Rows(ReadWithDbfread(dbf, "ascii")), rows);
            }
            // The tag holds every record's key, in key order: the old records' blank or numbers first.
            std::vector<std::int32_t> order;
            for (int r = 0; r < records + 2; ++r) order.push_back(r + 1);
            TTagDef def;
            def.Name = "K";
            def.KeyType = kind.KeyType;
            def.Mdx = dialect.Mdx;
            EXPECT_EQ(IndexDumpWalk(folder.Path() / (std::string("u") + dialect.IndexExt), def), order);
        }
}

INSTANTIATE_TEST_SUITE_P(Dialects, KeyedColumnAdded,
                         ::testing::Values(TKeyedDialect{"dBaseIV", ".mdx", true, false, TKeyedReader::DbfRead},
                                           TKeyedDialect{"dBaseV", ".mdx", true, false, TKeyedReader::DbfRead},
                                           TKeyedDialect{"dBaseVII", ".mdx", true, true, TKeyedReader::TDbf},
                                           TKeyedDialect{"FoxPro2", ".cdx", false, false, TKeyedReader::DbfRead},
                                           TKeyedDialect{"Codebase", ".cdx", false, false, TKeyedReader::Engine},
                                           TKeyedDialect{"VisualFoxPro", ".cdx", false, true, TKeyedReader::DbfRead}),
                         [](const auto& info) { return std::string(info.param.Format); });

} // namespace

namespace {

using namespace dbforacle;

// Rows of a metadata kind, the fields joined by "|" (null as empty), sorted.
std::vector<std::string> Meta(TDAConnection& c, const std::string& kind, const std::vector<std::string>& restrictions,
                              const std::vector<std::string>& fields)
{
    auto md = dynamic_cast<TDBFConnection&>(c.GetDrvConnection()).CreateMetaData();
    return testsupport::MetaDataRows(*md, kind, restrictions, fields);
}

// Tables with descending, unique and FOR-condition tags, in both index layouts.
const std::vector<TFixtureTable>& MetadataCases()
{
    static const std::vector<TFixtureTable> cases = {
        {"HarbourFoxCdx", "harbour", "fox_cdx", ".cdx", "cp850", 850, "", "pt850"},
        {"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"},
        {"FoxProCalls", "dbf-real/infused-dbf/foxprodb", "calls", ".CDX", "cp1252", 1252, "", "bytes"},
    };
    return cases;
}

class IndexMetadata : public ::testing::TestWithParam<TFixtureTable> {};

// Every tag as the metadata lists it equals the tag as the independent reader reads the index file's headers.
TEST_P(IndexMetadata, ListsTheProductionIndexTags)
{
    const TFixtureTable& table = GetParam();
    if (!table.Available()) GTEST_SKIP() << "shared fixtures not found at " << table.Source();
    TTempFolder folder;
    const fs::path dbf = CopyTable(table, folder.Path());
    std::vector<std::string> indexes, columns;
    const TTableValues values = ReadWithDbfread(dbf, table.Codec);
    for (const TTagWalk& tag : ReadTags(dbf, IndexOf(dbf, table), table)) {
        const TTagDef& d = tag.Def;
        indexes.push_back(fmt::format("{}|{}|{}|{}|{}", d.Name, d.Unique ? 1 : 0, d.Expression, d.Descending ? 1 : 0,
                                      d.ForExpression));
        // A key that is one field names that field and its place among the fields.
        const int field = values.FieldIndex(d.Expression);
        columns.push_back(fmt::format("{}|{}|{}|{}", d.Name, field >= 0 ? values.Fields[std::size_t(field)].Name : "",
                                      field >= 0 ? std::to_string(field) : "", d.Descending ? "DESC" : "ASC"));
    }
    std::sort(indexes.begin(), indexes.end());
    std::sort(columns.begin(), columns.end());
    ASSERT_FALSE(indexes.empty());

    auto c = Connect(folder.Path(), table.Options);
    const std::string name = "TABLE_NAME=" + table.Stem;
    EXPECT_EQ(Meta(*c, "Indexes", {name}, {"INDEX_NAME", "UNIQUE", "KEY_EXPRESSION", "DESCENDING", "FOR_EXPRESSION"}),
              indexes);
    EXPECT_EQ(Meta(*c, "IndexColumns", {name}, {"INDEX_NAME", "COLUMN_NAME", "COLUMN_POSITION", "SORT_ORDER"}),
              columns);
    // INDEX_NAME selects one tag, without regard to letter case.
    const std::string first = indexes.front().substr(0, indexes.front().find('|'));
    EXPECT_EQ(Meta(*c, "Indexes", {name, "INDEX_NAME=" + Lower(first)}, {"INDEX_NAME"}),
              std::vector<std::string>{first});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IndexMetadata, ::testing::ValuesIn(MetadataCases()),
                         [](const auto& info) { return info.param.Name; });

} // namespace
