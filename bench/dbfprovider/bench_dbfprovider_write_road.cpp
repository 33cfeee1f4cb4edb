// The write road side by side with native SQLite: INSERT of N rows in one transaction (one statement per row
// with parameters), CREATE INDEX on a character column of those N rows, INSERT ... SELECT of them into a second
// table, INSERT of N/5 rows into a table with a unique tag, UPDATE of every tenth row and DELETE of every tenth
// row followed by PACK (VACUUM), on dBase IV tables (MDX tags) and FoxPro 2 tables (CDX tags) through the engine,
// and on SQLite tables. Every round makes each table afresh,
// the ways interleaved; the bench prints the median of each way and its ratio to SQLite, checks every way's
// row count, and runs on one processor (its load is printed; --no-pin runs unpinned).
// With --existing only CREATE INDEX is timed, on a table file written beforehand (no INSERT: practical at
// 1,000,000 rows), and the peak memory the build adds is printed.
// Usage: bench_dbfprovider_write_road [rows] [folder] [--no-pin] [--existing]
//        (default 100000 rows, 5 rounds, a folder under /tmp)
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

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

// The times of one round of a way, in seconds.
struct TTimes {
    double Insert = 0;       // INSERT of every row, one statement per row with parameters, one transaction
    double Index = 0;        // CREATE INDEX on the names
    double InsertSelect = 0; // INSERT ... SELECT of every row into a second table
    double Tagged = 0;       // INSERT of a fifth of the rows into a table with a unique tag on ID
    double Update = 0;       // UPDATE of every tenth row
    double DeletePack = 0;   // DELETE of every tenth row, then PACK (VACUUM)
};

const char* const InsertRow = "insert into {} (id, name, code, qty) values ({}, {}, {}, {})";

// Native SQLite in a file of the folder: the statements of TTimes in order.
void NativeWay(const fs::path& Dir, const std::vector<TRow>& Rows, TTimes& Times, bool IndexOnly = false)
{
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    sqlite3* db = nullptr;
    Check(sqlite3_open((Dir / "native.db").c_str(), &db), db, "open");
    auto exec = [db](const std::string& sql) {
        Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
    };
    auto count = [db](const char* table) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, fmt::format("select count(*) from {}", table).c_str(), -1, &st, nullptr);
        sqlite3_step(st);
        const int rows = sqlite3_column_int(st, 0);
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
    const char* columns = "(id numeric(9), name char(30), code char(10), qty numeric(10,3))";
    exec(fmt::format("create table t {}", columns));
    auto start = Clock::now();
    insert("t", Rows.size());
    Times.Insert = Seconds(start);
    start = Clock::now();
    exec("create index tn on t (name)");
    Times.Index = Seconds(start);
    if (count("t") != int(Rows.size())) throw std::runtime_error(fmt::format("native: {} rows", count("t")));
    if (!IndexOnly) {
        exec(fmt::format("create table t2 {}", columns));
        start = Clock::now();
        exec("insert into t2 select * from t");
        Times.InsertSelect = Seconds(start);
        exec(fmt::format("create table t3 {}", columns));
        exec("create unique index t3id on t3 (id)");
        start = Clock::now();
        insert("t3", Rows.size() / 5);
        Times.Tagged = Seconds(start);
        start = Clock::now();
        exec("update t set qty = qty + 1 where id % 10 = 0");
        Times.Update = Seconds(start);
        start = Clock::now();
        exec("delete from t where id % 10 = 1");
        exec("vacuum");
        Times.DeletePack = Seconds(start);
        if (count("t2") != int(Rows.size()) || count("t3") != int(Rows.size() / 5) ||
            count("t") != int(Rows.size() - (Rows.size() + 9) / 10))
            throw std::runtime_error("native: wrong row counts");
    }
    sqlite3_close(db);
}

std::int64_t Exec(TDAConnection& c, const std::string& sql)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText(sql);
    q.Execute();
    return q.RowsAffected();
}

int Count(TDAConnection& c, const char* Table)
{
    TDAQuery count;
    count.SetConnection(&c);
    count.SQL().SetText(fmt::format("select count(*) from {}", Table));
    count.Open();
    return count.FieldByName("count(*)").AsInteger();
}

// The engine on new tables of Format: the same statements through the provider.
void EngineWay(const fs::path& Dir, const char* Format, const std::vector<TRow>& Rows, TTimes& Times)
{
    fs::remove_all(Dir);
    fs::create_directories(Dir);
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
            q.ParamByName("id").SetAsInteger(r.Id);
            q.ParamByName("name").SetAsString(r.Name);
            q.ParamByName("code").SetAsString(r.Code);
            q.ParamByName("qty").SetAsFloat(r.Qty);
            q.Execute();
        }
        t.Commit();
    };
    const char* columns = "(ID NUMERIC(9), NAME CHAR(30), CODE CHAR(10), QTY NUMERIC(10,3))";
    Exec(c, fmt::format("CREATE TABLE t {}", columns));
    auto start = Clock::now();
    insert("t", Rows.size());
    Times.Insert = Seconds(start);
    start = Clock::now();
    Exec(c, "CREATE INDEX tn ON t (NAME)");
    Times.Index = Seconds(start);
    if (Count(c, "t") != int(Rows.size())) throw std::runtime_error(fmt::format("{}: {} rows", Format, Count(c, "t")));
    Exec(c, fmt::format("CREATE TABLE t2 {}", columns));
    start = Clock::now();
    Exec(c, "insert into t2 select * from t");
    Times.InsertSelect = Seconds(start);
    Exec(c, fmt::format("CREATE TABLE t3 {}", columns));
    Exec(c, "CREATE UNIQUE INDEX t3id ON t3 (ID)");
    start = Clock::now();
    insert("t3", Rows.size() / 5);
    Times.Tagged = Seconds(start);
    start = Clock::now();
    Exec(c, "update t set qty = qty + 1 where id % 10 = 0");
    Times.Update = Seconds(start);
    start = Clock::now();
    Exec(c, "delete from t where id % 10 = 1");
    Exec(c, "PACK t");
    Times.DeletePack = Seconds(start);
    if (Count(c, "t2") != int(Rows.size()) || Count(c, "t3") != int(Rows.size() / 5) ||
        Count(c, "t") != int(Rows.size() - (Rows.size() + 9) / 10))
        throw std::runtime_error(fmt::format("{}: wrong row counts", Format));
}

// A dBase III-style table file of Rows with the fields of CREATE TABLE above, as another program leaves it.
void WriteTableFile(const fs::path& File, const std::vector<TRow>& Rows)
{
    struct TField {
        const char* Name;
        char Type;
        int Length, Decimals;
    } fields[] = {{"ID", 'N', 9, 0}, {"NAME", 'C', 30, 0}, {"CODE", 'C', 10, 0}, {"QTY", 'N', 10, 3}};
    const int headerLength = 32 + 32 * 4 + 1, recordLength = 1 + 9 + 30 + 10 + 10;
    std::string bytes(std::size_t(headerLength), '\0');
    bytes[0] = 0x03;
    bytes[1] = 126, bytes[2] = 12, bytes[3] = 15;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = char((Rows.size() >> (8 * i)) & 0xFF);
    bytes[8] = char(headerLength & 0xFF), bytes[9] = char(headerLength >> 8);
    bytes[10] = char(recordLength & 0xFF), bytes[11] = char(recordLength >> 8);
    for (int f = 0; f < 4; ++f) {
        char* d = bytes.data() + 32 + 32 * f;
        std::memcpy(d, fields[f].Name, std::strlen(fields[f].Name));
        d[11] = fields[f].Type;
        d[16] = char(fields[f].Length);
        d[17] = char(fields[f].Decimals);
    }
    bytes[std::size_t(headerLength) - 1] = 0x0D;
    bytes.reserve(bytes.size() + Rows.size() * std::size_t(recordLength) + 1);
    for (const TRow& r : Rows)
        bytes += fmt::format(" {:>9}{:<30}{:<10}{:>10.3f}", r.Id, r.Name.substr(0, 30), r.Code.substr(0, 10), r.Qty);
    bytes += '\x1A';
    std::ofstream(File, std::ios::binary) << bytes;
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

// CREATE INDEX alone on an existing table of each way; Peak gets the memory the build of ours added (MB).
void ExistingWay(const fs::path& Dir, const char* Format, const std::vector<TRow>& Rows, double& Index, long& Peak)
{
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    if (!Format) {
        TTimes times;
        NativeWay(Dir, Rows, times, true);
        Index = times.Index;
        return;
    }
    WriteTableFile(Dir / "T.DBF", Rows);
    RegisterDBFProvider();
    TDAConnection c;
    c.SetConnectionString(fmt::format("Provider Name=DBF;Database={};Direct=True;DBFFormat={}", Dir.string(), Format));
    c.Connect();
    PeakMB(true);
    const long before = PeakMB(false);
    const auto start = Clock::now();
    Exec(c, "CREATE INDEX tn ON t (NAME)");
    Index = Seconds(start);
    Peak = PeakMB(false) - before;
    if (Count(c, "t where NAME >= ''") != int(Rows.size())) throw std::runtime_error(fmt::format("{}: rows", Format));
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int PinToOneProcessor()
{
    const int cpu = sched_getcpu();
    if (cpu < 0) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

std::string Load()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char** argv)
{
    int rows = 100000;
    fs::path dir = fs::temp_directory_path() / "bench_dbf_write_road";
    bool pin = true, existing = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-pin") == 0)
            pin = false;
        else if (std::strcmp(argv[i], "--existing") == 0)
            existing = true;
        else if (positional++ == 0)
            rows = std::atoi(argv[i]);
        else
            dir = argv[i];
    }
    const int rounds = rows >= 1000000 ? 3 : 5;
    try {
        const int cpu = pin ? PinToOneProcessor() : -1;
        std::printf("%d rows, %d rounds, %s, load %s\n", rows, rounds,
                    cpu >= 0 ? fmt::format("pinned to processor {}", cpu).c_str() : "not pinned", Load().c_str());
        const std::vector<TRow> data = MakeRows(rows);
        if (existing) {
            struct TWay {
                const char* Name;
                const char* Format;
                std::vector<double> Index;
                long Peak = 0;
            } ways[] = {{"native SQLite", nullptr, {}},
                        {"ours, dBase IV (MDX)", "dfdBaseIV", {}},
                        {"ours, FoxPro 2 (CDX)", "dfFoxPro2", {}}};
            for (int r = 0; r < rounds; ++r)
                for (auto& way : ways) {
                    double index = 0;
                    long peak = 0;
                    ExistingWay(dir / "existing", way.Format, data, index, peak);
                    way.Index.push_back(index);
                    way.Peak = std::max(way.Peak, peak);
                }
            std::printf("%-24s %14s %8s %12s\n", "way (existing table)", "CREATE INDEX", "ratio", "build peak");
            for (const auto& way : ways)
                std::printf("%-24s %14.3f %7.2fx %9ld MB\n", way.Name, Median(way.Index),
                            Median(way.Index) / Median(ways[0].Index), way.Peak);
            std::printf("load %s\n", Load().c_str());
            fs::remove_all(dir);
            return 0;
        }
        struct TWay {
            const char* Name;
            std::function<void(TTimes&)> Run;
            std::vector<TTimes> Rounds;
        };
        std::vector<TWay> ways = {
            {"native SQLite", [&](TTimes& t) { NativeWay(dir / "native", data, t); }, {}},
            {"ours, dBase IV (MDX)", [&](TTimes& t) { EngineWay(dir / "mdx", "dfdBaseIV", data, t); }, {}},
            {"ours, FoxPro 2 (CDX)", [&](TTimes& t) { EngineWay(dir / "cdx", "dfFoxPro2", data, t); }, {}},
        };
        for (int r = 0; r < rounds; ++r)
            for (auto& way : ways) way.Run(way.Rounds.emplace_back());
        struct TWork {
            const char* Name;
            double TTimes::*Field;
        } works[] = {
            {"INSERT, one statement a row", &TTimes::Insert},
            {"CREATE INDEX", &TTimes::Index},
            {"INSERT ... SELECT", &TTimes::InsertSelect},
            {"INSERT a fifth, unique tag", &TTimes::Tagged},
            {"UPDATE a tenth", &TTimes::Update},
            {"DELETE a tenth, PACK", &TTimes::DeletePack},
        };
        auto median = [](const TWay& way, double TTimes::*field) {
            std::vector<double> v;
            for (const auto& t : way.Rounds) v.push_back(t.*field);
            return Median(v);
        };
        std::printf("%-28s", "work (medians, s)");
        for (const auto& way : ways) std::printf(" %22s", way.Name);
        std::printf("\n");
        for (const auto& work : works) {
            std::printf("%-28s", work.Name);
            const double base = median(ways[0], work.Field);
            for (const auto& way : ways) {
                const double m = median(way, work.Field);
                std::printf(" %13.3f (%5.2fx)", m, m / base);
            }
            std::printf("\n");
        }
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory %ld MB, load %s\n", usage.ru_maxrss / 1024, Load().c_str());
        fs::remove_all(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
