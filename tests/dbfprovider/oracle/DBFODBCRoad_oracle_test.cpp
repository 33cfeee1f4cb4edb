// The DBF connection without Direct: an ODBC connection to the driver registered under the dBase
// driver's name. No dBase ODBC driver exists here, so the tests register the SQLite ODBC driver under
// that name in a private odbcinst.ini. It takes no DBQ, so the connect string of the connection gets the
// SQLite driver's own Database key appended. The statements run through the DBF command, record set,
// transaction and loader; the database file is then compared with the sqlite3 shell's for the same
// statements.
#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFServices.h"

#include "MetaDataRows.h"
#include "ODBCTestDriver.h"
#include "ReaderProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using testsupport::RunReader;
using testsupport::ShellQuote;

void Exec(TDBFConnection& c, const std::string& sql, const std::vector<rtl::Variant>& params = {},
          TDrvTransaction* t = nullptr)
{
    auto command = c.CreateCommand();
    ASSERT_NE(dynamic_cast<TDBFCommand*>(command.get()), nullptr);
    command->SetConnection(&c);
    command->SetTransaction(t);
    command->SetSQL(sql);
    for (std::size_t i = 0; i < params.size(); ++i) command->GetParams()[static_cast<int>(i)].SetValue(params[i]);
    command->Execute();
}

// The rows of a query as the sqlite3 shell lists them: fields joined by "|", NULL as nothing.
std::string Rows(TDBFConnection& c, const std::string& sql)
{
    auto rs = c.CreateRecordSet();
    EXPECT_NE(dynamic_cast<TDBFRecordSet*>(rs.get()), nullptr);
    rs->SetConnection(&c);
    rs->SetSQL(sql);
    rs->Open();
    std::string out;
    while (rs->Fetch()) {
        for (std::size_t f = 0; f < rs->GetFields().size(); ++f) {
            rtl::Variant v;
            rs->GetFieldAsVariant(static_cast<int>(f), v);
            if (f) out += '|';
            if (!v.IsNull()) out += v.AsString();
        }
        out += '\n';
    }
    return out;
}

} // namespace

TEST(DBFODBCRoad, StatementsMatchTheShell)
{
    testsupport::TODBCTestDriver& driver = testsupport::ODBCTestDriver();
    char pattern[] = "/tmp/dbf_odbc_XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const std::string db = (folder / "k.db").string(), ref = (folder / "ref.db").string();
    TDBFConnection c;
    c.SetDatabase(folder.string() + "/");
    c.Connect(c.BuildODBCConnectString() + ";Database=" + db);
    ASSERT_TRUE(c.GetConnected());
    EXPECT_NE(c.GetServerVersion(), "Direct access");
    EXPECT_FALSE(c.GetServerVersion().empty());
    EXPECT_TRUE(c.CheckRecordSet(*c.CreateRecordSet()));

    const std::string longText(50000, 'm');
    Exec(c, "create table k (id integer, name varchar(20), amount double, memo text, bin blob)");
    auto loader = c.CreateLoader();
    ASSERT_NE(dynamic_cast<TDBFLoader*>(loader.get()), nullptr);
    loader->SetConnection(&c);
    loader->TableName = "k";
    loader->Columns = {"id", "name", "amount", "memo", "bin"};
    loader->PrepareLoad();
    loader->LoadRow({rtl::Variant(1), rtl::Variant("um"), rtl::Variant(1.5), rtl::Variant(longText),
                     rtl::Variant(rtl::TBytes{0xDE, 0xAD})});
    loader->LoadRow({rtl::Variant(2), rtl::Variant::Null(), rtl::Variant::Null(), rtl::Variant::Null(),
                     rtl::Variant::Null()});
    loader->FinishLoad();
    Exec(c, "insert into k (id, name, amount) values (?, ?, ?)",
         {rtl::Variant(3), rtl::Variant("três"), rtl::Variant(-2.25)});
    Exec(c, "update k set name = 'dois' where id = 2");

    auto t = c.CreateTransaction();
    ASSERT_NE(dynamic_cast<TDBFTransaction*>(t.get()), nullptr);
    t->AddConnection(&c);
    t->StartTransaction();
    Exec(c, "delete from k where id = 1", {}, t.get());
    t->Rollback();
    t->StartTransaction();
    Exec(c, "delete from k where id = 3", {}, t.get());
    t->Commit();

    const std::string query = "select id, name, amount, length(memo), hex(bin) from k order by id";
    const std::string script = "create table k (id integer, name varchar(20), amount double, memo text, bin blob);\n"
                               "insert into k values (1, 'um', 1.5, '" +
                               longText +
                               "', x'DEAD');\n"
                               "insert into k values (2, NULL, NULL, NULL, NULL);\n"
                               "insert into k values (3, 'três', -2.25, NULL, NULL);\n"
                               "update k set name = 'dois' where id = 2;\n"
                               "delete from k where id = 3;\n" +
                               query + ";\n";
    const std::string file = (folder / "script.sql").string();
    std::ofstream(file) << script;
    const std::string expected = RunReader("sqlite3 " + ShellQuote(ref) + " < " + ShellQuote(file));
    EXPECT_EQ(Rows(c, query), expected);
    EXPECT_EQ(RunReader("sqlite3 " + ShellQuote(db) + " " + ShellQuote(query)), expected);

    // The memo comes back whole; the fields carry DBF type codes.
    auto rs = c.CreateRecordSet();
    rs->SetConnection(&c);
    rs->SetSQL("select id, memo from k where id = 1");
    rs->Open();
    ASSERT_TRUE(rs->Fetch());
    rtl::Variant memo;
    rs->GetFieldAsVariant(1, memo);
    EXPECT_EQ(memo.AsString(), longText);
    EXPECT_EQ(rs->GetFields()[0].DBType, dbfInteger);
    rs->Close();
    c.Disconnect();
    EXPECT_FALSE(c.GetConnected());
    std::filesystem::remove_all(folder);
    (void)driver;
}

// Without Direct the metadata is the driver's (the ODBC metadata class), as the sqlite3 shell sees the file.
TEST(DBFODBCRoad, MetadataComesFromTheDriver)
{
    testsupport::TODBCTestDriver& driver = testsupport::ODBCTestDriver();
    char pattern[] = "/tmp/dbf_odbc_XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const std::string db = (folder / "m.db").string();
    TDBFConnection c;
    c.SetDatabase(folder.string() + "/");
    c.Connect(c.BuildODBCConnectString() + ";Database=" + db);
    Exec(c, "create table latex (id numeric(10,0) not null, grupo char(3), descricao varchar(40))");
    Exec(c, "create index latex_grupo on latex (grupo)");
    const std::unique_ptr<TDrvMetaData> metadata = c.CreateMetaData();
    ASSERT_NE(dynamic_cast<TODBCMetaData*>(metadata.get()), nullptr);
    auto rows = [&](const std::string& kind, const std::vector<std::string>& fields) {
        return testsupport::MetaDataText(*metadata, kind, {"TABLE_NAME=LATEX"}, fields);
    };
    EXPECT_EQ(rows("Tables", {"TABLE_NAME", "TABLE_TYPE"}), "latex|TABLE\n");
    EXPECT_EQ(rows("Columns", {"POSITION", "COLUMN_NAME", "DATA_TYPE", "NULLABLE"}),
              RunReader("sqlite3 " + ShellQuote(db) +
                        " \"select cid + 1, name, type, 1 - \\\"notnull\\\" from pragma_table_info('latex')\""));
    EXPECT_EQ(rows("IndexColumns", {"INDEX_NAME", "COLUMN_NAME"}),
              RunReader("sqlite3 " + ShellQuote(db) +
                        " \"select il.name, ii.name from pragma_index_list('latex') il, "
                        "pragma_index_info(il.name) ii\""));
    c.Disconnect();
    std::filesystem::remove_all(folder);
    (void)driver;
}

// Without a driver of the dBase driver's name the driver manager says which driver it could not load.
// The driver manager keeps a process's first registrations, so this runs in a fresh process.
TEST(DBFODBCRoad, MissingDriverGivesTheDriverManagersMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testsupport::TODBCTestDriver none(std::vector<std::string>{"SQLite3"});
            TDBFConnection c;
            c.SetDatabase("/dados/");
            try {
                c.Connect("");
            } catch (const EODBCError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(c.GetConnected() ? 2 : 0);
            }
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "Can't open lib 'Microsoft dBase Driver \\(\\*\\.dbf\\)'");
}
