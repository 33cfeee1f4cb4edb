// Adding and dropping a column: the rewritten header and records byte by byte, memo marks and files, the
// table's state afterwards, and failures that leave the file as it was.
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFFoxPro.h"
#include "dbf/DBFHiPerSix.h"
#include "dbf/DBFTestSupport.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using namespace dbftest;

TEST(DBFAddColumn, MemoColumnGetsTheDialectsMarkFileAndFiller)
{
    const struct {
        TDBFFormat Format;
        unsigned char Version;
        int Length;
        std::string Filler;
        int VersionAfter, FlagsAfter;
        const char* MemoExt;
    } cases[] = {
        {dfVisualFoxPro, 0x30, 4, std::string(4, '\0'), 0x30, 0x02, ".FPT"},
        {dfHiPerSix, 0x03, 10, std::string("\x24\x20", 2) + std::string(8, '\0'), 0x8B, 0x00, ".SMT"},
        {dfdBaseIII, 0x03, 10, std::string(10, ' '), 0x83, 0x00, ".DBT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(DBFFormatName(c.Format));
        TempDir dir;
        TableDefinition definition;
        definition.Version = c.Version;
        definition.Fields = {{"A", 'C', 2}};
        definition.Records = {" ab", " cd"};
        std::string file = TableBytes(definition);
        if (c.Format == dfVisualFoxPro) { // the backlink area behind the terminator
            file.insert(32 + 32 + 1, std::string(263, '\0'));
            WriteLE16(reinterpret_cast<unsigned char*>(&file[8]), 32 + 32 + 1 + 263);
        }
        auto path = dir.Write("m.dbf", file);
        auto table = OpenForWriting(c.Format, path);
        table->AddColumn(OneColumn("NOTES", "MEMO", c.Length));
        ASSERT_TRUE(table->GetMemoFile());
        EXPECT_TRUE(std::filesystem::exists(dir.Path() / (std::string("m") + c.MemoExt)));
        const int header = table->HeaderLength();
        // Every old record reads an empty memo.
        for (table->First(); !table->Eof(); table->Next()) {
            ASSERT_TRUE(table->ReadRecord());
            EXPECT_TRUE(table->IsFieldNull(1));
        }
        table->Close();
        const std::string bytes = ReadFile(path);
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), c.VersionAfter);
        EXPECT_EQ(static_cast<unsigned char>(bytes[28]), c.FlagsAfter);
        EXPECT_EQ(Records(bytes, header), " ab" + c.Filler + " cd" + c.Filler + "\x1A");
    }
}

TEST(DBFDropColumn, VisualFoxProDisplacementsAreRenumbered)
{
    TempDir dir;
    auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "v", dfVisualFoxPro);
    TTableMembers m;
    for (auto [name, type, length] : {std::tuple{"A", "CHAR", 3}, {"B", "INTEGER", -1}, {"C", "CHAR", 2}}) {
        TColumnInfo c;
        c.Name = name;
        c.DataType = type;
        c.Length = length;
        c.NotNull = true;
        m.Columns.push_back(c);
    }
    table->CreateTable(dir.Path(), "v", m);
    table->DropColumn(OneColumn("B"));
    table->Close();
    const std::string bytes = ReadFile(dir.Path() / "v.DBF");
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(ReadLE16(b + 8), 32 * 2 + 297);
    EXPECT_EQ(ReadLE32(b + 32 + 12), 1u);
    EXPECT_EQ(ReadLE32(b + 64 + 12), 4u);
}

TEST(DBFRestructure, FailuresLeaveTheFileAsItWas)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"A", 'C', 2}};
    definition.Records = {" ab"};
    auto path = dir.Write("f.dbf", TableBytes(definition));
    const std::string before = ReadFile(path);
    auto table = OpenForWriting(dfdBaseIII, path);
    TTableMembers two = OneColumn("X", "CHAR", 1);
    two.Columns.push_back(two.Columns[0]);
    try {
        table->AddColumn(two);
        ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed& e) {
        EXPECT_NE(std::string(e.what()).find("Error: Members.Columns length 2 isntead of 1"), std::string::npos) << e.what();
    }
    try {
        table->DropColumn(OneColumn("NONE"));
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Field NONE not found");
    }
    EXPECT_THROW(table->AddColumn(OneColumn("X", "NOSUCHTYPE", 1)), Exception);
    table->Close();
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
}

} // namespace
