// The direct command on a folder: tables opened on first use through SQLite's missing-table error, the
// bounds of that retry, and DBF statements kept away from SQLite.
#include "dbfprovider/DBFDirectCommand.h"

#include "dbf/DBFJournal.h"

#include "dbfprovider/DBFProviderTestSupport.h"
#include "sqlvirtual/SQLiteErrorVirtual.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using dbfprovtest::Connect;
using dbfprovtest::ExecError;
using dbfprovtest::Item;
using dbfprovtest::ReadRows;

// The message of the error a statement raises through TDAQuery ("" when it succeeds).
std::string QueryError(TDAConnection& c, const std::string& sql)
{
    try {
        ReadRows(c, sql);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A dBase III table whose header announces a record longer than its fields.
std::string BrokenTable()
{
    dbftest::TableDefinition t;
    t.Fields = {{"A", 'C', 5}};
    t.Records = {"abcde"};
    t.RecordLength = 3;
    return dbftest::TableBytes(t);
}

class DBFDirectCommandTest : public ::testing::Test {
protected:
    void SetUp() override { DBFPROV_REQUIRE_TABLES(Dir.Path()); }
    dbftest::TempDir Dir;
};

TEST_F(DBFDirectCommandTest, FirstStatementOpensTheTableItNames)
{
    auto c = Connect(Dir.Path());
    ASSERT_NE(Item(*c, "latex"), nullptr);
    EXPECT_FALSE(Item(*c, "latex")->Opened);
    EXPECT_EQ(ReadRows(*c, "select * from latex limit 1").size(), 1u);
    EXPECT_TRUE(Item(*c, "latex")->Opened);
    EXPECT_FALSE(Item(*c, "precos")->Opened);
    // Later statements find it declared.
    EXPECT_EQ(ReadRows(*c, "select * from latex where (grupo = '999')").size(), 3u);
}

TEST_F(DBFDirectCommandTest, JoinOfTwoUnopenedTablesOpensBoth)
{
    auto c = Connect(Dir.Path());
    const auto rows = ReadRows(*c, "select l.codigo, f.pigto from latex l join formlatex f on f.idlatex = l.id "
                                   "order by f.qtde");
    EXPECT_EQ(rows, (std::vector<std::string>{"AZ 001|PR", "AZ 001|AZ", "VD 003|AM"}));
    EXPECT_TRUE(Item(*c, "formlatex")->Opened);
}

TEST_F(DBFDirectCommandTest, TableCopiedIntoTheFolderAfterConnectIsFound)
{
    auto c = Connect(Dir.Path());
    dbftest::TempDir other;
    ASSERT_TRUE(dbfprovtest::MakeTables(other.Path(), "latex"));
    std::filesystem::copy_file(other.Path() / "latex.dbf", Dir.Path() / "NOVA.DBF");
    EXPECT_EQ(ReadRows(*c, "select codigo from nova where id = 2"), (std::vector<std::string>{"VM 002"}));
}

TEST_F(DBFDirectCommandTest, MissingTablesGiveSQLitesError)
{
    auto c = Connect(Dir.Path());
    dbftest::TempDir outside;
    const std::filesystem::path inner = outside.Path() / "dados";
    std::filesystem::create_directory(inner);
    ASSERT_TRUE(dbfprovtest::MakeTables(outside.Path(), "latex")); // outside.Path()/latex.dbf
    auto d = Connect(inner);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select * from nope", "no such table: nope"},
        {"select * from \"../latex\"", "no such table: ../latex"},
        {"select * from [" + outside.Path().string() + "/latex]",
         "no such table: " + outside.Path().string() + "/latex"},
    };
    for (const auto& [sql, message] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(QueryError(*d, sql), message);
        // Twice: nothing of the first attempt stays behind.
        EXPECT_EQ(QueryError(*d, sql), message);
    }
    EXPECT_EQ(dbfprovtest::Catalogue(*d).Tables.Count(), 0);
    // The error of the missing table is an SQLite error with SQLite's code.
    TDAQuery q;
    q.SetConnection(c.get());
    q.SQL().SetText("select * from nope");
    try {
        q.Open();
        ADD_FAILURE() << "no error";
    } catch (const ESQLiteError& e) {
        EXPECT_EQ(e.ErrorCode(), 1);
    }
}

TEST_F(DBFDirectCommandTest, BrokenTableNamedTwiceFailsEachTimeAndOthersStayUsable)
{
    Dir.Write("ruim.dbf", BrokenTable());
    auto c = Connect(Dir.Path());
    const std::string first = QueryError(*c, "select * from ruim a, ruim b");
    EXPECT_NE(first, "");
    EXPECT_NE(first.find("ruim"), std::string::npos) << first;
    EXPECT_EQ(QueryError(*c, "select * from ruim a, ruim b"), first);
    EXPECT_EQ(QueryError(*c, "select * from ruim"), first);
    EXPECT_FALSE(Item(*c, "ruim")->Opened);
    EXPECT_EQ(ReadRows(*c, "select * from latex").size(), 4u);
    EXPECT_EQ(QueryError(*c, "select * from latex l, ruim r"), first);
    EXPECT_EQ(ReadRows(*c, "select * from precos").size(), 4u);
}

TEST_F(DBFDirectCommandTest, TableCataloguedButInvisibleToSQLiteEndsInSQLitesError)
{
    auto c = Connect(Dir.Path());
    ASSERT_EQ(ReadRows(*c, "select * from latex").size(), 4u);
    // Take the declared table away behind the catalogue's back: the item stays opened.
    TSQLiteCommand drop;
    drop.SetConnection(dbfprovtest::DBF(*c).GetVirtualConnection());
    drop.SetSQL("DROP TABLE " + Item(*c, "latex")->Schema + ".LATEX");
    drop.Execute();
    ASSERT_TRUE(Item(*c, "latex")->Opened);
    EXPECT_EQ(QueryError(*c, "select * from latex"), "no such table: latex");
    EXPECT_EQ(QueryError(*c, "select * from precos p, latex l"), "no such table: latex");
}

// A table first opened inside a transaction is declared to SQLite inside it: ROLLBACK took the declaration back
// too, and every later statement of the connection got "no such table". The table stays usable, after a
// ROLLBACK and after a ROLLBACK TO a savepoint opened before it.
TEST_F(DBFDirectCommandTest, TableFirstOpenedInsideATransactionThatRollsBackStaysUsable)
{
    const struct {
        const char* Name;
        std::vector<const char*> Statements;
        std::size_t Rows; // the table's rows after them
    } cases[] = {
        {"rollback", {"begin", "insert into latex (id, codigo) values (5, 'RX 005')", "rollback"}, 4},
        {"rollback of a transaction that only read", {"begin", "select count(*) from latex", "rollback"}, 4},
        {"rollback to a savepoint before it",
         {"begin", "savepoint s", "insert into latex (id, codigo) values (5, 'RX 005')", "rollback to s", "commit"},
         4},
        {"rollback to a savepoint before it, then a write in the same transaction",
         {"begin", "savepoint s", "insert into latex (id, codigo) values (5, 'RX 005')", "rollback to s",
          "insert into latex (id, codigo) values (7, 'XX 007')", "commit"},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        dbftest::TempDir dir;
        ASSERT_TRUE(dbfprovtest::MakeTables(dir.Path(), "latex"));
        auto db = Connect(dir.Path());
        for (const char* s : c.Statements) EXPECT_EQ(ExecError(*db, s), "") << s;
        EXPECT_EQ(QueryError(*db, "select codigo from latex where id = 1"), "");
        EXPECT_EQ(ReadRows(*db, "select count(*) from latex"), std::vector<std::string>{std::to_string(c.Rows)});
        EXPECT_EQ(ExecError(*db, "insert into latex (id, codigo) values (6, 'NV 006')"), "");
        EXPECT_EQ(ReadRows(*db, "select codigo from latex where id = 6"), std::vector<std::string>{"NV 006"});
        db.reset();
        EXPECT_EQ(dbfprovtest::OracleRows(dir.Path() / "latex.dbf").size(), c.Rows + 1);
    }
    // Nor does a transaction that only reads a table it opens take the table's writer lock.
    dbftest::TempDir dir;
    ASSERT_TRUE(dbfprovtest::MakeTables(dir.Path(), "latex"));
    auto db = Connect(dir.Path());
    EXPECT_EQ(ExecError(*db, "begin"), "");
    EXPECT_EQ(ReadRows(*db, "select count(*) from latex"), std::vector<std::string>{"4"});
    EXPECT_FALSE(dbf::TDBFWriterLock::IsHeld(dir.Path() / "latex.dbf"));
    EXPECT_EQ(ExecError(*db, "commit"), "");
}

TEST_F(DBFDirectCommandTest, LaterStatementOfATextOpensItsTable)
{
    auto c = Connect(Dir.Path());
    EXPECT_EQ(ExecError(*c, "select 1; select * from latex; select * from precos"), "");
    EXPECT_TRUE(Item(*c, "latex")->Opened);
    EXPECT_TRUE(Item(*c, "precos")->Opened);
}

TEST_F(DBFDirectCommandTest, StatementsNeedingFieldNumbersFindTablesThroughTheCatalogue)
{
    auto c = Connect(Dir.Path());
    TDBFDirectCommand cmd;
    cmd.SetConnection(&dbfprovtest::DBF(*c));
    struct Case {
        std::string Sql;
        std::vector<std::string> Columns;
        int Kind;
        int ColumnIndex;
    };
    // latex: ID 0, GRUPO 1, LINHA 2, CODIGO 3, DESCRICAO 4, BASEAPELID 5, EMBALAGEM 6.
    const std::vector<Case> cases = {
        // A plain CREATE INDEX makes a tag that takes repeated keys; CREATE UNIQUE INDEX a unique one.
        {"CREATE INDEX ix ON latex (UPPER(descricao))", {"UPPER(descricao)"}, ckIndex, -1},
        {"CREATE INDEX ix ON latex (grupo, codigo)", {"grupo", "codigo"}, ckIndex, 3},
        {"create unique index ux on latex (codigo)", {"codigo"}, ckUnique, 3},
        {"ALTER TABLE latex ADD id2 INT PRIMARY KEY", {"id2"}, ckPrimaryKey, 7},
        {"ALTER TABLE latex ADD c2 C(5) UNIQUE", {"c2"}, ckUnique, 7},
        // An altered column keeps its own field number.
        {"ALTER TABLE latex ALTER codigo C(20) UNIQUE", {"codigo"}, ckUnique, 3},
        {"ALTER TABLE formlatex ADD n N(5) PRIMARY KEY", {"n"}, ckPrimaryKey, 3},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.Sql);
        cmd.SetSQL(tc.Sql);
        cmd.ParseDDL();
        std::vector<std::string> columns;
        for (const TColumnInfo& col : cmd.Members.Columns) columns.push_back(col.Name);
        EXPECT_EQ(columns, tc.Columns);
        ASSERT_FALSE(cmd.Members.Constraints.empty());
        const TConstraintInfo& k = cmd.Members.Constraints.back();
        EXPECT_EQ(k.Kind, tc.Kind);
        ASSERT_EQ(k.Columns.size(), 1u);
        EXPECT_EQ(k.Columns[0].ColumnIndex, tc.ColumnIndex);
    }
    cmd.SetSQL("ALTER TABLE latex ADD id2 INT PRIMARY KEY");
    cmd.ParseDDL();
    EXPECT_EQ(cmd.Members.Columns[0].DataType, "AUTOINC");
    cmd.SetSQL("CREATE INDEX ix ON nope (a)");
    EXPECT_THROW(cmd.ParseDDL(), Exception);
}

TEST_F(DBFDirectCommandTest, CreateTableAsSelectTakesColumnsFromTheQuery)
{
    auto c = Connect(Dir.Path());
    TDBFDirectCommand cmd;
    cmd.SetConnection(&dbfprovtest::DBF(*c));
    cmd.SetSQL("CREATE TABLE copia AS  SELECT id, codigo FROM latex ");
    cmd.ParseDDL();
    EXPECT_EQ(cmd.DDLKind, dkCreateTableAsSelect);
    EXPECT_EQ(cmd.TableName, "copia");
    EXPECT_EQ(cmd.SelectText, "SELECT id, codigo FROM latex");
    ASSERT_EQ(cmd.Members.Columns.size(), 2u);
    EXPECT_EQ(cmd.Members.Columns[0].Name, "ID");
    EXPECT_EQ(cmd.Members.Columns[1].Name, "CODIGO");
    EXPECT_EQ(cmd.Members.Columns[1].Length, 12);
}

} // namespace
