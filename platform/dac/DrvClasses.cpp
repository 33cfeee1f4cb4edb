/*
 * Base behaviour of the driver layer: parameter descriptions, the driver connection, transaction,
 * command and record set. A record set creates its command lazily through its connection's
 * CreateCommand and passes its connection and transaction on to it. The command's SetSQL scans
 * ":name" and "?" references, keeps those chosen by SelectParamRefs, rebuilds the parameter list
 * while carrying over the type and value of names that remain, and builds the final SQL with
 * ParamMarker. Prepare, Open, Fetch and Close then move the command's cursor state through
 * csInactive, csPrepared, csFetching and csFetched. At this level the connection only records its
 * state and two properties, and the savepoint calls raise EDAError.
 */
#include "platform/dac/DrvClasses.h"

#include "platform/dac/DAConnectionString.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------------------
// TParamDesc, TParamDescs

void TParamDesc::SetArraySize(int size)
{
    // Resizing keeps the values of the rows that remain; growing adds empty values.
    if (size < 1) throw std::invalid_argument("TParamDesc::SetArraySize: size below 1");
    FValues.resize(static_cast<size_t>(size));
}

const rtl::Variant& TParamDesc::GetItemValue(int row) const
{
    // A single value serves every non-negative row: with one value, row 5 reads that value. A
    // negative row always raises.
    if (FValues.size() == 1 && row >= 0) return FValues.front();
    if (row < 0 || static_cast<size_t>(row) >= FValues.size())
        throw EDAError(rtl::Format("Parameter %s has no value for row %d", {FName, row}));
    return FValues[static_cast<size_t>(row)];
}

void TParamDesc::SetItemValue(int row, const rtl::Variant& value)
{
    if (row < 0) throw std::invalid_argument("TParamDesc::SetItemValue: negative row");
    // Growing breaks the single-value sharing. After SetItemValue(2, x) on one value, row 1 is
    // empty and GetItemNull(1) is true.
    if (static_cast<size_t>(row) >= FValues.size()) FValues.resize(static_cast<size_t>(row) + 1);
    // Row 0 goes through SetValue rather than a direct store into FValues.
    if (row == 0)
        SetValue(value);
    else
        FValues[static_cast<size_t>(row)] = value;
}

bool TParamDesc::GetItemNull(int row) const
{
    const int t = GetItemValue(row).VarType();
    // Both an empty and a null variant count as null.
    return t == rtl::varEmpty || t == rtl::varNull;
}

TParamDesc& TParamDescs::Add(std::unique_ptr<TParamDesc> param)
{
    FItems.push_back(std::move(param));
    // FVersion changes on every Add, so a holder of the list can tell that it changed. The list
    // owns the parameter, and the returned reference stays tied to it.
    ++FVersion;
    return *FItems.back();
}

namespace {

// Names equal without regard to ASCII case.
bool SameParamName(std::string_view a, std::string_view b)
{
    // Only ASCII letters are folded; bytes from 0x80 up must match exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

TParamDesc* TParamDescs::FindParam(std::string_view name) const
{
    // FNext is updated even though the method is const.
    if (name.empty()) return nullptr;
    // The usual call names the parameter after the last one found, spelt as declared: that one is taken
    // when no parameter before it has the name (the first of that name is the answer).
    const std::size_t guess = FNext < FItems.size() ? FNext : 0;
    // Example: with items [X, Y] and FNext 1, looking up "Y" matches at the guess. The scan over
    // item 0 finds no case-insensitive match, so Y is returned and FNext becomes 2. With items
    // ["a", "A"] and a guess of "A", the scan returns "a" instead.
    if (guess < FItems.size() && FItems[guess]->GetName() == name) {
        std::size_t i = 0;
        while (i < guess && !SameParamName(FItems[i]->GetName(), name)) ++i;
        FNext = i + 1;
        return FItems[i].get();
    }
    // This full scan covers a guess that missed or a name spelt in another case; FNext points just
    // past the match for the next call.
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (SameParamName(FItems[i]->GetName(), name)) {
            FNext = i + 1;
            return FItems[i].get();
        }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// TDrvConnection

TDrvConnection::~TDrvConnection() { rtl::SecureWipe(FPassword); }

void TDrvConnection::SetPassword(std::string value)
{
    // The old password is wiped before it is replaced, so its bytes do not linger in freed memory.
    rtl::SecureWipe(FPassword);
    FPassword = std::move(value);
}

// This base ignores the argument and only marks the connection as connected.
void TDrvConnection::Connect(const std::string&) { FConnected = true; }

void TDrvConnection::Disconnect() { FConnected = false; }

// Only prDatabase and prUseTransactions are handled here; false tells the caller that the property
// was not taken.
bool TDrvConnection::SetProp(int prop, const rtl::Variant& value)
{
    if (prop == dac::prDatabase) {
        FDatabase = value.AsString();
        return true;
    }
    if (prop == dac::prUseTransactions) {
        FUseTransactions = value.AsBoolean();
        return true;
    }
    return false;
}

bool TDrvConnection::GetProp(int prop, rtl::Variant& value) const
{
    if (prop == dac::prDatabase) {
        value = rtl::Variant(FDatabase);
        return true;
    }
    if (prop == dac::prUseTransactions) {
        value = rtl::Variant(FUseTransactions);
        return true;
    }
    return false;
}

void TDrvConnection::ExecSQL(const std::string& text, TDrvTransaction* transaction)
{
    // A new command is made for each call and is destroyed on return; it is unprepared both after
    // success and before an exception from Execute is rethrown.
    auto command = CreateCommand();
    command->SetConnection(this);
    command->SetTransaction(transaction);
    command->SetSQL(text);
    command->Prepare();
    try {
        command->Execute();
    } catch (...) {
        command->Unprepare();
        throw;
    }
    command->Unprepare();
}

TDrvTransaction& TDrvConnection::GetInternalTransaction()
{
    // Created once, on first use, with this connection enlisted; later calls return the same
    // transaction.
    if (!FInternalTransaction) {
        FInternalTransaction = CreateTransaction();
        FInternalTransaction->AddConnection(this);
    }
    return *FInternalTransaction;
}

void TDrvConnection::AssignFrom(TDrvConnection* source)
{
    // A null source or self-assignment does nothing. Only location, login, port and type map are
    // copied; the connected state and FUseTransactions stay as they are.
    if (!source || source == this) return;
    FServer = source->FServer;
    FDatabase = source->FDatabase;
    FUsername = source->FUsername;
    // Goes through SetPassword so the old password is wiped first.
    SetPassword(source->FPassword);
    FPort = source->FPort;
    FDataTypeMap = source->FDataTypeMap;
}

void TDrvConnection::DoError(const EDAError& error, bool& fail)
{
    // The handler may change fail through the reference; with no handler, fail keeps the caller's
    // value.
    if (OnError) OnError(error, fail);
}

void TDrvConnection::CheckConnected() const
{
    if (!FConnected) throw EDAError("Connection is not active");
}

// ---------------------------------------------------------------------------------------------------------
// TDrvTransaction

void TDrvTransaction::AddConnection(TDrvConnection* connection)
{
    // A connection is enlisted at most once, but the version counter moves even when it was
    // already there.
    if (std::find(FConnections.begin(), FConnections.end(), connection) == FConnections.end())
        FConnections.push_back(connection);
    ++FConnectionsVersion;
}

void TDrvTransaction::RemoveConnection(TDrvConnection* connection)
{
    // Removes every occurrence; the version counter moves even when the connection was absent.
    FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), connection), FConnections.end());
    ++FConnectionsVersion;
}

void TDrvTransaction::StartTransaction()
{
    // Starting needs at least one enlisted connection, and every one of them must be connected.
    if (FConnections.empty()) throw EDAError("There are no connections in the transaction");
    for (auto* c : FConnections)
        if (!c->GetConnected()) throw EDAError("One of the connections in the transaction is not active");
    FActive = true;
}

void TDrvTransaction::Commit()
{
    // Commit and Rollback raise on an inactive transaction; at this level each only clears the
    // active flag.
    CheckActive();
    FActive = false;
}

void TDrvTransaction::Rollback()
{
    CheckActive();
    FActive = false;
}

void TDrvTransaction::Savepoint(const std::string&) { throw EDAError("Savepoints are not supported"); }
void TDrvTransaction::ReleaseSavepoint(const std::string&) { throw EDAError("Savepoints are not supported"); }
void TDrvTransaction::RollbackToSavepoint(const std::string&) { throw EDAError("Savepoints are not supported"); }

void TDrvTransaction::CheckActive() const
{
    if (!FActive) throw EDAError("Can't perform operation on inactive transaction");
}

// ---------------------------------------------------------------------------------------------------------
// TDrvCommand

namespace {

// Letters, "_" and any byte from 0x80 up can start a name; digits and "$" may follow.
bool IsNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '$'; }

} // namespace

// Example: "a=:p1 and ':q'" gives one reference, at offset 2 with length 3 and name "p1". The ":q"
// inside the quotes is skipped, and in "a:b" the ":" follows a name character, so it is not a
// reference.
std::vector<TDrvCommand::TParamRef> TDrvCommand::ScanParamRefs(std::string_view sql)
{
    std::vector<TParamRef> refs;
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // String literal or quoted identifier; a doubled quote stays inside.
            ++i;
            while (i < n) {
                if (sql[i] == c) {
                    if (i + 1 < n && sql[i + 1] == c) {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            // Steps past the closing quote; an unclosed quote runs to the end of the text.
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            const size_t end = sql.find("*/", i + 2);
            // An unclosed block comment consumes the rest of the text.
            i = end == std::string_view::npos ? n : end + 2;
        } else if (c == ':' && i + 1 < n && IsNameStart(static_cast<unsigned char>(sql[i + 1])) &&
                   (i == 0 || !IsNameChar(static_cast<unsigned char>(sql[i - 1])))) {
            size_t j = i + 1;
            while (j < n && IsNameChar(static_cast<unsigned char>(sql[j]))) ++j;
            refs.push_back({i, j - i, std::string(sql.substr(i + 1, j - i - 1))});
            i = j;
        } else if (c == '?') {
            // Each "?" is a positional reference with an empty name and length 1.
            refs.push_back({i, 1, std::string()});
            ++i;
        } else {
            ++i;
        }
    }
    return refs;
}

void TDrvCommand::ParseSQL(const std::string& sql)
{
    // SelectParamRefs decides which scanned references are kept. The old list is swapped out so
    // that values can be carried over from it by name.
    auto refs = SelectParamRefs(sql, ScanParamRefs(sql));

    // Keep the values of parameters whose names stay.
    TParamDescs old;
    std::swap(old, FParams);
    FParamRefs.clear();

    std::string final;
    final.reserve(sql.size());
    size_t last = 0;
    // Example: "a = :x or b = :X or c = ?" gives two parameters (x and an unnamed one) and three
    // entries in FParamRefs, the first two pointing to x. Named references share a parameter
    // regardless of case, and each "?" gets its own.
    for (size_t k = 0; k < refs.size(); ++k) {
        const auto& ref = refs[k];
        // The text between references is copied verbatim, and each reference is replaced by the
        // marker ParamMarker gives for its position k.
        final.append(sql, last, ref.Offset - last);
        final += ParamMarker(k, ref);
        last = ref.Offset + ref.Length;

        TParamDesc* param = ref.Name.empty() ? nullptr : FParams.FindParam(ref.Name);
        if (!param) {
            auto p = CreateParamDesc();
            p->SetName(ref.Name);
            if (TParamDesc* before = ref.Name.empty() ? nullptr : old.FindParam(ref.Name)) {
                p->SetDataType(before->GetDataType());
                p->SetValue(before->GetValue());
            }
            param = &FParams.Add(std::move(p));
        }
        FParamRefs.push_back(param);
    }
    final.append(sql, last, std::string::npos);
    FFinalSQL = std::move(final);
}

void TDrvCommand::SetSQL(const std::string& sql)
{
    // Unpreparing first keeps a prepared statement from outliving the text it was prepared for.
    if (IsPrepared()) Unprepare();
    FSQL = sql;
    ParseSQL(sql);
}

void TDrvCommand::Prepare()
{
    // At this level preparing only sets the state.
    FPrepared = true;
    FCursorState = dac::TCursorState::csPrepared;
}

void TDrvCommand::Unprepare()
{
    // An open cursor is closed first; whatever the state was, the command ends csInactive.
    if (FCursorState == dac::TCursorState::csFetching) Close();
    FPrepared = false;
    FCursorState = dac::TCursorState::csInactive;
}

void TDrvCommand::Close()
{
    // Only an open or exhausted cursor is closed, returning to csPrepared or csInactive depending
    // on FPrepared; other states are left as they are.
    if (FCursorState == dac::TCursorState::csFetching || FCursorState == dac::TCursorState::csFetched)
        FCursorState = FPrepared ? dac::TCursorState::csPrepared : dac::TCursorState::csInactive;
}

// ---------------------------------------------------------------------------------------------------------
// TDrvRecordSet

void TDrvRecordSet::SetConnection(TDrvConnection* connection)
{
    FConnection = connection;
    // A command created later receives the connection in GetCommand instead.
    if (FCommand) FCommand->SetConnection(connection);
}

void TDrvRecordSet::SetTransaction(TDrvTransaction* transaction)
{
    FTransaction = transaction;
    if (FCommand) FCommand->SetTransaction(transaction);
}

std::unique_ptr<TDrvCommand> TDrvRecordSet::CreateCommand()
{
    // The command comes from the connection, so the connection must be set first.
    if (!FConnection) throw EDAError("Connection is not defined");
    return FConnection->CreateCommand();
}

TDrvCommand& TDrvRecordSet::GetCommand()
{
    // Created on first use and given the current connection and transaction.
    if (!FCommand) {
        FCommand = CreateCommand();
        FCommand->SetConnection(FConnection);
        FCommand->SetTransaction(FTransaction);
    }
    return *FCommand;
}

void TDrvRecordSet::SetSQL(const std::string& sql)
{
    // The field descriptions belong to the old text, so they are dropped before the command's SQL
    // changes.
    if (FActive) Close();
    FFields.clear();
    GetCommand().SetSQL(sql);
}

void TDrvRecordSet::Prepare()
{
    auto& command = GetCommand();
    if (!command.IsPrepared()) command.Prepare();
    // The field descriptions are rebuilt by InitFieldDescriptions on every Prepare, including when
    // the command was already prepared.
    FFields.clear();
    InitFieldDescriptions();
}

void TDrvRecordSet::Unprepare()
{
    if (FActive) Close();
    if (FCommand) FCommand->Unprepare();
    FFields.clear();
}

void TDrvRecordSet::Open()
{
    // Opening an open record set does nothing; only a statement that returns rows is executed, and
    // the row starts as one empty value per field.
    if (FActive) return;
    if (!IsPrepared()) Prepare();
    auto& command = GetCommand();
    if (!command.IsQuery()) throw EDAError("SQL statement doesn't return rows");
    command.Execute();
    FRow.assign(FFields.size(), rtl::Variant());
    FActive = true;
}

void TDrvRecordSet::Close()
{
    if (!FActive) return;
    // The flag and the row are cleared before InternalClose closes the command's cursor.
    FActive = false;
    FRow.clear();
    InternalClose();
}

void TDrvRecordSet::InternalClose()
{
    if (FCommand) FCommand->Close();
}

bool TDrvRecordSet::Fetch()
{
    if (!FActive) throw EDAError("Record set is not open");
    auto& command = GetCommand();
    // Only a fetching cursor is read, so once the end is reached later calls return false without
    // calling FetchRow.
    if (command.GetCursorState() != dac::TCursorState::csFetching) return false;
    // The row is reset before FetchRow, so a value it does not write shows as empty rather than
    // left over from the previous row.
    FRow.assign(FFields.size(), rtl::Variant());
    if (FetchRow(FRow)) return true;
    // At the end the row is emptied and the cursor marked csFetched.
    FRow.assign(FFields.size(), rtl::Variant());
    command.SetCursorState(dac::TCursorState::csFetched);
    return false;
}

namespace {

// ASCII case-insensitive equality, inline: field lookup by name runs for every value a caller reads, and
// callers mostly write the name as the field has it, so bytes are compared whole first.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    // Equal bytes settle the common case without folding.
    if (dac::SameBytes(a.data(), b.data(), a.size())) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Bytes below 'A' wrap around to large unsigned values, so one comparison tests the range
        // 'A'..'Z'; 'a' (97) gives 32 and is left alone.
        if (unsigned(x - 'A') < 26u) x += 'a' - 'A';
        if (unsigned(y - 'A') < 26u) y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

} // namespace

int TDrvRecordSet::FindFieldScan(std::string_view name) const
{
    // The search starts after the field found last: a caller reading its fields by name in the same order
    // row after row finds each one at the first comparison.
    const size_t n = FFields.size();
    size_t i = FFindHint < n ? FFindHint : 0;
    // Example: with fields [ID, NAME, AGE] and a hint of 0, "NAME" is found at the second
    // comparison and the hint becomes 2; "AGE" is then found at once and the hint wraps to 0. With
    // no fields the result is -1.
    for (size_t k = 0; k < n; ++k, i = i + 1 == n ? 0 : i + 1)
        if (SameName(FFields[i].Name, name)) {
            FFindHint = i + 1 < n ? i + 1 : 0;
            return static_cast<int>(i);
        }
    return -1;
}

void TDrvRecordSet::GetFieldAsVariant(int index, rtl::Variant& value) const
{
    // The index is checked against the current row, which is empty while the record set is closed,
    // so any read then raises.
    if (index < 0 || static_cast<size_t>(index) >= FRow.size()) throw EDAError("Field index out of range");
    value = FRow[static_cast<size_t>(index)];
}

bool TDrvRecordSet::VariantIsNull(int index) const
{
    rtl::Variant v;
    GetFieldAsVariant(index, v);
    return v.IsEmptyOrNull();
}

bool TDrvRecordSet::VariantAsString(int index, std::string& value) const
{
    rtl::Variant v;
    GetFieldAsVariant(index, v);
    // Each VariantAs method returns false for an empty or null value and leaves value untouched;
    // otherwise the variant's own conversion sets it.
    if (v.IsEmptyOrNull()) return false;
    value = v.AsString();
    return true;
}

bool TDrvRecordSet::VariantAsInteger(int index, std::int32_t& value) const
{
    rtl::Variant v;
    GetFieldAsVariant(index, v);
    if (v.IsEmptyOrNull()) return false;
    value = v.AsInteger();
    return true;
}

bool TDrvRecordSet::VariantAsFloat(int index, double& value) const
{
    rtl::Variant v;
    GetFieldAsVariant(index, v);
    if (v.IsEmptyOrNull()) return false;
    value = v.AsFloat();
    return true;
}

bool TDrvRecordSet::VariantAsDateTime(int index, TDateTime& value) const
{
    rtl::Variant v;
    GetFieldAsVariant(index, v);
    if (v.IsEmptyOrNull()) return false;
    value = v.AsDateTime();
    return true;
}
