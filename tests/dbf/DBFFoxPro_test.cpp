// FoxPro-family tables: the Visual FoxPro field codecs with their null and length bits, autoincrement,
// date-times, currency and binary numbers; Codebase records; checked against hand-built files and the
// shared fixtures' dumps (the checks against other programs are in oracle/DBFFoxPro_test.cpp).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFFoxPro.h"
#include "dbf/DBFFoxProSupport.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMemos.h"
#include "platform/rtl/Blob.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using namespace dbftest;
using namespace std::string_literals;

struct FoxField {
    std::string Name;
    char Letter;
    int Length;
    int Decimals = 0;
    unsigned char Flags = 0;
    std::uint32_t NextValue = 0;
    unsigned char Step = 0;
};

// A Visual FoxPro table file: header, descriptors with displacements and flags, the terminator and the
// 263-byte backlink area; every record given as its exact bytes (deletion byte included).
std::string FoxTableBytes(const std::vector<FoxField>& fields, const std::vector<std::string>& records,
                          unsigned char version = 0x30, bool backlink = true)
{
    int recordLength = 1;
    for (const auto& f : fields) recordLength += f.Length;
    const int headerLength = 32 + 32 * int(fields.size()) + 1 + (backlink ? 263 : 0);
    std::string out(32, '\0');
    out[0] = char(version);
    WriteLE32(reinterpret_cast<unsigned char*>(&out[4]), std::uint32_t(records.size()));
    WriteLE16(reinterpret_cast<unsigned char*>(&out[8]), std::uint16_t(headerLength));
    WriteLE16(reinterpret_cast<unsigned char*>(&out[10]), std::uint16_t(recordLength));
    int offset = 1;
    for (const auto& f : fields) {
        std::string d(32, '\0');
        std::memcpy(&d[0], f.Name.data(), std::min<std::size_t>(f.Name.size(), 11));
        d[11] = f.Letter;
        WriteLE32(reinterpret_cast<unsigned char*>(&d[12]), std::uint32_t(offset));
        d[16] = char(f.Length);
        d[17] = char(f.Decimals);
        d[18] = char(f.Flags);
        WriteLE32(reinterpret_cast<unsigned char*>(&d[19]), f.NextValue);
        d[23] = char(f.Step);
        out += d;
        offset += f.Length;
    }
    out += '\r';
    out.resize(std::size_t(headerLength), '\0');
    for (const auto& r : records) {
        EXPECT_EQ(int(r.size()), recordLength);
        out += r;
    }
    return out;
}

std::string FieldBytes(TDBFDBase& table, int i)
{
    return std::string(reinterpret_cast<const char*>(table.GetRecordBuffer().data()) + table.GetFieldLayout(i).Offset,
                       std::size_t(table.GetFieldLayout(i).Length));
}

// --- Null-flag bits

TEST(DBFVisualFoxPro, NullAndLengthBitsAreHandedOutInFieldOrder)
{
    TempDir dir;
    std::string record = " " + std::string(5, ' ') + std::string(10, ' ') + std::string(10, ' ') + std::string(1, '\0');
    auto path = dir.Write("bits.dbf", FoxTableBytes({{"A", 'C', 5, 0, 0x02},
                                                     {"B", 'V', 10},
                                                     {"C", 'V', 10, 0, 0x02},
                                                     {"_NullFlags", '0', 1, 0, 0x05}},
                                                    {record}));
    auto table = OpenFox(path);
    ASSERT_NE(dynamic_cast<TDBFVisualFoxPro*>(table.get()), nullptr);
    EXPECT_EQ(table->GetNullFlagBitCount(), 4);
    EXPECT_EQ(table->GetNullFlagsSize(), 1);
    auto bits = [&](std::int32_t dbf::TDBFFieldLayout::*bit) {
        std::vector<std::int32_t> numbers;
        for (int i = 0; i < table->GetFieldCount(); ++i) numbers.push_back(table->GetFieldLayout(i).*bit);
        return numbers;
    };
    // Known as soon as the table is open, and the same after the engine describes the fields.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(bits(&dbf::TDBFFieldLayout::NullBitNo), (std::vector<std::int32_t>{1, 0, 4, 0}));
        EXPECT_EQ(bits(&dbf::TDBFFieldLayout::VarLengthBitNo), (std::vector<std::int32_t>{0, 2, 3, 0}));
        Describe(*table);
    }
    EXPECT_EQ(table->GetNullFlagsField(), 3);
    EXPECT_TRUE(table->IsNullFlagsField(3));
    TVirtualFieldDesc desc;
    int counter = 1;
    table->GetFieldDesc(3, counter, desc);
    EXPECT_TRUE(desc.Hidden);

    table->First();
    ASSERT_TRUE(table->ReadRecord());
    table->GetRecordBuffer()[std::size_t(table->GetFieldLayout(3).Offset)] = 0x01 | 0x08; // A null, C null
    EXPECT_TRUE(table->IsFieldNull(0));
    EXPECT_FALSE(table->IsFieldNull(1));
    EXPECT_FALSE(table->IsFieldNull(2)); // a null V field also holds the byte count 0
    table->GetRecordBuffer()[std::size_t(table->GetFieldLayout(2).Offset + 9)] = 0;
    EXPECT_TRUE(table->IsFieldNull(2));
}

TEST(DBFVisualFoxPro, VarcharStoresItsLengthWhenShorterThanTheField)
{
    TempDir dir;
    std::string record = " " + std::string(10, ' ') + std::string(10, ' ') + std::string(1, '\0');
    auto path = dir.Write("v.dbf",
                          FoxTableBytes({{"V", 'V', 10}, {"VN", 'V', 10, 0, 0x02}, {"_NullFlags", '0', 1, 0, 0x05}},
                                        {record}));
    auto table = OpenFox(path, dfVisualFoxPro, dpDefault, true);
    auto& fox = dynamic_cast<TDBFVisualFoxPro&>(*table);
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    const struct {
        TVirtualValue Value;
        std::string Bytes;
        bool LengthBit;
        std::string Read;
    } cases[] = {
        {Text("abc"), std::string("abc       ").substr(0, 9) + "\x03", true, "abc"},
        {Text("0123456789"), "0123456789", false, "0123456789"},
        {Text("0123456789AB"), "0123456789", false, "0123456789"},
        {Text(""), std::string(9, ' ') + std::string(1, '\0'), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        table->SetFieldValue(0, c.Value, false);
        EXPECT_EQ(Hex(FieldBytes(*table, 0)), Hex(c.Bytes));
        EXPECT_EQ(fox.IsVarLengthBitSet(0), c.LengthBit);
        EXPECT_FALSE(table->IsFieldNull(0));
        EXPECT_EQ(FoxValue(*table, 0), c.Read);
    }
    // Null sets the null bit and stores the count 0, and a value clears the null bit again.
    table->SetFieldValue(1, Null(), false);
    EXPECT_TRUE(fox.IsNullBitSet(1));
    EXPECT_TRUE(table->IsFieldNull(1));
    table->SetFieldValue(1, Text("xy"), false);
    EXPECT_FALSE(fox.IsNullBitSet(1));
    EXPECT_EQ(FoxValue(*table, 1), "xy");
}

// --- Binary field codecs

TEST(DBFVisualFoxPro, BinaryFieldsReadTheirStoredForms)
{
    TempDir dir;
    auto le32 = [](std::int32_t v) {
        std::string s(4, '\0');
        WriteLE32(reinterpret_cast<unsigned char*>(s.data()), std::uint32_t(v));
        return s;
    };
    auto le64 = [](std::int64_t v) {
        std::string s(8, '\0');
        for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (8 * i));
        return s;
    };
    auto dbl = [&](double x) {
        std::int64_t bits;
        std::memcpy(&bits, &x, 8);
        return le64(bits);
    };
    const std::vector<FoxField> fields = {{"I", 'I', 4}, {"B", 'B', 8, 2}, {"Y", 'Y', 8, 4},
                                          {"T", 'T', 8}, {"Q", 'Q', 6},    {"A", 'I', 4, 0, 0x08, 5, 1}};
    const struct {
        std::string Record;
        std::string Expected;
    } cases[] = {
        {" " + le32(-7) + dbl(-2.5) + le64(-451356320) + le32(2451545) + le32(43200000) + "ab\0\0\0\0"s + le32(3),
         "-7|-2.5|-45135.632|2000-01-01 12:00:00.000|616200000000|3"},
        {" " + le32(0) + dbl(0) + le64(0) + std::string(8, '\0') + std::string(6, '\0') + le32(0),
         "0|0|0|\\N|000000000000|0"}, // eight zero bytes hold no date-time, as other readers read them
        // Milliseconds are kept, also past the end of the day.
        {" " + le32(1) + dbl(1e300) + le64(1) + le32(2451545) + le32(1500) + "abcdef" + le32(1),
         "1|1e+300|0.0001|2000-01-01 00:00:01.500|616263646566|1"},
        {" " + le32(1) + dbl(1) + le64(1) + le32(2451545) + le32(86399999) + "abcdef" + le32(1),
         "1|1|0.0001|2000-01-01 23:59:59.999|616263646566|1"},
        {" " + le32(1) + dbl(1) + le64(1) + le32(2451545) + le32(86400007) + "abcdef" + le32(1),
         "1|1|0.0001|2000-01-02 00:00:00.007|616263646566|1"},
        {" " + le32(1) + dbl(1) + le64(1) + le32(0) + le32(3723004) + "abcdef" + le32(1),
         "1|1|0.0001|1899-12-30 01:02:03.004|616263646566|1"},
    };
    std::vector<std::string> records;
    for (const auto& c : cases) records.push_back(c.Record);
    auto path = dir.Write("bin.dbf", FoxTableBytes(fields, records));
    auto table = OpenFox(path);
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(" |" + c.Expected);
    EXPECT_EQ(DumpFox(*table), expected);
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(table->GetFieldFloat(1, false), -2.5);
    TVirtualFieldDesc desc;
    int counter = 1;
    table->GetFieldDesc(1, counter, desc);
    EXPECT_EQ(desc.DBType, dbfDouble);
    EXPECT_EQ(desc.Length, 10); // the display width: field length plus scale
    table->GetFieldDesc(5, counter, desc);
    EXPECT_EQ(desc.DBType, dbfAutoincrement);
    EXPECT_TRUE(desc.IsAutoIncrement);
}

TEST(DBFVisualFoxPro, DayNumberOutsideTheCalendarIsInvalidData)
{
    TempDir dir;
    std::string record = " " + std::string("\xff\xff\xff\x7f\0\0\0\0", 8);
    auto path = dir.Write("badt.dbf", FoxTableBytes({{"T", 'T', 8}}, {record}));
    auto table = OpenFox(path);
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    rtl::Variant v;
    try {
        table->GetFieldValue(0, v);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid data for the field \"T\".\r\n" + (dir.Path() / "badt.dbf").string());
    }
    dbf::TDBFOptions tableOptions = table->Options();
    tableOptions.IgnoreDataErrors = true;
    table->SetOptions(tableOptions);
    table->GetFieldValue(0, v);
    EXPECT_EQ(v.AsDateTime(), 0);
}

TEST(DBFVisualFoxPro, WritesRoundTripThroughTheStoredForms)
{
    TempDir dir;
    const std::vector<FoxField> fields = {{"I", 'I', 4, 0, 0x02}, {"B", 'B', 8, 2},
                                          {"Y", 'Y', 8, 4, 0x02}, {"T", 'T', 8, 0, 0x02},
                                          {"Q", 'Q', 6, 0, 0x02}, {"_NullFlags", '0', 1, 0, 0x05}};
    auto path = dir.Write("w.dbf", FoxTableBytes(fields, {}));
    auto table = OpenFox(path, dfVisualFoxPro, dpDefault, true);
    TVirtualValue stamp;
    stamp.ValueKind = vkDouble;
    stamp.Value = rtl::Variant::FromDateTime(rtl::EncodeDateTime(2024, 2, 29, 23, 59, 58, 0));
    Append(*table,
           {Int(-123456), Real(3.25), Real(-1.5), Text("2000-01-01 12:00:00.125"), Bytes(std::string("a\0b", 3))});
    Append(*table, {Null(), Null(), Null(), Null(), Null()});
    Append(*table, {Int(0), Real(-0.125), Text("12.3456"), stamp, Bytes("abcdefgh")});
    EXPECT_EQ(DumpFox(*table),
              (std::vector<std::string>{" |-123456|3.25|-1.5|2000-01-01 12:00:00.125|610062", " |\\N|0|\\N|\\N|\\N",
                                        " |0|-0.125|12.3456|2024-02-29 23:59:58.000|616263646566"}));
    // The stored bytes of the first record: the day number and the milliseconds of the day.
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(Hex(FieldBytes(*table, 3)), "596825007d2e9302");
    // A number outside 32 bits is refused rather than stored as another number.
    EXPECT_THROW(table->SetFieldValue(0, Int(std::int64_t(1) << 33), false), Exception);
    // The null-flags field takes only a byte array of its own length.
    EXPECT_THROW(table->SetFieldValue(5, Bytes("ab"), false), EAssertionFailed);
}

// An update that assigns one field leaves every other field's bytes and null and length bits as another
// writer left them, whatever the values handed over for them (here NULL, which would store otherwise): a
// date-time with milliseconds, a text with trailing blanks, an empty non-null date, and a memo reference
// whose null bit is set (the memo file is absent: an unassigned field is not even read).
TEST(DBFVisualFoxPro, UpdateKeepsTheBytesOfUnassignedFields)
{
    const std::vector<FoxField> fields = {{"C", 'C', 5, 0, 0x02}, {"V", 'V', 8, 0, 0x02},
                                          {"Q", 'Q', 4, 0, 0x06}, {"T", 'T', 8, 0, 0x06},
                                          {"D", 'D', 8, 0, 0x02}, {"M", 'M', 4, 0, 0x02},
                                          {"N", 'N', 5, 1, 0x02}, {"_NullFlags", '0', 2, 0, 0x05}};
    // Bits: C null 0; V length 1, null 2; Q length 3, null 4; T null 5; D null 6; M null 7; N null 8.
    const std::string record = " ab   xy  \0\0\0\x04\x01\0\0\x02"s + "\x60\x89\x25\0\xa4\x15\x38\x02"s + "        " +
                               "\x07\0\0\0"s + "  1.5" + "\x8a\x00"s;
    struct Case {
        int Field;
        TVirtualValue Value;
        const char* ReadBack;
    };
    const Case cases[] = {
        {0, Text("cd"), "cd"},
        {0, Null(), "\\N"},
        {1, Text("new"), "new"},
        {2, Bytes("\x09"), "09"},
        {3, Text("2001-02-03 04:05:06"), "2001-02-03 04:05:06.000"},
        {4, Text("2020-05-06"), "20200506"},
        {6, Real(2.5), "2.5"},
        {6, Null(), "\\N"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("field {} := {}", fields[std::size_t(k.Field)].Name, k.ReadBack));
        TempDir dir;
        auto path = dir.Write("u.dbf", FoxTableBytes(fields, {record}));
        auto table = OpenFox(path, dfVisualFoxPro, dpDefault, true);
        TVirtualValues values(fields.size());
        for (auto& v : values) v.ChangeKind = ckUnassigned;
        values[std::size_t(k.Field)] = k.Value;
        table->SetRecNo(0);
        table->UpdateRecord(values);
        table->Close();

        const std::string file = ReadFile(path);
        const std::string after = file.substr(ReadLE16(reinterpret_cast<const unsigned char*>(&file[8])),
                                              record.size());
        const auto& field = table->GetFieldLayout(k.Field);
        const int from = field.Offset;
        const int to = from + field.Length;
        const int flags = table->GetFieldLayout(7).Offset;
        for (int b = 0; b < flags; ++b) {
            if (b >= from && b < to) continue;
            EXPECT_EQ(after[std::size_t(b)], record[std::size_t(b)]) << "byte " << b;
        }
        // Of the null flags only the field's own bits may change.
        for (int bit = 0; bit < 16; ++bit) {
            if (bit + 1 == field.NullBitNo || bit + 1 == field.VarLengthBitNo) continue;
            const auto bitOf = [&](const std::string& r) { return (r[std::size_t(flags + bit / 8)] >> (bit % 8)) & 1; };
            EXPECT_EQ(bitOf(after), bitOf(record)) << "bit " << bit;
        }
        table->Open();
        table->OpenFile(true, false);
        table->SetRecNo(0);
        ASSERT_TRUE(table->ReadRecord());
        EXPECT_EQ(FoxValue(*table, k.Field), k.ReadBack);
    }
}

TEST(DBFVisualFoxPro, AutoincrementCountsOnInsertOnly)
{
    TempDir dir;
    auto path = dir.Write("auto.dbf", FoxTableBytes({{"ID", 'I', 4, 0, 0x08, 1, 1}, {"N", 'C', 3}}, {}));
    {
        auto table = OpenFox(path, dfVisualFoxPro, dpDefault, true);
        Append(*table, {Int(99), Text("a")});
        Append(*table, {Null(), Text("b")});
        table->SetRecNo(0);
        ASSERT_TRUE(table->ReadRecord());
        table->SetFieldValue(0, Int(50), false);
        table->WriteRecord();
    }
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(ReadLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + 32 + 19), 3u);
    auto table = OpenFox(path);
    EXPECT_EQ(DumpFox(*table), (std::vector<std::string>{" |1|a", " |2|b"}));
}

TEST(DBFVisualFoxPro, MemoReferencesAreBinaryInFourByteFields)
{
    TempDir dir;
    auto path = dir.Write("m.dbf",
                          FoxTableBytes({{"M", 'M', 4, 0, 0x02}, {"W", 'W', 4}, {"_NullFlags", '0', 1, 0, 0x05}}, {}));
    std::string fpt(512, '\0');
    fpt[3] = 8;    // next free block
    fpt[7] = 0x40; // 64-byte blocks
    dir.Write("m.fpt", fpt);
    auto table = OpenFox(path, dfVisualFoxPro, dpDefault, true);
    ASSERT_TRUE(table->GetMemoFile());
    Append(*table, {Text("first memo"), Bytes(std::string("\x01\x00\x02", 3))});
    Append(*table, {Null(), Null()});
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(Hex(FieldBytes(*table, 0)), "08000000");
    EXPECT_EQ(Hex(FieldBytes(*table, 1)), "09000000");
    EXPECT_EQ(DumpFox(*table), (std::vector<std::string>{" |first memo|010002", " |\\N|\\N"}));
}

// A blank date, number or logical is an empty value, not invalid data: a field that may be null reads it as
// null whatever its null bit says (other writers leave empty dates so), a field that may not be null as its
// type's zero. A field that is not null always reads a value, or SQL would fail on it.
TEST(DBFVisualFoxPro, BlankValuesOfFieldsThatMayBeNullReadNullWhateverTheirNullBit)
{
    TempDir dir;
    const std::vector<FoxField> fields = {
        {"DN", 'D', 8, 0, 0x02}, {"NN", 'N', 6, 2, 0x02}, {"FN", 'F', 6, 2, 0x02},
        {"LN", 'L', 1, 0, 0x02}, {"CN", 'C', 3, 0, 0x02}, {"D", 'D', 8},
        {"N", 'N', 6, 2},        {"L", 'L', 1},           {"_NullFlags", '0', 1, 0, 0x05}};
    const std::string blanks(8 + 6 + 6 + 1 + 3 + 8 + 6 + 1, ' ');
    const struct {
        const char* What;
        std::string Record;
        const char* Read; // each field's value, "|"-separated
    } cases[] = {
        {"blank, null bits clear", " " + blanks + "\x00"s, "\\N|\\N|\\N|\\N||18991230|0|F"},
        {"blank, null bits set", " " + blanks + "\x1F"s, "\\N|\\N|\\N|\\N|\\N|18991230|0|F"},
        {"values, null bits clear", " 20240102  1.50  2.25Tabc20240103 -1.25T\x00"s,
         "20240102|1.5|2.25|T|abc|20240103|-1.25|T"},
        {"values, null bits set", " 20240102  1.50  2.25Tabc20240103 -1.25T\x1F"s,
         "\\N|\\N|\\N|\\N|\\N|20240103|-1.25|T"},
    };
    std::vector<std::string> records;
    for (const auto& c : cases) records.push_back(c.Record);
    auto table = OpenFox(dir.Write("blank.dbf", FoxTableBytes(fields, records)));
    Describe(*table);
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        SCOPED_TRACE(cases[r].What);
        table->SetRecNo(std::int32_t(r));
        ASSERT_TRUE(table->ReadRecord());
        std::string line;
        for (int i = 0; i + 1 < table->GetFieldCount(); ++i) {
            if (i) line += '|';
            line += FoxValue(*table, i);
            if (!table->IsFieldNull(i)) {
                rtl::Variant v;
                table->GetFieldValue(i, v);
                EXPECT_FALSE(v.IsEmptyOrNull()) << table->GetFieldName(i) << " is not null but reads no value";
            }
        }
        EXPECT_EQ(line, cases[r].Read);
    }
}

// A picture field refers to binary data in the memo file, as a general or blob field does: the table opens,
// the picture reads byte for byte (zeros and end-of-file bytes included), and writing one stores it in binary.
TEST(DBFVisualFoxPro, PictureFieldsReadAndWriteTheirBytes)
{
    TempDir dir;
    const std::string picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
    // Memo file: 64-byte blocks, the picture in block 8 (record type 0, as pictures are stored).
    std::string fpt(512, '\0');
    fpt[3] = 10;
    fpt[7] = 0x40;
    std::string block(128, '\0');
    block[7] = char(picture.size());
    block.replace(8, picture.size(), picture);
    fpt += block;
    dir.Write("pic.fpt", fpt);
    const std::vector<FoxField> fields = {{"NAME", 'C', 4}, {"PIC", 'P', 4, 0, 0x02}, {"_NullFlags", '0', 1, 0, 0x05}};
    std::string bytes = FoxTableBytes(fields, {" logo\x08\0\0\0\0"s, " none\0\0\0\0\x01"s});
    bytes[28] = 0x02; // the memo file's mark
    auto path = dir.Write("pic.dbf", bytes);
    auto table = OpenFox(path, dfVisualFoxPro, dpDefault, true);
    Describe(*table);
    TVirtualFieldDesc desc;
    int counter = 1;
    table->GetFieldDesc(1, counter, desc);
    EXPECT_EQ(desc.DataType, dtBlob);
    EXPECT_EQ(DumpFox(*table), (std::vector<std::string>{" |logo|" + Hex(picture), " |none|\\N"}));

    const std::string other("\0\x1a\x1a\xfe", 4);
    Append(*table, {Text("new"), Bytes(other)});
    table->SetRecNo(1);
    ASSERT_TRUE(table->ReadRecord());
    table->SetFieldValue(1, Bytes(picture + picture), false);
    table->WriteRecord();
    EXPECT_EQ(DumpFox(*table), (std::vector<std::string>{" |logo|" + Hex(picture), " |none|" + Hex(picture + picture),
                                                         " |new|" + Hex(other)}));
    // A pack carries the pictures of the records it keeps into the new memo file.
    table->SetRecNo(0);
    ASSERT_TRUE(table->ReadRecord());
    table->SetDeleted(true);
    const auto memoBefore = std::filesystem::file_size(dir.Path() / "pic.fpt");
    table->Pack(false, false);
    EXPECT_LT(std::filesystem::file_size(dir.Path() / "pic.fpt"), memoBefore);
    auto packed = OpenFox(path);
    EXPECT_EQ(DumpFox(*packed), (std::vector<std::string>{" |none|" + Hex(picture + picture), " |new|" + Hex(other)}));
}

// --- HiPer-Six

// A memo reference is empty unless it is of type 1 with a length: a memo assigned an empty text is stored as
// type 1, length 0, block 0, and reads as the empty memo rather than as invalid data.
TEST(DBFHiPerSix, MemoReferencesWithoutALengthAreEmpty)
{
    const struct {
        const char* What;
        std::string Field;
        bool Null;
        const char* Read;
    } cases[] = {
        {"ten blanks", std::string(10, ' '), true, "\\N"},
        {"an empty text", "\x01\0\0\0\0\0\0\0\0\0"s, true, "\\N"},
        {"an empty text at a block", "\x01\0\0\0\0\0\x10\0\0\0"s, true, "\\N"},
        {"another type", "\x02\0\x05\0\0\0\x10\0\0\0"s, true, "\\N"},
        {"five bytes at block 16", "\x01\0\x05\0\0\0\x10\0\0\0"s, false, "hello"},
    };
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0xE5;
    definition.Fields = {{"NOTES", 'M', 10}};
    for (const auto& c : cases) definition.Records.push_back(" " + c.Field);
    dir.Write("six.dbf", TableBytes(definition));
    std::string smt(512, '\0');
    smt[0] = 17;
    smt[4] = 32;
    dir.Write("six.smt", smt + "hello" + std::string(27, '\0'));
    auto table = OpenFox(dir.Path() / "six.dbf", dfHiPerSix);
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        SCOPED_TRACE(cases[r].What);
        table->SetRecNo(std::int32_t(r));
        ASSERT_TRUE(table->ReadRecord());
        EXPECT_EQ(table->IsFieldNull(0), cases[r].Null);
        EXPECT_EQ(FoxValue(*table, 0), cases[r].Read);
    }
}

// --- Codebase// --- Codebase// --- Codebase

TEST(DBFCodebase, FieldsStartAtTheFirstByteAndZeroMeansNoMemo)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0xF5;
    definition.Fields = {{"A", 'C', 3}, {"M", 'M', 10}};
    definition.Records = {" ab         0", " xy        12"};
    definition.RecordLength = 13;
    auto path = dir.Write("cb.dbf", TableBytes(definition));
    auto table = OpenFox(path, dfCodebase, dpDefault, true);
    EXPECT_EQ(table->GetFormat(), dfFoxPro2);
    EXPECT_EQ(table->GetFieldLayout(0).Offset, 0);
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(table->GetFieldText(0), " ab"); // the record's first byte belongs to the first field
    EXPECT_TRUE(table->IsFieldNull(1));
    table->Next();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_FALSE(table->IsFieldNull(1));
    table->PutMemoBlockNo(1, 0, 0);
    EXPECT_EQ(FieldBytes(*table, 1), "         0");
    EXPECT_TRUE(table->IsFieldNull(1));
    table->PutMemoBlockNo(1, 345, 3);
    EXPECT_EQ(FieldBytes(*table, 1), "       345");
}

// --- Independent files

// Values other programs store that once read wrong, against their writer's dump, record by record: date-times
// with milliseconds, varchar texts with trailing blanks (a varchar is not padded), empty dates of fields that
// may be null whose null bit is clear (the engine's empty date: NULL), and HiPer-Six memos assigned an empty
// text (type 1, length 0, block 0: the engine's empty memo, NULL). Special counts the records that show it.
TEST(DBFDialectValuesRealFiles, ValuesReadAreTheirWritersValues)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const struct {
        const char* Table;
        TDBFFormat Format;
        const char* Field;
        int Special;
    } cases[] = {
        {"vfp", dfVisualFoxPro, "STAMP", 85}, // milliseconds that are not 0
        {"vfp", dfVisualFoxPro, "TNULL", 96}, // nulls
        {"vfp", dfVisualFoxPro, "VC", 24},    // trailing blanks
        {"vfp", dfVisualFoxPro, "DNULL", 16}, // blank, null bit clear
        {"six_smt", dfHiPerSix, "NOTES", 62}, // assigned an empty text
        {"six_smt", dfHiPerSix, "DATE", 9},   // blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Table) + "." + c.Field);
        const std::string base = SharedFixtures() + "/harbour/" + c.Table;
        auto table = OpenFox(base + ".dbf", c.Format, dpPortugueseDOSInternational);
        Describe(*table);
        const int field = table->FindField(c.Field);
        ASSERT_GE(field, 0);
        const char letter = table->GetFieldType(field);
        const auto dump = ReadDump(base + ".jsonl");
        ASSERT_EQ(int(dump.size()), table->GetRecordCount());
        int special = 0, differing = 0;
        for (std::int32_t r = 0; r < table->GetRecordCount(); ++r) {
            table->SetRecNo(r);
            ASSERT_TRUE(table->ReadRecord());
            const auto& fields = dump[std::size_t(r)].Fields;
            const auto it = std::find_if(fields.begin(), fields.end(),
                                         [&](const auto& f) { return f.first == c.Field; });
            ASSERT_NE(it, fields.end());
            const DumpValue& theirs = it->second;
            // The writer's empty date, date-time and memo are the engine's NULL; an empty varchar is a text.
            const bool empty = theirs.Text.empty() && letter != 'V';
            const std::string expected = theirs.Null || empty ? "\\N" : theirs.Text;
            std::string ours = "\\N";
            if (!table->IsFieldNull(field)) {
                rtl::Variant v;
                table->GetFieldValue(field, v);
                ASSERT_FALSE(v.IsEmptyOrNull()) << "record " << r << " is not null but reads no value";
                int y, mo, d, h, mi, s, ms;
                rtl::DecodeDateTime(letter == 'T' || letter == 'D' ? v.AsDateTime() : 0, y, mo, d, h, mi, s, ms);
                if (letter == 'T')
                    ours = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", y, mo, d, h, mi, s, ms);
                else if (letter == 'D')
                    ours = fmt::format("{:04d}{:02d}{:02d}", y, mo, d);
                else if (v.IsBlob())
                    ours = std::string(v.AsBlob()->View());
                else
                    ours = v.AsString();
            }
            if (ours != expected && ++differing <= 3)
                ADD_FAILURE() << "record " << r + 1 << "\n ours:   [" << ours << "]\n theirs: [" << expected << "]";
            switch (letter) {
            case 'T': special += theirs.Null || (expected.size() == 23 && expected.compare(19, 4, ".000") != 0); break;
            case 'V': special += !theirs.Null && !expected.empty() && expected.back() == ' '; break;
            default: special += !theirs.Null && theirs.Text.empty(); break;
            }
        }
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(special, c.Special);
    }
}

} // namespace

namespace {

// --- Creation

TEST(DBFVisualFoxProCreate, DescriptorsCarryDisplacementsFlagsAndTheNullFlagsField)
{
    TempDir dir;
    auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "t", dfVisualFoxPro);
    table->CreateTable(dir.Path(), "t",
                       Columns({{"id", "AUTOINC", -1, false},
                                {"name", "CHAR", 10, false},
                                {"v", "VARCHAR", 8, true},
                                {"amt", "DOUBLE", -1, false},
                                {"price", "CURRENCY", -1, false},
                                {"at", "DATETIME", -1, false},
                                {"notes", "MEMO", -1, false},
                                {"qty", "INTEGER", -1, true}}));
    table->Close();
    const std::string bytes = ReadFile(dir.Path() / "t.dbf"); // the extension in the case of the name
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(b[0], 0x30);
    EXPECT_EQ(b[28], 0x02); // memo mark in the table flags
    EXPECT_EQ(ReadLE16(b + 8), 32 * 9 + 297);
    EXPECT_EQ(bytes.size(), std::size_t(32 * 9 + 297 + 1));
    const struct {
        const char* Name;
        char Letter;
        int Displacement, Length, Flags, Next, Step;
    } expected[] = {
        {"ID", 'I', 1, 4, 0x0C, 1, 1},     {"NAME", 'C', 5, 10, 0x02, 0, 0},  {"V", 'V', 15, 8, 0x00, 0, 0},
        {"AMT", 'B', 23, 8, 0x06, 0, 0},   {"PRICE", 'Y', 31, 8, 0x06, 0, 0}, {"AT", 'T', 39, 8, 0x06, 0, 0},
        {"NOTES", 'M', 47, 4, 0x02, 0, 0}, {"QTY", 'I', 51, 4, 0x04, 0, 0},   {"_NullFlags", '0', 55, 1, 0x05, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.Name);
        const unsigned char* d = b + 32 + 32 * i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), 11)), e.Name);
        EXPECT_EQ(char(d[11]), e.Letter);
        EXPECT_EQ(int(ReadLE32(d + 12)), e.Displacement);
        EXPECT_EQ(d[16], e.Length);
        EXPECT_EQ(d[18], e.Flags);
        EXPECT_EQ(int(ReadLE32(d + 19)), e.Next);
        EXPECT_EQ(d[23], e.Step);
    }
    EXPECT_EQ(b[32 + 32 * 9], 0x0D);
    EXPECT_EQ(ReadLE16(b + 10), 56);
}

} // namespace

namespace {

// --- Index keys

// One tag per key expression, with the key length, nullability and key type a CDX tag header gives.
class FakeCDX : public TDBFIndexFile {
public:
    struct Tag {
        std::string Expression;
        int Length;
        bool Nullable;
        char Type;
    };
    FakeCDX(TDBFDBase* owner, std::vector<Tag> tags) : TDBFIndexFile(owner, "fake.cdx", true), Tags(std::move(tags))
    {
        for (const auto& t : Tags) KeyExpressions.push_back(ParseKeyExpression(t.Expression));
    }
    int CompareKeys(const unsigned char*, const unsigned char*, char, int) override { return 0; }
    std::int64_t SeekBlock(std::uint32_t) override { return 0; }
    void ReadPage(std::uint32_t, std::vector<unsigned char>&) override {}
    void WritePage(std::uint32_t, const std::vector<unsigned char>&) override {}
    void CreateFile(const TIndexFieldArray&) override {}
    void Open() override {}
    void Clear() override {}
    int FindTag(std::string_view) override { return -1; }
    int GetTagCount() override { return int(Tags.size()); }
    std::string GetTagName(int) override { return {}; }
    char GetKeyType(int Tag) override { return Tags.at(std::size_t(Tag)).Type; }
    void SetKeyType(int Tag, char Letter) override { Tags.at(std::size_t(Tag)).Type = Letter; }
    int GetKeyLength(int Tag) override { return Tags.at(std::size_t(Tag)).Length; }
    bool IsKeyNullable(int Tag) override { return Tags.at(std::size_t(Tag)).Nullable; }
    void GetTagExpressions(std::set<std::string>& List) override
    {
        for (const auto& t : Tags) {
            std::string upper = t.Expression;
            for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            List.insert(upper);
        }
    }
    void AddTag(std::int32_t, const std::string&, const std::string&) override {}
    void DeleteTag(const std::string&) override {}
    bool NextEntry(TKeyPathNode*, int) override { return false; }
    bool PriorEntry(TKeyPathNode*, int) override { return false; }
    TKeyPath FirstPath(int) override { return nullptr; }
    TKeyPath LastPath(int) override { return nullptr; }
    TKeyPath FindPath(TKeyPath, std::uint32_t, int, TIndexKey, bool&) override { return nullptr; }
    bool ReadLeafEntry(const TKeyPathNode*, int, std::vector<unsigned char>&, std::int32_t&) override { return false; }
    void InsertKey(int, std::int32_t, TIndexKey) override {}
    void DeleteKey(int, std::int32_t, TIndexKey) override {}

    std::vector<Tag> Tags;
};

std::string HexBytes(const std::vector<unsigned char>& key)
{
    return Hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

template <std::size_t N>
std::string HexOf(const std::array<unsigned char, N>& bytes)
{
    return Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

TEST(DBFFoxProKeys, KeysFollowTheTagsTypeLengthAndNullMarker)
{
    TempDir dir;
    const std::string record = " zeta    " + std::string(4, '\0');
    auto path = dir.Write("k.dbf", FoxTableBytes({{"NAME", 'C', 8}, {"ID", 'I', 4}}, {record}));
    auto table = OpenFox(path);
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    const struct {
        const char* Expression;
        int Length;
        bool Nullable;
        char Type;
        TVirtualValue Value;
        int FieldNo;
        std::string Key; // hex
    } cases[] = {
        {"NAME", 6, true, 'C', Text("abcdefgh"), 0, "806162636465"},
        {"NAME", 6, false, 'C', Text("ab"), 0, "616220202020"},
        {"NAME", 6, false, 'C', Null(), 0, "202020202020"},
        {"NAME", 4, false, 'C', Text("x"), -1, "20202020"},       // no field takes a value: Null
        {"NAME", 4, false, 'C', Int(5), 1, "7a657461"},           // another field's value: the record's
        {"upper(NAME)", 4, false, 0, Text("abc"), 0, "41424320"}, // the type comes from the result
        {"NAME", 5, true, 'V', Text("ab"), 0, "8061620000"},
        {"ID", 4, false, 'I', Int(1), 1, "80000001"},
        {"ID", 4, false, 'I', Int(-1), 1, "7fffffff"},
        {"ID", 5, true, 'I', Null(), 1, "0000000000"},
        {"ID", 8, false, 'N', Real(1.0), 1, "bff0000000000000"},
        {"ID", 8, false, 'Y', Real(1.0), 1, HexOf(EncodeSortableInt64(10000))},
        {"NAME", 8, false, 'D', Text("2000-01-01"), 0, HexOf(EncodeSortableDouble(2451545.0))},
        {"NAME", 8, false, 'T', Text("2000-01-01 12:00:00"), 0, HexOf(EncodeSortableDouble(2451545.5))},
        // The day and the milliseconds of the day as stored; before 1899-12-30 the time counts forward too.
        {"NAME", 8, false, 'T', Text("2000-01-01 12:00:00.250"), 0,
         HexOf(EncodeSortableDouble(2451545.0 + 43200250.0 / 86400000.0))},
        {"NAME", 8, false, 'T', Text("1899-12-29 06:00:00"), 0, HexOf(EncodeSortableDouble(2415018.25))},
        {"ID", 2, true, 'L', Bool(true), 1, "8054"},
        {"ID", 2, true, 'L', Null(), 1, "8020"},
        {"NAME", 4, false, 'Q', Bytes(std::string("\x01\x02", 2)), 0, "01020000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.Expression, c.Type, c.Key));
        auto index = std::make_unique<FakeCDX>(table.get(),
                                               std::vector<FakeCDX::Tag>{{c.Expression, c.Length, c.Nullable, c.Type}});
        auto* fake = index.get();
        table->SetIndexFile(std::move(index), 2);
        std::vector<unsigned char> key;
        table->MakeIndexKey(key, c.Value, c.FieldNo, 0);
        EXPECT_EQ(HexBytes(key), c.Key);
        if (c.Type == 0) {
            EXPECT_EQ(fake->Tags[0].Type, 'C');
        }
    }
    // Broken tags and unknown key types fail with the messages of the format.
    const struct {
        char Type;
        int Length;
        TVirtualValue Value;
        std::string Message;
    } errors[] = {
        {'Z', 4, Text("a"), "Unknown fType Z"},
        {'Q', 4, Real(1.5), "Unknown ValueType 2"},
        {'D', 8, Text("20xx0101"), "'20xx' is not a valid integer value"},
    };
    for (const auto& e : errors) {
        auto index = std::make_unique<FakeCDX>(table.get(),
                                               std::vector<FakeCDX::Tag>{{"NAME", e.Length, false, e.Type}});
        table->SetIndexFile(std::move(index), 2);
        std::vector<unsigned char> key;
        try {
            table->MakeIndexKey(key, e.Value, 0, 0);
            ADD_FAILURE() << "no error for " << e.Message;
        } catch (const Exception& x) {
            EXPECT_EQ(std::string(x.what()), e.Message);
        }
    }
    table->SetIndexFile(std::make_unique<FakeCDX>(table.get(), std::vector<FakeCDX::Tag>{{"NAME", 0, false, 'C'}}), 2);
    std::vector<unsigned char> key;
    EXPECT_THROW(table->MakeIndexKey(key, Text("a"), 0, 0), EAssertionFailed);
    table->SetIndexFile(nullptr, 0);
}

// A date-time of eight zero bytes holds none, in a field that may not be null too: it reads NULL and is keyed
// as an empty date (not as 1899-12-30), as other programs read and key it.
TEST(DBFVisualFoxPro, DateTimeOfZerosIsEmpty)
{
    TempDir dir;
    const std::vector<FoxField> fields = {{"T", 'T', 8}};
    auto table = OpenFox(dir.Write("t.dbf", FoxTableBytes(fields, {" " + std::string(8, '\0')})));
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_TRUE(table->IsFieldNull(0));
    TVirtualFieldDesc desc;
    int counter = 1;
    table->GetFieldDesc(0, counter, desc);
    EXPECT_FALSE(desc.Required);
    table->SetIndexFile(std::make_unique<FakeCDX>(table.get(), std::vector<FakeCDX::Tag>{{"T", 8, false, 'T'}}), 2);
    std::vector<unsigned char> key;
    table->TagKey(0, key);
    EXPECT_EQ(HexBytes(key), HexOf(EncodeSortableDouble(0.0)));
    table->SetIndexFile(nullptr, 0);
}

} // namespace

namespace {

// A FoxPro table whose production index is the fake above.
class FoxWithIndex : public TDBFFoxPro {
public:
    using TDBFFoxPro::TDBFFoxPro;
    std::unique_ptr<TDBFIndexFile> CreateIndexFile(const std::filesystem::path&, bool, const TIndexFieldArray&) override
    {
        ++Created;
        return std::make_unique<FakeCDX>(this, std::vector<FakeCDX::Tag>{{"name", 10, false, 'C'},
                                                                         {"UPPER(CODE)", 10, false, 'C'},
                                                                         {"QTY+1", 8, false, 'N'}});
    }
    int Created = 0;
};

TEST(DBFFoxProIndex, TagsOnABareFieldMarkThatField)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0xF5;
    definition.Fields = {{"NAME", 'C', 10}, {"CODE", 'C', 10}, {"QTY", 'N', 4}};
    std::string bytes = TableBytes(definition);
    bytes[28] = 0x01; // a production index belongs to the table
    auto path = dir.Write("idx.dbf", bytes);
    dir.Write("idx.cdx", ""); // read by the fake index class only
    FoxWithIndex table(dir.Path(), "idx.dbf", dfFoxPro2);
    table.Open();
    table.OpenFile(true, false);
    ASSERT_TRUE(table.GetIndexFile());
    EXPECT_EQ(table.GetIndexKind(), 2);
    ASSERT_EQ(table.GetFieldCount(), 3);
    EXPECT_TRUE(table.IsFieldIndexed(0));
    EXPECT_FALSE(table.IsFieldIndexed(1));
    EXPECT_FALSE(table.IsFieldIndexed(2));
    int counter = 1;
    TVirtualFieldDesc desc;
    table.GetFieldDesc(0, counter, desc);
    EXPECT_TRUE(desc.IsKey);
    table.OpenFile(true, false); // opening again in the same mode keeps the index object
    EXPECT_EQ(table.Created, 1);

    // Without the table flag no index is looked for.
    bytes[28] = 0;
    auto plain = dir.Write("plain.dbf", bytes);
    FoxWithIndex other(dir.Path(), "plain.dbf", dfFoxPro2);
    other.Open();
    other.OpenFile(false, false);
    EXPECT_FALSE(other.GetIndexFile());
    EXPECT_EQ(other.Created, 0);

    // A table read without its index file is read in record order.
    bytes[28] = 0x01;
    dir.Write("lost.dbf", bytes);
    FoxWithIndex lost(dir.Path(), "lost.dbf", dfFoxPro2);
    lost.Open();
    lost.OpenFile(true, false);
    EXPECT_FALSE(lost.GetIndexFile());
}

} // namespace
