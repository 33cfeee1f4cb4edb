// Metadata of the SQLite road: the parsed form of a CREATE TABLE statement (also the table definition that
// the DBF side creates and restructures tables from) and the parser that produces it.
#pragma once

#include "platform/dac/DrvMetaData.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// One column of a constraint.
struct TIndexColumnInfo {
    std::int32_t ColumnIndex = 0; // position in TTableMembers::Columns, from 0
    bool Descending = false;
};

enum : std::uint8_t {
    ckPrimaryKey = 0,
    ckUnique = 1,
    ckCheck = 2,
    ckForeignKey = 3,
    ckIndex = 4, // a plain index: CREATE INDEX of the DBF statements (never read from a CREATE TABLE text)
};

struct TConstraintInfo {
    std::uint8_t Kind = ckPrimaryKey; // ck* above
    std::string Name;                 // always generated: "pk_", "u_", "c_" or "fk_" + table (+ "_" + columns)
    std::vector<TIndexColumnInfo> Columns;
};

struct TColumnInfo {
    std::string Name;           // without identifier quotes
    std::string DataType;       // the declared type as written, without its parenthesised size
    std::uint16_t TypeCode = 0; // type code of an existing field when built from one; 0 when parsed
    bool AutoIncrement = false;
    std::string DefaultValue; // as written (a quoted literal keeps its quotes); empty when none
    std::int32_t Length = -1; // first number in the type's parentheses
    std::int32_t Scale = -1;  // second number in the type's parentheses
    bool NotNull = false;
};

struct TTableMembers {
    std::vector<TColumnInfo> Columns;         // in the order of the definition
    std::vector<TConstraintInfo> Constraints; // column constraints where their column stands, then table ones
};

// The metadata of a SQLite connection, from sqlite_master and SQLite's table-valued pragmas; table and
// index names always travel as bound parameters.
class TSQLiteMetaData : public TDrvMetaData {
public:
    using TDrvMetaData::TDrvMetaData;

    void ListKinds(std::vector<std::string>& kinds) const override;

    // Reads a CREATE TABLE text into members. tableName: when empty on entry it is filled from the text
    // (as written). Never raises: text that does not match yields fewer members; whatever was gathered is
    // returned with its types split into name, length and scale and its constraints named.
    static void ParseTableSQL(const std::string& sql, std::string& tableName, TTableMembers& members);

protected:
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    void ColumnsLayout(TMetaDataResult& result) override;
    void GetTables(const TRestrictions& r, TMetaDataResult& result) override;
    void GetColumns(const TRestrictions& r, TMetaDataResult& result) override;
    void GetIndexes(const TRestrictions& r, TMetaDataResult& result) override;
    void GetIndexColumns(const TRestrictions& r, TMetaDataResult& result) override;
    void GetConstraints(const TRestrictions& r, TMetaDataResult& result) override;
    void GetConstraintColumns(const TRestrictions& r, TMetaDataResult& result) override;

private:
    using TParams = std::initializer_list<std::pair<const char*, std::string>>;
    // Runs sql with named parameter values, calling row for each row of the result.
    void Query(const std::string& sql, TParams params, const std::function<void(TDrvRecordSet&)>& row);
    // The CREATE TABLE text of the table parsed, or false when the table has none.
    bool ReadTableMembers(const std::string& table, TTableMembers& members);
};

namespace sqlvirtual {

// The name without one pair of identifier quotes ("", [], ``), inner doubled quotes undoubled.
std::string UnquoteIdentifier(const std::string& name);

} // namespace sqlvirtual
