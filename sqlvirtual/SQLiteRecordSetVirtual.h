// The record set of the SQLite road: describes one field per result column of a statement (from the column
// names, the column-origin metadata and the declared types), reads each row's values into the in-memory
// record data by field data type, and steps the statement one fetch block at a time.
//
// A statement is executed once per Open: its shape comes from the prepared statement and, for columns
// whose type only the data can tell, from the first row that the execution already stepped to.
#pragma once

#include "platform/dac/ConverterManager.h"
#include "platform/dac/DrvClasses.h"
#include "platform/dac/MemData.h"
#include "platform/dac/SQLInfo.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3_stmt;
struct sqlite3_value;
class TSQLiteCommand;

namespace sqlvirtual {

// Numbered properties of the record set (the connection's ones are in SQLiteClassesVirtual.h).
constexpr int prValuesAsLiterals = 1003; // every value as the text of an SQL literal (WTEXT)
constexpr int prUnknownAsString = 1022;  // text of unknown length stays a string
constexpr int prDetectFieldTypes = 1023; // untyped columns take the type of their first non-null value
constexpr int prEnableBCD = 1101;        // decimals as BCD fields
constexpr int prEnableFMTBCD = 1102;     // decimals as FMTBCD fields

} // namespace sqlvirtual

class TSQLiteRecordSet : public TDrvRecordSet {
public:
    TSQLiteRecordSet();
    ~TSQLiteRecordSet() override;

    void Open() override;
    bool Fetch() override;
    void GetFieldAsVariant(int index, rtl::Variant& value) const override;
    // Fetches every row not fetched yet (a forward-only record set reads them as it moves).
    void SetToEnd();

    bool SetProp(int prop, const rtl::Variant& value);
    bool GetProp(int prop, rtl::Variant& value) const;

    // The in-memory rows and the cursor over them.
    const dac::TMemoryData& MemoryData() const { return FData; }
    // The field chosen as identity (auto-increment or rowid of the updating table), or -1.
    int IdentityField() const { return FIdentityField; }
    // The updating table: the table whose identity field the record set looks for (empty: the first table).
    void SetUpdatingTable(std::string table) { FUpdatingTable = std::move(table); }

    // Type-code operations; the virtual record set replaces them with the virtual family's.
    virtual std::uint16_t GetDBType(const std::string& declaredType, int& length, int& scale) const;
    virtual std::uint16_t ConvertDBType(int storageClass) const;
    virtual std::uint16_t GetUnknownDBType() const;
    virtual bool IsFixedCharType(std::uint16_t dbType) const;
    virtual dac::TFieldType GetDataType(std::uint16_t dbType, std::uint16_t& subDataType) const;
    [[noreturn]] void RaiseUnknownDataType(const TFieldDesc& field) const;
    // The map rules of the record set's type-code family: their converter manager says which field types
    // a data type mapping rule may give a column.
    virtual std::unique_ptr<TDrvMapRules> CreateMapRules() const;

    // Whether the SQLite library tells the origin of result columns (column metadata).
    bool SupportsColumnMetadata() const;
    // Column information from metadata: binds the entries of columns to the tables of the statement whose
    // columns they name and expands every "*" entry into the columns of those tables. Tables looked at:
    // every table of the statement with prExtendedFieldsInfo on, else only the updating table; with
    // prDefaultValues on, entries take the default values of their columns.
    void FillColumnsFromMetadata(const TDrvTablesInfo& tables, TDrvColumnsInfo& columns);

protected:
    void InitFieldDescriptions() override;
    bool FetchRow(std::vector<rtl::Variant>& row) override;
    void InternalClose() override;

    std::unique_ptr<TDrvCommand> CreateCommand() override;
    // The record set's command and its current statement.
    TSQLiteCommand& SQLiteCommand();
    sqlite3_stmt* GetStatement();
    // Marks the command's cursor from its last step: rows pending, or all fetched.
    void UpdateCursorState();
    // Fills one fetch block (the statement stands on its next unread row); False when the statement is done.
    bool FetchBlock(dac::TData& data);

private:
    struct TOptions {
        bool RealAsDouble = true, IntegerAsBigInt = false, UseUnicode = false, NumericDateAsEpoch = true;
        bool EnableBCD = false, EnableFMTBCD = false;
    };
    TOptions ReadOptions() const;
    void DescribeColumns(sqlite3_stmt* stmt);
    void DescribeColumn(sqlite3_stmt* stmt, int column, TFieldDesc& f);
    void ApplyFieldTypeRules(TFieldDesc& f, std::uint16_t dbType, int length, int scale) const;
    void FinishDescription(sqlite3_stmt* stmt);
    void DetectTypes(sqlite3_stmt* stmt);
    void DetectKeyFields();
    void BuildLayout();
    void ReadRow(sqlite3_stmt* stmt, dac::TData& data);
    // Reads a value that a data type mapping fetches as another type than the field's; False when the
    // field's own type reads it.
    bool ReadConverted(sqlite3_value* value, const TFieldDesc& f, dac::TData& data, std::uint8_t* rec, int field);
    // The data type mapping rule (the record set's, then the connection's) that gives the field its type.
    std::optional<TFieldTypeMapping> FindMapping(const TFieldDesc& f, std::uint16_t dbType, int length,
                                                 int scale) const;
    void ReadRowAsLiterals(sqlite3_stmt* stmt, dac::TData& data);

    // How ReadRow reads one column: the common types directly, the others through the full switch.
    enum class TReadOp : std::uint8_t { Text, Int32, Int64, Double, Date, Other };
    struct TReadStep {
        int Column; // of the statement
        int Field;
        TReadOp Op;
        dac::TFieldType DataType;
    };
    // Reads one value through the switch over every field data type.
    void ReadValue(sqlite3_value* v, const TFieldDesc& f, dac::TData& data, std::uint8_t* rec, int field);

    dac::TMemoryData FData;
    std::vector<TReadStep> FReadSteps; // one per field read from the statement, built with the layout
    TOptions FOptions;
    bool FValuesAsLiterals = false, FUnknownAsString = false, FDetectFieldTypes = false;
    bool FLongStrings = true, FFlatBuffers = true, FEnableBCD = false, FEnableFMTBCD = false;
    bool FDefaultValues = false, FExtendedFieldsInfo = false;
    mutable std::unique_ptr<TDrvMapRules> FMapRules; // made on first use
    int FFetchRows = 25;
    bool FIsoDates = true;                // the command reads dates in SQLite's own ISO forms
    std::vector<std::int32_t> FDetection; // per column: -1 not wanted, 0 pending, else the code found
    std::vector<bool> FTypedByRow;        // per column: the type came from the current row's storage class
    std::vector<std::string> FDatabaseNames;
    int FIdentityField = -1;
    std::string FUpdatingTable;
};
