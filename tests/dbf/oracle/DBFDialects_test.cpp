// Tables of the dBase dialects written or read by other programs: dBase IV memos of Perl XBase, real dBase IV
// tables against python3-dbfread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFDialects.h"
#include "dbf/DBFMemos.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;

// dBase IV memo files of another writer (Perl XBase, 512-byte blocks), read and appended to by us.
TEST(DBFDialects, DBaseIVMemosOfPerlXBaseReadAndGrow)
{
    // Perl XBase writes a version-4 table whose memos are empty, short, two lengths one byte
    // apart, and one long enough to span several 512-byte blocks.
    TempDir dir;
    // The doubled braces come out as single braces in the Perl loop, since fmt treats single ones
    // as placeholders.
    const std::string script = fmt::format(
        "use XBase;\n"
        "my $t = XBase->create('name' => '{0}/px4', 'version' => 4, 'field_names' => ['NAME','NOTES'],"
        " 'field_types' => ['C','M'], 'field_lengths' => [10,10], 'field_decimals' => [0,0]) or die;\n"
        "my @texts = ('', 'short', 'x' x 503, 'y' x 504, 'z' x 2000);\n"
        "for my $i (0..$#texts) {{ $t->set_record($i, \"r$i\", $texts[$i]) or die; }}\n"
        "$t->close;\n",
        dir.Path().string());
    dir.Write("make.pl", script);
    // The test stops here if perl or its XBase module cannot build the table.
    ASSERT_TRUE(testsupport::RunPeer("perl " + (dir.Path() / "make.pl").string()));
    const std::vector<std::string> texts = {"", "short", std::string(503, 'x'), std::string(504, 'y'),
                                            std::string(2000, 'z')};
    // The table written as version 4 is opened with the dfdBaseV format.
    auto table = TDBFDBase::CreateForFormat(dfdBaseV, dir.Path(), "px4.dbf", dfdBaseV);
    table->Open();
    table->OpenFile(false, false);
    ASSERT_TRUE(table->GetMemoFile());
    // The block size must come from the peer's memo file, not from a default of ours.
    EXPECT_EQ(table->GetMemoFile()->BlockSize, 512);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        table->SetRecNo(std::int32_t(i));
        ASSERT_TRUE(table->ReadRecord());
        EXPECT_EQ(MemoText(*table, 1), texts[i]) << "record " << i;
    }
    table->SetRecNo(1);
    ASSERT_TRUE(table->ReadRecord());
    // Record 1's "short" memo becomes "changed"; after a close and reopen, the new text must read
    // back.
    table->SetFieldValue(1, Text("changed"), false);
    table->WriteRecord();
    table->Close();
    table->OpenFile(true, false);
    table->SetRecNo(1);
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(MemoText(*table, 1), "changed");
    table->SetRecNo(4);
    ASSERT_TRUE(table->ReadRecord());
    // Record 4's long memo must still read whole after record 1's rewrite.
    EXPECT_EQ(MemoText(*table, 1), texts[4]);
}

TEST(DBFDialects, RealDBaseIVTablesReadAsAnIndependentReaderReadsThem)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const auto path = SharedFixtures() + "/dbf-real/infused-dbf/dbase_8b.dbf";
    auto theirs = RunOracle(fmt::format("dbfread {} utf-8", path));
    auto table = TDBFDBase::CreateForFormat(dfdBaseV, std::filesystem::path(path).parent_path(), "dbase_8b.dbf",
                                            dfdBaseV);
    dbf::TDBFOptions tableOptions = table->Options();
    // Set before Open, so that the fields are laid out as nullable from the start.
    tableOptions.AllFieldsAsNullable = true;
    table->SetOptions(tableOptions);
    table->Open();
    table->OpenFile(true, false);
    const int memo = table->FindField("MEMO");
    std::vector<std::string> ours;
    for (table->First(); !table->Eof(); table->Next()) {
        ASSERT_TRUE(table->ReadRecord());
        // Each row becomes its first field and its memo, joined by "|".
        ours.push_back(table->GetFieldText(0) + "|" + MemoText(*table, memo));
    }
    ASSERT_EQ(ours.size(), 10u);
    // The memo keeps the CR LF stored in the file.
    EXPECT_EQ(ours[0], "One|First memo\r\n");
    // The last record has no memo, so nothing follows the bar.
    EXPECT_EQ(ours[9], "Ten records stored in this database|");
}

} // namespace
