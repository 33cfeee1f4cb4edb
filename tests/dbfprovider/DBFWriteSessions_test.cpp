// Write sessions through SQL: a statement that writes a table outside a table transaction is one session,
// so a statement that fails half way leaves none of its changes; an SQL transaction and a table transaction
// are one session each, rolled back byte for byte; local indexes are built again after a rollback.
#include <filesystem>
#include <string>
#include <vector>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"
#include "platform/dac/DAComponents.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using namespace dbfenginetest;
using dbftest::ReadFile;
using dbftest::TempDir;
namespace fs = std::filesystem;

// T.DBF (dBase IV): ID CHAR(6) with a unique primary-key tag in T.MDX, QTY NUMERIC(6,0), NOTES MEMO in
// T.DBT; rows K1..K5.
void MakeTable(const fs::path& dir)
{
    TTableMembers m;
    for (auto [name, type, length] : {std::tuple{"ID", "CHAR", 6}, {"QTY", "NUMERIC", 6}, {"NOTES", "MEMO", -1}}) {
        TColumnInfo c;
        c.Name = name;
        c.DataType = type;
        c.Length = length;
        m.Columns.push_back(c);
    }
    TConstraintInfo pk;
    pk.Kind = ckPrimaryKey;
    pk.Name = "ID";
    pk.Columns.push_back({0, false});
    m.Constraints.push_back(pk);
    auto t = TDBFDBase::CreateForFormat(dfdBaseV, dir, "T", dfdBaseV);
    t->CreateTable(dir, "T", m);
    for (int i = 1; i <= 5; ++i) {
        TVirtualValues row(3);
        row[0].Value = rtl::Variant(fmt::format("K{}", i));
        row[0].ValueKind = vkVariantText;
        row[1].Value = rtl::Variant(std::int64_t(i));
        row[1].ValueKind = vkInt64;
        row[2].Value = rtl::Variant(fmt::format("notes of K{}", i));
        row[2].ValueKind = vkVariantText;
        t->AppendRecord(row);
    }
}

std::vector<std::string> Files(const fs::path& dir)
{
    return {ReadFile(dir / "T.dbf"), ReadFile(dir / "T.mdx"), ReadFile(dir / "T.dbt")};
}

bool JournalExists(const fs::path& dir) { return fs::exists(dir / "T.dbf-journal"); }

const std::vector<std::string> kRows = {"K1|1|notes of K1", "K2|2|notes of K2", "K3|3|notes of K3",
                                        "K4|4|notes of K4", "K5|5|notes of K5"};

} // namespace

// A statement whose later row failed left its earlier rows written: each row was its own change.
TEST(DBFWriteSessionsSQL, StatementThatFailsHalfWayLeavesNoneOfItsChanges)
{
    struct Case {
        const char* Statement;
    } cases[] = {
        {"insert into t (id, qty, notes) values ('N1', 10, 'first new'), ('N2', 20, 'second new'), ('K3', 30, 'x')"},
        {"update t set id = case id when 'K1' then 'X1' when 'K2' then 'K4' end, notes = 'changed' "
         "where id in ('K1', 'K2')"},
        {"insert into t (id, qty, notes) select id || 'x', qty + 100, 'copied' from t union all "
         "select 'K5', 0, 'clash'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Statement);
        TempDir dir;
        MakeTable(dir.Path());
        const auto before = Files(dir.Path());
        Connection db;
        db.Add("t", MakeData(dir.Path().string(), "T.DBF"));
        const std::string error = db.Error(c.Statement);
        EXPECT_NE(error.find("Attemp to insert duplicate values to a unique index"), std::string::npos) << error;
        EXPECT_EQ(db.Rows("select id, qty, notes from t"), kRows);
        EXPECT_EQ(Files(dir.Path()), before);
        EXPECT_FALSE(JournalExists(dir.Path()));
        // The table takes the next statement as usual.
        db.Rows("insert into t (id, qty, notes) values ('N9', 9, 'after')");
        EXPECT_EQ(db.Rows("select count(*) from t where id = 'N9'"), std::vector<std::string>{"1"});
    }
}

// Statements between BEGIN and ROLLBACK or COMMIT of SQLite are one session of the table.
TEST(DBFWriteSessionsSQL, SQLTransactionIsOneSession)
{
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        TempDir dir;
        MakeTable(dir.Path());
        const auto before = Files(dir.Path());
        Connection db;
        db.Add("t", MakeData(dir.Path().string(), "T.DBF"));
        db.Rows("begin");
        db.Rows("insert into t (id, qty, notes) values ('N1', 10, 'new')");
        db.Rows("update t set id = 'K9', notes = 'moved' where id = 'K2'");
        db.Rows("insert into t (id, qty, notes) values ('K2', 22, 'key taken again')");
        db.Rows("delete from t where id = 'K4'");
        EXPECT_TRUE(JournalExists(dir.Path()));
        db.Rows(commit ? "commit" : "rollback");
        EXPECT_FALSE(JournalExists(dir.Path()));
        if (commit) {
            EXPECT_EQ(db.Rows("select id, qty, notes from t order by id"),
                      (std::vector<std::string>{"K1|1|notes of K1", "K2|22|key taken again", "K3|3|notes of K3",
                                                "K5|5|notes of K5", "K9|2|moved", "N1|10|new"}));
        } else {
            EXPECT_EQ(Files(dir.Path()), before);
            EXPECT_EQ(db.Rows("select id, qty, notes from t"), kRows);
        }
    }
}

// A rollback changed records under the local indexes built from them: a seek then found the keys the
// rolled-back changes had given.
TEST(DBFWriteSessionsSQL, TableTransactionRollbackRebuildsLocalIndexes)
{
    TempDir dir;
    MakeTable(dir.Path());
    const auto before = Files(dir.Path());
    Connection db;
    auto owned = MakeData(dir.Path().string(), "T.DBF", ikLocal);
    TDBFData* data = owned.get();
    db.Add("t", std::move(owned));
    EXPECT_EQ(db.Rows("select qty from t where id = 'K2'"), std::vector<std::string>{"2"});
    data->BeginTableTransaction();
    // An update keeps the record count: only the keys tell the index is stale.
    db.Rows("update t set id = 'X2' where id = 'K2'");
    EXPECT_EQ(db.Rows("select qty from t where id = 'X2'"), std::vector<std::string>{"2"});
    EXPECT_EQ(db.Rows("select qty from t where id = 'K2'"), std::vector<std::string>{});
    data->RollbackTableTransaction();
    EXPECT_FALSE(data->InTransaction());
    EXPECT_EQ(Files(dir.Path()), before);
    EXPECT_EQ(db.Rows("select qty from t where id = 'K2'"), std::vector<std::string>{"2"});
    EXPECT_EQ(db.Rows("select qty from t where id = 'X2'"), std::vector<std::string>{});
    EXPECT_EQ(db.Rows("select id, qty, notes from t"), kRows);
}

namespace {

std::string JournalFile(std::int64_t size, const std::string& name, const std::string& image)
{
    return dbftest::Magic + dbftest::FileRecord(0, size, name) + dbftest::ImageRecord(0, 0, image);
}

} // namespace

// Through the import's own connection (which only reads), a planted "latex.dbf-journal" once cut the source
// folder's precos.dbf to 0 bytes and the import reported success, and a planted "latex.dbf-replace" deleted it.
// A connection that only reads never changes the folder: it refuses the table, naming the planted file, and
// every byte of every file stays.
TEST(DBFWriteSessionsSQL, PlantedJournalOrPlanIsRefusedByAReadingConnectionAndChangesNothing)
{
    struct Case {
        const char* Name;
        const char* File;
        std::string Bytes;
        const char* Message;
    } cases[] = {
        {"a journal naming another table", "T.dbf-journal", JournalFile(0, "P.dbf", "XXXX"),
         "it names \"P.dbf\", which is not a file of the table \"T.dbf\""},
        {"a journal growing the table to 1 TiB", "T.dbf-journal", JournalFile(std::int64_t(1) << 40, "T.dbf", "XX"),
         "it would make \"T.dbf\" 1099511627776 bytes long"},
        {"an unfinished change of the table itself", "T.dbf-journal", JournalFile(8, "T.dbf", "XXXXXXXX"),
         "has an unfinished change of a writer that stopped (journal"},
        {"a plan removing another table", "T.dbf-replace", "D\tP.dbf\nEND\n", "has an unfinished rewrite"},
    };
    RegisterDBFProvider();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        MakeTable(dir.Path());
        fs::copy_file(dir.Path() / "T.dbf", dir.Path() / "P.dbf");
        std::ofstream(dir.Path() / c.File, std::ios::binary) << c.Bytes;
        const auto before = dbftest::FolderFiles(dir.Path());
        TDAConnection connection;
        connection.SetConnectionString(
            TDBFConnectionStringBuilder::FormatWithFolder(dbfprovider::kImportConnectionString, dir.Path().string()));
        connection.Connect();
        std::string error;
        try {
            TDAQuery q;
            q.SetConnection(&connection);
            q.SQL().SetText("select * from T limit 1");
            q.Open();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.Message), std::string::npos) << error;
        EXPECT_NE(error.find((dir.Path() / c.File).string()), std::string::npos) << error;
        // The other table reads as it is.
        TDAQuery other;
        other.SetConnection(&connection);
        other.SQL().SetText("select count(*) from P");
        other.Open();
        EXPECT_EQ(other.Fields(0).AsString(), "5");
        connection.Disconnect();
        EXPECT_EQ(dbftest::FolderFiles(dir.Path()), before);
        EXPECT_TRUE(fs::exists(dir.Path() / c.File));
    }
}
