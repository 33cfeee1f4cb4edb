// What a scan that reads a memo column costs: "select id, notes from t" through the engine's virtual table on a
// dBase V table of N records, each with a memo of about 60 bytes (every row's memo read and handed to SQLite).
// Readers take each row with its own memo: they hold a shared lock of the record while they read its memos and
// read the record again, so that a writer's rollback cannot hand them another record's memo. Prints the median
// of the rounds and the time per row; a statement without memo columns runs beside it for comparison.
// Usage: bench_dbfprovider_memo_scan [rows] [rounds] [folder]   (default 100000 rows, 7 rounds, under /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Milliseconds of the median of Rounds runs of the statement, every row stepped through and its columns read.
double Median(sqlite3* db, const char* sql, int Rounds, long& Rows)
{
    std::vector<double> times;
    for (int r = 0; r < Rounds; ++r) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        const auto start = Clock::now();
        Rows = 0;
        std::size_t bytes = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(statement); ++c)
                bytes += std::size_t(sqlite3_column_bytes(statement, c));
            ++Rows;
        }
        const int rc = sqlite3_finalize(statement);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rc != SQLITE_OK || bytes == 0) throw std::runtime_error(sqlite3_errmsg(db));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
        const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "bench_dbf_memo_scan";
        fs::remove_all(dir);
        fs::create_directories(dir);
        MakeNotesTable(dir, "T", rows, false, "{0} notes of this row, long enough to be a memo text");
        TDrvVirtualConnection c;
        c.Connect("");
        auto data = std::make_unique<TDBFData>(dir.string(), "T.DBF", dfAuto);
        data->SetProp(dbfprovider::prConnectMode, rtl::Variant(int(cmShared)));
        c.RegisterVirtualTable("", "t", std::move(data));
        c.CreateVirtualTable("", "t");
        long n = 0;
        Median(c.Handle(), "select id, notes from t", 1, n); // one untimed round: the files in the cache
        const double memo = Median(c.Handle(), "select id, notes from t", rounds, n);
        std::printf("select id, notes from t   %8.1f ms  %6.2f us a row  (%ld rows)\n", memo, memo * 1000 / double(n),
                    n);
        const double plain = Median(c.Handle(), "select id, qty from t", rounds, n);
        std::printf("select id, qty from t     %8.1f ms  %6.2f us a row  (%ld rows)\n", plain, plain * 1000 / double(n),
                    n);
        c.Disconnect();
        fs::remove_all(dir);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
