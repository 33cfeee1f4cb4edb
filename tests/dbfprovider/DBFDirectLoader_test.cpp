// Loading rows: the simple loader's INSERT per row (on an in-memory SQLite connection).
#include "dbfprovider/DBFDirectCommand.h"
#include "dbfprovider/DBFDirectRecordSet.h"

#include "dbfprovider/DBFProviderTestSupport.h"
#include "sqlvirtual/SQLiteTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sqlitetest::Scalar;

// The table and column names each hold a double quote, so the expected INSERT shows the loader
// wrapping every name in double quotes and doubling the inner ones, with one :pN parameter per
// column in order.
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
    // Rows carry ids 1 to 100, so the count is 100 and the sum is 100·101/2 = 5050; the text with
    // a trailing single quote comes back as it was bound.
    EXPECT_EQ(Scalar(c, "select count(*) || '/' || sum(id) from \"a\"\"b\""), "100/5050");
    EXPECT_EQ(Scalar(c, "select \"na\"\"me\" from \"a\"\"b\" where id = 7"), "row 7'");
    // A row of one value for the two columns raises EDAError; PrepareLoad on a loader with no
    // table name or columns fails too.
    EXPECT_THROW(l.LoadRow({rtl::Variant(1)}), EDAError);
    TDrvSimpleLoader empty;
    empty.SetConnection(&c);
    EXPECT_THROW(empty.PrepareLoad(), EDAError);
}

} // namespace
