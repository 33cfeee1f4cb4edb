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
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
        while (::waitpid(children[i].Pid, &status, 0) < 0 && errno == EINTR) {
        }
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
void MakeKeyedTable(TDBFFormat Format, const fs::path& Dir, const char* Notes = "notes of {}")
{
    TTableMembers m;
    m.Columns = {Column("ID", "CHAR", 10), Column("QTY", "NUMERIC", 8), Column("NOTES", "MEMO")};
    TConstraintInfo pk;
    pk.Kind = ckPrimaryKey;
    pk.Name = "ID";
    pk.Columns.push_back({0, false});
    m.Constraints.push_back(pk);
    auto t = TDBFDBase::CreateForFormat(Format, Dir, "T", Format);
    t->CreateTable(Dir, "T", m);
    for (int i = 1; i <= 5; ++i) {
        const std::string id = fmt::format("K{}", i);
        TVirtualValues row{Value(rtl::Variant(id)), Value(rtl::Variant(std::int64_t(i))),
                           Value(rtl::Variant(fmt::format(fmt::runtime(Notes), id)))};
        t->AppendRecord(row);
    }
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
    for (t.First(); !t.Eof() && t.ReadRecord(); t.Next())
        live.insert(t.GetRecNo() + 1);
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
        EXPECT_FALSE(fs::exists(dir.Path() / "T.DBF-journal"));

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

// Eight readers and a writer keeping two columns equal: some scans read a record whose columns differed, a
// record read while it was being written. Readers now read under a shared range lock, the writer writes a
// record whole under an exclusive one.
TEST(DBFWriteSessionsProcesses, ReadersNeverSeeARecordHalfWritten)
{
    TempDir dir;
    {
        TTableMembers m;
        m.Columns = {Column("ID", "NUMERIC", 6), Column("A", "CHAR", 30), Column("B", "CHAR", 30)};
        auto t = TDBFDBase::CreateForFormat(dfdBaseIII, dir.Path(), "T", dfdBaseIII);
        t->CreateTable(dir.Path(), "T", m);
        for (int i = 0; i < 2000; ++i) {
            TVirtualValues row{Value(rtl::Variant(std::int64_t(i))), Value(rtl::Variant(std::string("start"))),
                               Value(rtl::Variant(std::string("start")))};
            t->AppendRecord(row);
        }
    }
    constexpr int Readers = 4;
    std::vector<std::vector<std::string>> runs{{dir.Path().string(), "T.DBF", "pairs-writer", "1500"}};
    for (int r = 0; r < Readers; ++r) runs.push_back({dir.Path().string(), "T.DBF", "pairs-reader", "1500"});
    const auto results = RunHelpers(runs);
    ASSERT_EQ(results[0].Status, 0) << results[0].Output;
    long rounds = 0;
    ASSERT_EQ(std::sscanf(results[0].Output.c_str(), "rounds %ld", &rounds), 1) << results[0].Output;
    EXPECT_GT(rounds, 0);
    for (int r = 1; r <= Readers; ++r) {
        EXPECT_EQ(results[std::size_t(r)].Status, 0) << results[std::size_t(r)].Output;
        long torn = -1, rows = 0, scans = 0;
        ASSERT_EQ(std::sscanf(results[std::size_t(r)].Output.c_str(), "torn %ld rows %ld scans %ld", &torn, &rows, &scans), 3)
            << results[std::size_t(r)].Output;
        EXPECT_EQ(torn, 0) << "of " << rows << " rows in " << scans << " scans";
        EXPECT_EQ(rows, scans * 2000);
        EXPECT_GT(scans, 0);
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
        MakeKeyedTable(d.Format, dir.Path(), "{} first notes");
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
            ASSERT_EQ(std::sscanf(r.Output.c_str(), "statements %ld rows %ld wrong %ld errors %ld", &s, &n, &wrong, &errors), 4)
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
        EXPECT_FALSE(fs::exists(dir.Path() / "T.DBF-journal"));
    }
}

// A transaction never committed stayed in the table when its process was killed (the undo journal lived only
// in memory), and a killed append left a key pointing past the record count. The next opener now finds the
// dead writer's journal and puts every file back before it reads anything.
TEST(DBFWriteSessionsProcesses, WriterKilledAtAnyWriteLeavesTheFilesAsBeforeItsChange)
{
    struct Case {
        const char* Name;
        std::vector<std::string> Statements;
        const char* KillAt;
    } cases[] = {
        {"inside a table transaction",
         {"!begin", "insert into t (id, qty, notes) values ('N1', 10, 'new')",
          "update t set id = 'K9', notes = 'moved' where id = 'K2'", "delete from t where id = 'K3'",
          "insert into t (id, qty, notes) values ('K2', 22, 'the key again')", "!commit"},
         "T.DBF:5"},
        {"between the keys and the record of an append",
         {"insert into t (id, qty, notes) values ('N1', 10, 'new')"},
         "T.DBF:1"},
        {"inside a statement of several rows",
         {"insert into t (id, qty, notes) values ('N1', 10, 'one'), ('N2', 20, 'two'), ('N3', 30, 'three')"},
         "T.DBF:4"},
        {"inside an SQL transaction, in an index write",
         {"begin", "update t set id = 'A' || id, notes = notes || ' and more'", "insert into t (id) values ('N1')",
          "commit"},
         "T.{}:3"},
        {"while a journal record is written",
         {"insert into t (id, qty, notes) values ('N1', 10, 'one'), ('N2', 20, 'two')"},
         "T.DBF-journal:5"},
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
            const std::string killAt = fmt::format(fmt::runtime(c.KillAt), d.Format == dfFoxPro2 ? "CDX" : "MDX");
            const auto results = RunHelpers({args}, killAt);
            ASSERT_EQ(results[0].Status, 9) << "not killed at " << killAt << ": " << results[0].Output;
            EXPECT_TRUE(fs::exists(dir.Path() / "T.DBF-journal"));
            EXPECT_NE(FileDifferences(files, FolderFiles(dir.Path())), "");

            auto t = OpenTable(d.Format, dir.Path());
            EXPECT_FALSE(fs::exists(dir.Path() / "T.DBF-journal"));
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
// plan the next opener finishes: killed at any write or rename, the table reads as before or as after
// and its tags walk consistent with its records; a write or rename that fails leaves the files as they
// were (or, once the plan is whole, as after).
TEST(DBFWriteSessionsProcesses, RewriteKilledOrFailingAnywhereLeavesTheTableAsBeforeOrAfter)
{
    // Pack writes a table, a memo and an index file; a column added with a tag adds it to the index file; the
    // dropped columns take the memo file and the tag with them; the altered column takes its texts out of the memo file and moves the bytes of every record.
    const std::vector<std::vector<std::string>> operations = {
        {"pack"}, {"add-column", "EXTRA", "CHAR", "4"}, {"add-column", "CODE", "CHAR", "6", "BYCODE"},
        {"drop-column", "NOTES"}, {"drop-column", "ID"},
        {"alter-column", "NOTES", "CHAR", "5"}};
    // In Visual FoxPro the columns are nullable: dropping ID moves the null bits of the others.
    const Dialect dialects[] = {kDialects[0], kDialects[1], {"Visual FoxPro", dfVisualFoxPro}};
    for (const auto& d : dialects) {
        const bool fox = d.Format == dfFoxPro2 || d.Format == dfVisualFoxPro;
        const std::string memo = fox ? "FPT" : "DBT";
        const std::string index = fox ? "CDX" : "MDX";
        const std::vector<std::string> targets = {"T.DBF~new", "T." + memo + "~new", "T." + index + "~new",
                                                  "T.DBF-replace", "rename"};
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
                    if (!stopped) break;
                }
            }
        }
    }
}
