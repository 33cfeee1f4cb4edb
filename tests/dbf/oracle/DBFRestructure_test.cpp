// Adding and dropping a column, the result read by python3-dbfread; index tags created and dropped on an
// existing table, walked by Perl XBase's index_dump.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;

TEST(DBFAddColumn, NewFieldGoesBehindEveryRecordWithItsFiller)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0xF5;
    definition.Fields = {{"A", 'C', 3}, {"N", 'N', 4}};
    definition.Records = {" abc  12", "*xyz   7"};
    auto path = dir.Write("fox.dbf", TableBytes(definition));
    auto table = OpenForWriting(dfFoxPro2, path);
    table->AddColumn(OneColumn("NEWC", "CHAR", 5));
    EXPECT_TRUE(table->IsOpen());
    EXPECT_EQ(table->GetFieldCount(), 3);
    EXPECT_EQ(table->GetFieldName(2), "NEWC");
    table->Close();
    const std::string bytes = ReadFile(path);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(ReadLE16(b + 8), 32 * 3 + 297);
    EXPECT_EQ(ReadLE16(b + 10), 13);
    EXPECT_EQ(ReadLE32(b + 4), 2u);
    EXPECT_EQ(Records(bytes, 393), " abc  12     *xyz   7     \x1A");
    auto lines = RunOracle("dbfread " + path.string() + " ascii");
    EXPECT_EQ(lines, (std::vector<std::string>{" |abc|12|", "D|xyz|7|"}));
}

TEST(DBFDropColumn, FieldLeavesEveryRecordAndTheMemoFileGoesWithTheLastMemo)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0x83;
    definition.Fields = {{"A", 'C', 2}, {"M", 'M', 10}, {"B", 'C', 3}};
    definition.Records = {" ab         1xyz", "*cd          uvw"};
    auto path = dir.Write("d.dbf", TableBytes(definition));
    std::string dbt(1024, '\0');
    dbt[0] = 2;
    dbt.replace(512, 5, "memo\x1A");
    dir.Write("d.dbt", dbt);
    auto table = OpenForWriting(dfdBaseIII, path);
    ASSERT_TRUE(table->GetMemoFile());
    table->DropColumn(OneColumn("m"));
    EXPECT_EQ(table->GetFieldCount(), 2);
    EXPECT_EQ(table->RecordLength(), 6);
    EXPECT_FALSE(table->GetMemoFile());
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "d.dbt"));
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(table->GetFieldText(1), "xyz"); // the table object knows its new fields
    table->Close();
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x03);
    EXPECT_EQ(ReadLE16(reinterpret_cast<const unsigned char*>(bytes.data()) + 8), 32 + 64 + 1);
    EXPECT_EQ(Records(bytes, 97), " abxyz*cduvw\x1A");
    auto lines = RunOracle("dbfread " + path.string() + " ascii");
    EXPECT_EQ(lines, (std::vector<std::string>{" |ab|xyz", "D|cd|uvw"}));
}

// N: NAME CHAR(8), QTY NUMERIC(4); rows of names out of order, the second one deleted.
std::unique_ptr<TDBFDBase> NamesTable(TDBFFormat format, const std::filesystem::path& dir)
{
    TTableMembers m;
    TColumnInfo name, qty;
    name.Name = "NAME";
    name.DataType = "CHAR";
    name.Length = 8;
    qty.Name = "QTY";
    qty.DataType = "NUMERIC";
    qty.Length = 4;
    m.Columns = {name, qty};
    auto t = TDBFDBase::CreateForFormat(format, dir, "N", format);
    t->CreateTable(dir, "N", m);
    const char* names[] = {"pear", "apple", "fig", "kiwi", "banana"};
    for (int i = 0; i < 5; ++i) {
        TVirtualValues row{Text(names[i]), Int(i + 1)};
        t->AppendRecord(row);
    }
    t->SetRecNo(1);
    t->SetDeleted(true);
    t->Close();
    return OpenForWriting(format, dir / "N.DBF");
}

TTableMembers TagOn(const std::string& field, int fieldNo, const std::string& tag)
{
    TTableMembers m = OneColumn(field);
    TConstraintInfo c;
    c.Kind = ckUnique;
    c.Name = tag;
    c.Columns.push_back({fieldNo, false});
    m.Constraints.push_back(c);
    return m;
}

// CREATE INDEX on an existing table built the tag's keys over every record into a file an independent reader
// walks in key order; DROP INDEX of the last tag takes the file and the header's flag with it.
TEST(DBFCreateIndex, TagOverEveryRecordThatAnIndependentReaderWalks)
{
    struct Case {
        const char* Name;
        TDBFFormat Format;
        const char* Index;
        const char* Dump;
    } cases[] = {{"dBase IV", dfdBaseV, "N.MDX", "index_dump {} BYNAME"},
                 {"FoxPro 2", dfFoxPro2, "N.CDX", "index_dump -type=char {} BYNAME"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto t = NamesTable(c.Format, dir.Path());
        t->CreateIndex(TagOn("name", 0, "byName"));
        ASSERT_TRUE(t->GetIndexFile());
        EXPECT_EQ(t->GetIndexFile()->GetTagName(0), "BYNAME");
        try {
            t->CreateIndex(TagOn("NAME", 0, "BYNAME"));
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Index BYNAME already exists");
        }
        t->Close();
        const std::string table = ReadFile(dir.Path() / "N.DBF");
        EXPECT_EQ(table[28] & 0x01, 0x01);
        std::vector<std::string> theirs;
        for (std::string line : testsupport::ReaderLines(fmt::format(fmt::runtime(c.Dump), (dir.Path() / c.Index).string()))) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            const auto space = line.find_last_of(' ');
            std::string key = line.substr(0, space);
            key.erase(key.find_last_not_of(' ') + 1);
            theirs.push_back(key + "@" + line.substr(space + 1));
        }
        // Deleted records keep their keys, as their writers keep them.
        EXPECT_EQ(theirs, (std::vector<std::string>{"apple@2", "banana@5", "fig@3", "kiwi@4", "pear@1"}));

        t = OpenForWriting(c.Format, dir.Path() / "N.DBF");
        try {
            t->DropIndex(TagOn("NAME", 0, "NOSUCH"));
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Index NOSUCH not found");
        }
        t->DropIndex(TagOn("NAME", 0, "BYNAME"));
        EXPECT_FALSE(t->GetIndexFile());
        t->Close();
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / c.Index));
        EXPECT_EQ(ReadFile(dir.Path() / "N.DBF")[28] & 0x01, 0);
        EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
        EXPECT_EQ(RunOracle("dbfread " + (dir.Path() / "N.DBF").string() + " ascii").size(), 5u);
    }
}

TEST(DBFCreateIndex, DialectsWithoutAProductionIndexRefuseAndKeepTheirFiles)
{
    for (TDBFFormat format : {dfdBaseIII, dfClipper, dfHiPerSix}) {
        SCOPED_TRACE(int(format));
        TempDir dir;
        auto t = NamesTable(format, dir.Path());
        const auto before = FolderFiles(dir.Path());
        try {
            t->CreateIndex(TagOn("NAME", 0, "BYNAME"));
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "CREAETE INDEX is not supported");
        }
        t->Close();
        EXPECT_EQ(FileDifferences(before, FolderFiles(dir.Path())), "");
    }
}

} // namespace
