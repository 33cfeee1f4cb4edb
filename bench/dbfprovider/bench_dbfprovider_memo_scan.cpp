// What a scan that reads a memo column costs: "select id, notes from t" on a dBase V table of N records, each
// with a memo of about 60 bytes (every row's memo read and handed out), next to the same rows in a native SQLite
// table (notes a text column). Readers take each row with its own memo (see README.md, "Writing DBF tables").
// Ways, run interleaved round after round after one untimed round of each:
//   - the DBF provider through TDAQuery, every field read by name (the import's road), and (a) the native table
//     through the same TDAQuery loop;
//   - the DBF virtual table through the bare SQLite C API, and the native table the same way;
//   - "select id, qty from t" (no memo column) through the virtual table, for comparison.
// Prints the median of the rounds and the time per row of each way, the ratios, and the load average.
// Usage: bench_dbfprovider_memo_scan [rows] [rounds] [folder] [only way [times]]
//   (default 100000 rows, 7 rounds, under /tmp). With "only" the tables are made unless the folder holds them
//   for that many rows, the way (query, native-query, capi, native-capi, capi-plain) runs that many times
//   (default 1) and the folder is kept: the system calls of one scan are those of "times 2" less "times 1"
//   (strace -c -f).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/SQLiteBenchProvider.h"
#include "bench/dbfprovider/BenchNotesTable.h"
#include "dbf/DBFDBase.h"
#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"
#include "platform/dac/DAProviders.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "sqlvirtual/VirtualQuery.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kNotes = "{0} notes of this row, long enough to be a memo text";

// Every row stepped through and its columns read; the rows.
long StepThrough(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    long rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(statement); ++c)
            bytes += std::size_t(sqlite3_column_bytes(statement, c));
        ++rows;
    }
    const int rc = sqlite3_finalize(statement);
    if (rc != SQLITE_OK || bytes == 0) throw std::runtime_error(sqlite3_errmsg(db));
    return rows;
}

// The import's loop: every field read by name; the rows.
long ReadAllByName(TDAConnection& cn, const char* sql)
{
    TDAQuery q;
    q.SetConnection(&cn);
    q.SQL().SetText(sql);
    q.Open();
    std::vector<std::string> names;
    for (int i = 0; i < q.FieldCount(); ++i) names.push_back(q.Fields(i).GetFieldName());
    long rows = 0;
    std::size_t bytes = 0;
    while (!q.Eof()) {
        for (const auto& name : names) bytes += q.FieldByName(name).AsString().size();
        ++rows;
        q.Next();
    }
    q.Close();
    if (bytes == 0) throw std::runtime_error("no bytes read");
    return rows;
}

// The native table: the rows of MakeNotesTable, notes a text column.
void MakeNativeTable(const fs::path& file, int rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
    const auto run = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    };
    run("create table t (id varchar(10), qty integer, notes text)");
    run("begin");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into t values (?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < rows; ++i) {
        const std::string id = fmt::format("K{:06d}", i);
        const std::string notes = fmt::format(fmt::runtime(kNotes), id, i);
        sqlite3_bind_text(insert, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, i);
        sqlite3_bind_text(insert, 3, notes.c_str(), int(notes.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    run("commit");
    sqlite3_close(db);
}

struct TWay {
    TWay(const char* key, const char* name, std::function<long()> run) : Key(key), Name(name), Run(std::move(run)) {}
    const char* Key;
    const char* Name;
    std::function<long()> Run;
    std::vector<double> Times; // milliseconds a round
};

double Median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int Usage()
{
    std::fprintf(stderr, "usage: bench_dbfprovider_memo_scan [rows >= 1] [rounds >= 1] [folder] [only way [times]]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
        // A median needs a round at least.
        if (rows < 1 || rounds < 1) return Usage();
        const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "bench_dbf_memo_scan";
        const bool only = argc > 4 && std::string(argv[4]) == "only";
        if (argc > 4 && (!only || argc < 6)) return Usage();
        const std::string onlyWay = only ? argv[5] : "";
        const int times = argc > 6 ? std::atoi(argv[6]) : 1;
        const fs::path stamp = dir / fmt::format("rows-{}", rows);
        if (!only || !fs::exists(stamp)) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            MakeNotesTable(dir, "T", rows, false, kNotes);
            MakeNativeTable(dir / "native.db", rows);
            std::FILE* f = std::fopen(stamp.c_str(), "w");
            if (f) std::fclose(f);
        }

        TDrvVirtualConnection c;
        c.Connect("");
        auto data = std::make_unique<TDBFData>(dir.string(), "T.DBF", dfAuto);
        data->SetProp(dbfprovider::prConnectMode, rtl::Variant(int(cmShared)));
        c.RegisterVirtualTable("", "t", std::move(data));
        c.CreateVirtualTable("", "t");
        sqlite3* native = nullptr;
        if (sqlite3_open_v2((dir / "native.db").c_str(), &native, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the native table");
        RegisterDBFProvider();
        TDAConnection provider;
        provider.SetConnectionString(rtl::Format(dbfprovider::kImportConnectionString, {dir.string()}));
        provider.Connect();
        TDAProviders::RegisterProvider(std::make_shared<bench::TSQLiteBenchProvider>());
        TDAConnection nativeQuery;
        nativeQuery.SetProviderName("SQLiteBench");
        nativeQuery.SetDatabase((dir / "native.db").string());
        nativeQuery.Connect();

        std::vector<TWay> ways = {
            {"query", "DBF provider, TDAQuery: select id, notes",
             [&] { return ReadAllByName(provider, "select id, notes from t"); }},
            {"native-query", "(a) native SQLite, TDAQuery: select id, notes",
             [&] { return ReadAllByName(nativeQuery, "select id, notes from t"); }},
            {"capi", "DBF virtual table, C API: select id, notes",
             [&] { return StepThrough(c.Handle(), "select id, notes from t"); }},
            {"native-capi", "native SQLite, C API: select id, notes",
             [&] { return StepThrough(native, "select id, notes from t"); }},
            {"capi-plain", "DBF virtual table, C API: select id, qty",
             [&] { return StepThrough(c.Handle(), "select id, qty from t"); }},
        };
        if (only) {
            const auto way = std::find_if(ways.begin(), ways.end(), [&](const TWay& w) { return onlyWay == w.Key; });
            if (way == ways.end()) return Usage();
            for (int i = 0; i < times; ++i) std::printf("%s: %ld rows\n", way->Name, way->Run());
            return 0;
        }

        double load[3] = {};
        getloadavg(load, 3);
        const double loadBefore = load[0];
        for (TWay& way : ways) way.Run(); // untimed: the files in the cache
        for (int r = 0; r < rounds; ++r)
            for (TWay& way : ways) {
                const auto start = Clock::now();
                const long n = way.Run();
                way.Times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (n != rows) throw std::runtime_error(fmt::format("{} read {} rows of {}", way.Name, n, rows));
            }
        getloadavg(load, 3);
        std::printf("%d rows, %d rounds, medians; load average %.1f -> %.1f\n", rows, rounds, loadBefore, load[0]);
        const auto median = [&](const char* key) {
            return Median(std::find_if(ways.begin(), ways.end(), [&](const TWay& w) {
                              return std::string(key) == w.Key;
                          })->Times);
        };
        for (const TWay& way : ways) {
            const double m = Median(way.Times);
            std::printf("%-48s %9.2f ms  %7.3f us a row\n", way.Name, m, m * 1000 / rows);
        }
        std::printf("provider / (a), TDAQuery: %.2fx; virtual table / native, C API: %.2fx\n",
                    median("query") / median("native-query"), median("capi") / median("native-capi"));
        provider.Disconnect();
        nativeQuery.Disconnect();
        sqlite3_close(native);
        c.Disconnect();
        fs::remove_all(dir);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
