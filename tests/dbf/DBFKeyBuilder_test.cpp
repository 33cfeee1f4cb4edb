// The keys a table builds for its records with the fields of each tag's expression looked up once, when the
// index is opened (and a character field's key taken from its text when its bytes are the key's), are the keys
// the evaluation that looks every field up by name gives: plain keys of each type, expressions over several
// fields, UPPER, STR and DTOS keys, keys that need the code page, a field added by ALTER and a table reopened.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "DBFWritesSupport.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"

namespace {

using namespace dbftest;
namespace fs = std::filesystem;

using TKeys = std::vector<std::vector<std::vector<unsigned char>>>; // record, tag, key bytes

TKeys AllRecordKeys(TDBFDBase& t)
{
    TKeys keys(std::size_t(t.GetRecordCount()));
    for (std::int32_t r = 0; r < t.GetRecordCount(); ++r) {
        t.SetRecNo(r);
        EXPECT_TRUE(t.ReadRecord());
        t.RecordKeys(keys[std::size_t(r)]);
    }
    return keys;
}

// Forgets the fields resolved in every node of a tree: its keys are then evaluated by field names.
void Unresolve(TDBFExpression& Node)
{
    Node.FieldNumber = -1;
    Node.FieldsResolved = false;
    if (Node.Left) Unresolve(*Node.Left);
    if (Node.Right) Unresolve(*Node.Right);
    for (auto& child : Node.Children) Unresolve(*child);
}

// Every tag's fields are resolved when the index is opened, and the keys equal those found by names.
void ExpectKeysAsByName(TDBFDBase& t, std::size_t MinTags)
{
    TDBFIndexFile* index = t.GetIndexFile();
    ASSERT_NE(index, nullptr);
    ASSERT_GE(std::size_t(index->GetTagCount()), MinTags);
    for (int tag = 0; tag < index->GetTagCount(); ++tag) {
        TDBFExpression* e = index->GetTagExpression(tag);
        ASSERT_NE(e, nullptr) << index->GetTagName(tag);
        EXPECT_TRUE(e->FieldsResolved) << index->GetTagName(tag);
    }
    const TKeys resolved = AllRecordKeys(t);
    for (int tag = 0; tag < index->GetTagCount(); ++tag) Unresolve(*index->GetTagExpression(tag));
    const TKeys byName = AllRecordKeys(t);
    ASSERT_EQ(resolved.size(), byName.size());
    for (std::size_t r = 0; r < resolved.size(); ++r)
        for (std::size_t tag = 0; tag < resolved[r].size(); ++tag) {
            const auto& a = resolved[r][tag];
            const auto& b = byName[r][tag];
            EXPECT_EQ(Hex(std::string(a.begin(), a.end())), Hex(std::string(b.begin(), b.end())))
                << "record " << r + 1 << ", tag " << index->GetTagName(int(tag));
        }
}

TTableMembers IndexOn(const std::string& Column)
{
    TTableMembers m = OneColumn(Column);
    TConstraintInfo c;
    c.Kind = ckIndex;
    c.Name = Column;
    c.Columns.push_back({0, false});
    m.Constraints.push_back(c);
    return m;
}

} // namespace

// Tags other programs wrote, with expressions over several fields (TDbf's MDX: UPPER(NAME), DTOS(BORN)+NAME,
// STR(QTY,12,3); Harbour's CDX: names with accents of code page 850, which take the evaluation's road).
TEST(DBFKeyBuilder, KeysOfOtherWritersTagsEqualTheKeysFoundByName)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures absent: " << SharedFixtures();
    const struct {
        const char* Path;
        TDBFFormat Format;
        TDBFCodePage CodePage;
        std::size_t Tags;
    } cases[] = {{"tdbf-mdx/tdbf4.dbf", dfdBaseIV, dpDefault, 10},
                 {"harbour/fox_cdx.dbf", dfFoxPro2, dpWesternEuropeanDOS, 10},
                 {"harbour/big.dbf", dfFoxPro2, dpWesternEuropeanDOS, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        const fs::path file = fs::path(SharedFixtures()) / c.Path;
        auto t = TDBFDBase::CreateForFormat(c.Format, file.parent_path(), file.filename().string(), c.Format);
        dbf::TDBFOptions options = t->Options();
        options.CodePage = c.CodePage;
        t->SetOptions(options);
        t->Open();
        t->OpenFile(true, false);
        ASSERT_GT(t->GetRecordCount(), 0);
        ExpectKeysAsByName(*t, c.Tags);
    }
}

// A tag on each column of a table of ours (blank values and code-page letters among them), then a column added
// by ALTER with a tag of its own, then the table opened again.
TEST(DBFKeyBuilder, KeysOfEachColumnEqualTheKeysFoundByNameAfterAlterAndReopen)
{
    const struct {
        TDBFFormat Format;
        std::vector<Col> Columns;
    } dialects[] = {
        {dfdBaseIV, {{"NAME", "CHAR", 10}, {"QTY", "NUMERIC", 8, 2}, {"BORN", "DATE"}}},
        {dfFoxPro2, {{"NAME", "CHAR", 10}, {"QTY", "NUMERIC", 8, 2}, {"BORN", "DATE"}, {"OK", "LOGICAL"}}},
        {dfVisualFoxPro,
         {{"NAME", "CHAR", 10}, {"QTY", "NUMERIC", 8, 2}, {"BORN", "DATE"}, {"OK", "LOGICAL"}, {"N", "INTEGER"}}}};
    for (const auto& d : dialects) {
        SCOPED_TRACE(int(d.Format));
        TempDir dir;
        NewTable(d.Format, dir.Path(), "k")->CreateTable(dir.Path(), "k", Members(d.Columns));
        auto t = OpenForWriting(d.Format, dir.Path() / "k.dbf");
        const std::vector<std::string> names = {"ana", "", "Ação", "  lead", "exactly10!", "longer than ten", "ZÉ"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            TVirtualValues row{names[i].empty() ? Null() : Text(names[i]),
                               i % 3 == 1 ? Null() : Real(double(i) * 12.5 - 20),
                               i % 4 == 2 ? Null() : Text(fmt::format("20{:02d}-0{}-1{}", i, i % 9 + 1, i % 9))};
            if (d.Columns.size() > 3) row.push_back(i % 3 == 0 ? Null() : Bool(i % 2 == 0));
            if (d.Columns.size() > 4) row.push_back(Int(std::int64_t(i) * 1000 - 3000));
            t->AppendRecord(row);
        }
        for (const auto& c : d.Columns) t->CreateIndex(IndexOn(c.Name));
        ExpectKeysAsByName(*t, d.Columns.size());

        TTableMembers city = OneColumn("CITY", "CHAR", 6);
        TConstraintInfo tag;
        tag.Kind = ckIndex;
        tag.Name = "CITY";
        tag.Columns.push_back({0, false});
        city.Constraints.push_back(tag);
        t->AddColumn(city);
        t->SetRecNo(2);
        ASSERT_TRUE(t->ReadRecord());
        t->Close();
        t = OpenForWriting(d.Format, dir.Path() / "k.dbf");
        ASSERT_EQ(t->FindField("CITY"), int(d.Columns.size()));
        for (const char* place : {"Rio", "", "São Paulo"}) {
            TVirtualValues row(d.Columns.size(), Null());
            row[0] = Text(place);
            row.push_back(*place ? Text(place) : Null());
            t->AppendRecord(row);
        }
        ExpectKeysAsByName(*t, d.Columns.size() + 1);
    }
}
