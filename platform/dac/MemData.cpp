/*
 * Keeps rows in memory as fixed-size records and moves a cursor over them, fetching more rows on
 * demand. TData turns a field list into a layout of one null-flag byte per field followed by
 * aligned cells. Short texts sit inline behind a 2-byte length; the others point into a string
 * heap owned by a block. Blocks never move, so record pointers and heap cells stay valid until
 * blocks are cleared or recycled, and each time that happens a generation counter goes up.
 * TMemoryData walks records in order and calls a fetch procedure that appends rows; in
 * forward-only mode it recycles blocks before each fetch.
 */
#include "platform/dac/MemData.h"

#include "platform/dac/DAError.h"
#include "platform/rtl/Blob.h"

#include <algorithm>
#include <cstring>

namespace dac {

namespace {

// Small heap chunks are 16 KiB; a piece over a quarter of that (4096 bytes) gets a chunk of its
// own.
constexpr std::size_t kHeapChunk = 16 * 1024;

using memdata_detail::Load;
using memdata_detail::Store;
using HeapCell = memdata_detail::THeapCell;

std::uint32_t CellSize(TCellKind kind, std::uint32_t capacity)
{
    switch (kind) {
    case TCellKind::None: return 0;
    case TCellKind::Int16: return 2;
    case TCellKind::Int32:
    case TCellKind::Single: return 4;
    case TCellKind::Int64:
    case TCellKind::Double: return 8;
    case TCellKind::FmtBcd: return sizeof(TBcd);
    case TCellKind::TimeStamp: return sizeof(TSQLTimeStamp);
    case TCellKind::TimeStampOffset: return sizeof(TSQLTimeStampOffset);
    // The cell is a 2-byte length prefix followed by the bytes, so a capacity of 10 takes 12
    // bytes.
    case TCellKind::InlineBytes: return 2 + capacity;
    case TCellKind::HeapBytes: return sizeof(HeapCell);
    }
    return 0;
}

// Types whose length counts UTF-16 units rather than bytes.
bool IsWideText(TFieldType t) { return t == dtWideString || t == dtExtWideString || t == dtFixedWideChar; }

} // namespace

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes)
{
    // Only longer texts get past this line, so text[n] below is inside the string. Example:
    // "héllo" (é is two bytes) cut to 2 bytes steps back from the second byte of é and gives "h".
    if (text.size() <= maxBytes) return text;
    std::size_t n = maxBytes;
    // Step back over continuation bytes so that the cut falls before the lead byte of a character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string_view CutUtf8ToUtf16Units(std::string_view text, std::size_t maxUnits)
{
    std::size_t units = 0, p = 0;
    while (p < text.size()) {
        const auto c = static_cast<unsigned char>(text[p]);
        // The length comes from the lead byte; a stray continuation byte counts as one byte and
        // one unit.
        const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A four-byte character needs a surrogate pair. Example: "a" followed by an emoji, with 2
        // units allowed, stops after "a" because 1 + 2 > 2.
        const std::size_t u = len == 4 ? 2 : 1;
        if (units + u > maxUnits) break;
        units += u;
        // Clamped so that a sequence cut short at the end of the text does not run past it.
        p = std::min(text.size(), p + len);
    }
    return text.substr(0, p);
}

// One allocation of Capacity records, of which Count are in use, plus a string heap.
struct TData::TBlock {
    std::unique_ptr<std::uint8_t[]> Records;
    int Count = 0;
    int Capacity = 0;
    // String heap: chunks that never move, so cells may point into them.
    std::vector<std::unique_ptr<char[]>> Chunks;
    // ChunkUsed and ChunkSize describe the last chunk when it is a small one; ChunkSize 0 means
    // there is no current small chunk.
    std::size_t ChunkUsed = 0, ChunkSize = 0;

    TBlock(int capacity, std::uint32_t recordSize)
        : Records(new std::uint8_t[std::size_t(capacity) * recordSize]), Capacity(capacity)
    {
    }

    char* Alloc(std::size_t n)
    {
        if (Chunks.empty() || ChunkSize - ChunkUsed < n) {
            if (n > kHeapChunk / 4) { // a large piece gets a chunk of its own, before the current one
                auto big = std::make_unique<char[]>(n);
                char* p = big.get();
                // Inserted before the last chunk so that the current small chunk stays last.
                // Example: with 100 bytes free, a 5000-byte piece gets its own chunk and the small
                // chunk keeps its 100 bytes, while a 200-byte piece opens a fresh 16 KiB chunk.
                Chunks.insert(Chunks.empty() ? Chunks.end() : Chunks.end() - 1, std::move(big));
                if (Chunks.size() == 1) ChunkUsed = ChunkSize = 0; // no current small chunk yet
                return p;
            }
            Chunks.push_back(std::make_unique<char[]>(kHeapChunk));
            ChunkUsed = 0;
            ChunkSize = kHeapChunk;
        }
        char* p = Chunks.back().get() + ChunkUsed;
        ChunkUsed += n;
        return p;
    }

    void Reset()
    {
        Count = 0;
        // Keep one small chunk for reuse.
        if (ChunkSize == kHeapChunk && !Chunks.empty()) {
            auto keep = std::move(Chunks.back());
            Chunks.clear();
            Chunks.push_back(std::move(keep));
        } else {
            // Here the last chunk is a large piece or there is none, so nothing is kept; the
            // records buffer stays in either case.
            Chunks.clear();
            ChunkSize = 0;
        }
        ChunkUsed = 0;
    }
};

TData::TData() = default;
TData::~TData() = default;

void TData::ClearFields()
{
    // Record pointers and heap cells taken before this call are no longer valid.
    ClearRecords();
    ++FGeneration;
    FFields.clear();
    FEmptyRecord.clear();
    FRecordSize = 0;
}

int TData::AddField(TFieldType dataType, std::int32_t length)
{
    // Any layout change drops the held records, because their size and offsets no longer apply.
    ClearRecords();
    ++FGeneration;
    TFieldLayout f;
    f.DataType = dataType;
    f.Length = length > 0 ? length : 0;
    switch (dataType) {
    case dtInt8:
    case dtInt16:
    case dtUInt8:
    case dtUInt16:
    // 8-bit and 16-bit integers and booleans share a 16-bit cell.
    case dtBoolean: f.Kind = TCellKind::Int16; break;
    case dtInt32:
    case dtUInt32: f.Kind = TCellKind::Int32; break;
    case dtInt64:
    case dtUInt64:
    // dtBCD is held as a 64-bit integer scaled by 10000, which is how GetFloat reads it.
    case dtBCD: f.Kind = TCellKind::Int64; break;
    case dtSingle: f.Kind = TCellKind::Single; break;
    case dtFloat:
    case dtExtended:
    case dtCurrency:
    case dtDate:
    case dtTime:
    case dtDateTime: f.Kind = TCellKind::Double; break;
    case dtFMTBCD: f.Kind = TCellKind::FmtBcd; break;
    case dtSQLTimeStamp: f.Kind = TCellKind::TimeStamp; break;
    case dtSQLTimeStampOffset: f.Kind = TCellKind::TimeStampOffset; break;
    case dtString:
    case dtFixedChar:
    case dtGuid:
    case dtBytes:
    case dtVarBytes:
    case dtWideString:
    case dtFixedWideChar: {
        // A UTF-16 unit takes at most 3 UTF-8 bytes (a surrogate pair, 2 units, takes 4).
        const std::uint32_t capacity = IsWideText(dataType) ? std::uint32_t(f.Length) * 3 : std::uint32_t(f.Length);
        // Example: a dtWideString of length 20 needs 60 bytes and is inline when that fits
        // kMaxInlineBytes; length 0 means unlimited and goes to the heap.
        if (capacity > 0 && capacity <= kMaxInlineBytes) {
            f.Kind = TCellKind::InlineBytes;
            f.Capacity = capacity;
        } else
            f.Kind = TCellKind::HeapBytes;
        break;
    }
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
    case dtBlob:
    case dtMemo:
    case dtWideMemo: f.Kind = TCellKind::HeapBytes; break;
    default: f.Kind = TCellKind::None; break;
    }
    FFields.push_back(f);

    // Null flags first, then the cells, each aligned to its natural size (at most 8).
    std::uint32_t offset = std::uint32_t(FFields.size());
    for (TFieldLayout& x : FFields) {
        const std::uint32_t size = CellSize(x.Kind, x.Capacity);
        std::uint32_t align = x.Kind == TCellKind::InlineBytes ? 2 : std::min<std::uint32_t>(size, 8);
        // Inline cells and these record structures are aligned to 2 bytes rather than to their
        // size.
        if (x.Kind == TCellKind::FmtBcd || x.Kind == TCellKind::TimeStamp) align = 2;
        if (x.Kind == TCellKind::TimeStampOffset) align = 2;
        // None cells are 0 bytes long; an alignment of 1 keeps the rounding below from dividing by
        // zero.
        if (align == 0) align = 1;
        offset = (offset + align - 1) / align * align;
        x.Offset = offset;
        offset += size;
    }
    // Records are rounded up to 8 bytes so that each record in a block keeps its cells' alignment.
    FRecordSize = (offset + 7) / 8 * 8;
    FEmptyRecord.assign(FRecordSize, 0);
    // A fresh record has every null flag set and every cell zeroed.
    std::memset(FEmptyRecord.data(), 1, FFields.size());

    // Texts and byte strings up to the field length go in whole; memos and blobs, and fields of unlimited
    // length, take any length into the heap. A wide text of n bytes has at most n UTF-16 units, or n + 1
    // when it ends in the lone lead byte of a four-byte character (counted as a pair).
    TFieldLayout& added = FFields.back();
    const bool limited = added.Length > 0 && dataType != dtMemo && dataType != dtWideMemo && dataType != dtBlob;
    // Example: a dtWideString of length 20 fits 19, a dtString of length 10 fits 10, and length 0
    // or a memo fits any size.
    added.TextFit = !limited ? UINT32_MAX : std::uint32_t(added.Length) - (IsWideText(dataType) ? 1 : 0);
    if (added.Kind == TCellKind::InlineBytes) added.TextFit = std::min(added.TextFit, added.Capacity);
    if (added.Kind != TCellKind::InlineBytes && added.Kind != TCellKind::HeapBytes) added.TextFit = 0;
    return int(FFields.size()) - 1;
}

std::uint8_t* TData::AppendRecord()
{
    if (FBlocks.empty() || FBlocks.back()->Count == FBlocks.back()->Capacity) {
        // The heap cursor points into the old last block, so its used count is written back before
        // a new block becomes last.
        DropHeapCursor();
        FBlocks.push_back(std::make_unique<TBlock>(FBlockRows, FRecordSize));
    }
    TBlock& b = *FBlocks.back();
    std::uint8_t* rec = b.Records.get() + std::size_t(b.Count) * FRecordSize;
    // New records start with every field null and never move, so the returned pointer stays valid
    // until the blocks are cleared or recycled.
    std::memcpy(rec, FEmptyRecord.data(), FRecordSize);
    ++b.Count;
    ++FRecordCount;
    return rec;
}

void TData::DropHeapCursor()
{
    // FHeapNext to FHeapEnd is the free part of the last block's current chunk. Example: a
    // 16384-byte chunk with 1000 bytes left gets ChunkUsed 15384.
    if (FHeapEnd) FBlocks.back()->ChunkUsed = FBlocks.back()->ChunkSize - std::size_t(FHeapEnd - FHeapNext);
    FHeapNext = FHeapEnd = nullptr;
}

char* TData::HeapAllocSlow(std::size_t n)
{
    // The cursor is written back into the block first, because Alloc reads ChunkUsed.
    DropHeapCursor();
    TBlock& b = *FBlocks.back();
    char* p = b.Alloc(n);
    if (b.ChunkSize > 0) { // a current small chunk: its free part becomes the cursor
        FHeapNext = b.Chunks.back().get() + b.ChunkUsed;
        FHeapEnd = b.Chunks.back().get() + b.ChunkSize;
    }
    return p;
}

void TData::ClearRecords()
{
    ++FGeneration;
    FHeapNext = FHeapEnd = nullptr;
    // Frees every block together with its string heap; earlier record pointers and heap cells
    // dangle after this.
    FBlocks.clear();
    FRecordCount = 0;
    FFirstHeld = 0;
}

void TData::RecycleBlocks()
{
    if (FBlocks.empty()) return;
    ++FGeneration;
    FHeapNext = FHeapEnd = nullptr; // the last block's heap is emptied below
    // Keeps only the last block, and rebuilds it when its capacity differs from FBlockRows.
    if (FBlocks.size() > 1) FBlocks.erase(FBlocks.begin(), FBlocks.end() - 1);
    if (FBlocks.back()->Capacity != FBlockRows) FBlocks.back() = std::make_unique<TBlock>(FBlockRows, FRecordSize);
    FBlocks.back()->Reset();
    // FRecordCount keeps counting, so record numbers go on rising. Example: after 250 records
    // FFirstHeld becomes 250, and the next append is record 250.
    FFirstHeld = FRecordCount;
}

std::uint8_t* TData::Record(std::int64_t recNo) const
{
    const std::uint8_t* end;
    return Record(recNo, end);
}

std::uint8_t* TData::Record(std::int64_t recNo, const std::uint8_t*& blockEnd) const
{
    blockEnd = nullptr;
    // Records before FFirstHeld have been recycled and are no longer held.
    if (recNo < FFirstHeld || recNo >= FRecordCount) return nullptr;
    // Every block but the last is full.
    std::int64_t rel = recNo - FFirstHeld;
    for (const auto& b : FBlocks) {
        if (rel < b->Count) {
            blockEnd = b->Records.get() + std::size_t(b->Capacity) * FRecordSize;
            // blockEnd marks the end of the block's capacity, not of its used records. Example:
            // with FFirstHeld 0 and blocks of 100, 100 and 37 records, record 150 is at 50 in the
            // second block.
            return b->Records.get() + std::size_t(rel) * FRecordSize;
        }
        rel -= b->Count;
    }
    return nullptr;
}

void TData::PutBcd(std::uint8_t* rec, int field, const TBcd& value) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    // Each typed put ignores a field of another kind and leaves it untouched, still null if it was
    // null.
    if (f.Kind != TCellKind::FmtBcd) return;
    Store(rec + f.Offset, value);
    // Clears the null flag, which is the field's own byte at the front of the record.
    rec[field] = 0;
}

void TData::PutTimeStamp(std::uint8_t* rec, int field, const TSQLTimeStamp& value) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    if (f.Kind != TCellKind::TimeStamp) return;
    Store(rec + f.Offset, value);
    rec[field] = 0;
}

void TData::PutTimeStampOffset(std::uint8_t* rec, int field, const TSQLTimeStampOffset& value) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    if (f.Kind != TCellKind::TimeStampOffset) return;
    Store(rec + f.Offset, value);
    rec[field] = 0;
}

void TData::PutTextCut(std::uint8_t* rec, int field, std::string_view text)
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    if (f.Length > 0) {
        // First cut to the field length: memos and blobs are not cut, byte fields are cut by
        // bytes, wide texts by UTF-16 units, and others by UTF-8 bytes at a character boundary.
        switch (f.DataType) {
        case dtMemo:
        case dtWideMemo:
        case dtBlob: break;
        case dtBytes:
        case dtVarBytes:
        case dtExtVarBytes: text = text.substr(0, std::size_t(f.Length)); break;
        default:
            text = IsWideText(f.DataType) ? CutUtf8ToUtf16Units(text, std::size_t(f.Length))
                                          : CutUtf8(text, std::size_t(f.Length));
        }
    }
    std::uint8_t* p = rec + f.Offset;
    if (f.Kind == TCellKind::InlineBytes) {
        // Then cut to the inline capacity. Example: a dtString of length 3 given "héllo" keeps
        // "hé", three bytes.
        text = CutUtf8(text, f.Capacity);
        Store(p, std::uint16_t(text.size()));
        std::memcpy(p + 2, text.data(), text.size());
    } else if (f.Kind == TCellKind::HeapBytes) {
        // An empty text stores a null data pointer with size 0 and takes no heap.
        HeapCell cell{nullptr, std::uint32_t(text.size())};
        if (!text.empty()) {
            char* d = HeapAlloc(text.size());
            std::memcpy(d, text.data(), text.size());
            cell.Data = d;
        }
        Store(p, cell);
    } else
        return;
    rec[field] = 0;
}

void TData::PutBytesCut(std::uint8_t* rec, int field, std::string_view bytes)
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    if (f.Length > 0 && f.DataType != dtBlob && f.DataType != dtMemo && f.DataType != dtWideMemo)
        bytes = bytes.substr(0, std::size_t(f.Length));
    if (f.Kind == TCellKind::InlineBytes) bytes = bytes.substr(0, f.Capacity);
    if (f.Kind == TCellKind::InlineBytes || f.Kind == TCellKind::HeapBytes) {
        // Bytes are stored as they are; PutText would cut at character boundaries.
        std::uint8_t* p = rec + f.Offset;
        if (f.Kind == TCellKind::InlineBytes) {
            Store(p, std::uint16_t(bytes.size()));
            std::memcpy(p + 2, bytes.data(), bytes.size());
        } else {
            HeapCell cell{nullptr, std::uint32_t(bytes.size())};
            if (!bytes.empty()) {
                char* d = HeapAlloc(bytes.size());
                std::memcpy(d, bytes.data(), bytes.size());
                cell.Data = d;
            }
            Store(p, cell);
        }
        rec[field] = 0;
    }
}

std::int64_t TData::GetInt(const std::uint8_t* rec, int field) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    const std::uint8_t* p = rec + f.Offset;
    switch (f.Kind) {
    case TCellKind::Int16:
        // Unsigned types are widened without sign extension; the null flag is not checked here.
        return f.DataType == dtUInt16 || f.DataType == dtUInt8 ? std::int64_t(Load<std::uint16_t>(p))
                                                               : std::int64_t(Load<std::int16_t>(p));
    case TCellKind::Int32:
        return f.DataType == dtUInt32 ? std::int64_t(Load<std::uint32_t>(p)) : std::int64_t(Load<std::int32_t>(p));
    case TCellKind::Int64: return Load<std::int64_t>(p);
    case TCellKind::Single: return std::int64_t(Load<float>(p));
    case TCellKind::Double: return std::int64_t(Load<double>(p));
    default: return 0;
    }
}

double TData::GetFloat(const std::uint8_t* rec, int field) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    const std::uint8_t* p = rec + f.Offset;
    switch (f.Kind) {
    case TCellKind::Single: return Load<float>(p);
    case TCellKind::Double: return Load<double>(p);
    case TCellKind::Int64:
        // Example: a stored dtBCD of 12345 reads as 1.2345.
        return f.DataType == dtBCD ? double(Load<std::int64_t>(p)) / 10000.0 : double(Load<std::int64_t>(p));
    case TCellKind::Int16:
    case TCellKind::Int32: return double(GetInt(rec, field));
    default: return 0;
    }
}

TBcd TData::GetBcd(const std::uint8_t* rec, int field) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    // A field of another kind gives a default-constructed value.
    return f.Kind == TCellKind::FmtBcd ? Load<TBcd>(rec + f.Offset) : TBcd{};
}

TSQLTimeStamp TData::GetTimeStamp(const std::uint8_t* rec, int field) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    return f.Kind == TCellKind::TimeStamp ? Load<TSQLTimeStamp>(rec + f.Offset) : TSQLTimeStamp{};
}

TSQLTimeStampOffset TData::GetTimeStampOffset(const std::uint8_t* rec, int field) const
{
    const TFieldLayout& f = FFields[std::size_t(field)];
    return f.Kind == TCellKind::TimeStampOffset ? Load<TSQLTimeStampOffset>(rec + f.Offset) : TSQLTimeStampOffset{};
}

rtl::Variant TData::GetVariant(const std::uint8_t* rec, int field) const
{
    if (IsNull(rec, field)) return rtl::Variant::Null();
    const TFieldLayout& f = FFields[std::size_t(field)];
    const std::uint8_t* p = rec + f.Offset;
    switch (f.DataType) {
    case dtInt8: return rtl::Variant(std::int8_t(Load<std::int16_t>(p)));
    case dtInt16: return rtl::Variant(Load<std::int16_t>(p));
    case dtUInt8: return rtl::Variant(std::uint8_t(Load<std::uint16_t>(p)));
    case dtUInt16: return rtl::Variant(Load<std::uint16_t>(p));
    case dtBoolean: return rtl::Variant(Load<std::int16_t>(p) != 0);
    case dtInt32: return rtl::Variant(Load<std::int32_t>(p));
    case dtUInt32: return rtl::Variant(Load<std::uint32_t>(p));
    case dtInt64: return rtl::Variant(Load<std::int64_t>(p));
    case dtUInt64: return rtl::Variant(Load<std::uint64_t>(p));
    case dtBCD: return rtl::Variant(rtl::Currency{Load<std::int64_t>(p)});
    case dtSingle: return rtl::Variant(Load<float>(p));
    case dtFloat:
    case dtExtended: return rtl::Variant(Load<double>(p));
    case dtCurrency: return rtl::Variant(rtl::Currency::FromDouble(Load<double>(p)));
    case dtDate:
    case dtTime:
    case dtDateTime: return rtl::Variant::FromDateTime(Load<double>(p));
    case dtFMTBCD: return rtl::Variant(Load<TBcd>(p));
    case dtSQLTimeStamp: return rtl::Variant(Load<TSQLTimeStamp>(p));
    case dtSQLTimeStampOffset: return rtl::Variant(Load<TSQLTimeStampOffset>(p));
    case dtString:
    case dtExtString:
    case dtFixedChar:
    case dtGuid:
    case dtMemo: return rtl::Variant(GetBytes(rec, field));
    case dtWideString:
    case dtExtWideString:
    case dtFixedWideChar:
    // Wide texts are stored as UTF-8 bytes and returned as a varUString.
    case dtWideMemo: return rtl::Variant::FromText(std::string(GetBytes(rec, field)), rtl::varUString);
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
        const std::string_view b = GetBytes(rec, field);
        return rtl::Variant(rtl::TBytes(b.begin(), b.end()));
    }
    case dtBlob: {
        // Each call builds a new blob that holds a copy of the bytes.
        auto blob = std::make_shared<TBlob>();
        blob->SetAsString(std::string(GetBytes(rec, field)));
        return rtl::Variant(std::move(blob));
    }
    default: return rtl::Variant::Null();
    }
}

TMemoryData::TMemoryData() = default;
TMemoryData::~TMemoryData() = default;

void TMemoryData::Open(TFetchProc fetch)
{
    // Drops the held records but keeps the field layout; with a null fetch procedure, only rows
    // appended directly are read.
    FData.ClearRecords();
    FFetch = std::move(fetch);
    FCurrent = nullptr;
    FRecNo = -1;
    FEof = false;
    FActive = true;
}

void TMemoryData::Close()
{
    FData.ClearRecords();
    FFetch = nullptr;
    FCurrent = nullptr;
    FRecNo = -1;
    FEof = false;
    FActive = false;
}

bool TMemoryData::FetchMore()
{
    const std::int64_t before = FData.RecordCount();
    // Loops because a fetch may add no rows; it stops once a row arrives or once the procedure
    // returns false to report the end, and rows added in that last call still count.
    while (FFetch && FData.RecordCount() == before) {
        if (FUniDirectional) {
            // Recycling empties the block the current record may live in, so the pointer is
            // dropped first.
            FCurrent = nullptr;
            FData.RecycleBlocks();
        }
        // The fetch procedure may throw; the cursor then stays where it was and may be retried.
        if (!FFetch(FData)) FFetch = nullptr;
    }
    return FData.RecordCount() > before;
}

bool TMemoryData::NextRecord()
{
    if (!FActive || FEof) return false;
    const std::int64_t target = FRecNo + 1;
    // Example: on a fresh cursor FRecNo is -1, so target 0 triggers the first fetch when nothing
    // is held.
    if (target >= FData.RecordCount() && !FetchMore()) {
        FEof = true;
        FCurrent = nullptr;
        // At the end the position rests one past the last record, and later calls return false at
        // once.
        FRecNo = FData.RecordCount();
        return false;
    }
    FCurrent = FData.Record(target, FBlockEnd);
    // Remembers the data's generation at the time FCurrent was taken.
    FGeneration = FData.Generation();
    FRecNo = target;
    return true;
}

bool TMemoryData::First()
{
    BeforeFirst();
    return Next();
}

void TMemoryData::BeforeFirst()
{
    // Once a forward-only set has recycled, the rows before the first held one are gone, so
    // rewinding is refused.
    if (FData.FirstHeldRecord() > 0) throw EDAError("Cannot move back in a forward-only record set");
    FRecNo = -1;
    FEof = false;
    FCurrent = nullptr;
}

void TMemoryData::FetchAll()
{
    // Recycling would discard each batch as the next one arrives, so fetching ahead of the cursor
    // would lose rows.
    if (FUniDirectional) return; // forward-only data is read as the cursor moves
    while (FFetch) FetchMore();
}

} // namespace dac
