// DBF statements sent as SQL, checked with readers no one here wrote:
//   - NewTables: CREATE TABLE, INSERT, ALTER TABLE ADD/DROP, PACK, CREATE TABLE ... AS SELECT, ZAP and DROP
//     TABLE in each dialect that can hold them; the values read back by python3-dbfread, the structure by
//     GDAL's ogrinfo;
//   - VisualFoxProNulls: ALTER TABLE ... DROP on a Visual FoxPro table with NULLs in many columns, read back by
//     python3-dbf (which reads null flags) and ogrinfo;
//   - FixtureTables: PACK and REINDEX on copies of other programs' tables with their production index;
//     afterwards python3-dbfread reads the surviving records unchanged, and every tag walks (engine and
//     index_dump) in the order computed from those records.
#include "tests/dbfprovider/oracle/OracleHarness.h"

#include "dbfprovider/DBFConnection.h"
#include "platform/dac/DrvMetaData.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace dbforacle;

// ogrinfo's description of a table's fields: one "name: Type (width.precision)" line per field.
std::vector<std::string> OgrFields(const fs::path& dbf)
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
        if (Lower(line).rfind("_nullflags:", 0) == 0) continue;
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
    const char* Format;  // DBFFormat option
    const char* NoDate;  // how the reader shows an empty date: Visual FoxPro's nullable fields hold a null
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

    const fs::path t = folder.Path() / "t.DBF";
    const TTableValues values = ReadWithDbfread(t, "ascii");
    EXPECT_EQ(FieldNames(values), (std::vector<std::string>{"cod C", "qtde N", "dia D", "obs C"}));
    EXPECT_EQ(Rows(values), (std::vector<std::string>{"-|AZ|1.25|20240229|",
                                                      std::string("-|PR|3.00|") + GetParam().NoDate + "|nota"}));
    EXPECT_EQ(values.HeaderCount, 2);
    EXPECT_EQ(OgrFields(t), (std::vector<std::string>{"cod: String (6.0)", "qtde: Real (8.2)", "dia: Date (10.0)",
                                                      "obs: String (5.0)"}));

    const fs::path copy = folder.Path() / "c.DBF";
    EXPECT_EQ(Rows(ReadWithDbfread(copy, "ascii")), (std::vector<std::string>{"-|PR|3.00", "-|AZ|1.25"}));
    Exec(*c, "ZAP c");
    EXPECT_TRUE(Rows(ReadWithDbfread(copy, "ascii")).empty());
    Exec(*c, "DROP TABLE c");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(ErrorOf(*c, "select * from c"), "no such table: c");
}

INSTANTIATE_TEST_SUITE_P(Dialects, NewTables,
                         // dBase VII (its 68-byte header) has no independent reader here; the engine's own tests cover it.
                         ::testing::Values(TDialectCase{"dBaseIII", ""}, TDialectCase{"Clipper", ""},
                                           TDialectCase{"dBaseIV", ""}, TDialectCase{"FoxPro2", ""},
                                           TDialectCase{"VisualFoxPro", "\\N"}),
                         [](const auto& info) { return std::string(info.param.Format); });

// The records as python3-dbf reads them (null flags included), one "D|value|..." line each, deleted ones too.
std::vector<std::string> Python3DbfRows(const fs::path& dbf)
{
    const TToolRun run = RunTool("/usr/bin/python3 " + ShellQuote(std::string(PROJECT_SOURCE_DIR) + "/tests/dbf/fox_oracle.py") +
                                 " dbf " + ShellQuote(dbf.string()));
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
        const fs::path p = folder.Path() / "p.DBF";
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
    const fs::path q = folder.Path() / "q.DBF";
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
    if (!fs::is_directory(FixturesDir())) GTEST_SKIP() << "shared fixtures not found at " << FixturesDir();
    const TFixtureTable& table = GetParam();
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

} // namespace

namespace {

using namespace dbforacle;

// Rows of a metadata kind, the fields joined by "|" (null as empty), sorted.
std::vector<std::string> Meta(TDAConnection& c, const std::string& kind, const std::vector<std::string>& restrictions,
                              const std::vector<std::string>& fields)
{
    auto md = dynamic_cast<TDBFConnection&>(c.GetDrvConnection()).CreateMetaData();
    TMetaDataResult r;
    md->GetMetaData(kind, restrictions, r);
    std::vector<std::string> rows;
    while (r.Next()) {
        std::string row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const rtl::Variant v = r.FieldByName(fields[i]);
            row += (i ? "|" : "") + (v.IsEmptyOrNull() ? std::string() : v.AsString());
        }
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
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
    if (!fs::is_directory(FixturesDir())) GTEST_SKIP() << "shared fixtures not found at " << FixturesDir();
    const TFixtureTable& table = GetParam();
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
    EXPECT_EQ(Meta(*c, "Indexes", {name},
                   {"INDEX_NAME", "UNIQUE", "KEY_EXPRESSION", "DESCENDING", "FOR_EXPRESSION"}),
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
