/*
 * Tests of the "DBF" provider: its registration and feature answers, the connection, SQL and
 * data-set option tables, the connection-string keys with their aliases and enum spellings, the
 * messages for bad values, the single IgnoreIndexErrors flag, quoting of the folder in the
 * connection string, and the formatter's macro tables. The fixture registers the provider before
 * each test and opens component connections on a temporary folder with the import's string plus
 * extra pairs, and Prop reads a driver property by id. Some tests depend on shared state: the
 * order connections are opened sets the index flag, and the last test unregisters the provider.
 */
#include "dbfprovider/DBFProvider.h"

#include "DBFCatalogueTestSupport.h"
#include "dbfprovider/DBFConnection.h"
#include "platform/dac/DAComponents.h"
#include "platform/dac/DAConnectionString.h"

#include <gtest/gtest.h>

using dbfprovidertest::TempFolder;
using namespace dbfprovider;

namespace {

class DBFProviderTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterDBFProvider(); }

    // A direct connection opened through the component with the import's keys plus extra.
    std::unique_ptr<TDAConnection> Open(const std::string& extra)
    {
        // The folder goes through FormatWithFolder so separators in it are quoted. The extra pairs
        // follow a ";" only when non-empty, so an empty extra gives exactly the import's string.
        // Bad values make SetConnectionString or Connect throw EDAError, which the bad-values test
        // relies on.
        auto c = std::make_unique<TDAConnection>();
        c->SetConnectionString(TDBFConnectionStringBuilder::FormatWithFolder(kImportConnectionString, Folder.Str()) +
                               (extra.empty() ? "" : ";" + extra));
        c->Connect();
        return c;
    }

    // An id the driver connection does not answer records a failure without stopping the test, and
    // an empty Variant comes back.
    static rtl::Variant Prop(TDAConnection& c, int id)
    {
        rtl::Variant v;
        EXPECT_TRUE(c.GetDrvConnection().GetProp(id, v)) << id;
        return v;
    }

    TempFolder Folder;
};

TEST_F(DBFProviderTest, IsRegisteredUnderItsNameWithTheFeatureAnswersOfTheProvider)
{
    // The lookup is made with lower-case "dbf" while the provider reports "DBF", so this also
    // checks that FindProvider ignores case.
    auto p = std::dynamic_pointer_cast<TDBFProvider>(TDAProviders::FindProvider("dbf"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetProviderName(), "DBF");
    EXPECT_FALSE(p->AcceptsServerName());
    EXPECT_TRUE(p->AcceptsDatabaseName());
    EXPECT_FALSE(p->AcceptsPort());
    EXPECT_FALSE(p->AcceptsLoginPrompt());
    EXPECT_FALSE(p->SupportsPooling());
    EXPECT_NE(dynamic_cast<TDBFConnection*>(p->CreateConnection().get()), nullptr);
    EXPECT_EQ(RegisterDBFProvider(), p) << "registering again keeps the provider";
}

TEST_F(DBFProviderTest, ConnectionOptionsHaveTheirIdsKindsDefaultsAndBinding)
{
    using O = dac::TDAOption;
    struct Case {
        const char* Name;
        int Id;
        O::TKind Kind;
        rtl::Variant Default;
        bool ReachesDBFConnection;
    };
    const Case cases[] = {
        {"CollatingSequence", 2001, O::okString, rtl::Variant(""), true},
        {"ColumnWiseBinding", 1009, O::okBoolean, rtl::Variant(false), false},
        {"ConnectionTimeout", 4, O::okInteger, rtl::Variant(15), true},
        {"UseUnicode", 90, O::okBoolean, rtl::Variant(false), true},
        {"Direct", 2002, O::okBoolean, rtl::Variant(false), true},
        {"DBFFormat", 2003, O::okEnum, rtl::Variant(int(dfAuto)), true},
        {"CodePage", 2004, O::okEnum, rtl::Variant(int(dpDefault)), true},
        {"ConnectMode", 2005, O::okEnum, rtl::Variant(int(cmShared)), true},
        {"IndexOnReading", 2006, O::okEnum, rtl::Variant(int(ikNative)), true},
        {"IgnoreDataErrors", 2008, O::okBoolean, rtl::Variant(false), true},
        {"IgnoreMetadataErrors", 2009, O::okBoolean, rtl::Variant(false), true},
        {"IgnoreBrokenTables", 2013, O::okBoolean, rtl::Variant(false), true},
        {"IgnoreIndexErrors", 2012, O::okBoolean, rtl::Variant(false), true},
        {"IdentifierCase", 2010, O::okEnum, rtl::Variant(int(icOriginal)), true},
        {"AllFieldsAsNullable", 2011, O::okBoolean, rtl::Variant(false), true},
        {"UseFileCodepage", 2014, O::okBoolean, rtl::Variant(true), true},
    };
    TDBFProvider provider;
    const auto options = provider.BuildConnectionOptions();
    // Stopping on a size mismatch keeps the loop from reading past the end of cases.
    ASSERT_EQ(options.size(), std::size(cases));
    TDBFConnection connection;
    for (size_t i = 0; i < options.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_EQ(options[i].Name, cases[i].Name);
        EXPECT_EQ(options[i].Id, cases[i].Id);
        EXPECT_EQ(options[i].Kind, cases[i].Kind);
        // Defaults are compared as text, so an enum default stored as int matches its printed
        // number.
        EXPECT_EQ(options[i].Default.AsString(), cases[i].Default.AsString());
        ASSERT_TRUE(options[i].AppliesTo);
        // AppliesTo tells whether an option is handed to a TDBFConnection; ColumnWiseBinding is
        // the only case where it is not.
        EXPECT_EQ(options[i].AppliesTo(connection), cases[i].ReachesDBFConnection);
    }
    // at(4) throws on a shorter list, so a missing enum name fails the test instead of reading out
    // of range.
    EXPECT_EQ(options[5].EnumNames.at(4), "dfdBaseVII");
    EXPECT_EQ(options[6].EnumNames.back(), "dpUTF8");

    const auto sql = provider.BuildSQLOptions();
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_EQ(sql[0].Name, "CommandTimeout");
    EXPECT_EQ(sql[0].Id, 89);
    const auto dataSet = provider.BuildDataSetOptions();
    ASSERT_EQ(dataSet.size(), 3u);
    EXPECT_EQ(dataSet[1].Name, "ExtendedFieldsInfo");
    EXPECT_EQ(dataSet[1].Id, 37);
    EXPECT_TRUE(dataSet[1].Default.AsBoolean());
    EXPECT_EQ(dataSet[2].Name, "FetchAll");
    EXPECT_EQ(dataSet[2].Id, 12);
}

TEST_F(DBFProviderTest, ConnectionStringKeysAndAliasesReachTheConnection)
{
    struct Case {
        const char* Extra;
        int Id;
        std::string Expected;
    };
    // Keys match with spaces ("DBF Format") or in any case ("dbfformat"). Enum values match with
    // or without their prefix and in any case: "dBaseIV", "dfFoxPro2" and "VISUALFOXPRO" give 2, 5
    // and 6. The empty-extra Direct "True" comes from the import string itself.
    const Case cases[] = {
        // Defaults, whatever the constructor set (DBFFormat dfdBaseVII).
        {"", prDBFFormat, "0"},
        {"", prUseFileCodepage, "True"},
        {"", prConnectMode, "0"},
        {"", prDirect, "True"},
        {"", prConnectionTimeout, "15"},
        {"DBF Format=dBaseIV", prDBFFormat, "2"},
        {"DBFFormat=dfFoxPro2", prDBFFormat, "5"},
        {"dbfformat=VISUALFOXPRO", prDBFFormat, "6"},
        {"Connect Mode=Exclusive", prConnectMode, "1"},
        {"ConnectMode=cmUnsafe", prConnectMode, "2"},
        {"Code Page=UTF8", prCodePage, std::to_string(int(dpUTF8))},
        {"CodePage=dpWindowsANSILatin1", prCodePage, std::to_string(int(dpWindowsANSILatin1))},
        {"Index On Reading=Local", prIndexOnReading, "1"},
        {"IndexOnReading=ikNative", prIndexOnReading, "0"},
        {"Identifier Case=icUpper", prIdentifierCase, "2"},
        {"IdentifierCase=Lower", prIdentifierCase, "1"},
        {"Ignore Data Errors=True", prIgnoreDataErrors, "True"},
        {"IgnoreMetadataErrors=true", prIgnoreMetadataErrors, "True"},
        {"Ignore Broken Tables=TRUE", prIgnoreBrokenTables, "True"},
        {"All Fields As Nullable=True", prAllFieldsAsNullable, "True"},
        {"Use File Code Page=False", prUseFileCodepage, "False"},
        {"UseFileCodepage=False", prUseFileCodepage, "False"},
        {"CollatingSequence=Machine", prCollatingSequence, "Machine"},
        {"Connection Timeout=30", prConnectionTimeout, "30"},
        {"Use Unicode=True", dac::prUseUnicode, "True"},
        {"Ignore Index Errors=False", prIgnoreIndexErrors, "False"},
    };
    // Each case opens a fresh connection, so only its one extra pair differs from the import's
    // settings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Extra);
        auto connection = Open(c.Extra);
        EXPECT_EQ(Prop(*connection, c.Id).AsString(), c.Expected);
    }
}

TEST_F(DBFProviderTest, BadOptionValuesAndUnknownKeysFailWithAClearMessage)
{
    struct Case {
        const char* Extra;
        const char* Message;
    };
    // The messages name the option by its canonical name even when the key was an alias: "Connect
    // Mode=7" reports ConnectMode. A bare number is not accepted for an enum.
    const Case cases[] = {
        {"DBFFormat=dBaseII", "Invalid value \"dBaseII\" for option DBFFormat"},
        {"Direct=yes", "Invalid value \"yes\" for option Direct"},
        {"Connect Mode=7", "Invalid value \"7\" for option ConnectMode"},
        {"ConnectionTimeout=soon", "Invalid value \"soon\" for option ConnectionTimeout"},
        {"Foo=1", "Unknown connection string parameter: Foo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Extra);
        try {
            Open(c.Extra);
            // ADD_FAILURE records the miss and lets the remaining cases run. Only EDAError is
            // caught, so any other exception type fails the test.
            ADD_FAILURE() << "no error";
        } catch (const EDAError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

TEST_F(DBFProviderTest, IgnoreIndexErrorsIsOneFlagThatTheLastAppliedConnectionSets)
{
    // The second connection's False overwrites the flag that the first set. The first connection's
    // property then reads False because it reports the shared flag, while Options() keeps the
    // value each connection was given for its own tables.
    auto first = Open("IgnoreIndexErrors=True");
    EXPECT_TRUE(GetDBFIgnoreIndexErrors());
    auto second = Open("IgnoreIndexErrors=False");
    EXPECT_FALSE(GetDBFIgnoreIndexErrors());
    EXPECT_EQ(Prop(*first, prIgnoreIndexErrors).AsString(), "False") << "the flag is not per connection";
    // Setting the property on the first connection sets the shared flag again, but it does not
    // change the second connection's Options().
    first->GetDrvConnection().SetProp(prIgnoreIndexErrors, true);
    EXPECT_TRUE(GetDBFIgnoreIndexErrors());
    EXPECT_TRUE(static_cast<TDBFConnection&>(first->GetDrvConnection()).Options().IgnoreIndexErrors)
        << "the connection keeps the value for its tables";
    EXPECT_FALSE(static_cast<TDBFConnection&>(second->GetDrvConnection()).Options().IgnoreIndexErrors);
}

// The folder is an outside value: it must not be able to set other keys of the connection string.
TEST_F(DBFProviderTest, AFolderNameCannotInjectConnectionOptions)
{
    // The names carry ";", "=", quotes, spaces and a leading space. Each must come back whole as
    // the Database, while Direct and IgnoreIndexErrors keep the import string's True.
    const char* names[] = {"a;Direct=False", "b=c", "d\"e", "'f", "g' h", " lead", "i;IgnoreIndexErrors=False;x=y"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto folder = Folder.Path() / name;
        std::filesystem::create_directory(folder);
        TDAConnection c;
        c.SetConnectionString(TDBFConnectionStringBuilder::FormatWithFolder(kImportConnectionString, folder.string()));
        EXPECT_EQ(c.GetDatabase(), folder.string());
        c.Connect();
        EXPECT_TRUE(c.GetConnected());
        EXPECT_EQ(Prop(c, dac::prDatabase).AsString(), folder.string());
        EXPECT_EQ(Prop(c, prDirect).AsString(), "True");
        // The flag still being true shows that the "IgnoreIndexErrors=False" inside the last name
        // was not applied as a key.
        EXPECT_TRUE(GetDBFIgnoreIndexErrors());
    }
    // Spliced in raw, the same name is refused instead of switching an option.
    TDAConnection raw;
    // Unquoted, the ";" splits the name into separate pairs, and these include the unknown key x,
    // so SetConnectionString throws.
    EXPECT_THROW(raw.SetConnectionString("Provider Name=DBF;Database=" + Folder.Str() +
                                         "/i;IgnoreIndexErrors=False;x=y" + ";Direct=True"),
                 EDAError);
}

TEST_F(DBFProviderTest, FormatWithFolderQuotesOnlyWhatNeedsQuotes)
{
    // A plain path is substituted as it is, with no quotes.
    EXPECT_EQ(TDBFConnectionStringBuilder::FormatWithFolder(kImportConnectionString, "/data/tint"),
              "Provider Name=DBF;Database=/data/tint;Direct=True;IgnoreIndexErrors=True");
    // A value containing ";" is wrapped in double quotes. Inner double quotes are doubled, so a"b
    // becomes "a""b".
    EXPECT_EQ(TDBFConnectionStringBuilder::FormatWithFolder("Database=%s", "a;b"), "Database=\"a;b\"");
    EXPECT_EQ(TDBFConnectionStringBuilder::FormatWithFolder("Database=%s", "a\"b"), "Database=\"a\"\"b\"");
    // The pattern must hold exactly one %s; none or two throw.
    EXPECT_THROW(TDBFConnectionStringBuilder::FormatWithFolder("Database=", "x"), Exception);
    EXPECT_THROW(TDBFConnectionStringBuilder::FormatWithFolder("%s;%s", "x"), Exception);
}

TEST_F(DBFProviderTest, KeysOfTheBuilderMatchTheOptions)
{
    TDBFProvider provider;
    const auto options = provider.BuildConnectionOptions();
    for (const auto& key : TDBFConnectionStringBuilder::RegisterKeys()) {
        // Database is skipped because it is not among the provider's connection options listed
        // above.
        if (key.Id == dac::prDatabase) continue;
        SCOPED_TRACE(key.Name);
        auto it = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.Name == key.Name; });
        ASSERT_NE(it, options.end());
        EXPECT_EQ(it->Id, key.Id);
        EXPECT_EQ(it->Kind, key.Kind);
        EXPECT_EQ(it->EnumPrefix, key.EnumPrefix);
        EXPECT_EQ(it->Default.AsString(), key.Default.AsString());
    }
}

TEST_F(DBFProviderTest, FormatterKeepsTheMacroTablesOfTheRegisteredProvider)
{
    // A default-constructed formatter takes its 21 function macros from the registered provider.
    // The LOCATE template puts argument 1 first, so LOCATE(a, b) becomes POSSTR(b, a).
    TDBFFormatter formatter;
    std::string text;
    EXPECT_EQ(formatter.FunctionMacros().size(), 21u);
    ASSERT_TRUE(formatter.FindFunctionMacro("LOCATE", text));
    EXPECT_EQ(text, "POSSTR(%1:s, %0:s)");
    ASSERT_TRUE(formatter.FindFunctionMacro("__TIME_LITERAL", text));
    EXPECT_EQ(text, "(%s)");
    // DBF expands to empty text, which is why "PRODUTO {DBF}" runs as "PRODUTO ". FIREBIRD is not
    // defined here.
    ASSERT_TRUE(formatter.FindPredefinedMacro("DBF", text));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(formatter.FindPredefinedMacro("VARCHAR", text));
    EXPECT_EQ(text, "TEXT");
    EXPECT_FALSE(formatter.FindPredefinedMacro("FIREBIRD", text));

    // After unregistering, a new formatter has no function macros, while the earlier formatter
    // keeps its five predefined ones. Registering again at the end restores the registry for
    // whatever runs later.
    UnregisterDBFProvider();
    EXPECT_EQ(TDAProviders::FindProvider("DBF"), nullptr);
    TDBFFormatter bare;
    EXPECT_TRUE(bare.FunctionMacros().empty());
    EXPECT_EQ(formatter.PredefinedMacros().size(), 5u) << "a formatter keeps the tables it was created with";
    RegisterDBFProvider();
}

} // namespace
