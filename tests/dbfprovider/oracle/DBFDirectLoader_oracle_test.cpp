// The DBF loader, whose rows take the direct command's road, checked with python3-dbfread.
#include "dbfprovider/DBFDirectCommand.h"
#include "dbfprovider/DBFDirectRecordSet.h"

#include "dbfprovider/DBFProviderTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DBFDirectLoader, RowsGoThroughTheDirectCommand)
{
    dbftest::TempDir dir;
    ASSERT_TRUE(dbfprovtest::MakeTables(dir.Path())) << "python3-dbf could not write the tables";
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

} // namespace
