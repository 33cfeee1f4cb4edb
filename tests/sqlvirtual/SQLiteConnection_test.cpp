/*
 * Tests the SQLite connection end to end. Each test opens a connection through the shared helpers
 * Open and Scalar, runs SQL or changes properties, and checks results, exceptions and connection
 * state. The areas covered are the settings applied on connect, property changes while connected,
 * the registered math functions, user functions named like join keywords, error codes and their
 * texts, name quoting, read-only and failed opens, and handle sharing. Two tests shell out to the
 * sqlite3 program, so it must be on the PATH.
 */
#include "SQLiteTestUtil.h"

#include "sqlvirtual/SQLiteCollationVirtual.h"
#include "sqlvirtual/SQLiteFunctionVirtual.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace sqlitetest;
using rtl::Variant;

TEST(SQLiteConnectionTest, ConnectAppliesTheDefaultSettings)
{
    auto c = Open();
    EXPECT_EQ(Scalar(*c, "PRAGMA synchronous"), "0");
    EXPECT_EQ(Scalar(*c, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(Scalar(*c, "PRAGMA locking_mode"), "exclusive");
    EXPECT_EQ(Scalar(*c, "PRAGMA read_uncommitted"), "0");
    // This only yields 1 if UniNoCase was registered on connect and ignores case.
    EXPECT_EQ(Scalar(*c, "select 'abc' = 'ABC' collate UniNoCase"), "1");
    // The connection's LOG is the natural logarithm (SQLite's own one-argument log is decimal).
    EXPECT_EQ(Scalar(*c, "select abs(LOG(exp(1)) - 1) < 1e-12"), "1");
    // The " (direct access)" marker is searched as a substring, so the version number itself is
    // not pinned.
    EXPECT_NE(c->GetServerVersionFull().find(" (direct access)"), std::string::npos);
    c->Connect(""); // a second connect does nothing
    EXPECT_TRUE(c->GetConnected());
}

TEST(SQLiteConnectionTest, OpensMemoryAndTemporaryDatabasesWithoutTheCreateFlag)
{
    // ":memory:" and the empty name both give a database that lives only as long as the
    // connection, so no file has to exist when the second argument is false.
    for (const char* name : {":memory:", ""}) {
        auto c = Open(name, false);
        c->ExecSQL("create table t(a)");
        EXPECT_EQ(Scalar(*c, "select count(*) from t"), "0") << name;
    }
}

TEST(SQLiteConnectionTest, PropertiesRoundTripAndApplyWhileConnected)
{
    auto c = Open();
    Variant v;
    ASSERT_TRUE(c->GetProp(sqlvirtual::prLockingMode, v));
    EXPECT_EQ(v.AsInt64(), 1);
    // The type is checked as well as the value: the property must read back as a 64-bit integer
    // Variant, not just equal 1.
    EXPECT_EQ(v.VarType(), rtl::varInt64);
    c->SetProp(sqlvirtual::prForeignKeys, false);
    EXPECT_EQ(Scalar(*c, "PRAGMA foreign_keys"), "0");
    c->SetProp(sqlvirtual::prRawAnsiText, false); // same value: stays connected
    EXPECT_TRUE(c->GetConnected());
    c->SetProp(sqlvirtual::prOpenMode, 2); // another value: disconnects
    EXPECT_FALSE(c->GetConnected());
    // An unknown property id is refused by returning false, not by throwing.
    EXPECT_FALSE(c->SetProp(987654, 1));
}

TEST(SQLiteConnectionTest, BuiltInFunctions)
{
    auto c = Open();
    // Each expression must select 1. ROUND rounds halves to even (2.5 to 2, 3.5 to 4). 1.005 is
    // stored as a double just below itself, so it rounds to 1.0. TRUNCATE goes toward zero, and
    // MOD takes the dividend's sign (-7 gives -1). CEILING returns the integer type, and 3e9
    // checks values past 32 bits. NULL arguments give NULL.
    const char* cases[] = {
        "ROUND(2.5, 0) = 2",
        "ROUND(3.5, 0) = 4",
        "ROUND(1.005, 2) = 1.0",
        "TRUNCATE(-2.7, 0) = -2",
        "TRUNCATE(1e300, 10) = 1e300", // beyond 64-bit integers the value stays
        "CEILING(-1.5) = -1",
        "FLOOR(-1.5) = -2",
        "CEILING(3e9) = 3000000000",
        "typeof(CEILING(2.1)) = 'integer'",
        "SIGN(0.3) = 1",
        "SIGN(-0.4) = -1",
        "SIGN(0) = 0",
        "abs(ATAN2(1, 0) - pi() / 2) < 1e-12",
        "ACOS(-1) = pi()",
        "ACOS(1) = 0",
        "abs(LOG10(1000) - 3) < 1e-12",
        "POWER(2, 10) = 1024",
        "MOD(7, 3) = 1",
        "MOD(-7, 3) = -1",
        "RAND() >= 0 and RAND() < 1",
        "DEGREES(pi()) = 180",
        "abs(COT(1) - cos(1) / sin(1)) < 1e-12",
        "COS(NULL) is null",
        "MOD(NULL, 2) is null and MOD(2, NULL) is null",
    };
    for (const char* expr : cases) EXPECT_EQ(Scalar(*c, std::string("select ") + expr), "1") << expr;
    // RAND takes no arguments, and SQLite's wrong-argument-count message becomes the exception
    // text unchanged.
    try {
        Scalar(*c, "select RAND(1)");
        FAIL();
    } catch (const ESQLiteError& e) {
        EXPECT_STREQ(e.what(), "wrong number of arguments to function RAND()");
    }
    // A zero divisor raises an error with this exact text instead of returning a value.
    try {
        Scalar(*c, "select MOD(1, 0)");
        FAIL();
    } catch (const ESQLiteError& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
}

TEST(SQLiteConnectionTest, JoinKeywordFunctionNamesCanBeCalled)
{
    auto c = Open();
    // LEFT and RIGHT are join keywords in SQLite's grammar, so these calls only parse if the
    // connection handles the names. They are called below in mixed case, with a space and a
    // comment before the parenthesis.
    c->GetFunctionManager().RegisterFunction("LEFT", 2, [](const std::vector<Variant>& a, Variant& r) {
        r = Variant(a[0].AsString().substr(0, static_cast<std::size_t>(a[1].AsInt64())));
    });
    c->GetFunctionManager().RegisterFunction("RIGHT", 2, [](const std::vector<Variant>& a, Variant& r) {
        std::string s = a[0].AsString();
        r = Variant(s.substr(s.size() - static_cast<std::size_t>(a[1].AsInt64())));
    });
    EXPECT_EQ(Scalar(*c, "select left('abc', 2)"), "ab");
    // RIGHT('abc', 2) gives "bc" and left('xy', 1) gives "x", concatenated to "bcx".
    EXPECT_EQ(Scalar(*c, "select RIGHT ('abc', 2) || left(/* c */'xy', 1)"), "bcx");
    // Joins are untouched.
    c->ExecSQL("create table a(x); create table b(x); insert into a values (1)");
    EXPECT_EQ(Scalar(*c, "select count(*) from a left join b on a.x = b.x"), "1");
    // Longer join forms still parse as joins: one row in a and none in b give one row out.
    EXPECT_EQ(Scalar(*c, "select count(*) from a natural left outer join b"), "1");
}

TEST(SQLiteConnectionTest, ErrorsCarryExtendedCodesAndSQLiteMessages)
{
    auto c = Open();
    try {
        c->ExecSQL("select * from nosuch");
        FAIL();
    } catch (const ESQLiteError& e) {
        // A missing table reports the plain primary code 1, and the text is SQLite's own message.
        EXPECT_EQ(e.ErrorCode(), 1);
        EXPECT_STREQ(e.what(), "no such table: nosuch");
        EXPECT_FALSE(e.IsKeyViolation());
    }
    c->ExecSQL("create table t(a primary key); insert into t values (1)");
    try {
        c->ExecSQL("insert into t values (1)");
        FAIL();
    } catch (const ESQLiteError& e) {
        // The duplicate key gives the extended code 1555, whose low byte is 19 (1555 - 6*256), so
        // IsConstraintViolation holds.
        EXPECT_EQ(e.ErrorCode(), 1555);
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.a");
        EXPECT_TRUE(e.IsConstraintViolation());
    }
    // A hook that cancels the error turns it into the silent abort.
    c->OnError = [](const EDAError&, bool& fail) { fail = false; };
    EXPECT_THROW(c->ExecSQL("select * from nosuch"), EAbort);
}

TEST(SQLiteConnectionTest, ConstraintViolationIsDecidedByThePrimaryCode)
{
    struct Case {
        int code;
        bool violation;
    } cases[] = {{19, true}, {275, true}, {787, true}, {1299, true}, {2067, true},
                 {1, false}, {23, false}, {27, false}, {279, false}};
    // Only the low byte counts: 275, 787, 1299 and 2067 all end in 19, while 279 is 256 + 23 and
    // is not a violation.
    for (const auto& c : cases) EXPECT_EQ(ESQLiteError(c.code, "x").IsConstraintViolation(), c.violation) << c.code;
}

TEST(SQLiteConnectionTest, ErrorCodeTexts)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "not an error"},
        {5, "The database file is locked"},
        {16, "Database is empty "},
        {26, "File opened that is not a database file"},
        {101, "sqlite3_step() has finished executing"},
        {267, "SQLite extended error: SQLITE_CORRUPT_VTAB"},
        {5642, "SQLite extended error: SQLITE_IOERR_SEEK"},
        {27, "Unknown error"},
        {-1, "Unknown error"},
    };
    // Texts are compared exactly, including the trailing space for 16. The extended codes 267 and
    // 5642 get "SQLite extended error: " plus their constant name, while 27 and -1 give "Unknown
    // error".
    for (const auto& c : cases) EXPECT_EQ(TCustomSQLite3API::ErrorCodeToText(c.code), c.text);
}

TEST(SQLiteConnectionTest, FailedOpenLeavesNoHandle)
{
    auto c = std::make_unique<TSQLiteConnection>();
    c->SetProp(sqlvirtual::prDirect, true);
    // The file lies in a folder that does not exist, so the open cannot succeed.
    c->SetDatabase((std::filesystem::temp_directory_path() / "no_such_folder_xyz" / "x.db").string());
    try {
        c->Connect("");
        FAIL();
    } catch (const ESQLiteError& e) {
        // Only the low byte is compared, so any extended variant of the open failure passes.
        EXPECT_EQ(e.ErrorCode() & 0xFF, 14);
    }
    EXPECT_FALSE(c->GetConnected());
    // After the failed open, the connection must not keep a half-opened handle.
    EXPECT_EQ(c->Handle(), nullptr);
}

TEST(SQLiteConnectionTest, ReadOnlyOpenModeRefusesWrites)
{
    auto path = TempFile("readonly");
    // The file is built by the external sqlite3 program; the single quotes assume a POSIX shell.
    ASSERT_EQ(std::system(("sqlite3 '" + path.string() + "' 'create table t(a); insert into t values (7);'").c_str()),
              0);
    auto c = std::make_unique<TSQLiteConnection>();
    c->SetProp(sqlvirtual::prDirect, true);
    // With open mode 2, reads work but the insert below fails with code 8.
    c->SetProp(sqlvirtual::prOpenMode, 2);
    c->SetDatabase(path.string());
    c->Connect("");
    EXPECT_EQ(Scalar(*c, "select a from t"), "7");
    try {
        c->ExecSQL("insert into t values (8)");
        FAIL();
    } catch (const ESQLiteError& e) {
        EXPECT_EQ(e.ErrorCode(), 8);
        EXPECT_STREQ(e.what(), "attempt to write a readonly database");
    }
}

TEST(SQLiteConnectionTest, DisconnectClosesEvenWithPreparedCommands)
{
    auto path = TempFile("disconnect");
    auto c = Open(path.string());
    c->ExecSQL("create table t(a); insert into t values (1), (2)");
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL("select a from t");
    cmd.Prepare();
    cmd.Execute(); // a row is pending
    // Disconnect has to finalize the statement that is still stepping; the command reports itself
    // unprepared afterwards.
    c->Disconnect();
    EXPECT_FALSE(cmd.IsPrepared());
    // The exclusive lock is gone: another process can write.
    EXPECT_EQ(std::system(("sqlite3 '" + path.string() + "' 'insert into t values (3)'").c_str()), 0);
}

TEST(SQLiteConnectionTest, NormalizeNameQuotesOnlyWhereNeeded)
{
    auto c = Open();
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"precos", "precos"},
        {"[precos]", "precos"},
        {"\"latex\"", "latex"},
        {"select", "[select]"},
        {"order", "[order]"},
        {"my table", "[my table]"},
        {"main.t", "main.t"},
        {"C:\\Users\\joao.silva\\Dados", "[C:\\Users\\joao.silva\\Dados]"},
        {"/home/joao.silva/dados", "[/home/joao.silva/dados]"},
        {"a]b c", "\"a]b c\""},
    };
    // Plain identifiers pass through, and brackets or double quotes are stripped. Keywords, spaces
    // and path-like names get brackets. A name containing ] cannot be bracketed, so it gets double
    // quotes. A dotted schema.table stays as is.
    for (const auto& k : cases) EXPECT_EQ(c->NormalizeName(k.in), k.out) << k.in;
}

TEST(SQLiteConnectionTest, ShareConnectionUsesTheOtherHandle)
{
    auto a = Open();
    a->ExecSQL("create table t(a); insert into t values (5)");
    TSQLiteConnection b;
    // b borrows a's handle instead of opening its own, so it reports connected but not native.
    b.ShareConnectionFrom(a.get());
    EXPECT_TRUE(b.GetConnected());
    EXPECT_FALSE(b.GetNativeConnection());
    EXPECT_EQ(Scalar(b, "select a from t"), "5");
    b.Disconnect(); // does not close the shared handle
    // a still answers, so the shared handle stayed open.
    EXPECT_EQ(Scalar(*a, "select a from t"), "5");
}
