// Write sessions across processes, each process a helper (dbf_session_helper) driving SQL through the
// engine: appenders in several processes lose no row, readers never see a record half written, and a writer
// killed at a chosen write leaves the table, memo and index files for the next opener exactly as they were
// before its unfinished change.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFIndexWalk.h"
#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using dbftest::FileDifferences;
using dbftest::FolderFiles;
using dbftest::ReadFile;
using dbftest::TempDir;
namespace fs = std::filesystem;

struct THelperRun {
    int Status = -1;    // exit status; -1 when it was killed at the deadline or by a signal
    std::string Output; // what it printed
};

// Runs helpers at once, each with its arguments after the helper's path; with KillAt set, each gets
// DBF_HELPER_KILL_AT. Helpers still running after Seconds are killed.
std::vector<THelperRun> RunHelpers(const std::vector<std::vector<std::string>>& Runs, const std::string& KillAt = {},
                                   int Seconds = 60)
{
    struct TChild {
        pid_t Pid = -1;
        int Pipe = -1;
    };
    std::vector<TChild> children(Runs.size());
    std::vector<THelperRun> results(Runs.size());
    for (std::size_t i = 0; i < Runs.size(); ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            continue;
        }
        std::vector<std::string> args{SESSION_HELPER};
        args.insert(args.end(), Runs[i].begin(), Runs[i].end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            if (!KillAt.empty()) ::setenv("DBF_HELPER_KILL_AT", KillAt.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        children[i] = {pid, fds[0]};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    for (;;) {
        std::vector<pollfd> open;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (children[i].Pipe >= 0) {
                open.push_back({children[i].Pipe, POLLIN, 0});
                which.push_back(i);
            }
        if (open.empty()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (::poll(open.data(), open.size(), int(left.count())) <= 0) continue;
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (!(open[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(open[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                results[which[k]].Output.append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(open[k].fd);
                children[which[k]].Pipe = -1;
            }
        }
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i].Pid < 0) continue;
        if (children[i].Pipe >= 0) {
            ::kill(children[i].Pid, SIGKILL);
            ::close(children[i].Pipe);
            ADD_FAILURE() << "helper " << i << " still ran after " << Seconds << " s";
        }
        int status = 0;
        while (::waitpid(children[i].Pid, &status, 0) < 0 && errno == EINTR) {}
        results[i].Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return results;
}

TVirtualValue Value(rtl::Variant v)
{
    TVirtualValue value;
    value.ValueKind = TDBFDBase::VariantValueKind(v);
    value.Value = std::move(v);
    return value;
}

TColumnInfo Column(const char* name, const char* type, int length = -1)
{
    TColumnInfo c;
    c.Name = name;
    c.DataType = type;
    c.Length = length;
    return c;
}

// T: ID CHAR(10) with a unique primary-key tag, QTY NUMERIC(8), NOTES MEMO; rows K1..K5, their NOTES Notes
// with the row's ID in place of {}.
void MakeKeyedTable(TDBFFormat Format, const fs::path& Dir, const char* Name = "T", const char* Notes = "notes of {}")
{
    TTableMembers m;
    m.Columns = {Column("ID", "CHAR", 10), Column("QTY", "NUMERIC", 8), Column("NOTES", "MEMO")};
    TConstraintInfo pk;
    pk.Kind = ckPrimaryKey;
    pk.Name = "ID";
    pk.Columns.push_back({0, false});
    m.Constraints.push_back(pk);
    auto t = TDBFDBase::CreateForFormat(Format, Dir, Name, Format);
    t->CreateTable(Dir, Name, m);
    for (int i = 1; i <= 5; ++i) {
        const std::string id = fmt::format("K{}", i);
        TVirtualValues row{Value(rtl::Variant(id)), Value(rtl::Variant(std::int64_t(i))),
                           Value(rtl::Variant(fmt::format(fmt::runtime(Notes), id)))};
        t->AppendRecord(row);
    }
}

// What the next writer does first, under the writer lock: finishes what a dead writer left (undoes its
// journal, or finishes its rewrite).
void NextWriter(const fs::path& Dir, const char* File = "T.DBF")
{
    dbf::TDBFWriteSession session(dbf::ResolveNoCase(Dir / File));
    session.Begin(std::chrono::seconds(5));
    session.Commit();
}

std::unique_ptr<TDBFDBase> OpenTable(TDBFFormat Format, const fs::path& Dir)
{
    auto t = TDBFDBase::CreateForFormat(Format, Dir, "T", Format);
    t->Open();
    t->OpenFile(true, false);
    return t;
}

std::string Text(TDBFDBase& t, const char* field)
{
    rtl::Variant v;
    const int n = t.FindField(field);
    if (t.IsFieldNull(n)) return "<null>";
    t.GetFieldValue(n, v);
    if (v.IsBlob() && v.AsBlob()) return v.AsBlob()->AsString();
    std::string text = v.AsString();
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Every tag of the table as the engine walks it ("key@record"), after checking that its keys are in order,
// that each is the key its record gives, and that each record is in it once (deleted ones too, as their
// writers keep their keys); a unique tag holds each key of the records once.
std::vector<std::string> CheckedWalks(TDBFDBase& t)
{
    std::vector<std::string> out;
    TDBFIndexFile* index = t.GetIndexFile();
    if (!index) {
        ADD_FAILURE() << "no index";
        return out;
    }
    std::set<std::int32_t> live;
    for (t.First(); !t.Eof() && t.ReadRecord(); t.Next()) live.insert(t.GetRecNo() + 1);
    std::vector<std::vector<unsigned char>> keys;
    for (int tag = 0; tag < index->GetTagCount(); ++tag) {
        SCOPED_TRACE(index->GetTagName(tag));
        EXPECT_NO_THROW(index->CheckTagOrder(tag));
        std::multiset<std::int32_t> seen;
        std::set<std::vector<unsigned char>> walked;
        TKeyPath p = index->FirstPath(tag);
        std::vector<unsigned char> key;
        std::int32_t recNo = 0;
        while (p) {
            if (index->ReadLeafEntry(p.get(), tag, key, recNo)) {
                seen.insert(recNo);
                walked.insert(key);
                out.push_back(fmt::format("{}@{}", std::string(key.begin(), key.end()), recNo));
                t.SetRecNo(recNo - 1);
                if (t.ReadRecord()) {
                    t.RecordKeys(keys);
                    EXPECT_EQ(keys.at(std::size_t(tag)), key) << "record " << recNo;
                }
            }
            if (!index->NextEntry(p.get(), tag)) break;
        }
        if (index->IsUnique(tag)) {
            // A unique tag holds each key once, for one of the records that hold it.
            std::set<std::vector<unsigned char>> held;
            for (std::int32_t r : live) {
                t.SetRecNo(r - 1);
                if (t.ReadRecord()) {
                    t.RecordKeys(keys);
                    held.insert(keys.at(std::size_t(tag)));
                }
            }
            EXPECT_EQ(walked, held);
            EXPECT_EQ(seen.size(), held.size());
        } else {
            EXPECT_EQ(seen, std::multiset<std::int32_t>(live.begin(), live.end()));
        }
    }
    return out;
}

// T (dBase III): ID NUMERIC(6), A and B CHAR(30), 2000 rows with A = B = "start".
void MakePairsTable(const fs::path& Dir)
{
    TTableMembers m;
    m.Columns = {Column("ID", "NUMERIC", 6), Column("A", "CHAR", 30), Column("B", "CHAR", 30)};
    auto t = TDBFDBase::CreateForFormat(dfdBaseIII, Dir, "T", dfdBaseIII);
    t->CreateTable(Dir, "T", m);
    // One session: a flush of the disk a row would take most of the test's time.
    t->SetInTransaction(true);
    for (int i = 0; i < 2000; ++i) {
        TVirtualValues row{Value(rtl::Variant(std::int64_t(i))), Value(rtl::Variant(std::string("start"))),
                           Value(rtl::Variant(std::string("start")))};
        t->AppendRecord(row);
    }
    t->ClearTransactionData();
    t->SetInTransaction(false);
}

struct Dialect {
    const char* Name;
    TDBFFormat Format;
};
const Dialect kDialects[] = {{"dBase IV", dfdBaseV}, {"FoxPro 2", dfFoxPro2}};

} // namespace

// Two processes each inserting 300 rows in the shared mode all reported success and 367 rows existed: both
// read the record count and wrote behind it at once. The writer lock makes appends take turns.
TEST(DBFWriteSessionsProcesses, AppendersInSeveralProcessesLoseNoRow)
{
    constexpr int Writers = 4, Rows = 60;
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeKeyedTable(d.Format, dir.Path());
        std::vector<std::vector<std::string>> runs;
        for (int w = 0; w < Writers; ++w)
            runs.push_back({dir.Path().string(), "T.DBF", "append", fmt::format("W{}-", w), std::to_string(Rows)});
        const auto results = RunHelpers(runs);
        for (const auto& r : results) {
            EXPECT_EQ(r.Status, 0) << r.Output;
            EXPECT_EQ(r.Output, fmt::format("appended {}\n", Rows));
        }
        EXPECT_FALSE(fs::exists(dir.Path() / "T.dbf-journal"));

        auto t = OpenTable(d.Format, dir.Path());
        ASSERT_EQ(t->GetRecordCount(), 5 + Writers * Rows);
        std::map<std::string, std::string> rows;
        for (t->First(); !t->Eof() && t->ReadRecord(); t->Next()) {
            const std::string id = Text(*t, "ID");
            EXPECT_TRUE(rows.emplace(id, Text(*t, "QTY") + "|" + Text(*t, "NOTES")).second) << "twice: " << id;
        }
        for (int w = 0; w < Writers; ++w)
            for (int n = 0; n < Rows; ++n) {
                const std::string id = fmt::format("W{}-{}", w, n);
                // The helper updated every row two before each fifth row.
                const bool changed = n % 5 == 2 && n + 2 < Rows;
                EXPECT_EQ(rows[id], changed ? fmt::format("{}|{} notes changed", n + 1000, id)
                                            : fmt::format("{}|{} notes", n, id));
            }
        EXPECT_EQ(CheckedWalks(*t).size(), std::size_t(5 + Writers * Rows));
    }
}

// A table object keeps the index pages it reads and writes while its write session holds the writer lock: the
// pages another process then changes must be read again. The object appends, a helper process appends after
// it (splitting pages the object had kept), and the object walks every tag, twice over.
TEST(DBFWriteSessionsProcesses, TagsWalkedAfterAnotherWritersAppendsHoldTheirKeys)
{
    constexpr int Rows = 80;
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeKeyedTable(d.Format, dir.Path());
        auto t = TDBFDBase::CreateForFormat(d.Format, dir.Path(), "T", d.Format);
        t->Open();
        t->OpenFile(false, false);
        for (int round = 0; round < 2; ++round) {
            for (int n = 0; n < Rows; ++n) {
                const std::string id = fmt::format("S{}-{}", round, n);
                TVirtualValues row{Value(rtl::Variant(id)), Value(rtl::Variant(std::int64_t(n))),
                                   Value(rtl::Variant(id + " notes"))};
                t->AppendRecord(row);
            }
            const auto results = RunHelpers({{dir.Path().string(), "T.DBF", "append", fmt::format("H{}-", round),
                                              std::to_string(Rows)}});
            ASSERT_EQ(results.at(0).Status, 0) << results.at(0).Output;
            // The object's own walk, outside any write, against the checked walk of a table opened now.
            std::vector<std::string> own;
            TDBFIndexFile* index = t->GetIndexFile();
            ASSERT_NE(index, nullptr);
            for (int tag = 0; tag < index->GetTagCount(); ++tag)
                for (const auto& e : dbftest::WalkTag(*index, tag)) own.push_back(fmt::format("{}@{}", e.Key, e.RecNo));
            const auto expected = CheckedWalks(*OpenTable(d.Format, dir.Path()));
            EXPECT_EQ(expected.size(), std::size_t(5 + (round + 1) * 2 * Rows)) << "round " << round;
            EXPECT_TRUE(own == expected) << "round " << round << ": the object walks " << own.size() << " entries";
        }
    }
}

// Eight readers and a writer keeping two columns equal: some scans read a record whose columns differed, a
// record read while it was being written. Readers now read under a shared range lock, the writer writes a
// record whole under an exclusive one.
// A writer's many-row statement publishes its records at its end: readers in other processes meanwhile see
// each record whole, before or after it (an UPDATE of every row), and no record counted before it is written
// (an INSERT ... SELECT appending hundreds), nor when one-row INSERTs write their records without a range
// lock in transactions that commit or roll back; and no reader sees part of a round (a transaction's rows
// appear together at its commit, a rolled-back one's never).
TEST(DBFWriteSessionsProcesses, ReadersNeverSeeARecordHalfWritten)
{
    for (const char* writer : {"pairs-writer", "pairs-appender", "pairs-row-appender"}) {
        SCOPED_TRACE(writer);
        const bool appends = std::string(writer) != "pairs-writer";
        const int appended = std::string(writer) == "pairs-appender" ? 300 : 100;
        TempDir dir;
        MakePairsTable(dir.Path());
        constexpr int Readers = 4;
        std::vector<std::vector<std::string>> runs{{dir.Path().string(), "T.DBF", writer, "1500"}};
        for (int r = 0; r < Readers; ++r) runs.push_back({dir.Path().string(), "T.DBF", "pairs-reader", "1500"});
        const auto results = RunHelpers(runs);
        ASSERT_EQ(results[0].Status, 0) << results[0].Output;
        long rounds = 0;
        ASSERT_EQ(std::sscanf(results[0].Output.c_str(), "rounds %ld", &rounds), 1) << results[0].Output;
        EXPECT_GT(rounds, 0);
        for (int r = 1; r <= Readers; ++r) {
            EXPECT_EQ(results[std::size_t(r)].Status, 0) << results[std::size_t(r)].Output;
            long torn = -1, rows = 0, scans = 0, partial = -1;
            ASSERT_EQ(std::sscanf(results[std::size_t(r)].Output.c_str(), "torn %ld rows %ld scans %ld partial %ld",
                                  &torn, &rows, &scans, &partial),
                      4)
                << results[std::size_t(r)].Output;
            EXPECT_EQ(torn, 0) << "of " << rows << " rows in " << scans << " scans";
            EXPECT_EQ(partial, 0) << "of " << scans << " scans";
            if (appends)
                EXPECT_GE(rows, scans * 2000);
            else
                EXPECT_EQ(rows, scans * 2000);
            EXPECT_GT(scans, 0);
        }
        if (appends) {
            NextWriter(dir.Path());
            auto t = OpenTable(dfdBaseIII, dir.Path());
            const long kept = std::string(writer) == "pairs-appender" ? rounds : rounds - rounds / 3;
            EXPECT_EQ(t->GetRecordCount(), 2000 + appended * kept);
        }
    }
}

// Readers read rows whose memo was another session's record (180 in one run) and failed with "Memo block ...
// lies outside the memo file" (45): a writer's rollback cuts the memo file and the next session reuses its
// blocks while a reader holds the record that pointed there. A reader now takes a row's memos and reads the
// record again; every row it returns is a record with its own memo, and no statement fails.
TEST(DBFWriteSessionsProcesses, ReadersSeeEachRecordWithItsOwnMemoWhileWritersRollBack)
{
    constexpr int Writers = 2, Readers = 3;
    const Dialect dialects[] = {kDialects[0], kDialects[1], {"dBase III", dfdBaseIII}};
    for (const auto& d : dialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeKeyedTable(d.Format, dir.Path(), "T", "{} first notes");
        std::vector<std::vector<std::string>> runs;
        for (int w = 0; w < Writers; ++w)
            runs.push_back({dir.Path().string(), "T.DBF", "memo-writer", fmt::format("W{}-", w), "2500"});
        for (int r = 0; r < Readers; ++r) runs.push_back({dir.Path().string(), "T.DBF", "memo-reader", "2500"});
        const auto results = RunHelpers(runs);
        long rolledBack = 0;
        for (int w = 0; w < Writers; ++w) {
            const auto& r = results[std::size_t(w)];
            ASSERT_EQ(r.Status, 0) << r.Output;
            long rounds = 0, committed = 0;
            ASSERT_EQ(std::sscanf(r.Output.c_str(), "rounds %ld committed %ld", &rounds, &committed), 2) << r.Output;
            rolledBack += rounds - committed;
        }
        EXPECT_GT(rolledBack, 0);
        long statements = 0, rows = 0, wrongRows = 0;
        for (int k = Writers; k < Writers + Readers; ++k) {
            const auto& r = results[std::size_t(k)];
            EXPECT_EQ(r.Status, 0) << r.Output;
            long s = 0, n = 0, wrong = -1, errors = -1;
            ASSERT_EQ(std::sscanf(r.Output.c_str(), "statements %ld rows %ld wrong %ld errors %ld", &s, &n, &wrong,
                                  &errors),
                      4)
                << r.Output;
            EXPECT_EQ(wrong, 0) << r.Output;
            EXPECT_EQ(errors, 0) << r.Output;
            EXPECT_GT(s, 0);
            statements += s;
            rows += n;
            wrongRows += wrong + errors;
        }
        // The figures of the run, for the record.
        std::printf("[ %s ] %ld statements read %ld rows, %ld wrong or failed; writers rolled back %ld rounds\n",
                    d.Name, statements, rows, wrongRows, rolledBack);
        EXPECT_FALSE(fs::exists(dir.Path() / "T.dbf-journal"));
    }
}

// A transaction never committed stayed in the table when its process was killed (the undo journal lived only
// in memory), and a killed append left a key pointing past the record count. The next writer now finds the
// dead writer's journal and puts every file back before anything else; readers refuse the table until then.
TEST(DBFWriteSessionsProcesses, WriterKilledAtAnyWriteLeavesTheFilesAsBeforeItsChange)
{
    struct Case {
        const char* Name;
        std::vector<std::string> Statements;
        const char* KillAt;
        bool Changed = true; // the files were changed before the kill
    } cases[] = {
        {"inside a table transaction",
         {"!begin", "insert into t (id, qty, notes) values ('N1', 10, 'new')",
          "update t set id = 'K9', notes = 'moved' where id = 'K2'", "delete from t where id = 'K3'",
          "insert into t (id, qty, notes) values ('K2', 22, 'the key again')", "!commit"},
         // Published at the commit: the new records, the changed ones, the header.
         "T.dbf:2"},
        {"between the keys and the record of an append",
         {"insert into t (id, qty, notes) values ('N1', 10, 'new')"},
         "T.dbf:1"},
        {"inside a statement of several rows",
         {"insert into t (id, qty, notes) values ('N1', 10, 'one'), ('N2', 20, 'two'), ('N3', 30, 'three')"},
         "T.dbf:2"},
        {"inside an SQL transaction, in an index write",
         {"begin", "update t set id = 'A' || id, notes = notes || ' and more'", "insert into t (id) values ('N1')",
          "commit"},
         "T.{}:1"},
        {"while a journal record is written",
         {"insert into t (id, qty, notes) values ('N1', 10, 'one'), ('N2', 20, 'two')"},
         // A statement's journal records are all written before its first change of the files.
         "T.dbf-journal:5",
         false},
    };
    for (const auto& d : kDialects) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", d.Name, c.Name));
            TempDir dir;
            MakeKeyedTable(d.Format, dir.Path());
            const auto files = FolderFiles(dir.Path());
            const auto walks = [&] {
                auto t = OpenTable(d.Format, dir.Path());
                return CheckedWalks(*t);
            }();
            std::vector<std::string> args{dir.Path().string(), "T.DBF", "sql"};
            args.insert(args.end(), c.Statements.begin(), c.Statements.end());
            const std::string killAt = fmt::format(fmt::runtime(c.KillAt), d.Format == dfFoxPro2 ? "cdx" : "mdx");
            const auto results = RunHelpers({args}, killAt);
            ASSERT_EQ(results[0].Status, 9) << "not killed at " << killAt << ": " << results[0].Output;
            EXPECT_TRUE(fs::exists(dir.Path() / "T.dbf-journal"));
            EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())) != "", c.Changed);

            // A reader refuses the table and changes nothing; the next writer undoes the change.
            const auto killed = FolderFiles(dir.Path());
            EXPECT_THROW(OpenTable(d.Format, dir.Path())->CheckReadable(), Exception);
            EXPECT_EQ(FileDifferences(killed, FolderFiles(dir.Path())), "");
            NextWriter(dir.Path());
            auto t = OpenTable(d.Format, dir.Path());
            EXPECT_FALSE(fs::exists(dir.Path() / "T.dbf-journal"));
            EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
            EXPECT_EQ(CheckedWalks(*t), walks);
        }
    }
}

namespace {

// Each record of T as its deletion mark and its fields' values; the tags walked and checked, when the table
// has an index.
std::vector<std::string> RowsAndWalks(TDBFFormat Format, const fs::path& Dir)
{
    NextWriter(Dir);
    auto t = OpenTable(Format, Dir);
    std::vector<std::string> rows;
    for (t->First(); !t->Eof() && t->ReadRecord(); t->Next()) {
        std::string row = t->IsDeleted() ? "*" : " ";
        for (int i = 0; i < t->GetFieldCount(); ++i) {
            const std::string name = t->GetFieldName(i);
            row += name + "=" + Text(*t, name.c_str()) + " ";
        }
        rows.push_back(row);
    }
    if (t->GetIndexFile())
        for (const auto& walk : CheckedWalks(*t)) rows.push_back("tag " + walk);
    return rows;
}

// The files of the folder the catalogue lists as tables.
std::vector<std::string> TableFiles(const fs::path& Dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Dir)) {
        std::string name = entry.path().filename().string();
        for (auto& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (name.ends_with(".DBF")) names.push_back(name);
    }
    return names;
}

} // namespace

// A memo pack killed half way left the table pointing into a memo file it did not have yet, a pack killed
// after its rename left keys past the record count, a dropped column killed half way left a memo column
// without its file. Every rewrite now writes its new files under work names and puts them in place by a
// plan the next writer finishes: killed at any write or rename, the table reads as before or as after
// and its tags walk consistent with its records; a write or rename that fails leaves the files as they
// were (or, once the plan is whole, as after).
TEST(DBFWriteSessionsProcesses, RewriteKilledOrFailingAnywhereLeavesTheTableAsBeforeOrAfter)
{
    // Pack writes a table, a memo and an index file; a column added with a tag adds it to the index file; the
    // dropped columns take the memo file and the tag with them; the altered column takes its texts out of the memo file
    // and moves the bytes of every record; the altered key field rebuilds its tag in a longer key form; an altered
    // column with a tag adds it.
    const std::vector<std::vector<std::string>> operations = {{"pack"},
                                                              {"add-column", "EXTRA", "CHAR", "4"},
                                                              {"add-column", "CODE", "CHAR", "6", "BYCODE"},
                                                              {"drop-column", "NOTES"},
                                                              {"drop-column", "ID"},
                                                              {"alter-column", "NOTES", "CHAR", "5"},
                                                              {"alter-column", "ID", "CHAR", "12"},
                                                              {"alter-column", "QTY", "NUMERIC", "9", "BYQTY"}};
    // In Visual FoxPro the columns are nullable: dropping ID moves the null bits of the others.
    const Dialect dialects[] = {kDialects[0], kDialects[1], {"Visual FoxPro", dfVisualFoxPro}};
    for (const auto& d : dialects) {
        const bool fox = d.Format == dfFoxPro2 || d.Format == dfVisualFoxPro;
        // New files in a folder whose path has lower-case letters take lower-case extensions.
        const std::string memo = fox ? "fpt" : "dbt";
        const std::string index = fox ? "cdx" : "mdx";
        const std::vector<std::string> targets = {"T.dbf~new", "T." + memo + "~new", "T." + index + "~new",
                                                  "T.dbf-replace~new", "rename"};
        const auto prepare = [&](const fs::path& dir) {
            MakeKeyedTable(d.Format, dir);
            auto t = dbftest::OpenForWriting(d.Format, dir / "T.DBF");
            for (int n : {1, 3}) {
                t->SetRecNo(n);
                t->SetDeleted(true);
            }
            if (d.Format == dfVisualFoxPro) { // a NULL whose bit moves
                t->SetRecNo(2);
                ASSERT_TRUE(t->ReadRecord());
                t->SetFieldValue(t->FindField("QTY"), TVirtualValue(), false);
                t->WriteRecord();
            }
        };
        const auto arguments = [&](const fs::path& dir, const std::vector<std::string>& op) {
            std::vector<std::string> args{dir.string(), "T.DBF", "rewrite", std::to_string(int(d.Format))};
            args.insert(args.end(), op.begin(), op.end());
            return args;
        };
        // The rows before and after each operation, run whole.
        std::vector<std::vector<std::string>> before, after;
        for (const auto& op : operations) {
            SCOPED_TRACE(fmt::format("{}: {}", d.Name, fmt::join(op, " ")));
            TempDir reference;
            prepare(reference.Path());
            before.push_back(RowsAndWalks(d.Format, reference.Path()));
            const auto done = RunHelpers({arguments(reference.Path(), op)});
            ASSERT_EQ(done[0].Status, 0) << done[0].Output;
            after.push_back(RowsAndWalks(d.Format, reference.Path()));
            EXPECT_NE(before.back(), after.back());
            EXPECT_EQ(dbftest::LeftWorkFiles(reference.Path()), "");
        }
        // Every operation at once, each in a folder of its own, killed or failing at one point.
        for (const auto& target : targets) {
            for (bool kill : {true, false}) {
                // Killed at the first writes and a later one (index pages come in dozens); failing at the first.
                for (int n : {1, 2, 9}) {
                    if (!kill && n > 2) break;
                    if (!kill && n == 2 && target != "rename") break;
                    const std::string point = fmt::format("{}:{}", target, n);
                    std::vector<std::unique_ptr<TempDir>> dirs;
                    std::vector<std::map<std::string, std::string>> files;
                    std::vector<std::vector<std::string>> runs;
                    for (const auto& op : operations) {
                        dirs.push_back(std::make_unique<TempDir>());
                        prepare(dirs.back()->Path());
                        files.push_back(FolderFiles(dirs.back()->Path()));
                        runs.push_back(arguments(dirs.back()->Path(), op));
                    }
                    if (!kill) ::setenv("DBF_HELPER_FAIL_AT", point.c_str(), 1);
                    const auto results = kill ? RunHelpers(runs, point) : RunHelpers(runs);
                    ::unsetenv("DBF_HELPER_FAIL_AT");
                    bool stopped = false;
                    for (std::size_t i = 0; i < operations.size(); ++i) {
                        SCOPED_TRACE(fmt::format("{}: {}, {} at {}", d.Name, fmt::join(operations[i], " "),
                                                 kill ? "killed" : "failing", point));
                        const fs::path dir = dirs[i]->Path();
                        const auto rows = RowsAndWalks(d.Format, dir);
                        EXPECT_TRUE(rows == before[i] || rows == after[i]) << fmt::format("{}", fmt::join(rows, "\n"));
                        // The next writer removed the work files of a rewrite killed before its plan was whole.
                        EXPECT_EQ(dbftest::LeftWorkFiles(dir), "");
                        EXPECT_EQ(TableFiles(dir), std::vector<std::string>{"T.DBF"});
                        if (results[i].Status == 0) continue; // the point lies beyond the operation's writes
                        stopped = true;
                        EXPECT_EQ(results[i].Status, kill ? 9 : 1) << results[i].Output;
                        // A failed write leaves the files as they were; a pack fails in its memo half with
                        // its record half done, the values read as after.
                        if (!kill && target != "rename") {
                            if (rows == before[i]) {
                                EXPECT_EQ(FileDifferences(files[i], FolderFiles(dir)), "");
                            }
                            EXPECT_EQ(dbftest::LeftWorkFiles(dir), "");
                        }
                    }
                    // Every point is reached by some operation at its first write: a point that names no file
                    // of the rewrite would pass without killing anything.
                    if (n == 1) {
                        EXPECT_TRUE(stopped) << "no operation reached " << point;
                    }
                    if (!stopped) break;
                }
            }
        }
    }
}

// K processes each adding 1 to one record's number 100 times lost hundreds of the increments, every statement
// reporting success: SQLite read the record before the first change took the writer lock. The lock is taken
// before a writing statement reads.
TEST(DBFWriteSessionsProcesses, ReadModifyWriteInSeveralProcessesLosesNoUpdate)
{
    constexpr int Writers = 4, Rounds = 60;
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeKeyedTable(d.Format, dir.Path());
        std::vector<std::vector<std::string>> runs(Writers,
                                                   {dir.Path().string(), "T.DBF", "increment", std::to_string(Rounds)});
        for (const auto& r : RunHelpers(runs, {}, 120)) {
            EXPECT_EQ(r.Status, 0) << r.Output;
            EXPECT_EQ(r.Output, fmt::format("incremented {}\n", Rounds));
        }
        auto t = OpenTable(d.Format, dir.Path());
        t->SetRecNo(0);
        ASSERT_TRUE(t->ReadRecord());
        EXPECT_EQ(Text(*t, "QTY"), std::to_string(1 + Writers * Rounds));
        CheckedWalks(*t);
    }
}

namespace {

// The bytes of the files of one table (its name's stem) in a folder, journals and master files left out.
std::map<std::string, std::string> FilesOf(const fs::path& Dir, const std::string& Stem)
{
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : FolderFiles(Dir))
        if (name.rfind(Stem + ".", 0) == 0 && name.find("-mj") == std::string::npos) files[name] = bytes;
    return files;
}

// T of Visual FoxPro: ID CHAR(4) NOT NULL and Nullable columns N1, N2, ... CHAR(2) that may be null, rows
// R1..R4 with every third value NULL.
void MakeNullableTable(const fs::path& Dir, int Nullable)
{
    TTableMembers m;
    m.Columns.push_back(Column("ID", "CHAR", 4));
    m.Columns.back().NotNull = true;
    for (int i = 1; i <= Nullable; ++i) m.Columns.push_back(Column(fmt::format("N{}", i).c_str(), "CHAR", 2));
    auto t = TDBFDBase::CreateForFormat(dfVisualFoxPro, Dir, "T", dfVisualFoxPro);
    t->CreateTable(Dir, "T", m);
    for (int r = 1; r <= 4; ++r) {
        TVirtualValues row{Value(rtl::Variant(fmt::format("R{}", r)))};
        for (int i = 1; i <= Nullable; ++i)
            row.push_back((r + i) % 3 == 0 ? TVirtualValue() : Value(rtl::Variant(fmt::format("{}{}", r, i))));
        t->AppendRecord(row);
    }
}

} // namespace

// COMMIT of a transaction that changed two tables committed one table after the other: a process killed
// between them left one table committed and the other undone. A master file now names both journals until
// the commit point; killed anywhere, the next writers find both tables as before or both as after.
TEST(DBFWriteSessionsProcesses, TablesOfOneTransactionAreBothBeforeOrBothAfterWhereverTheCommitIsKilled)
{
    const std::vector<std::string> writes = {"update t set qty = qty + 100, notes = notes || ' more'",
                                             "insert into u (id, qty, notes) values ('N1', 1, 'new')"};
    for (bool direct : {false, true}) {
        std::vector<std::string> statements = {direct ? "!begin" : "begin"};
        statements.insert(statements.end(), writes.begin(), writes.end());
        statements.push_back(direct ? "!commit" : "commit");
        for (const auto& d : kDialects) {
            const auto prepare = [&](const fs::path& dir) {
                MakeKeyedTable(d.Format, dir, "T");
                MakeKeyedTable(d.Format, dir, "U");
            };
            std::vector<std::string> args{"", "T.DBF,U.DBF", "sql"};
            args.insert(args.end(), statements.begin(), statements.end());
            TempDir reference;
            prepare(reference.Path());
            const auto before = std::make_pair(FilesOf(reference.Path(), "T"), FilesOf(reference.Path(), "U"));
            args[0] = reference.Path().string();
            const auto done = RunHelpers({args});
            ASSERT_EQ(done[0].Status, 0) << done[0].Output;
            const auto after = std::make_pair(FilesOf(reference.Path(), "T"), FilesOf(reference.Path(), "U"));
            ASSERT_NE(before.first, after.first);
            ASSERT_NE(before.second, after.second);
            int kills = 0;
            for (const char* target : {"T.dbf-journal", "U.dbf-journal", "T.dbf-mj*", "unlink"}) {
                for (int n = 1; n < 60; ++n) {
                    const std::string point = fmt::format("{}:{}", target, n);
                    SCOPED_TRACE(fmt::format("{}, {}: killed at {}", direct ? "direct" : "SQL", d.Name, point));
                    TempDir dir;
                    prepare(dir.Path());
                    args[0] = dir.Path().string();
                    const auto results = RunHelpers({args}, point);
                    if (results[0].Status == 0) break; // beyond the transaction's last such step
                    ASSERT_EQ(results[0].Status, 9) << results[0].Output;
                    ++kills;
                    NextWriter(dir.Path(), "T.DBF");
                    NextWriter(dir.Path(), "U.DBF");
                    const auto state = std::make_pair(FilesOf(dir.Path(), "T"), FilesOf(dir.Path(), "U"));
                    EXPECT_TRUE(state == before || state == after) << "T "
                                                                   << (state.first == before.first  ? "before"
                                                                       : state.first == after.first ? "after"
                                                                                                    : "neither")
                                                                   << ", U "
                                                                   << (state.second == before.second  ? "before"
                                                                       : state.second == after.second ? "after"
                                                                                                      : "neither");
                    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 6) << "journals or master left";
                }
            }
            EXPECT_GT(kills, 10);
        }
    }
}

namespace {

// What python3-dbfread reads of the table of a stem (its file found ignoring case), one line a record.
std::vector<std::string> ReadByDbfread(const fs::path& Dir, const std::string& Stem)
{
    return dbftest::RunOracle(fmt::format("dbfread {} cp1252", dbf::ResolveNoCase(Dir / (Stem + ".DBF")).string()));
}

// The two tables' files and what dbfread reads of them.
struct TPairState {
    std::map<std::string, std::string> T, U;
    std::vector<std::string> TRows, URows;
    bool operator==(const TPairState&) const = default;
};

TPairState PairState(const fs::path& Dir)
{
    return {FilesOf(Dir, "T"), FilesOf(Dir, "U"), ReadByDbfread(Dir, "T"), ReadByDbfread(Dir, "U")};
}

} // namespace

// A COMMIT of two tables killed before its commit point ended half committed when the folder was named another way
// than by its absolute path (2 of 20 pinned kills at the master record's flush mixed): the leftover-master scan
// compared the connection's spelling of the master with the absolute path the journals stored, took the master
// for unused and removed it, and the other table's journal then read as committed. A journal and its master now
// name each other by name: with the folder spelled relative (as the dead writer did), through a link, or moved
// as a whole after the crash, the next writers find both tables before or both after, as dbfread reads them too.
TEST(DBFWriteSessionsProcesses, TablesOfOneTransactionAreBothBeforeOrBothAfterHoweverTheFolderIsSpelled)
{
    enum class Spelling { Relative, Link, Real, Moved };
    struct Case {
        const char* Name;
        Spelling Writer, Next; // how the killed writer and the next writers name the folder
    } cases[] = {
        {"relative, as the killed writer did", Spelling::Relative, Spelling::Relative},
        {"through a link, the killed writer by its path", Spelling::Real, Spelling::Link},
        {"by its path, the killed writer through a link", Spelling::Link, Spelling::Real},
        {"moved after the kill", Spelling::Real, Spelling::Moved},
    };
    const auto& d = kDialects[0];
    const auto prepare = [&](const fs::path& dir) {
        MakeKeyedTable(d.Format, dir, "T");
        MakeKeyedTable(d.Format, dir, "U");
    };
    std::vector<std::string> args{"",
                                  "T.DBF,U.DBF",
                                  "sql",
                                  "begin",
                                  "update t set qty = qty + 100, notes = notes || ' more'",
                                  "insert into u (id, qty, notes) values ('N1', 1, 'new')",
                                  "commit"};
    TempDir reference;
    prepare(reference.Path());
    const TPairState before = PairState(reference.Path());
    args[0] = reference.Path().string();
    ASSERT_EQ(RunHelpers({args})[0].Status, 0);
    const TPairState after = PairState(reference.Path());
    ASSERT_NE(before.TRows, after.TRows);
    ASSERT_NE(before.URows, after.URows);
    for (const auto& c : cases) {
        int kills = 0;
        for (const char* target : {"T.dbf-mj*", "T.dbf-journal", "U.dbf-journal", "unlink"}) {
            for (int n = 1; n < 60; ++n) {
                const std::string point = fmt::format("{}:{}", target, n);
                SCOPED_TRACE(fmt::format("{}: killed at {}", c.Name, point));
                TempDir top;
                const fs::path real = top.Path() / "data";
                fs::create_directory(real);
                fs::create_directory_symlink(real, top.Path() / "link");
                const auto folder = [&](Spelling spelling) -> fs::path {
                    switch (spelling) {
                    case Spelling::Relative: return fs::relative(real);
                    case Spelling::Link: return top.Path() / "link";
                    case Spelling::Moved: return top.Path() / "moved";
                    default: return real;
                    }
                };
                prepare(real);
                args[0] = folder(c.Writer).string();
                const auto results = RunHelpers({args}, point);
                if (results[0].Status == 0) break; // beyond the transaction's last such step
                ASSERT_EQ(results[0].Status, 9) << results[0].Output;
                ++kills;
                if (c.Next == Spelling::Moved) fs::rename(real, folder(Spelling::Moved));
                const fs::path dir = folder(c.Next);
                NextWriter(dir, "T.DBF");
                NextWriter(dir, "U.DBF");
                const TPairState state = PairState(dir);
                EXPECT_TRUE(state == before || state == after) << "T "
                                                               << (state.T == before.T  ? "before"
                                                                   : state.T == after.T ? "after"
                                                                                        : "neither")
                                                               << ", U "
                                                               << (state.U == before.U  ? "before"
                                                                   : state.U == after.U ? "after"
                                                                                        : "neither");
                EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 6) << "journals or master left";
            }
        }
        EXPECT_GT(kills, 10) << c.Name;
    }
}

// A commit that fails is reported the way it ended. A master whose first write fails is removed (no journal
// names it) and both tables stay as before; a flush of the folder that fails once the commit point is passed,
// the last one included, was not reported (SQLite drops what a table's commit returns) or invited a retry that
// made the change twice: the statement now fails saying that the changes are committed, and they are.
TEST(DBFWriteSessionsProcesses, ACommitThatFailsSaysWhetherItCommitted)
{
    const auto& d = kDialects[0];
    struct Case {
        const char* Name;
        std::vector<std::string> Statements;
        std::string Tables;
        std::string Fail; // DBF_HELPER_FAIL_AT; "after master": the folder flush after the master's removal,
                          // "last": the run's last folder flush
        bool Committed;
    } cases[] = {
        {"the first write of the master",
         {"@begin", "update t set qty = qty + 100", "insert into u (id, qty) values ('N1', 1)", "@commit"},
         "T.DBF,U.DBF",
         "T.dbf-mj*:1",
         false},
        {"the flush after the master's removal",
         {"@begin", "update t set qty = qty + 100", "insert into u (id, qty) values ('N1', 1)", "@commit"},
         "T.DBF,U.DBF",
         "after master",
         true},
        {"the last flush of a transaction of two tables",
         {"@begin", "update t set qty = qty + 100", "insert into u (id, qty) values ('N1', 1)", "@commit"},
         "T.DBF,U.DBF",
         "last",
         true},
        {"the last flush of a statement", {"@update t set qty = qty + 100 where id = 'K2'"}, "T.DBF", "last", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto prepare = [&](const fs::path& dir) {
            MakeKeyedTable(d.Format, dir, "T");
            MakeKeyedTable(d.Format, dir, "U");
        };
        std::vector<std::string> args{"", c.Tables, "sql"};
        args.insert(args.end(), c.Statements.begin(), c.Statements.end());
        TempDir traced;
        prepare(traced.Path());
        const TPairState before = PairState(traced.Path());
        // Which flush of the folder fails: counted on a traced run.
        std::string fail = c.Fail;
        {
            const fs::path trace = traced.Path().parent_path() / (traced.Path().filename().string() + ".trace");
            ::setenv("DBF_HELPER_TRACE", trace.c_str(), 1);
            args[0] = traced.Path().string();
            const auto done = RunHelpers({args});
            ::unsetenv("DBF_HELPER_TRACE");
            ASSERT_EQ(done[0].Status, 0) << done[0].Output;
            int flushes = 0, afterMaster = 0;
            std::istringstream in(ReadFile(trace));
            for (std::string call, name; in >> call >> name;) {
                if (call == "fsync" && name == traced.Path().filename().string()) ++flushes;
                if (call == "unlink" && name.find("-mj") != std::string::npos) afterMaster = flushes + 1;
            }
            fs::remove(trace);
            if (c.Fail == "last") fail = fmt::format("folder-fsync:{}", flushes);
            if (c.Fail == "after master") {
                ASSERT_GT(afterMaster, 0);
                fail = fmt::format("folder-fsync:{}", afterMaster);
            }
        }
        const TPairState after = PairState(traced.Path());
        ASSERT_NE(before, after);
        TempDir dir;
        prepare(dir.Path());
        args[0] = dir.Path().string();
        ::setenv("DBF_HELPER_FAIL_AT", fail.c_str(), 1);
        const auto results = RunHelpers({args});
        ::unsetenv("DBF_HELPER_FAIL_AT");
        EXPECT_EQ(results[0].Status, 1) << results[0].Output;
        EXPECT_EQ(results[0].Output.find("The changes are committed") != std::string::npos, c.Committed)
            << results[0].Output;
        // What the next writers find is what the message said.
        NextWriter(dir.Path(), "T.DBF");
        NextWriter(dir.Path(), "U.DBF");
        EXPECT_TRUE(PairState(dir.Path()) == (c.Committed ? after : before));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 6) << "journals or master left";
    }
}

// After a power cut the disk holds what was flushed. A change of a table file is made only once the journal
// records that cover it are flushed; the journal goes only once every changed file is flushed; the folder is
// flushed once the journal is gone. Checked on the order of the calls of a writer, traced below the engine.
TEST(DBFWriteSessionsProcesses, JournalReachesTheDiskBeforeTheChangesItCovers)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeKeyedTable(d.Format, dir.Path());
        const fs::path trace = dir.Path() / "trace";
        ::setenv("DBF_HELPER_TRACE", trace.c_str(), 1);
        const auto results = RunHelpers({{dir.Path().string(), "T.DBF", "sql",
                                          "update t set qty = qty + 1, notes = notes || ' changed' where id = 'K2'",
                                          "begin", "insert into t (id, qty, notes) values ('N1', 1, 'new')",
                                          "delete from t where id = 'K3'", "commit"}});
        ::unsetenv("DBF_HELPER_TRACE");
        ASSERT_EQ(results[0].Status, 0) << results[0].Output;
        const std::string journal = "T.dbf-journal", folder = dir.Path().filename().string();
        bool unflushedRecords = false, awaitingFolder = false;
        std::set<std::string> unflushed;
        int changes = 0, commits = 0;
        std::istringstream in(ReadFile(trace));
        for (std::string call, name; in >> call >> name;) {
            SCOPED_TRACE(call + " " + name);
            if (call == "pwrite") {
                EXPECT_FALSE(awaitingFolder) << "a write before the journal's removal was flushed";
            }
            if (name == journal) {
                if (call == "pwrite") unflushedRecords = true;
                if (call == "fdatasync" || call == "fsync") unflushedRecords = false;
                if (call == "unlink") {
                    EXPECT_TRUE(unflushed.empty())
                        << "changed files not flushed: " << fmt::format("{}", fmt::join(unflushed, " "));
                    awaitingFolder = true;
                    ++commits;
                }
            } else if (name.rfind("T.", 0) == 0) {
                if (call == "pwrite") {
                    EXPECT_FALSE(unflushedRecords) << "a change before the journal records covering it were flushed";
                    unflushed.insert(name);
                    ++changes;
                }
                if (call == "fsync" || call == "fdatasync") unflushed.erase(name);
            } else if (name == folder && call == "fsync")
                awaitingFolder = false;
        }
        EXPECT_FALSE(awaitingFolder);
        EXPECT_EQ(commits, 2);
        EXPECT_GT(changes, 4);
    }
}

// ALTER TABLE ... ADD c ... NULL on a Visual FoxPro table whose null flags had no room for c's bit once ran as
// two rewrites (the column, then wider flags): a process killed between them left a table in which c could
// not hold a NULL. Each column operation now fits the null flags within its own rewrite (adding, widening,
// narrowing them): killed or failing anywhere, the table reads as before or as after, and after, the flags
// hold exactly the bytes the fields' bits need.
TEST(DBFWriteSessionsProcesses, NullFlagsChangeWithTheirColumnInOneRewrite)
{
    struct TCase {
        int Nullable;                // columns N1.. that may be null
        std::vector<std::string> Op; // the helper's rewrite operation
        int FlagsAfter;              // bytes of null flags after
    };
    const std::vector<TCase> cases = {
        {0, {"add-column", "EXTRA", "CHAR", "4"}, 1}, // the flags come with the column
        {8, {"add-column", "EXTRA", "CHAR", "4"}, 2}, // the ninth bit widens them
        {8, {"alter-column", "ID", "CHAR", "6"}, 2},  // ID may now be null: its bit widens them
        {9, {"drop-column", "N1", "", ""}, 1},        // eight bits left: they narrow
        {1, {"drop-column", "N1", "", ""}, 0},        // no bit left: they go
    };
    const auto arguments = [&](const fs::path& dir, const std::vector<std::string>& op) {
        std::vector<std::string> args{dir.string(), "T.DBF", "rewrite", std::to_string(int(dfVisualFoxPro))};
        for (const auto& a : op)
            if (!a.empty()) args.push_back(a);
        return args;
    };
    std::vector<std::vector<std::string>> before, after;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} nullable: {}", c.Nullable, fmt::join(c.Op, " ")));
        TempDir reference;
        MakeNullableTable(reference.Path(), c.Nullable);
        before.push_back(RowsAndWalks(dfVisualFoxPro, reference.Path()));
        const auto done = RunHelpers({arguments(reference.Path(), c.Op)});
        ASSERT_EQ(done[0].Status, 0) << done[0].Output;
        after.push_back(RowsAndWalks(dfVisualFoxPro, reference.Path()));
        EXPECT_NE(before.back(), after.back());
        auto t = OpenTable(dfVisualFoxPro, reference.Path());
        const int flags = t->GetNullFlagsField();
        EXPECT_EQ(flags < 0 ? 0 : t->GetFieldLength(flags), c.FlagsAfter);
        EXPECT_EQ(t->GetNullFlagsSize(t->GetNullFlagBitCount()), c.FlagsAfter);
    }
    for (const std::string point : {"T.dbf~new:1", "T.dbf~new:2", "T.dbf-replace~new:1", "rename:1"})
        for (bool kill : {true, false}) {
            std::vector<std::unique_ptr<TempDir>> dirs;
            std::vector<std::map<std::string, std::string>> files;
            std::vector<std::vector<std::string>> runs;
            for (const auto& c : cases) {
                dirs.push_back(std::make_unique<TempDir>());
                MakeNullableTable(dirs.back()->Path(), c.Nullable);
                files.push_back(FolderFiles(dirs.back()->Path()));
                runs.push_back(arguments(dirs.back()->Path(), c.Op));
            }
            if (!kill) ::setenv("DBF_HELPER_FAIL_AT", point.c_str(), 1);
            const auto results = kill ? RunHelpers(runs, point) : RunHelpers(runs);
            ::unsetenv("DBF_HELPER_FAIL_AT");
            bool stopped = false;
            for (std::size_t i = 0; i < cases.size(); ++i) {
                SCOPED_TRACE(fmt::format("{}: {} at {}", fmt::join(cases[i].Op, " "), kill ? "killed" : "failing",
                                         point));
                const fs::path dir = dirs[i]->Path();
                const auto rows = RowsAndWalks(dfVisualFoxPro, dir);
                EXPECT_TRUE(rows == before[i] || rows == after[i]) << fmt::format("{}", fmt::join(rows, "\n"));
                EXPECT_EQ(dbftest::LeftWorkFiles(dir), "");
                EXPECT_EQ(TableFiles(dir), std::vector<std::string>{"T.DBF"});
                if (results[i].Status == 0) continue;
                stopped = true;
                EXPECT_EQ(results[i].Status, kill ? 9 : 1) << results[i].Output;
                if (!kill && !point.starts_with("rename")) {
                    EXPECT_EQ(FileDifferences(files[i], FolderFiles(dir)), "");
                    EXPECT_EQ(dbftest::LeftWorkFiles(dir), "");
                }
            }
            EXPECT_TRUE(stopped) << "no operation reached " << point;
        }
}

namespace {

// The calls of a helper run traced (DBF_HELPER_TRACE): "<call> <file name>" counted.
std::map<std::string, int> TracedCalls(const std::vector<std::string>& Args, const fs::path& Trace)
{
    ::setenv("DBF_HELPER_TRACE", Trace.c_str(), 1);
    const auto results = RunHelpers({Args});
    ::unsetenv("DBF_HELPER_TRACE");
    EXPECT_EQ(results[0].Status, 0) << results[0].Output;
    std::map<std::string, int> calls;
    std::istringstream in(ReadFile(Trace));
    for (std::string call, name; in >> call >> name;) ++calls[call + " " + name];
    fs::remove(Trace);
    return calls;
}

} // namespace

// A rewrite's first plan was renamed into place without a flush of its folder: a power cut early in the rewrite
// could keep a work file and lose the plan that names it, leaving the work file for nobody to remove. Every plan
// now reaches the disk, its bytes and then its name, before the work file it lists is written.
TEST(DBFWriteSessionsProcesses, EveryPlanIsOnTheDiskBeforeTheWorkFileItLists)
{
    for (const std::vector<std::string>& op :
         {std::vector<std::string>{"pack"}, std::vector<std::string>{"add-column", "EXTRA", "CHAR", "4"}}) {
        SCOPED_TRACE(op[0]);
        TempDir dir;
        MakeKeyedTable(kDialects[0].Format, dir.Path());
        std::vector<std::string> args{dir.Path().string(), "T.DBF", "rewrite",
                                      std::to_string(int(kDialects[0].Format))};
        args.insert(args.end(), op.begin(), op.end());
        const fs::path trace = dir.Path().parent_path() / (dir.Path().filename().string() + ".trace");
        ::setenv("DBF_HELPER_TRACE", trace.c_str(), 1);
        const auto results = RunHelpers({args});
        ::unsetenv("DBF_HELPER_TRACE");
        ASSERT_EQ(results[0].Status, 0) << results[0].Output;
        const std::string folder = dir.Path().filename().string();
        bool planFlushed = false, awaitingFolder = false;
        int plans = 0;
        std::istringstream in(ReadFile(trace));
        fs::remove(trace);
        for (std::string call, name; in >> call >> name;) {
            SCOPED_TRACE(call + " " + name);
            if (name == "T.dbf-replace~new") {
                if (call == "pwrite") planFlushed = false;
                if (call == "fsync" || call == "fdatasync") planFlushed = true;
            }
            if (call == "rename" && name == "T.dbf-replace") {
                EXPECT_TRUE(planFlushed) << "a plan renamed before its bytes were flushed";
                awaitingFolder = true;
                ++plans;
            }
            if (call == "fsync" && name == folder) awaitingFolder = false;
            if (call == "pwrite" && name.ends_with("~new") && name != "T.dbf-replace~new") {
                EXPECT_FALSE(awaitingFolder) << "a work file written before the plan listing it was on the disk";
            }
        }
        EXPECT_FALSE(awaitingFolder);
        EXPECT_GE(plans, 2);
    }
}

// An UPDATE of a tenth of the rows waited for the disk once a changed record: the journal was flushed before
// each write that first touched a range. A statement now keeps its writes until it ends, then flushes the
// before-images of all of them once and writes each run of adjacent bytes once: the records, and the header
// once rather than once a row.
TEST(DBFWriteSessionsProcesses, AStatementFlushesItsJournalOnceAndWritesEachRecordOnce)
{
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeKeyedTable(d.Format, dir.Path());
        const std::string index = d.Format == dfFoxPro2 ? "T.cdx" : "T.mdx";
        std::string rows;
        for (int i = 0; i < 40; ++i) rows += fmt::format("{}('A{}', {}, 'appended {}')", i ? ", " : "", i, i, i);
        struct Case {
            std::string Statement;
            int TableWrites; // pwrite calls on the table file
        } cases[] = {
            // The three changed records lie apart but close: one write from the first to the last, the records
            // between them as they are (an update leaves the header as it is).
            {"update t set qty = qty + 1 where id in ('K1', 'K3', 'K5')", 1},
            // Forty appended records in one write, then the header that counts them.
            {"insert into t (id, qty, notes) values " + rows, 2},
            // Every record: one run.
            {"update t set qty = qty + 1", 1},
        };
        const fs::path trace = dir.Path().parent_path() / (dir.Path().filename().string() + ".trace");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Statement);
            auto calls = TracedCalls({dir.Path().string(), "T.DBF", "sql", c.Statement}, trace);
            EXPECT_EQ(calls["fdatasync T.dbf-journal"], 1);
            EXPECT_EQ(calls["pwrite T.dbf"], c.TableWrites);
        }
    }
}

// A transaction of one-row INSERTs paid eight calls on the table file a row: its savepoint read the header
// and the end-of-file byte again, and the record and the header each went under a range lock. Then the
// savepoint took them from what the statement before published, and each statement of a table transaction
// still published its record and header (two writes, one locked). Now a statement's end publishes nothing
// inside a transaction, of the connection or of SQL: the rows wait in memory for the commit, and a row costs
// no call on the table file.
TEST(DBFWriteSessionsProcesses, AOneRowInsertOfATransactionReadsNothingAndLocksOnlyItsHeader)
{
    const auto calls = [](TDBFFormat Format, const std::string& Begin, const std::string& Commit, int Rows) {
        TempDir dir;
        MakeKeyedTable(Format, dir.Path());
        std::vector<std::string> args{dir.Path().string(), "T.DBF", "sql", Begin};
        for (int i = 0; i < Rows; ++i) args.push_back(fmt::format("insert into t (id, qty) values ('A{}', {})", i, i));
        args.push_back(Commit);
        auto traced = TracedCalls(args, dir.Path().parent_path() / (dir.Path().filename().string() + ".trace"));
        auto rows = OpenTable(Format, dir.Path());
        EXPECT_EQ(rows->GetRecordCount(), 5 + Rows);
        return traced;
    };
    struct Case {
        const char* Begin;
        const char* Commit;
        double Writes; // a row, on the table file
        double Locks;
    } cases[] = {
        // The connection's table transaction: each statement ends on its own, publishing nothing.
        {"!begin", "!commit", 0, 0},
        // SQL's BEGIN: SQLite ends no one-row statement.
        {"begin", "commit", 0, 0},
    };
    for (const auto& d : kDialects)
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", d.Name, c.Begin));
            // The difference of 10 and 30 rows: what 20 rows cost, the session's start and end taken out.
            auto few = calls(d.Format, c.Begin, c.Commit, 10), many = calls(d.Format, c.Begin, c.Commit, 30);
            const auto perRow = [&](const std::string& call) { return (many[call] - few[call]) / 20.0; };
            EXPECT_EQ(perRow("pread T.dbf"), 0);
            EXPECT_EQ(perRow("pwrite T.dbf"), c.Writes);
            EXPECT_EQ(perRow("lock T.dbf"), c.Locks);
        }
}

// A statement changing many records publishes them under one lock of their span (and reads their images
// under one): the range locks on the table file do not grow with the records changed.
TEST(DBFWriteSessionsProcesses, AnUpdateOfManyRecordsLocksTheirSpanOnce)
{
    const auto locks = [](TDBFFormat Format, int Rows) {
        TempDir dir;
        MakeKeyedTable(Format, dir.Path());
        std::vector<std::string> args{dir.Path().string(), "T.DBF", "sql", "begin"};
        for (int i = 0; i < Rows; ++i) args.push_back(fmt::format("insert into t (id, qty) values ('A{}', {})", i, i));
        // Every other record: runs apart from each other.
        args.insert(args.end(), {"commit", "update t set qty = qty + 1 where qty % 2 = 0"});
        auto traced = TracedCalls(args, dir.Path().parent_path() / (dir.Path().filename().string() + ".trace"));
        auto rows = OpenTable(Format, dir.Path());
        EXPECT_EQ(rows->GetRecordCount(), 5 + Rows);
        return traced["lock T.dbf"];
    };
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        EXPECT_EQ(locks(d.Format, 30), locks(d.Format, 10));
    }
}

// A statement failing on its third row inside a transaction published every write the transaction had kept,
// then wrote the old bytes back. Now it drops what it kept: the transaction writes the files exactly as often
// as the same transaction without that statement, all at its commit, and leaves the same bytes.
TEST(DBFWriteSessionsProcesses, AStatementFailingInATransactionWritesNothing)
{
    const auto run = [](TDBFFormat Format, const fs::path& Dir, const std::vector<std::string>& Statements) {
        MakeKeyedTable(Format, Dir);
        std::vector<std::string> args{Dir.string(), "T.DBF", "sql"};
        args.insert(args.end(), Statements.begin(), Statements.end());
        return TracedCalls(args, Dir.parent_path() / (Dir.filename().string() + ".trace"));
    };
    const std::string failing = "?insert into t (id, qty, notes) values ('F1', 1, 'first'), ('F2', 2, 'second'), "
                                "('K3', 3, 'a key taken')";
    for (const auto& d : kDialects)
        for (auto [begin, commit] : {std::pair{"begin", "commit"}, {"!begin", "!commit"}}) {
            SCOPED_TRACE(fmt::format("{}, {}", d.Name, begin));
            const std::vector<std::string> before{begin, "insert into t (id, qty, notes) values ('N1', 10, 'one')",
                                                  "update t set qty = qty + 1, notes = notes || ' more' "
                                                  "where id in ('K2', 'K4')"};
            const std::vector<std::string> after{
                "insert into t (id, qty, notes) values ('N2', 20, 'two'), ('N3', 30, 'three')", commit};
            auto with = before, without = before;
            with.push_back(failing);
            with.insert(with.end(), after.begin(), after.end());
            without.insert(without.end(), after.begin(), after.end());
            TempDir failed, reference;
            auto calls = run(d.Format, failed.Path(), with), expected = run(d.Format, reference.Path(), without);
            const bool fox = d.Format == dfFoxPro2;
            for (const std::string call : {"pwrite T.dbf", "lock T.dbf", fox ? "pwrite T.cdx" : "pwrite T.mdx",
                                           fox ? "pwrite T.fpt" : "pwrite T.dbt", "fdatasync T.dbf-journal"})
                EXPECT_EQ(calls[call], expected[call]) << call;
            EXPECT_EQ(FileDifferences(FolderFiles(reference.Path()), FolderFiles(failed.Path())), "");
            auto t = OpenTable(d.Format, failed.Path());
            EXPECT_EQ(t->GetRecordCount(), 8);
            EXPECT_EQ(CheckedWalks(*t).size(), 8u);
        }
}

// A statement's writes reach the files only after the journal holding their before-images is on the disk,
// memo and index files first, the table's header last. Killed at any write of that publish (of a statement
// of its own, or of a transaction's statements together at its commit), the next writer puts every file
// back as it was.
TEST(DBFWriteSessionsProcesses, WriterKilledAtAnyWriteOfAPublishLeavesTheFilesAsBefore)
{
    std::string rows;
    for (int i = 0; i < 40; ++i) rows += fmt::format("{}('A{}', {}, 'appended {}')", i ? ", " : "", i, i, i);
    const std::vector<std::vector<std::string>> runs = {
        {"insert into t (id, qty, notes) values " + rows},
        {"begin", "insert into t (id, qty, notes) values ('N1', 1, 'one')",
         "update t set qty = qty + 1, notes = notes || ' more' where id in ('K2', 'K4')",
         "insert into t (id, qty, notes) values " + rows, "delete from t where id = 'K3'", "commit"},
        {"!begin", "insert into t (id, qty, notes) values ('N1', 1, 'one')",
         "?insert into t (id, qty, notes) values ('F1', 1, 'first'), ('F2', 2, 'second'), ('K3', 3, 'taken')",
         "update t set qty = qty + 1, notes = notes || ' more' where id in ('K2', 'K4')", "!commit"},
    };
    for (const auto& d : kDialects) {
        const bool fox = d.Format == dfFoxPro2;
        for (const auto& statements : runs) {
            for (const std::string file : {fox ? "T.fpt" : "T.dbt", fox ? "T.cdx" : "T.mdx", "T.dbf"}) {
                for (int at = 1;; ++at) {
                    SCOPED_TRACE(fmt::format("{}: {} statements, killed at write {} of {}", d.Name, statements.size(),
                                             at, file));
                    TempDir dir;
                    MakeKeyedTable(d.Format, dir.Path());
                    const auto files = FolderFiles(dir.Path());
                    const auto walks = [&] {
                        auto t = OpenTable(d.Format, dir.Path());
                        return CheckedWalks(*t);
                    }();
                    std::vector<std::string> args{dir.Path().string(), "T.DBF", "sql"};
                    args.insert(args.end(), statements.begin(), statements.end());
                    const auto results = RunHelpers({args}, fmt::format("{}:{}", file, at));
                    if (results[0].Status == 0) {
                        EXPECT_GT(at, 1) << "no write of " << file;
                        break; // beyond the last write of the file
                    }
                    ASSERT_EQ(results[0].Status, 9) << results[0].Output;
                    NextWriter(dir.Path());
                    auto t = OpenTable(d.Format, dir.Path());
                    EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
                    EXPECT_EQ(CheckedWalks(*t), walks);
                }
            }
        }
    }
}

// The writes a statement keeps are bounded: one larger than that publishes what it has so far (a journal
// flush more) and goes on, and a kill at its last write still takes the whole statement back.
TEST(DBFWriteSessionsProcesses, AStatementLargerThanItsMemoryIsUndoneWholeByAKill)
{
    // A hundred rows with a memo of 100,000 bytes each: about 10 MB.
    const std::string statement =
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100) "
        "insert into t (id, qty, notes) select 'S' || i, i, replace(hex(zeroblob(50000)), '0', 'x') from n";
    for (const auto& d : kDialects) {
        SCOPED_TRACE(d.Name);
        TempDir dir;
        MakeKeyedTable(d.Format, dir.Path());
        const auto files = FolderFiles(dir.Path());
        const std::vector<std::string> args{dir.Path().string(), "T.DBF", "sql", statement};
        {
            TempDir traced;
            MakeKeyedTable(d.Format, traced.Path());
            std::vector<std::string> tracedArgs = args;
            tracedArgs[0] = traced.Path().string();
            auto calls = TracedCalls(tracedArgs,
                                     traced.Path().parent_path() / (traced.Path().filename().string() + ".trace"));
            // Published at least twice, each time the new memo blocks and then the memo header, the new records
            // and then the table's header (one publish writes each once). The blocks and records lie beyond the
            // files' old ends: the later publishes need no journal flush.
            EXPECT_GE(calls[fmt::format("pwrite T.{}", d.Format == dfFoxPro2 ? "fpt" : "dbt")], 4);
            EXPECT_GE(calls["pwrite T.dbf"], 4);
            EXPECT_EQ(calls["fdatasync T.dbf-journal"], 1);
            auto t = OpenTable(d.Format, traced.Path());
            EXPECT_EQ(t->GetRecordCount(), 105);
            // The last write of the table file: its header, counting the last rows.
            const auto results = RunHelpers({args}, fmt::format("T.dbf:{}", calls["pwrite T.dbf"]));
            ASSERT_EQ(results[0].Status, 9) << results[0].Output;
        }
        NextWriter(dir.Path());
        EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
        auto t = OpenTable(d.Format, dir.Path());
        EXPECT_EQ(t->GetRecordCount(), 5);
    }
}
