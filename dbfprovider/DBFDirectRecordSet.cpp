/*
 * Implements the direct DBF connection's record set, transaction, metadata and loader on top of
 * the folder catalogue that DBFDatabaseOf returns for a TDBFConnection. The record set and the
 * loader both create TDBFDirectCommand objects. The record set keeps the DBF connection for
 * itself, while its virtual base reads through the SQLite connection that DBFSQLiteConnectionOf
 * gives. The transaction walks every catalogued table of each DBF connection: it begins a table
 * transaction on each at the start, prepares all of them before committing any, and rolls each
 * back on failure or request. Each metadata query first passes DBFConnection's checks, then
 * compares restrictions with names after the connection's identifier case is applied.
 */
#include "dbfprovider/DBFDirectRecordSet.h"

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFDatabase.h"
#include "dbfprovider/DBFDirectCommand.h"
#include "dbfprovider/DBFEngine.h"

#include "platform/dac/DAError.h"
#include "platform/rtl/SysUtils.h"

namespace {

// The data of an opened catalogue item; nullptr when the item is not opened.
TDBFData* DataOf(const TDBFTable& item)
{
    // An item that is not opened, or has no virtual table, has no data; dynamic_cast also gives
    // null when the table's data is not a TDBFData.
    if (!item.Opened || !item.VirtualTable) return nullptr;
    return dynamic_cast<TDBFData*>(item.VirtualTable->Data.get());
}

std::string ApplyIdentifierCase(const std::string& name, TDBFIdentifierCase identifierCase)
{
    // icLower and icUpper change the case; any other value keeps the name as stored, so "Orders"
    // stays "Orders" unless a case is set (icUpper gives "ORDERS").
    switch (identifierCase) {
    case icLower: return rtl::LowerCase(name);
    case icUpper: return rtl::UpperCase(name);
    default: return name;
    }
}

// A restriction passes when it is empty or equals the name without regard to ASCII case.
bool Passes(const std::string& restriction, const std::string& name)
{
    // An empty restriction lets every name pass, and "orders" passes "ORDERS".
    return restriction.empty() || rtl::SameText(restriction, name);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TDBFDirectRecordSet

TDBFDirectRecordSet::TDBFDirectRecordSet()
{
    TSQLiteRecordSet::SetProp(sqlvirtual::prDetectFieldTypes, rtl::Variant(true));
}

void TDBFDirectRecordSet::SetConnection(TDrvConnection* connection)
{
    // Connection becomes null when the connection given is not a TDBFConnection; the base is still
    // handed whatever DBFSQLiteConnectionOf returns for it.
    Connection = dynamic_cast<TDBFConnection*>(connection);
    TDrvVirtualRecordSet::SetConnection(DBFSQLiteConnectionOf(connection));
}

std::unique_ptr<TDrvCommand> TDBFDirectRecordSet::CreateCommand()
{
    auto command = std::make_unique<TDBFDirectCommand>();
    // The command gets the DBF connection when one is kept, otherwise the connection the base
    // holds.
    command->SetConnection(Connection ? static_cast<TDrvConnection*>(Connection) : GetConnection());
    return command;
}

void TDBFDirectRecordSet::Reopen()
{
    // Only cmShared and cmUnsafe reread the files; under other modes the base reopen runs alone.
    if (Connection &&
        (Connection->Options().ConnectMode == cmShared || Connection->Options().ConnectMode == cmUnsafe)) {
        auto* c = dynamic_cast<TDrvVirtualConnection*>(GetConnection());
        if (TSQLiteVirtualTables* tables = c ? c->GetVirtualTables() : nullptr) {
            for (auto& t : *tables) {
                auto* data = dynamic_cast<TDBFData*>(t->Data.get());
                // Registered tables whose data is not a TDBFData, or that have no table object,
                // are skipped.
                if (!data || !data->Table) continue;
                data->Table->Close();
                data->Table->Open();
                data->Table->OpenFile(true, false);
            }
        }
    }
    // The base reopen runs after the files are reopened, so its fetch reads them as they are now.
    TDrvVirtualRecordSet::Reopen();
}

bool TDBFDirectRecordSet::SetProp(int prop, const rtl::Variant& value)
{
    // The timeout is reported as accepted but is not stored; GetProp always reads it back as 0.
    if (prop == dbfprovider::prCommandTimeout) return true;
    return TSQLiteRecordSet::SetProp(prop, value);
}

bool TDBFDirectRecordSet::GetProp(int prop, rtl::Variant& value) const
{
    if (prop == dbfprovider::prCommandTimeout) {
        value = rtl::Variant(0);
        return true;
    }
    return TSQLiteRecordSet::GetProp(prop, value);
}

// ---------------------------------------------------------------------------------------------------------
// TDBFDirectTransaction

void TDBFDirectTransaction::StartTransaction()
{
    // The base becomes active first; if any table then fails, SetActive(false) below undoes that.
    TDrvTransaction::StartTransaction();
    // Holds the tables whose transaction has already begun, so that a failure ends only those.
    std::vector<TDBFData*> begun;
    try {
        for (int i = 0; i < ConnectionsCount(); ++i) {
            auto* c = dynamic_cast<TDBFConnection*>(GetConnection(i));
            TDBFDatabase* catalogue = c ? DBFDatabaseOf(c) : nullptr;
            if (!catalogue) continue;
            for (int k = 0; k < catalogue->Tables.Count(); ++k) {
                TDBFTable& item = catalogue->Tables.Items(k);
                // EnsureTableOpen may raise; that failure reaches the catch block with the tables
                // begun so far.
                catalogue->EnsureTableOpen(item);
                if (TDBFData* data = DataOf(item)) {
                    data->BeginTableTransaction();
                    begun.push_back(data);
                }
            }
        }
    } catch (...) {
        // Nothing was changed yet: ending the transactions just started loses nothing.
        for (TDBFData* data : begun) {
            // A failed rollback is swallowed, so the error that stopped the start is the one
            // rethrown.
            try {
                data->RollbackTableTransaction();
            } catch (...) {
            }
        }
        SetActive(false);
        throw;
    }
}

void TDBFDirectTransaction::EndTables(TWalk walk)
{
    // Every table is ended even when one fails, so none keeps its session open; the first error is raised.
    // The first phase stops at the first failure.
    std::exception_ptr first;
    for (int i = 0; i < ConnectionsCount(); ++i) {
        auto* c = dynamic_cast<TDBFConnection*>(GetConnection(i));
        TDBFDatabase* catalogue = c ? DBFDatabaseOf(c) : nullptr;
        if (!catalogue) continue;
        for (int k = 0; k < catalogue->Tables.Count(); ++k) {
            TDBFData* data = DataOf(catalogue->Tables.Items(k));
            if (!data) continue;
            // A Prepare walk has no try block around it: its first failure leaves the loop at
            // once, and tables after it are not prepared.
            if (walk == TWalk::Prepare) {
                data->PrepareTableCommit();
                continue;
            }
            try {
                if (walk == TWalk::Commit)
                    data->CommitTableTransaction();
                else
                    data->RollbackTableTransaction();
            } catch (...) {
                // Only the first failure is kept; later ones are dropped once every table has been
                // tried.
                if (!first) first = std::current_exception();
            }
        }
    }
    if (first) std::rethrow_exception(first);
}

void TDBFDirectTransaction::Commit()
{
    CheckActive();
    // Phase one prepares every table; no table is committed unless all of them prepared.
    try {
        EndTables(TWalk::Prepare);
    } catch (...) {
        // A table whose changes could not be made durable commits none: every table is rolled back.
        try {
            // A failure of the rollback walk is swallowed, so the preparation error is the one
            // raised.
            EndTables(TWalk::Rollback);
        } catch (...) {
        }
        TDrvTransaction::Rollback();
        throw;
    }
    try {
        EndTables(TWalk::Commit);
    } catch (...) {
        // Once preparation has passed, the base transaction ends as committed even when a table's
        // commit fails; the first such error is then raised.
        TDrvTransaction::Commit();
        throw;
    }
    TDrvTransaction::Commit();
}

void TDBFDirectTransaction::Rollback()
{
    CheckActive();
    try {
        // The base transaction is rolled back whether or not a table fails, and the table error is
        // raised afterwards.
        EndTables(TWalk::Rollback);
    } catch (...) {
        TDrvTransaction::Rollback();
        throw;
    }
    TDrvTransaction::Rollback();
}

// ---------------------------------------------------------------------------------------------------------
// TDBFMetaData

void TDBFMetaData::ListKinds(std::vector<std::string>& kinds) const
{
    kinds = {"MetaDataKinds", "Restrictions", "Tables",      "Columns",
             "Indexes",       "IndexColumns", "Constraints", "ConstraintColumns"};
}

void TDBFMetaData::ListRestrictions(const std::string& kind, std::vector<std::string>& restrictions)
{
    // The kind is lower-cased, so "Tables" and "TABLES" give the same list; an unknown kind gives
    // an empty list.
    const std::string k = rtl::LowerCase(kind);
    if (k == "restrictions")
        restrictions = {"METADATA_NAME"};
    else if (k == "tables")
        restrictions = {"TABLE_NAME"};
    else if (k == "columns")
        restrictions = {"TABLE_NAME", "COLUMN_NAME"};
    else if (k == "indexes" || k == "indexcolumns")
        restrictions = {"TABLE_NAME", "INDEX_NAME"};
    else if (k == "constraints")
        restrictions = {"TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"};
    else if (k == "constraintcolumns")
        restrictions = {"TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"};
    else
        restrictions.clear();
}

std::unique_ptr<TDrvRecordSet> TDBFMetaData::CreateRecordSet()
{
    // The record set shares this metadata object's connection and transaction.
    auto rs = std::make_unique<TDBFDirectRecordSet>();
    rs->SetConnection(GetConnection());
    rs->SetTransaction(GetTransaction());
    return rs;
}

TDBFConnection& TDBFMetaData::DBFConnection() const
{
    // Checked in order: a connection of the wrong kind or none, then connected state, then a
    // catalogue to walk.
    auto* c = dynamic_cast<TDBFConnection*>(GetConnection());
    if (!c) throw EDAError("Connection is not defined");
    // After a disconnect the catalogue's tables are gone: nothing is walked then.
    c->CheckConnected();
    if (!DBFDatabaseOf(c)) throw EDAError("Connection is not active");
    return *c;
}

void TDBFMetaData::GetTables(const TRestrictions& r, TMetaDataResult& result)
{
    TDBFConnection& c = DBFConnection();
    TDBFDatabase& catalogue = *DBFDatabaseOf(&c);
    // An empty value lets every table pass (see Passes).
    const std::string tableName = Restriction(r, "TABLE_NAME");
    TablesLayout(result);
    for (int k = 0; k < catalogue.Tables.Count(); ++k) {
        const TDBFTable& item = catalogue.Tables.Items(k);
        // Names are compared and reported after the identifier case is applied; SameText ignores
        // ASCII case anyway.
        const std::string name = ApplyIdentifierCase(item.TableName, c.Options().IdentifierCase);
        if (!Passes(tableName, name)) continue;
        result.Append();
        result.SetValue("TABLE_CATALOG", rtl::Variant(item.Schema));
        result.SetValue("TABLE_NAME", rtl::Variant(name));
        result.SetValue("TABLE_TYPE", rtl::Variant(std::string("TABLE")));
    }
}

void TDBFMetaData::GetColumns(const TRestrictions& r, TMetaDataResult& result)
{
    TDBFConnection& c = DBFConnection();
    TDBFDatabase& catalogue = *DBFDatabaseOf(&c);
    const std::string tableName = Restriction(r, "TABLE_NAME");
    const std::string columnName = Restriction(r, "COLUMN_NAME");
    ColumnsLayout(result);
    for (int k = 0; k < catalogue.Tables.Count(); ++k) {
        TDBFTable& item = catalogue.Tables.Items(k);
        const std::string name = ApplyIdentifierCase(item.TableName, c.Options().IdentifierCase);
        if (!Passes(tableName, name)) continue;
        // Columns need the table's fields, so the table is opened here unlike in GetTables.
        catalogue.EnsureTableOpen(item);
        TVirtualData* data = item.VirtualTable ? item.VirtualTable->Data.get() : nullptr;
        if (!data) continue;
        // A table that was inactive and became active only through PrepareFields is closed again
        // at the end, leaving it as it was found.
        const bool wasActive = data->IsActive();
        if (!wasActive) data->PrepareFields(&catalogue.VirtualConnection.TypeNameRegistry);
        // The position counts hidden fields as well, because it is raised before the hidden test:
        // for fields A, hidden B and C, the rows give 1 and 3.
        int position = 0;
        for (const TVirtualFieldDesc& f : data->FieldDescs) {
            ++position;
            if (f.Hidden) continue;
            const std::string column = ApplyIdentifierCase(f.Name, c.Options().IdentifierCase);
            if (!Passes(columnName, column)) continue;
            result.Append();
            result.SetValue("TABLE_CATALOG", rtl::Variant(item.Schema));
            result.SetValue("TABLE_NAME", rtl::Variant(name));
            result.SetValue("COLUMN_NAME", rtl::Variant(column));
            result.SetValue("POSITION", rtl::Variant(position));
            result.SetValue("DATA_TYPE",
                            rtl::Variant(ApplyIdentifierCase(data->GetFieldTypeName(f), c.Options().IdentifierCase)));
            // A field with a scale reports its length as precision (10,2 gives precision 10 and
            // scale 2); otherwise a non-zero length is DATA_LENGTH, and a zero length reports
            // neither.
            if (f.Scale != 0) {
                result.SetValue("DATA_PRECISION", rtl::Variant(int(f.Length)));
                result.SetValue("DATA_SCALE", rtl::Variant(int(f.Scale)));
            } else if (f.Length != 0) {
                result.SetValue("DATA_LENGTH", rtl::Variant(int(f.Length)));
            }
            // A required field is reported as NULLABLE 0, any other field as 1.
            result.SetValue("NULLABLE", rtl::Variant(f.Required ? 0 : 1));
            if (!f.Default.IsEmptyOrNull()) result.SetValue("DEFAULT_VALUE", f.Default);
        }
        if (!wasActive && data->IsActive()) data->Close();
    }
}

// Procedures do not exist for DBF tables; both kinds raise.
void TDBFMetaData::GetProcedures(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }

void TDBFMetaData::GetProcedureParameters(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }

void TDBFMetaData::ForEachTag(const TRestrictions& r, TMetaDataResult& result,
                              const std::function<void(TDBFDBase&, int)>& row)
{
    TDBFConnection& c = DBFConnection();
    TDBFDatabase& catalogue = *DBFDatabaseOf(&c);
    const std::string tableName = Restriction(r, "TABLE_NAME");
    const std::string indexName = Restriction(r, "INDEX_NAME");
    for (int k = 0; k < catalogue.Tables.Count(); ++k) {
        TDBFTable& item = catalogue.Tables.Items(k);
        const std::string name = ApplyIdentifierCase(item.TableName, c.Options().IdentifierCase);
        if (!Passes(tableName, name)) continue;
        catalogue.EnsureTableOpen(item);
        TDBFData* data = DataOf(item);
        if (!data) continue;
        // The table object is prepared before it is dereferenced.
        if (!data->IsPrepared()) data->Prepare();
        TDBFDBase& table = *data->Table;
        // Read-only is enough to list tags; a table opened here is closed again.
        const bool wasOpen = table.IsOpen();
        if (!wasOpen) table.OpenFile(true, false);
        // The destructor closes the table on every exit from the iteration, including the continue
        // below and any exception thrown by row.
        struct TCloseAgain {
            TDBFDBase& Table;
            bool Close;
            ~TCloseAgain()
            {
                if (Close) Table.Close();
            }
        } closeAgain{table, !wasOpen};
        TDBFIndexFile* index = table.GetIndexFile();
        // A table without a production index file contributes no rows.
        if (!index) continue;
        for (int tag = 0; tag < index->GetTagCount(); ++tag)
            if (Passes(indexName, index->GetTagName(tag))) {
                result.Append();
                result.SetValue("TABLE_CATALOG", rtl::Variant(item.Schema));
                result.SetValue("TABLE_NAME", rtl::Variant(name));
                result.SetValue("INDEX_CATALOG", rtl::Variant(item.Schema));
                result.SetValue("INDEX_NAME", rtl::Variant(index->GetTagName(tag)));
                // row completes the row just appended with the columns of its own kind.
                row(table, tag);
            }
    }
}

void TDBFMetaData::GetIndexes(const TRestrictions& r, TMetaDataResult& result)
{
    IndexesLayout(result);
    // The extra columns are added to the layout before any row is appended.
    result.AddField("KEY_EXPRESSION", dac::dtString, 255);
    result.AddField("DESCENDING", dac::dtInt32);
    result.AddField("FOR_EXPRESSION", dac::dtString, 255);
    ForEachTag(r, result, [&](TDBFDBase& table, int tag) {
        TDBFIndexFile& index = *table.GetIndexFile();
        // UNIQUE and DESCENDING are reported as 1 or 0.
        result.SetValue("UNIQUE", rtl::Variant(index.IsUnique(tag) ? 1 : 0));
        result.SetValue("KEY_EXPRESSION", rtl::Variant(index.GetKeyExpression(tag)));
        result.SetValue("DESCENDING", rtl::Variant(index.IsDescending(tag) ? 1 : 0));
        // The condition is trimmed first, so one made only of blanks leaves FOR_EXPRESSION null.
        const std::string condition = rtl::Trim(index.GetForExpression(tag));
        if (!condition.empty()) result.SetValue("FOR_EXPRESSION", rtl::Variant(condition));
    });
}

void TDBFMetaData::GetIndexColumns(const TRestrictions& r, TMetaDataResult& result)
{
    IndexColumnsLayout(result);
    // The identifier case is read once, before the walk; ForEachTag checks the connection again
    // itself.
    const TDBFIdentifierCase identifierCase = DBFConnection().Options().IdentifierCase;
    ForEachTag(r, result, [&](TDBFDBase& table, int tag) {
        TDBFIndexFile& index = *table.GetIndexFile();
        // The key's field when the key is a single field; an expression names no column.
        const std::string field = index.GetTagFieldName(tag);
        if (!field.empty()) {
            result.SetValue("COLUMN_NAME", rtl::Variant(ApplyIdentifierCase(field, identifierCase)));
            // A negative result means the table has no such field, and then COLUMN_POSITION stays
            // unset.
            const int position = table.FindField(field);
            if (position >= 0) result.SetValue("COLUMN_POSITION", rtl::Variant(position));
        }
        result.SetValue("SORT_ORDER", rtl::Variant(std::string(index.IsDescending(tag) ? "DESC" : "ASC")));
    });
}

void TDBFMetaData::GetConstraints(const TRestrictions& r, TMetaDataResult& result)
{
    // The restriction is tested before the connection is; with it set, the result has the layout
    // but never any rows.
    if (Restriction(r, "TABLE_NAME").empty()) RaiseRestrictionNotSet("TABLE_NAME");
    DBFConnection();
    ConstraintsLayout(result);
}

// ---------------------------------------------------------------------------------------------------------
// TDBFDirectLoader

void TDBFDirectLoader::SetConnection(TDrvConnection* connection)
{
    // The base is set first; Connection is null when the connection given is not a TDBFConnection.
    TDrvSimpleLoader::SetConnection(connection);
    Connection = dynamic_cast<TDBFConnection*>(connection);
}

std::unique_ptr<TDrvCommand> TDBFDirectLoader::CreateCommand()
{
    // Unlike the record set's command, this one always takes the base's connection, and it raises
    // when there is none.
    if (!GetConnection()) throw EDAError("Connection is not defined");
    auto command = std::make_unique<TDBFDirectCommand>();
    command->SetConnection(GetConnection());
    return command;
}
