// The virtual-table module "LiteModule": presents every TVirtualData registered on a connection as
// a virtual table of the connection's SQLite database.
//
//   TSQLiteModule module(host);            // host: the connection (database handle, text rules)
//   module.RegisterModule();
//   module.AddTable(std::make_unique<TSQLiteVirtualTable>(module, "", "T", std::move(data)));
//   CREATE VIRTUAL TABLE "T" USING LiteModule;   -- declares the data's columns
//   SELECT * FROM T WHERE a = 5;                  -- scans through the data's record positions
//
// The module owns its tables, each table owns its data object and its open cursors. SQLite's own
// records (sqlite3_vtab, sqlite3_vtab_cursor) are allocated apart and only point at the C++ objects,
// so a table freed while SQLite still holds its record makes the callbacks fail cleanly instead of
// touching freed memory. The module must outlive the database handle it is registered with (the
// connection closes SQLite before it frees the module). No exception leaves a callback: each one
// turns what it catches into an SQLite result code and message. One thread.
#pragma once

#include "sqlvirtual/VirtualData.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the module needs of the connection it belongs to. The virtual connection implements it; a
// test can implement it over a bare sqlite3 handle.
class TSQLiteModuleHost {
public:
    virtual ~TSQLiteModuleHost() = default;
    virtual sqlite3* GetDatabaseHandle() = 0;
    // The connection's name normalisation (registry names); the base leaves names as they are.
    virtual std::string NormalizeName(const std::string& name) { return name; }
    // Texts from SQLite arrive as Unicode (value kind 5) instead of ANSI (kind 4).
    virtual bool UseUnicode() { return false; }
    // Registry of declared type names handed to DescribeFields; none in the base.
    virtual TTypeNameRegistry* GetTypeNameRegistry() { return nullptr; }
    // Text of a date/time value of data type 21 to 25 for SQLite.
    virtual std::string DateTimeToSQLiteText(uint16_t dataType, int fractionDigits, const rtl::Variant& value);
    // Text of a memo value (data types 32, 33) for SQLite.
    virtual std::string VariantToSQLiteText(const rtl::Variant& value);
    // Bytes of a binary value that is not a blob object.
    virtual std::string VariantToBlob(const rtl::Variant& value);
    // Raises for an SQLite result code other than 0.
    virtual void Check(int resultCode);
    // A table's commit failed after SQLite had committed the transaction (SQLite drops what xCommit returns):
    // the statement that committed reports it. The base drops it.
    virtual void CommitFailed(const std::string& message) {}
};

class TSQLiteModule;
class TSQLiteVirtualTable;
class TSQLiteVirtualTableCursor;

// A column value in the form xColumn hands it to SQLite.
struct TSQLiteColumnValue {
    int Type = SQLITE_NULL; // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL; 0: a data
                            // type the module does not convert (the cursor's SetOtherResult answers it)
    int64_t Int = 0;
    double Real = 0;
    std::string Bytes; // text or blob bytes; the buffer is reused between rows
};

// A real that truncates to a 64-bit integer (a NaN does not): an integer column hands SQLite the
// truncated number, and any other real as a real.
inline bool WholeNumberFits(double d) { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

// SQLite's record of a connected table, pointing back at the table object (nullptr once it is freed).
struct TLiteVTabRecord {
    sqlite3_vtab Base{};
    TSQLiteVirtualTable* Table = nullptr;
};

// SQLite's record of an open cursor, pointing back at the cursor object (nullptr once it is freed).
struct TLiteCursorRecord {
    sqlite3_vtab_cursor Base{};
    TSQLiteVirtualTableCursor* Cursor = nullptr;
};

// One scan of a table. Borrows its table and, between Init and Release, the table's data object.
class TSQLiteVirtualTableCursor {
public:
    explicit TSQLiteVirtualTableCursor(TSQLiteVirtualTable& table);
    virtual ~TSQLiteVirtualTableCursor();
    TSQLiteVirtualTableCursor(const TSQLiteVirtualTableCursor&) = delete;
    TSQLiteVirtualTableCursor& operator=(const TSQLiteVirtualTableCursor&) = delete;

    virtual void Init();
    virtual void Release();
    virtual void GetFieldValue(rtl::Variant& v, int32_t column, bool& isNull);
    virtual void SetOtherResult(sqlite3_context* ctx, uint16_t columnType, const rtl::Variant& v);
    virtual void First();
    virtual void Next();
    virtual bool Eof() const { return Position == -1; }
    virtual int64_t Rowid() const { return Position; }
    virtual void Column(sqlite3_context* ctx, int32_t column);

    // xFilter: the scan plan from the planner's text (or idxNum) and the term values.
    void Filter(int idxNum, const char* idxStr, int argc, sqlite3_value** argv);

    TLiteCursorRecord* Record = nullptr; // SQLite's record; SQLite frees it in xClose
    int64_t Position = -1;               // record position of the current record; -1 none
    TSQLiteVirtualTable& Table;
    TVirtualData* Data = nullptr;  // the table's data while initialised
    TVirtualConstraint Constraint; // this scan's own copy of the plan

private:
    // Makes the scan's row the data's current record: a scan the data keeps a state of asks for its row
    // (SetScanPosition), any other for its position.
    void MoveToRow(TVirtualData& data)
    {
        if (Constraint.Scan >= 0)
            data.SetScanPosition(Position, Constraint);
        else
            data.SetRecordPosition(Position);
    }
    // A column through the data's value and the module's conversion (out of Column's line, which
    // runs for every value handed to SQLite and mostly takes the direct road).
    [[gnu::noinline]] void ColumnThroughValue(sqlite3_context* ctx, int32_t column);

    TSQLiteColumnValue FValue; // reused for every value handed to SQLite
};

// One registered table: its schema and name, its data object (owned) and open cursors (owned).
class TSQLiteVirtualTable {
public:
    // Cursor class, in place of a class-returning operation.
    virtual std::unique_ptr<TSQLiteVirtualTableCursor> CreateCursor();

    TSQLiteVirtualTable(TSQLiteModule& module, std::string schema, std::string tableName,
                        std::unique_ptr<TVirtualData> data);
    virtual ~TSQLiteVirtualTable();
    TSQLiteVirtualTable(const TSQLiteVirtualTable&) = delete;
    TSQLiteVirtualTable& operator=(const TSQLiteVirtualTable&) = delete;

    // Declares the data's columns to SQLite (inside xCreate or xConnect).
    virtual void Declare();
    // SQLite result code for an exception raised by the data inside xUpdate; the base gives SQLITE_ERROR.
    virtual int ExceptionToResultCode(const std::exception& e);

    void BestIndex(sqlite3_index_info* info);
    // Hands SQLite the idxStr of a plan (nullptr: none) with the columns the statement reads.
    void SetPlanText(sqlite3_index_info* info, const TVirtualConstraint* plan);
    // xUpdate. The values of an UPDATE's unassigned columns (SQLite's no-change markers) are read from
    // the record (unless the data leaves them as stored) and marked ckUnassigned.
    int64_t Update(int argc, sqlite3_value** argv);
    TVirtualValue ReadValue(sqlite3_value* value);
    // ReadValue into r, every member of r set anew (its texts' storage reused).
    void ReadValueInto(sqlite3_value* value, TVirtualValue& r);
    // The value of a column as xColumn hands it to SQLite, from what the data read (v, isNull); a
    // binary or memo value is released through the data's FreeFieldValue once converted.
    void ConvertColumn(TSQLiteColumnValue& out, int32_t column, rtl::Variant& v, bool isNull);
    TSQLiteVirtualTableCursor& OpenCursor();
    void CloseCursor(TSQLiteVirtualTableCursor* cursor);
    void SetErrorMessage(sqlite3_vtab* vtab, const std::string& text);

    // Connected records SQLite holds; they lose their back pointer when the table is freed.
    void AttachRecord(TLiteVTabRecord* record);
    void DetachRecord(TLiteVTabRecord* record);

    TSQLiteModule& Module;
    std::string Schema; // attached schema name, empty for "main"
    std::string TableName;
    std::unique_ptr<TVirtualData> Data;
    std::vector<std::unique_ptr<TSQLiteVirtualTableCursor>> Cursors;
    bool SyntheticKey = false; // the data had no fields: one declared key "_id" that is always NULL
    bool Created = false;      // the connection created its SQLite table
    // Created inside SQLite's transaction, not seen declared outside one since: a rollback of it (or to a
    // savepoint opened before) takes the declaration back.
    bool CreatedInTransaction = false;
    // xColumn asks the data's ColumnToResult first; off, every value goes through GetFieldValue (tests
    // compare the two roads).
    bool DirectColumns = true;

private:
    // A value as ReadValue gives it for what xColumn handed SQLite.
    TVirtualValue ValueOf(const TSQLiteColumnValue& value);
    TVirtualValue TextValue(std::string text);

    std::vector<TLiteVTabRecord*> FRecords;
    TVirtualValues FRowValues; // the storage of the last written row's values, for the next row's
};

using TSQLiteVirtualTables = std::vector<std::unique_ptr<TSQLiteVirtualTable>>;

// The module record handed to SQLite and the list of registered tables (in registration order).
class TSQLiteModule {
public:
    explicit TSQLiteModule(TSQLiteModuleHost& connection, std::string moduleName = "LiteModule");
    ~TSQLiteModule();
    TSQLiteModule(const TSQLiteModule&) = delete;
    TSQLiteModule& operator=(const TSQLiteModule&) = delete;

    // Registers the module with the host's database handle; raises through the host's Check.
    void RegisterModule();
    // First table with that name and, unless the schema is empty, that schema; ASCII case-insensitive,
    // quoted and unquoted forms alike. nullptr when absent.
    TSQLiteVirtualTable* FindTable(const std::string& schema, const std::string& name) const;
    TSQLiteVirtualTable& AddTable(std::unique_ptr<TSQLiteVirtualTable> table);
    // Removes and frees the table (with its data and cursors).
    void RemoveTable(TSQLiteVirtualTable* table);
    void ClearTables();

    TSQLiteModuleHost& Connection;
    TSQLiteVirtualTables Tables;
    const std::string ModuleName;
    // Set while the connection runs a savepoint of its own: the savepoint slots call NoteSavepoint only.
    bool NotingSavepoints = false;
};

// Runs exactly one SQL statement on the handle; text after the first statement is refused.
// Raises through the host's Check (or Exception when no host is given) on failure.
void ExecSingleStatement(TSQLiteModuleHost& host, const std::string& sql);
