// A writer or reader of one DBF table in a process of its own, for the tests of write sessions across
// processes. It drives SQL through the engine's table data source on a virtual connection, as the
// provider does.
//
//   dbf_session_helper <folder> <table file> sql <statement>...
//       Runs the statements in order on one connection; "!begin", "!commit" and "!rollback" begin and end
//       a table transaction of the data; a statement written "?<statement>" must fail (on a duplicate key)
//       and the run goes on, else it stops with exit status 3; one written "@<statement>" runs through a
//       command of the connection, as the provider runs it. Prints "done".
//   dbf_session_helper <folder> <table file> append <prefix> <count>
//       Appends rows ID = <prefix><n>, QTY = n, NOTES = "<prefix><n> notes", one INSERT each; every fifth
//       row is then updated (QTY + 1000, NOTES + " changed"). Prints "appended <count>".
//   dbf_session_helper <folder> <table file> pairs-writer <milliseconds>
//       Rewrites A and B of every row to one new value per round, one UPDATE per round, until the time is
//       up. Prints "rounds <n>".
//   dbf_session_helper <folder> <table file> increment <count>
//       Runs "update t set qty = qty + 1 where id = 'K1'" count times, each statement on its own, as
//       processes doing read-modify-write collide. Prints "incremented <count>".
//   dbf_session_helper <folder> <table file> pairs-reader <milliseconds>
//       Scans the table until the time is up, counting rows whose A and B differ or are blank, and the scans
//       that saw part of a writer's round (rows beyond the first 2,000 not a multiple of 100). Prints
//       "torn <n> rows <m> scans <k> partial <p>".
//   dbf_session_helper <folder> <table file> pairs-appender <milliseconds>
//       Copies the rows with ID below 300 behind the others, ID + 10000 a round, A and B as they are, one
//       INSERT ... SELECT per round, until the time is up or 90 rounds are done. Prints "rounds <n>".
//   dbf_session_helper <folder> <table file> pairs-row-appender <milliseconds>
//       Appends 100 rows a round, one INSERT each, A equal to B, in a table transaction that every third
//       round rolls back, until the time is up or 90 rounds are done. Prints "rounds <n>".
//   dbf_session_helper <folder> <table file> memo-writer <prefix> <milliseconds>
//       Until the time is up, one table transaction per round: inserts rows ID = <prefix><round>a and b, updates
//       the NOTES of row K<round mod 5 + 1>, each NOTES starting with its row's ID and a blank, of a length that
//       varies from round to round; two rounds in three are rolled back. Prints "rounds <n> committed <m>".
//   dbf_session_helper <folder> <table file> memo-reader <milliseconds>
//       Until the time is up, reads ID and NOTES of every row, two statements in three filtering on NOTES
//       (IndexOnReading = ikLocal), counting the rows whose NOTES does not start with their ID and a blank, and
//       the statements that failed. Prints "statements <s> rows <n> wrong <w> errors <e>", then the first wrong row and
//       the first error.
//
//   dbf_session_helper <folder> <table file> rewrite <format number> <operation> [<column> [<type> <length>]]
//       Opens the table object of the format exclusively and runs one whole-table rewrite on it: pack,
//       pack-dbf, pack-memo, zap, reindex, add-column <name> <type> <length> [<tag>], drop-column <name>,
//       alter-column <name> <type> <length> [<unique tag>]. Prints "rewritten".
//
// The table file may be several, joined by commas: the first is table t, the second u ("!begin" and
// "!commit" then span both, the commit in two phases as a connection's transaction runs it).
//
// With DBF_HELPER_KILL_AT=<file name>:<n> in the environment the process ends at once (exit status 9),
// before its n-th write to the file of that name, as a killed process would: the write is not made and
// nothing is cleaned up; a file name ending in "*" stands for every name it begins; the file name "rename"
// counts renames of files instead, "unlink" removals. With DBF_HELPER_TRACE=<file> every write, read, range
// lock, flush, rename and removal is appended to that file as a line "<call> <file name>", in order. With
// DBF_HELPER_FAIL_AT=<file name>:<n> the n-th write to that file fails instead (a full disk) and the process
// goes on; the file name "folder-fsync" makes the n-th flush of a folder fail. The writes are caught here, below the
// engine, by defining pwrite and rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbfprovider/DBFEngineTestSupport.h"

namespace {

struct TKillPoint {
    std::string File;
    long At = 0;
    long Seen = 0;
};

TKillPoint ReadPoint(const char* Variable)
{
    TKillPoint p;
    const char* setting = std::getenv(Variable);
    if (!setting) return p;
    const std::string text = setting;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return p;
    p.File = text.substr(0, colon);
    p.At = std::atol(text.c_str() + colon + 1);
    return p;
}

TKillPoint& KillPoint()
{
    static TKillPoint point = ReadPoint("DBF_HELPER_KILL_AT");
    return point;
}

TKillPoint& FailPoint()
{
    static TKillPoint point = ReadPoint("DBF_HELPER_FAIL_AT");
    return point;
}

// The name of the file open under fd; empty when it cannot be told.
std::string NameOf(int fd)
{
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = 0;
    const char* name = std::strrchr(target, '/');
    return name ? name + 1 : target;
}

std::string BaseName(const char* path)
{
    const char* name = std::strrchr(path, '/');
    return name ? name + 1 : path;
}

bool Matches(const TKillPoint& point, const std::string& name)
{
    if (!point.File.empty() && point.File.back() == '*')
        return name.compare(0, point.File.size() - 1, point.File, 0, point.File.size() - 1) == 0;
    return point.File == name;
}

// Whether this write to fd is the chosen one of point.
bool Reached(TKillPoint& point, int fd)
{
    if (point.At <= 0) return false;
    if (!Matches(point, NameOf(fd))) return false;
    return ++point.Seen == point.At;
}

void Trace(const char* call, const std::string& name)
{
    static const char* file = std::getenv("DBF_HELPER_TRACE");
    if (!file) return;
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = std::string(call) + " " + name + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// A removal counted as "unlink" by the kill and fail points; true for one to fail.
bool MaybeDieRemoving(const char* path)
{
    for (TKillPoint* point : {&KillPoint(), &FailPoint()})
        if (point->File == "unlink" && ++point->Seen == point->At) {
            if (point == &KillPoint()) ::_exit(9);
            errno = EIO;
            return true;
        }
    return false;
}

// Removes path, tracing a removal that happened.
int Remove(const char* path, int flags)
{
    const int rc = int(::syscall(SYS_unlinkat, AT_FDCWD, path, flags));
    if (rc == 0) Trace("unlink", BaseName(path));
    return rc;
}

// Whether a write to fd is to die or fail: dies at once, or returns true for a write to fail.
bool MaybeDie(int fd)
{
    if (Reached(KillPoint(), fd)) ::_exit(9);
    if (Reached(FailPoint(), fd)) {
        errno = ENOSPC;
        return true;
    }
    Trace("pwrite", NameOf(fd));
    return false;
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    if (MaybeDie(fd)) return -1;
    return ::syscall(SYS_pwrite64, fd, buffer, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset)
{
    if (MaybeDie(fd)) return -1;
    return ::syscall(SYS_pwrite64, fd, buffer, count, offset);
}

// Reads and range locks are traced only (never killed at): "pread <file>", "lock <file>" for a range lock
// taken or released.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    Trace("pread", NameOf(fd));
    return ::syscall(SYS_pread64, fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    Trace("pread", NameOf(fd));
    return ::syscall(SYS_pread64, fd, buffer, count, offset);
}

extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        const auto* lock = static_cast<const struct flock*>(argument);
        // The writer lock's byte lies far beyond any table byte: only range locks are traced.
        if (lock->l_start < (off_t(1) << 61)) Trace("lock", NameOf(fd));
    }
    return int(::syscall(SYS_fcntl, fd, cmd, argument));
}

extern "C" int fsync(int fd)
{
    // The file name "folder-fsync" of the fail point counts the flushes of folders.
    struct stat st;
    if (FailPoint().File == "folder-fsync" && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        ++FailPoint().Seen == FailPoint().At) {
        errno = EIO;
        return -1;
    }
    Trace("fsync", NameOf(fd));
    return int(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
    Trace("fdatasync", NameOf(fd));
    return int(::syscall(SYS_fdatasync, fd));
}

extern "C" int unlink(const char* path)
{
    if (MaybeDieRemoving(path)) return -1;
    return Remove(path, 0);
}

// The C library's remove (what std::filesystem::remove calls) reaches the kernel without going through
// unlink.
extern "C" int remove(const char* path)
{
    if (MaybeDieRemoving(path)) return -1;
    const int rc = Remove(path, 0);
    if (rc == 0 || errno != EISDIR) return rc;
    return Remove(path, AT_REMOVEDIR);
}

extern "C" int rename(const char* from, const char* to)
{
    for (TKillPoint* point : {&KillPoint(), &FailPoint()})
        if (point->File == "rename" && ++point->Seen == point->At) {
            if (point == &KillPoint()) ::_exit(9);
            errno = EIO;
            return -1;
        }
    Trace("rename", BaseName(to));
    return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

// One whole-table rewrite on the table object of a format, opened exclusively.
static int Rewrite(const std::string& folder, const std::string& file, int argc, char** argv)
{
    if (argc < 6) return 2;
    const auto format = TDBFFormat(std::atoi(argv[4]));
    const std::string operation = argv[5];
    auto table = TDBFDBase::CreateForFormat(format, folder, file, format);
    dbf::TDBFOptions options = table->Options();
    options.ConnectMode = cmExclusive;
    table->SetOptions(options);
    table->Open();
    table->OpenFile(false, false);
    TTableMembers members;
    if (argc > 6) {
        TColumnInfo column;
        column.Name = argv[6];
        if (argc > 8) {
            column.DataType = argv[7];
            column.Length = std::atoi(argv[8]);
        }
        members.Columns.push_back(column);
    }
    // A tag named argv[9] on the added or altered column: unique on an altered one, plain on an added one
    // (whose records all get the same blank key, which a unique tag refuses on a table of several records).
    if (argc > 9) {
        TConstraintInfo tag;
        tag.Kind = operation == "alter-column" ? ckUnique : ckIndex;
        tag.Name = argv[9];
        tag.Columns.push_back({operation == "alter-column" ? table->FindField(argv[6]) : table->GetFieldCount(),
                               false});
        members.Constraints.push_back(tag);
    }
    if (operation == "pack")
        table->Pack(true, true);
    else if (operation == "pack-dbf")
        table->Pack(false, true);
    else if (operation == "pack-memo")
        table->Pack(true, false);
    else if (operation == "zap")
        table->Zap();
    else if (operation == "reindex")
        table->Reindex();
    else if (operation == "add-column")
        table->AddColumn(members);
    else if (operation == "drop-column")
        table->DropColumn(members);
    else if (operation == "alter-column")
        table->AlterColumn(members);
    else
        return 2;
    std::printf("rewritten\n");
    return 0;
}

namespace {

using dbfenginetest::Connection;
using Clock = std::chrono::steady_clock;

int Run(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <folder> <table file> <command> [arguments]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1], file = argv[2], command = argv[3];
    if (command == "rewrite") return Rewrite(folder, file, argc, argv);
    Connection db;
    // The memo reader hands its WHERE terms to the table.
    const TDBFIndexKind reading = command == "memo-reader" ? ikLocal : ikNative;
    std::vector<TDBFData*> tables;
    for (std::size_t at = 0; at <= file.size();) {
        const std::size_t comma = std::min(file.find(',', at), file.size());
        auto owned = dbfenginetest::MakeData(folder, file.substr(at, comma - at), reading);
        tables.push_back(owned.get());
        db.Add(tables.size() == 1 ? "t" : "u", std::move(owned));
        at = comma + 1;
    }
    TDBFData* data = tables.front();

    if (command == "sql") {
        for (int i = 4; i < argc; ++i) {
            const std::string statement = argv[i];
            if (statement == "!begin") {
                for (TDBFData* data : tables) data->BeginTableTransaction();
            } else if (statement == "!commit") {
                for (TDBFData* data : tables) data->PrepareTableCommit();
                for (TDBFData* data : tables) data->CommitTableTransaction();
            } else if (statement == "!rollback") {
                for (TDBFData* data : tables) data->RollbackTableTransaction();
            } else if (statement[0] == '@') {
                // Through a command of the connection, as the provider runs statements.
                db.C.ExecSQL(statement.substr(1));
            } else if (statement[0] == '?') {
                const std::string error = db.Error(statement.substr(1));
                if (error.find("duplicate") == std::string::npos) {
                    std::printf("did not fail on a duplicate key: %s (%s)\n", statement.c_str(), error.c_str());
                    return 3;
                }
            } else
                db.Rows(statement);
        }
        std::printf("done\n");
    } else if (command == "increment" && argc == 5) {
        const int count = std::atoi(argv[4]);
        for (int n = 0; n < count; ++n) db.Rows("update t set qty = qty + 1 where id = 'K1'");
        std::printf("incremented %d\n", count);
    } else if (command == "append" && argc == 6) {
        const std::string prefix = argv[4];
        const int count = std::atoi(argv[5]);
        for (int n = 0; n < count; ++n) {
            db.Rows(fmt::format("insert into t (id, qty, notes) values ('{0}{1}', {1}, '{0}{1} notes')", prefix, n));
            if (n % 5 == 4)
                db.Rows(fmt::format("update t set qty = qty + 1000, notes = notes || ' changed' where id = '{}{}'",
                                    prefix, n - 2));
        }
        std::printf("appended %d\n", count);
    } else if ((command == "pairs-writer" || command == "pairs-reader" || command == "pairs-appender" ||
                command == "pairs-row-appender") &&
               argc == 5) {
        const auto end = Clock::now() + std::chrono::milliseconds(std::atol(argv[4]));
        long rounds = 0, torn = 0, rows = 0, partial = 0;
        while (Clock::now() < end) {
            if (command == "pairs-writer") {
                const std::string value(30, char('a' + rounds % 26));
                db.Rows(fmt::format("update t set a = '{0}{1}', b = '{0}{1}'", value.substr(0, 22), rounds));
            } else if (command == "pairs-appender") {
                if (rounds == 90) break;
                db.Rows(fmt::format("insert into t (id, a, b) select id + {}, a, b from t where id < 300",
                                    (rounds + 1) * 10000));
            } else if (command == "pairs-row-appender") {
                if (rounds == 90) break;
                // Every third round is rolled back: its rows never reach a reader.
                data->BeginTableTransaction();
                for (int i = 0; i < 100; ++i) {
                    const std::string value(30, char('a' + (rounds + i) % 26));
                    db.Rows(fmt::format("insert into t (id, a, b) values ({0}, '{1}', '{1}')", (rounds + 1) * 10000 + i,
                                        value));
                }
                if (rounds % 3 == 2)
                    data->RollbackTableTransaction();
                else {
                    data->PrepareTableCommit();
                    data->CommitTableTransaction();
                }
            } else {
                // A record counted before it was written reads blank (or fails the statement).
                const auto counts = db.Rows(
                    "select count(*), sum(a <> b or length(trim(a, ' ' || char(0))) = 0) from t");
                const long count = std::atol(dbfenginetest::FieldOf(counts.at(0), 0).c_str());
                rows += count;
                torn += std::atol(dbfenginetest::FieldOf(counts.at(0), 1).c_str());
                // Every writer's round adds a multiple of 100 rows, all at its commit.
                if ((count - 2000) % 100 != 0) ++partial;
            }
            ++rounds;
        }
        if (command != "pairs-reader")
            std::printf("rounds %ld\n", rounds);
        else
            std::printf("torn %ld rows %ld scans %ld partial %ld\n", torn, rows, rounds, partial);
    } else if (command == "memo-writer" && argc == 6) {
        const std::string prefix = argv[4];
        const auto end = Clock::now() + std::chrono::milliseconds(std::atol(argv[5]));
        long rounds = 0, committed = 0;
        for (; Clock::now() < end; ++rounds) {
            // Lengths that make the memos of one round take other blocks than those of the round before.
            const std::string filler(std::size_t(40 + (rounds % 7) * 190), char('a' + rounds % 26));
            const std::string id = fmt::format("{}{}", prefix, rounds);
            data->BeginTableTransaction();
            db.Rows(fmt::format(
                "insert into t (id, qty, notes) values ('{0}a', 1, '{0}a {1}'), ('{0}b', 2, '{0}b {1}')", id, filler));
            db.Rows(fmt::format("update t set notes = id || ' by {} {}' where id = 'K{}'", id, filler, rounds % 5 + 1));
            if (rounds % 3 == 2) {
                data->CommitTableTransaction();
                ++committed;
            } else
                data->RollbackTableTransaction();
        }
        std::printf("rounds %ld committed %ld\n", rounds, committed);
    } else if (command == "memo-reader" && argc == 5) {
        const auto end = Clock::now() + std::chrono::milliseconds(std::atol(argv[4]));
        long statements = 0, rows = 0, wrong = 0, errors = 0;
        std::string firstWrong, firstError;
        while (Clock::now() < end) {
            // A plain scan, one whose WHERE SQLite tests itself, one whose terms the table tests (a memo among
            // them) through a local index.
            static const char* const statement[] = {"select id, notes from t",
                                                    "select id, notes from t where notes like '% by %' or qty > 0",
                                                    "select id, notes from t where notes <> 'x' and qty >= 0"};
            const char* sql = statement[statements % 3];
            ++statements;
            try {
                for (const auto& row : db.Rows(sql)) {
                    ++rows;
                    const std::string id = dbfenginetest::FieldOf(row, 0);
                    if (dbfenginetest::FieldOf(row, 1).rfind(id + " ", 0) == 0) continue;
                    if (++wrong == 1) firstWrong = row.substr(0, 120);
                }
            } catch (const std::exception& e) {
                if (++errors == 1) firstError = e.what();
            }
        }
        std::printf("statements %ld rows %ld wrong %ld errors %ld\n%s\n%s\n", statements, rows, wrong, errors,
                    firstWrong.c_str(), firstError.c_str());
    } else {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
