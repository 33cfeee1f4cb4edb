// The production index of dBase IV, V and VII tables (".MDX"): its on-disk records read and written at
// explicit byte offsets, the numeric key codec, and the B-trees of its tags (search, stepping, insertion
// with page splits, deletion, tag creation and removal, emptying).
//
// Every block number, count and length taken from the file is checked against the file before use: a
// damaged index gives an Exception naming the file, never an access outside a buffer or an endless walk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbf/DBFCollation.h"
#include "dbf/DBFStream.h"
#include "platform/rtl/FmtBcd.h"

struct TTagKeys; // dbf/DBFIndexes.h

// Numeric keys: 12 bytes. Byte 0 = 52 + the decimal exponent e of the value 0.d1d2... x 10^e; byte 1 =
// bit 7 the sign, bits 2-6 the number of significant digits, bit 0 set; bytes 2-11 = up to 20 digits as
// packed BCD, high nibble first. Zero is 34 01 and ten zero bytes.
void BcdToMDXNumber(const TBcd& Value, unsigned char* Key);
TBcd MDXNumberToBcd(const unsigned char* Key);
// The numeric key of a binary double as Free Pascal's TDbf builds it: the double as that run time prints an
// 80-bit float to 17 significant digits, those rounded to 15 decimals, at most 16 of them kept (cut, not
// rounded). For most values the digits are the exact decimal ones; for others they are the double's expansion
// just below or above (130.73 holds 1307299999999999). Zero and values below 5E-16 give the zero key.
void BinaryDoubleToMDXNumber(double Value, unsigned char* Key);
// Orders two numeric keys by value; the digit-count field is not part of the value and is ignored, so
// keys of equal values written by other programs with another count compare equal.
int CompareMDXNumbers(const unsigned char* A, const unsigned char* B);

namespace dbf {

constexpr std::uint32_t MDXBlockSize = 512;
constexpr int MDXMaxTags = 48;
constexpr int MDXHeaderSize = 47;
constexpr int MDXTagHeaderSize = 260;
constexpr int MDXExpressionLength = 219;
// A tag with a FOR condition: a non-zero flag in its header, the condition's text further on in the header's
// page (when the page reaches that far), zero-terminated like the key expression.
constexpr int MDXForFlagOffset = 245;
constexpr int MDXForExpressionOffset = 478;

// The byte offsets of the file's records (little-endian numbers).
namespace mdx {

// The file header (MDXHeaderSize bytes at offset 0).
constexpr int HeaderVersion = 0;          // 1 byte: 2, or 3 for dBase VII's layout
constexpr int HeaderCreated = 1;          // 3 bytes: year - 1900, month, day
constexpr int HeaderDataName = 4;         // the table's name, without extension, zero-padded
constexpr std::size_t DataNameLength = 8; // bytes of the name written
constexpr int HeaderBlockMultiplier = 20; // 2 bytes: 512-byte blocks per page
constexpr int HeaderPageSize = 22;        // 2 bytes
constexpr int HeaderProduction = 24;      // 1 byte: 1, the table's production index
constexpr int HeaderTagSlots = 25;        // 1 byte
constexpr int HeaderTagEntryLength = 26;  // 1 byte: EntryShortLength or EntryLongLength
constexpr int HeaderTagsInUse = 28;       // 2 bytes
constexpr int HeaderLanguageDriver = 31;  // 1 byte
constexpr int HeaderNextFreeBlock = 32;   // 4 bytes
constexpr int HeaderFreeList = 36;        // 4 bytes: first block of a list of freed blocks, kept 0
constexpr int HeaderFreeCount = 40;       // 4 bytes: blocks on that list, kept 0
constexpr int HeaderUpdated = 44;         // 3 bytes: the date of the last change

// A tag table entry: from block 1 on, entry 0 unused, then one per tag. Short entries hold names of up to
// 11 characters, long ones (dBase VII's) of up to 33, and every field after the name lies 22 bytes further.
constexpr int EntryShortLength = 32;
constexpr int EntryLongLength = 43;
constexpr int EntryHeaderBlock = 0; // 4 bytes: the block of the tag header
constexpr int EntryName = 4;
constexpr int EntryNameLength(bool Long) { return Long ? 33 : 11; }
constexpr int EntryAfterName(bool Long, int ShortOffset) { return ShortOffset + (Long ? 22 : 0); }
constexpr int EntryKeyFormat(bool Long) { return EntryAfterName(Long, 15); } // 1 byte
constexpr int EntryThread(bool Long) { return EntryAfterName(Long, 16); }    // 3 bytes: links of the tag chain
constexpr int EntryMark(bool Long) { return EntryAfterName(Long, 19); }      // 1 byte: EntryMarkValue
constexpr int EntryKeyType(bool Long) { return EntryAfterName(Long, 20); }   // 1 byte: the key type letter
constexpr unsigned char EntryMarkValue = 2;

// The key format byte of a tag (entry and header).
constexpr unsigned char KeyFormatPlain = 0x10;
constexpr unsigned char KeyFormatDescending = 0x08;
constexpr unsigned char KeyFormatUnique = 0x40;

// The tag header (MDXTagHeaderSize bytes at the start of the tag's header block).
constexpr int TagRoot = 0;            // 4 bytes: the root page's block
constexpr int TagBlocksAllocated = 4; // 4 bytes
constexpr int TagKeyFormat = 8;       // 1 byte
constexpr int TagKeyType = 9;         // 1 byte: the key type letter
constexpr int TagLanguageDriver = 10; // 1 byte: the file's, 0 in version 3 files
constexpr int TagKeyLength = 12;      // 2 bytes
constexpr int TagMaxKeys = 14;        // 2 bytes: keys a page takes
constexpr int TagItemLength = 18;     // 2 bytes: pointer and key, rounded up by some writers
constexpr int TagState = 20;          // 1 byte: TagStateNew, TagStateKeysWritten
constexpr int TagExpression = 24;     // MDXExpressionLength bytes, zero-terminated
constexpr int TagKeysWritten = 246;   // 1 byte: 1 once a key was inserted
constexpr int TagFirstRoot = 248;     // 4 bytes: the root the tag was made with
constexpr int TagLastPage = 252;      // 4 bytes: the page allocated last
constexpr int TagUpdated = 257;       // 3 bytes: the date of the last change
constexpr unsigned char TagStateNew = 1;
constexpr unsigned char TagStateKeysWritten = 2;

// A page: its item count, the page of the tag allocated before it, then the items, each a pointer (a record
// number in a leaf, a child block in an interior page, 0 after a leaf's last key) and a key. An interior page
// has one pointer more than it has keys.
constexpr int PageCount = 0;    // 4 bytes
constexpr int PagePrevious = 4; // 4 bytes
constexpr int PageItems = 8;
constexpr int ItemKey = 4; // after the item's 4-byte pointer
// Bytes of a page that hold no key: the count, the previous page and the pointer after the last key.
constexpr int PageOverhead = PageItems + ItemKey;

} // namespace mdx

// The file header (47 bytes at offset 0).
struct TMDXHeader {
    std::array<unsigned char, MDXHeaderSize> Bytes{};
    int Version() const { return Bytes[mdx::HeaderVersion]; }
    std::uint16_t BlockMultiplier() const;
    std::uint16_t PageSize() const;
    int TagSlots() const { return Bytes[mdx::HeaderTagSlots]; }
    int TagEntryLength() const { return Bytes[mdx::HeaderTagEntryLength]; }
    std::uint16_t TagsInUse() const;
    void SetTagsInUse(std::uint16_t n);
    int LanguageDriver() const { return Bytes[mdx::HeaderLanguageDriver]; }
    std::uint32_t NextFreeBlock() const;
    void SetNextFreeBlock(std::uint32_t b);
};

// One tag table entry as the file stores it: 32 bytes (short names) or 43 bytes (33-character names).
struct TMDXTag {
    std::vector<unsigned char> Bytes;
    bool LongLayout() const { return Bytes.size() >= mdx::EntryLongLength; }
    std::uint32_t HeaderBlock() const;
    void SetHeaderBlock(std::uint32_t b);
    std::string_view NameBytes() const; // up to the first zero byte
    int KeyFormatOffset() const { return mdx::EntryKeyFormat(LongLayout()); }
    int KeyTypeOffset() const { return mdx::EntryKeyType(LongLayout()); }
};

// The tag header (260 bytes at the start of the tag's header block).
struct TIndexHeader {
    std::array<unsigned char, MDXTagHeaderSize> Bytes{};
    std::uint32_t Root() const;
    void SetRoot(std::uint32_t b);
    std::uint32_t BlocksAllocated() const;
    void SetBlocksAllocated(std::uint32_t n);
    int KeyFormat() const { return Bytes[mdx::TagKeyFormat]; }
    char KeyType() const { return char(Bytes[mdx::TagKeyType]); }
    int KeyLength() const;
    int MaxKeys() const;
    int ItemLength() const;
    std::string Expression() const;  // up to the first zero byte, at most 219 characters
    std::uint32_t FirstRoot() const; // the root the tag was made with; some writers leave it zero
    std::uint32_t LastPage() const;
    void SetLastPage(std::uint32_t b);
    bool HasFor() const { return Bytes[MDXForFlagOffset] != 0; }

    std::string ForExpression; // read from the header's page by Open when HasFor; not part of Bytes
};

// One level of a position in a tag: a page (block number), the entry on it, and whether it is a leaf.
struct TMDXLevel {
    std::uint32_t Page = 0;
    std::int32_t Entry = 0;
    bool Leaf = false;
};
// Root first, leaf last.
using TMDXPath = std::vector<TMDXLevel>;

// What a new tag is made from: the table field's type letter and length, and whether it is unique.
struct TMDXNewTag {
    std::string Name;       // upper-cased and cut by AddTag
    std::string Expression; // upper-cased by AddTag
    char FieldType = 0;
    int FieldLength = 0;
    bool Unique = false;
};

// The tags of one MDX file over a stream. The table's dialect decides the key types allowed and compared
// (dBase VII adds +, I, @, O); the file's own version and entry length decide its layout.
class TMDXIndex {
public:
    TMDXIndex(TDBFStream* Stream, std::filesystem::path FileName, bool DBaseVII);

    // A new empty file: header block and tag table area, no tags.
    void CreateEmpty(std::uint8_t LanguageDriver, std::string_view DataName);
    // Reads the header and the tag entries and headers (with the text of a FOR condition). Stops at the first
    // tag whose key expression is empty (trimmed): with IgnoreEmpty that tag and all later ones stay unread
    // (StopTag tells which), else "Index expression is empty" is raised.
    void Open(bool IgnoreEmpty);
    int ReadTagCount() const { return FStopTag; }

    int TagCount() const { return int(FTags.size()); }
    const TMDXTag& Tag(int T) const { return FTags.at(T); }
    const TIndexHeader& Header(int T) const { return FHeaders.at(T); }
    const TMDXHeader& FileHeader() const { return FHeader; }
    bool IsUnique(int T) const { return (FHeaders.at(T).KeyFormat() & mdx::KeyFormatUnique) != 0; }
    bool IsDescending(int T) const { return (FHeaders.at(T).KeyFormat() & mdx::KeyFormatDescending) != 0; }
    char KeyType(int T) const;
    void SetKeyType(int T, char Letter);
    int KeyLength(int T) const { return FHeaders.at(T).KeyLength(); }
    int FindTag(std::string_view Name) const; // ASCII case ignored; -1 when none

    // Character keys compare in the order of the file's language driver (0x58: DBWINWE0; others: bytes).
    int CompareKeys(const unsigned char* A, const unsigned char* B, char KeyType, int KeyLength) const;
    const TCollation& Collation() const { return *FCollation; }
    // Puts another language driver into the header (written by the next header write) and compares in its
    // order: only for an index about to be emptied (Clear).
    void SetLanguageDriver(std::uint8_t LanguageDriver);
    // One walk over every page of a tag: whether each key sorts with or after the one before it (with or
    // before it in a descending tag).
    TKeyOrder CheckOrder(int T);

    // Tag maintenance.
    void AddTag(const TMDXNewTag& NewTag);
    // Gives tag T the key type and length AddTag gives a new tag over Form's field (its other members are not
    // used), keeping everything else of the tag; its entries must be rebuilt (Clear, then every key).
    void ReformTag(int T, const TMDXNewTag& Form);
    void DeleteTag(std::string_view Name);
    void Clear();

    // Positions. A leaf entry equal to the page's count stands after its last key.
    TMDXPath FirstPath(int T);
    TMDXPath LastPath(int T);
    // Top-down search for the first entry not below Key (an empty Key matches every entry); Exact tells
    // whether it equals Key. With SkipToEntry a position after a page's last key moves on to the next
    // entry of the tag when there is one.
    // Start names the page the search begins at (0: the tag's root).
    TMDXPath FindPath(int T, std::span<const unsigned char> Key, bool& Exact, bool SkipToEntry = true,
                      std::uint32_t Start = 0);
    // Steps the position at Level (the levels below follow) to the next / previous entry, passing over
    // empty pages; false, and the path unchanged, at the end of the tag.
    bool NextEntry(TMDXPath& Path, int T, int Level);
    bool PriorEntry(TMDXPath& Path, int T, int Level);
    TMDXPath FindLastEqual(int T, std::span<const unsigned char> Key, bool& Exact);
    TMDXPath ForwardToLastEqual(const TMDXPath& Path, int T, std::span<const unsigned char> Key, bool& Found);
    void CollectRecNos(TMDXPath From, const TMDXPath& To, int T, std::vector<std::int32_t>& List);
    // Cuts the entries from From to To inclusive at the leaf pages: for each page they lie on, in the tag's
    // order, appends the positions of the first and the last of them on it. A walk that leaves the tag before
    // it reaches To's page raises "IncEntryNo Error", leaving List as it was.
    void SplitRange(TMDXPath From, const TMDXPath& To, int T, std::vector<TMDXPath>& List);
    // The record number and key at a leaf position; false when it stands on no entry.
    bool EntryAt(const TMDXPath& Path, int T, std::int32_t& RecNo, std::vector<unsigned char>* Key = nullptr);

    void InsertKey(int T, std::int32_t RecNo, std::span<const unsigned char> Key);
    // Fills tag T, empty, bottom-up with the entries at Order (positions in Keys, whose keys are of the tag's
    // length, in the tag's order): leaves of up to the tag's keys per page, interior pages of fewer, as
    // InsertKey keeps them, pages of a level shared out evenly, each interior key the last key below it. New
    // pages go at the end of the file, the top one into the tag's root page.
    void BuildTag(int T, const TTagKeys& Keys, const std::vector<std::uint32_t>& Order);
    // Removes record RecNo's entry: the one under Key, or else the record's entry under any key (an empty
    // Key looks at every entry at once).
    void DeleteKey(int T, std::int32_t RecNo, std::span<const unsigned char> Key);

    // The first block after the tag table: the header block and 49 entries (the first unused) of the file's entry
    // length. Version 3 files of some writers keep 32-byte entries, so the length decides, not the version.
    std::uint32_t FirstBlock() const { return FHeader.TagEntryLength() >= mdx::EntryLongLength ? 6 : 4; }
    std::uint32_t PageSize() const { return FPageSize; }

    // Whether pages read and written are kept in memory: only while no other writer can change the file (the
    // table's writer lock is held). Turning it off forgets them; so does reading the file again (Open), which
    // follows every rollback and every session start.
    void KeepPages(bool On);
    // Forgets every kept page and the file's size (the file was changed past this object).
    void DropPages();

private:
    // Where a new entry under Key goes in a tag that takes equal keys: just after the last entry equal to Key,
    // on its page (before the first entry above Key), found top-down without a walk along the equal ones.
    TMDXPath PathAfterEqual(int T, std::span<const unsigned char> Key);
    // Removes record RecNo's entry from the run of entries equal to Key (every entry when Key is empty); false
    // when the run holds none. The pages above are kept as other readers of the file expect them: every
    // interior key equal to the last key below it, no empty page in the tree.
    bool RemoveEntry(int T, std::int32_t RecNo, std::span<const unsigned char> Key);
    // After the last key below Path[Level]'s entry became Key: the interior key of that entry, or of the
    // first level up where the entry is not the rightmost pointer, becomes Key.
    void UpdateSeparator(const TMDXPath& Path, int T, int Level, std::span<const unsigned char> Key);
    // Takes the child that Path[Level]'s entry points to out of that page (the child is empty). A root left
    // with one pointer and no key is replaced by its child; any other such page is refilled (Refill).
    void RemoveChild(const TMDXPath& Path, int T, int Level);
    // Path[Level], an interior page left with one pointer and no key, takes a child from a sibling of two keys
    // or more, or merges with it; every leaf stays at the same depth.
    void Refill(const TMDXPath& Path, int T, int Level);
    struct TPage {
        std::vector<unsigned char> Bytes;
        int ItemLength = 0;
        std::uint32_t Count() const;
        void SetCount(std::uint32_t n);
        std::uint32_t Pointer(std::uint32_t I) const;
        void SetPointer(std::uint32_t I, std::uint32_t V);
        const unsigned char* Key(std::uint32_t I) const;
        unsigned char* KeyData(std::uint32_t I);
        bool HasPointerSlot(std::uint32_t I) const;
    };
    struct TGeometry {
        int KeyLength = 0;
        int ItemLength = 0;
        std::uint32_t MaxKeys = 0;  // keys a leaf takes before it splits; an interior page takes one fewer
        std::uint32_t Capacity = 0; // keys a page of the file can hold
    };

    [[noreturn]] void Damaged(const std::string& What) const;
    // The key type and length of a new tag over NewTag's field; raises for a field no key of the file holds.
    void NewKeyForm(const TMDXNewTag& NewTag, char& KeyType, int& KeyLength) const;
    void CheckBlock(std::uint32_t Block, std::uint32_t Length);
    void ReadPage(int T, std::uint32_t Block, TPage& Page);
    // Every write of the file: through the stream, keeping the kept pages and size in step.
    void WriteBytes(std::int64_t Offset, const void* Bytes, std::size_t Count, const char* Failure);
    std::int64_t FileSize();
    void WritePage(std::uint32_t Block, const TPage& Page);
    bool IsLeaf(int T, const TPage& Page) const;
    // Positions one can stand on: the keys of a leaf, the keys plus the rightmost pointer of an interior page.
    std::uint32_t Limit(int T, const TPage& Page) const;
    void WriteHeader();
    void WriteTagHeader(int T);
    std::string ReadForExpression(std::uint32_t Block) const;
    std::uint32_t FreeBlock();
    std::uint32_t NewPage(int T, TPage& Page);
    void Descend(TMDXPath& Path, int T, int FromLevel, bool Last, TPage& Page);
    // The descent of FindPath and PathAfterEqual from block Start (0: the tag's root) to a leaf: on each page
    // the first entry at or after Key (AtOrAfter), or the first entry above Key (AfterEqual), in the tag's
    // order. Page is left holding the leaf; LastCompare is the comparison of Key with the leaf entry chosen
    // (when there is one); with AfterEqual, BeforeEqual is the deepest level above the leaf whose chosen entry
    // has an entry before it, when that entry equals Key (-1 otherwise). LastLeaf, when given, tells whether
    // every page above the leaf chose its last pointer: no entry of the tag follows the leaf's.
    enum class TDescent : std::uint8_t { AtOrAfter, AfterEqual };
    TMDXPath DescendTo(int T, std::span<const unsigned char> Key, TDescent Mode, std::uint32_t Start, TPage& Page,
                       int& LastCompare, int& BeforeEqual, bool* LastLeaf = nullptr);
    void SetGeometry(int T);
    int CompareEntry(int T, const TPage& Page, std::uint32_t I, std::span<const unsigned char> Key) const;
    // Puts a pointer and Key at item D of a page that has room for them (an interior page: RightPointer
    // after them), laying the page out as a page written whole is.
    void InsertItem(TPage& Page, bool Leaf, std::uint32_t D, std::uint32_t Pointer, std::uint32_t RightPointer,
                    std::span<const unsigned char> Key, const TGeometry& G);
    void InsertEntry(TMDXPath& Path, int Level, int T, std::uint32_t Pointer, std::uint32_t RightPointer,
                     std::span<const unsigned char> Key);
    void MarkKeysWritten(int T);
    std::uint32_t StepBudget();

    TDBFStream* FStream;
    std::filesystem::path FFileName;
    bool FDBaseVII;
    TMDXHeader FHeader;
    std::vector<TMDXTag> FTags;
    std::vector<TIndexHeader> FHeaders;
    std::vector<TGeometry> FGeometry;
    int FStopTag = 0;
    std::uint32_t FPageSize = 1024;
    const TCollation* FCollation = &TCollation::Bytes();
    bool FKeepPages = false;
    std::unordered_map<std::uint32_t, std::vector<unsigned char>> FPages; // by block, while FKeepPages
    std::int64_t FKnownSize = -1;                                         // while FKeepPages; -1: ask the file
};

} // namespace dbf
