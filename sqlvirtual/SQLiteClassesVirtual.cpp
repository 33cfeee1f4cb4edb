#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteRecordSetVirtual.h"

#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteCollationVirtual.h"
#include "sqlvirtual/SQLiteConstsVirtual.h"
#include "sqlvirtual/SQLiteFunctionVirtual.h"
#include "sqlvirtual/SQLiteLoaderVirtual.h"
#include "sqlvirtual/VirtualDataText.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

using rtl::Variant;

// ---------------------------------------------------------------------------------------------------------
// TSQLiteInfo

bool TSQLiteInfo::IsQuoted(std::string_view name) const
{
    // A name shorter than two characters cannot have both an opening and a closing quote, so it
    // counts as unquoted.
    if (name.size() < 2) return false;
    char f = name.front(), l = name.back();
    return (f == '"' || f == '[' || f == '`') && (l == '"' || l == ']' || l == '`');
}

std::unique_ptr<TParser> TSQLiteInfo::CreateParser(std::string_view text) const
{
    return std::make_unique<TSQLiteParser>(text);
}

const TSQLiteInfo& TSQLiteInfo::Instance()
{
    // One shared instance is built on first use; it is const, so every caller reads the same
    // settings.
    static const TSQLiteInfo instance;
    return instance;
}

// ---------------------------------------------------------------------------------------------------------
// TSQLiteConnection

namespace {

// Indexed by the connection's LockingMode, Synchronous and JournalMode values; the Apply methods
// keep each index inside its array.
const char* const kLockingModes[] = {"NORMAL", "EXCLUSIVE"};
const char* const kSynchronous[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
const char* const kJournalModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};

std::mt19937_64& RandomGenerator()
{
    // Starts with the default seed; RegisterBuiltInFunctions reseeds it from the clock on each
    // connect, and every connection shares it through RAND.
    static std::mt19937_64 generator;
    return generator;
}

// The low byte of the value as an enumeration.
int EnumValue(const Variant& value) { return static_cast<int>(static_cast<std::uint64_t>(value.AsInt64()) & 0xFF); }

bool IsBusyCode(int code)
{
    // An extended result code keeps its primary code in the low byte: 261 & 0xFF gives 5, which is
    // SQLITE_BUSY, so extended busy and locked codes count as busy too.
    int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

} // namespace

// The binding starts unloaded with every entry on its stub; LibVersionNumber or Connect loads it.
TSQLiteConnection::TSQLiteConnection() : FAPI(std::make_unique<TSQLite3API>()) {}

TSQLiteConnection::~TSQLiteConnection()
{
    try {
        // Disconnect may raise after it has closed the handle; the error is dropped so that the
        // destructor finishes.
        Disconnect();
    } catch (...) {
        // A destructor reports nothing; the handle is closed regardless.
    }
    // Commands can outlive their connection. Clearing their back pointer stops each command's
    // destructor from calling DetachCommand on this freed object.
    for (TSQLiteCommand* command : FCommands) command->FConnection = nullptr;
    FCommands.clear();
    // The managers are freed here, while the rest of the connection still exists, because each one
    // was built with a reference to it.
    FFunctionManager.reset();
    FCollationManager.reset();
    FTypes.reset();
}

std::unique_ptr<TDrvCommand> TSQLiteConnection::CreateCommand()
{
    auto command = std::make_unique<TSQLiteCommand>();
    // SetConnection also registers the command through AttachCommand, so Disconnect can unprepare
    // it.
    command->SetConnection(this);
    return command;
}

std::unique_ptr<TDrvRecordSet> TSQLiteConnection::CreateRecordSet()
{
    auto recordSet = std::make_unique<TSQLiteRecordSet>();
    recordSet->SetConnection(this);
    return recordSet;
}

std::unique_ptr<TDrvTransaction> TSQLiteConnection::CreateTransaction()
{
    return std::make_unique<TSQLiteTransaction>();
}

std::unique_ptr<TDrvSimpleLoader> TSQLiteConnection::CreateLoader()
{
    auto loader = std::make_unique<TSQLiteLoader>();
    loader->SetConnection(this);
    return loader;
}

TSQLiteTypes& TSQLiteConnection::GetTypes()
{
    // Built on first use through the virtual CreateTypes, so a subclass can supply its own types.
    if (!FTypes) FTypes = CreateTypes();
    return *FTypes;
}

TSQLiteFunctionManager& TSQLiteConnection::GetFunctionManager()
{
    if (!FFunctionManager) FFunctionManager = CreateFunctionManager();
    return *FFunctionManager;
}

TSQLiteCollationManager& TSQLiteConnection::GetCollationManager()
{
    if (!FCollationManager) FCollationManager = std::make_unique<TSQLiteCollationManager>(*this);
    return *FCollationManager;
}

std::unique_ptr<TSQLiteTypes> TSQLiteConnection::CreateTypes() { return std::make_unique<TSQLiteTypes>(*this); }

std::unique_ptr<TSQLiteFunctionManager> TSQLiteConnection::CreateFunctionManager()
{
    return std::make_unique<TSQLiteFunctionManager>(*this);
}

int TSQLiteConnection::LibVersionNumber() const
{
    // The binding is loaded on first use with the Direct and ClientLibrary settings of that
    // moment; later changes take effect only after FreeClientLibrary, which prDirect triggers.
    if (!FAPI->Loaded()) {
        FAPI->Direct = FDirect;
        FAPI->LibraryName = ClientLibrary;
        FAPI->LoadClientLibrary();
    }
    return FAPI->sqlite3_libversion_number();
}

std::string TSQLiteConnection::GetClientVersion() const
{
    // Only its side effect of loading the binding is needed; the number itself is dropped.
    LibVersionNumber(); // loads the binding
    const char* v = FAPI->sqlite3_libversion();
    return v ? v : "";
}

std::string TSQLiteConnection::GetServerVersion() const { return GetClientVersion(); }

std::string TSQLiteConnection::GetServerVersionFull() const
{
    std::string v = GetClientVersion();
    if (FDirect) v += " (direct access)";
    return v;
}

void TSQLiteConnection::Connect(const std::string& connectString)
{
    // Connecting an open connection does nothing.
    if (GetConnected()) return;
    if (!FAPI->Loaded()) {
        FAPI->Direct = FDirect;
        FAPI->LibraryName = ClientLibrary;
        FAPI->LoadClientLibrary();
    }
    // Clears any handle left from a share or an earlier failed open, so that the catch below never
    // closes a handle it does not own.
    FAPI->Handle = nullptr;
    try {
        // Open mode 2 opens the database read-only; every other value opens it read-write.
        int flags = FOpenMode == 2 ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
        if (CreateDatabase) flags |= SQLITE_OPEN_CREATE;
        flags |= SharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
        // One thread uses a connection and its statements at a time, so SQLite's per-connection mutex,
        // taken by every column read, is left out.
        flags |= SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        sqlite3* db = nullptr;
        int rc = FAPI->sqlite3_open_v2(GetDatabase().c_str(), &db, flags, nullptr);
        FAPI->Handle = db; // SQLite hands out a handle even on failure, for its message
        Check(rc);
        if (FDirect) FAPI->sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 1000);
        // With extended codes on, Check receives extended codes, and GetErrorMessage takes its
        // branch that reads the message from the handle.
        Check(FAPI->sqlite3_extended_result_codes(db, 1));
        try {
            // SQLite opens files lazily. Reading sqlite_master makes it read the schema now, so a
            // file that cannot be read as a database fails inside this try rather than on the
            // first user statement.
            ExecSQL("select * from sqlite_master");
        } catch (const ESQLiteError& e) {
            // A database that another process holds is still usable once it is released.
            if (!IsBusyCode(e.ErrorCode())) throw;
        }
        SetConnected(true);
        // The encoding kind is stored as a character size factor for later use.
        FCharSizeFactor = GetEncodingKind();
        ApplyLockingMode();
        ApplySynchronous();
        ApplyJournalMode();
        Check(FAPI->sqlite3_busy_timeout(db, FBusyTimeout));
        ApplyReadUncommitted();
        ApplyForeignKeys();
        // The collation is registered once the handle is open; ApplyUniNoCase handles a later
        // change of the property.
        if (UniNoCaseCollation) GetCollationManager().RegisterUniNoCase();
        // Extension loading is switched on for the C API only: the SQL function load_extension(),
        // which would load code named by SQL text, stays off.
        if (EnableLoadExtension) Check(FAPI->sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr));
        // Marks the handle as owned by this connection. ShareConnectionFrom clears the mark, and
        // Disconnect closes the handle only while it is set.
        SetNativeConnection(true);
        RegisterBuiltInFunctions();
        GetFunctionManager().RegisterAll();
        TDrvConnection::Connect(connectString);
    } catch (...) {
        // Statements are finalized before close_v2, so the handle can close at once instead of
        // waiting for them.
        for (TSQLiteCommand* command : FCommands) command->Close();
        if (FAPI->Handle) FAPI->sqlite3_close_v2(FAPI->Handle);
        FAPI->Handle = nullptr;
        SetConnected(false);
        throw;
    }
}

void TSQLiteConnection::Disconnect()
{
    // Disconnecting a closed connection does nothing.
    if (!GetConnected()) return;
    // Cleared first, so the connection counts as disconnected even when the close below fails and
    // raises.
    SetConnected(false);
    sqlite3* db = FAPI->Handle;
    int rc = SQLITE_OK;
    std::string message;
    if (GetNativeConnection() && db) {
        // Statements still prepared would keep the database open: finalize them first. close_v2 defers
        // the close until any statement made elsewhere is finalized, so the handle never leaks.
        for (TSQLiteCommand* command : FCommands) command->Unprepare();
        rc = FAPI->sqlite3_close_v2(db);
        // The message is read while the handle is still set, because GetErrorMessage takes its
        // text from it.
        if (rc != SQLITE_OK) rc = GetErrorMessage(rc, message);
    }
    FAPI->Handle = nullptr;
    // Reset to owning, so that a later Connect of this connection closes its own handle again
    // after a shared handle was used.
    SetNativeConnection(true);
    TDrvConnection::Disconnect();
    // Raised only after the handle and the flags are reset, so a failed close still leaves a clean
    // disconnected connection.
    if (rc != SQLITE_OK) RaiseSQLiteError(rc, message, ErrorComponent);
}

void TSQLiteConnection::Ping() { ExecSQL("SELECT 1"); }

void TSQLiteConnection::AssignFrom(TDrvConnection* source)
{
    TDrvConnection::AssignFrom(source);
    auto* other = dynamic_cast<TSQLiteConnection*>(source);
    if (!other || other == this) return;
    ClientLibrary = other->ClientLibrary;
    FRawAnsiText = other->FRawAnsiText;
    FBusyTimeout = other->FBusyTimeout;
    UniNoCaseCollation = other->UniNoCaseCollation;
    SharedCache = other->SharedCache;
    EnableLoadExtension = other->EnableLoadExtension;
    ReadUncommitted = other->ReadUncommitted;
    FUseUnicode = other->FUseUnicode;
    ForeignKeys = other->ForeignKeys;
    LockingMode = other->LockingMode;
    Synchronous = other->Synchronous;
    JournalMode = other->JournalMode;
    // The binding is rebuilt from the other connection's entries, and its handle is cleared:
    // AssignFrom copies settings only, not an open database.
    FAPI->FreeClientLibrary();
    FAPI->Assign(*other->FAPI);
    FAPI->Handle = nullptr;
}

void TSQLiteConnection::ShareConnectionFrom(TDrvConnection* source)
{
    if (source == this) return;
    Disconnect();
    auto* other = dynamic_cast<TSQLiteConnection*>(source);
    if (!other) return;
    AssignFrom(other);
    // Copies the entries again, and this time the handle stays, since AssignFrom had cleared it.
    // Marking the handle as not native keeps Disconnect from closing a database that belongs to
    // the other connection.
    FAPI->Assign(*other->FAPI);
    GetInternalTransaction().AssignState(other->GetInternalTransaction());
    SetConnected(FAPI->Handle != nullptr);
    SetNativeConnection(false);
}

void TSQLiteConnection::Interrupt()
{
    // sqlite3_interrupt makes the statement running on this handle stop with SQLITE_INTERRUPT.
    if (GetConnected() && FAPI->Handle) FAPI->sqlite3_interrupt(FAPI->Handle);
}

void TSQLiteConnection::ApplyLockingMode()
{
    // LockingMode 0 gives NORMAL and any other value gives EXCLUSIVE.
    ExecSQL(std::string("PRAGMA locking_mode = ") + kLockingModes[LockingMode == 0 ? 0 : 1]);
}

void TSQLiteConnection::ApplySynchronous()
{
    // Out-of-range values are clamped: 7 gives EXTRA and -1 gives OFF.
    ExecSQL(std::string("PRAGMA synchronous = ") + kSynchronous[std::clamp(Synchronous, 0, 3)]);
}

void TSQLiteConnection::ApplyJournalMode()
{
    if (JournalMode >= 0 && JournalMode <= 5)
        ExecSQL(std::string("PRAGMA journal_mode = ") + kJournalModes[JournalMode]);
}

void TSQLiteConnection::ApplyReadUncommitted()
{
    ExecSQL(ReadUncommitted ? "PRAGMA read_uncommitted = true" : "PRAGMA read_uncommitted = false");
}

void TSQLiteConnection::ApplyForeignKeys()
{
    ExecSQL(ForeignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

void TSQLiteConnection::ApplyUniNoCase()
{
    if (UniNoCaseCollation)
        GetCollationManager().RegisterUniNoCase();
    else
        GetCollationManager().UnregisterUniNoCase();
}

bool TSQLiteConnection::SetProp(int prop, const Variant& value)
{
    using namespace sqlvirtual;
    const bool connected = GetConnected();
    // Settings that change how the database is opened (database, raw ANSI text, direct, open mode)
    // disconnect when their value changes. Most others are applied at once when connected and
    // otherwise at the next Connect; the rest are only stored here.
    switch (prop) {
    case dac::prDatabase:
        // Setting the same database name again keeps the connection open.
        if (connected && value.AsString() != GetDatabase()) Disconnect();
        SetDatabase(value.AsString());
        return true;
    case prClientLibrary: ClientLibrary = value.AsString(); return true;
    case dac::prUseUnicode: FUseUnicode = value.AsBoolean(); return true;
    case prRawAnsiText: {
        bool v = value.AsBoolean();
        if (v != FRawAnsiText) Disconnect();
        FRawAnsiText = v;
        return true;
    }
    case prDateFormat: DateFormat = value.AsString(); return true;
    case prTimeFormat: TimeFormat = value.AsString(); return true;
    case prNumericDateAsEpoch: NumericDateAsEpoch = value.AsBoolean(); return true;
    case prSharedCache: SharedCache = value.AsBoolean(); return true;
    case prEnableLoadExtension:
        EnableLoadExtension = value.AsBoolean();
        if (connected)
            Check(FAPI->sqlite3_db_config(FAPI->Handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION,
                                          EnableLoadExtension ? 1 : 0, nullptr));
        return true;
    case prBusyTimeout:
        FBusyTimeout = value.AsInteger();
        if (connected) Check(FAPI->sqlite3_busy_timeout(FAPI->Handle, FBusyTimeout));
        return true;
    case prReadUncommitted:
        ReadUncommitted = value.AsBoolean();
        if (connected) ApplyReadUncommitted();
        return true;
    case prUniNoCaseCollation:
        UniNoCaseCollation = value.AsBoolean();
        if (connected) ApplyUniNoCase();
        return true;
    case prForeignKeys:
        ForeignKeys = value.AsBoolean();
        if (connected) ApplyForeignKeys();
        return true;
    case prDirect: {
        bool v = value.AsBoolean();
        if (v != FDirect) {
            Disconnect();
            // A binding loaded for the other mode is freed, so that the next load binds the linked
            // library or the file according to the new value.
            if (FAPI->Loaded() && FAPI->Direct != v) FAPI->FreeClientLibrary();
        }
        FDirect = v;
        return true;
    }
    case prCreateDatabase: CreateDatabase = value.AsBoolean(); return true;
    case prOpenMode: {
        // Only the low byte counts: a value of 258 gives 2.
        int v = EnumValue(value);
        if (v != FOpenMode) Disconnect();
        FOpenMode = v;
        return true;
    }
    case prLockingMode:
        LockingMode = EnumValue(value);
        if (connected) ApplyLockingMode();
        return true;
    case prSynchronous:
        Synchronous = EnumValue(value);
        if (connected) ApplySynchronous();
        return true;
    case prJournalMode:
        JournalMode = EnumValue(value);
        if (connected) ApplyJournalMode();
        return true;
    case prIntegerAsBigInt: IntegerAsBigInt = value.AsBoolean(); return true;
    case prRealAsDouble: RealAsDouble = value.AsBoolean(); return true;
    // Properties not handled here go to the base driver, which reports whether it knows them.
    default: return TDrvConnection::SetProp(prop, value);
    }
}

bool TSQLiteConnection::GetProp(int prop, Variant& value) const
{
    using namespace sqlvirtual;
    switch (prop) {
    case prClientLibrary: value = Variant(ClientLibrary); return true;
    case dac::prUseUnicode: value = Variant(FUseUnicode); return true;
    case prRawAnsiText: value = Variant(FRawAnsiText); return true;
    case prDateFormat: value = Variant(DateFormat); return true;
    case prTimeFormat: value = Variant(TimeFormat); return true;
    case prNumericDateAsEpoch: value = Variant(NumericDateAsEpoch); return true;
    case prSharedCache: value = Variant(SharedCache); return true;
    case prEnableLoadExtension: value = Variant(EnableLoadExtension); return true;
    case prBusyTimeout: value = Variant(static_cast<std::int32_t>(FBusyTimeout)); return true;
    case prReadUncommitted: value = Variant(ReadUncommitted); return true;
    case prUniNoCaseCollation: value = Variant(UniNoCaseCollation); return true;
    case prLastInsertId: value = Variant(static_cast<std::int64_t>(LastInsertId)); return true;
    case prForeignKeys: value = Variant(ForeignKeys); return true;
    case prDirect: value = Variant(FDirect); return true;
    case prCreateDatabase: value = Variant(CreateDatabase); return true;
    case prOpenMode: value = Variant(static_cast<std::int64_t>(FOpenMode)); return true;
    case prLockingMode: value = Variant(static_cast<std::int64_t>(LockingMode)); return true;
    case prSynchronous: value = Variant(static_cast<std::int64_t>(Synchronous)); return true;
    case prJournalMode: value = Variant(static_cast<std::int64_t>(JournalMode)); return true;
    case prIntegerAsBigInt: value = Variant(IntegerAsBigInt); return true;
    case prRealAsDouble: value = Variant(RealAsDouble); return true;
    default: return TDrvConnection::GetProp(prop, value);
    }
}

std::string TSQLiteConnection::NormalizeName(std::string_view name) const
{
    const TSQLInfo& info = GetSQLInfo();
    std::string result(name);
    // A quoted name is compared in its unquoted form. A name that still needs quotes once unquoted
    // is normalised from the text as it was given.
    if (info.IsQuoted(result)) result = info.Unquote(result);
    if (info.QuotesNeeded(result)) return info.NormalizeName(name);
    // An unquoted name that is an SQLite keyword or contains a dot goes through the SQL info's
    // normalisation; any other name is returned unquoted as it stands.
    if (!info.IsQuoted(result) &&
        (TSQLiteParser::SQLiteKeywords().Contains(result) || result.find('.') != std::string::npos))
        result = info.NormalizeName(result);
    return result;
}

void TSQLiteConnection::Check(int code)
{
    if (code == SQLITE_OK) return;
    std::string message;
    // The code raised can differ from the one passed in, because GetErrorMessage prefers the
    // handle's extended code.
    int reported = GetErrorMessage(code, message);
    RaiseSQLiteError(reported, message, ErrorComponent);
}

int TSQLiteConnection::GetErrorMessage(int code, std::string& message) const
{
    // With a handle, the extended code and sqlite3_errmsg describe the last failure more closely.
    // Without one, or when the extended code is 0, the fixed text of the given code is used.
    if (FAPI->Handle) {
        int extended = FAPI->GetExtendedErrorCode();
        if (extended != 0) {
            message = FAPI->GetErrorText();
            return extended;
        }
    }
    message = TCustomSQLite3API::ErrorCodeToText(code);
    return code;
}

void TSQLiteConnection::RaiseSQLiteError(int code, const std::string& message, const void* component)
{
    ESQLiteError error(code, message);
    error.Component = component;
    bool fail = true;
    // An error handler can clear fail; the operation then ends with EAbort instead of the SQLite
    // error.
    DoError(error, fail);
    if (fail) throw error;
    throw EAbort("Operation aborted");
}

std::string TSQLiteConnection::EncodeWideString(std::u16string_view text) const { return rtl::Utf16ToUtf8(text); }

std::u16string TSQLiteConnection::DecodeWideString(const char* text, bool) const
{
    return text ? rtl::Utf8ToUtf16(text) : std::u16string();
}

void TSQLiteConnection::RegisterBuiltInFunctions()
{
    TSQLiteFunctionManager& m = GetFunctionManager();
    using Args = std::vector<Variant>;
    // A Null first argument, or a Null second one of a two-argument function, gives Null.
    auto unary = [&m](const char* name, double (*f)(double)) {
        m.RegisterFunction(name, 1, [f](const Args& a, Variant& r) {
            // The argument goes through AsFloat, so an integer or text argument becomes a double
            // before f runs.
            r = a[0].IsNull() ? Variant::Null() : Variant(f(a[0].AsFloat()));
        });
    };
    auto binary = [&m](const char* name, double (*f)(double, double)) {
        m.RegisterFunction(name, 2, [f](const Args& a, Variant& r) {
            r = (a[0].IsNull() || a[1].IsNull()) ? Variant::Null() : Variant(f(a[0].AsFloat(), a[1].AsFloat()));
        });
    };
    unary("COS", [](double x) { return std::cos(x); });
    unary("SIN", [](double x) { return std::sin(x); });
    unary("TAN", [](double x) { return std::tan(x); });
    unary("COT", [](double x) { return std::cos(x) / std::sin(x); });
    unary("ACOS", [](double x) { return std::acos(x); });
    unary("ASIN", [](double x) { return std::asin(x); });
    unary("ATAN", [](double x) { return std::atan(x); });
    binary("ATAN2", [](double y, double x) { return std::atan2(y, x); });
    // The factor is 180/π, and RADIANS uses its inverse.
    unary("DEGREES", [](double x) { return x * 57.29577951308232; });
    unary("RADIANS", [](double x) { return x * 0.017453292519943295; });
    // TRUNCATE and ROUND work on the double: a product beyond 64-bit integers keeps its value instead
    // of overflowing.
    binary("TRUNCATE", [](double x, double d) {
        // TRUNCATE(3.14159, 2): p is 100, v is 314.159, trunc gives 314, and 314 / 100 gives 3.14.
        // A negative d works on places left of the point: TRUNCATE(1234, -2) gives 1200.
        double p = std::pow(10.0, d);
        double v = x * p;
        // When the scaled product is not finite, as for TRUNCATE(1e308, 10), x comes back
        // unchanged.
        return std::isfinite(v) ? std::trunc(v) / p : x;
    });
    binary("ROUND", [](double x, double d) {
        double p = std::pow(10.0, d);
        double v = x * p;
        // Under the default rounding mode nearbyint sends a half to the even neighbour, so
        // ROUND(2.5, 0) gives 2 and ROUND(3.5, 0) gives 4.
        return std::isfinite(v) ? std::nearbyint(v) / p : x; // halves to the even integer
    });
    // CEILING and FLOOR give 64-bit integers (the double itself beyond their range).
    auto integral = [&m](const char* name, double (*f)(double)) {
        m.RegisterFunction(name, 1, [f](const Args& a, Variant& r) {
            if (a[0].IsNull()) {
                r = Variant::Null();
                return;
            }
            double v = f(a[0].AsFloat());
            // Only a result inside the 64-bit range is converted, so CEILING(2.5) gives the
            // integer 3 while FLOOR(1e19) stays the double 1e19. A NaN fails both tests and stays
            // a double.
            if (v >= -9223372036854775808.0 && v < 9223372036854775808.0)
                r = Variant(static_cast<std::int64_t>(v));
            else
                r = Variant(v);
        });
    };
    integral("CEILING", [](double x) { return std::ceil(x); });
    integral("FLOOR", [](double x) { return std::floor(x); });
    m.RegisterFunction("MOD", 2, [](const Args& a, Variant& r) {
        if (a[0].IsNull() || a[1].IsNull()) {
            r = Variant::Null();
            return;
        }
        std::int64_t x = a[0].AsInt64(), y = a[1].AsInt64();
        // Raised as an exception, so the function call fails rather than returning NULL.
        if (y == 0) throw Exception("Division by zero");
        // x % -1 is 0 for every x. Answering it directly keeps INT64_MIN % -1, whose quotient
        // overflows in C++, from being computed.
        r = Variant(y == -1 ? std::int64_t(0) : x % y);
    });
    binary("POWER", [](double x, double y) { return std::pow(x, y); });
    unary("SQRT", [](double x) { return std::sqrt(x); });
    // SIGN of the double itself (a conversion to an integer first would make SIGN(0.3) zero).
    m.RegisterFunction("SIGN", 1, [](const Args& a, Variant& r) {
        if (a[0].IsNull()) {
            r = Variant::Null();
            return;
        }
        double v = a[0].AsFloat();
        // SIGN(-0.3) gives -1, and a NaN is neither above nor below zero, so it gives 0.
        r = Variant(static_cast<std::int32_t>(v > 0 ? 1 : v < 0 ? -1 : 0));
    });
    m.RegisterFunction("RAND", 0, [](const Args&, Variant& r) {
        // A uniform double in [0, 1) from the shared generator.
        r = Variant(std::uniform_real_distribution<double>(0.0, 1.0)(RandomGenerator()));
    });
    unary("EXP", [](double x) { return std::exp(x); });
    unary("LOG", [](double x) { return std::log(x); });
    // log(x) multiplied by 1/ln 10 gives the base-10 logarithm.
    unary("LOG10", [](double x) { return std::log(x) * 0.4342944819032518; });
    // Each connect reseeds the shared generator from the steady clock, so RAND sequences differ
    // between runs.
    RandomGenerator().seed(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// ---------------------------------------------------------------------------------------------------------
// TSQLiteCommand

TSQLiteCommand::TSQLiteCommand() = default;

TSQLiteCommand::~TSQLiteCommand()
{
    // The statement is finalized through the connection's binding before the command leaves its
    // list.
    Close();
    if (FConnection) FConnection->DetachCommand(this);
}

void TSQLiteCommand::SetConnection(TDrvConnection* connection)
{
    // Nothing changes when the command is already attached to this connection, or when it is
    // detached and stays detached.
    if (connection == GetConnection() && (FConnection || !connection)) return;
    // The prepared statement belongs to the old handle, so it is finalized before the command
    // moves.
    Unprepare();
    if (FConnection) FConnection->DetachCommand(this);
    TDrvCommand::SetConnection(connection);
    FConnection = dynamic_cast<TSQLiteConnection*>(connection);
    if (FConnection) FConnection->AttachCommand(this);
}

void TSQLiteCommand::SetSQL(const std::string& sql)
{
    TDrvCommand::SetSQL(sql);
    // A new text starts the next Prepare from its first statement.
    FTail = 0;
    FRemaining = 0;
}

namespace {

// Whole words of the PRAGMA names whose statements return rows.
bool IsRowsPragma(std::string_view word)
{
    // Matched without case, so "TABLE_INFO" counts as well.
    static const char* const names[] = {"table_info", "index_list", "index_info", "foreign_key_list", "database_list"};
    for (const char* n : names)
        if (rtl::SameText(word, n)) return true;
    return false;
}

bool IsJoinKeyword(int code, std::string_view lexem)
{
    // Returns true only for the seven join keyword codes; the lexem plays no part.
    switch (code) {
    case dac::kwLEFT:
    case dac::kwRIGHT:
    case dac::kwFULL:
    case dac::kwINNER:
    case dac::kwCROSS:
    case dac::kwNATURAL:
    case dac::kwOUTER: return true;
    default: return false;
    }
    (void)lexem;
}

} // namespace

void TSQLiteCommand::ParseSQL(const std::string& sql)
{
    FPragmaRows = false;
    FStatementKind = sqlvirtual::skOther;
    // Values of parameters whose names stay are kept.
    std::vector<std::pair<std::string, std::pair<Variant, std::pair<dac::TFieldType, std::uint16_t>>>> old;
    // Each parameter's value, data type and subtype are saved, so that a parameter whose name
    // survives the new text keeps them.
    for (int i = 0; i < GetParams().Count(); ++i) {
        const TParamDesc& p = GetParams()[i];
        old.push_back({p.GetName(), {p.GetValue(), {p.GetDataType(), p.GetSubDataType()}}});
    }
    GetParams().Clear();
    ParamRefsList().clear();

    // Before SQLite 3.42 a function named like a join keyword (LEFT, RIGHT, ...) cannot be called
    // unquoted; such a name directly followed by "(" is written as a quoted identifier.
    int version = FConnection && FConnection->API().Loaded() ? FConnection->API().sqlite3_libversion_number()
                                                             : sqlite3_libversion_number();
    // The version comes from the loaded binding when there is one, otherwise from the linked
    // library.
    const bool quoteJoinCalls = version < 3042000;

    const TSQLInfo& info = GetSQLInfo();
    auto parser = CreateParser(sql);
    std::string out;
    out.reserve(sql.size());
    std::size_t copied = 0;
    bool first = true, pragmaScan = false;
    std::string lexem;
    for (;;) {
        int code = parser->GetNext(lexem);
        if (code == dac::lcEnd) break;
        // Only the first lexem sets the statement kind; any later DELETE, INSERT, SELECT, WITH or
        // UPDATE keyword leaves it alone.
        if (first) {
            first = false;
            switch (code) {
            case dac::kwDELETE: FStatementKind = sqlvirtual::skDelete; break;
            case dac::kwINSERT: FStatementKind = sqlvirtual::skInsert; break;
            case dac::kwSELECT:
            case dac::kwWITH: FStatementKind = sqlvirtual::skSelect; break;
            case dac::kwUPDATE: FStatementKind = sqlvirtual::skUpdate; break;
            default: break;
            }
        }
        if (code == dac::kwPRAGMA) {
            pragmaScan = true;
            continue;
        }
        if (pragmaScan && !FPragmaRows && IsRowsPragma(lexem)) {
            FStatementKind = sqlvirtual::skPragmaRows;
            FPragmaRows = true;
        }
        // The lexem after the keyword is read ahead, and Back returns it to the parser so that it
        // is processed normally. For example "LEFT(s, 2)" becomes "\"LEFT\"(s, 2)", while "LEFT
        // JOIN" is copied unchanged.
        if (quoteJoinCalls && IsJoinKeyword(code, lexem)) {
            std::size_t start = parser->LexemStart(), end = parser->LexemEnd();
            std::string word = lexem, next;
            int nextCode = parser->GetNext(next);
            if (nextCode == dac::lcSymbol && next == "(") {
                out.append(sql, copied, start - copied);
                out += "\"" + word + "\"";
                copied = end;
            }
            parser->Back();
            continue;
        }
        if (code == dac::lcSymbol && lexem == ":") {
            std::size_t colonEnd = parser->LexemEnd();
            int nameCode = parser->GetNext(lexem);
            // The name must start right where the colon ends, so "a : b" is not a parameter. A
            // keyword counts as a name, since keyword codes are positive.
            bool isName = parser->LexemStart() == colonEnd &&
                          (nameCode == dac::lcIdent || nameCode == dac::lcNumber || nameCode > 0);
            if (!isName) {
                if (nameCode != dac::lcEnd) parser->Back();
                continue;
            }
            std::size_t nameStart = parser->LexemStart(), nameEnd = parser->LexemEnd();
            std::string name = lexem, bindName = lexem;
            // A quoted name is unquoted and its spaces become underscores in the text SQLite sees:
            // :"my name" is rewritten as :my_name, binds as my_name and keeps the name "my name".
            if (info.IsQuoted(lexem)) {
                name = info.Unquote(lexem);
                bindName = name;
                for (char& c : bindName)
                    if (c == ' ') c = '_';
                out.append(sql, copied, nameStart - copied);
                out += bindName;
            } else {
                out.append(sql, copied, nameEnd - copied);
            }
            copied = nameEnd;
            // A name used twice shares one parameter, while ParamRefsList gets one entry per
            // occurrence.
            TParamDesc* param = GetParams().FindParam(name);
            if (!param) {
                auto p = CreateParamDesc();
                p->SetName(name);
                if (auto* sp = dynamic_cast<TSQLiteParamDesc*>(p.get())) sp->SetBindName(bindName);
                for (const auto& [oldName, state] : old)
                    if (oldName == name) {
                        p->SetValue(state.first);
                        p->SetDataType(state.second.first);
                        p->SetSubDataType(state.second.second);
                        break;
                    }
                param = &GetParams().Add(std::move(p));
            }
            ParamRefsList().push_back(param);
        }
    }
    // Copies the text after the last rewrite; without any rewrite this is the whole SQL.
    out.append(sql, copied, std::string::npos);
    SetFinalSQL(std::move(out));
}

int TSQLiteCommand::DetectStatementKind() const
{
    // The kind comes from the first keyword outside parentheses that the switch knows; any other
    // keyword is skipped. "EXPLAIN DELETE FROM t" therefore gives skDelete, and text with no known
    // keyword gives skOther.
    auto parser = CreateParser(GetSQL());
    std::string lexem;
    int depth = 0;
    for (;;) {
        int code = parser->GetNext(lexem);
        if (code == dac::lcEnd) return sqlvirtual::skOther;
        if (code == dac::lcSymbol) {
            if (lexem == "(") ++depth;
            if (lexem == ")") --depth;
            continue;
        }
        if (depth != 0) continue;
        switch (code) {
        case dac::kwDELETE: return sqlvirtual::skDelete;
        case dac::kwINSERT: return sqlvirtual::skInsert;
        case dac::kwSELECT:
        case dac::kwWITH: return sqlvirtual::skSelect;
        case dac::kwUPDATE: return sqlvirtual::skUpdate;
        case dac::kwCREATE: return sqlvirtual::skCreate;
        case dac::kwDROP: return sqlvirtual::skDrop;
        case dac::kwALTER: return sqlvirtual::skOther;
        case dac::kwPRAGMA:
            while ((code = parser->GetNext(lexem)) != dac::lcEnd)
                if (IsRowsPragma(lexem)) return sqlvirtual::skPragmaRows;
            return sqlvirtual::skOther;
        default: break;
        }
    }
}

template <typename Call>
int TSQLiteCommand::WithBusyRetry(Call call)
{
    // Repeats the call every millisecond while it returns a busy or locked code, until the elapsed
    // milliseconds exceed BusyTimeout times 1000. A timeout of 0 means a single try.
    const auto start = std::chrono::steady_clock::now();
    const int timeout = FConnection->BusyTimeout();
    for (;;) {
        int rc = call();
        if (timeout == 0 || !IsBusyCode(rc)) return rc;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count();
        if (elapsed > static_cast<long long>(timeout) * 1000) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TSQLiteCommand::Prepare()
{
    // An existing statement is kept; Unprepare or Close must run before the text is prepared
    // again.
    if (FStmt) return;
    if (!FConnection) throw EDAError("Connection is not defined");
    if (rtl::Trim(GetFinalSQL()).empty()) throw EDAError("No SQL statement provided");
    // FRemaining 0 means the text starts over from its beginning; otherwise preparation continues
    // at FCurrent, after the statements already run.
    if (FRemaining == 0) {
        FText = GetFinalSQL();
        FRemaining = FText.size();
        FCurrent = 0;
        FTail = 0;
    }
    InternalPrepare();
    SetPrepared(true);
    SetCursorState(dac::TCursorState::csPrepared);
}

void TSQLiteCommand::InternalPrepare()
{
    TSQLite3API& api = FConnection->API();
    const char* begin = FText.data() + FCurrent;
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = WithBusyRetry([&] {
        // tail is cleared before each try, so a busy retry never keeps a tail from an earlier
        // attempt.
        tail = nullptr;
        return api.sqlite3_prepare_v2(api.Handle, begin, static_cast<int>(FText.size() - FCurrent), &stmt, &tail);
    });
    if (rc != SQLITE_OK) {
        FRemaining = 0; // the next prepare starts from the text's beginning
        Check(rc);
    }
    FStmt = stmt;
    FBindFound = false;
    // For "SELECT 1; SELECT 2" the tail points just after the semicolon; the blanks are skipped,
    // and FRemaining becomes the length of "SELECT 2". A null tail counts as the whole text being
    // used.
    FTail = tail ? static_cast<std::size_t>(tail - FText.data()) : FText.size();
    while (FTail < FText.size() && static_cast<unsigned char>(FText[FTail]) <= ' ') ++FTail;
    // FRemaining 0 tells InternalExecute that no statements follow.
    FRemaining = FText.size() - FTail;
}

void TSQLiteCommand::Close()
{
    if (FStmt) {
        sqlite3_stmt* stmt = FStmt;
        // Cleared before the finalize call, so no later Close can finalize the same statement
        // twice.
        FStmt = nullptr;
        if (FConnection)
            FConnection->API().sqlite3_finalize(stmt);
        else
            ::sqlite3_finalize(stmt);
    }
}

void TSQLiteCommand::Unprepare()
{
    Close();
    FRemaining = 0;
    FCurrent = 0;
    FResultKind = sqlvirtual::rkNotRun;
    SetPrepared(false);
    SetCursorState(dac::TCursorState::csInactive);
}

bool TSQLiteCommand::IsQuery() const
{
    if (FPragmaRows) return true;
    return FStmt && FConnection && FConnection->API().sqlite3_column_count(FStmt) > 0;
}

void TSQLiteCommand::Execute()
{
    // A cursor already past the prepared state is running, so a second Execute does nothing.
    if (static_cast<int>(GetCursorState()) > static_cast<int>(dac::TCursorState::csPrepared)) return;
    try {
        InternalExecute(1, 0);
    } catch (...) {
        // AfterExecute reports the failure before the exception goes on; a command run by a record
        // set leaves that report to it.
        if (!RunByRecordSet && AfterExecute) AfterExecute(false);
        throw;
    }
    if (!RunByRecordSet && AfterExecute) AfterExecute(true);
}

void TSQLiteCommand::InternalExecuteBatch(int runs, int offset)
{
    // A batch prepares once for all its runs and unprepares only if it prepared the statement
    // itself.
    bool preparedHere = !IsPrepared();
    if (preparedHere) Prepare();
    try {
        if (static_cast<int>(GetCursorState()) <= static_cast<int>(dac::TCursorState::csPrepared)) {
            InternalExecute(runs, offset);
            if (!RunByRecordSet && AfterExecute) AfterExecute(true);
        }
    } catch (...) {
        if (!RunByRecordSet && AfterExecute) AfterExecute(false);
        if (preparedHere) Unprepare();
        throw;
    }
    if (preparedHere) Unprepare();
}

void TSQLiteCommand::StepStatement(bool countRun)
{
    TSQLite3API& api = FConnection->API();
    if (!FStmt) {
        // Nothing to run: the text holds only blanks, comments or empty statements.
        FLastStepResult = SQLITE_DONE;
        FResultKind = sqlvirtual::rkNoRows;
        return;
    }
    int rc = WithBusyRetry([&] { return api.sqlite3_step(FStmt); });
    FLastStepResult = rc;
    // SQLITE_ROW and SQLITE_DONE are the normal results; any other code raises through Check.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Check(rc);
    // A commit failure stored on the connection during this step is raised here, as this
    // statement's own error.
    CheckCommitError();
    FResultKind = (api.sqlite3_column_count(FStmt) > 0 || FPragmaRows) ? sqlvirtual::rkRows : sqlvirtual::rkNoRows;
    if (FResultKind != sqlvirtual::rkRows) {
        // Changes are added only for statements without rows, so a multi-statement text reports
        // the sum over its writing statements.
        FRowsAffected += api.sqlite3_changes(api.Handle);
        if (countRun) ++FExecutedCount;
    }
}

void TSQLiteCommand::InternalExecute(int runs, int offset)
{
    if (!FConnection) throw EDAError("Connection is not defined");
    TSQLite3API& api = FConnection->API();
    FRowsAffected = 0;
    FExecutedCount = 0;
    // Runs are counted only in a batch (more than one run or a row offset); a single Execute
    // leaves FExecutedCount at 0.
    const bool countRuns = runs > 1 || offset > 0;
    for (int i = 0; i < runs; ++i) {
        // A multi-statement text ran to its last statement last time: start again from the first.
        if (FStmt && FCurrent != 0) {
            Close();
            FRemaining = 0;
        }
        bool preparedHere = false;
        if (!IsPrepared()) {
            Prepare();
            preparedHere = true;
        }
        try {
            // Resetting the statement lets the next run bind new values and step it from the
            // start.
            if (FStmt) api.sqlite3_reset(FStmt);
            BindParams(offset + i);
            StepStatement(countRuns);
            while (FRemaining > 0) {
                // The finished statement is kept aside: if only blanks or comments follow, it
                // stays the current statement, so the rows of the last real statement can still be
                // read.
                sqlite3_stmt* aside = FStmt;
                FStmt = nullptr;
                FCurrent = FTail;
                try {
                    InternalPrepare();
                } catch (...) {
                    if (aside) api.sqlite3_finalize(aside);
                    throw;
                }
                if (!FStmt) { // only blanks or comments remained
                    FStmt = aside;
                    break;
                }
                if (aside) api.sqlite3_finalize(aside);
                BindParams(offset + i);
                StepStatement(countRuns);
            }
            // After a statement that returns rows, LastInsertId is 0 rather than the last insert
            // rowid.
            FConnection->LastInsertId = FResultKind != sqlvirtual::rkRows ? api.sqlite3_last_insert_rowid(api.Handle)
                                                                          : 0;
        } catch (...) {
            // The transaction flag is taken from the database on failure as well, since a failing
            // statement can end a transaction.
            FConnection->GetInternalTransaction().CheckInTransaction(false);
            if (preparedHere) Unprepare();
            throw;
        }
        FConnection->GetInternalTransaction().CheckInTransaction(false);
        if (preparedHere) Unprepare();
    }
}

bool TSQLiteCommand::IsDateTimeBind(dac::TFieldType dataType)
{
    switch (dataType) {
    case dac::dtDate:
    case dac::dtTime:
    case dac::dtDateTime:
    case dac::dtSQLTimeStamp:
    case dac::dtSQLTimeStampOffset: return true;
    default: return false;
    }
}

void TSQLiteCommand::FindBindParams()
{
    TSQLite3API& api = FConnection->API();
    const int n = api.sqlite3_bind_parameter_count(FStmt);
    TParamDescs& params = GetParams();
    FBindParams.assign(std::size_t(std::max(n, 0)), nullptr);
    for (int k = 1; k <= n; ++k) {
        const char* name = api.sqlite3_bind_parameter_name(FStmt, k);
        TParamDesc*& param = FBindParams[std::size_t(k - 1)];
        // Named parameters are always bound by name, so the list's order never matters; positions
        // serve only "?" (and "?NNN").
        if (name && (name[0] == ':' || name[0] == '@' || name[0] == '$')) {
            const std::string_view bind(name + 1);
            // Parameter names compare without case, as the parameter list does (":a" and ":A" are one).
            for (int i = 0; i < params.Count() && !param; ++i) {
                TParamDesc& p = params[i];
                const auto* sp = dynamic_cast<const TSQLiteParamDesc*>(&p);
                if (rtl::SameText(sp ? sp->GetBindName() : p.GetName(), bind)) param = &p;
            }
        } else {
            int index = k - 1;
            // "?3" binds the third parameter (index 2); a bare "?" uses its own position.
            if (name && name[0] == '?' && name[1]) index = std::atoi(name + 1) - 1;
            // A slot left null makes BindParams raise, so every placeholder needs a parameter.
            if (index >= 0 && index < params.Count()) param = &params[index];
        }
    }
    FBindFound = true;
    // The list's version is stored, and BindParams matches again whenever parameters are added or
    // removed.
    FBindVersion = params.Version();
}

void TSQLiteCommand::BindParams(int rowOffset)
{
    if (!FStmt) return;
    if (!FBindFound || FBindVersion != GetParams().Version()) FindBindParams();
    bool settings = false;
    for (std::size_t k = 0; k < FBindParams.size(); ++k) {
        const TParamDesc* param = FBindParams[k];
        // Raised when a placeholder has no matching parameter.
        if (!param) throw EDAError(sqlvirtual::sincorrectparameter);
        const Variant& value = param->GetItemValue(rowOffset);
        // Null as GetItemNull tells it, from the value at hand.
        const rtl::TVarType type = value.VarType();
        // An empty or Null variant binds SQL NULL whatever the data type.
        const bool isNull = type == rtl::varEmpty || type == rtl::varNull;
        dac::TFieldType dataType = param->GetDataType();
        // An untyped parameter takes its data type from the variant's type.
        if (dataType == dac::dtUnknown) dataType = TSQLiteTypes::VarTypeToDataType(type);
        // The format settings are filled at most once per call, and only when some parameter is a
        // date or time.
        if (!settings && IsDateTimeBind(dataType)) {
            TFormatSettings& fs = FBindSettings;
            fs.DateSeparator = DateSeparator;
            fs.ShortDateFormat = DateFormat;
            fs.TimeSeparator = TimeSeparator;
            fs.LongTimeFormat = TimeFormat;
            fs.DecimalSeparator = '.';
            settings = true;
        }
        BindParam(int(k) + 1, dataType, param->GetSubDataType(), isNull, value, FBindSettings);
    }
}

void TSQLiteCommand::BindAnsiText(int index, std::string_view text)
{
    TSQLite3API& api = FConnection->API();
    // SQLite reads the text from the command's own copy, which stays until the parameter is bound again (a
    // deque's elements keep their place as it grows): no allocation a row. A text without a zero byte goes
    // with its terminator, so that a virtual table's write reads it where it lies rather than SQLite copying
    // it to terminate it.
    if (FBindTexts.size() < static_cast<std::size_t>(index)) FBindTexts.resize(static_cast<std::size_t>(index));
    // Each parameter position keeps its own buffer, so a text bound with SQLITE_STATIC stays alive
    // until that position is bound again.
    std::string& kept = FBindTexts[static_cast<std::size_t>(index - 1)];
    kept.assign(text);
    const bool terminated = std::memchr(kept.data(), 0, kept.size()) == nullptr;
    Check(api.sqlite3_bind_text(FStmt, index, kept.c_str(), terminated ? -1 : static_cast<int>(kept.size()),
                                SQLITE_STATIC));
}

namespace {

// The 16 bytes of a GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in the in-memory layout of a GUID
// record: the first three groups little-endian, the rest as written.
bool GuidTextToBytes(std::string_view text, std::uint8_t out[16])
{
    std::string hex;
    // Hex digits are collected; braces, dashes and spaces are skipped, and any other character
    // makes the text invalid.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(c);
        else if (c != '{' && c != '}' && c != '-' && c != ' ')
            return false;
    if (hex.size() != 32) return false;
    std::uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    // "AABBCCDD-EEFF-..." gives the bytes DD CC BB AA FF EE ...: the first group reversed, then
    // the second and third groups swapped pairwise, the rest as written.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out[i] = b[order[i]];
    return true;
}

} // namespace

void TSQLiteCommand::BindParam(int index, dac::TFieldType dataType, std::uint16_t subDataType, bool isNull,
                               const Variant& value, const TFormatSettings& fs)
{
    TSQLite3API& api = FConnection->API();
    if (isNull) {
        // NULL is bound before the data type is looked at.
        Check(api.sqlite3_bind_null(FStmt, index));
        return;
    }
    switch (dataType) {
    case dac::dtInt8:
    case dac::dtInt16:
    case dac::dtInt32:
    case dac::dtInt64:
    case dac::dtUInt8:
    case dac::dtUInt16:
    // All integer types bind as 64-bit, which holds every unsigned 32-bit value.
    case dac::dtUInt32: Check(api.sqlite3_bind_int64(FStmt, index, value.AsInt64())); return;
    case dac::dtSingle:
    case dac::dtFloat:
    case dac::dtCurrency:
    case dac::dtBCD:
    case dac::dtFMTBCD: Check(api.sqlite3_bind_double(FStmt, index, value.AsFloat())); return;
    case dac::dtDate:
        // Dates and times are bound as text in the command's formats, which UpdateDateTimeFormats
        // sets.
        BindAnsiText(index, sqlvirtual::FormatDateTime(fs.ShortDateFormat, value.AsDateTime(), fs));
        return;
    case dac::dtTime:
        BindAnsiText(index, sqlvirtual::FormatDateTime(fs.LongTimeFormat, value.AsDateTime(), fs));
        return;
    case dac::dtDateTime:
        BindAnsiText(index,
                     sqlvirtual::FormatDateTime(fs.ShortDateFormat + " " + fs.LongTimeFormat, value.AsDateTime(), fs));
        return;
    case dac::dtSQLTimeStamp:
    case dac::dtSQLTimeStampOffset: {
        TSQLTimeStampOffset ts = value.AsSQLTimeStampOffset();
        TSQLTimeStampOffset plain = ts;
        // The fraction is cleared before the conversion, so the formatted text holds whole
        // seconds, and the fraction is appended on its own with three digits.
        plain.Fractions = 0;
        TDateTime dt = rtl::SQLTimeStampOffsetToDateTime(plain);
        std::string text;
        // A timestamp with the time subtype binds only its time part.
        if (dataType == dac::dtSQLTimeStamp && subDataType == dac::dtTime)
            text = sqlvirtual::FormatDateTime(fs.LongTimeFormat, dt, fs);
        else
            text = sqlvirtual::FormatDateTime(fs.ShortDateFormat + " " + fs.LongTimeFormat, dt, fs);
        text += FractionToText(ts.Fractions, 3);
        if (dataType == dac::dtSQLTimeStampOffset)
            text += " " + TimeZoneOffsetToText(ts.TimeZoneHour, ts.TimeZoneMinute, fs.TimeSeparator);
        BindAnsiText(index, text);
        return;
    }
    case dac::dtBoolean: Check(api.sqlite3_bind_int64(FStmt, index, value.AsBoolean() ? 1 : 0)); return;
    case dac::dtGuid:
        if (value.IsText()) {
            std::uint8_t bytes[16];
            // Subtype 1 keeps the GUID text as text, and text that does not parse as a GUID is
            // bound as text too; other GUID text is bound as its 16 bytes.
            if (subDataType == 1 || !GuidTextToBytes(*value.TextPtr(), bytes))
                BindAnsiText(index, *value.TextPtr());
            else
                Check(api.sqlite3_bind_blob(FStmt, index, bytes, 16, SQLITE_TRANSIENT));
            return;
        }
        // A GUID that is not text is bound like binary data.
        [[fallthrough]];
    case dac::dtBytes:
    case dac::dtVarBytes:
    case dac::dtBlob:
        if (value.VarType() == rtl::varBytes) {
            const rtl::TBytes& b = *value.BytesPtr();
            Check(api.sqlite3_bind_blob(FStmt, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT));
            return;
        }
        if (value.IsBlob()) {
            const auto& blob = value.AsBlob();
            // A missing blob binds NULL, and an empty one binds a zero-length blob rather than
            // NULL.
            if (!blob)
                Check(api.sqlite3_bind_null(FStmt, index));
            else if (blob->Size() == 0)
                Check(api.sqlite3_bind_zeroblob(FStmt, index, 0));
            else // SQLite takes its own copy: the blob may change or go before the statement runs
                Check(api.sqlite3_bind_blob(FStmt, index, blob->Data(), static_cast<int>(blob->Size()),
                                            SQLITE_TRANSIENT));
            return;
        }
        BindAnsiText(index, value.AsString());
        return;
    default:
        // In the default case a blob is bound as text built from its bytes.
        if (value.IsBlob()) {
            const auto& blob = value.AsBlob();
            if (!blob)
                Check(api.sqlite3_bind_null(FStmt, index));
            else
                BindAnsiText(index, blob->View());
            return;
        }
        if (const std::string* text = value.TextPtr()) {
            BindAnsiText(index, *text);
            return;
        }
        BindAnsiText(index, value.AsString());
        return;
    }
}

void TSQLiteCommand::Check(int code)
{
    if (code == SQLITE_OK) return;
    // Without a connection there is no handle to ask for a message, so a generic error is raised.
    if (!FConnection) throw EDAError("Connection is not defined");
    FConnection->Check(code);
}

void TSQLiteCommand::CheckCommitError()
{
    if (!FConnection) return;
    // TakeCommitError hands over the stored message and returns it only once.
    if (std::string late = FConnection->TakeCommitError(); !late.empty())
        FConnection->RaiseSQLiteError(SQLITE_ERROR, late, FConnection->ErrorComponent);
}

void TSQLiteCommand::BreakExec()
{
    // Only a command that is prepared or running interrupts the connection; this stops whatever
    // statement that handle is running.
    if (GetCursorState() != dac::TCursorState::csInactive && FConnection) FConnection->Interrupt();
}

std::string TSQLiteCommand::CreateProcCall(const std::string&) { throw EDAError(sqlvirtual::sstoredprocnotsupported); }

void TSQLiteCommand::UpdateDateTimeFormats()
{
    // The ISO defaults apply unless the connection sets its own formats.
    DateSeparator = '-';
    DateFormat = "yyyy-mm-dd";
    TimeSeparator = ':';
    TimeFormat = "hh:nn:ss";
    if (!FConnection) return;
    // The separator is the first of these characters in the format: "dd/mm/yyyy" gives '/', and a
    // format with none of them keeps the fallback.
    auto separator = [](const std::string& format, char fallback) {
        for (char c : format)
            if (c == '-' || c == '.' || c == '/' || c == ':' || c == '\\') return c;
        return fallback;
    };
    if (!FConnection->DateFormat.empty()) {
        DateFormat = FConnection->DateFormat;
        DateSeparator = separator(DateFormat, '-');
    }
    if (!FConnection->TimeFormat.empty()) {
        TimeFormat = FConnection->TimeFormat;
        TimeSeparator = separator(TimeFormat, ':');
    }
}

bool TSQLiteCommand::SetProp(int prop, const Variant& value) { return TDrvCommand::SetProp(prop, value); }

bool TSQLiteCommand::GetProp(int prop, Variant& value) const
{
    if (prop == sqlvirtual::prRowsAffected) {
        value = Variant(static_cast<std::int32_t>(FRowsAffected));
        return true;
    }
    if (prop == sqlvirtual::prLastInsertId) {
        value = Variant(static_cast<std::int64_t>(FConnection ? FConnection->LastInsertId : 0));
        return true;
    }
    return TDrvCommand::GetProp(prop, value);
}

// ---------------------------------------------------------------------------------------------------------
// TSQLiteTransaction

TSQLiteConnection* TSQLiteTransaction::FirstSQLite() const
{
    // The first connection is looked up again only after the transaction's connection list has
    // changed.
    if (FFirstVersion != ConnectionsVersion()) {
        FFirst = ConnectionsCount() > 0 ? dynamic_cast<TSQLiteConnection*>(GetConnection(0)) : nullptr;
        FFirstVersion = ConnectionsVersion();
    }
    return FFirst;
}

TSQLiteConnection& TSQLiteTransaction::First() const
{
    TSQLiteConnection* connection = FirstSQLite();
    if (!connection) throw EDAError("There are no connections in the transaction");
    return *connection;
}

bool TSQLiteTransaction::CheckInTransaction(bool flag)
{
    TSQLiteConnection* connection = FirstSQLite();
    if (connection && connection->GetConnected() && connection->Handle())
        SetActive(connection->API().sqlite3_get_autocommit(connection->Handle()) == 0);
    return TDrvTransaction::CheckInTransaction(flag);
}

void TSQLiteTransaction::StartTransaction()
{
    TSQLiteConnection& connection = First();
    if (!connection.GetConnected()) throw EDAError("One of the connections in the transaction is not active");
    std::string statement = "BEGIN ";
    switch (GetIsolationLevel()) {
    case dac::TDrvIsolationLevel::ilReadCommitted:
    case dac::TDrvIsolationLevel::ilReadUnCommitted:
    // Read committed, read uncommitted and repeatable read start DEFERRED; isolated and snapshot
    // start IMMEDIATE; every other level raises before any statement is sent.
    case dac::TDrvIsolationLevel::ilRepeatableRead: statement += "DEFERRED"; break;
    case dac::TDrvIsolationLevel::ilIsolated:
    case dac::TDrvIsolationLevel::ilSnapshot: statement += "IMMEDIATE"; break;
    default: throw EDAError("Unsupported transaction isolation level");
    }
    connection.ExecSQL(statement);
    // The flags are set only after BEGIN succeeds.
    SetActive(true);
    SetStartedHere(true);
}

void TSQLiteTransaction::EndWith(const char* statement)
{
    CheckActive();
    // A transaction that this object did not start only has its flags cleared; no statement is
    // sent.
    if (GetStartedHere()) {
        try {
            First().ExecSQL(statement);
        } catch (...) {
            // A COMMIT that failed (statements still running, a busy database) leaves the transaction
            // open: the flag follows the database instead of claiming it ended.
            CheckInTransaction(false);
            // While the database still reports an open transaction, StartedHere stays set, so a
            // later Commit or Rollback sends its statement again.
            if (GetActive()) throw;
            SetStartedHere(false);
            throw;
        }
    }
    SetActive(false);
    SetStartedHere(false);
}

void TSQLiteTransaction::Commit() { EndWith("COMMIT"); }
void TSQLiteTransaction::Rollback() { EndWith("ROLLBACK"); }

namespace {
// A savepoint name as an identifier, so that no name can change the statement.
std::string SavepointName(const std::string& name)
{
    // Inner double quotes are doubled: the name a"b becomes "a""b".
    std::string q = "\"";
    for (char c : name) {
        q.push_back(c);
        if (c == '"') q.push_back('"');
    }
    return q + "\"";
}
} // namespace

void TSQLiteTransaction::Savepoint(const std::string& name)
{
    CheckActive();
    First().ExecSQL("SAVEPOINT " + SavepointName(name));
}

void TSQLiteTransaction::ReleaseSavepoint(const std::string& name)
{
    CheckActive();
    First().ExecSQL("RELEASE SAVEPOINT " + SavepointName(name));
}

void TSQLiteTransaction::RollbackToSavepoint(const std::string& name)
{
    CheckActive();
    First().ExecSQL("ROLLBACK TO SAVEPOINT " + SavepointName(name));
}

// ---------------------------------------------------------------------------------------------------------
// TSQLiteTypes

std::string TSQLiteTypes::VariantToSQLiteText(const Variant& value) const
{
    // A blob gives its bytes as a string (empty when the blob is missing), and text is copied
    // directly.
    if (value.IsBlob()) {
        const auto& blob = value.AsBlob();
        return blob ? blob->AsString() : std::string();
    }
    if (const std::string* text = value.TextPtr()) return *text;
    return value.AsString();
}

int TSQLiteTypes::GetStorageKind(dac::TFieldType dataType, bool& isDate)
{
    // isDate is set only by the cases that also return skText; every data type not listed is
    // stored as text.
    isDate = false;
    switch (dataType) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 26: return sqlvirtual::skInteger;
    case 16:
    case 18:
    case 19:
    case 20: return sqlvirtual::skFloat;
    case 21:
    case 22:
    case 23:
    case 24: isDate = true; return sqlvirtual::skText;
    case 27:
    case 28:
    case 31: return sqlvirtual::skBlob;
    default: return sqlvirtual::skText;
    }
}

dac::TFieldType TSQLiteTypes::VarTypeToDataType(rtl::TVarType varType)
{
    // Variant type codes map to data type numbers; any unlisted type gives 0.
    switch (varType) {
    case 2: return 8;
    case 3: return 9;
    case 4:
    case 5: return 16;
    case 6: return 18;
    case 7: return 23;
    case 11: return 26;
    case 16:
    case 17: return 7;
    case 18: return 12;
    case 19: return 13;
    case 20: return 10;
    case 0x101: return 27;
    case 0x2011:
    case 0x4000: return 28;
    default: return 0;
    }
}

std::string TSQLiteTypes::DateTimeToSQLiteText(dac::TFieldType dataType, int fractionDigits, const Variant& value) const
{
    // Fixed separators make the text independent of the user's locale.
    TFormatSettings fs = rtl::InvariantFormatSettings();
    fs.DateSeparator = '-';
    fs.TimeSeparator = ':';
    auto withMilliseconds = [&](const char* format) {
        TDateTime dt = value.AsDateTime();
        std::string text = sqlvirtual::FormatDateTime(format, dt, fs);
        // Fraction digits come from the millisecond part of the value; 0 digits writes whole
        // seconds.
        if (fractionDigits != 0) {
            int h, m, s, ms;
            rtl::DecodeTime(dt, h, m, s, ms);
            text += FractionToText(static_cast<std::uint32_t>(ms), fractionDigits);
        }
        return text;
    };
    switch (dataType) {
    case dac::dtDate: {
        // The common four-digit years are written directly; FormatDateTime writes the same text.
        const TDateTime dt = value.AsDateTime();
        int y = 0, m = 0, d = 0;
        rtl::DecodeDate(dt, y, m, d);
        // Years outside 1000..9999 are written through FormatDateTime.
        if (y < 1000 || y > 9999) return sqlvirtual::FormatDateTime("yyyy-mm-dd", dt, fs);
        const auto text = sqlvirtual::IsoDateText(y, m, d);
        // The string is built up to the first zero byte of the returned text.
        return std::string(text.data());
    }
    case dac::dtTime: return withMilliseconds("hh':'nn':'ss");
    case dac::dtDateTime: return withMilliseconds("yyyy-mm-dd hh':'nn':'ss");
    case dac::dtSQLTimeStamp:
    case dac::dtSQLTimeStampOffset: {
        TSQLTimeStampOffset ts = value.AsSQLTimeStampOffset();
        TSQLTimeStampOffset plain = ts;
        plain.Fractions = 0;
        std::string text = sqlvirtual::FormatDateTime("yyyy-mm-dd hh':'nn':'ss",
                                                      rtl::SQLTimeStampOffsetToDateTime(plain), fs) +
                           FractionToText(ts.Fractions, 3);
        if (dataType == dac::dtSQLTimeStampOffset)
            text += " " + TimeZoneOffsetToText(ts.TimeZoneHour, ts.TimeZoneMinute, ':');
        return text;
    }
    // Other data types are written as the variant's string form.
    default: return value.AsString();
    }
}

std::string TSQLiteTypes::VariantToBlob(const Variant& value) const
{
    // Raw bytes come first, then blob contents, and finally the variant's string form.
    if (const rtl::TBytes* b = value.BytesPtr()) return std::string(b->begin(), b->end());
    if (value.IsBlob()) {
        const auto& blob = value.AsBlob();
        return blob ? blob->AsString() : std::string();
    }
    return value.AsString();
}
