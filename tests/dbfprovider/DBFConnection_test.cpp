/*
 * Tests TDBFConnection on its own and through a TDAConnection. The fixture's Connect turns on
 * prDirect and sets the folder in dac::prDatabase before calling Connect(""), and every test gets
 * a fresh TempFolder that is removed with its contents afterwards. The direct tests cover
 * rejecting missing paths and plain files, dropping a trailing delimiter, rescanning the folder on
 * reconnect, and the version texts. The tests that open through the import's connection string run
 * SQL and dBase functions, check which options close the connection when changed and how
 * enumeration options parse, and check that texts reach SQLite and tables as UTF-8 whether Use
 * Unicode is on or off.
 */
#include "dbfprovider/DBFConnection.h"

#include "DBFCatalogueTestSupport.h"
#include "dbfprovider/DBFDatabase.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"
#include "platform/rtl/Blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using dbfprovidertest::TempFolder;
using namespace dbfprovider;

namespace {

// Collects the table names of the connection's catalogue, or an empty set when DBFDatabaseOf gives
// null. A set makes the comparisons ignore scan order.
std::set<std::string> CatalogueNames(TDBFConnection& c)
{
    std::set<std::string> names;
    TDBFDatabase* db = DBFDatabaseOf(&c);
    if (!db) return names;
    for (int i = 0; i < db->Tables.Count(); ++i) names.insert(db->Tables.Items(i).TableName);
    return names;
}

class DBFConnectionTest : public ::testing::Test {
protected:
    // prDirect must be on before Connect: without it Connect takes the ODBC road, which throws
    // EODBCError in VersionsAndTheODBCRoad. The folder is passed through dac::prDatabase, not
    // through Connect's argument.
    void Connect(TDBFConnection& c, const std::string& folder)
    {
        c.SetProp(prDirect, true);
        c.SetProp(dac::prDatabase, folder);
        c.Connect("");
    }
    TempFolder Folder;
};

TEST_F(DBFConnectionTest, AMissingFolderIsNotAValidPathAndLeavesTheConnectionClosed)
{
    // The path is tried with and without a trailing "/". The expected message quotes the path
    // without the slash in both cases, so the delimiter is dropped before the folder is checked.
    const std::string missing = Folder.Str() + "/nowhere";
    for (const std::string& given : {missing, missing + "/"}) {
        TDBFConnection c;
        try {
            Connect(c, given);
            ADD_FAILURE() << "connected to " << given;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "\"" + missing + "\" is not a valid path");
        }
        // A failed Connect must leave the connection closed, not half open.
        EXPECT_FALSE(c.GetConnected());
    }
    // A file is not a folder either.
    Folder.Write("plain.dbf", "x");
    TDBFConnection c;
    // A regular file named like a table is not accepted as the folder either.
    EXPECT_THROW(Connect(c, Folder.Str() + "/plain.dbf"), Exception);
    EXPECT_FALSE(c.GetConnected());
}

TEST_F(DBFConnectionTest, AFolderWithATrailingDelimiterConnectsAsWithout)
{
    // An empty file is enough to be catalogued, because connecting opens no table file.
    Folder.Write("a.dbf", "");
    TDBFConnection plain, trailing;
    Connect(plain, Folder.Str());
    Connect(trailing, Folder.Str() + "/");
    rtl::Variant v;
    ASSERT_TRUE(trailing.GetProp(dac::prDatabase, v));
    // The stored prDatabase value loses the trailing "/", and so do the catalogue's Folder and
    // schema name.
    EXPECT_EQ(v.AsString(), Folder.Str());
    EXPECT_EQ(DBFDatabaseOf(&trailing)->Folder, Folder.Str());
    EXPECT_EQ(DBFDatabaseOf(&trailing)->SchemaName(), DBFDatabaseOf(&plain)->SchemaName());
    EXPECT_EQ(DBFDatabaseOf(&trailing)->Tables.Items(0).Schema, DBFDatabaseOf(&plain)->SchemaName());
    EXPECT_EQ(CatalogueNames(trailing), CatalogueNames(plain));
    // prMaxStringSize reads 254 on a connected direct connection.
    ASSERT_TRUE(trailing.GetProp(prMaxStringSize, v));
    EXPECT_EQ(v.AsInteger(), 254);
}

TEST_F(DBFConnectionTest, ConnectingAgainRescansTheFolder)
{
    Folder.Write("a.dbf", "");
    TDBFConnection c;
    Connect(c, Folder.Str());
    EXPECT_EQ(CatalogueNames(c), (std::set<std::string>{"A"}));
    // Disconnect and Connect("") on the same object rebuild the catalogue from the folder's
    // current files: "a.dbf" is gone and "B.DBF" gives "B".
    c.Disconnect();
    EXPECT_FALSE(c.GetConnected());
    std::filesystem::remove(Folder.Path() / "a.dbf");
    Folder.Write("B.DBF", "");
    c.Connect("");
    EXPECT_TRUE(c.GetConnected());
    EXPECT_EQ(CatalogueNames(c), (std::set<std::string>{"B"}));
}

TEST_F(DBFConnectionTest, VersionsAndTheODBCRoad)
{
    TDBFConnection c;
    // Before any connect, the server version is an empty string.
    EXPECT_EQ(c.GetServerVersion(), "");
    // Without prDirect the ODBC road is taken and throws here. The same object then connects once
    // the fixture's Connect turns Direct on.
    EXPECT_THROW(c.Connect(""), EODBCError) << "no dBase ODBC driver is registered here";
    EXPECT_FALSE(c.GetConnected());
    Connect(c, Folder.Str());
    EXPECT_EQ(c.GetServerVersion(), "Direct access");
    EXPECT_EQ(c.GetServerVersionFull(), "Direct access");
    EXPECT_EQ(c.GetClientVersion(), "Direct access");
    // CheckCommand and CheckRecordSet accept objects the connection created and reject a
    // TDrvVirtualCommand made apart from it.
    EXPECT_TRUE(c.CheckCommand(*c.CreateCommand()));
    EXPECT_TRUE(c.CheckRecordSet(*c.CreateRecordSet()));
    TDrvVirtualCommand other;
    EXPECT_FALSE(c.CheckCommand(other));
    // InternalTransaction hands out the same object on every call.
    EXPECT_EQ(&c.InternalTransaction(), &c.InternalTransaction());
}

// An empty folder still has its schema and the dBase functions: statements prepare and run.
TEST_F(DBFConnectionTest, StatementsRunOnAnEmptyFolderWithTheDBaseFunctions)
{
    // OpenFolder registers the provider and connects a TDAConnection with the import's connection
    // string.
    auto c = dbfprovidertest::OpenFolder(Folder.Str());
    TDAQuery q;
    q.SetConnection(c.get());
    q.SQL().SetText("select ALLTRIM('  tinta  ') as t, 2 + 3 as n");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("T").AsString(), "tinta");
    EXPECT_EQ(q.FieldByName("n").AsInteger(), 5);
    q.Close();

    // The folder is empty, so the SQLite "no such table" message comes through, and the connection
    // stays connected after the failed Open.
    q.SQL().SetText("select * from latex");
    try {
        q.Open();
        ADD_FAILURE() << "opened a missing table";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: latex"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(c->GetConnected());
}

// The SQL layer's own functions run beside the dBase functions; they once failed as unknown dBase
// functions ("Invalid arguments for function CEILING").
TEST_F(DBFConnectionTest, TheSQLLayersFunctionsRunBesideTheDBaseFunctions)
{
    // TRUNC(-1299, -2) cuts toward zero at the hundreds: -1299 becomes -1200, not -1300.
    auto c = dbfprovidertest::OpenFolder(Folder.Str());
    TDAQuery q;
    q.SetConnection(c.get());
    q.SQL().SetText("select CEILING(45.2) as c, POWER(2, 10) as p, COS(0) as k, SIGN(-0.3) as s, FLOOR(-1.5) as f, "
                    "TRUNC(2.3, 1) as t, TRUNC(-1299, -2) as i");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("c").AsInteger(), 46);
    EXPECT_EQ(q.FieldByName("p").AsFloat(), 1024.0);
    EXPECT_EQ(q.FieldByName("k").AsFloat(), 1.0);
    EXPECT_EQ(q.FieldByName("s").AsInteger(), -1);
    EXPECT_EQ(q.FieldByName("f").AsInteger(), -2);
    EXPECT_EQ(q.FieldByName("t").AsFloat(), 2.3) << "TRUNC cuts the decimal text, not the scaled double";
    EXPECT_EQ(q.FieldByName("i").AsInteger(), -1200);
}

TEST_F(DBFConnectionTest, OptionsThatChangeHowTablesReadCloseTheConnection)
{
    // Each case holds an option id, a value different from the current one, and whether setting
    // that value must close the connection.
    struct Case {
        int Id;
        rtl::Variant Value;
        bool Disconnects;
    };
    const Case cases[] = {
        {prDBFFormat, rtl::Variant(int(dfdBaseIII)), true},   {prConnectMode, rtl::Variant(int(cmExclusive)), true},
        {prIndexOnReading, rtl::Variant(int(ikLocal)), true}, {prIgnoreDataErrors, rtl::Variant(true), true},
        {prIgnoreMetadataErrors, rtl::Variant(true), true},   {prIdentifierCase, rtl::Variant(int(icLower)), true},
        {prIgnoreBrokenTables, rtl::Variant(true), true},     {prDirect, rtl::Variant(true), false},
        {prCodePage, rtl::Variant(int(dpUTF8)), false},       {prAllFieldsAsNullable, rtl::Variant(true), false},
        {prIgnoreIndexErrors, rtl::Variant(true), false},     {prUseFileCodepage, rtl::Variant(false), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Id);
        TDBFConnection c;
        // The DBF format is fixed to dfAuto before connecting, so every case starts from the same
        // format.
        c.SetProp(prDBFFormat, int(dfAuto));
        Connect(c, Folder.Str());
        rtl::Variant same;
        // Setting back the value the option already holds must keep the connection open, even for
        // options that disconnect on a change.
        ASSERT_TRUE(c.GetProp(k.Id, same));
        ASSERT_TRUE(c.SetProp(k.Id, same));
        EXPECT_TRUE(c.GetConnected()) << "the same value keeps the connection";
        ASSERT_TRUE(c.SetProp(k.Id, k.Value));
        EXPECT_EQ(c.GetConnected(), !k.Disconnects);
        rtl::Variant now;
        ASSERT_TRUE(c.GetProp(k.Id, now));
        // The new value is kept even when setting it closed the connection. Both values are
        // compared as text so that the variant types need not match.
        EXPECT_EQ(now.AsString(), k.Value.AsString());
    }
    // The prIgnoreIndexErrors case turned this setting on; it is turned off again through the free
    // function so that later tests start with it off.
    SetDBFIgnoreIndexErrors(false);
}

TEST_F(DBFConnectionTest, EnumerationOptionsTakeNamesOrOrdinalsInRange)
{
    TDBFConnection c;
    // An enumeration option accepts the enumerator's name as text.
    EXPECT_TRUE(c.SetProp(prDBFFormat, "dfFoxPro2"));
    EXPECT_EQ(c.DBFFormat, dfFoxPro2);
    EXPECT_TRUE(c.SetProp(prCodePage, int(dpUTF8)));
    EXPECT_EQ(c.Options().CodePage, dpUTF8);
    // DBFCodePageCount is one past the last code page, so that ordinal throws. An unknown name
    // throws too, and the option keeps its default cmShared.
    EXPECT_THROW(c.SetProp(prCodePage, DBFCodePageCount), Exception);
    EXPECT_THROW(c.SetProp(prConnectMode, "cmNobody"), Exception);
    EXPECT_EQ(c.Options().ConnectMode, cmShared);
}

TEST_F(DBFConnectionTest, TheConstructorDefaultsDifferFromTheOptionDefaults)
{
    TDBFConnection c;
    // Before connecting, the format is dBaseVII, Direct is off, UseFileCodepage is on, and there
    // is no direct connector.
    EXPECT_EQ(c.DBFFormat, dfdBaseVII);
    EXPECT_FALSE(c.Direct);
    EXPECT_TRUE(c.Options().UseFileCodepage);
    EXPECT_EQ(c.GetDirectConnector(), nullptr);
}

// Texts are UTF-8 on this platform: whether the in-memory connection uses Unicode or not, a blob's text
// and any other value reach SQLite as UTF-8.
TEST_F(DBFConnectionTest, UseUnicodeReachesTheInMemoryConnectionAndTextsStayUtf8)
{
    // Each pass uses a new connection; "Use Unicode=True" is appended to the connection string
    // only on the second pass.
    for (bool unicode : {false, true}) {
        SCOPED_TRACE(unicode);
        RegisterDBFProvider();
        TDAConnection c;
        c.SetConnectionString(TDBFConnectionStringBuilder::FormatWithFolder(kImportConnectionString, Folder.Str()) +
                              (unicode ? ";Use Unicode=True" : ""));
        c.Connect();
        // The driver connection is a TDBFConnection, and after connecting it owns a virtual
        // connection that receives the Unicode setting.
        auto& dbf = dynamic_cast<TDBFConnection&>(c.GetDrvConnection());
        TDBFVirtualConnection* virtualConnection = dbf.GetVirtualConnection();
        ASSERT_NE(virtualConnection, nullptr);
        rtl::Variant v;
        ASSERT_TRUE(virtualConnection->GetProp(dac::prUseUnicode, v));
        EXPECT_EQ(v.AsBoolean(), unicode);
        EXPECT_EQ(dbf.GetDirectConnector()->UseUnicode, unicode);

        // The blob is built in the same Unicode mode as the connection, yet its wide text still
        // comes out of VariantToSQLiteText as UTF-8.
        auto text = std::make_shared<TBlob>(unicode);
        text->SetAsWideString(u"Pêssego");
        TSQLiteTypes& types = virtualConnection->GetTypes();
        EXPECT_NE(dynamic_cast<TDBFVirtualTypes*>(&types), nullptr);
        EXPECT_EQ(types.VariantToSQLiteText(rtl::Variant(text)), "Pêssego");
        EXPECT_EQ(types.VariantToSQLiteText(rtl::Variant("Limão")), "Limão");
        EXPECT_EQ(types.VariantToSQLiteText(rtl::Variant(12)), "12");
    }
}

// A text reaches the table and is matched alike in either text form of the connection: written by INSERT and
// UPDATE (non-ASCII letters, which the table's code page changes), found by WHERE terms on it, read back.
TEST_F(DBFConnectionTest, TextsWriteAndMatchAlikeWithAndWithoutUnicode)
{
    // All four combinations of Use Unicode and ikLocal index reading are tried. Each combination
    // uses its own folder, so that CREATE TABLE never finds the table already there.
    for (const char* options :
         {"", ";Use Unicode=True", ";IndexOnReading=ikLocal", ";Use Unicode=True;IndexOnReading=ikLocal"}) {
        SCOPED_TRACE(options);
        TempFolder folder;
        RegisterDBFProvider();
        TDAConnection c;
        c.SetConnectionString(TDBFConnectionStringBuilder::FormatWithFolder(kImportConnectionString, folder.Str()) +
                              ";DBFFormat=dBaseIII;CodePage=dpWindowsANSILatin1" + std::string(options));
        c.Connect();
        TDASQL sql;
        sql.SetConnection(&c);
        for (const char* statement :
             {"create table p (nome char(12), qtd numeric(6,2))",
              "insert into p values ('Pêssego', 1.5), ('Limão', 2), ('uva', 3)",
              "update p set nome = 'Maçã' where nome = 'Limão'", "update p set qtd = 4 where nome = 'uva'"}) {
            sql.SQL().SetText(statement);
            sql.Execute();
        }
        TDAQuery q;
        q.SetConnection(&c);
        q.SQL().SetText("select nome, qtd from p where nome >= 'M' order by nome");
        q.Open();
        std::vector<std::string> rows;
        for (; !q.Eof(); q.Next())
            rows.push_back(q.FieldByName("nome").AsString() + "|" + q.FieldByName("qtd").AsString());
        // The UPDATE found 'Limão' by its non-ASCII text and replaced it. The byte order of the
        // UTF-8 texts puts 'Maçã' before 'Pêssego' before 'uva', and qtd reads back as "2", "1.5"
        // and "4".
        EXPECT_EQ(rows, (std::vector<std::string>{"Maçã|2", "Pêssego|1.5", "uva|4"}));
    }
}

} // namespace
