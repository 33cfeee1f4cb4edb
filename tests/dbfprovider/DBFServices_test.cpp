// What both roads of the "DBF" provider share (type names, name quoting, type codes, services) and the
// classes of the road without Direct (run against a registered driver in oracle/DBFODBCRoad_oracle_test).
#include "dbfprovider/DBFServices.h"

#include "DBFCatalogueTestSupport.h"
#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"
#include "platform/dac/DAError.h"

#include <gtest/gtest.h>

TEST(DBFServices, TypeNamesAreRegistered)
{
    // The lookups below depend on this registration of the DBF type names.
    RegisterDBFTypes();
    struct Case {
        int Code;
        const char* Name;
        // These are the expected HasLength and HasScale flags. Only Numeric takes both, as in
        // numeric(5,0).
        bool Length, Scale;
    };
    const Case cases[] = {
        {2501, "Char", true, false},          {2503, "VarChar", true, false},  {2505, "Memo", false, false},
        {552, "Autoincrement", false, false}, {2520, "Logical", false, false}, {2509, "Integer", false, false},
        {2512, "Float", false, false},        {2513, "Double", false, false},  {551, "Currency", false, false},
        {2515, "Numeric", true, true},        {2517, "Date", false, false},    {2518, "Time", false, false},
        {2522, "VarBinary", true, false},     {2523, "Blob", false, false},
    };
    for (const Case& k : cases) {
        // The trace names the failing type. An ASSERT inside this loop ends the whole test at the
        // first type missing.
        SCOPED_TRACE(k.Name);
        const dac::TDataTypeName* t = dac::FindDataTypeName(k.Code);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->Name, k.Name);
        EXPECT_EQ(t->HasLength, k.Length);
        EXPECT_EQ(t->HasScale, k.Scale);
        // The reverse lookup within base 2500 must give back the same code. For example,
        // "Currency" must give 551 and "Autoincrement" 552, although both codes lie below the
        // base.
        EXPECT_EQ(dac::FindDataTypeCode(2500, k.Name), k.Code);
    }
}

// Plain names are left bare in either case. Reserved words need quotes in any case (DESC, PACK,
// lower-case reindex, NEXTVALUE), and so do names with a dot, a leading digit or a space.
TEST(DBFServices, NamesAreQuotedWhereDBFNeedsIt)
{
    const TDBFSQLInfo& info = TDBFSQLInfo::Instance();
    struct Case {
        const char* Name;
        bool Quoted;
    };
    const Case cases[] = {
        {"CODIGO", false}, {"Codigo", false},   {"DESC", true}, {"A.B", true},      {"PACK", true},
        {"reindex", true}, {"NEXTVALUE", true}, {"1ST", true},  {"NOME COR", true},
    };
    for (const Case& k : cases) EXPECT_EQ(info.QuotesNeeded(k.Name), k.Quoted) << k.Name;
    EXPECT_EQ(info.IdentifierCase(), 2);

    // The same parts object is reused, so the second split also shows that an earlier Catalog is
    // overwritten and not kept.
    dac::TSQLObjName parts;
    // With one dot, the first part goes to Catalog and Schema stays empty.
    info.SplitObjectName("dados.latex", parts);
    EXPECT_EQ(parts.Catalog, "dados");
    EXPECT_EQ(parts.Schema, "");
    EXPECT_EQ(parts.Name, "latex");
    info.SplitObjectName("latex", parts);
    EXPECT_EQ(parts.Catalog, "");
    EXPECT_EQ(parts.Name, "latex");
}

TEST(DBFServices, ODBCTypesMapToDBFTypeCodes)
{
    using namespace dac::odbc;
    const TDBFConverterManager& m = DBFConverterManager();
    EXPECT_EQ(m.TypeCodeBase(), 2500);
    // DBFConverterManager hands out one instance each call, and the map rules give that same
    // instance.
    EXPECT_EQ(&DBFConverterManager(), &m);
    EXPECT_EQ(&TDBFMapRules().GetConverterManager(), &m);
    const std::pair<int, int> cases[] = {
        {SQL_CHAR, 2501},      {SQL_VARCHAR, 2503}, {SQL_LONGVARCHAR, 2505}, {SQL_INTEGER, 2509},
        {SQL_REAL, 2512},      {SQL_DOUBLE, 2513},  {SQL_NUMERIC, 2515},     {SQL_TYPE_DATE, 2517},
        {SQL_TYPE_TIME, 2518}, {SQL_BIT, 2520},     {SQL_VARBINARY, 2522},   {SQL_LONGVARBINARY, 2523},
    };
    for (auto [sqlType, code] : cases) {
        EXPECT_EQ(m.MapODBCType(sqlType), code) << sqlType;
        // Each code the mapping gives must also have a registered type name, so the two tables
        // stay in step.
        EXPECT_NE(dac::FindDataTypeName(code), nullptr) << code;
    }
}

// The provider hands out its services and its converter manager; the platform reaches them only so.
TEST(DBFServices, TheProviderHandsOutItsServices)
{
    RegisterDBFProvider();
    // The provider is reached by the name it was registered under.
    const std::shared_ptr<TDAProvider> provider = TDAProviders::GetProvider("DBF");

    const std::unique_ptr<TConnectDialogService> dialog = provider->CreateConnectDialogService();
    ASSERT_NE(dynamic_cast<TDBFConnectDialogService*>(dialog.get()), nullptr);
    TConnectDialogService platform;
    // Flags 2 and 6 follow the platform default. Flag 1 is set where the platform leaves it clear,
    // and flags 3, 4, 5 and 7 are clear. expected[n - 1] holds flag n.
    const bool expected[] = {true, platform.GetFlag(2), false, false, false, platform.GetFlag(6), false};
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(dialog->GetFlag(n), expected[n - 1]) << n;
    // These pin the platform defaults, so flag 1 above is shown to be a real override.
    EXPECT_FALSE(platform.GetFlag(1));
    EXPECT_TRUE(platform.GetFlag(2));

    ASSERT_EQ(provider->GetConverterManager(), &DBFConverterManager());
    EXPECT_EQ(provider->GetConverterManager()->TypeCodeBase(), 2500);
    // The connection and the command of the road without Direct hand out the same manager.
    const std::unique_ptr<TDrvConnection> drv = provider->CreateConnection();
    // A cast to a reference throws std::bad_cast if the provider made another connection type, and
    // that fails the test.
    auto& connection = dynamic_cast<TDBFConnection&>(*drv);
    EXPECT_EQ(&connection.CreateMapRules()->GetConverterManager(), &DBFConverterManager());
    auto command = connection.CreateCommand();
    auto& odbcCommand = dynamic_cast<TDBFCommand&>(*command);
    EXPECT_EQ(&odbcCommand.CreateMapRules()->GetConverterManager(), &DBFConverterManager());

    // The updater reads the identity from the record set's connection (property 35).
    struct Connection : TDBFConnection {
        // Only prLastInsertId is answered, with 42. Every other property goes to the base
        // connection.
        bool GetProp(int prop, rtl::Variant& value) const override
        {
            if (prop != dac::prLastInsertId) return TDBFConnection::GetProp(prop, value);
            value = rtl::Variant(std::int64_t(42));
            return true;
        }
    } withIdentity;
    TDBFRecordSet recordSet;
    // The updater must reach 42 through this link, from record set to connection to GetProp.
    recordSet.SetConnection(&withIdentity);
    const std::unique_ptr<TDADataSetService> service = provider->CreateDataSetService(&recordSet);
    ASSERT_NE(dynamic_cast<TCustomDBFDataSetService*>(service.get()), nullptr);
    EXPECT_EQ(service->RecordSet, &recordSet);
    service->CreateDataSetUpdater();
    ASSERT_NE(dynamic_cast<TCustomDBFDataSetUpdater*>(service->Updater.get()), nullptr);
    rtl::Variant id;
    EXPECT_TRUE(service->Updater->ReadIdentity(id));
    EXPECT_EQ(id.AsInt64(), 42);
}

// On the direct road the identity of a row just inserted is its record number.
TEST(DBFServices, DataSetUpdaterReadsTheRecordNumberOfADirectInsert)
{
    dbfprovidertest::TempFolder folder;
    RegisterDBFProvider();
    TDAConnection c;
    // The dBase III format is appended after the folder's connection string.
    c.SetConnectionString(TDBFConnectionStringBuilder::FormatWithFolder(dbfprovider::kImportConnectionString,
                                                                        folder.Str()) +
                          ";DBFFormat=dBaseIII");
    c.Connect();
    TDASQL create;
    create.SetConnection(&c);
    create.SQL().SetText("create table pedidos (codigo numeric(5,0), nome char(10))");
    create.Execute();

    TDrvConnection& drv = c.GetDrvConnection();
    // The service starts with no record set. Each round sets RecordSet before
    // CreateDataSetUpdater, so the updater reads that round's record set.
    const std::unique_ptr<TDADataSetService> service = TDAProviders::GetProvider("DBF")->CreateDataSetService(nullptr);
    for (int n = 1; n <= 3; ++n) {
        auto rs = drv.CreateRecordSet();
        rs->SetConnection(&drv);
        rs->SetTransaction(&drv.GetInternalTransaction());
        // Inserts into the new empty table land at record numbers 1, 2 and 3, so round n expects
        // identity n.
        rs->SetSQL("insert into pedidos values (" + std::to_string(n * 10) + ", 'nome')");
        rs->GetCommand().Execute();
        service->RecordSet = rs.get();
        service->CreateDataSetUpdater();
        rtl::Variant id;
        EXPECT_TRUE(service->Updater->ReadIdentity(id));
        EXPECT_EQ(id.AsInt64(), n);
    }
}

TEST(DBFServices, TheRoadWithoutDirectHasTheODBCClasses)
{
    TDBFConnection c;
    ASSERT_FALSE(c.Direct);
    auto command = c.CreateCommand();
    ASSERT_NE(dynamic_cast<TDBFCommand*>(command.get()), nullptr);
    command->SetConnection(&c);
    command->SetSQL("select * from latex");
    EXPECT_THROW(command->Prepare(), EDAError);
    EXPECT_NE(dynamic_cast<TDBFRecordSet*>(c.CreateRecordSet().get()), nullptr);
    EXPECT_NE(dynamic_cast<TDBFTransaction*>(c.CreateTransaction().get()), nullptr);
    EXPECT_NE(dynamic_cast<TDBFLoader*>(c.CreateLoader().get()), nullptr);
    // Starting a transaction likewise throws while unconnected.
    EXPECT_THROW(c.CreateTransaction()->StartTransaction(), EDAError);
    EXPECT_TRUE(c.CheckRecordSet(*c.CreateRecordSet()));
    EXPECT_FALSE(c.GetConnected());

    // On a direct connection the command of this road prepares nothing.
    c.Direct = true;
    TDBFCommand direct;
    direct.SetConnection(&c);
    direct.SetSQL("select 1");
    EXPECT_NO_THROW(direct.Prepare());
}

TEST(DBFServices, ODBCConnectString)
{
    struct Case {
        const char* Database;
        const char* User;
        const char* Password;
        const char* Collating;
        const char* Expected;
    };
    // DefaultDir is the folder of Database. With a trailing separator it is Database itself;
    // without one it is cut after the last '/', so "/dados/tinta" gives "/dados/". Empty user and
    // password still write "UID=;PWD=". CollatingSequence is appended only when it is not empty. A
    // closing brace inside a braced value is doubled, so "p}w;" becomes "{p}}w;}".
    const Case cases[] = {
        {"C:\\Dados\\", "sysdba", "segredo", "",
         "DRIVER={Microsoft dBase Driver (*.dbf)};DefaultDir=C:\\Dados\\;DBQ=C:\\Dados\\;UID=sysdba;PWD=segredo"},
        {"/dados/tinta/", "", "", "ASCII",
         "DRIVER={Microsoft dBase Driver (*.dbf)};DefaultDir=/dados/tinta/;DBQ=/dados/tinta/;UID=;PWD=;"
         "CollatingSequence=ASCII"},
        {"/dados/tinta", "u", "p", "",
         "DRIVER={Microsoft dBase Driver (*.dbf)};DefaultDir=/dados/;DBQ=/dados/tinta;UID=u;PWD=p"},
        // Values that hold a separator stand in braces, so they cannot add or change an attribute.
        {"/d;DRIVER=x/", "a;b", "p}w;", "",
         "DRIVER={Microsoft dBase Driver (*.dbf)};DefaultDir={/d;DRIVER=x/};DBQ={/d;DRIVER=x/};UID={a;b};PWD={p}}w;}"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Database);
        TDBFConnection c;
        // Each case uses a new connection, so no setting carries over from the case before.
        c.SetDatabase(k.Database);
        c.SetUsername(k.User);
        c.SetPassword(k.Password);
        c.CollatingSequence = k.Collating;
        EXPECT_EQ(c.BuildODBCConnectString(), k.Expected);
    }
}
