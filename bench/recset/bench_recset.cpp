// Rows per second reading a 1,000,000-row SQLite table through the query component (every field read by
// name, as the import's data modules read theirs) next to the same loop on the bare SQLite C API, which
// is the floor. Each is run several times, alternating and taking turns at going first (the machine may be
// shared); prints the best and the median of both and their ratios (of the bests, of the medians).
// Usage: bench_recset [rows] [runs] [both|bare|query]
#include "bench/SQLiteBenchProvider.h"
#include "platform/dac/DAComponents.h"
#include "platform/dac/DAProviders.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const char* kSelect = "select id, code, name, price, qty, created from items";

void MakeTable(const std::filesystem::path& file, int rows)
{
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "create table items (id integer primary key, code varchar(10), name varchar(60), price numeric(12,4), "
                 "qty int, created date);"
                 "begin;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "insert into items values (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (int i = 1; i <= rows; ++i) {
        const std::string code = "C" + std::to_string(i % 100000);
        const std::string name = "Colorant number " + std::to_string(i) + " for base " + std::to_string(i % 37);
        sqlite3_bind_int(ins, 1, i);
        sqlite3_bind_text(ins, 2, code.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(ins, 4, i * 0.0125);
        sqlite3_bind_int(ins, 5, i % 1000);
        sqlite3_bind_text(ins, 6, "2024-02-29", -1, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Wall time and this thread's processor time; the latter leaves out the time the thread waited for a
// processor, which on a shared machine is most of the noise.
struct TStopwatch {
    std::chrono::steady_clock::time_point Wall = std::chrono::steady_clock::now();
    double Cpu = ThreadCpu();
    static double ThreadCpu()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
};

// Rows per second, by wall time and by processor time.
struct TRate {
    double Wall = 0, Cpu = 0;
};

TRate RateSince(const TStopwatch& start, long long rows)
{
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.Wall).count();
    return {double(rows) / wall, double(rows) / (TStopwatch::ThreadCpu() - start.Cpu)};
}

// The floor: the same columns read with the C API, texts copied as the component hands them out. The
// connection is opened as the provider opens its own (one thread per connection, no connection mutex).
[[gnu::noinline]] TRate BareApi(const std::filesystem::path& file, long long& checksum)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    const TStopwatch start;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    long long rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        checksum += sqlite3_column_int(st, 0);
        std::string code(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
        checksum += static_cast<long long>(sqlite3_column_double(st, 3)) + sqlite3_column_int(st, 4);
        std::string created(reinterpret_cast<const char*>(sqlite3_column_text(st, 5)));
        checksum += static_cast<long long>(code.size() + name.size() + created.size());
        ++rows;
    }
    sqlite3_finalize(st);
    const TRate rate = RateSince(start, rows);
    sqlite3_close(db);
    return rate;
}

[[gnu::noinline]] TRate ThroughQuery(const std::filesystem::path& file, long long& checksum)
{
    TDAConnection cn;
    cn.SetProviderName("SQLiteBench");
    cn.SetDatabase(file.string());
    cn.Connect();
    TDAQuery q;
    q.SetConnection(&cn);
    q.SQL().SetText(kSelect);
    const TStopwatch start;
    q.Open();
    long long rows = 0;
    while (!q.Eof()) {
        checksum += q.FieldByName("id").AsInteger();
        const std::string code = q.FieldByName("code").AsString();
        const std::string name = q.FieldByName("name").AsString();
        checksum += static_cast<long long>(q.FieldByName("price").AsFloat()) + q.FieldByName("qty").AsInteger();
        const TDateTime created = q.FieldByName("created").AsDateTime();
        checksum += static_cast<long long>(code.size() + name.size()) + (created > 0 ? 10 : 0);
        ++rows;
        q.Next();
    }
    q.Close();
    return RateSince(start, rows);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

std::vector<double> Pick(const std::vector<TRate>& rates, double TRate::*member)
{
    std::vector<double> v;
    for (const TRate& r : rates) v.push_back(r.*member);
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    const int rows = argc > 1 ? std::stoi(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 7;
    const std::string mode = argc > 3 ? argv[3] : "both";
    const bool doBare = mode != "query", doQuery = mode != "bare";
    TDAProviders::RegisterProvider(std::make_shared<bench::TSQLiteBenchProvider>());
    const auto file = std::filesystem::temp_directory_path() / ("bench_recset_" + std::to_string(getpid()) + ".db");
    std::printf("making a %d-row table...\n", rows);
    MakeTable(file, rows);
    long long a = 0, b = 0;
    // Warm the page cache and the code paths.
    if (doBare) BareApi(file, a);
    if (doQuery) ThroughQuery(file, b);
    std::vector<TRate> bare, query;
    for (int i = 0; i < runs; ++i) {
        if (doBare && i % 2 == 0) bare.push_back(BareApi(file, a));
        if (doQuery) query.push_back(ThroughQuery(file, b));
        if (doBare && i % 2 == 1) bare.push_back(BareApi(file, a));
    }
    std::filesystem::remove(file);
    std::printf("%d runs of %d rows, rows/s     best (wall)  median (wall)    best (cpu)  median (cpu)\n", runs, rows);
    auto line = [](const char* title, const std::vector<TRate>& r) {
        const auto wall = Pick(r, &TRate::Wall), cpu = Pick(r, &TRate::Cpu);
        std::printf("%-29s %12.0f  %12.0f  %12.0f  %12.0f\n", title, Best(wall), Median(wall), Best(cpu), Median(cpu));
    };
    if (doBare) line("bare SQLite C API", bare);
    if (doQuery) line("TDAQuery, fields by name", query);
    if (doBare && doQuery) {
        const auto bw = Pick(bare, &TRate::Wall), bc = Pick(bare, &TRate::Cpu);
        const auto qw = Pick(query, &TRate::Wall), qc = Pick(query, &TRate::Cpu);
        std::printf("%-29s %12.2f  %12.2f  %12.2f  %12.2f\n", "ratio (bare / query)", Best(bw) / Best(qw),
                    Median(bw) / Median(qw), Best(bc) / Best(qc), Median(bc) / Median(qc));
    }
    return (!doBare || a > 0) && (!doQuery || b > 0) ? 0 : 1;
}
