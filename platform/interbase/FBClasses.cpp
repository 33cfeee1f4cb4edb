/*
 * Implements a Firebird driver for the data access layer through the object interfaces of a loaded
 * client library. TFBConnection attaches and detaches and lists its commands and transactions,
 * which register and unregister themselves, so Disconnect can close their statements and roll back
 * their work first. TFBTransaction wraps an ITransaction handle. TFBCommand prepares statements,
 * builds input messages from parameter values, executes them or opens cursors, and decodes output
 * buffers into Variant rows that TFBRecordSet fetches. Caught FbException errors are passed to the
 * library's RaiseError.
 */
#include "platform/interbase/FBClasses.h"

#include "platform/dac/DAConnectionString.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using Firebird::FbException;

namespace {

// SQL dialect passed to every prepare.
constexpr int kDialect = 3;
constexpr unsigned kCharsetNone = 0;
constexpr unsigned kCharsetOctets = 1;
// Character set ids as the metadata reports them; octets marks binary text columns.
constexpr unsigned kCharsetUtf8 = 4;
// Upper bound on a VARYING parameter's byte length, checked in BuildInput.
constexpr int kMaxVarying = 32765;
// ISC dates count days from 1858-11-17; TDateTime from 1899-12-30.
constexpr int kIscDateOffset = 15018;
// ISC times count ten-thousandths of a second, so one day is 864,000,000 units.
constexpr double kIscTimeUnitsPerDay = 86400.0 * 10000.0;

template <typename T>
void EraseItem(std::vector<T*>& list, T* item)
{
    // Erase-remove drops every occurrence of item; an item that is not in the list leaves it
    // unchanged.
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// The Variant kinds that BuildInput sends as SQL_INT64.
bool IsIntegerVariant(rtl::TVarType t)
{
    switch (t) {
    case rtl::varSmallint:
    case rtl::varInteger:
    case rtl::varShortInt:
    case rtl::varByte:
    case rtl::varWord:
    case rtl::varLongWord:
    case rtl::varInt64:
    case rtl::varUInt64: return true;
    default: return false;
    }
}

// Splits a TDateTime into whole days and day fraction. For 1.5, days is 1 and units is
// 432,000,000, giving date 1 + 15018 = 15019 and a noon time.
void ToIscTimeStamp(TDateTime value, ISC_TIMESTAMP& ts)
{
    // Floor rather than truncation keeps the fraction non-negative: -0.25 gives day -1 and
    // fraction 0.75.
    double days = std::floor(value);
    double frac = value - days;
    auto units = static_cast<long long>(std::llround(frac * kIscTimeUnitsPerDay));
    // A fraction within half a unit of a whole day rounds to 864,000,000, which is carried into
    // the next day.
    if (units >= static_cast<long long>(kIscTimeUnitsPerDay)) {
        units -= static_cast<long long>(kIscTimeUnitsPerDay);
        days += 1;
    }
    ts.timestamp_date = static_cast<ISC_DATE>(static_cast<long long>(days) + kIscDateOffset);
    ts.timestamp_time = static_cast<ISC_TIME>(units);
}

// Drops trailing blanks only; leading blanks and other whitespace stay.
std::string TrimRightSpaces(const char* data, size_t len)
{
    while (len > 0 && data[len - 1] == ' ') --len;
    return std::string(data, len);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TFBConnection

TFBConnection::~TFBConnection()
{
    // A destructor must not throw, so any error from Disconnect is swallowed.
    try {
        Disconnect();
    } catch (...) {
    }
    // Commands and transactions that outlive the connection are unlinked, so their destructors do
    // not erase from this connection's lists.
    for (auto* c : FCommands) c->FOwner = nullptr;
    for (auto* t : FTransactions) t->FOwner = nullptr;
}

std::unique_ptr<TDrvCommand> TFBConnection::CreateCommand() { return std::make_unique<TFBCommand>(); }
std::unique_ptr<TDrvRecordSet> TFBConnection::CreateRecordSet() { return std::make_unique<TFBRecordSet>(); }
std::unique_ptr<TDrvTransaction> TFBConnection::CreateTransaction() { return std::make_unique<TFBTransaction>(); }

// Both spellings of the UTF-8 character set name count.
bool TFBConnection::IsUtf8() const { return dac::SameKey(FCharset, "UTF8") || dac::SameKey(FCharset, "UTF-8"); }

bool TFBConnection::SetProp(int prop, const rtl::Variant& value)
{
    switch (prop) {
    case fb::prClientLibrary:
        // An empty or null value restores the default library path instead of clearing it.
        FClientLibraryPath = value.IsEmptyOrNull() || value.AsString().empty() ? fb::kDefaultClientLibrary
                                                                               : value.AsString();
        return true;
    case fb::prCharset: FCharset = value.IsEmptyOrNull() ? std::string() : value.AsString(); return true;
    case fb::prRole: FRole = value.IsEmptyOrNull() ? std::string() : value.AsString(); return true;
    // Accepted and otherwise ignored.
    case dac::prUseUnicode: return true; // texts are UTF-8 throughout
    default: return TDrvConnection::SetProp(prop, value);
    }
}

bool TFBConnection::GetProp(int prop, rtl::Variant& value) const
{
    switch (prop) {
    case fb::prClientLibrary: value = rtl::Variant(FClientLibraryPath); return true;
    case fb::prCharset: value = rtl::Variant(FCharset); return true;
    case fb::prRole: value = rtl::Variant(FRole); return true;
    default: return TDrvConnection::GetProp(prop, value);
    }
}

void TFBConnection::Connect(const std::string& connectString)
{
    // Connecting while already connected does nothing.
    if (GetConnected()) return;
    FLibrary = fb::TClientLibrary::Load(FClientLibraryPath);
    std::string target = GetDatabase();
    // With a server set, the target is server[/port]:database. For example, server "srv", port
    // 3050 and database "/data/x.fdb" give "srv/3050:/data/x.fdb". A port of 0 is left out, and
    // without a server the database string is used alone.
    if (!GetServer().empty())
        target = GetServer() + (GetPort() ? "/" + std::to_string(GetPort()) : std::string()) + ":" + GetDatabase();

    // The block is ours, not the library's builder's, so that the password in it is wiped (TParamBlock).
    fb::TParamBlock dpb;
    // Each item is added only when set, so an empty charset or role adds nothing to the block.
    if (!GetUsername().empty()) dpb.AddString(isc_dpb_user_name, GetUsername(), "The user name");
    if (!GetPassword().empty()) dpb.AddString(isc_dpb_password, GetPassword(), "The password");
    if (!FCharset.empty()) dpb.AddString(isc_dpb_lc_ctype, FCharset, "The character set");
    if (!FRole.empty()) dpb.AddString(isc_dpb_sql_role_name, FRole, "The role");
    fb::TStatus st(*FLibrary);
    try {
        FAttachment = FLibrary->Dispatcher()->attachDatabase(&st, target.c_str(), dpb.Length(), dpb.Data());
    } catch (const FbException& e) {
        FLibrary->RaiseError(e);
    }
    // The attach was the password's only use here.
    SetPassword(std::string());
    TDrvConnection::Connect(connectString);
}

void TFBConnection::Disconnect()
{
    if (!FAttachment) {
        TDrvConnection::Disconnect();
        return;
    }
    // Firebird refuses to detach with work pending: close statements, roll back transactions first.
    for (auto* c : FCommands) c->ReleaseHandles();
    for (auto* t : FTransactions)
        if (t->GetActive()) {
            try {
                t->Rollback();
            } catch (...) {
            }
        }
    // The member is cleared before detaching, so even a failed detach leaves the connection
    // without a dead handle.
    Firebird::IAttachment* att = FAttachment;
    FAttachment = nullptr;
    TDrvConnection::Disconnect();
    fb::TStatus st(*FLibrary);
    try {
        att->detach(&st); // releases the interface on success
    } catch (const FbException& e) {
        // A failed detach has not released the interface, so it is released here before the error
        // is raised.
        att->release();
        FLibrary->RaiseError(e);
    }
}

bool TFBConnection::IsValid() const
{
    if (!FAttachment) return false;
    fb::TStatus st(*FLibrary);
    try {
        // Any failure of the ping reads as an invalid connection rather than raising an error.
        FAttachment->ping(&st);
        return true;
    } catch (const FbException&) {
        return false;
    }
}

std::string TFBConnection::GetServerVersion() const
{
    if (!FAttachment) return {};
    // Firebird's version as the engine reports it: isc_info_firebird_version.
    const unsigned char items[] = {isc_info_firebird_version, isc_info_end};
    unsigned char buffer[256] = {};
    fb::TStatus st(*FLibrary);
    try {
        FAttachment->getInfo(&st, sizeof items, items, sizeof buffer, buffer);
    } catch (const FbException& e) {
        FLibrary->RaiseError(e);
    }
    // The reply must start with the requested item; anything else yields an empty version.
    if (buffer[0] != isc_info_firebird_version) return {};
    // item, 2-byte length, count, then length-prefixed texts.
    const unsigned len = buffer[4];
    return std::string(reinterpret_cast<const char*>(buffer + 5), std::min<unsigned>(len, sizeof buffer - 5));
}

std::string TFBConnection::GetClientVersion() const
{
    if (!FLibrary) return {};
    const unsigned v = FLibrary->Util()->getClientVersion();
    // The major version is the part above the low byte and the minor the low byte: 0x0401 gives
    // "4.1".
    return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
}

// ---------------------------------------------------------------------------------------------------------
// TFBTransaction

TFBTransaction::~TFBTransaction()
{
    // A transaction still open at destruction is rolled back, with errors swallowed.
    if (FHandle) {
        try {
            Rollback();
        } catch (...) {
        }
    }
    // Unregisters from the owner so that Disconnect never touches a destroyed transaction.
    if (FOwner) EraseItem(FOwner->FTransactions, this);
}

TFBConnection& TFBTransaction::Connection() const
{
    // Only the first connection of the transaction is used.
    if (ConnectionsCount() == 0) throw EDAError("There are no connections in the transaction");
    return static_cast<TFBConnection&>(*GetConnection(0));
}

void TFBTransaction::StartTransaction()
{
    if (GetActive()) throw EDAError("Transaction is already active");
    // The flag the base call sets is cleared again until the server has started the transaction,
    // so a failure leaves the transaction inactive.
    TDrvTransaction::StartTransaction(); // checks the connections, marks active
    SetActive(false);
    auto& conn = Connection();
    // Transaction parameter block: version, access mode, isolation, then lock resolution.
    std::vector<unsigned char> tpb = {isc_tpb_version3,
                                      static_cast<unsigned char>(GetReadOnly() ? isc_tpb_read : isc_tpb_write)};
    switch (GetIsolationLevel()) {
    case dac::TDrvIsolationLevel::ilReadCommitted:
    // Read uncommitted gets the same read committed with record versions as read committed.
    case dac::TDrvIsolationLevel::ilReadUnCommitted:
        tpb.insert(tpb.end(), {isc_tpb_read_committed, isc_tpb_rec_version});
        break;
    case dac::TDrvIsolationLevel::ilIsolated: tpb.push_back(isc_tpb_consistency); break;
    // Any other level gets concurrency (snapshot) isolation.
    default: tpb.push_back(isc_tpb_concurrency); break;
    }
    // With nowait, lock conflicts fail at once instead of waiting.
    tpb.push_back(isc_tpb_nowait);
    fb::TStatus st(conn.Library());
    try {
        FHandle = conn.Attachment()->startTransaction(&st, static_cast<unsigned>(tpb.size()), tpb.data());
    } catch (const FbException& e) {
        conn.Library().RaiseError(e);
    }
    // Registers with the connection it started on, leaving a previous owner when the connection
    // changed. Starting again on the same connection adds no duplicate.
    if (FOwner != &conn) {
        if (FOwner) EraseItem(FOwner->FTransactions, this);
        FOwner = &conn;
        conn.FTransactions.push_back(this);
    }
    SetActive(true);
}

void TFBTransaction::Commit()
{
    CheckActive();
    auto& conn = Connection();
    // This transaction's open cursors are closed before it ends.
    for (auto* c : conn.FCommands)
        if (c->GetTransaction() == this) c->Close();
    fb::TStatus st(conn.Library());
    try {
        FHandle->commit(&st); // releases the interface on success
    } catch (const FbException& e) {
        conn.Library().RaiseError(e); // still active: the caller rolls back
    }
    FHandle = nullptr;
    TDrvTransaction::Commit();
}

void TFBTransaction::Rollback()
{
    CheckActive();
    auto& conn = Connection();
    for (auto* c : conn.FCommands)
        if (c->GetTransaction() == this) c->Close();
    // Unlike Commit, the handle and the active state are cleared before the server call, so after
    // Rollback the transaction is inactive whether or not the call succeeds.
    Firebird::ITransaction* handle = FHandle;
    FHandle = nullptr;
    TDrvTransaction::Rollback();
    fb::TStatus st(conn.Library());
    try {
        handle->rollback(&st);
    } catch (const FbException& e) {
        // A transaction that cannot even roll back (lost connection) is abandoned to the server.
        handle->release();
        conn.Library().RaiseError(e);
    }
}

// ---------------------------------------------------------------------------------------------------------
// TFBCommand

TFBCommand::~TFBCommand()
{
    // Statement interfaces are released first, then the command leaves its owner's list.
    ReleaseHandles();
    if (FOwner) EraseItem(FOwner->FCommands, this);
}

void TFBCommand::SetConnection(TDrvConnection* connection)
{
    // Leaving the old list before joining the new one keeps the command in at most one list. A
    // connection that is not a TFBConnection leaves FOwner null.
    if (FOwner) EraseItem(FOwner->FCommands, this);
    FOwner = dynamic_cast<TFBConnection*>(connection);
    if (FOwner) FOwner->FCommands.push_back(this);
    TDrvCommand::SetConnection(connection);
}

TFBConnection& TFBCommand::Connection() const
{
    // Throws when no Firebird connection is set; CheckConnected covers one that is set but closed.
    if (!FOwner) throw EDAError("Connection is not defined");
    FOwner->CheckConnected();
    return *FOwner;
}

Firebird::ITransaction* TFBCommand::ActiveTransaction() const
{
    // The command's transaction must be a TFBTransaction and active; its handle is the one
    // statements run in.
    auto* t = dynamic_cast<TFBTransaction*>(GetTransaction());
    if (!t) throw EDAError("Transaction is not defined");
    t->CheckActive();
    return t->Handle();
}

namespace {

// Skips blanks and comments; returns the offset of the next significant character.
size_t SkipBlanks(std::string_view sql, size_t i)
{
    // A line comment stops at its newline, which the next pass skips as a blank. An unterminated
    // block comment runs to the end of the text.
    while (i < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[i]))) {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0) {
            while (i < sql.size() && sql[i] != '\n') ++i;
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    return i;
}

// Reads the word at i (letters, digits, "_", "$").
std::string_view WordAt(std::string_view sql, size_t i)
{
    // Returns an empty view when i is at the end or on any other character.
    size_t j = i;
    while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '$')) ++j;
    return sql.substr(i, j - i);
}

// Offset just past the ")" closing the "(" at open, outside strings and comments; npos when unbalanced.
size_t MatchingParen(std::string_view sql, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < sql.size(); ++i) {
        const char c = sql[i];
        // Quoted strings and identifiers are skipped whole, a doubled quote staying inside them,
        // so parentheses in them do not count.
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            while (j < sql.size()) {
                if (sql[j] == c) {
                    if (j + 1 < sql.size() && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // i lands on the closing quote, and the loop's increment moves past it.
            i = j;
        } else if (sql.compare(i, 2, "--") == 0) {
            while (i < sql.size() && sql[i] != '\n') ++i;
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t end = sql.find("*/", i + 2);
            if (end == std::string_view::npos) return std::string_view::npos;
            // end + 1 is the comment's closing "/", which the loop's increment steps past.
            i = end + 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // For "(a, (b))" from offset 0, depth goes 1, 2, 1, 0, and the offset after the last
            // ")" is returned.
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

} // namespace

// For EXECUTE BLOCK, only references inside the parenthesised input list after BLOCK are client
// parameters, and those in the body are dropped. Any other statement keeps all its references.
std::vector<TDrvCommand::TParamRef> TFBCommand::SelectParamRefs(std::string_view sql, std::vector<TParamRef> refs) const
{
    size_t i = SkipBlanks(sql, 0);
    if (!dac::SameKey(WordAt(sql, i), "execute")) return refs;
    // i + 7 and i + 5 step over the words just matched, "execute" and "block".
    i = SkipBlanks(sql, i + 7);
    if (!dac::SameKey(WordAt(sql, i), "block")) return refs;
    i = SkipBlanks(sql, i + 5);
    // Only the header's input list holds client parameters; a block without one has none.
    if (i >= sql.size() || sql[i] != '(') return {};
    const size_t end = MatchingParen(sql, i);
    if (end == std::string_view::npos) return refs; // let the server report the syntax error
    std::vector<TParamRef> header;
    // Offsets strictly between the "(" and the position after ")" fall in the header. Moving from
    // r is allowed because refs is this call's own copy.
    for (auto& r : refs)
        if (r.Offset > i && r.Offset < end) header.push_back(std::move(r));
    return header;
}

void TFBCommand::Prepare()
{
    if (IsPrepared()) return;
    auto& conn = Connection();
    const auto& lib = conn.Library();
    fb::TStatus st(lib);

    // Preparing needs a transaction; without an active one a short read-only one serves.
    auto* t = dynamic_cast<TFBTransaction*>(GetTransaction());
    // An active command transaction is reused. Otherwise a read-only, read-committed transaction
    // is started for the prepare and committed afterwards.
    Firebird::ITransaction* tra = (t && t->GetActive()) ? t->Handle() : nullptr;
    Firebird::ITransaction* temp = nullptr;
    try {
        if (!tra) {
            const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                         isc_tpb_nowait};
            temp = tra = conn.Attachment()->startTransaction(&st, sizeof tpb, tpb);
        }
        const std::string& text = GetFinalSQL();
        FStatement = conn.Attachment()->prepare(&st, tra, static_cast<unsigned>(text.size()), text.c_str(), kDialect,
                                                Firebird::IStatement::PREPARE_PREFETCH_METADATA);
        FStatementType = FStatement->getType(&st);
        FInMeta = FStatement->getInputMetadata(&st);
        FOutMeta = FStatement->getOutputMetadata(&st);
        // A statement without output columns keeps no output metadata or buffer; a null FOutMeta
        // tells Execute, DescribeFields and ReadOutput there is nothing to read.
        if (FOutMeta->getCount(&st) == 0) {
            FOutMeta->release();
            FOutMeta = nullptr;
            FOutBuffer.clear();
        } else {
            // The buffer is sized once here and reused for every fetched row.
            FOutBuffer.assign(FOutMeta->getMessageLength(&st), 0);
        }
        if (temp) {
            temp->commit(&st);
            temp = nullptr;
        }
    } catch (const FbException& e) {
        // On failure, every interface obtained so far is released, the temporary transaction too,
        // so the command is left unprepared.
        ReleaseHandles();
        if (temp) temp->release();
        lib.RaiseError(e);
    }
    TDrvCommand::Prepare();
}

// Only drops the local references. Unprepare and Close first free server-side objects when an
// attachment is there.
void TFBCommand::ReleaseHandles() noexcept
{
    if (FResultSet) {
        FResultSet->release();
        FResultSet = nullptr;
    }
    if (FStatement) {
        FStatement->release();
        FStatement = nullptr;
    }
    if (FInMeta) {
        FInMeta->release();
        FInMeta = nullptr;
    }
    if (FOutMeta) {
        FOutMeta->release();
        FOutMeta = nullptr;
    }
    FHasOutput = false;
}

void TFBCommand::Unprepare()
{
    Close();
    // free needs a live attachment; without one the statement is only released below.
    if (FStatement && FOwner && FOwner->Attachment()) {
        fb::TStatus st(FOwner->Library());
        try {
            FStatement->free(&st); // releases the interface on success
            // Cleared so that ReleaseHandles does not release the statement a second time.
            FStatement = nullptr;
        } catch (const FbException&) {
            // Released below; the server drops it with the attachment.
        }
    }
    ReleaseHandles();
    TDrvCommand::Unprepare();
}

bool TFBCommand::IsQuery() const
{
    // Only select statements open a cursor; every other statement is executed directly.
    return FStatement &&
           (FStatementType == isc_info_sql_stmt_select || FStatementType == isc_info_sql_stmt_select_for_upd);
}

void TFBCommand::Close()
{
    if (FResultSet) {
        // The member is detached first, so even a failed close leaves the command without a
        // cursor.
        Firebird::IResultSet* rs = FResultSet;
        FResultSet = nullptr;
        if (FOwner && FOwner->Attachment()) {
            fb::TStatus st(FOwner->Library());
            try {
                rs->close(&st); // releases the interface on success
                rs = nullptr;
            } catch (const FbException&) {
            }
        }
        if (rs) rs->release();
    }
    FHasOutput = false;
    TDrvCommand::Close();
}

Firebird::IMessageMetadata* TFBCommand::BuildInput(std::vector<unsigned char>& buffer)
{
    auto& conn = Connection();
    const auto& lib = conn.Library();
    fb::TStatus st(lib);
    const auto& refs = GetParamRefs();
    const unsigned count = FInMeta->getCount(&st);
    // The server's parameter count must equal the number of references parsed from the text; a
    // mismatch throws before anything is built.
    if (count != refs.size())
        throw EDAError("The statement has " + std::to_string(count) + " parameters, the text " +
                       std::to_string(refs.size()));
    // A null result tells Execute to send no input message.
    if (count == 0) return nullptr;

    // The message describes each value as it is (integer, double, text...); the server converts it to the
    // parameter's type, with its own errors for values that do not fit.
    Firebird::IMetadataBuilder* builder = FInMeta->getBuilder(&st);
    Firebird::IMessageMetadata* meta = nullptr;
    try {
        for (unsigned i = 0; i < count; ++i) {
            const rtl::Variant& v = refs[i]->GetValue();
            const auto t = v.VarType();
            // A null value keeps the type the server described; only its null flag is set in the
            // second pass.
            if (v.IsEmptyOrNull()) continue; // the described type, with the null flag set
            if (t == rtl::varBoolean) {
                builder->setType(&st, i, SQL_BOOLEAN);
                builder->setLength(&st, i, 1);
            } else if (IsIntegerVariant(t)) {
                builder->setType(&st, i, SQL_INT64);
                builder->setLength(&st, i, 8);
                builder->setScale(&st, i, 0);
            } else if (v.IsFloat()) {
                builder->setType(&st, i, SQL_DOUBLE);
                builder->setLength(&st, i, 8);
                builder->setScale(&st, i, 0);
            } else if (t == rtl::varDate || t == rtl::varSQLTimeStamp) {
                builder->setType(&st, i, SQL_TIMESTAMP);
                builder->setLength(&st, i, 8);
            } else {
                // Bytes and shared objects are sent as octets, other values as text in the
                // connection's character set.
                const bool binary = t == rtl::varBytes || t == rtl::varSharedObject;
                const size_t size = binary ? v.AsBytes().size() : v.AsString().size();
                if (size > static_cast<size_t>(kMaxVarying))
                    throw EDAError("Parameter value too long: " + refs[i]->GetName());
                builder->setType(&st, i, SQL_VARYING);
                // An empty value still declares a one-byte VARYING; its written length is 0.
                builder->setLength(&st, i, static_cast<unsigned>(std::max<size_t>(size, 1)));
                builder->setCharSet(&st, i, binary ? kCharsetOctets : (conn.IsUtf8() ? kCharsetUtf8 : kCharsetNone));
                builder->setScale(&st, i, 0);
            }
        }
        meta = builder->getMetadata(&st);
        builder->release();
        builder = nullptr;

        // Second pass: offsets and null flags come from the metadata just built, so values are
        // written only once it exists.
        buffer.assign(meta->getMessageLength(&st), 0);
        for (unsigned i = 0; i < count; ++i) {
            const rtl::Variant& v = refs[i]->GetValue();
            auto* nullFlag = reinterpret_cast<short*>(&buffer[meta->getNullOffset(&st, i)]);
            unsigned char* data = &buffer[meta->getOffset(&st, i)];
            if (v.IsEmptyOrNull()) {
                *nullFlag = -1;
                continue;
            }
            *nullFlag = 0;
            // The type read back from the built metadata selects how the value is written,
            // matching the first pass's choice.
            switch (meta->getType(&st, i)) {
            case SQL_BOOLEAN: *data = v.AsBoolean() ? 1 : 0; break;
            case SQL_INT64: {
                const std::int64_t n = v.AsInt64();
                std::memcpy(data, &n, 8);
                break;
            }
            case SQL_DOUBLE: {
                const double d = v.AsFloat();
                std::memcpy(data, &d, 8);
                break;
            }
            case SQL_TIMESTAMP: {
                ISC_TIMESTAMP ts;
                ToIscTimeStamp(v.AsDateTime(), ts);
                std::memcpy(data, &ts, sizeof ts);
                break;
            }
            default: { // SQL_VARYING
                const auto t = v.VarType();
                const std::string bytes = (t == rtl::varBytes || t == rtl::varSharedObject) ? [&] {
                    auto b = v.AsBytes();
                    return std::string(b.begin(), b.end());
                }()
                                                                                            : v.AsString();
                // VARYING data is a 2-byte length followed by the bytes; the length fits because
                // the first pass limited it to 32765.
                const auto len = static_cast<std::uint16_t>(bytes.size());
                std::memcpy(data, &len, 2);
                std::memcpy(data + 2, bytes.data(), bytes.size());
                break;
            }
            }
        }
    } catch (const FbException& e) {
        // Both metadata objects are released on any failure; meta is non-null only once it has
        // been built.
        if (builder) builder->release();
        if (meta) meta->release();
        lib.RaiseError(e);
    } catch (...) {
        if (builder) builder->release();
        if (meta) meta->release();
        throw;
    }
    // The caller owns the returned metadata and releases it.
    return meta;
}

void TFBCommand::Execute()
{
    // Prepares on demand. The transaction is checked before any previous cursor is closed.
    if (!IsPrepared()) Prepare();
    auto& conn = Connection();
    const auto& lib = conn.Library();
    Firebird::ITransaction* tra = ActiveTransaction();
    // Drops a previous cursor or pending output row before the new execution.
    Close();

    std::vector<unsigned char> inBuffer;
    Firebird::IMessageMetadata* inMeta = BuildInput(inBuffer);
    fb::TStatus st(lib);
    try {
        if (IsQuery()) {
            // Queries open a cursor that FetchNext reads row by row. Other statements write their
            // single output row, if any, straight into FOutBuffer.
            FResultSet = FStatement->openCursor(&st, tra, inMeta, inMeta ? inBuffer.data() : nullptr, FOutMeta, 0);
            SetCursorState(dac::TCursorState::csFetching);
        } else {
            FStatement->execute(&st, tra, inMeta, inMeta ? inBuffer.data() : nullptr, FOutMeta,
                                FOutMeta ? FOutBuffer.data() : nullptr);
            // Marks that one row waits in FOutBuffer for FetchNext or ReadOutput.
            FHasOutput = FOutMeta != nullptr;
        }
        FRowsAffected = static_cast<std::int64_t>(FStatement->getAffectedRecords(&st));
    } catch (const FbException& e) {
        if (inMeta) inMeta->release();
        lib.RaiseError(e);
    }
    // The input metadata is needed only for the call itself.
    if (inMeta) inMeta->release();
}

void TFBCommand::DescribeFields(std::vector<TFieldDesc>& fields) const
{
    fields.clear();
    if (!FOutMeta) return;
    const auto& lib = FOwner->Library();
    fb::TStatus st(lib);
    try {
        const unsigned count = FOutMeta->getCount(&st);
        for (unsigned i = 0; i < count; ++i) {
            TFieldDesc f;
            f.Name = FOutMeta->getAlias(&st, i);
            f.ActualName = FOutMeta->getField(&st, i);
            f.TableName = FOutMeta->getRelation(&st, i);
            f.FieldNo = static_cast<int>(i) + 1;
            const unsigned type = FOutMeta->getType(&st, i);
            const int scale = FOutMeta->getScale(&st, i);
            const unsigned length = FOutMeta->getLength(&st, i);
            const unsigned charset = FOutMeta->getCharSet(&st, i);
            // UTF-8 columns report byte lengths at up to 4 bytes a character: a UTF8 VARCHAR(10)
            // reports 40, so Length becomes 10.
            const int bytesPerChar = charset == kCharsetUtf8 ? 4 : 1;
            f.DBType = static_cast<std::uint16_t>(type);
            f.DBLength = static_cast<int>(length);
            f.DBScale = scale;
            f.Required = !FOutMeta->isNullable(&st, i);
            switch (type) {
            case SQL_TEXT:
                f.DataType = charset == kCharsetOctets ? dac::dtBytes : dac::dtFixedChar;
                f.Fixed = true;
                f.Length = static_cast<int>(length) / (charset == kCharsetOctets ? 1 : bytesPerChar);
                break;
            case SQL_VARYING:
                f.DataType = charset == kCharsetOctets ? dac::dtVarBytes : dac::dtString;
                f.Length = static_cast<int>(length) / (charset == kCharsetOctets ? 1 : bytesPerChar);
                break;
            case SQL_SHORT:
            case SQL_LONG:
            case SQL_INT64:
                // Scaled integers become floats whose Length is their storage precision (4, 9 or
                // 18 digits) and whose Scale is the number of decimals: scale -2 gives 2.
                if (scale != 0) {
                    f.DataType = dac::dtFloat;
                    f.Length = type == SQL_SHORT ? 4 : type == SQL_LONG ? 9 : 18;
                    f.Scale = -scale;
                } else {
                    f.DataType = type == SQL_SHORT ? dac::dtInt16 : type == SQL_LONG ? dac::dtInt32 : dac::dtInt64;
                }
                break;
            case SQL_FLOAT:
            case SQL_DOUBLE:
            case SQL_D_FLOAT: f.DataType = dac::dtFloat; break;
            case SQL_TIMESTAMP: f.DataType = dac::dtDateTime; break;
            case SQL_TYPE_DATE: f.DataType = dac::dtDate; break;
            case SQL_TYPE_TIME: f.DataType = dac::dtTime; break;
            case SQL_BOOLEAN: f.DataType = dac::dtBoolean; break;
            // Blob subtype 1 is text and becomes a memo; any other subtype is binary.
            case SQL_BLOB: f.DataType = FOutMeta->getSubType(&st, i) == 1 ? dac::dtMemo : dac::dtBlob; break;
            case SQL_NULL: f.DataType = dac::dtUnknown; break;
            // An unlisted type throws rather than describe a field.
            default: throw EDAError("The " + f.Name + " field has unknown data type " + std::to_string(type));
            }
            fields.push_back(std::move(f));
        }
    } catch (const FbException& e) {
        lib.RaiseError(e);
    }
}

void TFBCommand::DecodeRow(std::vector<rtl::Variant>& row)
{
    const auto& lib = FOwner->Library();
    fb::TStatus st(lib);
    try {
        const unsigned count = FOutMeta->getCount(&st);
        row.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char* data = &FOutBuffer[FOutMeta->getOffset(&st, i)];
            short isNull;
            // A nonzero null flag means NULL.
            std::memcpy(&isNull, &FOutBuffer[FOutMeta->getNullOffset(&st, i)], sizeof isNull);
            if (isNull) {
                row[i] = rtl::Variant::Null();
                continue;
            }
            const unsigned type = FOutMeta->getType(&st, i);
            const int scale = FOutMeta->getScale(&st, i);
            const unsigned charset = FOutMeta->getCharSet(&st, i);
            switch (type) {
            case SQL_TEXT: {
                const unsigned len = FOutMeta->getLength(&st, i);
                if (charset == kCharsetOctets)
                    row[i] = rtl::Variant(rtl::TBytes(data, data + len));
                else // CHAR values come padded with blanks: the text is the value without them
                    row[i] = rtl::Variant(TrimRightSpaces(reinterpret_cast<const char*>(data), len));
                break;
            }
            case SQL_VARYING: {
                std::uint16_t len;
                // The first two bytes give the actual length, and the value follows them.
                std::memcpy(&len, data, 2);
                if (charset == kCharsetOctets)
                    row[i] = rtl::Variant(rtl::TBytes(data + 2, data + 2 + len));
                else
                    row[i] = rtl::Variant(std::string(reinterpret_cast<const char*>(data + 2), len));
                break;
            }
            case SQL_SHORT:
            case SQL_LONG:
            case SQL_INT64: {
                std::int64_t n = 0;
                if (type == SQL_SHORT) {
                    std::int16_t s;
                    std::memcpy(&s, data, 2);
                    n = s;
                } else if (type == SQL_LONG) {
                    std::int32_t l;
                    std::memcpy(&l, data, 4);
                    n = l;
                } else
                    std::memcpy(&n, data, 8);
                // A scaled integer is multiplied by 10^scale: 12345 with scale -2 gives 123.45 as
                // a double.
                if (scale != 0)
                    row[i] = rtl::Variant(static_cast<double>(n) * std::pow(10.0, scale));
                else if (type == SQL_INT64)
                    row[i] = rtl::Variant(n);
                else
                    row[i] = rtl::Variant(static_cast<std::int32_t>(n));
                break;
            }
            case SQL_FLOAT: {
                float f;
                std::memcpy(&f, data, 4);
                row[i] = rtl::Variant(static_cast<double>(f));
                break;
            }
            case SQL_DOUBLE:
            case SQL_D_FLOAT: {
                double d;
                std::memcpy(&d, data, 8);
                row[i] = rtl::Variant(d);
                break;
            }
            case SQL_TIMESTAMP: {
                ISC_TIMESTAMP ts;
                std::memcpy(&ts, data, sizeof ts);
                // Inverse of ToIscTimeStamp: date 15019 with time 432,000,000 gives 1.5.
                row[i] = rtl::Variant::FromDateTime(static_cast<double>(ts.timestamp_date) - kIscDateOffset +
                                                    ts.timestamp_time / kIscTimeUnitsPerDay);
                break;
            }
            case SQL_TYPE_DATE: {
                ISC_DATE d;
                std::memcpy(&d, data, sizeof d);
                row[i] = rtl::Variant::FromDateTime(static_cast<double>(d) - kIscDateOffset);
                break;
            }
            case SQL_TYPE_TIME: {
                ISC_TIME t;
                std::memcpy(&t, data, sizeof t);
                // A time alone becomes a fraction of day 0.
                row[i] = rtl::Variant::FromDateTime(t / kIscTimeUnitsPerDay);
                break;
            }
            case SQL_BOOLEAN: row[i] = rtl::Variant(*data != 0); break;
            case SQL_BLOB: {
                ISC_QUAD id;
                std::memcpy(&id, data, sizeof id);
                // Blobs are read in the command's active transaction, so that transaction must
                // still be active while rows are decoded.
                Firebird::IBlob* blob = FOwner->Attachment()->openBlob(&st, ActiveTransaction(), &id, 0, nullptr);
                std::string content;
                char chunk[16384];
                for (;;) {
                    unsigned got = 0;
                    const int r = blob->getSegment(&st, sizeof chunk, chunk, &got);
                    // Reads segments until no data is left; any other result, a partial segment
                    // included, appends the got bytes.
                    if (r == Firebird::IStatus::RESULT_NO_DATA) break;
                    content.append(chunk, got);
                }
                blob->close(&st);
                if (FOutMeta->getSubType(&st, i) == 1)
                    row[i] = rtl::Variant(std::move(content));
                else
                    row[i] = rtl::Variant(rtl::TBytes(content.begin(), content.end()));
                break;
            }
            // Types not handled here come back as NULL.
            default: row[i] = rtl::Variant::Null(); break;
            }
        }
    } catch (const FbException& e) {
        lib.RaiseError(e);
    }
}

bool TFBCommand::FetchNext(std::vector<rtl::Variant>& row)
{
    if (FHasOutput) { // an executed procedure call: its one output row
        FHasOutput = false;
        DecodeRow(row);
        return true;
    }
    // Without an open cursor there are no rows.
    if (!FResultSet) return false;
    const auto& lib = FOwner->Library();
    fb::TStatus st(lib);
    int r = 0;
    try {
        r = FResultSet->fetchNext(&st, FOutBuffer.data());
    } catch (const FbException& e) {
        lib.RaiseError(e);
    }
    // Any result other than RESULT_OK ends the rows; FOutBuffer holds a new row only on RESULT_OK.
    if (r != Firebird::IStatus::RESULT_OK) return false;
    DecodeRow(row);
    return true;
}

void TFBCommand::ReadOutput(std::vector<rtl::Variant>& row)
{
    if (!FOutMeta) {
        row.clear();
        return;
    }
    DecodeRow(row);
}

// ---------------------------------------------------------------------------------------------------------
// TFBRecordSet

void TFBRecordSet::InitFieldDescriptions() { Command().DescribeFields(FFields); }

// Each call returns the command's next row, whether the pending output row or the cursor's next.
bool TFBRecordSet::FetchRow(std::vector<rtl::Variant>& row) { return Command().FetchNext(row); }
