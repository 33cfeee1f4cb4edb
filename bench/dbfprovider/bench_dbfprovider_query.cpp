// The import's heaviest statement, "select * from latex where (grupo = '999')", over a 1,000,000-row table
// shaped like the source formula table (nine character fields and a date, code page 850, 10% of the rows in
// group "999"), read through TDAQuery with every field read by name, next to:
//   (a) the same rows in a native SQLite table through the same TDAQuery loop (the floor of this design);
//   (b) GDAL's ogrinfo -dialect sqlite -sql on the DBF file (its output counted, then dropped);
//   (c) python3-dbfread filtering the same rows;
// and, to show where the time goes, the DBF table read through the virtual layer alone (bare SQLite C API
// over the virtual table, no data-access components).
// Every way runs the same: a process of its own started by exec (this program runs its own ways in a child
// mode), timed twice. "Start-up counted" is the parent's clock from fork to the child's exit, for every way.
// "Start-up excluded" is the way's own clock from before it opens the table to its last row: each of this
// program's ways and the python3-dbfread script (after its imports) report it; for ogrinfo it is the
// median of its rounds less the median of the same statement with "limit 0" (open, prepare, no rows).
// Every way's row count is checked against the others in every round: a difference aborts the bench.
// The ways run interleaved (A B C .. A B C ..), medians of the rounds; each child's peak resident memory is
// its own. GDAL is told the file's code page (SHAPE_ENCODING=CP850), so that it recodes the texts to UTF-8
// as the provider does.
// Usage: bench_dbfprovider_query [rows | latex-shaped.dbf] [rounds] [only] [--no-pin]
//        (default 1000000 rows, 5 rounds; the bench and every child pinned to one processor unless --no-pin)
// With only (query, native-query, virtual or native-capi) that one way runs once in this process, for
// valgrind --tool=callgrind --toggle-collect='*Through*' (instructions per row).
// Given a file, its rows are copied into the native SQLite table; the file is never changed.
#include <fcntl.h>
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
#include "bench/LatexTable.h"
#include "bench/SQLiteBenchProvider.h"
#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"
#include "platform/dac/DAProviders.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/VirtualQuery.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string gTable = "latex";
std::string Select() { return "select * from " + gTable + " where (grupo = '999')"; }

const auto& Fields = bench::LatexFields;

// The values of row r, as UTF-8 texts; the date as YYYYMMDD.
std::vector<std::string> RowValues(long r)
{
    return {fmt::format("{:010d}", r + 1),
            r % 3 == 0 ? "999" : "008",
            r % 10 == 0 ? "999" : fmt::format("{:03d}", 1 + r % 40 % 39),
            "PROFIS",
            fmt::format("LX{:08d}", r + 1),
            bench::LatexNames[r % 4],
            "BASE A",
            "BÁSICA A",
            "3.6L",
            fmt::format("{:04d}{:02d}{:02d}", 1990 + r % 35, 1 + r % 12, 1 + r % 28)};
}

void WriteDBF(const std::filesystem::path& path, long rows)
{
    const int fieldCount = int(std::size(Fields));
    auto cp850 = rtl::TEncoding::ForCodePage(850);
    std::ofstream out(path, std::ios::binary);
    const int recordLength = bench::WriteLatexHeader(out, rows);
    std::string record(std::size_t(recordLength), ' ');
    for (long r = 0; r < rows; ++r) {
        std::fill(record.begin(), record.end(), ' ');
        const auto values = RowValues(r);
        int offset = 1;
        for (int i = 0; i < fieldCount; ++i) {
            const std::string bytes = cp850->Encode(values[std::size_t(i)]);
            std::memcpy(&record[std::size_t(offset)], bytes.data(),
                        std::min<std::size_t>(bytes.size(), std::size_t(Fields[i].Length)));
            offset += Fields[i].Length;
        }
        out.write(record.data(), std::streamsize(record.size()));
    }
    out.put('\x1A');
}

// Waits until the kernel has written a file's pages out. A file read while its fresh pages are still being
// written back reads markedly slower; SQLite's commit syncs its own file, so the DBF is synced as well.
void SyncFile(const std::filesystem::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void WriteSQLite(const std::filesystem::path& file, long rows)
{
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string create = "create table latex (";
    for (const auto& f : Fields)
        create += fmt::format("{}{} {}", &f == Fields ? "" : ", ", f.Name,
                              f.Letter == 'D' ? std::string("DATE") : fmt::format("VARCHAR({})", f.Length));
    create += ")";
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "insert into latex values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (long r = 0; r < rows; ++r) {
        auto values = RowValues(r);
        std::string& d = values[9];
        d = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
        for (int i = 0; i < 10; ++i)
            sqlite3_bind_text(ins, i + 1, values[std::size_t(i)].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Figure {
    double Seconds = 0; // start-up counted: fork to exit
    double Own = -1;    // start-up excluded: the way's own clock (negative: not reported)
    long Rows = 0;
    long PeakKiB = 0;
    bool Ok = false;
};

// What a child prints last on its standard output in the child mode: its rows and its own seconds.
void Report(long rows, double seconds) { std::printf("\n@rows %ld %.6f\n", rows, seconds); }

// Runs a command line in a child process, its standard output read through a pipe. The rows are the last
// "@rows N S" line's (this program's child mode and the python3-dbfread script print one), or else the count
// of the lines that begin with countPrefix (ogrinfo's features).
Figure Command(const std::vector<std::string>& args, const char* countPrefix = nullptr)
{
    Figure f;
    long counted = 0, reported = -1;
    const std::size_t prefix = countPrefix ? std::strlen(countPrefix) : 0;
    std::string pending;
    const auto line = [&](const std::string& l) {
        if (countPrefix && l.compare(0, prefix, countPrefix) == 0)
            ++counted;
        else if (l.rfind("@rows ", 0) == 0)
            std::sscanf(l.c_str() + 6, "%ld %lf", &reported, &f.Own);
    };
    const bench::TChildRun child = bench::RunChild(args, [&](const char* buffer, std::size_t n) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (buffer[i] == '\n') {
                pending.append(buffer + from, i - from);
                line(pending);
                pending.clear();
                from = i + 1;
            }
        pending.append(buffer + from, n - from);
    });
    line(pending);
    f.Seconds = child.Seconds;
    f.Rows = countPrefix ? counted : reported;
    f.PeakKiB = child.PeakKiB;
    f.Ok = child.Succeeded && f.Rows >= 0;
    return f;
}

// The import's loop: every field read by name, as the source data module reads them.
long ReadAllByName(TDAConnection& cn)
{
    TDAQuery q;
    q.SetConnection(&cn);
    q.SQL().SetText(Select());
    q.Open();
    std::vector<std::pair<std::string, bool>> names; // name, is a date
    for (int i = 0; i < q.FieldCount(); ++i) {
        const auto type = q.Fields(i).GetDataType();
        names.emplace_back(q.Fields(i).GetFieldName(), type == dac::dtDate || type == dac::dtDateTime);
    }
    long rows = 0, checksum = 0;
    while (!q.Eof()) {
        for (const auto& [name, date] : names) {
            if (date)
                checksum += q.FieldByName(name).AsDateTime() > 0 ? 1 : 0;
            else
                checksum += long(q.FieldByName(name).AsString().size());
        }
        ++rows;
        q.Next();
    }
    q.Close();
    return checksum > 0 ? rows : -1;
}

long DBFThroughQuery(const std::filesystem::path& folder)
{
    RegisterDBFProvider();
    TDAConnection cn;
    cn.SetConnectionString(rtl::Format(dbfprovider::kImportConnectionString, {folder.string()}));
    cn.Connect();
    return ReadAllByName(cn);
}

long SQLiteThroughQuery(const std::filesystem::path& file)
{
    TDAProviders::RegisterProvider(std::make_shared<bench::TSQLiteBenchProvider>());
    TDAConnection cn;
    cn.SetProviderName("SQLiteBench");
    cn.SetDatabase(file.string());
    cn.Connect();
    return ReadAllByName(cn);
}

TDrvVirtualConnection& VirtualLayer(TDrvVirtualConnection& c, const std::filesystem::path& folder)
{
    c.Connect("");
    c.RegisterVirtualTable("", gTable, std::make_unique<TDBFData>(folder.string(), gTable + ".dbf", dfAuto));
    c.CreateVirtualTable("", gTable);
    return c;
}

// The virtual table alone: every column of every row as text through the SQLite C API.
long DBFThroughVirtualLayer(const std::filesystem::path& folder)
{
    TDrvVirtualConnection c;
    VirtualLayer(c, folder);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.Handle(), Select().c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw Exception(sqlite3_errmsg(c.Handle()));
    long rows = 0, checksum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) checksum += sqlite3_column_bytes(st, i);
        ++rows;
    }
    sqlite3_finalize(st);
    return checksum > 0 ? rows : -1;
}

// The native table alone, read the same way (the floor of the virtual table).
long SQLiteThroughCAPI(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, Select().c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    long rows = 0, checksum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) checksum += sqlite3_column_bytes(st, i);
        ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return checksum > 0 ? rows : -1;
}

// The rows of an existing file in a native SQLite table of the same declared types, read through the
// virtual table.
void CopyToSQLite(const std::filesystem::path& folder, const std::filesystem::path& file)
{
    std::filesystem::remove(file);
    // The virtual layer opens without SQLITE_OPEN_CREATE, and an attached database takes its flags.
    sqlite3* created = nullptr;
    sqlite3_open(file.c_str(), &created);
    sqlite3_close(created);
    TDrvVirtualConnection c;
    VirtualLayer(c, folder);
    sqlite3* db = c.Handle();
    std::string create = "create table native." + gTable + " (", names;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("select name, type from pragma_table_info('" + gTable + "')").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        create += fmt::format("{}\"{}\" {}", names.empty() ? "" : ", ", name,
                              reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
    }
    sqlite3_finalize(st);
    const std::string script = "attach '" + file.string() + "' as native; " + create + "); insert into native." +
                               gTable + " select " + names + " from " + gTable + "; detach native;";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw Exception(sqlite3_errmsg(db));
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// The rounds of one way: medians and fastest rounds of both clocks, the rows and peak memory of its last round.
struct Way {
    Way(const char* what, std::vector<std::string> args, const char* countPrefix = nullptr)
        : What(what), Args(std::move(args)), CountPrefix(countPrefix)
    {
    }
    const char* What;
    std::vector<std::string> Args;
    const char* CountPrefix;
    std::vector<double> Seconds, Own;
    Figure Last;
    Figure Run() const { return Command(Args, CountPrefix); }
    void Add(const Figure& f)
    {
        Seconds.push_back(f.Seconds);
        if (f.Own >= 0) Own.push_back(f.Own);
        Last = f;
    }
};

// A way's figures on one clock: median, fastest round.
struct Clocked {
    double Median = 0, Best = 0;
    bool Ok = false;
};

Clocked Counted(const Way& w)
{
    return {Median(w.Seconds), *std::min_element(w.Seconds.begin(), w.Seconds.end()), true};
}

Clocked Excluded(const Way& w)
{
    if (w.Own.size() != w.Seconds.size()) return {};
    return {Median(w.Own), *std::min_element(w.Own.begin(), w.Own.end()), true};
}

void PrintClock(const Clocked& c, long rows)
{
    if (c.Ok)
        std::printf("%8.3f s (best %7.3f) %9.0f rows/s", c.Median, c.Best, rows / c.Median);
    else
        std::printf("%41s", "-");
}

// A ratio of medians, and of the fastest rounds.
void PrintRatio(const char* what, const Clocked& a, const Clocked& b, const char* goal)
{
    if (!a.Ok || !b.Ok) return;
    std::printf("  %-32s %6.2fx  (best rounds %.2fx)%s\n", what, a.Median / b.Median, a.Best / b.Best, goal);
}

[[noreturn]] void Abort(const std::string& why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "\n*** %s: the ways do not read the same rows; no figure is valid ***\n", why.c_str());
    std::exit(3);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-pin") == 0)
            pin = false;
        else
            args.emplace_back(argv[i]);
    }
    // The child mode: one way, once, on files the parent wrote; prints its rows and its own seconds.
    if (args.size() == 5 && args[0] == "--child") {
        const std::string& way = args[1];
        const std::filesystem::path folder = args[2], sqliteFile = args[4];
        gTable = args[3];
        std::map<std::string, std::function<long()>> ways = {
            {"query", [&] { return DBFThroughQuery(folder); }},
            {"native-query", [&] { return SQLiteThroughQuery(sqliteFile); }},
            {"virtual", [&] { return DBFThroughVirtualLayer(folder); }},
            {"native-capi", [&] { return SQLiteThroughCAPI(sqliteFile); }},
        };
        const auto found = ways.find(way);
        if (found == ways.end()) return 2;
        const auto start = Clock::now();
        long rows = -1;
        try {
            rows = found->second();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
            return 1;
        }
        Report(rows, Seconds(start));
        return rows >= 0 ? 0 : 1;
    }

    const std::string first = args.size() > 0 ? args[0] : "1000000";
    const int rounds = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
    const bool given = first.size() > 4 && first.substr(first.size() - 4) == ".dbf";
    const std::filesystem::path folder = given ? std::filesystem::absolute(first).parent_path()
                                               : std::filesystem::temp_directory_path() / "bench_dbfprovider";
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "bench_dbfprovider_native";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(work);
    const auto sqliteFile = work / "latex.db";
    long expected = -1;
    if (given) {
        gTable = std::filesystem::path(first).stem().string();
        std::printf("copying the rows of %s into SQLite under %s ...\n", first.c_str(), work.c_str());
        CopyToSQLite(folder, sqliteFile);
    } else {
        const long rows = std::stol(first);
        std::printf("writing a %ld-row latex.dbf and the same rows in SQLite under %s ...\n", rows, folder.c_str());
        WriteDBF(folder / "latex.dbf", rows);
        WriteSQLite(sqliteFile, rows);
        SyncFile(folder / "latex.dbf");
        SyncFile(sqliteFile);
        expected = (rows + 9) / 10;
    }
    const auto dbfFile = folder / (gTable + ".dbf");
    const int cpu = pin ? bench::PinToOneProcessor() : -1;
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("statement: %s, %d interleaved rounds, medians; %s; load average %.2f %.2f %.2f\n\n", Select().c_str(),
                rounds, cpu < 0 ? "not pinned" : fmt::format("every way on processor {}", cpu).c_str(), load[0],
                load[1], load[2]);

    if (args.size() > 2) {
        const std::string only = args[2];
        std::function<long()> run;
        if (only == "query")
            run = [&] { return DBFThroughQuery(folder); };
        else if (only == "native-query")
            run = [&] { return SQLiteThroughQuery(sqliteFile); };
        else if (only == "virtual")
            run = [&] { return DBFThroughVirtualLayer(folder); };
        else if (only == "native-capi")
            run = [&] { return SQLiteThroughCAPI(sqliteFile); };
        else {
            std::fprintf(stderr, "unknown way %s\n", only.c_str());
            return 2;
        }
        const auto start = Clock::now();
        const long rows = run();
        std::printf("%s: %ld rows, %.3f s\n", only.c_str(), rows, Seconds(start));
        std::filesystem::remove_all(work);
        if (!given) std::filesystem::remove_all(folder);
        return rows >= 0 ? 0 : 1;
    }

    setenv("SHAPE_ENCODING", "CP850", 1);
    const std::string script = fmt::format("import time\n"
                                           "from dbfread import DBF\n"
                                           "start = time.perf_counter()\n"
                                           "rows = [r for r in DBF('{}', encoding='cp850') if r['GRUPO'] == '999']\n"
                                           "print('@rows', len(rows), time.perf_counter() - start)\n",
                                           dbfFile.string());
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const auto child = [&](const char* way) {
        return std::vector<std::string>{self, "--child", way, folder.string(), gTable, sqliteFile.string()};
    };
    const auto ogrinfo = [&](const std::string& sql) {
        return std::vector<std::string>{"ogrinfo", "-ro", "-q", "-dialect", "sqlite", "-sql", sql, dbfFile.string()};
    };
    std::vector<Way> ways = {
        {"DBF provider, TDAQuery, fields by name", child("query")},
        {"(a) native SQLite table, same TDAQuery loop", child("native-query")},
        {"DBF virtual table, bare SQLite C API", child("virtual")},
        {"(d) native SQLite table, bare SQLite C API", child("native-capi")},
        {"(b) ogrinfo -dialect sqlite -sql", ogrinfo(Select()), "OGRFeature("},
        {"(c) python3-dbfread, filtered", {"/usr/bin/python3", "-c", script}},
        {"(b0) ogrinfo, same statement, limit 0", ogrinfo(Select() + " limit 0"), "OGRFeature("},
    };
    const std::size_t startupOnly = ways.size() - 1; // ogrinfo's start-up alone: no rows to compare
    // Every way's rows in one round: the same for all, and the expected count where the bench wrote the table.
    const auto check = [&](const std::vector<Figure>& round) {
        for (std::size_t i = 0; i < startupOnly; ++i) {
            if (!round[i].Ok) Abort(fmt::format("{} failed", ways[i].What));
            if (round[i].Rows != round[0].Rows)
                Abort(fmt::format("{} read {} rows, {} read {}", ways[i].What, round[i].Rows, ways[0].What,
                                  round[0].Rows));
        }
        if (expected >= 0 && round[0].Rows != expected)
            Abort(fmt::format("{} rows read, {} expected", round[0].Rows, expected));
        if (!round[startupOnly].Ok || round[startupOnly].Rows != 0) Abort("ogrinfo with limit 0 failed or read rows");
    };
    // One untimed round of every way first: it warms the page cache, and files written moments ago read
    // markedly slower for some seconds (the bench's own DBF ran 1.4-1.9x slower in first rounds).
    std::vector<Figure> round;
    for (auto& w : ways) round.push_back(w.Run());
    check(round);
    for (int r = 0; r < rounds; ++r) {
        round.clear();
        for (auto& w : ways) round.push_back(w.Run());
        check(round);
        for (std::size_t i = 0; i < ways.size(); ++i) ways[i].Add(round[i]);
    }
    // ogrinfo's own time: its median less the median of its start-up (the fastest rounds likewise).
    Clocked ogrOwn = Counted(ways[4]);
    {
        const Clocked startup = Counted(ways[startupOnly]);
        ogrOwn.Median -= startup.Median;
        ogrOwn.Best -= startup.Best;
    }
    std::printf("%-44s %-41s %-41s %9s %8s\n", "way", "start-up counted (fork to exit)",
                "start-up excluded (own clock)", "rows", "peak");
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const Way& w = ways[i];
        std::printf("%-44s ", w.What);
        PrintClock(Counted(w), std::max(1L, w.Last.Rows));
        std::printf(" ");
        PrintClock(i == 4 ? ogrOwn : Excluded(w), std::max(1L, w.Last.Rows));
        std::printf(" %9ld %5.1f MiB\n", w.Last.Rows, w.Last.PeakKiB / 1024.0);
    }
    std::printf("\nevery way read %ld rows in every round\n", ways[0].Last.Rows);
    const auto ratios = [&](const char* title, Clocked (*clock)(const Way&), const Clocked& ogr) {
        std::printf("\n%s:\n", title);
        const Clocked dbf = clock(ways[0]), sqlite = clock(ways[1]), layer = clock(ways[2]), native = clock(ways[3]);
        const Clocked python = clock(ways[5]);
        PrintRatio("DBF provider / native SQLite", dbf, sqlite, "  goal: at most 1.5x");
        PrintRatio("virtual table / native, C API", layer, native, "  goal: at most 1.2x");
        PrintRatio("ogrinfo / DBF provider", ogr, dbf, "  goal: above 1x");
        PrintRatio("python3-dbfread / DBF provider", python, dbf, "");
        PrintRatio("DBF provider / virtual layer", dbf, layer, "");
    };
    ratios("ratios, start-up counted on every side", Counted, Counted(ways[4]));
    ratios("ratios, start-up excluded on every side", Excluded, ogrOwn);
    std::filesystem::remove_all(work);
    if (!given) std::filesystem::remove_all(folder);
}
