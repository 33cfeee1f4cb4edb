// The binding through which the SQL layer calls SQLite: one typed function pointer per SQLite entry
// point, filled from the SQLite library linked into the program (Direct) or from a library file loaded
// at run time by absolute path. An entry that is not bound raises "SQLite function is not linked".
// TSQLite3API adds the handle of the open database. Loading and unloading are serialised by one
// process-wide lock; calls through the entries take none (one connection is used by one thread).
#pragma once

#include <sqlite3.h>

#include <string>

// The entry points of the binding, in the table's order.
// clang-format off
#define SQLITE_API_ENTRIES(X)                                                                                        \
    X(sqlite3_malloc) X(sqlite3_open) X(sqlite3_open16) X(sqlite3_open_v2) X(sqlite3_close) X(sqlite3_errcode)       \
    X(sqlite3_extended_errcode) X(sqlite3_extended_result_codes) X(sqlite3_errmsg) X(sqlite3_last_insert_rowid)      \
    X(sqlite3_changes) X(sqlite3_prepare_v2) X(sqlite3_step) X(sqlite3_reset) X(sqlite3_finalize)                    \
    X(sqlite3_column_count) X(sqlite3_column_type) X(sqlite3_column_name) X(sqlite3_column_origin_name)              \
    X(sqlite3_column_table_name) X(sqlite3_column_database_name) X(sqlite3_column_decltype)                          \
    X(sqlite3_table_column_metadata) X(sqlite3_column_blob) X(sqlite3_column_bytes) X(sqlite3_column_double)         \
    X(sqlite3_column_int) X(sqlite3_column_int64) X(sqlite3_column_text) X(sqlite3_bind_parameter_count)             \
    X(sqlite3_bind_parameter_name) X(sqlite3_bind_blob) X(sqlite3_bind_zeroblob) X(sqlite3_bind_double)              \
    X(sqlite3_bind_int) X(sqlite3_bind_int64) X(sqlite3_bind_null) X(sqlite3_bind_text) X(sqlite3_result_blob)       \
    X(sqlite3_result_double) X(sqlite3_result_error) X(sqlite3_result_error16) X(sqlite3_result_error_toobig)        \
    X(sqlite3_result_error_nomem) X(sqlite3_result_error_code) X(sqlite3_result_int) X(sqlite3_result_int64)         \
    X(sqlite3_result_null) X(sqlite3_result_text) X(sqlite3_result_text16) X(sqlite3_result_text16le)                \
    X(sqlite3_result_text16be) X(sqlite3_result_value) X(sqlite3_result_zeroblob) X(sqlite3_value_blob)              \
    X(sqlite3_value_bytes) X(sqlite3_value_bytes16) X(sqlite3_value_double) X(sqlite3_value_int)                     \
    X(sqlite3_value_int64) X(sqlite3_value_text) X(sqlite3_value_text16) X(sqlite3_value_type) X(sqlite3_user_data)  \
    X(sqlite3_libversion) X(sqlite3_libversion_number) X(sqlite3_create_collation) X(sqlite3_create_collation16)     \
    X(sqlite3_create_function) X(sqlite3_create_function16) X(sqlite3_overload_function) X(sqlite3_create_module)    \
    X(sqlite3_create_module_v2) X(sqlite3_declare_vtab) X(sqlite3_vtab_config) X(sqlite3_vtab_collation)             \
    X(sqlite3_enable_shared_cache) X(sqlite3_enable_load_extension) X(sqlite3_busy_timeout)                          \
    X(sqlite3_busy_handler) X(sqlite3_backup_init) X(sqlite3_backup_step) X(sqlite3_backup_finish)                   \
    X(sqlite3_backup_remaining) X(sqlite3_backup_pagecount) X(sqlite3_db_release_memory) X(sqlite3_db_readonly)      \
    X(sqlite3_limit) X(sqlite3_uri_parameter) X(sqlite3_interrupt) X(sqlite3_vtab_nochange)                          \
    X(sqlite3_get_autocommit)                                                                                        \
    /* added to the table: the safe forms that register with a destructor, and freeing SQLite memory */              \
    X(sqlite3_create_function_v2) X(sqlite3_create_collation_v2) X(sqlite3_close_v2) X(sqlite3_free)                 \
    X(sqlite3_mprintf) X(sqlite3_next_stmt) X(sqlite3_db_config)
// clang-format on

class TCustomSQLite3API {
public:
    TCustomSQLite3API();
    TCustomSQLite3API(const TCustomSQLite3API&) = delete;
    TCustomSQLite3API& operator=(const TCustomSQLite3API&) = delete;
    virtual ~TCustomSQLite3API();

    // The entry table: each member has the type of SQLite's function of that name.
#define SQLITE_API_MEMBER(name) decltype(&::name) name;
    SQLITE_API_ENTRIES(SQLITE_API_MEMBER)
#undef SQLITE_API_MEMBER

    bool Direct = false;     // bind the linked library instead of loading a file
    std::string LibraryName; // the library file to load (an absolute path) when Direct is off

    bool Loaded() const { return FLoaded; }
    // Binds the entries once. Direct: the linked library. Otherwise the file LibraryName, which must be
    // an absolute path (a bare name would be searched for and could load a planted file); anything else
    // raises "Cannot load client library: <name>". The binding stays unloaded on failure.
    void LoadClientLibrary();
    // Unbinds: every entry back on the stub, a loaded file released.
    void FreeClientLibrary();
    // Copies every entry of the source.
    virtual void Assign(const TCustomSQLite3API& source);

    // True when the three column-origin entries are bound.
    bool HasColumnMetadata() const;
    // The extended result code of the open database; 0 without a database or without the entry.
    int GetExtendedErrorCode() const;
    // sqlite3_errmsg of the open database (UTF-8), empty without one.
    std::string GetErrorText() const;
    // Whether an entry still points to the not-linked stub.
    template <typename F>
    static bool IsStub(F entry);

    // The fixed English text of an SQLite result code.
    static std::string ErrorCodeToText(int code);

    // The open database (TSQLite3API holds it; nullptr here).
    virtual sqlite3* DatabaseHandle() const { return nullptr; }

private:
    void ResetEntries();
    void LoadEntryPoints();
    void* FLibraryHandle = nullptr;
    bool FLoaded = false;
};

class TSQLite3API : public TCustomSQLite3API {
public:
    sqlite3* Handle = nullptr; // the open database, owned by the connection
    void Assign(const TCustomSQLite3API& source) override;
    sqlite3* DatabaseHandle() const override { return Handle; }
};

// Binds the linked library's entries; always succeeds here.
bool BindLinkedSQLite(TCustomSQLite3API& binding);
void FillLinkedEntryPoints(TCustomSQLite3API& binding);

namespace sqlvirtual::detail {
// The not-linked stub of each entry type.
template <typename F>
struct NotLinked;
[[noreturn]] void RaiseNotLinked();
template <typename R, typename... A>
struct NotLinked<R (*)(A...)> {
    static R Call(A...) { RaiseNotLinked(); }
};
template <typename R, typename... A>
struct NotLinked<R (*)(A..., ...)> {
    static R Call(A..., ...) { RaiseNotLinked(); }
};
} // namespace sqlvirtual::detail

template <typename F>
bool TCustomSQLite3API::IsStub(F entry)
{
    return entry == &sqlvirtual::detail::NotLinked<F>::Call;
}
