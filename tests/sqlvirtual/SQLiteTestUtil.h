// Helpers shared by the SQLite client tests: a connected in-memory (or file) connection and one-value
// queries through the connection's own command.
#pragma once

#include "sqlvirtual/SQLiteClassesVirtual.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace sqlitetest {

inline std::unique_ptr<TSQLiteConnection> Open(const std::string& database = ":memory:", bool create = true)
{
    auto c = std::make_unique<TSQLiteConnection>();
    c->SetProp(sqlvirtual::prDirect, true);
    c->SetProp(sqlvirtual::prCreateDatabase, create);
    c->SetDatabase(database);
    c->Connect("");
    return c;
}

// The first column of the first row as text ("NULL" for SQL NULL, "<no row>" without a row).
inline std::string Scalar(TSQLiteConnection& c, const std::string& sql)
{
    TSQLiteCommand cmd;
    cmd.SetConnection(&c);
    cmd.SetSQL(sql);
    cmd.Prepare();
    cmd.Execute();
    if (cmd.LastStepResult() != SQLITE_ROW) return "<no row>";
    const unsigned char* t = sqlite3_column_text(cmd.Statement(), 0);
    return t ? reinterpret_cast<const char*>(t) : "NULL";
}

// A fresh file path in a folder of its own under the temporary folder.
inline std::filesystem::path TempFile(const std::string& name)
{
    auto dir = std::filesystem::temp_directory_path() / ("sqlvirtual_test_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir / (name + ".db");
}

// Makes a database file with the sqlite3 command-line program (an independent writer) from an SQL script;
// false when the program is missing or fails on the script.
inline bool MakeDatabaseWithCli(const std::filesystem::path& file, const std::string& script)
{
    const auto sqlFile = std::filesystem::path(file).replace_extension(".sql");
    std::ofstream(sqlFile) << script;
    const std::string cmd = "sqlite3 '" + file.string() + "' < '" + sqlFile.string() + "'";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(file);
}

// Why MakeDatabaseWithCli failed, for the fixture's failure message.
inline std::string CliFailure()
{
    return std::system("command -v sqlite3 > /dev/null") != 0 ? "the sqlite3 command-line program is not installed"
                                                              : "the sqlite3 program could not run the fixture script";
}

} // namespace sqlitetest
