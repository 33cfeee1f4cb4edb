// Node and header codecs and the B-tree of a compound ".CDX" index: 512-byte nodes addressed by their byte
// offset, interior nodes of (key, big-endian record number, big-endian child) entries, leaves whose keys are
// compressed against the previous key (duplicate and trailing byte counts), 1024-byte tag headers.
//
// Every operation sees a node's entries expanded: key bytes, big-endian record number, big-endian child
// offset (0 in leaves). Everything read from the file (counts, bit widths, offsets, lengths) is checked
// before use; a damaged node raises an Exception naming the offset and the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFStream.h"

namespace dbf::cdx {

constexpr int NodeSize = 512;
constexpr int HeaderSize = 1024;
// Room for the packed entry information and the stored key bytes of a leaf (512 - 24).
constexpr int LeafRoom = 488;
// Room for the entries of an interior node (512 - 12).
constexpr int InteriorRoom = 500;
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

// Key comparison of a key type: byte order for binary keys, text order (ending at a zero byte) for C, Q, V.
int CompareCDXKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength);

// One level of a position in a tree; a path runs from the root (front) to a leaf (back).
struct TCDXLevel {
    std::uint32_t Page = 0;
    std::int32_t Entry = 0;
    bool Leaf = false;
};
using TCDXPath = std::vector<TCDXLevel>;

// One B-tree of the file (a tag or the directory) over the file's stream: search, stepping, key insertion
// with node splits, key removal. Nodes are read whole and written whole; new nodes go to the end of the file.
class TCDXTree {
public:
    TCDXTree(TDBFStream& Stream, const std::string& FileName, std::int32_t Root, int KeyLength, char KeyType,
             bool Unique);

    int EntryLength() const { return FKeyLength + 8; }
    void ReadNode(std::uint32_t Offset, TCDXNode& Node);
    void WriteNode(std::uint32_t Offset, const TCDXNode& Node);
    std::uint32_t AppendNode(const TCDXNode& Node);
    void SetSiblings(std::int64_t Offset, std::int32_t Left, std::int32_t Right);

    TCDXPath FirstPath();
    TCDXPath LastPath();
    // Stands on the first entry whose key is not below Key (an empty key is equal to every key); Exact
    // tells whether that key equals Key. After the last entry of the tree the leaf's entry is its count.
    TCDXPath FindKey(std::string_view Key, bool& Exact);
    TCDXPath FindLastEqual(std::string_view Key, bool& Exact);
    TCDXPath ForwardToLastEqual(const TCDXPath& Path, std::string_view Key, bool& Found);
    bool NextEntry(TCDXPath& Path, int Level);
    bool PriorEntry(TCDXPath& Path, int Level);
    // Appends the record numbers from From's entry to To's entry, inclusive; From is moved.
    void CollectRecNos(TCDXPath& From, const TCDXPath& To, std::vector<std::int32_t>& List);
    // The key and record number the path stands on; false after the last entry.
    bool EntryAt(const TCDXPath& Path, std::string& Key, std::uint32_t& RecNo);

    void InsertKey(std::uint32_t RecNo, std::string_view Key);
    // Removes the entry of Key with RecNo; false when there is none.
    bool DeleteKey(std::uint32_t RecNo, std::string_view Key);

private:
    int Compare(std::string_view Key, const unsigned char* EntryKey) const;
    void Damaged(std::int64_t Offset, const char* What) const;
    TCDXPath FindPath(std::string_view Key, bool& Exact);
    void CheckChild(std::uint32_t Parent, std::uint32_t Child) const;
    void InsertIntoNode(TCDXPath& Path, int Level, const unsigned char* Entry);
    void UpdateParentKey(TCDXPath& Path, int Level, int I, const unsigned char* Entry);
    void RemoveFromNode(TCDXPath& Path, int Level, int I);
    bool BuildHalf(unsigned char* Image, const TCDXNode& Node) const;
    std::int64_t StepLimit();

    TDBFStream& FStream;
    std::string FFileName;
    std::int32_t FRoot;
    int FKeyLength;
    char FKeyType;
    bool FUnique;
};

} // namespace dbf::cdx
