// The command of a direct DBF connection and the lexer of the DBF statements.
//
// TDBFDirectCommand runs one SQL text on the in-memory SQLite database of a folder of DBF tables. Two
// things set it apart from the virtual command it derives from:
// - Tables are opened on first use: when SQLite reports "no such table: x" while preparing, the folder
//   catalogue opens x and the statement is prepared again. Each name is retried once per prepare, so a
//   table that stays invisible to SQLite ends in SQLite's error, never in endless retries.
// - The statements SQLite cannot run on table files (CREATE/DROP TABLE, CREATE [UNIQUE] INDEX, DROP INDEX,
//   ALTER TABLE, PACK, ZAP, REINDEX) are recognised by ParseDDL before SQLite sees them; they are never
//   prepared in SQLite. CREATE INDEX hands the table a plain index (ckIndex), CREATE UNIQUE INDEX a unique
//   one (ckUnique).
//
// The command keeps the TDBFConnection it was given (Connection) and hands the base the connection's
// virtual connection, which must outlive the command.
#pragma once

#include "dbf/DBFConsts.h"
#include "platform/dac/SQLParser.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "sqlvirtual/VirtualQuery.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

class TDBFConnection;
class TDBFDatabase;
class TDBFDBase;
class TDBFData;
namespace dac {
class TMemoryData;
}

// The statement a DBF command recognised (TDBFDirectCommand::DDLKind).
enum : std::uint8_t {
    dkNone = 0, // ordinary SQL, run by SQLite
    dkCreateTable = 1,
    dkCreateTableIfNotExists = 2,
    dkCreateTableAsSelect = 3,
    dkDropTable = 4,
    dkDropTableIfExists = 5,
    dkPack = 6,
    dkZap = 7,
    dkReindex = 8,
    dkAlterTable = 9,
    dkCreateIndex = 10,
    dkDropIndex = 11,
};

// What an ALTER TABLE does to its column (TDBFDirectCommand::AlterKind).
enum : std::uint8_t { akNone = 0, akAdd = 1, akDrop = 2, akAlter = 3 };

// The SQL lexer of the DBF dialect: the SQL keywords plus the words of the DBF statements; identifiers
// quoted with "", [] or ``.
class TDBFParser : public TSQLParser {
public:
    using TSQLParser::TSQLParser;
    const dac::TKeywordTable& Keywords() const override { return DBFKeywords(); }
    // The DBF keyword list: the SQL keywords plus "CREATE", "DROP", "TABLE", "PACK", "MEMO", "DBF", "ZAP",
    // "REINDEX", "ALTER", "ADD", "COLUMN", "NULL", "PRIMARY", "UNIQUE", "DEFAULT", "NEXTVALUE", "STEP",
    // "INDEX", "ON", "FOREIGN", "DELETE", "CHECK", "IN", "COLLATE", "CASE", "EXCEPT", "IF", "EXISTS".
    static const dac::TKeywordTable& DBFKeywords();

protected:
    bool IsIdentQuote(char c) const override { return c == '"' || c == '[' || c == '`'; }
};

namespace dbfprovider {
// The columns of CREATE TABLE ... AS SELECT take the query's type codes; a type the table's dialect cannot
// hold becomes the nearest one it can: VARCHAR a CHAR (at most 254 characters), an integer N(11,0), a
// floating or currency number N(20,s). Columns with a declared type name stay as they are.
void FitColumnsToDialect(const TDBFDBase& table, TTableMembers& members);
// Whether a column of CREATE TABLE ... AS SELECT has no type of its own (an expression of the query: SQLite
// declares none), so that its values decide it (FitColumnsToValues).
bool IsUntypedColumn(const TColumnInfo& column);
// The untyped columns whose values (every row of rows, read from the first) are numbers, NULLs among them,
// become NUMERIC with the width and decimals that hold each value as a NUMERIC field keeps it (at most 15
// significant digits). Raises, naming the column, when no NUMERIC field holds a value (wider than 32
// characters, an integer of more than 15 digits, no finite number). Other columns stay as they are.
void FitColumnsToValues(dac::TMemoryData& rows, TTableMembers& members);
} // namespace dbfprovider

class TDBFDirectCommand : public TDrvVirtualCommand {
public:
    // A TDBFConnection is kept as Connection and the base gets its virtual connection; the virtual
    // connection of the kept one leaves Connection as it is; any other connection clears Connection.
    void SetConnection(TDrvConnection* connection) override;
    void Unprepare() override;
    bool IsPrepared() const override;
    void Execute() override;

    // Reads the command's SQL text and fills DDLKind, TableName, SelectText, Members, AlterKind, PackMemo
    // and PackDbf. Raises the parser's messages ("Invalid statement", "Unexpected token %s", ...).
    void ParseDDL();

    TDBFConnection* Connection = nullptr; // not owned; nullptr when the command got another connection
    std::uint8_t DDLKind = dkNone;        // set by a parse, read by execute, reset after both
    std::string TableName;                // normalised
    std::string SelectText;               // the query of CREATE TABLE ... AS SELECT
    TTableMembers Members;
    std::uint8_t AlterKind = akNone;
    bool PackMemo = false;
    bool PackDbf = false;

protected:
    void ParseSQL(const std::string& sql) override;
    // Parses; a DBF statement is never handed to SQLite. Ordinary SQL is prepared with the missing-table
    // retry.
    void InternalPrepare() override;
    void InternalExecute(int runs, int offset) override;
    // While preparing, turns SQLite's "no such table:" into a retry; every other code as the base.
    void Check(int code) override;

private:
    // The catalogue of the kept connection, or nullptr.
    TDBFDatabase* Catalogue() const;
    std::string NormalizeName(std::string_view name) const;
    // The table object of a statement's table for reading its fields, opened through the catalogue;
    // raises "Table %s not found".
    TDBFDBase& TableForFields(const std::string& name);
    // Runs the recognised DBF statement on the table files: the table leaves the catalogue (its virtual
    // table and shared data go), a private exclusive data does the work, and the table is registered
    // again unless the connection runs unsafe (it then comes back through the missing-table retry).
    void ExecuteDBFStatement();
    // The private data of a statement on fileName, a file of the folder: exclusive access, native index
    // reading, no data, metadata or broken-table errors ignored; the other options the connection's.
    std::unique_ptr<TDBFData> OpenTableExclusive(TDBFFormat format, const std::string& fileName) const;

    bool FPreparing = false;
    std::set<std::string> FRetried; // missing-table names already opened during this prepare
};
