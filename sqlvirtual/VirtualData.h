// The record source behind one virtual table of the in-memory SQLite database, with its records,
// the in-memory local indexes that serve scan plans and the typed access to their keys.
//
// A data source (one table) derives from TVirtualData and overrides the operations it supports; the
// module "LiteModule" (LiteModule.h) asks it for its columns, registers scan plans in it, walks its
// records through record positions (the position is the rowid), reads field values and hands it the
// values of INSERT, UPDATE and DELETE statements. One thread; a data object is used only by the
// connection that registered it.
#pragma once

#include "platform/rtl/Exception.h"
#include "platform/rtl/Variant.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sqlite3_context;

// ---------------------------------------------------------------------------------------------
// Codes and records

// Field data type codes (the DataType of a TVirtualFieldDesc).
enum : std::uint16_t {
    dtNull = 0,
    dtVarChar = 1,
    dtExtVarChar = 2,
    dtWideVarChar = 3,
    dtExtWideVarChar = 4,
    dtChar = 5,
    dtWideChar = 6,
    dtTinyInt = 7,
    dtSmallInt = 8,
    dtInteger = 9,
    dtBigInt = 10,
    dtByte = 11,
    dtWord = 12,
    dtLongWord = 13,
    dtUBigInt = 14,
    dtReal = 15,
    dtFloat = 16,
    dtExtended = 17,
    dtMoney = 18,
    dtBCD = 19,
    dtFMTBCD = 20,
    dtDate = 21,
    dtTime = 22,
    dtDateTime = 23,
    dtTimeStamp = 24,
    dtTimeStampOffset = 25,
    dtBoolean = 26,
    dtBytes = 27,
    dtVarBytes = 28,
    dtExtVarBytes = 30,
    dtBlob = 31,
    dtMemo = 32,
    dtWideMemo = 33,
    dtObject = 35,
    dtArray = 37,
    dtTable = 38,
    dtGuid = 39,
    dtCursor = 40,
    dtXML = 41,
};

// One column of a data source; its position in TVirtualFieldDescs is the column number SQLite uses.
struct TVirtualFieldDesc {
    std::string Name;           // column name in the declaration
    std::uint16_t DBType = 0;   // the data source's own type code
    std::uint16_t DataType = 0; // field data type code
    std::uint16_t Length = 0;   // length of texts and binary data, precision of numbers
    std::uint16_t Scale = 0;    // decimals; digits of fractional seconds for times
    bool IsKey = false;         // belongs to the primary key
    bool IsAutoIncrement = false;
    bool Required = false;         // NOT NULL
    bool Hidden = false;           // declared as a hidden column
    rtl::Variant Default;          // the column's default value
    std::int32_t ActualIndex = -1; // the data source's own number of the column
};
using TVirtualFieldDescs = std::vector<TVirtualFieldDesc>;

// Value kinds of a TVirtualValue.
enum : std::uint8_t {
    vkNull = 0,
    vkInt64 = 1,
    vkDouble = 2,
    vkVariantText = 3, // text held in Value only
    vkAnsiText = 4,
    vkWideText = 5,
    vkBlob = 6,
};

// Change kinds of a TVirtualValue. ckUnassigned marks a value of an UPDATE whose column the statement does
// not assign: the module still fills the value with the column's current value (as SQLite would read it
// back), so a data source that ignores the mark writes the column unchanged, and one that looks at it can
// leave the stored column exactly as it is (one that says so, LeavesUnassignedAsStored, gets no value).
enum : std::uint8_t { ckNone = 0, ckInserted = 1, ckChanged = 2, ckDeleted = 3, ckUnassigned = 4 };

// One SQL value passed between SQLite and a data source.
struct TVirtualValue {
    std::uint8_t ValueKind = vkNull;
    rtl::Variant Value;        // the value in variant form; a blob as a shared TBlob
    std::int64_t IntValue = 0; // typed copies, filled for the matching kind
    double FloatValue = 0;
    // A text kind's text where Value holds none. The module puts every text in Value alone (vkAnsiText or
    // vkWideText by the connection's text form), so readers take Value's text first.
    std::string AnsiValue;
    std::u16string WideValue;
    std::uint8_t ChangeKind = ckNone;
    rtl::Variant OldValue; // the column's value before an UPDATE
};
using TVirtualValues = std::vector<TVirtualValue>;

// Operation codes of a constraint item. Only 1 to 5 can be served by a local index.
namespace vop {
constexpr uint8_t Equal = 1;
constexpr uint8_t Greater = 2;
constexpr uint8_t Less = 3;
constexpr uint8_t GreaterOrEqual = 4;
constexpr uint8_t LessOrEqual = 5;
constexpr uint8_t NotEqual = 6;
constexpr uint8_t IsNull = 40;
constexpr uint8_t IsNotNull = 41;
} // namespace vop

// Collation kinds of a constraint item.
namespace vcoll {
constexpr uint8_t Binary = 0;
constexpr uint8_t NoCase = 1;
constexpr uint8_t RTrim = 2;
constexpr uint8_t Other = 3;
} // namespace vcoll

// Marks a constraint item that the plan does not use.
constexpr int32_t NoFieldIndex = -100;

// Order of two UTF-8 texts under a collation kind: NOCASE folds ASCII letters, RTRIM ignores trailing
// blanks, BINARY and other kinds compare bytes (then length); -1, 0 or 1. Local indexes sort and seek
// with it, and data sources filter with it, so the three always agree.
int CompareCollatedTexts(const std::string& a, const std::string& b, uint8_t collationKind);

// ---------------------------------------------------------------------------------------------
// Records

// One WHERE term of a scan plan.
struct TVirtualConstraintItem {
    int32_t FieldIndex = NoFieldIndex; // column number; NoFieldIndex: the plan does not use the term
    int32_t ArgIndex = 0;              // 1-based position of the value among xFilter's arguments
    uint8_t Operation = 0;             // vop
    TVirtualValue Value;               // the term's right-hand value during a scan
    bool CanIndex = false;             // a local index may serve the column
    bool TypedCompare = false;         // Value holds the key kind of the plan's local index
    uint8_t CollationKind = vcoll::Binary;
    std::string CollationName;
};

// A scan plan, and in a cursor's copy the scan itself.
struct TVirtualConstraint {
    int32_t LocalIndex = -1;  // position of the serving local index in LocalIndexes; -1 none
    int32_t CurrentItem = -1; // position inside the local index during a scan; -1 before the first
    int32_t IndexItem = -1;   // position of the item the local index serves; -1 none
    std::vector<TVirtualConstraintItem> Items;
    // The columns the statement reads, as SQLite's colUsed has them: bit i column i, bit 63 every column from
    // 63 on; every column when unknown. Not part of a plan's identity.
    uint64_t ColumnsUsed = ~uint64_t(0);
    // The data source's state of this scan (SetScanPosition, EndScan); -1 none. The cursor keeps it from one
    // xFilter to the next.
    int32_t Scan = -1;

    bool UsesColumn(int32_t column) const { return (ColumnsUsed >> (column < 63 ? column : 63)) & 1; }
};
using TVirtualConstraints = std::vector<TVirtualConstraint>;

// A declared type name a data source registers for the record set's type mapping.
struct TTypeNameInfo {
    uint16_t DataType = 0;
    int32_t Length = 0;
    int32_t Scale = 0;
};
// Declared type name (lower case) -> data type, length and scale.
using TTypeNameRegistry = std::map<std::string, TTypeNameInfo>;

// The exception of the virtual layer's registry.
class EVirtualQueryError : public Exception {
public:
    using Exception::Exception;
};

// Raised by an operation a data source had to override and did not.
class EAbstractError : public Exception {
public:
    EAbstractError() : Exception("Abstract Error") {}
};

// ---------------------------------------------------------------------------------------------
// SQL info

// The SQL dialect object of a data source: quotes column names in the table declaration.
// A name is quoted when it is a keyword or is not a plain identifier; the result is always a valid
// SQLite identifier whatever characters the name holds (quote characters inside are doubled).
class TVirtualSQLInfo {
public:
    // keywords: upper-case keyword table; empty takes SQLite's own keyword list.
    explicit TVirtualSQLInfo(std::set<std::string> keywords = {});
    virtual ~TVirtualSQLInfo() = default;

    virtual char LeftQuote() const { return '['; }
    virtual char RightQuote() const { return ']'; }
    // At least two characters whose first and last form one of the pairs [], "", ``, ''.
    virtual bool IsQuoted(const std::string& name) const;
    // The name without its quotes (doubled closing quotes inside become single); unquoted names as they are.
    std::string Unquote(const std::string& name) const;
    // The name is empty, starts with a digit or holds a character outside letters, digits, "_" and "$".
    static bool QuotesNeeded(const std::string& name);
    bool IsKeyword(const std::string& name) const;
    std::string QuoteIfNeeded(const std::string& name) const;

private:
    std::set<std::string> FKeywords;
};

// Always-safe SQLite identifier quoting: "name" with embedded double quotes doubled.
std::string QuoteSQLiteIdentifier(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Field accessor and local index

// Reads the key of a local-index item as a typed value. Stateless; a data source returns its own
// from TVirtualData::CreateFieldAccessor. "record" is what TVirtualLocalIndex::GetItemRecord gives.
class TFieldAccessor {
public:
    virtual ~TFieldAccessor() = default;
    virtual int64_t GetAsInt64(int64_t handle, const void* record) const { return 0; }
    virtual double GetAsFloat(int64_t handle, const void* record) const { return 0.0; }
    virtual void GetAsAnsiString(std::string& text, int64_t handle, const void* record) const { text.clear(); }
    virtual void GetAsWideString(std::string& text, int64_t handle, const void* record) const { text.clear(); }
};

class TVirtualData;

// An in-memory sorted list of a table's records, built for the indexed term of a scan plan so that a
// scan seeks its first match by binary search. What an item is, how its key reads and how two items
// compare belong to a subclass, which also owns (and frees in Clear) its items. Borrows its Data.
class TVirtualLocalIndex {
public:
    // Index states a data source sets during its upkeep; an invalid index is never found.
    static constexpr uint8_t StateInUse = 0, StateChanged = 2, StateDeleted = 3, StateInvalid = 4;

    TVirtualLocalIndex(TVirtualData& data, size_t capacity);
    virtual ~TVirtualLocalIndex();

    virtual int64_t GetFieldHandle(int32_t actualIndex);
    virtual const void* GetItemRecord(void* item);
    // Order of the sort: -1, 0, 1; sets LeftKeyIsNull and RightKeyIsNull.
    virtual int CompareItems(int64_t handle, void* item1, void* item2, uint8_t collationKind,
                             const std::string& collationName);
    virtual bool IsInt64Key(int64_t handle);
    virtual bool IsDateTimeKey(int64_t handle);
    virtual bool IsFloatKey(int64_t handle);
    virtual bool IsAnsiStringKey(int64_t handle);
    virtual bool IsWideStringKey(int64_t handle);
    // Sorts Items by the plan's indexed field; FirstItem moves past items with null keys.
    virtual void Sort(const TVirtualConstraint& plan);
    // First matching position of the plan's indexed item, -1 none; sets plan.CurrentItem.
    virtual int32_t Seek(TVirtualConstraint& plan);
    virtual void Clear();

    void* GetItem(size_t n) const { return Items[n]; }
    void AddItem(void* item) { Items.push_back(item); }
    void RemoveItem(void* item);
    void DeleteItem(int32_t n);
    // The position when the item there passes the plan's indexed term, else -1; sets plan.CurrentItem.
    int32_t MatchItemAt(int32_t position, TVirtualConstraint& plan);

    uint8_t State = StateInUse;
    TVirtualData& Data;
    std::vector<void*> Items;
    int32_t FirstItem = 0;
    bool LeftKeyIsNull = false;
    bool RightKeyIsNull = false;

private:
    enum class KeyKind { None, Int64, Float, DateTime, Ansi, Wide };
    KeyKind KeyKindOf(int64_t handle);
    // Comparison of the item's key with the indexed term's value: -1, 0, 1; -2 not comparable.
    int CompareWithTerm(int64_t handle, KeyKind kind, const void* record, const TVirtualConstraintItem& item);
    int32_t BinarySearch(int64_t handle, KeyKind kind, int32_t lo, int32_t hi, const TVirtualConstraintItem& item);
};

// ---------------------------------------------------------------------------------------------
// The data interface

// The abstract record source behind one virtual table. Operations marked abstract raise
// EAbstractError unless overridden. Exceptions of a data source's operations are turned into SQLite
// result codes by the module's callbacks; they never reach SQLite.
class TVirtualData {
public:
    TVirtualData();
    virtual ~TVirtualData();
    TVirtualData(const TVirtualData&) = delete;
    TVirtualData& operator=(const TVirtualData&) = delete;

    // Class-returning operations are factories here (Create in place of Get...Class).
    virtual std::unique_ptr<TVirtualLocalIndex> CreateLocalIndex(size_t capacity);
    virtual std::unique_ptr<TFieldAccessor> CreateFieldAccessor(); // abstract
    virtual std::unique_ptr<TVirtualSQLInfo> CreateSQLInfo();

    // Converts a term value to the variant form of the field's data type; false when a text does not convert.
    virtual bool ValueToFieldVariant(int32_t field, const TVirtualValue& value, rtl::Variant& v);
    // True when the current record fails any item other than the one at position skip (-1 none).
    virtual bool IsFilteredOut(const TVirtualConstraint& constraint, int32_t skip);
    // Moves to the next record that passes the constraint.
    virtual bool FindNextMatch(TVirtualConstraint& constraint);
    virtual void Reactivate() {}
    virtual void DescribeFields(TTypeNameRegistry* registry) {}
    virtual void LoadCurrentRecord() {}
    virtual void MoveNext();                                        // abstract
    virtual bool IsEndOfData(const TVirtualConstraint* constraint); // abstract
    virtual bool IsSupportedDataType(uint16_t dataType);
    // Compares the field of the current record with the value; for IS [NOT] NULL the value is Null.
    virtual bool MatchFieldValue(int32_t field, uint8_t operation, const rtl::Variant& value,
                                 uint8_t collationKind);                           // abstract
    virtual bool MatchFieldInt64(int32_t field, uint8_t operation, int64_t value); // abstract
    virtual bool MatchFieldFloat(int32_t field, uint8_t operation, double value);  // abstract
    virtual std::string GetFieldTypeName(const TVirtualFieldDesc& desc);
    virtual std::string GetFieldTypeDefinition(const TVirtualFieldDesc& desc);
    virtual bool IsPrepared() { return Prepared; }
    virtual bool IsActive(); // abstract
    virtual void Prepare() { Prepared = true; }
    virtual void PrepareConstraint(TVirtualConstraint& constraint);
    // First record that passes the constraint (nullptr: none given); -1 none.
    virtual int64_t FindFirst(TVirtualConstraint* constraint);
    virtual void Close() {}
    virtual void LastCursorClosed() {}
    // Next record after position that passes the constraint; -1 none. Continues, never restarts.
    virtual int64_t FindNext(int64_t position, TVirtualConstraint* constraint);
    virtual void EnsureActive();
    virtual int64_t GetRecordPosition();              // abstract
    virtual void SetRecordPosition(int64_t position); // abstract
    // Makes the row at position that the scan moved to the current record, for xColumn, when the source
    // keeps a state of the scan (TVirtualConstraint::Scan; the module moves other scans with
    // SetRecordPosition): it gives the scan its row back as it took it, whatever other scans of the source
    // read since. The base moves to the position.
    virtual void SetScanPosition(int64_t position, TVirtualConstraint& scan) { SetRecordPosition(position); }
    // The scan's cursor closes: what the source kept for it goes.
    virtual void EndScan(TVirtualConstraint& scan) {}
    virtual int64_t GetRecordCount(); // abstract
    virtual uint16_t GetFieldType(int32_t field) { return FieldDescs.at(field).DataType; }
    virtual uint16_t GetFieldScale(int32_t field) { return FieldDescs.at(field).Scale; }
    virtual bool IsFieldNull(int32_t field);                     // abstract
    virtual void ReadFieldValue(rtl::Variant& v, int32_t field); // abstract
    virtual void GetFieldValue(rtl::Variant& v, int32_t field, bool& isNull);
    virtual void FreeFieldValue(rtl::Variant& v) {}
    // Sets the current record's field as xColumn's result and answers true, or answers false, having set
    // nothing, so that the module reads the field through GetFieldValue. A data source that answers sets
    // exactly what that road would set through the module's own conversions: the same SQLite type, NULL
    // where GetFieldValue gives null, the same bytes of a text (a date as yyyy-mm-dd). The base answers false.
    virtual bool ColumnToResult(sqlite3_context* ctx, int32_t field) { return false; }
    // Whether UpdateRecord leaves a column marked ckUnassigned as it is stored without looking at its value:
    // the module then hands such a column without one (NULL) rather than read it first. The base answers
    // false.
    virtual bool LeavesUnassignedAsStored() const { return false; }
    virtual void BeginFetch(bool reopen) {}
    virtual void EndFetch() {}
    virtual void UpdateRecord(TVirtualValues& values); // abstract
    virtual void InsertRecord(TVirtualValues& values); // abstract
    virtual void DeleteRecord(TVirtualValues& values); // abstract
    virtual bool InTransaction();                      // abstract
    virtual void StartTransaction();                   // abstract
    virtual void Commit();                             // abstract
    virtual void Rollback();                           // abstract
    // StartTransaction of a transaction that is one statement (outside BEGIN..COMMIT): SQLite ends it with
    // Rollback whenever the statement fails, after a row write that failed too, so the data may leave the
    // undo of a failed row to that Rollback. By default StartTransaction.
    virtual void StartStatementTransaction() { StartTransaction(); }
    // The table was created inside SQLite's transaction and belongs to it without a StartTransaction: SQLite
    // ends it with Commit or Rollback and calls the savepoints of its statements.
    virtual void JoinTransaction() {}
    // SQLite's first phase of a commit (xSync), called for every table of the transaction before the first
    // Commit: the data's changes are made durable and the tables of one transaction may commit together.
    virtual void PrepareCommit() {}
    // Savepoints of SQLite's transaction (a statement inside BEGIN..COMMIT, or SAVEPOINT): Level numbers
    // nest, a higher one inside a lower one. RollbackToSavepoint takes the data back to where the lowest
    // savepoint at or above Level began, keeping that savepoint open; ReleaseSavepoint ends those at or
    // above Level keeping their changes.
    virtual void Savepoint(int level) {}
    virtual void ReleaseSavepoint(int level) {}
    virtual void RollbackToSavepoint(int level) {}
    // A savepoint SQLite opens and releases at once with nothing done in it (the connection's, so that SQLite
    // tells a table created inside its transaction of rollbacks to savepoints opened before): the data notes
    // its level as it would a savepoint's, and keeps nothing for it.
    virtual void NoteSavepoint(int level) {}
    virtual bool CanIndexField(int32_t field); // abstract
    virtual int CompareAsInt64(int64_t handle, const void* record, int64_t value);
    virtual int CompareAsFloat(int64_t handle, const void* record, double value);
    virtual int CompareAsAnsiString(int64_t handle, const void* record, const std::string& value, uint8_t collationKind,
                                    const std::string& collationName);
    virtual int CompareAsWideString(int64_t handle, const void* record, const std::string& value, uint8_t collationKind,
                                    const std::string& collationName);
    virtual int CompareAsOther(int64_t handle, const void* record, const rtl::Variant& value) { return -2; }
    // Position in LocalIndexes of the index that serves the plan's IndexItem, -1 none.
    virtual int32_t FindOrCreateLocalIndex(TVirtualConstraint& constraint) { return -1; }
    virtual void DropLocalIndex(const std::string& key);
    virtual void RemoveFromLocalIndexes(void* item);
    // Brings local indexes in line after a change; the base drops every plan and index.
    virtual void UpdateLocalIndexes(TVirtualValues& values) { ClearConstraints(); }
    virtual void GetEstimatedCost(const TVirtualConstraint& constraint, int32_t& cost);
    // Records a full scan reads, for the planner's costs; -1 when the source cannot tell. The base
    // asks GetRecordCount.
    virtual int64_t GetPlanningRecordCount();

    // Not virtual.
    void PrepareFields(TTypeNameRegistry* registry);
    std::string BuildCreateTableSQL();
    void ReactivateIfClosed();
    void PrepareForPlanning();
    static bool IsNoRecord(int64_t position) { return position == -1; }
    int32_t GetConstraintCount() const { return ConstraintCount; }
    TVirtualConstraint GetConstraint(int32_t n) const { return Constraints.at(n); }
    int32_t AddConstraint(const TVirtualConstraint& plan);
    int32_t FindConstraint(const TVirtualConstraint& plan) const;
    void ClearConstraints();
    void ClearLocalIndexes();
    // Position of the local index for the plan's used items (key handed back), -1 none.
    int32_t FindLocalIndex(const TVirtualConstraint& plan, std::string& key) const;
    bool MatchConstraintItem(const TVirtualConstraintItem& item);
    TVirtualSQLInfo& GetSQLInfo();
    const TFieldAccessor& GetFieldAccessor();

    int32_t ConstraintCount = 0;
    TVirtualConstraints Constraints;
    // Index key -> local index, unsorted; a key may occur more than once. Owns the indexes.
    std::vector<std::pair<std::string, std::unique_ptr<TVirtualLocalIndex>>> LocalIndexes;
    bool UseConstraints = false;
    bool Prepared = false;
    bool FieldsDescribed = false;
    bool CloseWhenIdle = false;
    bool CloseAfterChanges = false;
    TVirtualFieldDescs FieldDescs;

private:
    int64_t FindFirstMatch(TVirtualConstraint& constraint);

    std::unique_ptr<TVirtualSQLInfo> FSQLInfo;
    std::unique_ptr<TFieldAccessor> FFieldAccessor;
};
