// The import's heaviest statement, "select * from latex where (grupo = '999')", over a 1,000,000-row table
// shaped like the source formula table (nine character fields and a date, code page 850, 10% of the rows in
// group "999"), read through TDAQuery with every field read by name, next to:
//   (a) the same rows in a native SQLite table through the same TDAQuery loop (the floor of this design);
//   (b) GDAL's ogrinfo -dialect sqlite -sql on the DBF file (output to /dev/null);
//   (c) python3-dbfread filtering the same rows;
// and, to show where the time goes, the DBF table read through the virtual layer alone (bare SQLite C API
// over the virtual table, no data-access components).
// Each figure is measured in a child process of its own, so that its peak resident memory is its own.
// Usage: bench_dbfprovider_query [rows] [folder]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

const char* const kSelect = "select * from latex where (grupo = '999')";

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
    q.SQL().SetText(kSelect);
    q.Open();
    long rows = 0, checksum = 0;
    while (!q.Eof()) {
        for (const auto& f : Fields) {
            if (f.Letter == 'D')
                checksum += q.FieldByName(f.Name).AsDateTime() > 0 ? 1 : 0;
            else
                checksum += long(q.FieldByName(f.Name).AsString().size());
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

// The virtual table alone: every column of every row as text through the SQLite C API.
long DBFThroughVirtualLayer(const std::filesystem::path& folder)
{
    TDrvVirtualConnection c;
    c.Connect("");
    auto data = std::make_unique<TDBFData>(folder.string(), "latex.dbf", dfAuto);
    c.RegisterVirtualTable("", "latex", std::move(data));
    c.CreateVirtualTable("", "latex");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.Handle(), kSelect, -1, &st, nullptr) != SQLITE_OK) throw Exception(sqlite3_errmsg(c.Handle()));
    long rows = 0, checksum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < 10; ++i) checksum += sqlite3_column_bytes(st, i);
        ++rows;
    }
    sqlite3_finalize(st);
    return checksum > 0 ? rows : -1;
}

void Print(const char* what, const Figure& f)
{
    if (!f.Ok) {
        std::printf("%-44s  failed\n", what);
        return;
    }
    std::printf("%-44s %8.3f s %12.0f rows/s %9ld rows %8.1f MiB peak\n", what, f.Seconds, f.Rows / f.Seconds, f.Rows,
                f.PeakKiB / 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    const long rows = argc > 1 ? std::stol(argv[1]) : 1000000;
    const std::filesystem::path folder =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "bench_dbfprovider";
    std::filesystem::create_directories(folder);
    const auto dbfFile = folder / "latex.dbf";
    const auto sqliteFile = folder / "latex.db";
    std::printf("writing a %ld-row latex.dbf and the same rows in SQLite under %s ...\n", rows, folder.c_str());
    WriteDBF(dbfFile, rows);
    WriteSQLite(sqliteFile, rows);
    const long expected = (rows + 9) / 10;
    std::printf("statement: %s (%ld rows expected)\n\n", kSelect, expected);

    InChild([&] { return DBFThroughVirtualLayer(folder); }); // warm the page cache
    InChild([&] { return SQLiteThroughQuery(sqliteFile); });
    const Figure dbf = InChild([&] { return DBFThroughQuery(folder); });
    const Figure sqlite = InChild([&] { return SQLiteThroughQuery(sqliteFile); });
    const Figure layer = InChild([&] { return DBFThroughVirtualLayer(folder); });
    const std::string sql = kSelect;
    const Figure ogr = Command({"ogrinfo", "-ro", "-dialect", "sqlite", "-sql", sql, dbfFile.string()}, expected);
    const std::string script = fmt::format(
        "from dbfread import DBF\n"
        "rows = [r for r in DBF('{}', encoding='cp850') if r['GRUPO'] == '999']\n"
        "assert len(rows) == {}\n",
        dbfFile.string(), expected);
    const Figure python = Command({"/usr/bin/python3", "-c", script}, expected);

    Print("DBF provider, TDAQuery, fields by name", dbf);
    Print("(a) native SQLite table, same TDAQuery loop", sqlite);
    Print("(b) ogrinfo -dialect sqlite -sql", ogr);
    Print("(c) python3-dbfread, filtered", python);
    Print("DBF virtual table, bare SQLite C API", layer);
    if (dbf.Ok && dbf.Rows != expected) std::printf("\nwrong row count from the DBF provider: %ld\n", dbf.Rows);
    if (dbf.Ok && sqlite.Ok)
        std::printf("\nDBF provider / native SQLite  : %6.2fx  (goal: at most 2x)\n", dbf.Seconds / sqlite.Seconds);
    if (dbf.Ok && ogr.Ok)
        std::printf("ogrinfo / DBF provider        : %6.2fx  (goal: above 1x)\n", ogr.Seconds / dbf.Seconds);
    if (dbf.Ok && python.Ok) std::printf("python3-dbfread / DBF provider: %6.2fx\n", python.Seconds / dbf.Seconds);
    if (dbf.Ok && layer.Ok) std::printf("DBF provider / virtual layer  : %6.2fx\n", dbf.Seconds / layer.Seconds);
    if (argc <= 2) std::filesystem::remove_all(folder);
    return dbf.Ok && dbf.Rows == expected ? 0 : 1;
}
