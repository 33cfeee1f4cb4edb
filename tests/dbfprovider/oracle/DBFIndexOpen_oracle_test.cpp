// SQL writes into copies of tables whose production index another program keeps beside them, opened as the
// import opens them (dialect detected, index found by the header's flag and the file present): a multiple
// index in a dBase III header, a compound index in a dBase III and in a HiPer-Six header, a Visual FoxPro
// table. Afterwards every tag holds every record once (deleted ones too), each under the key its record
// gives, in the order the engine keeps, and Perl XBase index_dump walks each tag in the same order. A
// missing or failing index_dump fails these tests; a missing shared fixtures folder skips them.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFIndexWalk.h"
#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"

namespace {

using namespace dbfenginetest;
using dbftest::SharedFixtures;
using dbftest::TempDir;

struct WriteCase {
    std::string Folder;
    std::vector<std::string> Files; // the table first
    TDBFCodePage CodePage;
    std::vector<std::string> Statements;
    std::vector<std::pair<std::string, const char*>> Tags; // name and index_dump's key type
    std::set<std::string> Unique = {};                     // tags that hold one record per key
    std::set<std::string> Inexact = {};                    // tags whose writer cut the digits of its numbers' doubles
    std::string Quirk = {};                                // the start of the writer's own keys for an empty date
};

// The table as the engine opens it: the dialect its header and fields call for.
std::unique_ptr<TDBFDBase> OpenAsTheEngineDoes(const std::filesystem::path& file, TDBFCodePage codePage)
{
    TDBFFormat header = dfAuto;
    const TDBFFormat format = TDBFData::DetectFileFormat(file, dfAuto, header);
    auto table = TDBFDBase::CreateForFormat(format, file.parent_path(), file.filename().string(), header);
    dbf::TDBFOptions options;
    options.CodePage = codePage;
    return dbftest::OpenDescribed(std::move(table), options, true);
}

void ExpectEveryTagKeptRight(const WriteCase& c, const std::filesystem::path& file, std::int32_t records)
{
    auto table = OpenAsTheEngineDoes(file, c.CodePage);
    ASSERT_EQ(table->GetRecordCount(), records);
    TDBFIndexFile* index = table->GetIndexFile();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->GetTagCount(), int(c.Tags.size()));
    std::multiset<std::int32_t> all;
    for (std::int32_t r = 1; r <= records; ++r) all.insert(r);
    for (const auto& [name, dumpType] : c.Tags) {
        SCOPED_TRACE(name);
        const int tag = index->FindTag(name);
        ASSERT_GE(tag, 0);
        EXPECT_NO_THROW(index->CheckTagOrder(tag));
        const auto entries = dbftest::WalkTag(*index, tag);
        std::vector<std::int32_t> walked;
        std::multiset<std::int32_t> seen;
        std::vector<unsigned char> key;
        for (const auto& e : entries) {
            walked.push_back(e.RecNo);
            seen.insert(e.RecNo);
            if (c.Inexact.count(name) || (!c.Quirk.empty() && e.Key.compare(0, c.Quirk.size(), c.Quirk) == 0)) continue;
            table->SetRecNo(e.RecNo - 1);
            ASSERT_TRUE(table->ReadRecord());
            table->TagKey(tag, key);
            ASSERT_EQ(key.size(), e.Key.size());
            EXPECT_EQ(index->CompareKeys(key.data(), reinterpret_cast<const unsigned char*>(e.Key.data()),
                                         index->GetKeyType(tag), int(key.size())),
                      0)
                << "record " << e.RecNo;
        }
        if (!c.Unique.count(name)) {
            EXPECT_EQ(seen, all);
        }
        EXPECT_EQ(dbftest::IndexDump(index->FileName, name, dumpType), walked);
    }
}

} // namespace

TEST(DBFIndexOpenOracle, SQLWritesKeepEveryTagOfTheIndexBesideTheTable)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const WriteCase cases[] = {
        {"tdbf-mdx",
         {"tdbf4.dbf", "tdbf4.mdx"},
         dpDefault,
         {"insert into t (name, qty, id, born, ok) values ('o''brien', 4321.125, 77, '2001-02-03', 1)",
          "insert into t (name, qty, id) values ('Unit 7', 4322.25, -5)",
          "update t set name = 'O-Brien', born = '1999-12-31', id = 12 where rowid = 3",
          "delete from t where rowid = 4"},
         {{"NAME", "char"},
          {"NAMED", "char"},
          {"NAMEU", "char"},
          {"ID", "num"},
          {"IDD", "num"},
          {"QTY", "num"},
          {"QTYU", "num"},
          {"BORNNAME", "char"},
          {"BORNS", "char"},
          {"QTYSTR", "char"}},
         {"QTYU"},
         {"QTY", "QTYU"},
         "18991230"},
        {"harbour",
         {"big.dbf", "big.cdx"},
         dpWesternEuropeanDOS,
         {"insert into t (id, grupo, codigo, descricao) values ('N1', '999', 'ÇÃO-1', 'Tinta Ação')",
          "update t set codigo = 'A0001', grupo = '001' where rowid = 10", "delete from t where rowid = 11"},
         {{"CODIGO", "char"}, {"GRPCOD", "char"}}},
        {"harbour",
         {"six_smt.dbf", "six_smt.cdx", "six_smt.smt"},
         dpWesternEuropeanDOS,
         {"insert into t (code, descr, notes) values ('Z9', 'ação especial', 'nota nova')",
          "update t set descr = 'Émile', code = 'C0005' where rowid = 5", "delete from t where rowid = 6"},
         {{"CODE", "char"}, {"DESCR", "char"}}},
        {"harbour",
         {"vfp.dbf", "vfp.cdx", "vfp.fpt"},
         dpWesternEuropeanDOS,
         {"insert into t (id, name, amount, stamp) values (9999, 'Ênio', 1.5, '2020-01-02 03:04:05')",
          "update t set name = 'Ana', amount = -2.25 where rowid = 7", "delete from t where rowid = 8"},
         {{"ID", "num"}, {"NAMEU", "char"}, {"STAMP", "num"}, {"AMOUNT", "num"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Files[0]);
        TempDir dir;
        for (const auto& f : c.Files)
            std::filesystem::copy_file(SharedFixtures() + "/" + c.Folder + "/" + f, dir.Path() / f);
        const std::string header = dbftest::ReadFile(dir.Path() / c.Files[0]).substr(0, 8);
        std::int32_t records = std::int32_t(ReadLE32(reinterpret_cast<const unsigned char*>(header.data()) + 4));
        {
            Connection conn;
            conn.Add("t", MakeData(dir.Path().string(), c.Files[0], ikNative, cmShared, c.CodePage));
            for (const auto& sql : c.Statements) {
                SCOPED_TRACE(sql);
                ASSERT_NO_THROW(conn.Rows(sql));
                if (sql.rfind("insert", 0) == 0) ++records;
            }
            conn.C.Disconnect();
        }
        ExpectEveryTagKeptRight(c, dir.Path() / c.Files[0], records);
    }
}
