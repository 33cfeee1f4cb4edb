// The record set, transaction and metadata of a direct DBF connection.
//
// TDBFDirectRecordSet reads a query's rows from the in-memory SQLite database of the folder; its command is
// a TDBFDirectCommand, so the tables a query names are opened on first use. Reopening under the shared and
// unsafe connect modes rereads the table files, so rows other programs wrote meanwhile are seen.
//
// TDBFDirectTransaction brackets changes to the table files in the table objects' write sessions: from a
// table's first change to the end of the transaction its writer lock is held and the old bytes of what
// changes are kept in its journal file (outside a transaction, each statement that writes a table is a
// session of its own). Why a rollback reaches every change made since the start, whatever the connect mode:
// - the session lives in the table object (TDBFDBase), and closing a table object keeps it (under the
//   shared mode an idle table is closed after every scan, and a reopen closes every table);
// - a table object lives as long as its table's registration on the in-memory connection, which ends only
//   when the connection closes (the components roll back an active transaction before that) or when a DBF
//   statement rewrites the table;
// - commit and rollback walk every opened table of the catalogue, so tables are found again by name, not
//   through pointers kept since the start.
//
// TDBFDirectLoader loads rows through the direct command, so they take the direct road's statements.
//
// TDBFMetaData answers Tables, Columns, Indexes, IndexColumns and Constraints from the folder catalogue and
// the table files; restriction values are compared with the catalogue's names, never spliced into SQL.
#pragma once

#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DrvLoader.h"
#include "platform/dac/DrvMetaData.h"
#include "sqlvirtual/VirtualQuery.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDBFConnection;
class TDBFDBase;
class TDBFTable;

class TDBFDirectRecordSet : public TDrvVirtualRecordSet {
public:
    // Result columns without a usable declared type take the type of their first non-null value.
    TDBFDirectRecordSet();

    // A TDBFConnection is kept as Connection; the base reads through its virtual connection.
    void SetConnection(TDrvConnection* connection) override;
    // Under cmShared and cmUnsafe every registered table object is closed, opened again and its file
    // reopened read-only first, so the next fetch sees the files as they are now.
    void Reopen() override;

    // CommandTimeout (89) is accepted and ignored (statements run in process) and reads 0.
    bool SetProp(int prop, const rtl::Variant& value);
    bool GetProp(int prop, rtl::Variant& value) const;

    TDBFConnection* Connection = nullptr; // not owned

protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
};

class TDBFDirectTransaction : public TDrvTransaction {
public:
    // Opens every catalogued table of each DBF connection and starts its table transaction (the session
    // begins with the table's first change). When a table fails to open, the transactions already started
    // are ended and the error is raised; the transaction stays inactive.
    void StartTransaction() override;
    void Commit() override;
    // Puts every table changed since the start back as it was, byte for byte.
    void Rollback() override;

private:
    enum class TWalk { Prepare, Commit, Rollback };
    void EndTables(TWalk walk);
};

class TDBFMetaData : public TDrvMetaData {
public:
    using TDrvMetaData::TDrvMetaData;

    // "MetaDataKinds", "Restrictions", "Tables", "Columns", "Indexes", "IndexColumns", "Constraints",
    // "ConstraintColumns".
    void ListKinds(std::vector<std::string>& kinds) const override;
    // The restriction names of a kind (compared without regard to ASCII case); none for other kinds.
    static void ListRestrictions(const std::string& kind, std::vector<std::string>& restrictions);

protected:
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    // One row per catalogued table; no table file is opened.
    void GetTables(const TRestrictions& r, TMetaDataResult& result) override;
    // The visible fields of each table that passes TABLE_NAME (tables are opened as needed).
    void GetColumns(const TRestrictions& r, TMetaDataResult& result) override;
    // "Unsupported metadata kind".
    void GetProcedures(const TRestrictions& r, TMetaDataResult& result) override;
    void GetProcedureParameters(const TRestrictions& r, TMetaDataResult& result) override;
    // One row per tag of the production index of each table that passes TABLE_NAME, the tag's name passing
    // INDEX_NAME (tables are opened as needed, read-only). Indexes adds to the platform's layout the key
    // expression (KEY_EXPRESSION), DESCENDING (1 or 0) and the FOR condition (FOR_EXPRESSION, null when
    // none). IndexColumns gives the key's field when the key is a single field (COLUMN_NAME, and
    // COLUMN_POSITION counted from 0), else none, and SORT_ORDER "ASC" or "DESC".
    void GetIndexes(const TRestrictions& r, TMetaDataResult& result) override;
    void GetIndexColumns(const TRestrictions& r, TMetaDataResult& result) override;
    // Raises "TABLE_NAME restriction must be set" without that restriction; otherwise no rows.
    void GetConstraints(const TRestrictions& r, TMetaDataResult& result) override;

private:
    // The DBF connection, which must be connected (else "Connection is not active").
    TDBFConnection& DBFConnection() const;
    // For every tag that passes the restrictions, appends a row to result holding the table and index
    // names and catalogues, then calls row with the table object (its file open) and the tag number.
    void ForEachTag(const TRestrictions& r, TMetaDataResult& result, const std::function<void(TDBFDBase&, int)>& row);
};

class TDBFDirectLoader : public TDrvSimpleLoader {
public:
    // Keeps a TDBFConnection as Connection after the inherited behaviour.
    void SetConnection(TDrvConnection* connection) override;

    TDBFConnection* Connection = nullptr; // not owned

protected:
    // A TDBFDirectCommand on the connection.
    std::unique_ptr<TDrvCommand> CreateCommand() override;
};
