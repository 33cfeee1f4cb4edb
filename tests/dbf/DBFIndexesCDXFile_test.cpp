// The compound index file: creation byte by byte, opening files of an independent implementation with their
// tags, search through the framework's paths, tag maintenance, emptying, the IgnoreIndexErrors option,
// and damaged files.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexesCDX.h"
#include "platform/rtl/Exception.h"
#include "tests/dbf/DBFCDXFileSupport.h"
#include "tests/dbf/DBFTestSupport.h"

using namespace dbf::cdx;
using dbftest::KeyOf;
using dbftest::MakeTable;
using dbftest::ScanTag;
using dbftest::TempDir;

namespace {

std::string Harbour() { return dbftest::SharedFixtures() + "/harbour"; }

std::vector<std::int32_t> EqualRecNos(TCDXFile& cdx, int tag, const std::string& key)
{
    std::vector<std::int32_t> out;
    TIndexKey k(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    bool exact = false;
    TKeyPath from = cdx.FindKey(tag, k, exact);
    if (!exact) return out;
    bool found = false;
    TKeyPath to = cdx.ForwardToLastEqual(from.get(), tag, k, found);
    cdx.CollectRecNos(from.get(), to.get(), tag, out);
    return out;
}

std::string JsonArrayText(const std::string& json, const std::string& name)
{
    auto at = json.find("\"" + name + "\":[");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return json.substr(at, json.find(']', at) - at);
}

} // namespace

TEST(CDXFile, CreatesTheLayoutByteForByte)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"ID", 'N', 6}, {"NAME", 'C', 20}});
    auto path = dir.Path() / "t.cdx";
    {
        TCDXFile cdx(table.get(), path, true, {{1, "NAME"}});
    }
    std::string bytes = dbftest::ReadFile(path);
    ASSERT_EQ(bytes.size(), 3072u);
    auto u = [&](std::size_t at) { return reinterpret_cast<const unsigned char*>(bytes.data()) + at; };
    // Directory header.
    EXPECT_EQ(ReadLE32(u(0)), 1024u);
    EXPECT_EQ(ReadLE32(u(4)), 0u);
    EXPECT_EQ(ReadLE16(u(12)), 10);
    EXPECT_EQ(*u(14), 0xE0);
    EXPECT_EQ(*u(15), 1);
    EXPECT_EQ(ReadLE16(u(504)), 1);
    EXPECT_EQ(ReadLE16(u(506)), 1);
    EXPECT_EQ(ReadLE16(u(510)), 1);
    // Directory root: one leaf entry "NAME" pointing at the tag header.
    EXPECT_EQ(ReadLE16(u(1024)), 3);
    EXPECT_EQ(ReadLE16(u(1026)), 1);
    TCDXNode dirRoot;
    ExpandNode(u(1024), 10, 'C', dirRoot, 1024, "t.cdx");
    ASSERT_EQ(dirRoot.Count(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dirRoot.Entry(0)), 10), "NAME      ");
    EXPECT_EQ(dirRoot.RecNo(0), 1536u);
    // Tag header at 1536, root at 2560.
    EXPECT_EQ(ReadLE32(u(1536)), 2560u);
    EXPECT_EQ(ReadLE16(u(1536 + 12)), 20);
    EXPECT_EQ(*u(1536 + 14), 0x60);
    EXPECT_EQ(*u(1536 + 15), 1);
    EXPECT_EQ(ReadLE16(u(1536 + 502)), 0);
    EXPECT_EQ(ReadLE16(u(1536 + 504)), 5);
    EXPECT_EQ(ReadLE16(u(1536 + 506)), 1);
    EXPECT_EQ(ReadLE16(u(1536 + 510)), 5);
    EXPECT_EQ(std::string(bytes.data() + 1536 + 512, 5), std::string("NAME\0", 5));
    EXPECT_EQ(ReadLE16(u(2560)), 3);
    EXPECT_EQ(ReadLE16(u(2562)), 0);
    EXPECT_EQ(std::int32_t(ReadLE32(u(2564))), -1);
    EXPECT_EQ(std::int32_t(ReadLE32(u(2568))), -1);

    TCDXFile cdx(table.get(), path, false, {});
    cdx.Open();
    ASSERT_EQ(cdx.GetTagCount(), 1);
    EXPECT_EQ(cdx.GetTagName(0), "NAME");
    EXPECT_EQ(cdx.GetKeyType(0), 'C');
    EXPECT_EQ(cdx.GetKeyLength(0), 20);
    EXPECT_TRUE(cdx.CanSeekTag(0));
    EXPECT_FALSE(cdx.IsUnique(0));
    EXPECT_TRUE(cdx.IsUnique(-1));
    EXPECT_EQ(cdx.GetTagFieldName(0), "NAME");
}

TEST(CDXFile, KeyTypesAndLengthsOfNewTags)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"C5", 'C', 5}, {"N10", 'N', 10, 2}, {"D", 'D', 8}, {"L", 'L', 1}, {"M", 'M', 10}});
    auto path = dir.Path() / "t.cdx";
    TCDXFile cdx(table.get(), path, true, {{0, ""}, {1, ""}, {2, ""}});
    cdx.Open();
    struct Case {
        const char* tag;
        char type;
        int length;
    } cases[] = {{"C5", 'C', 5}, {"N10", 'N', 8}, {"D", 'D', 8}};
    for (const auto& c : cases) {
        int t = cdx.FindTag(c.tag);
        ASSERT_GE(t, 0) << c.tag;
        EXPECT_EQ(cdx.GetKeyType(t), c.type) << c.tag;
        EXPECT_EQ(cdx.GetKeyLength(t), c.length) << c.tag;
    }
    try {
        cdx.AddTag(3, "", "");
        ADD_FAILURE() << "a logical field got a tag";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unknown index type for field type L");
    }
    try {
        cdx.AddTag(0, "c5", "");
        ADD_FAILURE() << "a duplicate tag name was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Index c5 already exists");
    }
    // A nullable field's key starts with a marker byte.
    dbf::TDBFOptions tableOptions = table->Options();
    tableOptions.AllFieldsAsNullable = true;
    table->SetOptions(tableOptions);
    cdx.AddTag(0, "C5NULL", "");
    cdx.Close();
    cdx.Open();
    int t = cdx.FindTag("c5null");
    ASSERT_GE(t, 0);
    EXPECT_EQ(cdx.GetKeyLength(t), 6);
    EXPECT_TRUE(cdx.IsKeyNullable(t));
    EXPECT_EQ(cdx.FindTag("N10"), cdx.FindTag("n10"));
    EXPECT_EQ(cdx.FindTag("nothing"), -1);
    std::set<std::string> expressions;
    cdx.GetTagExpressions(expressions);
    EXPECT_EQ(expressions, (std::set<std::string>{"C5", "D", "N10"}));
}

// A compound index stores no key type, and writers key some fields their own way: the key length in the tag
// header tells the form (an integer as a 4-byte integer or an 8-byte number, a NULL marker byte or none), and
// an expression's result type gives an expression tag's type, all known as the file is opened.
TEST(CDXFile, TagsTakeTheirKeyFormFromTheKeyLengthAndTheExpression)
{
    TempDir dir;
    dbftest::TableDefinition definition;
    definition.Version = 0x30;
    definition.Fields = {{"CN", 'C', 10},   {"IN", 'I', 4}, {"I", 'I', 4},         {"D", 'D', 8},
                         {"N", 'N', 10, 2}, {"T", 'T', 8},  {"_NullFlags", '0', 1}};
    std::string bytes = dbftest::TableBytes(definition);
    const unsigned char flags[] = {0x02, 0x06, 0x04, 0x00, 0x00, 0x04, 0x05};
    for (std::size_t i = 0; i < std::size(flags); ++i) bytes[32 + 32 * i + 18] = char(flags[i]);
    dir.Write("t.dbf", bytes);
    auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "t.dbf", dfVisualFoxPro);
    table->Open();
    const struct {
        int Field; // the field the tag is created on (its key length is then replaced)
        const char* Expression;
        int KeyLength;
        char Type;
        bool Nullable;
    } cases[] = {
        {0, "CN", 11, 'C', true},
        {0, "CN", 10, 'C', false}, // a writer that stores no NULL marker
        {1, "IN", 5, 'I', true},
        {1, "IN", 4, 'I', false},
        {1, "IN", 9, 'N', true}, // an integer keyed as a number
        {1, "IN", 8, 'N', false},
        {2, "I", 4, 'I', false},
        {2, "I", 8, 'N', false},
        {3, "D", 8, 'D', false},
        {5, "T", 8, 'T', false},
        {4, "UPPER(CN)", 10, 'C', false},
        {4, "DTOS(D)+CN", 18, 'C', false},
        {4, "N*2+I", 8, 'N', false},
        {4, "CTOD(DTOS(D))", 8, 'D', false},
        {4, "IIF(N > 0, D, CTOD(''))", 8, 'D', false},
        {4, "(T)", 8, 'T', false},
        {4, "N > 0", 1, 'L', false},
        {4, "D+1", 8, 'C', false},        // the calculator joins a date and a number as text
        {4, "N > 0", 8, 0, false},        // a logical does not fill 8 bytes: left to the first key built
        {4, "NOSUCH", 8, 0, false},       // no such field
        {4, "NOSUCH+CN", 10, 'C', false}, // text joined to anything is text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expression + std::string(" ") + std::to_string(c.KeyLength));
        const auto path = dir.Path() / "t.cdx";
        std::filesystem::remove(path);
        std::int32_t header = 0;
        {
            TCDXFile cdx(table.get(), path, true, {{2, "OTHER"}});
            cdx.AddTag(c.Field, "TAG", c.Expression);
            header = cdx.IndexInfo().back().HeaderOffset;
        }
        std::string file = dbftest::ReadFile(path);
        WriteLE16(reinterpret_cast<unsigned char*>(&file[std::size_t(header) + 12]), std::uint16_t(c.KeyLength));
        dir.Write("t.cdx", file);
        TCDXFile cdx(table.get(), path, false, {});
        cdx.Open();
        const int tag = cdx.FindTag("TAG");
        ASSERT_GE(tag, 0);
        EXPECT_EQ(cdx.GetKeyType(tag), c.Type);
        EXPECT_EQ(cdx.GetKeyLength(tag), c.KeyLength);
        EXPECT_EQ(cdx.IsKeyNullable(tag), c.Nullable);
    }
}

TEST(CDXFile, ReadsAndSearchesIndependentFiles)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures absent: " << dbftest::SharedFixtures();
    auto table = TDBFDBase::CreateForFormat(dfFoxPro2, Harbour(), "fox_cdx.dbf", dfFoxPro2);
    table->Open();
    table->OpenFile(true, false);
    TCDXFile cdx(table.get(), Harbour() + "/fox_cdx.cdx", false, {});
    cdx.Open();
    ASSERT_EQ(cdx.GetTagCount(), 11);
    // Tags come in directory order, that is by name.
    std::vector<std::string> names;
    for (int i = 0; i < cdx.GetTagCount(); ++i) names.push_back(cdx.GetTagName(i));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    struct Case {
        const char* tag;
        char type;
        int length;
        bool unique, descending, seekable;
    } cases[] = {
        {"ID", 'C', 10, false, false, true},
        {"QTY", 'N', 8, false, false, true},
        {"BORN", 'D', 8, false, false, true},
        {"OKL", 'L', 1, false, false, true},
        {"NAMED", 'C', 30, false, true, true},
        {"GRUPOU", 'C', 3, true, false, true},
        // An expression tag's type comes from its expression when the file is opened.
        {"NAMEU", 'C', 30, false, false, false},
        {"BORNNAME", 'C', 38, false, false, false},
        {"IDOK", 'C', 10, false, false, false}, // a FOR condition
        {"NAMEPOS", 'C', 20, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        int t = cdx.FindTag(c.tag);
        ASSERT_GE(t, 0);
        EXPECT_EQ(cdx.GetKeyType(t), c.type);
        EXPECT_EQ(cdx.GetKeyLength(t), c.length);
        EXPECT_EQ(cdx.IsUnique(t), c.unique);
        EXPECT_EQ(cdx.IsDescending(t), c.descending);
        EXPECT_EQ(cdx.CanSeekTag(t), c.seekable);
    }
    // A name that is no tag finds the tag by its key expression.
    EXPECT_EQ(cdx.FindTag("upper(name)"), cdx.FindTag("NAMEU"));

    // Every tag scanned through the framework's paths gives the record order of the other implementation;
    // the equal-key search finds exactly the records of each key.
    // (Character keys of this file are ordered by a national collation, not by bytes: the search is checked on
    // the tags whose keys are plain ASCII or binary.)
    for (const char* tagName : {"ID", "QTY", "BORN", "GRUPOU", "IDOK", "OKL"}) {
        SCOPED_TRACE(tagName);
        int t = cdx.FindTag(tagName);
        std::string json = dbftest::ReadFile(Harbour() + "/fox_cdx.tag." + tagName + ".json");
        std::vector<std::int32_t> want;
        for (std::string item; const char ch : JsonArrayText(json, "recnos") + ",") {
            if (ch == ',') {
                want.push_back(std::stoi(item));
                item.clear();
            } else {
                item += ch;
            }
        }
        auto scan = ScanTag(cdx, t);
        std::vector<std::int32_t> got;
        for (const auto& e : scan) got.push_back(e.second);
        EXPECT_EQ(got, want);
        std::vector<std::int32_t> collected;
        TKeyPath from = cdx.FirstPath(t), to = cdx.LastPath(t);
        cdx.CollectRecNos(from.get(), to.get(), t, collected);
        EXPECT_EQ(collected, want);
        std::map<std::string, std::vector<std::int32_t>> byKey;
        for (const auto& e : scan) byKey[e.first].push_back(e.second);
        for (const auto& [key, recs] : byKey) ASSERT_EQ(EqualRecNos(cdx, t, key), recs);
    }

    // The FOR tags are known as such, with their conditions (a table with such an index is not written).
    std::vector<std::string> conditions;
    for (int t = 0; t < cdx.GetTagCount(); ++t) {
        EXPECT_EQ(cdx.HasForCondition(t), !cdx.GetForExpression(t).empty()) << cdx.GetTagName(t);
        if (cdx.HasForCondition(t)) conditions.push_back(cdx.GetTagName(t) + ": " + cdx.GetForExpression(t));
    }
    EXPECT_EQ(conditions, (std::vector<std::string>{"IDOK: OK", "NAMEPOS: QTY > 0 .AND. !EMPTY(BORN)"}));
}

TEST(CDXFile, ReadsFilesOfOtherWritersWithCandidateKeysAndForTags)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures absent: " << dbftest::SharedFixtures();
    struct Case {
        std::string dir, dbf, cdx;
        int tags;
    } cases[] = {
        {dbftest::SharedFixtures() + "/dbf-real/dbd-xbase", "rooms.dbf", "rooms.cdx", 5},
        {dbftest::SharedFixtures() + "/dbf-real/infused-dbf/foxprodb", "calls.dbf", "calls.CDX", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cdx);
        auto table = TDBFDBase::CreateForFormat(dfFoxPro2, c.dir, c.dbf, dfAuto);
        table->OpenFile(true, false);
        TCDXFile cdx(table.get(), c.dir + "/" + c.cdx, false, {});
        cdx.Open();
        ASSERT_EQ(cdx.GetTagCount(), c.tags);
        for (int t = 0; t < cdx.GetTagCount(); ++t) {
            if (cdx.GetKeyType(t) == 0) cdx.SetKeyType(t, 'C');
            auto scan = ScanTag(cdx, t);
            EXPECT_FALSE(scan.empty());
            EXPECT_TRUE(std::is_sorted(scan.begin(), scan.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; }));
        }
    }
}

// A record's entry built by another writer under other bytes than the key rebuilt from its fields is still
// removed, found by its record number; a record without an entry removes nothing.
TEST(CDXFile, ADeleteFindsTheRecordsEntryUnderAnotherKey)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"NAME", 'C', 8}});
    TCDXFile cdx(table.get(), dir.Path() / "t.cdx", true, {{0, ""}});
    cdx.Open();
    const int name = cdx.FindTag("NAME");
    for (int r = 1; r <= 400; ++r) cdx.InsertKey(name, r, KeyOf("K" + std::to_string(1000000 + r)));
    cdx.DeleteKey(name, 200, KeyOf("OTHER   "));
    cdx.DeleteKey(name, 200, KeyOf("K1000201"));
    const auto entries = ScanTag(cdx, name);
    EXPECT_EQ(entries.size(), 399u);
    for (const auto& [key, recNo] : entries) EXPECT_NE(recNo, 200);
    EXPECT_EQ(EqualRecNos(cdx, name, "K1000201"), std::vector<std::int32_t>{201});
}

TEST(CDXFile, ManyTagsOverflowTheDirectoryRootAndAreAllReadBack)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"NAME", 'C', 8}});
    auto path = dir.Path() / "t.cdx";
    TCDXFile cdx(table.get(), path, true, {{0, ""}});
    std::vector<std::string> names{"NAME"};
    for (int i = 0; i < 60; ++i) {
        // Names without a common prefix, so the directory entries compress badly.
        std::string n{char('A' + i % 26), char('A' + i / 26)};
        for (int j = 2; j < 10; ++j) n += char('A' + (i * 7 + j * 11 + i * j) % 26);
        cdx.AddTag(0, n, "");
        names.push_back(n);
    }
    cdx.Close();
    cdx.Open();
    ASSERT_EQ(cdx.GetTagCount(), 61);
    std::sort(names.begin(), names.end());
    for (int t = 0; t < cdx.GetTagCount(); ++t) EXPECT_EQ(cdx.GetTagName(t), names[std::size_t(t)]);
    unsigned char image[NodeSize];
    ASSERT_EQ(cdx.Stream->ReadAt(1024, image, NodeSize), std::size_t(NodeSize));
    EXPECT_FALSE(TCDXFile::IsLeafNode(image)) << "the directory should have grown past one node";

    // Dropping a tag removes it from the directory; the others stay.
    cdx.DeleteTag(names[10]);
    EXPECT_THROW(cdx.DeleteTag("NOSUCHTAG"), Exception);
    cdx.Close();
    cdx.Open();
    EXPECT_EQ(cdx.GetTagCount(), 60);
    EXPECT_EQ(cdx.FindTag(names[10]), -1);
    EXPECT_GE(cdx.FindTag(names[11]), 0);
}

TEST(CDXFile, ClearEmptiesEveryTagAndCutsTheFile)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"A", 'C', 10}, {"B", 'C', 10}});
    auto path = dir.Path() / "t.cdx";
    TCDXFile cdx(table.get(), path, true, {{0, ""}, {1, ""}});
    cdx.Open();
    for (int r = 1; r <= 2000; ++r) {
        std::string k = "K" + std::to_string(r * 37 % 2000);
        k.resize(10, ' ');
        cdx.InsertKey(0, r, KeyOf(k));
        cdx.InsertKey(1, r, KeyOf(k));
    }
    ASSERT_GT(std::filesystem::file_size(path), 20000u);
    cdx.Clear();
    EXPECT_EQ(std::filesystem::file_size(path), 1024u + 512u + 2 * (1024u + 512u));
    cdx.Close();
    cdx.Open();
    ASSERT_EQ(cdx.GetTagCount(), 2);
    for (int t = 0; t < 2; ++t) EXPECT_TRUE(ScanTag(cdx, t).empty());
    cdx.InsertKey(0, 5, KeyOf("AGAIN     "));
    EXPECT_EQ(EqualRecNos(cdx, 0, "AGAIN     "), std::vector<std::int32_t>{5});
}

TEST(CDXFile, EmptyKeyExpressionFollowsTheIgnoreIndexErrorsSwitch)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"A", 'C', 10}, {"B", 'C', 10}});
    auto path = dir.Path() / "t.cdx";
    {
        TCDXFile cdx(table.get(), path, true, {{0, ""}, {1, ""}});
    }
    // Blank the second tag's expression (tag B's header sits after tag A's header and root).
    std::string bytes = dbftest::ReadFile(path);
    const std::size_t headerB = 1536 + 1536;
    ASSERT_EQ(bytes.substr(headerB + 512, 2), std::string("B\0", 2));
    bytes[headerB + 512] = ' ';
    dir.Write("t.cdx", bytes);

    auto ignoring = [&](bool on) {
        dbf::TDBFOptions options = table->Options();
        options.IgnoreIndexErrors = on;
        table->SetOptions(options);
    };
    ignoring(false);
    {
        TCDXFile cdx(table.get(), path, false, {});
        try {
            cdx.Open();
            ADD_FAILURE() << "opened";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Index expression is empty");
        }
    }
    ignoring(true);
    {
        TCDXFile cdx(table.get(), path, false, {});
        cdx.Open();
        EXPECT_EQ(cdx.GetTagCount(), 2);
        EXPECT_NE(cdx.GetTagExpression(0), nullptr);
        EXPECT_EQ(cdx.GetTagExpression(1), nullptr);
        EXPECT_EQ(cdx.GetTagName(1), "B");
        EXPECT_FALSE(cdx.CanSeekTag(1));
        EXPECT_TRUE(cdx.CanSeekTag(0));
        cdx.InsertKey(0, 1, KeyOf("X         "));
        EXPECT_EQ(EqualRecNos(cdx, 0, "X         "), std::vector<std::int32_t>{1});
    }
}

TEST(CDXFile, DamagedFilesGiveErrorsNamingTheFile)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"A", 'C', 10}});
    table->OpenFile(true, false);
    auto path = dir.Path() / "t.cdx";
    {
        TCDXFile cdx(table.get(), path, true, {{0, ""}});
        cdx.Open();
        for (int r = 1; r <= 500; ++r) {
            std::string k = "K" + std::to_string(r);
            k.resize(10, ' ');
            cdx.InsertKey(0, r, KeyOf(k));
        }
    }
    const std::string good = dbftest::ReadFile(path);
    struct Case {
        const char* what;
        std::size_t at;
        std::string bytes;
    } cases[] = {
        {"directory root outside the file", 0, std::string("\x00\x00\x00\x7F", 4)},
        {"directory key length 0", 12, std::string("\x00\x00", 2)},
        {"tag header offset outside the file", 1024 + 24 + 1, std::string("\xFF\xFF", 2)},
        {"expression length over the pool", 1536 + 504, std::string("\x00\x04", 2)},
        {"tag key length 300", 1536 + 12, std::string("\x2C\x01", 2)},
        {"tag root inside the directory header", 1536, std::string("\x10\x00\x00\x00", 4)},
        {"root entry count over the node", 2560 + 2, std::string("\xFF\x00", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        bytes.replace(c.at, c.bytes.size(), c.bytes);
        dir.Write("t.cdx", bytes);
        TCDXFile cdx(table.get(), path, false, {});
        try {
            cdx.Open();
            auto scan = ScanTag(cdx, 0);
            ADD_FAILURE() << "no error; " << scan.size() << " keys";
        } catch (const EAssertionFailed& e) {
            ADD_FAILURE() << "an assertion instead of a file error: " << e.what();
        } catch (const Exception& e) {
            std::string m = e.what();
            EXPECT_TRUE(m.find("t.cdx") != std::string::npos || m == "TCDXFile node exception") << m;
        }
    }
}

TEST(CDXFile, FoxProTablesMakeTheirIndexAsACompoundFile)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"NAME", 'C', 8}});
    auto path = dir.Path() / "T.CDX";
    auto created = table->CreateIndexFile(path, true, {{0, ""}});
    ASSERT_NE(dynamic_cast<TCDXFile*>(created.get()), nullptr);
    created.reset();
    auto index = table->CreateIndexFile(path, false, {});
    index->Open();
    ASSERT_EQ(index->GetTagCount(), 1);
    EXPECT_EQ(index->GetTagName(0), "NAME");
}

// Taking a key out of a leaf another writer packed full can make the leaf longer (the next key shares fewer
// bytes with its new neighbour): such a leaf is split instead of failing with "Error compressing node".
TEST(CDXFile, DeletingFromAPackedLeafOfAnotherWriterSplitsIt)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures absent: " << dbftest::SharedFixtures();
    TempDir dir;
    for (const char* name : {"vfp.dbf", "vfp.cdx", "vfp.fpt"})
        std::filesystem::copy_file(Harbour() + "/" + name, dir.Path() / name);
    auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "vfp.dbf", dfVisualFoxPro);
    dbf::TDBFOptions options;
    options.CodePage = dpWesternEuropeanDOS;
    table->SetOptions(options);
    table->Open();
    TCDXFile cdx(table.get(), dir.Path() / "vfp.cdx", false, {});
    cdx.Open();
    const int tag = cdx.FindTag("NAMEU");
    auto before = ScanTag(cdx, tag);
    // Every fifth entry, the first of them in a leaf that no longer fits once it is gone.
    std::vector<std::pair<std::string, std::int32_t>> kept;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (i % 5 == 0)
            cdx.DeleteKey(tag, before[i].second, KeyOf(before[i].first));
        else
            kept.push_back(before[i]);
    }
    cdx.Close();
    cdx.Open();
    EXPECT_NO_THROW(cdx.CheckTagOrder(tag));
    EXPECT_EQ(ScanTag(cdx, tag), kept);
}
