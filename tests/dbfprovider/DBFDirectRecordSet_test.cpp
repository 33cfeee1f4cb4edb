// The direct record set, transaction and metadata on a folder of tables written by python3-dbf.
#include "dbfprovider/DBFDirectRecordSet.h"

#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProviderTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dbfprovtest::Connect;
using dbfprovtest::Item;
using dbfprovtest::ReadRows;
using Fields = std::vector<std::string>;

// Each test works on its own temporary folder, passed to DBFPROV_REQUIRE_TABLES before the test
// body runs.
class DBFDirectRecordSetTest : public ::testing::Test {
protected:
    void SetUp() override { DBFPROV_REQUIRE_TABLES(Dir.Path()); }
    dbftest::TempDir Dir;
};

TEST_F(DBFDirectRecordSetTest, FieldsReadByName)
{
    auto c = Connect(Dir.Path());
    TDAQuery q;
    q.SetConnection(c.get());
    q.SQL().SetText("select * from latex where (grupo = '999')");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    EXPECT_EQ(q.FieldByName("grupo").AsString(), "999");
    // Text values are compared after trimming because they come back with the blanks of their
    // fixed-width fields.
    EXPECT_EQ(rtl::TrimRight(q.FieldByName("DESCRICAO").AsString()), "Azul Céu");
    EXPECT_EQ(rtl::Trim(q.FieldByName("EMBALAGEM").AsString()), "3600");
    q.Next();
    EXPECT_EQ(rtl::TrimRight(q.FieldByName("DESCRICAO").AsString()), "Verde Limão");
    q.Close();

    // The same query object is reused after Close; the filter matches two rows, one active at 45.9
    // and one inactive at 120.75, and then Eof.
    q.SQL().SetText("select * from precos where (descricao like 'BASE %') and (ultpreco > 0)");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_DOUBLE_EQ(q.FieldByName("ULTPRECO").AsFloat(), 45.9);
    EXPECT_EQ(rtl::Trim(q.FieldByName("EMBA").AsString()), "3600");
    EXPECT_TRUE(q.FieldByName("ATIVO").AsBoolean());
    q.Next();
    EXPECT_FALSE(q.FieldByName("ATIVO").AsBoolean());
    EXPECT_DOUBLE_EQ(q.FieldByName("ULTPRECO").AsFloat(), 120.75);
    q.Next();
    EXPECT_TRUE(q.Eof());
}

// Rows of a record set opened on the connection, counted; then reopened after another program appended
// a record to latex.
std::pair<int, int> CountsAroundExternalAppend(TDAConnection& c, const std::filesystem::path& folder)
{
    // The record set comes from the DBF connection and must be bound to it before Open; each loop
    // drains it with Fetch until that returns false.
    auto rs = dbfprovtest::DBF(c).CreateRecordSet();
    rs->SetConnection(&dbfprovtest::DBF(c));
    rs->SetSQL("select * from latex");
    rs->Open();
    int before = 0;
    while (rs->Fetch()) ++before;
    // MakeTables with "append_latex" stands for the other program; a failure here is recorded by
    // EXPECT_TRUE but the count after the reopen is still taken.
    EXPECT_TRUE(dbfprovtest::MakeTables(folder, "append_latex"));
    dynamic_cast<TDBFDirectRecordSet&>(*rs).Reopen();
    int after = 0;
    while (rs->Fetch()) ++after;
    rs->Close();
    return {before, after};
}

TEST_F(DBFDirectRecordSetTest, ReopenRereadsTheFilesUnderTheSharedMode)
{
    auto c = Connect(Dir.Path());
    // Four records before the append and five after Reopen; a new statement on the same connection
    // sees the fifth record as well.
    EXPECT_EQ(CountsAroundExternalAppend(*c, Dir.Path()), std::make_pair(4, 5));
    EXPECT_EQ(ReadRows(*c, "select * from latex").size(), 5u);
}

TEST_F(DBFDirectRecordSetTest, CommandTimeoutIsAcceptedAndReadsZero)
{
    TDBFDirectRecordSet rs;
    // The timeout is accepted (SetProp returns true) yet reads back as 0, and field type detection
    // reads true without having been set.
    EXPECT_TRUE(rs.SetProp(dbfprovider::prCommandTimeout, rtl::Variant(30)));
    rtl::Variant v;
    ASSERT_TRUE(rs.GetProp(dbfprovider::prCommandTimeout, v));
    EXPECT_EQ(v.AsInteger(), 0);
    ASSERT_TRUE(rs.GetProp(sqlvirtual::prDetectFieldTypes, v));
    EXPECT_TRUE(v.AsBoolean());
}

// ---------------------------------------------------------------------------------------------------------
// Transaction

TDBFData* DataOf(TDAConnection& c, const std::string& table)
{
    TDBFTable* item = Item(c, table);
    // Null when the table is not catalogued or not opened yet, or when its data is not a TDBFData;
    // only an opened item has a virtual table to look into.
    return item && item->Opened ? dynamic_cast<TDBFData*>(item->VirtualTable->Data.get()) : nullptr;
}

// Every table a connection opens gets the connection's options, IgnoreIndexErrors among them; the
// process-wide value that a later connection writes does not change them.
TEST_F(DBFDirectRecordSetTest, TablesKeepTheOptionsOfTheirConnection)
{
    auto c = Connect(Dir.Path(), "AllFieldsAsNullable=True"); // the import's keys set IgnoreIndexErrors
    EXPECT_EQ(ReadRows(*c, "select * from latex").size(), 4u);
    TDBFData* data = DataOf(*c, "latex");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->Options().IgnoreIndexErrors);
    EXPECT_TRUE(data->Options().AllFieldsAsNullable);
    // The table's data and its underlying table hold options equal to the connection's, so every
    // table the connection opens gets them.
    EXPECT_TRUE(data->Options() == dbfprovtest::DBF(*c).Options());
    EXPECT_TRUE(data->Table->Options() == data->Options());
    // Opening a second connection with IgnoreIndexErrors=False sets the process-wide value to
    // false, but the table opened earlier still reports true.
    auto other = Connect(Dir.Path(), "IgnoreIndexErrors=False");
    EXPECT_FALSE(GetDBFIgnoreIndexErrors());
    EXPECT_FALSE(dbfprovtest::DBF(*other).Options().IgnoreIndexErrors);
    EXPECT_TRUE(data->Table->Options().IgnoreIndexErrors);
    // Leaves the process-wide value false for the tests that follow, whatever the connections
    // above wrote.
    SetDBFIgnoreIndexErrors(false);
}

TEST_F(DBFDirectRecordSetTest, TransactionJournalsEveryCataloguedTable)
{
    auto c = Connect(Dir.Path());
    TDATransaction t;
    t.SetDefaultConnection(c.get());
    t.StartTransaction();
    EXPECT_TRUE(t.GetActive());
    // Starting the transaction opens every catalogued table, so DataOf finds all three without a
    // statement having named them.
    for (const char* table : {"latex", "formlatex", "precos"}) {
        SCOPED_TRACE(table);
        TDBFData* data = DataOf(*c, table);
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(data->InTransaction());
    }
    // A table closed while idle (shared mode) keeps its journal.
    EXPECT_EQ(ReadRows(*c, "select * from latex").size(), 4u);
    // After a read in shared mode the underlying table still reports the transaction, so its
    // journal survives the idle close.
    EXPECT_TRUE(DataOf(*c, "latex")->Table->GetInTransaction());
    t.Rollback();
    EXPECT_FALSE(t.GetActive());
    EXPECT_FALSE(DataOf(*c, "latex")->InTransaction());
    // An empty transaction committed also leaves every table outside a transaction.
    t.StartTransaction();
    t.Commit();
    EXPECT_FALSE(DataOf(*c, "precos")->InTransaction());
}

TEST_F(DBFDirectRecordSetTest, TransactionOverABrokenTableFailsAndLeavesNoTableJournalling)
{
    // The header gives a record length of 3 while the single field is 5 wide, so opening the table
    // fails.
    dbftest::TableDefinition broken; // the header announces a record longer than its fields
    broken.Fields = {{"A", 'C', 5}};
    broken.Records = {"abcde"};
    broken.RecordLength = 3;
    Dir.Write("ruim.dbf", dbftest::TableBytes(broken));
    auto c = Connect(Dir.Path());
    TDATransaction t;
    t.SetDefaultConnection(c.get());
    try {
        // StartTransaction opens each catalogued table; the broken one raises an error naming it,
        // and the transaction must stay inactive.
        t.StartTransaction();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("ruim"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(t.GetActive());
    // Tables never opened give null and are skipped; any table that did open must not be left
    // journalling.
    for (const char* table : {"latex", "formlatex", "precos"})
        if (TDBFData* data = DataOf(*c, table)) {
            EXPECT_FALSE(data->InTransaction()) << table;
        }
    EXPECT_EQ(ReadRows(*c, "select * from precos").size(), 4u);
}

// ---------------------------------------------------------------------------------------------------------
// Metadata

// The rows of a metadata request, the named fields of each as text ("" for null).
std::vector<std::string> Meta(TDAConnection& c, const std::string& kind, const std::vector<std::string>& restrictions,
                              const std::vector<std::string>& fields)
{
    // Restrictions are passed as NAME=value texts. Each row joins the asked fields with "|", null
    // or empty as "", and rows are sorted so the result does not depend on catalogue order.
    auto md = dbfprovtest::DBF(c).CreateMetaData();
    TMetaDataResult r;
    md->GetMetaData(kind, restrictions, r);
    std::vector<std::string> rows;
    while (r.Next()) {
        std::string row;
        for (const std::string& f : fields) {
            const rtl::Variant v = r.FieldByName(f);
            if (!row.empty()) row += "|";
            row += v.IsEmptyOrNull() ? "" : v.AsString();
        }
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Returns the error message of the request, or "" when it succeeds; no fields are read.
std::string MetaError(TDAConnection& c, const std::string& kind, const std::vector<std::string>& restrictions)
{
    try {
        Meta(c, kind, restrictions, {});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(DBFDirectRecordSetTest, MetadataTablesListsTheCatalogueWithoutOpeningFiles)
{
    Dir.Write("ruim.dbf", "\x03\x01\x02\x03\x04"); // a 5-byte header: opening it would fail
    auto c = Connect(Dir.Path());
    const std::string schema = Item(*c, "latex")->Schema;
    // Every table appears with the connection's schema as TABLE_CATALOG, an empty TABLE_SCHEMA and
    // its name in upper case, even the file that cannot be opened.
    EXPECT_EQ(Meta(*c, "Tables", {}, {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}),
              (std::vector<std::string>{schema + "||FORMLATEX|TABLE", schema + "||LATEX|TABLE",
                                        schema + "||PRECOS|TABLE", schema + "||RUIM|TABLE"}));
    // The value " latex ", lower case and padded with blanks, still matches LATEX.
    EXPECT_EQ(Meta(*c, "tables", {"TABLE_NAME= latex "}, {"TABLE_NAME"}), (std::vector<std::string>{"LATEX"}));
    EXPECT_FALSE(Item(*c, "ruim")->Opened);
    EXPECT_FALSE(Item(*c, "latex")->Opened);
    // A restriction is a value compared with the names, never SQL.
    EXPECT_TRUE(Meta(*c, "Tables", {"TABLE_NAME=x' or '1'='1"}, {"TABLE_NAME"}).empty());
}

TEST_F(DBFDirectRecordSetTest, MetadataColumnsDescribeTheFields)
{
    auto c = Connect(Dir.Path());
    const std::vector<std::string> fields = {"TABLE_NAME",  "COLUMN_NAME",    "POSITION",   "DATA_TYPE",
                                             "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE", "NULLABLE"};
    const auto rows = Meta(*c, "Columns", {"TABLE_NAME=precos"}, fields);
    ASSERT_EQ(rows.size(), 6u);
    // Rows are sorted, so ATIVO comes first; "PRECOS|" is 7 characters, so the search for '|' from
    // index 7 stops right after the column name.
    EXPECT_EQ(rows[0].substr(0, rows[0].find('|', 7)), "PRECOS|ATIVO");
    const auto descricao = Meta(*c, "Columns", {"TABLE_NAME=precos", "COLUMN_NAME=descricao"}, fields);
    ASSERT_EQ(descricao.size(), 1u);
    // Six letters, a bar, nine letters, a bar and the position give the 18 characters: DESCRICAO
    // is at position 2.
    EXPECT_EQ(descricao[0].substr(0, 18), "PRECOS|DESCRICAO|2");
    // DATA_LENGTH is 40 and DATA_PRECISION and DATA_SCALE are empty, before the NULLABLE field.
    EXPECT_NE(descricao[0].find("|40|||"), std::string::npos) << descricao[0];
    const auto qtde = Meta(*c, "Columns", {"TABLE_NAME=formlatex", "COLUMN_NAME=QTDE"}, fields);
    ASSERT_EQ(qtde.size(), 1u);
    // For QTDE it is the other way round: DATA_LENGTH is empty, precision 12 and scale 4.
    EXPECT_NE(qtde[0].find("||12|4|"), std::string::npos) << qtde[0];
    // Every column of the three tables.
    EXPECT_EQ(Meta(*c, "Columns", {}, {"COLUMN_NAME"}).size(), 7u + 3u + 6u);
}

TEST_F(DBFDirectRecordSetTest, MetadataNamesFollowTheIdentifierCase)
{
    // With icLower a restriction in upper case still matches, and table and column names come back
    // in lower case.
    auto c = Connect(Dir.Path(), "IdentifierCase=icLower");
    EXPECT_EQ(Meta(*c, "Tables", {"TABLE_NAME=LATEX"}, {"TABLE_NAME"}), (std::vector<std::string>{"latex"}));
    EXPECT_EQ(Meta(*c, "Columns", {"TABLE_NAME=latex", "COLUMN_NAME=GRUPO"}, {"TABLE_NAME", "COLUMN_NAME"}),
              (std::vector<std::string>{"latex|grupo"}));
}

TEST_F(DBFDirectRecordSetTest, MetadataKindsAndErrors)
{
    auto c = Connect(Dir.Path());
    auto md = dbfprovtest::DBF(*c).CreateMetaData();
    std::vector<std::string> kinds;
    md->ListKinds(kinds);
    EXPECT_EQ(kinds, (std::vector<std::string>{"MetaDataKinds", "Restrictions", "Tables", "Columns", "Indexes",
                                               "IndexColumns", "Constraints", "ConstraintColumns"}));
    const std::vector<std::pair<std::string, std::vector<std::string>>> restrictions = {
        {"Restrictions", {"METADATA_NAME"}},
        {"tables", {"TABLE_NAME"}},
        {"Columns", {"TABLE_NAME", "COLUMN_NAME"}},
        {"Indexes", {"TABLE_NAME", "INDEX_NAME"}},
        {"IndexColumns", {"TABLE_NAME", "INDEX_NAME"}},
        {"Constraints", {"TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}},
        {"ConstraintColumns", {"TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"}},
        {"Procedures", {}},
    };
    for (const auto& [kind, expected] : restrictions) {
        std::vector<std::string> got = {"x"};
        // got starts with a stale "x" to show that ListRestrictions replaces the list rather than
        // appending to it; Procedures gets an empty list even though requesting it fails.
        TDBFMetaData::ListRestrictions(kind, got);
        EXPECT_EQ(got, expected) << kind;
    }
    EXPECT_EQ(MetaError(*c, "Procedures", {}), "Unsupported metadata kind");
    EXPECT_EQ(MetaError(*c, "ProcedureParameters", {}), "Unsupported metadata kind");
    // Constraints needs a TABLE_NAME restriction, and with one it succeeds on a table that has no
    // index files.
    EXPECT_EQ(MetaError(*c, "Constraints", {}), "TABLE_NAME restriction must be set");
    EXPECT_EQ(MetaError(*c, "Constraints", {"TABLE_NAME=latex"}), "");
    // Tables without index files have no index rows.
    EXPECT_TRUE(Meta(*c, "Indexes", {"TABLE_NAME=latex"}, {"INDEX_NAME"}).empty());
    EXPECT_TRUE(Meta(*c, "IndexColumns", {}, {"INDEX_NAME"}).empty());
}

TEST_F(DBFDirectRecordSetTest, AfterDisconnectNothingReachesFreedTables)
{
    auto c = Connect(Dir.Path());
    ASSERT_EQ(ReadRows(*c, "select * from latex").size(), 4u);
    TDBFConnection& dbf = dbfprovtest::DBF(*c);
    auto md = dbf.CreateMetaData();
    auto transaction = dbf.CreateTransaction();
    transaction->AddConnection(&dbf);
    // The metadata object and the transaction were created before Disconnect; afterwards both
    // raise EDAError rather than reaching the freed tables.
    dbf.Disconnect();
    TMetaDataResult r;
    EXPECT_THROW(md->GetMetaData("Columns", {}, r), EDAError);
    EXPECT_THROW(transaction->StartTransaction(), EDAError);
    // After reconnecting, statements work again and the same metadata object lists latex's seven
    // columns, reusing the result object.
    dbf.Connect("");
    EXPECT_EQ(ReadRows(*c, "select * from latex").size(), 4u);
    md->GetMetaData("Columns", {"TABLE_NAME=latex"}, r);
    EXPECT_EQ(r.RecordCount(), 7);
}

} // namespace
