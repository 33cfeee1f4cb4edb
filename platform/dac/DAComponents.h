// The components of the data-access library: TDAConnection (chooses a provider by name and opens a driver
// connection), TDATransaction, TDAQuery (a statement whose rows are read forward) and TDASQL (a statement
// without rows). They hold settings and delegate the work to the driver-level classes of the provider.
//
// Borrowing: queries, statements and transactions point at their connection (and queries and statements at
// their transaction); the pointed-at object may be destroyed first, in which case it detaches them. Disconnect
// closes every query and statement of the connection and rolls back its active transactions first.
// Not thread-safe.
#pragma once

#include "platform/dac/DAConnectionString.h"
#include "platform/dac/DAError.h"
#include "platform/dac/DAProviders.h"
#include "platform/dac/DASqlFormatter.h"
#include "platform/dac/DrvClasses.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TDATransaction;
class TDADataSetBase;

// Lines of SQL text. Text() joins the lines with CR LF.
class TDAStrings {
public:
    void Clear();
    void Add(const std::string& line);
    std::string Text() const;
    // Replaces the lines with text split at line breaks (CR LF or LF).
    void SetText(const std::string& text);
    int Count() const { return static_cast<int>(FLines.size()); }
    const std::string& operator[](int index) const { return FLines.at(static_cast<size_t>(index)); }

private:
    friend class TDADataSetBase;
    void Changed();
    std::vector<std::string> FLines;
    TDADataSetBase* FOwner = nullptr;
};

// Provider-specific settings as "Name=Value" pairs, names compared without regard to ASCII case.
class TDAOptionList {
public:
    void SetValue(const std::string& name, const std::string& value);
    // The value of name, or of "<prefix>.<name>" when prefix is given; nullptr when absent.
    const std::string* FindValue(const std::string& name, const std::string& prefix = {}) const;
    void Clear() { FItems.clear(); }
    int Count() const { return static_cast<int>(FItems.size()); }

private:
    std::vector<dac::TConnectionStringPair> FItems;
};

class TDAConnection {
public:
    TDAConnection();
    TDAConnection(const TDAConnection&) = delete;
    TDAConnection& operator=(const TDAConnection&) = delete;
    ~TDAConnection();

    void SetProviderName(const std::string& name) { FProviderName = name; }
    const std::string& GetProviderName() const { return FProviderName; }

    // Sets the provider, login fields and provider options from a connection string (keys "Provider Name",
    // "Data Source"/"Server", "Database", "User ID", "Password", "Port", "Login Prompt" and the provider's
    // own keys, which go to the specific options as "<Provider>.<Option>"). Raises EDAError for an unknown key.
    void SetConnectionString(const std::string& text);
    // The connection string of the current settings, values quoted, without the password.
    std::string GetConnectionString() const;

    void SetServer(const std::string& v) { FServer = v; }
    const std::string& GetServer() const { return FServer; }
    void SetDatabase(const std::string& v) { FDatabase = v; }
    const std::string& GetDatabase() const { return FDatabase; }
    void SetUsername(const std::string& v) { FUsername = v; }
    const std::string& GetUsername() const { return FUsername; }
    // A replaced password and the one held at destruction are wiped.
    void SetPassword(const std::string& v);
    void SetPort(int v) { FPort = v; }
    int GetPort() const { return FPort; }
    void SetLoginPrompt(bool v) { FLoginPrompt = v; }
    bool GetLoginPrompt() const { return FLoginPrompt; }
    TDAOptionList& SpecificOptions() { return FSpecificOptions; }
    // Data type mapping rules for every query of the connection; they apply from the next Connect.
    TDataTypeMap& DataTypeMap() { return FDataTypeMap; }

    // Opens the driver connection of the provider, applying every provider option (given or default).
    void Connect();
    // Closes queries and statements, rolls back active transactions, then closes the driver connection.
    void Disconnect();
    bool GetConnected() const { return FDrv && FDrv->GetConnected(); }
    void SetConnected(bool value) { value ? Connect() : Disconnect(); }

    // The open driver connection; raises EDAError "Connection is not active" when closed.
    TDrvConnection& GetDrvConnection() const;
    // The transaction used by queries and statements that name none.
    TDATransaction& GetDefaultTransaction();
    // A statement's text as the driver connection gets it: the unified SQL macros expanded with the
    // provider's formatter (unchanged when the provider has none). Raises EDAError for malformed macros.
    std::string ExpandMacros(const std::string& sql) const { return FFormatter ? FFormatter->Expand(sql) : sql; }

private:
    friend class TDATransaction;
    friend class TDADataSetBase;
    void AddClient(TDATransaction* t) { FTransactions.push_back(t); }
    void AddClient(TDADataSetBase* d) { FDataSets.push_back(d); }
    void RemoveClient(TDATransaction* t);
    void RemoveClient(TDADataSetBase* d);
    // A transaction ends: the queries reading through it are closed.
    void TransactionEnding(TDATransaction* t);

    std::string FProviderName, FServer, FDatabase, FUsername, FPassword;
    int FPort = 0;
    bool FLoginPrompt = false;
    TDAOptionList FSpecificOptions;
    TDataTypeMap FDataTypeMap;
    std::shared_ptr<TDAProvider> FProvider;
    std::unique_ptr<TDrvConnection> FDrv;
    std::unique_ptr<TDASqlFormatter> FFormatter; // of the open driver connection; may be null
    std::vector<TDATransaction*> FTransactions;
    std::vector<TDADataSetBase*> FDataSets;
    std::unique_ptr<TDATransaction> FDefaultTransaction;
};

class TDATransaction {
public:
    TDATransaction() = default;
    TDATransaction(const TDATransaction&) = delete;
    TDATransaction& operator=(const TDATransaction&) = delete;
    // Rolls back an active transaction.
    ~TDATransaction();

    void SetDefaultConnection(TDAConnection* connection);
    TDAConnection* GetDefaultConnection() const { return FConnection; }
    void SetReadOnly(bool value) { FReadOnly = value; }
    bool GetReadOnly() const { return FReadOnly; }
    void SetIsolationLevel(dac::TDrvIsolationLevel level) { FIsolationLevel = level; }

    // Raises EDAError when there is no open connection or the transaction is already active.
    void StartTransaction();
    void Commit();
    void Rollback();
    bool GetActive() const { return FDrv && FDrv->GetActive(); }

    // The driver transaction, created on first use while the connection is open.
    TDrvTransaction& GetDrvTransaction();

private:
    friend class TDAConnection;
    void ConnectionClosing(); // rolls back (errors ignored: the connection is going) and drops the driver object

    TDAConnection* FConnection = nullptr;
    bool FReadOnly = false;
    dac::TDrvIsolationLevel FIsolationLevel = dac::TDrvIsolationLevel::ilReadCommitted;
    std::unique_ptr<TDrvTransaction> FDrv;
};

// A parameter of a query or statement, by reference: valid while the statement text stays.
class TDAParam {
public:
    explicit TDAParam(TParamDesc& desc) : FDesc(&desc) {}
    const std::string& GetName() const { return FDesc->GetName(); }
    void SetValue(const rtl::Variant& value) { FDesc->SetValue(value); }
    const rtl::Variant& GetValue() const { return FDesc->GetValue(); }
    void SetAsInteger(std::int32_t value) { FDesc->SetValue(rtl::Variant(value)); }
    void SetAsLargeInt(std::int64_t value) { FDesc->SetValue(rtl::Variant(value)); }
    void SetAsFloat(double value) { FDesc->SetValue(rtl::Variant(value)); }
    void SetAsString(std::string_view value) { FDesc->SetText(value); }
    void SetAsBoolean(bool value) { FDesc->SetValue(rtl::Variant(value)); }
    void SetAsDateTime(TDateTime value) { FDesc->SetValue(rtl::Variant::FromDateTime(value)); }
    void Clear() { FDesc->SetNull(); }
    bool IsNull() const { return FDesc->IsNull(); }
    std::int32_t AsInteger() const { return IsNull() ? 0 : GetValue().AsInteger(); }
    std::string AsString() const { return IsNull() ? std::string() : GetValue().AsString(); }

private:
    TParamDesc* FDesc;
};

// A field of the current row of an open query, by reference: valid while the query stays open.
// A NULL value reads as "", 0, 0.0 or False.
class TDAField {
public:
    TDAField(const TDrvRecordSet& recordSet, int index) : FRecordSet(&recordSet), FIndex(index) {}
    const std::string& GetFieldName() const { return Desc().Name; }
    dac::TFieldType GetDataType() const { return Desc().DataType; }
    rtl::Variant GetValue() const;
    bool IsNull() const { return FRecordSet->GetFieldIsNull(FIndex); }
    // The typed reads run for every value a caller reads: inline, straight to the record set's typed reads.
    std::string AsString() const
    {
        std::string_view text;
        if (FRecordSet->GetFieldTextView(FIndex, text)) return std::string(text);
        std::string value;
        FRecordSet->GetFieldAsString(FIndex, value);
        return value;
    }
    std::int32_t AsInteger() const
    {
        std::int32_t value = 0;
        FRecordSet->GetFieldAsInteger(FIndex, value);
        return value;
    }
    std::int64_t AsLargeInt() const;
    double AsFloat() const
    {
        double value = 0.0;
        FRecordSet->GetFieldAsFloat(FIndex, value);
        return value;
    }
    bool AsBoolean() const;
    TDateTime AsDateTime() const
    {
        TDateTime value = 0;
        FRecordSet->GetFieldAsDateTime(FIndex, value);
        return value;
    }

private:
    const TFieldDesc& Desc() const { return FRecordSet->GetFields().at(static_cast<size_t>(FIndex)); }
    const TDrvRecordSet* FRecordSet;
    int FIndex;
};

// What queries and statements share: connection, transaction, SQL text.
class TDADataSetBase {
public:
    TDADataSetBase(const TDADataSetBase&) = delete;
    TDADataSetBase& operator=(const TDADataSetBase&) = delete;
    virtual ~TDADataSetBase();

    void SetConnection(TDAConnection* connection);
    TDAConnection* GetConnection() const { return FConnection; }
    // nullptr: the connection's default transaction.
    void SetTransaction(TDATransaction* transaction);
    TDATransaction* GetTransaction() const { return FTransaction; }
    TDAStrings& SQL() { return FSQL; }
    const TDAStrings& SQL() const { return FSQL; }

    // The parameter of that name (ASCII case-insensitive); raises EDAError "Parameter 'x' not found".
    TDAParam ParamByName(std::string_view name);
    int ParamCount();

    virtual void Prepare() = 0;
    virtual void Unprepare() = 0;
    virtual bool GetPrepared() const = 0;

protected:
    TDADataSetBase();
    // The transaction statements run in: the one set, else the connection's default one.
    TDATransaction& EffectiveTransaction() const;
    TDrvConnection& DrvConnection() const;
    // The driver command holding the text and parameters, created on demand.
    virtual TDrvCommand& DrvCommand() = 0;
    // Drops the driver objects (the text changed, the connection closes).
    virtual void ReleaseDrv() = 0;
    // The transaction is committing or rolling back.
    virtual void TransactionEnding() {}

private:
    friend class TDAConnection;
    friend class TDAStrings;
    friend class TDATransaction;
    TDAConnection* FConnection = nullptr;
    TDATransaction* FTransaction = nullptr;
    TDAStrings FSQL;
};

class TDAQuery : public TDADataSetBase {
public:
    TDAQuery() = default;
    ~TDAQuery() override;

    void SetReadOnly(bool value) { FReadOnly = value; }
    bool GetReadOnly() const { return FReadOnly; }
    // Rows are always read forward; kept as a setting for callers that state it.
    void SetUniDirectional(bool value) { FUniDirectional = value; }
    bool GetUniDirectional() const { return FUniDirectional; }
    // Data type mapping rules of this query (before the connection's); they apply from the next Prepare or
    // Open.
    TDataTypeMap& DataTypeMap() { return FDataTypeMap; }

    void Prepare() override;
    void Unprepare() override;
    bool GetPrepared() const override { return FRecordSet && FRecordSet->IsPrepared(); }
    // Runs the statement and reads its first row.
    void Open();
    void Close();
    bool GetActive() const { return FActive; }
    bool Eof() const { return FEof; }
    void Next();
    // Opens a statement that returns rows; runs any other.
    void Execute();
    std::int64_t RowsAffected() const;

    int FieldCount() const;
    // The field of that name (ASCII case-insensitive); raises EDAError "Field 'x' not found".
    TDAField FieldByName(std::string_view name) const
    {
        // An open query has its fields described: straight to the lookup.
        if (FActive)
            if (const int index = FRecordSet->FindField(name); index >= 0) return TDAField(*FRecordSet, index);
        return FieldByNameSlow(name);
    }
    // nullptr-like: index -1 when absent.
    int FindField(std::string_view name) const;
    TDAField Fields(int index) const;

protected:
    TDrvCommand& DrvCommand() override;
    void ReleaseDrv() override;
    void TransactionEnding() override { Close(); }

private:
    TDrvRecordSet& RecordSet();
    const TDrvRecordSet& DescribedRecordSet() const;
    TDAField FieldByNameSlow(std::string_view name) const;
    std::unique_ptr<TDrvRecordSet> FRecordSet;
    TDataTypeMap FDataTypeMap;
    bool FActive = false;
    bool FEof = true;
    bool FReadOnly = false;
    bool FUniDirectional = true;
};

class TDASQL : public TDADataSetBase {
public:
    TDASQL() = default;
    ~TDASQL() override;

    void Prepare() override;
    void Unprepare() override;
    bool GetPrepared() const override { return FCommand && FCommand->IsPrepared(); }
    void Execute();
    std::int64_t RowsAffected() const { return FCommand ? FCommand->GetRowsAffected() : -1; }

protected:
    TDrvCommand& DrvCommand() override;
    void ReleaseDrv() override;
    void TransactionEnding() override;

private:
    std::unique_ptr<TDrvCommand> FCommand;
};
