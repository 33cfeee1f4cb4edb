// The write road side by side: native SQLite, the engine on dBase IV tables (MDX tags) and on FoxPro 2 tables
// (CDX tags), python3-dbf and Free Pascal's TDbf, on the same rows (latex-shaped: id, name, code, quantity).
// The works, each on the table the works before it left:
//   insert        N rows into a new table, one at a time in one transaction (SQLite and the engine: a prepared
//                 statement with parameters per row; python3-dbf: append per row, the table open once;
//                 TDbf: Append/Post per row, the table open exclusive; neither peer has transactions)
//   index         CREATE INDEX on the names (TDbf: AddIndex, an MDX tag; python3-dbf writes no index file)
//   insertselect  INSERT ... SELECT of every row into a second table (SQLite and the engine only)
//   tagged        N/5 rows into a new table with a unique tag on the numeric ID (TDbf: MDX; not python3-dbf)
//   update        every tenth row's quantity (python3-dbf and TDbf: a walk of every record, every tenth edited)
//   deletepack    every tenth row deleted, then PACK (SQLite: VACUUM)
//   first         20 autocommit INSERTs of one row on a new connection (SQLite and the engine only): the first
//                 (the table's first write there: the engine opens its files for writing and checks its tags)
//                 timed, against the median of the 19 after it
// Every work of every way is a process of its own started by exec (this program runs its own ways in a
// child mode), timed twice: "work alone" by the way's own clock around the work, "start-up counted" by this
// program's clock from fork to the child's exit (exec, libraries or interpreter, reading the rows, opening the
// table, the work and its row count). This program's own ways also report the processor time of the work alone
// (user and system, getrusage around it), printed beside the medians: what of the work's time went into
// instructions, what into the kernel, and what was waiting (the flushes). Each work's rows are checked in every round
// (the table's rows after it; update: the rows it changed): a difference, or a way that fails, aborts the bench with
// exit status 3. The ways are interleaved (A B C .. A B C ..), medians of the rounds, every process on the processor
// the bench started on (--no-pin runs unpinned); the load average is printed. With --existing only CREATE INDEX is
// timed, on a table written beforehand (a dBase III-style file, as another program leaves it; SQLite: a database filled
// untimed), and the peak memory is printed. With --repeating only the repeating-key phase runs: a table of M rows with
// a tag on GRUPO, a column of three values (SQLite: an index on it), gets 10,000 rows more in one transaction (its
// first write, a statement that changes no row, untimed); timed, wall clock and processor time, at M = 10,000 and
// M = rows, the cost a row is to stay the same (no walk along the equal keys). Written beforehand as for --existing. A
// missing peer (python3-dbf, or the TDbf program not built) fails the run unless --no-peers is given. Usage:
// bench_dbfprovider_write_road [rows] [rounds] [folder] [--no-pin] [--existing] [--repeating] [--no-peers]
//        (default 20000 rows, 5 rounds, a folder under /tmp)
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/ChildProcess.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Latex-shaped rows: a name of a few words (many names repeat), a code, a quantity.
struct TRow {
    std::int32_t Id;
    std::string Name;
    std::string Code;
    double Qty;
};

std::vector<TRow> MakeRows(int Count)
{
    static const char* const words[] = {"LATEX",  "ACRILICO", "BRANCO",   "GELO",     "PEROLA",
                                        "AZUL",   "VERDE",    "MARFIM",   "FOSCO",    "SEMI",
                                        "BRILHO", "PREMIUM",  "STANDARD", "EXTERIOR", "INTERIOR"};
    std::vector<TRow> rows;
    rows.reserve(std::size_t(Count));
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; };
    for (int i = 0; i < Count; ++i) {
        std::string name = fmt::format("{} {} {} {:04d}", words[next() % 15], words[next() % 15], words[next() % 15],
                                       next() % 5000);
        name.resize(std::min<std::size_t>(name.size(), 30)); // the NAME field's width: every way stores the same
        rows.push_back({i + 1, name, fmt::format("C{:06d}", next() % 1000000), double(next() % 100000) / 1000});
    }
    return rows;
}

double Seconds(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

const char* const InsertRow = "insert into {} (id, name, code, qty) values ({}, {}, {}, {})";
const char* const Columns = "(ID NUMERIC(9), NAME CHAR(30), CODE CHAR(10), QTY NUMERIC(10,3))";

// The autocommit INSERTs of the first work.
constexpr int FirstWrites = 20;

// The rows each work leaves: the table's rows after it, for update the rows it changed.
long Expected(const std::string& Work, long N)
{
    if (Work == "tagged") return N / 5;
    if (Work == "update") return N / 10;
    if (Work == "deletepack") return N - (N + 9) / 10;
    if (Work == "first") return N - (N + 9) / 10 + FirstWrites;
    return N;
}

// What a child reports: its rows, the seconds of the work alone, the peak memory the work added (MB, -1: none),
// and the processor seconds of the work alone, in the process (user) and in the kernel for it (system); -1 when
// the way does not report them (the peers).
struct TResult {
    long Rows = -1;
    double Seconds = 0;
    long PeakMB = -1;
    double UserSeconds = -1, SystemSeconds = -1;
    double Later = -1; // first: the median seconds of the writes after the first; -1 for the other works
};

// The processor time of a work: getrusage of the process before and after it, the difference kept in Result.
class TProcessorClock {
public:
    TProcessorClock() { getrusage(RUSAGE_SELF, &FStart); }
    void Stop(TResult& Result) const
    {
        struct rusage now {};
        getrusage(RUSAGE_SELF, &now);
        Result.UserSeconds = Between(FStart.ru_utime, now.ru_utime);
        Result.SystemSeconds = Between(FStart.ru_stime, now.ru_stime);
    }

private:
    static double Between(const timeval& From, const timeval& To)
    {
        return double(To.tv_sec - From.tv_sec) + double(To.tv_usec - From.tv_usec) / 1e6;
    }
    struct rusage FStart {};
};

// The first work: Write(i) FirstWrites times; the first write's seconds and processor time go into Result, the
// median seconds of the others are returned.
template <class TWrite>
double FirstWritesLater(TWrite&& Write, TResult& Result, const TProcessorClock& Processor)
{
    std::vector<double> later;
    for (int i = 0; i < FirstWrites; ++i) {
        const auto start = Clock::now();
        Write(i);
        const double seconds = Seconds(start);
        if (i > 0) {
            later.push_back(seconds);
            continue;
        }
        Result.Seconds = seconds;
        Processor.Stop(Result);
    }
    std::sort(later.begin(), later.end());
    return later[later.size() / 2];
}

// The peak resident memory since the last reset, in MB; Reset starts a new peak.
long PeakMB(bool Reset)
{
    if (Reset) {
        std::ofstream("/proc/self/clear_refs") << "5";
        return 0;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

// Native SQLite, one work on native.db of the folder.
TResult NativeWork(const fs::path& Dir, const std::string& Work, const std::vector<TRow>& Rows)
{
    sqlite3* db = nullptr;
    Check(sqlite3_open((Dir / "native.db").c_str(), &db), db, "open");
    auto exec = [db](const std::string& sql) {
        Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
    };
    auto count = [db](const char* table) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, fmt::format("select count(*) from {}", table).c_str(), -1, &st, nullptr);
        sqlite3_step(st);
        const long rows = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return rows;
    };
    auto insert = [&](const char* table, std::size_t n) {
        exec("begin");
        sqlite3_stmt* st = nullptr;
        Check(sqlite3_prepare_v2(db, fmt::format(fmt::runtime(InsertRow), table, "?", "?", "?", "?").c_str(), -1, &st,
                                 nullptr),
              db, "prepare");
        for (std::size_t i = 0; i < n; ++i) {
            const TRow& r = Rows[i];
            sqlite3_bind_int(st, 1, r.Id);
            sqlite3_bind_text(st, 2, r.Name.c_str(), int(r.Name.size()), SQLITE_STATIC);
            sqlite3_bind_text(st, 3, r.Code.c_str(), int(r.Code.size()), SQLITE_STATIC);
            sqlite3_bind_double(st, 4, r.Qty);
            Check(sqlite3_step(st), db, "insert");
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec("commit");
    };
    const char* table = Work == "insertselect" ? "t2" : Work == "tagged" ? "t3" : "t";
    if (Work == "insert" || Work == "insertselect" || Work == "tagged")
        exec(fmt::format("create table {} {}", table, Columns));
    if (Work == "tagged") exec("create unique index t3id on t3 (id)");
    TResult result;
    const TProcessorClock processor;
    const auto start = Clock::now();
    if (Work == "insert")
        insert("t", Rows.size());
    else if (Work == "index")
        exec("create index tn on t (name)");
    else if (Work == "insertselect")
        exec("insert into t2 select * from t");
    else if (Work == "tagged")
        insert("t3", Rows.size() / 5);
    else if (Work == "update")
        exec("update t set qty = qty + 1 where id % 10 = 0");
    else if (Work == "deletepack") {
        exec("delete from t where id % 10 = 1");
        exec("vacuum");
    } else if (Work == "first")
        result.Later = FirstWritesLater(
            [&](int i) {
                exec(fmt::format(fmt::runtime(InsertRow), "t", Rows.size() + std::size_t(i) + 1, "'FIRST'", "'F'", 1));
            },
            result, processor);
    else
        throw std::runtime_error("unknown work " + Work);
    if (Work != "first") {
        result.Seconds = Seconds(start);
        processor.Stop(result);
    }
    result.Rows = Work == "update" ? sqlite3_changes(db) : count(table);
    sqlite3_close(db);
    return result;
}

std::int64_t Exec(TDAConnection& c, const std::string& sql)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText(sql);
    q.Execute();
    return q.RowsAffected();
}

long Count(TDAConnection& c, const std::string& Table)
{
    TDAQuery count;
    count.SetConnection(&c);
    count.SQL().SetText(fmt::format("select count(*) from {}", Table));
    count.Open();
    return count.FieldByName("count(*)").AsInteger();
}

// The parameters :id, :name, :code and :qty of an insert statement, from one row.
void BindRow(TDAQuery& q, const TRow& r)
{
    q.ParamByName("id").SetAsInteger(r.Id);
    q.ParamByName("name").SetAsString(r.Name);
    q.ParamByName("code").SetAsString(r.Code);
    q.ParamByName("qty").SetAsFloat(r.Qty);
}

// The engine, one work on the tables of Format in the folder: the same statements through the provider.
TResult EngineWork(const fs::path& Dir, const char* Format, const std::string& Work, const std::vector<TRow>& Rows)
{
    RegisterDBFProvider();
    TDAConnection c;
    c.SetConnectionString(fmt::format("Provider Name=DBF;Database={};Direct=True;DBFFormat={}", Dir.string(), Format));
    c.Connect();
    auto insert = [&](const char* table, std::size_t n) {
        TDATransaction t;
        t.SetDefaultConnection(&c);
        t.StartTransaction();
        TDAQuery q;
        q.SetConnection(&c);
        q.SetTransaction(&t);
        q.SQL().SetText(fmt::format(fmt::runtime(InsertRow), table, ":id", ":name", ":code", ":qty"));
        q.Prepare();
        for (std::size_t i = 0; i < n; ++i) {
            const TRow& r = Rows[i];
            BindRow(q, r);
            q.Execute();
        }
        t.Commit();
    };
    const char* table = Work == "insertselect" ? "t2" : Work == "tagged" ? "t3" : "t";
    if (Work == "insert" || Work == "insertselect" || Work == "tagged")
        Exec(c, fmt::format("CREATE TABLE {} {}", table, Columns));
    if (Work == "tagged") Exec(c, "CREATE UNIQUE INDEX t3id ON t3 (ID)");
    TResult result;
    PeakMB(true);
    const long before = PeakMB(false);
    const TProcessorClock processor;
    const auto start = Clock::now();
    std::int64_t changed = 0;
    if (Work == "insert")
        insert("t", Rows.size());
    else if (Work == "index")
        Exec(c, "CREATE INDEX tn ON t (NAME)");
    else if (Work == "insertselect")
        Exec(c, "insert into t2 select * from t");
    else if (Work == "tagged")
        insert("t3", Rows.size() / 5);
    else if (Work == "update")
        changed = Exec(c, "update t set qty = qty + 1 where id % 10 = 0");
    else if (Work == "deletepack") {
        Exec(c, "delete from t where id % 10 = 1");
        Exec(c, "PACK t");
    } else if (Work == "first")
        result.Later = FirstWritesLater(
            [&](int i) {
                Exec(c,
                     fmt::format(fmt::runtime(InsertRow), "t", Rows.size() + std::size_t(i) + 1, "'FIRST'", "'F'", 1));
            },
            result, processor);
    else
        throw std::runtime_error("unknown work " + Work);
    if (Work != "first") {
        result.Seconds = Seconds(start);
        processor.Stop(result);
    }
    if (Work == "index") result.PeakMB = PeakMB(false) - before;
    // After CREATE INDEX the rows are counted through the new tag.
    result.Rows = Work == "update" ? long(changed) : Count(c, Work == "index" ? "t where NAME >= ''" : table);
    return result;
}

// The repeating-key phase's group of a row: three values, in turn.
const char* GrupoOf(std::int32_t Id)
{
    static const char* const groups[] = {"TINTAS", "VERNIZES", "SOLVENTES"};
    return groups[Id % 3];
}

// A dBase III-style table file of Rows with the fields of CREATE TABLE above (and GRUPO CHAR(10) after them
// with Grupo), as another program leaves it.
void WriteTableFile(const fs::path& File, const std::vector<TRow>& Rows, bool Grupo = false)
{
    struct TField {
        const char* Name;
        char Type;
        int Length, Decimals;
    } fields[] = {
        {"ID", 'N', 9, 0}, {"NAME", 'C', 30, 0}, {"CODE", 'C', 10, 0}, {"QTY", 'N', 10, 3}, {"GRUPO", 'C', 10, 0}};
    const int count = Grupo ? 5 : 4;
    const int headerLength = 32 + 32 * count + 1, recordLength = 1 + 9 + 30 + 10 + 10 + (Grupo ? 10 : 0);
    std::string bytes(std::size_t(headerLength), '\0');
    bytes[0] = 0x03;
    bytes[1] = 126, bytes[2] = 12, bytes[3] = 15;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = char((Rows.size() >> (8 * i)) & 0xFF);
    bytes[8] = char(headerLength & 0xFF), bytes[9] = char(headerLength >> 8);
    bytes[10] = char(recordLength & 0xFF), bytes[11] = char(recordLength >> 8);
    for (int f = 0; f < count; ++f) {
        char* d = bytes.data() + 32 + 32 * f;
        std::memcpy(d, fields[f].Name, std::strlen(fields[f].Name));
        d[11] = fields[f].Type;
        d[16] = char(fields[f].Length);
        d[17] = char(fields[f].Decimals);
    }
    bytes[std::size_t(headerLength) - 1] = 0x0D;
    bytes.reserve(bytes.size() + Rows.size() * std::size_t(recordLength) + 1);
    for (const TRow& r : Rows) {
        bytes += fmt::format(" {:>9}{:<30}{:<10}{:>10.3f}", r.Id, r.Name.substr(0, 30), r.Code.substr(0, 10), r.Qty);
        if (Grupo) bytes += fmt::format("{:<10}", GrupoOf(r.Id));
    }
    bytes += '\x1A';
    std::ofstream(File, std::ios::binary) << bytes;
}

// Rows inserted by the repeating-key phase into a table of M rows.
constexpr int RepeatInserts = 10000;

// The repeating-key phase, one way: the table of Held rows written beforehand (T.DBF; SQLite: filled here,
// untimed), its GRUPO tag made, searched once and written by a statement that changes no row, untimed, then
// RepeatInserts rows more inserted in one transaction, timed.
TResult RepeatWork(const fs::path& Dir, const std::string& Way, int Held)
{
    const std::vector<TRow> rows = MakeRows(Held + RepeatInserts);
    const char* const insertRow = "insert into t (id, name, code, qty, grupo) values ({}, {}, {}, {}, {})";
    TResult result;
    if (Way == "native") {
        sqlite3* db = nullptr;
        Check(sqlite3_open((Dir / "native.db").c_str(), &db), db, "open");
        auto exec = [db](const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); };
        sqlite3_stmt* st = nullptr;
        auto insert = [&](int From, int To) {
            exec("begin");
            for (int i = From; i < To; ++i) {
                const TRow& r = rows[std::size_t(i)];
                sqlite3_bind_int(st, 1, r.Id);
                sqlite3_bind_text(st, 2, r.Name.c_str(), int(r.Name.size()), SQLITE_STATIC);
                sqlite3_bind_text(st, 3, r.Code.c_str(), int(r.Code.size()), SQLITE_STATIC);
                sqlite3_bind_double(st, 4, r.Qty);
                sqlite3_bind_text(st, 5, GrupoOf(r.Id), -1, SQLITE_STATIC);
                Check(sqlite3_step(st), db, "insert");
                sqlite3_reset(st);
            }
            exec("commit");
        };
        exec("create table t (ID NUMERIC(9), NAME CHAR(30), CODE CHAR(10), QTY NUMERIC(10,3), GRUPO CHAR(10))");
        Check(sqlite3_prepare_v2(db, fmt::format(fmt::runtime(insertRow), "?", "?", "?", "?", "?").c_str(), -1, &st,
                                 nullptr),
              db, "prepare");
        insert(0, Held);
        exec("create index tg on t (grupo)");
        exec("select count(*) from t where grupo = 'TINTAS'");
        const TProcessorClock processor;
        const auto start = Clock::now();
        insert(Held, Held + RepeatInserts);
        result.Seconds = Seconds(start);
        processor.Stop(result);
        sqlite3_finalize(st);
        sqlite3_prepare_v2(db, "select count(*) from t where grupo >= ''", -1, &st, nullptr);
        sqlite3_step(st);
        result.Rows = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return result;
    }
    RegisterDBFProvider();
    TDAConnection c;
    c.SetConnectionString(fmt::format("Provider Name=DBF;Database={};Direct=True;DBFFormat={}", Dir.string(),
                                      Way == "mdx" ? "dfdBaseIV" : "dfFoxPro2"));
    c.Connect();
    Exec(c, "CREATE INDEX tg ON T (GRUPO)");
    Count(c, "t where GRUPO = 'TINTAS'");
    // The transaction's first write, a statement that changes no row, untimed: what a table's first write
    // costs (opening its files for writing, checking its tags) is not the upkeep of the tag a row. It runs
    // inside the timed transaction, which would open the files again after a write outside it.
    TDATransaction t;
    t.SetDefaultConnection(&c);
    t.StartTransaction();
    {
        TDAQuery first;
        first.SetConnection(&c);
        first.SetTransaction(&t);
        first.SQL().SetText("UPDATE T SET GRUPO = GRUPO WHERE ID < 0");
        first.Execute();
    }
    const TProcessorClock processor;
    const auto start = Clock::now();
    TDAQuery q;
    q.SetConnection(&c);
    q.SetTransaction(&t);
    q.SQL().SetText(fmt::format(fmt::runtime(insertRow), ":id", ":name", ":code", ":qty", ":grupo"));
    q.Prepare();
    for (int i = Held; i < Held + RepeatInserts; ++i) {
        const TRow& r = rows[std::size_t(i)];
        BindRow(q, r);
        q.ParamByName("grupo").SetAsString(GrupoOf(r.Id));
        q.Execute();
    }
    t.Commit();
    result.Seconds = Seconds(start);
    processor.Stop(result);
    // Counted through the tag.
    result.Rows = Count(c, "t where GRUPO >= ''");
    return result;
}

// The rows for the peers, "ID|NAME|CODE|QTY" a line.
void WriteRowsFile(const fs::path& File, const std::vector<TRow>& Rows)
{
    std::string text;
    for (const TRow& r : Rows) text += fmt::format("{}|{}|{}|{:.3f}\n", r.Id, r.Name, r.Code, r.Qty);
    std::ofstream(File, std::ios::binary) << text;
}

// python3-dbf's works (insert, update, deletepack) on a dBase III table t.dbf: argv WORK DIR ROWS COUNT.
const char* const PythonDbfScript = R"(import sys, time
import dbf
work, folder, rows_file, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
path = folder + '/t.dbf'
if work == 'insert':
    rows = []
    with open(rows_file) as f:
        for line in f:
            i, name, code, qty = line.rstrip('\n').split('|')
            rows.append((int(i), name, code, float(qty)))
            if len(rows) == count:
                break
    table = dbf.Table(path, 'ID N(9,0); NAME C(30); CODE C(10); QTY N(10,3)', dbf_type='db3')
    table.open(dbf.READ_WRITE)
    start = time.perf_counter()
    for row in rows:
        table.append(row)
    table.close()
    seconds = time.perf_counter() - start
    table.open(dbf.READ_ONLY)
    result = len(table)
else:
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    start = time.perf_counter()
    result = 0
    if work == 'update':
        for record in table:
            if record.id % 10 == 0:
                with record:
                    record.qty = record.qty + 1
                result += 1
    elif work == 'deletepack':
        for record in table:
            if record.id % 10 == 1:
                dbf.delete(record)
        table.pack()
    else:
        sys.exit('unknown work ' + work)
    table.close()
    seconds = time.perf_counter() - start
    if work != 'update':
        table.open(dbf.READ_ONLY)
        result = len(table)
table.close()
print('@rows', result, seconds)
)";

// The TDbf program beside this file, built with the bench when Free Pascal was found.
const char* TDbfProgram()
{
#ifdef TDBF_WRITE_ROAD
    return TDBF_WRITE_ROAD;
#else
    return "";
#endif
}

// One run of a way's work: the child's report, the parent's seconds from fork to exit and the child's peak.
struct TRun {
    TResult Child;
    double Seconds = 0;
    long PeakKiB = 0;
    bool Ok = false;
    std::string Command;
};

// Runs a command line in a child process; its standard output is read for the last "@rows R S [P [U Y]]" line.
TRun Spawn(const std::vector<std::string>& Args)
{
    TRun run;
    for (const auto& a : Args) run.Command += (run.Command.empty() ? "" : " ") + a.substr(0, a.find('\n'));
    std::string out;
    const bench::TChildRun child = bench::RunChild(Args, [&](const char* Bytes, std::size_t Count) {
        out.append(Bytes, Count);
    });
    run.Seconds = child.Seconds;
    run.PeakKiB = child.PeakKiB;
    const std::size_t at = out.rfind("@rows ");
    if (at != std::string::npos)
        std::sscanf(out.c_str() + at + 6, "%ld %lf %ld %lf %lf %lf", &run.Child.Rows, &run.Child.Seconds,
                    &run.Child.PeakMB, &run.Child.UserSeconds, &run.Child.SystemSeconds, &run.Child.Later);
    run.Ok = child.Succeeded && at != std::string::npos;
    return run;
}

[[noreturn]] void Abort(const std::string& Why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "\n*** %s: no figure is valid ***\n", Why.c_str());
    std::exit(3);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Load()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A way of the bench: how to start one of its works, and which works it does.
struct TWay {
    const char* Name;
    std::function<std::vector<std::string>(const std::string& Work)> Command;
    std::vector<std::string> Works;
    fs::path Dir;
    std::map<std::string, std::vector<TRun>> Runs; // by work, one a round
};

// Peers missing: the reason, empty when those the run needs are there (--existing: TDbf alone).
std::string MissingPeers(bool Existing)
{
    std::string why;
    if (!Existing && std::system("/usr/bin/python3 -c 'import dbf' 2>/dev/null") != 0)
        why += "python3-dbf is missing (/usr/bin/python3 cannot import dbf: apt-get install python3-dbf); ";
    if (!*TDbfProgram())
        why += "the TDbf program was not built (Free Pascal was not found when the build was configured: "
               "scripts/install-deps.sh installs fpc and fp-units-db); ";
    else if (access(TDbfProgram(), X_OK) != 0)
        why += fmt::format("the TDbf program {} was not built; ", TDbfProgram());
    return why;
}

// The repeating-key phase: M = 10,000 and M = Rows, the ways interleaved, each round on tables written anew.
int RepeatingPhase(int Rows, int Rounds, const fs::path& Dir, bool Pin)
{
    const int cpu = Pin ? bench::PinToOneProcessor() : -1;
    std::printf("repeating keys: %d rows inserted into a table of M rows with a tag on GRUPO (three values), one "
                "transaction; %d interleaved rounds, medians; %s; load average %s\n",
                RepeatInserts, Rounds,
                cpu >= 0 ? fmt::format("every process on processor {}", cpu).c_str() : "not pinned", Load().c_str());
    const std::string self = fs::canonical("/proc/self/exe").string();
    const char* const ways[] = {"native", "mdx", "cdx"};
    const char* const names[] = {"native SQLite", "ours, MDX", "ours, CDX"};
    std::vector<int> helds = {10000};
    if (Rows != 10000) helds.push_back(Rows);
    std::map<std::pair<int, int>, std::vector<double>> seconds, processor; // by (M, way); processor: user + system
    for (int r = 0; r < Rounds; ++r)
        for (const int held : helds)
            for (int w = 0; w < 3; ++w) {
                const fs::path d = Dir / ways[w];
                fs::remove_all(d);
                fs::create_directories(d);
                if (w > 0) WriteTableFile(d / "T.DBF", MakeRows(held), true);
                const TRun run = Spawn({self, "--child", ways[w], "repeat", d.string(), std::to_string(held)});
                if (!run.Ok) Abort(fmt::format("{} failed at M = {} ({})", names[w], held, run.Command));
                if (run.Child.Rows != held + RepeatInserts)
                    Abort(fmt::format("{}: M = {} left {} rows, {} expected", names[w], held, run.Child.Rows,
                                      held + RepeatInserts));
                seconds[{held, w}].push_back(run.Child.Seconds);
                processor[{held, w}].push_back(run.Child.UserSeconds + run.Child.SystemSeconds);
            }
    std::printf("\n%-12s", "M");
    for (const char* name : names) std::printf(" %30s", name);
    std::printf("\n");
    for (const int held : helds) {
        std::printf("%-12d", held);
        const double base = Median(seconds[{held, 0}]);
        for (int w = 0; w < 3; ++w) {
            const double m = Median(seconds[{held, w}]);
            std::printf("  %7.3f s %6.1f us/row (%5.1fx)", m, m / RepeatInserts * 1e6, m / base);
        }
        std::printf("\n");
    }
    if (helds.size() == 2) {
        std::printf("%-12s", "M=rows/10k");
        for (int w = 0; w < 3; ++w)
            std::printf(" %29.2fx", Median(seconds[{helds[1], w}]) / Median(seconds[{helds[0], w}]));
        std::printf("\n");
    }
    // What of the time went into instructions and the kernel (the rest waited: the commit's flushes).
    std::printf("\nprocessor time (user + system), medians\n");
    for (const int held : helds) {
        std::printf("%-12d", held);
        const double base = Median(processor[{held, 0}]);
        for (int w = 0; w < 3; ++w) {
            const double m = Median(processor[{held, w}]);
            std::printf("  %7.3f s %6.1f us/row (%5.1fx)", m, m / RepeatInserts * 1e6, base > 0 ? m / base : 0.0);
        }
        std::printf("\n");
    }
    if (helds.size() == 2) {
        std::printf("%-12s", "M=rows/10k");
        for (int w = 0; w < 3; ++w)
            std::printf(" %29.2fx", Median(processor[{helds[1], w}]) / Median(processor[{helds[0], w}]));
        std::printf("\n");
    }
    std::printf("\nevery way's rows counted through the tag after every round; load average %s\n", Load().c_str());
    fs::remove_all(Dir);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The child mode: one work of one of this program's ways; prints its rows, seconds and added peak.
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
        const std::string way = argv[2], work = argv[3];
        const fs::path dir = argv[4];
        try {
            if (work == "repeat") {
                const TResult r = RepeatWork(dir, way, std::atoi(argv[5]));
                std::printf("@rows %ld %.6f -1 %.6f %.6f\n", r.Rows, r.Seconds, r.UserSeconds, r.SystemSeconds);
                return 0;
            }
            const std::vector<TRow> rows = MakeRows(std::atoi(argv[5]));
            const TResult r = way == "native" ? NativeWork(dir, work, rows)
                                              : EngineWork(dir, way == "mdx" ? "dfdBaseIV" : "dfFoxPro2", work, rows);
            std::printf("@rows %ld %.6f %ld %.6f %.6f %.6f\n", r.Rows, r.Seconds, r.PeakMB, r.UserSeconds,
                        r.SystemSeconds, r.Later);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
            return 1;
        }
        return 0;
    }

    int rows = 20000, rounds = 5;
    fs::path dir = fs::temp_directory_path() / "bench_dbf_write_road";
    bool pin = true, existing = false, peers = true, repeating = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-pin") == 0)
            pin = false;
        else if (std::strcmp(argv[i], "--existing") == 0)
            existing = true;
        else if (std::strcmp(argv[i], "--repeating") == 0)
            repeating = true;
        else if (std::strcmp(argv[i], "--no-peers") == 0)
            peers = false;
        else if (positional == 0)
            rows = std::atoi(argv[i]), ++positional;
        else if (positional == 1)
            rounds = std::max(1, std::atoi(argv[i])), ++positional;
        else
            dir = argv[i];
    }
    if (rows < 10) {
        std::fprintf(stderr, "at least 10 rows\n");
        return 2;
    }
    if (repeating) return RepeatingPhase(rows, rounds, dir, pin);
    if (peers) {
        if (const std::string why = MissingPeers(existing); !why.empty()) {
            std::fprintf(stderr, "error: %s--no-peers runs the bench without them\n", why.c_str());
            return 2;
        }
    }
    const int cpu = pin ? bench::PinToOneProcessor() : -1;
    std::printf("%d rows, %d interleaved rounds, medians; %s; %s; load average %s\n", rows, rounds,
                existing ? "CREATE INDEX on an existing table" : "fresh tables",
                cpu >= 0 ? fmt::format("every process on processor {}", cpu).c_str() : "not pinned", Load().c_str());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::vector<TRow> data = MakeRows(rows);
    const fs::path rowsFile = dir / "rows.txt";
    WriteRowsFile(rowsFile, data);
    const std::string self = fs::canonical("/proc/self/exe").string(), n = std::to_string(rows);

    const auto own = [&](const char* way, const fs::path& d) {
        return [=](const std::string& work) {
            return std::vector<std::string>{self, "--child", way, work, d.string(), n};
        };
    };
    const std::vector<std::string> all = {"insert", "index", "insertselect", "tagged", "update", "deletepack", "first"};
    std::vector<TWay> ways = {{"native SQLite", own("native", dir / "native"), all, dir / "native", {}},
                              {"ours, MDX", own("mdx", dir / "mdx"), all, dir / "mdx", {}},
                              {"ours, CDX", own("cdx", dir / "cdx"), all, dir / "cdx", {}}};
    if (peers) {
        const fs::path py = dir / "python3-dbf", tdbf = dir / "tdbf";
        ways.push_back({"python3-dbf",
                        [=](const std::string& work) {
                            return std::vector<std::string>{
                                "/usr/bin/python3", "-c", PythonDbfScript, work, py.string(), rowsFile.string(), n};
                        },
                        {"insert", "update", "deletepack"},
                        py,
                        {}});
        ways.push_back({"TDbf (MDX)",
                        [=](const std::string& work) {
                            const std::string count = work == "tagged" ? std::to_string(rows / 5) : n;
                            const std::string table = existing ? "T.DBF" : work == "tagged" ? "t3.dbf" : "t.dbf";
                            return std::vector<std::string>{TDbfProgram(),     work, tdbf.string(), table,
                                                            rowsFile.string(), count};
                        },
                        {"insert", "index", "tagged", "update", "deletepack"},
                        tdbf,
                        {}});
    }
    if (existing)
        for (auto& way : ways)
            way.Works = std::find(way.Works.begin(), way.Works.end(), "index") != way.Works.end()
                            ? std::vector<std::string>{"index"}
                            : std::vector<std::string>{};

    for (int r = 0; r < rounds; ++r)
        for (auto& way : ways) {
            if (way.Works.empty()) continue;
            fs::remove_all(way.Dir);
            fs::create_directories(way.Dir);
            if (existing) {
                // The table written beforehand: untimed, by another program (SQLite: its own insert).
                if (way.Dir.filename() == "native")
                    NativeWork(way.Dir, "insert", data);
                else
                    WriteTableFile(way.Dir / "T.DBF", data);
            }
            for (const auto& work : way.Works) {
                const TRun run = Spawn(way.Command(work));
                if (!run.Ok) Abort(fmt::format("{} failed at {} ({})", way.Name, work, run.Command));
                const long want = Expected(work, rows);
                if (run.Child.Rows != want)
                    Abort(fmt::format("{}: {} left {} rows, {} expected", way.Name, work, run.Child.Rows, want));
                way.Runs[work].push_back(run);
            }
        }

    struct TClock {
        const char* Title;
        double (*Of)(const TRun&);
    } clocks[] = {{"work alone (the way's own clock)", [](const TRun& r) { return r.Child.Seconds; }},
                  {"start-up counted (fork to exit)", [](const TRun& r) { return r.Seconds; }}};
    const std::map<std::string, const char*> titles = {{"insert", "INSERT, one row at a time"},
                                                       {"index", existing ? "CREATE INDEX, existing" : "CREATE INDEX"},
                                                       {"insertselect", "INSERT ... SELECT"},
                                                       {"tagged", "INSERT a fifth, unique tag"},
                                                       {"update", "UPDATE a tenth"},
                                                       {"deletepack", "DELETE a tenth, PACK"},
                                                       {"first", "first autocommit INSERT"}};
    auto median = [&](const TWay& way, const std::string& work, const TClock& clock) {
        std::vector<double> v;
        for (const auto& run : way.Runs.at(work)) v.push_back(clock.Of(run));
        return Median(v);
    };
    for (const auto& clock : clocks) {
        std::printf("\n%s, medians in seconds (ratio to native SQLite)\n%-28s", clock.Title, "work");
        for (const auto& way : ways) std::printf(" %22s", way.Name);
        std::printf("\n");
        for (const auto& work : all) {
            if (!ways[0].Runs.count(work)) continue;
            std::printf("%-28s", titles.at(work));
            const double base = median(ways[0], work, clock);
            for (const auto& way : ways) {
                if (!way.Runs.count(work)) {
                    std::printf(" %22s", "-");
                    continue;
                }
                const double m = median(way, work, clock);
                std::printf(" %13.3f (%5.1fx)", m, m / base);
            }
            std::printf("\n");
        }
    }
    // How the work alone divides between the process's instructions (user), the kernel working for it (system:
    // system calls, page faults, the copies of reads and writes) and waiting (flushes to the disk, the rest).
    std::printf("\nprocessor time of the work alone, medians in seconds: user+system (their share of the work's "
                "time)\n%-28s",
                "work");
    for (const auto& way : ways) std::printf(" %22s", way.Name);
    std::printf("\n");
    for (const auto& work : all) {
        if (!ways[0].Runs.count(work)) continue;
        std::printf("%-28s", titles.at(work));
        for (const auto& way : ways) {
            if (!way.Runs.count(work) || way.Runs.at(work).front().Child.UserSeconds < 0) {
                std::printf(" %22s", "-");
                continue;
            }
            std::vector<double> user, system;
            for (const auto& run : way.Runs.at(work)) {
                user.push_back(run.Child.UserSeconds);
                system.push_back(run.Child.SystemSeconds);
            }
            const double u = Median(user), y = Median(system), wall = median(way, work, clocks[0]);
            std::printf(" %6.3f+%6.3f (%4.0f %%)", u, y, wall > 0 ? (u + y) / wall * 100 : 0.0);
        }
        std::printf("\n");
    }
    if (ways[0].Runs.count("first")) {
        std::printf("\nfirst autocommit INSERT of a connection against the median of the %d after it, medians in "
                    "seconds (first / later)\n%-28s",
                    FirstWrites - 1, "");
        for (const auto& way : ways) std::printf(" %22s", way.Name);
        std::printf("\n%-28s", titles.at("first"));
        for (const auto& way : ways) {
            if (!way.Runs.count("first")) {
                std::printf(" %22s", "-");
                continue;
            }
            std::vector<double> first, later;
            for (const auto& run : way.Runs.at("first")) {
                first.push_back(run.Child.Seconds);
                later.push_back(run.Child.Later);
            }
            const double f = Median(first), l = Median(later);
            std::printf(" %7.4f / %7.4f (%4.1fx)", f, l, l > 0 ? f / l : 0.0);
        }
        std::printf("\n");
    }
    std::printf("\npeak resident memory of the CREATE INDEX process (ours: added by the statement)\n");
    for (const auto& way : ways) {
        if (!way.Runs.count("index")) continue;
        long peak = 0, added = -1;
        for (const auto& run : way.Runs.at("index")) {
            peak = std::max(peak, run.PeakKiB / 1024);
            added = std::max(added, run.Child.PeakMB);
        }
        std::printf("  %-22s %6ld MB%s\n", way.Name, peak,
                    added >= 0 ? fmt::format(" ({} MB added)", added).c_str() : "");
    }
    std::printf("\nevery way's rows checked after every work; load average %s\n", Load().c_str());
    fs::remove_all(dir);
    return 0;
}
