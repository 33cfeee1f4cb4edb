// Helpers of the table data source tests: a virtual connection with DBF tables registered on it, and
// rows of a query in the line format of the independent reader (tests/dbf/dbf_oracle.py).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProvider.h"
#include "sqlvirtual/VirtualQuery.h"
#include "tests/OracleText.h"

namespace dbfenginetest {

inline bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A table data source with the import's options, or those given.
inline std::unique_ptr<TDBFData> MakeData(const std::string& folder, const std::string& file,
                                          TDBFIndexKind index = ikNative, TDBFConnectMode mode = cmShared,
                                          TDBFCodePage codePage = dpDefault)
{
    auto data = std::make_unique<TDBFData>(folder, file, dfAuto);
    using namespace dbfprovider;
    data->SetProp(prConnectMode, rtl::Variant(int(mode)));
    data->SetProp(prCodePage, rtl::Variant(int(codePage)));
    data->SetProp(prIndexOnReading, rtl::Variant(int(index)));
    return data;
}

// An in-memory virtual connection; tables are registered and declared by Add.
struct Connection {
    TDrvVirtualConnection C;
    Connection() { C.Connect(""); }
    void Add(const std::string& name, std::unique_ptr<TDBFData> data)
    {
        C.RegisterVirtualTable("", name, std::move(data));
        C.CreateVirtualTable("", name);
    }
    // Every row of the statement, each value in the reader's format, joined by "|".
    // Raises std::runtime_error with SQLite's message when the statement fails.
    std::vector<std::string> Rows(const std::string& sql)
    {
        sqlite3* db = C.Handle();
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        std::vector<std::string> rows;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string line;
            for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
                if (i) line += '|';
                line += Value(stmt, i);
            }
            rows.push_back(std::move(line));
        }
        std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error(message);
        return rows;
    }
    std::string Error(const std::string& sql)
    {
        try {
            Rows(sql);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }

    // Values as the reader prints them: texts without trailing blanks (a blank text, NULL here, is
    // empty there), whole numbers without a fraction, dates as YYYYMMDD, logicals T and F, NULL \N.
    static std::string Value(sqlite3_stmt* stmt, int i)
    {
        const std::string type = sqlite3_column_decltype(stmt, i) ? sqlite3_column_decltype(stmt, i) : "";
        const int kind = sqlite3_column_type(stmt, i);
        if (type.rfind("VARCHAR", 0) == 0 && kind == SQLITE_NULL) return "";
        if (kind == SQLITE_NULL) return "\\N";
        if (type == "BOOLEAN") return sqlite3_column_int(stmt, i) ? "T" : "F";
        if (kind == SQLITE_INTEGER) return std::to_string(sqlite3_column_int64(stmt, i));
        if (kind == SQLITE_FLOAT) {
            const double d = sqlite3_column_double(stmt, i);
            if (d == double(static_cast<long long>(d)) && d < 1e15 && d > -1e15)
                return std::to_string(static_cast<long long>(d));
            return fmt::format("{}", d);
        }
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                         std::size_t(sqlite3_column_bytes(stmt, i)));
        if (type == "DATE" && text.size() == 10 && text[4] == '-' && text[7] == '-')
            return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
        return oracletext::Escaped(text);
    }
};

// Rows in byte order: an index walk returns rows in key order, a scan in record order.
inline std::vector<std::string> Sorted(std::vector<std::string> rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Live records of the reader's dump, without the deletion column.
inline std::vector<std::string> LiveLines(const std::vector<std::string>& dump)
{
    std::vector<std::string> live;
    for (const auto& line : dump)
        if (line.rfind(" |", 0) == 0) live.push_back(line.substr(2));
    return live;
}

// Field n of a dump line.
inline std::string FieldOf(const std::string& line, int n)
{
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) {
        start = line.find('|', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    return line.substr(start, line.find('|', start) - start);
}

} // namespace dbfenginetest
