// Helpers of the connection and catalogue tests: a scratch folder per test, tables written by python3-dbf
// (make_tables.py) under a chosen file name, and a TDAConnection opened on a folder through the "DBF"
// provider with the import's connection string, the folder quoted by the provider's builder.
#pragma once

#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dbfprovidertest {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "dbfprov")
    {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        FPath = mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    std::string Str() const { return FPath.string(); }
    std::filesystem::path Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(FPath / name, std::ios::binary) << bytes;
        return FPath / name;
    }

private:
    std::filesystem::path FPath;
};

inline std::string ShellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Writes tables with python3-dbf's make_tables.py: pairs of table (latex, formlatex, precos) and the file
// name it gets in folder. False when python3-dbf is not there or failed.
inline bool WriteTables(const std::filesystem::path& folder,
                        const std::vector<std::pair<std::string, std::string>>& tables)
{
    std::string command = "/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) + "/tests/dbfprovider/make_tables.py " +
                          ShellQuote(folder.string());
    for (const auto& t : tables) command += " " + t.first;
    command += " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    std::error_code ec;
    for (const auto& [table, file] : tables) {
        std::filesystem::rename(folder / (table + ".dbf"), folder / file, ec);
        if (ec) return false;
    }
    return true;
}

#define DBFPROV_WRITE_TABLES(folder, ...)                                                                              \
    do {                                                                                                               \
        if (!::dbfprovidertest::WriteTables(folder, __VA_ARGS__))                                                      \
            FAIL() << "python3-dbf (/usr/bin/python3, Debian python3-dbf) is missing";                                 \
    } while (0)

// A TDAConnection on folder with the import's connection string.
inline std::unique_ptr<TDAConnection> OpenFolder(const std::string& folder)
{
    RegisterDBFProvider();
    auto c = std::make_unique<TDAConnection>();
    c->SetConnectionString(TDBFConnectionStringBuilder::FormatWithFolder(dbfprovider::kImportConnectionString, folder));
    c->Connect();
    return c;
}

} // namespace dbfprovidertest
