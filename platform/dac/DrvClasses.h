// Driver-level base classes of the data-access library. A provider subclasses them; the components
// (TDAConnection, TDAQuery, TDASQL, TDATransaction) talk to a provider only through them.
//
// Companion classes are chosen by virtual factory methods named Create... (the provider framework's
// class-returning operations Get...Class): a provider replaces one companion by overriding one factory.
// No factory is called from a base constructor.
//
// Ownership: a connection owns nothing of its commands, record sets and transactions; they borrow the
// connection, which must outlive them. A record set owns its command. None of these classes is
// thread-safe; each object is used by one thread at a time.
#pragma once

#include "platform/dac/ConverterManager.h"
#include "platform/dac/DAConsts.h"
#include "platform/dac/DAError.h"
#include "platform/dac/MemData.h"
#include "platform/rtl/Variant.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TDrvCommand;
class TDrvRecordSet;
class TDrvTransaction;

// Numbered properties common to every provider (providers add their own ids).
namespace dac {
// Byte equality of two runs of n bytes, a word at a time (the last word may overlap the one before).
inline bool SameBytes(const char* a, const char* b, std::size_t n)
{
    auto load64 = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto load32 = [](const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i)) return false;
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

constexpr int prUseTransactions = 5; // connection: statements run inside transactions
constexpr int prDatabase = 24;       // connection: the database (file, folder or alias)
constexpr int prUseUnicode = 90;     // connection: texts are Unicode
} // namespace dac

// One parameter of a command: a name (empty for a positional "?"), a data type and a value.
class TParamDesc {
public:
    TParamDesc() = default;
    virtual ~TParamDesc() = default;

    const std::string& GetName() const { return FName; }
    void SetName(std::string name) { FName = std::move(name); }
    std::uint16_t GetDataType() const { return FDataType; }
    void SetDataType(std::uint16_t dataType) { FDataType = dataType; }
    std::uint16_t GetSubDataType() const { return FSubDataType; }
    void SetSubDataType(std::uint16_t subDataType) { FSubDataType = subDataType; }
    dac::TParamDirection GetParamType() const { return FParamType; }
    void SetParamType(dac::TParamDirection direction) { FParamType = direction; }

    // The value of the first row; a parameter without an array has this one row only.
    const rtl::Variant& GetValue() const { return FValues.front(); }
    virtual void SetValue(const rtl::Variant& value) { FValues.front() = value; }
    // SetValue of a text, kept in the storage of the text the parameter holds (no allocation a row when
    // a statement is run row after row).
    void SetText(std::string_view text) { FValues.front().AssignText(text); }
    // True for a value that is Empty or Null: the parameter is sent as SQL NULL.
    bool IsNull() const { return GetItemNull(0); }
    void SetNull() { SetValue(rtl::Variant::Null()); }

    // Array parameters: one value per row of a batch. Growing the array adds Empty values; the first
    // row stays the single value above.
    int GetArraySize() const { return static_cast<int>(FValues.size()); }
    void SetArraySize(int size);
    // The value for a row. A parameter with a single value gives it for every row; a row beyond the
    // array of a parameter with several raises.
    const rtl::Variant& GetItemValue(int row) const;
    // Sets the value for a row, growing the array to reach it.
    void SetItemValue(int row, const rtl::Variant& value);
    bool GetItemNull(int row) const;
    void SetItemNull(int row) { SetItemValue(row, rtl::Variant::Null()); }

private:
    std::string FName;
    std::uint16_t FDataType = dac::dtUnknown;
    std::uint16_t FSubDataType = 0;
    dac::TParamDirection FParamType = dac::TParamDirection::pdInput;
    std::vector<rtl::Variant> FValues = std::vector<rtl::Variant>(1);
};

// The parameters of a command, owned. Names compare without regard to ASCII case.
class TParamDescs {
public:
    TParamDesc& Add(std::unique_ptr<TParamDesc> param);
    // The first parameter of that name, or nullptr.
    TParamDesc* FindParam(std::string_view name) const;
    int Count() const { return static_cast<int>(FItems.size()); }
    // The array size of the first parameter (the rows a batch can bind); 0 without parameters.
    int ArraySize() const { return FItems.empty() ? 0 : FItems.front()->GetArraySize(); }
    TParamDesc& operator[](int index) const { return *FItems.at(static_cast<size_t>(index)); }
    void Clear()
    {
        FItems.clear();
        FNext = 0;
        ++FVersion;
    }
    // Changes with every Add and Clear: a parameter a caller found in the list (by name: a parameter keeps
    // the name it joined the list with) is still there while the version it saw stays.
    std::uint64_t Version() const { return FVersion; }

private:
    std::vector<std::unique_ptr<TParamDesc>> FItems;
    std::uint64_t FVersion = 0;
    // Where FindParam looks first: the place after the parameter it found last (a caller that sets a
    // statement's parameters by name, row after row, mostly names them in their order).
    mutable std::size_t FNext = 0;
};

// Description of one result column.
struct TFieldDesc {
    std::string Name;       // as the statement names it (alias, else column)
    std::string ActualName; // the column of the table it comes from, when known
    std::string TableName;  // the table it comes from, when known
    int FieldNo = 0;        // 1-based position in the result
    int ActualFieldNo = -1; // 0-based column of the statement it is read from; -1 for other fields
    dac::TFieldType DataType = dac::dtUnknown;
    std::uint16_t SubDataType = 0;
    int Length = 0;        // characters for texts, bytes for binaries, precision for decimals
    int Scale = 0;         // digits after the point for decimals
    bool Fixed = false;    // fixed-length text (CHAR)
    bool Required = false; // NOT NULL
    bool IsKey = false;    // part of its table's primary key
    bool IsAutoIncrement = false;
    std::uint16_t DBType = 0; // the provider's own type code
    int DBLength = 0;
    int DBScale = 0;
    // Set by a data type mapping rule: the value is fetched as this type and converted to DataType
    // (dtUnknown: read as DataType).
    dac::TFieldType FetchType = dac::dtUnknown;
};

// A connection to one database. Base behaviour: holds the login fields and the connected state; the
// provider does the real attach in Connect and detach in Disconnect (calling the base last / first).
class TDrvConnection {
public:
    TDrvConnection() = default;
    TDrvConnection(const TDrvConnection&) = delete;
    TDrvConnection& operator=(const TDrvConnection&) = delete;
    virtual ~TDrvConnection();

    // Factories of the companion classes.
    virtual std::unique_ptr<TDrvCommand> CreateCommand() = 0;
    virtual std::unique_ptr<TDrvRecordSet> CreateRecordSet() = 0;
    virtual std::unique_ptr<TDrvTransaction> CreateTransaction() = 0;

    void SetServer(std::string value) { FServer = std::move(value); }
    const std::string& GetServer() const { return FServer; }
    void SetDatabase(std::string value) { FDatabase = std::move(value); }
    const std::string& GetDatabase() const { return FDatabase; }
    void SetUsername(std::string value) { FUsername = std::move(value); }
    const std::string& GetUsername() const { return FUsername; }
    // The password is held only to connect; it never appears in a message. A replaced password and the
    // one held at destruction are wiped.
    void SetPassword(std::string value);
    const std::string& GetPassword() const { return FPassword; }
    void SetPort(int value) { FPort = value; }
    int GetPort() const { return FPort; }

    // Opens the connection. connectString is provider-specific and may be empty.
    virtual void Connect(const std::string& connectString);
    // Closes the connection; does nothing when it is not connected.
    virtual void Disconnect();
    bool GetConnected() const { return FConnected; }
    // Whether the open connection still works.
    virtual bool IsValid() const { return FConnected; }
    virtual std::string GetServerVersion() const { return {}; }
    virtual std::string GetClientVersion() const { return {}; }

    // Numbered properties; both answer whether the id was handled.
    virtual bool SetProp(int prop, const rtl::Variant& value);
    virtual bool GetProp(int prop, rtl::Variant& value) const;

    // Runs one statement that returns no rows through a fresh command of this connection, inside
    // the given transaction (or none, for providers that need none).
    void ExecSQL(const std::string& text, TDrvTransaction* transaction = nullptr);

    // Raises EDAError "Connection is not active" unless connected.
    void CheckConnected() const;

    // The transaction the connection runs statements in when none is named; created on first use
    // (never from the constructor) through CreateTransaction, with this connection added to it.
    TDrvTransaction& GetInternalTransaction();
    // Whether the connection opened its database handle itself (False after sharing another's handle):
    // only then does Disconnect close it.
    bool GetNativeConnection() const { return FNativeConnection; }
    void SetNativeConnection(bool value) { FNativeConnection = value; }
    // Checks the connection with a trivial statement; the base does nothing.
    virtual void Ping() {}
    // Copies the settings of another connection of the same provider (not its open handle).
    virtual void AssignFrom(TDrvConnection* source);
    // Uses the open handle of another connection; the base does nothing.
    virtual void ShareConnectionFrom(TDrvConnection* source) {}
    // False: the database cannot change while connected (the component disconnects first).
    virtual bool CanChangeDatabaseLive() const { return true; }

    // The error hook: called with every error before it is raised. Clearing fail cancels the error;
    // the provider then raises the silent abort EAbort("Operation aborted") instead.
    std::function<void(const EDAError& error, bool& fail)> OnError;
    virtual void DoError(const EDAError& error, bool& fail);
    // The object errors are reported for (a component; not owned).
    const void* ErrorComponent = nullptr;

    // Data type mapping rules for the record sets of this connection (a record set's own rules come first).
    TDataTypeMap& GetDataTypeMap() { return FDataTypeMap; }
    const TDataTypeMap& GetDataTypeMap() const { return FDataTypeMap; }

protected:
    void SetConnected(bool value) { FConnected = value; }

private:
    std::string FServer, FDatabase, FUsername, FPassword;
    int FPort = 0;
    bool FConnected = false;
    bool FNativeConnection = true;
    bool FUseTransactions = true; // property 5; loaders run their rows in transactions only when set
    std::unique_ptr<TDrvTransaction> FInternalTransaction;
    TDataTypeMap FDataTypeMap;
};

// A transaction over one or more connections of one provider. Base behaviour: the connection list, the
// active flag and the checks; the provider does the real work in the virtual operations, calling the base.
class TDrvTransaction {
public:
    TDrvTransaction() = default;
    TDrvTransaction(const TDrvTransaction&) = delete;
    TDrvTransaction& operator=(const TDrvTransaction&) = delete;
    virtual ~TDrvTransaction() = default;

    void AddConnection(TDrvConnection* connection);
    void RemoveConnection(TDrvConnection* connection);
    int ConnectionsCount() const { return static_cast<int>(FConnections.size()); }
    TDrvConnection* GetConnection(int index) const { return FConnections.at(static_cast<size_t>(index)); }
    // Changes with every AddConnection and RemoveConnection: what a provider worked out from the connections
    // holds while the version it saw stays.
    std::uint64_t ConnectionsVersion() const { return FConnectionsVersion; }

    dac::TDrvIsolationLevel GetIsolationLevel() const { return FIsolationLevel; }
    void SetIsolationLevel(dac::TDrvIsolationLevel level) { FIsolationLevel = level; }
    bool GetReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value) { FReadOnly = value; }
    bool GetActive() const { return FActive; }
    // Set when this object began the transaction itself (then it also ends it).
    bool GetStartedHere() const { return FStartedHere; }
    // Takes over another transaction's active state; the transaction then was not started here.
    void AssignState(const TDrvTransaction& other)
    {
        FActive = other.FActive;
        FStartedHere = false;
    }
    // Brings the active flag up to date with the database where the provider can tell, and returns it.
    virtual bool CheckInTransaction(bool flag) { return FActive; }

    // Base: checks the connections ("There are no connections in the transaction", "One of the
    // connections in the transaction is not active") and marks the transaction active.
    virtual void StartTransaction();
    // Base: checks the transaction is active and marks it inactive.
    virtual void Commit();
    virtual void Rollback();
    virtual void Savepoint(const std::string& name);
    virtual void ReleaseSavepoint(const std::string& name);
    virtual void RollbackToSavepoint(const std::string& name);

    // Raises EDAError "Can't perform operation on inactive transaction" unless active.
    void CheckActive() const;

protected:
    void SetActive(bool value) { FActive = value; }
    void SetStartedHere(bool value) { FStartedHere = value; }

private:
    std::vector<TDrvConnection*> FConnections;
    std::uint64_t FConnectionsVersion = 0;
    bool FStartedHere = false;
    dac::TDrvIsolationLevel FIsolationLevel = dac::TDrvIsolationLevel::ilReadCommitted;
    bool FReadOnly = false;
    bool FActive = false;
};

// One statement. Base behaviour: SQL text and parameters (":name" references are parsed out of the text
// by ParseSQL and replaced with the provider's positional markers), connection and transaction, cursor state.
class TDrvCommand {
public:
    TDrvCommand() = default;
    TDrvCommand(const TDrvCommand&) = delete;
    TDrvCommand& operator=(const TDrvCommand&) = delete;
    virtual ~TDrvCommand() = default;

    virtual void SetConnection(TDrvConnection* connection) { FConnection = connection; }
    TDrvConnection* GetConnection() const { return FConnection; }
    virtual void SetTransaction(TDrvTransaction* transaction) { FTransaction = transaction; }
    TDrvTransaction* GetTransaction() const { return FTransaction; }

    // Stores the text and rebuilds the parameters from it; values of parameters whose names stay keep
    // their values. Unprepares a prepared statement first.
    virtual void SetSQL(const std::string& sql);
    const std::string& GetSQL() const { return FSQL; }
    // The text sent to the server: the SQL with parameter references replaced.
    const std::string& GetFinalSQL() const { return FFinalSQL; }

    TParamDescs& GetParams() { return FParams; }
    const TParamDescs& GetParams() const { return FParams; }
    // The parameter bound at each positional marker of the final text, in order.
    const std::vector<TParamDesc*>& GetParamRefs() const { return FParamRefs; }
    TParamDesc* FindParam(std::string_view name) const { return FParams.FindParam(name); }

    virtual std::unique_ptr<TParamDesc> CreateParamDesc() { return std::make_unique<TParamDesc>(); }

    virtual void Prepare();
    virtual void Unprepare();
    virtual bool IsPrepared() const { return FPrepared; }
    // Runs the statement. A statement that returns rows leaves its cursor open (state csFetching).
    virtual void Execute() = 0;
    // Whether the prepared statement returns rows.
    virtual bool IsQuery() const { return false; }
    // Rows changed by the last execution, when the provider knows; else -1.
    virtual std::int64_t GetRowsAffected() const { return -1; }
    // Closes an open cursor; the statement stays prepared.
    virtual void Close();

    dac::TCursorState GetCursorState() const { return FCursorState; }
    virtual void SetCursorState(dac::TCursorState state) { FCursorState = state; }

    virtual bool SetProp(int prop, const rtl::Variant& value) { return false; }
    virtual bool GetProp(int prop, rtl::Variant& value) const { return false; }

protected:
    // One ":name" (or "?") reference found in a statement text.
    struct TParamRef {
        size_t Offset;    // byte offset of ":" (or "?") in the text
        size_t Length;    // bytes of the reference, ":" included
        std::string Name; // empty for "?"
    };
    // The parameter references of the text outside strings, quoted identifiers and comments.
    static std::vector<TParamRef> ScanParamRefs(std::string_view sql);
    // Which references become parameters; the base takes them all. A provider whose dialect gives ":name"
    // another meaning in some places (procedural bodies) narrows the list.
    virtual std::vector<TParamRef> SelectParamRefs(std::string_view sql, std::vector<TParamRef> refs) const
    {
        return refs;
    }
    // The marker that replaces each reference in the final text ("?" in the base).
    virtual std::string ParamMarker(size_t position, const TParamRef& ref) const { return "?"; }
    // Builds the parameter list and the final text from sql.
    virtual void ParseSQL(const std::string& sql);

    void SetPrepared(bool value) { FPrepared = value; }
    // For providers that build the final text and the parameter references themselves in ParseSQL.
    void SetFinalSQL(std::string text) { FFinalSQL = std::move(text); }
    std::vector<TParamDesc*>& ParamRefsList() { return FParamRefs; }

private:
    TDrvConnection* FConnection = nullptr;
    TDrvTransaction* FTransaction = nullptr;
    std::string FSQL, FFinalSQL;
    TParamDescs FParams;
    std::vector<TParamDesc*> FParamRefs;
    bool FPrepared = false;
    dac::TCursorState FCursorState = dac::TCursorState::csInactive;
};

// The rows of one statement, read forward one at a time. Base behaviour: owns the command (made by
// CreateCommand), keeps the field descriptions and the values of the current row.
class TDrvRecordSet {
public:
    TDrvRecordSet() = default;
    TDrvRecordSet(const TDrvRecordSet&) = delete;
    TDrvRecordSet& operator=(const TDrvRecordSet&) = delete;
    virtual ~TDrvRecordSet() = default;

    virtual void SetConnection(TDrvConnection* connection);
    TDrvConnection* GetConnection() const { return FConnection; }
    virtual void SetTransaction(TDrvTransaction* transaction);
    TDrvTransaction* GetTransaction() const { return FTransaction; }

    // The record set's command, created on first use.
    TDrvCommand& GetCommand();
    virtual void SetSQL(const std::string& sql);

    // Prepares the command and describes the result fields.
    virtual void Prepare();
    virtual void Unprepare();
    bool IsPrepared() const { return FCommand && FCommand->IsPrepared(); }
    // Executes the command and positions before the first row; raises EDAError "SQL statement doesn't
    // return rows" for a statement without a result.
    virtual void Open();
    virtual void Close();
    bool GetActive() const { return FActive; }
    // Reads the next row; False at the end (the row values are then cleared). A provider that keeps its
    // rows in its own record data replaces it together with GetFieldAsVariant.
    virtual bool Fetch();

    const std::vector<TFieldDesc>& GetFields() const { return FFields; }
    // Index of the field of that name (ASCII case-insensitive), or -1. The field after the one found last
    // is tried first, inline: a caller reading its fields by name in the same order row after row, written
    // as the fields have them, finds each one at once.
    int FindField(std::string_view name) const
    {
        const std::size_t i = FFindHint, n = FFields.size();
        if (i < n) {
            const std::string& hinted = FFields[i].Name;
            if (hinted.size() == name.size() && dac::SameBytes(hinted.data(), name.data(), name.size())) {
                FFindHint = i + 1 < n ? i + 1 : 0;
                return static_cast<int>(i);
            }
        }
        return FindFieldScan(name);
    }
    // Value of a field of the current row (0-based index).
    virtual void GetFieldAsVariant(int index, rtl::Variant& value) const;
    // Typed reads of a field of the current row, converting as the variant does; False for NULL, leaving
    // value as it was. A record set that keeps its rows in in-memory record data (SetRecordData) is read
    // straight from the cells of the current record where the field's type allows; everything else goes
    // through GetFieldAsVariant. These run for every value a caller reads: they are inline and not virtual.
    bool GetFieldIsNull(int index) const;
    bool GetFieldAsString(int index, std::string& value) const;
    bool GetFieldAsInteger(int index, std::int32_t& value) const;
    bool GetFieldAsFloat(int index, double& value) const;
    bool GetFieldAsDateTime(int index, TDateTime& value) const;
    // The text of a text field of the current row as stored, valid until the cursor moves; False for NULL
    // and for fields that keep no text (then GetFieldAsString converts), and for record sets without
    // record data.
    bool GetFieldTextView(int index, std::string_view& value) const;

    // Data type mapping rules of this record set; they come before those of the connection.
    TDataTypeMap& GetDataTypeMap() { return FDataTypeMap; }
    const TDataTypeMap& GetDataTypeMap() const { return FDataTypeMap; }

protected:
    // Factory of the command; the base asks the connection.
    virtual std::unique_ptr<TDrvCommand> CreateCommand();
    // Fills FFields from the prepared command.
    virtual void InitFieldDescriptions() = 0;
    // Reads the next row of the open cursor into row (one value per field); False at the end.
    virtual bool FetchRow(std::vector<rtl::Variant>& row) = 0;
    virtual void InternalClose();
    // The in-memory record data holding the rows (nullptr: the rows are the variants of FRow). Its current
    // record is the current row; its layout has one field per field description while a record is current.
    void SetRecordData(const dac::TMemoryData* data) { FRecordData = data; }

    std::vector<TFieldDesc> FFields;
    std::vector<rtl::Variant> FRow;

private:
    int FindFieldScan(std::string_view name) const;
    // The typed reads through the field's variant.
    bool VariantIsNull(int index) const;
    bool VariantAsString(int index, std::string& value) const;
    bool VariantAsInteger(int index, std::int32_t& value) const;
    bool VariantAsFloat(int index, double& value) const;
    bool VariantAsDateTime(int index, TDateTime& value) const;
    // The record data, when index names a field of it.
    const dac::TMemoryData* CellsOf(int index) const
    {
        return FRecordData && static_cast<std::size_t>(index) < FFields.size() ? FRecordData : nullptr;
    }

    const dac::TMemoryData* FRecordData = nullptr;
    TDrvConnection* FConnection = nullptr;
    TDrvTransaction* FTransaction = nullptr;
    std::unique_ptr<TDrvCommand> FCommand;
    bool FActive = false;
    mutable size_t FFindHint = 0; // where FindField starts looking: after the field found last, wrapping
    TDataTypeMap FDataTypeMap;
};

inline bool TDrvRecordSet::GetFieldIsNull(int index) const
{
    if (const dac::TMemoryData* cells = CellsOf(index)) return cells->IsNull(index);
    return VariantIsNull(index);
}

inline bool TDrvRecordSet::GetFieldTextView(int index, std::string_view& value) const
{
    const dac::TMemoryData* cells = CellsOf(index);
    return cells && cells->ReadText(index, value) == dac::TCellRead::Value;
}

inline bool TDrvRecordSet::GetFieldAsString(int index, std::string& value) const
{
    if (const dac::TMemoryData* cells = CellsOf(index)) {
        std::string_view text;
        switch (cells->ReadText(index, text)) {
        case dac::TCellRead::Value: value.assign(text); return true;
        case dac::TCellRead::Null: return false;
        case dac::TCellRead::Other: break;
        }
    }
    return VariantAsString(index, value);
}

inline bool TDrvRecordSet::GetFieldAsInteger(int index, std::int32_t& value) const
{
    if (const dac::TMemoryData* cells = CellsOf(index)) switch (cells->ReadInteger(index, value)) {
        case dac::TCellRead::Value: return true;
        case dac::TCellRead::Null: return false;
        case dac::TCellRead::Other: break;
        }
    return VariantAsInteger(index, value);
}

inline bool TDrvRecordSet::GetFieldAsFloat(int index, double& value) const
{
    if (const dac::TMemoryData* cells = CellsOf(index)) switch (cells->ReadFloat(index, value)) {
        case dac::TCellRead::Value: return true;
        case dac::TCellRead::Null: return false;
        case dac::TCellRead::Other: break;
        }
    return VariantAsFloat(index, value);
}

inline bool TDrvRecordSet::GetFieldAsDateTime(int index, TDateTime& value) const
{
    if (const dac::TMemoryData* cells = CellsOf(index)) switch (cells->ReadDateTime(index, value)) {
        case dac::TCellRead::Value: return true;
        case dac::TCellRead::Null: return false;
        case dac::TCellRead::Other: break;
        }
    return VariantAsDateTime(index, value);
}
