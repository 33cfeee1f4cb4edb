// Adding and dropping a column: the rewritten header and records byte by byte, memo marks and files, Visual
// FoxPro null flags, the table's state afterwards, and failures that leave the
// file as it was.
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFFoxPro.h"
#include "dbf/DBFHiPerSix.h"
#include "dbf/DBFTestSupport.h"
#include "tests/dbf/DBFFoxProSupport.h"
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

// The records of a dump with the value of field Dropped (from 0) taken out of every line.
std::vector<std::string> WithoutField(const std::vector<std::string>& lines, std::size_t Dropped)
{
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::vector<std::string> parts;
        for (std::size_t at = 0;;) {
            const std::size_t bar = line.find('|', at);
            parts.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        parts.erase(parts.begin() + std::ptrdiff_t(Dropped + 1));
        out.push_back(fmt::format("{}", fmt::join(parts, "|")));
    }
    return out;
}

// Visual FoxPro numbers its null and length bits over the fields that have one: dropping a field with bits
// moves the bits of every field behind it, in every record (deleted ones too), so each kept field keeps its
// NULL and the length of its varying-length value; dropping a field without bits changes no bit.
TEST(DBFDropColumn, VisualFoxProFieldsKeepTheirNullAndLengthBits)
{
    // Bits: A 0; V 1 (length) and 2; D 3; Q 4 (length only); L 5.
    const auto columns = Columns({{"ID", "INTEGER", -1, true},
                                  {"A", "CHAR", 4, false},
                                  {"V", "VARCHAR", 6, false},
                                  {"N", "NUMERIC", 5, true},
                                  {"D", "DATE", -1, false},
                                  {"Q", "VARBINARY", 4, true},
                                  {"L", "LOGICAL", -1, false}});
    const std::vector<std::vector<TVirtualValue>> rows = {
        {Int(1), Null(), Text("ab"), Int(10), Text("2020-01-02"), Bytes("\x01\x02"), Null()},
        {Int(2), Text("xy"), Null(), Int(20), Null(), Bytes("\x01\x02\x03\x04"), Bool(true)},
        {Int(3), Null(), Text("abcdef"), Int(30), Null(), Bytes("\x09"), Bool(false)},
        {Int(4), Text("full"), Text("c"), Int(40), Text("1999-12-31"), Bytes(""), Null()},
    };
    for (const char* drop : {"ID", "A", "V", "N", "D", "Q", "L"}) {
        SCOPED_TRACE(drop);
        TempDir dir;
        std::vector<std::string> before;
        {
            auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "v", dfVisualFoxPro);
            table->CreateTable(dir.Path(), "v", columns);
            for (const auto& row : rows) Append(*table, row);
            table->SetRecNo(2);
            table->SetDeleted(true);
            before = DumpFox(*table);
        }
        ASSERT_EQ(before[0], " |1|\\N|ab|10|20200102|0102|\\N");
        ASSERT_EQ(before[2], "D|3|\\N|abcdef|30|\\N|09|F");
        const auto path = dir.Path() / "v.DBF";
        auto table = OpenForWriting(dfVisualFoxPro, path);
        const int field = table->FindField(drop);
        table->DropColumn(OneColumn(drop));
        EXPECT_EQ(DumpFox(*table), WithoutField(before, std::size_t(field)));
        table->Close();
        table = OpenFox(path);
        EXPECT_EQ(DumpFox(*table), WithoutField(before, std::size_t(field)));
    }
}

// The null flags field goes only when no field keeps a bit in it: the executor drops it after the last
// nullable field. Dropping it before would lose every NULL and every varying length.
TEST(DBFDropColumn, NullFlagsFieldStaysWhileAFieldHasBits)
{
    TempDir dir;
    {
        auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "v", dfVisualFoxPro);
        table->CreateTable(dir.Path(), "v", Columns({{"A", "CHAR", 4, true}, {"B", "CHAR", 4, false}}));
        Append(*table, {Text("x"), Null()});
    }
    const auto path = dir.Path() / "v.DBF";
    const std::string before = ReadFile(path);
    auto table = OpenForWriting(dfVisualFoxPro, path);
    try {
        table->DropColumn(OneColumn("_NullFlags"));
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Field _NullFlags holds the null flags of field B"), std::string::npos)
            << e.what();
    }
    table->Close();
    EXPECT_EQ(ReadFile(path), before);
    // Without the nullable field, the flags go too, and the table reads on.
    table = OpenForWriting(dfVisualFoxPro, path);
    table->DropColumn(OneColumn("B"));
    table->DropColumn(OneColumn("_NullFlags"));
    EXPECT_EQ(table->GetFieldCount(), 1);
    EXPECT_EQ(table->GetNullFlagsField(), -1);
    EXPECT_EQ(DumpFox(*table), std::vector<std::string>{" |x"});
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
