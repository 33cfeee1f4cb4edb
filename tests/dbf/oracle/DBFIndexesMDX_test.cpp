// Multiple index files we write, walked by an independent reader (Perl XBase's index_dump).
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFIndexesMDX.h"
#include "platform/rtl/Exception.h"
#include "tests/dbf/DBFTestSupport.h"
#include "tests/dbf/DBFWritesSupport.h"

using dbf::TMDXIndex;
using dbf::TMDXPath;

namespace {

std::vector<unsigned char> CharKey(const std::string& text, int length)
{
    std::vector<unsigned char> key(std::size_t(length), ' ');
    std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
    return key;
}

} // namespace

TEST(MDXForeign, AnIndependentReaderReadsOurFile)
{
    dbftest::TempDir dir;
    const auto path = dir.Path() / "ours.mdx";
    {
        auto file = dbf::TDBFFileStream::Create(path, dbf::TShareMode::DenyNone);
        TMDXIndex index(file.get(), path, false);
        index.CreateEmpty(0x58, "ours");
        index.AddTag({"NAME", "NAME", 'C', 10, false});
        std::mt19937 random(3);
        std::vector<std::string> keys(1);
        for (int i = 1; i <= 2000; ++i) {
            keys.push_back("N" + std::to_string(random() % 5000));
            index.InsertKey(0, i, CharKey(keys.back(), 10));
        }
        for (int i = 3; i <= 2000; i += 3) index.DeleteKey(0, i, CharKey(keys[std::size_t(i)], 10));
    }
    dbf::TDBFFileStream file(path, true, dbf::TShareMode::DenyNone);
    TMDXIndex index(&file, path, false);
    index.Open(false);
    std::vector<std::string> ours;
    TMDXPath walk = index.FirstPath(0);
    do {
        std::int32_t recNo;
        std::vector<unsigned char> key;
        ASSERT_TRUE(index.EntryAt(walk, 0, recNo, &key));
        std::string text(key.begin(), key.end());
        text.erase(text.find_last_not_of(' ') + 1);
        ours.push_back(text + " " + std::to_string(recNo));
    } while (index.NextEntry(walk, 0, int(walk.size()) - 1));
    std::vector<std::string> theirs;
    for (std::string text : testsupport::ReaderLines("index_dump " + path.string() + " NAME")) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // "key recno", the key blank-padded
        const auto space = text.find_last_of(' ');
        std::string key = text.substr(0, space);
        key.erase(key.find_last_not_of(' ') + 1);
        theirs.push_back(key + " " + text.substr(space + 1));
    }
    EXPECT_EQ(theirs, ours);
}

// The unique check of an insert once looked into the next leaf only past the last leaf's last entry: a tag
// whose interior key is the first key of the leaves after it (other writers keep such keys, and readers follow
// them) took the key again. The table's unique tag is three levels deep, its root's first key bent to the
// first key of the second subtree; index_dump walks it whole and in order, and an insert of that key again is
// refused, changing no file.
TEST(MDXForeign, AUniqueTagRefusesARepeatOfTheFirstKeyBehindARootKey)
{
    constexpr int KeyLength = 100; // 9 keys a page: 150 keys make three levels
    constexpr int Keys = 150;
    dbftest::TempDir dir;
    {
        auto t = TDBFDBase::CreateForFormat(dfdBaseV, dir.Path(), "T", dfdBaseV);
        TTableMembers m = dbftest::Members({{"CODE", "CHAR", KeyLength}});
        TConstraintInfo primary;
        primary.Kind = ckPrimaryKey;
        primary.Name = "CODE";
        primary.Columns.push_back({0, false});
        m.Constraints.push_back(primary);
        t->CreateTable(dir.Path(), "T", m);
        for (int i = 1; i <= Keys; ++i) {
            TVirtualValues row{dbftest::Text("K" + std::to_string(1000 + (i * 7919) % Keys))};
            t->AppendRecord(row);
        }
    }
    std::filesystem::path path;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().extension() == ".mdx" || entry.path().extension() == ".MDX") path = entry.path();
    ASSERT_FALSE(path.empty()) << "no production index";
    std::vector<std::string> expected;
    for (int i = 0; i < Keys; ++i) expected.push_back("K" + std::to_string(1000 + i));
    std::string tag, bent;
    std::string bytes = dbftest::ReadFile(path);
    {
        dbf::TDBFFileStream file(path, true, dbf::TShareMode::DenyNone);
        TMDXIndex index(&file, path, false);
        index.Open(false);
        ASSERT_EQ(index.TagCount(), 1);
        ASSERT_TRUE(index.IsUnique(0));
        tag = std::string(index.Tag(0).NameBytes());
        bool exact = false;
        const TMDXPath first = index.FindPath(0, CharKey("K1000", KeyLength), exact, false);
        ASSERT_EQ(first.size(), 3u) << "not three levels deep";
        // The root's first key is the last key of its first subtree; the key after it starts the second.
        const std::size_t keyAt = std::size_t(first.front().Page) * dbf::MDXBlockSize + dbf::mdx::PageItems +
                                  dbf::mdx::ItemKey;
        const std::string separator = bytes.substr(keyAt, KeyLength);
        TMDXPath after = index.FindPath(0, std::vector<unsigned char>(separator.begin(), separator.end()), exact);
        ASSERT_TRUE(exact);
        ASSERT_TRUE(index.NextEntry(after, 0, int(after.size()) - 1));
        std::int32_t recNo = 0;
        std::vector<unsigned char> key;
        ASSERT_TRUE(index.EntryAt(after, 0, recNo, &key));
        ASSERT_EQ(after[0].Entry, 1) << "the key after the root's first key is not in the second subtree";
        bent.assign(key.begin(), key.end());
        bytes.replace(keyAt, KeyLength, bent);
        bent.erase(bent.find_last_not_of(' ') + 1);
    }
    dir.Write(path.filename().string(), bytes);
    const auto walked = [&] {
        std::vector<std::string> keys;
        for (std::string text : testsupport::ReaderLines("index_dump " + path.string() + " " + tag)) {
            // "key recno", the key blank-padded
            text.erase(text.find(' '));
            keys.push_back(text);
        }
        return keys;
    };
    ASSERT_EQ(walked(), expected);
    {
        // The descent for the bent key ends past the last entry of the first subtree's last leaf.
        dbf::TDBFFileStream file(path, true, dbf::TShareMode::DenyNone);
        TMDXIndex index(&file, path, false);
        index.Open(false);
        bool exact = false;
        const TMDXPath stop = index.FindPath(0, CharKey(bent, KeyLength), exact, false);
        std::int32_t recNo = 0;
        ASSERT_FALSE(index.EntryAt(stop, 0, recNo)) << "the descent stops on an entry";
        ASSERT_EQ(stop.front().Entry, 0);
    }

    const auto files = dbftest::FolderFiles(dir.Path());
    auto t = TDBFDBase::CreateForFormat(dfdBaseV, dir.Path(), "T", dfdBaseV);
    t->Open();
    t->OpenFile(false, false);
    TVirtualValues repeat{dbftest::Text(bent)};
    const std::string error = dbftest::ErrorOf([&] { t->AppendRecord(repeat); });
    EXPECT_NE(error.find("Attemp to insert duplicate values to a unique index"), std::string::npos) << error;
    t.reset();
    EXPECT_EQ(dbftest::FileDifferences(files, dbftest::FolderFiles(dir.Path())), "");
    EXPECT_EQ(walked(), expected);
}
