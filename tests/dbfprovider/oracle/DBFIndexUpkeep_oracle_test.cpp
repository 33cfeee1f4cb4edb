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
//   UpdatesMoveTheKeysOfTheFieldsTheyChange  UPDATEs that assign neither tag's field, a tag's field to the value it
//        holds, and a tag's field to new values (both tags), some of them inside BEGIN..ROLLBACK, which leaves the
//        table and index files as they were: every tag walks in order and the table's own searches find the rows.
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

TEST_P(IndexUpkeep, UpdatesMoveTheKeysOfTheFieldsTheyChange)
{
    constexpr int Rows = 900;
    auto c = Open();
    Create(*c);
    {
        TDATransaction t;
        t.SetDefaultConnection(c.get());
        t.StartTransaction();
        for (int id = 1; id <= Rows; ++id) Exec(*c, Insert(id));
        t.Commit();
    }
    // (statement, rows it changes, the count of each group after it): the first two change no key.
    struct TStep {
        const char* Sql;
        std::int64_t Changed;
        std::int64_t Tint, Base, Ltx;
    };
    const TStep steps[] = {
        {"update t set NAME = 'RENAMED' where ID % 10 = 0", 90, 300, 300, 300},
        {"update t set GRUPO = GRUPO, NAME = 'AGAIN' where ID % 7 = 0", 128, 300, 300, 300},
        {"update t set GRUPO = 'LTX' where ID % 3 = 0 and ID % 5 = 0", 60, 240, 300, 360},
        {"update t set ID = ID + 100000 where ID % 4 = 1", 225, 240, 300, 360},
        {"update t set GRUPO = 'BASE', ID = ID + 200000 where ID % 11 = 2", 81, 218, 354, 328},
    };
    const auto counts = [&] {
        return std::vector<std::int64_t>{Count(*c, "GRUPO = 'TINT'"), Count(*c, "GRUPO = 'BASE'"),
                                         Count(*c, "GRUPO = 'LTX'")};
    };
    const auto files = [&] {
        return std::vector<std::string>{ReadBytes(FileOf(".dbf")), ReadBytes(FileOf(GetParam().IndexExt))};
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Sql);
        // Undone first: the files go back to their bytes, and the searches to the rows before it.
        const auto before = files();
        const auto countsBefore = counts();
        Exec(*c, "begin");
        EXPECT_EQ(Exec(*c, step.Sql), step.Changed);
        Exec(*c, "rollback");
        EXPECT_EQ(counts(), countsBefore);
        EXPECT_TRUE(files() == before) << "the rollback left other bytes";
        // Then kept.
        EXPECT_EQ(Exec(*c, step.Sql), step.Changed);
        // The searches go through the tags (IndexOnReading=ikLocal).
        EXPECT_EQ(counts(), (std::vector<std::int64_t>{step.Tint, step.Base, step.Ltx}));
    }
    EXPECT_EQ(Count(*c, "ID = 100001"), 1);
    EXPECT_EQ(Count(*c, "ID = 1"), 0);
    c.reset();
    CheckTags(std::size_t(Rows));
}

INSTANTIATE_TEST_SUITE_P(Formats, IndexUpkeep, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
