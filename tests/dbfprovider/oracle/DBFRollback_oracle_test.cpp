// Rollback through SQL on copies of tables other programs wrote, with their production indexes: after the
// rollback the table, memo and index files are byte for byte as before, every tag walks as before in the
// engine, and Perl XBase's index_dump lists every tag as before. A missing or failing index_dump fails
// these tests; a missing shared fixtures folder skips them.
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFIndexesCDX.h"
#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"

namespace {

using namespace dbfenginetest;
using dbftest::ReadFile;
using dbftest::SharedFixtures;
using dbftest::TempDir;
namespace fs = std::filesystem;

const char* const kIndexDump = "/usr/bin/index_dump";

// What index_dump prints for a tag (key and record number per entry, in its walk); fails the test when the
// reader is missing or fails.
std::string IndexDump(const fs::path& file, const std::string& tag, bool compound)
{
    const std::string command = fmt::format("{} {}{} {}", kIndexDump, compound ? "-type=char " : "",
                                            testsupport::ShellQuote(file.string()), tag);
    const std::string text = testsupport::RunReader(command);
    EXPECT_FALSE(text.empty()) << command;
    return text;
}

struct TFixture {
    const char* Table;              // file name of the table
    std::vector<std::string> Files; // the table's files in the fixtures folder, the index file last
    TDBFFormat Format;              // the dialect whose class writes it (its index included)
    TDBFCodePage CodePage;
};

// Everything a rollback must restore: the files, the engine's walk of every tag and index_dump's.
struct TState {
    std::map<std::string, std::string> Files;
    std::map<std::string, std::vector<std::string>> Walks; // tag -> "record:key bytes in hex"
    std::map<std::string, std::string> Dumps;              // tag -> index_dump's output
};

TState StateOf(const fs::path& dir, const TFixture& f)
{
    TState state;
    for (const auto& name : f.Files) state.Files[name] = ReadFile(dir / fs::path(name).filename());
    auto table = TDBFDBase::CreateForFormat(f.Format, dir, f.Table, f.Format);
    dbf::TDBFOptions options;
    options.CodePage = f.CodePage;
    table->SetOptions(options);
    table->Open();
    table->OpenFile(true, false);
    // A dialect that does not keep the index file up to date still has its tags walked, through the index
    // class of the file.
    const fs::path indexFile = dir / fs::path(f.Files.back()).filename();
    const bool compound = indexFile.extension() == ".cdx";
    std::unique_ptr<TDBFIndexFile> own;
    TDBFIndexFile* index = table->GetIndexFile();
    if (!index) {
        own = std::make_unique<TCDXFile>(table.get(), indexFile, false, TIndexFieldArray{});
        own->Open();
        index = own.get();
    }
    for (int tag = 0; tag < index->GetTagCount(); ++tag) {
        const std::string name = index->GetTagName(tag);
        auto& walk = state.Walks[name];
        TKeyPath p = index->FirstPath(tag);
        std::vector<unsigned char> key;
        std::int32_t recNo = 0;
        while (p) {
            if (index->ReadLeafEntry(p.get(), tag, key, recNo)) {
                std::string entry = fmt::format("{}:", recNo);
                for (unsigned char b : key) entry += fmt::format("{:02x}", b);
                walk.push_back(std::move(entry));
            }
            if (!index->NextEntry(p.get(), tag)) break;
        }
        EXPECT_FALSE(walk.empty()) << name;
        state.Dumps[name] = IndexDump(index->FileName, name, compound);
    }
    return state;
}

void ExpectSameState(const TState& before, const TState& after)
{
    for (const auto& [name, bytes] : before.Files) {
        const auto it = after.Files.find(name);
        ASSERT_NE(it, after.Files.end()) << name;
        std::size_t at = 0;
        while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
        EXPECT_TRUE(it->second == bytes) << name << " differs from byte " << at << " (size " << it->second.size()
                                         << " instead of " << bytes.size() << ")";
    }
    EXPECT_EQ(after.Walks.size(), before.Walks.size());
    for (const auto& [tag, walk] : before.Walks) EXPECT_TRUE(after.Walks.at(tag) == walk) << "engine walk of " << tag;
    for (const auto& [tag, dump] : before.Dumps) EXPECT_TRUE(after.Dumps.at(tag) == dump) << "index_dump of " << tag;
}

// Copies the fixture, runs the changes in one transaction (an SQL transaction, or a table transaction of the
// data), checks that they reached the files, rolls back and checks that everything is as before.
void ExpectRollbackRestores(const TFixture& f, bool tableTransaction,
                            const std::function<void(Connection&, const fs::path&)>& changes)
{
    TempDir dir;
    for (const auto& name : f.Files)
        fs::copy_file(SharedFixtures() + "/" + name, dir.Path() / fs::path(name).filename());
    const TState before = StateOf(dir.Path(), f);
    {
        Connection db;
        auto owned = std::make_unique<TDBFData>(dir.Path().string(), f.Table, f.Format);
        owned->SetProp(dbfprovider::prCodePage, rtl::Variant(int(f.CodePage)));
        TDBFData* data = owned.get();
        db.Add("t", std::move(owned));
        const auto rows = db.Rows("select count(*) from t");
        if (tableTransaction)
            data->BeginTableTransaction();
        else
            db.Rows("begin");
        changes(db, dir.Path());
        EXPECT_TRUE(fs::exists(dir.Path() / (std::string(f.Table) + "-journal")));
        EXPECT_NE(db.Rows("select count(*) from t"), rows);
        if (tableTransaction)
            data->RollbackTableTransaction();
        else
            db.Rows("rollback");
        EXPECT_EQ(db.Rows("select count(*) from t"), rows);
        db.C.Disconnect();
    }
    EXPECT_FALSE(fs::exists(dir.Path() / (std::string(f.Table) + "-journal")));
    ExpectSameState(before, StateOf(dir.Path(), f));
}

bool HaveFixtures()
{
    return fs::exists(SharedFixtures() + "/harbour/vfp.dbf") && fs::exists(SharedFixtures() + "/tdbf-mdx/tdbf4.dbf");
}

} // namespace

TEST(DBFRollbackOracle, VisualFoxProTableWithMemosAndCompoundIndex)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const TFixture f{
        "vfp.dbf", {"harbour/vfp.dbf", "harbour/vfp.fpt", "harbour/vfp.cdx"}, dfVisualFoxPro, dpWesternEuropeanDOS};
    ExpectRollbackRestores(f, false, [](Connection& db, const fs::path&) {
        db.Rows(
            "update t set name = 'Zé ' || name, notes = 'changed: ' || notes, amount = amount + 1 where id % 3 = 0");
        for (int i = 0; i < 40; ++i)
            db.Rows(fmt::format("insert into t (id, name, amount, stamp, notes) values ({0}, 'Ação {0}', {0}.5, "
                                "'2024-01-02 03:04:05', '{1}')",
                                900000 + i, std::string(100 + 10 * i, 'm')));
        db.Rows("delete from t where id % 5 = 0");
    });
}

TEST(DBFRollbackOracle, HiPerSixTableWithMemosAndCompoundIndex)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const TFixture f{"six_smt.dbf",
                     {"harbour/six_smt.dbf", "harbour/six_smt.smt", "harbour/six_smt.cdx"},
                     dfHiPerSix,
                     dpWesternEuropeanDOS};
    ExpectRollbackRestores(f, true, [](Connection& db, const fs::path&) {
        db.Rows("update t set descr = 'Nova descrição ' || code, notes = 'replaced ' || code where value > 100000");
        for (int i = 0; i < 60; ++i)
            db.Rows(
                fmt::format("insert into t (code, descr, value, notes) values ('Z{0:05d}', 'Ímpar {0}', {0}, '{1}')", i,
                            std::string(20 + 33 * i, 'n')));
        db.Rows("delete from t where code like 'S0%'");
    });
}

TEST(DBFRollbackOracle, LargeTableWithFourLevelTrees)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const TFixture f{"big.dbf", {"harbour/big.dbf", "harbour/big.cdx"}, dfFoxPro2, dpWesternEuropeanDOS};
    ExpectRollbackRestores(f, false, [](Connection& db, const fs::path&) {
        db.Rows("update t set codigo = 'AA' || substr(codigo, 3), grupo = '000' where id like '%137'");
        db.Rows("insert into t (id, grupo, codigo, descricao) select 'N' || substr(id, 2), '001', 'ZZ' || codigo, "
                "descricao from t where id like '%0042'");
        db.Rows("delete from t where id like '%211'");
    });
}

// The unique tag QTYU holds one key per value: a record whose QTY another record holds in QTYU has no entry
// there. Rolling back a change of its QTY re-inserted that value and stopped on "Attemp to insert duplicate
// values to a unique index", leaving the transaction applied.
TEST(DBFRollbackOracle, MultipleIndexWhoseUniqueTagHoldsOneRecordPerValue)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const TFixture f{"tdbf4.dbf", {"tdbf-mdx/tdbf4.dbf", "tdbf-mdx/tdbf4.mdx"}, dfdBaseV, dpDefault};
    for (bool tableTransaction : {false, true}) {
        SCOPED_TRACE(tableTransaction ? "table transaction" : "SQL transaction");
        ExpectRollbackRestores(f, tableTransaction, [](Connection& db, const fs::path& dir) {
            // The records of a value held by several: one of them is QTYU's, the others have no QTYU key.
            const auto ids = db.Rows("select id from t where qty = 1.125");
            ASSERT_GT(ids.size(), 2u);
            std::set<std::int32_t> unique;
            {
                auto table = TDBFDBase::CreateForFormat(dfdBaseV, dir, "tdbf4.dbf", dfdBaseV);
                table->Open();
                table->OpenFile(true, false);
                TDBFIndexFile& index = *table->GetIndexFile();
                const int tag = index.FindTag("QTYU");
                ASSERT_GE(tag, 0);
                ASSERT_TRUE(index.IsUnique(tag));
                TKeyPath p = index.FirstPath(tag);
                std::vector<unsigned char> key;
                std::int32_t recNo = 0;
                while (p) {
                    if (index.ReadLeafEntry(p.get(), tag, key, recNo)) unique.insert(recNo);
                    if (!index.NextEntry(p.get(), tag)) break;
                }
            }
            std::vector<std::string> withoutKey;
            for (const auto& row : db.Rows("select rowid, id from t where qty = 1.125"))
                if (!unique.count(std::stoi(FieldOf(row, 0)))) withoutKey.push_back(FieldOf(row, 1));
            ASSERT_FALSE(withoutKey.empty());
            db.Rows(fmt::format("update t set qty = 777.5, name = 'Moved' where id = {}", withoutKey[0]));
            db.Rows("update t set name = upper(name) where id % 4 = 0");
            for (int i = 0; i < 30; ++i)
                db.Rows(
                    fmt::format("insert into t (name, qty, id, born, ok) values ('New {0}', {1}, {2}, '2001-02-03', 1)",
                                i, 5000.25 + i, 700000 + i));
            db.Rows("delete from t where id % 9 = 0");
        });
    }
}
