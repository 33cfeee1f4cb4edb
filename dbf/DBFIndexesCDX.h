// CDX index files (FoxPro 2, Visual FoxPro, Codebase): TCDXFile and the trees and node codec under it,
// implemented in dbf/DBFIndexesCDX.cpp. The framework they plug into is dbf/DBFIndexes.h.
//
// A compound index: a directory (itself a small tag, numbered -1, whose keys are the tag names and whose
// record numbers are the offsets of the tag headers) and one B-tree per tag, in 512-byte nodes addressed by
// their byte offset. Interior nodes hold (key, big-endian record number, big-endian child) entries, the key
// being the largest of the child's subtree; leaves compress each key against the previous one (duplicate and
// trailing byte counts). Every operation sees a node's entries expanded: key bytes, big-endian record
// number, big-endian child offset (0 in leaves). Everything read from the file (counts, bit widths, offsets,
// lengths) is checked before use; a damaged file raises an Exception naming the file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbf/DBFCollation.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFStream.h"

namespace dbf::cdx {

constexpr int NodeSize = 512;
constexpr int HeaderSize = 1024;

// A node (little-endian): attributes (naRoot, naLeaf), entry count, left and right sibling offsets.
constexpr int NodeAttributes = 0; // 2 bytes
constexpr int NodeCount = 2;      // 2 bytes
constexpr int NodeLeft = 4;       // 4 bytes, NoSibling for none
constexpr int NodeRight = 8;      // 4 bytes, NoSibling for none
constexpr int NodeEntries = 12;   // an interior node's entries
// A leaf: its free bytes, the bit layout of its packed entry information (TCDXLeafLayout), the packed
// information from LeafInfo on, the stored key bytes from the node's end down.
constexpr int LeafFreeBytes = 12; // 2 bytes
constexpr int LeafRecNoMask = 14; // 4 bytes
constexpr int LeafDupMask = 18;   // 1 byte each from here
constexpr int LeafTrailMask = 19;
constexpr int LeafRecNoBits = 20;
constexpr int LeafDupBits = 21;
constexpr int LeafTrailBits = 22;
constexpr int LeafBytesPerEntry = 23;
constexpr int LeafInfo = 24;
// Room for the packed entry information and the stored key bytes of a leaf (512 - 24).
constexpr int LeafRoom = NodeSize - LeafInfo;
// Room for the entries of an interior node (512 - 12).
constexpr int InteriorRoom = NodeSize - NodeEntries;

// A tag header (little-endian).
constexpr int TagRoot = 0;            // 4 bytes: offset of the root node
constexpr int TagFreeList = 4;        // 4 bytes
constexpr int TagKeyLength = 12;      // 2 bytes
constexpr int TagOptions = 14;        // 1 byte
constexpr int TagSignature = 15;      // 1 byte
constexpr int TagDescending = 502;    // 2 bytes, not 0: descending
constexpr int TagKeyExprLength = 504; // 2 bytes each: lengths with the terminating zero
constexpr int TagForExprLength = 506;
constexpr int TagKeyExprLength2 = 510; // the key expression's length once more
constexpr int TagExpressions = 512;    // the expression pool: key expression, then FOR expression
constexpr int ExpressionPoolSize = HeaderSize - TagExpressions;
// Largest key: two interior entries must fit in a node, and a leaf's counts fit their one-byte masks.
constexpr int MaxKeyLength = 240;
// Key length of the tag directory (tag names).
constexpr int DirectoryKeyLength = 10;
constexpr std::int32_t NoSibling = -1;

enum : std::uint16_t { naRoot = 1, naLeaf = 2 };

// Bits needed to write n (0 for 0, 1 for 1, 2 for 2 and 3 ...) and the mask of b bits (all 32 set from 32).
int BitLength(std::uint64_t n);
std::uint32_t BitMask(int bits);

inline std::uint32_t ReadBE32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline void WriteBE32(unsigned char* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// The unpacked information of one leaf entry.
struct TCDXCompKeyParams {
    std::uint32_t RecNo = 0;
    std::int32_t Duplicates = 0;
    std::int32_t Trailing = 0;
};

// The bit layout of a leaf's packed entry information (node bytes 14 to 23).
struct TCDXLeafLayout {
    std::uint32_t RecNoMask = 0;
    std::uint8_t DupMask = 0;
    std::uint8_t TrailMask = 0;
    std::uint8_t RecNoBits = 0;
    std::uint8_t DupBits = 0;
    std::uint8_t TrailBits = 0;
    std::uint8_t BytesPerEntry = 0;
};

TCDXCompKeyParams GetRecInfo(const unsigned char* Info, const TCDXLeafLayout& Layout);
void PutRecInfo(unsigned char* Info, const TCDXLeafLayout& Layout, const TCDXCompKeyParams& Params);
// The layout a leaf gets for its largest record number and its key length.
TCDXLeafLayout MakeLeafLayout(std::uint32_t MaxRecNo, int KeyLength);

// A node with its entries expanded (count x (key length + 8) bytes).
struct TCDXNode {
    std::uint16_t Attributes = naRoot | naLeaf;
    std::int32_t Left = NoSibling;
    std::int32_t Right = NoSibling;
    std::vector<unsigned char> Entries;
    int EntryLength = 8;

    bool IsLeaf() const { return (Attributes & naLeaf) != 0; }
    bool IsRoot() const { return (Attributes & naRoot) != 0; }
    int Count() const { return int(Entries.size() / std::size_t(EntryLength)); }
    const unsigned char* Entry(int I) const { return Entries.data() + std::size_t(I) * std::size_t(EntryLength); }
    unsigned char* Entry(int I) { return Entries.data() + std::size_t(I) * std::size_t(EntryLength); }
    std::uint32_t RecNo(int I) const { return ReadBE32(Entry(I) + EntryLength - 8); }
    std::uint32_t Child(int I) const { return ReadBE32(Entry(I) + EntryLength - 4); }
};

// Expands a node image; Offset and FileName only word the error of a damaged node.
void ExpandNode(const unsigned char* Image, int KeyLength, char KeyType, TCDXNode& Node, std::int64_t Offset,
                const std::string& FileName);
// Builds a node image from expanded entries; false when they do not fit in one node.
bool BuildNode(unsigned char* Image, int KeyLength, char KeyType, const TCDXNode& Node);
// Puts Entry (key bytes, big-endian record number) at position I of the leaf whose Image is what BuildNode lays
// out for Node, so that Image becomes what BuildNode lays out for Node with the entry: the new entry's bytes
// go in, the next entry's shared and stored bytes change, the key bytes after them shift. False, Image
// unchanged, where the entry does not fit or its record number needs a wider field (BuildNode then decides).
bool InsertIntoLeafImage(unsigned char* Image, int KeyLength, char KeyType, const TCDXNode& Node, int I,
                         const unsigned char* Entry);

// A 1024-byte tag header (the directory's at 0, a tag's where its directory entry points).
struct TCDXTagHeader {
    std::int32_t Root = 0;
    std::int32_t FreeList = 0;
    std::uint16_t KeyLength = 0;
    std::uint8_t Options = 0;
    std::uint8_t Signature = 1;
    std::uint16_t Descending = 0;
    std::string KeyExpression;
    std::string ForExpression;
};
// Reads a header image; false when its lengths do not fit the 512-byte expression pool.
bool DecodeTagHeader(const unsigned char* Image, TCDXTagHeader& Header);
void EncodeTagHeader(unsigned char* Image, const TCDXTagHeader& Header);

// Key comparison of a key type: byte order for binary keys, text order (ending at a zero byte) for C, Q, V;
// C and V keys in Collation (null: byte order).
int CompareCDXKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength,
                   const TCollation* Collation = nullptr);

// One level of a position in a tree; a path runs from the root (front) to a leaf (back).
struct TCDXLevel {
    std::uint32_t Page = 0;
    std::int32_t Entry = 0;
    bool Leaf = false;
};
using TCDXPath = std::vector<TCDXLevel>;

// The node images of one file kept while no other writer can change it (the table's writer lock is held), and
// the file's size then; the trees of the file share them. Forgotten when the lock goes, when the file is read
// again (every rollback and session start does) and when it is written past the trees.
struct TCDXNodeCache {
    // A kept image's node as ExpandNode gives it for the key type and length, and whether the image is also what
    // BuildNode lays out for that node (this library wrote it so), which lets an insertion edit the image in place.
    struct TExpanded {
        TCDXNode Node;
        char KeyType = 0;
        int KeyLength = 0; // 0: the image was written since, and this node is not its expanded form
        bool Built = false;
    };
    bool On = false;
    std::unordered_map<std::uint32_t, std::array<unsigned char, NodeSize>> Images;
    std::unordered_map<std::uint32_t, TExpanded> Expanded; // of kept images only
    std::int64_t Size = -1;                                // -1: not known
    void Drop()
    {
        Images.clear();
        Expanded.clear();
        Size = -1;
    }
    void Keep(bool Keep)
    {
        if (Keep == On) return;
        Drop();
        On = Keep;
    }
};

// One B-tree of the file (a tag or the directory) over the file's stream: search, stepping, key insertion
// with node splits, key removal. Nodes are read whole and written whole; new nodes go to the end of the file.
// Entries are in ascending order of key and, among equal keys, of record number (descending tags too: a
// reader walks them backwards). Character keys compare in Collation (null: byte order), which must outlive
// the tree.
class TCDXTree {
public:
    // Cache, when given, must outlive the tree.
    TCDXTree(TDBFStream& Stream, const std::string& FileName, std::int32_t Root, int KeyLength, char KeyType,
             bool Unique, const TCollation* Collation = nullptr, TCDXNodeCache* Cache = nullptr);

    int EntryLength() const { return FKeyLength + 8; }
    void ReadNode(std::uint32_t Offset, TCDXNode& Node);
    void WriteNode(std::uint32_t Offset, const TCDXNode& Node);
    void SetSiblings(std::int64_t Offset, std::int32_t Left, std::int32_t Right);

    TCDXPath FirstPath();
    TCDXPath LastPath();
    // Stands on the first entry whose key is not below Key (an empty key is equal to every key); Exact
    // tells whether that key equals Key. After the last entry of the tree the leaf's entry is its count.
    TCDXPath FindKey(std::string_view Key, bool& Exact);
    // The same, giving the node of the leaf the path ends on.
    TCDXPath FindKey(std::string_view Key, bool& Exact, TCDXNode& Leaf);
    TCDXPath FindLastEqual(std::string_view Key, bool& Exact);
    // The descent of FindKey from the node at Start (0: the root), without looking past the leaf reached.
    TCDXPath FindPath(std::string_view Key, bool& Exact, std::uint32_t Start = 0);
    TCDXPath FindPath(std::string_view Key, bool& Exact, std::uint32_t Start, TCDXNode& Leaf);
    TCDXPath ForwardToLastEqual(const TCDXPath& Path, std::string_view Key, bool& Found);
    bool NextEntry(TCDXPath& Path, int Level);
    bool PriorEntry(TCDXPath& Path, int Level);
    // Appends the record numbers from From's entry to To's entry, inclusive; From is moved.
    void CollectRecNos(TCDXPath& From, const TCDXPath& To, std::vector<std::int32_t>& List);
    // The key and record number the path stands on; false after the last entry.
    bool EntryAt(const TCDXPath& Path, std::string& Key, std::uint32_t& RecNo);

    // Inserts (Key, RecNo) before the first entry with an equal key and a higher record number, or after
    // the last equal one when none is higher; a unique tree refuses a key it holds.
    void InsertKey(std::uint32_t RecNo, std::string_view Key);
    // Removes the entry of Key with RecNo (an empty Key: RecNo's entry under any key); false when there is none.
    bool DeleteKey(std::uint32_t RecNo, std::string_view Key);
    // One walk along the leaves: whether every key sorts with or after the one before it.
    TKeyOrder CheckOrder();
    // Fills the tree, empty, bottom-up with the entries at Order (positions in Keys, whose keys are of the
    // tree's length, in ascending order of key and record number): leaves as full as their compression
    // allows, interior nodes shared out evenly, each level's siblings linked; new nodes go at the end of the
    // file, the top one to the root's offset.
    void Build(const TTagKeys& Keys, const std::vector<std::uint32_t>& Order);

private:
    TCDXPath EdgePath(bool Last);
    int Compare(std::string_view Key, const unsigned char* EntryKey) const;
    void Damaged(std::int64_t Offset, const char* What) const;
    void CheckChild(std::uint32_t Parent, std::uint32_t Child) const;
    // Puts Entry at Path[Level]; Known, when given, is that node as read (taken over).
    void InsertIntoNode(TCDXPath& Path, int Level, const unsigned char* Entry, TCDXNode* Known = nullptr);
    void SplitNode(TCDXPath& Path, int Level, const TCDXNode& Node, int Preferred);
    void UpdateParentKey(TCDXPath& Path, int Level, int I, const unsigned char* Entry);
    void RemoveFromNode(TCDXPath& Path, int Level, int I);
    bool BuildHalf(unsigned char* Image, const TCDXNode& Node) const;
    std::int64_t StepLimit();
    void WriteImage(std::uint32_t Offset, const unsigned char* Image);
    void ReadImage(std::uint32_t Offset, unsigned char* Image);
    // Keeps Node as the expanded form of the image BuildNode just laid out for it at Offset, unless expanding
    // the image would give other key bytes (a character key whose trailing blanks hold zero bytes).
    void KeepBuilt(std::uint32_t Offset, const TCDXNode& Node);
    // The kept expanded node at Offset for this tree's keys; null when none is kept.
    TCDXNodeCache::TExpanded* KeptNode(std::uint32_t Offset) const;
    void KeepExpanded(std::uint32_t Offset, const TCDXNode& Node, bool Built); // the cache is on
    void Grown(std::int64_t End);                                              // the file now reaches at least End
    // Where (Key, RecNo) goes in a tree that takes equal keys, found top-down (see InsertKey); empty where a
    // bound above a subtree is stale (a removed last entry leaves it) and only the walk along the leaves can tell.
    // Leaf is the node of the leaf the path ends on.
    TCDXPath PathAfterEqual(std::string_view Key, std::uint32_t RecNo, TCDXNode& Leaf);
    // The descent of FindPath and PathAfterEqual from the node at Start (0: the root) to a leaf: on each node
    // the first entry Stops(Node, I) is true of (an interior node past its last entry: its last subtree).
    // Node is left holding the leaf.
    template <class TStops>
    TCDXPath DescendTo(std::uint32_t Start, TCDXNode& Node, TStops&& Stops);

    TDBFStream& FStream;
    std::string FFileName;
    std::int32_t FRoot;
    int FKeyLength;
    char FKeyType;
    bool FUnique;
    const TCollation* FCollation;
    std::int64_t FSize; // the file's size, read once and grown by this tree's writes
    TCDXNodeCache* FCache;
};

} // namespace dbf::cdx

// One tag of a compound index in memory.
struct TCDXIndexInfo {
    std::string TagName;
    std::string KeyExpression;
    std::string ForExpression; // kept, never evaluated: a tag with one is not searched, its table not written
    char KeyType = 0;          // set by Open; 0 while the expression cannot tell it (the first key built does)
    std::uint8_t SingleField = 0;
    std::uint8_t Descending = 0;
    std::int32_t RootNode = 0;
    std::int32_t HeaderOffset = 0;
    std::int32_t KeyLength = 0;
    std::int32_t EntryLength = 0;
    std::uint8_t Options = 0;
    std::uint8_t Nullable = 0;
};
using TCDXIndexInfoArray = std::vector<TCDXIndexInfo>;

class TCDXFile : public TDBFIndexFile {
public:
    TCDXFile(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew, const TIndexFieldArray& Tags);
    ~TCDXFile() override;

    int CompareKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength) override;
    std::int64_t SeekBlock(std::uint32_t Page) override;
    void ReadPage(std::uint32_t Page, std::vector<unsigned char>& Buffer) override;
    void WritePage(std::uint32_t Page, const std::vector<unsigned char>& Buffer) override;
    void CreateFile(const TIndexFieldArray& Tags) override;

    void Open() override;
    void Close() override;
    void Clear() override;

    int FindTag(std::string_view Name) override;
    int GetTagCount() override { return int(FTags.size()); }
    std::string GetTagName(int Tag) override;
    bool CanSeekTag(int Tag) override;
    bool IsDescending(int Tag) override;
    bool IsUnique(int Tag) override;
    char GetKeyType(int Tag) override;
    void SetKeyType(int Tag, char Letter) override;
    int GetKeyLength(int Tag) override;
    bool IsKeyNullable(int Tag) override;
    bool HasForCondition(int Tag) override;
    std::string GetForExpression(int Tag) override;
    std::string GetKeyExpression(int Tag) override;
    void GetTagExpressions(std::set<std::string>& List) override;
    void AddTag(std::int32_t FieldNo, const std::string& TagName, const std::string& Expression) override;
    void DeleteTag(const std::string& TagName) override;
    void ReformTag(int Tag, char ValueType, int ValueLength, bool Nullable) override;

    bool NextEntry(TKeyPathNode* Node, int Tag) override;
    bool PriorEntry(TKeyPathNode* Node, int Tag) override;
    TKeyPath FirstPath(int Tag) override;
    TKeyPath LastPath(int Tag) override;
    TKeyPath FindKey(int Tag, TIndexKey Key, bool& Exact) override;
    TKeyPath ForwardToLastEqual(const TKeyPathNode* Path, int Tag, TIndexKey Key, bool& Found) override;
    void CollectRecNos(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<std::int32_t>& List) override;
    TKeyPath FindPath(TKeyPath Up, std::uint32_t Page, int Tag, TIndexKey Key, bool& Exact) override;
    bool ReadLeafEntry(const TKeyPathNode* Leaf, int Tag, std::vector<unsigned char>& Key,
                       std::int32_t& RecNo) override;

    void InsertKey(int Tag, std::int32_t RecNo, TIndexKey Key) override;
    void DeleteKey(int Tag, std::int32_t RecNo, TIndexKey Key) override;
    void BuildTag(int Tag, TTagKeys& Keys) override;
    // Character keys compare in the order of the table's code page (850: PT850), stored ascending also in
    // descending tags.
    dbf::TKeyOrder WalkTagOrder(int Tag) override;

    // 512 bytes at the end of the file; returns their offset.
    std::uint32_t AppendPage(const std::vector<unsigned char>& Buffer);
    // Offset when not 0, else the root of the tag (-1: the directory).
    std::uint32_t PageOrRoot(int Tag, std::uint32_t Offset) const;
    static bool IsLeafNode(const unsigned char* Node) { return (Node[0] & dbf::cdx::naLeaf) != 0; }
    int GetEntryLength(int Tag) const;
    const TCDXIndexInfoArray& IndexInfo() const { return FTags; }

private:
    const TCDXIndexInfo& Info(int Tag) const;
    dbf::cdx::TCDXTree Tree(int Tag) const;
    // The key type a tag's keys are handled as: its own, or, for a tag whose type neither its expression
    // nor a key built so far told, a type with zero fillers.
    char TreeKeyType(int Tag) const;
    void ChooseCollation();
    [[noreturn]] void RaiseDamaged(const std::string& What) const;
    void ReadHeaderAt(std::uint32_t Offset, unsigned char* Image, const char* ShortMessage) const;
    std::vector<std::pair<std::string, std::uint32_t>> ReadDirectory(std::vector<std::uint32_t>* Nodes) const;

    std::array<unsigned char, dbf::cdx::HeaderSize> FHeader{};
    TCDXIndexInfoArray FTags;
    mutable dbf::cdx::TCDXNodeCache FNodes; // kept while the owner's write session holds the writer lock
};
