// Keys kept by inserts on tables the engine made, checked by readers no one here wrote: every tag of the
// production index walked by Perl XBase's index_dump against the order computed from the records python3-dbfread
// reads. The table has a tag whose keys repeat (three values, as a product group column) and a unique tag, the
// first one of the two to take a row's key, so that a row refused by the unique tag has already changed the
// other tag's pages.
//
//   FailedStatementsInsideATransaction  a transaction inserts rows, statements failing among them (one row, and
//        the second row of two), then COMMIT: every tag holds exactly the rows of the statements that succeeded.
//   WritersTakeTurns  this process, its connection open throughout, and a helper process append to the table in
//        turn, each in transactions of its own: the pages this process read before the helper's turn have changed
//        under it, and every tag still walks in order.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/dbfprovider/oracle/OracleHarness.h"

namespace {

using namespace dbforacle;

struct TUpkeepCase {
    const char* Name;
    const char* Format; // the connection's DBFFormat
    const char* IndexExt;
};

const TUpkeepCase kCases[] = {{"MDX", "dfdBaseIV", ".mdx"}, {"CDX", "dfFoxPro2", ".cdx"}};

const char* const kGroups[] = {"TINT", "BASE", "LTX"};

class IndexUpkeep : public ::testing::TestWithParam<TUpkeepCase> {
protected:
    // Reads search the table's own tags (IndexOnReading=ikLocal).
    std::unique_ptr<TDAConnection> Open()
    {
        return Connect(Folder.Path(), fmt::format("DBFFormat={};IndexOnReading=ikLocal", GetParam().Format));
    }
    static std::int64_t Count(TDAConnection& c, const std::string& Where)
    {
        TDAQuery q;
        q.SetConnection(&c);
        q.SQL().SetText("select count(*) as n from t where " + Where);
        q.Open();
        return q.FieldByName("n").AsInteger();
    }
    void Create(TDAConnection& c)
    {
        Exec(c, "CREATE TABLE t (ID NUMERIC(9), GRUPO CHAR(6), NAME CHAR(20))");
        Exec(c, "CREATE INDEX tgrupo ON t (GRUPO)");
        Exec(c, "CREATE UNIQUE INDEX tid ON t (ID)");
    }
    static std::string Row(int Id) { return fmt::format("({0}, '{1}', 'ROW {0}')", Id, kGroups[Id % 3]); }
    static std::string Insert(int Id) { return "insert into t (ID, GRUPO, NAME) values " + Row(Id); }
    fs::path FileOf(const std::string& Ext) const
    {
        for (const auto& e : fs::directory_iterator(Folder.Path()))
            if (Lower(e.path().extension().string()) == Ext) return e.path();
        ADD_FAILURE() << "no " << Ext << " file in " << Folder.Path();
        return {};
    }
    // Every tag walked by index_dump in the order the records give; the table holds Rows rows.
    void CheckTags(std::size_t Rows)
    {
        const fs::path dbf = FileOf(".dbf"), index = FileOf(GetParam().IndexExt);
        const TFixtureTable table{
            GetParam().Name, "", dbf.stem().string(), index.extension().string(), "cp1252", 1252, "", "bytes"};
        EXPECT_EQ(ReadWithDbfread(dbf, table.Codec).Records.size(), Rows);
        const auto tags = ExpectedWalks(dbf, index, table);
        ASSERT_EQ(tags.size(), 2u);
        for (const auto& tag : tags) {
            if (!tag.Def.Unique) {
                EXPECT_EQ(tag.Entries.size(), Rows) << tag.Def.Name;
            }
            EXPECT_TRUE(SameWalk(tag, RecNosOnly(IndexDumpWalk(index, tag.Def)), false));
        }
    }
    TTempFolder Folder;
};

TEST_P(IndexUpkeep, FailedStatementsInsideATransaction)
{
    auto c = Open();
    Create(*c);
    int rows = 0;
    {
        TDATransaction t;
        t.SetDefaultConnection(c.get());
        t.StartTransaction();
        for (int id = 1; id <= 1500; ++id) {
            Exec(*c, Insert(id));
            ++rows;
            if (id % 97 == 0) {
                EXPECT_NE(ErrorOf(*c, Insert(id / 2)), "") << "a second row of ID " << id / 2;
                EXPECT_NE(ErrorOf(*c, fmt::format("insert into t (ID, GRUPO, NAME) values {}, {}", Row(100000 + id),
                                                  Row(id - 1))),
                          "")
                    << "a row of ID " << id - 1 << " after a new one";
            }
        }
        t.Commit();
    }
    c.reset();
    CheckTags(std::size_t(rows));
}

TEST_P(IndexUpkeep, WritersTakeTurns)
{
    auto c = Open();
    Create(*c);
    const std::string dbfName = FileOf(".dbf").filename().string();
    int rows = 0, tint = 0; // rows of group TINT (ID a multiple of 3)
    for (int turn = 0; turn < 3; ++turn) {
        for (int n = 0; n < 800; ++n) tint += (turn * 10000 + n) % 3 == 0;
        {
            TDATransaction t;
            t.SetDefaultConnection(c.get());
            t.StartTransaction();
            for (int n = 0; n < 400; ++n, ++rows) Exec(*c, Insert(turn * 10000 + 2 * n));
            t.Commit();
        }
        std::string command = fmt::format("{} {} {} sql !begin", SESSION_HELPER, ShellQuote(Folder.Path().string()),
                                          ShellQuote(dbfName));
        for (int n = 0; n < 400; ++n, ++rows) command += " " + ShellQuote(Insert(turn * 10000 + 2 * n + 1));
        command += " !commit";
        const TToolRun run = RunTool(command);
        ASSERT_EQ(run.Status, 0) << run.Err;
        ASSERT_EQ(run.Out, "done\n") << run.Err;
        // This process reads through the tags the helper changed, outside any write of its own.
        EXPECT_EQ(Count(*c, fmt::format("ID = {}", turn * 10000 + 799)), 1) << "turn " << turn;
        EXPECT_EQ(Count(*c, "GRUPO = 'TINT'"), tint) << "turn " << turn;
    }
    // A last row of this process after the helper's last turn, into pages the helper split.
    Exec(*c, Insert(99999));
    ++rows;
    c.reset();
    CheckTags(std::size_t(rows));
}

INSTANTIATE_TEST_SUITE_P(Formats, IndexUpkeep, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
