// Memo files (".DBT", ".FPT", ".SMT"): the contents of memo, blob and general fields, kept apart from the
// table file and referred to by block numbers stored in the record.
//
// Five layouts: TDBFMemoFile (dBase III ".DBT": data ended by 0x1A 0x1A), TDBFClipperMemo (".DBT" with an
// 8-byte block header), TDBFIVMemo (dBase IV and later ".DBT", 22-byte header), TDBFFoxProMemo (".FPT",
// big-endian headers) and TDBFHiPerSixMemo (".SMT": data only, the length kept in the record). Block n starts
// at byte n * BlockSize. Memos are only appended behind NextFreeBlock; space is reclaimed by packing.
//
// Every block number and length taken from a file is checked against the file's size before anything is
// read or allocated: a damaged file gives an Exception naming the memo file, never a read past a buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFStream.h"
#include "platform/rtl/Blob.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/VirtualData.h"

class TDBFDBase;

class TDBFMemoFile {
public:
    // With CreateNew the file is created (replacing any file of that name) with an empty header; otherwise
    // the existing file is opened in the table's file mode and the caller reads the header next.
    TDBFMemoFile(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew);
    virtual ~TDBFMemoFile();
    TDBFMemoFile(const TDBFMemoFile&) = delete;
    TDBFMemoFile& operator=(const TDBFMemoFile&) = delete;

    virtual void CreateFile();
    virtual void ReadHeader();
    // Turns the file into an empty memo file of the same block size.
    virtual void Clear();
    // Appends the memo that starts at BlockNo to Blob (text converted from the table's code page to UTF-8
    // unless Binary). Size is the memo's length where the record keeps it (HiPer-Six), else 0 or -1.
    virtual void ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t Size, bool Binary);
    // Raises, naming the file, when the file was cut while the last ReadMemo (of block BlockNo) read it,
    // another writer's rollback: that read met the end of the file, or the bytes the cut emptied, where the
    // memo stood, and handed them out as the memo.
    void CheckLastRead(std::int64_t BlockNo);
    // Stores Value as a new memo behind the last one; returns its first block and its byte count.
    virtual void WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size);

    TDBFDBase* Owner = nullptr;
    std::vector<unsigned char> Header;
    std::vector<unsigned char> Buffer;
    std::uint32_t ChunkSize = 0;
    std::uint16_t BlockSize = 512;
    std::uint32_t NextFreeBlock = 1;
    std::filesystem::path FileName;
    std::unique_ptr<dbf::TDBFStream> Stream;

protected:
    // For the subclasses: the stream is opened or created by the most derived constructor.
    struct TDeferOpen {};
    TDBFMemoFile(TDBFDBase* Owner, const std::filesystem::path& FileName, TDeferOpen);
    void OpenOrCreate(bool CreateNew);

    // The bytes a value stores: texts in the table's code page (UTF-8 when Binary or without one), blobs
    // as they are.
    std::string ValueBytes(const TVirtualValue& Value, bool Binary) const;
    // Writes bytes at Position and moves it on; a short write raises "Write error, written %d instead of %d".
    void WriteBytes(const void* Bytes, std::size_t Count);
    // Zero bytes up to the end of the block that Count bytes started at a block boundary leave open;
    // returns the number of blocks those bytes occupy.
    std::uint32_t PadToBlock(std::uint64_t Count);
    // Writes an 8-byte block head (Head: the layout's mark and the memo's length) and Bytes at the next free
    // block, pads to whole blocks and stores the new next free block in the header (big- or little-endian).
    void WriteHeadedMemo(const unsigned char (&Head)[8], const std::string& Bytes, bool BigEndian,
                         std::int64_t& BlockNo, std::int64_t& Size);
    // Reads the layout's header (HeaderLength bytes) into Header.
    void ReadHeaderBytes(std::size_t HeaderLength);
    void WriteHeaderBytes();
    // Fails with Message (the layout's read error with the counts) and the memo file's name.
    [[noreturn]] void RaiseReadError(const std::string& Message) const;
    // Checks that BlockNo lies inside the file and returns its offset; the size found serves the read.
    std::int64_t BlockStart(std::int64_t BlockNo);
    // Raw bytes decoded into the blob at the end of a read (decoding once keeps multi-byte characters
    // that span two reads whole).
    void AppendToBlob(TBlob& Blob, std::string& Bytes, bool Binary);
    // Reads Length bytes from Position in chunks of at most Chunk onto the end of Raw; fails naming the file
    // when the file ends before them.
    void ReadLength(std::string& Raw, std::uint64_t Length, std::uint32_t Chunk, const char* ErrorFormat);

    std::int64_t Position = 0;
    std::int64_t FReadSize = 0; // the file's size as BlockStart found it for the read under way
    std::string FRaw;           // a memo's bytes as read, reused from read to read
    std::string FText;          // the same decoded from the table's code page
};

class TDBFClipperMemo : public TDBFMemoFile {
public:
    TDBFClipperMemo(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew)
        : TDBFMemoFile(Owner, FileName, CreateNew)
    {
    }
    void ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t Size, bool Binary) override;
    void WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size) override;
};

class TDBFIVMemo : public TDBFMemoFile {
public:
    TDBFIVMemo(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew);
    void CreateFile() override;
    void ReadHeader() override;
    void Clear() override;
    void ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t Size, bool Binary) override;
    void WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size) override;
};

class TDBFFoxProMemo : public TDBFMemoFile {
public:
    TDBFFoxProMemo(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew);
    void CreateFile() override;
    void ReadHeader() override;
    void Clear() override;
    void ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t Size, bool Binary) override;
    void WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size) override;
};

class TDBFHiPerSixMemo : public TDBFMemoFile {
public:
    TDBFHiPerSixMemo(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew);
    void CreateFile() override;
    void ReadHeader() override;
    void Clear() override;
    void ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t Size, bool Binary) override;
    void WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size) override;
};

#define DBF_MEMO_ASSERT(cond) RTL_ASSERT("DBFMemos", cond)
