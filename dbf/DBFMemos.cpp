#include "dbf/DBFMemos.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"

namespace {

constexpr unsigned char MemoEnd = 0x1A;
constexpr std::uint32_t IVBlockSign = 0x0008FFFF;

// Every layout's header starts with the next free block (4 bytes; big-endian in FoxPro files).
constexpr std::size_t IIIHeaderSize = 4;
constexpr int IVName = 8; // 8 bytes: the file name less its extension
constexpr int IVNameLength = 8;
constexpr int IVStamp = 16;       // 4 bytes
constexpr int IVBlockLength = 20; // 2 bytes
constexpr std::size_t IVHeaderSize = 22;
constexpr int FoxProBlockLength = 6; // 2 bytes, big-endian
constexpr std::size_t FoxProHeaderSize = 512;
constexpr int SixBlockLength = 4; // 2 bytes read, 4 written
constexpr int SixSignature = 8;   // "SIxMemo" and a zero byte
constexpr std::size_t SixHeaderSize = 16;
constexpr std::size_t SixFirstBlock = 512; // written as a whole when the file is created

// The head of a memo in the Clipper, dBase IV and FoxPro layouts: a sign or record type (4 bytes), then
// the length (4 bytes; Clipper and dBase IV count the head too), then the data.
constexpr int BlockHeadSize = 8;
constexpr int BlockHeadLength = 4;

std::uint32_t ReadBE32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void WriteBE32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared by every layout

TDBFMemoFile::TDBFMemoFile(TDBFDBase* Owner_, const std::filesystem::path& FileName_, bool CreateNew)
    : Owner(Owner_), FileName(FileName_)
{
    OpenOrCreate(CreateNew);
}

TDBFMemoFile::TDBFMemoFile(TDBFDBase* Owner_, const std::filesystem::path& FileName_, TDeferOpen)
    : Owner(Owner_), FileName(FileName_)
{
}

TDBFMemoFile::~TDBFMemoFile() = default;

void TDBFMemoFile::OpenOrCreate(bool CreateNew)
{
    if (CreateNew) {
        CreateFile();
        return;
    }
    auto mode = Owner->GetOpenFileMode();
    Stream = std::make_unique<dbf::TDBFFileStream>(FileName, mode.ReadOnly, mode.Share);
}

std::string TDBFMemoFile::ValueBytes(const TVirtualValue& Value, bool Binary) const
{
    // Texts come as UTF-8; in text mode they are stored in the table's code page.
    std::string bytes = ValueToBytes(Value, nullptr);
    const bool text = Value.ValueKind == vkVariantText || Value.ValueKind == vkAnsiText ||
                      Value.ValueKind == vkWideText;
    if (text && !Binary && Owner->GetEncoding()) return Owner->GetEncoding()->Encode(bytes);
    return bytes;
}

void TDBFMemoFile::WriteBytes(const void* Bytes, std::size_t Count)
{
    if (Count == 0) return;
    std::size_t n = Stream->WriteAt(Position, Bytes, Count);
    if (n != Count) throw Exception(fmt::format("Write error, written {} instead of {}", n, Count));
    Position += std::int64_t(n);
}

std::uint32_t TDBFMemoFile::PadToBlock(std::uint64_t Count)
{
    const std::uint64_t blocks = (Count + BlockSize - 1) / BlockSize;
    const std::uint64_t pad = blocks * BlockSize - Count;
    if (pad > 0) {
        std::vector<unsigned char> zeros(std::size_t(pad), 0);
        WriteBytes(zeros.data(), zeros.size());
    }
    return std::uint32_t(blocks);
}

void TDBFMemoFile::ReadHeaderBytes(std::size_t HeaderLength)
{
    Header.assign(HeaderLength, 0);
    std::size_t n = Stream->ReadAt(0, Header.data(), HeaderLength);
    if (n < HeaderLength) throw Exception(fmt::format("Error opening memo file\r\n{}", FileName.string()));
}

void TDBFMemoFile::WriteHeaderBytes()
{
    Position = 0;
    WriteBytes(Header.data(), Header.size());
}

void TDBFMemoFile::RaiseReadError(const std::string& Message) const
{
    throw Exception(fmt::format("{}\r\n{}", Message, FileName.string()));
}

std::int64_t TDBFMemoFile::BlockStart(std::int64_t BlockNo)
{
    const std::int64_t size = Stream->Size();
    const std::int64_t start = BlockNo * std::int64_t(BlockSize);
    // A reference into the header or past the end of the file points at no memo.
    if (BlockNo < 1 || BlockNo > size / std::int64_t(BlockSize) || start >= size)
        RaiseReadError(fmt::format("Memo block {} lies outside the memo file ({} bytes)", BlockNo, size));
    FReadSize = size;
    Position = start;
    return start;
}

void TDBFMemoFile::CheckLastRead(std::int64_t BlockNo)
{
    if (Stream->Size() < FReadSize)
        RaiseReadError(fmt::format("Memo block {} was cut short while it was read", BlockNo));
}

void TDBFMemoFile::AppendToBlob(TBlob& Blob, std::string& Bytes, bool Binary)
{
    if (Bytes.empty()) return;
    std::string* bytes = &Bytes;
    if (!Binary && Owner->GetEncoding()) {
        FText.clear();
        Owner->GetEncoding()->DecodeAppend(Bytes, FText);
        bytes = &FText;
    }
    // The buffers are reused from memo to memo, and so is the blob where the reader reuses it (it keeps its
    // storage when emptied): once grown, no memo allocates. A buffer grown by a large memo is not kept.
    Blob.AddPiece(bytes->data(), bytes->size());
    constexpr std::size_t KeptCapacity = 1024 * 1024;
    for (std::string* buffer : {&Bytes, &FText})
        if (buffer->capacity() > KeptCapacity) std::string().swap(*buffer);
}

void TDBFMemoFile::ReadLength(std::string& Raw, std::uint64_t Length, std::uint32_t Chunk, const char* ErrorFormat)
{
    // The stated length is checked against the file first, so a damaged length allocates nothing. The size
    // BlockStart found serves: a memo a record points at was whole before the record pointed there, and a
    // file cut since ends the reads below short.
    const std::int64_t available = std::max<std::int64_t>(0, FReadSize - Position);
    if (Length > std::uint64_t(available)) RaiseReadError(fmt::format(fmt::runtime(ErrorFormat), available, Length));
    const std::size_t at = Raw.size();
    Raw.resize(at + std::size_t(Length));
    std::size_t done = 0;
    while (done < Length) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(Length - done, Chunk));
        const std::size_t n = Stream->ReadAt(Position, Raw.data() + at + done, want);
        if (n == 0) {
            Raw.resize(at + done);
            RaiseReadError(fmt::format(fmt::runtime(ErrorFormat), done, Length));
        }
        Position += std::int64_t(n);
        done += n;
    }
}

// ---------------------------------------------------------------------------------------------
// dBase III: data ended by 0x1A 0x1A

void TDBFMemoFile::CreateFile()
{
    auto mode = Owner->GetFileMode(false, false);
    Stream = dbf::TDBFFileStream::Create(FileName, mode.Share);
    BlockSize = 512;
    NextFreeBlock = 1;
    ChunkSize = BlockSize;
    Buffer.assign(BlockSize, 0);
    std::vector<unsigned char> block(BlockSize, 0);
    WriteLE32(block.data(), NextFreeBlock);
    Position = 0;
    WriteBytes(block.data(), block.size());
    Header.assign(block.begin(), block.begin() + IIIHeaderSize);
}

void TDBFMemoFile::ReadHeader()
{
    ReadHeaderBytes(IIIHeaderSize);
    BlockSize = 512;
    ChunkSize = BlockSize;
    Buffer.assign(BlockSize, 0);
    NextFreeBlock = ReadLE32(Header.data());
}

void TDBFMemoFile::Clear()
{
    NextFreeBlock = 1;
    WriteLE32(Header.data(), NextFreeBlock);
    WriteHeaderBytes();
    Stream->SetSize(BlockSize);
}

void TDBFMemoFile::ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t, bool Binary)
{
    BlockStart(BlockNo);
    std::string& raw = FRaw;
    raw.clear();
    Buffer.resize(BlockSize);
    for (;;) {
        const std::size_t n = Stream->ReadAt(Position, Buffer.data(), BlockSize);
        // Many writers leave the last memo's block short: the end of the file ends the memo too.
        if (n == 0) break;
        Position += std::int64_t(n);
        const auto* end = std::find(Buffer.data(), Buffer.data() + n, MemoEnd);
        raw.append(reinterpret_cast<const char*>(Buffer.data()), std::size_t(end - Buffer.data()));
        if (end != Buffer.data() + n || n < BlockSize) break;
    }
    AppendToBlob(Blob, raw, Binary);
}

void TDBFMemoFile::WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size)
{
    const std::string bytes = ValueBytes(Value, Binary);
    const std::uint32_t first = NextFreeBlock;
    Position = std::int64_t(first) * BlockSize;
    WriteBytes(bytes.data(), bytes.size());
    const unsigned char end[2] = {MemoEnd, MemoEnd};
    WriteBytes(end, 2);
    const std::uint32_t blocks = PadToBlock(bytes.size() + 2);
    NextFreeBlock = first + blocks;
    DBF_MEMO_ASSERT(Position == std::int64_t(NextFreeBlock) * BlockSize);
    WriteLE32(Header.data(), NextFreeBlock);
    WriteHeaderBytes();
    BlockNo = first;
    Size = std::int64_t(bytes.size());
}

void TDBFMemoFile::WriteHeadedMemo(const unsigned char (&Head)[8], const std::string& Bytes, bool BigEndian,
                                   std::int64_t& BlockNo, std::int64_t& Size)
{
    const std::uint32_t first = NextFreeBlock;
    const std::int64_t start = std::int64_t(first) * BlockSize;
    // The head goes out with a zero length first and gets its length only once the data is written.
    unsigned char pending[8] = {Head[0], Head[1], Head[2], Head[3], 0, 0, 0, 0};
    Position = start;
    WriteBytes(pending, 8);
    WriteBytes(Bytes.data(), Bytes.size());
    Position = start;
    WriteBytes(Head, 8);
    Position = start + 8 + std::int64_t(Bytes.size());
    NextFreeBlock = first + PadToBlock(Bytes.size() + 8);
    DBF_MEMO_ASSERT(Position == std::int64_t(NextFreeBlock) * BlockSize);
    if (BigEndian)
        WriteBE32(Header.data(), NextFreeBlock);
    else
        WriteLE32(Header.data(), NextFreeBlock);
    WriteHeaderBytes();
    BlockNo = first;
    Size = std::int64_t(Bytes.size());
}

// ---------------------------------------------------------------------------------------------
// Clipper: FF FF 80 00 and the length + 8 before the data

void TDBFClipperMemo::ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t, bool Binary)
{
    BlockStart(BlockNo);
    Buffer.resize(BlockSize);
    const std::size_t n = Stream->ReadAt(Position, Buffer.data(), BlockSize);
    // The last block of a file may be short; it must still hold the block header and the memo.
    if (n < std::size_t(BlockHeadSize))
        RaiseReadError(fmt::format("DBT read error, {} bytes instead of {}", n, BlockSize));
    if (Buffer[0] != 0xFF && Buffer[1] != 0xFF) RaiseReadError("Invalid DBT format");
    const std::uint32_t stated = ReadLE32(&Buffer[BlockHeadLength]);
    if (stated < BlockHeadSize) RaiseReadError("Invalid DBT format");
    const std::uint64_t length = stated - BlockHeadSize;
    std::string& raw = FRaw;
    raw.clear();
    const std::size_t first = std::size_t(std::min<std::uint64_t>(length, BlockSize - BlockHeadSize));
    if (first > n - BlockHeadSize) RaiseReadError(fmt::format("DBT read error, {} bytes instead of {}", n, BlockSize));
    raw.append(reinterpret_cast<const char*>(&Buffer[BlockHeadSize]), first);
    Position += BlockHeadSize + std::int64_t(first);
    if (length > first) ReadLength(raw, length - first, BlockSize, "DBT read error, {} bytes instead of {}");
    AppendToBlob(Blob, raw, Binary);
}

void TDBFClipperMemo::WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size)
{
    const std::string bytes = ValueBytes(Value, Binary);
    unsigned char head[BlockHeadSize] = {0xFF, 0xFF, 0x80, 0x00, 0, 0, 0, 0};
    WriteLE32(&head[BlockHeadLength], std::uint32_t(bytes.size() + BlockHeadSize));
    WriteHeadedMemo(head, bytes, false, BlockNo, Size);
}

// ---------------------------------------------------------------------------------------------
// dBase IV and later: a 22-byte header; FF FF 08 00 and the length + 8 before the data

TDBFIVMemo::TDBFIVMemo(TDBFDBase* Owner_, const std::filesystem::path& FileName_, bool CreateNew)
    : TDBFMemoFile(Owner_, FileName_, TDeferOpen{})
{
    OpenOrCreate(CreateNew);
}

void TDBFIVMemo::CreateFile()
{
    auto mode = Owner->GetFileMode(false, false);
    Stream = dbf::TDBFFileStream::Create(FileName, mode.Share);
    BlockSize = 1024;
    NextFreeBlock = 1;
    ChunkSize = 64u * BlockSize;
    Buffer.clear();
    std::vector<unsigned char> block(BlockSize, 0);
    WriteLE32(block.data(), NextFreeBlock);
    // The name: the file name without its folder and its last four characters, at most 8 bytes.
    std::string name = FileName.filename().string();
    name = name.size() > 4 ? name.substr(0, name.size() - 4) : std::string();
    std::memcpy(&block[IVName], name.data(), std::min<std::size_t>(name.size(), IVNameLength));
    WriteLE32(&block[IVStamp], 0x01020000);
    WriteLE16(&block[IVBlockLength], BlockSize);
    Position = 0;
    WriteBytes(block.data(), block.size());
    Header.assign(block.begin(), block.begin() + IVHeaderSize);
}

void TDBFIVMemo::ReadHeader()
{
    ReadHeaderBytes(IVHeaderSize);
    BlockSize = ReadLE16(&Header[IVBlockLength]);
    // Some writers leave the block length 0; their blocks are 512 bytes.
    if (BlockSize == 0) BlockSize = 512;
    ChunkSize = 64u * BlockSize;
    Buffer.clear();
    NextFreeBlock = ReadLE32(Header.data());
}

void TDBFIVMemo::Clear() { TDBFMemoFile::Clear(); }

void TDBFIVMemo::ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t, bool Binary)
{
    BlockStart(BlockNo);
    unsigned char head[BlockHeadSize];
    const std::size_t n = Stream->ReadAt(Position, head, BlockHeadSize);
    if (n < std::size_t(BlockHeadSize))
        RaiseReadError(fmt::format("DBT read error, {} bytes instead of {}", n, BlockHeadSize));
    Position += BlockHeadSize;
    const std::uint32_t sign = ReadLE32(head);
    const std::uint32_t stated = ReadLE32(&head[BlockHeadLength]);
    // Both come from the file: a damaged block is an error naming the memo file, not a broken invariant.
    if (sign != IVBlockSign) RaiseReadError(fmt::format("Wrong DBT BlockHeader Sign {:08X}", sign));
    if (stated < BlockHeadSize) RaiseReadError(fmt::format("Wrong DBT BlockHeader Size {:08X}", stated));
    std::string& raw = FRaw;
    raw.clear();
    ReadLength(raw, stated - BlockHeadSize, ChunkSize, "DBT read error, {} bytes instead of {}");
    AppendToBlob(Blob, raw, Binary);
}

void TDBFIVMemo::WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size)
{
    const std::string bytes = ValueBytes(Value, Binary);
    unsigned char head[BlockHeadSize] = {};
    WriteLE32(head, IVBlockSign);
    WriteLE32(&head[BlockHeadLength], std::uint32_t(bytes.size() + BlockHeadSize));
    WriteHeadedMemo(head, bytes, false, BlockNo, Size);
}

// ---------------------------------------------------------------------------------------------
// FoxPro: a 512-byte big-endian header; record type and length (big-endian) before the data

TDBFFoxProMemo::TDBFFoxProMemo(TDBFDBase* Owner_, const std::filesystem::path& FileName_, bool CreateNew)
    : TDBFMemoFile(Owner_, FileName_, TDeferOpen{})
{
    OpenOrCreate(CreateNew);
}

void TDBFFoxProMemo::CreateFile()
{
    auto mode = Owner->GetFileMode(false, false);
    Stream = dbf::TDBFFileStream::Create(FileName, mode.Share);
    BlockSize = 64;
    NextFreeBlock = 8;
    ChunkSize = 1024u * BlockSize;
    Buffer.clear();
    Header.assign(FoxProHeaderSize, 0);
    WriteBE32(Header.data(), NextFreeBlock);
    Header[FoxProBlockLength] = std::uint8_t(BlockSize >> 8);
    Header[FoxProBlockLength + 1] = std::uint8_t(BlockSize);
    WriteHeaderBytes();
}

void TDBFFoxProMemo::ReadHeader()
{
    ReadHeaderBytes(FoxProHeaderSize);
    BlockSize = std::uint16_t((Header[FoxProBlockLength] << 8) | Header[FoxProBlockLength + 1]);
    if (BlockSize == 0) throw Exception(fmt::format("Error opening memo file\r\n{}", FileName.string()));
    ChunkSize = 1024u * BlockSize;
    Buffer.clear();
    NextFreeBlock = ReadBE32(Header.data());
}

void TDBFFoxProMemo::Clear()
{
    NextFreeBlock = 8;
    WriteBE32(Header.data(), NextFreeBlock);
    WriteHeaderBytes();
    Stream->SetSize(8 * std::int64_t(BlockSize));
}

void TDBFFoxProMemo::ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t, bool Binary)
{
    BlockStart(BlockNo);
    unsigned char head[BlockHeadSize];
    const std::size_t n = Stream->ReadAt(Position, head, BlockHeadSize);
    if (n < std::size_t(BlockHeadSize))
        RaiseReadError(fmt::format("BLOB read error, {} bytes instead of {}", n, BlockHeadSize));
    Position += BlockHeadSize;
    std::string& raw = FRaw;
    raw.clear();
    ReadLength(raw, ReadBE32(&head[BlockHeadLength]), ChunkSize, "BLOB read error, {} bytes instead of {}");
    AppendToBlob(Blob, raw, Binary);
}

void TDBFFoxProMemo::WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size)
{
    const std::string bytes = ValueBytes(Value, Binary);
    unsigned char head[BlockHeadSize] = {};
    WriteBE32(head, 1);
    WriteBE32(&head[BlockHeadLength], std::uint32_t(bytes.size()));
    WriteHeadedMemo(head, bytes, true, BlockNo, Size);
}

// ---------------------------------------------------------------------------------------------
// HiPer-Six: a 16-byte header; data only, its length kept in the record

TDBFHiPerSixMemo::TDBFHiPerSixMemo(TDBFDBase* Owner_, const std::filesystem::path& FileName_, bool CreateNew)
    : TDBFMemoFile(Owner_, FileName_, TDeferOpen{})
{
    OpenOrCreate(CreateNew);
}

void TDBFHiPerSixMemo::CreateFile()
{
    auto mode = Owner->GetFileMode(false, false);
    Stream = dbf::TDBFFileStream::Create(FileName, mode.Share);
    BlockSize = 64;
    NextFreeBlock = 8;
    ChunkSize = BlockSize;
    Buffer.assign(BlockSize, 0);
    std::vector<unsigned char> first(SixFirstBlock, 0);
    WriteLE32(first.data(), NextFreeBlock);
    WriteLE32(&first[SixBlockLength], BlockSize);
    std::memcpy(&first[SixSignature], "SIxMemo", 8);
    Position = 0;
    WriteBytes(first.data(), first.size());
    Header.assign(first.begin(), first.begin() + SixHeaderSize);
}

void TDBFHiPerSixMemo::ReadHeader()
{
    ReadHeaderBytes(SixHeaderSize);
    BlockSize = ReadLE16(&Header[SixBlockLength]);
    if (BlockSize == 0) throw Exception(fmt::format("Error opening memo file\r\n{}", FileName.string()));
    ChunkSize = BlockSize;
    Buffer.assign(BlockSize, 0);
    NextFreeBlock = ReadLE32(Header.data());
}

void TDBFHiPerSixMemo::Clear()
{
    NextFreeBlock = 8;
    WriteLE32(Header.data(), NextFreeBlock);
    WriteHeaderBytes();
    Stream->SetSize(8 * std::int64_t(BlockSize));
}

void TDBFHiPerSixMemo::ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t Size, bool Binary)
{
    BlockStart(BlockNo);
    std::string& raw = FRaw;
    raw.clear();
    if (Size > 0) ReadLength(raw, std::uint64_t(Size), BlockSize, "BLOB read error, {} bytes instead of {}");
    AppendToBlob(Blob, raw, Binary);
}

void TDBFHiPerSixMemo::WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size)
{
    const std::string bytes = ValueBytes(Value, Binary);
    const std::int64_t size = Stream->Size();
    Position = size;
    const std::uint32_t first = PadToBlock(std::uint64_t(size));
    WriteBytes(bytes.data(), bytes.size());
    NextFreeBlock = std::uint32_t((std::uint64_t(Position) + BlockSize - 1) / BlockSize);
    WriteLE32(Header.data(), NextFreeBlock);
    WriteHeaderBytes();
    BlockNo = first;
    Size = std::int64_t(bytes.size());
}
