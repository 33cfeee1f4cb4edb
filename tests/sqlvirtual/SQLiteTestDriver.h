// A bare SQLite connection and command for the record-set tests: prepare, bind positional parameters,
// execute to the first row. The record set is what is under test.
#pragma once

#include "platform/dac/DrvClasses.h"
#include "sqlvirtual/SQLiteRecordSetVirtual.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace sqltest {

class TestConnection;

// Serves both as the driver command and as the statement access the record set reads, so both see
// one sqlite3_stmt. It owns that statement but not the database handle, which the connection
// closes.
class TestCommand : public TDrvCommand, public TSQLiteStatementAccess {
public:
    explicit TestCommand(sqlite3* db) : FDb(db) {}
    ~TestCommand() override { sqlite3_finalize(FStmt); }

    sqlite3_stmt* GetStatementHandle() const override { return FStmt; }
    // Any earlier statement is finalized first, so preparing twice still holds only one statement.
    // On failure FStmt stays null and the base Prepare is never reached.
    void Prepare() override {
        sqlite3_finalize(FStmt);
        FStmt = nullptr;
        if (sqlite3_prepare_v2(FDb, GetFinalSQL().c_str(), -1, &FStmt, nullptr) != SQLITE_OK)
            throw EDAError(sqlite3_errmsg(FDb), sqlite3_extended_errcode(FDb));
        TDrvCommand::Prepare();
    }
    void Unprepare() override {
        TDrvCommand::Unprepare();
        sqlite3_finalize(FStmt);
        FStmt = nullptr;
    }
    // False before Prepare and for statements without result columns, such as an INSERT.
    bool IsQuery() const override { return FStmt && sqlite3_column_count(FStmt) > 0; }
    void Execute() override {
        ++Executions;
        // Resetting lets a finished or half-read statement run again. Every parameter is then
        // bound anew by its 1-based position: empty or null as NULL, ordinals as 64-bit integers,
        // and anything else as text. SQLITE_TRANSIENT makes SQLite copy the text, because the
        // string from AsString is temporary.
        sqlite3_reset(FStmt);
        const auto& refs = GetParamRefs();
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const rtl::Variant& v = refs[i]->GetValue();
            if (v.IsEmptyOrNull()) sqlite3_bind_null(FStmt, int(i + 1));
            else if (v.IsOrdinal()) sqlite3_bind_int64(FStmt, int(i + 1), v.AsInt64());
            else sqlite3_bind_text(FStmt, int(i + 1), v.AsString().c_str(), -1, SQLITE_TRANSIENT);
        }
        // Only the first step is taken here: a row leaves the cursor fetching, and SQLITE_DONE
        // marks it fully fetched.
        const int rc = sqlite3_step(FStmt);
        if (rc == SQLITE_ROW) SetCursorState(dac::TCursorState::csFetching);
        else if (rc == SQLITE_DONE) SetCursorState(dac::TCursorState::csFetched);
        else throw EDAError(sqlite3_errmsg(FDb), sqlite3_extended_errcode(FDb));
    }
    void Close() override {
        // Close only resets, so the statement stays prepared for a later Execute.
        if (FStmt) sqlite3_reset(FStmt);
        TDrvCommand::Close();
    }
    int Executions = 0;

private:
    sqlite3* FDb;
    sqlite3_stmt* FStmt = nullptr;
};

class TestConnection : public TDrvConnection {
public:
    explicit TestConnection(const std::filesystem::path& file) {
        // Without SQLITE_OPEN_CREATE the file must already exist, such as one made by
        // MakeDatabaseWithCli.
        if (sqlite3_open_v2(file.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file.string());
        SetConnected(true);
    }
    ~TestConnection() override { sqlite3_close_v2(FDb); }
    sqlite3* Db() const { return FDb; }

    std::unique_ptr<TDrvCommand> CreateCommand() override { return std::make_unique<TestCommand>(FDb); }
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override {
        auto rs = std::make_unique<TSQLiteRecordSet>();
        rs->SetConnection(this);
        return rs;
    }
    std::unique_ptr<TDrvTransaction> CreateTransaction() override { return nullptr; }
    // Accepts any property id and keeps the last value set. GetProp returns false, leaving value
    // untouched, for an id never set.
    bool SetProp(int prop, const rtl::Variant& value) override {
        FProps[prop] = value;
        return true;
    }
    bool GetProp(int prop, rtl::Variant& value) const override {
        auto it = FProps.find(prop);
        if (it == FProps.end()) return false;
        value = it->second;
        return true;
    }

private:
    sqlite3* FDb = nullptr;
    std::map<int, rtl::Variant> FProps;
};

// Makes a database file with the sqlite3 command-line program from an SQL script; false when the program
// is missing.
inline bool MakeDatabaseWithCli(const std::filesystem::path& file, const std::string& script) {
    // The old file is removed first so the script builds a fresh database. The script file sits
    // beside it with a .sql extension, and success needs both a zero exit status and an existing
    // database file.
    std::filesystem::remove(file);
    const auto sqlFile = std::filesystem::path(file).replace_extension(".sql");
    std::ofstream(sqlFile) << script;
    const std::string cmd = "sqlite3 '" + file.string() + "' < '" + sqlFile.string() + "'";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(file);
}

} // namespace sqltest
