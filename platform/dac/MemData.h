// In-memory record data of the data-access library: the rows a record set has fetched, kept compactly in
// blocks of records.
//
// A record is one fixed-size byte run: a null flag per field, then one cell per field at a fixed offset.
// Fixed-size values (integers, floats, dates, BCD, time stamps) live in their cell; texts and byte strings
// whose capacity is small live in their cell too (a 16-bit length and the bytes); longer texts, memos and
// blobs live in the block's string heap, their cell holding a pointer and a length. So filling a row
// allocates nothing per cell: a block allocates its records once and its heap a chunk at a time.
//
// Texts are UTF-8. A text longer than its field is cut to the field length at a character boundary
// (lengths count bytes for ANSI types, UTF-16 units for wide types).
#pragma once

#include "platform/dac/DataTypes.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SqlTimSt.h"
#include "platform/rtl/Variant.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dac {

// Numbered options of a record set's in-memory data.
constexpr int prLongStrings = 14;        // texts up to 8000 bytes stay strings (else above 254 they become memos)
constexpr int prFlatBuffers = 15;        // values are kept inline in the record
constexpr int prDefaultValues = 38;      // column information asks for default values
constexpr int prExtendedFieldsInfo = 39; // column information for every table of the statement
constexpr int prFetchRows = 1;           // rows per fetch block

// Storage form of a field in a record.
enum class TCellKind : std::uint8_t {
    None,            // no value (unsupported data type): always null
    Int16,           // TINYINT, SMALLINT, BYTE, WORD, BOOLEAN
    Int32,           // INTEGER, LONGWORD
    Int64,           // BIGINT, UBIGINT, BCD (four implied decimals)
    Single,          // REAL
    Double,          // FLOAT, EXTENDED, MONEY, DATE, TIME, DATETIME (as TDateTime)
    FmtBcd,          // TBcd
    TimeStamp,       // TSQLTimeStamp
    TimeStampOffset, // TSQLTimeStampOffset
    InlineBytes,     // 16-bit length + bytes (texts and byte strings of small capacity)
    HeapBytes,       // pointer + 32-bit length into the block's string heap
};

// Where and how one field is stored.
struct TFieldLayout {
    TFieldType DataType = dtUnknown;
    TCellKind Kind = TCellKind::None;
    std::uint32_t Offset = 0;   // of the cell in the record
    std::uint32_t Capacity = 0; // InlineBytes: bytes the cell holds
    std::int32_t Length = 0;    // the field's length: bytes, or UTF-16 units for wide texts; 0 = unlimited
    std::uint32_t TextFit = 0;  // the longest text or byte string stored as it stands, without a cut
};

// Cuts UTF-8 text to at most maxBytes bytes without splitting a character.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);
// Cuts UTF-8 text to at most maxUnits UTF-16 units without splitting a character.
std::string_view CutUtf8ToUtf16Units(std::string_view text, std::size_t maxUnits);

namespace memdata_detail {
template <typename T>
T Load(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void Store(std::uint8_t* p, const T& v)
{
    std::memcpy(p, &v, sizeof v);
}
// The cell of a value kept in the string heap.
struct THeapCell {
    const char* Data;
    std::uint32_t Size;
};
} // namespace memdata_detail

// The fields and the record blocks.
class TData {
public:
    // Inline cells hold at most this many bytes; longer capacities go to the string heap.
    static constexpr std::uint32_t kMaxInlineBytes = 64;

    TData();
    TData(const TData&) = delete;
    TData& operator=(const TData&) = delete;
    ~TData();

    // Defines the record layout; drops every record. length: the field length (texts and byte strings).
    void ClearFields();
    int AddField(TFieldType dataType, std::int32_t length);
    int FieldCount() const { return static_cast<int>(FFields.size()); }
    const TFieldLayout& Field(int index) const { return FFields[static_cast<std::size_t>(index)]; }
    std::uint32_t RecordSize() const { return FRecordSize; }

    // Rows per block (the fetch block size); applies to blocks made afterwards.
    void SetBlockRows(int rows) { FBlockRows = rows > 0 ? rows : 1; }
    int BlockRows() const { return FBlockRows; }

    // Appends a record with every field null and returns it; the pointer stays valid until the records
    // are cleared or its block is recycled.
    std::uint8_t* AppendRecord();
    std::int64_t RecordCount() const { return FRecordCount; }
    // Drops every record (the layout stays).
    void ClearRecords();
    // Drops the records of every block but the last one and empties that one for reuse: a forward-only
    // reader keeps one block in memory.
    void RecycleBlocks();
    // The first row number (0-based) still held, and the record of a row number held.
    std::int64_t FirstHeldRecord() const { return FFirstHeld; }
    std::uint8_t* Record(std::int64_t recNo) const;
    // The same, and the end of the records its block has room for (the records up to there that exist
    // follow it in memory).
    std::uint8_t* Record(std::int64_t recNo, const std::uint8_t*& blockEnd) const;
    // Changes whenever held records may move or go (records cleared, blocks recycled, layout changed).
    std::uint32_t Generation() const { return FGeneration; }

    // Cell writes.
    void SetNull(std::uint8_t* rec, int field, bool isNull) const { rec[field] = isNull ? 1 : 0; }
    void PutInt(std::uint8_t* rec, int field, std::int64_t value) const;
    void PutFloat(std::uint8_t* rec, int field, double value) const;
    void PutBcd(std::uint8_t* rec, int field, const TBcd& value) const;
    void PutTimeStamp(std::uint8_t* rec, int field, const TSQLTimeStamp& value) const;
    void PutTimeStampOffset(std::uint8_t* rec, int field, const TSQLTimeStampOffset& value) const;
    // Texts (cut to the field length at a character boundary) and bytes (cut to the field length); the
    // heap used is that of the record's block, so rec must be the record last appended.
    void PutText(std::uint8_t* rec, int field, std::string_view text)
    {
        if (!PutWhole(rec, field, text)) PutTextCut(rec, field, text);
    }
    void PutBytes(std::uint8_t* rec, int field, std::string_view bytes)
    {
        if (!PutWhole(rec, field, bytes)) PutBytesCut(rec, field, bytes);
    }

    // Cell reads.
    bool IsNull(const std::uint8_t* rec, int field) const { return rec[field] != 0; }
    std::int64_t GetInt(const std::uint8_t* rec, int field) const;
    double GetFloat(const std::uint8_t* rec, int field) const;
    TBcd GetBcd(const std::uint8_t* rec, int field) const;
    TSQLTimeStamp GetTimeStamp(const std::uint8_t* rec, int field) const;
    TSQLTimeStampOffset GetTimeStampOffset(const std::uint8_t* rec, int field) const;
    // Texts and bytes as stored; valid while the record is.
    std::string_view GetBytes(const std::uint8_t* rec, int field) const;
    // The value as a variant of the field's data type (Null for a null field).
    rtl::Variant GetVariant(const std::uint8_t* rec, int field) const;

private:
    struct TBlock;

    // Stores a text or byte string that needs no cut; False when it needs one (or the field keeps none).
    bool PutWhole(std::uint8_t* rec, int field, std::string_view bytes);
    void PutTextCut(std::uint8_t* rec, int field, std::string_view text);
    void PutBytesCut(std::uint8_t* rec, int field, std::string_view bytes);
    // n bytes of the last block's string heap.
    char* HeapAlloc(std::size_t n)
    {
        if (std::size_t(FHeapEnd - FHeapNext) >= n) {
            char* p = FHeapNext;
            FHeapNext += n;
            return p;
        }
        return HeapAllocSlow(n);
    }
    char* HeapAllocSlow(std::size_t n);
    // Forgets the heap cursor (the last block changes); nothing of the block it pointed into is lost.
    void DropHeapCursor();

    std::vector<TFieldLayout> FFields;
    std::vector<std::uint8_t> FEmptyRecord; // every field null, every cell zero
    std::uint32_t FRecordSize = 0;
    int FBlockRows = 25;
    std::vector<std::unique_ptr<TBlock>> FBlocks;
    std::int64_t FRecordCount = 0; // rows appended since the last ClearRecords
    std::int64_t FFirstHeld = 0;   // row number of the first record of FBlocks[0]
    std::uint32_t FGeneration = 0;
    // The free part of the last block's current heap chunk, taken a piece at a time without a call (both
    // null when there is none); the block's own count of used bytes is brought up to date when it allocates.
    char* FHeapNext = nullptr;
    char* FHeapEnd = nullptr;
};

// How a typed read of a cell went: a value, NULL, or a field type that the read does not take directly
// (the caller converts the cell's variant then).
enum class TCellRead : std::uint8_t { Value, Null, Other };

// A cursor over the records of a TData that fetches blocks on demand.
class TMemoryData {
public:
    // Appends the next rows (at most one block) to the data; False when the source has no more rows.
    using TFetchProc = std::function<bool(TData& data)>;

    TMemoryData();
    ~TMemoryData();
    TMemoryData(const TMemoryData&) = delete;
    TMemoryData& operator=(const TMemoryData&) = delete;
    TData& Data() { return FData; }
    const TData& Data() const { return FData; }

    // Positions before the first row; fetch is called whenever the cursor needs rows not fetched yet.
    void Open(TFetchProc fetch);
    void Close();
    bool Active() const { return FActive; }
    // Forward-only reading keeps only the current block in memory.
    void SetUniDirectional(bool value) { FUniDirectional = value; }
    bool UniDirectional() const { return FUniDirectional; }

    // Moves to the next row; False past the last one.
    bool Next()
    {
        // The next record of the current block, when it exists and the records stayed where they were.
        if (FCurrent && FCurrent + FData.RecordSize() < FBlockEnd && FRecNo + 1 < FData.RecordCount() &&
            FGeneration == FData.Generation()) {
            FCurrent += FData.RecordSize();
            ++FRecNo;
            return true;
        }
        return NextRecord();
    }
    // Moves to the first row (re-reading a forward-only cursor is not possible: raises).
    bool First();
    // Moves before the first row (raises as First does).
    void BeforeFirst();
    // Fetches every row not fetched yet.
    void FetchAll();
    bool Eof() const { return FEof; }
    bool Bof() const { return FRecNo < 0; }
    std::int64_t RecNo() const { return FRecNo; } // 0-based; -1 before the first row
    bool AllFetched() const { return !FFetch; }

    // The current record, or nullptr before the first and after the last row.
    const std::uint8_t* Current() const { return FCurrent; }
    bool IsNull(int field) const { return !FCurrent || FData.IsNull(FCurrent, field); }
    rtl::Variant GetVariant(int field) const
    {
        return FCurrent ? FData.GetVariant(FCurrent, field) : rtl::Variant::Null();
    }
    // Typed reads of a field of the current record, straight from its cell, for the data types whose variant
    // converts to the same value without rounding or parsing: integers of up to 32 bits (ReadInteger),
    // doubles (ReadFloat), dates and times (ReadDateTime), texts as stored (ReadText, valid until the cursor
    // moves). No current record reads as NULL.
    TCellRead ReadInteger(int field, std::int32_t& value) const;
    TCellRead ReadFloat(int field, double& value) const;
    TCellRead ReadDateTime(int field, double& value) const;
    TCellRead ReadText(int field, std::string_view& value) const;

private:
    bool FetchMore();
    bool NextRecord();

    TData FData;
    TFetchProc FFetch;
    const std::uint8_t* FCurrent = nullptr;
    const std::uint8_t* FBlockEnd = nullptr; // of the current record's block
    std::uint32_t FGeneration = 0;           // of the data when the current record was found
    std::int64_t FRecNo = -1;
    bool FEof = false;
    bool FActive = false;
    bool FUniDirectional = false;
};

inline void TData::PutInt(std::uint8_t* rec, int field, std::int64_t value) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    using memdata_detail::Store;
    std::uint8_t* p = rec + f.Offset;
    switch (f.Kind) {
    case TCellKind::Int16: Store(p, std::int16_t(value)); break;
    case TCellKind::Int32: Store(p, std::int32_t(value)); break;
    case TCellKind::Int64: Store(p, value); break;
    case TCellKind::Single: Store(p, float(value)); break;
    case TCellKind::Double: Store(p, double(value)); break;
    default: return;
    }
    rec[field] = 0;
}

inline void TData::PutFloat(std::uint8_t* rec, int field, double value) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    using memdata_detail::Store;
    std::uint8_t* p = rec + f.Offset;
    switch (f.Kind) {
    case TCellKind::Single: Store(p, float(value)); break;
    case TCellKind::Double: Store(p, value); break;
    case TCellKind::Int16: Store(p, std::int16_t(value)); break;
    case TCellKind::Int32: Store(p, std::int32_t(value)); break;
    case TCellKind::Int64: Store(p, std::int64_t(value)); break;
    default: return;
    }
    rec[field] = 0;
}

inline bool TData::PutWhole(std::uint8_t* rec, int field, std::string_view bytes)
{
    using memdata_detail::Store;
    const TFieldLayout& f = FFields[std::size_t(field)];
    if (bytes.size() > f.TextFit) return false;
    std::uint8_t* p = rec + f.Offset;
    if (f.Kind == TCellKind::InlineBytes) {
        Store(p, std::uint16_t(bytes.size()));
        std::memcpy(p + 2, bytes.data(), bytes.size());
    } else if (f.Kind == TCellKind::HeapBytes) {
        memdata_detail::THeapCell cell{nullptr, std::uint32_t(bytes.size())};
        if (!bytes.empty()) {
            char* d = HeapAlloc(bytes.size());
            std::memcpy(d, bytes.data(), bytes.size());
            cell.Data = d;
        }
        Store(p, cell);
    } else
        return false;
    rec[field] = 0;
    return true;
}

inline std::string_view TData::GetBytes(const std::uint8_t* rec, int field) const
{
    using memdata_detail::Load;
    const TFieldLayout& f = FFields[std::size_t(field)];
    const std::uint8_t* p = rec + f.Offset;
    if (f.Kind == TCellKind::InlineBytes) return {reinterpret_cast<const char*>(p + 2), Load<std::uint16_t>(p)};
    if (f.Kind == TCellKind::HeapBytes) {
        const auto cell = Load<memdata_detail::THeapCell>(p);
        return cell.Size ? std::string_view(cell.Data, cell.Size) : std::string_view{};
    }
    return {};
}

inline TCellRead TMemoryData::ReadInteger(int field, std::int32_t& value) const
{
    using memdata_detail::Load;
    if (!FCurrent || FCurrent[field]) return TCellRead::Null;
    const TFieldLayout& f = FData.Field(field);
    const std::uint8_t* p = FCurrent + f.Offset;
    switch (f.DataType) {
    case dtInt8: value = std::int8_t(Load<std::int16_t>(p)); break;
    case dtInt16: value = Load<std::int16_t>(p); break;
    case dtUInt8: value = std::uint8_t(Load<std::uint16_t>(p)); break;
    case dtUInt16: value = Load<std::uint16_t>(p); break;
    case dtInt32: value = Load<std::int32_t>(p); break;
    default: return TCellRead::Other;
    }
    return TCellRead::Value;
}

inline TCellRead TMemoryData::ReadFloat(int field, double& value) const
{
    if (!FCurrent || FCurrent[field]) return TCellRead::Null;
    const TFieldLayout& f = FData.Field(field);
    if (f.DataType != dtFloat && f.DataType != dtExtended) return TCellRead::Other;
    value = memdata_detail::Load<double>(FCurrent + f.Offset);
    return TCellRead::Value;
}

inline TCellRead TMemoryData::ReadDateTime(int field, double& value) const
{
    if (!FCurrent || FCurrent[field]) return TCellRead::Null;
    const TFieldLayout& f = FData.Field(field);
    if (f.DataType != dtDate && f.DataType != dtTime && f.DataType != dtDateTime) return TCellRead::Other;
    value = memdata_detail::Load<double>(FCurrent + f.Offset);
    return TCellRead::Value;
}

inline TCellRead TMemoryData::ReadText(int field, std::string_view& value) const
{
    if (!FCurrent || FCurrent[field]) return TCellRead::Null;
    switch (FData.Field(field).DataType) {
    case dtString:
    case dtExtString:
    case dtFixedChar:
    case dtGuid:
    case dtMemo:
    case dtWideString:
    case dtExtWideString:
    case dtFixedWideChar:
    case dtWideMemo: value = FData.GetBytes(FCurrent, field); return TCellRead::Value;
    default: return TCellRead::Other;
    }
}

} // namespace dac
