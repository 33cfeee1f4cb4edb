// The provider named "DBF": a folder of DBF table files served to SQL. A connection selects it with
//
//   Provider Name=DBF;Database=<folder>;Direct=True;IgnoreIndexErrors=True
//
// This unit holds the provider's option lists (ids, kinds, defaults), the connection-string keys with
// their aliases, the two macro tables of its SQL formatter and the process-wide IgnoreIndexErrors flag.
// RegisterDBFProvider / UnregisterDBFProvider are called explicitly (program start, test set-up), never
// from a static initialiser.
//
// Class-returning operations of the provider framework are factories here: CreateConnection in place
// of GetConnectionClass, CreateSqlFormatter in place of GetSqlFormatterClass, CreateDataSetService and
// CreateConnectDialogService in place of the services' class getters; GetConverterManager answers the
// converter manager itself.
#pragma once

#include "dbf/DBFConsts.h"
#include "platform/dac/DAProviders.h"
#include "platform/dac/DASqlFormatter.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Numbered properties of the "DBF" provider (dac::prDatabase 24 and dac::prUseUnicode 90 are shared).
namespace dbfprovider {
constexpr int prConnectionTimeout = 4;
constexpr int prFetchAll = 12;
constexpr int prMaxStringSize = 26; // answered 254 by the connection
constexpr int prExtendedFieldsInfo = 37;
constexpr int prCommandTimeout = 89;
constexpr int prColumnWiseBinding = 1009;
constexpr int prCollatingSequence = 2001;
constexpr int prDirect = 2002;
constexpr int prDBFFormat = 2003;
constexpr int prCodePage = 2004;
constexpr int prConnectMode = 2005;
constexpr int prIndexOnReading = 2006;
constexpr int prIgnoreDataErrors = 2008;
constexpr int prIgnoreMetadataErrors = 2009;
constexpr int prIdentifierCase = 2010;
constexpr int prAllFieldsAsNullable = 2011;
constexpr int prIgnoreIndexErrors = 2012;
constexpr int prIgnoreBrokenTables = 2013;
constexpr int prUseFileCodepage = 2014;

// The connection string the import uses, with "%s" for the folder.
constexpr const char* kImportConnectionString = "Provider Name=DBF;Database=%s;Direct=True;IgnoreIndexErrors=True";
} // namespace dbfprovider

// The process-wide IgnoreIndexErrors value: False at start; every DBF connection writes it when its option
// 2012 is applied, so it holds the value of the connection created or changed last (GetProp(2012) answers
// it). The connection also keeps the value in its own options record and hands it to its tables, whose
// index readers and local-index builder act on that copy. One thread uses DBF connections; no lock.
bool GetDBFIgnoreIndexErrors();
void SetDBFIgnoreIndexErrors(bool value);

// Function and predefined macros of the provider's SQL formatter (name, text), in table order.
using TDBFMacroTable = TDAMacroTable;

// The provider's SQL formatter: the two macro tables built when the provider was registered (empty
// tables when it is not), read with the lexer of the DBF dialect ("...", [...] and `...` are quoted
// identifiers). The registered function templates are those of the ODBC road's driver; on the direct road,
// where SQLite runs the statements, the three whose template SQLite cannot run take templates it runs:
// CONCAT "(%s || %s)" (SQLite's "+" adds numbers), LOCATE "INSTR(%1:s, %0:s)" (SQLite has no POSSTR) and
// USER the connection's user name as a text literal (a bare USER is no SQLite name). TRUNCATE keeps
// "TRUNC(%s, %s)": the direct connection has a TRUNC of two arguments.
class TDBFFormatter : public TDASqlFormatter {
public:
    // The tables as registered (the road without Direct).
    TDBFFormatter();
    // The tables for the road of connection (a TDBFConnection; any other gets the registered tables).
    explicit TDBFFormatter(const TDrvConnection& connection);

protected:
    std::unique_ptr<TParser> CreateParser(std::string_view text) const override;
};

// The connection-string keys of the provider and the quoting of values put into such strings.
class TDBFConnectionStringBuilder {
public:
    struct TKey {
        std::string Name;                 // option name the value is stored under
        std::vector<std::string> Aliases; // spaced spellings ("DBF Format")
        int Id = 0;
        dac::TDAOption::TKind Kind = dac::TDAOption::okString;
        rtl::Variant Default;
        std::string EnumPrefix; // "df", "dp", "cm", "ik", "ic" for enumerations
    };
    TDBFConnectionStringBuilder() = delete;

    // The keys of the ODBC builder ("ConnectionTimeout", "UseUnicode", "ColumnWiseBinding"), then the
    // provider's own, "Database" first.
    static const std::vector<TKey>& RegisterKeys();
    // The value as it must stand in a connection string to read back unchanged (quoted when it holds
    // ";", "=", a quote or outer blanks), so that a folder name cannot add or change another key.
    static std::string QuoteValue(std::string_view value);
    // pattern with its one "%s" replaced by the quoted folder; raises Exception when pattern holds
    // no "%s" or more than one.
    static std::string FormatWithFolder(std::string_view pattern, std::string_view folder);
};

class TDBFProvider : public TDAProvider {
public:
    std::string GetProviderName() const override { return "DBF"; }
    // A TDBFConnection (for both roads).
    std::unique_ptr<TDrvConnection> CreateConnection() override;
    // The connection options, built once per provider and kept. Each is bound to the exact class it is
    // applied to: "ColumnWiseBinding" belongs to the plain ODBC connection and never reaches a
    // TDBFConnection; every other one does.
    std::vector<dac::TDAOption> BuildConnectionOptions() const override;
    // Statement options ("CommandTimeout") and data-set options ("CommandTimeout", "ExtendedFieldsInfo",
    // "FetchAll"). They are bound to the command and record set of the ODBC road, so none reaches the
    // direct command or record set.
    std::vector<dac::TDAOption> BuildSQLOptions() const;
    std::vector<dac::TDAOption> BuildDataSetOptions() const;
    std::vector<dac::TConnectionStringKey> GetConnectionStringKeys() const override;

    // Feature queries of the provider framework, answered as the framework expects of this provider.
    bool AcceptsServerName() const { return false; }  // the query before AcceptsDatabaseName
    bool AcceptsDatabaseName() const { return true; } // Database reaches the connection as property 24
    bool AcceptsPort() const { return false; }
    bool AcceptsLoginPrompt() const { return false; } // the query after AcceptsPort
    bool SupportsPooling() const { return false; }

    // A TDBFFormatter for the connection's road.
    std::unique_ptr<TDASqlFormatter> CreateSqlFormatter(const TDrvConnection& connection) const override;

    // The services: a TCustomDBFDataSetService (its updater reads the identity of an inserted row from
    // the record set's connection), a TDBFConnectDialogService, and the one TDBFConverterManager.
    std::unique_ptr<TDADataSetService> CreateDataSetService(TDrvRecordSet* recordSet) const override;
    std::unique_ptr<TConnectDialogService> CreateConnectDialogService() const override;
    const TConverterManager* GetConverterManager() const override;

private:
    mutable std::vector<dac::TDAOption> FConnectionOptions; // built on first request
};

// Registers the provider under "DBF" and builds the formatter's macro tables; idempotent. Returns the
// registered provider.
std::shared_ptr<TDBFProvider> RegisterDBFProvider();
// Unregisters it and frees the macro tables.
void UnregisterDBFProvider();
