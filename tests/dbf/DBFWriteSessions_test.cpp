// Write sessions of a table: a rollback puts the table, memo and index files back byte for byte whatever
// the changes were, a session reads again what another writer changed before it writes, and a session
// nobody ended leaves nothing behind.
#include <chrono>
#include <map>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFJournal.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using namespace dbftest;
namespace fs = std::filesystem;

TColumnInfo Column(const char* name, const char* type, int length = -1, int scale = -1)
{
    TColumnInfo c;
    c.Name = name;
    c.DataType = type;
    c.Length = length;
    c.Scale = scale;
    return c;
}

// ID CHAR(8) with a primary key (the production index), QTY NUMERIC(8,2), NOTES MEMO; with Auto, a first
// autoincrement column whose counter lives in its descriptor.
TTableMembers Definition(bool Auto)
{
    TTableMembers m;
    if (Auto) {
        m.Columns.push_back(Column("AUTO", "AUTOINC"));
        m.Columns.back().AutoIncrement = true;
    }
    m.Columns.push_back(Column("ID", "CHAR", 8));
    m.Columns.push_back(Column("QTY", "NUMERIC", 8, 2));
    m.Columns.push_back(Column("NOTES", "MEMO"));
    TConstraintInfo pk;
    pk.Kind = ckPrimaryKey;
    pk.Name = "ID";
    pk.Columns.push_back({int(m.Columns.size()) - 3, false});
    m.Constraints.push_back(pk);
    return m;
}

struct Dialect {
    const char* Name;
    TDBFFormat Format;
    bool Auto;
};
const Dialect kDialects[] = {{"dBase IV", dfdBaseV, false},
                             {"dBase VII", dfdBaseVII, true},
                             {"FoxPro 2", dfFoxPro2, false},
                             {"Visual FoxPro", dfVisualFoxPro, true}};

// A row of the definition: ID, QTY and NOTES (the autoincrement column takes the counter).
TVirtualValues Row(const Dialect& d, const std::string& id, double qty, const std::string& notes)
{
    TVirtualValues row;
    if (d.Auto) row.push_back(Real(0));
    row.push_back(Text(id));
    row.push_back(Real(qty));
    row.push_back(Text(notes));
    return row;
}

std::unique_ptr<TDBFDBase> OpenTable(const Dialect& d, const fs::path& dir)
{
    auto t = TDBFDBase::CreateForFormat(d.Format, dir, "T", d.Format);
    t->Open();
    t->OpenFile(false, false);
    return t;
}

bool JournalExists(const fs::path& dir)
{
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find("-journal") != std::string::npos) return true;
    return false;
}

// Every tag as the engine walks it, "key@record" in tag order (without the NULL marker byte of a nullable
// key), its keys checked to be in order.
std::vector<std::string> Walks(TDBFDBase& t)
{
    std::vector<std::string> out;
    TDBFIndexFile* index = t.GetIndexFile();
    if (!index) return out;
    for (int tag = 0; tag < index->GetTagCount(); ++tag) {
        EXPECT_NO_THROW(index->CheckTagOrder(tag)) << index->GetTagName(tag);
        out.push_back("tag " + index->GetTagName(tag));
        TKeyPath p = index->FirstPath(tag);
        std::vector<unsigned char> key;
        std::int32_t recNo = 0;
        if (!p) continue;
        do {
            if (!index->ReadLeafEntry(p.get(), tag, key, recNo)) continue;
            const std::size_t from = index->IsKeyNullable(tag) && !key.empty() ? 1 : 0;
            out.push_back(fmt::format("{}@{}", std::string(key.begin() + std::ptrdiff_t(from), key.end()), recNo));
        } while (index->NextEntry(p.get(), tag));
    }
    return out;
}

std::vector<std::string> WalksOf(const Dialect& d, const fs::path& dir)
{
    auto t = OpenTable(d, dir);
    return Walks(*t);
}

// The autoincrement counter record recNo got.
std::int64_t Counter(TDBFDBase& t, int recNo)
{
    t.SetRecNo(recNo);
    if (!t.ReadRecord()) return -1;
    rtl::Variant v;
    t.GetFieldValue(t.FindField("AUTO"), v);
    return v.AsInt64();
}

std::string Notes(TDBFDBase& t, int recNo)
{
    t.SetRecNo(recNo);
    if (!t.ReadRecord()) return "<no record>";
    rtl::Variant v;
    t.GetFieldValue(t.FindField("NOTES"), v);
    return v.IsBlob() && v.AsBlob() ? v.AsBlob()->AsString() : std::string("<none>");
}

// A table of the dialect in dir with ten rows committed.
void MakeTable(const Dialect& d, const fs::path& dir)
{
    auto t = TDBFDBase::CreateForFormat(d.Format, dir, "T", d.Format);
    t->CreateTable(dir, "T", Definition(d.Auto));
    for (int i = 0; i < 10; ++i) {
        TVirtualValues row = Row(d, fmt::format("K{:03d}", i * 10), i, fmt::format("memo {}", i));
        t->AppendRecord(row);
    }
}

// The changes of a transaction: enough appends to split index pages, updates that move keys and grow
// memos, deletion marks and a recall.
void ChangeMuch(const Dialect& d, TDBFDBase& t)
{
    for (int i = 0; i < 120; ++i) {
        TVirtualValues row = Row(d, fmt::format("N{:04d}", 119 - i), i, std::string(40 + 7 * i, char('a' + i % 26)));
        t.AppendRecord(row);
    }
    for (int r : {0, 3, 7}) {
        t.SetRecNo(r);
        TVirtualValues row = Row(d, fmt::format("M{:03d}", r), 100 + r, std::string(900, 'z'));
        t.UpdateRecord(row);
    }
    for (int r : {1, 12, 50}) {
        t.SetRecNo(r);
        t.SetDeleted(true);
    }
    t.SetRecNo(12);
    t.SetDeleted(false);
}

// A writer process that ends inside its transaction after ChangeMuch, leaving its journal as a killed one does.
void LeaveKilledTransaction(const Dialect& d, const fs::path& dir)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        auto t = OpenTable(d, dir);
        t->SetInTransaction(true);
        ChangeMuch(d, *t);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

// A rollback once re-inserted keys record by record and could stop half way on a unique tag, leaving the
// transaction applied; appended records stayed in the file. The files now go back byte for byte.
TEST(DBFWriteSessions, RollbackPutsEveryFileBackAndEveryTagWalksAsBefore)
{
    struct Scenario {
        const char* Name;
        std::function<void(const Dialect&, TDBFDBase&)> Changes;
    } scenarios[] = {
        {"rows appended, changed, deleted and recalled", ChangeMuch},
        {"table zapped, then rows appended",
         [](const Dialect& d, TDBFDBase& t) {
             t.Zap();
             for (int i = 0; i < 5; ++i) {
                 TVirtualValues row = Row(d, fmt::format("Z{}", i), i, "after the zap");
                 t.AppendRecord(row);
             }
         }},
        {"index rebuilt after changes",
         [](const Dialect& d, TDBFDBase& t) {
             ChangeMuch(d, t);
             t.Reindex();
         }},
    };
    for (const auto& d : kDialects) {
        for (const auto& s : scenarios) {
            SCOPED_TRACE(fmt::format("{}: {}", d.Name, s.Name));
            TempDir dir;
            MakeTable(d, dir.Path());
            const auto files = FolderFiles(dir.Path());
            const auto walks = WalksOf(d, dir.Path());
            ASSERT_GT(walks.size(), 10u);
            {
                auto t = OpenTable(d, dir.Path());
                t->SetInTransaction(true);
                s.Changes(d, *t);
                EXPECT_TRUE(JournalExists(dir.Path()));
                // The first phase of a commit publishes the writes the session kept: the rollback undoes files
                // that hold them.
                t->PrepareCommit();
                EXPECT_NE(FileDifferences(files, FolderFiles(dir.Path())), "");
                t->RollbackTransactionData();
                t->SetInTransaction(false);
                EXPECT_FALSE(JournalExists(dir.Path()));
                EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
                // The object reads the restored files: the next append lands behind the ten rows, with the
                // counter the descriptor had.
                EXPECT_EQ(t->GetRecordCount(), 10);
                TVirtualValues row = Row(d, "LAST", 1, "the last memo");
                t->AppendRecord(row);
                if (d.Auto) {
                    EXPECT_EQ(Counter(*t, 10), 11);
                }
                EXPECT_EQ(Notes(*t, 10), "the last memo");
                EXPECT_EQ(Notes(*t, 9), "memo 9");
            }
            auto t = OpenTable(d, dir.Path());
            EXPECT_EQ(t->GetRecordCount(), 11);
            auto expected = walks;
            expected.insert(expected.begin() + 11, "LAST    @11");
            EXPECT_EQ(Walks(*t), expected);
        }
    }
}

// An update's row savepoint keeps the record as the update read it rather than reading the file again: read
// from a block the scan read ahead before the session took the writer lock, it would hold bytes another writer
// has changed since, and a rollback to the savepoint would put those old bytes back over the other's change.
TEST(DBFWriteSessions, RollbackToASavepointAfterUpdatesPutsBackTheRecordsTheFileHeld)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeTable(d, dir.Path());
        auto scanner = OpenTable(d, dir.Path());
        // Every record read through the block read ahead.
        for (int r = 0; r < 10; ++r) {
            scanner->SetRecNo(r);
            ASSERT_TRUE(scanner->ReadRecord());
        }
        {
            auto other = OpenTable(d, dir.Path());
            for (int r : {3, 5}) {
                other->SetRecNo(r);
                TVirtualValues row = Row(d, fmt::format("B{:03d}", r), 500 + r, fmt::format("other {}", r));
                other->UpdateRecord(row);
            }
        }
        const auto files = FolderFiles(dir.Path());
        scanner->SetInTransaction(true);
        scanner->BeginWrites();
        scanner->Savepoint(1);
        for (int r : {2, 3, 5, 3}) {
            scanner->SetRecNo(r);
            TVirtualValues row = Row(d, fmt::format("S{:03d}", r), 900 + r, fmt::format("scanner {}", r));
            scanner->UpdateRecord(row);
        }
        scanner->RollbackToSavepoint(1);
        scanner->ClearTransactionData();
        scanner->SetInTransaction(false);
        EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
        scanner.reset();
        EXPECT_EQ(Notes(*OpenTable(d, dir.Path()), 5), "other 5");
    }
}

// A row write that is the first change in a savepoint goes back to that savepoint when it fails, instead of
// opening one of its own: a refused row (its memo and autoincrement counter written before the unique tag
// refused its key) must leave nothing, and the savepoint must stay open for the rows after it.
TEST(DBFWriteSessions, FirstRowOfASavepointThatFailsTakesBackItselfAndKeepsTheSavepoint)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir, reference;
        MakeTable(d, dir.Path());
        MakeTable(d, reference.Path());
        auto refused = [&](TDBFDBase& t) {
            TVirtualValues row = Row(d, "K010", 1, std::string(700, 'r'));
            EXPECT_THROW(t.AppendRecord(row), Exception);
        };
        auto append = [&](TDBFDBase& t, const char* id) {
            TVirtualValues row = Row(d, id, 2, std::string("notes of ") + id);
            t.AppendRecord(row);
        };
        {
            auto t = OpenTable(d, dir.Path());
            t->SetInTransaction(true);
            t->BeginWrites();
            t->Savepoint(1);
            refused(*t);
            append(*t, "N001");
            t->ReleaseSavepoint(1);
            // The first row's savepoint is the statement's: going back to it takes the row back.
            t->Savepoint(2);
            append(*t, "N002");
            t->RollbackToSavepoint(2);
            t->ReleaseSavepoint(2);
            // After a refused first row the savepoint still holds the rows that follow.
            t->Savepoint(3);
            refused(*t);
            append(*t, "N003");
            t->RollbackToSavepoint(3);
            refused(*t);
            t->ReleaseSavepoint(3);
            t->ClearTransactionData();
            t->SetInTransaction(false);
            EXPECT_FALSE(JournalExists(dir.Path()));
        }
        {
            auto t = OpenTable(d, reference.Path());
            t->SetInTransaction(true);
            append(*t, "N001");
            t->ClearTransactionData();
            t->SetInTransaction(false);
        }
        EXPECT_EQ(FileDifferences(FolderFiles(reference.Path()), FolderFiles(dir.Path())), "");
        auto t = OpenTable(d, dir.Path());
        EXPECT_EQ(t->GetRecordCount(), 11);
        EXPECT_EQ(Notes(*t, 10), "notes of N001");
    }
}

TEST(DBFWriteSessions, CommitKeepsTheChangesAndRemovesTheJournal)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeTable(d, dir.Path());
        {
            auto t = OpenTable(d, dir.Path());
            t->SetInTransaction(true);
            ChangeMuch(d, *t);
            t->ClearTransactionData();
            t->SetInTransaction(false);
            EXPECT_FALSE(t->InWriteSession());
        }
        EXPECT_FALSE(JournalExists(dir.Path()));
        auto t = OpenTable(d, dir.Path());
        EXPECT_EQ(t->GetRecordCount(), 130);
        EXPECT_EQ(Notes(*t, 3), std::string(900, 'z'));
        EXPECT_EQ(Notes(*t, 129), std::string(40 + 7 * 119, char('a' + 119 % 26)));
        // Every record, deleted ones too, keeps one key in the ID tag.
        EXPECT_EQ(Walks(*t).size(), 1u + 130u);
    }
}

// Two writers that each kept the record count they had read appended over each other's records. A session
// reads the header, the memo header and the index again under the writer lock before it writes.
TEST(DBFWriteSessions, AppendsOfTwoTableObjectsOnOneFileBothLand)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeTable(d, dir.Path());
        auto first = OpenTable(d, dir.Path());
        auto second = OpenTable(d, dir.Path());
        for (int i = 0; i < 30; ++i) {
            auto& t = i % 2 ? *second : *first;
            TVirtualValues row = Row(d, fmt::format("W{:03d}", i), i, fmt::format("written by {} as row {}", i % 2, i));
            t.AppendRecord(row);
        }
        first.reset();
        second.reset();
        auto t = OpenTable(d, dir.Path());
        ASSERT_EQ(t->GetRecordCount(), 40);
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(Notes(*t, 10 + i), fmt::format("written by {} as row {}", i % 2, i));
            if (d.Auto) {
                EXPECT_EQ(Counter(*t, 10 + i), 11 + i);
            }
        }
        const auto walks = Walks(*t);
        ASSERT_EQ(walks.size(), 41u);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(walks[11 + std::size_t(i)], fmt::format("W{:03d}    @{}", i, 11 + i));
    }
}

// A transaction begun and never ended stayed applied. The table object rolls back a session nobody ended.
TEST(DBFWriteSessions, TableObjectGoneInATransactionLeavesNothingBehind)
{
    const Dialect& d = kDialects[0];
    TempDir dir;
    MakeTable(d, dir.Path());
    const auto files = FolderFiles(dir.Path());
    {
        auto t = OpenTable(d, dir.Path());
        t->SetInTransaction(true);
        ChangeMuch(d, *t);
    }
    EXPECT_FALSE(JournalExists(dir.Path()));
    EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
}

// When the old bytes cannot be written back, the error says so and the journal stays; the next writer
// finishes the undo.
TEST(DBFWriteSessions, UndoThatCannotWriteKeepsTheJournalForTheNextWriter)
{
    const Dialect& d = kDialects[0];
    TempDir dir;
    MakeTable(d, dir.Path());
    const auto files = FolderFiles(dir.Path());
    auto t = OpenTable(d, dir.Path());
    t->SetInTransaction(true);
    ChangeMuch(d, *t);
    // The memo file goes away for a moment: undo cannot open it.
    const fs::path memo = dir.Path() / "T.dbt", aside = dir.Path() / "aside";
    fs::create_directory(aside);
    fs::rename(memo, aside / "T.dbt");
    try {
        t->RollbackTransactionData();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("The changes could not be undone; the journal \"" +
                                             (dir.Path() / "T.dbf-journal").string() + "\" is kept"),
                  std::string::npos)
            << e.what();
    }
    t->SetInTransaction(false);
    EXPECT_FALSE(t->IsOpen());
    EXPECT_FALSE(t->InWriteSession());
    EXPECT_TRUE(fs::exists(dir.Path() / "T.dbf-journal"));
    fs::rename(aside / "T.dbt", memo);
    fs::remove(aside);
    // The lock is free: a reader refuses the table, the next writer undoes the journal before anything else.
    auto again = OpenTable(d, dir.Path());
    EXPECT_THROW(again->CheckReadable(), Exception);
    again->BeginWrites();
    again->ClearTransactionData();
    EXPECT_EQ(again->GetRecordCount(), 10);
    EXPECT_FALSE(JournalExists(dir.Path()));
    EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
}

// Replacing the files while a transaction holds changes would have its undo write old bytes into the new
// files: packing and restructuring wait for the changes to be committed or rolled back.
TEST(DBFWriteSessions, FilesAreNotReplacedWhileATransactionHoldsChanges)
{
    struct Case {
        const char* What;
        std::function<void(TDBFDBase&)> Replace;
    } cases[] = {
        {"Packing", [](TDBFDBase& t) { t.Pack(true, true); }},
        {"Adding a column",
         [](TDBFDBase& t) {
             TTableMembers m;
             m.Columns.push_back(Column("MORE", "CHAR", 3));
             t.AddColumn(m);
         }},
        {"Dropping a column",
         [](TDBFDBase& t) {
             TTableMembers m;
             m.Columns.push_back(Column("QTY", "NUMERIC"));
             t.DropColumn(m);
         }},
    };
    const Dialect& d = kDialects[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir;
        MakeTable(d, dir.Path());
        auto t = OpenTable(d, dir.Path());
        t->SetInTransaction(true);
        t->SetRecNo(2);
        t->SetDeleted(true);
        try {
            c.Replace(*t);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("{} needs the changes of the open transaction committed or rolled back first. {}",
                                  c.What, (dir.Path() / "T.DBF").string()));
        }
        t->ClearTransactionData();
        t->SetInTransaction(false);
        EXPECT_NO_THROW(c.Replace(*t));
    }
}

// A journal a killed writer left describes the files it changed: undone over a new table of the same name,
// created or dropped and created since, it would damage that table. Creating and dropping a table remove it.
TEST(DBFWriteSessions, DeadWritersJournalIsNotUndoneOverANewTableOfItsName)
{
    struct Case {
        const char* Name;
        bool DropFirst;
    } cases[] = {{"created over the old table", false}, {"dropped, then created", true}};
    const Dialect& d = kDialects[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        MakeTable(d, dir.Path());
        ASSERT_NO_FATAL_FAILURE(LeaveKilledTransaction(d, dir.Path()));
        ASSERT_TRUE(fs::exists(dir.Path() / "T.dbf-journal"));
        if (c.DropFirst) {
            TDBFDBase::CreateForFormat(d.Format, dir.Path(), "T", d.Format)->DropTable();
            EXPECT_FALSE(JournalExists(dir.Path()));
        }
        {
            auto t = TDBFDBase::CreateForFormat(d.Format, dir.Path(), "T", d.Format);
            t->CreateTable(dir.Path(), "T", Definition(d.Auto));
            EXPECT_FALSE(JournalExists(dir.Path()));
            TVirtualValues row = Row(d, "FRESH", 1, "a new table");
            t->AppendRecord(row);
        }
        auto t = OpenTable(d, dir.Path());
        EXPECT_EQ(t->GetRecordCount(), 1);
        EXPECT_EQ(Notes(*t, 0), "a new table");
    }
}

// The first write of a table object checked its index (every tag walked) before it took the writer lock: a
// walk through pages another writer was rewriting met "Damaged index node", and the object refused every
// later write. The check runs under the lock now, so it sees the index only between two writers' changes.
TEST(DBFWriteSessions, IndexIsCheckedUnderTheLockNotWhileAnotherWriterChangesIt)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeTable(d, dir.Path());
        auto writer = OpenTable(d, dir.Path());
        auto other = OpenTable(d, dir.Path());
        // The writer holds the lock with the index's pages overwritten, as between the writes of a split.
        writer->SetInTransaction(true);
        writer->BeginWrites();
        TDBFIndexFile& index = *writer->GetIndexFile();
        const std::string garbage(512, '\xA5');
        for (std::int64_t at = 512; at + 512 <= index.Stream->Size(); at += 512)
            index.Stream->WriteAt(at, garbage.data(), garbage.size());
        std::thread rollback([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            writer->RollbackTransactionData();
        });
        TVirtualValues row = Row(d, "NEW", 1, "new memo");
        EXPECT_NO_THROW(other->AppendRecord(row));
        rollback.join();
        writer->SetInTransaction(false);
        EXPECT_EQ(other->GetWriteRefusal(), "");
        EXPECT_EQ(other->GetRecordCount(), 11);
    }
}

// A writer killed with a journal and a whole rewrite plan both left (a rewrite whose renames failed, then more
// changes in the same transaction) leaves the journal's images of the files the plan replaces. The next
// writer undoes the journal first, over the files it describes, and then finishes the rewrite: the files are
// the rewrite's, byte for byte. Finished first, the undo would write the old bytes into the new files.
TEST(DBFWriteSessions, DeadWritersJournalIsUndoneBeforeItsRewriteIsFinished)
{
    const Dialect& d = kDialects[0];
    // The rewrite's files: the table packed after four deletions.
    TempDir packed;
    MakeTable(d, packed.Path());
    {
        auto t = OpenTable(d, packed.Path());
        for (int r : {0, 2, 5, 9}) {
            t->SetRecNo(r);
            t->SetDeleted(true);
        }
        t->Pack(true, true);
    }
    const auto rewritten = FolderFiles(packed.Path());

    TempDir dir;
    MakeTable(d, dir.Path());
    ASSERT_NO_FATAL_FAILURE(LeaveKilledTransaction(d, dir.Path()));
    ASSERT_TRUE(JournalExists(dir.Path()));
    // The plan the dead writer made whole: every file replaced by the packed one, the table file last.
    std::string table, plan;
    for (const auto& [name, bytes] : rewritten) {
        dir.Write(name + "~new", bytes);
        if (fs::path(name).extension() == ".DBF" || fs::path(name).extension() == ".dbf")
            table = name;
        else
            plan += "R\t" + name + "~new\t" + name + "\n";
    }
    ASSERT_FALSE(table.empty());
    ASSERT_TRUE(fs::exists(dir.Path() / table));
    plan += "R\t" + table + "~new\t" + table + "\nEND\n";
    dir.Write(table + "-replace", plan);

    dbf::TDBFWriteSession session(dir.Path() / table);
    EXPECT_TRUE(session.Begin(std::chrono::seconds(10)));
    session.Commit();
    EXPECT_FALSE(JournalExists(dir.Path()));
    EXPECT_EQ(FileDifferences(rewritten, FolderFiles(dir.Path())), "");
    EXPECT_EQ(WalksOf(d, dir.Path()), WalksOf(d, packed.Path()));
}
