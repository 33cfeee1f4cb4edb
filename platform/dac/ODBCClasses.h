// The ODBC provider classes of the data-access library over the unixODBC driver manager: connection,
// command with bound parameters, record set, transaction, loader and metadata, the SQL info, the
// converter manager with its mapping of ODBC SQL types, and the data-set service.
//
//   TODBCConnection c;
//   c.Connect("DRIVER={SQLite3};Database=/tmp/a.db");   // the driver's errors raise EODBCError
//   TODBCCommand cmd;
//   cmd.SetConnection(&c);
//   cmd.SetSQL("insert into t values (:id, :name)");
//   cmd.FindParam("id")->SetValue(1);
//   cmd.Execute();                                      // prepares on first use
//
// A record set reads texts and binaries of any length whole (piecewise SQLGetData); SQL NULL reads as
// Null. Handles are the driver manager's; a command borrows its connection, which must outlive it.
#pragma once

#include "platform/dac/ConverterManager.h"
#include "platform/dac/DAServices.h"
#include "platform/dac/DrvClasses.h"
#include "platform/dac/DrvLoader.h"
#include "platform/dac/DrvMetaData.h"
#include "platform/dac/SQLInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace dac {
// ODBC SQL data types (the values of the ODBC API).
namespace odbc {
constexpr int SQL_CHAR = 1, SQL_NUMERIC = 2, SQL_DECIMAL = 3, SQL_INTEGER = 4, SQL_SMALLINT = 5, SQL_FLOAT = 6,
              SQL_REAL = 7, SQL_DOUBLE = 8, SQL_VARCHAR = 12, SQL_TYPE_DATE = 91, SQL_TYPE_TIME = 92,
              SQL_TYPE_TIMESTAMP = 93, SQL_LONGVARCHAR = -1, SQL_VARBINARY = -3, SQL_LONGVARBINARY = -4, SQL_BIT = -7;
} // namespace odbc
// Property of a connection: the row id of the last insert.
constexpr int prLastInsertId = 35;
} // namespace dac

// An error reported by the driver manager or a driver: the diagnostic texts ("[SQLSTATE] message",
// one per record, joined by newlines) and the SQLSTATE of the first record; the error code is the
// native error of the first record.
class TODBCCommand;

class EODBCError : public EDAError {
public:
    EODBCError(const std::string& message, std::string sqlState, int nativeError)
        : EDAError(message, nativeError), FSQLState(std::move(sqlState))
    {
    }
    const std::string& SQLState() const { return FSQLState; }

private:
    std::string FSQLState;
};

class TODBCConnection : public TDrvConnection {
public:
    TODBCConnection() = default;
    // Disconnects.
    ~TODBCConnection() override;

    std::unique_ptr<TDrvCommand> CreateCommand() override;
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    std::unique_ptr<TDrvTransaction> CreateTransaction() override;
    // A TODBCMetaData on this connection.
    virtual std::unique_ptr<TDrvMetaData> CreateMetaData();

    // Connects with SQLDriverConnect (no prompt). An empty connectString takes BuildODBCConnectString.
    // Errors raise EODBCError with the driver manager's or the driver's texts.
    void Connect(const std::string& connectString) override;
    void Disconnect() override;
    // The connect string of an empty Connect; the base answers the Database as it is.
    virtual std::string BuildODBCConnectString() const { return GetDatabase(); }
    // The driver's DBMS version and the driver's own version.
    std::string GetServerVersion() const override;
    std::string GetClientVersion() const override;

    // Turns the driver's auto-commit on or off (transactions turn it off while active).
    void SetAutoCommit(bool value);
    // Ends the driver's transaction (SQLEndTran) and turns auto-commit back on.
    void EndTransaction(bool commit);

    // The connection handle (SQLHDBC), nullptr while disconnected.
    void* Handle() const { return FDbc; }

private:
    friend class TODBCCommand;
    void* FEnv = nullptr;
    void* FDbc = nullptr;
    // The prepared commands: disconnecting frees their statements (the driver would free them anyway).
    std::set<TODBCCommand*> FCommands;
};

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

// The one converter manager of the ODBC family.
const TODBCConverterManager& ODBCConverterManager();

// Hands out the ODBC family's converter manager.
class TODBCMapRules : public TDrvMapRules {
public:
    const TConverterManager& GetConverterManager() const override { return ODBCConverterManager(); }
};

// One statement on a TODBCConnection. Parameters are bound by the type of their values: integers as
// BIGINT, floats and currency as DOUBLE, Booleans as BIT, texts as VARCHAR (LONGVARCHAR beyond 8000
// bytes), byte arrays and blobs as (LONG)VARBINARY, dates as TIMESTAMP, decimals as their text, Empty
// and Null as NULL.
class TODBCCommand : public TDrvCommand {
public:
    ~TODBCCommand() override;
    void Prepare() override;
    void Unprepare() override;
    void Execute() override;
    bool IsQuery() const override;
    std::int64_t GetRowsAffected() const override { return FRowsAffected; }
    void Close() override;
    // The map rules of the command's provider family (GetMapRulesClass): a TODBCMapRules. A provider
    // over ODBC that has its own type codes answers its own; its converter manager must be a
    // TODBCConverterManager, which types the fields of the command's rows.
    virtual std::unique_ptr<TDrvMapRules> CreateMapRules() const { return std::make_unique<TODBCMapRules>(); }

    // The statement handle (SQLHSTMT), nullptr while unprepared.
    void* Handle() const { return FStmt; }
    // Raises EODBCError with the statement's diagnostics.
    [[noreturn]] void RaiseError(const char* operation) const;

private:
    friend class TODBCConnection;
    TODBCConnection& Connection() const;
    // Frees the statement and forgets it at its connection; the command is then unprepared.
    void FreeStatement();
    void* FStmt = nullptr;
    TODBCConnection* FStmtConnection = nullptr;
    std::int64_t FRowsAffected = -1;
    // The bound values, alive until the next execution.
    std::vector<std::vector<char>> FBuffers;
    std::vector<long> FIndicators;
};

// The rows of a TODBCCommand, one SQLFetch at a time; texts and binaries of any length are read whole.
class TODBCRecordSet : public TDrvRecordSet {
protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
    void InitFieldDescriptions() override;
    bool FetchRow(std::vector<rtl::Variant>& row) override;

private:
    std::vector<short> FSQLTypes;
};

// Turns auto-commit off on its connections while active; Commit and Rollback end the driver's
// transaction and turn it back on.
class TODBCTransaction : public TDrvTransaction {
public:
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
};

class TODBCLoader : public TDrvSimpleLoader {
protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
};

// The metadata of an ODBC connection, answered by the driver's catalog functions: Tables (SQLTables),
// Columns (SQLColumns), Indexes and IndexColumns (SQLStatistics), Constraints and ConstraintColumns
// (the primary key by SQLPrimaryKeys, foreign keys by SQLForeignKeys). Restrictions (TABLE_CATALOG,
// TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, COLUMN_NAME, INDEX_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE) are
// names, not patterns: "_" and "%" reach the driver escaped, and a row is kept only where its name equals
// the restriction without regard to ASCII case. Borrows its connection, which must be connected.
class TODBCMetaData : public TDrvMetaData {
public:
    using TDrvMetaData::TDrvMetaData;
    void ListKinds(std::vector<std::string>& kinds) const override;

protected:
    // One row per table or view: the driver's catalog, schema, name and type.
    void GetTables(const TRestrictions& r, TMetaDataResult& result) override;
    // The columns in the driver's order: POSITION from 1, DATA_TYPE the driver's type name, DATA_LENGTH
    // for character and binary types, DATA_PRECISION and DATA_SCALE for NUMERIC and DECIMAL, NULLABLE 1
    // unless the driver says the column takes no NULL, DEFAULT_VALUE the driver's text.
    void GetColumns(const TRestrictions& r, TMetaDataResult& result) override;
    // One row per index of each table; IndexColumns one per indexed column, COLUMN_POSITION its place in
    // the index from 1, SORT_ORDER "ASC" or "DESC" (empty when the driver does not say).
    void GetIndexes(const TRestrictions& r, TMetaDataResult& result) override;
    void GetIndexColumns(const TRestrictions& r, TMetaDataResult& result) override;
    // The primary key ("PRIMARY KEY", named by the driver or "pk_<table>") and the foreign keys ("FOREIGN
    // KEY", named by the driver or "fk_<table>_<n>", n counting them from 0) of each table; the columns in
    // key order, COLUMN_POSITION from 1.
    void GetConstraints(const TRestrictions& r, TMetaDataResult& result) override;
    void GetConstraintColumns(const TRestrictions& r, TMetaDataResult& result) override;

private:
    struct TTableName {
        std::string Catalog, Schema, Name, Type; // "" where the driver answers NULL
    };
    struct TIndexColumn {
        std::string Index, Column, Order; // Order: the driver's "A", "D" or ""
        int Position = 0;                 // in the index, from 1
        bool Unique = false;
    };
    struct TKeyColumn {
        std::string Constraint, Type, Column;
        int Position = 0; // in the key, from 1
    };
    TODBCConnection& Connection() const;
    // Appends a row holding the table's catalog, schema and name, and the index's when one is named.
    static void AppendRow(TMetaDataResult& result, const TTableName& table, const std::string& index = {});
    // The tables (and views) that pass the table restrictions, in the driver's order.
    std::vector<TTableName> Tables(const TRestrictions& r);
    // Every indexed column of the tables that pass the restrictions, its index passing INDEX_NAME.
    void ForEachIndexColumn(const TRestrictions& r,
                            const std::function<void(const TTableName&, const TIndexColumn&)>& row);
    // The columns of a table's primary key, then of its foreign keys, each key in key order.
    std::vector<TKeyColumn> KeyColumns(TTableName& table);
};

// The data-set service of the ODBC provider family and its updater.
class TCustomODBCDataSetUpdater : public TDADataSetUpdater {
public:
    using TDADataSetUpdater::TDADataSetUpdater;
};

class TCustomODBCDataSetService : public TDADataSetService {
public:
    using TDADataSetService::TDADataSetService;
    void CreateDataSetUpdater() override { Updater = std::make_unique<TCustomODBCDataSetUpdater>(RecordSet); }
};
