// The harness catches what it is there to catch: a damaged copy of a fixture fails the walks and snapshot
// comparisons with a message pointing at the record, and a reader that misbehaves fails the test.
#include "tests/dbfprovider/oracle/OracleHarness.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace dbforacle;

// Each test gets a private copy of this fixture, made in SetUp, so the damage the tests do never
// reaches the shared fixtures folder.
const TFixtureTable kCalls{"FoxProCalls", "dbf-real/infused-dbf/foxprodb", "calls", ".CDX", "cp1252", 1252, "",
                           "bytes"};

// The definitions keep the order of the walks, so a tag's position in the expected walks is also
// its position in what EngineWalks returns for these definitions.
std::vector<TTagDef> Defs(const std::vector<TTagWalk>& walks)
{
    std::vector<TTagDef> out;
    for (const auto& w : walks) out.push_back(w.Def);
    return out;
}

// Returns the first tag with this name; when none matches, the runtime_error escapes the test body
// and gtest counts it as a failure.
std::size_t TagNamed(const std::vector<TTagWalk>& walks, const std::string& name)
{
    for (std::size_t i = 0; i < walks.size(); ++i)
        if (walks[i].Def.Name == name) return i;
    throw std::runtime_error("no tag " + name);
}

class Harness : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here, before any copy, makes a missing fixtures folder skip the test instead of
        // failing it.
        if (!fs::is_directory(FixturesDir())) GTEST_SKIP() << "shared fixtures not found at " << FixturesDir();
        Dbf = CopyTable(kCalls, Folder.Path());
        Index = IndexOf(Dbf, kCalls);
    }
    TTempFolder Folder;
    fs::path Dbf, Index;
};

TEST_F(Harness, AKeyRemovedFromATagFailsBothWalks)
{
    {
        // The inner scope ends the table's lifetime before the expected and engine walks read the
        // files back.
        auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, Folder.Path(), Dbf.filename().string(), dfVisualFoxPro);
        table->Open();
        table->OpenFile(false, false);
        TDBFIndexFile* index = table->GetIndexFile();
        ASSERT_TRUE(index);
        index->DeleteKey(index->FindTag("CONTACT_ID"), 3, {}); // an empty key: any key of record 3
    }
    const auto expected = ExpectedWalks(Dbf, Index, kCalls);
    const std::size_t tag = TagNamed(expected, "CONTACT_ID");
    // The engine's walk and the raw index dump are each compared with the expected walk, and both
    // must fail with a message naming record 3.
    const auto engine = SameWalk(expected[tag], EngineWalks(Dbf, Defs(expected), kCalls.CodePage)[tag].Entries, true);
    const auto dump = SameWalk(expected[tag], RecNosOnly(IndexDumpWalk(Index, expected[tag].Def)), false);
    for (const auto* result : {&engine, &dump}) {
        EXPECT_FALSE(*result);
        EXPECT_NE(std::string(result->message()).find("record 3 (live, key #1.0) has no entry"), std::string::npos)
            << result->message();
    }
    // The other tag is untouched.
    const std::size_t other = TagNamed(expected, "CALL_ID");
    // The engine walks are taken again, so this checks a fresh read of the damaged index rather
    // than the earlier result.
    EXPECT_TRUE(SameWalk(expected[other], EngineWalks(Dbf, Defs(expected), kCalls.CodePage)[other].Entries, true));
}

TEST_F(Harness, AChangedFieldShowsInTheSnapshotDifference)
{
    const auto tags = ReadTags(Dbf, Index, kCalls);
    const TSnapshot before = TakeSnapshot(Dbf, kCalls, Defs(tags));
    // Two snapshots of the untouched file must not differ, so any difference found later comes
    // from the single written byte.
    EXPECT_EQ(DiffSnapshots(before, TakeSnapshot(Dbf, kCalls, Defs(tags))), "");
    {
        // The first byte of SUBJECT in record 2 (after the deletion byte and 24 bytes of other fields).
        std::fstream f(Dbf, std::ios::binary | std::ios::in | std::ios::out);
        // Bytes 8 and 10 of the header hold its length and the record length, little-endian; with
        // a 296-byte header and 100-byte records the write lands at 296 + 100 + 1 + 24 = 421.
        const std::string head = ReadBytes(Dbf).substr(0, 12);
        const auto le16 = [&](int at) {
            return int(static_cast<unsigned char>(head[std::size_t(at)])) |
                   int(static_cast<unsigned char>(head[std::size_t(at) + 1])) << 8;
        };
        f.seekp(le16(8) + le16(10) + 1 + 24);
        // Only the first character changes, so the snapshot reads the rest of the old subject
        // after the '#'.
        f.put('#');
    }
    const std::string diff = DiffSnapshots(before, TakeSnapshot(Dbf, kCalls, Defs(tags)));
    EXPECT_NE(diff.find("record 2 field SUBJECT: read \"#uy espresso beans.\""), std::string::npos) << diff;
}

TEST_F(Harness, AReaderThatFailsFailsTheTest)
{
    struct Case {
        const char* What;
        std::function<void()> Run;
        const char* Message;
    };
    TTagDef missing;
    missing.Name = "NOSUCHTAG";
    missing.KeyType = "C";
    const std::vector<Case> cases = {
        {"oracle script", [] { RunOracleScript("nonsense"); }, "unknown mode nonsense"},
        {"python3-dbfread on a missing file", [&] { ReadWithDbfread(Folder.Path() / "none.dbf", "cp1252"); },
         "could not find file"},
        {"index_dump on a missing tag", [&] { IndexDumpWalk(Index, missing); }, "NOSUCHTAG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        try {
            c.Run();
            // Reached only when Run returns normally; an exception of any type other than
            // TReaderFailure leaves the loop and fails the test.
            ADD_FAILURE() << "no failure";
        } catch (const TReaderFailure& e) {
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        }
    }
}

} // namespace
