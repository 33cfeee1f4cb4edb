// The unified SQL macros of the "DBF" provider, run through a direct connection on a table written by
// python3-dbf: every macro of the provider's two tables, expanded by the connection's formatter, gives
// the expected value on a known record; the import's statements reach the engine unchanged.
#include "dbfprovider/DBFProvider.h"

#include "DBFCatalogueTestSupport.h"
#include "DBFProviderTestSupport.h"
#include "dbfprovider/DBFConnection.h"
#include "platform/dac/DAComponents.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using dbfprovidertest::TempFolder;

class DBFProviderMacrosTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DBFPROV_REQUIRE_TABLES(Folder.Path());
        Connection = dbfprovtest::Connect(Folder.Path(), "User ID=ana'%s");
    }

    // The first field of the first row of a query, as text ("\N" for NULL).
    std::string Value(const std::string& sql)
    {
        TDAQuery q;
        q.SetConnection(Connection.get());
        q.SQL().SetText(sql);
        q.Open();
        EXPECT_FALSE(q.Eof()) << sql;
        return q.Eof() ? "" : dbfprovtest::FormatField(q.Fields(0));
    }

    TempFolder Folder;
    std::unique_ptr<TDAConnection> Connection;
};

// Record P1 of precos: DESCRICAO 'BASE B1 ACRILICO FOSCO', EMBA '3600', ULTPRECO 45.90, ATUALIZ 2023-12-01.
TEST_F(DBFProviderMacrosTest, EveryFunctionMacroRunsOnTheDirectRoad)
{
    struct Case {
        const char* Select;   // what stands between SELECT and FROM
        const char* Expanded; // the same after expansion
        const char* Value;
    };
    const Case cases[] = {
        {"{fn USER()}", "'ana''%s'", "ana'%s"},
        {"{fn CHAR_LENGTH(DESCRICAO)}", "LEN(DESCRICAO)", "22"},
        {"{fn LOCATE('B1', DESCRICAO)}", "INSTR(DESCRICAO, 'B1')", "6"},
        {"{fn SUBSTRING(DESCRICAO, 6, 2)}", "SUBSTR(DESCRICAO, 6, 2)", "B1"},
        {"{fn CONCAT(PRODUTO, EMBA)}", "(PRODUTO || EMBA)", "P13600"},
        {"{fn CHAR(65)}", "CHAR(65)", "A"},
        {"{fn TRIM(EMBA || '   ')}", "TRIM(EMBA || '   ')", "3600"},
        {"{fn TRUNCATE(ULTPRECO, 0)}", "TRUNC(ULTPRECO, 0)", "45"},
        {"{fn TRUNCATE(2.3, 1)}", "TRUNC(2.3, 1)", "2.3"},
        {"{fn TRUNCATE(-120.758, 2)}", "TRUNC(-120.758, 2)", "-120.75"},
        {"{fn TRUNCATE(1299, -2)}", "TRUNC(1299, -2)", "1200"},
        {"{fn CEILING(ULTPRECO)}", "CEILING(ULTPRECO)", "46"},
        {"{fn UPPER('acrílico')}", "UPPER('acrílico')", "ACRÍLICO"},
        {"{fn LOWER(PRODUTO)}", "LOWER(PRODUTO)", "p1"},
        {"{fn YEAR(ATUALIZ)}", "YEAR(ATUALIZ)", "2023"},
        {"{fn MONTH(ATUALIZ)}", "MONTH(ATUALIZ)", "12"},
        {"{fn DAY(ATUALIZ)}", "DAY(ATUALIZ)", "1"},
        {"{fn TONUMBER('12.5')} + 1", "('12.5') + 1", "13.5"},
        {"{fn TOCHAR(ULTPRECO)}", "(ULTPRECO)", "45.9"},
        {"{fn TODATE(ATUALIZ)}", "(ATUALIZ)", "20231201"},
        // Functions the provider does not translate run as the engine has them: SQLite's, the SQL layer's
        // (POWER, which once failed as an unknown dBase function) or the dBase library's (STR).
        {"{fn ABS(-ULTPRECO)}", "ABS(-ULTPRECO)", "45.9"},
        {"{fn POWER(EMBA, 0.5)}", "POWER(EMBA, 0.5)", "60"},
        {"{fn STR(ULTPRECO, 6, 1)}", "STR(ULTPRECO, 6, 1)", "  45.9"},
        {"{t '10:20:30'}", "('10:20:30')", "10:20:30"},
        {"{ts '2024-01-31 10:20:30'}", "('2024-01-31 10:20:30')", "2024-01-31 10:20:30"},
        {"{if DBF}'dbf'{else}'other'{endif}", "'dbf'", "dbf"},
        {"{if FIREBIRD}'firebird'{endif}'{PROVIDER}' || '{DBF}'", "'{PROVIDER}' || '{DBF}'", "{PROVIDER}{DBF}"},
        {"PRODUTO {DBF}", "PRODUTO ", "P1"},
        {"CAST(ULTPRECO AS {DOUBLE}) / 2", "CAST(ULTPRECO AS DOUBLE) / 2", "22.95"},
        {"CAST(EMBA AS {VARCHAR}) || 'x'", "CAST(EMBA AS TEXT) || 'x'", "3600x"},
        {"typeof(CAST('2024' AS {DATETIME}))", "typeof(CAST('2024' AS DATE))", "integer"},
    };
    const TDBFFormatter formatter(Connection->GetDrvConnection());
    for (const Case& k : cases) {
        const std::string sql = std::string("select ") + k.Select + " from precos where PRODUTO = 'P1'";
        SCOPED_TRACE(sql);
        EXPECT_EQ(formatter.Expand(sql), std::string("select ") + k.Expanded + " from precos where PRODUTO = 'P1'");
        EXPECT_EQ(Connection->ExpandMacros(sql), formatter.Expand(sql));
        EXPECT_EQ(Value(sql), k.Value);
    }

    // The date the engine takes for today (SQLite's, in UTC).
    const std::time_t now = std::time(nullptr);
    char today[11];
    std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
    EXPECT_EQ(Value("select {fn CURRENT_DATE()}"), today);
}

TEST_F(DBFProviderMacrosTest, DateLiteralsCompareWithDateFields)
{
    // ATUALIZ: AZ 2024-01-31, P1 2023-12-01, P3 2024-02-29, P4 2024-03-01 (P2 is deleted).
    EXPECT_EQ(Value("select count(*) from precos where ATUALIZ < {d '2024-01-31'}"), "1");
    EXPECT_EQ(Value("select count(*) from precos where ATUALIZ >= {date '2024-01-31'}"), "3");
    EXPECT_EQ(Value("select min(PRODUTO) from precos where ATUALIZ = {d '2024-02-29'}"), "P3");
}

TEST_F(DBFProviderMacrosTest, StatementsWithoutMacrosAndMalformedMacros)
{
    // The import's statements reach the engine as they are, and still read their rows.
    const char* const statements[] = {
        "select * from %s limit 1",
        "select * from %s where (grupo = '999') limit 1",
        "select * from %s where (grupo = '999')",
        "select * from %s",
    };
    for (const char* pattern : statements) {
        const std::string sql = rtl::Format(pattern, {std::string("latex")});
        EXPECT_EQ(Connection->ExpandMacros(sql), sql);
        EXPECT_FALSE(dbfprovtest::ReadRows(*Connection, sql).empty()) << sql;
    }
    // Braces inside strings and quoted identifiers are data.
    EXPECT_EQ(Value("select '{fn x(' || \"PRODUTO\" from precos where [PRODUTO] = 'P1' -- {"), "{fn x(P1");

    // Malformed macro text fails before anything runs, naming the macro.
    EXPECT_EQ(dbfprovtest::ExecError(*Connection, "update precos set EMBA = {fn CONCAT(EMBA)} where PRODUTO = 'P1'"),
              "{fn CONCAT} takes 2 arguments, 1 given");
    EXPECT_EQ(dbfprovtest::ExecError(*Connection, "select * from precos where ATUALIZ = {d '2024-02-30'}"),
              "Invalid date literal: {d '2024-02-30'}");
    EXPECT_EQ(dbfprovtest::ExecError(*Connection, "select {ORACLE} from precos"),
              "Macro ORACLE is not defined: {ORACLE}");
    // 20,000 nested macros ended the process (the stack ran out); past 1000 levels they are refused.
    std::string opened, closed;
    for (int i = 0; i < 20000; ++i) {
        opened += "{fn UPPER(";
        closed += ")}";
    }
    EXPECT_EQ(dbfprovtest::ExecError(*Connection, "select " + opened + "EMBA" + closed + " from precos"),
              "Macros are nested deeper than 1000 levels: " + opened.substr(0, 60) + "...");
    EXPECT_EQ(Value("select EMBA from precos where PRODUTO = 'P1'"), "3600");
}

// The road without Direct keeps the registered templates, which are its driver's.
TEST(DBFProviderMacros, TheRoadWithoutDirectKeepsTheRegisteredTemplates)
{
    RegisterDBFProvider();
    TDBFConnection odbc;
    odbc.SetUsername("ana");
    std::string text;
    const TDBFFormatter formatter(odbc);
    ASSERT_TRUE(formatter.FindFunctionMacro("LOCATE", text));
    EXPECT_EQ(text, "POSSTR(%1:s, %0:s)");
    EXPECT_EQ(formatter.Expand("select {fn CONCAT(a, b)}, {fn USER()}"), "select a + b, USER");
    odbc.Direct = true;
    EXPECT_EQ(TDBFFormatter(odbc).Expand("select {fn CONCAT(a, b)}, {fn USER()}"), "select (a || b), 'ana'");
    EXPECT_EQ(TDAProviders::GetProvider("DBF")->CreateSqlFormatter(odbc)->Expand("{fn LOCATE(a, b)}"), "INSTR(b, a)");
}

} // namespace
