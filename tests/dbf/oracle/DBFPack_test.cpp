// Packs read back by python3-dbfread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/dbf/DBFPackSupport.h"

namespace {

using namespace dbftest;

TEST(DBFPack, MemoOnlyAndRecordsOnly)
{
    TempDir dir;
    {
        auto t = FiveRecords(dfdBaseIII, dir.Path());
        t->Pack(true, false);
        auto rows = Rows(*t);
        // Deleted records stay; their memo references are blanked rather than left pointing elsewhere.
        EXPECT_EQ(rows, (std::vector<std::string>{" r1|memo é 1, second version", "*r2|<null>", " r3|memo é 3",
                                                  "*r4|<null>", " r5|memo é 5"}));
    }
    TempDir dir2;
    auto t = FiveRecords(dfdBaseIII, dir2.Path());
    const std::string memo = ReadFile(dir2.Path() / "p.dbt");
    t->Pack(false, true);
    EXPECT_TRUE(t->IsOpen());
    EXPECT_EQ(ReadFile(dir2.Path() / "p.dbt"), memo);
    EXPECT_EQ(Rows(*t), (std::vector<std::string>{" r1|memo é 1, second version", " r3|memo é 3", " r5|memo é 5"}));
    // The packed table takes new rows behind the kept ones.
    TVirtualValues row{Text("r6"), Text("six")};
    t->AppendRecord(row);
    EXPECT_EQ(t->GetRecordCount(), 4);
    t->Close();
    auto lines = RunOracle(fmt::format("dbfread {} cp1252", (dir2.Path() / "p.dbf").string()));
    EXPECT_EQ(lines, (std::vector<std::string>{" |r1", " |r3", " |r5", " |r6"}));
}

} // namespace
