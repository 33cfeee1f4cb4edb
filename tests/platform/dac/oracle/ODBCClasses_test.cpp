// The ODBC provider over unixODBC, run against the SQLite ODBC driver registered in a private
// odbcinst.ini: what it writes is read back by the sqlite3 shell and compared with the same statements
// run by the shell itself.
#include "MetaDataRows.h"
#include "ODBCTestDriver.h"
#include "ReaderProcess.h"
#include "platform/dac/DrvLoader.h"
#include "platform/dac/ODBCClasses.h"
#include "platform/rtl/DateTime.h"

#include <gtest/gtest.h>

#include <algorithm>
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

} // namespace

// Bound parameters of every kind, read back through the record set and by the sqlite3 shell, which
// must see what its own literal statements give.
TEST_F(ODBCClassesTest, BoundParametersRoundTripAndMatchTheShell)
{
    const std::string longText = "abc" + std::string(100000, 'z') + "xyz";
    rtl::TBytes longBytes(20000, 0xAB);
    longBytes.front() = 0x00;
    struct Row {
        rtl::Variant I, B, D, L, S, M, X, W;
        const char* Literals; // the same row for the shell
    };
    const Row rows[] = {
        {rtl::Variant(7), rtl::Variant(std::int64_t(1) << 40), rtl::Variant(2.5), rtl::Variant(true),
         rtl::Variant("ação"), rtl::Variant("memo"), rtl::Variant(rtl::TBytes{0x00, 0x01, 0xFF}),
         rtl::Variant::FromDateTime(rtl::EncodeDateTime(2024, 3, 5, 10, 20, 30, 0)),
         "1, 7, 1099511627776, 2.5, 1, 'ação', 'memo', x'0001FF', '2024-03-05 10:20:30.000', NULL"},
        {rtl::Variant(-1), rtl::Variant(std::int64_t(0)), rtl::Variant(-0.125), rtl::Variant(false), rtl::Variant(""),
         rtl::Variant(longText), rtl::Variant(longBytes), rtl::Variant::Null(), nullptr},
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
    Exec(c, "insert into k values (9, 'after')"); // auto-commit is back

    TODBCCommand remove;
    remove.SetConnection(&c);
    remove.SetSQL("delete from k where id = 100");
    remove.Execute();
    EXPECT_EQ(remove.GetRowsAffected(), 0);
    c.Disconnect();

    const std::string query = "select id, name from k order by id";
    RunScript(Ref,
              std::string("create table k (id integer, name text); insert into k values (1, 'n1'), (2, 'n2'), "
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

namespace {

// The rows of one metadata request on the connection (see MetaDataRows.h).
std::string MetaRows(TODBCConnection& c, const std::string& kind, const std::vector<std::string>& fields,
                     const std::vector<std::string>& restrictions = {})
{
    return testsupport::MetaDataText(*c.CreateMetaData(), kind, restrictions, fields);
}

// A schema with names that are search patterns ("_"), a primary key that is not the row id, two foreign keys,
// a plain and a unique index and a view.
constexpr const char* MetaSchema =
    "create table cor_1 (codigo varchar(12) not null, nome varchar(40) default 'sem nome', preco numeric(10,2), "
    "primary key (codigo));\n"
    "create table corx1 (a int);\n"
    "create table formula (id integer not null, cor varchar(12) references cor_1(codigo), qtde real, "
    "foreign key (id) references corx1(a));\n"
    "create index ix_formula on formula (cor, qtde);\n"
    "create unique index ux_formula on formula (id);\n"
    "create view v_cor as select codigo from cor_1;\n";

} // namespace

// Tables, columns, indexes and keys as the driver's catalog functions give them, against the sqlite3 shell's
// view of the same database.
TEST_F(ODBCClassesTest, MetadataMatchesTheShell)
{
    RunScript(Db, MetaSchema);
    TODBCConnection c;
    Connect(c);
    // A select over every table joined with the pragma functions in joins.
    auto perTable = [](const std::string& select, const std::string& joins, const std::string& where = "") {
        return "select " + select + " from sqlite_master m, " + joins + " where m.type = 'table'" + where;
    };
    auto shell = [&](const std::string& sql) {
        std::string out = Shell(Db, sql);
        std::vector<std::string> rows;
        for (std::size_t start = 0; start < out.size();) {
            const std::size_t end = out.find('\n', start);
            rows.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        std::sort(rows.begin(), rows.end());
        out.clear();
        for (const std::string& row : rows) out += row + "\n";
        return out;
    };

    EXPECT_EQ(MetaRows(c, "Tables", {"TABLE_NAME", "TABLE_TYPE"}),
              shell("select name || '|' || upper(type) from sqlite_master where type in ('table', 'view')"));
    // A restriction is a name: "_" matches itself only, without regard to case.
    EXPECT_EQ(MetaRows(c, "Tables", {"TABLE_NAME"}, {"TABLE_NAME=COR_1"}), "cor_1\n");
    EXPECT_EQ(MetaRows(c, "Tables", {"TABLE_NAME"}, {"TABLE_TYPE=VIEW"}), "v_cor\n");

    // The driver spells some type names in capitals.
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return s;
    };
    EXPECT_EQ(lower(MetaRows(c, "Columns", {"TABLE_NAME", "POSITION", "COLUMN_NAME", "DATA_TYPE", "NULLABLE"},
                             {"TABLE_TYPE=TABLE"})),
              shell(perTable("m.name || '|' || (p.cid + 1) || '|' || p.name || '|' || lower(p.type) || '|' || "
                             "(1 - p.\"notnull\")",
                             "pragma_table_info(m.name) p")));
    EXPECT_EQ(MetaRows(c, "Columns", {"COLUMN_NAME", "DATA_LENGTH", "DEFAULT_VALUE"},
                       {"TABLE_NAME=cor_1", "COLUMN_NAME=NOME"}),
              "nome|40|" + shell("select trim(dflt_value, '''') from pragma_table_info('cor_1') where name = 'nome'"));

    EXPECT_EQ(MetaRows(c, "Indexes", {"TABLE_NAME", "INDEX_NAME", "UNIQUE"}),
              shell(perTable("m.name || '|' || i.name || '|' || i.\"unique\"", "pragma_index_list(m.name) i")));
    EXPECT_EQ(MetaRows(c, "IndexColumns", {"TABLE_NAME", "INDEX_NAME", "COLUMN_NAME", "COLUMN_POSITION", "SORT_ORDER"}),
              shell(perTable("m.name || '|' || i.name || '|' || k.name || '|' || (k.seqno + 1) || '|ASC'",
                             "pragma_index_list(m.name) i, pragma_index_info(i.name) k")));
    EXPECT_EQ(MetaRows(c, "IndexColumns", {"COLUMN_NAME"}, {"TABLE_NAME=formula", "INDEX_NAME=IX_FORMULA"}),
              "cor\nqtde\n");

    // Keys: the primary key by the driver, the foreign keys numbered as the shell numbers them.
    EXPECT_EQ(MetaRows(c, "Constraints", {"TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}),
              "cor_1|pk_cor_1|PRIMARY KEY\n" + shell("select distinct 'formula|fk_formula_' || id || '|FOREIGN KEY' "
                                                     "from pragma_foreign_key_list('formula')"));
    EXPECT_EQ(MetaRows(c, "ConstraintColumns", {"TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME", "COLUMN_POSITION"}),
              shell(perTable("m.name || '|pk_' || m.name || '|' || p.name || '|' || p.pk",
                             "pragma_table_info(m.name) p", " and p.pk > 0") +
                    " union all select 'formula|fk_formula_' || id || '|' || \"from\" || '|' || (seq + 1) "
                    "from pragma_foreign_key_list('formula')"));
    EXPECT_EQ(MetaRows(c, "Constraints", {"CONSTRAINT_NAME"}, {"TABLE_NAME=formula", "CONSTRAINT_TYPE=primary key"}),
              "");

    EXPECT_THROW(MetaRows(c, "Procedures", {}), EDAError);
    c.Disconnect();
    EXPECT_THROW(MetaRows(c, "Tables", {}), EDAError);
}
