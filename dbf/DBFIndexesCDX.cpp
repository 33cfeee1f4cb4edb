#include "dbf/DBFIndexesCDX.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

// Key types are the field type letters of the values they order.
namespace ftype = dbf::ftype;

#define CDX_ASSERT(cond) RTL_ASSERT("DBFIndexes", cond)

namespace dbf::cdx {

namespace {

// Deepest tree a file may hold: 512-byte nodes hold at least two entries, so 64 levels are never reached
// by a sound file; deeper means a cycle of child offsets.
constexpr int MaxDepth = 64;

std::uint64_t ShiftRight(std::uint64_t v, int bits) { return bits >= 64 ? 0 : v >> bits; }
std::uint64_t ShiftLeft(std::uint64_t v, int bits) { return bits >= 64 ? 0 : v << bits; }

unsigned char Filler(char KeyType) { return KeyType == ftype::Character ? 0x20 : 0x00; }

// Node images kept at most (8 MB), and expanded nodes among them (the paths of recent descents): past either,
// all of that kind are forgotten at once and kept anew.
constexpr std::size_t MaxKeptImages = 16384;
constexpr std::size_t MaxExpandedNodes = 256;

// Whether a leaf entry is as ExpandNode gives it back from the leaf: no child, and no zero byte among the
// trailing blanks of a character key (they come back as blanks).
bool InExpandedForm(const unsigned char* Entry, int KeyLength, char KeyType)
{
    if (ReadBE32(Entry + KeyLength + 4) != 0) return false;
    if (KeyType != ftype::Character) return true;
    for (int i = KeyLength - 1; i >= 0 && (Entry[i] == 0x20 || Entry[i] == 0); --i)
        if (Entry[i] == 0) return false;
    return true;
}

[[noreturn]] void RaiseDamaged(std::int64_t Offset, const char* What, const std::string& FileName)
{
    throw Exception(fmt::format("Damaged index node at offset {} ({})\r\n{}", Offset, What, FileName));
}

} // namespace

int BitLength(std::uint64_t n) { return int(std::bit_width(n)); }

std::uint32_t BitMask(int bits)
{
    if (bits <= 0) return 0;
    if (bits >= 32) return 0xFFFFFFFFu;
    return (std::uint32_t(1) << bits) - 1;
}

TCDXCompKeyParams GetRecInfo(const unsigned char* Info, const TCDXLeafLayout& Layout)
{
    std::uint64_t v = 0;
    for (int i = Layout.BytesPerEntry - 1; i >= 0; --i) v = (v << 8) | Info[i];
    TCDXCompKeyParams p;
    p.RecNo = std::uint32_t(v & Layout.RecNoMask);
    p.Duplicates = std::int32_t(ShiftRight(v, Layout.RecNoBits) & Layout.DupMask);
    p.Trailing = std::int32_t(ShiftRight(v, Layout.RecNoBits + Layout.DupBits) & Layout.TrailMask);
    return p;
}

void PutRecInfo(unsigned char* Info, const TCDXLeafLayout& Layout, const TCDXCompKeyParams& Params)
{
    std::uint64_t v = (std::uint64_t(Params.RecNo) & Layout.RecNoMask) |
                      ShiftLeft(std::uint64_t(std::uint32_t(Params.Duplicates) & Layout.DupMask), Layout.RecNoBits) |
                      ShiftLeft(std::uint64_t(std::uint32_t(Params.Trailing) & Layout.TrailMask),
                                Layout.RecNoBits + Layout.DupBits);
    for (int i = 0; i < Layout.BytesPerEntry; ++i) {
        Info[i] = std::uint8_t(v);
        v >>= 8;
    }
}

TCDXLeafLayout MakeLeafLayout(std::uint32_t MaxRecNo, int KeyLength)
{
    TCDXLeafLayout l;
    int countBits = BitLength(std::uint64_t(KeyLength));
    l.DupBits = l.TrailBits = std::uint8_t(countBits);
    l.DupMask = l.TrailMask = std::uint8_t(BitMask(countBits));
    int recBits = BitLength(std::max<std::uint32_t>(MaxRecNo, 0xFFFF));
    int bytes = (recBits + 2 * countBits + 7) / 8;
    l.BytesPerEntry = std::uint8_t(bytes);
    l.RecNoBits = std::uint8_t(bytes * 8 - 2 * countBits);
    l.RecNoMask = BitMask(l.RecNoBits);
    return l;
}

namespace {

// Trailing bytes of a leaf key as a leaf leaves them out: zero bytes, and blanks of a character key.
int TrailingBytes(const unsigned char* Key, int KeyLength, char KeyType)
{
    int trailing = 0;
    while (trailing < KeyLength) {
        const unsigned char b = Key[KeyLength - 1 - trailing];
        if (b != 0 && (KeyType != ftype::Character || b != 0x20)) break;
        ++trailing;
    }
    return trailing;
}

// The leading bytes Key shares with Previous, at most Limit.
int SharedBytes(const unsigned char* Key, const unsigned char* Previous, int Limit)
{
    int shared = 0;
    while (shared < Limit && Key[shared] == Previous[shared]) ++shared;
    return shared;
}

TCDXLeafLayout ReadLeafLayout(const unsigned char* Image)
{
    TCDXLeafLayout layout;
    layout.RecNoMask = ReadLE32(Image + LeafRecNoMask);
    layout.DupMask = Image[LeafDupMask];
    layout.TrailMask = Image[LeafTrailMask];
    layout.RecNoBits = Image[LeafRecNoBits];
    layout.DupBits = Image[LeafDupBits];
    layout.TrailBits = Image[LeafTrailBits];
    layout.BytesPerEntry = Image[LeafBytesPerEntry];
    return layout;
}

} // namespace

void ExpandNode(const unsigned char* Image, int KeyLength, char KeyType, TCDXNode& Node, std::int64_t Offset,
                const std::string& FileName)
{
    Node.Attributes = ReadLE16(Image + NodeAttributes);
    int count = ReadLE16(Image + NodeCount);
    Node.Left = std::int32_t(ReadLE32(Image + NodeLeft));
    Node.Right = std::int32_t(ReadLE32(Image + NodeRight));
    Node.EntryLength = KeyLength + 8;
    const std::size_t entryLength = std::size_t(Node.EntryLength);
    if (!Node.IsLeaf()) {
        if (std::size_t(count) * entryLength > std::size_t(InteriorRoom)) RaiseDamaged(Offset, "key count", FileName);
        Node.Entries.assign(Image + NodeEntries, Image + NodeEntries + std::size_t(count) * entryLength);
        return;
    }
    const TCDXLeafLayout layout = ReadLeafLayout(Image);
    if (count > 0) {
        if (layout.BytesPerEntry < 1 || layout.BytesPerEntry > 8 ||
            int(layout.RecNoBits) + layout.DupBits + layout.TrailBits > 8 * layout.BytesPerEntry)
            RaiseDamaged(Offset, "entry bit widths", FileName);
        if (LeafInfo + count * int(layout.BytesPerEntry) > NodeSize) RaiseDamaged(Offset, "key count", FileName);
    }
    const int infoEnd = LeafInfo + count * int(layout.BytesPerEntry);
    Node.Entries.resize(std::size_t(count) * entryLength);
    int position = NodeSize;
    const unsigned char filler = Filler(KeyType);
    for (int i = 0; i < count; ++i) {
        TCDXCompKeyParams p = GetRecInfo(Image + LeafInfo + i * layout.BytesPerEntry, layout);
        if (p.Duplicates + p.Trailing > KeyLength) RaiseDamaged(Offset, "key compression counts", FileName);
        // The first entry has no previous key to copy from.
        if (i == 0 && p.Duplicates > 0) RaiseDamaged(Offset, "key compression counts", FileName);
        int stored = KeyLength - p.Duplicates - p.Trailing;
        position -= stored;
        if (position < infoEnd) RaiseDamaged(Offset, "stored key bytes", FileName);
        unsigned char* entry = Node.Entry(i);
        if (p.Duplicates > 0) std::memcpy(entry, Node.Entry(i - 1), std::size_t(p.Duplicates));
        std::memcpy(entry + p.Duplicates, Image + position, std::size_t(stored));
        std::memset(entry + p.Duplicates + stored, filler, std::size_t(p.Trailing));
        WriteBE32(entry + KeyLength, p.RecNo);
        WriteBE32(entry + KeyLength + 4, 0);
    }
}

bool BuildNode(unsigned char* Image, int KeyLength, char KeyType, const TCDXNode& Node)
{
    std::memset(Image, 0, NodeSize);
    const int count = Node.Count();
    if (count > 0xFFFF) return false;
    WriteLE16(Image + NodeAttributes, Node.Attributes);
    WriteLE16(Image + NodeCount, std::uint16_t(count));
    WriteLE32(Image + NodeLeft, std::uint32_t(Node.Left));
    WriteLE32(Image + NodeRight, std::uint32_t(Node.Right));
    if (!Node.IsLeaf()) {
        if (Node.Entries.size() > std::size_t(InteriorRoom)) return false;
        if (!Node.Entries.empty()) std::memcpy(Image + NodeEntries, Node.Entries.data(), Node.Entries.size());
        return true;
    }
    int freeBytes = LeafRoom;
    int position = NodeSize;
    std::uint32_t maxRecNo = 0;
    std::vector<TCDXCompKeyParams> params(static_cast<std::size_t>(count));
    const unsigned char* previous = nullptr;
    for (int i = 0; i < count; ++i) {
        const unsigned char* key = Node.Entry(i);
        const int trailing = TrailingBytes(key, KeyLength, KeyType);
        const int duplicates = previous != nullptr ? SharedBytes(key, previous, KeyLength - trailing) : 0;
        int stored = KeyLength - duplicates - trailing;
        if (stored > freeBytes) return false;
        position -= stored;
        std::memcpy(Image + position, key + duplicates, std::size_t(stored));
        freeBytes -= stored;
        std::uint32_t recNo = Node.RecNo(i);
        maxRecNo = std::max(maxRecNo, recNo);
        params[std::size_t(i)] = {recNo, duplicates, trailing};
        previous = key;
    }
    TCDXLeafLayout layout = MakeLeafLayout(maxRecNo, KeyLength);
    for (int i = 0; i < count; ++i) {
        if (freeBytes < layout.BytesPerEntry) return false;
        PutRecInfo(Image + LeafInfo + i * layout.BytesPerEntry, layout, params[std::size_t(i)]);
        freeBytes -= layout.BytesPerEntry;
    }
    WriteLE16(Image + LeafFreeBytes, std::uint16_t(freeBytes));
    WriteLE32(Image + LeafRecNoMask, layout.RecNoMask);
    Image[LeafDupMask] = layout.DupMask;
    Image[LeafTrailMask] = layout.TrailMask;
    Image[LeafRecNoBits] = layout.RecNoBits;
    Image[LeafDupBits] = layout.DupBits;
    Image[LeafTrailBits] = layout.TrailBits;
    Image[LeafBytesPerEntry] = layout.BytesPerEntry;
    return true;
}

bool InsertIntoLeafImage(unsigned char* Image, int KeyLength, char KeyType, const TCDXNode& Node, int I,
                         const unsigned char* Entry)
{
    const int count = Node.Count();
    if (!Node.IsLeaf() || I < 0 || I > count || count >= 0xFFFF) return false;
    const TCDXLeafLayout layout = ReadLeafLayout(Image);
    const int width = layout.BytesPerEntry;
    const std::uint32_t recNo = ReadBE32(Entry + KeyLength);
    // A record number wider than the leaf's field: every entry's information is laid out anew.
    if (MakeLeafLayout(recNo, KeyLength).BytesPerEntry > width) return false;
    const int trailing = TrailingBytes(Entry, KeyLength, KeyType);
    const int duplicates = I > 0 ? SharedBytes(Entry, Node.Entry(I - 1), KeyLength - trailing) : 0;
    const int stored = KeyLength - duplicates - trailing;
    unsigned char* info = Image + LeafInfo;
    // The entry now after the new one shares its leading bytes with the new one: its stored bytes change.
    TCDXCompKeyParams next;
    int nextDuplicates = 0;
    int grown = stored; // key bytes the leaf stores more (fewer when the next entry shares more now)
    if (I < count) {
        next = GetRecInfo(info + I * width, layout);
        nextDuplicates = SharedBytes(Node.Entry(I), Entry, KeyLength - next.Trailing);
        grown += next.Duplicates - nextDuplicates;
    }
    const int freeBytes = ReadLE16(Image + LeafFreeBytes);
    if (grown + width > freeBytes) return false;
    // The stored key bytes run down from the node's end, entry after entry; Top is where entry I's end.
    const int keysStart = LeafInfo + count * width + freeBytes;
    const auto storedAt = [&](int J) {
        const TCDXCompKeyParams p = GetRecInfo(info + J * width, layout);
        return KeyLength - p.Duplicates - p.Trailing;
    };
    int top = NodeSize;
    if (I <= count / 2)
        for (int j = 0; j < I; ++j) top -= storedAt(j);
    else {
        top = keysStart;
        for (int j = I; j < count; ++j) top += storedAt(j);
    }
    if (I < count) {
        // The entries after the next one move down by what the leaf stores more.
        const int restEnd = top - (KeyLength - next.Duplicates - next.Trailing);
        std::memmove(Image + keysStart - grown, Image + keysStart, std::size_t(restEnd - keysStart));
        if (grown < 0) std::memset(Image + keysStart, 0, std::size_t(-grown));
        const int nextStored = KeyLength - nextDuplicates - next.Trailing;
        std::memcpy(Image + top - stored - nextStored, Node.Entry(I) + nextDuplicates, std::size_t(nextStored));
    }
    std::memcpy(Image + top - stored, Entry + duplicates, std::size_t(stored));
    std::memmove(info + (I + 1) * width, info + I * width, std::size_t((count - I) * width));
    PutRecInfo(info + I * width, layout, {recNo, duplicates, trailing});
    if (I < count) PutRecInfo(info + (I + 1) * width, layout, {next.RecNo, nextDuplicates, next.Trailing});
    WriteLE16(Image + NodeCount, std::uint16_t(count + 1));
    WriteLE16(Image + LeafFreeBytes, std::uint16_t(freeBytes - grown - width));
    return true;
}

bool DecodeTagHeader(const unsigned char* Image, TCDXTagHeader& Header)
{
    Header.Root = std::int32_t(ReadLE32(Image + TagRoot));
    Header.FreeList = std::int32_t(ReadLE32(Image + TagFreeList));
    Header.KeyLength = ReadLE16(Image + TagKeyLength);
    Header.Options = Image[TagOptions];
    Header.Signature = Image[TagSignature];
    Header.Descending = ReadLE16(Image + TagDescending);
    const int exprLength = ReadLE16(Image + TagKeyExprLength);
    const int forLength = ReadLE16(Image + TagForExprLength);
    if (exprLength + forLength > ExpressionPoolSize) return false;
    auto text = [&](int start, int length) {
        if (length <= 1) return std::string();
        const char* p = reinterpret_cast<const char*>(Image) + TagExpressions + start;
        std::size_t n = std::size_t(length - 1);
        return std::string(p, strnlen(p, n));
    };
    Header.KeyExpression = text(0, exprLength);
    Header.ForExpression = text(std::max(exprLength, 0), forLength);
    return true;
}

void EncodeTagHeader(unsigned char* Image, const TCDXTagHeader& Header)
{
    std::memset(Image, 0, HeaderSize);
    WriteLE32(Image + TagRoot, std::uint32_t(Header.Root));
    WriteLE32(Image + TagFreeList, std::uint32_t(Header.FreeList));
    WriteLE16(Image + TagKeyLength, Header.KeyLength);
    Image[TagOptions] = Header.Options;
    Image[TagSignature] = Header.Signature;
    WriteLE16(Image + TagDescending, Header.Descending);
    const std::size_t exprLength = std::min<std::size_t>(Header.KeyExpression.size(), ExpressionPoolSize - 1);
    const std::uint16_t stored = std::uint16_t(exprLength + 1);
    WriteLE16(Image + TagKeyExprLength, stored);
    WriteLE16(Image + TagForExprLength, 1);
    WriteLE16(Image + TagKeyExprLength2, stored);
    std::memcpy(Image + TagExpressions, Header.KeyExpression.data(), exprLength);
}

int CompareCDXKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength,
                   const TCollation* Collation)
{
    bool text;
    switch (KeyType) {
    case ftype::Binary:
    case ftype::Date:
    case ftype::Float:
    case ftype::Integer:
    case ftype::Logical:
    case ftype::Numeric:
    case ftype::DateTime:
    case ftype::Currency: text = false; break;
    case ftype::Character:
    case ftype::VarChar:
        if (Collation) return Collation->Compare(Key1, Key2, KeyLength);
        text = true;
        break;
    case ftype::VarBinary: text = true; break;
    case 0: throw Exception("The key type of the index is not known: its key expression has given no value yet");
    default: throw Exception(fmt::format("Unknown type {} or cannot be indexed", std::string(1, KeyType)));
    }
    for (int i = 0; i < KeyLength; ++i) {
        if (Key1[i] != Key2[i]) return Key1[i] < Key2[i] ? -1 : 1;
        if (text && Key1[i] == 0) return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// TCDXTree

TCDXTree::TCDXTree(TDBFStream& Stream, const std::string& FileName, std::int32_t Root, int KeyLength, char KeyType,
                   bool Unique, const TCollation* Collation, TCDXNodeCache* Cache)
    : FStream(Stream), FFileName(FileName), FRoot(Root), FKeyLength(KeyLength), FKeyType(KeyType), FUnique(Unique),
      FCollation(Collation), FSize(0), FCache(Cache && Cache->On ? Cache : nullptr)
{
    if (FCache && FCache->Size < 0) FCache->Size = Stream.Size();
    FSize = FCache ? FCache->Size : Stream.Size();
}

void TCDXTree::Grown(std::int64_t End)
{
    FSize = std::max(FSize, End);
    if (FCache) FCache->Size = FSize;
}

void TCDXTree::WriteImage(std::uint32_t Offset, const unsigned char* Image)
{
    std::size_t written = 0;
    try {
        written = FStream.WriteAt(Offset, Image, NodeSize);
    } catch (...) {
        if (FCache) FCache->Drop();
        throw;
    }
    if (written != std::size_t(NodeSize)) {
        if (FCache) FCache->Drop();
        throw Exception("Write FPageSize exception");
    }
    Grown(std::int64_t(Offset) + NodeSize);
    if (FCache) {
        std::memcpy(FCache->Images[Offset].data(), Image, NodeSize);
        // The node kept expanded is no longer the image's (a write that knows the new one puts it back).
        const auto kept = FCache->Expanded.find(Offset);
        if (kept != FCache->Expanded.end()) kept->second.KeyLength = 0;
    }
}

void TCDXTree::ReadImage(std::uint32_t Offset, unsigned char* Image)
{
    if (FCache) {
        const auto kept = FCache->Images.find(Offset);
        if (kept != FCache->Images.end()) {
            std::memcpy(Image, kept->second.data(), NodeSize);
            return;
        }
    }
    if (FStream.ReadAt(Offset, Image, NodeSize) != std::size_t(NodeSize)) throw Exception("Read FPageSize exception");
    if (FCache) {
        if (FCache->Images.size() >= MaxKeptImages) {
            FCache->Images.clear();
            FCache->Expanded.clear();
        }
        std::memcpy(FCache->Images[Offset].data(), Image, NodeSize);
    }
}

void TCDXTree::Damaged(std::int64_t Offset, const char* What) const { RaiseDamaged(Offset, What, FFileName); }

void TCDXTree::ReadNode(std::uint32_t Offset, TCDXNode& Node)
{
    // Offset 0 holds the directory header, never a node.
    if (Offset == 0 || std::int64_t(Offset) + NodeSize > FSize) Damaged(Offset, "node offset");
    if (const TCDXNodeCache::TExpanded* kept = KeptNode(Offset)) {
        Node = kept->Node;
        return;
    }
    unsigned char image[NodeSize];
    ReadImage(Offset, image);
    ExpandNode(image, FKeyLength, FKeyType, Node, Offset, FFileName);
    // Whether another writer's image is what BuildNode lays out is not known: its first insertion encodes it whole.
    if (FCache) KeepExpanded(Offset, Node, false);
}

void TCDXTree::WriteNode(std::uint32_t Offset, const TCDXNode& Node)
{
    unsigned char image[NodeSize];
    if (!BuildNode(image, FKeyLength, FKeyType, Node)) throw Exception("Error compressing node");
    WriteImage(Offset, image);
    KeepBuilt(Offset, Node);
}

void TCDXTree::KeepExpanded(std::uint32_t Offset, const TCDXNode& Node, bool Built)
{
    if (FCache->Expanded.size() >= MaxExpandedNodes && !FCache->Expanded.contains(Offset)) FCache->Expanded.clear();
    TCDXNodeCache::TExpanded& kept = FCache->Expanded[Offset];
    kept.Node = Node;
    kept.KeyType = FKeyType;
    kept.KeyLength = FKeyLength;
    kept.Built = Built;
}

void TCDXTree::KeepBuilt(std::uint32_t Offset, const TCDXNode& Node)
{
    if (!FCache) return;
    if (Node.IsLeaf())
        for (int i = 0; i < Node.Count(); ++i)
            if (!InExpandedForm(Node.Entry(i), FKeyLength, FKeyType)) return;
    KeepExpanded(Offset, Node, true);
}

TCDXNodeCache::TExpanded* TCDXTree::KeptNode(std::uint32_t Offset) const
{
    if (!FCache) return nullptr;
    const auto kept = FCache->Expanded.find(Offset);
    if (kept == FCache->Expanded.end() || kept->second.KeyType != FKeyType || kept->second.KeyLength != FKeyLength)
        return nullptr;
    return &kept->second;
}

void TCDXTree::SetSiblings(std::int64_t Offset, std::int32_t Left, std::int32_t Right)
{
    CDX_ASSERT(Offset > 0);
    unsigned char image[NodeSize];
    if (Offset + NodeSize > FSize) Damaged(Offset, "node offset");
    ReadImage(std::uint32_t(Offset), image);
    // 0 keeps a link (no node lives at offset 0); -1 clears it.
    if (Left != 0) WriteLE32(image + NodeLeft, std::uint32_t(Left));
    if (Right != 0) WriteLE32(image + NodeRight, std::uint32_t(Right));
    WriteImage(std::uint32_t(Offset), image);
}

int TCDXTree::Compare(std::string_view Key, const unsigned char* EntryKey) const
{
    if (Key.empty()) return 0;
    return CompareCDXKeys(reinterpret_cast<const unsigned char*>(Key.data()), EntryKey, FKeyType, FKeyLength,
                          FCollation);
}

void TCDXTree::CheckChild(std::uint32_t Parent, std::uint32_t Child) const
{
    if (Child == 0 || std::int64_t(Child) + NodeSize > FSize) Damaged(Parent, "child offset");
}

TCDXPath TCDXTree::FirstPath() { return EdgePath(false); }

TCDXPath TCDXTree::LastPath() { return EdgePath(true); }

// The path down the first (or last) child of every level to the first (or last) entry of a leaf.
TCDXPath TCDXTree::EdgePath(bool Last)
{
    TCDXPath path;
    std::uint32_t offset = std::uint32_t(FRoot);
    TCDXNode node;
    for (;;) {
        if (path.size() >= std::size_t(MaxDepth)) Damaged(offset, "tree depth");
        ReadNode(offset, node);
        path.push_back({offset, Last ? node.Count() - 1 : 0, node.IsLeaf()});
        if (node.IsLeaf()) return path;
        if (node.Count() == 0) Damaged(offset, "interior node without keys");
        std::uint32_t child = node.Child(Last ? node.Count() - 1 : 0);
        CheckChild(offset, child);
        offset = child;
    }
}

template <class TStops>
TCDXPath TCDXTree::DescendTo(std::uint32_t Start, TCDXNode& Node, TStops&& Stops)
{
    TCDXPath path;
    std::uint32_t offset = Start != 0 ? Start : std::uint32_t(FRoot);
    for (;;) {
        if (path.size() >= std::size_t(MaxDepth)) Damaged(offset, "tree depth");
        ReadNode(offset, Node);
        const int count = Node.Count();
        // A node's entries are in the tag's order (the tag was walked before its first search or write): the
        // first entry that ends the search is found by halving.
        int i = 0, end = count;
        while (i < end) {
            const int mid = i + (end - i) / 2;
            if (Stops(Node, mid))
                end = mid;
            else
                i = mid + 1;
        }
        if (Node.IsLeaf()) {
            path.push_back({offset, i, true});
            return path;
        }
        if (count == 0) Damaged(offset, "interior node without keys");
        if (i == count) i = count - 1; // past every bound: the last subtree
        path.push_back({offset, i, false});
        const std::uint32_t child = Node.Child(i);
        CheckChild(offset, child);
        offset = child;
    }
}

TCDXPath TCDXTree::FindPath(std::string_view Key, bool& Exact, std::uint32_t Start)
{
    TCDXNode node;
    return FindPath(Key, Exact, Start, node);
}

TCDXPath TCDXTree::FindPath(std::string_view Key, bool& Exact, std::uint32_t Start, TCDXNode& Leaf)
{
    TCDXPath path = DescendTo(Start, Leaf,
                              [&](const TCDXNode& Node, int I) { return Compare(Key, Node.Entry(I)) <= 0; });
    const int e = path.back().Entry;
    Exact = e < Leaf.Count() && Compare(Key, Leaf.Entry(e)) == 0;
    return path;
}

TCDXPath TCDXTree::FindKey(std::string_view Key, bool& Exact)
{
    TCDXNode node;
    return FindKey(Key, Exact, node);
}

TCDXPath TCDXTree::FindKey(std::string_view Key, bool& Exact, TCDXNode& Leaf)
{
    TCDXPath path = FindPath(Key, Exact, 0, Leaf);
    TCDXLevel& leaf = path.back();
    TCDXNode& node = Leaf;
    if (leaf.Entry < node.Count() || node.Count() == 0 || node.Right == NoSibling) return path;
    // The key of a node above only bounds its subtree from above (a removed last entry leaves it as it
    // was), so a key above every key of this leaf may still be found in the leaves after it.
    const int level = int(path.size()) - 1;
    TCDXPath saved = path;
    const TCDXNode first = node;
    leaf.Entry = node.Count() - 1;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0; NextEntry(path, level); ++step) {
        if (step > limit) Damaged(path.back().Page, "sibling chain");
        ReadNode(path.back().Page, node);
        for (int i = 0; i < node.Count(); ++i) {
            int c = Compare(Key, node.Entry(i));
            if (c <= 0) {
                path.back().Entry = i;
                Exact = c == 0;
                return path;
            }
        }
        path.back().Entry = node.Count() - 1;
    }
    Exact = false;
    Leaf = first;
    return saved;
}

TCDXPath TCDXTree::ForwardToLastEqual(const TCDXPath& Path, std::string_view Key, bool& Found)
{
    TCDXPath path = Path;
    Found = false;
    const int level = int(path.size()) - 1;
    TCDXNode node;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0;; ++step) {
        if (step > limit) Damaged(path.back().Page, "sibling chain");
        TCDXLevel& leaf = path.back();
        ReadNode(leaf.Page, node);
        while (leaf.Entry + 1 < node.Count() && Compare(Key, node.Entry(leaf.Entry + 1)) == 0) {
            ++leaf.Entry;
            Found = true;
        }
        if (leaf.Entry + 1 < node.Count()) return path;
        if (!NextEntry(path, level)) return path;
        ReadNode(path.back().Page, node);
        if (Compare(Key, node.Entry(path.back().Entry)) != 0) {
            PriorEntry(path, level);
            return path;
        }
        Found = true;
    }
}

TCDXPath TCDXTree::FindLastEqual(std::string_view Key, bool& Exact)
{
    TCDXPath path = FindKey(Key, Exact);
    if (!Exact) return path;
    bool found = false;
    return ForwardToLastEqual(path, Key, found);
}

bool TCDXTree::NextEntry(TCDXPath& Path, int Level)
{
    CDX_ASSERT(Level >= 0 && Level < int(Path.size()));
    TCDXLevel& lv = Path[std::size_t(Level)];
    TCDXNode node;
    ReadNode(lv.Page, node);
    if (lv.Entry + 1 < node.Count()) {
        ++lv.Entry;
        return true;
    }
    if (Level == 0 || node.Right == NoSibling) return false;
    const std::uint32_t right = std::uint32_t(node.Right);
    if (!NextEntry(Path, Level - 1)) return false;
    ReadNode(right, node);
    if (node.Count() == 0) Damaged(right, "empty node");
    lv.Page = right;
    lv.Entry = 0;
    lv.Leaf = node.IsLeaf();
    return true;
}

bool TCDXTree::PriorEntry(TCDXPath& Path, int Level)
{
    CDX_ASSERT(Level >= 0 && Level < int(Path.size()));
    TCDXLevel& lv = Path[std::size_t(Level)];
    if (lv.Entry > 0) {
        --lv.Entry;
        return true;
    }
    if (Level == 0) return false;
    TCDXNode node;
    ReadNode(lv.Page, node);
    if (node.Left == NoSibling) return false;
    const std::uint32_t left = std::uint32_t(node.Left);
    if (!PriorEntry(Path, Level - 1)) return false;
    ReadNode(left, node);
    if (node.Count() == 0) Damaged(left, "empty node");
    lv.Page = left;
    lv.Entry = node.Count() - 1;
    lv.Leaf = node.IsLeaf();
    return true;
}

void TCDXTree::CollectRecNos(TCDXPath& From, const TCDXPath& To, std::vector<std::int32_t>& List)
{
    const int level = int(From.size()) - 1;
    const TCDXLevel& to = To.back();
    TCDXNode node;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0;; ++step) {
        if (step > limit) Damaged(From.back().Page, "sibling chain");
        TCDXLevel& leaf = From.back();
        ReadNode(leaf.Page, node);
        const bool lastPage = leaf.Page == to.Page;
        const int last = lastPage ? std::min(to.Entry, node.Count() - 1) : node.Count() - 1;
        for (int e = std::max(leaf.Entry, 0); e <= last; ++e) List.push_back(std::int32_t(node.RecNo(e)));
        if (lastPage || node.Count() == 0) return;
        leaf.Entry = node.Count() - 1;
        if (!NextEntry(From, level)) return;
        From.back().Entry = 0;
    }
}

bool TCDXTree::EntryAt(const TCDXPath& Path, std::string& Key, std::uint32_t& RecNo)
{
    TCDXNode node;
    ReadNode(Path.back().Page, node);
    const int e = Path.back().Entry;
    if (e < 0 || e >= node.Count()) return false;
    Key.assign(reinterpret_cast<const char*>(node.Entry(e)), std::size_t(FKeyLength));
    RecNo = node.RecNo(e);
    return true;
}

std::int64_t TCDXTree::StepLimit() { return FSize / NodeSize + 2; }

TCDXPath TCDXTree::PathAfterEqual(std::string_view Key, std::uint32_t RecNo, TCDXNode& Leaf)
{
    // Whether entry I of Node stands after (Key, RecNo).
    auto after = [&](const TCDXNode& Node, int I) {
        const int c = Compare(Key, Node.Entry(I));
        return c < 0 || (c == 0 && Node.RecNo(I) > RecNo);
    };
    TCDXPath path = DescendTo(0, Leaf, after);
    const int level = int(path.size()) - 1;
    // Past the last entry of a leaf with a leaf after it: only a stale bound leads here.
    if (path.back().Entry == Leaf.Count() && Leaf.Right != NoSibling) return {};
    if (path.back().Entry > 0 || Leaf.Left == NoSibling) return path;
    // The first entry of a leaf: when the leaf before ends on Key, the entry goes after it, on that leaf.
    TCDXPath prior = path;
    if (!PriorEntry(prior, level)) return path;
    TCDXNode node;
    ReadNode(prior.back().Page, node);
    if (Compare(Key, node.Entry(prior.back().Entry)) != 0) return path;
    if (after(node, prior.back().Entry)) return {}; // out of order below a stale bound
    prior.back().Entry = node.Count();
    Leaf = std::move(node);
    return prior;
}

void TCDXTree::InsertKey(std::uint32_t RecNo, std::string_view Key)
{
    std::string key(Key.substr(0, std::size_t(FKeyLength)));
    key.resize(std::size_t(FKeyLength), char(Filler(FKeyType)));
    // Where no bound above a subtree is stale, a descent by key and record number finds the place at once,
    // however many entries share the key.
    // The node of the leaf the entry goes to, as the search read it (none when the search ended elsewhere).
    TCDXNode leafNode;
    TCDXPath path = FUnique ? TCDXPath{} : PathAfterEqual(key, RecNo, leafNode);
    bool known = !path.empty();
    if (path.empty()) {
        bool exact = false;
        path = FindKey(key, exact, leafNode);
        known = true;
        if (exact) {
            known = false;
            if (FUnique) throw Exception("Attemp to insert duplicate values to a unique index");
            // Equal keys stay in record-number order, as readers that find an entry by its key and record
            // number expect: pass the equal keys of lower (or the same) record numbers.
            const int level = int(path.size()) - 1;
            TCDXNode node;
            const std::int64_t limit = StepLimit();
            for (std::int64_t step = 0;; ++step) {
                if (step > limit) Damaged(path.back().Page, "sibling chain");
                TCDXLevel& leaf = path.back();
                ReadNode(leaf.Page, node);
                while (leaf.Entry < node.Count() && Compare(key, node.Entry(leaf.Entry)) == 0 &&
                       node.RecNo(leaf.Entry) <= RecNo)
                    ++leaf.Entry;
                if (leaf.Entry < node.Count() || node.Count() == 0) break;
                // The leaf ends on an equal key of a lower record number: the next leaf may go on with them.
                TCDXPath next = path;
                next.back().Entry = node.Count() - 1;
                if (!NextEntry(next, level)) break;
                ReadNode(next.back().Page, node);
                if (Compare(key, node.Entry(0)) != 0 || node.RecNo(0) > RecNo) break; // at the end of this leaf
                path = std::move(next);
            }
        }
    }
    CDX_ASSERT(path.back().Page >= 1);
    std::vector<unsigned char> entry(std::size_t(EntryLength()), 0);
    std::memcpy(entry.data(), key.data(), key.size());
    WriteBE32(entry.data() + FKeyLength, RecNo);
    InsertIntoNode(path, int(path.size()) - 1, entry.data(), known ? &leafNode : nullptr);
}

bool TCDXTree::BuildHalf(unsigned char* Image, const TCDXNode& Node) const
{
    return BuildNode(Image, FKeyLength, FKeyType, Node);
}

void TCDXTree::InsertIntoNode(TCDXPath& Path, int Level, const unsigned char* Entry, TCDXNode* Known)
{
    TCDXLevel& lv = Path[std::size_t(Level)];
    const std::uint32_t offset = lv.Page;
    TCDXNode node;
    if (Known)
        node = std::move(*Known);
    else
        ReadNode(offset, node);
    const int oldCount = node.Count();
    const int e = lv.Entry;
    CDX_ASSERT(e >= 0 && e <= oldCount);
    const std::size_t entryLength = std::size_t(EntryLength());
    unsigned char image[NodeSize];
    // A leaf this library laid out takes the entry by an edit of its image, to the bytes of the whole encoding.
    TCDXNodeCache::TExpanded* edited = nullptr;
    if (node.IsLeaf() && InExpandedForm(Entry, FKeyLength, FKeyType)) {
        TCDXNodeCache::TExpanded* kept = KeptNode(offset);
        if (kept && kept->Built) {
            const auto keptImage = FCache->Images.find(offset);
            if (keptImage != FCache->Images.end()) {
                std::memcpy(image, keptImage->second.data(), NodeSize);
                if (InsertIntoLeafImage(image, FKeyLength, FKeyType, kept->Node, e, Entry)) edited = kept;
            }
        }
    }
    const auto at = std::ptrdiff_t(std::size_t(e) * entryLength);
    if (edited) {
        WriteImage(offset, image);
        // The kept node takes the entry as well, and is again the expanded form of the image (all its entries
        // are as expanded, Entry too), which BuildNode lays out.
        edited->Node.Entries.insert(edited->Node.Entries.begin() + at, Entry, Entry + entryLength);
        edited->KeyLength = FKeyLength;
    } else {
        node.Entries.insert(node.Entries.begin() + at, Entry, Entry + entryLength);
        if (!BuildNode(image, FKeyLength, FKeyType, node)) {
            SplitNode(Path, Level, node, e < oldCount ? oldCount / 2 + 1 : oldCount);
            return;
        }
        WriteImage(offset, image);
        KeepBuilt(offset, node);
    }
    if (Level > 0 && e >= oldCount) {
        std::vector<unsigned char> up(Entry, Entry + entryLength);
        WriteBE32(up.data() + FKeyLength + 4, offset);
        UpdateParentKey(Path, Level - 1, Path[std::size_t(Level) - 1].Entry, up.data());
    }
}

// Writes a node whose entries do not fit in one node as two halves: the right half goes to the end of the
// file; the left half stays in place, or, when the root splits, goes after the right half while the root
// keeps its offset and gets the two halves as entries. The halves part at Preferred when both fit there,
// else at the nearest point where they do.
void TCDXTree::SplitNode(TCDXPath& Path, int Level, const TCDXNode& node, int Preferred)
{
    const std::uint32_t offset = Path[std::size_t(Level)].Page;
    const std::size_t entryLength = std::size_t(EntryLength());
    const int total = node.Count();
    const bool hasUp = Level > 0;
    const std::int64_t end = FSize;
    if (end + 2 * NodeSize > std::numeric_limits<std::int32_t>::max())
        throw Exception(fmt::format("Index file is full\r\n{}", FFileName));
    const std::uint32_t l = std::uint32_t(end);
    const std::uint32_t m = hasUp ? offset : l + NodeSize;
    TCDXNode left, right;
    left.EntryLength = right.EntryLength = node.EntryLength;
    left.Attributes = right.Attributes = std::uint16_t(node.Attributes & ~naRoot);
    left.Left = node.Left;
    left.Right = std::int32_t(l);
    right.Left = std::int32_t(m);
    right.Right = node.Right;
    unsigned char leftImage[NodeSize], rightImage[NodeSize];
    auto tryAt = [&](int s) {
        if (s < 1 || s >= total) return false;
        left.Entries.assign(node.Entries.begin(), node.Entries.begin() + std::ptrdiff_t(std::size_t(s) * entryLength));
        right.Entries.assign(node.Entries.begin() + std::ptrdiff_t(std::size_t(s) * entryLength), node.Entries.end());
        return BuildHalf(leftImage, left) && BuildHalf(rightImage, right);
    };
    int s = Preferred;
    if (!tryAt(s)) {
        // Leaves compress unevenly: take the split nearest the middle whose halves both fit.
        bool found = false;
        for (int d = 0; d < total && !found; ++d)
            for (int candidate : {total / 2 - d, total / 2 + d + 1})
                if (tryAt(candidate)) {
                    s = candidate;
                    found = true;
                    break;
                }
        if (!found) throw Exception("Error compressing node");
    }
    std::vector<unsigned char> leftLast(left.Entry(left.Count() - 1), left.Entry(left.Count() - 1) + entryLength);
    WriteBE32(leftLast.data() + FKeyLength + 4, m);
    std::vector<unsigned char> wholeLast(right.Entry(right.Count() - 1), right.Entry(right.Count() - 1) + entryLength);
    WriteBE32(wholeLast.data() + FKeyLength + 4, l);

    WriteImage(l, rightImage);
    KeepBuilt(l, right);
    WriteImage(m, leftImage);
    KeepBuilt(m, left);
    if (node.Left > 0) SetSiblings(node.Left, 0, std::int32_t(m));
    if (node.Right > 0) SetSiblings(node.Right, std::int32_t(l), 0);
    if (hasUp) {
        UpdateParentKey(Path, Level - 1, Path[std::size_t(Level) - 1].Entry, wholeLast.data());
        InsertIntoNode(Path, Level - 1, leftLast.data());
    } else {
        TCDXNode root;
        root.EntryLength = node.EntryLength;
        root.Attributes = std::uint16_t(node.Attributes & ~naLeaf);
        root.Entries = leftLast;
        root.Entries.insert(root.Entries.end(), wholeLast.begin(), wholeLast.end());
        WriteNode(offset, root);
    }
}

void TCDXTree::UpdateParentKey(TCDXPath& Path, int Level, int I, const unsigned char* Entry)
{
    const std::uint32_t offset = Path[std::size_t(Level)].Page;
    TCDXNode node;
    ReadNode(offset, node);
    CDX_ASSERT(node.Count() > 0 && I >= 0 && I < node.Count());
    std::memcpy(node.Entry(I), Entry, std::size_t(EntryLength()));
    WriteNode(offset, node);
    if (I == node.Count() - 1 && Level > 0) {
        std::vector<unsigned char> up(Entry, Entry + EntryLength());
        WriteBE32(up.data() + FKeyLength + 4, offset);
        UpdateParentKey(Path, Level - 1, Path[std::size_t(Level) - 1].Entry, up.data());
    }
}

void TCDXTree::RemoveFromNode(TCDXPath& Path, int Level, int I)
{
    const std::uint32_t offset = Path[std::size_t(Level)].Page;
    TCDXNode node;
    ReadNode(offset, node);
    CDX_ASSERT(I >= 0 && I < node.Count());
    const std::size_t entryLength = std::size_t(EntryLength());
    auto at = node.Entries.begin() + std::ptrdiff_t(std::size_t(I) * entryLength);
    node.Entries.erase(at, at + std::ptrdiff_t(entryLength));
    const bool empty = node.Count() == 0;
    if (empty && Level == 0) node.Attributes |= naLeaf;
    unsigned char image[NodeSize];
    if (!BuildNode(image, FKeyLength, FKeyType, node)) {
        // Taking an entry out of a leaf can lengthen the next key's stored bytes (it shares less with its new
        // neighbour): a leaf another writer packed to the brim then no longer fits and is split.
        SplitNode(Path, Level, node, node.Count() / 2);
        return;
    }
    WriteImage(offset, image);
    KeepBuilt(offset, node);
    if (!empty || Level == 0) return;
    // Unlink the emptied node; a missing neighbour is written as -1 so that no link points at it.
    if (node.Left > 0) SetSiblings(node.Left, 0, node.Right);
    if (node.Right > 0) SetSiblings(node.Right, node.Left, 0);
    RemoveFromNode(Path, Level - 1, Path[std::size_t(Level) - 1].Entry);
}

TKeyOrder TCDXTree::CheckOrder()
{
    TCDXPath path = FirstPath();
    std::uint32_t offset = path.back().Page;
    const bool collated = FCollation && IsTextKeyType(FKeyType);
    std::vector<unsigned char> previous;
    TCDXNode node;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0;; ++step) {
        if (step > limit) Damaged(offset, "sibling chain");
        ReadNode(offset, node);
        if (!node.IsLeaf()) Damaged(offset, "sibling of a leaf");
        for (int i = 0; i < node.Count(); ++i) {
            const unsigned char* key = node.Entry(i);
            if (!previous.empty()) {
                bool known = true;
                const int c = collated ? FCollation->CompareNext(previous.data(), key, FKeyLength, known)
                                       : CompareCDXKeys(previous.data(), key, FKeyType, FKeyLength, nullptr);
                if (!known) return TKeyOrder::UnknownWeights;
                if (c > 0) return TKeyOrder::OutOfOrder;
            } else if (collated && !FCollation->KnowsAll(key, FKeyLength))
                return TKeyOrder::UnknownWeights;
            previous.assign(key, key + FKeyLength);
        }
        if (node.Right == NoSibling) return TKeyOrder::InOrder;
        CheckChild(offset, std::uint32_t(node.Right));
        offset = std::uint32_t(node.Right);
    }
}

void TCDXTree::Build(const TTagKeys& Keys, const std::vector<std::uint32_t>& Order)
{
    CDX_ASSERT(Keys.KeyLength == FKeyLength);
    if (Order.empty()) return;
    const std::size_t entryLength = std::size_t(EntryLength());
    // Where each leaf starts: as many entries as fit, measured as BuildNode stores them (the key bytes not
    // shared with the previous key nor trailing blanks, and an information field per entry wide enough for
    // the leaf's largest record number).
    std::vector<std::size_t> starts;
    // The keys are visited in their sorted order, scattered over the gathered keys: each is fetched from
    // memory a few keys ahead of its use.
    const auto prefetch = [&](std::size_t I) {
        if (I + 8 >= Order.size()) return;
        __builtin_prefetch(Keys.Key(Order[I + 8]));
        __builtin_prefetch(&Keys.RecNos[Order[I + 8]]);
    };
    {
        int stored = 0, count = 0;
        std::uint32_t maxRecNo = 0;
        const unsigned char* previous = nullptr;
        for (std::size_t i = 0; i < Order.size(); ++i) {
            prefetch(i);
            const unsigned char* key = Keys.Key(Order[i]);
            const std::uint32_t recNo = std::uint32_t(Keys.RecNos[Order[i]]);
            int trailing = 0;
            while (trailing < FKeyLength) {
                const unsigned char b = key[FKeyLength - 1 - trailing];
                if (b == 0 || (FKeyType == ftype::Character && b == 0x20))
                    ++trailing;
                else
                    break;
            }
            for (int attempt = 0; attempt < 2; ++attempt) {
                int duplicates = 0;
                if (previous != nullptr)
                    while (duplicates < FKeyLength - trailing && key[duplicates] == previous[duplicates]) ++duplicates;
                const int need = stored + FKeyLength - duplicates - trailing;
                const std::uint32_t widest = std::max(maxRecNo, recNo);
                const int info = (count + 1) * MakeLeafLayout(widest, FKeyLength).BytesPerEntry;
                if (count == 0 || (need + info <= LeafRoom && count < 0xFFFF)) {
                    if (count == 0) starts.push_back(i);
                    stored = need;
                    maxRecNo = widest;
                    ++count;
                    break;
                }
                // A new leaf: its first key shares nothing.
                stored = count = 0;
                maxRecNo = 0;
                previous = nullptr;
            }
            previous = key;
        }
    }
    // A level's nodes follow each other at the end of the file; a level of one node is the root.
    const std::int64_t end = FSize;
    if (end + std::int64_t(starts.size()) * 2 * NodeSize > std::numeric_limits<std::int32_t>::max())
        throw Exception(fmt::format("Index file is full\r\n{}", FFileName));
    std::int64_t next = end;
    std::vector<unsigned char> run;
    std::int64_t runStart = next;
    auto flush = [&] {
        if (run.empty()) return;
        // New nodes behind every node kept: nothing kept is overwritten.
        if (FStream.WriteAt(runStart, run.data(), run.size()) != run.size()) {
            if (FCache) FCache->Drop();
            throw Exception("Write FPageSize exception");
        }
        Grown(runStart + std::int64_t(run.size()));
        // The root is rewritten in place: what was kept of it goes.
        if (FCache)
            for (std::size_t at = 0; at < run.size(); at += NodeSize) {
                FCache->Images.erase(std::uint32_t(runStart + std::int64_t(at)));
                FCache->Expanded.erase(std::uint32_t(runStart + std::int64_t(at)));
            }
        run.clear();
    };
    auto write = [&](std::int64_t Offset, const TCDXNode& Node) {
        if (!run.empty() && (Offset != runStart + std::int64_t(run.size()) || run.size() >= (1u << 20))) flush();
        if (run.empty()) runStart = Offset;
        run.resize(run.size() + NodeSize);
        if (!BuildNode(run.data() + run.size() - NodeSize, FKeyLength, FKeyType, Node))
            throw Exception("Error compressing node");
    };
    // The entries of the level above: the last key and record number below each node, and its offset.
    std::vector<unsigned char> level, upper;
    TCDXNode node;
    node.EntryLength = EntryLength();
    const std::size_t leaves = starts.size();
    for (std::size_t l = 0; l < leaves; ++l) {
        const std::size_t from = starts[l], to = l + 1 < leaves ? starts[l + 1] : Order.size();
        const std::int64_t offset = leaves == 1 ? FRoot : next + std::int64_t(l) * NodeSize;
        node.Attributes = leaves == 1 ? std::uint16_t(naRoot | naLeaf) : std::uint16_t(naLeaf);
        node.Left = leaves == 1 || l == 0 ? NoSibling : std::int32_t(offset - NodeSize);
        node.Right = leaves == 1 || l + 1 == leaves ? NoSibling : std::int32_t(offset + NodeSize);
        node.Entries.assign((to - from) * entryLength, 0);
        for (std::size_t i = from; i < to; ++i) {
            prefetch(i);
            unsigned char* entry = node.Entry(int(i - from));
            std::memcpy(entry, Keys.Key(Order[i]), std::size_t(FKeyLength));
            WriteBE32(entry + FKeyLength, std::uint32_t(Keys.RecNos[Order[i]]));
        }
        write(offset, node);
        level.insert(level.end(), node.Entry(node.Count() - 1), node.Entry(node.Count() - 1) + entryLength);
        WriteBE32(level.data() + level.size() - 4, std::uint32_t(offset));
    }
    if (leaves > 1) next += std::int64_t(leaves) * NodeSize;
    const std::size_t capacity = std::size_t(InteriorRoom) / entryLength;
    CDX_ASSERT(capacity >= 2);
    while (level.size() > entryLength) {
        const std::size_t children = level.size() / entryLength;
        const std::size_t nodes = (children + capacity - 1) / capacity;
        upper.clear();
        for (std::size_t n = 0; n < nodes; ++n) {
            const std::size_t from = children * n / nodes, to = children * (n + 1) / nodes;
            const std::int64_t offset = nodes == 1 ? FRoot : next + std::int64_t(n) * NodeSize;
            node.Attributes = nodes == 1 ? std::uint16_t(naRoot) : std::uint16_t(0);
            node.Left = nodes == 1 || n == 0 ? NoSibling : std::int32_t(offset - NodeSize);
            node.Right = nodes == 1 || n + 1 == nodes ? NoSibling : std::int32_t(offset + NodeSize);
            node.Entries.assign(level.begin() + std::ptrdiff_t(from * entryLength),
                                level.begin() + std::ptrdiff_t(to * entryLength));
            write(offset, node);
            upper.insert(upper.end(), node.Entry(node.Count() - 1), node.Entry(node.Count() - 1) + entryLength);
            WriteBE32(upper.data() + upper.size() - 4, std::uint32_t(offset));
        }
        if (nodes > 1) next += std::int64_t(nodes) * NodeSize;
        level.swap(upper);
    }
    flush();
}

bool TCDXTree::DeleteKey(std::uint32_t RecNo, std::string_view Key)
{
    std::string key;
    if (!Key.empty()) {
        key.assign(Key.substr(0, std::size_t(FKeyLength)));
        key.resize(std::size_t(FKeyLength), char(Filler(FKeyType)));
    }
    bool exact = false;
    TCDXPath path = FindKey(key, exact);
    if (!exact) return false;
    bool found = false;
    const TCDXPath last = ForwardToLastEqual(path, key, found);
    const int level = int(path.size()) - 1;
    TCDXNode node;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0;; ++step) {
        if (step > limit) Damaged(path.back().Page, "sibling chain");
        TCDXLevel& leaf = path.back();
        ReadNode(leaf.Page, node);
        const bool lastPage = leaf.Page == last.back().Page;
        const int end = lastPage ? std::min(last.back().Entry, node.Count() - 1) : node.Count() - 1;
        for (int e = std::max(leaf.Entry, 0); e <= end; ++e)
            if (node.RecNo(e) == RecNo) {
                leaf.Entry = e;
                RemoveFromNode(path, level, e);
                return true;
            }
        if (lastPage || node.Count() == 0) return false;
        leaf.Entry = node.Count() - 1;
        if (!NextEntry(path, level)) return false;
    }
}

} // namespace dbf::cdx

// =========================================================================================================
// TCDXFile

using namespace dbf::cdx;

namespace {

// Levels of a key path from the root down to Node (the levels below Node are not needed to step it).
TCDXPath LevelsOf(const TKeyPathNode* Node)
{
    TCDXPath levels;
    for (const TKeyPathNode* n = Node; n; n = n->Up) levels.push_back({n->Page, n->Entry, n->Leaf});
    std::reverse(levels.begin(), levels.end());
    return levels;
}

// Writes stepped levels back into the chain that ends at Node.
void StoreLevels(TKeyPathNode* Node, const TCDXPath& Levels)
{
    std::size_t i = Levels.size();
    for (TKeyPathNode* n = Node; n && i > 0; n = n->Up) {
        const TCDXLevel& l = Levels[--i];
        n->Page = l.Page;
        n->Entry = l.Entry;
        n->Leaf = l.Leaf;
    }
}

TKeyPath ToKeyPath(const TCDXPath& Levels, TKeyPath Up = nullptr)
{
    TKeyPath path = std::move(Up);
    for (const TCDXLevel& l : Levels) path = TDBFIndexFile::AppendPathNode(std::move(path), l.Page, l.Entry, l.Leaf);
    return path;
}

std::string_view KeyView(TIndexKey Key) { return {reinterpret_cast<const char*>(Key.data()), Key.size()}; }

// Bytes of a key's value (without NULL marker) for the fixed-size key types; 0 for the others.
int FixedKeyLength(char KeyType)
{
    switch (KeyType) {
    case ftype::Integer:
    case ftype::AutoIncrement: return 4;
    case ftype::Numeric:
    case ftype::Float:
    case ftype::Binary:
    case ftype::Currency:
    case ftype::Date:
    case ftype::DateTime: return 8;
    case ftype::Logical: return 1;
    default: return 0;
    }
}

// How the keys of a tag over one field are laid out. A compound index stores no key type, and writers differ
// in the form they give some fields; the key length in the tag header tells which they chose: an integer
// field's keys are 4-byte integers or 8-byte numbers, and a field that may be null has its keys led by a
// marker byte only when the key is one byte longer than the value.
struct TKeyForm {
    char KeyType;
    bool Nullable;
};

TKeyForm FieldKeyForm(char Letter, int FieldLength, bool FieldNullable, int KeyLength)
{
    char type = Letter;
    if ((Letter == ftype::Integer || Letter == ftype::AutoIncrement) && (KeyLength == 8 || KeyLength == 9))
        type = ftype::Numeric;
    const int valueLength = FixedKeyLength(type) ? FixedKeyLength(type) : FieldLength;
    return {type, FieldNullable && KeyLength == valueLength + 1};
}

// The key type and length of a new tag over a value of a type and length (Nullable: of a field that may be
// null, whose keys start with a marker byte); raises for a value no key holds.
struct TNewKeyForm {
    char KeyType;
    int KeyLength;
};

TNewKeyForm NewKeyForm(char ValueType, int ValueLength, bool Nullable, const std::string& TagName)
{
    const char keyType = CDXKeyType(ValueType);
    if (keyType == 0)
        throw Exception(fmt::format("Unknown index type for field type {}",
                                    ValueType ? std::string(1, ValueType) : ""));
    int keyLength = keyType == ftype::Numeric ? 8 : IndexKeyLength(keyType);
    if (keyLength == 0) keyLength = ValueLength;
    if (Nullable) ++keyLength;
    if (keyLength < 1 || keyLength > MaxKeyLength)
        throw Exception(fmt::format("Key length {} of index {} is out of range (1 to {})", keyLength, TagName,
                                    MaxKeyLength));
    return {keyType, keyLength};
}

// The key type of a tag over an expression, when the key length fits it; 0 while it cannot be told (the first
// key the table builds then sets it).
char ExpressionKeyType(const TDBFExpression& Expression, const TDBFDBase* Table, int KeyLength)
{
    const char type = dbf::ExpressionResultType(Expression, Table);
    if (type == 0 || (FixedKeyLength(type) != 0 && FixedKeyLength(type) != KeyLength)) return 0;
    return type;
}

} // namespace

TCDXFile::TCDXFile(TDBFDBase* Owner_, const std::filesystem::path& FileName_, bool CreateNew,
                   const TIndexFieldArray& Tags)
    : TDBFIndexFile(Owner_, FileName_, CreateNew)
{
    PageSize = NodeSize;
    if (CreateNew) CreateFile(Tags);
}

TCDXFile::~TCDXFile() { TCDXFile::Close(); }

void TCDXFile::RaiseDamaged(const std::string& What) const
{
    throw Exception(fmt::format("Damaged index file ({})\r\n{}", What, FileName.string()));
}

int TCDXFile::CompareKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength)
{
    return CompareCDXKeys(Key1, Key2, KeyType, KeyLength, FCollation);
}

void TCDXFile::ChooseCollation()
{
    const rtl::TEncoding* encoding = Owner ? Owner->GetEncoding() : nullptr;
    FCollation = &dbf::TCollation::ForCompoundIndex(encoding ? encoding->CodePage() : 0);
}

char TCDXFile::TreeKeyType(int Tag) const
{
    const TCDXIndexInfo& info = Info(Tag);
    // A tag whose key type could not be told from its expression: zero fillers, as every type but text has.
    return info.KeyType != 0 ? info.KeyType : ftype::Numeric;
}

dbf::TKeyOrder TCDXFile::WalkTagOrder(int Tag) { return Tree(Tag).CheckOrder(); }

namespace {

// The kept nodes forgotten at once and again when a change of the file made past its trees ends.
class TForgetNodes {
public:
    explicit TForgetNodes(TCDXNodeCache& Cache) : FCache(Cache) { FCache.Drop(); }
    ~TForgetNodes() { FCache.Drop(); }
    TForgetNodes(const TForgetNodes&) = delete;
    TForgetNodes& operator=(const TForgetNodes&) = delete;

private:
    TCDXNodeCache& FCache;
};

} // namespace

std::int64_t TCDXFile::SeekBlock(std::uint32_t Page) { return std::int64_t(Page); }

void TCDXFile::ReadPage(std::uint32_t Page, std::vector<unsigned char>& Buffer)
{
    DBFINDEX_ASSERT(Stream);
    Buffer.resize(NodeSize);
    if (Stream->ReadAt(SeekBlock(Page), Buffer.data(), NodeSize) != std::size_t(NodeSize))
        throw Exception("Read FPageSize exception");
}

void TCDXFile::WritePage(std::uint32_t Page, const std::vector<unsigned char>& Buffer)
{
    DBFINDEX_ASSERT(Stream && Buffer.size() >= std::size_t(NodeSize));
    const TForgetNodes forget(FNodes);
    if (Stream->WriteAt(SeekBlock(Page), Buffer.data(), NodeSize) != std::size_t(NodeSize))
        throw Exception("Write FPageSize exception");
}

std::uint32_t TCDXFile::AppendPage(const std::vector<unsigned char>& Buffer)
{
    DBFINDEX_ASSERT(Stream);
    std::int64_t end = Stream->Size();
    if (end + NodeSize > std::numeric_limits<std::int32_t>::max())
        throw Exception(fmt::format("Index file is full\r\n{}", FileName.string()));
    WritePage(std::uint32_t(end), Buffer);
    return std::uint32_t(end);
}

const TCDXIndexInfo& TCDXFile::Info(int Tag) const
{
    DBFINDEX_ASSERT(Tag >= 0 && std::size_t(Tag) < FTags.size());
    return FTags[std::size_t(Tag)];
}

std::uint32_t TCDXFile::PageOrRoot(int Tag, std::uint32_t Offset) const
{
    if (Offset != 0) return Offset;
    return Tag < 0 ? ReadLE32(FHeader.data()) : std::uint32_t(Info(Tag).RootNode);
}

int TCDXFile::GetEntryLength(int Tag) const
{
    return (Tag < 0 ? int(ReadLE16(FHeader.data() + dbf::cdx::TagKeyLength)) : Info(Tag).KeyLength) + 8;
}

TCDXTree TCDXFile::Tree(int Tag) const
{
    DBFINDEX_ASSERT(Stream);
    // Nodes are kept while the owner's write session holds the writer lock; its start and every rollback
    // read the file again (Reload), which starts with none kept.
    FNodes.Keep(Owner && Owner->InWriteSession());
    if (Tag < 0)
        return TCDXTree(*Stream, FileName.string(), std::int32_t(ReadLE32(FHeader.data())),
                        ReadLE16(FHeader.data() + dbf::cdx::TagKeyLength), ftype::Character, true, nullptr, &FNodes);
    const TCDXIndexInfo& info = Info(Tag);
    // Tags after an IgnoreIndexErrors stop were never read.
    if (info.KeyLength < 1 || info.KeyLength > MaxKeyLength)
        throw Exception(fmt::format("Index {} cannot be used\r\n{}", info.TagName, FileName.string()));
    return TCDXTree(*Stream, FileName.string(), info.RootNode, info.KeyLength, TreeKeyType(Tag),
                    (info.Options & 0x05) != 0, FCollation, &FNodes);
}

void TCDXFile::ReadHeaderAt(std::uint32_t Offset, unsigned char* Image, const char* ShortMessage) const
{
    if (Stream->ReadAt(Offset, Image, HeaderSize) != std::size_t(HeaderSize)) throw Exception(ShortMessage);
}

std::vector<std::pair<std::string, std::uint32_t>> TCDXFile::ReadDirectory(std::vector<std::uint32_t>* Nodes) const
{
    // The directory is walked as the tree it is: a file with many tags has more than its root node.
    TCDXTree dir = Tree(-1);
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    TCDXPath path = dir.FirstPath();
    if (Nodes)
        for (const TCDXLevel& l : path) Nodes->push_back(l.Page);
    std::string key;
    std::uint32_t recNo = 0;
    if (!dir.EntryAt(path, key, recNo)) return entries;
    const int leafLevel = int(path.size()) - 1;
    for (;;) {
        dir.EntryAt(path, key, recNo);
        entries.emplace_back(key, recNo);
        TCDXPath before = path;
        if (!dir.NextEntry(path, leafLevel)) break;
        if (Nodes)
            for (std::size_t i = 0; i < path.size(); ++i)
                if (path[i].Page != before[i].Page) Nodes->push_back(path[i].Page);
    }
    return entries;
}

void TCDXFile::CreateFile(const TIndexFieldArray& Tags)
{
    if (Tags.empty()) return;
    const TForgetNodes forget(FNodes);
    Stream.reset();
    auto share = Owner ? Owner->GetFileMode(false, false).Share : dbf::TShareMode::Exclusive;
    Stream = dbf::TDBFFileStream::Create(FileName, share);
    FTags.clear();
    KeyExpressions.clear();
    ResetKeyOrder();
    ChooseCollation();
    TCDXTagHeader directory;
    directory.Root = HeaderSize;
    directory.KeyLength = DirectoryKeyLength;
    directory.Options = 0xE0;
    EncodeTagHeader(FHeader.data(), directory);
    if (Stream->WriteAt(0, FHeader.data(), HeaderSize) != std::size_t(HeaderSize))
        throw Exception("Write CDX header exception");
    TCDXNode root;
    root.EntryLength = DirectoryKeyLength + 8;
    Tree(-1).WriteNode(HeaderSize, root);
    for (const TIndexFieldValue& tag : Tags) {
        DBFINDEX_ASSERT(Owner && tag.FieldNo >= 0 && tag.FieldNo < Owner->GetFieldCount());
        AddTag(tag.FieldNo, tag.TagName, Owner->GetFieldName(tag.FieldNo));
    }
}

void TCDXFile::Open()
{
    FNodes.Drop();
    if (!Stream) {
        auto mode = Owner ? Owner->GetOpenFileMode() : TDBFDBase::TFileMode{false, dbf::TShareMode::DenyWrite};
        Stream = std::make_unique<dbf::TDBFFileStream>(dbf::ResolveNoCase(FileName), mode.ReadOnly, mode.Share);
    }
    FTags.clear();
    KeyExpressions.clear();
    ResetKeyOrder();
    ChooseCollation();
    ReadHeaderAt(0, FHeader.data(), "TCDXFile.Open exception");
    TCDXTagHeader directory;
    if (!DecodeTagHeader(FHeader.data(), directory)) RaiseDamaged("directory header");
    if (directory.KeyLength < 1 || directory.KeyLength > MaxKeyLength) RaiseDamaged("directory key length");

    const auto entries = ReadDirectory(nullptr);
    FTags.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        TCDXIndexInfo& info = FTags[i];
        unsigned char image[HeaderSize];
        ReadHeaderAt(entries[i].second, image, "TCDXFile node exception");
        TCDXTagHeader header;
        std::string name = entries[i].first;
        name.erase(name.find_last_not_of(' ') + 1);
        if (!DecodeTagHeader(image, header)) RaiseDamaged("header of index " + name);
        info.TagName = name;
        info.HeaderOffset = std::int32_t(entries[i].second);
        info.RootNode = header.Root;
        info.KeyLength = header.KeyLength;
        info.EntryLength = header.KeyLength + 8;
        info.Options = header.Options;
        info.Descending = header.Descending != 0;
        info.KeyExpression = header.KeyExpression;
        info.ForExpression = header.ForExpression;
        if (info.KeyLength < 1 || info.KeyLength > MaxKeyLength) RaiseDamaged("key length of index " + name);
        std::string expression = rtl::Trim(info.KeyExpression);
        if (expression.empty()) {
            if (IgnoreIndexErrors()) break;
            throw Exception("Index expression is empty");
        }
        try {
            KeyExpressions.push_back(ParseKeyExpression(expression));
        } catch (const Exception&) {
            // An expression this library cannot parse ends the reading of tags like an empty one when index
            // errors are ignored: the table stays readable, and the later tags get no keys.
            if (!IgnoreIndexErrors()) throw;
            break;
        }
        const TDBFExpression& root = *KeyExpressions.back();
        // Every tag's key type is known from here on: reading, searching and compressing its keys need it.
        if (root.Kind == ekField && root.FieldNumber >= 0 && Owner) {
            const TKeyForm form = FieldKeyForm(Owner->GetFieldType(root.FieldNumber),
                                               Owner->GetFieldLength(root.FieldNumber),
                                               Owner->IsFieldNullable(root.FieldNumber), info.KeyLength);
            info.KeyType = form.KeyType;
            info.Nullable = form.Nullable;
            info.SingleField = 1;
        } else if (Owner)
            info.KeyType = ExpressionKeyType(root, Owner, info.KeyLength);
    }
}

void TCDXFile::Close()
{
    FNodes.Drop();
    FTags.clear();
    TDBFIndexFile::Close();
}

void TCDXFile::Clear()
{
    DBFINDEX_ASSERT(Stream);
    const TForgetNodes forget(FNodes);
    ResetKeyOrder();
    ReadHeaderAt(0, FHeader.data(), "TCDXFile.Open exception");
    TCDXTagHeader directory;
    if (!DecodeTagHeader(FHeader.data(), directory)) RaiseDamaged("directory header");
    if (directory.KeyLength < 1 || directory.KeyLength > MaxKeyLength) RaiseDamaged("directory key length");
    std::vector<std::uint32_t> nodes;
    const auto entries = ReadDirectory(&nodes);
    std::int64_t end = 0;
    for (std::uint32_t n : nodes) end = std::max<std::int64_t>(end, std::int64_t(n) + NodeSize);
    for (const auto& [name, offset] : entries) {
        unsigned char image[HeaderSize];
        ReadHeaderAt(offset, image, "TCDXFile node exception");
        TCDXTagHeader header;
        if (!DecodeTagHeader(image, header) || header.KeyLength < 1 || header.KeyLength > MaxKeyLength ||
            header.Root <= 0)
            RaiseDamaged("header of index " + name);
        TCDXTree tree(*Stream, FileName.string(), header.Root, header.KeyLength, ftype::Character, false);
        TCDXNode root;
        root.EntryLength = header.KeyLength + 8;
        tree.WriteNode(std::uint32_t(header.Root), root);
        end = std::max({end, std::int64_t(offset) + HeaderSize, std::int64_t(header.Root) + NodeSize});
    }
    // Pages of the free list may lie past the new end, where new nodes will go: the list is dropped.
    if (ReadLE32(FHeader.data() + dbf::cdx::TagFreeList) != 0) {
        WriteLE32(FHeader.data() + dbf::cdx::TagFreeList, 0);
        if (Stream->WriteAt(0, FHeader.data(), 8) != 8u) throw Exception("Write CDX header exception");
    }
    Stream->SetSize(end);
}

int TCDXFile::FindTag(std::string_view Name)
{
    for (std::size_t i = 0; i < FTags.size(); ++i)
        if (rtl::SameText(FTags[i].TagName, Name)) return int(i);
    for (std::size_t i = 0; i < FTags.size(); ++i)
        if (!FTags[i].KeyExpression.empty() && rtl::SameText(FTags[i].KeyExpression, Name)) return int(i);
    return -1;
}

std::string TCDXFile::GetTagName(int Tag) { return Tag < 0 ? std::string() : Info(Tag).TagName; }

bool TCDXFile::CanSeekTag(int Tag)
{
    if (Tag < 0) return false;
    const TCDXIndexInfo& info = Info(Tag);
    // A tag with a FOR condition lacks the records outside it.
    return info.SingleField && info.KeyType != ftype::DateTime && rtl::Trim(info.ForExpression).empty() &&
           GetTagExpression(Tag) != nullptr;
}

bool TCDXFile::HasForCondition(int Tag) { return Tag >= 0 && !rtl::Trim(Info(Tag).ForExpression).empty(); }

std::string TCDXFile::GetForExpression(int Tag) { return Tag < 0 ? std::string() : Info(Tag).ForExpression; }

std::string TCDXFile::GetKeyExpression(int Tag) { return Tag < 0 ? std::string() : rtl::Trim(Info(Tag).KeyExpression); }

bool TCDXFile::IsDescending(int Tag) { return Tag >= 0 && Info(Tag).Descending != 0; }

bool TCDXFile::IsUnique(int Tag) { return Tag < 0 || (Info(Tag).Options & 0x05) != 0; }

char TCDXFile::GetKeyType(int Tag) { return Tag < 0 ? ftype::Character : Info(Tag).KeyType; }

void TCDXFile::SetKeyType(int Tag, char Letter)
{
    if (Tag >= 0 && std::size_t(Tag) < FTags.size()) FTags[std::size_t(Tag)].KeyType = Letter;
}

int TCDXFile::GetKeyLength(int Tag)
{
    return Tag < 0 ? int(ReadLE16(FHeader.data() + dbf::cdx::TagKeyLength)) : Info(Tag).KeyLength;
}

bool TCDXFile::IsKeyNullable(int Tag) { return Tag >= 0 && Info(Tag).Nullable != 0; }

void TCDXFile::GetTagExpressions(std::set<std::string>& List)
{
    List.clear();
    for (const TCDXIndexInfo& info : FTags)
        if (!info.KeyExpression.empty()) List.insert(rtl::UpperCase(info.KeyExpression));
}

void TCDXFile::AddTag(std::int32_t FieldNo, const std::string& TagName, const std::string& Expression)
{
    DBFINDEX_ASSERT(Stream && Owner && FieldNo >= 0 && FieldNo < Owner->GetFieldCount());
    const std::string fieldName = Owner->GetFieldName(FieldNo);
    const std::string name = TagName.empty() ? fieldName : TagName;
    const std::string expression = rtl::UpperCase(Expression.empty() ? fieldName : Expression);
    if (TagExists(name)) throw Exception(fmt::format("Index {} already exists", name));
    if (expression.size() > std::size_t(ExpressionPoolSize - 1))
        throw Exception(fmt::format("Index expression is too long ({} characters, at most 511)", expression.size()));
    const TForgetNodes forget(FNodes);

    const bool nullable = Owner->IsFieldNullable(FieldNo);
    const TNewKeyForm form = NewKeyForm(Owner->GetFieldType(FieldNo), Owner->GetFieldLength(FieldNo), nullable, name);
    const char keyType = form.KeyType;
    const int keyLength = form.KeyLength;

    auto parsed = ParseKeyExpression(expression);
    const std::int64_t end = Stream->Size();
    if (end + HeaderSize + NodeSize > std::numeric_limits<std::int32_t>::max())
        throw Exception(fmt::format("Index file is full\r\n{}", FileName.string()));
    const std::uint32_t h = std::uint32_t(end);
    TCDXTagHeader header;
    header.Root = std::int32_t(h + HeaderSize);
    header.KeyLength = std::uint16_t(keyLength);
    header.Options = std::uint8_t(0x60 | (Owner->IsFieldIndexed(FieldNo) ? 0x01 : 0x00));
    header.KeyExpression = expression;
    unsigned char image[HeaderSize];
    EncodeTagHeader(image, header);
    if (Stream->WriteAt(h, image, HeaderSize) != std::size_t(HeaderSize)) throw Exception("Write CDX header exception");

    TCDXIndexInfo info;
    info.TagName = name;
    info.KeyExpression = expression;
    info.KeyType = keyType;
    info.SingleField = 1;
    info.RootNode = header.Root;
    info.HeaderOffset = std::int32_t(h);
    info.KeyLength = keyLength;
    info.EntryLength = keyLength + 8;
    info.Options = header.Options;
    info.Nullable = nullable;
    TCDXNode root;
    root.EntryLength = keyLength + 8;
    TCDXTree(*Stream, FileName.string(), header.Root, keyLength, keyType, false).WriteNode(h + HeaderSize, root);

    std::string key = rtl::UpperCase(name).substr(0, std::size_t(GetKeyLength(-1)));
    Tree(-1).InsertKey(h, key);
    FTags.push_back(std::move(info));
    KeyExpressions.push_back(std::move(parsed));
}

void TCDXFile::ReformTag(int Tag, char ValueType, int ValueLength, bool Nullable)
{
    DBFINDEX_ASSERT(Stream && Tag >= 0 && std::size_t(Tag) < FTags.size());
    TCDXIndexInfo& info = FTags[std::size_t(Tag)];
    const TNewKeyForm form = NewKeyForm(ValueType, ValueLength, Nullable, info.TagName);
    const TForgetNodes forget(FNodes);
    unsigned char image[HeaderSize];
    ReadHeaderAt(std::uint32_t(info.HeaderOffset), image, "TCDXFile node exception");
    TCDXTagHeader header;
    if (!DecodeTagHeader(image, header)) RaiseDamaged("header of index " + info.TagName);
    header.KeyLength = std::uint16_t(form.KeyLength);
    EncodeTagHeader(image, header);
    if (Stream->WriteAt(info.HeaderOffset, image, HeaderSize) != std::size_t(HeaderSize))
        throw Exception("Write CDX header exception");
    ResetKeyOrder();
    // The type a single field's keys take is told again by Open from the field; an expression's from the value.
    info.KeyType = form.KeyType;
    info.KeyLength = form.KeyLength;
    info.EntryLength = form.KeyLength + 8;
    info.Nullable = Nullable && info.SingleField;
}

void TCDXFile::DeleteTag(const std::string& TagName)
{
    ResetKeyOrder();
    const std::string name = rtl::UpperCase(TagName).substr(0, std::size_t(GetKeyLength(-1)));
    const int tag = FindTag(name);
    if (tag < 0) throw Exception(fmt::format("Index {} not found", TagName));
    std::string key = name;
    key.resize(std::size_t(GetKeyLength(-1)), ' ');
    Tree(-1).DeleteKey(std::uint32_t(Info(tag).HeaderOffset), key);
}

bool TCDXFile::NextEntry(TKeyPathNode* Node, int Tag)
{
    DBFINDEX_ASSERT(Node);
    TCDXPath levels = LevelsOf(Node);
    bool moved = Tree(Tag).NextEntry(levels, int(levels.size()) - 1);
    if (moved) StoreLevels(Node, levels);
    return moved;
}

bool TCDXFile::PriorEntry(TKeyPathNode* Node, int Tag)
{
    DBFINDEX_ASSERT(Node);
    TCDXPath levels = LevelsOf(Node);
    bool moved = Tree(Tag).PriorEntry(levels, int(levels.size()) - 1);
    if (moved) StoreLevels(Node, levels);
    return moved;
}

TKeyPath TCDXFile::FirstPath(int Tag) { return ToKeyPath(Tree(Tag).FirstPath()); }

TKeyPath TCDXFile::LastPath(int Tag) { return ToKeyPath(Tree(Tag).LastPath()); }

TKeyPath TCDXFile::FindKey(int Tag, TIndexKey Key, bool& Exact)
{
    CheckTagOrder(Tag);
    if (Tag >= 0) CheckKeyWeights(Tag, TreeKeyType(Tag), Key);
    return ToKeyPath(Tree(Tag).FindKey(KeyView(Key), Exact));
}

TKeyPath TCDXFile::ForwardToLastEqual(const TKeyPathNode* Path, int Tag, TIndexKey Key, bool& Found)
{
    DBFINDEX_ASSERT(Path);
    return ToKeyPath(Tree(Tag).ForwardToLastEqual(LevelsOf(Path), KeyView(Key), Found));
}

void TCDXFile::CollectRecNos(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<std::int32_t>& List)
{
    if (!From) return;
    TCDXTree tree = Tree(Tag);
    TCDXPath from = LevelsOf(From);
    TCDXPath to = To ? LevelsOf(To) : tree.LastPath();
    tree.CollectRecNos(from, to, List);
    StoreLevels(From, from);
}

TKeyPath TCDXFile::FindPath(TKeyPath Up, std::uint32_t Page, int Tag, TIndexKey Key, bool& Exact)
{
    CheckTagOrder(Tag);
    if (Tag >= 0) CheckKeyWeights(Tag, TreeKeyType(Tag), Key);
    TCDXTree tree = Tree(Tag);
    if (!Up && Page == 0) return ToKeyPath(tree.FindKey(KeyView(Key), Exact));
    return ToKeyPath(tree.FindPath(KeyView(Key), Exact, PageOrRoot(Tag, Page)), std::move(Up));
}

bool TCDXFile::ReadLeafEntry(const TKeyPathNode* Leaf, int Tag, std::vector<unsigned char>& Key, std::int32_t& RecNo)
{
    DBFINDEX_ASSERT(Leaf);
    std::string key;
    std::uint32_t recNo = 0;
    if (!Tree(Tag).EntryAt({{Leaf->Page, Leaf->Entry, Leaf->Leaf}}, key, recNo)) return false;
    Key.assign(key.begin(), key.end());
    RecNo = std::int32_t(recNo);
    return true;
}

void TCDXFile::InsertKey(int Tag, std::int32_t RecNo, TIndexKey Key)
{
    CheckTagOrder(Tag);
    if (Tag >= 0) CheckKeyWeights(Tag, TreeKeyType(Tag), Key);
    Tree(Tag).InsertKey(std::uint32_t(RecNo), KeyView(Key));
}

void TCDXFile::BuildTag(int Tag, TTagKeys& Keys)
{
    CheckTagOrder(Tag);
    const char type = TreeKeyType(Tag);
    const unsigned char filler = Filler(type);
    for (std::size_t i = 0; i < Keys.Count(); ++i) {
        CheckKeyWeights(Tag, type, TIndexKey(Keys.Key(i), Keys.Lengths[i]));
        // Short keys are padded as InsertKey pads them.
        if (filler != 0 && Keys.Lengths[i] < Keys.KeyLength)
            std::memset(Keys.Key(i) + Keys.Lengths[i], filler, std::size_t(Keys.KeyLength - Keys.Lengths[i]));
    }
    TCDXTree tree = Tree(Tag);
    const int length = Info(Tag).KeyLength;
    // Every key type the comparison knows compares bytes: text keys by the collation, up to a zero byte.
    const bool text = type == ftype::Character || type == ftype::VarChar || type == ftype::VarBinary;
    const auto order = std::strchr("BDFILNTYCVQ", type) != nullptr && type != 0
                           ? SortTagKeysByWeight(Keys, type != ftype::VarBinary && text ? FCollation : nullptr, text,
                                                 false, IsUnique(Tag))
                           : SortTagKeys(
                                 Keys,
                                 [&](const unsigned char* a, const unsigned char* b) {
                                     return CompareCDXKeys(a, b, type, length, FCollation);
                                 },
                                 IsUnique(Tag));
    tree.Build(Keys, order);
}

void TCDXFile::DeleteKey(int Tag, std::int32_t RecNo, TIndexKey Key)
{
    CheckTagOrder(Tag);
    TCDXTree tree = Tree(Tag);
    if (tree.DeleteKey(std::uint32_t(RecNo), KeyView(Key)) || Key.empty()) return;
    // The entry holds other bytes than the key built from the record's fields when the file's writer built
    // keys its own way: it is then found by its record number, so that no key of the record stays behind.
    tree.DeleteKey(std::uint32_t(RecNo), {});
}
