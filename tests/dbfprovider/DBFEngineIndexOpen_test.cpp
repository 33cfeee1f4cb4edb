// SQL writes through the table data source on copies of other programs' tables whose index no write can
// keep: every INSERT, UPDATE and DELETE is refused naming the reason, again when run again, and no file
// changes.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"

namespace {

using namespace dbfenginetest;
using dbftest::ReadFile;
using dbftest::SharedFixtures;
using dbftest::TempDir;

std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = ReadFile(e.path());
    return files;
}

} // namespace

TEST(DBFEngineIndexOpen, SQLWritesThatWouldLeaveATagBehindAreRefusedEveryTime)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const struct {
        std::string Folder;
        std::vector<std::string> Files; // the table first
        TDBFCodePage CodePage;
        const char* Key;    // a column that identifies a record
        const char* Reason; // part of every statement's error
    } cases[] = {
        // FOR tags: the UPDATE used to go through and leave them behind.
        {"harbour",
         {"fox_cdx.dbf", "fox_cdx.cdx", "fox_cdx.fpt"},
         dpWesternEuropeanDOS,
         "id",
         "Index IDOK has a FOR condition"},
        {"dbf-real/dbd-xbase", {"rooms.dbf", "rooms.cdx"}, dpDefault, "roomname", "has a FOR condition"},
        // Tags over a long field name of the database container, which the table file cuts to ten letters.
        {"dbf-real/infused-dbf/foxprodb",
         {"contacts.dbf", "contacts.CDX", "contacts.FPT"},
         dpDefault,
         "contact_id",
         "Index TYPE_ID names the field CONTACT_TYPE_ID"},
        {"dbf-real/infused-dbf/foxprodb",
         {"types.dbf", "types.CDX"},
         dpDefault,
         "contact_ty",
         "Index TYPE_ID names the field CONTACT_TYPE_ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Files[0]);
        TempDir dir;
        for (const auto& f : c.Files)
            std::filesystem::copy_file(SharedFixtures() + "/" + c.Folder + "/" + f, dir.Path() / f);
        const auto before = Snapshot(dir.Path());
        Connection conn;
        conn.Add("t", MakeData(dir.Path().string(), c.Files[0], ikNative, cmShared, c.CodePage));
        const auto rows = conn.Rows("select count(*) from t");
        const std::string statements[] = {
            fmt::format("insert into t ({0}) select {0} from t limit 1", c.Key),
            fmt::format("update t set {0} = {0} where rowid = 2", c.Key),
            "delete from t where rowid = 1",
        };
        for (const auto& sql : statements) {
            SCOPED_TRACE(sql);
            for (int attempt = 1; attempt <= 2; ++attempt) {
                const std::string error = conn.Error(sql);
                EXPECT_NE(error.find(c.Reason), std::string::npos) << "attempt " << attempt << ": " << error;
            }
        }
        EXPECT_EQ(conn.Rows("select count(*) from t"), rows);
        conn.C.Disconnect();
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
}
