// A private ODBC set-up for tests: an odbcinst.ini in a temporary folder that registers the SQLite ODBC
// driver under the names a test asks for, an empty odbc.ini beside it, and ODBCSYSINI / ODBCINI pointing
// there, so that the tests neither need nor touch the machine's own registrations. A missing driver
// library fails the test that asked for it.
//
// The driver manager keeps the first ODBCSYSINI a process uses, so a process has one set-up: ODBCTestDriver()
// (the SQLite driver as "SQLite3" and under the dBase driver's name), made on first use and kept to the end.
// A test that needs another set-up makes it in a child process of its own (a "threadsafe" death test).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// The SQLite 3 ODBC driver of Debian's libsqliteodbc; empty when it is not installed.
inline std::string SQLiteODBCDriverPath()
{
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"})
        if (std::filesystem::exists(p)) return p;
    return {};
}

class TODBCTestDriver {
public:
    // Registers the SQLite ODBC driver under each name (none: a set-up without drivers).
    explicit TODBCTestDriver(const std::vector<std::string>& names)
    {
        char pattern[] = "/tmp/odbc_test_XXXXXX";
        Folder = ::mkdtemp(pattern);
        const std::string driver = SQLiteODBCDriverPath();
        if (names.size() != 0) {
            EXPECT_FALSE(driver.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
        }
        std::ofstream ini(Folder / "odbcinst.ini");
        for (const std::string& name : names) ini << "[" << name << "]\nDriver=" << driver << "\n\n";
        ini.close();
        std::ofstream(Folder / "odbc.ini").close();
        ::setenv("ODBCSYSINI", Folder.c_str(), 1);
        ::setenv("ODBCINI", (Folder / "odbc.ini").c_str(), 1);
    }
    ~TODBCTestDriver()
    {
        ::unsetenv("ODBCSYSINI");
        ::unsetenv("ODBCINI");
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
    TODBCTestDriver(const TODBCTestDriver&) = delete;
    TODBCTestDriver& operator=(const TODBCTestDriver&) = delete;

    std::filesystem::path Folder;
};

// The process's set-up.
inline TODBCTestDriver& ODBCTestDriver()
{
    static TODBCTestDriver driver(std::vector<std::string>{"SQLite3", "Microsoft dBase Driver (*.dbf)"});
    return driver;
}

} // namespace testsupport
