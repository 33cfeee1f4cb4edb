// Loading rows: the simple loader's INSERT per row (on an in-memory SQLite connection), and the DBF loader,
// whose rows take the direct command's road.
#include "dbfprovider/DBFDirectCommand.h"
#include "dbfprovider/DBFDirectRecordSet.h"

#include "dbfprovider/DBFProviderTestSupport.h"
#include "sqlvirtual/SQLiteTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sqlitetest::Scalar;

TEST(DrvSimpleLoader, LoadsOneInsertPerRowWithQuotedNames)
{
    TSQLiteConnection c;
    c.SetProp(sqlvirtual::prDirect, true);
    c.SetDatabase(":memory:");
    c.Connect("");
    c.ExecSQL("create table \"a\"\"b\" (id integer, \"na\"\"me\" text)");
    TDrvSimpleLoader l;
    l.SetConnection(&c);
    l.TableName = "a\"b";
    l.Columns = {"id", "na\"me"};
    EXPECT_EQ(l.InsertSQL(), "INSERT INTO \"a\"\"b\" (\"id\", \"na\"\"me\") VALUES (:p1, :p2)");
    l.PrepareLoad();
    for (int i = 1; i <= 100; ++i) l.LoadRow({rtl::Variant(i), rtl::Variant("row " + std::to_string(i) + "'")});
    l.FinishLoad();
    EXPECT_EQ(Scalar(c, "select count(*) || '/' || sum(id) from \"a\"\"b\""), "100/5050");
    EXPECT_EQ(Scalar(c, "select \"na\"\"me\" from \"a\"\"b\" where id = 7"), "row 7'");
    EXPECT_THROW(l.LoadRow({rtl::Variant(1)}), EDAError);
    TDrvSimpleLoader empty;
    empty.SetConnection(&c);
    EXPECT_THROW(empty.PrepareLoad(), EDAError);
}

TEST(DBFDirectLoader, RowsGoThroughTheDirectCommand)
{
    dbftest::TempDir dir;
    DBFPROV_REQUIRE_TABLES(dir.Path());
    auto c = dbfprovtest::Connect(dir.Path());
    TDBFConnection& dbf = dbfprovtest::DBF(*c);
    auto loader = dbf.CreateLoader();
    loader->SetConnection(&dbf);
    auto& direct = dynamic_cast<TDBFDirectLoader&>(*loader);
    EXPECT_EQ(direct.Connection, &dbf);
    loader->TableName = "latex";
    loader->Columns = {"ID", "GRUPO"};
    // Preparing the INSERT opens the table through the missing-table retry.
    loader->PrepareLoad();
    ASSERT_NE(dynamic_cast<TDBFDirectCommand*>(loader->Command()), nullptr);
    EXPECT_TRUE(dbfprovtest::Item(*c, "latex")->Opened);
    loader->LoadRow({rtl::Variant(9), rtl::Variant(std::string("999"))});
    loader->FinishLoad();
    EXPECT_EQ(dbfprovtest::ReadRows(*c, "select * from latex").size(), 5u);
    // The independent reader finds the loaded row in the file, the other fields empty.
    const auto rows = dbfprovtest::OracleRows(dir.Path() / "latex.dbf");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back().substr(0, 8), "9|999|||");
}

}  // namespace
