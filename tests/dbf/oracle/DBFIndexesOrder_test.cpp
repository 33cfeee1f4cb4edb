// Writes into copies of other programs' indexes, read back by an independent reader: keys inserted, changed
// and deleted by row writes land where the file's writer would put them (its national order, equal keys of a
// compound index by record number), every tag stays walkable in order, and the independent reader walks each
// tag in the same order as the engine.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexesCDX.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "tests/dbf/DBFIndexWalk.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using dbftest::RecordValues;
using dbftest::TempDir;

std::string Fixture(const std::string& name) { return dbftest::SharedFixtures() + "/" + name; }

// Copies fixture files into Dir under their own names.
void CopyFixtures(const TempDir& dir, const std::vector<std::string>& names)
{
    for (const auto& name : names)
        std::filesystem::copy_file(Fixture(name), dir.Path() / std::filesystem::path(name).filename());
}

std::unique_ptr<TDBFDBase> OpenTable(const std::filesystem::path& file, TDBFFormat format, TDBFCodePage codePage,
                                     bool forWriting)
{
    auto table = TDBFDBase::CreateForFormat(format, file.parent_path(), file.filename().string(), format);
    dbf::TDBFOptions options;
    options.CodePage = codePage;
    return dbftest::OpenDescribed(std::move(table), options, !forWriting);
}

void SetValue(TVirtualValues& values, TDBFDBase& table, const char* field, rtl::Variant value)
{
    const int n = table.FindField(field);
    ASSERT_GE(n, 0) << field;
    values[std::size_t(n)].Value = std::move(value);
    values[std::size_t(n)].ValueKind = TDBFDBase::VariantValueKind(values[std::size_t(n)].Value);
}

using Entry = dbftest::IndexEntry;
using dbftest::IndexDump;

std::vector<Entry> Walk(TDBFIndexFile& index, int tag) { return dbftest::WalkTag(index, tag); }

using testsupport::ReaderLines;

// A tag after writes: in the engine's order (checked afresh), ties of a compound index by record number,
// every key the one its record gives, each expected record once, and the independent reader's walk the
// engine's.
void CheckTag(TDBFDBase& table, const std::string& tagName, const std::set<std::int32_t>& records, bool tiesByRecNo,
              const char* dumpType, const std::string& quirk = {})
{
    SCOPED_TRACE(tagName);
    TDBFIndexFile& index = *table.GetIndexFile();
    const int tag = index.FindTag(tagName);
    ASSERT_GE(tag, 0);
    EXPECT_NO_THROW(index.CheckTagOrder(tag));
    const auto entries = Walk(index, tag);
    std::multiset<std::int32_t> seen;
    std::vector<std::int32_t> walked;
    std::vector<std::vector<unsigned char>> keys;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        seen.insert(e.RecNo);
        walked.push_back(e.RecNo);
        if (tiesByRecNo && i > 0 && e.Key == entries[i - 1].Key) {
            EXPECT_LT(entries[i - 1].RecNo, e.RecNo) << "tie at " << i;
        }
        if (!quirk.empty() && e.Key.compare(0, quirk.size(), quirk) == 0) continue;
        table.SetRecNo(e.RecNo - 1);
        ASSERT_TRUE(table.ReadRecord());
        table.RecordKeys(keys);
        EXPECT_EQ(std::string(keys[std::size_t(tag)].begin(), keys[std::size_t(tag)].end()), e.Key)
            << "record " << e.RecNo;
    }
    EXPECT_EQ(seen, std::multiset<std::int32_t>(records.begin(), records.end()));
    EXPECT_EQ(IndexDump(index.FileName, tagName, dumpType), walked);
}

std::set<std::int32_t> AllRecords(std::int32_t count)
{
    std::set<std::int32_t> out;
    for (std::int32_t r = 1; r <= count; ++r) out.insert(r);
    return out;
}

} // namespace

// Row writes into a copy of a compound index in code page 850: new names with accents go to their place in
// the PT850 order, a record that takes an existing name goes among its equals by record number, deleted
// records keep their keys.
TEST(DBFIndexesOrderOracle, RowWritesKeepACompoundIndexInItsWritersOrder)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << dbftest::SharedFixtures();
    TempDir dir;
    CopyFixtures(dir, {"harbour/vfp.dbf", "harbour/vfp.cdx", "harbour/vfp.fpt"});
    const auto file = dir.Path() / "vfp.dbf";
    std::int32_t count = 0;
    {
        auto table = OpenTable(file, dfVisualFoxPro, dpWesternEuropeanDOS, true);
        ASSERT_TRUE(table->GetIndexFile());
        ASSERT_NO_THROW(table->GetIndexFile()->CheckWritable());
        count = table->GetRecordCount();
        const int name = table->FindField("NAME");
        table->SetRecNo(count - 1);
        ASSERT_TRUE(table->ReadRecord());
        const std::string lastName = table->GetFieldText(name);
        int millisecond = 0;
        for (const char* n : {"ÇÃO BRANCO", "ação", "Zé", "úrsula", "Ana", "ÉRICA", "érica"}) {
            TVirtualValues row = RecordValues(*table, 0);
            SetValue(row, *table, "NAME", rtl::Variant(std::string(n)));
            // Date-times to the millisecond, one of them before 1899-12-30.
            SetValue(row, *table, "STAMP",
                     rtl::Variant::FromDateTime(rtl::EncodeDateTime(millisecond ? 2005 : 1899, 6, 13, 3, 26, 40,
                                                                    millisecond)));
            millisecond += 111;
            table->AppendRecord(row);
        }
        // Equal keys: an appended record after its equals, an earlier record changed to the same name before
        // the later ones.
        TVirtualValues row = RecordValues(*table, 0);
        SetValue(row, *table, "NAME", rtl::Variant(lastName));
        table->AppendRecord(row);
        row = RecordValues(*table, 1);
        SetValue(row, *table, "NAME", rtl::Variant(lastName));
        table->SetRecNo(1);
        table->UpdateRecord(row);
        table->SetRecNo(4);
        table->SetDeleted(true);
        table->SetRecNo(count + 2);
        table->SetDeleted(true);
    }
    auto table = OpenTable(file, dfVisualFoxPro, dpWesternEuropeanDOS, false);
    ASSERT_EQ(table->GetRecordCount(), count + 8);
    const auto records = AllRecords(count + 8);
    CheckTag(*table, "NAMEU", records, true, "char");
    CheckTag(*table, "ID", records, true, "num");
    CheckTag(*table, "STAMP", records, true, "num");
    // python3-dbfread reads the date-times of every record as the engine does, to the millisecond.
    std::vector<std::string> ours;
    const int stamp = table->FindField("STAMP");
    for (std::int32_t r = 0; r < table->GetRecordCount(); ++r) {
        table->SetRecNo(r);
        ASSERT_TRUE(table->ReadRecord());
        rtl::Variant v;
        table->GetFieldValue(stamp, v);
        int y, mo, d, h, mi, sec, ms;
        rtl::DecodeDateTime(v.AsDateTime(), y, mo, d, h, mi, sec, ms);
        ours.push_back(fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", y, mo, d, h, mi, sec, ms));
    }
    std::vector<std::string> theirs;
    for (const auto& line : ReaderLines(fmt::format("/usr/bin/python3 {}/tests/dbf/fox_oracle.py dbfread {} cp850",
                                                    PROJECT_SOURCE_DIR, file.string()))) {
        // The deletion flag, then ID, NAME, CNULL, VC, VB, AMOUNT, BNULL, PRICE, STAMP.
        std::vector<std::string> values(1);
        for (char ch : line) {
            if (ch == '|')
                values.emplace_back();
            else
                values.back() += ch;
        }
        theirs.push_back(values.size() > 9 ? values[9] : line);
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours[std::size_t(count + 2)], "2005-06-13 03:26:40.222");
}

// Inserts and deletes straight into the descending and the unique tag of a compound index: the descending
// tag keeps its keys ascending (its readers walk it backwards), equal keys by record number; the unique tag
// refuses a key it holds.
TEST(DBFIndexesOrderOracle, KeysGoIntoDescendingAndUniqueCompoundTagsInPlace)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << dbftest::SharedFixtures();
    TempDir dir;
    CopyFixtures(dir, {"harbour/fox_cdx.dbf", "harbour/fox_cdx.cdx", "harbour/fox_cdx.fpt"});
    auto table = TDBFDBase::CreateForFormat(dfFoxPro2, dir.Path(), "fox_cdx.dbf", dfFoxPro2);
    dbf::TDBFOptions options;
    options.CodePage = dpWesternEuropeanDOS;
    table->SetOptions(options);
    table->Open();
    // Its FOR tags keep the table from row writes; the tags are written here through the index itself.
    TCDXFile cdx(table.get(), dir.Path() / "fox_cdx.cdx", false, {});
    table->OpenFile(true, false);
    cdx.Open();
    const auto cp850 = rtl::TEncoding::ForCodePage(850);
    auto key = [&](const std::string& text, std::size_t length) {
        std::string k = cp850->Encode(text);
        k.resize(length, ' ');
        return k;
    };
    auto view = [](const std::string& k) {
        return TIndexKey(reinterpret_cast<const unsigned char*>(k.data()), k.size());
    };
    const int named = cdx.FindTag("NAMED"), grupou = cdx.FindTag("GRUPOU");
    ASSERT_TRUE(cdx.IsDescending(named));
    ASSERT_TRUE(cdx.IsUnique(grupou));

    // A name held by several records gets one more between them, and a new record after them.
    std::map<std::string, std::vector<std::int32_t>> byKey;
    for (const Entry& e : Walk(cdx, named)) byKey[e.Key].push_back(e.RecNo);
    auto tie = std::find_if(byKey.begin(), byKey.end(), [](const auto& k) {
        return k.second.size() >= 2 && k.second[1] - k.second[0] > 1 &&
               k.first.find_first_not_of(' ') != std::string::npos;
    });
    ASSERT_NE(tie, byKey.end());
    const std::string equal = tie->first;
    const std::int32_t between = tie->second[0] + 1;
    std::set<std::int32_t> expected;
    for (const Entry& e : Walk(cdx, named)) expected.insert(e.RecNo);
    cdx.InsertKey(named, between, view(equal));
    cdx.InsertKey(named, 900, view(equal));
    cdx.InsertKey(named, 901, view(key("Íris Ávila", 30)));
    cdx.InsertKey(named, 902, view(key("ÍRIS ÁVILA", 30)));
    cdx.InsertKey(named, 903, view(key("iris avila", 30)));
    cdx.DeleteKey(named, tie->second[0], view(equal));
    expected.insert({between, 900, 901, 902, 903});
    expected.erase(tie->second[0]);

    std::set<std::int32_t> groups;
    for (const Entry& e : Walk(cdx, grupou)) groups.insert(e.RecNo);
    cdx.InsertKey(grupou, 904, view(key("05A", 3)));
    EXPECT_THROW(cdx.InsertKey(grupou, 905, view(key("001", 3))), Exception);
    groups.insert(904);
    cdx.Close();

    cdx.Open();
    for (auto [tag, name, records] : {std::tuple{named, "NAMED", expected}, std::tuple{grupou, "GRUPOU", groups}}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(cdx.CheckTagOrder(tag));
        const auto entries = Walk(cdx, tag);
        std::vector<std::int32_t> walked;
        std::set<std::int32_t> seen;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            walked.push_back(entries[i].RecNo);
            seen.insert(entries[i].RecNo);
            if (i > 0 && entries[i].Key == entries[i - 1].Key) {
                EXPECT_LT(entries[i - 1].RecNo, entries[i].RecNo) << "tie at " << i;
            }
        }
        EXPECT_EQ(seen, records);
        EXPECT_EQ(IndexDump(cdx.FileName, name, "char"), walked);
    }
    std::vector<std::int32_t> ties;
    for (const Entry& e : Walk(cdx, named))
        if (e.Key == equal) ties.push_back(e.RecNo);
    std::vector<std::int32_t> want(tie->second.begin() + 1, tie->second.end());
    want.push_back(between);
    want.push_back(900);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ties, want);
}

// Row writes into a copy of a multiple index with language driver 0x58: names land in that order (lower case
// just before upper case, punctuation in its own order), equal keys after the last equal one.
TEST(DBFIndexesOrderOracle, RowWritesKeepAMultipleIndexInItsWritersOrder)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << dbftest::SharedFixtures();
    TempDir dir;
    CopyFixtures(dir, {"tdbf-mdx/tdbf4.dbf", "tdbf-mdx/tdbf4.mdx"});
    const auto file = dir.Path() / "tdbf4.dbf";
    std::int32_t count = 0;
    {
        auto table = OpenTable(file, dfdBaseIV, dpDefault, true);
        ASSERT_TRUE(table->GetIndexFile());
        EXPECT_STREQ(table->GetIndexFile()->Collation().Name(), "DBWINWE0");
        ASSERT_NO_THROW(table->GetIndexFile()->CheckWritable());
        count = table->GetRecordCount();
        double qty = 4321.001; // QTYU is unique: values no record holds
        for (const char* n : {"o'brien", "O Brien", "O_Brien", "unit 8", "Unit 8", "a", "Zz", "Adam Adams", "~tilde"}) {
            TVirtualValues row = RecordValues(*table, 0);
            SetValue(row, *table, "NAME", rtl::Variant(std::string(n)));
            SetValue(row, *table, "QTY", rtl::Variant(qty));
            qty += 1.0;
            table->AppendRecord(row);
        }
        TVirtualValues row = RecordValues(*table, 2);
        SetValue(row, *table, "NAME", rtl::Variant(std::string("O-Brien")));
        table->SetRecNo(2);
        table->UpdateRecord(row);
        table->SetRecNo(3);
        table->SetDeleted(true);
    }
    auto table = OpenTable(file, dfdBaseIV, dpDefault, false);
    ASSERT_EQ(table->GetRecordCount(), count + 9);
    // This writer's keys of an empty date start with its day 0; the engine's hold blanks.
    const auto records = AllRecords(count + 9);
    for (const char* tag : {"NAME", "NAMED", "NAMEU", "BORNNAME"})
        CheckTag(*table, tag, records, false, "char", "18991230");
}
