// Multiple index files we write, walked by an independent reader (Perl XBase's index_dump).
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFIndexesMDX.h"
#include "tests/dbf/DBFTestSupport.h"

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
