// The ODBC provider over unixODBC, run against the SQLite ODBC driver registered in a private
// odbcinst.ini: what it writes is read back by the sqlite3 shell and compared with the same statements
// run by the shell itself.
#include "ODBCTestDriver.h"
#include "ReaderProcess.h"
#include "platform/dac/DrvLoader.h"
#include "platform/dac/ODBCClasses.h"
#include "platform/rtl/DateTime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using testsupport::RunReader;
using testsupport::ShellQuote;

namespace {

class ODBCClassesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/odbc_case_XXXXXX";
        Folder = ::mkdtemp(pattern);
        Db = (Folder / "a.db").string();
        Ref = (Folder / "ref.db").string();
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }
    testsupport::TODBCTestDriver& Driver = testsupport::ODBCTestDriver();
    std::filesystem::path Folder;
    std::string Db, Ref;

    void Connect(TODBCConnection& c) { c.Connect("DRIVER={SQLite3};Database=" + Db); }
    static void Exec(TODBCConnection& c, const std::string& sql, TDrvTransaction* t = nullptr)
    {
        TODBCCommand command;
        command.SetConnection(&c);
        command.SetTransaction(t);
        command.SetSQL(sql);
        command.Execute();
    }
    // Runs a script with the sqlite3 shell (through a file: long literals exceed a command line).
    void RunScript(const std::string& db, const std::string& script)
    {
        const std::string file = (Folder / "script.sql").string();
        std::ofstream(file) << script;
        RunReader("sqlite3 " + ShellQuote(db) + " < " + ShellQuote(file));
    }
    // The sqlite3 shell's answer to a query on a database file.
    static std::string Shell(const std::string& db, const std::string& sql)
    {
        return RunReader("sqlite3 " + ShellQuote(db) + " " + ShellQuote(sql));
    }
};

constexpr const char* Create = "create table t (id integer primary key, i integer, b bigint, d double, l bit, "
                               "s varchar(20), m text, x blob, w timestamp, n varchar(5))";
constexpr const char* Dump = "select id, typeof(i), i, b, d, l, s, length(m), substr(m, 1, 3) || substr(m, -3), "
                             "hex(x), w, quote(n) from t order by id";

}  // namespace

// Bound parameters of every kind, read back through the record set and by the sqlite3 shell, which
// must see what its own literal statements give.
TEST_F(ODBCClassesTest, BoundParametersRoundTripAndMatchTheShell)
{
    const std::string longText = "abc" + std::string(100000, 'z') + "xyz";
    rtl::TBytes longBytes(20000, 0xAB);
    longBytes.front() = 0x00;
    struct Row {
        rtl::Variant I, B, D, L, S, M, X, W;
        const char* Literals;  // the same row for the shell
    };
    const Row rows[] = {
        {rtl::Variant(7), rtl::Variant(std::int64_t(1) << 40), rtl::Variant(2.5), rtl::Variant(true),
         rtl::Variant("ação"), rtl::Variant("memo"), rtl::Variant(rtl::TBytes{0x00, 0x01, 0xFF}),
         rtl::Variant::FromDateTime(rtl::EncodeDateTime(2024, 3, 5, 10, 20, 30, 0)),
         "1, 7, 1099511627776, 2.5, 1, 'ação', 'memo', x'0001FF', '2024-03-05 10:20:30.000', NULL"},
        {rtl::Variant(-1), rtl::Variant(std::int64_t(0)), rtl::Variant(-0.125), rtl::Variant(false), rtl::Variant(""),
         rtl::Variant(longText), rtl::Variant(longBytes), rtl::Variant::Null(),
         nullptr},
        {rtl::Variant::Null(), rtl::Variant::Null(), rtl::Variant::Null(), rtl::Variant::Null(), rtl::Variant::Null(),
         rtl::Variant::Null(), rtl::Variant::Null(), rtl::Variant::Null(),
         "3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
    };
    TODBCConnection c;
    Connect(c);
    EXPECT_FALSE(c.GetServerVersion().empty());
    Exec(c, Create);
    TODBCCommand insert;
    insert.SetConnection(&c);
    insert.SetSQL("insert into t (id, i, b, d, l, s, m, x, w, n) values (:id, :i, :b, :d, :l, :s, :m, :x, :w, :n)");
    ASSERT_EQ(insert.GetParamRefs().size(), 10u);
    int id = 0;
    for (const Row& r : rows) {
        insert.FindParam("id")->SetValue(rtl::Variant(++id));
        insert.FindParam("i")->SetValue(r.I);
        insert.FindParam("b")->SetValue(r.B);
        insert.FindParam("d")->SetValue(r.D);
        insert.FindParam("l")->SetValue(r.L);
        insert.FindParam("s")->SetValue(r.S);
        insert.FindParam("m")->SetValue(r.M);
        insert.FindParam("x")->SetValue(r.X);
        insert.FindParam("w")->SetValue(r.W);
        insert.FindParam("n")->SetNull();
        insert.Execute();
        EXPECT_EQ(insert.GetRowsAffected(), 1);
    }

    // Through the record set: NULLs, the long text and the long binary whole.
    TODBCRecordSet rs;
    rs.SetConnection(&c);
    rs.SetSQL("select i, b, d, s, m, x from t order by id");
    rs.Open();
    ASSERT_EQ(rs.GetFields().size(), 6u);
    EXPECT_EQ(rs.GetFields()[0].Name, "i");
    ASSERT_TRUE(rs.Fetch());
    rtl::Variant v;
    rs.GetFieldAsVariant(1, v);
    EXPECT_EQ(v.AsInt64(), std::int64_t(1) << 40);
    rs.GetFieldAsVariant(3, v);
    EXPECT_EQ(v.AsString(), "ação");
    rs.GetFieldAsVariant(5, v);
    EXPECT_EQ(v.AsBytes(), (rtl::TBytes{0x00, 0x01, 0xFF}));
    ASSERT_TRUE(rs.Fetch());
    rs.GetFieldAsVariant(2, v);
    EXPECT_EQ(v.AsFloat(), -0.125);
    rs.GetFieldAsVariant(4, v);
    EXPECT_EQ(v.AsString(), longText);
    rs.GetFieldAsVariant(5, v);
    EXPECT_EQ(v.AsBytes(), longBytes);
    ASSERT_TRUE(rs.Fetch());
    for (int f = 0; f < 6; ++f) EXPECT_TRUE(rs.GetFieldIsNull(f)) << f;
    EXPECT_FALSE(rs.Fetch());
    rs.Close();
    c.Disconnect();

    // The shell sees what its own statements give.
    std::string hex = "00";
    for (int i = 1; i < 20000; ++i) hex += "AB";
    const std::string literalRow2 = "2, -1, 0, -0.125, 0, '', '" + longText + "', x'" + hex + "', NULL, NULL";
    std::string script = std::string(Create) + ";\n";
    for (const std::string& values : {std::string(rows[0].Literals), literalRow2, std::string(rows[2].Literals)})
        script += "insert into t values (" + values + ");\n";
    RunScript(Ref, script);
    EXPECT_EQ(Shell(Db, Dump), Shell(Ref, Dump));
}

// Update, delete and their row counts; commit keeps, rollback undoes; a loader run; all as the shell sees it.
TEST_F(ODBCClassesTest, ChangesTransactionsAndTheLoader)
{
    TODBCConnection c;
    Connect(c);
    Exec(c, "create table k (id integer, name text)");
    TODBCLoader loader;
    loader.SetConnection(&c);
    loader.TableName = "k";
    loader.Columns = {"id", "name"};
    loader.PrepareLoad();
    for (int i = 1; i <= 4; ++i) loader.LoadRow({rtl::Variant(i), rtl::Variant("n" + std::to_string(i))});
    loader.FinishLoad();
    EXPECT_EQ(loader.LoadedRows(), 4);

    TODBCCommand update;
    update.SetConnection(&c);
    update.SetSQL("update k set name = :name where id > :id");
    update.FindParam("name")->SetValue(rtl::Variant("big"));
    update.FindParam("id")->SetValue(rtl::Variant(2));
    update.Execute();
    EXPECT_EQ(update.GetRowsAffected(), 2);

    TODBCTransaction t;
    t.AddConnection(&c);
    t.StartTransaction();
    Exec(c, "delete from k where id = 1", &t);
    t.Rollback();
    EXPECT_FALSE(t.GetActive());
    t.StartTransaction();
    Exec(c, "delete from k where id = 2", &t);
    t.Commit();
    Exec(c, "insert into k values (9, 'after')");  // auto-commit is back

    TODBCCommand remove;
    remove.SetConnection(&c);
    remove.SetSQL("delete from k where id = 100");
    remove.Execute();
    EXPECT_EQ(remove.GetRowsAffected(), 0);
    c.Disconnect();

    const std::string query = "select id, name from k order by id";
    RunScript(Ref, std::string("create table k (id integer, name text); insert into k values (1, 'n1'), (2, 'n2'), "
                               "(3, 'n3'), (4, 'n4'); update k set name = 'big' where id > 2; delete from k where id = 2; "
                               "insert into k values (9, 'after');"));
    EXPECT_EQ(Shell(Db, query), Shell(Ref, query));
}

// The driver manager's and the driver's own texts, with their SQLSTATE.
TEST_F(ODBCClassesTest, ErrorsCarryTheDriverTextAndSQLState)
{
    struct Case {
        const char* ConnectString;
        const char* Statement;
        const char* State;
        const char* Text;
    };
    const std::string db = Db;
    const Case cases[] = {
        {"DRIVER={No Such Driver};Database=x", nullptr, "01000", "Can't open lib 'No Such Driver'"},
        {nullptr, "selct 1", "HY000", "syntax error"},
        {nullptr, "select * from missing", "HY000", "no such table: missing"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.State);
        TODBCConnection c;
        try {
            c.Connect(k.ConnectString ? std::string(k.ConnectString) : "DRIVER={SQLite3};Database=" + db);
            ASSERT_NE(k.Statement, nullptr);
            Exec(c, k.Statement);
            ADD_FAILURE() << "no error";
        } catch (const EODBCError& e) {
            EXPECT_EQ(e.SQLState(), k.State);
            EXPECT_NE(std::string(e.what()).find(k.Text), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(std::string("[") + k.State + "]", 0), 0u) << e.what();
        }
        EXPECT_EQ(c.GetConnected(), k.ConnectString == nullptr);
    }
}
