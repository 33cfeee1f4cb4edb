// Pack, zap and reindex of whole tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFPackSupport.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFMemos.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using namespace dbftest;

// Each row pairs a format with its memo file extension, the block where a new memo file puts its
// first memo, and its block size. A memo file with no memos is FirstBlock * BlockSize bytes, as
// the zap test checks: for FoxPro 2, 8 * 64 = 512 bytes.
struct Dialect {
    TDBFFormat Format;
    const char* MemoExt;
    std::size_t FirstBlock; // where a new memo file puts its first memo
    std::size_t BlockSize;
};

const Dialect kDialects[] = {{dfdBaseIII, ".dbt", 1, 512}, {dfdBaseV, ".dbt", 1, 1024}, {dfFoxPro2, ".fpt", 8, 64}};

TEST(DBFPack, RecordsAndMemosOfLiveRecordsRemainInOrder)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(DBFFormatName(d.Format));
        TempDir dir;
        auto t = FiveRecords(d.Format, dir.Path());
        const std::string before = ReadFile(dir.Path() / "p.dbf");
        const auto memoBefore = std::filesystem::file_size(dir.Path() / (std::string("p") + d.MemoExt));
        t->Pack(false, false);
        EXPECT_FALSE(t->IsOpen()); // the memo pack closes the table
        const std::string after = ReadFile(dir.Path() / "p.dbf");
        // The record count at byte 4 is little-endian: five records less the two deleted ones
        // leave 3.
        EXPECT_EQ(ReadLE32((const unsigned char*)&after[4]), 3u);
        EXPECT_EQ(after.substr(1, 3), before.substr(1, 3)); // the date is kept
        const std::size_t header = ReadLE16((const unsigned char*)&after[8]);
        const std::size_t length = ReadLE16((const unsigned char*)&after[10]);
        // The file is the header, three records of the header's record length, and one end-of-file
        // byte, 0x1A.
        EXPECT_EQ(after.size(), header + 3 * length + 1);
        EXPECT_EQ(after.back(), '\x1A');
        // The memos of deleted records and the replaced first memo of record 1 are no longer
        // copied, so the memo file shrinks.
        EXPECT_LT(std::filesystem::file_size(dir.Path() / (std::string("p") + d.MemoExt)), memoBefore);
        EXPECT_EQ(LeftWorkFiles(dir.Path()), "");

        auto again = TDBFDBase::CreateForFormat(d.Format, dir.Path(), "p.dbf", d.Format);
        again->Open();
        EXPECT_EQ(Rows(*again),
                  (std::vector<std::string>{" r1|memo é 1, second version", " r3|memo é 3", " r5|memo é 5"}));
        // The first live memo starts the new file; its text keeps the table's code page.
        again->First();
        ASSERT_TRUE(again->ReadRecord());
        // Byte 0 of a record is the deletion mark and bytes 1 to 8 hold NAME, so the 10 bytes of
        // NOTES start at offset 9 and hold the block number as text.
        const std::string ref(reinterpret_cast<const char*>(again->GetRecordBuffer().data()) + 9, 10);
        EXPECT_EQ(std::stoul(ref), d.FirstBlock) << ref;
        const std::string memo = ReadFile(dir.Path() / (std::string("p") + d.MemoExt));
        // With the Latin-1 code page, é is stored as the single byte 0xE9.
        EXPECT_NE(memo.find("memo \xE9 1, second version"), std::string::npos);
        EXPECT_EQ(memo.size() % d.BlockSize, 0u);
    }
}

TEST(DBFPack, AFailingMemoPackLeavesTableAndMemoFileAsTheyWere)
{
    TempDir dir;
    auto t = FiveRecords(dfdBaseIII, dir.Path());
    // Record 5 refers to a block far behind the end of the memo file.
    t->SetRecNo(4);
    ASSERT_TRUE(t->ReadRecord());
    // Field 1 is NOTES, and record 5 is number 4 because numbering starts at zero.
    t->PutMemoBlockNo(1, 999, 0);
    t->WriteRecord();
    t->Close();
    const std::string table = ReadFile(dir.Path() / "p.dbf");
    const std::string memo = ReadFile(dir.Path() / "p.dbt");
    // The pack must throw, and then both files must match the bytes read before, with no work
    // files left behind.
    EXPECT_THROW(t->Pack(true, false), Exception);
    EXPECT_EQ(ReadFile(dir.Path() / "p.dbf"), table);
    EXPECT_EQ(ReadFile(dir.Path() / "p.dbt"), memo);
    EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
}

TEST(DBFZap, LeavesTheHeaderAndAnEmptyMemoFile)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(DBFFormatName(d.Format));
        TempDir dir;
        auto t = FiveRecords(d.Format, dir.Path());
        t->Zap();
        EXPECT_TRUE(t->IsOpen());
        EXPECT_EQ(t->GetRecordCount(), 0);
        TVirtualValues row{Text("new"), Text("fresh memo")};
        t->AppendRecord(row);
        t->SetRecNo(0);
        ASSERT_TRUE(t->ReadRecord());
        EXPECT_EQ(MemoText(*t, 1), "fresh memo");
        t->Zap();
        t->Close();
        const std::string bytes = ReadFile(dir.Path() / "p.dbf");
        const std::size_t header = ReadLE16((const unsigned char*)&bytes[8]);
        EXPECT_EQ(bytes.size(), header + 1);
        EXPECT_EQ(bytes.back(), '\x1A');
        EXPECT_EQ(ReadLE32((const unsigned char*)&bytes[4]), 0u);
        const auto memoSize = std::filesystem::file_size(dir.Path() / (std::string("p") + d.MemoExt));
        // After a zap the memo file holds only the blocks before the first memo, even after a memo
        // was written and zapped again.
        EXPECT_EQ(memoSize, d.FirstBlock * d.BlockSize);
    }
}

TEST(DBFReindex, WithoutAnIndexNothingChanges)
{
    TempDir dir;
    auto t = FiveRecords(dfdBaseIII, dir.Path());
    t->Close();
    const std::string before = ReadFile(dir.Path() / "p.dbf");
    // The table is closed here, so Reindex works on the closed table, and with no index the .dbf
    // bytes stay the same.
    t->Reindex();
    t->Close();
    EXPECT_EQ(ReadFile(dir.Path() / "p.dbf"), before);
}

} // namespace
