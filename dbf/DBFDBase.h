// One dBase-family table file (".dbf") and its current record.
//
// TDBFDBase reads dBase III tables itself and is the base of every dialect class. Open reads and checks the
// fixed header and the field descriptors and closes the file again; OpenFile opens it for access; records
// are read into RecordBuffer by positioned reads, and the field values are decoded from that buffer.
// Every length, offset and count taken from a file is checked before use: a damaged or hostile file gives
// an Exception naming the file, never an out-of-bounds access, an endless loop or a huge allocation.
//
// Class-returning operations of the design become virtual factories: CreateMemoFile in place of
// GetMemoClass, CreateIndexFile in place of GetIndexClass, and CreateForFormat in place of ClassForFormat.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFDialectTraits.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFJournal.h"
#include "dbf/DBFKeyBuilder.h"
#include "dbf/DBFParser.h"
#include "dbf/DBFRecordLock.h"
#include "dbf/DBFRecordWriter.h"
#include "dbf/DBFScanState.h"
#include "dbf/DBFStream.h"
#include "dbf/DBFTableLayout.h"
#include "platform/rtl/Variant.h"
#include "sqlvirtual/VirtualData.h"

namespace rtl {
class TEncoding;
}

namespace dac {
class TMemoryData;
}

namespace dbf {
class TDBFRestructurer;
}

class TDBFMemoFile;
struct TColumnInfo;
struct TConstraintInfo;
struct TTableMembers;

// Date and time text forms a table reads and writes: ISO dates, 24-hour times.
struct TDBFFormatSettings {
    char DateSeparator = '-';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "yyyy-mm-dd";
    std::string LongDateFormat = "yyyy-mm-dd";
    std::string ShortTimeFormat = "hh:mm:ss";
    std::string LongTimeFormat = "hh:mm:ss";
};

namespace dbf {

// Where a field lies in the record and what the table knows of it: taken from its descriptor when the
// table is opened or created, so that reading a field looks at one small record.
struct TDBFFieldLayout {
    std::int32_t Offset = 0;             // byte offset in the record
    std::int32_t Length = 0;             // bytes in the record
    char Letter = 0;                     // type letter
    std::uint8_t Decimals = 0;           // decimal count
    std::uint8_t Flags = 0;              // the descriptor's flag byte (Visual FoxPro), else 0
    std::uint8_t NumericLeftAligned = 0; // numbers: 1 once its stored numbers were seen left-aligned
    std::uint8_t LogicalStyle = 0;       // logicals: 0 not yet known, 1 "T"/"F", 2 "Y"/"N"
    std::uint8_t Indexed = 0;            // 1 when the field is the whole key of a production-index tag
    std::int32_t NullBitNo = 0;          // Visual FoxPro: its bit in the null flags, from 1; 0 none
    std::int32_t VarLengthBitNo = 0;     // Visual FoxPro: its varying-length bit, from 1; 0 none
};

} // namespace dbf

class TDBFDBase {
public:
    // FileName is joined to Dir; ".DBF" is appended when it has no extension.
    TDBFDBase(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    virtual ~TDBFDBase();
    TDBFDBase(const TDBFDBase&) = delete;
    TDBFDBase& operator=(const TDBFDBase&) = delete;

    // The connection's options; the engine copies them in before Open.
    const dbf::TDBFOptions& Options() const { return FOptions; }
    void SetOptions(const dbf::TDBFOptions& Value) { FOptions = Value; }

    // The table object of the class that serves a dialect; raises "Unknown DBFFormat %s" for dfAuto.
    static std::unique_ptr<TDBFDBase> CreateForFormat(TDBFFormat Format, const std::filesystem::path& Dir,
                                                      const std::string& FileName, TDBFFormat FileFormat);

    // Reads and checks the header and the field descriptors; leaves the file closed.
    virtual void Open();
    // Opens the stream, the memo file and the production index for reading or writing; always true. When a
    // companion file fails to open, the table is closed again and the error raised.
    virtual bool OpenFile(bool ReadOnly, bool SecondFlag);
    // Frees the stream, the memo object and the index object, and forgets whether the table may be written.
    // A write session survives: only a commit, a rollback or the destructor end it, so closing an idle table
    // inside a transaction keeps the changes undoable.
    void Close();
    bool IsOpen() const { return FStream != nullptr; }

    struct TFileMode {
        bool ReadOnly;
        dbf::TShareMode Share;
    };
    TFileMode GetFileMode(bool ReadOnly, bool SecondFlag) const;

    // Reads the fixed header and takes the records' end from it and the file's size: the header's count, or
    // fewer where the file ends with its end-of-file byte before the counted records do (a count mended in
    // memory only). Readers and writers both take that end.
    void ReadHeader();
    void WriteHeader();
    void WriteFieldDescriptor(int N);

    // Record navigation; record numbers count from 0, -1 is none.
    void SetRecNo(std::int32_t N) { RecNo = N; }
    std::int32_t GetRecNo() const { return RecNo; }
    void First() { RecNo = GetRecordCount() > 0 ? 0 : -1; }
    void Next()
    {
        if (!Eof()) ++RecNo;
    }
    bool Eof() const { return RecNo >= GetRecordCount(); }
    // The header's record count, at most INT32_MAX.
    std::int32_t GetRecordCount() const
    {
        const std::uint32_t count = HeaderRecordCount();
        return count > std::uint32_t(INT32_MAX) ? INT32_MAX : std::int32_t(count);
    }
    void SetRecordCount(std::int32_t N);
    // Reads record RecNo into RecordBuffer; false for no record (RecNo negative or at the records' end, or
    // the file cut before it since the header was read), RecordBuffer then blank unless RecNo is negative.
    // Raises for a record the file holds only in part.
    bool ReadRecord();
    // Writes RecordBuffer as record RecNo. Before, when given: the record's bytes in the file now, as read
    // in this write session (the journal's images take them rather than reading the file again).
    void WriteRecord(const unsigned char* Before = nullptr);
    // Reads record RecNo again from the file itself (never from the block read ahead) and compares it with
    // RecordBuffer: Same; Changed, the bytes the file holds now replacing RecordBuffer; Gone, the file no
    // longer holding the whole record (cut by another writer's rollback). A reader that took other values
    // of the record since reading it (its memos) learns this way whether the record pointed at them all along.
    enum class TRecordCheck { Same, Changed, Gone };
    TRecordCheck CheckRecord();
    // Holds a shared lock on record RecNo's bytes until ReleaseRecord or Close: writers of other processes
    // cannot write the record meanwhile (a rollback putting it back waits too), only cut it off by shortening
    // the file, which CheckRecord tells as Gone. Nothing where no other process may write (cmExclusive).
    void HoldRecord();
    void ReleaseRecord();
    // HoldRecord for Count records from record First (counted from 0), read into Bytes while held (Count
    // times the record length). Returns the number of whole records read: fewer where the file ends before
    // them. The lock, like HoldRecord's, goes with ReleaseRecord or Close.
    std::int32_t HoldRecords(std::int32_t First, std::int32_t Count, std::vector<unsigned char>& Bytes);
    // Reads Count records from record First into Bytes again, while HoldRecords holds them, from the file
    // itself; returns the number of whole records read.
    std::int32_t ReadHeldRecords(std::int32_t First, std::int32_t Count, std::vector<unsigned char>& Bytes);
    // Memo reads between BeginMemoReads and EndMemoReads take the memo file's size once and go through a
    // block of the memo file read ahead (TDBFStream::BeginReadWindow): for a reader that holds the records
    // whose memos it takes. EndMemoReads is false when the memo file was cut meanwhile: the memos read since
    // BeginMemoReads may hold the bytes the cut emptied (TDBFStream::EndReadWindow).
    void BeginMemoReads();
    bool EndMemoReads();
    // Makes Bytes (a record as read before, RecordLength bytes) record N's current bytes, without reading.
    void SetCurrentRecord(std::int32_t N, std::span<const unsigned char> Bytes);

    // Field descriptors.
    std::string_view GetDescriptor(int N) const;
    int GetFieldCount() const { return FieldCount; }
    int FindField(std::string_view Name) const;
    bool IsFieldIndexed(int N) const { return N >= 0 && N < int(FieldLayout.size()) && FieldLayout[N].Indexed; }
    // Where field N lies in the record and what is known of it; raises std::out_of_range for no field.
    const dbf::TDBFFieldLayout& GetFieldLayout(int N) const { return FieldLayout.at(std::size_t(N)); }
    virtual char GetFieldType(int N) const;
    virtual int GetFieldLength(int N) const;
    virtual int GetFieldDecimals(int N) const;
    virtual std::uint8_t GetFieldFlags(int N) const { return 0; }
    virtual std::string GetFieldName(int N) const;
    std::uint16_t GetFieldDataType(int N) const;
    virtual void GetFieldDesc(int N, int& Counter, TVirtualFieldDesc& Desc);
    virtual bool IsFieldNullable(int N) const { return FOptions.AllFieldsAsNullable; }
    virtual bool IsNullFlagsField(int N) const { return false; }
    virtual bool IsFieldTypeAllowed(char Letter) const;
    virtual bool IsNullableType(char Letter, std::uint8_t Flags) const { return FOptions.AllFieldsAsNullable; }
    virtual bool IsIndexableType(char Letter) const;
    virtual bool IsBlobType(char Letter) const { return FTraits->IsBlob(Letter); }
    // Whether a field of this letter keeps its value in the memo file (the record holds where), whatever
    // IsBlobType says.
    bool IsMemoStored(char Letter) const
    {
        return IsBlobType(Letter) || Letter == dbf::ftype::Memo || Letter == dbf::ftype::General ||
               Letter == dbf::ftype::Picture || Letter == dbf::ftype::Blob ||
               (Letter == dbf::ftype::Binary && Format != dfVisualFoxPro);
    }
    virtual std::string GetMemoExt() const { return std::string(FTraits->MemoExt); }
    virtual std::string GetIndexExt() const { return std::string(FTraits->IndexExt); }
    virtual int GetNullFlagBitCount() const { return 0; }
    // Bytes of a null-flags field holding Bits bits; the table's own size without an argument.
    virtual int GetNullFlagsSize(int Bits) const { return 0; }
    int GetNullFlagsSize() const { return GetNullFlagsSize(GetNullFlagBitCount()); }

    // Field values of the current record.
    virtual bool IsFieldNull(int N);
    virtual void GetFieldValue(int N, rtl::Variant& Value);
    virtual std::string GetFieldText(int N);
    // The text of a character field into a buffer the caller reuses (no allocation once it is large enough);
    // false where the field holds blanks only (Text is then empty).
    bool GetFieldTextTo(int N, std::string& Text);
    // Whether IsFieldNull answers for a character field that it holds blanks only, so that GetFieldTextTo's
    // answer is the field's null test too. A dialect that keeps the nulls of character fields elsewhere says no.
    virtual bool BlankCharacterFieldIsNull() const { return true; }
    virtual double GetFieldFloat(int N, bool Quiet);
    // Values without a variant for the letters every dialect reads as this class does (C, D, F, N, L), for a
    // field IsFieldNull has answered false for. Each answers false, reading nothing, where GetFieldValue
    // would not answer a plain value of the letter (another letter, a blank, invalid data, a year outside
    // 1000 to 9999); the caller then takes GetFieldValue. A dialect that reads one of these letters its own
    // way must answer false for it here.
    virtual bool TryGetFieldNumber(int N, double& Value);
    // Whether IsFieldNull and TryGetFieldNumber of a numeric or float field are this class's (its bytes alone
    // tell a null), so that ReadFieldNumber may answer both. A dialect that keeps those nulls elsewhere says no.
    virtual bool NumberNullInItsBytes() const { return true; }
    // This class's IsFieldNull and TryGetFieldNumber of numeric or float field N in one pass: -1 where the
    // field is null, 1 with Value where it holds a plain number, 0 where the caller takes GetFieldValue.
    int ReadFieldNumber(int N, double& Value);
    virtual bool TryGetFieldDate(int N, int& Year, int& Month, int& Day);
    virtual bool TryGetFieldLogical(int N, bool& Value);
    virtual void SetFieldValue(int N, const TVirtualValue& Value, bool Appending);
    virtual void PutStringValue(int N, bool IsCharField, bool IsBinary, bool StoreLength, const TVirtualValue& Value);
    virtual void PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t Size);
    virtual bool HasValue(const TVirtualValue& Value) const;
    bool IsDeleted() const { return !RecordBuffer.empty() && RecordBuffer[0] == '*'; }
    void ReadMemoValue(int N, std::int64_t BlockNo, std::int64_t Size, bool FromRecord, bool Binary,
                       rtl::Variant& Value);
    // IsFieldNull and then, where false, GetFieldValue of a memo-stored field (Value is then Null), reading
    // into the blob Value holds where nothing else shares it: its storage is reused, so a reader that keeps
    // its memo values allocates nothing a memo once grown. Returns whether the field is null.
    virtual bool GetMemoFieldValue(int N, rtl::Variant& Value);
    // Whether IsFieldNull and GetFieldValue of memo, binary, general, picture and blob fields are this
    // class's (a block number in the field's text), so that GetMemoFieldValue parses it once for both. A
    // dialect that reads those fields its own way says no.
    virtual bool MemoBlockInItsBytes() const { return true; }
    [[noreturn]] void RaiseInvalidFieldData(int N) const;
    TDateTime ParseDateTimeText(std::string_view Text) const;

    // Write sessions. Every change of the table file, its memo file and its index file is made in a write
    // session: the writer lock of the table is held (writers in other processes wait for it, readers do
    // not) and the old bytes of every range changed go to the table's journal file first, so that a
    // rollback, or the next writer after a killed one, puts the three files back byte for byte. A session
    // starts with BeginWrites or the first change: under the lock a dead writer's unfinished change is
    // undone (or its rewrite finished), files another writer replaced are opened again, the header, the
    // memo file's header and the index are read again (so that appends land behind every other writer's
    // and new pages and memo blocks never collide), and the first session of an open checks every tag. While
    // InTransaction is set the changes join one session until ClearTransactionData or
    // RollbackTransactionData, and each row write is taken back whole when it fails; otherwise each row
    // write (append, update, deletion mark, zap, reindex) runs in a session of its own, committed when it
    // succeeds and rolled back when it fails. Whole-table rewrites hold the lock while they run.
    //
    // Starts the session of a statement about to write (opening the table for writing): the lock is taken
    // before the statement reads a record, so that what it reads is what it changes.
    void BeginWrites();
    // The first phase of a commit: the session's changes reach the disk, and the session joins the commit of
    // the other tables of the transaction on this thread (which then commit together).
    void PrepareCommit();
    // Commit: the journal file goes and the lock is released. Nothing when no session is open.
    void ClearTransactionData();
    // Rollback: the files get their old bytes and sizes back and the header, descriptors, memo header and
    // index are read again. When the old bytes cannot be written back the error says so, the table is
    // closed and the journal file is kept: the next writer of the table undoes it.
    void RollbackTransactionData();
    // Takes back every change of the open session, which goes on holding the lock (a transaction's rollback
    // to a savepoint opened before the table joined it). On failure as RollbackTransactionData.
    void UndoSessionChanges();
    // A write session is open (it has taken the writer lock).
    bool InWriteSession() const { return FWriter.InWriteSession(); }
    // Set while a statement runs whose failure is always followed by the rollback of the whole statement (or
    // of the session it is): its row writes then keep no undo of their own, a failed one is taken back with
    // the rest. Cleared by the caller at the statement's end, and by the end of the session.
    void SetStatementUndoneWhole(bool Value) { FWriter.SetStatementUndoneWhole(Value); }
    // Savepoints of the open session (a statement inside a transaction): Level numbers nest, a higher one
    // inside a lower one. A rollback to a savepoint puts the files back as they were when it opened and reads
    // them again; the session goes on. Nothing outside a session. Releasing one ends a statement; the
    // session's kept writes stay kept until the commit (readers see the transaction's changes then).
    void Savepoint(int Level);
    void ReleaseSavepoint(int Level);
    void RollbackToSavepoint(int Level);
    // Raises, naming the journal or plan file, when a writer that stopped left the table with an unfinished
    // change; a reader never undoes it (the next statement that writes the table does).
    void CheckReadable() const;
    // What a scan does first: CheckReadable, then, outside a write session, opens the files again where a
    // rewrite of another process (a pack, a rebuilt index) put new ones in place, so that the scan reads
    // the table as it is; raises when the table was restructured meanwhile.
    void PrepareRead();

    // Table creation and row writes. A row write opens the file for writing when needed and leaves it
    // open; the record is written before the header counts it, so a failed append never leaves a header
    // that counts a record the file does not hold.
    //
    // Creates the table file (and its memo file when a field needs one) in Dir from the definition and
    // leaves it open for writing. Every column is checked before any file is created.
    virtual void CreateTable(const std::filesystem::path& Dir, const std::string& TableName,
                             const TTableMembers& Members);
    // Appends a record from one value per field in field order (missing trailing values count as null).
    void AppendRecord(TVirtualValues& Values);
    // Rewrites the current record from one value per field; a value that changed gets ChangeKind ckChanged
    // and its OldValue. A value marked ckUnassigned leaves its field's bytes and null and length bits as
    // they are.
    void UpdateRecord(TVirtualValues& Values);
    // Sets ("*") or clears (blank) the deletion mark of the current record; its index keys stay as they are.
    void SetDeleted(bool Deleted);
    // Appends every record of an in-memory record set from its first one, its fields taken by position.
    void AppendRecordsFrom(dac::TMemoryData& Source);
    // Deletes the memo file, the index file and the table file (which must exist).
    void DropTable();
    void DeleteMemoFile();
    void DeleteIndexFile();
    // Deletes a file; a missing file is ignored.
    static void DeleteTableFile(const std::filesystem::path& Name);
    // The name of a new companion file (or of a new table file without extension, FileName) with extension
    // Ext in the case of the table's name: upper case when the whole name, folder included, has no lower-case
    // letter, else lower case, as other programs on case-sensitive file systems look for them ("r4.mdx",
    // "R4.mdx" in "/data", "R4.MDX" in "/DATA").
    static std::filesystem::path NewFileName(std::filesystem::path FileName, const std::string& Ext);

    // Restructuring: one column added or dropped, every record rewritten. The new file is built whole in
    // memory and replaces the table file only when complete; the table ends open for writing with its new
    // field definitions. Members.Columns holds exactly the one column.
    void AddColumn(const TTableMembers& Members);
    void DropColumn(const TTableMembers& Members);
    // Redefines the existing column named like the one column of Members.
    void AlterColumn(const TTableMembers& Members);
    // Index tags of the production index: one per column of each constraint of Members, named after it.
    void CreateIndex(const TTableMembers& Members);
    void DropIndex(const TTableMembers& Members);

    // Column operations of creation and restructuring.
    char GetColumnTypeLetter(unsigned char* Descriptor, const TColumnInfo& Column);
    virtual void AdjustColumnType(unsigned char* Descriptor, const TColumnInfo& Column, char& Letter) {}
    // Fills a zeroed descriptor from a column and moves Offset on by the field's length.
    virtual void FillFieldDescriptor(unsigned char* Descriptor, const TColumnInfo& Column, int& Offset);
    virtual void MarkIndexedField(unsigned char* Descriptor, const TConstraintInfo& Constraint);
    virtual void SetHasMemo(bool Value);
    // Table maintenance. Pack removes the records marked deleted (PackDbf) and compacts the memo file
    // (PackMemo); both when neither is asked. The packed table is built in memory and replaces the file
    // only when complete; the compacted memo file is complete before any record refers to it. After a
    // record pack the table is open for writing; after a memo pack it is closed.
    virtual void Pack(bool PackMemo, bool PackDbf);
    // Removes every record; the memo file and the index keep their layout. The table stays open.
    virtual void Zap();
    // Rebuilds the production index from every record, deleted ones too (their writers keep their keys);
    // nothing without one.
    virtual void Reindex();

    // Production index maintenance: whether row writes keep an index up to date, and the keys of the
    // current record, one per tag (empty for a tag that takes none).
    bool MaintainsIndex() const { return IndexFile && (IndexKind == 1 || IndexKind == 2); }
    void RecordKeys(std::vector<std::vector<unsigned char>>& Keys);
    // The key of one tag for the current record (empty for a tag whose expression could not be read).
    void TagKey(int Tag, std::vector<unsigned char>& Key);

    // The value kind of a variant as a TVirtualValue carries it.
    static std::uint8_t VariantValueKind(const rtl::Variant& Value);
    static bool ValuesDiffer(const TVirtualValue& Old, const TVirtualValue& New);

    // Companion file factory: opens the table's existing memo file (the name from GetMemoExt, found
    // ignoring case) with the dialect's memo class and reads its header.
    virtual std::unique_ptr<TDBFMemoFile> CreateMemoFile();
    // The dialect's memo class on FileName: opened, or created empty with CreateNew.
    virtual std::unique_ptr<TDBFMemoFile> NewMemoFile(const std::filesystem::path& FileName, bool CreateNew);
    // Opens the production index when the header flags one and an index file stands beside the table (the
    // dialect's own kind first, then .MDX, then .CDX, names found ignoring case), whatever the dialect. A
    // flagged index that is missing fails the open for a dBase IV or later table unless IgnoreIndexErrors is
    // set; otherwise, and for other dialects, the table opens for reading only. One that cannot be read fails
    // the open unless IgnoreIndexErrors is set; the table then opens for reading only. An index file that stays
    // closed (a second one, or one the header does not flag) keeps the table from being written.
    virtual void OpenProductionIndex();
    // The index class of FileName's extension (.MDX: TMDXFile, .CDX: TCDXFile): opened (CreateNew false;
    // the caller calls Open next), or created with Tags. Null for any other extension.
    virtual std::unique_ptr<TDBFIndexFile> CreateIndexFile(const std::filesystem::path& FileName, bool CreateNew,
                                                           const TIndexFieldArray& Tags);
    // The index class of Kind (1: MDX, 2: CDX) on FileName, whatever its extension (work files).
    std::unique_ptr<TDBFIndexFile> CreateIndexFileOfKind(std::uint8_t Kind, const std::filesystem::path& FileName,
                                                         bool CreateNew, const TIndexFieldArray& Tags);
    // Opens File through CreateIndexFile, reads its tags, marks every field whose name is a tag's whole key
    // expression as indexed, sets IndexKind by its extension and notes the tags no write can keep.
    void OpenIndexFile(const std::filesystem::path& File);
    // The production index file: the one open, else the first OpenProductionIndex would open, else the
    // dialect's name for it.
    std::filesystem::path IndexFileName() const;
    // 1 for an .MDX file, 2 for a .CDX file (any letter case), else 0.
    static std::uint8_t IndexKindOfFile(const std::filesystem::path& Name);

    // Whether the table may be written: one decision taken when OpenFile opens the companion files and kept
    // until Close. Empty while it may; otherwise the reason, naming the file (and the tag): an index file
    // present but not open, a flagged production index missing, a tag with a FOR condition, a tag whose key
    // expression could not be read, names a field the table lacks or cannot be evaluated, a tag in an order
    // the engine does not keep (the last two found by the first write).
    const std::string& GetWriteRefusal() const { return FWriteRefusal; }
    // Every write entry point calls this first: opens the table for writing and raises the refusal before any
    // byte changes. The first write session of an open then builds each tag's key of an empty record and walks
    // every tag once, under the writer lock (VerifyIndexForWrite); a failure there refuses this write and every
    // later one.
    void OpenForWrite();
    // The key of tag Tag for the current record with field FieldNo taking Value, GetKeyLength(Tag) bytes; sets
    // the tag's key type from the result when it is not yet known. The key rules are those of the index file
    // open, whatever the table's dialect (dbf::TDBFKeyBuilder builds them): MDX keys for an .MDX (IndexKind 1),
    // CDX keys for a .CDX (IndexKind 2); an empty key without an index.
    virtual void MakeIndexKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag);
    // Field values of a key expression: field Number answers Value, every other field its value in the
    // current record; a name that is no field, or any name while Number is negative, answers Null. FieldNo is
    // the field's number when the expression was resolved for this table (-1: looked up by FieldName).
    void GetKeyFieldValue(rtl::Variant& Result, const TVirtualValue& Value, std::int32_t Number, std::int32_t FieldNo,
                          const std::string& FieldName);
    // Field N of the current record as a key expression sees it: a character field gives its whole stored
    // text, trailing blanks included; an empty number 0, an empty logical false, an empty date Null (day 0
    // for a tag whose writer keys it so: LearnKeyForms); a NULL (null flags) Null; any other field its
    // value.
    virtual void GetStoredKeyValue(int N, rtl::Variant& Result);
    // The path of the table's memo file.
    std::filesystem::path MemoFileName() const { return CompanionFile(GetMemoExt()); }

    // Header fields.
    std::uint32_t HeaderRecordCount() const { return ReadLE32(&Header[dbf::header::RecordCount]); }
    int HeaderLength() const { return ReadLE16(&Header[dbf::header::HeaderLength]); }
    int RecordLength() const { return ReadLE16(&Header[dbf::header::RecordLength]); }

    // --- State ------------------------------------------------------------------------------------------
    TDBFFormat GetFormat() const { return Format; }
    // What sets the table's dialect apart as data: its letters, extensions, production index and marks.
    const dbf::TDBFDialectTraits& Traits() const { return *FTraits; }
    // The layout found in the file (dfdBaseVII: 68-byte header, 48-byte descriptors).
    TDBFFormat GetFileFormat() const { return FileFormat; }
    const std::filesystem::path& GetFileName() const { return FileName; }
    // The fixed header as read or last written.
    const std::array<unsigned char, dbf::header::SizeVII>& GetHeader() const { return Header; }
    // The language driver id a multiple index of the table names (its character keys are in that driver's
    // order): the header's id, or the id of a dBase VII table's driver name.
    std::uint8_t IndexLanguageDriver() const;
    // The byte position just behind the descriptors and their terminator, as Open found it.
    std::int64_t GetDataStart() const { return DataStart; }
    // The hidden null-flags field (letter "0"); -1 when the table has none.
    std::int32_t GetNullFlagsField() const { return NullFlagsField; }
    // The current record's bytes; they change when another record is read.
    std::span<unsigned char> GetRecordBuffer() { return RecordBuffer; }
    std::span<const unsigned char> GetRecordBuffer() const { return RecordBuffer; }
    // The table's code page; null means texts are stored as UTF-8.
    const rtl::TEncoding* GetEncoding() const { return Encoding.get(); }
    // The calculator that evaluates index key expressions over this table.
    TDBFExpressionCalculator& GetCalculator() { return *Calculator; }
    // The memo and production index files while the table is open; null when there is none.
    TDBFMemoFile* GetMemoFile() const { return MemoFile.get(); }
    TDBFIndexFile* GetIndexFile() const { return IndexFile.get(); }
    // 0 no production index open, 1 an MDX index, 2 a CDX index.
    std::uint8_t GetIndexKind() const { return IndexKind; }
    // Puts Index in place of the production index, as an index of Kind; returns the one it replaces.
    std::unique_ptr<TDBFIndexFile> SetIndexFile(std::unique_ptr<TDBFIndexFile> Index, std::uint8_t Kind);
    // Marks field N as the whole key of a production-index tag, or not (the key flag of its description).
    void SetFieldIndexed(int N, bool Indexed);
    // The arguments of the last OpenFile, and the file mode they give: the memo and index files are
    // opened in the table's mode.
    bool IsOpenReadOnly() const { return OpenReadOnly; }
    TFileMode GetOpenFileMode() const { return GetFileMode(OpenReadOnly, OpenSecondFlag); }
    // While InTransaction is set row writes join one write session; the engine sets it and ends the session
    // (ClearTransactionData or RollbackTransactionData) before clearing it.
    bool GetInTransaction() const { return InTransaction; }
    void SetInTransaction(bool Value) { InTransaction = Value; }

protected:
    // The code page texts are stored in; ReadHeader and CreateTable choose it.
    void SetEncoding(std::shared_ptr<const rtl::TEncoding> Value) { Encoding = std::move(Value); }

    // The bytes of field N in the current record.
    std::string_view FieldBytes(int N) const
    {
        const dbf::TDBFFieldLayout& field = FieldLayout[N];
        return {reinterpret_cast<const char*>(RecordBuffer.data()) + field.Offset, std::size_t(field.Length)};
    }
    unsigned char* FieldData(int N) { return RecordBuffer.data() + FieldLayout[N].Offset; }
    // Raises unless field N lies inside the record buffer (a closed table or a fault in this module).
    void CheckField(int N) const
    {
        if (std::size_t(N) >= FieldLayout.size() ||
            std::size_t(FieldLayout[std::size_t(N)].Offset) + std::size_t(FieldLayout[std::size_t(N)].Length) >
                RecordBuffer.size()) [[unlikely]]
            RaiseFieldOutsideRecord();
    }
    [[noreturn]] void RaiseFieldOutsideRecord() const;
    // IsFieldNull of numeric or float field N from its bytes: none, or a blank at both ends (at the front once
    // the field's numbers were seen left-aligned, which this learns).
    bool NumberBytesNull(int N, std::string_view Bytes);
    void SeekCheck();
    // The path of a companion file: the table's name with another extension, found ignoring case (named as
    // NewFileName names it when there is none).
    std::filesystem::path CompanionFile(const std::string& Ext) const;


    bool ParseLogical(int N, unsigned char Byte, bool& Result);
    bool ReadDate(int N, TDateTime& Result);
    // The year, month and day of a date field as ReadDate reads them; false when it holds no valid date.
    bool ReadDateParts(int N, int& Year, int& Month, int& Day, TDateTime& Result);
    // Value's text in numeric field N, the whole field written; raises when no text of it fits.
    void PutNumber(int N, double Value);
    // A date field from a date-time, a number or a text (eight digits, dashes aside, or a date the format
    // settings read); raises for a text that is no date.
    void PutDate(int N, const TVirtualValue& Value);
    // Bytes into character field N: cut to the field (on a character boundary unless Whole), blanks after.
    void PutFieldText(int N, std::string_view Bytes, bool Whole, bool StoreLength);
    // PutStringValue's roads apart from a text copied as it is: a character field given a text the code page
    // changes, a blob, bytes or no value; a memo field.
    void PutConvertedValue(int N, bool IsBinary, bool StoreLength, const TVirtualValue& Value);
    void PutMemoValue(int N, bool IsBinary, const TVirtualValue& Value);

    // What the dialect classes set and change: the dialect's traits (each constructor sets its own; they give
    // the Format and whether records start with the deletion byte), the fixed header, the descriptors, the
    // field layouts.
    void SetTraits(const dbf::TDBFDialectTraits& Value)
    {
        FTraits = &Value;
        Format = Value.Format;
        SkipFlagByte = Value.SkipFlagByte;
    }
    int GetHeaderSize() const { return HeaderSize; }
    int GetDescriptorSize() const { return DescriptorSize; }
    std::array<unsigned char, dbf::header::SizeVII>& HeaderBytes() { return Header; }
    // The stored bytes of descriptor N, DescriptorSize of them.
    unsigned char* DescriptorBytes(int N) { return &Descriptors[std::size_t(N) * std::size_t(DescriptorSize)]; }
    dbf::TDBFFieldLayout& FieldLayoutOf(int N) { return FieldLayout[std::size_t(N)]; }
    const dbf::TDBFFieldLayout& FieldLayoutOf(int N) const { return FieldLayout[std::size_t(N)]; }
    std::vector<dbf::TDBFFieldLayout>& FieldLayouts() { return FieldLayout; }
    // The table file's stream; null while the table is closed.
    dbf::TDBFStream* GetStream() const { return FStream.get(); }
    // Opens the existing table file in Mode for Open and OpenFile (a seam where tests put streams that fail).
    virtual std::unique_ptr<dbf::TDBFStream> CreateStream(const TFileMode& Mode);
    // CreateStream with the range locks the connect mode calls for.
    std::unique_ptr<dbf::TDBFStream> OpenStream(const TFileMode& Mode);
    // A text buffer the field readers reuse, and the bytes the last PutStringValue wrote into a field.
    std::string& TextBuffer() { return FTextBuffer; }
    std::size_t GetStoredLength() const { return FStoredLength; }

private:
    // Whole-table rewrites work on the table's state directly.
    friend class dbf::TDBFRestructurer;
    // The key builder reads the fields and the open index.
    friend class dbf::TDBFKeyBuilder;
    // The record writer opens sessions and writes the records, reading the fields and the open index.
    friend class dbf::TDBFRecordWriter;
    using TWriteScope = dbf::TDBFRecordWriter::TWriteScope;
    using TRewriteScope = dbf::TDBFRecordWriter::TRewriteScope;

    // Takes the letter, length, decimal count and flags of field N from its descriptor into its layout.
    void FillFieldLayout(int N);
    // The records' end, by ReadHeader: mends an overstated count that an end-of-file byte explains, and notes
    // as damage a count past the records the file holds otherwise, or past INT32_MAX.
    void TakeRecordsEnd();
    // Refuses, naming the file, a table whose records end nowhere a writer could append or rewrite them from:
    // what the last ReadHeader noted. Every writer that appends or rewrites every record calls it first.
    void CheckRecordsEnd() const;
    // Once per open, under the writer lock, before the first write changes anything: every tag's key can be
    // built, and every tag is in the order the engine keeps. A failure refuses every write until Close.
    void VerifyIndexForWrite();
    // The table file itself: the end of a link to it within the folder.
    std::filesystem::path RealFileName() const;
    // The index files beside the table, the dialect's own kind first.
    std::vector<std::filesystem::path> IndexFilesPresent() const;
    // Notes the tags of the open index that no write can keep.
    void CheckIndexTags();
    // Whether tag Tag holds an entry of Key for record RecNo (counted from 1).
    bool TagHolds(int Tag, const std::vector<unsigned char>& Key, std::int32_t RecNo);
    // Keeps the first reason the table may not be written.
    void RefuseWrites(std::string Reason);
    // Puts the current record (number and bytes) back when it goes, for work that reads or builds others.
    class TKeepCurrentRecord {
    public:
        explicit TKeepCurrentRecord(TDBFDBase& Table) : FTable(Table), FBytes(Table.RecordBuffer), FRecNo(Table.RecNo)
        {
        }
        ~TKeepCurrentRecord()
        {
            FTable.RecordBuffer = std::move(FBytes);
            FTable.RecNo = FRecNo;
        }
        TKeepCurrentRecord(const TKeepCurrentRecord&) = delete;
        TKeepCurrentRecord& operator=(const TKeepCurrentRecord&) = delete;

    private:
        TDBFDBase& FTable;
        std::vector<unsigned char> FBytes;
        std::int32_t FRecNo;
    };
    // Records are read through a block of the file read ahead, unless other programs may write the table
    // meanwhile (cmUnsafe); every write and every new stream drops the block.
    void DropReadAhead() { FScan.DropReadAhead(); }

    // Sessions and row writes. Declared first so that its session outlives the streams whose observers it owns.
    dbf::TDBFRecordWriter FWriter{*this};
    dbf::TDBFScanState FScan; // the current record and what reading it keeps between calls

    // State, named as the design names it.
    const dbf::TDBFDialectTraits* FTraits = &dbf::dialect::dBaseIII; // the dialect's; set by its constructor
    TDBFFormat Format = dfdBaseIII;                                  // FTraits->Format
    std::filesystem::path FileName;
    std::unique_ptr<TDBFMemoFile> MemoFile;
    std::unique_ptr<TDBFIndexFile> IndexFile;
    std::unique_ptr<TDBFExpressionCalculator> Calculator;
    std::vector<unsigned char> Descriptors;
    int FieldCount = 0;
    int DescriptorSize = dbf::descriptor::Size;
    std::vector<dbf::TDBFFieldLayout> FieldLayout; // one per descriptor read, filled by Open and CreateTable
    TDBFFormat FileFormat = dfAuto;
    std::array<unsigned char, dbf::header::SizeVII> Header{};
    int HeaderSize = dbf::header::Size;
    std::int32_t& RecNo = FScan.RecNo;                       // the scan state's, by the design's names
    std::vector<unsigned char>& RecordBuffer = FScan.Record; // RecordLength bytes once open
    bool HasMemo = false;
    TDBFFormatSettings FormatSettings;
    std::uint8_t IndexKind = 0;
    std::int32_t NullFlagsField = -1;
    bool SkipFlagByte = true; // FTraits->SkipFlagByte
    bool InTransaction = false;
    // The table's code page; null means texts are stored as UTF-8.
    std::shared_ptr<const rtl::TEncoding> Encoding;
    bool OpenReadOnly = false;
    bool OpenSecondFlag = false;
    std::int64_t DataStart = 0;
    dbf::TDBFOptions FOptions;        // the connection's options, copied in by the engine
    std::string FWriteRefusal;        // why the table may not be written; empty while it may (until Close)
    std::string FEndDamage;           // why the records have no end to write at (TakeRecordsEnd); empty when they have
    std::int64_t FStoredCount = -1;   // the record count in the file's header as last read or written; -1: unknown
    bool FIndexVerified = false;      // the first write of this open checked every tag
    dbf::TDBFKeyBuilder FKeys{*this}; // builds the index keys; what it learnt of the tags lasts until Close
    int FKeyTag = -1;                 // the tag whose key TagKey is building; -1 otherwise

    std::unique_ptr<dbf::TDBFStream> FStream;
    std::string FTextBuffer;                       // reused by the field readers
    std::shared_ptr<TBlob> FMemoBlob;              // the blob GetMemoFieldValue has ReadMemoValue reuse
    std::size_t FStoredLength = 0;                 // bytes the last PutStringValue wrote into a record field
    std::unique_ptr<dbf::TRecordLock> FRecordLock; // HoldRecord's lock; until Close
};

// Raises the error of a closed table or a programming fault in this module.
#define DBF_ASSERT(cond) RTL_ASSERT("DBFDBase", cond)
