// A term no local index serves, answered by the production index's tag against a full scan: the data source
// alone (no SQLite), over a table with a compound index, by default the fixtures' 100,000-record Harbour
// table. For every field whose tag can be searched, an equality on a stored value and a range are timed
// both ways; the rows must be the same.
// Usage: bench_dbfprovider_seek [folder table.dbf code-page-number]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAProviders.h"
#include "sqlvirtual/VirtualQuery.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Builds a table source over folder/file opened shared, with the given code page and the index
// kind used while reading; the caller owns the result until it is handed to a connection.
std::unique_ptr<TDBFData> MakeData(const std::string& folder, const std::string& file, TDBFIndexKind index,
                                   TDBFCodePage codePage)
{
    auto data = std::make_unique<TDBFData>(folder, file, dfAuto);
    using namespace dbfprovider;
    data->SetProp(prConnectMode, rtl::Variant(int(cmShared)));
    data->SetProp(prCodePage, rtl::Variant(int(codePage)));
    data->SetProp(prIndexOnReading, rtl::Variant(int(index)));
    return data;
}

// Makes one constraint term on a field. Text values are carried as ANSI text and anything else as
// a double, so an integer field is compared as a float.
TVirtualConstraintItem Term(int field, uint8_t op, const rtl::Variant& value)
{
    TVirtualConstraintItem item;
    item.FieldIndex = field;
    item.ArgIndex = 1;
    item.Operation = op;
    item.Value.Value = value;
    item.Value.ValueKind = value.IsText() ? vkAnsiText : vkDouble;
    if (value.IsText())
        item.Value.AnsiValue = *value.TextPtr();
    else
        item.Value.FloatValue = value.AsFloat();
    return item;
}

// Milliseconds of the best of three runs, and the rows of the last.
double Time(TDBFData& data, const TVirtualConstraint& plan, std::vector<int64_t>& rows)
{
    // Starts far above any real time so that the first run's time always becomes the best.
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        // Each run walks its own copy of the plan, and the caller's plan is left as it was passed.
        TVirtualConstraint p = plan;
        rows.clear();
        const auto start = Clock::now();
        // Collects every matching record number: FindFirst starts the walk, FindNext continues
        // from the last hit, and -1 ends it.
        for (int64_t r = data.FindFirst(&p); r != -1; r = data.FindNext(r, &p)) rows.push_back(r);
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Sorting makes the scan-versus-seek comparison independent of the order in which each path
    // returns its rows.
    std::sort(rows.begin(), rows.end());
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    // With fewer than four arguments the fixtures' table and its code page are used. Any extra
    // arguments beyond three are ignored.
    std::string folder = std::string(SHARED_FIXTURES_DIR) + "/harbour", file = "big.dbf";
    TDBFCodePage codePage = dpPortugueseDOSInternational;
    if (argc >= 4) {
        folder = argv[1];
        file = argv[2];
        codePage = TDBFCodePage(std::stoi(argv[3]));
    }
    if (!fs::exists(fs::path(folder) / file)) {
        std::fprintf(stderr, "no table %s/%s\n", folder.c_str(), file.c_str());
        // Exit status 2 means the table is missing; 1 means some rows differed.
        return 2;
    }
    TDrvVirtualConnection scanConnection, seekConnection;
    scanConnection.Connect("");
    seekConnection.Connect("");
    auto scanOwned = MakeData(folder, file, ikNative, codePage);
    auto seekOwned = MakeData(folder, file, ikLocal, codePage);
    // The references are taken before ownership moves into the connections. Moving a unique_ptr
    // leaves the objects where they are, so the references stay valid while the connections live.
    TDBFData& scan = *scanOwned;
    TDBFData& seek = *seekOwned;
    scanConnection.RegisterVirtualTable("", "t", std::move(scanOwned));
    scanConnection.CreateVirtualTable("", "t");
    seekConnection.RegisterVirtualTable("", "t", std::move(seekOwned));
    seekConnection.CreateVirtualTable("", "t");

    const int64_t count = scan.GetRecordCount();
    std::printf("%s/%s: %lld records\n", folder.c_str(), file.c_str(), static_cast<long long>(count));
    std::printf("%-12s %-4s %-24s %10s %10s %10s\n", "field", "op", "value", "rows", "scan ms", "seek ms");
    int failures = 0;
    for (int field = 0; field < int(scan.FieldDescs.size()); ++field) {
        // Reads a stored value from record count/3, but never below record 1. For example, 100,000
        // records gives record 33,333, and 2 records gives 1.
        scan.SetRecordPosition(std::max<int64_t>(1, count / 3));
        rtl::Variant v;
        bool isNull = false;
        scan.GetFieldValue(v, field, isNull);
        // Null values, and values that are neither text nor numeric, have no term to time, so that
        // field is skipped.
        if (isNull || !(v.IsText() || v.IsNumeric())) continue;
        for (uint8_t op : {vop::Equal, vop::Greater}) {
            TVirtualConstraint plan;
            plan.Items = {Term(field, op, v)};
            std::vector<int64_t> scanned, sought;
            const double tScan = Time(scan, plan, scanned);
            const double tSeek = Time(seek, plan, sought);
            // Fields the seek side did not serve with its index are neither compared nor printed,
            // even though both were timed.
            if (!seek.ScanUsesNativeIndex()) continue;
            const bool same = scanned == sought;
            failures += same ? 0 : 1;
            std::printf("%-12s %-4s %-24s %10zu %10.2f %10.2f%s\n", scan.FieldDescs[std::size_t(field)].Name.c_str(),
                        op == vop::Equal ? "=" : ">", v.AsString().substr(0, 24).c_str(), sought.size(), tScan, tSeek,
                        same ? "" : "  ROWS DIFFER");
        }
    }
    return failures ? 1 : 0;
}
