// The write road side by side with native SQLite: INSERT of N rows in one transaction (one statement per row
// with parameters), then CREATE INDEX on a character column of those N rows, on a dBase IV table (MDX tag) and
// a FoxPro 2 table (CDX tag) through the engine, and on a SQLite table. Every round makes each table afresh,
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
    static const char* const words[] = {"LATEX", "ACRILICO", "BRANCO", "GELO", "PEROLA", "AZUL", "VERDE", "MARFIM",
                                        "FOSCO", "SEMI", "BRILHO", "PREMIUM", "STANDARD", "EXTERIOR", "INTERIOR"};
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

// Native SQLite in a file of the folder: INSERT in one transaction, then CREATE INDEX.
void NativeWay(const fs::path& Dir, const std::vector<TRow>& Rows, double& Insert, double& Index)
{
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    sqlite3* db = nullptr;
    Check(sqlite3_open((Dir / "native.db").c_str(), &db), db, "open");
    Check(sqlite3_exec(db, "create table t (id numeric(9), name char(30), code char(10), qty numeric(10,3))", nullptr,
                       nullptr, nullptr),
          db, "create");
    auto start = Clock::now();
    Check(sqlite3_exec(db, "begin", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, "insert into t (id, name, code, qty) values (?, ?, ?, ?)", -1, &st, nullptr), db,
          "prepare");
    for (const TRow& r : Rows) {
        sqlite3_bind_int(st, 1, r.Id);
        sqlite3_bind_text(st, 2, r.Name.c_str(), int(r.Name.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, r.Code.c_str(), int(r.Code.size()), SQLITE_STATIC);
        sqlite3_bind_double(st, 4, r.Qty);
        Check(sqlite3_step(st), db, "insert");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit");
    Insert = Seconds(start);
    start = Clock::now();
    Check(sqlite3_exec(db, "create index tn on t (name)", nullptr, nullptr, nullptr), db, "create index");
    Index = Seconds(start);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "select count(*) from t", -1, &count, nullptr);
    sqlite3_step(count);
    const int rows = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    if (rows != int(Rows.size())) throw std::runtime_error(fmt::format("native: {} rows", rows));
}

std::int64_t Exec(TDAConnection& c, const std::string& sql)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText(sql);
    q.Execute();
    return q.RowsAffected();
}

// The engine on a new table of Format: the same statements through the provider.
void EngineWay(const fs::path& Dir, const char* Format, const std::vector<TRow>& Rows, double& Insert, double& Index)
{
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    RegisterDBFProvider();
    TDAConnection c;
    c.SetConnectionString(fmt::format("Provider Name=DBF;Database={};Direct=True;DBFFormat={}", Dir.string(), Format));
    c.Connect();
    Exec(c, "CREATE TABLE t (ID NUMERIC(9), NAME CHAR(30), CODE CHAR(10), QTY NUMERIC(10,3))");
    auto start = Clock::now();
    {
        TDATransaction t;
        t.SetDefaultConnection(&c);
        t.StartTransaction();
        TDAQuery q;
        q.SetConnection(&c);
        q.SetTransaction(&t);
        q.SQL().SetText("insert into t (id, name, code, qty) values (:id, :name, :code, :qty)");
        q.Prepare();
        for (const TRow& r : Rows) {
            q.ParamByName("id").SetAsInteger(r.Id);
            q.ParamByName("name").SetAsString(r.Name);
            q.ParamByName("code").SetAsString(r.Code);
            q.ParamByName("qty").SetAsFloat(r.Qty);
            q.Execute();
        }
        t.Commit();
    }
    Insert = Seconds(start);
    start = Clock::now();
    Exec(c, "CREATE INDEX tn ON t (NAME)");
    Index = Seconds(start);
    TDAQuery count;
    count.SetConnection(&c);
    count.SQL().SetText("select count(*) from t");
    count.Open();
    const int rows = count.FieldByName("count(*)").AsInteger();
    if (rows != int(Rows.size())) throw std::runtime_error(fmt::format("{}: {} rows", Format, rows));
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
        double insert = 0;
        NativeWay(Dir, Rows, insert, Index);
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
    TDAQuery count;
    count.SetConnection(&c);
    count.SQL().SetText("select count(*) from t where NAME >= ''");
    count.Open();
    const int rows = count.FieldByName("count(*)").AsInteger();
    if (rows != int(Rows.size())) throw std::runtime_error(fmt::format("{}: {} rows", Format, rows));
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
        if (std::strcmp(argv[i], "--no-pin") == 0) pin = false;
        else if (std::strcmp(argv[i], "--existing") == 0) existing = true;
        else if (positional++ == 0) rows = std::atoi(argv[i]);
        else dir = argv[i];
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
            } ways[] = {{"native SQLite", nullptr, {}}, {"ours, dBase IV (MDX)", "dfdBaseIV", {}},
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
            std::function<void(double&, double&)> Run;
            std::vector<double> Insert, Index;
        };
        std::vector<TWay> ways = {
            {"native SQLite", [&](double& a, double& b) { NativeWay(dir / "native", data, a, b); }, {}, {}},
            {"ours, dBase IV (MDX)", [&](double& a, double& b) { EngineWay(dir / "mdx", "dfdBaseIV", data, a, b); }, {}, {}},
            {"ours, FoxPro 2 (CDX)", [&](double& a, double& b) { EngineWay(dir / "cdx", "dfFoxPro2", data, a, b); }, {}, {}},
        };
        for (int r = 0; r < rounds; ++r)
            for (auto& way : ways) {
                double insert = 0, index = 0;
                way.Run(insert, index);
                way.Insert.push_back(insert);
                way.Index.push_back(index);
            }
        const double baseInsert = Median(ways[0].Insert), baseIndex = Median(ways[0].Index);
        std::printf("%-24s %12s %8s %14s %8s\n", "way", "INSERT (s)", "ratio", "CREATE INDEX", "ratio");
        for (const auto& way : ways) {
            const double insert = Median(way.Insert), index = Median(way.Index);
            std::printf("%-24s %12.3f %7.2fx %14.3f %7.2fx\n", way.Name, insert, insert / baseInsert, index,
                        index / baseIndex);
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
