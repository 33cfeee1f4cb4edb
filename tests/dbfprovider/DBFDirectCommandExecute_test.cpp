// DBF statements run on the table files: the catalogue forgets the table, a private exclusive data does
// the work, and the table comes back declared (or, under cmUnsafe, through the missing-table retry).
#include "dbfprovider/DBFDirectCommand.h"

#include "dbf/DBFDBase.h"
#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProviderTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dbfprovtest::Connect;
using dbfprovtest::ExecError;
using dbfprovtest::Item;
using dbfprovtest::ReadRows;

// The file names of a folder, lower-cased, sorted.
std::vector<std::string> Files(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(rtl::LowerCase(e.path().filename().string()));
    std::sort(names.begin(), names.end());
    return names;
}

class DBFDirectCommandExecuteTest : public ::testing::Test {
protected:
    void SetUp() override { DBFPROV_REQUIRE_TABLES(Dir.Path()); }
    dbftest::TempDir Dir;
};

TEST_F(DBFDirectCommandExecuteTest, EdgeCasesOfTheStatements)
{
    auto c = Connect(Dir.Path(), "DBFFormat=dBaseIII");
    const auto before = Files(Dir.Path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CREATE TABLE IF NOT EXISTS latex (a char(10))", ""},
        {"CREATE TABLE latex (a char(10))", "Table \"latex\" already exists"},
        {"CREATE TABLE Latex AS SELECT * FROM precos", "Table \"Latex\" already exists"},
        {"DROP TABLE IF EXISTS nope", ""},
        {"DROP TABLE nope", "Table \"nope\" not found"},
        {"PACK nope", "Table \"nope\" not found"},
        {"PACK MEMO nope", "Table \"nope\" not found"},
        {"ZAP nope", "Table \"nope\" not found"},
        {"REINDEX nope", "Table \"nope\" not found"},
        {"ALTER TABLE nope ADD c CHAR(5)", "Table \"nope\" not found"},
        {"DROP INDEX ix ON nope", "Table \"nope\" not found"},
        // A name is a file of the folder, never a path.
        {"CREATE TABLE [../escape] (a char(5))", "Invalid table name \"../escape\""},
        {"DROP TABLE [../latex]", "Table \"\"../latex\"\" not found"},
        {"ZAP [sub/latex]", "Table \"\"sub/latex\"\" not found"},
        {"CREATE VIEW v AS SELECT 1", "Unexpected token VIEW"},
        // No column change named: refused, not done with nothing.
        {"ALTER TABLE latex", "Invalid statement"},
        {"ALTER TABLE latex MODIFY codigo CHAR(20)", "Invalid statement"},
        // SQLite's rename reaches the table, which keeps its files' names.
        {"ALTER TABLE latex RENAME TO outra",
         "Table \"latex\" cannot be renamed to \"outra\": renaming a table is not supported"},
    };
    for (const auto& [sql, message] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(ExecError(*c, sql), message);
    }
    EXPECT_EQ(Files(Dir.Path()), before);
    EXPECT_EQ(ReadRows(*c, "select * from latex").size(), 4u);
    EXPECT_FALSE(fs::exists(Dir.Path().parent_path() / "escape.DBF"));
}

TEST_F(DBFDirectCommandExecuteTest, CreateTableNeedsADialect)
{
    auto c = Connect(Dir.Path());
    EXPECT_EQ(ExecError(*c, "CREATE TABLE novo (a char(5))"), "Unknown DBFFormat dfAuto");
    EXPECT_FALSE(fs::exists(Dir.Path() / "novo.dbf"));
    // Statements on existing tables detect the dialect of the file.
    EXPECT_EQ(ExecError(*c, "PACK precos"), "");
    EXPECT_EQ(ReadRows(*c, "select produto from precos").size(), 4u);
}

TEST_F(DBFDirectCommandExecuteTest, CreateInsertCopyAndDrop)
{
    auto c = Connect(Dir.Path(), "DBFFormat=dBaseIII");
    EXPECT_EQ(ExecError(*c, "CREATE TABLE novo (cod char(6), qtde numeric(8,2), dia date)"), "");
    ASSERT_TRUE(fs::exists(Dir.Path() / "novo.dbf"));
    ASSERT_NE(Item(*c, "novo"), nullptr);
    EXPECT_TRUE(Item(*c, "novo")->Opened);
    EXPECT_EQ(ExecError(*c, "insert into novo values ('AB', 1.5, '2024-02-29')"), "");
    EXPECT_EQ(ReadRows(*c, "select cod, qtde from novo"), (std::vector<std::string>{"AB|1.5"}));

    // A copy holds the query's rows in its order.
    EXPECT_EQ(ExecError(*c,
                        "CREATE TABLE copia AS SELECT codigo, grupo FROM latex WHERE grupo = '999' ORDER BY id DESC"),
              "");
    EXPECT_EQ(ReadRows(*c, "select * from copia"),
              (std::vector<std::string>{"AM 004|999", "VD 003|999", "AZ 001|999"}));
    // A query that fails at its third row leaves no table behind.
    EXPECT_EQ(ExecError(*c, "CREATE TABLE falha AS SELECT codigo FROM latex "
                            "WHERE CASE WHEN codigo = 'VD 003' THEN json('{') ELSE 1 END"),
              "malformed JSON");
    EXPECT_FALSE(fs::exists(Dir.Path() / "falha.DBF"));

    // A name with a full stop is a table file "<name>.DBF" that the catalogue finds again.
    EXPECT_EQ(ExecError(*c, "CREATE TABLE [a.b] (x char(3))"), "");
    EXPECT_TRUE(fs::exists(Dir.Path() / "a.b.dbf"));
    EXPECT_EQ(ExecError(*c, "insert into [a.b] values ('z')"), "");
    EXPECT_EQ(ReadRows(*c, "select * from [a.b]"), (std::vector<std::string>{"z"}));
    EXPECT_EQ(ExecError(*c, "ZAP [a.b]"), "");
    EXPECT_EQ(ExecError(*c, "DROP TABLE [a.b]"), "");
    EXPECT_FALSE(fs::exists(Dir.Path() / "a.b.dbf"));

    EXPECT_EQ(ExecError(*c, "DROP TABLE novo"), "");
    EXPECT_FALSE(fs::exists(Dir.Path() / "novo.dbf"));
    EXPECT_EQ(Item(*c, "novo"), nullptr);
    EXPECT_EQ(ExecError(*c, "select * from novo"), "no such table: novo");
}

// CREATE TABLE ... AS SELECT of computed number columns in the dialects the independent readers of the oracle
// tests do not read (DBFStatements_oracle_test.cpp covers the others): each becomes a NUMERIC field as wide as
// its values need, where it once failed with "Unknown ValueType 1" (or 2), and the engine reads the values
// back.
TEST(DBFDirectCommandCreateAsSelect, ComputedNumbersInEveryDialect)
{
    for (const char* format : {"dBaseV", "dBaseVII", "HiPerSix", "Codebase"}) {
        SCOPED_TRACE(format);
        dbftest::TempDir dir;
        auto c = Connect(dir.Path(), std::string("DBFFormat=") + format);
        ASSERT_EQ(ExecError(*c, "CREATE TABLE p (cod CHAR(4), preco NUMERIC(8,2))"), "");
        ASSERT_EQ(ExecError(*c, "insert into p values ('A', 1.25), ('B', -30.5), ('A', 1000)"), "");
        ASSERT_EQ(ExecError(*c, "CREATE TABLE q AS SELECT cod, 1 AS one, preco * 2 AS dbl, cast(preco AS integer) "
                                "AS i, preco / 4 AS quarter FROM p"),
                  "");
        TDBFTable* item = Item(*c, "q");
        ASSERT_NE(item, nullptr);
        auto* data = dynamic_cast<TDBFData*>(item->VirtualTable->Data.get());
        ASSERT_NE(data, nullptr);
        const TDBFDBase& table = *data->Table;
        std::vector<std::string> fields;
        for (int f = 1; f < table.GetFieldCount(); ++f)
            fields.push_back(fmt::format("{} {}.{}", table.GetFieldType(f), table.GetFieldLength(f),
                                         table.GetFieldDecimals(f)));
        EXPECT_EQ(fields, (std::vector<std::string>{"N 1.0", "N 7.1", "N 5.0", "N 9.4"}));
        EXPECT_EQ(ReadRows(*c, "select one, dbl, i, quarter from q"),
                  (std::vector<std::string>{"1|2.5|1|0.3125", "1|-61|-30|-7.625", "1|2000|1000|250"}));
        EXPECT_EQ(ExecError(*c, "CREATE TABLE r AS SELECT 1e40 AS huge"),
                  "Column \"huge\" of the query cannot be copied: its value 1E40 needs 41 characters, more than a "
                  "NUMERIC field holds (32)");
    }
}

TEST_F(DBFDirectCommandExecuteTest, MaintenanceShowsAtOnceInQueries)
{
    auto c = Connect(Dir.Path());
    EXPECT_EQ(ReadRows(*c, "select * from precos").size(), 4u);
    EXPECT_EQ(fs::file_size(Dir.Path() / "precos.dbf") > 0, true);
    const auto size = fs::file_size(Dir.Path() / "precos.dbf");
    EXPECT_EQ(ExecError(*c, "PACK precos"), "");
    EXPECT_LT(fs::file_size(Dir.Path() / "precos.dbf"), size);
    EXPECT_EQ(ReadRows(*c, "select produto from precos"), (std::vector<std::string>{"AZ", "P1", "P3", "P4"}));
    EXPECT_EQ(ExecError(*c, "REINDEX precos"), "");
    // The file name keeps its letter case: the statement takes the catalogue's file.
    EXPECT_EQ(ExecError(*c, "ZAP LATEX"), "");
    EXPECT_TRUE(fs::exists(Dir.Path() / "latex.dbf"));
    EXPECT_TRUE(ReadRows(*c, "select * from latex").empty());
}

TEST_F(DBFDirectCommandExecuteTest, AlterTableAddsAndDropsColumns)
{
    auto c = Connect(Dir.Path());
    EXPECT_EQ(ExecError(*c, "ALTER TABLE formlatex ADD COLUMN obs CHAR(8)"), "");
    EXPECT_EQ(ReadRows(*c, "select idlatex, pigto, obs from formlatex where pigto = 'PR'"),
              (std::vector<std::string>{"1|PR|"}));
    EXPECT_EQ(ExecError(*c, "update formlatex set obs = 'x' where pigto = 'PR'"), "");
    EXPECT_EQ(ExecError(*c, "ALTER TABLE formlatex DROP qtde"), "");
    EXPECT_EQ(ReadRows(*c, "select * from formlatex"), (std::vector<std::string>{"1|AZ|", "1|PR|x", "3|AM|"}));
}

TEST_F(DBFDirectCommandExecuteTest, VisualFoxProTablesGainTheNullFlagsColumn)
{
    auto c = Connect(Dir.Path(), "DBFFormat=VisualFoxPro");
    ASSERT_EQ(ExecError(*c, "CREATE TABLE vfp (a char(5) NOT NULL)"), "");
    const auto nullFlagsField = [&] {
        auto t = TDBFDBase::CreateForFormat(dfVisualFoxPro, Dir.Path(), "vfp.DBF", dfVisualFoxPro);
        t->Open();
        return t->GetNullFlagsField() >= 0 ? t->GetFieldName(t->GetNullFlagsField()) : std::string();
    };
    EXPECT_EQ(nullFlagsField(), "");
    ASSERT_EQ(ExecError(*c, "insert into vfp values ('abc')"), "");
    ASSERT_EQ(ExecError(*c, "ALTER TABLE vfp ADD b CHAR(4)"), "");
    EXPECT_EQ(nullFlagsField(), "_NullFlags");
    ASSERT_EQ(ExecError(*c, "insert into vfp (a) values ('def')"), "");
    EXPECT_EQ(ReadRows(*c, "select a, b is null from vfp"), (std::vector<std::string>{"abc|0", "def|1"}));
}

TEST_F(DBFDirectCommandExecuteTest, UnsafeModeBringsTheTableBackThroughTheRetry)
{
    auto c = Connect(Dir.Path(), "ConnectMode=Unsafe");
    EXPECT_EQ(ReadRows(*c, "select * from precos").size(), 4u);
    EXPECT_EQ(ExecError(*c, "PACK precos"), "");
    EXPECT_EQ(Item(*c, "precos"), nullptr);
    EXPECT_EQ(ReadRows(*c, "select * from precos").size(), 4u);
    EXPECT_TRUE(Item(*c, "precos")->Opened);
}

} // namespace
