// Rows per second reading a 1,000,000-row SQLite table through the query component (every field read by
// name, as the import's data modules read theirs) next to the same loop on the bare SQLite C API, which
// is the floor. Prints both and their ratio. Usage: bench_recset [rows]
#include "platform/dac/DAComponents.h"
#include "platform/dac/DAProviders.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

class BenchProvider : public TDAProvider {
public:
    std::string GetProviderName() const override { return "SQLiteBench"; }
    std::unique_ptr<TDrvConnection> CreateConnection() override {
        auto c = std::make_unique<TSQLiteConnection>();
        c->SetProp(sqlvirtual::prDirect, true);
        return c;
    }
};

const char* kSelect = "select id, code, name, price, qty, created from items";

void MakeTable(const std::filesystem::path& file, int rows) {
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

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The floor: the same columns read with the C API, texts copied as the component hands them out.
double BareApi(const std::filesystem::path& file, long long& checksum) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto start = std::chrono::steady_clock::now();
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
    const double s = Seconds(start);
    sqlite3_close(db);
    return rows / s;
}

double ThroughQuery(const std::filesystem::path& file, long long& checksum) {
    TDAConnection cn;
    cn.SetProviderName("SQLiteBench");
    cn.SetDatabase(file.string());
    cn.Connect();
    TDAQuery q;
    q.SetConnection(&cn);
    q.SQL().SetText(kSelect);
    const auto start = std::chrono::steady_clock::now();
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
    return rows / Seconds(start);
}

} // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::stoi(argv[1]) : 1000000;
    TDAProviders::RegisterProvider(std::make_shared<BenchProvider>());
    const auto file = std::filesystem::temp_directory_path() / "bench_recset.db";
    std::printf("making a %d-row table...\n", rows);
    MakeTable(file, rows);
    long long a = 0, b = 0;
    BareApi(file, a); // warm the page cache
    const double bare = BareApi(file, a);
    const double query = ThroughQuery(file, b);
    std::printf("bare SQLite C API      : %12.0f rows/s\n", bare);
    std::printf("TDAQuery, fields by name: %12.0f rows/s\n", query);
    std::printf("ratio (bare / query)    : %12.2f\n", bare / query);
    std::filesystem::remove(file);
    return a > 0 && b > 0 ? 0 : 1;
}
