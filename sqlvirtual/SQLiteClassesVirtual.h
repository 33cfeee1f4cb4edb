// The SQLite client classes: TSQLiteConnection (one SQLite database, its settings, its built-in SQL
// functions and the collation "UniNoCase"), TSQLiteCommand (one SQL text, possibly several statements,
// with ":name" parameters), TSQLiteTransaction, the value converter TSQLiteTypes, and the SQLite
// dialect's SQL info TSQLiteInfo with its table entry TSQLiteTableInfo.
//
// Factories: the platform's class-returning operations are virtual Create... methods (CreateCommand,
// CreateTransaction, CreateTypes, CreateFunctionManager); a derived connection replaces one companion
// by overriding one factory.
// Ownership: the connection owns its binding, value converter and managers and closes SQLite before
// freeing them; commands and transactions borrow the connection, which must outlive them. One thread
// uses a connection and its commands at a time.
#pragma once

#include "platform/dac/DrvClasses.h"
#include "platform/dac/DrvLoader.h"
#include "platform/dac/SQLInfo.h"
#include "platform/rtl/FormatSettings.h"
#include "sqlvirtual/SQLiteCallVirtual.h"
#include "sqlvirtual/SQLiteErrorVirtual.h"
#include "sqlvirtual/SQLiteParserVirtual.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TSQLiteCommand;
class TSQLiteTypes;
class TSQLiteFunctionManager;
class TSQLiteCollationManager;

namespace sqlvirtual {

// Numbered properties of the SQLite road (dac::prDatabase 24 and dac::prUseUnicode 90 are shared).
constexpr int prRowsAffected = 9;  // command: rows changed by the last execution (read only)
constexpr int prLastInsertId = 35; // connection, command: last inserted row id (read only)
constexpr int prClientLibrary = 1002;
constexpr int prRawAnsiText = 1005;
constexpr int prSharedCache = 1006;
constexpr int prBusyTimeout = 1007;
constexpr int prReadUncommitted = 1008;
constexpr int prUniNoCaseCollation = 1010;
constexpr int prDateFormat = 1011;
constexpr int prTimeFormat = 1012;
constexpr int prForeignKeys = 1013;
constexpr int prDirect = 1014;
constexpr int prCreateDatabase = 1015;
constexpr int prNumericDateAsEpoch = 1018;
constexpr int prEnableLoadExtension = 1019;
constexpr int prOpenMode = 1020;
constexpr int prLockingMode = 1025;
constexpr int prSynchronous = 1026;
constexpr int prJournalMode = 1027;
constexpr int prIntegerAsBigInt = 1028;
constexpr int prRealAsDouble = 1035;

// Statement kinds a command detects.
enum : int {
    skOther = 1,
    skSelect = 2,
    skPragmaRows = 3, // PRAGMA table_info, index_list, index_info, foreign_key_list, database_list
    skInsert = 4,
    skUpdate = 5,
    skDelete = 6,
    skCreate = 10,
    skDrop = 11,
};

// Result kinds of a command's last statement.
enum : int { rkNotRun = 0, rkNoRows = 1, rkRows = 2 };

// Storage kinds of TSQLiteTypes::GetStorageKind.
enum : int { skInteger = 1, skFloat = 2, skText = 3, skBlob = 4 };

} // namespace sqlvirtual

// A table of a statement; the qualified name is "database.table" when the column metadata names a database.
class TSQLiteTableInfo : public TDrvTableInfo {
public:
    std::string GetQualifiedName() const override { return FQualifiedName; }
    void SetQualifiedName(const std::string& value) override { FQualifiedName = value; }

private:
    std::string FQualifiedName;
};

// The SQLite dialect: identifiers quoted with [ ] (or "" / `` as written), case kept as written.
class TSQLiteInfo : public TSQLInfo {
public:
    char LeftQuote() const override { return '['; }
    char RightQuote() const override { return ']'; }
    int IdentifierCase() const override { return dac::icMixed; }
    bool QuotedNamesFold() const override { return false; }
    // At least two characters, the first one of " [ `, the last one of " ] `.
    bool IsQuoted(std::string_view name) const override;
    std::unique_ptr<TParser> CreateParser(std::string_view text) const override;
    // The process-wide instance.
    static const TSQLiteInfo& Instance();
};

// A parameter with the name SQLite sees in the prepared text (blanks of a quoted name become "_").
class TSQLiteParamDesc : public TParamDesc {
public:
    const std::string& GetBindName() const { return FBindName; }
    void SetBindName(std::string value) { FBindName = std::move(value); }

private:
    std::string FBindName;
};

class TSQLiteConnection : public TDrvConnection {
public:
    TSQLiteConnection();
    ~TSQLiteConnection() override;

    std::unique_ptr<TDrvCommand> CreateCommand() override;
    // A TSQLiteRecordSet on this connection.
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    std::unique_ptr<TDrvTransaction> CreateTransaction() override;
    // A TSQLiteLoader on this connection.
    virtual std::unique_ptr<TDrvSimpleLoader> CreateLoader();

    void Connect(const std::string& connectString) override;
    void Disconnect() override;
    void Ping() override;
    bool IsValid() const override { return true; }
    std::string GetServerVersion() const override;
    std::string GetServerVersionFull() const;
    std::string GetClientVersion() const override;
    bool CanChangeDatabaseLive() const override { return false; }
    void AssignFrom(TDrvConnection* source) override;
    void ShareConnectionFrom(TDrvConnection* source) override;

    bool SetProp(int prop, const rtl::Variant& value) override;
    bool GetProp(int prop, rtl::Variant& value) const override;

    // Companions, created on first use and owned.
    TSQLiteTypes& GetTypes();
    TSQLiteFunctionManager& GetFunctionManager();
    TSQLiteCollationManager& GetCollationManager();
    virtual std::unique_ptr<TSQLiteTypes> CreateTypes();
    virtual std::unique_ptr<TSQLiteFunctionManager> CreateFunctionManager();
    // The SQL info used to normalise names.
    virtual const TSQLInfo& GetSQLInfo() const { return TSQLiteInfo::Instance(); }

    TSQLite3API& API() { return *FAPI; }
    const TSQLite3API& API() const { return *FAPI; }
    sqlite3* Handle() const { return FAPI->Handle; }
    // sqlite3_libversion_number of the bound library (loads the binding when needed).
    int LibVersionNumber() const;

    // 1 with UseUnicode, else 4 (bytes per character of a text column).
    int GetEncodingKind() const { return FUseUnicode ? 1 : 4; }
    int GetCharSizeFactor() const { return FCharSizeFactor; }
    // The name quoted where SQLite needs it (keywords, "." inside, other characters), unquoted where not.
    std::string NormalizeName(std::string_view name) const;
    // sqlite3_interrupt of the open database.
    void Interrupt();

    // Raises ESQLiteError for a result code other than 0.
    void Check(int code);
    // The extended code and SQLite's message when the database has them, else the code and its fixed text.
    int GetErrorMessage(int code, std::string& message) const;
    // Creates the error, hands it to the error hook and raises it (or the silent abort when cancelled).
    [[noreturn]] virtual void RaiseSQLiteError(int code, const std::string& message, const void* component);

    // Text to and from SQLite. Program texts are UTF-8 already, so these keep the bytes; wide texts
    // are encoded as UTF-8.
    std::string EncodeString(std::string_view text) const { return std::string(text); }
    std::string AnsiToSQLiteText(std::string_view text, bool) const { return std::string(text); }
    std::string EncodeWideString(std::u16string_view text) const;
    std::string WideToSQLiteText(std::u16string_view text, bool) const { return EncodeWideString(text); }
    std::string DecodeString(const char* text) const { return text ? std::string(text) : std::string(); }
    std::u16string DecodeWideString(const char* text, bool fromUtf8) const;

    // Settings (also reached through the numbered properties).
    std::string ClientLibrary;
    bool UseUnicode() const { return FUseUnicode; }
    bool RawAnsiText() const { return FRawAnsiText; }
    std::string DateFormat;
    std::string TimeFormat;
    bool NumericDateAsEpoch = true;
    bool SharedCache = false;
    bool EnableLoadExtension = false;
    int BusyTimeout() const { return FBusyTimeout; }
    bool ReadUncommitted = false;
    bool UniNoCaseCollation = true;
    std::int64_t LastInsertId = 0;
    bool ForeignKeys = true;
    bool Direct() const { return FDirect; }
    bool CreateDatabase = false;
    int OpenMode() const { return FOpenMode; }
    int LockingMode = 1; // 0 NORMAL, 1 EXCLUSIVE
    int Synchronous = 0; // 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA
    int JournalMode = 6; // 0 DELETE ... 5 OFF, 6 unchanged
    bool IntegerAsBigInt = false;
    bool RealAsDouble = true;

    // Commands register here so that Disconnect can finalize their statements before closing.
    void AttachCommand(TSQLiteCommand* command) { FCommands.insert(command); }
    void DetachCommand(TSQLiteCommand* command) { FCommands.erase(command); }

    // An error of a commit that SQLite had already made (a virtual table's), kept until the statement that
    // committed reports it; several are joined.
    void NoteCommitError(const std::string& message)
    {
        FCommitError += FCommitError.empty() ? message : "\n" + message;
    }
    std::string TakeCommitError() { return std::exchange(FCommitError, std::string()); }

protected:
    // The connection's scalar built-in functions (COS ... LOG10), registered at every connect.
    virtual void RegisterBuiltInFunctions();

private:
    std::string FCommitError; // NoteCommitError's, not reported yet
    void ApplyLockingMode();
    void ApplySynchronous();
    void ApplyJournalMode();
    void ApplyReadUncommitted();
    void ApplyForeignKeys();
    void ApplyUniNoCase();

    std::unique_ptr<TSQLite3API> FAPI;
    std::unique_ptr<TSQLiteTypes> FTypes;
    std::unique_ptr<TSQLiteFunctionManager> FFunctionManager;
    std::unique_ptr<TSQLiteCollationManager> FCollationManager;
    std::set<TSQLiteCommand*> FCommands;
    bool FUseUnicode = false;
    bool FRawAnsiText = false;
    int FBusyTimeout = 0;
    bool FDirect = false;
    int FOpenMode = 0;
    int FCharSizeFactor = 0;
};

class TSQLiteCommand : public TDrvCommand {
public:
    TSQLiteCommand();
    ~TSQLiteCommand() override;

    void SetConnection(TDrvConnection* connection) override;
    TSQLiteConnection* GetSQLiteConnection() const { return FConnection; }
    void SetSQL(const std::string& sql) override;
    std::unique_ptr<TParamDesc> CreateParamDesc() override { return std::make_unique<TSQLiteParamDesc>(); }
    virtual std::unique_ptr<TParser> CreateParser(std::string_view text) const
    {
        return std::make_unique<TSQLiteParser>(text);
    }
    virtual const TSQLInfo& GetSQLInfo() const { return TSQLiteInfo::Instance(); }

    void Prepare() override;
    void Unprepare() override;
    bool IsPrepared() const override { return FStmt != nullptr; }
    // Runs the whole text once (every statement in turn); the last statement stays prepared so that a
    // record set can read its rows.
    void Execute() override;
    // Runs the text `runs` times with the parameter values for rows offset .. offset + runs - 1.
    virtual void InternalExecuteBatch(int runs, int offset);
    bool IsQuery() const override;
    std::int64_t GetRowsAffected() const override { return FRowsAffected; }
    // Statements run by the last batch (counted only for a batch of several runs or with an offset).
    int GetExecutedCount() const { return FExecutedCount; }
    // Finalizes the statement.
    void Close() override;
    // Interrupts a running statement.
    void BreakExec();
    // Raises "SQLite does not support stored procedures".
    std::string CreateProcCall(const std::string& name);
    // The statement kind of the text (scan to the first statement keyword at bracket level 0).
    int DetectStatementKind() const;
    // The date and time formats of the connection for binding dates (defaults "yyyy-mm-dd", "hh:nn:ss").
    void UpdateDateTimeFormats();

    bool SetProp(int prop, const rtl::Variant& value) override;
    bool GetProp(int prop, rtl::Variant& value) const override;

    // Binds one value by data type (1-based index). The settings are read for the date and time types alone
    // (IsDateTimeBind): BindParams builds them only for those.
    virtual void BindParam(int index, dac::TFieldType dataType, std::uint16_t subDataType, bool isNull,
                           const rtl::Variant& value, const TFormatSettings& settings);
    static bool IsDateTimeBind(dac::TFieldType dataType);
    void BindAnsiText(int index, std::string_view text);
    // Raises ESQLiteError for a result code other than 0 (derived commands intercept errors here).
    virtual void Check(int code);
    // Raises the error of a commit the last step made that a table could not finish (its text says what was
    // committed); nothing when there is none.
    void CheckCommitError();

    sqlite3_stmt* Statement() const { return FStmt; }
    int StatementKind() const { return FStatementKind; }
    int ResultKind() const { return FResultKind; }
    int LastStepResult() const { return FLastStepResult; }
    // Set by a record set that runs this command: no after-execute notification.
    bool RunByRecordSet = false;
    // Called after each execution with whether it succeeded.
    std::function<void(bool)> AfterExecute;

    char DateSeparator = '-';
    std::string DateFormat = "yyyy-mm-dd";
    char TimeSeparator = ':';
    std::string TimeFormat = "hh:nn:ss";

protected:
    // Finds the ":" parameters (creating them), detects the statement kind and builds the text that
    // SQLite prepares.
    void ParseSQL(const std::string& sql) override;
    // Prepares the statement at the current position (with the busy retry).
    virtual void InternalPrepare();
    virtual void InternalExecute(int runs, int offset);
    void BindParams(int rowOffset);
    // Fills FBindParams for the statement.
    void FindBindParams();

private:
    friend class TSQLiteConnection;
    // Waits out SQLITE_BUSY / SQLITE_LOCKED for at most BusyTimeout seconds, 1 ms at a time.
    template <typename Call>
    int WithBusyRetry(Call call);
    // Steps the statement; countRun counts it among the executed ones when it returns no rows.
    void StepStatement(bool countRun);

    TSQLiteConnection* FConnection = nullptr;
    std::string FText;          // the text being executed (copied at the first prepare of a run)
    std::size_t FCurrent = 0;   // start of the statement being prepared, in FText
    std::size_t FTail = 0;      // first non-blank byte after it
    std::size_t FRemaining = 0; // bytes from the tail to the end; 0 when all is prepared
    bool FPragmaRows = false;   // a PRAGMA that returns rows
    int FStatementKind = sqlvirtual::skOther;
    int FResultKind = sqlvirtual::rkNotRun;
    int FLastStepResult = 0;
    std::int64_t FRowsAffected = 0;
    int FExecutedCount = 0;
    sqlite3_stmt* FStmt = nullptr;
    // What binding a row needs again for every row of a prepared statement: the settings dates and times are
    // written with (built by the first date or time parameter of a bind), and the parameter each place of
    // the statement binds, by place less one (nullptr: none has its name), found once a statement by the
    // names SQLite gives its places and again when the parameter list changes (FBindVersion).
    TFormatSettings FBindSettings;
    std::vector<TParamDesc*> FBindParams;
    bool FBindFound = false;        // FBindParams is the statement's
    std::uint64_t FBindVersion = 0; // the parameter list's version FBindParams was found in
    // The texts bound to the statement, by parameter position less one: SQLite reads them in place.
    std::deque<std::string> FBindTexts;
};

class TSQLiteTransaction : public TDrvTransaction {
public:
    bool CheckInTransaction(bool flag) override;
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    void Savepoint(const std::string& name) override;
    void ReleaseSavepoint(const std::string& name) override;
    void RollbackToSavepoint(const std::string& name) override;

private:
    TSQLiteConnection& First() const;
    // The first connection as an SQLite connection; nullptr without connections or when it is another kind.
    // Cast once for each version of the connection list: CheckInTransaction runs after every statement.
    TSQLiteConnection* FirstSQLite() const;
    void EndWith(const char* statement);

    mutable TSQLiteConnection* FFirst = nullptr;
    mutable std::uint64_t FFirstVersion = ~std::uint64_t(0); // the list's version FFirst was cast for
};

// Turns variants into SQLite text, blobs and storage classes for one connection (borrowed).
class TSQLiteTypes {
public:
    explicit TSQLiteTypes(TSQLiteConnection& connection) : FConnection(connection) {}
    virtual ~TSQLiteTypes() = default;

    // The value as text for SQLite; a shared object must be a TBlob (else "Cannot convert type").
    virtual std::string VariantToSQLiteText(const rtl::Variant& value) const;
    // Storage kind (sqlvirtual::skInteger ...) of a data type, and whether it is a date or time type.
    static int GetStorageKind(dac::TFieldType dataType, bool& isDate);
    static dac::TFieldType VarTypeToDataType(rtl::TVarType varType);
    // DATE "yyyy-mm-dd", TIME "hh:nn:ss", DATETIME both (with milliseconds after "." when digits > 0),
    // TIMESTAMP with a 3-digit fraction, TIMESTAMPOFFSET also " +hh:mm"; other types the value's text.
    std::string DateTimeToSQLiteText(dac::TFieldType dataType, int fractionDigits, const rtl::Variant& value) const;
    // A byte array, a TBlob's content, or the value's text as bytes.
    std::string VariantToBlob(const rtl::Variant& value) const;

protected:
    TSQLiteConnection& FConnection;
};
