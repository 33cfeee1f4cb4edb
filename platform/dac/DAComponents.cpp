/*
 * A component layer over provider driver objects. TDAConnection holds connection settings, builds
 * the driver connection on Connect, and keeps raw pointer lists of its transactions and data sets
 * so that disconnecting, ending a transaction and destruction reach them. Transactions and data
 * sets create their driver objects lazily on first use. They drop those objects through ReleaseDrv
 * whenever something they depend on changes: connection, transaction or SQL text (SQL edits arrive
 * through TDAStrings::Changed). On disconnect, data sets are released and active transactions
 * rolled back while the driver connection is still open.
 */
#include "platform/dac/DAComponents.h"

#include "platform/rtl/Crypto.h"

#include <algorithm>

namespace {

// The canonical key name comes first, then the aliases accepted in a connection string.
const dac::TConnectionStringKey kProviderKey{"Provider Name", {"ProviderName", "Provider"}};
const dac::TConnectionStringKey kServerKey{"Data Source", {"DataSource", "Server", "Host"}};
const dac::TConnectionStringKey kDatabaseKey{"Database", {}};
const dac::TConnectionStringKey kUserKey{"User ID", {"UserID", "User Name", "UserName", "User", "UID"}};
const dac::TConnectionStringKey kPasswordKey{"Password", {"PWD"}};
const dac::TConnectionStringKey kPortKey{"Port", {}};
const dac::TConnectionStringKey kLoginPromptKey{"Login Prompt", {"LoginPrompt"}};

// Only texts that SameKey equates with "True" or "False" are accepted; anything else raises
// EDAError naming the key.
bool ParseBool(const std::string& key, const std::string& text)
{
    if (dac::SameKey(text, "True")) return true;
    if (dac::SameKey(text, "False")) return false;
    throw EDAError("Invalid value \"" + text + "\" for " + key);
}

// The erase-remove idiom drops every occurrence of the pointer, not just the first.
template <typename T>
void Erase(std::vector<T*>& list, T* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TDAStrings, TDAOptionList

void TDAStrings::Clear()
{
    // Every edit calls Changed, which releases the owner's driver objects so the next use rebuilds
    // them from the new text.
    FLines.clear();
    Changed();
}

void TDAStrings::Add(const std::string& line)
{
    FLines.push_back(line);
    Changed();
}

std::string TDAStrings::Text() const
{
    // Lines are joined with CR LF, with no break after the last one.
    std::string text;
    for (size_t i = 0; i < FLines.size(); ++i) {
        if (i) text += "\r\n";
        text += FLines[i];
    }
    return text;
}

void TDAStrings::SetText(const std::string& text)
{
    FLines.clear();
    size_t start = 0;
    // The `<=` test lets empty text pass once, and it yields no lines. A final piece without LF is
    // kept only when non-empty, so "a\nb\n" gives two lines.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size()) FLines.push_back(text.substr(start));
            break;
        }
        size_t len = end - start;
        // A CR just before the LF is dropped, so CR LF and LF both end a line. A lone CR stays in
        // the line.
        if (len && text[end - 1] == '\r') --len;
        FLines.push_back(text.substr(start, len));
        start = end + 1;
    }
    Changed();
}

void TDAStrings::Changed()
{
    if (FOwner) FOwner->ReleaseDrv();
}

void TDAOptionList::SetValue(const std::string& name, const std::string& value)
{
    // Names are compared with SameKey. An existing entry keeps its original spelling and position,
    // and only its value changes.
    for (auto& item : FItems)
        if (dac::SameKey(item.first, name)) {
            item.second = value;
            return;
        }
    FItems.emplace_back(name, value);
}

const std::string* TDAOptionList::FindValue(const std::string& name, const std::string& prefix) const
{
    for (const auto& item : FItems)
        if (dac::SameKey(item.first, name) || (!prefix.empty() && dac::SameKey(item.first, prefix + "." + name)))
            return &item.second;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// TDAConnection

TDAConnection::TDAConnection() = default;

TDAConnection::~TDAConnection()
{
    // Errors from Disconnect are swallowed so the destructor never throws.
    try {
        Disconnect();
    } catch (...) {
        // The connection is going whatever the server answers.
    }
    rtl::SecureWipe(FPassword);
    // Destroying the default transaction runs its ConnectionClosing while this object is still
    // whole.
    FDefaultTransaction.reset();
    // Clients that outlive the connection get a null connection, so their destructors do not call
    // RemoveClient on a destroyed object.
    for (auto* t : FTransactions) t->FConnection = nullptr;
    for (auto* d : FDataSets) d->FConnection = nullptr;
}

void TDAConnection::SetPassword(const std::string& v)
{
    // The old password is wiped before the new one overwrites it.
    rtl::SecureWipe(FPassword);
    FPassword = v;
}

void TDAConnection::SetConnectionString(const std::string& text)
{
    const auto pairs = dac::ParseConnectionString(text);
    // The provider is resolved first, from the last provider key in the text or else the current
    // name, so its specific keys can validate the rest.
    std::string providerName = FProviderName;
    for (const auto& [key, value] : pairs)
        if (kProviderKey.Matches(key)) providerName = value;
    std::shared_ptr<TDAProvider> provider;
    if (!providerName.empty()) provider = TDAProviders::GetProvider(providerName);
    const auto providerKeys = provider ? provider->GetConnectionStringKeys() : std::vector<dac::TConnectionStringKey>{};

    // Check every key before changing anything.
    for (const auto& [key, value] : pairs) {
        if (kProviderKey.Matches(key) || kServerKey.Matches(key) || kDatabaseKey.Matches(key) ||
            kUserKey.Matches(key) || kPasswordKey.Matches(key) || kPortKey.Matches(key) || kLoginPromptKey.Matches(key))
            continue;
        if (std::none_of(providerKeys.begin(), providerKeys.end(), [&](const auto& k) { return k.Matches(key); }))
            throw EDAError("Unknown connection string parameter: " + key);
    }
    FProviderName = providerName;
    for (const auto& [key, value] : pairs) {
        if (kProviderKey.Matches(key)) continue;
        if (kServerKey.Matches(key))
            FServer = value;
        else if (kDatabaseKey.Matches(key))
            FDatabase = value;
        else if (kUserKey.Matches(key))
            FUsername = value;
        else if (kPasswordKey.Matches(key))
            SetPassword(value);
        else if (kPortKey.Matches(key)) {
            // The port is parsed through an integer option descriptor, so it follows the same
            // parse rules as provider options.
            dac::TDAOption port{"Port", 0, dac::TDAOption::okInteger, rtl::Variant(0), {}, {}};
            FPort = port.Parse(value).AsInteger();
        } else if (kLoginPromptKey.Matches(key))
            FLoginPrompt = ParseBool(key, value);
        else
            for (const auto& k : providerKeys)
                if (k.Matches(key)) FSpecificOptions.SetValue(FProviderName + "." + k.Name, value);
    }
}

std::string TDAConnection::GetConnectionString() const
{
    // The password and provider-specific options are never written out. Port appears only when
    // nonzero.
    std::string s = "Provider Name=" + dac::QuoteConnectionStringValue(FProviderName);
    s += ";Data Source=" + dac::QuoteConnectionStringValue(FServer);
    s += ";Database=" + dac::QuoteConnectionStringValue(FDatabase);
    s += ";User ID=" + dac::QuoteConnectionStringValue(FUsername);
    if (FPort) s += ";Port=" + std::to_string(FPort);
    s += FLoginPrompt ? ";Login Prompt=True" : ";Login Prompt=False";
    return s;
}

void TDAConnection::Connect()
{
    if (GetConnected()) return;
    // Any stale driver is dropped before a new one is built.
    FDrv.reset();
    FProvider = TDAProviders::GetProvider(FProviderName);
    auto drv = FProvider->CreateConnection();
    // Each option the provider builds is either skipped, when AppliesTo rejects this driver, or
    // set from the stored text (looked up by name or by "provider.name") or else from its default.
    for (const auto& option : FProvider->BuildConnectionOptions()) {
        if (option.AppliesTo && !option.AppliesTo(*drv)) continue;
        const std::string* text = FSpecificOptions.FindValue(option.Name, FProvider->GetProviderName());
        drv->SetProp(option.Id, text ? option.Parse(*text) : option.Default);
    }
    drv->SetServer(FServer);
    drv->SetDatabase(FDatabase);
    drv->SetUsername(FUsername);
    drv->SetPassword(FPassword);
    drv->SetPort(FPort);
    // The data type map is copied, so later changes to FDataTypeMap apply only from the next
    // Connect.
    drv->GetDataTypeMap() = FDataTypeMap;
    drv->Connect(std::string());
    FFormatter = FProvider->CreateSqlFormatter(*drv);
    // FDrv is set only after Connect and formatter creation succeed, so a failure leaves no driver
    // stored.
    FDrv = std::move(drv);
}

void TDAConnection::Disconnect()
{
    if (!FDrv) return;
    // Data sets are released and transactions closed while the driver connection is still open.
    for (auto* d : FDataSets) d->ReleaseDrv();
    for (auto* t : FTransactions) t->ConnectionClosing();
    if (FDefaultTransaction) FDefaultTransaction->ConnectionClosing();
    // FDrv is emptied before the driver's Disconnect, so the connection counts as closed even if
    // that call throws.
    auto drv = std::move(FDrv);
    drv->Disconnect();
}

TDrvConnection& TDAConnection::GetDrvConnection() const
{
    if (!GetConnected()) throw EDAError("Connection is not active");
    return *FDrv;
}

TDATransaction& TDAConnection::GetDefaultTransaction()
{
    // The default transaction is created on first request and owned here. The check in
    // SetDefaultConnection keeps it out of FTransactions.
    if (!FDefaultTransaction) {
        FDefaultTransaction = std::make_unique<TDATransaction>();
        FDefaultTransaction->SetDefaultConnection(this);
    }
    return *FDefaultTransaction;
}

void TDAConnection::RemoveClient(TDATransaction* t) { Erase(FTransactions, t); }
void TDAConnection::RemoveClient(TDADataSetBase* d) { Erase(FDataSets, d); }

void TDAConnection::TransactionEnding(TDATransaction* t)
{
    // Only data sets whose effective transaction is t are told. Asking a data set without its own
    // transaction may create the default one.
    for (auto* d : FDataSets)
        if (&d->EffectiveTransaction() == t) d->TransactionEnding();
}

// ---------------------------------------------------------------------------------------------------------
// TDATransaction

TDATransaction::~TDATransaction()
{
    if (FConnection) {
        ConnectionClosing();
        // Queries that point here fall back to the connection's default transaction.
        for (auto* d : FConnection->FDataSets)
            if (d->FTransaction == this) d->SetTransaction(nullptr);
        FConnection->RemoveClient(this);
    }
}

void TDATransaction::SetDefaultConnection(TDAConnection* connection)
{
    if (connection == FConnection) return;
    // Changing the connection is refused while a transaction is active. An inactive driver
    // transaction is dropped because it belongs to the old connection.
    if (GetActive()) throw EDAError("Can't change the connection of an active transaction");
    FDrv.reset();
    if (FConnection) FConnection->RemoveClient(this);
    FConnection = connection;
    if (FConnection && this != FConnection->FDefaultTransaction.get()) FConnection->AddClient(this);
}

TDrvTransaction& TDATransaction::GetDrvTransaction()
{
    if (!FConnection) throw EDAError("Connection is not defined");
    // Created on first use and bound to the driver connection. GetDrvConnection throws when the
    // connection is not active.
    if (!FDrv) {
        auto& conn = FConnection->GetDrvConnection();
        FDrv = conn.CreateTransaction();
        FDrv->AddConnection(&conn);
    }
    return *FDrv;
}

void TDATransaction::StartTransaction()
{
    auto& drv = GetDrvTransaction();
    if (drv.GetActive()) throw EDAError("Transaction is already active");
    drv.SetReadOnly(FReadOnly);
    drv.SetIsolationLevel(FIsolationLevel);
    drv.StartTransaction();
}

void TDATransaction::Commit()
{
    if (!GetActive()) throw EDAError("Can't perform operation on inactive transaction");
    // Data sets close their cursors before the commit, while the transaction is still active;
    // Rollback keeps the same order.
    FConnection->TransactionEnding(this);
    FDrv->Commit();
}

void TDATransaction::Rollback()
{
    if (!GetActive()) throw EDAError("Can't perform operation on inactive transaction");
    FConnection->TransactionEnding(this);
    FDrv->Rollback();
}

void TDATransaction::ConnectionClosing()
{
    // Only an active driver transaction is rolled back, and its errors are swallowed. The driver
    // transaction is dropped in every case.
    if (FDrv && FDrv->GetActive()) {
        try {
            if (FConnection) FConnection->TransactionEnding(this);
            FDrv->Rollback();
        } catch (...) {
            // The connection is closing: its server rolls back what is left.
        }
    }
    FDrv.reset();
}

// ---------------------------------------------------------------------------------------------------------
// TDAField

rtl::Variant TDAField::GetValue() const
{
    rtl::Variant v;
    // The value is read from the record set on each call, not cached.
    FRecordSet->GetFieldAsVariant(FIndex, v);
    return v;
}

// Typed reads leave the default in place for NULL.
std::int64_t TDAField::AsLargeInt() const
{
    auto v = GetValue();
    // A NULL or empty value reads as 0 here and as false in AsBoolean.
    return v.IsEmptyOrNull() ? 0 : v.AsInt64();
}

bool TDAField::AsBoolean() const
{
    auto v = GetValue();
    return v.IsEmptyOrNull() ? false : v.AsBoolean();
}

// ---------------------------------------------------------------------------------------------------------
// TDADataSetBase

TDADataSetBase::TDADataSetBase() { FSQL.FOwner = this; }

TDADataSetBase::~TDADataSetBase()
{
    if (FConnection) FConnection->RemoveClient(this);
}

void TDADataSetBase::SetConnection(TDAConnection* connection)
{
    if (connection == FConnection) return;
    // Driver objects belong to the old connection, so they are released before rebinding.
    ReleaseDrv();
    if (FConnection) FConnection->RemoveClient(this);
    FConnection = connection;
    if (FConnection) FConnection->AddClient(this);
}

void TDADataSetBase::SetTransaction(TDATransaction* transaction)
{
    if (transaction == FTransaction) return;
    ReleaseDrv();
    FTransaction = transaction;
}

TDATransaction& TDADataSetBase::EffectiveTransaction() const
{
    // Without its own transaction, a data set uses the connection's default one, created on
    // demand.
    if (FTransaction) return *FTransaction;
    if (!FConnection) throw EDAError("Connection is not defined");
    return FConnection->GetDefaultTransaction();
}

TDrvConnection& TDADataSetBase::DrvConnection() const
{
    if (!FConnection) throw EDAError("Connection is not defined");
    return FConnection->GetDrvConnection();
}

TDAParam TDADataSetBase::ParamByName(std::string_view name)
{
    // DrvCommand builds the driver objects and so needs an active connection.
    TParamDesc* p = DrvCommand().FindParam(name);
    if (!p) throw EDAError("Parameter '" + std::string(name) + "' not found");
    return TDAParam(*p);
}

int TDADataSetBase::ParamCount() { return DrvCommand().GetParams().Count(); }

// ---------------------------------------------------------------------------------------------------------
// TDAQuery

TDAQuery::~TDAQuery() { ReleaseDrv(); }

TDrvRecordSet& TDAQuery::RecordSet()
{
    // Built on first use: bound to the driver connection and to the effective transaction's driver
    // transaction (which this may create), with macros expanded in the SQL text.
    if (!FRecordSet) {
        auto& conn = DrvConnection();
        auto rs = conn.CreateRecordSet();
        rs->SetConnection(&conn);
        rs->SetTransaction(&EffectiveTransaction().GetDrvTransaction());
        rs->SetSQL(GetConnection()->ExpandMacros(SQL().Text()));
        FRecordSet = std::move(rs);
    }
    return *FRecordSet;
}

TDrvCommand& TDAQuery::DrvCommand() { return RecordSet().GetCommand(); }

void TDAQuery::ReleaseDrv()
{
    // The flags are reset even when no record set exists. Unprepare errors are ignored, and the
    // record set is freed when rs leaves scope.
    FActive = false;
    FEof = true;
    if (FRecordSet) {
        auto rs = std::move(FRecordSet);
        try {
            rs->Unprepare();
        } catch (...) {
            // Releasing a statement of a broken connection: nothing left to free on the server.
        }
    }
}

void TDAQuery::Prepare()
{
    auto& rs = RecordSet();
    // The data type map is copied at Prepare. Open copies it only for an unprepared record set, so
    // a map changed after Prepare waits for the next prepare.
    rs.GetDataTypeMap() = FDataTypeMap;
    rs.Prepare();
}

void TDAQuery::Unprepare()
{
    Close();
    if (FRecordSet) FRecordSet->Unprepare();
}

void TDAQuery::Open()
{
    if (FActive) return;
    auto& rs = RecordSet();
    if (!rs.IsPrepared()) rs.GetDataTypeMap() = FDataTypeMap;
    rs.Open();
    FActive = true;
    try {
        // Open fetches the first row, so FEof is already true for an empty result. A failing first
        // fetch closes the query and rethrows.
        FEof = !rs.Fetch();
    } catch (...) {
        Close();
        throw;
    }
}

void TDAQuery::Close()
{
    if (!FActive) return;
    FActive = false;
    FEof = true;
    if (FRecordSet) FRecordSet->Close();
}

void TDAQuery::Next()
{
    if (!FActive) throw EDAError("Query is not open");
    // Calling Next at the end leaves FEof true and does nothing.
    if (!FEof) FEof = !FRecordSet->Fetch();
}

void TDAQuery::Execute()
{
    auto& rs = RecordSet();
    if (!rs.IsPrepared()) rs.Prepare();
    // A statement that returns rows is opened as by Open; any other statement is executed
    // directly.
    if (rs.GetCommand().IsQuery()) {
        Open();
        return;
    }
    rs.GetCommand().Execute();
}

std::int64_t TDAQuery::RowsAffected() const
{
    // Gives -1 while nothing is prepared.
    return FRecordSet && FRecordSet->IsPrepared()
               ? const_cast<TDrvRecordSet&>(*FRecordSet).GetCommand().GetRowsAffected()
               : -1;
}

const TDrvRecordSet& TDAQuery::DescribedRecordSet() const
{
    if (!FRecordSet || !FRecordSet->IsPrepared()) throw EDAError("Query is not prepared");
    return *FRecordSet;
}

int TDAQuery::FieldCount() const
{
    // Gives 0 before preparation instead of raising, unlike Fields.
    return FRecordSet && FRecordSet->IsPrepared() ? static_cast<int>(FRecordSet->GetFields().size()) : 0;
}

int TDAQuery::FindField(std::string_view name) const
{
    return FRecordSet && FRecordSet->IsPrepared() ? FRecordSet->FindField(name) : -1;
}

TDAField TDAQuery::FieldByNameSlow(std::string_view name) const
{
    const int index = FindField(name);
    // Raises when the name is missing or the query is not prepared.
    if (index < 0) throw EDAError("Field '" + std::string(name) + "' not found");
    return TDAField(*FRecordSet, index);
}

TDAField TDAQuery::Fields(int index) const
{
    const auto& rs = DescribedRecordSet();
    // Indexes run from 0 to the field count minus one; anything else raises.
    if (index < 0 || index >= static_cast<int>(rs.GetFields().size())) throw EDAError("Field index out of range");
    return TDAField(rs, index);
}

// ---------------------------------------------------------------------------------------------------------
// TDASQL

TDASQL::~TDASQL() { ReleaseDrv(); }

TDrvCommand& TDASQL::DrvCommand()
{
    // Built lazily in the same way as a query's record set: bound to the connection and the
    // effective transaction, with macros expanded.
    if (!FCommand) {
        auto& conn = DrvConnection();
        auto cmd = conn.CreateCommand();
        cmd->SetConnection(&conn);
        cmd->SetTransaction(&EffectiveTransaction().GetDrvTransaction());
        cmd->SetSQL(GetConnection()->ExpandMacros(SQL().Text()));
        FCommand = std::move(cmd);
    }
    return *FCommand;
}

void TDASQL::ReleaseDrv()
{
    if (FCommand) {
        // As for queries: FCommand is emptied first, Unprepare errors are ignored, and the command
        // is freed at the end of scope.
        auto cmd = std::move(FCommand);
        try {
            cmd->Unprepare();
        } catch (...) {
            // As for queries: nothing left to free on a broken connection.
        }
    }
}

void TDASQL::Prepare()
{
    auto& cmd = DrvCommand();
    // Prepares only when needed, so repeated calls keep the existing plan.
    if (!cmd.IsPrepared()) cmd.Prepare();
}

void TDASQL::Unprepare()
{
    if (FCommand) FCommand->Unprepare();
}

void TDASQL::Execute()
{
    auto& cmd = DrvCommand();
    if (!cmd.IsPrepared()) cmd.Prepare();
    cmd.Execute();
    // A statement with a result (a selectable block run here) keeps no cursor open.
    if (cmd.GetCursorState() == dac::TCursorState::csFetching) cmd.Close();
}

void TDASQL::TransactionEnding()
{
    // Called when the effective transaction ends, so a cursor left open closes before the commit
    // or rollback.
    if (FCommand && FCommand->GetCursorState() == dac::TCursorState::csFetching) FCommand->Close();
}
