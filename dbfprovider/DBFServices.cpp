/*
 * Implements the parts both roads share and the command classes of the road without Direct.
 * RegisterDBFTypes records the type names once, and DBFConverterManager calls it before it builds
 * its single manager, so code that reaches the manager first still finds the names registered.
 * TDBFCommand uses TDBFSQLInfo and TDBFMapRules, whose manager shifts ODBC type codes into the DBF
 * range. Record sets and loaders build their commands as TDBFCommand.
 */
#include "dbfprovider/DBFServices.h"

#include "dbf/DBFConsts.h"
#include "dbf/DBFParser.h"
#include "dbfprovider/DBFConnection.h"
#include "platform/rtl/SysUtils.h"

#include <mutex>

void RegisterDBFTypes()
{
    static std::once_flag once;
    // call_once runs the registration a single time, even when several threads call it together.
    std::call_once(once, [] {
        struct TType {
            int Code;
            const char* Name;
            bool Length, Scale;
        };
        static const TType types[] = {
            {dbfChar, "Char", true, false},           {dbfVarChar, "VarChar", true, false},
            {dbfMemo, "Memo", false, false},          {552, "Autoincrement", false, false},
            {dbfLogical, "Logical", false, false},    {dbfInteger, "Integer", false, false},
            {dbfFloat, "Float", false, false},        {dbfDouble, "Double", false, false},
            {551, "Currency", false, false},          {dbfNumeric, "Numeric", true, true},
            {dbfDate, "Date", false, false},          {dbfTime, "Time", false, false},
            {dbfVarBinary, "VarBinary", true, false}, {dbfBlob, "Blob", false, false},
        };
        // Every type is registered under family 2500 with its code, name and length and scale
        // flags.
        for (const TType& t : types) dac::RegisterDataTypeName(2500, t.Code, t.Name, t.Length, t.Scale);
    });
}

// ---------------------------------------------------------------------------------------------
// TDBFSQLInfo

const TDBFSQLInfo& TDBFSQLInfo::Instance()
{
    static const TDBFSQLInfo info;
    return info;
}

bool TDBFSQLInfo::QuotesNeeded(std::string_view name) const
{
    // The base rule is checked first; the dot test and the keyword scan only add more cases that
    // need quotes.
    if (TODBCSQLInfo::QuotesNeeded(name)) return true;
    if (name.find('.') != std::string_view::npos) return true;
    // Linear scan: a name that SameText finds equal to any statement keyword is quoted.
    for (const auto& word : DBFStatementKeywords())
        if (rtl::SameText(word.Name, name)) return true;
    return false;
}

void TDBFSQLInfo::SplitObjectName(std::string_view name, dac::TSQLObjName& parts) const
{
    TODBCSQLInfo::SplitObjectName(name, parts);
    // What stands before the table name is the catalog (a folder): DBF names have no schema.
    parts.Catalog = parts.Schema;
    parts.Schema.clear();
}

// ---------------------------------------------------------------------------------------------
// Converter manager, map rules, services

std::uint16_t TDBFConverterManager::MapODBCType(int sqlType) const
{
    // Adds 500 to the ODBC family's code: a base result of 20 becomes 520.
    return static_cast<std::uint16_t>(TODBCConverterManager::MapODBCType(sqlType) + 500);
}

const TDBFConverterManager& DBFConverterManager()
{
    // The lambda runs only on the first call and registers the type names before the manager is
    // constructed.
    static const TDBFConverterManager& manager = []() -> const TDBFConverterManager& {
        RegisterDBFTypes();
        static const TDBFConverterManager m;
        return m;
    }();
    return manager;
}

bool TCustomDBFDataSetUpdater::ReadIdentity(rtl::Variant& value)
{
    // The value is cleared first, so without a record set or connection the caller gets an empty
    // Variant.
    value = rtl::Variant();
    // GetProp's result is ignored; the method returns true in every case.
    if (RecordSet && RecordSet->GetConnection()) RecordSet->GetConnection()->GetProp(dac::prLastInsertId, value);
    return true;
}

void TCustomDBFDataSetService::CreateDataSetUpdater()
{
    Updater = std::make_unique<TCustomDBFDataSetUpdater>(RecordSet);
}

bool TDBFConnectDialogService::GetFlag(int number) const
{
    // Flag 1 is forced on and flags 3, 4, 5 and 7 are forced off; every other number gets the base
    // class answer.
    switch (number) {
    case 1: return true;
    case 3:
    case 4:
    case 5:
    case 7: return false;
    default: return TConnectDialogService::GetFlag(number);
    }
}

// ---------------------------------------------------------------------------------------------
// The road without Direct

void TDBFCommand::Prepare()
{
    const auto* connection = dynamic_cast<const TDBFConnection*>(GetConnection());
    // A direct connection skips ODBC preparation; a null or non-DBF connection still goes through
    // it.
    if (connection && connection->Direct) return;
    TODBCCommand::Prepare();
}

std::unique_ptr<TDrvCommand> TDBFRecordSet::CreateCommand() { return std::make_unique<TDBFCommand>(); }


std::unique_ptr<TDrvCommand> TDBFLoader::CreateCommand()
{
    auto command = std::make_unique<TDBFCommand>();
    // Unlike TDBFRecordSet::CreateCommand, the loader attaches its own connection to the new
    // command.
    command->SetConnection(GetConnection());
    return command;
}
