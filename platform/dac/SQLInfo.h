// TSQLInfo: what a SQL dialect says about identifiers: its quotes, when a name needs them, how a
// qualified name splits into parts, and which tables a statement reads (TDrvTablesInfo).
// Dialects override the quotes, the quoted-name test, the name split and the table scan.
// Stateless apart from the parser factory; safe to share on one thread.
#pragma once

#include "platform/dac/SQLParser.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dac {

// Identifier case rules of a dialect.
enum : int {
    icUpper = 0, // unquoted names fold to upper case: a name with lower-case letters needs quotes
    icLower = 1, // unquoted names fold to lower case
    icMixed = 2, // case is kept as written: case never calls for quotes
};

// The parts of a qualified object name, from the outermost: catalog.schema.name.
struct TSQLObjName {
    std::string Catalog;
    std::string Schema;
    std::string Name;
    std::string DbLink;
};

} // namespace dac

// One table a statement reads: its name as written, its alias and, for the dialect, a qualified name.
class TDrvTableInfo {
public:
    virtual ~TDrvTableInfo() = default;
    std::string TableName;
    std::string TableAlias;
    int KeyColumnCount = 0; // key columns found among the statement's fields
    virtual std::string GetQualifiedName() const { return TableName; }
    virtual void SetQualifiedName(const std::string& value) { TableName = value; }
};

// The tables of one statement. Owns its entries; names compare as CaseSensitive says.
class TDrvTablesInfo {
public:
    TDrvTablesInfo() = default;
    TDrvTablesInfo(const TDrvTablesInfo&) = delete;
    TDrvTablesInfo& operator=(const TDrvTablesInfo&) = delete;
    virtual ~TDrvTablesInfo() = default;

    bool CaseSensitive = false;
    int UpdatingTableIndex = -1; // the table that updates go to, -1 when none

    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate() { --FUpdateCount; }
    bool Updating() const { return FUpdateCount > 0; }

    TDrvTableInfo& Add(const std::string& name, const std::string& alias);
    void Clear();
    std::size_t Count() const { return FItems.size(); }
    TDrvTableInfo& operator[](std::size_t i) const { return *FItems[i]; }
    // The index of the entry with that table name, or -1.
    int IndexOf(std::string_view name) const;
    // The entry with that table name, else the one with that alias; nullptr when none.
    TDrvTableInfo* FindByName(std::string_view name) const;
    TDrvTableInfo* FindByAlias(std::string_view alias) const;

protected:
    // Factory of the entries; dialects return their own table entry.
    virtual std::unique_ptr<TDrvTableInfo> CreateTableInfo() const { return std::make_unique<TDrvTableInfo>(); }

private:
    bool SameName(std::string_view a, std::string_view b) const;
    std::vector<std::unique_ptr<TDrvTableInfo>> FItems;
    int FUpdateCount = 0;
};

// One entry of the column list of a statement: a column (or "*") as the statement selects it, with what
// column information from metadata adds to it.
struct TDrvColumnInfo {
    std::string Qualifier;    // the table name or alias written before the column; empty when none
    std::string Name;         // the column as written, or "*"
    std::string ActualName;   // the table column it reads, once known
    int TableIndex = -1;      // its table in the statement's TDrvTablesInfo, once known
    std::string DefaultValue; // the column's default as its definition writes it, when asked for
};

// The column list of a statement, in the order it selects them.
using TDrvColumnsInfo = std::vector<TDrvColumnInfo>;

class TSQLInfo {
public:
    virtual ~TSQLInfo() = default;

    virtual char LeftQuote() const { return '"'; }
    virtual char RightQuote() const { return '"'; }
    virtual int IdentifierCase() const { return dac::icUpper; }
    // The flag query that follows the identifier case (whether the dialect folds quoted names).
    virtual bool QuotedNamesFold() const { return false; }
    // Whether the name is written between this dialect's quotes.
    virtual bool IsQuoted(std::string_view name) const;
    // The name without one pair of quotes ("", [], ``), a doubled closing quote inside standing for one.
    std::string Unquote(std::string_view name) const;
    // The name between the dialect's quotes. A name that holds the right quote and that the dialect
    // cannot escape ("]") is written between double quotes with inner double quotes doubled.
    std::string Quote(std::string_view name) const;
    // Whether an unquoted name needs quotes: empty, a leading digit, a character outside
    // [A-Za-z0-9_] (multi-byte UTF-8 letters allowed), a keyword, or letters the case rule would fold.
    virtual bool QuotesNeeded(std::string_view name) const;
    // Each "."-separated part unquoted and quoted again where needed. A name that is not a plain dotted
    // name (it holds blanks, "\", ":" and the like outside quotes) is one identifier and is quoted whole,
    // so a folder path with "." never splits into parts.
    std::string NormalizeName(std::string_view name) const;
    // Splits a qualified name into its parts (the last part is Name; before it Schema, then Catalog).
    virtual void SplitObjectName(std::string_view name, dac::TSQLObjName& parts) const;
    // Scans the FROM lists and JOINs of a statement into tables (names as written, aliases).
    virtual void ParseTablesInfo(std::string_view sql, TDrvTablesInfo& tables) const;
    // The lexer of the dialect over a text (the text must outlive it).
    virtual std::unique_ptr<TParser> CreateParser(std::string_view text) const;

    // Splits at "." outside quotes (parts keep their quotes).
    std::vector<std::string> SplitNameParts(std::string_view name) const;
};
