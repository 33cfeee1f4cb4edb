// What both roads of the "DBF" provider share: the DBF type names, the SQL info that quotes DBF names,
// the converter manager and map rules of the DBF type codes, the data-set and connect-dialog services;
// and the classes of the road without Direct, which runs over an ODBC driver for DBF files: command,
// record set, transaction and loader (the platform's ODBC classes over unixODBC; a driver must be
// registered under the dBase driver's name).
#pragma once

#include "platform/dac/ODBCClasses.h"

#include <cstdint>
#include <memory>
#include <string_view>

// Registers the DBF type names (2501 "Char" ... 2523 "Blob") with the platform's type-name list, with
// whether a length and a scale are declared. Idempotent.
void RegisterDBFTypes();

// Names of DBF tables and fields: case kept; quoted when the platform's rule asks for it, when the
// name is a word of the DBF statements or holds "."; a qualified name has a catalog, never a schema.
class TDBFSQLInfo : public TODBCSQLInfo {
public:
    int IdentifierCase() const override { return dac::icMixed; }
    bool QuotesNeeded(std::string_view name) const override;
    void SplitObjectName(std::string_view name, dac::TSQLObjName& parts) const override;
    static const TDBFSQLInfo& Instance();
};

// DBF type codes: 2500 and up; an ODBC SQL type maps to the ODBC family's code plus 500.
class TDBFConverterManager : public TODBCConverterManager {
public:
    TDBFConverterManager() : TODBCConverterManager(2500) {}
    std::uint16_t MapODBCType(int sqlType) const override;
};

// The one converter manager of the DBF provider, created on first use after the type names are registered.
const TDBFConverterManager& DBFConverterManager();

class TDBFMapRules : public TDrvMapRules {
public:
    const TConverterManager& GetConverterManager() const override { return DBFConverterManager(); }
};

// Reads the identity of an inserted row from the record set's connection (property 35).
class TCustomDBFDataSetUpdater : public TCustomODBCDataSetUpdater {
public:
    using TCustomODBCDataSetUpdater::TCustomODBCDataSetUpdater;
    bool ReadIdentity(rtl::Variant& value) override;
};

class TCustomDBFDataSetService : public TCustomODBCDataSetService {
public:
    using TCustomODBCDataSetService::TCustomODBCDataSetService;
    void CreateDataSetUpdater() override;
};

// The connect dialog of the provider: switch 1 on; 3, 4, 5 and 7 off; 2 and 6 as the platform has them.
class TDBFConnectDialogService : public TConnectDialogService {
public:
    bool GetFlag(int number) const override;
};

// The command of the road without Direct; on a direct connection preparing does nothing. Its map
// rules give the rows it reads DBF type codes (2500 and up).
class TDBFCommand : public TODBCCommand {
public:
    const TSQLInfo& GetSQLInfo() const { return TDBFSQLInfo::Instance(); }
    std::unique_ptr<TDrvMapRules> CreateMapRules() const override { return std::make_unique<TDBFMapRules>(); }
    void Prepare() override;
};

// Reads through a TDBFCommand.
class TDBFRecordSet : public TODBCRecordSet {
protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
};

class TDBFLoader : public TODBCLoader {
protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
};

class TDBFTransaction : public TODBCTransaction {};
