// FoxPro-family tables against other programs: real tables of other writers and the shared Visual FoxPro
// fixture against python3-dbfread and its writer's dump, tables python3-dbf wrote, and tables we create read
// by python3-dbfread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/rtl/DateTime.h"
#include "tests/dbf/DBFFoxProSupport.h"

namespace {

using namespace dbftest;

// --- Independent files

TEST(DBFVisualFoxProRealFiles, SharedFixtureMatchesItsWritersDump)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const std::string base = SharedFixtures() + "/harbour/vfp";
    // Read as Visual FoxPro with the Western European DOS code page.
    auto table = OpenFox(base + ".dbf", dfVisualFoxPro, dpWesternEuropeanDOS);
    Describe(*table);
    // MNULL keeps its null bit set over real memo references (its writer never clears it); a 4-byte memo
    // reference is empty by its block number alone, so that field is compared apart below.
    auto theirs = RunFoxOracle("jsonl " + base + ".jsonl --skip MNULL");
    // MNULL is left out of our dump, just as --skip leaves it out of the oracle's.
    ExpectSameLines(DumpFox(*table, {"MNULL"}), theirs, "vfp");
    int mnull = table->FindField("MNULL"), withMemo = 0;
    ASSERT_GE(mnull, 0);
    // Every record has MNULL's null bit set, yet only records whose memo block number is zero read
    // as null; exactly 136 records have a real reference.
    for (table->First(); !table->Eof(); table->Next()) {
        ASSERT_TRUE(table->ReadRecord());
        // The reference form of dynamic_cast throws std::bad_cast if the table is not a Visual
        // FoxPro one.
        EXPECT_TRUE(dynamic_cast<TDBFVisualFoxPro&>(*table).IsNullBitSet(mnull));
        if (!table->IsFieldNull(mnull)) ++withMemo;
    }
    EXPECT_EQ(withMemo, 136);
}

TEST(DBFVisualFoxProRealFiles, OtherWritersTablesMatchAnIndependentReader)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    // For each fixture, the format and code page our reader uses, and the encoding name passed to
    // dbfread; the two must describe the same characters.
    const struct {
        const char* Path;
        TDBFFormat Format;
        TDBFCodePage CodePage;
        const char* Encoding;
    } tables[] = {
        {"dbf-real/infused-dbf/dbase_30.dbf", dfVisualFoxPro, dpDefault, "cp1252"},
        {"dbf-real/infused-dbf/dbase_31.dbf", dfVisualFoxPro, dpDefault, "cp1252"},
        {"dbf-real/infused-dbf/dbase_32.dbf", dfVisualFoxPro, dpDefault, "cp1252"},
        {"dbf-real/infused-dbf/dbase_f5.dbf", dfFoxPro2, dpWesternEuropeanDOS, "cp850"},
        {"dbf-real/infused-dbf/foxprodb/calls.dbf", dfVisualFoxPro, dpDefault, "cp1252"},
        {"dbf-real/infused-dbf/foxprodb/contacts.dbf", dfVisualFoxPro, dpDefault, "cp1252"},
        {"dbf-real/infused-dbf/foxprodb/setup.dbf", dfVisualFoxPro, dpDefault, "cp1252"},
        {"dbf-real/dbfread/memotest.dbf", dfVisualFoxPro, dpDefault, "cp1252"},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.Path);
        const std::string path = SharedFixtures() + "/" + t.Path;
        auto table = OpenFox(path, t.Format, t.CodePage);
        Describe(*table);
        // One dump per fixture is compared with dbfread's output for the same file.
        ExpectSameLines(DumpFox(*table), RunFoxOracle(fmt::format("dbfread {} {}", path, t.Encoding)), t.Path);
    }
}

TEST(DBFVisualFoxProRealFiles, Python3DbfTablesReadAndOurWritesReadBack)
{
    TempDir dir;
    const auto path = dir.Path() / "peer.dbf";
    // The peer script writes the three rows of peer.dbf with python3-dbf.
    ASSERT_TRUE(testsupport::RunPeer(fmt::format("/usr/bin/python3 {}/tests/dbf/fox_oracle.py write {}",
                                                 PROJECT_SOURCE_DIR, path.string())));
    {
        // The inner scope closes this handle before the table is reopened below, so the later
        // reads come from the file.
        auto table = OpenFox(path, dfVisualFoxPro, dpDefault, true);
        Describe(*table);
        ExpectSameLines(DumpFox(*table), RunFoxOracle("dbfread " + path.string() + " cp1252"), "python3-dbf table");
        // A date-time value passed as a variant of kind vkDouble.
        TVirtualValue stamp;
        stamp.ValueKind = vkDouble;
        stamp.Value = rtl::Variant::FromDateTime(rtl::EncodeDateTime(1987, 6, 5, 4, 3, 2, 0));
        // Ten values, one per column, including a date given as text and a null in the last
        // column.
        Append(*table, {Text("ção"), Real(-12.25), Int(-77), Real(0.1), Real(-9.0001), stamp, Text("2024-02-29"),
                        Bool(true), Text("nova memória"), Null()});
        // A row that is null in every column.
        Append(*table, {Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null()});
    }
    auto table = OpenFox(path);
    Describe(*table);
    auto theirs = RunFoxOracle("dbfread " + path.string() + " cp1252");
    auto ours = DumpFox(*table);
    ASSERT_EQ(ours.size(), 5u);
    ASSERT_EQ(theirs.size(), 5u);
    // The text date 2024-02-29 comes back as 20240229; the null in the last column shows as \N.
    EXPECT_EQ(ours[3], " |ção|-12.25|-77|0.1|-9.0001|1987-06-05 04:03:02.000|20240229|T|nova memória|\\N");
    // The first four lines agree with the independent reader; the all-null row is checked apart.
    ExpectSameLines({ours.begin(), ours.begin() + 4}, {theirs.begin(), theirs.begin() + 4}, "after our appends");
    // Our nulls carry their null bits, which python3-dbfread does not read: it sees a blank name and zeros.
    EXPECT_EQ(ours[4], " |\\N|0|0|0|\\N|\\N|\\N|\\N|\\N|\\N");
    EXPECT_EQ(theirs[4], " ||0|0|0|0|\\N|\\N|\\N|\\N|\\N");
}

TEST(DBFVisualFoxProCreate, NewTableTakesRowsThatIndependentReadersRead)
{
    TempDir dir;
    {
        auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "t", dfVisualFoxPro);
        dbf::TDBFOptions tableOptions = table->Options();
        // The code page is set before CreateTable, so the new table is created with it.
        tableOptions.CodePage = dpWindowsANSILatin1;
        table->SetOptions(tableOptions);
        table->CreateTable(dir.Path(), "t",
                           Columns({{"id", "AUTOINC", -1, false},
                                    {"name", "CHAR", 10, false},
                                    {"amt", "DOUBLE", -1, false},
                                    {"price", "CURRENCY", -1, false},
                                    {"at", "DATETIME", -1, false},
                                    {"notes", "MEMO", -1, false},
                                    {"qty", "INTEGER", -1, true}}));
        TVirtualValues first = {Null(),           Text("José"), Real(-0.5), Real(12.3456), Text("2021-03-04 05:06:07"),
                                Text("uma nota"), Int(42)};
        // id is null in both rows, yet our dump shows 1 and 2: the AUTOINC column numbers the rows
        // in append order.
        TVirtualValues second = {Null(), Null(), Null(), Null(), Null(), Null(), Int(-1)};
        table->AppendRecord(first);
        table->AppendRecord(second);
    }
    const auto path = dir.Path() / "t.dbf";
    auto table = OpenFox(path, dfVisualFoxPro, dpWindowsANSILatin1);
    auto ours = DumpFox(*table);
    EXPECT_EQ(ours, (std::vector<std::string>{" |1|José|-0.5|12.3456|2021-03-04 05:06:07.000|uma nota|42",
                                              " |2|\\N|\\N|\\N|\\N|\\N|-1"}));
    auto theirs = RunFoxOracle("dbfread " + path.string() + " cp1252");
    // Both rows are seen by dbfread too; only the second differs, since it reads no null flags.
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[0], ours[0]);
    // python3-dbfread reads no null flags: it sees the blank and zero fill of the null fields.
    EXPECT_EQ(theirs[1], " |2||0|0|\\N|\\N|-1");
}

} // namespace
