/*
 * Builds the "DBF" provider's registration state and the objects the provider framework asks it
 * for. RegisterDBFProvider must run first: it fills the two global macro tables, and each
 * TDBFFormatter holds a shared pointer to them; UnregisterDBFProvider clears the globals again. A
 * formatter for a direct TDBFConnection gets a private copy of the function table with three
 * templates swapped, while other formatters share the registered table. The connection-string keys
 * and the connection option list describe the same options in two separate tables, each built once
 * and reused; SQL and data-set options are rebuilt on every call.
 */
#include "dbfprovider/DBFProvider.h"
#include "dbfprovider/DBFServices.h"

#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFDirectCommand.h"
#include "platform/dac/DAConnectionString.h"
#include "platform/rtl/Exception.h"

#include <typeinfo>

namespace {

// The macro tables live from RegisterDBFProvider to UnregisterDBFProvider; formatters created meanwhile
// share them.
std::shared_ptr<const TDBFMacroTable> gFunctionMacros;
std::shared_ptr<const TDBFMacroTable> gPredefinedMacros;

// Each entry pairs a function name with its template; "%s" takes the next argument, while LOCATE
// uses the indexed "%1:s" and "%0:s" forms to take its two arguments in swapped order.
TDBFMacroTable BuildFunctionMacros()
{
    return {
        {"USER", "USER"},
        {"CHAR_LENGTH", "LEN(%s)"},
        {"LOCATE", "POSSTR(%1:s, %0:s)"},
        {"SUBSTRING", "SUBSTR(%s, %s, %s)"},
        {"CONCAT", "%s + %s"},
        {"CHAR", "CHAR(%s)"},
        {"TRIM", "TRIM(%s)"},
        {"TRUNCATE", "TRUNC(%s, %s)"},
        {"CEILING", "CEILING(%s)"},
        {"UPPER", "UPPER(%s)"},
        {"LOWER", "LOWER(%s)"},
        {"CURRENT_DATE", "CURRENT_DATE"},
        {"YEAR", "YEAR(%s)"},
        {"MONTH", "MONTH(%s)"},
        {"DAY", "DAY(%s)"},
        {"__DATE_TIME_LITERAL", "(%s)"},
        {"__DATE_LITERAL", "(%s)"},
        {"__TIME_LITERAL", "(%s)"},
        {"TODATE", "(%s)"},
        {"TONUMBER", "(%s)"},
        {"TOCHAR", "(%s)"},
    };
}

// Name and replacement text pairs; "DBF" maps to an empty text.
TDBFMacroTable BuildPredefinedMacros()
{
    return {
        {"PROVIDER", "DBF"}, {"DBF", ""}, {"DATETIME", "DATE"}, {"DOUBLE", "DOUBLE"}, {"VARCHAR", "TEXT"},
    };
}

// Assumes the enumerators run from 0 to count - 1 without gaps: with count 3, the names of values
// 0, 1 and 2 are returned in that order.
template <typename TEnum>
std::vector<std::string> EnumNames(int count, const char* (*nameOf)(TEnum))
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.emplace_back(nameOf(static_cast<TEnum>(i)));
    return names;
}

// Each key carries a name, spaced aliases (an empty list means only the name is accepted), a
// property id, a kind, a default and an enum prefix. Kinds and defaults repeat those in
// BuildConnectionOptions, so a change to one list must be made in the other.
std::vector<TDBFConnectionStringBuilder::TKey> BuildKeys()
{
    using O = dac::TDAOption;
    using namespace dbfprovider;
    // One set of default values is copied into every entry that uses it.
    const rtl::Variant f(false), t(true), empty{std::string()};
    return {
        // The ODBC builder's keys for options of the list.
        {"ConnectionTimeout", {"Connection Timeout"}, prConnectionTimeout, O::okInteger, rtl::Variant(15), {}},
        {"UseUnicode", {"Use Unicode"}, dac::prUseUnicode, O::okBoolean, f, {}},
        {"ColumnWiseBinding", {"Column Wise Binding"}, prColumnWiseBinding, O::okBoolean, f, {}},
        // The provider's own.
        {"Database", {}, dac::prDatabase, O::okString, empty, {}},
        {"CollatingSequence", {}, prCollatingSequence, O::okString, empty, {}},
        {"Direct", {}, prDirect, O::okBoolean, f, {}},
        {"DBFFormat", {"DBF Format"}, prDBFFormat, O::okEnum, rtl::Variant(int(dfAuto)), "df"},
        {"CodePage", {"Code Page"}, prCodePage, O::okEnum, rtl::Variant(int(dpDefault)), "dp"},
        {"ConnectMode", {"Connect Mode"}, prConnectMode, O::okEnum, rtl::Variant(int(cmShared)), "cm"},
        {"IndexOnReading", {"Index On Reading"}, prIndexOnReading, O::okEnum, rtl::Variant(int(ikNative)), "ik"},
        {"IgnoreDataErrors", {"Ignore Data Errors"}, prIgnoreDataErrors, O::okBoolean, f, {}},
        {"IgnoreMetadataErrors", {"Ignore Metadata Errors"}, prIgnoreMetadataErrors, O::okBoolean, f, {}},
        {"IgnoreBrokenTables", {"Ignore Broken Tables"}, prIgnoreBrokenTables, O::okBoolean, f, {}},
        {"IgnoreIndexErrors", {"Ignore Index Errors"}, prIgnoreIndexErrors, O::okBoolean, f, {}},
        {"IdentifierCase", {"Identifier Case"}, prIdentifierCase, O::okEnum, rtl::Variant(int(icOriginal)), "ic"},
        {"AllFieldsAsNullable", {"All Fields As Nullable"}, prAllFieldsAsNullable, O::okBoolean, f, {}},
        {"UseFileCodepage", {"Use File Code Page"}, prUseFileCodepage, O::okBoolean, t, {}},
    };
}

// typeid compares exact dynamic types, so a class derived from TDBFConnection does not match here,
// although the dynamic_cast in FunctionMacrosOf accepts one.
bool IsDBFConnection(const TDrvConnection& c) { return typeid(c) == typeid(TDBFConnection); }

} // namespace

namespace {
bool gIgnoreIndexErrors = false;
} // namespace

bool GetDBFIgnoreIndexErrors() { return gIgnoreIndexErrors; }
void SetDBFIgnoreIndexErrors(bool value) { gIgnoreIndexErrors = value; }

// ---------------------------------------------------------------------------------------------------------
// TDBFFormatter

TDBFFormatter::TDBFFormatter() : TDASqlFormatter(gFunctionMacros, gPredefinedMacros) {}

namespace {

// The function macros of a connection's road: the registered table, with the direct road's templates
// for the macros whose registered template SQLite cannot run.
std::shared_ptr<const TDBFMacroTable> FunctionMacrosOf(const TDrvConnection& connection)
{
    const auto* dbf = dynamic_cast<const TDBFConnection*>(&connection);
    // Returns the shared registered table, which is null before registration, for any connection
    // that is not a direct TDBFConnection.
    if (!gFunctionMacros || !dbf || !dbf->Direct) return gFunctionMacros;
    // The user name as an SQL text literal inside a template ("%" stands doubled there).
    std::string user = "'";
    // Quotes are doubled for SQL and "%" is doubled so the formatter does not read it as a
    // placeholder: a user name a%b'c becomes 'a%%b''c'.
    for (char c : connection.GetUsername()) user += c == '\'' ? "''" : c == '%' ? "%%" : std::string(1, c);
    user += "'";
    // Works on a copy, so the shared registered table is never changed; every direct formatter
    // allocates its own table.
    auto table = std::make_shared<TDBFMacroTable>(*gFunctionMacros);
    // Names are compared exactly, and every entry with a matching name is rewritten.
    for (auto& [name, pattern] : *table) {
        if (name == "CONCAT")
            pattern = "(%s || %s)";
        else if (name == "LOCATE")
            pattern = "INSTR(%1:s, %0:s)";
        else if (name == "USER")
            pattern = user;
    }
    return table;
}

} // namespace

TDBFFormatter::TDBFFormatter(const TDrvConnection& connection)
    : TDASqlFormatter(FunctionMacrosOf(connection), gPredefinedMacros)
{
}

std::unique_ptr<TParser> TDBFFormatter::CreateParser(std::string_view text) const
{
    return std::make_unique<TDBFParser>(text);
}

// ---------------------------------------------------------------------------------------------------------
// TDBFConnectionStringBuilder

const std::vector<TDBFConnectionStringBuilder::TKey>& TDBFConnectionStringBuilder::RegisterKeys()
{
    // A function-local static is built on the first call, once even when several threads call at
    // the same time, and then returned by reference.
    static const std::vector<TKey> keys = BuildKeys();
    return keys;
}

std::string TDBFConnectionStringBuilder::QuoteValue(std::string_view value)
{
    return dac::QuoteConnectionStringValue(value);
}

std::string TDBFConnectionStringBuilder::FormatWithFolder(std::string_view pattern, std::string_view folder)
{
    // Example: for "Database=%s;Direct=True" the text before and after the placeholder is kept,
    // and the folder is put between them after QuoteValue.
    const size_t at = pattern.find("%s");
    // The second search starts just past the first match, so any later "%s" makes the pattern
    // invalid.
    if (at == std::string_view::npos || pattern.find("%s", at + 2) != std::string_view::npos)
        throw Exception("The connection string pattern must hold one \"%s\"");
    std::string s(pattern.substr(0, at));
    s += QuoteValue(folder);
    s += pattern.substr(at + 2);
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// TDBFProvider

std::unique_ptr<TDrvConnection> TDBFProvider::CreateConnection() { return std::make_unique<TDBFConnection>(); }

std::vector<dac::TDAOption> TDBFProvider::BuildConnectionOptions() const
{
    // The list is built on the first call and kept in the mutable member; every later call returns
    // a copy of it.
    if (!FConnectionOptions.empty()) return FConnectionOptions;
    using O = dac::TDAOption;
    using namespace dbfprovider;
    const rtl::Variant f(false), t(true), empty{std::string()};
    // The counts are the last enumerator plus one, matching the range assumed by EnumNames.
    const auto formats = EnumNames<TDBFFormat>(dfClipper + 1, DBFFormatName);
    const auto codePages = EnumNames<TDBFCodePage>(DBFCodePageCount, DBFCodePageName);
    const auto modes = EnumNames<TDBFConnectMode>(cmUnsafe + 1, DBFConnectModeName);
    const auto kinds = EnumNames<TDBFIndexKind>(ikLocal + 1, DBFIndexKindName);
    const auto cases = EnumNames<TDBFIdentifierCase>(icUpper + 1, DBFIdentifierCaseName);
    std::vector<O> list = {
        {"CollatingSequence", prCollatingSequence, O::okString, empty, {}, {}},
        {"ColumnWiseBinding", prColumnWiseBinding, O::okBoolean, f, {}, {}},
        {"ConnectionTimeout", prConnectionTimeout, O::okInteger, rtl::Variant(15), {}, {}},
        {"UseUnicode", dac::prUseUnicode, O::okBoolean, f, {}, {}},
        {"Direct", prDirect, O::okBoolean, f, {}, {}},
        {"DBFFormat", prDBFFormat, O::okEnum, rtl::Variant(int(dfAuto)), formats, "df"},
        {"CodePage", prCodePage, O::okEnum, rtl::Variant(int(dpDefault)), codePages, "dp"},
        {"ConnectMode", prConnectMode, O::okEnum, rtl::Variant(int(cmShared)), modes, "cm"},
        {"IndexOnReading", prIndexOnReading, O::okEnum, rtl::Variant(int(ikNative)), kinds, "ik"},
        {"IgnoreDataErrors", prIgnoreDataErrors, O::okBoolean, f, {}, {}},
        {"IgnoreMetadataErrors", prIgnoreMetadataErrors, O::okBoolean, f, {}, {}},
        {"IgnoreBrokenTables", prIgnoreBrokenTables, O::okBoolean, f, {}, {}},
        {"IgnoreIndexErrors", prIgnoreIndexErrors, O::okBoolean, f, {}, {}},
        {"IdentifierCase", prIdentifierCase, O::okEnum, rtl::Variant(int(icOriginal)), cases, "ic"},
        {"AllFieldsAsNullable", prAllFieldsAsNullable, O::okBoolean, f, {}, {}},
        {"UseFileCodepage", prUseFileCodepage, O::okBoolean, t, {}, {}},
    };
    // Every option except ColumnWiseBinding gets the exact-type test; ColumnWiseBinding gets a
    // test that is false for every connection.
    for (auto& option : list)
        option.AppliesTo = option.Id == prColumnWiseBinding
                               // Bound to the plain ODBC connection, which this provider never creates.
                               ? [](const TDrvConnection&) { return false; }
                               : IsDBFConnection;
    FConnectionOptions = std::move(list);
    return FConnectionOptions;
}

std::unique_ptr<TDASqlFormatter> TDBFProvider::CreateSqlFormatter(const TDrvConnection& connection) const
{
    return std::make_unique<TDBFFormatter>(connection);
}

std::unique_ptr<TDADataSetService> TDBFProvider::CreateDataSetService(TDrvRecordSet* recordSet) const
{
    return std::make_unique<TCustomDBFDataSetService>(recordSet);
}

std::unique_ptr<TConnectDialogService> TDBFProvider::CreateConnectDialogService() const
{
    return std::make_unique<TDBFConnectDialogService>();
}

const TConverterManager* TDBFProvider::GetConverterManager() const { return &DBFConverterManager(); }

// Unlike the connection options, this list and the data-set list are built anew on every call.
std::vector<dac::TDAOption> TDBFProvider::BuildSQLOptions() const
{
    using O = dac::TDAOption;
    return {{"CommandTimeout", dbfprovider::prCommandTimeout, O::okInteger, rtl::Variant(0), {}, {}}};
}

std::vector<dac::TDAOption> TDBFProvider::BuildDataSetOptions() const
{
    using O = dac::TDAOption;
    using namespace dbfprovider;
    return {
        {"CommandTimeout", dbfprovider::prCommandTimeout, O::okInteger, rtl::Variant(0), {}, {}},
        {"ExtendedFieldsInfo", prExtendedFieldsInfo, O::okBoolean, rtl::Variant(true), {}, {}},
        {"FetchAll", prFetchAll, O::okBoolean, rtl::Variant(true), {}, {}},
    };
}

std::vector<dac::TConnectionStringKey> TDBFProvider::GetConnectionStringKeys() const
{
    std::vector<dac::TConnectionStringKey> keys;
    // Only each key's name and aliases are passed on, in RegisterKeys order.
    for (const auto& k : TDBFConnectionStringBuilder::RegisterKeys()) keys.push_back({k.Name, k.Aliases});
    return keys;
}

std::shared_ptr<TDBFProvider> RegisterDBFProvider()
{
    RegisterDBFTypes();
    // The tables are filled before the provider lookup, so a call made after UnregisterDBFProvider
    // rebuilds them even if a "DBF" provider is still registered.
    if (!gFunctionMacros) gFunctionMacros = std::make_shared<const TDBFMacroTable>(BuildFunctionMacros());
    if (!gPredefinedMacros) gPredefinedMacros = std::make_shared<const TDBFMacroTable>(BuildPredefinedMacros());
    // A provider already registered under "DBF" is returned as it is, so repeated calls create no
    // second provider.
    auto existing = std::dynamic_pointer_cast<TDBFProvider>(TDAProviders::FindProvider("DBF"));
    if (existing) return existing;
    auto provider = std::make_shared<TDBFProvider>();
    TDAProviders::RegisterProvider(provider);
    return provider;
}

void UnregisterDBFProvider()
{
    TDAProviders::UnregisterProvider("DBF");
    // Formatters that already exist keep their own shared pointers, so their tables stay valid
    // after these resets.
    gFunctionMacros.reset();
    gPredefinedMacros.reset();
}
