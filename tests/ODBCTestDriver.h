// A private ODBC set-up for tests: an odbcinst.ini in a temporary folder that registers the SQLite ODBC
// driver under the names a test asks for, an empty odbc.ini beside it, and ODBCSYSINI / ODBCINI pointing
// there, so that the tests neither need nor touch the machine's own registrations. A missing driver
// library fails the test that asked for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace testsupport {

// The SQLite 3 ODBC driver of Debian's libsqliteodbc; empty when it is not installed.
inline std::string SQLiteODBCDriverPath()
{
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/odbc/libsqlite3odbc.so"})
        if (std::filesystem::exists(p)) return p;
    return {};
}

class TODBCTestDriver {
public:
    // Registers the SQLite ODBC driver under each name (none: a set-up without drivers).
    explicit TODBCTestDriver(std::initializer_list<std::string> names)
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

}  // namespace testsupport
