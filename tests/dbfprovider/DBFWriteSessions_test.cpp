// Write sessions through SQL: a statement that writes a table outside a table transaction is one session,
// so a statement that fails half way leaves none of its changes; an SQL transaction and a table transaction
// are one session each, rolled back byte for byte; local indexes are built again after a rollback. Readers
// see each statement's changes when it ends, each row a record with its own memos.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFDialects.h"
#include "dbf/DBFStream.h"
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
void MakeTable(const fs::path& dir, TDBFFormat format = dfdBaseV)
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
    auto t = TDBFDBase::CreateForFormat(format, dir, "T", format);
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

// Every file of the folder by name, with its bytes.
std::map<std::string, std::string> FolderFiles(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = ReadFile(entry.path());
    return files;
}

bool JournalExists(const fs::path& dir) { return fs::exists(dir / "T.dbf-journal"); }

const std::vector<std::string> kRows = {"K1|1|notes of K1", "K2|2|notes of K2", "K3|3|notes of K3", "K4|4|notes of K4",
                                        "K5|5|notes of K5"};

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

namespace {

// The stream of a reader's table file that runs Between once, right after its Nth read of a block of records
// (records read ahead): what another writer does once the reader has read records and before it reads what they
// point at.
class TBlockReadHook : public dbf::TDBFStream {
public:
    TBlockReadHook(std::unique_ptr<dbf::TDBFStream> Inner, int N, std::function<void()>& Between)
        : FInner(std::move(Inner)), FLeft(N), FBetween(Between)
    {
    }
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override
    {
        const std::size_t n = FInner->ReadAt(offset, buffer, count);
        if (count >= 64 * 1024 && FBetween && --FLeft == 0) std::exchange(FBetween, nullptr)();
        return n;
    }
    std::int64_t Size() override { return FInner->Size(); }
    bool IsReadOnly() const override { return FInner->IsReadOnly(); }

protected:
    std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) override
    {
        return FInner->WriteAt(offset, buffer, count);
    }
    void DoSetSize(std::int64_t size) override { FInner->SetSize(size); }

private:
    std::unique_ptr<dbf::TDBFStream> FInner;
    int FLeft;
    std::function<void()>& FBetween;
};

// The table object of a reader whose stream runs Between after its Nth block read (TBlockReadHook), and that
// counts the memos it reads.
class THookedTable : public TDBFDBaseV {
public:
    THookedTable(const fs::path& Dir, int N_, std::function<void()> Between_)
        : TDBFDBaseV(Dir, "T.DBF", dfdBaseV), N(N_), Between(std::move(Between_))
    {
    }
    void GetFieldValue(int Field, rtl::Variant& Value) override
    {
        if (IsMemoStored(GetFieldLayout(Field).Letter)) ++MemoReads;
        TDBFDBaseV::GetFieldValue(Field, Value);
    }
    // A scan's taken memos come this way (the block number read once, not through GetFieldValue); a memo
    // whose read failed was read too.
    bool GetMemoFieldValue(int Field, rtl::Variant& Value) override
    {
        bool null = false;
        try {
            null = TDBFDBaseV::GetMemoFieldValue(Field, Value);
        } catch (...) {
            ++MemoReads;
            throw;
        }
        if (!null) ++MemoReads;
        return null;
    }
    int N;
    std::function<void()> Between;
    int MemoReads = 0;

protected:
    std::unique_ptr<dbf::TDBFStream> CreateStream(const TFileMode& Mode) override
    {
        auto stream = TDBFDBaseV::CreateStream(Mode);
        static_cast<dbf::TDBFFileStream&>(*stream).SetRangeLocks(true);
        return std::make_unique<TBlockReadHook>(std::move(stream), N, Between);
    }
};

// A reader of T whose table runs Between (THookedTable), and a writer of T on a connection of its own.
struct TReaderAndWriter {
    TReaderAndWriter(const fs::path& Dir, int N, const std::function<void(TReaderAndWriter&)>& Between)
    {
        auto data = MakeData(Dir.string(), "T.DBF");
        auto table = std::make_unique<THookedTable>(Dir, N, [this, Between] { Between(*this); });
        Table = table.get();
        data->Table = std::move(table);
        Reader.Add("t", std::move(data));
        auto writing = MakeData(Dir.string(), "T.DBF");
        Writing = writing.get();
        Writer.Add("t", std::move(writing));
    }
    Connection Reader, Writer;
    THookedTable* Table = nullptr;
    TDBFData* Writing = nullptr;
};

} // namespace

// A reader took the memo another session had put in the blocks of a record it had read: a rollback cuts the
// memo file and the next writer reuses its blocks. It got that session's memo with its own record ("W1|W2 of
// the next session"), or "Memo block ... lies outside the memo file". Each row now is a record with its own
// memo: the record as the file holds it while its memo is read.
TEST(DBFWriteSessionsSQL, ReadersTakeEachRecordWithItsOwnMemo)
{
    const struct Case {
        const char* Name;
        const char* Before;              // the writer's statement in its open transaction
        const char* After;               // what the writer runs after its rollback, alone
        std::vector<std::string> Rows;   // what the reader gets
        std::vector<std::string> Tested; // the IDs whose NOTES start with their ID, by a term on the memo
    } cases[] = {
        {"an append rolled back, its memo's blocks taken by the next append",
         "insert into t (id, qty, notes) values ('W1', 6, 'W1 of the first session')",
         "insert into t (id, qty, notes) values ('W2', 7, 'W2 of the next session')",
         {kRows[0], kRows[1], kRows[2], kRows[3], kRows[4], "W2|7|W2 of the next session"},
         {"W2"}},
        {"an append rolled back",
         "insert into t (id, qty, notes) values ('W1', 6, 'W1 of the first session')",
         nullptr,
         kRows,
         {}},
        {"an update rolled back, its memo's blocks taken by another row's update",
         "update t set notes = 'K2 of the first session' where id = 'K2'",
         "update t set notes = 'K4 of the next session' where id = 'K4'",
         {kRows[0], kRows[1], kRows[2], "K4|4|K4 of the next session", kRows[4]},
         {"K4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every row with its memo, and the rows a term on the memo lets through.
        const std::pair<const char*, const std::vector<std::string>*> statements[] = {
            {"select id, qty, notes from t", &c.Rows}, {"select id from t where notes like id || ' of%'", &c.Tested}};
        for (const auto& [statement, expected] : statements) {
            SCOPED_TRACE(statement);
            TempDir dir;
            MakeTable(dir.Path());
            // The reader reads the records (the first block it reads holds them all), then the writer acts.
            TReaderAndWriter t(dir.Path(), 1, [&](TReaderAndWriter& t) {
                t.Writing->RollbackTableTransaction();
                if (c.After) t.Writer.Rows(c.After);
            });
            t.Writing->BeginTableTransaction();
            t.Writer.Rows(c.Before);
            // The first phase of a commit publishes the statement (a transaction of two tables whose other
            // table then fails rolls back from here).
            t.Writing->PrepareTableCommit();
            EXPECT_EQ(t.Reader.Rows(statement), *expected);
        }
    }
}

// A scan whose rows hand out their memos takes them a batch of records at a time (16, then twice as many each
// time), the batch held under one lock while its memos are read: across the batches every row is its record
// with its own memo, a deleted record (one ending a batch too) or one the terms leave out is no row, a memo field
// that holds none is
// NULL, and a record another writer changed after the reader read its block, before its batch, comes with its
// new memo.
TEST(DBFWriteSessionsSQL, ScansTakeTheirRowsWithTheirMemosABatchAtATime)
{
    const struct Case {
        const char* Statement;
        bool (*Kept)(int qty);
        bool Change; // K250's memo changes, K49 and K50 go once the reader has read its first block
    } cases[] = {
        {"select id, coalesce(notes, 'none') from t", [](int) { return true; }, false},
        {"select id, coalesce(notes, 'none') from t", [](int) { return true; }, true},
        // SQLite tests the term: rows after one it refused take their memos when asked for (a record that changes
        // under a row that handed out its number fails the statement: K49 is refused).
        {"select id, coalesce(notes, 'none') from t where qty % 7 <> 0", [](int q) { return q % 7 != 0; }, true},
        // The table tests it.
        {"select id, coalesce(notes, 'none') from t where qty > 100", [](int q) { return q > 100; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.Statement, c.Change ? ", K250 changed, K49 and K50 deleted" : ""));
        TempDir dir;
        MakeTable(dir.Path());
        TReaderAndWriter t(dir.Path(), 1, [&](TReaderAndWriter& t) {
            if (!c.Change) return;
            t.Writer.Rows("update t set notes = 'changed K250' where id = 'K250'");
            // The last record of the batch 18-49 and the first of the next (batches run 2-17, 18-49, 50-113,
            // 114-241).
            t.Writer.Rows("delete from t where id in ('K49', 'K50')");
        });
        t.Writer.Rows("with recursive n(i) as (select 6 union all select i + 1 from n where i < 300) "
                      "insert into t (id, qty, notes) select 'K' || i, i, "
                      "case when i % 13 = 0 then null else 'notes of K' || i end from n");
        t.Writer.Rows("delete from t where qty % 11 = 0");
        std::vector<std::string> expected;
        for (int i = 1; i <= 300; ++i) {
            if (i % 11 == 0 || (c.Change && (i == 49 || i == 50)) || !c.Kept(i)) continue;
            const std::string notes = c.Change && i == 250 ? "changed K250"
                                      : i % 13 == 0        ? "none"
                                                           : fmt::format("notes of K{}", i);
            expected.push_back(fmt::format("K{}|{}", i, notes));
        }
        EXPECT_EQ(t.Reader.Rows(c.Statement), expected);
    }
}

// A memo reference outside the memo file is damage like before: the statement fails, naming the file. A
// statement that reads no memo column never reads the memo file.
TEST(DBFWriteSessionsSQL, ReadersMeetDamagedMemosAsBeforeAndOnlyWhenTheyReadThem)
{
    TempDir dir;
    MakeTable(dir.Path());
    {
        auto t = dbftest::OpenForWriting(dfdBaseV, dir.Path() / "T.DBF");
        t->SetRecNo(2);
        ASSERT_TRUE(t->ReadRecord());
        t->PutMemoBlockNo(t->FindField("NOTES"), 99, 0);
        t->WriteRecord();
    }
    TReaderAndWriter t(dir.Path(), 0, [](TReaderAndWriter&) {});
    EXPECT_EQ(t.Reader.Rows("select id, qty from t where qty > 1"),
              (std::vector<std::string>{"K2|2", "K3|3", "K4|4", "K5|5"}));
    EXPECT_EQ(t.Table->MemoReads, 0);
    const std::string error = t.Reader.Error("select id, notes from t");
    EXPECT_NE(error.find("Memo block 99 lies outside the memo file"), std::string::npos) << error;
    EXPECT_NE(error.find((dir.Path() / "T.dbt").string()), std::string::npos) << error;
    EXPECT_GT(t.Table->MemoReads, 0);
}

// Statements read the memos of every record they scanned, each under its record's lock, whatever rows SQLite
// kept: an UPDATE by key on a table with a memo took all of them (30 times slower). A memo is now read only when
// SQLite asks for it, and a write statement, whose writer lock keeps other writers out, reads it unlocked.
TEST(DBFWriteSessionsSQL, StatementsReadOnlyTheMemosTheyHandOut)
{
    const struct Case {
        const char* Statement;
        int MemoReads;
    } cases[] = {
        // The scan's first row takes its memo with it, as does the row after one that handed its memo out.
        {"select id, notes from t where qty = 5", 2},
        {"select id, notes from t", 5},
        // The write leaves the columns it does not assign as they are stored: it reads none of their memos.
        {"update t set qty = qty + 1 where id = 'K3'", 0},
        {"update t set qty = qty + 1 where qty = 99", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Statement);
        TempDir dir;
        MakeTable(dir.Path());
        TReaderAndWriter t(dir.Path(), 0, [](TReaderAndWriter&) {});
        t.Reader.Rows(c.Statement);
        EXPECT_EQ(t.Table->MemoReads, c.MemoReads);
    }
}

// A row's memo is read when SQLite asks for it, after the row's other columns: a record that changes in between
// gives the row its own memo when nothing the row handed out changed, and fails the statement otherwise, never
// pairing the values handed out with another record's memo.
TEST(DBFWriteSessionsSQL, ARecordChangedBeforeItsMemoIsAskedForGivesItsOwnMemoOrFails)
{
    const struct Case {
        const char* Name;
        const char* Statement;
        const char* Change;            // the writer's, once the reader has read the records
        std::vector<std::string> Rows; // what the reader gets; none: the statement fails
    } cases[] = {
        {"the memo changed",
         "select id, notes from t where qty = 2",
         "update t set notes = 'K2 changed' where id = 'K2'",
         {"K2|K2 changed"}},
        {"the memo and a column not read yet changed",
         "select notes, id from t where qty = 2",
         "update t set id = 'Z2', notes = 'Z2 changed' where id = 'K2'",
         {"Z2 changed|Z2"}},
        {"a column read changed",
         "select id, notes from t where qty = 2",
         "update t set id = 'Z2', notes = 'Z2 changed' where id = 'K2'",
         {}},
        {"the record deleted", "select id, notes from t where qty = 2", "delete from t where id = 'K2'", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        MakeTable(dir.Path());
        TReaderAndWriter t(dir.Path(), 1, [&](TReaderAndWriter& t) { t.Writer.Rows(c.Change); });
        if (!c.Rows.empty()) {
            EXPECT_EQ(t.Reader.Rows(c.Statement), c.Rows);
            continue;
        }
        const std::string error = t.Reader.Error(c.Statement);
        EXPECT_NE(error.find("Record 2 changed while the statement read it"), std::string::npos) << error;
    }
}

// A scan's row stays the row it took while another scan of the same table moves on: the record changed under
// the outer scan of a self-join once its inner scan had read on, and the outer row's later columns came from
// the changed record.
TEST(DBFWriteSessionsSQL, AScanKeepsTheRowItTookWhileAnotherScanMovesOn)
{
    TempDir dir;
    MakeTable(dir.Path());
    // Once the inner scan has read the records (its first block read, the outer scan's being the first of all),
    // K1 becomes Z1 and K2 changes too.
    TReaderAndWriter t(dir.Path(), 2, [](TReaderAndWriter& t) {
        t.Writer.Rows("update t set id = case id when 'K1' then 'Z1' else id end, notes = notes || ' changed' "
                      "where id in ('K1', 'K2')");
    });
    const auto rows = t.Reader.Rows("select a.id, a.notes, b.notes from t a, t b");
    ASSERT_EQ(rows.size(), 25u);
    // The outer scan passed K1 before the change: it never returns Z1, and each of its rows comes with its own
    // memo in every row of the inner scan.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string id = FieldOf(rows[i], 0);
        EXPECT_EQ(id, fmt::format("K{}", i / 5 + 1)) << rows[i];
        EXPECT_EQ(FieldOf(rows[i], 1), "notes of " + id + (id == "K2" ? " changed" : "")) << rows[i];
    }
}

// A transaction keeps its writes until it commits; a statement that fails half way inside BEGIN..COMMIT is
// taken back to where it began, and the transaction's earlier statements stay: the files after the commit
// are byte for byte those of the same transaction without the failing statement, and a reader on another
// connection sees none of the transaction before the commit.
TEST(DBFWriteSessionsSQL, StatementFailingInsideATransactionKeepsTheEarlierStatements)
{
    const char* failing[] = {
        "insert into t (id, qty, notes) values ('N2', 20, 'second new'), ('N3', 30, 'third'), ('K3', 30, 'x')",
        "update t set id = case id when 'K1' then 'X1' when 'K2' then 'K4' end, notes = 'changed' "
        "where id in ('K1', 'K2')",
        "insert into t (id, qty, notes) select id || 'x', qty + 100, 'copied ' || notes from t union all "
        "select 'K5', 0, 'clash'",
    };
    const std::vector<std::string> rows = {
        "K1|1|notes of K1",          "K2|2|notes of K2", "K3|3|notes of K3", "K4|4|notes of K4",
        "K5|6|notes of K5 and more", "N1|10|new",        "N4|40|many 0",     "N5|41|many 1"};
    // An SQL transaction (SQLite's savepoint around each statement) or a table transaction (each statement
    // a transaction of SQLite's own, whose rollback goes back to the statement's savepoint of the table).
    auto run = [&](const fs::path& dir, const char* fails, bool tableTransaction) {
        Connection db, reader;
        auto owned = MakeData(dir.string(), "T.DBF");
        TDBFData* data = owned.get();
        db.Add("t", std::move(owned));
        reader.Add("t", MakeData(dir.string(), "T.DBF"));
        if (tableTransaction)
            data->BeginTableTransaction();
        else
            db.Rows("begin");
        db.Rows("insert into t (id, qty, notes) values ('N1', 10, 'new')");
        db.Rows("update t set qty = qty + 1, notes = notes || ' and more' where id = 'K5'");
        // The end of a statement of several rows publishes nothing.
        EXPECT_EQ(reader.Rows("select count(*) from t where id = 'N1' or notes like '% and more'"),
                  std::vector<std::string>{"0"});
        if (fails) {
            const std::string error = db.Error(fails);
            EXPECT_NE(error.find("Attemp to insert duplicate values to a unique index"), std::string::npos) << error;
        }
        db.Rows("insert into t (id, qty, notes) values ('N4', 40, 'many 0'), ('N5', 41, 'many 1')");
        EXPECT_EQ(reader.Rows("select count(*) from t"), std::vector<std::string>{"5"});
        EXPECT_EQ(db.Rows("select count(*) from t"), std::vector<std::string>{"8"});
        if (tableTransaction) {
            data->PrepareTableCommit();
            data->CommitTableTransaction();
        } else {
            db.Rows("commit");
        }
        EXPECT_FALSE(JournalExists(dir));
        EXPECT_EQ(reader.Rows("select id, qty, notes from t order by id"), rows);
    };
    TempDir reference;
    MakeTable(reference.Path());
    run(reference.Path(), nullptr, false);
    for (bool tableTransaction : {false, true}) {
        for (const char* statement : failing) {
            SCOPED_TRACE(std::string(statement) + (tableTransaction ? " (table transaction)" : ""));
            TempDir dir;
            MakeTable(dir.Path());
            run(dir.Path(), statement, tableTransaction);
            EXPECT_EQ(Files(dir.Path()), Files(reference.Path()));
        }
    }
}

// INSERT OR IGNORE ... SELECT with a row that fails on the unique tag: the table's error is no conflict SQLite
// could skip, so the statement fails whole (first, middle or last row, alone or inside a transaction) and
// leaves nothing; the statement after it on the same connection writes the files as it does alone.
TEST(DBFWriteSessionsSQL, InsertOrIgnoreFailingOnADuplicateLeavesNothingAndTheNextStatementWritesAsAlone)
{
    const struct {
        const char* Failing; // rows of which one clashes with K1..K5 or with a row before it
        const char* Plain;   // the statement run after it
        std::vector<std::string> Added;
    } cases[] = {
        {"select 'K1', 0, 'clash first' union all select 'A1', 1, 'after'", "select 'A1', 1, 'after'", {"A1|1|after"}},
        {"select 'B1', 1, 'before' union all select 'K3', 0, 'clash' union all select 'B2', 2, 'after the clash'",
         "select 'B1', 1, 'before' union all select 'B2', 2, 'after the clash'",
         {"B1|1|before", "B2|2|after the clash"}},
        {"select id || 'x', qty + 100, 'copied ' || notes from t union all select 'K5', 0, 'clash last'",
         "select id || 'x', qty + 100, 'copied ' || notes from t",
         {"K1x|101|copied notes of K1", "K2x|102|copied notes of K2", "K3x|103|copied notes of K3",
          "K4x|104|copied notes of K4", "K5x|105|copied notes of K5"}},
        {"select 'D1', 1, 'once' union all select 'D1', 2, 'twice'",
         "select 'D1', 1, 'once' union all select 'D2', 4, 'a longer text than the rows before it'",
         {"D1|1|once", "D2|4|a longer text than the rows before it"}},
    };
    for (const auto& c : cases) {
        for (bool transaction : {false, true}) {
            SCOPED_TRACE(std::string(c.Failing) + (transaction ? " (in a transaction)" : ""));
            const std::string plain = std::string("insert into t (id, qty, notes) ") + c.Plain;
            auto run = [&](const fs::path& dir, bool failFirst) {
                Connection db;
                db.Add("t", MakeData(dir.string(), "T.DBF"));
                if (transaction) db.Rows("begin");
                if (failFirst) {
                    const auto before = Files(dir);
                    const std::string error = db.Error(std::string("insert or ignore into t (id, qty, notes) ") +
                                                       c.Failing);
                    EXPECT_NE(error.find("Attemp to insert duplicate values to a unique index"), std::string::npos)
                        << error;
                    EXPECT_EQ(db.Rows("select id, qty, notes from t order by id"), kRows);
                    if (!transaction) {
                        EXPECT_EQ(Files(dir), before);
                    }
                }
                db.Rows(plain);
                if (transaction) db.Rows("commit");
                EXPECT_FALSE(JournalExists(dir));
                auto rows = db.Rows("select id, qty, notes from t");
                std::sort(rows.begin(), rows.end());
                return rows;
            };
            TempDir failed, alone;
            MakeTable(failed.Path());
            MakeTable(alone.Path());
            std::vector<std::string> expected = kRows;
            expected.insert(expected.end(), c.Added.begin(), c.Added.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(run(failed.Path(), true), expected);
            EXPECT_EQ(run(alone.Path(), false), expected);
            EXPECT_EQ(Files(failed.Path()), Files(alone.Path()));
        }
    }
}

// A rollback to a savepoint takes back every change made after it (records, memo blocks and the memo header,
// index pages, the header, appended records) at any depth, and the transaction goes on. It kept the changes to
// existing bytes when the table joined SQLite's transaction after the savepoint (the rollback then comes with
// a level below the table's first one) and in every table transaction (SQLite's savepoints ended the table's
// statement savepoint); COMMIT made them permanent. Each case runs its statements on one copy and, on another,
// the statements that must be all that is left; the files must be the same byte for byte.
TEST(DBFWriteSessionsSQL, RollbackToASavepointTakesBackEverythingAfterIt)
{
    const struct {
        const char* Name;
        bool TableTransaction; // inside a table transaction (SQLite's transaction begins with SAVEPOINT)
        bool Joined;           // the table is read before the statements (it joins at its first write)
        std::vector<const char*> Statements;
        std::vector<const char*> Left; // what the statements must leave, as statements
    } cases[] = {
        {"update, delete and memo after the savepoint, table joined after it",
         false,
         true,
         {"begin", "savepoint s1", "update t set qty = 2, notes = 'changed, and longer than it was' where id = 'K5'",
          "delete from t where id = 'K4'", "rollback to s1", "release s1", "commit"},
         {}},
        {"table first opened after the savepoint",
         false,
         false,
         {"begin", "savepoint s1", "update t set id = 'X1', notes = notes || notes || notes where id = 'K1'",
          "insert into t (id, qty, notes) values ('N1', 10, 'new')", "rollback to s1", "release s1", "commit"},
         {}},
        {"writes before the savepoint stay, those after it go",
         false,
         true,
         {"begin", "insert into t (id, qty, notes) values ('N1', 10, 'kept')",
          "update t set notes = 'kept change' where id = 'K2'", "savepoint s1",
          "update t set id = 'X5', notes = 'a longer memo that takes a new block of the memo file' where id = 'K5'",
          "delete from t where id = 'K3'", "insert into t (id, qty, notes) values ('N2', 20, 'gone')", "rollback to s1",
          "insert into t (id, qty, notes) values ('N3', 30, 'after the rollback')", "release s1", "commit"},
         {"begin", "insert into t (id, qty, notes) values ('N1', 10, 'kept')",
          "update t set notes = 'kept change' where id = 'K2'",
          "insert into t (id, qty, notes) values ('N3', 30, 'after the rollback')", "commit"}},
        {"nested savepoints, inner released then outer rolled back",
         false,
         true,
         {"begin", "savepoint a", "update t set qty = 11 where id = 'K1'", "savepoint b",
          "update t set notes = 'inner memo change' where id = 'K2'", "delete from t where id = 'K3'", "rollback to b",
          "insert into t (id, qty, notes) values ('N1', 10, 'between')", "savepoint c",
          "update t set id = 'X1' where id = 'N1'", "release c", "rollback to a",
          "update t set notes = 'after the outer rollback' where id = 'K4'", "commit"},
         {"begin", "update t set notes = 'after the outer rollback' where id = 'K4'", "commit"}},
        {"nested savepoints, inner rolled back, outer released",
         false,
         true,
         {"begin", "savepoint a", "update t set qty = 11, notes = 'outer' where id = 'K1'", "savepoint b",
          "update t set id = 'X2', notes = 'inner' where id = 'K2'",
          "insert into t (id, qty, notes) values ('N1', 1, 'x')", "rollback to b", "release a", "commit"},
         {"begin", "update t set qty = 11, notes = 'outer' where id = 'K1'", "commit"}},
        {"one savepoint rolled back to twice",
         false,
         true,
         {"begin", "savepoint s1", "update t set notes = 'first try' where id = 'K1'", "rollback to s1",
          "delete from t where id = 'K1'", "insert into t (id, qty, notes) values ('N1', 1, 'second try')",
          "rollback to s1", "insert into t (id, qty, notes) values ('N2', 2, 'third try')", "release s1", "commit"},
         {"begin", "insert into t (id, qty, notes) values ('N2', 2, 'third try')", "commit"}},
        {"SAVEPOINT as the transaction",
         false,
         true,
         {"savepoint s1", "update t set qty = 2, notes = 'changed' where id = 'K5'", "delete from t where id = 'K4'",
          "savepoint s2", "update t set notes = 'inner' where id = 'K1'", "rollback to s2", "rollback to s1",
          "insert into t (id, qty, notes) values ('N1', 10, 'kept')", "release s1"},
         {"insert into t (id, qty, notes) values ('N1', 10, 'kept')"}},
        {"table transaction",
         true,
         true,
         {"insert into t (id, qty, notes) values ('N1', 10, 'kept')", "savepoint s1",
          "update t set qty = 2, notes = 'changed, and longer than it was' where id = 'K5'",
          "delete from t where id = 'K4'", "rollback to s1", "release s1",
          "update t set notes = 'kept too' where id = 'K1'"},
         {"insert into t (id, qty, notes) values ('N1', 10, 'kept')",
          "update t set notes = 'kept too' where id = 'K1'"}},
        {"table transaction, nested savepoints",
         true,
         true,
         {"update t set qty = 7 where id = 'K3'", "savepoint a", "update t set notes = 'outer' where id = 'K1'",
          "savepoint b", "delete from t where id = 'K2'", "insert into t (id, qty, notes) values ('N1', 1, 'inner')",
          "rollback to b", "update t set id = 'X4' where id = 'K4'", "rollback to a", "release a",
          "insert into t (id, qty, notes) values ('N2', 2, 'after')"},
         {"update t set qty = 7 where id = 'K3'", "insert into t (id, qty, notes) values ('N2', 2, 'after')"}},
    };
    const auto run = [](const fs::path& dir, TDBFFormat format, bool tableTransaction, bool joined,
                        const std::vector<const char*>& statements) {
        Connection db;
        // The dialect named: a Clipper table is not told from a dBase III one by its files.
        auto owned = std::make_unique<TDBFData>(dir.string(), "T.DBF", format);
        TDBFData* data = owned.get();
        db.Add("t", std::move(owned));
        if (joined) {
            EXPECT_EQ(db.Rows("select count(*) from t"), std::vector<std::string>{"5"});
        }
        if (tableTransaction) data->BeginTableTransaction();
        for (const char* s : statements) {
            SCOPED_TRACE(s);
            db.Rows(s);
        }
        if (tableTransaction) {
            data->PrepareTableCommit();
            data->CommitTableTransaction();
        }
        EXPECT_FALSE(JournalExists(dir));
        return db.Rows("select id, qty, notes from t order by id");
    };
    for (TDBFFormat format :
         {dfdBaseIII, dfdBaseIV, dfdBaseV, dfdBaseVII, dfFoxPro2, dfVisualFoxPro, dfHiPerSix, dfClipper}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} (format {})", c.Name, int(format)));
            TempDir dir, reference;
            MakeTable(dir.Path(), format);
            MakeTable(reference.Path(), format);
            try {
                const auto rows = run(dir.Path(), format, c.TableTransaction, c.Joined, c.Statements);
                EXPECT_EQ(rows, run(reference.Path(), format, c.TableTransaction, c.Joined, c.Left));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            const auto files = FolderFiles(dir.Path());
            EXPECT_GE(files.size(), 2u);
            EXPECT_TRUE(files == FolderFiles(reference.Path())) << "the files differ from the reference's";
        }
    }
}
