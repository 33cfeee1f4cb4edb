/*
 * Tests the dBase III table class against shared real files and hand-built byte images. They cover
 * the header and descriptor checks at open, finding files and fields, record counting, code pages,
 * and reading and writing each field letter. Each hand-made case writes a TableDefinition through
 * TableBytes into a temporary folder and opens it with a fresh TDBFDBase. Options are changed by
 * editing a copy of Options() and passing it to SetOptions. Reads position with First or SetRecNo
 * and call ReadRecord before any field getter. Writes are checked in GetRecordBuffer from offset
 * 1, past the deletion byte.
 */
#include "dbf/DBFDBase.h"

#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "platform/rtl/Exception.h"

namespace {

using namespace dbftest;

TEST(DBFDBaseRealFiles, DescribesTheFieldsOfALatexLikeTable)
{
    // The real-file tests need the shared fixtures folder; without it they are skipped rather than
    // failed, so the rest of the suite still runs.
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    auto table = OpenTable(SharedFixtures() + "/harbour/big.dbf", dpWesternEuropeanDOS, false);
    ASSERT_EQ(table->GetFieldCount(), 10);
    EXPECT_EQ(table->GetRecordCount(), 100000);
    EXPECT_EQ(table->GetDataStart(), 352); // the terminator slot would end beyond the header length: not read
    std::string names;
    // The names are joined with a leading bar each, so a missing or extra empty name changes the
    // string.
    for (int i = 0; i < table->GetFieldCount(); ++i) names += "|" + table->GetFieldName(i);
    EXPECT_EQ(names, "|ID|GRUPOBASE|GRUPO|LINHA|CODIGO|DESCRICAO|BASE|BASEAPELID|EMBALAGEM|ULTATUALIZ");
    int counter = 0;
    TVirtualFieldDesc desc;
    table->GetFieldDesc(5, counter, desc);
    EXPECT_EQ(desc.DataType, dtVarChar);
    EXPECT_EQ(desc.Length, 40);
    EXPECT_FALSE(desc.Required); // a blank text reads NULL
    table->GetFieldDesc(9, counter, desc);
    EXPECT_EQ(desc.DataType, dtDate);
    EXPECT_EQ(desc.DBType, dbfDate);
}

TEST(DBFDBaseRealFiles, FieldNamesInUtf8)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    auto table = OpenTable(SharedFixtures() + "/dbf-real/infused-dbf/dbase_03_cyrillic.dbf");
    EXPECT_EQ(table->GetFieldName(0), "ШАР");
    EXPECT_EQ(table->FindField("шар"), -1); // only ASCII letters compare without case
    EXPECT_EQ(table->FindField("ШАР"), 0);
}

// --- Hand-made files: the header and descriptor checks.

struct OpenCase {
    const char* What;
    TableDefinition Definition;
    // The two Ignore flags are copied into the table options before Open, so a case can show which
    // errors each flag suppresses and which it does not.
    bool IgnoreMetadataErrors;
    bool IgnoreBrokenTables;
    std::string Error; // "" = opens; "*" prefix = message starts with the rest
    // Expected field count after a successful Open; in the cases that throw it is not checked.
    int Fields;
};

// Every case starts from a copy of the same one-field table, a C field NAME of 10 bytes, so no
// change leaks from one case to the next.
TEST(DBFDBaseOpen, ChecksHeaderAndDescriptors)
{
    TableDefinition base;
    base.Fields = {{"NAME", 'C', 10}};
    // Returns a changed copy of base; base itself is never modified.
    auto with = [&](auto change) {
        TableDefinition s = base;
        change(s);
        return s;
    };
    // Some failing cases set an Ignore flag on purpose. A type byte 0 or a D field of 7 bytes
    // still fails with metadata errors ignored, and a field ending past the record still fails
    // with broken tables ignored.
    const OpenCase cases[] = {
        {"plain", base, false, false, "", 1},
        {"record length 0", with([](TableDefinition& s) { s.RecordLength = 0; }), false, false,
         "*Invalid record size (0): ", 0},
        {"record length 0, broken tables ignored", with([](TableDefinition& s) { s.RecordLength = 0; }), false, true,
         "", 0},
        {"type byte 0", with([](TableDefinition& s) { s.Fields[0].Letter = 0; }), true, false,
         "*Type \"0\" of the field \"NAME\" is not allowed for a table of type dfdBaseIII (", 0},
        {"letter not allowed", with([](TableDefinition& s) {
             // The length is set to 4 so that only the letter, not the size, is wrong for a dBase
             // III table.
             s.Fields[0].Letter = 'I';
             s.Fields[0].Length = 4;
         }),
         false, false, "*Type \"I\" of the field \"NAME\" is not allowed", 0},
        {"C of 255", with([](TableDefinition& s) { s.Fields[0].Length = 255; }), false, false,
         "*Field \"NAME\" of type \"C\" has a wrong size 255 (", 0},
        {"C of 255, metadata errors ignored", with([](TableDefinition& s) { s.Fields[0].Length = 255; }), true, false,
         "", 1},
        {"D of 7", with([](TableDefinition& s) {
             // Unlike the C field of 255 above, a wrong D size is refused even when metadata
             // errors are ignored.
             s.Fields[0] = {"BORN", 'D', 7};
         }),
         true, false, "*Field \"BORN\" of type \"D\" has a wrong size 7 (", 0},
        // A picture field is a reference to binary memo data: the table opens.
        {"P", with([](TableDefinition& s) { s.Fields[0].Letter = 'P'; }), true, false, "", 1},
        {"X", with([](TableDefinition& s) { s.Fields[0].Letter = 'X'; }), true, false, "*Unknown type X\r\n", 0},
        {"field beyond the record", with([](TableDefinition& s) { s.RecordLength = 5; }), false, false,
         "*Field \"NAME\" does not fit in the record length 5 (", 0},
        // The deletion byte plus ten bytes of NAME: 11 fits exactly, 10 leaves its last byte outside the record.
        {"field ends one byte past the record", with([](TableDefinition& s) { s.RecordLength = 10; }), false, true,
         "*Field \"NAME\" does not fit in the record length 10 (", 0},
        {"field ends with the record", with([](TableDefinition& s) { s.RecordLength = 11; }), false, false, "", 1},
        {"second field one byte past the record", with([](TableDefinition& s) {
             // The deletion byte, 10 bytes of NAME and 8 of CITY need 19 bytes, so a record length
             // of 18 leaves CITY's last byte out; the open fails with both Ignore flags set.
             s.Fields.push_back({"CITY", 'C', 8});
             s.RecordLength = 18;
         }),
         true, true, "*Field \"CITY\" does not fit in the record length 18 (", 0},
        {"no terminator, descriptors fill the header", with([](TableDefinition& s) { s.Terminator = false; }), false,
         false, "", 1},
        {"no terminator, a live record follows", with([](TableDefinition& s) {
             // Without a terminator the records follow the descriptors at once; the open still
             // finds exactly one field.
             s.Terminator = false;
             s.Records = {"ANA"};
         }),
         false, false, "", 1},
        {"no terminator, a deleted record follows", with([](TableDefinition& s) {
             s.Terminator = false;
             s.Records = {"*ANA"};
         }),
         false, false, "", 1},
        {"no terminator, the file ends with the header", with([](TableDefinition& s) {
             // The file ends right after the descriptors, with neither a terminator nor an
             // end-of-file byte, and still opens.
             s.Terminator = false;
             s.EofByte = false;
         }),
         false, false, "", 1},
        {"terminator first", with([](TableDefinition& s) {
             // A record length of 1 leaves room for the deletion byte only, so a table with no
             // descriptors opens. The same header with records of 11 bytes fails further down.
             s.Fields.clear();
             s.HeaderLength = 97;
             s.RecordLength = 1;
         }),
         false, false, "", 0},
        // Header lengths shorter than the descriptors once read as tables with fewer columns, or none.
        {"header length of one descriptor, two stored", with([](TableDefinition& s) {
             // A header length of 65 holds 32 header bytes, one 32-byte descriptor and a
             // terminator, while two descriptors are stored; this is now refused rather than read
             // as one column.
             s.Fields.push_back({"CITY", 'C', 8});
             s.Records = {"ANA       RIO"};
             s.HeaderLength = 65;
         }),
         false, false, "*Damaged table header: the field descriptors run past the header length 65 (", 0},
        {"header length ends between descriptors", with([](TableDefinition& s) {
             s.Fields.push_back({"CITY", 'C', 8});
             // A header length of 64 ends right after the first descriptor, leaving no room for
             // the terminator; it fails even with metadata errors ignored.
             s.HeaderLength = 64;
         }),
         true, false, "*Damaged table header: the field descriptors run past the header length 64 (", 0},
        {"header length ends before the first descriptor", with([](TableDefinition& s) { s.HeaderLength = 32; }), false,
         true, "*Damaged table header: the field descriptors run past the header length 32 (", 0},
        {"no descriptor, records follow", with([](TableDefinition& s) {
             // With no descriptors and no terminator but 11-byte records, the error names the
             // record size instead of the header length.
             s.Fields.clear();
             s.Terminator = false;
             s.HeaderLength = 32;
             s.RecordLength = 11;
             s.Records = {"ANA"};
         }),
         false, true, "*Damaged table header: no field descriptor for records of 11 bytes (", 0},
        {"terminator first, records of fields", with([](TableDefinition& s) {
             s.Fields.clear();
             s.HeaderLength = 97;
             s.RecordLength = 11;
         }),
         false, false, "*Damaged table header: no field descriptor for records of 11 bytes (", 0},
        {"header cut", with([](TableDefinition& s) { s.HeaderLength = 200; }), false, false, "", 1},
    };
    // All cases write the same file name in one folder, each write replacing the previous image.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // The written path is kept because the Damaged messages end with it.
        auto path = dir.Write("t.dbf", TableBytes(c.Definition));
        TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
        dbf::TDBFOptions tableOptions = table.Options();
        tableOptions.IgnoreMetadataErrors = c.IgnoreMetadataErrors;
        tableOptions.IgnoreBrokenTables = c.IgnoreBrokenTables;
        table.SetOptions(tableOptions);
        // After a successful Open the test expects IsOpen to be false.
        try {
            table.Open();
            EXPECT_EQ(c.Error, "");
            EXPECT_EQ(table.GetFieldCount(), c.Fields);
            EXPECT_FALSE(table.IsOpen());
        } catch (const Exception& e) {
            // If a case expecting success throws, expected is empty and matches any message; the
            // next check catches that case.
            std::string expected = c.Error.substr(c.Error[0] == '*' ? 1 : 0);
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
            EXPECT_FALSE(c.Error.empty()) << e.what();
            // Damaged messages must end exactly with the file path in parentheses and a period.
            if (c.Error.rfind("*Damaged", 0) == 0) {
                EXPECT_EQ(std::string(e.what()).substr(expected.size()), path.string() + ").");
            }
        }
    }
}

TEST(DBFDBaseOpen, ShortOrMissingFiles)
{
    TempDir dir;
    // Twenty bytes are fewer than a header, so Open fails; the message reports the file size and
    // the bytes read.
    dir.Write("short.dbf", std::string(20, '\x03'));
    TDBFDBase table(dir.Path(), "short.dbf", dfdBaseIII);
    try {
        table.Open();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Error reading file header: " + (dir.Path() / "short.dbf").string() +
                                             "\r\nFile size: 20, readed: 20");
    }
    TDBFDBase missing(dir.Path(), "none", dfdBaseIII);
    // A table name given without extension gets ".DBF" appended.
    EXPECT_EQ(missing.GetFileName(), dir.Path() / "none.DBF");
    EXPECT_THROW(missing.Open(), Exception);
}

TEST(DBFDBaseOpen, FindsFilesWhateverTheirLetterCase)
{
    TableDefinition definition;
    definition.Fields = {{"Name", 'C', 4}};
    definition.Records = {"abcd"};
    TempDir dir;
    dir.Write("latex.dbf", TableBytes(definition));
    // The table is named LATEX while the file on disk is latex.dbf; Open still finds it.
    TDBFDBase table(dir.Path(), "LATEX", dfdBaseIII);
    dbf::TDBFOptions tableOptions = table.Options();
    // With icUpper the stored field name "Name" is reported as "NAME", and FindField matches it in
    // either letter case.
    tableOptions.IdentifierCase = icUpper;
    table.SetOptions(tableOptions);
    table.Open();
    EXPECT_EQ(table.FindField("NAME"), 0);
    EXPECT_EQ(table.FindField("name"), 0);
    int counter = 0;
    TVirtualFieldDesc desc;
    table.GetFieldDesc(0, counter, desc);
    EXPECT_EQ(desc.Name, "NAME");
    table.First();
    // ASSERT stops the test here, so the field text is never read from a record that was not
    // loaded.
    ASSERT_TRUE(table.ReadRecord());
    EXPECT_EQ(table.GetFieldText(0), "abcd");
}

TEST(DBFDBaseRecords, OverstatedCountIsMendedInMemoryOnly)
{
    TableDefinition definition;
    definition.Fields = {{"N", 'C', 3}};
    definition.Records = {"aaa", "bbb"};
    // The header claims three records while only two are stored.
    definition.RecordCount = 3;
    TempDir dir;
    auto path = dir.Write("t.dbf", TableBytes(definition));
    const std::string before = ReadFile(path);
    TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
    // The end-of-file byte where record 2 would start ends the records as soon as the header is read; no
    // record stands there, and the file stays as it was even when opened for writing.
    table.Open();
    EXPECT_EQ(table.GetRecordCount(), 2);
    // The count of 2 must hold both for a read-only open and for one opened for writing.
    for (bool readOnly : {true, false}) {
        table.OpenFile(readOnly, false);
        EXPECT_EQ(table.GetRecordCount(), 2);
        // Record numbers count from 0 here, so record 2 would be the third, absent, record.
        table.SetRecNo(2);
        EXPECT_FALSE(table.ReadRecord());
        EXPECT_TRUE(table.Eof());
        table.Close();
    }
    // The file is compared byte for byte to show that the mended count was never written back.
    EXPECT_EQ(ReadFile(path), before);
}

TEST(DBFDBaseRecords, TruncatedFileRaisesAndEmptyBufferIsNeverRead)
{
    TableDefinition definition;
    definition.Fields = {{"N", 'C', 3}};
    definition.Records = {"aaa"};
    // Two records claimed, one stored and no end-of-file byte, so the second record runs into the
    // end of the file.
    definition.RecordCount = 2;
    definition.EofByte = false;
    TempDir dir;
    dir.Write("t.dbf", TableBytes(definition));
    TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
    table.Open();
    // Record 1 is the second record. Its read gets 0 of the 4 bytes a record takes: the deletion
    // byte plus 3 bytes of N.
    table.SetRecNo(1);
    try {
        table.ReadRecord();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Read 0 bytes instead of 4");
    }
    // The same table with a record length of 0 only opens with broken tables ignored; ReadRecord
    // then returns false, and IsDeleted is false without any record bytes read.
    definition.RecordLength = 0;
    dir.Write("b.dbf", TableBytes(definition));
    TDBFDBase broken(dir.Path(), "b.dbf", dfdBaseIII);
    dbf::TDBFOptions tableOptions = broken.Options();
    tableOptions.IgnoreBrokenTables = true;
    broken.SetOptions(tableOptions);
    broken.Open();
    broken.First();
    EXPECT_FALSE(broken.ReadRecord());
    EXPECT_FALSE(broken.IsDeleted());
}

TEST(DBFDBaseCodePages, OptionAndLanguageDriverChooseTheEncoding)
{
    TableDefinition definition;
    definition.LanguageDriver = 0x02; // cp850
    definition.Fields = {{"T", 'C', 4}};
    definition.Records = {"\x87\xC6o"}; // "çãō" in 850
    TempDir dir;
    dir.Write("t.dbf", TableBytes(definition));
    // UseFileCodepage true with dpDefault lets the header's language driver choose the encoding.
    // True with an explicit code page uses the option instead. False leaves the stored bytes
    // unconverted.
    struct Case {
        bool UseFileCodepage;
        TDBFCodePage CodePage;
        std::string Expected;
    } cases[] = {
        {true, dpDefault, "ção"},
        {true, dpWindowsANSILatin1, "‡Æo"},
        {false, dpWindowsANSILatin1, "\x87\xC6o"},
    };
    for (const auto& c : cases) {
        TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
        dbf::TDBFOptions tableOptions = table.Options();
        tableOptions.UseFileCodepage = c.UseFileCodepage;
        tableOptions.CodePage = c.CodePage;
        table.SetOptions(tableOptions);
        table.Open();
        table.First();
        ASSERT_TRUE(table.ReadRecord());
        EXPECT_EQ(table.GetFieldText(0), c.Expected);
    }
}

// --- Field values.

struct ReadCase {
    const char* What;
    FieldDefinition Field;
    std::string Bytes;
    // Copied into AllFieldsAsNullable: a blank D, N or M, or a '?' logical, then reads NULL
    // instead of a default value.
    bool Nullable;
    bool IgnoreDataErrors;
    std::string Expected; // FormatValue text, or "!" + error message start
};

// A blank D reads the zero date 18991230 unless fields are nullable. A bad date raises unless data
// errors are ignored, and then reads the zero date too. N accepts a comma, "out" and left-aligned
// digits. L accepts a lower-case n.
TEST(DBFDBaseValues, ReadsEachLetter)
{
    const ReadCase cases[] = {
        {"blank C", {"F", 'C', 4}, "    ", true, false, ""},
        {"C keeps leading blanks", {"F", 'C', 5}, " ab  ", true, false, " ab"},
        {"blank D nullable", {"F", 'D', 8}, "        ", true, false, "\\N"},
        {"blank D", {"F", 'D', 8}, "        ", false, false, "18991230"},
        {"D", {"F", 'D', 8}, "20240229", false, false, "20240229"},
        {"D month 13", {"F", 'D', 8}, "20241301", false, false, "!Invalid data for the field \"F\".\r\n"},
        {"D month 13 ignored", {"F", 'D', 8}, "20241301", false, true, "18991230"},
        {"D 30 February", {"F", 'D', 8}, "20230230", false, false, "!Invalid data for the field \"F\".\r\n"},
        {"D 30 February ignored", {"F", 'D', 8}, "20230230", false, true, "18991230"},
        {"N", {"F", 'N', 8, 2}, "  -12.50", false, false, "-12.5"},
        {"N comma", {"F", 'N', 5, 1}, "  1,5", false, false, "1.5"},
        {"N OUT", {"F", 'N', 5}, "  out", false, false, "0"},
        {"N blank", {"F", 'N', 5}, "     ", false, false, "0"},
        {"N blank nullable", {"F", 'N', 5}, "     ", true, false, "\\N"},
        {"N garbage", {"F", 'N', 5}, "  abc", false, false, "!Invalid data for the field \"F\""},
        {"N garbage ignored", {"F", 'N', 5}, "  abc", false, true, "0"},
        {"N left-aligned", {"F", 'N', 5}, "12   ", false, false, "12"},
        {"L T", {"F", 'L', 1}, "T", false, false, "T"},
        {"L lower n", {"F", 'L', 1}, "n", false, false, "F"},
        {"L question mark", {"F", 'L', 1}, "?", true, false, "\\N"},
        {"L blank", {"F", 'L', 1}, " ", false, false, "F"},
        {"L X", {"F", 'L', 1}, "X", false, false, "!Invalid data for the field \"F\""},
        {"L X ignored", {"F", 'L', 1}, "X", false, true, "\\N"},
        {"M empty", {"F", 'M', 10}, "         0", false, false, "\\N"},
        {"M not a number", {"F", 'M', 10}, "        x1", false, false, "!Invalid data for the field \"F\""},
        {"M without memo file", {"F", 'M', 10}, "         7", false, false, "!Memo file not found for the field"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TableDefinition definition;
        definition.Fields = {c.Field};
        // Each record is a blank followed by the field bytes of the case.
        definition.Records = {" " + c.Bytes};
        dir.Write("t.dbf", TableBytes(definition));
        TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
        dbf::TDBFOptions tableOptions = table.Options();
        tableOptions.AllFieldsAsNullable = c.Nullable;
        tableOptions.IgnoreDataErrors = c.IgnoreDataErrors;
        table.SetOptions(tableOptions);
        table.Open();
        table.First();
        ASSERT_TRUE(table.ReadRecord());
        rtl::Variant v;
        try {
            table.GetFieldValue(0, v);
            EXPECT_EQ(FormatValue(v, c.Field.Letter), c.Expected);
        } catch (const Exception& e) {
            // An exception is only allowed where the expected text starts with "!"; the rest must
            // open the message.
            ASSERT_EQ(c.Expected[0], '!') << e.what();
            std::string expected = c.Expected.substr(1);
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        }
    }
}

TEST(DBFDBaseValues, LogicalStyleIsLearnedPerField)
{
    TableDefinition definition;
    definition.Fields = {{"F", 'L', 1}};
    // Two records with different styles of true: first Y, then T.
    definition.Records = {"Y", "T"};
    TempDir dir;
    dir.Write("t.dbf", TableBytes(definition));
    TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
    table.Open();
    table.First();
    // Reading the Y record is what fixes the Y/N style for this field: the T in the next record
    // then raises, and writing 0 stores 'N' rather than 'F'.
    table.ReadRecord();
    rtl::Variant v;
    table.GetFieldValue(0, v);
    EXPECT_TRUE(v.AsBoolean());
    table.Next();
    table.ReadRecord();
    EXPECT_THROW(table.GetFieldValue(0, v), Exception);
    TVirtualValue value;
    value.ValueKind = vkInt64;
    value.Value = rtl::Variant(std::int64_t(0));
    table.SetFieldValue(0, value, false);
    EXPECT_EQ(table.GetRecordBuffer()[1], 'N');
}

struct WriteCase {
    const char* What;
    FieldDefinition Field;
    rtl::Variant Value;
    // Value kind set on the TVirtualValue handed to SetFieldValue.
    std::uint8_t Kind;
    std::string Expected; // stored bytes, or "!" + error message start
};

// The N cases show the fitting rules. 123456.789 in N 6,2 drops the decimals and rounds to
// "123457". 99999.99999999999 rounds to 100000, which fits 6 places. 123456 in 5 places is
// refused. A date of 45293 days after 18991230 is stored as 20240102.
TEST(DBFDBaseValues, WritesEachLetter)
{
    const WriteCase cases[] = {
        {"rounds to the field", {"F", 'N', 6, 2}, rtl::Variant(123456.789), vkDouble, "123457"},
        {"no trailing zeros", {"F", 'N', 5, 2}, rtl::Variant(0.5), vkDouble, "  0.5"},
        {"negative", {"F", 'N', 8, 2}, rtl::Variant(-12.25), vkDouble, "  -12.25"},
        {"text number", {"F", 'N', 6, 2}, rtl::Variant("1,5"), vkVariantText, "   1.5"},
        {"too large", {"F", 'N', 5}, rtl::Variant(12345678.0), vkDouble, "!Value 12345678 does not fit in the field"},
        {"too large with sign", {"F", 'N', 5}, rtl::Variant(-12345.0), vkDouble, "!Value -12345 does not fit"},
        {"whole part and sign filling the field", {"F", 'N', 5}, rtl::Variant(-1234.0), vkDouble, "-1234"},
        {"rounded up to the field's width", {"F", 'N', 6}, rtl::Variant(99999.99999999999), vkDouble, "100000"},
        {"a digit too wide, shorter with an exponent",
         {"F", 'N', 5},
         rtl::Variant(123456.0),
         vkDouble,
         "!Value 123456 does not fit"},
        {"not a number",
         {"F", 'N', 5},
         rtl::Variant("abc"),
         vkVariantText,
         "!'abc' is not a valid floating point value"},
        {"null number", {"F", 'N', 4}, rtl::Variant::Null(), vkNull, "    "},
        {"date value", {"F", 'D', 8}, rtl::Variant::FromDateTime(45293), vkDouble, "20240102"},
        {"date text", {"F", 'D', 8}, rtl::Variant("2024-01-02"), vkVariantText, "20240102"},
        {"date time text", {"F", 'D', 8}, rtl::Variant("2024-01-02 10:20:30"), vkVariantText, "20240102"},
        {"date nonsense", {"F", 'D', 8}, rtl::Variant("02/01/2024"), vkVariantText, "!Invalid data for the field"},
        {"text cut", {"F", 'C', 4}, rtl::Variant("abcdef"), vkVariantText, "abcd"},
        {"text cut before a character", {"F", 'C', 4}, rtl::Variant("abcé"), vkVariantText, "abc "},
        {"text padded", {"F", 'C', 4}, rtl::Variant("ab"), vkVariantText, "ab  "},
        {"logical", {"F", 'L', 1}, rtl::Variant(true), vkInt64, "T"},
        {"memo block 0", {"F", 'M', 10}, rtl::Variant::Null(), vkNull, "          "},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TableDefinition definition;
        definition.Fields = {c.Field};
        // The record starts as all '#', so any byte SetFieldValue leaves unwritten shows in the
        // expected string.
        definition.Records = {std::string(std::size_t(c.Field.Length), '#')};
        dir.Write("t.dbf", TableBytes(definition));
        TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
        table.Open();
        TVirtualValue value;
        value.ValueKind = c.Kind;
        value.Value = c.Value;
        try {
            table.SetFieldValue(0, value, true);
            EXPECT_EQ(std::string(table.GetRecordBuffer().begin() + 1, table.GetRecordBuffer().end()), c.Expected);
        } catch (const Exception& e) {
            ASSERT_EQ(c.Expected[0], '!') << e.what();
            std::string expected = c.Expected.substr(1);
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        }
    }
}

TEST(DBFDBaseValues, TextIsCutOnCharacterBoundariesOfTheTableCodePage)
{
    TableDefinition definition;
    // Under Shift-JIS 日 takes two bytes, so the 3-byte field holds it but not 本 as well; the cut
    // falls before 本 instead of inside it.
    definition.LanguageDriver = 0x13; // Shift-JIS
    definition.Fields = {{"F", 'C', 3}};
    definition.Records = {"    "};
    TempDir dir;
    dir.Write("t.dbf", TableBytes(definition));
    TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
    table.Open();
    TVirtualValue value;
    value.ValueKind = vkVariantText;
    value.Value = rtl::Variant("日本");
    table.SetFieldValue(0, value, false);
    EXPECT_EQ(table.GetFieldText(0), "日");
}

TEST(DBFDBaseValues, LeftAlignedNumbersStayLeftAligned)
{
    TableDefinition definition;
    definition.Fields = {{"F", 'N', 5}};
    // Digits stored from the left, followed by blanks.
    definition.Records = {"12   "};
    TempDir dir;
    dir.Write("t.dbf", TableBytes(definition));
    TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
    table.Open();
    table.First();
    table.ReadRecord();
    EXPECT_FALSE(table.IsFieldNull(0));
    TVirtualValue value;
    value.ValueKind = vkInt64;
    value.Value = rtl::Variant(std::int64_t(7));
    table.SetFieldValue(0, value, false);
    // The new value keeps the field's left alignment: "7" followed by four blanks.
    EXPECT_EQ(std::string(table.GetRecordBuffer().begin() + 1, table.GetRecordBuffer().end()), "7    ");
}

TEST(DBFDBaseValues, NumbersAreWrittenWithAPointWhateverTheLocale)
{
    TableDefinition definition;
    definition.Fields = {{"F", 'N', 8, 3}};
    definition.Records = {""};
    TempDir dir;
    dir.Write("t.dbf", TableBytes(definition));
    TDBFDBase table(dir.Path(), "t.dbf", dfdBaseIII);
    table.Open();
    // setlocale's returned pointer may be overwritten by later calls, so the name is copied before
    // the locale is switched.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    // This locale writes a comma as its decimal separator; the stored field must still hold a
    // point, right-aligned in 8 places.
    std::setlocale(LC_NUMERIC, "pt_BR.UTF-8");
    TVirtualValue value;
    value.ValueKind = vkDouble;
    value.Value = rtl::Variant(3.125);
    table.SetFieldValue(0, value, false);
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(std::string(table.GetRecordBuffer().begin() + 1, table.GetRecordBuffer().end()), "   3.125");
    EXPECT_DOUBLE_EQ(table.GetFieldFloat(0, false), 3.125);
}

} // namespace
