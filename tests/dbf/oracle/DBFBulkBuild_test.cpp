// Tags built at once (CREATE INDEX, REINDEX, the rebuilds of PACK and ALTER) over twelve thousand records: the
// walk of every tag is the one the same keys inserted one at a time give, Perl XBase's index_dump walks the same
// record numbers, the pages of a multiple index keep the rule of its writers (an interior page holds fewer keys
// than the tag's keys per page, each interior key the last key below it), and row writes go on in the tree.
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "tests/dbf/DBFIndexWalk.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;
namespace fs = std::filesystem;

struct TBulkDialect {
    const char* Name;
    TDBFFormat Format;
    const char* Index;
    bool Multiple; // a multiple index (.MDX), whose pages are checked
};
constexpr TBulkDialect kDialects[] = {{"dBase IV", dfdBaseIV, "B.mdx", true},
                                      {"FoxPro 2", dfFoxPro2, "B.cdx", false},
                                      {"Visual FoxPro", dfVisualFoxPro, "B.cdx", false}};

constexpr int kRows = 12000;

TTableMembers Definition()
{
    TTableMembers m = OneColumn("NAME", "CHAR", 24);
    m.Columns.push_back(OneColumn("CODE", "CHAR", 8).Columns[0]);
    return m;
}

// Names repeat (a few hundred of them, so that equal keys run over several pages); codes are unique.
std::string NameOf(int i) { return fmt::format("n{:03d} {}", (i * 7919) % 613, i % 3 ? "x" : "Yy"); }
std::string CodeOf(int i) { return fmt::format("c{:06d}", (i * 104729) % 1000003); }

TTableMembers IndexOn(int field, const char* tag, std::uint8_t kind)
{
    TTableMembers m = Definition();
    TConstraintInfo c;
    c.Kind = kind;
    c.Name = tag;
    c.Columns.push_back({field, false});
    m.Constraints.push_back(c);
    return m;
}

// The walk of every tag through the engine.
std::vector<std::vector<IndexEntry>> WalkAll(TDBFDBase& t)
{
    std::vector<std::vector<IndexEntry>> walks;
    for (int tag = 0; tag < t.GetIndexFile()->GetTagCount(); ++tag) walks.push_back(WalkTag(*t.GetIndexFile(), tag));
    return walks;
}

// Every tag emptied, then filled with every record's keys by Build (one tag at a time).
template <class TBuild>
void RebuildWith(TDBFDBase& t, TBuild&& Build)
{
    TDBFIndexFile& index = *t.GetIndexFile();
    std::vector<TTagKeys> keys(std::size_t(index.GetTagCount()));
    for (std::size_t tag = 0; tag < keys.size(); ++tag) keys[tag].KeyLength = index.GetKeyLength(int(tag));
    std::vector<std::vector<unsigned char>> record;
    for (std::int32_t r = 0; r < t.GetRecordCount(); ++r) {
        t.SetRecNo(r);
        ASSERT_TRUE(t.ReadRecord());
        t.RecordKeys(record);
        for (std::size_t tag = 0; tag < keys.size(); ++tag) keys[tag].Add(r + 1, record[tag]);
    }
    index.Clear();
    for (std::size_t tag = 0; tag < keys.size(); ++tag) Build(index, int(tag), keys[tag]);
}

std::uint32_t LE32(const std::string& b, std::size_t at)
{
    return std::uint32_t(static_cast<unsigned char>(b[at])) |
           std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8 |
           std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16 |
           std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Walks the pages of a tag of a multiple index from its root; returns the last key below the page and counts
// the faults of the writers' page rule into Faults.
std::string CheckMDXPages(const std::string& mdx, std::size_t header, std::uint32_t block, int depth,
                          std::string& Faults)
{
    const std::uint32_t maxKeys = LE32(mdx, header + 14) & 0xFFFF, item = LE32(mdx, header + 18) & 0xFFFF;
    const std::uint32_t keyLength = LE32(mdx, header + 12) & 0xFFFF;
    const std::size_t page = std::size_t(block) * 512;
    const std::uint32_t count = LE32(mdx, page);
    auto pointer = [&](std::uint32_t i) { return LE32(mdx, page + 8 + i * item); };
    auto key = [&](std::uint32_t i) { return mdx.substr(page + 8 + i * item + 4, keyLength); };
    if (depth > 10 || count > maxKeys) {
        Faults += fmt::format("page {} holds {} keys\n", block, count);
        return {};
    }
    if (pointer(count) == 0) return count ? key(count - 1) : std::string();
    if (count >= maxKeys) Faults += fmt::format("interior page {} holds {} keys of {}\n", block, count, maxKeys);
    if (count == 0) Faults += fmt::format("interior page {} holds no key\n", block);
    std::string last;
    for (std::uint32_t i = 0; i <= count; ++i) {
        last = CheckMDXPages(mdx, header, pointer(i), depth + 1, Faults);
        if (i < count && last != key(i))
            Faults += fmt::format("interior key {} of page {} is not its child's last\n", i, block);
    }
    return last;
}

} // namespace

TEST(DBFBulkBuild, RebuiltTagsWalkAsKeysInsertedOneByOne)
{
    for (const TBulkDialect& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        {
            auto t = TDBFDBase::CreateForFormat(d.Format, dir.Path(), "B", d.Format);
            t->CreateTable(dir.Path(), "B", Definition());
        }
        auto t = OpenForWriting(d.Format, dir.Path() / "B.dbf");
        // One session for the appends of each step (no flush per row).
        auto append = [&](int from, int to, auto name, auto code) {
            t->SetInTransaction(true);
            for (int i = from; i < to; ++i) {
                TVirtualValues row{Text(name(i)), Text(code(i))};
                t->AppendRecord(row);
            }
            t->ClearTransactionData();
            t->SetInTransaction(false);
        };
        // Built at once by CREATE INDEX over the records already there, then kept row by row.
        append(0, kRows / 2, NameOf, CodeOf);
        t->CreateIndex(IndexOn(0, "BYNAME", ckIndex));
        t->CreateIndex(IndexOn(1, "BYCODE", ckUnique));
        append(kRows / 2, kRows, NameOf, CodeOf);
        t->CreateIndex(IndexOn(0, "UNAME", ckUnique)); // keeps the first record of each name
        for (int r : {5, 700, 9001}) {
            t->SetRecNo(r);
            t->SetDeleted(true);
        }
        ASSERT_TRUE(t->GetIndexFile());
        ASSERT_EQ(t->GetIndexFile()->GetTagCount(), 3);

        // The same keys, one at a time (the base class inserts each key) and at once.
        RebuildWith(*t,
                    [](TDBFIndexFile& index, int tag, TTagKeys& keys) { index.TDBFIndexFile::BuildTag(tag, keys); });
        const auto oneByOne = WalkAll(*t);
        ASSERT_EQ(oneByOne[0].size(), std::size_t(kRows));
        ASSERT_EQ(oneByOne[1].size(), std::size_t(kRows));
        ASSERT_EQ(oneByOne[2].size(), std::size_t(613 * 2));
        RebuildWith(*t, [](TDBFIndexFile& index, int tag, TTagKeys& keys) { index.BuildTag(tag, keys); });
        EXPECT_TRUE(WalkAll(*t) == oneByOne) << "a tag built at once walks otherwise";
        t->Reindex();
        EXPECT_TRUE(WalkAll(*t) == oneByOne) << "REINDEX walks otherwise";

        // Row writes split the full pages of the built tree and still find their way (among runs of equal
        // names too, once the unique tag on them is gone); a repeated code is refused by the unique tag.
        t->DropIndex(IndexOn(0, "UNAME", ckUnique));
        append(
            kRows, kRows + 400, [](int i) { return NameOf(i % 50); }, [](int i) { return fmt::format("d{:06d}", i); });
        {
            TVirtualValues row{Text("dup"), Text(CodeOf(3))};
            EXPECT_NE(ErrorOf([&] { t->AppendRecord(row); }), "");
        }
        // A compound index numbers its tags in the order of their names.
        std::map<std::string, std::vector<IndexEntry>> written;
        for (const char* tag : {"BYNAME", "BYCODE"})
            written[tag] = WalkTag(*t->GetIndexFile(), t->GetIndexFile()->FindTag(tag));
        ASSERT_EQ(written["BYNAME"].size(), std::size_t(kRows + 400));
        t->Close();

        const fs::path index = dir.Path() / d.Index;
        for (const auto& [tag, walk] : written) {
            SCOPED_TRACE(tag);
            std::vector<std::int32_t> ours;
            for (const IndexEntry& e : walk) ours.push_back(e.RecNo);
            EXPECT_TRUE(IndexDump(index, tag, "char") == ours) << "index_dump walks the tag otherwise";
            if (!d.Multiple) continue;
            const std::string mdx = ReadFile(index);
            const std::size_t header = MDXTagHeaderAt(mdx, tag);
            ASSERT_NE(header, std::string::npos);
            std::string faults;
            CheckMDXPages(mdx, header, LE32(mdx, header), 0, faults);
            EXPECT_EQ(faults, "");
        }
    }
}
