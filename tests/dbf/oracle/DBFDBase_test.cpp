// Real-world tables of other programs read as python3-dbfread reads them and as their writers dumped them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;

// Each fixture table is opened with its own code page, and its dump must match, line by line, what
// dbfread prints when decoding with the table's encoding.
TEST(DBFDBaseRealFiles, ValuesMatchAnIndependentReader)
{
    // The shared fixtures live outside the repository, so the test is skipped when they are
    // absent.
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    for (const auto& t : RealTables) {
        SCOPED_TRACE(t.Path);
        auto path = SharedFixtures() + "/" + t.Path;
        auto table = OpenTable(path, t.CodePage);
        auto theirs = RunOracle(fmt::format("dbfread {} {}", path, t.Encoding));
        ExpectSameLines(DumpTable(*table), theirs, t.Path);
    }
}

TEST(DBFDBaseRealFiles, ValuesMatchTheWritersOwnDumps)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    for (const char* name : {"big", "clip_dbt"}) {
        SCOPED_TRACE(name);
        auto base = SharedFixtures() + "/harbour/" + name;
        auto table = OpenTable(base + ".dbf", dpWesternEuropeanDOS, false);
        // The dump of "big" is stored gzip-compressed; the other dump is plain JSON lines.
        auto dump = std::string(name) == "big" ? base + ".jsonl.gz" : base + ".jsonl";
        auto theirs = RunOracle("jsonl " + dump);
        // The table name labels any mismatching line.
        ExpectSameLines(DumpTable(*table), theirs, name);
    }
}

} // namespace
