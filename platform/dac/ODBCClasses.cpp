/*
 * Runs SQL through ODBC and reads its results and catalog. A connection owns the environment and
 * connection handles and keeps a set of the commands that hold statement handles; Disconnect frees
 * those statements before the connection handle. A command allocates its statement and registers
 * with the connection in Prepare, then binds parameter values from variants into its own buffers
 * in Execute. A record set describes the result columns once, then fetches row after row into
 * variants with SQLGetData. Transactions switch autocommit off on each ODBC connection and end
 * with SQLEndTran. Metadata runs catalog functions on short-lived statements and filters their
 * rows by the restrictions again.
 */
#include "platform/dac/ODBCClasses.h"

#include "platform/dac/DAConnectionString.h"
#include "platform/dac/DAError.h"
#include "platform/rtl/Blob.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/SqlTimSt.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

// Execute binds SQLLEN references straight into the indicator storage, so the build stops on a
// platform where SQLLEN is not long.
static_assert(std::is_same_v<SQLLEN, long>, "indicators are kept as long");

namespace {

// The diagnostic records of a handle as one EODBCError.
[[noreturn]] void RaiseDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const char* operation)
{
    // Only the first diagnostic record's SQLSTATE and native code go into the exception; the
    // message joins every record.
    std::string message, firstState;
    SQLINTEGER firstNative = 0;
    // A null handle reads no records. The loop ends when SQLGetDiagRec stops succeeding, which
    // happens once the records run out.
    for (SQLSMALLINT record = 1; handle; ++record) {
        // A SQLSTATE has five characters plus the terminator.
        SQLCHAR state[6] = {};
        SQLCHAR text[SQL_MAX_MESSAGE_LENGTH] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRec(handleType, handle, record, state, &native, text, sizeof text, &length);
        if (!SQL_SUCCEEDED(rc)) break;
        if (record == 1) {
            firstState = reinterpret_cast<char*>(state);
            firstNative = native;
        } else {
            message += '\n';
        }
        message += "[" + std::string(reinterpret_cast<char*>(state)) + "] " + reinterpret_cast<char*>(text);
    }
    // No diagnostics gives a message made from the operation, e.g. "SQLExecute failed".
    if (message.empty()) message = std::string(operation) + " failed";
    throw EODBCError(message, firstState, static_cast<int>(firstNative));
}

// SQL_SUCCESS_WITH_INFO and SQL_NO_DATA both pass; anything else raises the handle's diagnostics.
void Check(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char* operation)
{
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) RaiseDiagnostics(handleType, handle, operation);
}

// Returns empty text when there is no connection handle or the call fails. The 256-byte buffer
// cuts longer answers to 255 bytes.
std::string InfoText(void* dbc, SQLUSMALLINT item)
{
    if (!dbc) return {};
    SQLCHAR text[256] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(static_cast<SQLHDBC>(dbc), item, text, sizeof text, &length))) return {};
    return reinterpret_cast<char*>(text);
}

// Texts beyond this many bytes are bound as LONGVARCHAR, binaries as LONGVARBINARY.
constexpr std::size_t LongValueBytes = 8000;

} // namespace

// ---------------------------------------------------------------------------------------------
// TODBCConnection

TODBCConnection::~TODBCConnection()
{
    // Exceptions from Disconnect are swallowed because a destructor must not throw.
    try {
        Disconnect();
    } catch (...) {
    }
}

// Each factory returns the ODBC class of its kind.
std::unique_ptr<TDrvCommand> TODBCConnection::CreateCommand() { return std::make_unique<TODBCCommand>(); }
std::unique_ptr<TDrvRecordSet> TODBCConnection::CreateRecordSet() { return std::make_unique<TODBCRecordSet>(); }
std::unique_ptr<TDrvTransaction> TODBCConnection::CreateTransaction() { return std::make_unique<TODBCTransaction>(); }

// Does nothing when already connected. An empty string is replaced by BuildODBCConnectString's
// text.
void TODBCConnection::Connect(const std::string& connectString)
{
    if (GetConnected()) return;
    const std::string text = connectString.empty() ? BuildODBCConnectString() : connectString;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    // Frees whatever handles were allocated, child before parent, when any step below fails.
    auto release = [&] {
        if (dbc) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
    };
    try {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
            throw EDAError("Cannot allocate an ODBC environment");
        // ODBC requires the environment's version attribute to be set before a connection handle
        // is allocated from it.
        Check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_HANDLE_ENV,
              env, "SQLSetEnvAttr");
        Check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "SQLAllocHandle");
        // SQLDriverConnect takes a non-const pointer, so the text is copied into a mutable string.
        std::string in = text;
        // Receives the completed connection string, which is not used afterwards.
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                              static_cast<SQLSMALLINT>(in.size()), out, sizeof out, &outLength,
                                              SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) RaiseDiagnostics(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
    } catch (...) {
        release();
        throw;
    }
    // The handles are stored only after success, so a failed connect leaves FEnv and FDbc as they
    // were.
    FEnv = env;
    FDbc = dbc;
    // The base class gets the caller's string, which may be empty, not the built text.
    TDrvConnection::Connect(connectString);
}

void TODBCConnection::Disconnect()
{
    // FreeStatement erases the command from FCommands, so each pass removes one entry and the loop
    // ends.
    while (!FCommands.empty()) {
        TODBCCommand* command = *FCommands.begin();
        command->Unprepare();
        command->FreeStatement();
    }
    // Statements are freed before the connection handle, and the connection handle before the
    // environment, as ODBC's handle hierarchy requires.
    if (FDbc) {
        SQLDisconnect(static_cast<SQLHDBC>(FDbc));
        SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(FDbc));
        FDbc = nullptr;
    }
    if (FEnv) {
        SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(FEnv));
        FEnv = nullptr;
    }
    TDrvConnection::Disconnect();
}

// Both version texts are empty when not connected.
std::string TODBCConnection::GetServerVersion() const { return InfoText(FDbc, SQL_DBMS_VER); }
std::string TODBCConnection::GetClientVersion() const { return InfoText(FDbc, SQL_DRIVER_VER); }

void TODBCConnection::SetAutoCommit(bool value)
{
    CheckConnected();
    auto* dbc = static_cast<SQLHDBC>(FDbc);
    // ODBC passes integer attribute values inside the pointer argument, hence the cast of the
    // mode.
    const SQLULEN mode = value ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    Check(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_HANDLE_DBC, dbc,
          "SQLSetConnectAttr");
}

void TODBCConnection::EndTransaction(bool commit)
{
    CheckConnected();
    auto* dbc = static_cast<SQLHDBC>(FDbc);
    // Ends the transaction on this connection only.
    Check(SQLEndTran(SQL_HANDLE_DBC, dbc, commit ? SQL_COMMIT : SQL_ROLLBACK), SQL_HANDLE_DBC, dbc, "SQLEndTran");
    // Returns the connection to autocommit, so StartTransaction must switch it off again for the
    // next transaction.
    SetAutoCommit(true);
}

// ---------------------------------------------------------------------------------------------
// TODBCCommand

TODBCCommand::~TODBCCommand() { FreeStatement(); }

// Can be called repeatedly. It frees the handle, leaves the connection's command set, and drops
// the parameter buffers that were bound to the freed statement.
void TODBCCommand::FreeStatement()
{
    if (FStmt) SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(FStmt));
    FStmt = nullptr;
    // Without this erase, Disconnect's loop over FCommands would never end.
    if (FStmtConnection) FStmtConnection->FCommands.erase(this);
    FStmtConnection = nullptr;
    FBuffers.clear();
    FIndicators.clear();
}

// Raises when the command's connection is not an ODBC connection or holds no connection handle.
TODBCConnection& TODBCCommand::Connection() const
{
    auto* connection = dynamic_cast<TODBCConnection*>(GetConnection());
    if (!connection || !connection->Handle()) throw EDAError("Connection is not active");
    return *connection;
}

void TODBCCommand::RaiseError(const char* operation) const
{
    RaiseDiagnostics(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(FStmt), operation);
}

// The statement is registered with the connection before SQLPrepare. That way the failure path's
// FreeStatement also unregisters it.
void TODBCCommand::Prepare()
{
    if (IsPrepared()) return;
    TODBCConnection& connection = Connection();
    auto* dbc = static_cast<SQLHDBC>(connection.Handle());
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    FStmt = stmt;
    FStmtConnection = &connection;
    connection.FCommands.insert(this);
    // Copied because SQLPrepare takes a non-const pointer.
    std::string text = GetFinalSQL();
    if (!SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(text.data()),
                                  static_cast<SQLINTEGER>(text.size())))) {
        // RaiseError reads the statement's diagnostics before FreeStatement destroys them; the
        // catch then frees the statement and rethrows, so a failed prepare holds no handle.
        try {
            RaiseError("SQLPrepare");
        } catch (...) {
            FreeStatement();
            throw;
        }
    }
    // The base class is marked prepared only after SQLPrepare succeeded.
    TDrvCommand::Prepare();
}

void TODBCCommand::Unprepare()
{
    // Both the base state and the statement handle go, so the next Execute prepares again.
    TDrvCommand::Unprepare();
    FreeStatement();
}

// False without a statement or when the column count cannot be read. A statement with result
// columns counts as a query.
bool TODBCCommand::IsQuery() const
{
    if (!FStmt) return false;
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(static_cast<SQLHSTMT>(FStmt), &columns))) return false;
    return columns > 0;
}

void TODBCCommand::Close()
{
    // SQL_CLOSE is sent only while a cursor is open. It closes the cursor but keeps the prepared
    // statement.
    if (FStmt &&
        (GetCursorState() == dac::TCursorState::csFetching || GetCursorState() == dac::TCursorState::csFetched))
        SQLFreeStmt(static_cast<SQLHSTMT>(FStmt), SQL_CLOSE);
    TDrvCommand::Close();
}

void TODBCCommand::Execute()
{
    // Prepares on demand and closes any cursor left by the previous execution.
    if (!IsPrepared()) Prepare();
    Close();
    auto* stmt = static_cast<SQLHSTMT>(FStmt);
    // Unbinds the previous parameters, whose buffers are replaced below.
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    const std::vector<TParamDesc*>& refs = GetParamRefs();
    // Both vectors are sized once before binding and never resized while bound. SQLBindParameter
    // stores addresses into them that SQLExecute reads later, so those addresses must stay valid.
    FBuffers.assign(refs.size(), {});
    FIndicators.assign(refs.size(), 0);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const rtl::Variant& value = refs[i]->GetValue();
        std::vector<char>& buffer = FBuffers[i];
        SQLLEN& indicator = FIndicators[i];
        // Defaults that the text branch keeps: character data bound as VARCHAR.
        SQLSMALLINT cType = SQL_C_CHAR, sqlType = SQL_VARCHAR;
        SQLULEN columnSize = 1;
        SQLSMALLINT digits = 0;
        // Copies the value into this parameter's buffer and sets the indicator to its byte count.
        auto store = [&](const void* data, std::size_t size) {
            buffer.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
            indicator = static_cast<SQLLEN>(size);
        };
        // A NULL still gets a one-byte buffer so the bound data pointer is not null; the indicator
        // marks it NULL.
        if (value.IsEmptyOrNull()) {
            indicator = SQL_NULL_DATA;
            buffer.assign(1, '\0');
        } else if (value.VarType() == rtl::varBoolean) {
            const unsigned char bit = value.AsBoolean() ? 1 : 0;
            store(&bit, 1);
            cType = SQL_C_BIT;
            sqlType = SQL_BIT;
        } else if (value.IsOrdinal()) {
            const SQLBIGINT n = value.AsInt64();
            store(&n, sizeof n);
            cType = SQL_C_SBIGINT;
            sqlType = SQL_BIGINT;
            columnSize = 19;
        } else if (value.IsFloat()) {
            const double d = value.AsFloat();
            store(&d, sizeof d);
            cType = SQL_C_DOUBLE;
            sqlType = SQL_DOUBLE;
            columnSize = 15;
        } else if (value.VarType() == rtl::varDate || value.VarType() == rtl::varSQLTimeStamp) {
            const TSQLTimeStamp t = value.AsSQLTimeStamp();
            SQL_TIMESTAMP_STRUCT s{};
            s.year = t.Year;
            s.month = t.Month;
            s.day = t.Day;
            s.hour = t.Hour;
            s.minute = t.Minute;
            s.second = t.Second;
            s.fraction = t.Fractions * 1000000u; // milliseconds in nanoseconds
            store(&s, sizeof s);
            cType = SQL_C_TYPE_TIMESTAMP;
            sqlType = SQL_TYPE_TIMESTAMP;
            columnSize = 23;
            digits = 3;
        } else if (value.IsBlob() || value.BytesPtr()) {
            const rtl::TBytes bytes = value.AsBytes();
            store(bytes.data(), bytes.size());
            if (buffer.empty()) buffer.assign(1, '\0');
            cType = SQL_C_BINARY;
            sqlType = bytes.size() > LongValueBytes ? SQL_LONGVARBINARY : SQL_VARBINARY;
            columnSize = bytes.empty() ? 1 : bytes.size();
        } else {
            // Every other value is bound as text. The terminator is appended after store set the
            // indicator, so the indicator excludes it while the buffer length includes it. An
            // FMTBcd goes as DECIMAL text, and a 9000-byte text goes as LONGVARCHAR.
            const std::string text = value.AsString();
            store(text.data(), text.size());
            buffer.push_back('\0');
            sqlType = value.VarType() == rtl::varFMTBcd ? SQL_DECIMAL
                      : text.size() > LongValueBytes    ? SQL_LONGVARCHAR
                                                        : SQL_VARCHAR;
            columnSize = text.empty() ? 1 : text.size();
        }
        // ODBC parameter numbers start at 1.
        const SQLRETURN rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, cType, sqlType,
                                              columnSize, digits, buffer.data(), static_cast<SQLLEN>(buffer.size()),
                                              &indicator);
        if (!SQL_SUCCEEDED(rc)) RaiseError("SQLBindParameter");
    }
    const SQLRETURN rc = SQLExecute(stmt);
    // SQL_NO_DATA, which a searched UPDATE or DELETE that touches no row returns, is not an error.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) RaiseError("SQLExecute");
    SQLLEN rows = -1;
    // -1 when the driver cannot report a row count.
    FRowsAffected = SQL_SUCCEEDED(SQLRowCount(stmt, &rows)) ? rows : -1;
    // Only a statement with result columns enters the fetching state that Close later checks.
    if (IsQuery()) SetCursorState(dac::TCursorState::csFetching);
}

// ---------------------------------------------------------------------------------------------
// TODBCRecordSet

std::unique_ptr<TDrvCommand> TODBCRecordSet::CreateCommand() { return std::make_unique<TODBCCommand>(); }

// One shared manager, built on first use.
const TODBCConverterManager& ODBCConverterManager()
{
    static const TODBCConverterManager manager;
    return manager;
}

namespace {

// Wide and narrow character types give the same field types. TINYINT and SMALLINT widen to
// dtInt32, and NUMERIC and DECIMAL become dtFloat, so they are fetched as doubles. Unknown types
// become dtString and FetchRow reads them as text.
dac::TFieldType FieldTypeOf(SQLSMALLINT sqlType)
{
    switch (sqlType) {
    case SQL_CHAR:
    case SQL_WCHAR: return dac::dtFixedChar;
    case SQL_VARCHAR:
    case SQL_WVARCHAR: return dac::dtString;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return dac::dtMemo;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER: return dac::dtInt32;
    case SQL_BIGINT: return dac::dtInt64;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_NUMERIC:
    case SQL_DECIMAL: return dac::dtFloat;
    case SQL_TYPE_DATE:
    case SQL_DATE: return dac::dtDate;
    case SQL_TYPE_TIME:
    case SQL_TIME: return dac::dtTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return dac::dtDateTime;
    case SQL_BIT: return dac::dtBoolean;
    case SQL_BINARY:
    case SQL_VARBINARY: return dac::dtVarBytes;
    case SQL_LONGVARBINARY: return dac::dtBlob;
    default: return dac::dtString;
    }
}

} // namespace

// Describes each result column of the executed statement as a field. Its SQL type goes into
// FSQLTypes in the same order.
void TODBCRecordSet::InitFieldDescriptions()
{
    auto& command = dynamic_cast<TODBCCommand&>(GetCommand());
    auto* stmt = static_cast<SQLHSTMT>(command.Handle());
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &columns))) command.RaiseError("SQLNumResultCols");
    // The type codes of the fields' DBType come from the command's provider family.
    const auto rules = command.CreateMapRules();
    // A reference dynamic_cast throws std::bad_cast when the rules' manager is not the ODBC one.
    const auto& manager = dynamic_cast<const TODBCConverterManager&>(rules->GetConverterManager());
    FSQLTypes.clear();
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
        // Column names longer than 255 bytes are cut by the buffer.
        SQLCHAR name[256] = {};
        SQLSMALLINT nameLength = 0, sqlType = 0, decimals = 0, nullable = 0;
        SQLULEN size = 0;
        if (!SQL_SUCCEEDED(SQLDescribeCol(stmt, c, name, sizeof name, &nameLength, &sqlType, &size, &decimals,
                                          &nullable)))
            command.RaiseError("SQLDescribeCol");
        TFieldDesc field;
        field.Name = reinterpret_cast<char*>(name);
        field.FieldNo = c;
        // FieldNo is the 1-based ODBC column number; ActualFieldNo is the same number counted from
        // 0.
        field.ActualFieldNo = c - 1;
        field.DataType = FieldTypeOf(sqlType);
        field.Fixed = field.DataType == dac::dtFixedChar;
        // SQLDescribeCol's column size: characters for texts, bytes for binaries, precision for
        // numbers.
        field.Length = static_cast<int>(size);
        field.Scale = decimals;
        // Only a column the driver reports as SQL_NO_NULLS is required; SQL_NULLABLE_UNKNOWN
        // counts as optional.
        field.Required = nullable == SQL_NO_NULLS;
        field.DBType = manager.MapODBCType(sqlType);
        field.DBLength = field.Length;
        field.DBScale = field.Scale;
        FFields.push_back(std::move(field));
        FSQLTypes.push_back(sqlType);
    }
}

namespace {

// A text or binary column read whole, piece after piece; false for NULL.
bool ReadLong(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT cType, std::string& value)
{
    // A SQL_C_CHAR piece ends with a terminator, so 4095 of its bytes are data, while a binary
    // piece uses all 4096. For a 10000-byte text the indicators are 10000, 5905 and 1810, giving
    // pieces of 4095, 4095 and 1810; the last call returns SQL_SUCCESS.
    value.clear();
    char piece[4096];
    const std::size_t terminator = cType == SQL_C_CHAR ? 1 : 0;
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt, column, cType, piece, sizeof piece, &indicator);
        // No data left. What was read so far is the value.
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) RaiseDiagnostics(SQL_HANDLE_STMT, stmt, "SQLGetData");
        // The driver reports NULL on the first call, before any piece is appended.
        if (indicator == SQL_NULL_DATA) return false;
        const std::size_t room = sizeof piece - terminator;
        // The indicator gives the bytes left in total or SQL_NO_TOTAL; only what fits in the piece
        // was copied.
        const std::size_t got = indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room
                                    ? room
                                    : static_cast<std::size_t>(indicator);
        value.append(piece, got);
        if (rc == SQL_SUCCESS) break; // SQL_SUCCESS_WITH_INFO: more to come
    }
    return true;
}

} // namespace

// Fills row[0..n) for the n described fields, so row must hold at least that many. Each column is
// read with SQLGetData in increasing column order. False at the end of the result.
bool TODBCRecordSet::FetchRow(std::vector<rtl::Variant>& row)
{
    auto& command = dynamic_cast<TODBCCommand&>(GetCommand());
    auto* stmt = static_cast<SQLHSTMT>(command.Handle());
    const SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) command.RaiseError("SQLFetch");
    for (std::size_t i = 0; i < FFields.size(); ++i) {
        const auto column = static_cast<SQLUSMALLINT>(i + 1);
        SQLLEN indicator = 0;
        // The buffer length is ignored for fixed-size C types, hence the 0s below. Returns false
        // when the column is NULL.
        auto get = [&](SQLSMALLINT cType, void* target, SQLLEN size) {
            if (!SQL_SUCCEEDED(SQLGetData(stmt, column, cType, target, size, &indicator)))
                command.RaiseError("SQLGetData");
            return indicator != SQL_NULL_DATA;
        };
        rtl::Variant& value = row[i];
        // Reset first so a NULL column leaves Null, not the previous row's value.
        value = rtl::Variant::Null();
        switch (FFields[i].DataType) {
        case dac::dtInt32: {
            SQLINTEGER n = 0;
            // Covers TINYINT, SMALLINT and INTEGER columns alike.
            if (get(SQL_C_SLONG, &n, 0)) value = rtl::Variant(static_cast<std::int32_t>(n));
            break;
        }
        case dac::dtInt64: {
            SQLBIGINT n = 0;
            if (get(SQL_C_SBIGINT, &n, 0)) value = rtl::Variant(static_cast<std::int64_t>(n));
            break;
        }
        case dac::dtFloat: {
            double d = 0;
            if (get(SQL_C_DOUBLE, &d, 0)) value = rtl::Variant(d);
            break;
        }
        case dac::dtBoolean: {
            unsigned char bit = 0;
            if (get(SQL_C_BIT, &bit, 0)) value = rtl::Variant(bit != 0);
            break;
        }
        case dac::dtDate: {
            SQL_DATE_STRUCT d{};
            if (get(SQL_C_TYPE_DATE, &d, 0))
                value = rtl::Variant::FromDateTime(rtl::EncodeDate(d.year, d.month, d.day));
            break;
        }
        case dac::dtTime: {
            SQL_TIME_STRUCT t{};
            if (get(SQL_C_TYPE_TIME, &t, 0))
                value = rtl::Variant::FromDateTime(rtl::EncodeTime(t.hour, t.minute, t.second, 0));
            break;
        }
        case dac::dtDateTime: {
            SQL_TIMESTAMP_STRUCT t{};
            if (get(SQL_C_TYPE_TIMESTAMP, &t, 0))
                value = rtl::Variant::FromDateTime(rtl::EncodeDateTime(t.year, t.month, t.day, t.hour, t.minute,
                                                                       t.second,
                                                                       static_cast<int>(t.fraction / 1000000u)));
            break;
        }
        // Short and long binaries are both read whole.
        case dac::dtVarBytes:
        case dac::dtBlob: {
            std::string bytes;
            if (ReadLong(stmt, column, SQL_C_BINARY, bytes))
                value = rtl::Variant(rtl::TBytes(bytes.begin(), bytes.end()));
            break;
        }
        // Texts, memos and unknown types, read whole as characters.
        default: {
            std::string text;
            if (ReadLong(stmt, column, SQL_C_CHAR, text)) value = rtl::Variant(std::move(text));
            break;
        }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// TODBCTransaction

namespace {

// Connections of other drivers in the transaction are skipped.
void ForEachODBCConnection(TDrvTransaction& transaction, const std::function<void(TODBCConnection&)>& action)
{
    for (int i = 0; i < transaction.ConnectionsCount(); ++i)
        if (auto* c = dynamic_cast<TODBCConnection*>(transaction.GetConnection(i))) action(*c);
}

} // namespace

void TODBCTransaction::StartTransaction()
{
    // The base class starts the transaction first; if switching autocommit off fails, it is marked
    // inactive again.
    TDrvTransaction::StartTransaction();
    try {
        ForEachODBCConnection(*this, [](TODBCConnection& c) { c.SetAutoCommit(false); });
    } catch (...) {
        SetActive(false);
        throw;
    }
    // Marked only after every ODBC connection was switched.
    SetStartedHere(true);
}

void TODBCTransaction::Commit()
{
    CheckActive();
    // EndTransaction commits on each connection and switches autocommit back on, before the base
    // class records the commit.
    ForEachODBCConnection(*this, [](TODBCConnection& c) { c.EndTransaction(true); });
    TDrvTransaction::Commit();
}

void TODBCTransaction::Rollback()
{
    CheckActive();
    // The same with a rollback.
    ForEachODBCConnection(*this, [](TODBCConnection& c) { c.EndTransaction(false); });
    TDrvTransaction::Rollback();
}

// ---------------------------------------------------------------------------------------------
// TODBCLoader, TODBCConverterManager

std::unique_ptr<TDrvCommand> TODBCLoader::CreateCommand()
{
    // A loader's command works on the loader's connection.
    auto command = std::make_unique<TODBCCommand>();
    command->SetConnection(GetConnection());
    return command;
}

// Maps an ODBC SQL type to the DBType code of the ODBC provider family. INTEGER and SMALLINT share
// a code, as do TIME and TIMESTAMP. Types not listed, including the wide, BIGINT, TINYINT and
// BINARY types, give 0.
std::uint16_t TODBCConverterManager::MapODBCType(int sqlType) const
{
    using namespace dac::odbc;
    switch (sqlType) {
    case SQL_CHAR: return 2001;
    case SQL_VARCHAR: return 2003;
    case SQL_LONGVARCHAR: return 2005;
    case SQL_INTEGER:
    case SQL_SMALLINT: return 2009;
    case SQL_REAL:
    case SQL_FLOAT: return 2012;
    case SQL_DOUBLE: return 2013;
    case SQL_NUMERIC:
    case SQL_DECIMAL: return 2015;
    case SQL_TYPE_DATE: return 2017;
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP: return 2018;
    case SQL_BIT: return 2020;
    case SQL_VARBINARY: return 2022;
    case SQL_LONGVARBINARY: return 2023;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// TODBCMetaData

namespace {

// One catalog function call: its statement handle and the rows it returns.
class TCatalogCall {
public:
    // The qualified ::Check is needed because the member Check, which takes two arguments, would
    // hide the free function.
    explicit TCatalogCall(SQLHDBC dbc)
    {
        ::Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &FStmt), SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    }
    // Freeing the handle also closes its cursor, so each catalog call's rows end with the object.
    ~TCatalogCall() { SQLFreeHandle(SQL_HANDLE_STMT, FStmt); }
    TCatalogCall(const TCatalogCall&) = delete;
    TCatalogCall& operator=(const TCatalogCall&) = delete;

    SQLHSTMT Handle() const { return FStmt; }
    // Unlike the free Check, SQL_NO_DATA raises here; Fetch handles it itself.
    void Check(SQLRETURN rc, const char* operation) const
    {
        if (!SQL_SUCCEEDED(rc)) RaiseDiagnostics(SQL_HANDLE_STMT, FStmt, operation);
    }
    bool Fetch() const
    {
        const SQLRETURN rc = SQLFetch(FStmt);
        if (rc == SQL_NO_DATA) return false;
        Check(rc, "SQLFetch");
        return true;
    }
    // A column of the current row as text; "" for NULL.
    std::string Text(SQLUSMALLINT column) const
    {
        std::string value;
        // NULL and empty text read the same, which SetText later relies on to leave a field unset.
        if (!ReadLong(FStmt, column, SQL_C_CHAR, value)) value.clear();
        return value;
    }
    // A column of the current row as a number; fallback for NULL.
    long Number(SQLUSMALLINT column, long fallback) const
    {
        // The buffer length is ignored for SQL_C_SLONG.
        SQLINTEGER n = 0;
        SQLLEN indicator = 0;
        Check(SQLGetData(FStmt, column, SQL_C_SLONG, &n, 0, &indicator), "SQLGetData");
        return indicator == SQL_NULL_DATA ? fallback : static_cast<long>(n);
    }

    // An argument of a catalog function: nullptr for "no restriction".
    static SQLCHAR* Arg(std::string& text) { return text.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(text.data()); }
    // A null argument with length 0 means no restriction, which differs from matching an empty
    // name.
    static SQLSMALLINT Length(const std::string& text)
    {
        return text.empty() ? 0 : static_cast<SQLSMALLINT>(text.size());
    }

private:
    SQLHSTMT FStmt = SQL_NULL_HSTMT;
};

// A name as a search pattern that matches it alone: "_", "%" and the escape escaped. A driver without
// an escape gets the name as it is; the rows are compared with the name afterwards anyway.
std::string Pattern(const std::string& name, const std::string& escape)
{
    // Example with escape "\": "my_tab%" becomes "my\_tab\%", and a "\" in the name becomes "\\".
    if (escape.empty()) return name;
    std::string pattern;
    for (char c : name) {
        if (c == '_' || c == '%' || escape.find(c) != std::string::npos) pattern += escape;
        pattern += c;
    }
    return pattern;
}

// A restriction passes when it is empty or equals the name without regard to ASCII case.
bool Passes(const std::string& restriction, const std::string& name)
{
    // An empty restriction lets every name through.
    return restriction.empty() || dac::SameKey(restriction, name);
}

// Types whose COLUMN_SIZE is a length in characters or bytes.
bool IsLengthType(SQLSMALLINT type)
{
    switch (type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return true;
    default: return false;
    }
}

} // namespace

std::unique_ptr<TDrvMetaData> TODBCConnection::CreateMetaData() { return std::make_unique<TODBCMetaData>(this); }

void TODBCMetaData::ListKinds(std::vector<std::string>& kinds) const
{
    // The kinds this class answers.
    kinds = {"MetaDataKinds", "Restrictions", "Tables",      "Columns",
             "Indexes",       "IndexColumns", "Constraints", "ConstraintColumns"};
}

TODBCConnection& TODBCMetaData::Connection() const
{
    auto* c = dynamic_cast<TODBCConnection*>(GetConnection());
    if (!c || !c->Handle()) throw EDAError("Connection is not active");
    return *c;
}

// The names found are checked again against TABLE_NAME because a driver's pattern match may ignore
// case or the escape. TABLE_TYPE goes to SQLTables as it stands.
std::vector<TODBCMetaData::TTableName> TODBCMetaData::Tables(const TRestrictions& r)
{
    auto* dbc = static_cast<SQLHDBC>(Connection().Handle());
    // Empty when the driver has no escape, and then Pattern leaves names as they are.
    const std::string escape = InfoText(dbc, SQL_SEARCH_PATTERN_ESCAPE);
    const std::string name = Restriction(r, "TABLE_NAME");
    std::string catalog = Pattern(Restriction(r, "TABLE_CATALOG"), escape);
    std::string schema = Pattern(Restriction(r, "TABLE_SCHEMA"), escape);
    std::string table = Pattern(name, escape);
    std::string types = Restriction(r, "TABLE_TYPE");
    TCatalogCall call(dbc);
    call.Check(SQLTables(call.Handle(), TCatalogCall::Arg(catalog), TCatalogCall::Length(catalog),
                         TCatalogCall::Arg(schema), TCatalogCall::Length(schema), TCatalogCall::Arg(table),
                         TCatalogCall::Length(table), TCatalogCall::Arg(types), TCatalogCall::Length(types)),
               "SQLTables");
    std::vector<TTableName> tables;
    while (call.Fetch()) {
        TTableName t;
        // SQLTables' first four result columns: catalog, schema, name and type.
        t.Catalog = call.Text(1);
        t.Schema = call.Text(2);
        t.Name = call.Text(3);
        t.Type = call.Text(4);
        if (Passes(name, t.Name)) tables.push_back(std::move(t));
    }
    return tables;
}

namespace {

// Sets a text field unless the text is empty (the driver's NULL).
void SetText(TMetaDataResult& result, std::string_view field, const std::string& text)
{
    // An empty text, which is also what a NULL column reads as, leaves the field unset.
    if (!text.empty()) result.SetValue(field, rtl::Variant(text));
}

} // namespace

// Starts a row with the table's names. When an index is given, it also fills the index names, with
// catalog and schema taken from the table.
void TODBCMetaData::AppendRow(TMetaDataResult& result, const TTableName& table, const std::string& index)
{
    result.Append();
    SetText(result, "TABLE_CATALOG", table.Catalog);
    SetText(result, "TABLE_SCHEMA", table.Schema);
    SetText(result, "TABLE_NAME", table.Name);
    if (index.empty()) return;
    SetText(result, "INDEX_CATALOG", table.Catalog);
    SetText(result, "INDEX_SCHEMA", table.Schema);
    SetText(result, "INDEX_NAME", index);
}

void TODBCMetaData::GetTables(const TRestrictions& r, TMetaDataResult& result)
{
    TablesLayout(result);
    for (const TTableName& t : Tables(r)) {
        AppendRow(result, t);
        SetText(result, "TABLE_TYPE", t.Type);
    }
}

// Runs one SQLColumns call per table that Tables returns. The real schema and table names are
// escaped again as patterns; the catalog goes as it stands.
void TODBCMetaData::GetColumns(const TRestrictions& r, TMetaDataResult& result)
{
    auto* dbc = static_cast<SQLHDBC>(Connection().Handle());
    const std::string escape = InfoText(dbc, SQL_SEARCH_PATTERN_ESCAPE);
    const std::string columnName = Restriction(r, "COLUMN_NAME");
    ColumnsLayout(result);
    for (TTableName& t : Tables(r)) {
        std::string table = Pattern(t.Name, escape), schema = Pattern(t.Schema, escape);
        std::string column = Pattern(columnName, escape);
        TCatalogCall call(dbc);
        call.Check(SQLColumns(call.Handle(), TCatalogCall::Arg(t.Catalog), TCatalogCall::Length(t.Catalog),
                              TCatalogCall::Arg(schema), TCatalogCall::Length(schema), TCatalogCall::Arg(table),
                              TCatalogCall::Length(table), TCatalogCall::Arg(column), TCatalogCall::Length(column)),
                   "SQLColumns");
        while (call.Fetch()) {
            // Columns are read in increasing order: drivers need not return them in any other.
            const std::string tableName = call.Text(3), name = call.Text(4);
            // A NULL type reads as 0, which is neither a length nor a numeric type, so neither
            // length nor precision is set.
            const long sqlType = call.Number(5, 0);
            const std::string typeName = call.Text(6);
            // NULL size or digits read as -1, which the checks below skip.
            const long size = call.Number(7, -1);
            const long digits = call.Number(9, -1);
            const long nullable = call.Number(11, SQL_NULLABLE_UNKNOWN);
            const std::string defaultValue = call.Text(13);
            const long position = call.Number(17, 0);
            // A pattern may have matched another table whose name differs only in case.
            if (!dac::SameKey(tableName, t.Name) || !Passes(columnName, name)) continue;
            AppendRow(result, t);
            SetText(result, "COLUMN_NAME", name);
            result.SetValue("POSITION", rtl::Variant(static_cast<int>(position)));
            SetText(result, "DATA_TYPE", typeName);
            // Length types give DATA_LENGTH; NUMERIC and DECIMAL give precision and, when known,
            // scale; other types give neither.
            if (IsLengthType(static_cast<SQLSMALLINT>(sqlType)) && size >= 0) {
                result.SetValue("DATA_LENGTH", rtl::Variant(static_cast<int>(size)));
            } else if ((sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL) && size >= 0) {
                result.SetValue("DATA_PRECISION", rtl::Variant(static_cast<int>(size)));
                if (digits >= 0) result.SetValue("DATA_SCALE", rtl::Variant(static_cast<int>(digits)));
            }
            // Only SQL_NO_NULLS gives 0; SQL_NULLABLE_UNKNOWN counts as nullable.
            result.SetValue("NULLABLE", rtl::Variant(nullable == SQL_NO_NULLS ? 0 : 1));
            SetText(result, "DEFAULT_VALUE", defaultValue);
        }
    }
}

// One row per index, taken from its first column.
void TODBCMetaData::GetIndexes(const TRestrictions& r, TMetaDataResult& result)
{
    IndexesLayout(result);
    ForEachIndexColumn(r, [&](const TTableName& t, const TIndexColumn& c) {
        if (c.Position != 1) return;
        AppendRow(result, t, c.Index);
        result.SetValue("UNIQUE", rtl::Variant(c.Unique ? 1 : 0));
    });
}

void TODBCMetaData::GetIndexColumns(const TRestrictions& r, TMetaDataResult& result)
{
    IndexColumnsLayout(result);
    ForEachIndexColumn(r, [&](const TTableName& t, const TIndexColumn& c) {
        AppendRow(result, t, c.Index);
        SetText(result, "COLUMN_NAME", c.Column);
        result.SetValue("COLUMN_POSITION", rtl::Variant(c.Position));
        // ASC_OR_DESC is "A" or "D"; NULL reads as "", which SetText leaves unset.
        SetText(result, "SORT_ORDER", c.Order == "D" ? "DESC" : c.Order == "A" ? "ASC" : "");
    });
}

// Calls row for every index column of every table from Tables that passes the INDEX_NAME
// restriction. SQLStatistics takes no pattern, so the table name goes literally. SQL_QUICK asks
// only for statistics the driver has at hand.
void TODBCMetaData::ForEachIndexColumn(const TRestrictions& r,
                                       const std::function<void(const TTableName&, const TIndexColumn&)>& row)
{
    auto* dbc = static_cast<SQLHDBC>(Connection().Handle());
    const std::string indexName = Restriction(r, "INDEX_NAME");
    for (TTableName& t : Tables(r)) {
        TCatalogCall call(dbc);
        call.Check(SQLStatistics(call.Handle(), TCatalogCall::Arg(t.Catalog), TCatalogCall::Length(t.Catalog),
                                 TCatalogCall::Arg(t.Schema), TCatalogCall::Length(t.Schema),
                                 reinterpret_cast<SQLCHAR*>(t.Name.data()), static_cast<SQLSMALLINT>(t.Name.size()),
                                 SQL_INDEX_ALL, SQL_QUICK),
                   "SQLStatistics");
        while (call.Fetch()) {
            TIndexColumn c;
            // A NULL NON_UNIQUE counts as non-unique.
            const long nonUnique = call.Number(4, 1);
            c.Index = call.Text(6);
            // A NULL type counts as the table's statistics row and is skipped.
            const long type = call.Number(7, SQL_TABLE_STAT);
            c.Position = static_cast<int>(call.Number(8, 0));
            c.Column = call.Text(9);
            c.Order = call.Text(10);
            c.Unique = nonUnique == SQL_FALSE;
            // The table's statistics row names no index.
            if (type == SQL_TABLE_STAT || c.Index.empty() || !Passes(indexName, c.Index)) continue;
            row(t, c);
        }
    }
}

// Lists the table's primary key columns, sorted by key sequence, followed by its foreign key
// columns in the driver's order.
std::vector<TODBCMetaData::TKeyColumn> TODBCMetaData::KeyColumns(TTableName& table)
{
    auto* dbc = static_cast<SQLHDBC>(Connection().Handle());
    std::vector<TKeyColumn> columns;
    {
        TCatalogCall call(dbc);
        call.Check(SQLPrimaryKeys(call.Handle(), TCatalogCall::Arg(table.Catalog), TCatalogCall::Length(table.Catalog),
                                  TCatalogCall::Arg(table.Schema), TCatalogCall::Length(table.Schema),
                                  reinterpret_cast<SQLCHAR*>(table.Name.data()),
                                  static_cast<SQLSMALLINT>(table.Name.size())),
                   "SQLPrimaryKeys");
        std::vector<TKeyColumn> key;
        while (call.Fetch()) {
            TKeyColumn c;
            c.Type = "PRIMARY KEY";
            c.Column = call.Text(4);
            c.Position = static_cast<int>(call.Number(5, 0));
            c.Constraint = call.Text(6);
            // An unnamed primary key of table "orders" gets "pk_orders".
            if (c.Constraint.empty()) c.Constraint = "pk_" + table.Name;
            key.push_back(std::move(c));
        }
        std::stable_sort(key.begin(), key.end(),
                         [](const TKeyColumn& a, const TKeyColumn& b) { return a.Position < b.Position; });
        columns = std::move(key);
    }
    TCatalogCall call(dbc);
    // The foreign-key table arguments are given and the primary-key ones are null, so the rows are
    // the keys of this table that refer to other tables.
    call.Check(SQLForeignKeys(call.Handle(), nullptr, 0, nullptr, 0, nullptr, 0, TCatalogCall::Arg(table.Catalog),
                              TCatalogCall::Length(table.Catalog), TCatalogCall::Arg(table.Schema),
                              TCatalogCall::Length(table.Schema), reinterpret_cast<SQLCHAR*>(table.Name.data()),
                              static_cast<SQLSMALLINT>(table.Name.size())),
               "SQLForeignKeys");
    // The rows come key by key, each in key order: a key sequence of 1 starts the next key.
    int keys = -1;
    std::string name;
    while (call.Fetch()) {
        TKeyColumn c;
        c.Type = "FOREIGN KEY";
        c.Column = call.Text(8);
        c.Position = static_cast<int>(call.Number(9, 0));
        const std::string fkName = call.Text(12);
        // A NULL KEY_SEQ reads as 0 and also starts a new key.
        if (c.Position <= 1) {
            ++keys;
            name = fkName.empty() ? "fk_" + table.Name + "_" + std::to_string(keys) : fkName;
        }
        c.Constraint = name;
        columns.push_back(std::move(c));
    }
    return columns;
}

// One row per constraint, taken from its first column, filtered by name and by type ("PRIMARY KEY"
// or "FOREIGN KEY").
void TODBCMetaData::GetConstraints(const TRestrictions& r, TMetaDataResult& result)
{
    ConstraintsLayout(result);
    const std::string constraintName = Restriction(r, "CONSTRAINT_NAME");
    const std::string constraintType = Restriction(r, "CONSTRAINT_TYPE");
    for (TTableName& t : Tables(r))
        for (const TKeyColumn& c : KeyColumns(t)) {
            if (c.Position != 1 || !Passes(constraintName, c.Constraint) || !Passes(constraintType, c.Type)) continue;
            AppendRow(result, t);
            SetText(result, "CONSTRAINT_NAME", c.Constraint);
            SetText(result, "CONSTRAINT_TYPE", c.Type);
        }
}

// One row per constraint column, filtered by constraint name and column name.
void TODBCMetaData::GetConstraintColumns(const TRestrictions& r, TMetaDataResult& result)
{
    ConstraintColumnsLayout(result);
    const std::string constraintName = Restriction(r, "CONSTRAINT_NAME");
    const std::string columnName = Restriction(r, "COLUMN_NAME");
    for (TTableName& t : Tables(r))
        for (const TKeyColumn& c : KeyColumns(t)) {
            if (!Passes(constraintName, c.Constraint) || !Passes(columnName, c.Column)) continue;
            AppendRow(result, t);
            SetText(result, "CONSTRAINT_NAME", c.Constraint);
            SetText(result, "COLUMN_NAME", c.Column);
            result.SetValue("COLUMN_POSITION", rtl::Variant(c.Position));
        }
}
