/*
 * Tests the DBF index layer against a FakeIndexFile: walking key paths and ranges over a tag
 * spread on several leaf pages, raw key comparisons, how a table opens its production index and
 * maps tags to fields and expressions, and how the dBase dialects build keys for each key type.
 * FakeIndexedTable stands in for a dBase V table whose CreateIndexFile hands back a fake built
 * from a fixed tag list, so Open followed by OpenFile(true, false) loads those tags as the
 * production index. The key-building tests instead install a fake with SetIndexFile, replace its
 * tags per case and reopen it. They read record 0 first, because MakeIndexKey takes fields other
 * than the one being given from the current record. The last tests check that CDX and MDX
 * comparisons reject an unknown key type, and that the bulk weight sort matches a plain comparison
 * sort.
 */
#include "dbf/DBFIndexes.h"

#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "FakeIndexFile.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFDialects.h"
#include "dbf/DBFIndexesCDX.h"
#include "dbf/DBFIndexesMDX.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FmtBcd.h"

namespace {

using namespace dbftest;

// Spells each byte as two lowercase hex digits, so {0x80, 0x41} gives "8041"; failed key checks
// then print readable text.
std::string Hex(const std::vector<unsigned char>& bytes)
{
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Copies any byte range, such as a std::string or an encoder's result, into unsigned bytes before
// spelling it, so chars above 0x7F print as 80..ff and not as negative values.
template <typename T>
std::string HexOf(const T& bytes)
{
    return Hex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// A dBase V table object whose production index is a FakeIndexFile with the given tags.
class FakeIndexedTable : public TDBFDBaseV {
public:
    // Keeps the tags so that every index file this table creates starts from the same list.
    FakeIndexedTable(const std::filesystem::path& Dir, const std::string& Name, std::vector<FakeIndexFile::Tag> Tags)
        : TDBFDBaseV(Dir, Name, dfAuto), FTags(std::move(Tags))
    {
    }
    // Called by the table when it opens its index; the bool and field array are not used, and the
    // fake is built from the stored tags.
    std::unique_ptr<TDBFIndexFile> CreateIndexFile(const std::filesystem::path& Name, bool,
                                                   const TIndexFieldArray&) override
    {
        return std::make_unique<FakeIndexFile>(this, Name, FTags);
    }
    // Valid only while the table holds an index, and only if that index is a FakeIndexFile.
    FakeIndexFile& Index() { return static_cast<FakeIndexFile&>(*GetIndexFile()); }

private:
    std::vector<FakeIndexFile::Tag> FTags;
};

// NAME C(10), QTY N(5), BORN D; one record; header flag bit 0 set when Indexed.
TableDefinition PeopleTable(bool Indexed, unsigned char LanguageDriver = 0)
{
    TableDefinition t;
    t.Version = 0x03;
    t.LanguageDriver = LanguageDriver;
    t.Fields = {{"NAME", 'C', 10}, {"QTY", 'N', 5}, {"BORN", 'D', 8}};
    // Fields lie back to back: NAME is "ab" padded to 10 bytes, QTY is 12 right-aligned in 5, and
    // BORN is 19900114.
    t.Records = {"ab           1219900114"};
    return t;
}

std::filesystem::path WriteTable(const TempDir& dir, const TableDefinition& definition, bool Indexed)
{
    std::string bytes = TableBytes(definition);
    // Byte 28 of a dBase header is the table flags byte; bit 0 tells the table that a production
    // MDX goes with it.
    if (Indexed) bytes[28] = 0x01;
    // An empty MDX is always written beside the table, so a test that needs it missing writes the
    // DBF itself.
    dir.Write("PEOPLE.MDX", "");
    return dir.Write("PEOPLE.DBF", bytes);
}

// Type and length default to a 10-byte character key, the width of NAME.
FakeIndexFile::Tag MakeTag(std::string Name, std::string Expression, char Type = 'C', int Length = 10)
{
    return {std::move(Name), std::move(Expression), Type, Length, {}};
}

// --- Key paths and ranges over a tag spread on three leaf pages -----------------------------------------

class KeyRanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table gets the same one-byte tag; FIndex is a second fake on that table, and it
        // alone holds the keys these tests walk.
        WriteTable(FDir, PeopleTable(false), false);
        FTable = std::make_unique<FakeIndexedTable>(FDir.Path(), "PEOPLE.DBF",
                                                    std::vector{MakeTag("K", "NAME", 'C', 1)});
        FTable->Open();
        FIndex = std::make_unique<FakeIndexFile>(FTable.get(), FDir.Path() / "PEOPLE.MDX",
                                                 std::vector{MakeTag("K", "NAME", 'C', 1)});
        // Leaves: [1 2 2] [2 2 3] [5 5]; record numbers 1..8 in key order.
        const unsigned char keys[] = {1, 2, 2, 2, 2, 3, 5, 5};
        // Keys go in ascending with record numbers 1..8, and the fake splits them into leaves that
        // later tests find on pages 2, 3 and 4, under one level above.
        for (int i = 0; i < 8; ++i) FIndex->InsertKey(0, i + 1, TIndexKey(&keys[i], 1));
    }
    static std::vector<unsigned char> Key(unsigned char k) { return {k}; }
    // Takes ownership of From and gathers record numbers from From through To, both ends included;
    // for key 3, From and To are the same entry and the result is {6}.
    std::vector<std::int32_t> Collect(TKeyPath From, const TKeyPathNode* To)
    {
        std::vector<std::int32_t> list;
        FIndex->CollectRecNos(From.get(), To, 0, list);
        return list;
    }

    TempDir FDir;
    std::unique_ptr<FakeIndexedTable> FTable;
    std::unique_ptr<FakeIndexFile> FIndex;
};

TEST_F(KeyRanges, EqualBelowAndAboveCollectTheRightRecords)
{
    struct Case {
        const char* What;
        std::vector<unsigned char> Key;
        char Op; // '=', '<', '>'
        std::vector<std::int32_t> Expected;
    };
    const Case cases[] = {
        {"equal keys across a page boundary", Key(2), '=', {2, 3, 4, 5}},
        {"equal keys at the end of the tag", Key(5), '=', {7, 8}},
        {"a single equal key", Key(3), '=', {6}},
        {"a missing key", Key(4), '=', {}},
        {"the empty key is equal to every entry", {}, '=', {1, 2, 3, 4, 5, 6, 7, 8}},
        {"above a duplicated key", Key(2), '>', {6, 7, 8}},
        {"above a missing key", Key(4), '>', {7, 8}},
        {"above the last key", Key(5), '>', {}},
        {"below a duplicated key", Key(3), '<', {1, 2, 3, 4, 5}},
        {"below the first key", Key(1), '<', {}},
    };
    // SCOPED_TRACE labels any failure with the case's text, since every case runs in the same
    // test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TIndexKey key(c.Key);
        bool exact = false;
        std::vector<std::int32_t> got;
        // FindKey lands on the first equal entry and sets exact; ForwardToLastEqual finds the last
        // one. For key 2 the walk runs from record 2 on page 2 to record 5 on page 3. A missing
        // key leaves exact false and nothing is gathered; the empty key counts as equal to every
        // entry.
        if (c.Op == '=') {
            TKeyPath from = FIndex->FindKey(0, key, exact);
            if (exact) {
                bool found = false;
                TKeyPath to = FIndex->ForwardToLastEqual(from.get(), 0, key, found);
                EXPECT_TRUE(found);
                got = Collect(std::move(from), to.get());
            }
        } else if (c.Op == '>') {
            TKeyPath from = FIndex->FindLastEqual(0, key, exact);
            bool more = !exact || FIndex->NextEntry(from.get(), 0);
            TKeyPath to = FIndex->LastPath(0);
            if (more) got = Collect(std::move(from), to.get());
        } else {
            TKeyPath to = FIndex->FindKey(0, key, exact);
            bool more = !exact || FIndex->PriorEntry(to.get(), 0);
            if (more && exact) got = Collect(FIndex->FirstPath(0), to.get());
        }
        EXPECT_EQ(got, c.Expected);
    }
}

TEST_F(KeyRanges, ForwardToLastEqualWorksOnACopyAndEndsOnTheNextPage)
{
    bool exact = false;
    // Entries count from 0, so the first 2 in leaf [1 2 2] is entry 1 of page 2.
    TKeyPath first = FIndex->FindKey(0, Key(2), exact);
    ASSERT_TRUE(exact);
    EXPECT_EQ(first->Page, 2u);
    EXPECT_EQ(first->Entry, 1);
    bool found = false;
    // The last 2 (record 5) is entry 1 of leaf [2 2 3] on page 3, and the parent's entry moves
    // from 0 to 1 to follow it.
    TKeyPath last = FIndex->ForwardToLastEqual(first.get(), 0, Key(2), found);
    EXPECT_TRUE(found);
    EXPECT_EQ(last->Page, 3u);
    EXPECT_EQ(last->Entry, 1);
    EXPECT_EQ(last->Up->Entry, 1) << "the level above moved with the leaf";
    EXPECT_EQ(first->Page, 2u) << "the given path is not changed";
    EXPECT_EQ(first->Entry, 1);
}

TEST_F(KeyRanges, SteppingPastEitherEndFailsAndLeavesThePath)
{
    // A step that fails must leave Page and Entry where they were: the first entry stays on page
    // 2, entry 0, and the last stays on page 4, entry 1 of [5 5].
    TKeyPath first = FIndex->FirstPath(0);
    EXPECT_FALSE(FIndex->PriorEntry(first.get(), 0));
    EXPECT_EQ(first->Page, 2u);
    EXPECT_EQ(first->Entry, 0);
    TKeyPath last = FIndex->LastPath(0);
    EXPECT_FALSE(FIndex->NextEntry(last.get(), 0));
    EXPECT_EQ(last->Page, 4u);
    EXPECT_EQ(last->Entry, 1);
}

TEST_F(KeyRanges, CopiesAreIndependentAndFreePathEmptiesTheVariable)
{
    TKeyPath path = FIndex->FirstPath(0);
    // CopyPath copies the whole chain from leaf to root: the leaf's Up and the parent's Down point
    // at each other, and the root's Up is null.
    TKeyPath copy = TDBFIndexFile::CopyPath(path.get());
    ASSERT_TRUE(copy && copy->Up);
    EXPECT_EQ(copy->Up->Down, copy.get());
    EXPECT_EQ(copy->Up->Up, nullptr);
    EXPECT_TRUE(copy->Leaf);
    EXPECT_FALSE(copy->Up->Leaf);
    // Moving the copy forward must not touch the original, which stays at entry 0.
    ASSERT_TRUE(FIndex->NextEntry(copy.get(), 0));
    EXPECT_EQ(path->Entry, 0);
    // FreePath takes the variable by reference and leaves it null; copying a null path also gives
    // null.
    TDBFIndexFile::FreePath(path);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(TDBFIndexFile::CopyPath(nullptr), nullptr);
}

// --- Key comparisons --------------------------------------------------------------------------------------

TEST(DBFIndexes, KeyComparisonsAreUnsignedAndTextStopsAtAZeroByte)
{
    struct Case {
        std::string A, B;
        int Bytes, Text;
    };
    // Bytes compares all n bytes as unsigned values; Text stops at the first zero byte the two
    // keys share. So "a\0x" against "a\0y" gives -1 by bytes and 0 as text, while a zero byte
    // against 'b' is lower either way.
    const Case cases[] = {
        {"abc", "abc", 0, 0},
        {"abc", "abd", -1, -1},
        {"b", "a", 1, 1},
        {"\x80", "\x7f", 1, 1},                                  // unsigned bytes
        {std::string("a\0x", 3), std::string("a\0y", 3), -1, 0}, // text ends at the common zero byte
        {std::string("a\0", 2), "ab", -1, -1},
    };
    for (const auto& c : cases) {
        auto a = reinterpret_cast<const unsigned char*>(c.A.data());
        auto b = reinterpret_cast<const unsigned char*>(c.B.data());
        // n is A's length; every case pairs keys of equal length.
        int n = int(c.A.size());
        EXPECT_EQ(TDBFIndexFile::CompareKeyBytes(a, b, n), c.Bytes) << c.A << " " << c.B;
        EXPECT_EQ(TDBFIndexFile::CompareKeyText(a, b, n), c.Text) << c.A << " " << c.B;
    }
}

// --- Tags, expressions and the table's opening of its production index ------------------------------------

TEST(DBFIndexes, TheProductionIndexMarksFieldsThatAreAWholeKey)
{
    TempDir dir;
    WriteTable(dir, PeopleTable(true), true);
    FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", {MakeTag("NAME", "NAME"), MakeTag("BYQTY", "STR(QTY,5)+NAME")});
    table.Open();
    // OpenFile opens the production index because the header flag is set; index kind 1 is what
    // these tests expect for it.
    table.OpenFile(true, false);
    ASSERT_TRUE(table.GetIndexFile());
    EXPECT_EQ(table.GetIndexKind(), 1);
    EXPECT_TRUE(table.IsFieldIndexed(0));
    // A field counts as indexed only when a tag's expression is that field alone.
    EXPECT_FALSE(table.IsFieldIndexed(1)) << "QTY is only part of a key";
    TDBFIndexFile& index = *table.GetIndexFile();
    // Tag names match regardless of case, so "byqty" finds BYQTY.
    EXPECT_TRUE(index.TagExists("byqty"));
    EXPECT_FALSE(index.TagExists("BYNAME"));
    EXPECT_EQ(index.GetTagFieldName(0), "NAME");
    EXPECT_EQ(index.GetTagFieldName(1), "");
    ASSERT_NE(index.GetTagExpression(0), nullptr);
    EXPECT_EQ(index.GetTagExpression(0)->FieldNumber, 0);
    ASSERT_NE(index.GetTagExpression(1), nullptr);
    // ReferencedFields lists fields in the order the expression names them; a compound key has no
    // single field name.
    EXPECT_EQ(index.GetTagExpression(1)->ReferencedFields, (std::vector<std::string>{"QTY", "NAME"}));
    // Asking for a tag past the last one gives null and does not throw.
    EXPECT_EQ(index.GetTagExpression(2), nullptr);
    table.Close();
    EXPECT_FALSE(table.GetIndexFile()) << "the index goes with the table";
}

TEST(DBFIndexes, AKeyOnAMissingFieldHasNoFieldNumber)
{
    TempDir dir;
    WriteTable(dir, PeopleTable(true), true);
    FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", {MakeTag("GONE", "GONE")});
    table.Open();
    table.OpenFile(true, false);
    // An expression that names no field of the table still opens, with field number -1.
    EXPECT_EQ(table.GetIndexFile()->GetTagExpression(0)->FieldNumber, -1);
}

TEST(DBFIndexes, AnEmptyKeyExpressionFailsOrEndsTheTagsByTheSwitch)
{
    TempDir dir;
    WriteTable(dir, PeopleTable(true), true);
    const std::vector tags{MakeTag("NAME", "NAME"), MakeTag("EMPTY", ""), MakeTag("QTY", "QTY")};
    // Changes only IgnoreIndexErrors and keeps the table's other options.
    auto ignoring = [](TDBFDBase& table, bool on) {
        dbf::TDBFOptions options = table.Options();
        options.IgnoreIndexErrors = on;
        table.SetOptions(options);
    };
    {
        FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", tags);
        ignoring(table, false);
        try {
            table.Open();
            table.OpenFile(true, false);
            FAIL() << "the open should fail";
        } catch (const Exception& e) {
            // The index's message names the index file.
            EXPECT_EQ(std::string(e.what()), "Index expression is empty\r\n" + (dir.Path() / "PEOPLE.MDX").string());
        }
        // The failed open drops the index as well as closing the table.
        EXPECT_FALSE(table.GetIndexFile());
        EXPECT_FALSE(table.IsOpen()) << "a failed open leaves the table closed";
    }
    FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", tags);
    ignoring(table, true);
    table.Open();
    table.OpenFile(true, false);
    ASSERT_TRUE(table.GetIndexFile());
    // With errors ignored, all three tags are still counted, but the empty one and every tag after
    // it get no expression, and the later QTY tag gets no field name either.
    EXPECT_EQ(table.GetIndexFile()->GetTagCount(), 3);
    EXPECT_NE(table.GetIndexFile()->GetTagExpression(0), nullptr);
    EXPECT_EQ(table.GetIndexFile()->GetTagExpression(1), nullptr);
    EXPECT_EQ(table.GetIndexFile()->GetTagExpression(2), nullptr);
    EXPECT_EQ(table.GetIndexFile()->GetTagFieldName(2), "");
}

TEST(DBFIndexes, AMissingIndexFileFailsTheOpenNamingIt)
{
    TempDir dir;
    // WriteTable is skipped here so that no PEOPLE.MDX exists, while the header still asks for
    // one.
    std::string bytes = TableBytes(PeopleTable(true));
    bytes[28] = 0x01;
    dir.Write("PEOPLE.DBF", bytes);
    FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", {MakeTag("NAME", "NAME")});
    try {
        table.Open();
        table.OpenFile(true, false);
        FAIL() << "the open should fail";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("PEOPLE.MDX"), std::string::npos) << e.what();
    }
}

// --- Keys of the dBase dialects --------------------------------------------------------------------------

TVirtualValue ValueOf(std::uint8_t Kind, rtl::Variant V)
{
    // The value stands for field FieldNo. When the key's expression uses other fields, or the
    // value is vkNull and FieldNo is not the key's field, they are read from the current record.
    TVirtualValue v;
    v.ValueKind = Kind;
    v.Value = std::move(V);
    return v;
}

std::string LittleEndianDouble(double d)
{
    // Bytes are taken from the value by shifts, least significant first, whatever the host's byte
    // order.
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    std::string out;
    for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", unsigned(bits >> (8 * i)) & 0xFF);
    return out;
}

TEST(DBFIndexes, DBaseIVKeysByKeyType)
{
    TempDir dir;
    WriteTable(dir, PeopleTable(false), false);
    FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", {});
    table.Open();
    table.OpenFile(true, false);
    // The table opens with no tags; a fake index is then installed with kind 1 so each case can
    // set its own tag.
    table.SetIndexFile(std::make_unique<FakeIndexFile>(&table, dir.Path() / "PEOPLE.MDX",
                                                       std::vector<FakeIndexFile::Tag>{}),
                       1);
    auto& index = static_cast<FakeIndexFile&>(*table.GetIndexFile());
    table.SetRecNo(0);
    // The record must be read first because several cases take fields from it.
    ASSERT_TRUE(table.ReadRecord());

    // dBase IV date keys are Julian day numbers stored as doubles; 2447906 is 1990-01-14.
    const std::string julian19900114 = LittleEndianDouble(2447906.0);
    struct Case {
        const char* What;
        FakeIndexFile::Tag Tag;
        TVirtualValue Value;
        int FieldNo;
        std::string Expected; // hex
        char TypeAfter;
    };
    const Case cases[] = {
        {"C: blank-padded", MakeTag("T", "NAME"), ValueOf(vkVariantText, rtl::Variant("xy")), 0,
         HexOf(std::string("xy        ")), 'C'},
        {"C: cut to the key", MakeTag("T", "NAME", 'C', 3), ValueOf(vkVariantText, rtl::Variant("abcdef")), 0,
         HexOf(std::string("abc")), 'C'},
        {"C: other fields from the record", MakeTag("T", "UPPER(TRIM(NAME))+STR(QTY,3)", 'C', 8),
         ValueOf(vkInt64, rtl::Variant(7)), 1, HexOf(std::string("AB  7   ")), 'C'},
        {"C: a null result is all blanks", MakeTag("T", "NAME"), ValueOf(vkNull, rtl::Variant::Null()), 0,
         HexOf(std::string(10, ' ')), 'C'},
        {"C: unknown type taken from the result", MakeTag("T", "NAME", 0), ValueOf(vkVariantText, rtl::Variant("q")), 0,
         HexOf(std::string("q         ")), 'C'},
        {"N: an integer", MakeTag("T", "QTY", 'N', 12), ValueOf(vkInt64, rtl::Variant(12)), 1,
         "360912000000000000000000", 'N'},
        {"N: from the record", MakeTag("T", "QTY", 'N', 12), ValueOf(vkNull, rtl::Variant::Null()), 0,
         "360912000000000000000000", 'N'},
        {"N: a negative double", MakeTag("T", "QTY", 'N', 12), ValueOf(vkDouble, rtl::Variant(-1.5)), 1, "", 'N'},
        {"N: a decimal text", MakeTag("T", "QTY", 'N', 12), ValueOf(vkVariantText, rtl::Variant("-1.5")), 1, "", 'N'},
        {"D: a date", MakeTag("T", "BORN", 'D', 8),
         ValueOf(vkDouble, rtl::Variant::FromDateTime(rtl::EncodeDate(1990, 1, 14))), 2, julian19900114, 'D'},
        {"D: a date text", MakeTag("T", "BORN", 'D', 8), ValueOf(vkVariantText, rtl::Variant("1990-01-14")), 2,
         julian19900114, 'D'},
        {"D: the record's date", MakeTag("T", "BORN", 'D', 8), ValueOf(vkNull, rtl::Variant::Null()), 0, julian19900114,
         'D'},
        {"D: no date leaves zeros", MakeTag("T", "BORN", 'D', 8), ValueOf(vkNull, rtl::Variant::Null()), 2,
         "0000000000000000", 'D'},
    };
    // Both decimal forms of -1.5 give one key.
    std::vector<unsigned char> minusOneAndAHalf(12);
    // A case with an empty Expected wants this key, so the double -1.5 and the text "-1.5" must
    // encode alike.
    BcdToMDXNumber(rtl::StrToBcd("-1.5"), minusOneAndAHalf.data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Tags are replaced and the index reopened for each case, so a key type set by an earlier
        // case does not carry over.
        index.Tags() = {c.Tag};
        index.Open();
        std::vector<unsigned char> key;
        table.MakeIndexKey(key, c.Value, c.FieldNo, 0);
        EXPECT_EQ(Hex(key), c.Expected.empty() ? Hex(minusOneAndAHalf) : c.Expected);
        // A tag of type 0 takes its type from the first value, 'C' for text; the others keep
        // theirs.
        EXPECT_EQ(index.GetKeyType(0), c.TypeAfter);
    }
}

TEST(DBFIndexes, DBaseIVKeyErrors)
{
    TempDir dir;
    WriteTable(dir, PeopleTable(false), false);
    FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", {});
    table.Open();
    table.OpenFile(true, false);
    table.SetIndexFile(std::make_unique<FakeIndexFile>(&table, dir.Path() / "PEOPLE.MDX",
                                                       std::vector{MakeTag("T", "NAME", 'L', 1)}),
                       1);
    table.GetIndexFile()->Open();
    table.SetRecNo(0);
    ASSERT_TRUE(table.ReadRecord());
    std::vector<unsigned char> key;
    auto text = ValueOf(vkVariantText, rtl::Variant("x"));
    try {
        // A tag of type 'L' has no key form here, and the message names the type.
        table.MakeIndexKey(key, text, 0, 0);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unknown fType L");
    }
    auto& index = static_cast<FakeIndexFile&>(*table.GetIndexFile());
    index.Tags() = {MakeTag("T", "BORN", 'D', 8)};
    index.Open();
    // Date text that does not parse raises EConvertError, not a key of zeros.
    EXPECT_THROW(table.MakeIndexKey(key, ValueOf(vkVariantText, rtl::Variant("19x0-01-01")), 2, 0), EConvertError);
    index.Tags() = {MakeTag("T", "NAME", 'C', 0)};
    index.Open();
    // A character key of length 0 fails an assertion rather than yielding an empty key.
    EXPECT_THROW(table.MakeIndexKey(key, text, 0, 0), EAssertionFailed) << "a key length of 0";
}

TEST(DBFIndexes, DBaseVIIBinaryKeysOrderAsTheirValues)
{
    TempDir dir;
    WriteTable(dir, PeopleTable(false), false);
    // The real dBase VII table is used here, with no fake table, since its binary key types are
    // under test.
    TDBFDBaseVII table(dir.Path(), "PEOPLE.DBF", dfAuto);
    table.Open();
    table.OpenFile(true, false);
    table.SetIndexFile(std::make_unique<FakeIndexFile>(&table, dir.Path() / "PEOPLE.MDX",
                                                       std::vector<FakeIndexFile::Tag>{}),
                       1);
    auto& index = static_cast<FakeIndexFile&>(*table.GetIndexFile());
    table.SetRecNo(0);
    ASSERT_TRUE(table.ReadRecord());
    struct Case {
        char Type;
        int Length;
        TVirtualValue Value;
        std::string Expected;
    };
    // Integers are stored big-endian with the sign bit flipped, so byte order follows value order:
    // -1 gives 7fffffff, below 0 at 80000000 and 1 at 80000001. '+' keys match 'I', 'O' and '@'
    // use the sortable double and timestamp forms, a null integer is all zeros, and 'N' keeps the
    // dBase IV form.
    const Case cases[] = {
        {'I', 4, ValueOf(vkInt64, rtl::Variant(0)), "80000000"},
        {'I', 4, ValueOf(vkInt64, rtl::Variant(-1)), "7fffffff"},
        {'I', 4, ValueOf(vkInt64, rtl::Variant(1)), "80000001"},
        {'+', 4, ValueOf(vkInt64, rtl::Variant(5)), "80000005"},
        {'O', 8, ValueOf(vkDouble, rtl::Variant(1.5)), HexOf(EncodeSortableDouble(1.5))},
        {'@', 8, ValueOf(vkDouble, rtl::Variant::FromDateTime(2.5)), HexOf(EncodeTimestamp(2.5))},
        {'I', 4, ValueOf(vkNull, rtl::Variant::Null()), "00000000"},
        {'N', 12, ValueOf(vkInt64, rtl::Variant(12)), "360912000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.Type));
        index.Tags() = {MakeTag("T", "QTY", c.Type, c.Length)};
        index.Open();
        std::vector<unsigned char> key;
        // FieldNo 1 is QTY, so the value given stands for the tag's field.
        table.MakeIndexKey(key, c.Value, 1, 0);
        EXPECT_EQ(Hex(key), c.Expected);
    }
}

TEST(DBFIndexes, CharacterKeysAreInTheTablesCodePage)
{
    TempDir dir;
    // Language driver 0x02 gives the table code page 850.
    WriteTable(dir, PeopleTable(false, 0x02), false); // code page 850
    FakeIndexedTable table(dir.Path(), "PEOPLE.DBF", {});
    table.Open();
    table.OpenFile(true, false);
    ASSERT_TRUE(table.GetEncoding());
    table.SetIndexFile(std::make_unique<FakeIndexFile>(&table, dir.Path() / "PEOPLE.MDX",
                                                       std::vector{MakeTag("T", "NAME", 'C', 4)}),
                       1);
    table.GetIndexFile()->Open();
    table.SetRecNo(0);
    ASSERT_TRUE(table.ReadRecord());
    std::vector<unsigned char> key;
    table.MakeIndexKey(key,
                       ValueOf(vkVariantText, rtl::Variant("\xC3\x87"
                                                           "A")),
                       0, 0); // "ÇA"
    // The UTF-8 text "ÇA" becomes 0x80 0x41 in code page 850 and is blank-padded to the 4-byte
    // key.
    EXPECT_EQ(Hex(key), "80412020");
}

} // namespace

// A key compared before its tag's key type is known (its expression has given no value yet) says so, in both
// formats, instead of naming no type at all.
TEST(DBFIndexes, AKeyOfNoKnownTypeSaysWhy)
{
    // All-zero 12-byte keys are enough, since the comparison must fail on key type 0 before
    // reading them.
    const unsigned char a[12] = {}, b[12] = {};
    dbf::TMDXIndex mdx(nullptr, "t.mdx", false);
    const std::function<void()> compares[] = {
        [&] { dbf::cdx::CompareCDXKeys(a, b, 0, 12); },
        [&] { mdx.CompareKeys(a, b, 0, 12); },
    };
    for (const auto& compare : compares) {
        // ErrorOf returns the message of what the call throws, so both formats must give exactly
        // this text.
        EXPECT_EQ(dbftest::ErrorOf([&] { compare(); }),
                  "The key type of the index is not known: its key expression has given no value yet");
    }
}

// A bulk build sorts its keys by their weights as bytes; the order must be the one the collation's comparison
// gives, equal keys in record order, and the keys must come back unchanged. Keys hold zero bytes inside them
// (a text key ends there, the bytes after it are left out of the comparison), blanks and high bytes, and many
// repeat; key lengths below, at and past the 8-byte prefix.
TEST(DBFIndexes, BulkSortByWeightOrdersAsTheComparison)
{
    struct TCase {
        const char* Name;
        const dbf::TCollation* Collation; // null: byte order
        bool Text;                        // a key ends at its first zero byte
    };
    // A null collation means plain byte order; both byte cases run, with and without the stop at a
    // zero byte, to check the two branches of the reference comparison.
    const TCase cases[] = {{"bytes, binary", nullptr, false},
                           {"bytes, text", nullptr, true},
                           {"byte collation", &dbf::TCollation::Bytes(), true},
                           {"PT850", &dbf::TCollation::PT850(), true},
                           {"DBWINWE0", &dbf::TCollation::DBWINWE0(), true}};
    // Blanks, zero, letters of both cases and bytes above 0x7F, so collations that differ from
    // byte order are exercised.
    const unsigned char alphabet[] = {0x00, 0x20, 'A', 'a', 'B', 'b', 0x82, 0xE9, 0xFF, '0'};
    std::uint32_t seed = 7;
    // A fixed seed and the well-known linear congruential constants give the same 15-bit numbers
    // on every run, so a failure can be reproduced.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (const TCase& c : cases)
        for (int length : {1, 5, 8, 9, 30})
            for (bool descending : {false, true})
                for (bool unique : {false, true}) {
                    SCOPED_TRACE(fmt::format("{}, length {}, {}{}", c.Name, length,
                                             descending ? "descending" : "ascending", unique ? ", unique" : ""));
                    TTagKeys keys;
                    keys.KeyLength = length;
                    for (int r = 1; r <= 600; ++r) {
                        // Few distinct keys: a short random stem, and at times a zero byte then other bytes.
                        std::vector<unsigned char> key(std::size_t(length), 0x20);
                        // A stem of 1 to 3 bytes over ten symbols keeps the distinct keys few, so
                        // runs of equal keys are common.
                        const int stem = 1 + int(next() % std::uint32_t(std::min(length, 3)));
                        for (int i = 0; i < stem; ++i) key[std::size_t(i)] = alphabet[next() % 10];
                        // The zero byte at length-3 and the random byte after it make text keys
                        // that differ only past their end; for length 5 these land at indexes 2
                        // and 4.
                        if (length > 4 && next() % 4 == 0) {
                            key[std::size_t(length - 3)] = 0;
                            key[std::size_t(length - 1)] = alphabet[next() % 10];
                        }
                        keys.Add(r, key);
                    }
                    const std::vector<unsigned char> before = keys.Bytes;
                    // This comparison is the reference order; descending just flips its sign, so
                    // equal keys stay in record order.
                    const auto compare = [&](const unsigned char* a, const unsigned char* b) {
                        int r = 0;
                        if (c.Collation)
                            r = c.Collation->Compare(a, b, length);
                        else
                            for (int i = 0; i < length && r == 0; ++i) {
                                if (a[i] != b[i])
                                    r = a[i] < b[i] ? -1 : 1;
                                else if (c.Text && a[i] == 0)
                                    break;
                            }
                        return descending ? -r : r;
                    };
                    // SortTagKeys with the reference comparison gives the expected result; the
                    // weight sort must equal it in order, records and key bytes, with and without
                    // unique.
                    const auto want = SortTagKeys(keys, compare, unique);
                    const auto got = SortTagKeysByWeight(keys, c.Collation, c.Text, descending, unique);
                    EXPECT_TRUE(got == want) << "the keys sort otherwise";
                    // The weight sort must not rewrite the caller's keys while building its
                    // weights.
                    EXPECT_TRUE(keys.Bytes == before) << "the keys changed";
                }
}
