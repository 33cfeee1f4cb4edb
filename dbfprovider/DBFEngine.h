// The table data source of the direct DBF engine: TDBFData serves one table file of a folder to the
// virtual-table module as a TVirtualData.
//
//   auto data = std::make_unique<TDBFData>("/data", "LATEX.DBF", dfAuto);  // dialect read from the header
//   data->SetProp(dbfprovider::prConnectMode, int(cmShared));            // the connection's options
//   module.AddTable(std::make_unique<TSQLiteVirtualTable>(module, schema, "LATEX", std::move(data)));
//
// The row position SQLite sees is the 1-based record number. Records marked deleted are never returned.
// Under IndexOnReading = ikNative (the default) the module hands no WHERE terms to the data and every
// scan reads the whole table; under ikLocal the terms are handed over and tested here exactly, since
// SQLite does not test a handed-over term again.
//
// Class-returning operations of the design are factories here: CreateLocalIndex, CreateFieldAccessor,
// CreateSQLInfo in place of GetLocalIndexClass, GetFieldAccessorClass and the SQL-info class.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "platform/rtl/Variant.h"
#include "sqlvirtual/VirtualData.h"

class TDBFData;

// One record of a DBF local index and its key, read from the record on first use.
struct TVirtualDBFIndexItem {
    explicit TVirtualDBFIndexItem(std::int32_t recNo) : RecNo(recNo) {}
    std::int32_t RecNo;    // 1-based record number (the row position)
    bool NeedsRead = true; // the key has not been read from the record yet
    bool IsNull = false;   // the key is null
    std::int64_t IntValue = 0;
    double FloatValue = 0;
    std::string TextValue; // UTF-8
};

// The in-memory index of a DBF table over one field: every record of the table, sorted by the field's
// key under the collation of the term it serves (nulls first). Seeks and walks are the base's.
class TVirtualDBFIndex : public TVirtualLocalIndex {
public:
    // keyType: the DBF data type code of the field; recordCount: the records it will hold.
    TVirtualDBFIndex(TDBFData& data, std::size_t recordCount, std::uint16_t keyType);
    ~TVirtualDBFIndex() override;

    std::int64_t GetFieldHandle(std::int32_t actualIndex) override { return actualIndex; }
    const void* GetItemRecord(void* item) override { return item; }
    int CompareItems(std::int64_t handle, void* item1, void* item2, std::uint8_t collationKind,
                     const std::string& collationName) override;
    bool IsInt64Key(std::int64_t) override;
    bool IsDateTimeKey(std::int64_t) override;
    bool IsFloatKey(std::int64_t) override;
    bool IsAnsiStringKey(std::int64_t) override { return false; }
    bool IsWideStringKey(std::int64_t) override;
    // Reads the keys it lacks in record order, then sorts in memory.
    void Sort(const TVirtualConstraint& plan) override;
    void Clear() override;

    // One item per record number 1..count.
    void AddRecords(std::int32_t count);
    // Takes the record out of the index (State deleted).
    void RemoveRecord(std::int64_t recNo);
    // Reads the record's key again; State changed when it moved.
    void RereadRecord(std::int64_t recNo);
    // The DBF data types a local index can sort: Char, VarChar, Integer, Float, Double, Numeric, Date.
    static bool IsSortableType(std::uint16_t keyType);

    std::uint16_t KeyType;
    std::int32_t RecordCount = 0; // the table's record count when the index was filled
    TVirtualConstraint Plan;      // the plan it was built for (field and collation of its sort)
    int FieldNumber = 0;          // the table's number of the key field

    // Order of two keys (nulls first) under a collation kind; keys read already.
    int CompareKeys(const TVirtualDBFIndexItem& a, const TVirtualDBFIndexItem& b, std::uint8_t collationKind) const;

private:
    TDBFData& FData;
    std::deque<TVirtualDBFIndexItem> FStore; // owns the items; Items points into it
};

// Reads the key of a local-index item for the base's typed comparisons (reading it first if needed).
class TDBFFieldAccessor : public TFieldAccessor {
public:
    explicit TDBFFieldAccessor(TDBFData& data) : FData(data) {}
    std::int64_t GetAsInt64(std::int64_t handle, const void* record) const override;
    double GetAsFloat(std::int64_t handle, const void* record) const override;
    void GetAsAnsiString(std::string& text, std::int64_t handle, const void* record) const override;
    void GetAsWideString(std::string& text, std::int64_t handle, const void* record) const override;

private:
    const TVirtualDBFIndexItem& Key(std::int64_t handle, const void* record) const;
    TDBFData& FData;
};

class TDBFData : public TVirtualData {
public:
    // Detects the dialect of the file (Format dfAuto) or takes the forced one, and creates the table
    // object of that dialect; the file itself is opened by Prepare. FileName is a file of Folder
    // (".DBF" is added when it has no extension; the letter case on disk does not matter).
    TDBFData(const std::string& Folder, const std::string& FileName, TDBFFormat Format);
    ~TDBFData() override;

    // Stores an option of the connection (ids of DBFProvider.h); enumerations as their ordinal or member
    // name, switches as Booleans. Unknown ids are ignored. Always true.
    bool SetProp(int prop, const rtl::Variant& value);
    // The connection's options at once, as SetProp would store each of them; IgnoreIndexErrors (which SetProp
    // does not take) only arrives this way.
    void SetOptions(const dbf::TDBFOptions& options);
    const dbf::TDBFOptions& Options() const { return FOptions; }

    // The dialect the file's header and field types call for, and in HeaderFormat the layout its
    // version byte alone gives. A missing file answers Requested.
    TDBFFormat DetectFormat(TDBFFormat Requested, TDBFFormat& HeaderFormat);
    // The same for a table file given by its path.
    static TDBFFormat DetectFileFormat(const std::filesystem::path& Path, TDBFFormat Requested,
                                       TDBFFormat& HeaderFormat);

    // Factories.
    std::unique_ptr<TVirtualSQLInfo> CreateSQLInfo() override;
    std::unique_ptr<TVirtualLocalIndex> CreateLocalIndex(size_t capacity) override;
    std::unique_ptr<TFieldAccessor> CreateFieldAccessor() override;

    // Local indexes (IndexOnReading = ikLocal only): the index that serves the plan's indexed item,
    // built over every record on first use; -1 when none can (other kinds, a key type that does not
    // sort, or a failed build under IgnoreIndexErrors, which leaves no index behind).
    int32_t FindOrCreateLocalIndex(TVirtualConstraint& constraint) override;
    // Follows an INSERT (the indexes are built again by the next plan), UPDATE of the current record
    // (its keys are read again, and an index sorted again where a key moved) or DELETE (the record
    // leaves the indexes).
    void UpdateLocalIndexes(TVirtualValues& values) override;
    // Seeks compare numbers and dates exactly, like the scan.
    int CompareAsFloat(int64_t handle, const void* record, double value) override;
    // Reads the key of the item from its record: field is the table's field number.
    void ReadIndexKey(TVirtualDBFIndexItem& item, int field);

    // TVirtualData.
    bool FindNextMatch(TVirtualConstraint& constraint) override;
    void DescribeFields(TTypeNameRegistry* registry) override;
    void MoveNext() override {}
    bool IsEndOfData(const TVirtualConstraint*) override { return true; }
    bool MatchFieldValue(int32_t field, uint8_t operation, const rtl::Variant& value, uint8_t collationKind) override;
    bool MatchFieldInt64(int32_t field, uint8_t operation, int64_t value) override;
    bool MatchFieldFloat(int32_t field, uint8_t operation, double value) override;
    std::string GetFieldTypeName(const TVirtualFieldDesc& desc) override;
    std::string GetFieldTypeDefinition(const TVirtualFieldDesc& desc) override;
    bool IsActive() override;
    void Prepare() override;
    int64_t FindFirst(TVirtualConstraint* constraint) override;
    // The base's FindNext without its virtual calls: the scan calls it for every record.
    int64_t FindNext(int64_t position, TVirtualConstraint* constraint) override;
    void Close() override;
    int64_t GetRecordPosition() override;
    void SetRecordPosition(int64_t position) override
    {
        if (position != -1 && position != int64_t(Table->GetRecNo()) + 1) MoveToRecord(position);
    }
    // A scan that reads memo columns gets the row back as it took it (TakeRow); any other moves there.
    void SetScanPosition(int64_t position, TVirtualConstraint& scan) override;
    void EndScan(TVirtualConstraint& scan) override;
    int64_t GetRecordCount() override;
    uint16_t GetFieldScale(int32_t field) override;
    bool IsFieldNull(int32_t field) override;
    void ReadFieldValue(rtl::Variant& v, int32_t field) override;
    void GetFieldValue(rtl::Variant& v, int32_t field, bool& isNull) override;
    void FreeFieldValue(rtl::Variant& v) override;
    // Character, number, date and logical fields go to SQLite without a variant; other letters, and values
    // that are not plain (blank numbers, invalid data, dates outside the years 1000 to 9999), take
    // GetFieldValue.
    bool ColumnToResult(sqlite3_context* ctx, int32_t field) override;
    // The record writer keeps an unassigned field's bytes (and its null and length bits) as they are.
    bool LeavesUnassignedAsStored() const override { return true; }
    void UpdateRecord(TVirtualValues& values) override;
    void InsertRecord(TVirtualValues& values) override;
    void DeleteRecord(TVirtualValues& values) override;
    bool InTransaction() override;
    // SQLite's transaction on the table (a statement that writes it, or an SQL transaction): outside a table
    // transaction its writes form one write session of the table, committed or rolled back with it, so a
    // statement that fails half way, or a process killed in it, leaves none of its changes. Inside a table
    // transaction they join that transaction's session, in a savepoint of the statement. Either way the
    // writer lock is taken here, before the statement reads a record: a read-modify-write of another process
    // waits, and no update is lost.
    void StartTransaction() override;
    // StartTransaction of a statement outside BEGIN..COMMIT: until its Commit or Rollback the table's row
    // writes keep no undo of their own, since a failed one fails the statement and its Rollback takes back
    // every write of the statement.
    void StartStatementTransaction() override;
    // A table opened inside SQLite's transaction joins it: its row writes join one session that the
    // transaction ends. The writer lock waits for the first statement that may write (its savepoint) or
    // the first write.
    void JoinTransaction() override;
    void PrepareCommit() override;
    void Commit() override;
    void Rollback() override;
    // SQLite's savepoints inside its transaction: those of the table's write session (started here, taking
    // the writer lock, for a table that joined the transaction when it was opened and may be written). A
    // rollback to one drops the local indexes; a rollback to one SQLite opened before the table joined its
    // transaction takes back every change since the table joined (the statement savepoint of a table
    // transaction, else the whole session, which goes on under the lock).
    void Savepoint(int level) override;
    void ReleaseSavepoint(int level) override;
    void RollbackToSavepoint(int level) override;
    void NoteSavepoint(int level) override;
    bool CanIndexField(int32_t) override { return true; }
    void GetEstimatedCost(const TVirtualConstraint& constraint, int32_t& cost) override;
    // The header's record count (the table is opened for it); -1 when it cannot be opened.
    int64_t GetPlanningRecordCount() override;

    // Table transactions of the direct connection: every write from the first to the end is one write
    // session of the table. A rollback puts the table, memo and index files back as they were and drops the
    // local indexes; when the old bytes cannot be written back the error says so and the table's journal
    // file is kept for the next writer or opener to undo.
    void BeginTableTransaction();
    // The first phase of the commit, for every table of the transaction before the first CommitTableTransaction:
    // the tables of one transaction commit together.
    void PrepareTableCommit();
    void CommitTableTransaction();
    void RollbackTableTransaction();

    TDBFDBase& GetTable() const { return *Table; }
    // The current scan takes its records from tags of the production index (tests and benchmarks).
    bool ScanUsesNativeIndex() const { return FBuilt && FAnyUsable; }

    std::string Folder;
    std::string FileName;
    std::unique_ptr<TDBFDBase> Table;

private:
    // The connection's options, copied into the table object when it is prepared.
    dbf::TDBFOptions FOptions;

    // The table file: Folder / the unquoted FileName (+ ".DBF"), found whatever its letter case.
    std::filesystem::path TablePath() const;
    // SetRecordPosition's move to another record (out of its line: the cursor asks for every value).
    [[gnu::noinline]] void MoveToRecord(int64_t position);
    // Rethrows an error of the table, naming the table file on a second line when the error does not.
    [[noreturn]] void RaiseNamingTable(const Exception& e) const;
    // Runs a row write (the table's AppendRecord or UpdateRecord) with the values in the table's field order.
    void WithFieldOrder(TVirtualValues& values, void (TDBFDBase::*write)(TVirtualValues&));
    // Scan step: the next record that is not marked deleted and passes every item.
    bool ScanNext(TVirtualConstraint& constraint);
    // Whether the record just read is a row of the scan: not marked deleted and passing every item. A scan that
    // reads memo columns outside a write session keeps the row as it took it (TakeRow).
    bool AcceptRow(TVirtualConstraint& constraint)
    {
        if (constraint.ColumnsUsed & FMemoColumnMask) [[unlikely]]
            return TakeRow(constraint);
        return !Table->IsDeleted() && (constraint.Items.empty() || !IsFilteredOut(constraint, -1));
    }
    // AcceptRow for a scan that reads memo columns. A memo belongs to the record that points at it only while
    // it does: another writer's rollback cuts the memo file and the next writer reuses its blocks. So a row's
    // memo is read only while its record is held (TDBFDBase::HoldRecord: no writer can write it meanwhile) and
    // holds the bytes the row was taken with; the row keeps those bytes (SetScanPosition gives them back). Its
    // memos are taken when SQLite first asks for them (TakeMemoOfRow), except those the scan's own terms test
    // and those the scan's previous row handed out (all of them for its first row): these are taken
    // here, the record read again after them: unchanged, the row is the record with its own memos; changed, the
    // row is taken again from the record the file holds now; gone, it is no row. A memo that fails to read on a
    // record that stays the same (the memo file cut by a rollback that waits to put the record back) is tried
    // again a few times after a wait, then its error raised; a record that changes at every try raises. Inside
    // a write session of this connection no other writer can change the table: the record answers for its
    // memos itself, unlocked. Once a row of the scan handed out memos, the rows after it that take them at once
    // come from a batch of records held together (TRowBatch), a row alone only where the batch has none.
    [[gnu::noinline]] bool TakeRow(TVirtualConstraint& constraint);
    // The memo of column `field` in the row a scan took, when the table's record is that row; isNull tells a
    // field that holds none. nullptr for a column that keeps no memo, or a record that is no taken row: the
    // record itself answers then.
    const rtl::Variant* TakenMemo(int32_t field, bool& isNull);
    struct TTakenRow;
    // ColumnToResult of a memo column whose value a taken row holds (TakenMemo): its text goes to SQLite from
    // the row's value. False where GetFieldValue answers.
    bool MemoToResult(sqlite3_context* ctx, int32_t field);
    // Reads memo column FMemoColumns[k] of the current record into the row.
    void TakeMemo(TTakenRow& row, std::size_t k);
    struct TBatchEntry;
    // For TakeRow of a scan whose rows hand out memo columns one after the other: the entry of the scan's
    // batch (TRowBatch) for the current record at position, the batch taken first when it does not hold the
    // position; the table's record is then the entry's. Null when the batch has no entry there to give (a
    // record that changed since it was read, a memo that failed to read): the row is then taken alone.
    TBatchEntry* BatchEntry(TVirtualConstraint& constraint, int32_t slot, int64_t position, uint64_t predicted);
    // Takes the batch of the scan's rows from position: the records held while they are read with their
    // memo columns in predicted and read again (TDBFDBase::HoldRecords).
    void TakeBatch(TVirtualConstraint& constraint, int32_t slot, int64_t position, uint64_t predicted);
    // Takes memo column FMemoColumns[k] of a taken row when SQLite first asks for it: under the record's lock,
    // once the record is found to hold the row's bytes, or other bytes that agree with every column the row
    // handed out (the row is then that record). A record that stays otherwise (a memo that fails to read on a
    // record that stays the same) is tried again a few times after a wait, for a rollback to put it back; then
    // the statement fails.
    [[gnu::noinline]] void TakeMemoOfRow(TTakenRow& row, std::size_t k);
    // Whether the record just read agrees with the row in every column the row handed out, and is not marked
    // deleted.
    bool AgreesWithRow(const TTakenRow& row) const;
    // Column `field` of the current record goes out: a taken row that is the current record remembers it.
    void GiveColumn(int32_t field)
    {
        if (FCurrentRow >= 0) [[unlikely]]
            FRows[std::size_t(FCurrentRow)].Given |= uint64_t(1) << ColumnBit(field);
    }
    // A column's bit in a ColumnsUsed mask.
    static int ColumnBit(int32_t column) { return column < 63 ? column : 63; }
    // The scan's slot among FRows, made on its first row.
    int32_t RowSlot(TVirtualConstraint& constraint);
    // Every taken row is forgotten: the records were written, or the table closed.
    void ForgetTakenRows();
    // Walk of the plan's local index: from its seek (first) or on from CurrentItem, to the next record
    // that is not deleted and passes every item (the indexed one too, so a walk returns the scan's rows).
    bool WalkLocalIndex(TVirtualConstraint& constraint, bool first);
    // The plan holds a local index of this data that can be walked.
    TVirtualDBFIndex* LocalIndexOf(const TVirtualConstraint& constraint) const;
    // Position of the index stored under the plan's key (its collation included), -1 none; the key.
    int32_t FindServingIndex(const TVirtualConstraint& constraint, std::string& key) const;
    // The module's closing flags that follow ConnectMode.
    void ApplyConnectMode();
    // Hands the code page to the table object at once (the other options wait for Prepare).
    void ApplyCodePage();
    // Builds and sorts a local index for the plan and stores it under key; the answer is its number.
    int32_t BuildLocalIndex(TVirtualConstraint& constraint, const std::string& key);
    void FreeNativeScan();
    // Production-index search (IndexOnReading = ikLocal, for terms no local index serves): the record
    // numbers of each term's candidates, taken once per scan from a tag whose key is the bare field.
    void BuildNativeLists(const TVirtualConstraint& constraint);
    // Fills List with a superset of the records that meet the term, in record order; False when no tag can
    // give one (the term is then tested on the records the other terms give, or by the scan).
    bool CollectNativeCandidates(const TVirtualConstraintItem& item, std::vector<int32_t>& List);
    // Next record of the driver term's candidates that is not deleted, is a candidate of every other usable
    // term and passes every term.
    bool NativeIndexNext(TVirtualConstraint& constraint);
    // Rolls the table's write session back; the local indexes go whatever the outcome.
    void RollbackSession();
    // Every local index is built again by the next plan that needs one.
    void InvalidateLocalIndexes();

    // Native-index scan state of the current scan: one list of 1-based record numbers per item.
    struct TNativeList {
        std::vector<int32_t> RecNos;
        bool Usable = false;
    };
    bool FStatementSession = false;   // StartTransaction opened the table's session (no table transaction)
    bool FStatementSavepoint = false; // StartTransaction opened the statement's savepoint in a table transaction
    // SQLite's savepoints numbered below this one were open before the table joined its transaction: a
    // rollback to one of them takes the table back to where it joined. The first savepoint SQLite opens
    // for the table after it joined sets it (right away, when SQLite has any open then); until then every
    // savepoint is such a one.
    int FJoinLevel = std::numeric_limits<int>::max();
    bool FBuilt = false;
    bool FAnyUsable = false;
    int32_t FDriverItem = -1;
    int32_t FCursor = 0;
    std::vector<TNativeList> FLists;

    // Rows a scan whose rows hand out memo columns one after the other takes ahead, a batch of records at a
    // time, within one call: the records are held (TDBFDBase::HoldRecords) while they are read with those memos
    // (through the memo file's read window, TDBFDBase::BeginMemoReads), and read again before they are let go,
    // so that one lock and two reads of the records serve the batch, and one read and one look at the size a
    // 64 KB block of its memos (a record taken alone costs a lock, a read of the record again and the size twice,
    // each memo read apart). An entry is the record as held, not marked deleted and passing the scan's terms
    // (Row), with its memos; one that changed while held, or was cut off, is none (Valid false).
    struct TBatchEntry {
        bool Valid = false;
        bool Row = false;
        uint64_t Given = 0;              // the columns the scan's terms tested
        std::vector<rtl::Variant> Memos; // as TTakenRow's
        std::vector<uint8_t> Taken;
    };
    struct TRowBatch {
        int64_t First = 0, End = 0;       // the positions the batch holds: [First, End)
        int64_t Refused = 0;              // positions before this one are taken alone
        int32_t Next = 0;                 // the records the next batch holds: doubles up to a block
        std::vector<unsigned char> Bytes; // the records' bytes as held, from First
        std::vector<unsigned char> Again; // ... and as read again
        std::vector<TBatchEntry> Entries; // per position from First
        // No rows held; the next batch is as small as a scan's first.
        void Reset()
        {
            First = End = Refused = 0;
            Next = 0;
        }
    };
    // A row a scan that reads memo columns took: the record and its memos as read together.
    struct TTakenRow {
        int64_t Position = -1;            // the row's position; -1 none
        std::vector<unsigned char> Bytes; // the record's bytes
        std::vector<rtl::Variant> Memos;  // per entry of FMemoColumns: its value, when Taken
        std::vector<uint8_t> Taken;       // per entry of FMemoColumns: TakenValue or TakenNull once read
        uint64_t Given = 0;               // the columns handed out (or tested), as a ColumnsUsed mask
        uint64_t Predicted = 0;           // the memo columns TakeRow takes at once: those the last row handed
                                          // out, every one for the scan's first row
        bool Learned = false;             // Predicted is what a row of the scan handed out
        bool InUse = false;               // a scan holds the slot (until EndScan)
        TRowBatch Batch;                  // the rows the scan took ahead
    };
    static constexpr uint8_t TakenValue = 1, TakenNull = 2;
    std::vector<TTakenRow> FRows;      // by TVirtualConstraint::Scan
    int32_t FCurrentRow = -1;          // the slot whose row the table's record is; -1 none
    bool FTaking = false;              // TakeRow is reading the row: memos asked for are taken
    bool FMemoTaken = false;           // TakeRow read a memo of the record
    bool FMemoFailed = false;          // ... and the read failed
    std::vector<int32_t> FMemoColumns; // columns whose fields keep their values in the memo file
    std::vector<int32_t> FMemoSlotOf;  // per column: its entry in FMemoColumns, -1 none
    uint64_t FMemoColumnMask = 0;      // FMemoColumns as a ColumnsUsed mask

    std::string FTableName;   // FileName without its quotes
    rtl::Variant FMatchValue; // reused by MatchFieldValue for the field's value
    std::string FColumnText;  // reused by ColumnToResult for a character field's text
};
