// The ODBC provider classes of the data-access library, as far as this build has them: the SQL info,
// the converter manager with its mapping of ODBC SQL types, the connect-dialog and data-set services,
// and command, record set, transaction and loader classes that a provider derives from. This build
// links no ODBC driver manager: the classes that would talk to a driver refuse with EDAError
// ("ODBC is not available in this build") when asked to prepare, run, fetch or start a transaction.
#pragma once

#include "platform/dac/ConverterManager.h"
#include "platform/dac/DrvClasses.h"
#include "platform/dac/DrvLoader.h"
#include "platform/dac/SQLInfo.h"

#include <cstdint>
#include <memory>

namespace dac {
// ODBC SQL data types (the values of the ODBC API).
namespace odbc {
constexpr int SQL_CHAR = 1, SQL_NUMERIC = 2, SQL_DECIMAL = 3, SQL_INTEGER = 4, SQL_SMALLINT = 5, SQL_FLOAT = 6,
              SQL_REAL = 7, SQL_DOUBLE = 8, SQL_VARCHAR = 12, SQL_TYPE_DATE = 91, SQL_TYPE_TIME = 92,
              SQL_TYPE_TIMESTAMP = 93, SQL_LONGVARCHAR = -1, SQL_VARBINARY = -3, SQL_LONGVARBINARY = -4,
              SQL_BIT = -7;
}  // namespace odbc
// Property of a connection: the row id of the last insert.
constexpr int prLastInsertId = 35;
// Raises the refusal of every ODBC operation in this build.
[[noreturn]] void RaiseNoODBC();
}  // namespace dac

// The SQL dialect of ODBC data sources: double-quoted identifiers.
class TODBCSQLInfo : public TSQLInfo {};

// The converter manager of the ODBC provider family: type codes from 2000.
class TODBCConverterManager : public TConverterManager {
public:
    explicit TODBCConverterManager(int typeCodeBase = 2000) : TConverterManager(typeCodeBase) {}
    // The family's type code of an ODBC SQL type (2001 CHAR ... 2023 LONGVARBINARY); 0 for a type it
    // does not map.
    virtual std::uint16_t MapODBCType(int sqlType) const;
};

class TODBCCommand : public TDrvCommand {
public:
    void Prepare() override;
    void Execute() override;
};

class TODBCRecordSet : public TDrvRecordSet {
protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
    void InitFieldDescriptions() override;
    bool FetchRow(std::vector<rtl::Variant>& row) override;
};

class TODBCTransaction : public TDrvTransaction {
public:
    void StartTransaction() override;
};

class TODBCLoader : public TDrvSimpleLoader {
protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
};

// The connect dialog's seven switches, asked by number (1 to 7); the base answers False for the
// first and True for the others.
class TConnectDialogService {
public:
    virtual ~TConnectDialogService() = default;
    virtual bool GetFlag(int number) const { return number != 1; }
};

// Writes the changes of a data set back through its record set (borrowed).
class TCustomODBCDataSetUpdater {
public:
    explicit TCustomODBCDataSetUpdater(TDrvRecordSet* recordSet) : RecordSet(recordSet) {}
    virtual ~TCustomODBCDataSetUpdater() = default;
    // The identity value of the row just inserted; false when there is none.
    virtual bool ReadIdentity(rtl::Variant& value) { return false; }
    TDrvRecordSet* RecordSet;
};

// The data-set service of a record set (borrowed): owns the updater it creates.
class TCustomODBCDataSetService {
public:
    explicit TCustomODBCDataSetService(TDrvRecordSet* recordSet) : RecordSet(recordSet) {}
    virtual ~TCustomODBCDataSetService() = default;
    virtual void CreateDataSetUpdater() { Updater = std::make_unique<TCustomODBCDataSetUpdater>(RecordSet); }
    TDrvRecordSet* RecordSet;
    std::unique_ptr<TCustomODBCDataSetUpdater> Updater;
};
