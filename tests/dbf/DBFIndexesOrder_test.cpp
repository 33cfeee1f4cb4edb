// The order of index keys in files other programs wrote: every stored character key equals the key the
// engine builds for its record, each tag is in the order the engine compares it in (ties of compound indexes
// by record number), a tag in another order is refused before anything changes, and searches find the keys
// of national collations.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "platform/rtl/Exception.h"

namespace {

using namespace dbftest;

std::string Fixture(const std::string& name) { return SharedFixtures() + "/" + name; }

std::unique_ptr<TDBFDBase> OpenTable(const std::filesystem::path& file, TDBFFormat format, TDBFCodePage codePage,
                                     bool forWriting = false)
{
    auto table = TDBFDBase::CreateForFormat(format, file.parent_path(), file.filename().string(), format);
    dbf::TDBFOptions options;
    options.CodePage = codePage;
    table->SetOptions(options);
    table->Open();
    table->OpenFile(!forWriting, false);
    return table;
}

struct Entry {
    std::string Key;
    std::int32_t RecNo;
};

// Every entry of a tag in the file's own order.
std::vector<Entry> Walk(TDBFIndexFile& index, int tag)
{
    std::vector<Entry> out;
    TKeyPath p = index.FirstPath(tag);
    std::vector<unsigned char> key;
    std::int32_t recNo = 0;
    if (!p || !index.ReadLeafEntry(p.get(), tag, key, recNo)) return out;
    do {
        if (index.ReadLeafEntry(p.get(), tag, key, recNo)) out.push_back({std::string(key.begin(), key.end()), recNo});
    } while (index.NextEntry(p.get(), tag));
    return out;
}

// The keys the table builds for each record (one per tag), by record number from 1.
std::map<std::int32_t, std::vector<std::vector<unsigned char>>> RecordKeys(TDBFDBase& table)
{
    std::map<std::int32_t, std::vector<std::vector<unsigned char>>> out;
    for (std::int32_t r = 0; r < table.GetRecordCount(); ++r) {
        table.SetRecNo(r);
        EXPECT_TRUE(table.ReadRecord());
        table.RecordKeys(out[r + 1]);
    }
    return out;
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string ReadGz(const std::string& path)
{
    std::string out;
    if (!std::filesystem::exists(path)) return out;
    FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The value of a 12-byte MDX number key: sign, decimal exponent and packed digits.
long double MDXNumber(const std::string& key)
{
    long double digits = 0;
    for (std::size_t i = 2; i < 12; ++i) {
        const auto b = static_cast<unsigned char>(key[i]);
        digits = digits * 100 + (b >> 4) * 10 + (b & 0x0F);
    }
    const int exponent = static_cast<unsigned char>(key[0]) - 0x34;
    const long double value = digits * std::pow(10.0L, exponent - 20);
    return (static_cast<unsigned char>(key[1]) & 0x80) ? -value : value;
}

// Two number keys hold the same value but for a cut in the 16th digit.
bool SameMDXNumber(const std::string& a, const std::string& b)
{
    if (a.size() != 12 || b.size() != 12 || a[0] != b[0]) return false;
    const long double x = MDXNumber(a), y = MDXNumber(b);
    return std::fabs(x - y) <= std::fabs(y) * 1e-15L;
}

// The key type and length a tag of a Harbour index holds, from its writer's dump of the tag.
std::string DumpedKeyForm(const std::string& tagJson)
{
    auto text = [&](const std::string& name) {
        auto at = tagJson.find("\"" + name + "\":");
        if (at == std::string::npos) return std::string();
        at += name.size() + 3;
        if (tagJson[at] == '"') ++at;
        return tagJson.substr(at, tagJson.find_first_of("\",}", at) - at);
    };
    return text("key_type") + "/" + text("key_size");
}

// The values of record RecNo (from 0), one per field, with NAME and QTY replaced.
TVirtualValues RowLike(TDBFDBase& table, std::int32_t recNo, const std::string& name, double qty)
{
    table.SetRecNo(recNo);
    EXPECT_TRUE(table.ReadRecord());
    TVirtualValues values(std::size_t(table.GetFieldCount()));
    for (int i = 0; i < table.GetFieldCount(); ++i)
        if (!table.IsFieldNull(i)) table.GetFieldValue(i, values[std::size_t(i)].Value);
    values[std::size_t(table.FindField("NAME"))].Value = rtl::Variant(name);
    values[std::size_t(table.FindField("QTY"))].Value = rtl::Variant(qty);
    for (auto& v : values) v.ValueKind = TDBFDBase::VariantValueKind(v.Value);
    return values;
}

} // namespace

// Keys of UPPER(NAME), SUBSTR(NAME,1,10)+ID, DTOS(BORN)+NAME ... must come out byte for byte as their writers
// stored them, or the engine's inserts and deletes miss them; so must every number, date, date-time, logical
// and integer key, in the form the tag's key length gives (an integer field's key is a 4-byte integer for one
// writer, an 8-byte number for another). Every tag of every index file of the shared fixtures is walked.
TEST(DBFIndexesOrder, EveryStoredKeyIsTheKeyTheEngineBuildsForItsRecord)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const struct {
        const char* File;
        TDBFFormat Format;
        TDBFCodePage CodePage;            // the code page its writer used
        int Tags;                         // tags walked
        std::string Quirk;                // keys starting so are their writer's own and left out
        std::vector<std::string> Skipped; // tags left out, with the reason below
    } tables[] = {
        {"harbour/fox_cdx.dbf", dfFoxPro2, dpWesternEuropeanDOS, 11, {}, {}},
        {"harbour/vfp.dbf", dfVisualFoxPro, dpPortugueseDOSInternational, 4, {}, {}},
        // A HiPer-Six table whose production index is a compound index: its keys follow that file's rules.
        {"harbour/six_smt.dbf", dfFoxPro2, dpWesternEuropeanDOS, 2, {}, {}},
        {"harbour/big.dbf", dfFoxPro2, dpWesternEuropeanDOS, 2, {}, {}},
        // Visual FoxPro's own files: 4-byte integer keys. TYPE_ID's expression names a long field name that
        // only the database container knows (the table holds it cut to 10 characters).
        {"dbf-real/infused-dbf/foxprodb/calls.dbf", dfVisualFoxPro, dpWindowsANSILatin1, 2, {}, {}},
        {"dbf-real/infused-dbf/foxprodb/contacts.dbf", dfVisualFoxPro, dpWindowsANSILatin1, 1, {}, {"TYPE_ID"}},
        {"dbf-real/infused-dbf/foxprodb/setup.dbf", dfVisualFoxPro, dpWindowsANSILatin1, 1, {}, {}},
        // Candidate keys and FOR tags: only the records the FOR condition took have keys.
        {"dbf-real/dbd-xbase/rooms.dbf", dfFoxPro2, dpDefault, 5, {}, {}},
        // Language driver 0x58 in its header. Its writer gives DTOS() of an empty date as 18991230 (day 0 of its
        // own date type) where dBase gives eight blanks, as the engine and the other writer do; its number keys
        // hold its own digits (see below).
        {"tdbf-mdx/tdbf4.dbf", dfdBaseIV, dpDefault, 10, "18991230", {}},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.File);
        auto table = OpenTable(Fixture(t.File), t.Format, t.CodePage);
        ASSERT_TRUE(table->GetIndexFile());
        TDBFIndexFile& index = *table->GetIndexFile();
        const auto keys = RecordKeys(*table);
        int walked = 0;
        for (int tag = 0; tag < index.GetTagCount(); ++tag) {
            const std::string name = index.GetTagName(tag);
            if (std::find(t.Skipped.begin(), t.Skipped.end(), name) != t.Skipped.end()) continue;
            SCOPED_TRACE(name);
            const auto entries = Walk(index, tag);
            ASSERT_FALSE(entries.empty());
            ++walked;
            int differing = 0;
            for (const Entry& e : entries) {
                if (!t.Quirk.empty() && e.Key.compare(0, t.Quirk.size(), t.Quirk) == 0) continue;
                const auto& built = keys.at(e.RecNo).at(std::size_t(tag));
                std::string ours(built.begin(), built.end());
                if (ours == e.Key) continue;
                // The multiple index's writer keeps 16 digits of the double's expansion, cut, not rounded (its
                // README lists 40 such QTY keys, 130.73 stored as 1307299999999999): such a key must hold the
                // value of the engine's key to the last of those digits.
                if (t.Format == dfdBaseIV && index.GetKeyType(tag) == 'N' && SameMDXNumber(e.Key, ours)) continue;
                if (++differing <= 3)
                    ADD_FAILURE() << "record " << e.RecNo << ": stored [" << Hex(e.Key) << "], built [" << Hex(ours)
                                  << "]";
            }
            EXPECT_EQ(differing, 0) << "of " << entries.size() << " keys";
        }
        EXPECT_EQ(walked, t.Tags);
    }
}

// A compound index stores no key type: each tag's type is known as soon as the file is opened, from its field
// and key length or from its key expression, before any key is built, so that its leaves read with the right
// filler (blanks for text). The types are those its writer reports.
TEST(DBFIndexesOrder, EveryTagKnowsItsKeyTypeWhenTheIndexOpens)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    int checked = 0;
    for (const char* name : {"fox_cdx", "vfp", "six_smt", "big"}) {
        SCOPED_TRACE(name);
        const TDBFFormat format = std::string(name) == "vfp" ? dfVisualFoxPro : dfFoxPro2;
        auto table = OpenTable(Fixture(std::string("harbour/") + name + ".dbf"), format, dpWesternEuropeanDOS);
        ASSERT_TRUE(table->GetIndexFile());
        TDBFIndexFile& index = *table->GetIndexFile();
        for (int tag = 0; tag < index.GetTagCount(); ++tag) {
            const std::string tagName = index.GetTagName(tag);
            SCOPED_TRACE(tagName);
            const std::string base = Fixture(std::string("harbour/") + name + ".tag." + tagName + ".json");
            const std::string json = std::filesystem::exists(base) ? ReadFile(base) : ReadGz(base + ".gz");
            ASSERT_FALSE(json.empty());
            // The writer reports the keys of its double and number fields (B, N; I keyed as a double) as N.
            char type = index.GetKeyType(tag);
            if (type == 'B') type = 'N';
            EXPECT_EQ(std::string(1, type) + "/" + std::to_string(index.GetKeyLength(tag)), DumpedKeyForm(json));
            // Text keys read with blank fillers, as their writer dumped them (the large table's keys are
            // compared byte for byte above).
            if (type == 'C' && std::string(name) != "big") {
                for (const Entry& e : Walk(index, tag))
                    ASSERT_EQ(e.Key.find('\0'), std::string::npos) << "record " << e.RecNo << ": [" << e.Key << "]";
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 11 + 4 + 2 + 2);
}

// The walk that precedes the first write or search accepts each tag its writer left in the order the engine
// picks for the file; with another order (a wrong code page, a language driver it does not know) the tags
// whose keys hold letters are refused, the others still pass.
TEST(DBFIndexesOrder, TagsAreCheckedAgainstTheOrderTheEngineComparesIn)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    TempDir dir;
    // The multiple index with its language driver cleared: byte order.
    std::string mdx = ReadFile(Fixture("tdbf-mdx/tdbf4.mdx"));
    mdx[31] = 0;
    dir.Write("bytes.mdx", mdx);
    std::string dbf = ReadFile(Fixture("tdbf-mdx/tdbf4.dbf"));
    dir.Write("bytes.dbf", dbf);

    struct Case {
        std::string File;
        TDBFFormat Format;
        TDBFCodePage CodePage;
        const char* Order;
        std::vector<std::string> Refused; // every other tag is accepted
    } cases[] = {
        {Fixture("harbour/fox_cdx.dbf"), dfFoxPro2, dpWesternEuropeanDOS, "PT850", {}},
        {Fixture("harbour/vfp.dbf"), dfVisualFoxPro, dpPortugueseDOSInternational, "PT850", {}},
        {Fixture("harbour/big.dbf"), dfFoxPro2, dpWesternEuropeanDOS, "PT850", {}},
        {Fixture("tdbf-mdx/tdbf4.dbf"), dfdBaseIV, dpDefault, "DBWINWE0", {}},
        // Code page 1252: byte order, in which names with accents or mixed case are out of place.
        {Fixture("harbour/fox_cdx.dbf"),
         dfFoxPro2,
         dpWindowsANSILatin1,
         "byte",
         {"BORNNAME", "NAMED", "NAMEPOS", "NAMEU"}},
        {Fixture("harbour/vfp.dbf"), dfVisualFoxPro, dpWindowsANSILatin1, "byte", {"NAMEU"}},
        {(dir.Path() / "bytes.dbf").string(), dfdBaseIV, dpDefault, "byte", {"BORNNAME", "NAME", "NAMED", "NAMEU"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File + " in " + c.Order + " order");
        auto table = OpenTable(c.File, c.Format, c.CodePage);
        ASSERT_TRUE(table->GetIndexFile());
        TDBFIndexFile& index = *table->GetIndexFile();
        EXPECT_STREQ(index.Collation().Name(), c.Order);
        std::vector<std::string> refused;
        for (int tag = 0; tag < index.GetTagCount(); ++tag) {
            const std::string name = index.GetTagName(tag);
            try {
                index.CheckTagOrder(tag);
                index.CheckTagOrder(tag); // the verdict is kept
            } catch (const Exception& e) {
                refused.push_back(name);
                const std::string path = index.FileName.string();
                EXPECT_EQ(std::string(e.what()), "Index " + name + " is not in " + c.Order +
                                                     " order and cannot be written or searched\r\n" + path);
                // Neither searched nor written.
                bool exact = false;
                EXPECT_THROW(index.FindKey(tag, TIndexKey(), exact), Exception);
                EXPECT_THROW(index.DeleteKey(tag, 1, TIndexKey()), Exception);
            }
        }
        std::sort(refused.begin(), refused.end());
        EXPECT_EQ(refused, c.Refused);
        if (c.Refused.empty())
            EXPECT_NO_THROW(index.CheckWritable());
        else
            EXPECT_THROW(index.CheckWritable(), Exception);
    }
}

// The compound index's writer keeps equal keys in record-number order, in the descending and the unique tag
// too: walked forwards an ascending tag gives its writer's dump, walked backwards a descending one.
TEST(DBFIndexesOrder, CompoundIndexTiesRunByRecordNumberAsTheWritersDumpsShow)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    auto table = OpenTable(Fixture("harbour/fox_cdx.dbf"), dfFoxPro2, dpWesternEuropeanDOS);
    TDBFIndexFile& index = *table->GetIndexFile();
    for (const char* tagName : {"ID", "NAMEU", "NAMED", "GRUPOU", "BORNNAME", "QTY"}) {
        SCOPED_TRACE(tagName);
        const int tag = index.FindTag(tagName);
        ASSERT_GE(tag, 0);
        const std::string json = ReadFile(Fixture(std::string("harbour/fox_cdx.tag.") + tagName + ".json"));
        ASSERT_FALSE(json.empty());
        const auto at = json.find("\"recnos\":[") + 10;
        std::vector<std::int32_t> dumped;
        for (std::size_t p = at; json[p] != ']';) {
            std::size_t end = json.find_first_of(",]", p);
            dumped.push_back(std::stoi(json.substr(p, end - p)));
            p = json[end] == ',' ? end + 1 : end;
        }
        auto entries = Walk(index, tag);
        std::vector<std::int32_t> walked;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            walked.push_back(entries[i].RecNo);
            if (i > 0 && entries[i].Key == entries[i - 1].Key) {
                EXPECT_LT(entries[i - 1].RecNo, entries[i].RecNo) << "tie at " << i;
            }
        }
        if (index.IsDescending(tag)) std::reverse(walked.begin(), walked.end());
        EXPECT_EQ(walked, dumped);
    }
}

// Searches compare in the file's order: every key of the tags whose keys hold accented letters is found, with
// exactly the records that hold it.
TEST(DBFIndexesOrder, SearchesFindKeysOfANationalCollation)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    struct Case {
        const char* File;
        TDBFFormat Format;
        TDBFCodePage CodePage;
        const char* Tag;
    } cases[] = {
        {"harbour/fox_cdx.dbf", dfFoxPro2, dpWesternEuropeanDOS, "NAMEU"},
        {"harbour/fox_cdx.dbf", dfFoxPro2, dpWesternEuropeanDOS, "NAMED"},
        {"harbour/fox_cdx.dbf", dfFoxPro2, dpWesternEuropeanDOS, "BORNNAME"},
        {"harbour/vfp.dbf", dfVisualFoxPro, dpWesternEuropeanDOS, "NAMEU"},
        {"tdbf-mdx/tdbf4.dbf", dfdBaseIV, dpDefault, "NAME"},
        {"tdbf-mdx/tdbf4.dbf", dfdBaseIV, dpDefault, "NAMED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.File) + " " + c.Tag);
        auto table = OpenTable(Fixture(c.File), c.Format, c.CodePage);
        TDBFIndexFile& index = *table->GetIndexFile();
        const int tag = index.FindTag(c.Tag);
        ASSERT_GE(tag, 0);
        std::map<std::string, std::vector<std::int32_t>> byKey;
        for (const Entry& e : Walk(index, tag)) byKey[e.Key].push_back(e.RecNo);
        for (auto& [key, recNos] : byKey) {
            const TIndexKey k(reinterpret_cast<const unsigned char*>(key.data()), key.size());
            bool exact = false;
            TKeyPath from = index.FindKey(tag, k, exact);
            ASSERT_TRUE(exact) << "[" << key << "]";
            bool found = false;
            TKeyPath to = index.ForwardToLastEqual(from.get(), tag, k, found);
            std::vector<std::int32_t> got;
            index.CollectRecNos(from.get(), to.get(), tag, got);
            std::sort(got.begin(), got.end());
            std::sort(recNos.begin(), recNos.end());
            EXPECT_EQ(got, recNos) << "[" << key << "]";
        }
    }
}

// A row write that would put a key into a tag whose order the engine does not keep, or a key holding a
// character whose place in the tag's order is unknown, is refused before the table or the index changes.
TEST(DBFIndexesOrder, WritesThatCannotBePlacedAreRefusedBeforeAnythingChanges)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    struct Case {
        const char* What;
        bool ByteOrder; // the index's language driver cleared
        std::string Name;
        bool Update;
        std::string Message; // before the index file's path
    } cases[] = {
        {"append to a tag in another order", true, "Zed", false,
         "Index NAME is not in byte order and cannot be written or searched\r\n"},
        {"update of a tag in another order", true, "Zed", true,
         "Index NAME is not in byte order and cannot be written or searched\r\n"},
        {"append of a character without a place", false, "Jos\u00e9", false,
         "A key of index NAME holds characters whose place in DBWINWE0 order is not known\r\n"},
        {"update with a character without a place", false, "\u00c9rica", true,
         "A key of index NAME holds characters whose place in DBWINWE0 order is not known\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir;
        std::string mdx = ReadFile(Fixture("tdbf-mdx/tdbf4.mdx"));
        if (c.ByteOrder) mdx[31] = 0;
        const auto mdxFile = dir.Write("tdbf4.mdx", mdx);
        const auto dbfFile = dir.Write("tdbf4.dbf", ReadFile(Fixture("tdbf-mdx/tdbf4.dbf")));
        auto table = OpenTable(dbfFile, dfdBaseIV, dpDefault, true);
        ASSERT_TRUE(table->GetIndexFile());
        const std::int32_t count = table->GetRecordCount();
        TVirtualValues row = RowLike(*table, 2, c.Name, 4321.5);
        try {
            if (c.Update) {
                table->SetRecNo(2);
                table->UpdateRecord(row);
            } else {
                table->AppendRecord(row);
            }
            ADD_FAILURE() << "the write was not refused";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.Message + table->GetIndexFile()->FileName.string());
        }
        EXPECT_EQ(table->GetRecordCount(), count);
        table.reset();
        EXPECT_TRUE(ReadFile(dbfFile) == ReadFile(Fixture("tdbf-mdx/tdbf4.dbf"))) << "the table changed";
        EXPECT_TRUE(ReadFile(mdxFile) == mdx) << "the index changed";
    }
}
