/*
 * Binds the SQLite entry table of TCustomSQLite3API, either to the functions linked into the
 * program or to symbols looked up in a library loaded by dlopen, and turns SQLite result codes
 * into fixed text. Every entry starts on a typed stub that raises when called, so an entry that
 * was never bound fails with an error instead of jumping through a null pointer. LoadClientLibrary
 * and FreeClientLibrary both take one process-wide lock, and each is a no-op when the binding is
 * already in the state it asks for. Assign copies entries between bindings, and TSQLite3API also
 * copies the database handle.
 */
#include "sqlvirtual/SQLiteCallVirtual.h"

#include "platform/dac/DAError.h"
#include "sqlvirtual/SQLiteConstsVirtual.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>

namespace {

// Serialises loading and unloading of every binding.
std::mutex& BindingLock()
{
    // A function-local static is built on its first call, so the lock exists even when a binding
    // is loaded or freed while other static objects are being constructed or destroyed.
    static std::mutex lock;
    return lock;
}

} // namespace

// Kept out of line so that each NotLinked<F>::Call instantiation only calls it and stays small.
void sqlvirtual::detail::RaiseNotLinked() { throw EDAError(sqlvirtual::sfunctionnotlinked); }

// A new binding raises "not linked" on every call until LoadClientLibrary has bound it.
TCustomSQLite3API::TCustomSQLite3API() { ResetEntries(); }

TCustomSQLite3API::~TCustomSQLite3API()
{
    if (FLoaded) FreeClientLibrary();
}

void TCustomSQLite3API::ResetEntries()
{
// NotLinked is specialised on the exact function-pointer type, so the stub's signature matches
// each entry and the assignment compiles without a cast.
#define SQLITE_API_STUB(name) name = &sqlvirtual::detail::NotLinked<decltype(&::name)>::Call;
    SQLITE_API_ENTRIES(SQLITE_API_STUB)
#undef SQLITE_API_STUB
}

void FillLinkedEntryPoints(TCustomSQLite3API& binding)
{
// Takes each symbol's address from the SQLite library linked into the program, so nothing is
// looked up at run time.
#define SQLITE_API_LINK(name) binding.name = &::name;
    SQLITE_API_ENTRIES(SQLITE_API_LINK)
#undef SQLITE_API_LINK
}

bool BindLinkedSQLite(TCustomSQLite3API& binding)
{
    FillLinkedEntryPoints(binding);
    return true;
}

void TCustomSQLite3API::LoadEntryPoints()
{
#define SQLITE_API_LOAD(name)                                                                                          \
    if (void* p = dlsym(FLibraryHandle, #name))                                                                        \
        name = reinterpret_cast<decltype(&::name)>(p);                                                                 \
    else                                                                                                               \
        name = &sqlvirtual::detail::NotLinked<decltype(&::name)>::Call;
    // A symbol the loaded file lacks keeps its stub, so an older library still loads; only a call
    // to a missing function raises, and IsStub can test for it beforehand.
    SQLITE_API_ENTRIES(SQLITE_API_LOAD)
#undef SQLITE_API_LOAD
}

void TCustomSQLite3API::LoadClientLibrary()
{
    std::lock_guard<std::mutex> guard(BindingLock());
    // A second load after a successful one changes nothing, even when Direct or LibraryName have
    // changed since; FreeClientLibrary must run first.
    if (FLoaded) return;
    if (Direct) {
        if (!BindLinkedSQLite(*this)) throw EDAError(sqlvirtual::sdirectisdisabled);
    } else {
        std::string name = LibraryName.empty() ? std::string("sqlite3.dll") : LibraryName;
        // Only an absolute path is loaded: a bare or relative name would be looked up in folders an
        // attacker may write to.
        void* handle = std::filesystem::path(name).is_absolute() ? dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)
                                                                 : nullptr;
        // On this path FLoaded stays false and no handle is kept, so a later call tries the load
        // again.
        if (!handle) throw EDAError("Cannot load client library: " + name);
        FLibraryHandle = handle;
        LoadEntryPoints();
    }
    FLoaded = true;
}

void TCustomSQLite3API::FreeClientLibrary()
{
    std::lock_guard<std::mutex> guard(BindingLock());
    if (!FLoaded) return;
    // With Direct on, the entries keep pointing at the linked functions; only a file binding goes
    // back to its stubs before dlclose, so no entry is left pointing into unloaded code.
    FLoaded = false;
    if (!Direct && FLibraryHandle) {
        ResetEntries();
        dlclose(FLibraryHandle);
        FLibraryHandle = nullptr;
    }
}

void TCustomSQLite3API::Assign(const TCustomSQLite3API& source)
{
#define SQLITE_API_COPY(name) name = source.name;
    SQLITE_API_ENTRIES(SQLITE_API_COPY)
#undef SQLITE_API_COPY
}

void TSQLite3API::Assign(const TCustomSQLite3API& source)
{
    // The database handle is copied only when the source also carries one; a plain
    // TCustomSQLite3API source copies only the entries.
    if (auto* api = dynamic_cast<const TSQLite3API*>(&source)) Handle = api->Handle;
    TCustomSQLite3API::Assign(source);
}

bool TCustomSQLite3API::HasColumnMetadata() const
{
    return !IsStub(sqlite3_column_origin_name) && !IsStub(sqlite3_column_table_name) &&
           !IsStub(sqlite3_column_database_name);
}

int TCustomSQLite3API::GetExtendedErrorCode() const
{
    sqlite3* db = DatabaseHandle();
    // Checking for the stub first turns a missing entry into 0 instead of a raised "not linked".
    if (!db || IsStub(sqlite3_extended_errcode)) return 0;
    return sqlite3_extended_errcode(db);
}

std::string TCustomSQLite3API::GetErrorText() const
{
    sqlite3* db = DatabaseHandle();
    if (!db) return {};
    const char* text = sqlite3_errmsg(db);
    return text ? std::string(text) : std::string();
}

std::string TCustomSQLite3API::ErrorCodeToText(int code)
{
    // The primary result codes have fixed texts here; any other code is looked up in the extended
    // table below.
    switch (code) {
    case 0: return "not an error";
    case 1: return "SQL error or missing database";
    case 2: return "Internal logic error in SQLite";
    case 3: return "Access permission denied";
    case 4: return "Callback routine requested an abort";
    case 5: return "The database file is locked";
    case 6: return "A table in the database is locked";
    case 7: return "A malloc() failed";
    case 8: return "Attempt to write a readonly database";
    case 9: return "Operation terminated by sqlite3_interrupt()";
    case 10: return "Some kind of disk I/O error occurred";
    case 11: return "The database disk image is malformed";
    case 12: return "NOT USED. Table or record not found";
    case 13: return "Insertion failed because database is full";
    case 14: return "Unable to open the database file";
    case 15: return "NOT USED. Database lock protocol error";
    case 16: return "Database is empty ";
    case 17: return "The database schema changed";
    case 18: return "String or BLOB exceeds size limit";
    case 19: return "Abort due to constraint violation";
    case 20: return "Data type mismatch";
    case 21: return "Library used incorrectly";
    case 22: return "Uses OS features not supported on host";
    case 23: return "Authorization denied";
    case 24: return "Auxiliary database format error";
    case 25: return "2nd parameter to sqlite3_bind out of range";
    case 26: return "File opened that is not a database file";
    case 100: return "sqlite3_step() has another row ready";
    case 101: return "sqlite3_step() has finished executing";
    default: break;
    }
    static const struct {
        int code;
        const char* name;
    } extended[] = {
        {261, "SQLITE_BUSY_RECOVERY"},     {262, "SQLITE_LOCKED_SHAREDCACHE"},
        {264, "SQLITE_READONLY_RECOVERY"}, {266, "SQLITE_IOERR_READ"},
        {267, "SQLITE_CORRUPT_VTAB"},      {270, "SQLITE_CANTOPEN_NOTEMPDIR"},
        {516, "SQLITE_ABORT_ROLLBACK"},    {520, "SQLITE_READONLY_CANTLOCK"},
        {522, "SQLITE_IOERR_SHORT_READ"},  {526, "SQLITE_CANTOPEN_ISDIR"},
        {778, "SQLITE_IOERR_WRITE"},       {1034, "SQLITE_IOERR_FSYNC"},
        {1290, "SQLITE_IOERR_DIR_FSYNC"},  {1546, "SQLITE_IOERR_TRUNCATE"},
        {1802, "SQLITE_IOERR_FSTAT"},      {2058, "SQLITE_IOERR_UNLOCK"},
        {2314, "SQLITE_IOERR_RDLOCK"},     {2570, "SQLITE_IOERR_DELETE"},
        {2826, "SQLITE_IOERR_BLOCKED"},    {3082, "SQLITE_IOERR_NOMEM"},
        {3338, "SQLITE_IOERR_ACCESS"},     {3594, "SQLITE_IOERR_CHECKRESERVEDLOCK"},
        {3850, "SQLITE_IOERR_LOCK"},       {4106, "SQLITE_IOERR_CLOSE"},
        {4362, "SQLITE_IOERR_DIR_CLOSE"},  {4618, "SQLITE_IOERR_SHMOPEN"},
        {4874, "SQLITE_IOERR_SHMSIZE"},    {5130, "SQLITE_IOERR_SHMLOCK"},
        {5386, "SQLITE_IOERR_SHMMAP"},     {5642, "SQLITE_IOERR_SEEK"},
    };
    // The extended table is searched in order, and a code that is in neither list gives "Unknown
    // error".
    for (const auto& e : extended)
        if (e.code == code) return std::string("SQLite extended error: ") + e.name;
    return "Unknown error";
}
