// What durable write sessions cost: statements through the engine on a dBase IV table with an index tag and a
// memo field (the table's files are flushed as SQLite's are by default). Prints the median of each kind of
// statement, wall clock and processor time (user + system: what did not wait for the disk), and the load average;
// run it once as it is and once under eatmydata (flushes made no-ops) to see what the flushes cost.
// Usage: bench_dbfprovider_writes [folder]   (default: a new folder under /tmp; tmpfs hides the cost)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/dbfprovider/BenchNotesTable.h"
#include "dbf/DBFDBase.h"
#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProvider.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "sqlvirtual/VirtualQuery.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void Exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message + ": " + sql);
    }
}

std::unique_ptr<TDBFData> Data(const fs::path& dir, const std::string& file)
{
    auto data = std::make_unique<TDBFData>(dir.string(), file, dfAuto);
    data->SetProp(dbfprovider::prConnectMode, rtl::Variant(int(cmShared)));
    return data;
}

// The process's processor time so far (user + system), in milliseconds.
double ProcessorMs()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string Load()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Milliseconds per run of body, the median of Runs runs: on the wall clock and of processor time.
struct TMedian {
    double Wall = 0, Processor = 0;
};

template <class Body>
TMedian Median(int Runs, Body&& body)
{
    std::vector<double> times, processor;
    for (int r = 0; r < Runs; ++r) {
        const double cpu = ProcessorMs();
        const auto start = Clock::now();
        body(r);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        processor.push_back(ProcessorMs() - cpu);
    }
    std::sort(times.begin(), times.end());
    std::sort(processor.begin(), processor.end());
    return {times[times.size() / 2], processor[processor.size() / 2]};
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_dbf_writes";
        const std::string load = Load();
        fs::remove_all(dir);
        fs::create_directories(dir);
        MakeNotesTable(dir, "T", 10000, true, "notes of row {1}");
        MakeNotesTable(dir, "U", 1000, true, "notes of row {1}");
        TDrvVirtualConnection c;
        c.Connect("");
        c.RegisterVirtualTable("", "t", Data(dir, "T.DBF"));
        c.CreateVirtualTable("", "t");
        c.RegisterVirtualTable("", "u", Data(dir, "U.DBF"));
        c.CreateVirtualTable("", "u");
        sqlite3* db = c.Handle();
        Exec(db, "select count(*) from t"); // opens the files

        int next = 0;
        const TMedian update = Median(200, [&](int r) {
            Exec(db, fmt::format("update t set qty = qty + 1 where id = 'K{:06d}'", r * 37 % 10000));
        });
        const TMedian insert = Median(200, [&](int) {
            Exec(db, fmt::format("insert into t (id, qty, notes) values ('N{:06d}', 1, 'new')", next++));
        });
        const TMedian memo = Median(200, [&](int r) {
            Exec(db, fmt::format("update t set notes = notes || ' and more' where id = 'K{:06d}'", r * 53 % 10000));
        });
        const TMedian transaction = Median(11, [&](int) {
            Exec(db, "begin");
            for (int i = 0; i < 1000; ++i)
                Exec(db, fmt::format("insert into t (id, qty, notes) values ('B{:07d}', 1, 'batch')", next++));
            Exec(db, "commit");
        });
        const TMedian twoTables = Median(100, [&](int r) {
            Exec(db, "begin");
            Exec(db, fmt::format("update t set qty = qty - 1 where id = 'K{:06d}'", r * 41 % 10000));
            Exec(db, fmt::format("update u set qty = qty + 1 where id = 'K{:06d}'", r * 7 % 1000));
            Exec(db, "commit");
        });
        std::printf("folder %s; load average %s\n", dir.c_str(), load.c_str());
        std::printf("medians                                      wall   processor (user + system)\n");
        const auto line = [](const char* what, const TMedian& m) {
            std::printf("%-40s %8.3f ms %8.3f ms\n", what, m.Wall, m.Processor);
        };
        line("autocommit UPDATE of a number by key", update);
        line("autocommit INSERT", insert);
        line("autocommit UPDATE of a memo by key", memo);
        line("1,000 INSERTs in one transaction", transaction);
        line("two-table transaction (UPDATE each)", twoTables);
        std::printf("load average at the end %s\n", Load().c_str());
        fs::remove_all(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
