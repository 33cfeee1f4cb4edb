/*
 * Checks each dBase-family dialect: its class, memo file and index extension from the factory, and
 * whether its traits match the bytes of the tables it creates. Further tests cover a dBase IV
 * production index, Clipper memo blocks, and dBase VII binary fields, field properties and memo
 * references. Props builds a field-properties block and Table7 lays out the dBase VII image. Bytes
 * turns the 4- and 8-byte encoder outputs into strings for the records.
 */
#include "dbf/DBFDialects.h"

#include <cstring>
#include <functional>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFMemos.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "tests/dbf/DBFDBase7Support.h"
#include "tests/dbf/DBFWritesSupport.h"

namespace {

using namespace dbftest;

// dBase IV is built as dfdBaseV; every format shown uses .DBT memos, and only the dBase IV, V and
// VII tables carry an .MDX index extension.
TEST(DBFDialects, EachFormatGetsItsClassAndMemoLayout)
{
    const struct {
        TDBFFormat Format;
        TDBFFormat Built;
        const char* IndexExt;
        std::function<bool(TDBFMemoFile*)> MemoIs;
    } cases[] = {
        {dfdBaseIII, dfdBaseIII, "", [](TDBFMemoFile* m) { return typeid(*m) == typeid(TDBFMemoFile); }},
        {dfClipper, dfClipper, "", [](TDBFMemoFile* m) { return dynamic_cast<TDBFClipperMemo*>(m) != nullptr; }},
        {dfdBaseIV, dfdBaseV, ".MDX", [](TDBFMemoFile* m) { return dynamic_cast<TDBFIVMemo*>(m) != nullptr; }},
        {dfdBaseV, dfdBaseV, ".MDX", [](TDBFMemoFile* m) { return dynamic_cast<TDBFIVMemo*>(m) != nullptr; }},
        {dfdBaseVII, dfdBaseVII, ".MDX", [](TDBFMemoFile* m) { return dynamic_cast<TDBFIVMemo*>(m) != nullptr; }},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(DBFFormatName(c.Format));
        auto table = TDBFDBase::CreateForFormat(c.Format, dir.Path(), "T.DBF", c.Format);
        EXPECT_EQ(table->GetFormat(), c.Built);
        EXPECT_EQ(table->GetMemoExt(), ".DBT");
        EXPECT_EQ(table->GetIndexExt(), c.IndexExt);
        auto memo = table->NewMemoFile(dir.Path() / "T.DBT", true);
        EXPECT_TRUE(c.MemoIs(memo.get()));
    }
    // dfAuto names no concrete dialect and is refused with its name in the message.
    EXPECT_EQ(dbftest::ErrorOf([&] { TDBFDBase::CreateForFormat(dfAuto, dir.Path(), "T.DBF", dfAuto); }),
              "Unknown DBFFormat dfAuto");
}

// Each dialect's traits say what its new tables look like on disk: the memo file's extension, where the
// header marks the memo file, whether records start with the deletion flag and whether a zeroed area follows
// the descriptors. A wrong entry (say the memo mark in the version byte of a FoxPro table, which other
// FoxPro readers do not look at) shows here in the bytes written, and again when the table is read back.
TEST(DBFDialects, TraitsMatchTheFilesEachDialectWrites)
{
    const TDBFFormat formats[] = {dfdBaseIII, dfClipper,      dfdBaseIV,  dfdBaseV,  dfdBaseVII,
                                  dfFoxPro2,  dfVisualFoxPro, dfCodebase, dfHiPerSix};
    for (TDBFFormat format : formats) {
        SCOPED_TRACE(DBFFormatName(format));
        TempDir dir;
        auto table = NewTable(format, dir.Path(), "T");
        table->CreateTable(dir.Path(), "T", Members({{"NAME", "CHAR", 6}, {"NOTES", "MEMO"}}));
        const dbf::TDBFDialectTraits& traits = table->Traits();
        EXPECT_EQ(traits.Format, table->GetFormat());
        const std::filesystem::path tablePath = table->GetFileName();
        // The table is released before its folder and file are read back from disk.
        table.reset();

        int memoFiles = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (rtl::UpperCase(entry.path().extension().string()) == traits.MemoExt) ++memoFiles;
        EXPECT_EQ(memoFiles, 1) << "no memo file of extension " << traits.MemoExt;

        const std::string bytes = ReadFile(tablePath);
        ASSERT_GE(bytes.size(), std::size_t(dbf::header::Size));
        const auto version = std::uint8_t(bytes[dbf::header::Version]);
        const auto flags = std::uint8_t(bytes[dbf::header::TableFlags]);
        // The memo mark is expected in exactly one place: the table flags byte or the version
        // byte, never both.
        if (traits.MemoInTableFlags) {
            EXPECT_EQ(flags & dbf::TableHasMemo, dbf::TableHasMemo);
            EXPECT_EQ(version & dbf::VersionMemo, 0);
        } else
            EXPECT_EQ(version & dbf::VersionMemo, dbf::VersionMemo);

        auto reread = Reopen(format, tablePath);
        // Records carrying the deletion flag put the first field at offset 1, the others at 0.
        EXPECT_EQ(reread->GetFieldLayout(0).Offset, traits.SkipFlagByte ? 1 : 0);
        int fieldBytes = 0; // the hidden null flags of Visual FoxPro included
        for (int i = 0; i < reread->GetFieldCount(); ++i) fieldBytes += reread->GetFieldLayout(i).Length;
        EXPECT_EQ(reread->RecordLength(), (traits.SkipFlagByte ? 1 : 0) + fieldBytes);
        // Behind the terminator: FoxPro's zeroed area of at least 263 bytes, at most one byte for the others.
        const std::int64_t area = reread->HeaderLength() - reread->GetDataStart();
        if (traits.HeaderArea)
            EXPECT_GE(area, 263);
        else
            EXPECT_LE(area, 1);
        // Only the extension's length is compared, so its letter case does not matter.
        EXPECT_EQ(reread->MemoFileName().extension().string().size(), traits.MemoExt.size());
        EXPECT_NE(reread->GetMemoFile(), nullptr);
    }
}

// A dBase IV table whose header announces a production index opens it with the table, for reading and
// for writing.
TEST(DBFDialects, AProductionIndexOpensWithTheTable)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0x04;
    definition.Fields = {{"NAME", 'C', 5}};
    definition.Records = {"abc"};
    std::string bytes = TableBytes(definition);
    // Byte 28 set to 1 is what announces the production index in this header.
    bytes[28] = 0x01;
    dir.Write("IDX.DBF", bytes);
    auto table = TDBFDBase::CreateForFormat(dfdBaseIV, dir.Path(), "IDX.DBF", dfdBaseIV);
    table->Open();
    // The index gets one tag over field 0, which the reopened table then reports by the field's
    // name, NAME.
    table->CreateIndexFile(dir.Path() / "IDX.MDX", true, {{0, ""}});
    // The index must come back with the table for a read-only open and for one opened for writing.
    for (bool readOnly : {true, false}) {
        table->OpenFile(readOnly, false);
        ASSERT_NE(table->GetIndexFile(), nullptr) << readOnly;
        EXPECT_EQ(table->GetIndexKind(), 1);
        ASSERT_EQ(table->GetIndexFile()->GetTagCount(), 1);
        EXPECT_EQ(table->GetIndexFile()->GetTagName(0), "NAME");
        table->First();
        ASSERT_TRUE(table->ReadRecord());
        EXPECT_EQ(table->GetFieldText(0), "abc");
        table->Close();
    }
}

TEST(DBFDialects, ClipperTablesKeepTheirMemosBehindABlockHeader)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0x83;
    definition.Fields = {{"NAME", 'C', 5}, {"NOTES", 'M', 10}};
    // NAME's five bytes are followed by a memo reference to block 1.
    definition.Records = {"abc           1"};
    dir.Write("CLIP.DBF", TableBytes(definition));
    std::string dbt(512, '\0');
    dbt[0] = 2;
    std::string block = std::string("\xFF\xFF\x80\x00\x0D\0\0\0hello", 13);
    block.resize(512, '\0');
    dir.Write("clip.dbt", dbt + block);
    // The table is built as Clipper and opened read-write, so the memo can be rewritten.
    auto table = TDBFDBase::CreateForFormat(dfClipper, dir.Path(), "CLIP.DBF", dfdBaseIII);
    table->Open();
    table->OpenFile(false, false);
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(MemoText(*table, 1), "hello");
    table->SetFieldValue(1, Text("world"), false);
    // Rewriting with "world" does not reuse block 1: the memo file grows to three 512-byte blocks,
    // and block 2 at offset 1024 holds the same 8 header bytes followed by the new text.
    table->WriteRecord();
    const std::string file = ReadFile(dir.Path() / "clip.dbt");
    ASSERT_EQ(file.size(), 3u * 512);
    EXPECT_EQ(Hex(file.substr(1024, 13)), Hex(std::string("\xFF\xFF\x80\x00\x0D\0\0\0world", 13)));
    EXPECT_EQ(MemoText(*table, 1), "world");
}

// A properties block with one descriptor per entry (field number, kind, type code, data).
std::string Props(const std::vector<std::tuple<int, int, int, std::string>>& entries)
{
    // A 16-byte block header starts the block: byte 0 holds the entry count and byte 2 holds 16.
    std::string block(16, '\0');
    block[0] = char(entries.size());
    block[2] = 16;
    std::string data;
    // Data offsets count from the block start. With three entries, data starts at 16 + 15 × 3 =
    // 61: "dflt" at 61 for 4 bytes, the empty entry at 65 for 0, and the last at 65 for 4.
    const int dataStart = 16 + 15 * int(entries.size());
    std::string descriptors;
    for (const auto& [field, kind, type, bytes] : entries) {
        std::string d(15, '\0');
        d[2] = char(field);
        d[4] = char(kind);
        d[5] = char(type);
        d[6] = 2;
        WriteLE16(reinterpret_cast<unsigned char*>(&d[11]), std::uint16_t(dataStart + data.size()));
        WriteLE16(reinterpret_cast<unsigned char*>(&d[13]), std::uint16_t(bytes.size()));
        descriptors += d;
        data += bytes;
    }
    return block + descriptors + data;
}

// Turns a 4-byte encoder result into a string for a record or property.
std::string Bytes(const std::array<unsigned char, 4>& b) { return std::string(b.begin(), b.end()); }
// Turns an 8-byte encoder result into a string for a record or property.
std::string Bytes(const std::array<unsigned char, 8>& b) { return std::string(b.begin(), b.end()); }

TEST(DBFDialects, DBaseVIIBinaryFieldsAndProperties)
{
    TempDir dir;
    const std::vector<Field7> fields = {
        {"IDENT", '+', 4, 5}, {"COUNT", 'I', 4}, {"RATE", 'O', 8}, {"STAMP", '@', 8}, {"NAME", 'C', 6}};
    const std::string stamp = Bytes(EncodeTimestamp(rtl::EncodeDateTime(2024, 2, 29, 13, 45, 10, 0)));
    const std::string row1 = std::string("\x80\0\0\x03", 4) + std::string(4, '\0') + Bytes(EncodeSortableDouble(-2.5)) +
                             stamp + "bob   ";
    const std::string row2 = std::string("\x80\0\0\x04", 4) + Bytes(EncodeSortableInteger(-7)) +
                             Bytes(EncodeSortableDouble(1e10)) + std::string(8, '\0') + "al    ";
    // Property field numbers count from 1, so the entries for 5 apply to NAME at index 4 and the
    // entry for 2 applies to COUNT.
    const std::string props = Props({{5, 4, 1, "dflt"}, {5, 1, 1, ""}, {2, 2, 11, Bytes(EncodeSortableInteger(1))}});
    auto path = dir.Write("SEVEN.DBF", Table7(fields, {row1, row2}, props));
    auto table = TDBFDBase::CreateForFormat(dfdBaseVII, dir.Path(), "SEVEN.DBF", dfdBaseVII);
    dbf::TDBFOptions tableOptions = table->Options();
    // The reads run with every field nullable; the descriptions below switch it off and on again.
    tableOptions.AllFieldsAsNullable = true;
    table->SetOptions(tableOptions);
    table->Open();
    table->OpenFile(false, false);
    auto* seven = dynamic_cast<TDBFDBaseVII*>(table.get());
    ASSERT_NE(seven, nullptr);
    ASSERT_EQ(table->GetFieldCount(), 5);
    EXPECT_EQ(table->GetFieldName(3), "STAMP");
    ASSERT_EQ(seven->GetProperties().size(), 3u);

    rtl::Variant v;
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    table->GetFieldValue(0, v);
    EXPECT_EQ(v.AsInt64(), 3);
    EXPECT_FALSE(table->IsFieldNull(1)); // I holding 0 is four zero bytes and not empty
    table->GetFieldValue(1, v);
    EXPECT_EQ(v.AsInt64(), 0);
    table->GetFieldValue(2, v);
    EXPECT_EQ(v.AsFloat(), -2.5);
    EXPECT_FALSE(table->IsFieldNull(3));
    table->GetFieldValue(3, v);
    EXPECT_NEAR(v.AsDateTime(), rtl::EncodeDateTime(2024, 2, 29, 13, 45, 10, 0), 1e-8);
    table->Next();
    ASSERT_TRUE(table->ReadRecord());
    table->GetFieldValue(1, v);
    EXPECT_EQ(v.AsInt64(), -7);
    table->GetFieldValue(2, v);
    EXPECT_EQ(v.AsFloat(), 1e10);
    EXPECT_TRUE(table->IsFieldNull(3)); // eight zero bytes

    // Field descriptions: the binary numbers always hold a value and are required; the properties apply to
    // their fields, but a character field that must have a value still reads NULL where it is blank.
    int counter = 1;
    TVirtualFieldDesc desc;
    dbf::TDBFOptions options = table->Options();
    options.AllFieldsAsNullable = false;
    table->SetOptions(options);
    table->GetFieldDesc(0, counter, desc);
    EXPECT_TRUE(desc.IsAutoIncrement);
    EXPECT_TRUE(desc.Required);
    table->GetFieldDesc(4, counter, desc);
    EXPECT_EQ(desc.Default.AsString(), "dflt");
    EXPECT_FALSE(desc.Required);
    table->GetFieldDesc(1, counter, desc);
    EXPECT_TRUE(desc.Required);
    table->GetFieldDesc(3, counter, desc);
    EXPECT_FALSE(desc.Required); // eight zero bytes read NULL
    options.AllFieldsAsNullable = true;
    table->SetOptions(options);
    table->GetFieldDesc(1, counter, desc);
    EXPECT_FALSE(desc.Required);

    // Writes: the counter of the autoincrement field advances on disk; I refuses -2147483648; @ without
    // a value is eight zero bytes.
    for (int i = 0; i < 2; ++i) {
        // Passing true takes the next counter value whatever is given, 99 here: 5, then 6.
        table->SetFieldValue(0, Int(99), true);
        table->GetFieldValue(0, v);
        EXPECT_EQ(v.AsInt64(), 5 + i);
    }
    // The first descriptor starts at byte 68 and its counter at byte 42 within it; after two
    // inserts it reads 7 on disk.
    EXPECT_EQ(ReadLE32(reinterpret_cast<const unsigned char*>(ReadFile(path).data()) + 68 + 42), 7u);
    table->SetFieldValue(0, Int(1), false);
    table->GetFieldValue(0, v);
    EXPECT_EQ(v.AsInt64(), 6); // an update leaves it
    table->SetFieldValue(1, Int(0), false);
    // Byte 5 starts COUNT, after the deletion byte and IDENT's 4 bytes: zero is stored as four
    // zero bytes.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(table->GetRecordBuffer().data()) + 5, 4)), "00000000");
    EXPECT_THROW(table->SetFieldValue(1, Int(INT32_MIN), false), Exception);
    // An empty value stores eight zero bytes, which read back as NULL.
    table->SetFieldValue(3, TVirtualValue(), false);
    EXPECT_TRUE(table->IsFieldNull(3));
    table->SetFieldValue(3, Text("2001-02-03 04:05:06"), false);
    table->GetFieldValue(3, v);
    EXPECT_NEAR(v.AsDateTime(), rtl::EncodeDateTime(2001, 2, 3, 4, 5, 6, 0), 1e-8);
}

// Other writers store an empty memo reference of a dBase VII table as ten zeros: no memo, as in dBase IV.
TEST(DBFDialects, DBaseVIIMemoReferenceOfZerosIsEmpty)
{
    TempDir dir;
    const std::vector<Field7> fields = {{"NOTES", 'M', 10}};
    // Three records: ten zeros, ten blanks, and a reference to block 1.
    dir.Write("SEVEN.DBF", Table7(fields, {"0000000000", "          ", "0000000001"}, ""));
    std::string memo(1024, '\0');
    memo[0] = 2;
    // Block 1 at offset 512 holds the text of the third record.
    memo.replace(512, 4, "abc\x1A");
    dir.Write("SEVEN.DBT", memo);
    auto table = TDBFDBase::CreateForFormat(dfdBaseVII, dir.Path(), "SEVEN.DBF", dfdBaseVII);
    table->Open();
    table->OpenFile(true, false);
    std::vector<bool> empty;
    for (table->First(); !table->Eof() && table->ReadRecord(); table->Next()) empty.push_back(table->IsFieldNull(0));
    EXPECT_EQ(empty, (std::vector<bool>{true, true, false}));
}

TEST(DBFDialects, DBaseVIIPropertyDefaultsOfMemoFieldsAreRefused)
{
    TempDir dir;
    const std::vector<Field7> fields = {{"NOTES", 'M', 10}};
    // A property of kind 4 on the memo field, like the "dflt" default on NAME in the test above.
    dir.Write("SEVEN.DBF", Table7(fields, {}, Props({{1, 4, 3, "0000000001"}})));
    dir.Write("SEVEN.DBT", std::string(512, '\0'));
    auto table = TDBFDBase::CreateForFormat(dfdBaseVII, dir.Path(), "SEVEN.DBF", dfdBaseVII);
    table->Open();
    table->OpenFile(true, false);
    int counter = 1;
    TVirtualFieldDesc desc;
    // The properties are read when the field is described, so GetFieldDesc raises with this exact
    // message.
    EXPECT_EQ(dbftest::ErrorOf([&] { table->GetFieldDesc(0, counter, desc); }),
              "Not supported: types memo, binary, blob in props M");
}

} // namespace
