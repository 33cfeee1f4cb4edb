/*
 * Tests the memo file classes of five layouts against exact bytes and error messages. MakeMemo
 * picks the class for a layout, and each test builds it on a Fixture, whose dBase III table is the
 * memo's owner. The tests write and read memos directly, build damaged files byte by byte, and
 * swap a memo's Stream member for a wrapping stream. One wrapper runs out of room while writing
 * and the other cuts the file while it is read. The last two tests reach memo files through a
 * table and check that each error names the memo file.
 */
#include "dbf/DBFMemos.h"

#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "FreedBlockWatch.h"
#include "dbf/DBFCodecs.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"

namespace {

using namespace dbftest;

enum class Layout { DBaseIII, Clipper, DBaseIV, FoxPro, HiPerSix };

// With create true the constructor writes a new memo file at path, which the first test reads back
// at once. The nullptr return is reached only by a value outside the five enumerators.
std::unique_ptr<TDBFMemoFile> MakeMemo(Layout layout, TDBFDBase* owner, const std::filesystem::path& path, bool create)
{
    switch (layout) {
    case Layout::DBaseIII: return std::make_unique<TDBFMemoFile>(owner, path, create);
    case Layout::Clipper: return std::make_unique<TDBFClipperMemo>(owner, path, create);
    case Layout::DBaseIV: return std::make_unique<TDBFIVMemo>(owner, path, create);
    case Layout::FoxPro: return std::make_unique<TDBFFoxProMemo>(owner, path, create);
    case Layout::HiPerSix: return std::make_unique<TDBFHiPerSixMemo>(owner, path, create);
    }
    return nullptr;
}

std::string Zeros(std::size_t n) { return std::string(n, '\0'); }

// Members are built in declaration order, so Dir exists before Owner is given its path. The
// fixture itself writes no MEMOS.DBF.
struct Fixture {
    TempDir Dir;
    TDBFDBase Owner{Dir.Path(), "MEMOS.DBF", dfdBaseIII};
};

// A new file and the bytes of the memo "abc", byte for byte.
struct LayoutCase {
    Layout Kind;
    const char* Name;
    std::string NewFile;
    // The block number WriteMemo hands back for "abc", and the next free block that Clear
    // restores.
    std::int64_t FirstBlock;
    std::string MemoBlock;   // the bytes of the memo's blocks after writing "abc"
    std::string HeaderAfter; // the first header bytes after the write
};

TEST(DBFMemos, NewFilesAndTheFirstMemoAreLaidOutByteForByte)
{
    // The next free block, 1, as a little-endian 32-bit value, then zeros up to 512 bytes.
    const std::string dbt3Head = std::string("\x01\0\0\0", 4);
    // The dBase IV header is 1024 bytes. It holds the file's base name at offset 8 and a block
    // length of 0x0400 (1024) in bytes 20–21, so its first memo starts at 1 * 1024.
    std::string iv(1024, '\0');
    iv[0] = 1;
    std::memcpy(&iv[8], "MEMOS", 5);
    iv.replace(16, 6, std::string("\x00\x00\x02\x01\x00\x04", 6));
    // The FoxPro header stores its next free block, 8, big-endian, and its block length, 0x40 =
    // 64, in bytes 6–7. Eight 64-byte blocks cover the 512-byte header, so "abc" lands at 8 * 64 =
    // 512 with an 8-byte head (type 1, length 3) and 53 zeros of padding.
    std::string fpt = std::string("\0\0\0\x08\0\0\0\x40", 8) + Zeros(504);
    // HiPer-Six stores the next free block 8 and block length 64 little-endian, followed by the
    // "SIxMemo" signature. Its memo is written unpadded, so the file ends right after "abc".
    std::string smt = std::string("\x08\0\0\0\x40\0\0\0SIxMemo\0", 16) + Zeros(496);
    const LayoutCase cases[] = {
        {Layout::DBaseIII, "MEMOS.DBT", dbt3Head + Zeros(508), 1, "abc\x1A\x1A" + Zeros(507),
         std::string("\x02\0\0\0", 4)},
        {Layout::Clipper, "MEMOS.DBT", dbt3Head + Zeros(508), 1,
         std::string("\xFF\xFF\x80\x00\x0B\0\0\0abc", 11) + Zeros(501), std::string("\x02\0\0\0", 4)},
        {Layout::DBaseIV, "MEMOS.DBT", iv, 1, std::string("\xFF\xFF\x08\x00\x0B\0\0\0abc", 11) + Zeros(1013),
         std::string("\x02\0\0\0", 4)},
        {Layout::FoxPro, "MEMOS.FPT", fpt, 8,
         std::string("\0\0\0\x01\0\0\0\x03"
                     "abc",
                     11) +
             Zeros(53),
         std::string("\0\0\0\x09", 4)},
        {Layout::HiPerSix, "MEMOS.SMT", smt, 8, "abc", std::string("\x09\0\0\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name + std::string(" layout ") + std::to_string(int(c.Kind)));
        Fixture f;
        auto path = f.Dir.Path() / c.Name;
        auto memo = MakeMemo(c.Kind, &f.Owner, path, true);
        EXPECT_EQ(Hex(ReadFile(path)), Hex(c.NewFile));
        std::int64_t block = 0, size = 0;
        memo->WriteMemo(Text("abc"), false, block, size);
        EXPECT_EQ(block, c.FirstBlock);
        EXPECT_EQ(size, 3);
        std::string bytes = ReadFile(path);
        // The block times the block size is the memo's offset, for example 8 * 64 = 512 for
        // FoxPro. The next assertion also requires the memo to be the last thing in the file.
        const std::size_t start = std::size_t(block) * memo->BlockSize;
        ASSERT_EQ(bytes.size(), start + c.MemoBlock.size());
        EXPECT_EQ(Hex(bytes.substr(start)), Hex(c.MemoBlock));
        // The header's first four bytes now hold the block after the memo: 2 in the 512- and
        // 1024-byte layouts and 9 in the 64-byte ones, each in that layout's byte order.
        EXPECT_EQ(Hex(bytes.substr(0, 4)), Hex(c.HeaderAfter));
        // The next memo goes behind this one and the file reads back as written.
        memo->WriteMemo(Text("de"), false, block, size);
        // "abc" takes a single block in every layout, so the next free block after it is
        // FirstBlock + 1.
        EXPECT_EQ(block, c.FirstBlock + 1);
        memo.reset();
        // The writer is destroyed first, and a separate reader opens the existing file. ReadHeader
        // runs before ReadMemo so that BlockSize and NextFreeBlock come from the file.
        auto again = MakeMemo(c.Kind, &f.Owner, path, false);
        again->ReadHeader();
        TBlob blob;
        again->ReadMemo(blob, c.FirstBlock, 3, false);
        EXPECT_EQ(blob.AsString(), "abc");
        // Clear returns the file to a new file's state.
        again->Clear();
        // FoxPro and HiPer-Six files shrink back to their 512-byte header. The others return to
        // the new file's size: 512 bytes for dBase III and Clipper, 1024 for dBase IV.
        const std::size_t emptySize = c.Kind == Layout::FoxPro || c.Kind == Layout::HiPerSix ? 512 : c.NewFile.size();
        EXPECT_EQ(ReadFile(path).size(), emptySize);
        again->ReadHeader();
        EXPECT_EQ(again->NextFreeBlock, std::uint32_t(c.FirstBlock));
    }
}

TEST(DBFMemos, MemosOfEverySizeRoundTripInEveryLayout)
{
    for (Layout kind : {Layout::DBaseIII, Layout::Clipper, Layout::DBaseIV, Layout::FoxPro, Layout::HiPerSix}) {
        Fixture f;
        auto path = f.Dir.Path() / "MEMOS.MEM";
        auto memo = MakeMemo(kind, &f.Owner, path, true);
        const std::size_t bs = memo->BlockSize;
        // Around the block boundaries, and past the chunk the dBase IV and FoxPro readers read at once.
        const std::size_t sizes[] = {1, bs - 10, bs - 9, bs - 8, bs - 2, bs, 3 * bs + 5, 70000, 66 * 1024 + 3};
        std::vector<std::pair<std::int64_t, std::string>> written;
        for (std::size_t n : sizes) {
            std::string bytes(n, '\0');
            // The pattern depends on n, so each memo's bytes differ from the others', and a memo
            // read from the wrong block or offset shows up.
            for (std::size_t i = 0; i < n; ++i) bytes[i] = char('a' + (i * 7 + n) % 26);
            std::int64_t block = 0, size = 0;
            // The true flag writes the bytes as binary, leaving them unconverted by any code page;
            // the read at 292 passes true as well.
            memo->WriteMemo(Blob(bytes), true, block, size);
            EXPECT_EQ(size, std::int64_t(n));
            written.emplace_back(block, bytes);
        }
        memo.reset();
        auto reader = MakeMemo(kind, &f.Owner, path, false);
        reader->ReadHeader();
        for (const auto& [block, bytes] : written) {
            SCOPED_TRACE(fmt::format("layout {} size {}", int(kind), bytes.size()));
            TBlob blob;
            reader->ReadMemo(blob, block, std::int64_t(bytes.size()), true);
            // Comparing with == keeps a failure from printing strings of up to 70000 bytes.
            EXPECT_TRUE(blob.AsString() == bytes);
        }
    }
}

TEST(DBFMemos, TextMemosTravelInTheTablesCodePage)
{
    Fixture f;
    // The owner takes code page 1252 from its table file's header.
    dbftest::TableDefinition definition;
    // The table header carries the language driver byte of code page 1252. Owner.Open reads it,
    // and GetEncoding then converts between UTF-8 and that code page.
    definition.LanguageDriver = LanguageDriverId(dpWindowsANSILatin1);
    definition.Fields = {{"A", 'C', 1}};
    f.Dir.Write("MEMOS.DBF", dbftest::TableBytes(definition));
    f.Owner.Open();
    ASSERT_TRUE(f.Owner.GetEncoding());
    EXPECT_EQ(f.Owner.GetEncoding()->Encode("\xC3\xA9"), "\xE9");
    auto path = f.Dir.Path() / "MEMOS.FPT";
    TDBFFoxProMemo memo(&f.Owner, path, true);
    std::int64_t text = 0, binary = 0, size = 0;
    // The text memo is stored in code page 1252. The returned size, 4, counts the encoded bytes,
    // not the 5 UTF-8 bytes of the argument.
    memo.WriteMemo(Text("caf\xC3\xA9"), false, text, size);
    EXPECT_EQ(size, 4);
    memo.WriteMemo(Blob(std::string("\xE9\x00\xFF", 3)), true, binary, size);
    std::string bytes = ReadFile(path);
    // Blocks are 64 bytes and each starts with an 8-byte head, so text * 64 + 8 is where the
    // memo's data begins.
    EXPECT_EQ(Hex(bytes.substr(std::size_t(text) * 64 + 8, 4)), Hex("caf\xE9"));
    TBlob blob;
    // A size of 0 leaves the length to the block head. The text read decodes back to UTF-8, while
    // the binary read at 321 returns the stored bytes unchanged.
    memo.ReadMemo(blob, text, 0, false);
    EXPECT_EQ(blob.AsString(), "caf\xC3\xA9");
    TBlob raw;
    memo.ReadMemo(raw, binary, 0, true);
    EXPECT_EQ(Hex(raw.AsString()), Hex(std::string("\xE9\x00\xFF", 3)));
}

// Memo files built byte by byte, read at a block: what comes back or the error it gives.
struct ReadCase {
    const char* What;
    Layout Kind;
    std::string File;
    std::int64_t Block;
    std::int64_t Size;
    std::string Expected; // the memo, or the start of the error message
    bool Fails;
};

TEST(DBFMemos, ReadersStopAtTheEndOfTheirDataAndRefuseDamagedFiles)
{
    // A dBase III header whose next free block is 5, so block 7 lies past the data.
    const std::string dbt = std::string("\x05\0\0\0", 4) + Zeros(508);
    // Ten characters, the 0x1A terminator, then "after" and 'x' padding up to one 512-byte block.
    // The reader must stop at the terminator.
    std::string stop = "0123456789\x1A"
                       "after";
    stop.resize(512, 'x');
    const std::string fpt = std::string("\0\0\0\x0A\0\0\0\x40", 8) + Zeros(504);
    // The next free block is 3, and bytes 20–21 give the block length 0x0200 (512), so block 1
    // starts right after this 512-byte header.
    const std::string iv = std::string("\x03\0\0\0", 4) + Zeros(16) + std::string("\0\x02", 2) + Zeros(490);
    const std::string smt = std::string("\x09\0\0\0\x40\0\0\0SIxMemo\0", 16) + Zeros(496);
    const ReadCase cases[] = {
        {"dBase III: 0x1A ends the memo", Layout::DBaseIII, dbt + stop, 1, 0, "0123456789", false},
        {"dBase III: a short last block ends the memo", Layout::DBaseIII, dbt + "tail", 1, 0, "tail", false},
        {"dBase III: a block past the end", Layout::DBaseIII, dbt + stop, 7, 0, "Memo block 7 lies outside", true},
        {"Clipper: FF 00 is a block header", Layout::Clipper,
         dbt + std::string("\xFF\x00\x80\x00\x0A\0\0\0hi", 10) + Zeros(502), 1, 0, "hi", false},
        {"Clipper: 00 FF is a block header", Layout::Clipper,
         dbt + std::string("\x00\xFF\x80\x00\x0A\0\0\0hi", 10) + Zeros(502), 1, 0, "hi", false},
        {"Clipper: 00 00 is not", Layout::Clipper, dbt + std::string("\x00\x00\x80\x00\x0A\0\0\0hi", 10) + Zeros(502),
         1, 0, "Invalid DBT format", true},
        {"Clipper: a length past the file", Layout::Clipper,
         dbt + std::string("\xFF\xFF\x80\x00\x00\x10\0\0hi", 10) + Zeros(502), 1, 0, "DBT read error, ", true},
        // A wrong sign or a length below the head once failed an assertion that named no file.
        {"dBase IV: wrong sign", Layout::DBaseIV, iv + std::string("\xFE\xFF\x08\x00\x0A\0\0\0hi", 10), 1, 0,
         "Wrong DBT BlockHeader Sign 0008FFFE", true},
        {"dBase IV: length below 8", Layout::DBaseIV, iv + std::string("\xFF\xFF\x08\x00\x07\0\0\0hi", 10), 1, 0,
         "Wrong DBT BlockHeader Size 00000007", true},
        {"dBase IV: a length past the file", Layout::DBaseIV,
         iv + std::string("\xFF\xFF\x08\x00\xFF\xFF\xFF\x7F", 8) + "hi", 1, 0, "DBT read error, 2 bytes instead of",
         true},
        {"dBase IV: an unpadded last memo", Layout::DBaseIV, iv + std::string("\xFF\xFF\x08\x00\x0A\0\0\0hi", 10), 1, 0,
         "hi", false},
        {"FoxPro: the record type is not looked at", Layout::FoxPro, fpt + std::string("\0\0\0\x07\0\0\0\x02hi", 10), 8,
         0, "hi", false},
        {"FoxPro: a length past the file", Layout::FoxPro, fpt + std::string("\0\0\0\x01\xFF\xFF\xFF\xFFhi", 10), 8, 0,
         "BLOB read error, 2 bytes instead of 4294967295", true},
        {"FoxPro: a block past the end", Layout::FoxPro, fpt + std::string("\0\0\0\x01\0\0\0\x02hi", 10), 9, 0,
         "Memo block 9 lies outside", true},
        {"FoxPro: a block header cut short", Layout::FoxPro, fpt + std::string("\0\0\0", 3), 8, 0,
         "BLOB read error, 3 bytes instead of 8", true},
        {"HiPer-Six: the length comes from the record", Layout::HiPerSix, smt + "hello world", 8, 5, "hello", false},
        {"HiPer-Six: a length past the file", Layout::HiPerSix, smt + "hello", 8, 1 << 30,
         "BLOB read error, 5 bytes instead of 1073741824", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Fixture f;
        auto path = f.Dir.Write("MEMOS.MEM", c.File);
        auto memo = MakeMemo(c.Kind, &f.Owner, path, false);
        memo->ReadHeader();
        TBlob blob;
        // A stated length is checked against the file before a buffer of its size is reserved: none of these
        // small files makes the reader ask the heap for a large block.
        testsupport::TLargestBlockWatch blocks;
        // 64 KiB is far below the bogus lengths the failing cases state, such as 4294967295 or 1
        // << 30.
        const auto smallBlocksOnly = [&] { EXPECT_LT(blocks.Largest(), 64u << 10); };
        if (!c.Fails) {
            memo->ReadMemo(blob, c.Block, c.Size, true);
            EXPECT_EQ(blob.AsString(), c.Expected);
            smallBlocksOnly();
            continue;
        }
        try {
            memo->ReadMemo(blob, c.Block, c.Size, true);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            smallBlocksOnly();
            // Every error of the file's contents names the memo file.
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with(c.Expected)) << message;
            // Each message ends with CR LF and the full path of the memo file.
            EXPECT_TRUE(message.ends_with("\r\n" + path.string())) << message;
        }
    }
}

TEST(DBFMemos, DamagedHeadersAreRefusedWithTheFileName)
{
    const struct {
        const char* What;
        Layout Kind;
        std::string File;
    } cases[] = {
        {"dBase III header cut short", Layout::DBaseIII, std::string("\x01\0", 2)},
        {"dBase IV header cut short", Layout::DBaseIV, Zeros(21)},
        {"FoxPro header cut short", Layout::FoxPro, Zeros(100)},
        {"FoxPro block length 0", Layout::FoxPro, std::string("\0\0\0\x08", 4) + Zeros(508)},
        {"HiPer-Six block length 0", Layout::HiPerSix, std::string("\x08\0\0\0\0\0\0\0SIxMemo\0", 16) + Zeros(496)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Fixture f;
        auto path = f.Dir.Write("MEMOS.MEM", c.File);
        auto memo = MakeMemo(c.Kind, &f.Owner, path, false);
        try {
            memo->ReadHeader();
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            // A header that is too short, or a FoxPro or HiPer-Six block length of 0, gives only
            // this message, without the reason.
            EXPECT_EQ(std::string(e.what()), "Error opening memo file\r\n" + path.string());
        }
    }
    // A dBase IV header with block length 0 reads 512-byte blocks, as other readers do.
    Fixture f;
    // The next free block is 2 and the block-length field is zero. The memo "ok" sits at offset
    // 512, which is block 1 once 512-byte blocks are assumed.
    auto path = f.Dir.Write("MEMOS.DBT", std::string("\x02\0\0\0", 4) + Zeros(508) +
                                             std::string("\xFF\xFF\x08\x00\x0A\0\0\0ok", 10));
    TDBFIVMemo memo(&f.Owner, path, false);
    memo.ReadHeader();
    EXPECT_EQ(memo.BlockSize, 512);
    TBlob blob;
    memo.ReadMemo(blob, 1, 0, true);
    EXPECT_EQ(blob.AsString(), "ok");
}

// A stream that refuses writes after a number of bytes, as a full disk does.
class FailingStream : public dbf::TDBFStream {
public:
    // budget is the total number of bytes all writes together may put through to the inner stream.
    FailingStream(std::unique_ptr<dbf::TDBFStream> inner, std::size_t budget)
        : FInner(std::move(inner)), FBudget(budget)
    {
    }
    std::size_t ReadAt(std::int64_t o, void* b, std::size_t c) override { return FInner->ReadAt(o, b, c); }
    std::int64_t Size() override { return FInner->Size(); }
    bool IsReadOnly() const override { return false; }

protected:
    std::size_t DoWriteAt(std::int64_t o, const void* b, std::size_t c) override
    {
        // Once the budget is spent, a write returns a short count, or 0 without calling the inner
        // stream. SetSize passes through uncounted.
        std::size_t n = std::min(c, FBudget);
        FBudget -= n;
        return n ? FInner->WriteAt(o, b, n) : 0;
    }
    void DoSetSize(std::int64_t s) override { FInner->SetSize(s); }

private:
    std::unique_ptr<dbf::TDBFStream> FInner;
    std::size_t FBudget;
};

TEST(DBFMemos, AFailedWriteLeavesTheHeaderAndTheNextMemoTakesItsPlace)
{
    Fixture f;
    auto path = f.Dir.Path() / "MEMOS.FPT";
    TDBFFoxProMemo memo(&f.Owner, path, true);
    // The new file and its header are already written, so only the writes that follow count
    // against the 20 bytes.
    memo.Stream = std::make_unique<FailingStream>(std::move(memo.Stream), 20);
    std::int64_t block = 0, size = 0;
    try {
        memo.WriteMemo(Text(std::string(100, 'x')), false, block, size);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        // The 8-byte block head uses 8 of the 20 bytes, which leaves 12 for the 100 data bytes.
        EXPECT_NE(std::string(e.what()).find("Write error, written 12 instead of 100"), std::string::npos) << e.what();
    }
    // The failed write leaves the next free block at 8 in the header.
    EXPECT_EQ(Hex(ReadFile(path).substr(0, 4)), "00000008");
    // A plain file stream with no budget replaces the failing one. The next memo is then given
    // block 8, the block the failed write left unclaimed.
    memo.Stream = std::make_unique<dbf::TDBFFileStream>(path, false, dbf::TShareMode::DenyNone);
    memo.WriteMemo(Text("ok"), false, block, size);
    EXPECT_EQ(block, 8);
}

// A stream whose file is cut (another writer's rollback) while a memo is read: from the first read past
// offset From on, what lay beyond Cut reads as the zeros a racing cut leaves in the pages it empties, up to the
// size the file had.
class CutWhileReading : public dbf::TDBFStream {
public:
    // FOldSize is taken at construction, before any cut, and bounds the zeros later reads hand
    // out.
    CutWhileReading(std::unique_ptr<dbf::TDBFStream> inner, std::int64_t from, std::int64_t cut)
        : FInner(std::move(inner)), FFrom(from), FCut(cut), FOldSize(FInner->Size())
    {
    }
    std::size_t ReadAt(std::int64_t o, void* b, std::size_t c) override
    {
        // The cut happens at the first read strictly past From. A read at From itself, such as the
        // read that begins at a block head, still sees the real bytes.
        if (!FCutDone && o > FFrom) {
            FInner->SetSize(FCut);
            FCutDone = true;
        }
        if (!FCutDone || o < FCut) return FInner->ReadAt(o, b, c);
        // Reads at or past the old size return 0, which is an end of file. Reads before it return
        // zeros for whatever the caller asked within the old size.
        const std::size_t n = o >= FOldSize ? 0 : std::min<std::size_t>(c, std::size_t(FOldSize - o));
        std::memset(b, 0, n);
        return n;
    }
    std::int64_t Size() override { return FInner->Size(); }
    bool IsReadOnly() const override { return false; }

protected:
    std::size_t DoWriteAt(std::int64_t o, const void* b, std::size_t c) override { return FInner->WriteAt(o, b, c); }
    void DoSetSize(std::int64_t s) override { FInner->SetSize(s); }

private:
    std::unique_ptr<dbf::TDBFStream> FInner;
    std::int64_t FFrom, FCut, FOldSize;
    bool FCutDone = false;
};

// A rollback that cut the memo file while a memo was read handed out the zeros the cut left (or an end of the
// file) as the memo. Every layout's read is now checked against the size it started with.
TEST(DBFMemos, AMemoCutWhileItIsReadIsRefused)
{
    for (Layout kind : {Layout::DBaseIII, Layout::Clipper, Layout::DBaseIV, Layout::FoxPro, Layout::HiPerSix}) {
        SCOPED_TRACE(int(kind));
        Fixture f;
        auto path = f.Dir.Path() / "MEMOS.MEM";
        std::int64_t block = 0, size = 0;
        // 1636 bytes span four 512-byte blocks, so the read goes on after its first part and is
        // cut partway through.
        const std::string bytes(3 * 512 + 100, 'm');
        MakeMemo(kind, &f.Owner, path, true)->WriteMemo(Blob(bytes), true, block, size);
        for (bool cut : {false, true}) {
            auto reader = MakeMemo(kind, &f.Owner, path, false);
            reader->ReadHeader();
            const std::int64_t start = block * reader->BlockSize;
            // From and Cut both equal the memo's offset, so everything after the memo's first read
            // turns to zeros.
            if (cut) reader->Stream = std::make_unique<CutWhileReading>(std::move(reader->Stream), start, start);
            TBlob blob;
            // ReadMemo itself raises no error here. The cut is reported only by CheckLastRead,
            // which compares the read against the size the file had when the read started.
            reader->ReadMemo(blob, block, size, true);
            if (!cut) {
                EXPECT_EQ(blob.AsString(), bytes);
                EXPECT_NO_THROW(reader->CheckLastRead(block));
                continue;
            }
            EXPECT_EQ(ErrorOf([&] { reader->CheckLastRead(block); }),
                      fmt::format("Memo block {} was cut short while it was read\r\n{}", block, path.string()));
        }
    }
}

TEST(DBFMemoTables, AMissingMemoFileIsNamedWhenAMemoIsRead)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0x83;
    definition.Fields = {{"NAME", 'C', 5}, {"NOTES", 'M', 10}};
    // Five bytes of NAME and a ten-byte memo field that points to block 1. No memo file is written
    // beside the table.
    definition.Records = {"abc           1"};
    dir.Write("NOMEMO.DBF", TableBytes(definition));
    TDBFDBase table(dir.Path(), "NOMEMO.DBF", dfdBaseIII);
    table.Open();
    table.OpenFile(true, false);
    table.First();
    ASSERT_TRUE(table.ReadRecord());
    EXPECT_EQ(table.GetFieldText(0), "abc");
    rtl::Variant value;
    try {
        table.GetFieldValue(1, value);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        // The path looked for is the table's base name with a lower-case .dbt extension.
        EXPECT_NE(std::string(e.what()).find((dir.Path() / "NOMEMO.dbt").string()), std::string::npos) << e.what();
    }
}

// A damaged memo file met through a table names the memo file, in every memo layout the dialects write: the
// memo "hello" of record 1, then its file damaged byte by byte.
TEST(DBFMemoTables, DamagedMemoFilesAreNamedWhenTheirMemoIsRead)
{
    const struct {
        const char* What;
        TDBFFormat Format;
        std::function<void(std::string&)> Damage;
        const char* Message;
    } cases[] = {
        {"dBase III .DBT cut before the memo", dfdBaseIII, [](std::string& f) { f.resize(512); },
         "Memo block 1 lies outside the memo file (512 bytes)"},
        {"dBase IV .DBT with a wrong block sign", dfdBaseIV, [](std::string& f) { f.at(1024) = '\xFE'; },
         "Wrong DBT BlockHeader Sign 0008FFFE"},
        {"dBase IV .DBT with a block length below its head", dfdBaseIV,
         [](std::string& f) { f.replace(1028, 4, "\x03\0\0\0", 4); }, "Wrong DBT BlockHeader Size 00000003"},
        {"FoxPro .FPT with a length past the file: 56 bytes follow the head in its block", dfFoxPro2,
         [](std::string& f) { f.replace(512 + 4, 4, "\x7F\xFF\xFF\xFF", 4); },
         "BLOB read error, 56 bytes instead of 2147483647"},
        {"HiPer-Six .SMT cut inside the memo", dfHiPerSix, [](std::string& f) { f.resize(f.size() - 2); },
         "BLOB read error, 3 bytes instead of 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir;
        {
            auto t = TDBFDBase::CreateForFormat(c.Format, dir.Path(), "T", c.Format);
            TTableMembers m;
            for (const auto& [name, type, length] : {std::tuple{"NAME", "CHAR", 5}, std::tuple{"NOTES", "MEMO", -1}}) {
                TColumnInfo info;
                info.Name = name;
                info.DataType = type;
                info.Length = length;
                m.Columns.push_back(info);
            }
            t->CreateTable(dir.Path(), "T", m);
            TVirtualValues row{Text("abc"), Text("hello")};
            t->AppendRecord(row);
        }
        std::filesystem::path memo;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().extension() != ".dbf" && entry.path().extension() != ".DBF") memo = entry.path();
        ASSERT_FALSE(memo.empty());
        std::string bytes = ReadFile(memo);
        c.Damage(bytes);
        dir.Write(memo.filename().string(), bytes);
        auto t = TDBFDBase::CreateForFormat(c.Format, dir.Path(), "T", c.Format);
        t->Open();
        t->OpenFile(true, false);
        // Record number 0 is the first record, the one whose memo is "hello".
        t->SetRecNo(0);
        ASSERT_TRUE(t->ReadRecord());
        EXPECT_EQ(t->GetFieldText(0), "abc");
        rtl::Variant value;
        EXPECT_EQ(ErrorOf([&] { t->GetFieldValue(1, value); }), std::string(c.Message) + "\r\n" + memo.string());
    }
}

} // namespace
