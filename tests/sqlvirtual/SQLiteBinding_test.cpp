/*
 * Checks the SQLite binding TSQLite3API in three states: unloaded, linked directly into the test
 * binary, and loaded from a library file. When unloaded, calls through its function pointers raise
 * EDAError with "SQLite function is not linked", while GetExtendedErrorCode and HasColumnMetadata
 * still answer, with 0 and false. The direct and file cases compare the bound calls against the
 * sqlite3 functions linked into the test itself.
 */
#include "sqlvirtual/SQLiteCallVirtual.h"

#include "platform/dac/DAError.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(SQLiteBindingTest, UnloadedBindingRaisesNotLinked)
{
    TSQLite3API api;
    EXPECT_FALSE(api.Loaded());
    try {
        api.sqlite3_libversion();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "SQLite function is not linked");
    }
    EXPECT_EQ(api.GetExtendedErrorCode(), 0);
    EXPECT_FALSE(api.HasColumnMetadata());
}

TEST(SQLiteBindingTest, LinkedLibraryBindsOnce)
{
    TSQLite3API api;
    api.Direct = true;
    api.LoadClientLibrary();
    // A second LoadClientLibrary on a loaded binding must leave it usable, so the version number
    // still matches the linked library.
    api.LoadClientLibrary();
    EXPECT_EQ(api.sqlite3_libversion_number(), sqlite3_libversion_number());
    EXPECT_TRUE(api.HasColumnMetadata());
    // Putting the NotLinked stub back into this one pointer turns HasColumnMetadata false, so that
    // answer depends on this entry point being bound.
    api.sqlite3_column_table_name = &sqlvirtual::detail::NotLinked<decltype(&::sqlite3_column_table_name)>::Call;
    EXPECT_FALSE(api.HasColumnMetadata());
    api.FreeClientLibrary();
    EXPECT_FALSE(api.Loaded());
}

TEST(SQLiteBindingTest, LoadsLibraryFilesOnlyByAbsolutePath)
{
    for (const char* name : {"", "libsqlite3.so.0", "./libsqlite3.so.0"}) {
        TSQLite3API api;
        api.LibraryName = name;
        try {
            api.LoadClientLibrary();
            FAIL() << name;
        } catch (const EDAError& e) {
            // An empty LibraryName falls back to the default name that the message reports. A bare
            // name and a relative name are both refused, and the binding stays unloaded.
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cannot load client library: ") + (*name ? name : "sqlite3.dll"));
        }
        EXPECT_FALSE(api.Loaded());
    }
    const char* system = "/usr/lib/x86_64-linux-gnu/libsqlite3.so.0";
    // The absolute path is a multiarch system path, so the test skips where that file is absent.
    if (!std::filesystem::exists(system)) GTEST_SKIP() << "no system SQLite library at " << system;
    TSQLite3API api;
    api.LibraryName = system;
    api.LoadClientLibrary();
    EXPECT_TRUE(api.Loaded());
    EXPECT_STREQ(api.sqlite3_libversion(), sqlite3_libversion());
    api.FreeClientLibrary();
    // After FreeClientLibrary, the bound calls raise EDAError again.
    EXPECT_THROW(api.sqlite3_libversion(), EDAError);
}
