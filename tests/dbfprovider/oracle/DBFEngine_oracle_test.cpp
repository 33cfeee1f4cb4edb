// The table data source against independent programs: the import's statements over tables written by
// python3-dbf and the shared real-world files, their values compared one by one with python3-dbfread, and
// rows written through SQL read back by python3-dbfread.
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"

namespace {

using namespace dbfenginetest;
using dbftest::TableBytes;
using dbftest::TableDefinition;
using dbftest::TempDir;

// --- The import's statements over tables written by python3-dbf

// Writes latex.dbf and precos.dbf shaped like the source tables (code page 850, deleted records,
// blank values); false, the test failed, when python3-dbf is missing or fails.
bool WriteSourceTables(const std::filesystem::path& folder)
{
    // The script's only placeholder is the folder. Rows depend only on r, so every run writes the
    // same tables. latex gets 120 records, of which every seventh from r = 0 is deleted (18),
    // leaving 102 live. precos gets 90 records, with r = 2, 13, …, 79 deleted (8), leaving 82
    // live.
    const std::string script = fmt::format(R"PY(
import dbf, datetime
folder = '{}'
t = dbf.Table(folder + '/latex.dbf', 'ID C(10); GRUPOBASE C(3); GRUPO C(3); LINHA C(6); CODIGO C(12); '
              'DESCRICAO C(40); BASE C(10); BASEAPELID C(10); EMBALAGEM C(4); ULTATUALIZ D',
              dbf_type='db3', codepage='cp850')
t.open(dbf.READ_WRITE)
names = ['GRAFIATO CAMURÇA', 'ESMALTE SINTÉTICO PALHA', 'ACRÍLICO FOSCO AÇAÍ', '  LÁTEX PVA NÉVOA']
for r in range(120):
    grupo = '999' if r % 4 == 0 else ('%03d' % (r % 40))
    date = None if r % 9 == 0 else datetime.date(1990 + r % 35, 1 + r % 12, 1 + r % 28)
    t.append(('%010d' % (r + 1), '999' if r % 3 == 0 else '008', grupo, 'PROFIS', 'LX%08d' % (r + 1),
              names[r % 4], 'BASE A', 'BÁSICA A', '3.6L' if r % 5 else '', date))
for r in range(0, 120, 7):
    with t[r] as rec:
        dbf.delete(rec)
t.close()

p = dbf.Table(folder + '/precos.dbf', 'ORDEM N(5,0); PRODUTO C(10); DESCRICAO C(40); PESOESP N(8,3); PRECO N(12,2); '
              'UN C(2); EMBA N(8,3); ULTPRECO N(12,4); IPI N(5,2); SEMSUBST L; SUBSTRIB L; LUCROVENDA N(6,2); '
              'CODORIGINA C(10); OBSOLETO L; FATORMAQ N(8,4); MVA N(6,2)', dbf_type='db3', codepage='cp850')
p.open(dbf.READ_WRITE)
descr = ['BASE A 3,6L', 'Base B 18L', 'BASEX 1L', 'CORANTE AZUL', 'base c 0,9L', 'BASE  DUPLA']
for r in range(90):
    ult = [12.5, 0, -3.25, None, 1234.5678, 0.0001][r % 6]
    p.append((r + 1, 'P%04d' % r, descr[r % 6], 1.234 if r % 2 else None, r * 1.5, 'GL', 3.6, ult, 5.0,
              r % 2 == 0, r % 3 == 1, 30.0, 'X%d' % r, r % 10 == 0, 1.0, None))
for r in range(2, 90, 11):
    with p[r] as rec:
        dbf.delete(rec)
p.close()
)PY",
                                           folder.string());
    std::ofstream(folder / "make.py") << script;
    // The script is written to the folder and run as a separate process. The result of `RunPeer`
    // is the function's result.
    return testsupport::RunPeer("/usr/bin/python3 " + (folder / "make.py").string());
}

class DBFDataImportTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteSourceTables(Dir.Path()));
        // The expected rows for every statement in this fixture come from this reading, decoded as
        // cp850, the code page the tables were written with.
        Latex = LiveLines(dbftest::RunOracle(fmt::format("dbfread {} cp850", (Dir.Path() / "latex.dbf").string())));
        Precos = LiveLines(dbftest::RunOracle(fmt::format("dbfread {} cp850", (Dir.Path() / "precos.dbf").string())));
    }
    // latex is opened by its file name, while precos is opened as PRECOS: upper case and without
    // the extension of precos.dbf. The nullable flag is set on both before the connection takes
    // them.
    void Open(Connection& c, TDBFIndexKind index, bool nullable = false)
    {
        auto latex = MakeData(Dir.Path().string(), "latex.dbf", index);
        auto precos = MakeData(Dir.Path().string(), "PRECOS", index);
        latex->SetProp(dbfprovider::prAllFieldsAsNullable, rtl::Variant(nullable));
        precos->SetProp(dbfprovider::prAllFieldsAsNullable, rtl::Variant(nullable));
        c.Add("latex", std::move(latex));
        c.Add("precos", std::move(precos));
    }
    TempDir Dir;
    std::vector<std::string> Latex, Precos;
};

TEST_F(DBFDataImportTables, StatementsReturnTheReadersRows)
{
    std::vector<std::string> grupo999, basePriced;
    for (const auto& line : Latex)
        if (FieldOf(line, 2) == "999") grupo999.push_back(line);
    for (const auto& line : Precos) {
        const std::string d = FieldOf(line, 2), price = FieldOf(line, 7);
        // The comparison ignores case, as SQLite's LIKE does for ASCII, so 'Base B 18L' and 'base
        // c 0,9L' count while 'BASEX 1L' does not. Column 7 is ULTPRECO, and `\N` marks a blank
        // value. Only 12.5, 1234.5678 and 0.0001 are positive, which gives 42 live rows.
        const bool base = d.size() >= 5 && strncasecmp(d.c_str(), "BASE ", 5) == 0;
        if (base && price != "\\N" && std::stod(price) > 0) basePriced.push_back(line);
    }
    // Both sets must be large enough that a wrong filter or a wrong limit cannot match by chance.
    ASSERT_GT(grupo999.size(), 10u);
    ASSERT_GT(basePriced.size(), 10u);
    // Both index kinds must return the reader's rows in the reader's order, except where sorted
    // below.
    for (TDBFIndexKind index : {ikNative, ikLocal}) {
        SCOPED_TRACE(DBFIndexKindName(index));
        Connection c;
        Open(c, index);
        EXPECT_EQ(c.Rows("select * from latex"), Latex);
        EXPECT_EQ(c.Rows("select * from latex limit 1"), std::vector<std::string>{Latex[0]});
        EXPECT_EQ(c.Rows("select * from latex where (grupo = '999')"), grupo999);
        EXPECT_EQ(c.Rows("select * from latex where (grupo = '999') limit 1"), std::vector<std::string>{grupo999[0]});
        // Under ikLocal the range term is served by a local index, which returns the rows in price order.
        EXPECT_EQ(Sorted(c.Rows("select * from precos where (descricao like 'BASE %') and (ultpreco > 0)")),
                  Sorted(basePriced));
        // The count must equal the live rows the reader saw, 102 for latex.
        EXPECT_EQ(c.Rows("select count(*) from latex"), std::vector<std::string>{std::to_string(Latex.size())});
    }
}

TEST_F(DBFDataImportTables, HandedOverTermsFilterLikeSQLite)
{
    // Under ikLocal the terms reach the data, which must filter exactly as SQLite does under ikNative.
    const char* statements[] = {
        "select ordem from precos where pesoesp is null",
        "select ordem from precos where pesoesp is not null",
        "select ordem from precos where ordem <> 5",
        "select ordem from precos where ultpreco >= 0 and ultpreco < 100",
        "select ordem from precos where ultpreco <= 0.0001",
        "select ordem from precos where ultpreco = '12.5'",
        "select ordem from precos where ordem > 80.5",
        "select ordem from precos where substrib = 1",
        "select ordem from precos where obsoleto <> 0",
        "select ordem from precos where descricao = 'BASE  DUPLA'",
        "select ordem from precos where descricao > 'BASE' and descricao <= 'CORANTE AZUL'",
        "select ordem from precos where descricao < 5",
        "select id from latex where ultatualiz = '2000-11-11'",
        "select id from latex where ultatualiz > '2020-01-01'",
        "select id from latex where ultatualiz is null",
        "select id from latex where embalagem is null",
        "select id from latex where descricao = 'LÁTEX PVA NÉVOA'",
        "select id from latex where grupo = 999",
    };
    // Without and with AllFieldsAsNullable: a blank value reads NULL either way.
    for (bool nullable : {false, true}) {
        // Each pass builds one connection per index kind over the same files. SQLite's own
        // filtering under ikNative is the reference for ikLocal.
        SCOPED_TRACE(nullable ? "nullable" : "not null");
        Connection native, local;
        Open(native, ikNative, nullable);
        Open(local, ikLocal, nullable);
        for (const char* sql : statements) {
            SCOPED_TRACE(sql);
            // Rows are sorted because an index may return matching rows in a different order.
            EXPECT_EQ(Sorted(local.Rows(sql)), Sorted(native.Rows(sql)));
        }
        // ULTATUALIZ is blank for every r divisible by 9, so this check keeps the null test from
        // passing on two empty results.
        EXPECT_FALSE(local.Rows("select id from latex where ultatualiz is null").empty());
        // The script stores this name with two leading blanks. Matching it by equality must find
        // as many rows as the suffix pattern does.
        EXPECT_EQ(local.Rows("select id from latex where descricao = 'LÁTEX PVA NÉVOA'").size(),
                  local.Rows("select id from latex where descricao like '%NÉVOA'").size());
    }
}

TEST_F(DBFDataImportTables, RecordsAppendedBetweenScansAreSeen)
{
    // Each mode uses its own copy of precos.dbf, so the record appended in one pass is not present
    // in the next.
    for (TDBFConnectMode mode : {cmShared, cmExclusive, cmUnsafe}) {
        SCOPED_TRACE(DBFConnectModeName(mode));
        TempDir dir;
        std::filesystem::copy_file(Dir.Path() / "precos.dbf", dir.Path() / "precos.dbf");
        Connection c;
        c.Add("precos", MakeData(dir.Path().string(), "precos.dbf", ikNative, mode));
        auto before = c.Rows("select count(*) from precos");
        // Another process appends a record that gives only ORDEM and PRODUTO while the connection
        // is still open and has already counted. The second count must see the record: before plus
        // 1.
        std::ofstream(dir.Path() / "add.py") << fmt::format(
            "import dbf\np = dbf.Table('{}')\np.open(dbf.READ_WRITE)\np.append((999, 'NOVO'))\np.close()\n",
            (dir.Path() / "precos.dbf").string());
        ASSERT_TRUE(testsupport::RunPeer("/usr/bin/python3 " + (dir.Path() / "add.py").string()));
        EXPECT_EQ(c.Rows("select count(*) from precos"),
                  std::vector<std::string>{std::to_string(std::stoi(before[0]) + 1)});
        EXPECT_EQ(c.Rows("select produto from precos where ordem = 999"), std::vector<std::string>{"NOVO"});
    }
}

// --- The shared real-world files

TEST(DBFDataRealFiles, ValuesMatchAnIndependentReader)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << dbftest::SharedFixtures();
    for (const auto& t : dbftest::RealTables) {
        SCOPED_TRACE(t.Path);
        const std::filesystem::path path = dbftest::SharedFixtures() + "/" + t.Path;
        auto theirs = LiveLines(dbftest::RunOracle(fmt::format("dbfread {} {}", path.string(), t.Encoding)));
        // `t.CodePage` is passed alongside `t.Encoding` given to the reader, so both sides decode
        // the characters alike.
        auto data = MakeData(path.parent_path().string(), path.filename().string(), ikNative, cmShared, t.CodePage);
        // The reference is taken before data is moved into the connection, so the field list stays
        // reachable afterwards.
        const TDBFData& fields = *data;
        Connection c;
        c.Add("t", std::move(data));
        // The reader leaves memo contents out: so does the statement.
        std::string columns;
        // Memo and blob fields are dropped from the column list, and every name is quoted for
        // SQLite. The column set then lines up with the reader's output.
        for (const auto& f : fields.FieldDescs)
            if (f.DataType != dtMemo && f.DataType != dtBlob)
                columns += (columns.empty() ? "" : ", ") + QuoteSQLiteIdentifier(f.Name);
        auto ours = c.Rows("select " + columns + " from t");
        ASSERT_EQ(ours.size(), theirs.size());
        // ASSERT stops at the first differing record and reports its index.
        for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "record " << i;
    }
}

TEST(DBFDataWrites, InsertUpdateAndDeleteReachTheTableFile)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"NOME", 'C', 10}, {"QTD", 'N', 5}};
    definition.Records = {"ANA          1", "BIA          2"};
    auto path = dir.Write("t.dbf", TableBytes(definition));
    Connection c;
    c.Add("t", MakeData(dir.Path().string(), "t.dbf"));
    c.Rows("insert into t values ('CAIO', 3)");
    c.Rows("update t set qtd = 9 where nome = 'ANA'");
    c.Rows("delete from t where nome = 'BIA'");
    // ANA's quantity becomes 9, BIA is gone, and CAIO follows in append order.
    EXPECT_EQ(c.Rows("select nome, qtd from t"), (std::vector<std::string>{"ANA|9", "CAIO|3"}));
    // A value the field cannot hold fails, naming the table, and counts no record.
    const std::string error = c.Error("insert into t values ('DORA', 123456)");
    EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
    EXPECT_NE(error.find("t.dbf"), std::string::npos) << error;
    EXPECT_EQ(c.Rows("select count(*) from t"), std::vector<std::string>{"2"});
    // The connection is closed before the external reader opens the file.
    c.C.Disconnect();

    auto theirs = dbftest::RunOracle(fmt::format("dbfread {} ascii", path.string()));
    // The reader also lists deleted records, with a D in the first column. BIA is only marked
    // deleted and keeps its place, and CAIO is stored after it.
    EXPECT_EQ(theirs, (std::vector<std::string>{" |ANA|9", "D|BIA|2", " |CAIO|3"}));
}

} // namespace
