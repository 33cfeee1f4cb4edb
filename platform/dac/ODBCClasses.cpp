#include "platform/dac/ODBCClasses.h"

#include "platform/dac/DAError.h"

void dac::RaiseNoODBC() { throw EDAError("ODBC is not available in this build"); }

std::uint16_t TODBCConverterManager::MapODBCType(int sqlType) const
{
    using namespace dac::odbc;
    switch (sqlType) {
    case SQL_CHAR: return 2001;
    case SQL_VARCHAR: return 2003;
    case SQL_LONGVARCHAR: return 2005;
    case SQL_INTEGER:
    case SQL_SMALLINT: return 2009;
    case SQL_REAL:
    case SQL_FLOAT: return 2012;
    case SQL_DOUBLE: return 2013;
    case SQL_NUMERIC:
    case SQL_DECIMAL: return 2015;
    case SQL_TYPE_DATE: return 2017;
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP: return 2018;
    case SQL_BIT: return 2020;
    case SQL_VARBINARY: return 2022;
    case SQL_LONGVARBINARY: return 2023;
    default: return 0;
    }
}

void TODBCCommand::Prepare() { dac::RaiseNoODBC(); }
void TODBCCommand::Execute() { dac::RaiseNoODBC(); }

std::unique_ptr<TDrvCommand> TODBCRecordSet::CreateCommand() { return std::make_unique<TODBCCommand>(); }
void TODBCRecordSet::InitFieldDescriptions() { dac::RaiseNoODBC(); }
bool TODBCRecordSet::FetchRow(std::vector<rtl::Variant>&) { dac::RaiseNoODBC(); }

void TODBCTransaction::StartTransaction() { dac::RaiseNoODBC(); }

std::unique_ptr<TDrvCommand> TODBCLoader::CreateCommand()
{
    auto command = std::make_unique<TODBCCommand>();
    command->SetConnection(GetConnection());
    return command;
}
