// The virtual connection: an SQLite connection on an in-memory database whose tables are TVirtualData
// sources, declared through the module "LiteModule", with its command, SQL info and metadata.
//
//   TDrvVirtualConnection c;
//   c.Connect("");
//   c.RegisterVirtualTable("", "latex", std::move(data));   // the connection owns data from here
//   ... prepare "select * from latex" on a command of c: the table is created first
//
// Every schema and table name spliced into the connection's own statements (ATTACH, CREATE VIRTUAL
// TABLE, DROP TABLE) is quoted with its quote characters doubled, and each runs alone, so no name can
// change what they do. One thread.
#pragma once

#include "sqlvirtual/LiteModule.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "sqlvirtual/SQLiteRecordSetVirtual.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

class TDrvVirtualCommand;

namespace sqlvirtual {
constexpr int prTableMode = 1021; // 0: create every registered table before a statement; 1: per statement
}

// An SQLite connection that always runs against ":memory:" on the linked library and keeps a registry
// of virtual tables. It owns its module, and through it every registered table and data object; the
// database handle is closed before they are freed.
class TDrvVirtualConnection : public TSQLiteConnection {
public:
    TDrvVirtualConnection();
    // The connection as created by an owning component (kept, not owned).
    explicit TDrvVirtualConnection(void* owner);
    ~TDrvVirtualConnection() override;

    bool SetProp(int prop, const rtl::Variant& value) override;
    bool GetProp(int prop, rtl::Variant& value) const override;
    void AssignFrom(TDrvConnection* source) override;
    // Sharing another connection's handle is not supported: it would share its module and tables.
    void ShareConnectionFrom(TDrvConnection* source) override;
    std::unique_ptr<TDrvCommand> CreateCommand() override;
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    // The table object for a registration (in place of a class-returning operation).
    virtual std::unique_ptr<TSQLiteVirtualTable>
    CreateVirtualTableObject(const std::string& schema, const std::string& name, std::unique_ptr<TVirtualData> data);

    void Connect(const std::string& connectString) override;
    void Disconnect() override;

    // Registers data as table name of schema ("" or "main": none). Raises "Table name cannot be empty",
    // EVirtualQueryError "Table %s already registered", or "Connection is not active" when not connected.
    void RegisterVirtualTable(const std::string& schema, const std::string& tableName,
                              std::unique_ptr<TVirtualData> data);
    // Creates the SQLite virtual table of a registered table (attaching its schema first), and again when a
    // rollback took back a declaration made inside a transaction. When SQLite refuses it, the registration is
    // dropped and the error raised, so that it can be registered again.
    void CreateVirtualTable(const std::string& schema, const std::string& tableName);
    // Drops the SQLite table and the registration (with its data); nothing when not registered.
    void DropVirtualTable(const std::string& schema, const std::string& tableName);
    // Attaches an in-memory schema once.
    void AttachSchema(const std::string& normalizedSchema, const std::string& schema);
    // Creates the registered tables a statement needs (see TableMode).
    void CreateUsedTables(TDrvVirtualCommand& command);
    void DropUsedTables(TDrvVirtualCommand& command);

    TSQLiteVirtualTables* GetVirtualTables() { return VirtualModule ? &VirtualModule->Tables : nullptr; }
    bool FindColumnType(const std::string& typeName, uint16_t& dataType, int32_t& length, int32_t& scale) const;
    // Schema and name as the registry keeps them; the schema "main" counts as none.
    void NormalizeNames(const std::string& schema, const std::string& tableName, std::string& normSchema,
                        std::string& normName) const;

    std::unique_ptr<TSQLiteModule> VirtualModule;
    std::set<std::string> AttachedSchemas; // normalised, lower case
    TTypeNameRegistry TypeNameRegistry;
    int32_t TableMode = 0;
    int32_t CreatedCount = 0;
    bool CreatingTables = false;
    bool DroppingTables = false;
    void* Owner = nullptr;

private:
    // The module's view of this connection.
    class Host : public TSQLiteModuleHost {
    public:
        explicit Host(TDrvVirtualConnection& c) : C(c) {}
        sqlite3* GetDatabaseHandle() override { return C.Handle(); }
        std::string NormalizeName(const std::string& name) override { return C.NormalizeName(name); }
        bool UseUnicode() override { return C.UseUnicode(); }
        TTypeNameRegistry* GetTypeNameRegistry() override { return &C.TypeNameRegistry; }
        std::string DateTimeToSQLiteText(uint16_t dataType, int digits, const rtl::Variant& v) override;
        std::string VariantToSQLiteText(const rtl::Variant& value) override;
        std::string VariantToBlob(const rtl::Variant& value) override;
        void Check(int resultCode) override { C.Check(resultCode); }
        void CommitFailed(const std::string& message) override { C.NoteCommitError(message); }
        TDrvVirtualConnection& C;
    };

    // Runs one internal statement on the handle.
    void RunInternal(const std::string& sql);
    // "schema"."name" quoted for SQL; "name" alone without schema.
    static std::string QualifiedSQLName(const std::string& schema, const std::string& name);
    static std::string QualifiedName(const std::string& schema, const std::string& name);

    Host FHost{*this};
};

// A command of the virtual connection: the tables its statement needs exist before it is prepared.
class TDrvVirtualCommand : public TSQLiteCommand {
public:
    const TSQLInfo& GetSQLInfo() const override;
    // Fills UsedTables with the tables the statement names.
    virtual void ParseTables();
    // NULL binds as NULL; a BCD or FMTBCD value holding a decimal binds as its text.
    void BindParam(int index, dac::TFieldType dataType, std::uint16_t subDataType, bool isNull,
                   const rtl::Variant& value, const TFormatSettings& settings) override;

    TDrvTablesInfo UsedTables;

protected:
    void InternalPrepare() override;
};

// The SQL info of the virtual connection: double-quote identifiers.
class TDrvVirtualSQLInfo : public TSQLiteInfo {
public:
    char LeftQuote() const override { return '"'; }
    char RightQuote() const override { return '"'; }
    // Fills tables with every table the statement reads: the FROM lists and JOINs of every SELECT,
    // sub-selects included, each name normalised with its alias; a name and alias pair once.
    void ParseTablesInfo(std::string_view sql, TDrvTablesInfo& tables) const override;
    static const TDrvVirtualSQLInfo& Instance();
};

// The record set of the virtual connection: the tables its statement needs exist before it opens,
// the tables' data objects hear about every fetch, and declared types map through the virtual type
// codes. Borrows its connection, which must be a TDrvVirtualConnection.
class TDrvVirtualRecordSet : public TSQLiteRecordSet {
public:
    void SetConnection(TDrvConnection* connection) override;
    void Open() override;
    bool Fetch() override;
    // Opens again with fresh plans: every data object is told and drops its plans and local indexes.
    virtual void Reopen();

    std::uint16_t GetDBType(const std::string& declaredType, int& length, int& scale) const override;
    std::uint16_t ConvertDBType(int storageClass) const override;
    std::uint16_t GetUnknownDBType() const override { return 5040; }
    bool IsFixedCharType(std::uint16_t dbType) const override { return dbType == 5005 || dbType == 5006; }
    dac::TFieldType GetDataType(std::uint16_t dbType, std::uint16_t& subDataType) const override;

    bool Reopening = false;

protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
    void InternalClose() override;

private:
    // The connection as the virtual one, resolved when it is set: Fetch asks for it twice a row.
    TDrvVirtualConnection* VirtualConnection() const { return FVirtualConnection; }
    void DropUsedTables();
    template <class F>
    void ForEachData(F&& f) const;

    TDrvVirtualConnection* FVirtualConnection = nullptr;
};

// The metadata class of the virtual connection; adds nothing to the SQLite one.
class TDrvVirtualMetaData : public TSQLiteMetaData {
public:
    using TSQLiteMetaData::TSQLiteMetaData;
};

// The compare function of the collation "BCD": texts that are decimal numbers order by value and
// before every other text, which order by bytes. Never raises (SQLite's sort cannot take an error).
int BCDCollationCompare(std::string_view text1, std::string_view text2) noexcept;
