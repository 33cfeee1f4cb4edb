// Adding and dropping a column, the result read by python3-dbfread.
#include <gtest/gtest.h>

#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;

TEST(DBFAddColumn, NewFieldGoesBehindEveryRecordWithItsFiller)
{
    TempDir dir;
    TableSpec spec;
    spec.Version = 0xF5;
    spec.Fields = {{"A", 'C', 3}, {"N", 'N', 4}};
    spec.Records = {" abc  12", "*xyz   7"};
    auto path = dir.Write("fox.dbf", TableBytes(spec));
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
    TableSpec spec;
    spec.Version = 0x83;
    spec.Fields = {{"A", 'C', 2}, {"M", 'M', 10}, {"B", 'C', 3}};
    spec.Records = {" ab         1xyz", "*cd          uvw"};
    auto path = dir.Write("d.dbf", TableBytes(spec));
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

} // namespace
