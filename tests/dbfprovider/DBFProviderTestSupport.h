// Helpers of the provider tests: a folder of tables written by python3-dbf (make_tables.py), a component
// connection on it with the import's connection string, and rows read through TDAQuery in the format of
// the independent reader's dump (tests/dbf/dbf_oracle.py).
#pragma once

#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFDatabase.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/SysUtils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace dbfprovtest {

// The message of the error a statement raises when run through TDASQL ("" when it succeeds).
inline std::string ExecError(TDAConnection& c, const std::string& sql)
{
    TDASQL s;
    s.SetConnection(&c);
    s.SQL().SetText(sql);
    try {
        s.Execute();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Writes the named tables of make_tables.py into folder; false when python3-dbf is missing or fails.
inline bool MakeTables(const std::filesystem::path& folder, const std::string& names = "")
{
    const std::string command = "/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) +
                                "/tests/dbfprovider/make_tables.py '" + folder.string() + "' " + names +
                                " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A connection of the "DBF" provider on folder, as the import opens it (extra: more "Key=Value;" pairs).
inline std::unique_ptr<TDAConnection> Connect(const std::filesystem::path& folder, const std::string& extra = "")
{
    RegisterDBFProvider();
    auto c = std::make_unique<TDAConnection>();
    c->SetConnectionString(rtl::Format(dbfprovider::kImportConnectionString, {folder.string()}) +
                           (extra.empty() ? "" : ";" + extra));
    c->Connect();
    return c;
}

inline TDBFConnection& DBF(TDAConnection& c) { return dynamic_cast<TDBFConnection&>(c.GetDrvConnection()); }

inline TDBFDatabase& Catalogue(TDAConnection& c) { return *DBFDatabaseOf(&DBF(c)); }

// The catalogue item of a table name (ASCII case ignored), or nullptr.
inline TDBFTable* Item(TDAConnection& c, const std::string& name)
{
    TDBFDatabase& db = Catalogue(c);
    for (int i = 0; i < db.Tables.Count(); ++i)
        if (rtl::SameText(db.Tables.Items(i).TableName, name)) return &db.Tables.Items(i);
    return nullptr;
}

// A number as the oracle prints it: whole numbers without a fraction, others in shortest round-trip form.
inline std::string FormatNumber(double v)
{
    if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[40];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

inline bool IsText(const TDAField& f)
{
    switch (f.GetDataType()) {
    case dac::dtString:
    case dac::dtExtString:
    case dac::dtWideString:
    case dac::dtExtWideString:
    case dac::dtFixedChar:
    case dac::dtFixedWideChar: return true;
    default: return false;
    }
}

// A blank character field is NULL in SQL; the independent reader reads it as an empty text.
inline std::string FormatField(const TDAField& f)
{
    if (f.IsNull()) return IsText(f) ? "" : "\\N";
    switch (f.GetDataType()) {
    case dac::dtBoolean: return f.AsBoolean() ? "T" : "F";
    case dac::dtDate:
    case dac::dtDateTime: {
        const rtl::Variant v = f.GetValue();
        return rtl::FormatDateTime("yyyymmdd", v.AsDateTime());
    }
    case dac::dtInt8:
    case dac::dtInt16:
    case dac::dtInt32:
    case dac::dtInt64:
    case dac::dtUInt8:
    case dac::dtUInt16:
    case dac::dtUInt32:
    case dac::dtUInt64:
    case dac::dtFloat:
    case dac::dtSingle:
    case dac::dtExtended:
    case dac::dtCurrency:
    case dac::dtBCD:
    case dac::dtFMTBCD: return FormatNumber(f.AsFloat());
    default: {
        std::string s = f.AsString();
        while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.pop_back();
        return s;
    }
    }
}

inline bool IsMemo(const TDAField& f)
{
    switch (f.GetDataType()) {
    case dac::dtMemo:
    case dac::dtWideMemo:
    case dac::dtBlob: return true;
    default: return false;
    }
}

// Every row of a query, its fields (memo fields skipped) joined by "|".
inline std::vector<std::string> ReadRows(TDAConnection& c, const std::string& sql)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText(sql);
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) {
        std::string row;
        for (int i = 0; i < q.FieldCount(); ++i) {
            const TDAField f = q.Fields(i);
            if (IsMemo(f)) continue;
            if (!row.empty() || i > 0) row += "|";
            row += FormatField(f);
        }
        rows.push_back(row);
    }
    return rows;
}

// The independent reader's rows of a table that are not deleted, without the deletion column; only those
// whose fields pass keep (called with the split fields).
template <typename Keep>
std::vector<std::string> OracleRows(const std::filesystem::path& table, Keep keep)
{
    std::vector<std::string> rows;
    for (const std::string& line : dbftest::RunOracle("dbfread '" + table.string() + "' cp850")) {
        if (line.empty() || line[0] == 'D') continue;
        const std::string row = line.substr(2);
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t bar = row.find('|', start);
            fields.push_back(row.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (keep(fields)) rows.push_back(row);
    }
    return rows;
}

inline std::vector<std::string> OracleRows(const std::filesystem::path& table)
{
    return OracleRows(table, [](const std::vector<std::string>&) { return true; });
}

// A folder with the three source tables; the test fails when python3-dbf cannot write them.
#define DBFPROV_REQUIRE_TABLES(folder)                                                                                 \
    do {                                                                                                               \
        if (!dbfprovtest::MakeTables(folder)) FAIL() << "python3-dbf (/usr/bin/python3) is not available";             \
    } while (0)

} // namespace dbfprovtest
