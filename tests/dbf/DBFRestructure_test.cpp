// Adding and dropping a column: the rewritten header and records byte by byte, memo marks and files, Visual
// FoxPro null flags and dBase VII field properties, the table's state afterwards, and failures that leave the
// file as it was.
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFDialects.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFHiPerSix.h"
#include "dbf/DBFTestSupport.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "tests/dbf/DBFDBase7Support.h"
#include "tests/dbf/DBFFoxProSupport.h"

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
        {dfVisualFoxPro, 0x30, 4, std::string(4, '\0'), 0x30, 0x02, ".fpt"},
        {dfHiPerSix, 0x03, 10, std::string("\x24\x20", 2) + std::string(8, '\0'), 0x8B, 0x00, ".smt"},
        {dfdBaseIII, 0x03, 10, std::string(10, ' '), 0x83, 0x00, ".dbt"},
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
        // Not null: a Visual FoxPro column that may be null brings null flags too.
        TTableMembers notes = OneColumn("NOTES", "MEMO", c.Length);
        notes.Columns[0].NotNull = true;
        table->AddColumn(notes);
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
    const std::string bytes = ReadFile(dir.Path() / "v.dbf");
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
        const auto path = dir.Path() / "v.dbf";
        auto table = OpenForWriting(dfVisualFoxPro, path);
        const int field = table->FindField(drop);
        table->DropColumn(OneColumn(drop));
        EXPECT_EQ(DumpFox(*table), WithoutField(before, std::size_t(field)));
        table->Close();
        table = OpenFox(path);
        EXPECT_EQ(DumpFox(*table), WithoutField(before, std::size_t(field)));
    }
}

// The null flags field goes only when no field keeps a bit in it: it goes with the last nullable field.
// Dropping it before would lose every NULL and every varying length.
TEST(DBFDropColumn, NullFlagsFieldStaysWhileAFieldHasBits)
{
    TempDir dir;
    {
        auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "v", dfVisualFoxPro);
        table->CreateTable(dir.Path(), "v", Columns({{"A", "CHAR", 4, true}, {"B", "CHAR", 4, false}}));
        Append(*table, {Text("x"), Null()});
    }
    const auto path = dir.Path() / "v.dbf";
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
    EXPECT_EQ(table->GetFieldCount(), 1);
    EXPECT_EQ(table->GetNullFlagsField(), -1);
    EXPECT_EQ(DumpFox(*table), std::vector<std::string>{" |x"});
}

// The area behind the terminator of a Visual FoxPro table holds the backlink to its database: a drop or an
// added column keeps it.
TEST(DBFColumnChanges, VisualFoxProBacklinkStays)
{
    struct Case {
        const char* Name;
        std::function<void(TDBFDBase&)> Change;
        int Descriptors;
        const char* Records;
    } const cases[] = {
        {"drop", [](TDBFDBase& t) { t.DropColumn(OneColumn("A")); }, 1, " c\x1A"},
        {"add",
         [](TDBFDBase& t) {
             TTableMembers m = OneColumn("C", "CHAR", 2);
             m.Columns[0].NotNull = true;
             t.AddColumn(m);
         },
         3, " abc  \x1A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        TableDefinition definition;
        definition.Version = 0x30;
        definition.Fields = {{"A", 'C', 2}, {"B", 'C', 1}};
        definition.Records = {" abc"};
        std::string file = TableBytes(definition);
        std::string backlink = "..\\data\\shop.dbc";
        backlink.resize(263, '\0');
        file.insert(32 + 64 + 1, backlink);
        WriteLE16(reinterpret_cast<unsigned char*>(&file[8]), 32 + 64 + 1 + 263);
        auto path = dir.Write("b.dbf", file);
        auto table = OpenForWriting(dfVisualFoxPro, path);
        c.Change(*table);
        table->Close();
        const std::string bytes = ReadFile(path);
        const int header = ReadLE16(reinterpret_cast<const unsigned char*>(bytes.data()) + 8);
        // The FoxPro rule over the descriptors: 256 bytes behind the terminator, rounded up past a multiple of 8.
        const int terminated = 32 + 32 * c.Descriptors + 1;
        EXPECT_EQ(header, ((terminated + 256) / 8 + 1) * 8 + 1);
        EXPECT_EQ(bytes.substr(std::size_t(terminated), 263), backlink);
        EXPECT_EQ(Records(bytes, header), c.Records);
    }
}

// A dBase VII properties block of standard descriptors (field from 1, kind, type code, data) and custom ones
// (field from 1, name, data), each array's data behind it.
std::string Properties7(const std::vector<std::tuple<int, int, int, std::string>>& standard,
                        const std::vector<std::tuple<int, std::string, std::string>>& custom)
{
    std::string block(16, '\0');
    auto* b = reinterpret_cast<unsigned char*>(block.data());
    const std::size_t customAt = 16 + 15 * standard.size();
    std::size_t dataAt = customAt + 14 * custom.size();
    WriteLE16(b, std::uint16_t(standard.size()));
    WriteLE16(b + 2, 16);
    WriteLE16(b + 4, std::uint16_t(custom.size()));
    WriteLE16(b + 6, std::uint16_t(customAt));
    std::string descriptors, data;
    const auto put = [&](const std::string& bytes) {
        const auto at = std::uint16_t(dataAt + data.size());
        data += bytes;
        return at;
    };
    for (const auto& [field, kind, type, bytes] : standard) {
        std::string d(15, '\0');
        auto* p = reinterpret_cast<unsigned char*>(d.data());
        WriteLE16(p + 2, std::uint16_t(field));
        p[4] = std::uint8_t(kind);
        p[5] = std::uint8_t(type);
        p[6] = 2;
        WriteLE16(p + 11, put(bytes));
        WriteLE16(p + 13, std::uint16_t(bytes.size()));
        descriptors += d;
    }
    for (const auto& [field, name, bytes] : custom) {
        std::string d(14, '\0');
        auto* p = reinterpret_cast<unsigned char*>(d.data());
        WriteLE16(p + 2, std::uint16_t(field));
        p[4] = 1;
        WriteLE16(p + 6, put(name));
        WriteLE16(p + 8, std::uint16_t(name.size()));
        WriteLE16(p + 10, put(bytes));
        WriteLE16(p + 12, std::uint16_t(bytes.size()));
        descriptors += d;
    }
    return block + descriptors + data;
}

// The custom properties of a dBase VII table file, as "field name:property=value", found through its layout.
std::vector<std::string> CustomProperties7(const std::string& file)
{
    const auto* f = reinterpret_cast<const unsigned char*>(file.data());
    const int header = ReadLE16(f + 8);
    int fields = 0;
    while (f[68 + 48 * fields] != 0x0D) ++fields;
    const std::size_t block = std::size_t(68 + 48 * fields + 1);
    std::vector<std::string> out;
    if (block + 16 > std::size_t(header)) return out;
    const int count = ReadLE16(f + block + 4), start = ReadLE16(f + block + 6);
    const auto text = [&](const unsigned char* at) {
        std::string s = file.substr(block + ReadLE16(at), ReadLE16(at + 2));
        return s.substr(0, s.find('\0'));
    };
    for (int i = 0; i < count; ++i) {
        const unsigned char* d = f + block + std::size_t(start) + std::size_t(14 * i);
        const int field = ReadLE16(d + 2);
        const std::string name = field >= 1 && field <= fields ? file.substr(68 + 48 * std::size_t(field - 1), 32)
                                                               : "?";
        out.push_back(fmt::format("{}:{}={}", name.substr(0, name.find('\0')), text(d + 6), text(d + 10)));
    }
    return out;
}

// dBase VII keeps its field properties behind the descriptors, relative to the block's start: a drop keeps
// the block whole, without the properties of the dropped field and with the field numbers of the fields
// behind it one lower, so each kept field still finds its default and its custom properties.
TEST(DBFDropColumn, DBaseVIIFieldsKeepTheirProperties)
{
    const std::vector<Field7> fields = {{"A", 'C', 3}, {"B", 'C', 4}, {"C", 'C', 5}, {"D", 'N', 4}};
    const std::string props = Properties7(
        {{1, 4, 1, "aa"}, {2, 4, 1, "bb"}, {4, 1, 2, ""}, {3, 4, 1, "ccc"}, {4, 4, 2, "  12"}},
        {{2, "NOTE", "of b"}, {4, "NOTE", "of d"}, {4, "TIP", "d too"}});
    const std::vector<std::string> records = {"abcbbbbccccc   1", "xyz            2"};
    const struct {
        const char* Drop;
        std::vector<std::string> Defaults; // the kept fields', in order ("-" none)
        std::size_t Standard;
        std::vector<std::string> Custom;
        std::vector<std::string> Values;
    } cases[] = {
        {"A",
         {"bb", "ccc", "12"},
         4,
         {"B:NOTE=of b", "D:NOTE=of d", "D:TIP=d too"},
         {"bbbb|ccccc|   1", "\\N|\\N|   2"}},
        {"B", {"aa", "ccc", "12"}, 4, {"D:NOTE=of d", "D:TIP=d too"}, {"abc|ccccc|   1", "xyz|\\N|   2"}},
        {"D", {"aa", "bb", "ccc"}, 3, {"B:NOTE=of b"}, {"abc|bbbb|ccccc", "xyz|\\N|\\N"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Drop);
        TempDir dir;
        const auto path = dir.Write("SEVEN.DBF", Table7(fields, records, props));
        auto table = OpenForWriting(dfdBaseVII, path);
        table->DropColumn(OneColumn(c.Drop));
        table->Close();
        const std::string bytes = ReadFile(path);
        EXPECT_EQ(ReadLE16(reinterpret_cast<const unsigned char*>(bytes.data()) + 8), 68 + 48 * 3 + 1 + props.size());
        EXPECT_EQ(CustomProperties7(bytes), c.Custom);

        table = TDBFDBase::CreateForFormat(dfdBaseVII, dir.Path(), "SEVEN.DBF", dfdBaseVII);
        dbf::TDBFOptions options = table->Options();
        options.AllFieldsAsNullable = true;
        table->SetOptions(options);
        table->Open();
        table->OpenFile(true, false);
        EXPECT_EQ(dynamic_cast<TDBFDBaseVII&>(*table).GetProperties().size(), c.Standard);
        std::vector<std::string> defaults, values;
        int counter = 1;
        for (int i = 0; i < table->GetFieldCount(); ++i) {
            TVirtualFieldDesc desc;
            table->GetFieldDesc(i, counter, desc);
            defaults.push_back(desc.Default.IsEmptyOrNull() ? "-" : desc.Default.AsString());
        }
        EXPECT_EQ(defaults, c.Defaults);
        for (table->First(); !table->Eof() && table->ReadRecord(); table->Next()) {
            std::vector<std::string> row;
            for (int i = 0; i < table->GetFieldCount(); ++i)
                row.push_back(table->IsFieldNull(i) ? "\\N" : table->GetFieldText(i));
            values.push_back(fmt::format("{}", fmt::join(row, "|")));
        }
        EXPECT_EQ(values, c.Values);
    }
}

// Altering a column of a dBase VII table, or adding one behind the others, keeps the whole header behind the
// descriptors: every property stays with its field.
TEST(DBFColumnChanges, DBaseVIIAlterAndAddKeepTheProperties)
{
    struct Case {
        const char* Name;
        std::function<void(TDBFDBase&)> Change;
        int Descriptors;
    } const cases[] = {
        {"alter", [](TDBFDBase& t) { t.AlterColumn(OneColumn("A", "CHAR", 6)); }, 2},
        {"add", [](TDBFDBase& t) { t.AddColumn(OneColumn("C", "CHAR", 2)); }, 3},
    };
    const std::vector<Field7> fields = {{"A", 'C', 3}, {"B", 'C', 4}};
    const std::string props = Properties7({{1, 4, 1, "aa"}, {2, 4, 1, "bb"}}, {{2, "NOTE", "of b"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const auto path = dir.Write("SEVEN.DBF", Table7(fields, {"abcbbbb"}, props));
        auto table = OpenForWriting(dfdBaseVII, path);
        c.Change(*table);
        table->Close();
        const std::string bytes = ReadFile(path);
        const std::size_t terminated = std::size_t(68 + 48 * c.Descriptors + 1);
        EXPECT_EQ(ReadLE16(reinterpret_cast<const unsigned char*>(bytes.data()) + 8), terminated + props.size());
        EXPECT_EQ(bytes.substr(terminated, props.size()), props);
        EXPECT_EQ(CustomProperties7(bytes), std::vector<std::string>{"B:NOTE=of b"});
        table = TDBFDBase::CreateForFormat(dfdBaseVII, dir.Path(), "SEVEN.DBF", dfdBaseVII);
        table->Open();
        table->OpenFile(true, false);
        int counter = 1;
        TVirtualFieldDesc desc;
        table->GetFieldDesc(1, counter, desc);
        EXPECT_EQ(desc.Default.AsString(), "bb");
        table->First();
        ASSERT_TRUE(table->ReadRecord());
        EXPECT_EQ(table->GetFieldText(0), "abc");
        EXPECT_EQ(table->GetFieldText(1), "bbbb");
    }
}

// Another program's dBase VII table with a custom property on each field: the properties of the kept fields
// stay with them, and the records keep their values.
TEST(DBFDropColumn, DBaseVIIRealTableKeepsItsFieldsProperties)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    TempDir dir;
    std::string file = ReadFile(SharedFixtures() + "/dbf-real/infused-dbf/dbase_8c.dbf");
    // Its index and memo files are not among the fixtures: the table is taken without them.
    file[0] = char(file[0] & 0x7F);
    file[28] = 0;
    const auto path = dir.Write("fish.dbf", file);
    ASSERT_EQ(CustomProperties7(file),
              (std::vector<std::string>{
                  "ID:STATUSMESSAGE=Fish ID", "Name:STATUSMESSAGE=Fish Name", "Species:STATUSMESSAGE=Species",
                  "Length CM:STATUSMESSAGE=Length in centimeters", "Description:STATUSMESSAGE=Description",
                  "OLE Graphic:STATUSMESSAGE=OLE Graphic"}));
    const auto texts = [](TDBFDBase& t, std::initializer_list<const char*> names) {
        std::vector<std::string> rows;
        for (t.First(); !t.Eof() && t.ReadRecord(); t.Next()) {
            std::string row;
            for (const char* name : names) row += t.GetFieldText(t.FindField(name)) + "|";
            rows.push_back(row);
        }
        return rows;
    };
    auto table = OpenForWriting(dfdBaseVII, path);
    const auto before = texts(*table, {"Name", "Length CM"});
    ASSERT_EQ(before.size(), 10u);
    table->DropColumn(OneColumn("Species"));
    EXPECT_EQ(texts(*table, {"Name", "Length CM"}), before);
    table->Close();
    const std::string after = ReadFile(path);
    EXPECT_EQ(ReadLE16(reinterpret_cast<const unsigned char*>(after.data()) + 8),
              ReadLE16(reinterpret_cast<const unsigned char*>(file.data()) + 8) - 48);
    EXPECT_EQ(CustomProperties7(after),
              (std::vector<std::string>{"ID:STATUSMESSAGE=Fish ID", "Name:STATUSMESSAGE=Fish Name",
                                        "Length CM:STATUSMESSAGE=Length in centimeters",
                                        "Description:STATUSMESSAGE=Description",
                                        "OLE Graphic:STATUSMESSAGE=OLE Graphic"}));
}

// A header that counts more records than the file holds: the new table counts the records it holds.
TEST(DBFDropColumn, RecordCountIsTheRecordsCopied)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"A", 'C', 2}, {"B", 'C', 1}};
    definition.Records = {" abc", "*dee"};
    std::string file = TableBytes(definition);
    WriteLE32(reinterpret_cast<unsigned char*>(&file[4]), 3);
    auto path = dir.Write("c.dbf", file);
    auto table = OpenForWriting(dfdBaseIII, path);
    table->DropColumn(OneColumn("B"));
    table->Close();
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(ReadLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + 4), 2u);
    EXPECT_EQ(Records(bytes, 32 + 32 + 1), " ab*de\x1A");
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
        EXPECT_NE(std::string(e.what()).find("Error: Members.Columns length 2 isntead of 1"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(dbftest::ErrorOf([&] { table->DropColumn(OneColumn("NONE")); }), "Field NONE not found");
    EXPECT_THROW(table->AddColumn(OneColumn("X", "NOSUCHTYPE", 1)), Exception);
    table->Close();
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
}

} // namespace
