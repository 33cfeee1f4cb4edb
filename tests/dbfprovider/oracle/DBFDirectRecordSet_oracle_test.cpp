// The direct record set on tables written by python3-dbf and on real-world tables: rows are compared value by
// value with python3-dbfread's reading of the same files, also after a rollback and a commit.
#include "dbfprovider/DBFDirectRecordSet.h"

#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProviderTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dbfprovtest::Connect;
using dbfprovtest::OracleRows;
using dbfprovtest::ReadRows;
using Fields = std::vector<std::string>;

// A folder with the three source tables written by python3-dbf; the test fails when it cannot write them.
class DBFDirectRecordSetTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder with freshly written tables, so the writes in one
    // test never reach another. The ASSERT inside SetUp stops the test body from running when
    // python3-dbf fails.
    void SetUp() override
    {
        ASSERT_TRUE(dbfprovtest::MakeTables(Dir.Path())) << "python3-dbf could not write the tables";
    }
    dbftest::TempDir Dir;
};

TEST_F(DBFDirectRecordSetTest, ImportStatementsReadWhatAnIndependentReaderReads)
{
    auto c = Connect(Dir.Path());
    const auto latex = Dir.Path() / "latex.dbf";
    const auto precos = Dir.Path() / "precos.dbf";
    // Every expected row set comes from this independent reading. The size check keeps the cases
    // below from comparing against an empty list.
    const auto all = OracleRows(latex);
    ASSERT_EQ(all.size(), 4u) << "python3-dbfread gave no rows";
    struct Case {
        std::string Sql;
        std::vector<std::string> Expected;
    };
    // Each filtered case applies a predicate to the reader's fields that mirrors the statement's
    // WHERE clause. For example, `like 'BASE %'` becomes a prefix test (`rfind` at position 0
    // returns 0), and `ultpreco > 0` becomes `std::stod` of the field compared with 0.
    const std::vector<Case> cases = {
        {"select * from latex", all},
        {"select * from latex limit 1", {all.front()}},
        {"select * from latex where (grupo = '999')", OracleRows(latex, [](const Fields& f) { return f[1] == "999"; })},
        {"select * from latex where (grupo = '999') limit 1",
         {OracleRows(latex, [](const Fields& f) { return f[1] == "999"; }).front()}},
        {"select * from precos", OracleRows(precos)},
        {"select * from precos where (descricao like 'BASE %') and (ultpreco > 0)",
         OracleRows(precos, [](const Fields& f) { return f[1].rfind("BASE ", 0) == 0 && std::stod(f[3]) > 0; })},
        {"select * from precos where (descricao not like 'BASE %') and (ultpreco > 0)",
         OracleRows(precos, [](const Fields& f) { return f[1].rfind("BASE ", 0) != 0 && std::stod(f[3]) > 0; })},
        {"select * from formlatex", OracleRows(Dir.Path() / "formlatex.dbf")},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.Sql);
        // A case whose filter matches nothing would pass trivially, so every expected set must
        // hold rows.
        EXPECT_FALSE(tc.Expected.empty());
        EXPECT_EQ(ReadRows(*c, tc.Sql), tc.Expected);
    }
}

// Runs a statement that returns no rows on its own query bound to the given connection.
void Exec(TDAConnection& c, const std::string& sql)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText(sql);
    q.Execute();
}

TEST_F(DBFDirectRecordSetTest, RollbackRestoresTheTableFilesAndCommitKeepsTheChanges)
{
    const auto precos = Dir.Path() / "precos.dbf";
    // The raw bytes are taken before any connection has touched the file, so the rollback can be
    // checked byte for byte.
    const std::string original = dbftest::ReadFile(precos);
    const auto before = ReadRows(*Connect(Dir.Path()), "select * from precos");
    ASSERT_EQ(before.size(), 4u);
    {
        auto c = Connect(Dir.Path());
        TDATransaction t;
        t.SetDefaultConnection(c.get());
        t.StartTransaction();
        Exec(*c, "update precos set ultpreco = 99.5 where produto = 'AZ'");
        Exec(*c, "insert into precos (produto, descricao) values ('NV', 'NOVO')");
        Exec(*c, "delete from precos where produto = 'P1'");
        // Inside the transaction, one insert and one delete leave the count at 4.
        EXPECT_EQ(ReadRows(*c, "select * from precos").size(), 4u);
        t.Rollback();
        EXPECT_EQ(ReadRows(*c, "select * from precos"), before);
    }
    // The table file is back byte for byte, the appended record gone.
    EXPECT_EQ(dbftest::ReadFile(precos), original);
    // After the rollback, no journal file is left beside the table.
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "precos.dbf-journal"));
    EXPECT_EQ(OracleRows(precos), before);

    auto c = Connect(Dir.Path());
    TDATransaction t;
    t.SetDefaultConnection(c.get());
    t.StartTransaction();
    // The same delete, committed, drops the table from 4 rows to 3 both through SQL and for the
    // independent reader.
    Exec(*c, "delete from precos where produto = 'P1'");
    t.Commit();
    EXPECT_EQ(ReadRows(*c, "select * from precos").size(), 3u);
    EXPECT_EQ(OracleRows(precos).size(), 3u);
}

} // namespace

namespace {

// Real-world dBase III tables of the shared fixtures, read through SQL, against python3-dbfread.
TEST(DBFDirectRecordSetFixtures, RealTablesReadWhatAnIndependentReaderReads)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures not found at " << dbftest::SharedFixtures();
    const std::filesystem::path root = dbftest::SharedFixtures();
    dbftest::TempDir dir;
    const std::vector<std::string> tables = {"dbfread/people.dbf",     "dbd-xbase/rooms.dbf",
                                             "dbd-xbase/ndx-char.dbf", "dbd-xbase/ndx-date.dbf",
                                             "dbd-xbase/ndx-num.dbf",  "infused-dbf/dbase_03.dbf"};
    // The fixtures are copied into a temporary folder, so the shared originals are never opened by
    // the provider. Only the file name is kept, so tables from different fixture folders land side
    // by side.
    for (const std::string& t : tables)
        std::filesystem::copy_file(root / "dbf-real" / t, dir.Path() / std::filesystem::path(t).filename());
    auto c = dbfprovtest::Connect(dir.Path());
    for (const std::string& t : tables) {
        SCOPED_TRACE(t);
        const std::filesystem::path file = dir.Path() / std::filesystem::path(t).filename();
        const auto expected = dbfprovtest::OracleRows(file);
        // The stem is quoted because names such as ndx-char contain a hyphen.
        EXPECT_EQ(ReadRows(*c, "select * from \"" + file.stem().string() + "\""), expected);
    }
}

} // namespace
