// The import's heaviest statement, "select * from latex where (grupo = '999')", over a 1,000,000-row table
// shaped like the source formula table (nine character fields and a date, code page 850, 10% of the rows in
// group "999"), read through TDAQuery with every field read by name, next to:
//   (a) the same rows in a native SQLite table through the same TDAQuery loop (the floor of this design);
//   (b) GDAL's ogrinfo -dialect sqlite -sql on the DBF file (output to /dev/null);
//   (c) python3-dbfread filtering the same rows;
// and, to show where the time goes, the DBF table read through the virtual layer alone (bare SQLite C API
// over the virtual table, no data-access components).
// Each figure is measured in a child process of its own, so that its peak resident memory is its own;
// the ways run interleaved (A B C .. A B C ..) and the medians of the rounds are printed. GDAL is told
// the file's code page (SHAPE_ENCODING=CP850), so that it recodes the texts to UTF-8 as the provider does.
// Usage: bench_dbfprovider_query [rows | latex-shaped.dbf] [rounds] [only]   (default 1000000 rows, 5 rounds)
// With only (query, native-query, virtual or native-capi) that one way runs once in this process, for
// valgrind --tool=callgrind --toggle-collect='*Through*' (instructions per row).
// Given a file, its rows are copied into the native SQLite table; the file is never changed.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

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

struct Field {
    const char* Name;
    char Letter;
    int Length;
};

const Field Fields[] = {{"ID", 'C', 10},       {"GRUPOBASE", 'C', 3}, {"GRUPO", 'C', 3},      {"LINHA", 'C', 6},
                        {"CODIGO", 'C', 12},   {"DESCRICAO", 'C', 40}, {"BASE", 'C', 10},     {"BASEAPELID", 'C', 10},
                        {"EMBALAGEM", 'C', 4}, {"ULTATUALIZ", 'D', 8}};

const char* const Names[] = {"GRAFIATO CAMURÇA", "ESMALTE SINTÉTICO PALHA", "ACRÍLICO FOSCO AÇAÍ", "LÁTEX PVA NÉVOA"};

// The values of row r, as UTF-8 texts; the date as YYYYMMDD.
std::vector<std::string> RowValues(long r)
{
    return {fmt::format("{:010d}", r + 1),
            r % 3 == 0 ? "999" : "008",
            r % 10 == 0 ? "999" : fmt::format("{:03d}", 1 + r % 40 % 39),
            "PROFIS",
            fmt::format("LX{:08d}", r + 1),
            Names[r % 4],
            "BASE A",
            "BÁSICA A",
            "3.6L",
            fmt::format("{:04d}{:02d}{:02d}", 1990 + r % 35, 1 + r % 12, 1 + r % 28)};
}

void WriteDBF(const std::filesystem::path& path, long rows)
{
    const int fieldCount = int(std::size(Fields));
    int recordLength = 1;
    for (const auto& f : Fields) recordLength += f.Length;
    const int headerLength = 32 + 32 * fieldCount + 1;
    std::string header(32, '\0');
    header[0] = 0x03;
    header[1] = 124;
    header[2] = 12;
    header[3] = 14;
    for (int i = 0; i < 4; ++i) header[4 + i] = char((rows >> (8 * i)) & 0xFF);
    header[8] = char(headerLength & 0xFF);
    header[9] = char(headerLength >> 8);
    header[10] = char(recordLength & 0xFF);
    header[11] = char(recordLength >> 8);
    header[29] = 0x02; // code page 850
    for (const auto& f : Fields) {
        std::string d(32, '\0');
        std::memcpy(d.data(), f.Name, std::strlen(f.Name));
        d[11] = f.Letter;
        d[16] = char(f.Length);
        header += d;
    }
    header += '\r';
    auto cp850 = rtl::TEncoding::ForCodePage(850);
    std::ofstream out(path, std::ios::binary);
    out << header;
    std::string record(std::size_t(recordLength), ' ');
    for (long r = 0; r < rows; ++r) {
        std::fill(record.begin(), record.end(), ' ');
        const auto values = RowValues(r);
        int offset = 1;
        for (int i = 0; i < fieldCount; ++i) {
            const std::string bytes = cp850->Encode(values[std::size_t(i)]);
            std::memcpy(&record[std::size_t(offset)], bytes.data(), std::min<std::size_t>(bytes.size(), std::size_t(Fields[i].Length)));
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
        for (int i = 0; i < 10; ++i) sqlite3_bind_text(ins, i + 1, values[std::size_t(i)].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Figure {
    double Seconds = 0;
    double Best = 0;  // the fastest round: on a shared machine the least disturbed one
    long Rows = 0;
    long PeakKiB = 0;
    bool Ok = false;
};

// Runs body in a child process; body answers the rows it read (negative on failure).
Figure InChild(const std::function<long()>& body)
{
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long rows = -1;
        const auto start = Clock::now();
        try {
            rows = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
        }
        const double s = Seconds(start);
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%ld %.6f", rows, s);
        (void)!write(fds[1], line, std::size_t(n));
        _exit(0);
    }
    close(fds[1]);
    char line[64] = {};
    (void)!read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Figure f;
    if (std::sscanf(line, "%ld %lf", &f.Rows, &f.Seconds) == 2 && f.Rows >= 0) f.Ok = true;
    f.PeakKiB = usage.ru_maxrss;
    return f;
}

// Runs a command line in a child process (its standard output discarded).
Figure Command(const std::vector<std::string>& args, long expectedRows)
{
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Figure f;
    f.Seconds = Seconds(start);
    f.Rows = expectedRows;
    f.PeakKiB = usage.ru_maxrss;
    f.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

// The import's loop: every field read by name, as the source data module reads them.
long ReadAllByName(TDAConnection& cn)
{
    TDAQuery q;
    q.SetConnection(&cn);
    q.SQL().SetText(Select());
    q.Open();
    std::vector<std::pair<std::string, bool>> names;  // name, is a date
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

class SQLiteBenchProvider : public TDAProvider {
public:
    std::string GetProviderName() const override { return "SQLiteBench"; }
    std::unique_ptr<TDrvConnection> CreateConnection() override
    {
        auto c = std::make_unique<TSQLiteConnection>();
        c->SetProp(sqlvirtual::prDirect, true);
        return c;
    }
};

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
    TDAProviders::RegisterProvider(std::make_shared<SQLiteBenchProvider>());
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
    const std::string script = "attach '" + file.string() + "' as native; " + create + "); insert into native." + gTable +
                               " select " + names + " from " + gTable + "; detach native;";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw Exception(sqlite3_errmsg(db));
}

// Keeps the bench and every child on the processor it started on. A shared machine's processors are not
// equally fast from one second to the next (one of eight ran the native way at 0.22 s while the others took
// 0.13 s), so ways compared across processors differ by where they ran; on one, they share its state.
int PinToOneProcessor()
{
    const int cpu = sched_getcpu();
    if (cpu < 0) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// The rounds of one way: median and fastest seconds, the rows and peak memory of its last round.
struct Way {
    Way(const char* what, std::function<Figure()> run) : What(what), Run(std::move(run)) {}
    const char* What;
    std::function<Figure()> Run;
    std::vector<double> Seconds;
    Figure Last;
    bool Ok = true;
    Figure Result() const
    {
        Figure f = Last;
        f.Ok = Ok && !Seconds.empty();
        f.Seconds = Median(Seconds);
        f.Best = Seconds.empty() ? 0 : *std::min_element(Seconds.begin(), Seconds.end());
        return f;
    }
};

void Print(const char* what, const Figure& f)
{
    if (!f.Ok) {
        std::printf("%-44s  failed\n", what);
        return;
    }
    std::printf("%-44s %8.3f s (best %.3f s) %10.0f rows/s %9ld rows %6.1f MiB peak\n", what, f.Seconds, f.Best,
                f.Rows / f.Seconds, f.Rows, f.PeakKiB / 1024.0);
}

// A ratio of medians, and of the fastest rounds.
void PrintRatio(const char* what, const Figure& a, const Figure& b, const char* goal)
{
    if (!a.Ok || !b.Ok) return;
    std::printf("%-30s: %6.2fx  (best rounds %.2fx)%s\n", what, a.Seconds / b.Seconds, a.Best / b.Best, goal);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string first = argc > 1 ? argv[1] : "1000000";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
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
    const int cpu = PinToOneProcessor();
    std::printf("statement: %s, %d interleaved rounds, medians; %s\n\n", Select().c_str(), rounds,
                cpu < 0 ? "not pinned" : fmt::format("every way on processor {}", cpu).c_str());

    if (argc > 3) {
        const std::string only = argv[3];
        std::function<long()> run;
        if (only == "query") run = [&] { return DBFThroughQuery(folder); };
        else if (only == "native-query") run = [&] { return SQLiteThroughQuery(sqliteFile); };
        else if (only == "virtual") run = [&] { return DBFThroughVirtualLayer(folder); };
        else if (only == "native-capi") run = [&] { return SQLiteThroughCAPI(sqliteFile); };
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
    const std::string script = fmt::format(
        "from dbfread import DBF\n"
        "rows = [r for r in DBF('{}', encoding='cp850') if r['GRUPO'] == '999']\n"
        "print(len(rows))\n",
        dbfFile.string());
    std::vector<Way> ways = {
        {"DBF provider, TDAQuery, fields by name", [&] { return InChild([&] { return DBFThroughQuery(folder); }); }},
        {"(a) native SQLite table, same TDAQuery loop", [&] { return InChild([&] { return SQLiteThroughQuery(sqliteFile); }); }},
        {"DBF virtual table, bare SQLite C API", [&] { return InChild([&] { return DBFThroughVirtualLayer(folder); }); }},
        {"(d) native SQLite table, bare SQLite C API", [&] { return InChild([&] { return SQLiteThroughCAPI(sqliteFile); }); }},
        {"(b) ogrinfo -dialect sqlite -sql", [&] {
             return Command({"ogrinfo", "-ro", "-q", "-dialect", "sqlite", "-sql", Select(), dbfFile.string()}, expected);
         }},
        {"(c) python3-dbfread, filtered", [&] { return Command({"/usr/bin/python3", "-c", script}, expected); }},
    };
    // One untimed round of every way first: it warms the page cache, and files written moments ago read
    // markedly slower for some seconds (the bench's own DBF ran 1.4-1.9x slower in first rounds).
    for (auto& w : ways) w.Run();
    for (int r = 0; r < rounds; ++r)
        for (auto& w : ways) {
            const Figure f = w.Run();
            w.Ok = w.Ok && f.Ok;
            w.Seconds.push_back(f.Seconds);
            w.Last = f;
        }
    const Figure dbf = ways[0].Result(), sqlite = ways[1].Result(), layer = ways[2].Result();
    const Figure native = ways[3].Result(), ogr = ways[4].Result(), python = ways[5].Result();
    for (const auto& w : ways) Print(w.What, w.Result());
    if (dbf.Ok && expected >= 0 && dbf.Rows != expected) std::printf("\nwrong row count from the DBF provider: %ld\n", dbf.Rows);
    if (dbf.Ok && sqlite.Ok && dbf.Rows != sqlite.Rows) std::printf("\nrow counts differ: %ld, %ld\n", dbf.Rows, sqlite.Rows);
    std::printf("\n");
    PrintRatio("DBF provider / native SQLite", dbf, sqlite, "  goal: at most 1.5x");
    PrintRatio("virtual table / native, C API", layer, native, "  goal: at most 1.2x");
    PrintRatio("ogrinfo / DBF provider", ogr, dbf, "  goal: above 1x");
    PrintRatio("python3-dbfread / DBF provider", python, dbf, "");
    PrintRatio("DBF provider / virtual layer", dbf, layer, "");
    std::filesystem::remove_all(work);
    if (!given) std::filesystem::remove_all(folder);
}
