// The one guard around every C callback that SQLite calls (SQL functions, collations, virtual-table
// methods): no C++ exception may unwind through SQLite's frames. The guard runs the body, catches
// everything and turns it into the callback's way of reporting an error.
#pragma once

#include "sqlvirtual/SQLiteErrorVirtual.h"

#include <exception>
#include <sqlite3.h>

namespace sqlvirtual {

// For SQL functions: a failure becomes sqlite3_result_error with the exception's message (and its
// SQLite code for ESQLiteError).
template <typename Body>
void GuardFunction(sqlite3_context* context, Body&& body) noexcept
{
    try {
        body();
    } catch (const ESQLiteError& e) {
        sqlite3_result_error(context, e.what(), -1);
        if (e.ErrorCode() != 0) sqlite3_result_error_code(context, e.ErrorCode());
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "Unknown error", -1);
    }
}

// For callbacks that return a result code and an error text (virtual-table methods): returns SQLITE_OK,
// or the error's code (SQLITE_ERROR for errors that carry none) with *errorText set to an
// sqlite3_mprintf copy of the message (any previous text freed). errorText may be null.
template <typename Body>
int GuardCallback(char** errorText, Body&& body) noexcept
{
    auto report = [errorText](int code, const char* message) {
        if (errorText) {
            sqlite3_free(*errorText);
            *errorText = sqlite3_mprintf("%s", message);
        }
        return code;
    };
    try {
        return body();
    } catch (const ESQLiteError& e) {
        return report(e.ErrorCode() != 0 ? e.ErrorCode() : SQLITE_ERROR, e.what());
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (const std::exception& e) {
        return report(SQLITE_ERROR, e.what());
    } catch (...) {
        return report(SQLITE_ERROR, "Unknown error");
    }
}

} // namespace sqlvirtual
