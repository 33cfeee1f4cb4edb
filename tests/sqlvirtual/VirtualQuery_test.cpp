// The virtual connection: registry of virtual tables, lazy creation, schemas, and the statements it
// runs itself, observed through SQLite's own statement trace.
#include "sqlvirtual/VirtualQuery.h"

#include "sqlvirtual/VirtualDataText.h"
#include "sqlvirtual/VirtualDataTypeMap.h"

#include "FakeVirtualData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using fake::Field;
using ::testing::ElementsAre;

namespace {

// One integer column "a" holding 1..n, so count(*) over the table equals n.
std::unique_ptr<fake::Source> Rows(int n)
{
    std::vector<fake::Row> rows;
    for (int i = 1; i <= n; ++i) rows.push_back({rtl::Variant(int64_t{i})});
    return std::make_unique<fake::Source>(TVirtualFieldDescs{Field("a", dtInteger)}, std::move(rows));
}

class VirtualConnectionTest : public ::testing::Test {
protected:
    // Declared before the connection so it is destroyed after it; the DROP statements run while
    // disconnecting still reach a live vector.
    std::vector<std::string> trace; // statements SQLite ran, as written (outlives the connection)
    TDrvVirtualConnection c;

    void SetUp() override
    {
        c.Connect("");
        // With SQLITE_TRACE_STMT the last argument is the statement text; texts starting with "--"
        // mark trigger programs and are left out.
        sqlite3_trace_v2(
            c.Handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void*, void* x) {
                const char* sql = static_cast<const char*>(x);
                if (sql && std::strncmp(sql, "--", 2) != 0) static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
                return 0;
            },
            &trace);
    }

    // Prepares sql on a command of the connection and returns its single integer result.
    int64_t Scalar(const std::string& sql)
    {
        // The command lives only until the function returns, so the result is read from its
        // statement before then.
        auto cmd = c.CreateCommand();
        cmd->SetSQL(sql);
        cmd->Prepare();
        auto* st = static_cast<TSQLiteCommand&>(*cmd).Statement();
        // The first step must yield a row; a failure names the SQL.
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sql;
        return sqlite3_column_int64(st, 0);
    }

    // Keeps only the statements the connection issues on its own, matched by prefix, since the
    // tests' own selects start with "select".
    std::vector<std::string> Internal()
    {
        std::vector<std::string> r;
        for (const auto& s : trace)
            if (s.rfind("CREATE", 0) == 0 || s.rfind("DROP", 0) == 0 || s.rfind("ATTACH", 0) == 0) r.push_back(s);
        return r;
    }
};

TEST_F(VirtualConnectionTest, RegistryRefusesDuplicatesAndEmptyNames)
{
    // A name registered under "main" blocks the same name under an empty schema.
    c.RegisterVirtualTable("main", "T", Rows(1));
    try {
        c.RegisterVirtualTable("", "T", Rows(1));
        FAIL();
    } catch (const EVirtualQueryError& e) {
        EXPECT_STREQ(e.what(), "Table T already registered");
    }
    try {
        c.RegisterVirtualTable("", "", Rows(1));
        FAIL();
    } catch (const EVirtualQueryError&) {
        // An empty table name must raise a plain Exception, not the registry's own error type.
        FAIL() << "plain exception expected";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Table name cannot be empty");
    }
    try {
        // Creating a table that was never registered fails with EVirtualQueryError.
        c.CreateVirtualTable("", "nope");
        FAIL();
    } catch (const EVirtualQueryError& e) {
        EXPECT_STREQ(e.what(), "Table nope is not found");
    }
}

TEST_F(VirtualConnectionTest, SchemaLookupsFollowRegistrationOrder)
{
    c.RegisterVirtualTable("", "T", Rows(1));
    // T under the empty schema and T under S coexist when the empty schema is registered first.
    c.RegisterVirtualTable("S", "T", Rows(2));
    EXPECT_EQ(c.GetVirtualTables()->size(), 2u);
    // Creating S.T first attaches an in-memory database named S, then creates the table inside it.
    c.CreateVirtualTable("S", "T");
    EXPECT_THAT(Internal(), ElementsAre("ATTACH DATABASE ':memory:' AS \"S\"",
                                        "CREATE VIRTUAL TABLE \"S\".\"T\" USING \"LiteModule\""));
    EXPECT_EQ(Scalar("select count(*) from S.T"), 2);

    TDrvVirtualConnection other;
    other.Connect("");
    other.RegisterVirtualTable("S", "T", Rows(1));
    // In the reverse order, S.T then unqualified T, the second registration is refused.
    EXPECT_THROW(other.RegisterVirtualTable("", "T", Rows(1)), EVirtualQueryError);
}

TEST_F(VirtualConnectionTest, RegisteringBeforeConnectingFailsClearly)
{
    TDrvVirtualConnection idle;
    // A connection that never connected refuses registrations with EVirtualQueryError.
    EXPECT_THROW(idle.RegisterVirtualTable("", "T", Rows(1)), EVirtualQueryError);
}

TEST_F(VirtualConnectionTest, TablesAreCreatedInRegistrationOrderBeforeTheNextStatement)
{
    c.RegisterVirtualTable("", "A", Rows(1));
    c.RegisterVirtualTable("", "B", Rows(2));
    c.RegisterVirtualTable("", "C", Rows(3));
    // Preparing a statement that reads only B still creates every pending table, A, B and C, in
    // registration order.
    EXPECT_EQ(Scalar("select count(*) from B"), 2);
    EXPECT_THAT(Internal(), ElementsAre("CREATE VIRTUAL TABLE \"A\" USING \"LiteModule\"",
                                        "CREATE VIRTUAL TABLE \"B\" USING \"LiteModule\"",
                                        "CREATE VIRTUAL TABLE \"C\" USING \"LiteModule\""));
    trace.clear();
    // Only the newly registered D is created before the next statement; the existing tables are
    // not recreated.
    c.RegisterVirtualTable("", "D", Rows(4));
    EXPECT_EQ(Scalar("select count(*) from D"), 4);
    EXPECT_THAT(Internal(), ElementsAre("CREATE VIRTUAL TABLE \"D\" USING \"LiteModule\""));
    EXPECT_EQ(c.CreatedCount, 4);
}

TEST_F(VirtualConnectionTest, DisconnectDropsEveryTableLastFirst)
{
    c.RegisterVirtualTable("", "A", Rows(1));
    c.RegisterVirtualTable("", "B", Rows(1));
    Scalar("select count(*) from A");
    trace.clear();
    // B was created alongside A by the earlier statement, and tables are dropped in reverse order
    // of creation.
    c.Disconnect();
    EXPECT_THAT(Internal(), ElementsAre("DROP TABLE IF EXISTS \"B\"", "DROP TABLE IF EXISTS \"A\""));
    EXPECT_TRUE(c.GetVirtualTables()->empty());
    // Disconnecting also empties the registry and resets the creation count.
    EXPECT_EQ(c.CreatedCount, 0);
}

// Folder paths and file names become schema and table names: quotes, brackets, dots and semicolons
// in them must neither break nor change the statements the connection runs.
TEST_F(VirtualConnectionTest, HostileSchemaAndTableNamesWorkAsNames)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"C:\\dados\\x]\"; DROP TABLE y; --", "la'tex"},
        {"/tmp/a.b [c]", "x]; ATTACH DATABASE 'evil.db' AS e; --"},
        {"", "pre\"cos"},
        {"sch`ema", "semi;colon.dbf"},
    };
    int n = 1;
    // Each table gets a distinct row count n, so the count query proves it read the right table.
    for (const auto& [schema, table] : names) {
        c.RegisterVirtualTable(schema, table, Rows(n));
        std::string s, t;
        // NormalizeNames may return quoted names; they are unquoted and requoted with SQLite's
        // rules to build the qualified name the test queries.
        c.NormalizeNames(schema, table, s, t);
        const std::string plainS = sqlvirtual::UnquoteIdentifier(s), plainT = sqlvirtual::UnquoteIdentifier(t);
        const std::string qualified = (schema.empty() ? "" : QuoteSQLiteIdentifier(plainS) + ".") +
                                      QuoteSQLiteIdentifier(plainT);
        EXPECT_EQ(Scalar("select count(*) from " + qualified), n) << schema << " / " << table;
        ++n;
    }
    // Only the three schemas were attached, and nothing else.
    EXPECT_EQ(Scalar("select count(*) from pragma_database_list"), 4); // main and three schemas
    EXPECT_EQ(Scalar("select count(*) from pragma_database_list where name = 'e'"), 0);
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& t) { return t.rfind("ATTACH", 0) == 0; }),
              3);
}

// A table SQLite refuses to create is unregistered, so the same name can be registered again.
TEST_F(VirtualConnectionTest, FailedCreationLeavesNoRegistrationBehind)
{
    auto bad = Rows(1);
    // The fake throws when DescribeFields is called, so SQLite's creation of the table fails.
    bad->ThrowIn = "DescribeFields";
    c.RegisterVirtualTable("", "T", std::move(bad));
    EXPECT_THROW(c.CreateVirtualTable("", "T"), Exception);
    EXPECT_TRUE(c.GetVirtualTables()->empty());
    EXPECT_EQ(c.CreatedCount, 0);
    // After the failure the same name registers again and works.
    c.RegisterVirtualTable("", "T", Rows(3));
    EXPECT_EQ(Scalar("select count(*) from T"), 3);
}

TEST_F(VirtualConnectionTest, TableModeIsAProperty)
{
    // Mode 1 can be both written and read back through the property interface.
    EXPECT_TRUE(c.SetProp(sqlvirtual::prTableMode, rtl::Variant(1)));
    rtl::Variant v;
    EXPECT_TRUE(c.GetProp(sqlvirtual::prTableMode, v));
    EXPECT_EQ(v.AsInteger(), 1);
}

TEST_F(VirtualConnectionTest, BCDCollationOrdersByValueAndNeverFails)
{
    auto cmd = c.CreateCommand();
    cmd->SetSQL(
        "select group_concat(x, ' ') from (select x from (select '10' x union all select '9.5' union all select 'abc' "
        "union all select '' union all select '-2' union all select '10.0') order by x collate BCD)");
    cmd->Prepare();
    auto* st = static_cast<TSQLiteCommand&>(*cmd).Statement();
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::string order = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // 10 and 10.0 compare equal, so either may come first. The empty string, seen as the double
    // space, comes after every number and before "abc".
    EXPECT_TRUE(order == "-2 9.5 10 10.0  abc" || order == "-2 9.5 10.0 10  abc") << order;
}

TEST(BCDCollationTest, ComparesNumbersByValue)
{
    EXPECT_LT(BCDCollationCompare("9.5", "10"), 0);
    // Trailing fractional zeros do not change the value; non-numeric text sorts after numbers.
    EXPECT_EQ(BCDCollationCompare("10.00", "10"), 0);
    EXPECT_GT(BCDCollationCompare("x", "1e9"), 0);
    EXPECT_LT(BCDCollationCompare("", "x"), 0);
    const std::string longer(300, '9');
    // A 299-digit number is still ordered below a 300-digit one by value.
    EXPECT_LT(BCDCollationCompare(std::string(299, '9'), longer), 0);
}

TEST_F(VirtualConnectionTest, DecimalParametersBindAsText)
{
    auto cmd = c.CreateCommand();
    cmd->SetSQL("select typeof(?), ? = '12.5'");
    cmd->Prepare();
    auto& sc = static_cast<TDrvVirtualCommand&>(*cmd);
    // Both decimals must be bound as text: typeof reports "text", and the FMTBCD 12.50 compares
    // equal to the text '12.5', so its bound text is exactly "12.5".
    sc.BindParam(1, dac::dtBCD, 0, false, rtl::Variant(rtl::StrToBcd("12.5")), rtl::InvariantFormatSettings());
    sc.BindParam(2, dac::dtFMTBCD, 0, false, rtl::Variant(rtl::StrToBcd("12.50")), rtl::InvariantFormatSettings());
    ASSERT_EQ(sqlite3_step(sc.Statement()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(sc.Statement(), 0)), "text");
    EXPECT_EQ(sqlite3_column_int(sc.Statement(), 1), 1);
}

// A data source compares date/time terms with the texts vvtext::DateTimeToSQLiteText writes: the
// connection must hand SQLite the same texts for its columns.
TEST_F(VirtualConnectionTest, DateTimeTextsAreTheOnesTermComparisonsAssume)
{
    // One millisecond as a fraction of a day; the values mix whole days, noon, millisecond steps,
    // negative days and a repeating fraction.
    const double ms = 1 / 86400000.0;
    const double values[] = {
        45293, 45293.5,          45293.5 + 5 * ms, 45293.5 + 50 * ms, 45293.5 + 500 * ms, 45293.5 + 999 * ms,
        -1.75, -1.25 - 500 * ms, 2.0 / 3};
    const std::pair<uint16_t, int> types[] = {{dtDate, 0}, {dtDateTime, 0}, {dtDateTime, 3}, {dtTimeStamp, 3}};
    for (const auto& [type, digits] : types) {
        for (double v : values) {
            const rtl::Variant value = rtl::Variant::FromDateTime(v);
            // The connection's text must match the one term comparisons use for every type,
            // precision and value.
            EXPECT_EQ(c.GetTypes().DateTimeToSQLiteText(type, digits, value),
                      vvtext::DateTimeToSQLiteText(type, digits, value))
                << type << ", " << digits << ", " << v;
        }
    }
    // Dates are written without the general formatter; the text is the formatter's, year 1 to 9999.
    TFormatSettings fs = rtl::InvariantFormatSettings();
    fs.DateSeparator = '-';
    // The 97.25-day step keeps landing on quarter-day fractions, so the date text must ignore the
    // time of day across the whole range.
    for (double day = -693593; day <= 2958465; day += 97.25) {
        const rtl::Variant value = rtl::Variant::FromDateTime(day);
        EXPECT_EQ(c.GetTypes().DateTimeToSQLiteText(dtDate, 0, value),
                  sqlvirtual::FormatDateTime("yyyy-mm-dd", day, fs))
            << day;
    }
}

// ---------------------------------------------------------------------------------------------
// Record set

std::vector<int64_t> ReadAll(TDrvRecordSet& rs)
{
    std::vector<int64_t> r;
    rtl::Variant v;
    // Reads column 0 of each fetched row as a 64-bit integer until Fetch reports no more rows.
    while (rs.Fetch()) {
        rs.GetFieldAsVariant(0, v);
        r.push_back(v.AsInt64());
    }
    return r;
}

TEST_F(VirtualConnectionTest, RecordSetReadsRowsAndTellsTheDataAboutFetches)
{
    auto data = Rows(5);
    // A reference is kept before ownership moves into the connection, so the counters can be read
    // afterwards.
    fake::Source& d = *data;
    d.UseConstraints = true;
    c.RegisterVirtualTable("", "T", std::move(data));
    auto rs = c.CreateRecordSet();
    rs->SetSQL("select a from T where a > 2");
    rs->Open();
    // Only 3, 4 and 5 pass a > 2; the source must have seen fetch begin and end calls and recorded
    // at least one plan.
    EXPECT_EQ(ReadAll(*rs), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_GT(d.BeginFetches, 0);
    EXPECT_GT(d.EndFetches, 0);
    EXPECT_GT(d.GetConstraintCount(), 0);

    // Reopening drops every plan; the rows stay the same.
    auto& vrs = static_cast<TDrvVirtualRecordSet&>(*rs);
    // Reopening is reported to the source exactly once and yields the same rows.
    vrs.Reopen();
    EXPECT_EQ(d.BeginReopens, 1);
    EXPECT_EQ(ReadAll(*rs), (std::vector<int64_t>{3, 4, 5}));
    rs->Close();
}

TEST_F(VirtualConnectionTest, RecordSetMapsDeclaredTypesThroughVirtualCodes)
{
    TDrvVirtualRecordSet rs;
    rs.SetConnection(&c);
    int length = 3, scale = -1;
    // TIME maps to 5023 with scale set to 3 and length to -1, replacing the values passed in.
    EXPECT_EQ(rs.GetDBType("TIME", length, scale), 5023);
    EXPECT_EQ(scale, 3);
    EXPECT_EQ(length, -1);
    // The registry key is lowercase, yet the uppercase "MYTYPE" finds it and takes its length of
    // 4.
    c.TypeNameRegistry["mytype"] = TTypeNameInfo{dtInteger, 4, 0};
    length = scale = -1;
    EXPECT_EQ(rs.GetDBType("MYTYPE", length, scale), TVirtualConverterManager::GetDBTypeOfDataType(dtInteger));
    EXPECT_EQ(length, 4);
    std::uint16_t sub = 9;
    // The subtype passed in as 9 is reset to 0.
    EXPECT_EQ(rs.GetDataType(5019, sub), dac::dtFloat);
    EXPECT_EQ(sub, 0);
    EXPECT_TRUE(rs.IsFixedCharType(5005));
    EXPECT_EQ(rs.GetUnknownDBType(), 5040);
}

TEST_F(VirtualConnectionTest, TableModeOneCreatesTheStatementsTablesAndDropsThemOnClose)
{
    c.SetProp(sqlvirtual::prTableMode, rtl::Variant(1));
    c.RegisterVirtualTable("", "A", Rows(2));
    c.RegisterVirtualTable("", "B", Rows(3));
    auto rs = c.CreateRecordSet();
    // The statement reads A twice and never reads B.
    rs->SetSQL("select x.a from A x join A y on x.a = y.a");
    rs->Open();
    EXPECT_EQ(ReadAll(*rs), (std::vector<int64_t>{1, 2}));
    // In mode 1 only A is created, once, even though B is registered.
    EXPECT_THAT(Internal(), ElementsAre("CREATE VIRTUAL TABLE \"A\" USING \"LiteModule\""));
    trace.clear();
    rs->Close();
    // Closing the record set drops the table its statement created.
    EXPECT_THAT(Internal(), ElementsAre("DROP TABLE IF EXISTS \"A\""));
}

TEST_F(VirtualConnectionTest, TableModeOneCreatesOnlyTheTablesTheStatementReads)
{
    c.SetProp(sqlvirtual::prTableMode, rtl::Variant(1));
    c.RegisterVirtualTable("", "A", Rows(2));
    c.RegisterVirtualTable("", "B", Rows(3));
    c.RegisterVirtualTable("", "C", Rows(4));
    c.RegisterVirtualTable("S", "T", Rows(1));
    auto rs = c.CreateRecordSet();
    rs->SetSQL("select count(*) from A join S.T t on 1 where A.a in (select a from B)");
    rs->Open();
    EXPECT_EQ(ReadAll(*rs), (std::vector<int64_t>{2}));
    // Tables are created in order of appearance, including the subquery's B, and S is attached
    // just before S.T; the unread C is never created.
    EXPECT_THAT(Internal(),
                ElementsAre("CREATE VIRTUAL TABLE \"A\" USING \"LiteModule\"", "ATTACH DATABASE ':memory:' AS \"S\"",
                            "CREATE VIRTUAL TABLE \"S\".\"T\" USING \"LiteModule\"",
                            "CREATE VIRTUAL TABLE \"B\" USING \"LiteModule\""));
    rs->Close();
}

// The tables a statement reads, as "name alias" pairs in order of appearance.
TEST(VirtualSQLInfoTest, ParseTablesInfoFindsTheTablesOfEverySelect)
{
    struct Case {
        const char* sql;
        std::vector<std::string> tables;
    };
    const Case cases[] = {
        {"select * from A", {"A "}},
        {"select a, b from A x, B as y where x.a = y.b order by 1", {"A x", "B y"}},
        {"select * from A left outer join B b on A.k = b.k inner join C on (C.k = b.k) cross join D",
         {"A ", "B b", "C ", "D "}},
        {"select * from A natural join B using (k)", {"A ", "B "}},
        {"select * from main.A a, S.\"T\" t", {"main.A a", "S.T t"}},
        {"select * from \"my table\" m, [B] /* note */ b -- end\n", {"\"my table\" m", "B b"}},
        {"select * from (select k from A where k in (select k from B)) q join C on 1", {"A ", "B ", "C "}},
        {"select (select max(k) from B), a from A where exists (select 1 from C c where c.k = A.k)",
         {"B ", "A ", "C c"}},
        {"select a from A union all select b from B except select c from C limit 3", {"A ", "B ", "C "}},
        {"select * from (A join B on A.k = B.k), C", {"A ", "B ", "C "}},
        {"select * from A, A x, A", {"A ", "A x"}},
        {"select * from json_each('[1]') j, A", {"A "}},
        {"select 1 where 2 > 1", {}},
    };
    for (const Case& c : cases) {
        TDrvTablesInfo tables;
        // The "old" entry is never in the expected lists, so ParseTablesInfo must replace earlier
        // contents.
        tables.Add("old", "");
        TDrvVirtualSQLInfo::Instance().ParseTablesInfo(c.sql, tables);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < tables.Count(); ++i)
            got.push_back(tables[i].TableName + " " + tables[i].TableAlias);
        EXPECT_EQ(got, c.tables) << c.sql;
    }
}

} // namespace
