// The compound index's node codecs and B-tree: entry bit packing, leaf compression, node capacity, damaged
// nodes, and a tree kept in step with a sorted model through inserts and deletes with splits and merges.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFIndexesCDX.h"
#include "platform/rtl/Exception.h"

using namespace dbf::cdx;

namespace {

// Builds an entry in its expanded form: the key bytes as given, then the record number and the
// child offset, each as 4 big-endian bytes. For example, key "AB" with record 1 and child 0 gives
// 'A','B',0,0,0,1,0,0,0,0. The length is key.size() + 8, which is the EntryLength that Leaf and
// the tests set.
std::vector<unsigned char> Entry(const std::string& key, std::uint32_t recNo, std::uint32_t child = 0)
{
    std::vector<unsigned char> e(key.begin(), key.end());
    // The key bytes stay as passed; padding to the key length is left to the caller (see Padded).
    // The resize only zero-fills the 8 bytes where the two numbers are written next.
    e.resize(key.size() + 8, 0);
    WriteBE32(e.data() + key.size(), recNo);
    WriteBE32(e.data() + key.size() + 4, child);
    return e;
}

// An expanded leaf built from (key, record number) pairs. The entries are laid end to end, in the
// given order, at a stride of keyLength + 8. Each key must already be keyLength bytes long, or the
// stride breaks.
TCDXNode Leaf(int keyLength, const std::vector<std::pair<std::string, std::uint32_t>>& keys)
{
    TCDXNode n;
    n.EntryLength = keyLength + 8;
    for (const auto& [k, r] : keys) {
        auto e = Entry(k, r);
        n.Entries.insert(n.Entries.end(), e.begin(), e.end());
    }
    return n;
}

} // namespace

// For n > 0, BitLength is the position of n's highest set bit, so 4 -> 3 and 70000 -> 17, and 0
// needs no bits. BitMask gives the low n bits. It stops at 32 bits, so 38 still gives 0xFFFFFFFF.
TEST(CDXCodec, BitLengthAndMask)
{
    struct Case {
        std::uint64_t n;
        int bits;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {10, 4}, {0xFFFF, 16}, {70000, 17}, {0xFFFFFFFFu, 32}};
    for (const auto& c : cases) EXPECT_EQ(BitLength(c.n), c.bits) << c.n;
    EXPECT_EQ(BitMask(0), 0u);
    EXPECT_EQ(BitMask(4), 0xFu);
    EXPECT_EQ(BitMask(24), 0xFFFFFFu);
    EXPECT_EQ(BitMask(32), 0xFFFFFFFFu);
    EXPECT_EQ(BitMask(38), 0xFFFFFFFFu);
}

// The layout takes one bit width per field. Duplicate and trailing counts each take
// BitLength(keyLength) bits; whole bytes are then used, and the spare bits go to the record
// number. Worked case: key 10 gives 4 + 4 bits, and 70000 needs 17 bits; 25 bits do not fit in 3
// bytes, so 4 bytes are used and the record number gets 32 - 8 = 24 bits. Key 1 with 32-bit record
// numbers needs 34 bits, so 5 bytes, and the record number gets 38 bits.
TEST(CDXCodec, EntryInformationRoundTrips)
{
    struct Case {
        std::uint32_t maxRecNo;
        int keyLength;
        int bytes;
        int recBits;
    } layouts[] = {
        {1, 10, 3, 16},       // 16 + 4 + 4 bits
        {70000, 10, 4, 24},   // the record number takes the spare bits
        {0xFFFF, 240, 4, 16}, // 8-bit counts
        {0xFFFFFFFFu, 240, 6, 32},
        {0xFFFFFFFFu, 1, 5, 38}, // a field wider than 32 bits keeps a 32-bit mask
        {0x1FFFF, 3, 3, 20},
    };
    for (const auto& c : layouts) {
        TCDXLeafLayout l = MakeLeafLayout(c.maxRecNo, c.keyLength);
        EXPECT_EQ(l.BytesPerEntry, c.bytes) << c.maxRecNo << "/" << c.keyLength;
        EXPECT_EQ(l.RecNoBits, c.recBits) << c.maxRecNo << "/" << c.keyLength;
        // The three widths always fill the entry's bytes exactly. No bit is left unassigned.
        EXPECT_EQ(int(l.RecNoBits) + l.DupBits + l.TrailBits, 8 * l.BytesPerEntry);
        // Record numbers at both ends and the middle of the range, and duplicate counts from 0 to
        // the key length. The trailing count is either 0 or the rest of the key, so duplicates +
        // trailing never exceeds the key length.
        for (std::uint32_t rec : {0u, 1u, c.maxRecNo / 2, c.maxRecNo})
            for (int dup : {0, 1, c.keyLength / 2, c.keyLength})
                for (int trail : {0, c.keyLength - dup}) {
                    unsigned char info[8];
                    // 0xAB marks the bytes of the 8-byte buffer past BytesPerEntry. Any write past
                    // the entry shows as a changed marker.
                    std::memset(info, 0xAB, sizeof info);
                    PutRecInfo(info, l, {rec, dup, trail});
                    for (int i = l.BytesPerEntry; i < 8; ++i) EXPECT_EQ(info[i], 0xAB) << "wrote past the entry";
                    TCDXCompKeyParams p = GetRecInfo(info, l);
                    EXPECT_EQ(p.RecNo, rec);
                    EXPECT_EQ(p.Duplicates, dup);
                    EXPECT_EQ(p.Trailing, trail);
                }
    }
}

// Leaf header as the assertions read it: attributes, count, left and right links, free bytes at
// 12, then the record mask, the duplicate and trailing masks, the three bit widths, and bytes per
// entry at 23. Entry information starts at 24, and key bytes are packed backwards from the node's
// end.
TEST(CDXCodec, LeafCompressesAgainstThePreviousKey)
{
    TCDXNode n = Leaf(10, {{"ABC       ", 1}, {"ABD       ", 2}});
    unsigned char image[NodeSize];
    ASSERT_TRUE(BuildNode(image, 10, 'C', n));
    // The single leaf is written as both root and leaf.
    EXPECT_EQ(ReadLE16(image), naRoot | naLeaf);
    EXPECT_EQ(ReadLE16(image + 2), 2);
    // -1 in both sibling links: this leaf has no neighbours.
    EXPECT_EQ(std::int32_t(ReadLE32(image + 4)), -1);
    EXPECT_EQ(std::int32_t(ReadLE32(image + 8)), -1);
    // "ABC" drops its 7 trailing blanks and stores 3 bytes. "ABD" shares 2 bytes with it and also
    // ends in 7 blanks, so it stores only "D". That is 4 key bytes plus 3 information bytes per
    // entry.
    EXPECT_EQ(ReadLE16(image + 12), 478); // 488 - 4 stored - 2 x 3 information bytes
    EXPECT_EQ(ReadLE32(image + 14), 0xFFFFu);
    EXPECT_EQ(image[18], 0x0F);
    EXPECT_EQ(image[19], 0x0F);
    EXPECT_EQ(image[20], 16);
    EXPECT_EQ(image[21], 4);
    EXPECT_EQ(image[22], 4);
    EXPECT_EQ(image[23], 3);
    // Record number 2 with key length 10 gives the same 3-byte, 16-bit layout as the header above.
    // Each entry is decoded at 24 + 3 x index.
    TCDXLeafLayout l = MakeLeafLayout(2, 10);
    TCDXCompKeyParams e0 = GetRecInfo(image + 24, l), e1 = GetRecInfo(image + 27, l);
    EXPECT_EQ(e0.RecNo, 1u);
    EXPECT_EQ(e0.Duplicates, 0);
    EXPECT_EQ(e0.Trailing, 7);
    EXPECT_EQ(e1.RecNo, 2u);
    EXPECT_EQ(e1.Duplicates, 2);
    EXPECT_EQ(e1.Trailing, 7);
    // Keys are stored from the node's end toward the front. The first key, "ABC", takes the last 3
    // bytes, and the second key's "D" comes just before it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image) + 508, 4), "DABC");

    // Expanding restores the trailing blanks and the shared prefix, so the entries come back byte
    // for byte. The offset and file name are only for error messages, as the damaged-node test
    // shows.
    TCDXNode back;
    ExpandNode(image, 10, 'C', back, 1024, "t.cdx");
    EXPECT_EQ(back.Entries, n.Entries);
}

// 70000 needs 17 bits. With 8 bits of counts, that exceeds 3 bytes, so entries become 4 bytes wide
// and the record mask covers 24 bits.
TEST(CDXCodec, LargeRecordNumbersWidenTheField)
{
    TCDXNode n = Leaf(10, {{"A         ", 70000}});
    unsigned char image[NodeSize];
    ASSERT_TRUE(BuildNode(image, 10, 'C', n));
    EXPECT_EQ(image[20], 24);
    EXPECT_EQ(image[23], 4);
    EXPECT_EQ(ReadLE32(image + 14), 0xFFFFFFu);
    TCDXNode back;
    ExpandNode(image, 10, 'C', back, 1024, "t.cdx");
    EXPECT_EQ(back.RecNo(0), 70000u);
}

TEST(CDXCodec, BinaryKeysFillWithZeroBytes)
{
    // Trailing zero bytes of a binary key are dropped and come back as zeros; blanks are kept.
    std::string k1("\x40\x20\x00\x00", 4), k2("\x40\x20\x20\x00", 4);
    // Under key type 'N' the trailing fill is zero bytes. k1 keeps 2 bytes and drops 2 zeros. k2
    // shares 2 bytes with k1, drops 1 zero, and stores one 0x20 byte. Free space is therefore 488
    // - 2 - 1 - 2 x 3.
    TCDXNode n = Leaf(4, {{k1, 5}, {k2, 6}});
    unsigned char image[NodeSize];
    ASSERT_TRUE(BuildNode(image, 4, 'N', n));
    TCDXNode back;
    ExpandNode(image, 4, 'N', back, 1024, "t.cdx");
    EXPECT_EQ(back.Entries, n.Entries);
    EXPECT_EQ(ReadLE16(image + 12), 488 - 2 - 1 - 2 * 3);
}

// An interior node stores its entries whole: key + 4-byte record number + 4-byte child offset, in
// the 500 bytes after a 12-byte header. For key 12 that is 25 x 20 = 500 bytes; for key 17 it is
// 20 x 25; for key 240 it is 2 x 248, and a third entry does not fit.
TEST(CDXCodec, NodeCapacity)
{
    struct Case {
        int keyLength;
        int interiorMax;
    } cases[] = {{12, 25}, {17, 20}, {240, 2}};
    for (const auto& c : cases) {
        TCDXNode n;
        n.Attributes = naRoot;
        n.EntryLength = c.keyLength + 8;
        unsigned char image[NodeSize];
        // Entries are added one at a time, up to one past the capacity. BuildNode must succeed
        // while the node holds i + 1 <= interiorMax entries, and fail on the entry that overflows
        // it.
        for (int i = 0; i <= c.interiorMax; ++i) {
            auto e = Entry(std::string(std::size_t(c.keyLength), char('A' + i % 26)), std::uint32_t(i), 512);
            n.Entries.insert(n.Entries.end(), e.begin(), e.end());
            EXPECT_EQ(BuildNode(image, c.keyLength, 'C', n), i < c.interiorMax) << c.keyLength << " x " << i + 1;
        }
    }
    // A leaf of distinct uncompressible keys: 488 / (10 + 3) = 37 entries.
    TCDXNode leaf;
    // Each 10-byte key shares no prefix with its neighbour and has no trailing blank, so it costs
    // 10 key bytes plus 3 information bytes. 37 x 13 = 481 fits in 488; the 38th entry does not.
    leaf.EntryLength = 18;
    unsigned char image[NodeSize];
    for (int i = 0; i < 38; ++i) {
        // Neighbours differ in the first byte and end in a non-blank: nothing to compress.
        std::string k(10, 'x');
        k[0] = char('A' + i % 26);
        k[1] = char('A' + i / 26);
        auto e = Entry(k, std::uint32_t(i + 1));
        leaf.Entries.insert(leaf.Entries.end(), e.begin(), e.end());
        EXPECT_EQ(BuildNode(image, 10, 'C', leaf), i < 37) << i + 1;
    }
}

namespace {

// Node with Entry at I.
TCDXNode WithEntry(const TCDXNode& Node, int I, const std::vector<unsigned char>& Entry)
{
    TCDXNode n = Node;
    n.Entries.insert(n.Entries.begin() + std::ptrdiff_t(I) * n.EntryLength, Entry.begin(), Entry.end());
    return n;
}

// Puts Entry at I into the image BuildNode lays out for Node; true when the leaf was edited in place, whose
// bytes must then be the whole encoding's. A refused edit leaves the image as it was.
bool EditedAsEncoded(const TCDXNode& Node, int KeyLength, char KeyType, int I, const std::vector<unsigned char>& Entry)
{
    // edited receives the in-place insertion, before keeps its starting bytes, and encoded is the
    // inserted node laid out from scratch.
    unsigned char edited[NodeSize], before[NodeSize], encoded[NodeSize];
    EXPECT_TRUE(BuildNode(edited, KeyLength, KeyType, Node));
    std::memcpy(before, edited, NodeSize);
    const bool fits = BuildNode(encoded, KeyLength, KeyType, WithEntry(Node, I, Entry));
    // A refused insertion must leave the image untouched, since the tree falls back to the whole
    // encoding from that image.
    if (!InsertIntoLeafImage(edited, KeyLength, KeyType, Node, I, Entry.data())) {
        EXPECT_EQ(std::memcmp(edited, before, NodeSize), 0) << "a refused insertion changed the leaf";
        return false;
    }
    // An accepted insertion must fit the whole encoding too, and must match it byte for byte. The
    // in-place edit and BuildNode must therefore agree on compression, free space and layout.
    EXPECT_TRUE(fits) << "edited in place an entry the whole encoding does not fit";
    EXPECT_EQ(std::memcmp(edited, encoded, NodeSize), 0) << "edited leaf differs from the whole encoding";
    return true;
}

// A character leaf of Count keys Stem + a number of four digits (0, Step, 2 x Step ...), blanks after.
TCDXNode NumberedLeaf(int KeyLength, const std::string& Stem, int Count, int Step)
{
    // Keys are Stem + four digits, e.g. "AB" and step 10 give "AB0000", "AB0010" and so on,
    // blank-padded to KeyLength. Record numbers are 1..Count.
    TCDXNode n;
    n.EntryLength = KeyLength + 8;
    for (int i = 0; i < Count; ++i) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04d", i * Step);
        std::string k = Stem + digits;
        k.resize(std::size_t(KeyLength), ' ');
        auto e = Entry(k, std::uint32_t(i + 1));
        n.Entries.insert(n.Entries.end(), e.begin(), e.end());
    }
    return n;
}

std::vector<unsigned char> Padded(std::string Key, int KeyLength, std::uint32_t RecNo)
{
    // Pads with blanks, the trailing fill of character keys.
    Key.resize(std::size_t(KeyLength), ' ');
    return Entry(Key, RecNo);
}

std::vector<unsigned char> Binary(std::uint32_t Key, std::uint32_t RecNo)
{
    // Big-endian, so byte order matches numeric order: 0x20100 becomes 00 02 01 00.
    std::string k(4, '\0');
    for (int i = 0; i < 4; ++i) k[std::size_t(i)] = char((Key >> (24 - 8 * i)) & 0xFF);
    return Entry(k, RecNo);
}

} // namespace

TEST(CDXCodec, LeafInsertionEditsTheLeafAsTheWholeEncodingLaysItOut)
{
    const TCDXNode ten = NumberedLeaf(10, "AB", 10, 10); // AB0000, AB0010 ... AB0090
    TCDXNode binary;
    binary.EntryLength = 12;
    // Record numbers are v >> 8, giving 1, 2, 512 and 513. Keys 0x20000 and 0x20100 share a
    // prefix, and every key ends in zero bytes.
    for (std::uint32_t v : {0x100u, 0x200u, 0x20000u, 0x20100u}) {
        auto e = Binary(v, v >> 8);
        binary.Entries.insert(binary.Entries.end(), e.begin(), e.end());
    }
    // A leaf whose first key is blanks only, so the key after it compresses against an
    // all-trailing predecessor.
    TCDXNode blanks = Leaf(10, {{std::string(10, ' '), 1}, {"B         ", 2}});
    TCDXNode empty;
    empty.EntryLength = 18;
    // A leaf the next entry does not fit: distinct keys that share nothing, as many as fit.
    TCDXNode full;
    full.EntryLength = 18;
    // 37 entries of 13 bytes each, the capacity shown in NodeCapacity, so any further entry
    // overflows.
    for (int i = 0; i < 37; ++i) {
        std::string k(10, 'x');
        k[0] = char('A' + i % 26);
        k[1] = char('A' + i / 26);
        auto e = Entry(k, std::uint32_t(i + 1));
        full.Entries.insert(full.Entries.end(), e.begin(), e.end());
    }
    struct Case {
        const char* what;
        const TCDXNode* node;
        int keyLength;
        char keyType;
        int at;
        std::vector<unsigned char> entry;
        bool inPlace;
    } cases[] = {
        {"append at the leaf's end", &ten, 10, 'C', 10, Padded("AB0100", 10, 11), true},
        {"insert at the start", &ten, 10, 'C', 0, Padded("AA9", 10, 12), true},
        {"insert in the middle", &ten, 10, 'C', 4, Padded("AB0035", 10, 13), true},
        {"prefix shared with both neighbours", &ten, 10, 'C', 3, Padded("AB0025", 10, 14), true},
        {"the next key shares more with the new one", &ten, 10, 'C', 2, Padded("AB00195", 10, 15), true},
        {"equal to the key before", &ten, 10, 'C', 5, Padded("AB0040", 10, 16), true},
        {"a key of trailing blanks only, first", &ten, 10, 'C', 0, Padded("", 10, 17), true},
        {"a key of blanks after blanks", &blanks, 10, 'C', 1, Padded("", 10, 3), true},
        {"into an empty leaf", &empty, 10, 'C', 0, Padded("X", 10, 3), true},
        {"binary keys, trailing zero bytes", &binary, 4, 'I', 2, Binary(0x10000, 9), true},
        {"zero bytes the next key shares: fewer bytes stored", &binary, 4, 'I', 2, Binary(0x20000, 9), true},
        {"record number past the field's width", &ten, 10, 'C', 10, Padded("AB0100", 10, 70000), false},
        {"record number widening a binary leaf", &binary, 4, 'I', 4, Binary(0x30000, 0x1000000), false},
        {"leaf full: the tree splits it", &full, 10, 'C', 37, Padded("ZZZZZZZZZZ", 10, 38), false},
        {"leaf full, in the middle", &full, 10, 'C', 5, Padded("Fxxxxxxxxy", 10, 38), false},
    };
    // inPlace says whether the edit must succeed in place or be refused. Refusals cover a record
    // number that needs a wider field (70000 and 0x1000000 exceed the leaf's 16 bits) and a leaf
    // with no room.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EditedAsEncoded(*c.node, c.keyLength, c.keyType, c.at, c.entry), c.inPlace);
    }
    // Entry information that grows wider is laid out by the whole encoding: 70000 needs four bytes an entry.
    unsigned char image[NodeSize];
    // With 70000 in the leaf, the whole encoding widens every entry to 4 information bytes, a
    // change in place does not make.
    ASSERT_TRUE(BuildNode(image, 10, 'C', WithEntry(ten, 10, Padded("AB0100", 10, 70000))));
    EXPECT_EQ(image[LeafBytesPerEntry], 4);
}

// Positions are random, so keys are not kept in sorted order. The comparison checks the codec
// alone against BuildNode, not the tree's ordering.
TEST(CDXCodec, LeafInsertionsInAnyOrderKeepTheWholeEncodingsBytes)
{
    // Random keys of few letters, blanks and zero bytes (prefixes shared often, trailing runs of both) put at
    // random places, record numbers crossing the 16-bit field now and then; every edit in place is compared
    // with the whole encoding, and a refused one continues from the whole encoding as the tree does.
    struct Case {
        int keyLength;
        char keyType;
    } cases[] = {{6, 'C'}, {12, 'C'}, {4, 'I'}, {8, 'N'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyLength);
        // A fixed seed per case makes each run repeat the same steps.
        std::mt19937 rng(4242 + c.keyLength);
        const char alphabet[] = {'A', 'B', ' ', '\0'};
        for (int round = 0; round < 30; ++round) {
            TCDXNode node;
            node.EntryLength = c.keyLength + 8;
            unsigned char image[NodeSize];
            // Starts from the encoding of an empty leaf.
            ASSERT_TRUE(BuildNode(image, c.keyLength, c.keyType, node));
            int inPlace = 0, refused = 0;
            for (int step = 0; step < 200; ++step) {
                std::string k(std::size_t(c.keyLength), ' ');
                for (char& ch : k) ch = alphabet[rng() % 4];
                // About 1 in 50 record numbers is at least 0x10000. That outgrows a 16-bit field
                // and forces a refusal.
                const std::uint32_t recNo = rng() % 50 == 0 ? 0x10000u + rng() % 0x100000u : rng() % 0x10000u;
                const auto entry = Entry(k, recNo);
                const int at = int(rng() % std::uint32_t(node.Count() + 1));
                const TCDXNode next = WithEntry(node, at, entry);
                unsigned char edited[NodeSize], encoded[NodeSize];
                std::memcpy(edited, image, NodeSize);
                const bool fits = BuildNode(encoded, c.keyLength, c.keyType, next);
                if (InsertIntoLeafImage(edited, c.keyLength, c.keyType, node, at, entry.data())) {
                    ASSERT_TRUE(fits);
                    ASSERT_EQ(std::memcmp(edited, encoded, NodeSize), 0) << "step " << step << " at " << at;
                    ++inPlace;
                } else {
                    ASSERT_EQ(std::memcmp(edited, image, NodeSize), 0);
                    ++refused;
                    // When even the whole encoding does not fit, the leaf is full; this round ends
                    // where the tree would split.
                    if (!fits) break; // the tree would split here
                }
                // Either way the next step starts from the whole encoding of the grown node, as
                // the tree continues after a refused edit.
                node = next;
                std::memcpy(image, encoded, NodeSize);
            }
            // Each round must exercise both paths.
            EXPECT_GT(inPlace, 0);
            EXPECT_GT(refused, 0);
        }
    }
}

// Each case damages one field of a valid two-entry leaf. Expanding it must throw an error that
// names both the file and the node's offset.
TEST(CDXCodec, DamagedNodesRaiseErrorsNamingTheFile)
{
    TCDXNode n = Leaf(10, {{"ABC       ", 1}, {"ABD       ", 2}});
    unsigned char good[NodeSize];
    ASSERT_TRUE(BuildNode(good, 10, 'C', n));
    struct Case {
        const char* what;
        void (*damage)(unsigned char*);
    } cases[] = {
        {"zero bytes per entry", [](unsigned char* p) { p[23] = 0; }},
        {"nine bytes per entry", [](unsigned char* p) { p[23] = 9; }},
        {"bit widths over the entry", [](unsigned char* p) { p[20] = 30; }},
        {"count beyond the node", [](unsigned char* p) { WriteLE16(p + 2, 200); }},
        {"first entry copies bytes", [](unsigned char* p) { p[24 + 2] |= 0x01; }},
        {"counts over the key length", [](unsigned char* p) { p[24 + 2] = 0xFF; }},
        {"interior count beyond the node",
         [](unsigned char* p) {
             // Attribute 0 makes this an interior node. 28 entries of 18 bytes (504) exceed the
             // 500 bytes after the header.
             WriteLE16(p, 0);
             WriteLE16(p + 2, 28);
         }},
    };
    for (const auto& c : cases) {
        unsigned char image[NodeSize];
        std::memcpy(image, good, NodeSize);
        c.damage(image);
        TCDXNode back;
        try {
            // The path and offset 2048 are arbitrary; both must appear in the message.
            ExpandNode(image, 10, 'C', back, 2048, "/data/t.cdx");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("/data/t.cdx"), std::string::npos) << c.what;
            EXPECT_NE(std::string(e.what()).find("2048"), std::string::npos) << c.what;
        }
    }
}

// The key expression "UPPER(NAME)" is 11 characters plus a terminating zero, which gives the 12 at
// 504. The FOR expression is empty, so its length at 506 is 1: just the terminator.
TEST(CDXCodec, TagHeaderRoundTripsAndRefusesOversizedPools)
{
    TCDXTagHeader h;
    h.Root = 2560;
    h.KeyLength = 20;
    h.Options = 0x61;
    h.KeyExpression = "UPPER(NAME)";
    unsigned char image[HeaderSize];
    EncodeTagHeader(image, h);
    // 510 holds 12 too, the same value as the key expression's length at 504.
    EXPECT_EQ(ReadLE16(image + 504), 12);
    EXPECT_EQ(ReadLE16(image + 506), 1);
    EXPECT_EQ(ReadLE16(image + 510), 12);
    TCDXTagHeader back;
    ASSERT_TRUE(DecodeTagHeader(image, back));
    EXPECT_EQ(back.Root, 2560);
    EXPECT_EQ(back.KeyLength, 20);
    EXPECT_EQ(back.Options, 0x61);
    EXPECT_EQ(back.KeyExpression, "UPPER(NAME)");
    EXPECT_EQ(back.ForExpression, "");

    // A FOR expression follows the key expression in the pool.
    std::memcpy(image + 512 + 12, "QTY > 0", 8);
    // "QTY > 0" plus its terminator is 8 bytes, stored in the pool right after the key expression
    // at 512 + 12.
    WriteLE16(image + 506, 8);
    ASSERT_TRUE(DecodeTagHeader(image, back));
    EXPECT_EQ(back.ForExpression, "QTY > 0");

    // A key expression length of 600 runs past the pool, so decoding refuses the header.
    WriteLE16(image + 504, 600);
    EXPECT_FALSE(DecodeTagHeader(image, back));
}

// ---------------------------------------------------------------------------------------------------------
// The tree over an in-memory file: the header area, then an empty root leaf at 1024.

namespace {

// An in-memory file: HeaderSize bytes of header area, then an empty root leaf at offset
// HeaderSize. Every tree made by Tree() roots there, and with the cache argument nodes may be kept
// between calls.
struct TreeFile {
    dbf::TDBFMemoryStream Stream;
    std::string Name = "mem.cdx";
    int KeyLength;
    char KeyType;

    TreeFile(int keyLength, char keyType) : KeyLength(keyLength), KeyType(keyType)
    {
        Stream.SetSize(HeaderSize);
        TCDXNode root;
        root.EntryLength = keyLength + 8;
        unsigned char image[NodeSize];
        BuildNode(image, keyLength, keyType, root);
        Stream.WriteAt(HeaderSize, image, NodeSize);
    }
    TCDXTree Tree(bool unique = false, TCDXNodeCache* cache = nullptr)
    {
        return TCDXTree(Stream, Name, HeaderSize, KeyLength, KeyType, unique, nullptr, cache);
    }
};

using Model = std::vector<std::pair<std::string, std::uint32_t>>;

// Forward walk from the first entry. NextEntry is given the leaf's level, the last element of the
// path. An empty tree returns before the loop, so the key-length check runs only on the last key
// read.
Model Scan(TCDXTree& t, int keyLength)
{
    Model out;
    TCDXPath p = t.FirstPath();
    std::string key;
    std::uint32_t rec;
    if (!t.EntryAt(p, key, rec)) return out;
    do {
        EXPECT_TRUE(t.EntryAt(p, key, rec));
        out.emplace_back(key, rec);
    } while (t.NextEntry(p, int(p.size()) - 1));
    EXPECT_EQ(key.size(), std::size_t(keyLength));
    return out;
}

// Walks backwards from the last entry and reverses the result. Comparing it with the same model
// checks PriorEntry and the left links.
Model ScanBack(TCDXTree& t)
{
    Model out;
    TCDXPath p = t.LastPath();
    std::string key;
    std::uint32_t rec;
    if (!t.EntryAt(p, key, rec)) return out;
    do {
        t.EntryAt(p, key, rec);
        out.emplace_back(key, rec);
    } while (t.PriorEntry(p, int(p.size()) - 1));
    std::reverse(out.begin(), out.end());
    return out;
}

// Structure checks: uniform leaf depth, parent keys bound their subtrees, sibling links mirror each other.
void CheckTree(TCDXTree& t, std::uint32_t offset, int depth, int& leafDepth,
               std::vector<std::vector<std::uint32_t>>& levels, const std::string* bound, int keyLength)
{
    // Nodes are recorded per depth in visit order. Children are visited left to right, so each
    // level's list is in key order for the sibling check.
    TCDXNode n;
    t.ReadNode(offset, n);
    if (levels.size() <= std::size_t(depth)) levels.resize(std::size_t(depth) + 1);
    levels[std::size_t(depth)].push_back(offset);
    // Only the root may be empty; every other node must hold an entry.
    if (depth > 0) {
        ASSERT_GT(n.Count(), 0) << "empty non-root node at " << offset;
    }
    for (int i = 0; i < n.Count(); ++i) {
        std::string k(reinterpret_cast<const char*>(n.Entry(i)), std::size_t(keyLength));
        // A parent's entry key is an upper bound for every key in the subtree under it.
        if (bound) {
            ASSERT_LE(k, *bound) << "key above its parent's key at " << offset;
        }
        if (i > 0) {
            ASSERT_LE(std::string(reinterpret_cast<const char*>(n.Entry(i - 1)), std::size_t(keyLength)), k);
        }
    }
    // Leaves end the descent, and all of them must sit at the same depth.
    if (n.IsLeaf()) {
        if (leafDepth < 0) leafDepth = depth;
        ASSERT_EQ(leafDepth, depth) << "leaves at different depths";
        return;
    }
    for (int i = 0; i < n.Count(); ++i) {
        std::string k(reinterpret_cast<const char*>(n.Entry(i)), std::size_t(keyLength));
        CheckTree(t, n.Child(i), depth + 1, leafDepth, levels, &k, keyLength);
    }
}

// Beyond CheckTree, each level's nodes must link to their neighbours in order. The first node's
// left link and the last node's right link must be -1.
void CheckStructure(TCDXTree& t, int keyLength)
{
    int leafDepth = -1;
    std::vector<std::vector<std::uint32_t>> levels;
    CheckTree(t, HeaderSize, 0, leafDepth, levels, nullptr, keyLength);
    for (const auto& level : levels)
        for (std::size_t i = 0; i < level.size(); ++i) {
            TCDXNode n;
            t.ReadNode(level[i], n);
            EXPECT_EQ(n.Left, i == 0 ? -1 : std::int32_t(level[i - 1])) << "left link of " << level[i];
            EXPECT_EQ(n.Right, i + 1 == level.size() ? -1 : std::int32_t(level[i + 1])) << "right link of " << level[i];
        }
}

// Four big-endian bytes, so byte comparison of non-negative values matches numeric order, as in
// Binary.
std::string NumKey(int v)
{
    // Sortable 4-byte big-endian key with some repeated values.
    std::string k(4, '\0');
    for (int i = 0; i < 4; ++i) k[std::size_t(i)] = char((std::uint32_t(v) >> (24 - 8 * i)) & 0xFF);
    return k;
}

} // namespace

TEST(CDXTree, RandomInsertsAndDeletesFollowASortedModel)
{
    // Three shapes: 3000 binary keys over 400 values (many duplicates), 1500 character keys over
    // 3000 values (few duplicates), and 800 keys of 38 bytes over 60 values, where fewer entries
    // fit per node.
    struct Case {
        int keyLength;
        char keyType;
        int keys;
        int distinct;
    } cases[] = {{4, 'I', 3000, 400}, {10, 'C', 1500, 3000}, {38, 'C', 800, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyLength);
        TreeFile f(c.keyLength, c.keyType);
        TCDXTree t = f.Tree();
        std::mt19937 rng(1357 + c.keyLength);
        Model model;
        auto makeKey = [&](int v) {
            if (c.keyType != 'C') return NumKey(v);
            // Multiplying by 7919 modulo 100000 scatters the values, so inserts do not arrive in
            // key order.
            std::string k = "K" + std::to_string(v * 7919 % 100000);
            k.resize(std::size_t(c.keyLength), ' ');
            return k;
        };
        for (int i = 1; i <= c.keys; ++i) {
            std::string k = makeKey(int(rng() % std::uint32_t(c.distinct)));
            t.InsertKey(std::uint32_t(i), k);
            // Entries are in order of key, then record number.
            const std::pair<std::string, std::uint32_t> entry{k, std::uint32_t(i)};
            // upper_bound keeps the model sorted by key, then record number. Record numbers rise
            // with i, so each new duplicate goes after its equal keys.
            model.insert(std::upper_bound(model.begin(), model.end(), entry), entry);
        }
        ASSERT_EQ(Scan(t, c.keyLength), model);
        ASSERT_EQ(ScanBack(t), model);
        CheckStructure(t, c.keyLength);

        // Equal ranges, the search the data source makes.
        for (int probe = 0; probe < 40; ++probe) {
            std::string k = makeKey(int(rng() % std::uint32_t(c.distinct)));
            bool exact = false;
            TCDXPath from = t.FindKey(k, exact);
            std::vector<std::int32_t> got, want;
            for (const auto& e : model)
                if (e.first == k) want.push_back(std::int32_t(e.second));
            // Without an exact match the range is empty, and the model must also hold no such key.
            if (exact) {
                bool found = false;
                TCDXPath to = t.ForwardToLastEqual(from, k, found);
                t.CollectRecNos(from, to, got);
            }
            ASSERT_EQ(got, want);
        }

        // Remove two thirds in random order, including whole leaves.
        std::vector<std::size_t> order(model.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // The indices are positions in the sorted model, shuffled and cut to two thirds. Entries
        // are therefore removed in random order, and some leaves empty completely.
        order.resize(order.size() * 2 / 3);
        Model removed;
        for (std::size_t i : order) removed.push_back(model[i]);
        for (const auto& [k, r] : removed) {
            ASSERT_TRUE(t.DeleteKey(r, k));
            // Each (key, record) pair is unique, so find removes exactly the deleted entry from
            // the model.
            model.erase(std::find(model.begin(), model.end(), std::make_pair(k, r)));
        }
        ASSERT_EQ(Scan(t, c.keyLength), model);
        ASSERT_EQ(ScanBack(t), model);
        CheckStructure(t, c.keyLength);
        for (const auto& [k, r] : model) {
            bool exact = false;
            t.FindKey(k, exact);
            ASSERT_TRUE(exact) << "a key left in the tree is not found after deletes";
        }

        // And re-insert after the deletes (record numbers out of order now: each lands among its equal keys
        // by record number), then empty the tree completely.
        for (const auto& [k, r] : removed) {
            t.InsertKey(r, k);
            const std::pair<std::string, std::uint32_t> entry{k, r};
            model.insert(std::upper_bound(model.begin(), model.end(), entry), entry);
        }
        {
            // Compared element by element, so a failure reports the first differing position.
            Model got = Scan(t, c.keyLength);
            ASSERT_EQ(got.size(), model.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], model[i]) << "at " << i << " of " << got.size();
        }
        CheckStructure(t, c.keyLength);
        for (const auto& [k, r] : Model(model)) ASSERT_TRUE(t.DeleteKey(r, k));
        EXPECT_TRUE(Scan(t, c.keyLength).empty());
        TCDXNode root;
        // Once every entry is gone, the tree has collapsed back to a single root leaf at
        // HeaderSize.
        t.ReadNode(HeaderSize, root);
        EXPECT_TRUE(root.IsLeaf() && root.IsRoot());
    }
}

TEST(CDXTree, SequentialAppendsFillLeftNodes)
{
    TreeFile f(4, 'I');
    TCDXTree t = f.Tree();
    // Keys 1..2000 in ascending order, each appended after the current last entry.
    for (int i = 1; i <= 2000; ++i) t.InsertKey(std::uint32_t(i), NumKey(i));
    // Appending at the end keeps every left node full: one leaf holds 488 / (2 + 3) ... entries.
    TCDXPath p = t.FirstPath();
    TCDXNode leaf;
    t.ReadNode(p.back().Page, leaf);
    // Consecutive big-endian numbers share their leading bytes and end in few distinct bytes, so
    // about 2 key bytes plus 3 information bytes are stored each: 488 / 5 is 97. More than 90
    // shows the left leaf stayed nearly full after its split, not half full.
    EXPECT_GT(leaf.Count(), 90);
    CheckStructure(t, 4);
    // The rightmost path carries the largest key up to the root.
    TCDXNode root;
    t.ReadNode(HeaderSize, root);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.Entry(root.Count() - 1)), 4), NumKey(2000));
    // The last path is as long as the first, since all leaves are at one depth.
    EXPECT_EQ(t.LastPath().size(), p.size());
}

TEST(CDXTree, KeptNodesWriteTheBytesOfATreeThatKeepsNone)
{
    // The same inserts and deletes on two files, one tree keeping its nodes (images, expanded nodes, leaves
    // edited in place) and one reading and encoding every node anew: the files stay byte for byte the same.
    // Keys: ascending appends, random keys with shared prefixes, character keys whose trailing blanks hold zero
    // bytes, record numbers that outgrow a leaf's field; the kept nodes are forgotten now and then, as a
    // rollback does.
    struct Case {
        // Four cases: unique ascending binary, random binary, random character keys with embedded
        // zero bytes, and ascending long character keys.
        int keyLength;
        char keyType;
        bool unique;
        bool ascending;
    } cases[] = {{8, 'N', true, true}, {4, 'I', false, false}, {10, 'C', false, false}, {30, 'C', false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.keyLength) + c.keyType);
        TreeFile kept(c.keyLength, c.keyType), plain(c.keyLength, c.keyType);
        TCDXNodeCache cache;
        cache.Keep(true);
        // k keeps node images and expanded nodes in the cache; p has no cache. Both receive the
        // same calls in the same order.
        TCDXTree k = kept.Tree(c.unique, &cache), p = plain.Tree(c.unique);
        std::mt19937 rng(97 + c.keyLength);
        auto makeKey = [&](int i) {
            if (c.keyType != 'C') return NumKey(c.ascending ? i : int(rng() % 5000));
            std::string key = c.ascending ? "NAME " + std::to_string(100000 + i) : "K" + std::to_string(rng() % 700);
            if (!c.ascending && rng() % 5 == 0) key += std::string("\0 ", 2); // a zero byte among the blanks
            key.resize(std::size_t(c.keyLength), ' ');
            return key;
        };
        Model inserted;
        for (int i = 1; i <= 3000; ++i) {
            const std::string key = makeKey(i);
            // After insert 2000, record numbers pass 0x10000, so leaves must widen their record
            // field mid-run.
            const std::uint32_t recNo = i > 2000 ? std::uint32_t(0x10000 + i) : std::uint32_t(i);
            k.InsertKey(recNo, key);
            p.InsertKey(recNo, key);
            inserted.emplace_back(key, recNo);
            if (i % 7 == 0) {
                // A random earlier entry is deleted, possibly one already removed. Both trees must
                // then give the same result, whether true or false.
                const auto [dk, dr] = inserted[rng() % inserted.size()];
                EXPECT_EQ(k.DeleteKey(dr, dk), p.DeleteKey(dr, dk));
            }
            // Drop discards the kept nodes, so the next calls must read and decode from the stream
            // again.
            if (i % 611 == 0) cache.Drop();
            if (i % 250 == 0) {
                // Comparing the raw bytes every 250 inserts localises the first divergence.
                ASSERT_EQ(kept.Stream.Bytes(), plain.Stream.Bytes()) << "after " << i << " inserts";
            }
        }
        ASSERT_EQ(kept.Stream.Bytes(), plain.Stream.Bytes());
        EXPECT_EQ(Scan(k, c.keyLength), Scan(p, c.keyLength));
        CheckStructure(k, c.keyLength);
    }
}

TEST(CDXTree, EdgeCasesOfSearchAndMaintenance)
{
    TreeFile f(4, 'I');
    // Unique tree over keys 2, 4, ... 1000, with record i holding key 2i.
    TCDXTree t = f.Tree(/*unique*/ true);
    for (int i = 1; i <= 500; ++i) t.InsertKey(std::uint32_t(i), NumKey(i * 2));

    // A duplicate in a unique tree fails and changes nothing.
    std::vector<unsigned char> before = f.Stream.Bytes();
    // Key 40 already belongs to record 20. The message is compared as the code spells it.
    EXPECT_EQ(dbftest::ErrorOf([&] { t.InsertKey(999, NumKey(40)); }),
              "Attemp to insert duplicate values to a unique index");
    EXPECT_EQ(f.Stream.Bytes(), before);

    // Stepping off either end fails and leaves the path where it was.
    TCDXPath first = t.FirstPath();
    TCDXPath copy = first;
    // At the first entry PriorEntry fails, and the path still stands on entry 0 of the same leaf.
    EXPECT_FALSE(t.PriorEntry(first, int(first.size()) - 1));
    EXPECT_EQ(first.back().Page, copy.back().Page);
    EXPECT_EQ(first.back().Entry, 0);
    TCDXPath last = t.LastPath();
    copy = last;
    EXPECT_FALSE(t.NextEntry(last, int(last.size()) - 1));
    EXPECT_EQ(last.back().Page, copy.back().Page);
    EXPECT_EQ(last.back().Entry, copy.back().Entry);

    // A key present with another record number is left alone; a missing key removes nothing.
    EXPECT_FALSE(t.DeleteKey(7, NumKey(40)));
    EXPECT_FALSE(t.DeleteKey(20, NumKey(41)));
    // An empty key is equal to every key: it finds the first entry and deletes by record number anywhere.
    bool exact = false;
    // The empty key matches every key, so the search stands on the smallest entry, record 1 (key
    // 2).
    TCDXPath p = t.FindKey("", exact);
    EXPECT_TRUE(exact);
    std::string key;
    std::uint32_t rec = 0;
    ASSERT_TRUE(t.EntryAt(p, key, rec));
    EXPECT_EQ(rec, 1u);
    // The empty key matches record 450's entry (key 900), which is then removed. A second delete
    // finds no such record.
    EXPECT_TRUE(t.DeleteKey(450, ""));
    EXPECT_FALSE(t.DeleteKey(450, ""));
    // Between keys: not exact, standing on the next larger key; above all: after the last entry.
    p = t.FindKey(NumKey(41), exact);
    EXPECT_FALSE(exact);
    ASSERT_TRUE(t.EntryAt(p, key, rec));
    EXPECT_EQ(key, NumKey(42));
    // 5000 is above the largest key (1000), so the path lies past the last entry and EntryAt
    // fails.
    p = t.FindKey(NumKey(5000), exact);
    EXPECT_FALSE(exact);
    EXPECT_FALSE(t.EntryAt(p, key, rec));
}

TEST(CDXTree, EqualKeysAcrossLeavesAndStaleParentKeys)
{
    TreeFile f(4, 'I');
    TCDXTree t = f.Tree();
    // 300 equal keys span several leaves.
    for (int i = 1; i <= 100; ++i) t.InsertKey(std::uint32_t(i), NumKey(1));
    // Keys of 5 for records 101..400, between 100 keys of 1 and 100 keys of 9. With 4-byte keys
    // this run is longer than one leaf.
    for (int i = 101; i <= 400; ++i) t.InsertKey(std::uint32_t(i), NumKey(5));
    for (int i = 401; i <= 500; ++i) t.InsertKey(std::uint32_t(i), NumKey(9));
    bool exact = false;
    TCDXPath from = t.FindKey(NumKey(5), exact);
    ASSERT_TRUE(exact);
    bool found = false;
    TCDXPath to = t.ForwardToLastEqual(from, NumKey(5), found);
    EXPECT_TRUE(found);
    // The first and last equal entries sit in different leaves, so collection crosses leaf
    // boundaries.
    EXPECT_NE(from.back().Page, to.back().Page);
    std::vector<std::int32_t> recs;
    t.CollectRecNos(from, to, recs);
    ASSERT_EQ(recs.size(), 300u);
    EXPECT_EQ(recs.front(), 101);
    EXPECT_EQ(recs.back(), 400);

    // Removing the last keys of a leaf leaves the key above it larger than the leaf's keys; searches for
    // a key between them still find the keys in the following leaves.
    TCDXPath p = t.FirstPath();
    TCDXNode leaf;
    t.ReadNode(p.back().Page, leaf);
    std::vector<std::pair<std::string, std::uint32_t>> tail;
    // Collects the entries of key 5 at the end of the first leaf, after its keys of 1.
    for (int i = 0; i < leaf.Count(); ++i)
        if (std::string(reinterpret_cast<const char*>(leaf.Entry(i)), 4) == NumKey(5))
            tail.emplace_back(NumKey(5), leaf.RecNo(i));
    ASSERT_FALSE(tail.empty()) << "the first leaf should end with keys of 5";
    for (const auto& [k, r] : tail) ASSERT_TRUE(t.DeleteKey(r, k));
    // Once those entries are gone, the parent's key for the first leaf is still 5. The search must
    // still move on to the following leaves.
    from = t.FindKey(NumKey(5), exact);
    ASSERT_TRUE(exact);
    to = t.ForwardToLastEqual(from, NumKey(5), found);
    recs.clear();
    t.CollectRecNos(from, to, recs);
    EXPECT_EQ(recs.size(), 300u - tail.size());
    // Key 3 sorts between the first leaf's keys of 1 and the stale bound 5, so it goes into the
    // first leaf. The search must stand on it.
    t.InsertKey(1000, NumKey(3));
    from = t.FindKey(NumKey(3), exact);
    ASSERT_TRUE(exact);
    std::string key;
    std::uint32_t rec = 0;
    ASSERT_TRUE(t.EntryAt(from, key, rec));
    EXPECT_EQ(rec, 1000u);
}

TEST(CDXTree, DamagedLinksEndInErrorsNotLoops)
{
    TreeFile f(4, 'I');
    TCDXTree t = f.Tree();
    for (int i = 1; i <= 300; ++i) t.InsertKey(std::uint32_t(i), NumKey(i));
    TCDXNode root;
    t.ReadNode(HeaderSize, root);
    // After 300 inserts the root is interior, so its first entry holds a child offset.
    ASSERT_FALSE(root.IsLeaf());
    // A child offset pointing outside the file, then one pointing back at the root (a cycle).
    for (std::uint32_t bad : {std::uint32_t(1u << 30), std::uint32_t(HeaderSize)}) {
        TreeFile g(4, 'I');
        // A copy of f's bytes, so each damaged case starts from the intact tree.
        g.Stream = f.Stream;
        unsigned char image[NodeSize];
        g.Stream.ReadAt(HeaderSize, image, NodeSize);
        // The first entry's child offset is at 12 (node header) + 4 (key) + 4 (record number),
        // stored big-endian.
        WriteBE32(image + 12 + 4 + 4, bad);
        g.Stream.WriteAt(HeaderSize, image, NodeSize);
        TCDXTree bt = g.Tree();
        // Both descents must throw instead of reading past the file or looping forever through the
        // root.
        EXPECT_THROW(bt.FirstPath(), Exception) << bad;
        bool exact = false;
        EXPECT_THROW(bt.FindKey(NumKey(1), exact), Exception) << bad;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Files written by an independent xBase implementation: every tag, walked through its tree, gives the
// record order that implementation dumped (descending tags are stored ascending and walked backwards).

namespace {

// SHARED_FIXTURES_DIR is a compile-time macro.
std::string HarbourDir() { return std::string(SHARED_FIXTURES_DIR) + "/harbour"; }

std::string ReadMaybeGz(const std::string& path)
{
    // A ".gz" path is decompressed through a gzip process and its output collected. If the process
    // cannot start, the result is empty.
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
        std::string out;
        FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
        if (!pipe) return out;
        char buffer[65536];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
        return out;
    }
    // Other paths are read whole. A missing file reads as empty, which the caller takes as absent
    // and then tries the ".gz" name.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string JsonText(const std::string& json, const std::string& name)
{
    // Returns the text between the opening quote of "name":"..." and the next double quote, or
    // empty when the name is not there. For "key", the search skips the 7 characters of "key":".
    auto at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return json.substr(at, json.find('"', at) - at);
}

std::vector<std::int32_t> JsonRecNos(const std::string& json)
{
    std::vector<std::int32_t> out;
    // The 10 characters skipped are those of "recnos":[.
    auto at = json.find("\"recnos\":[");
    if (at == std::string::npos) return out;
    at += 10;
    while (at < json.size() && json[at] != ']') {
        std::size_t used = 0;
        // stoi parses at most 12 characters and reports in used how many it consumed. A comma is
        // then skipped, e.g. "3,17]" gives 3 and then 17.
        out.push_back(std::stoi(json.substr(at, 12), &used));
        at += used;
        if (json[at] == ',') ++at;
    }
    return out;
}

// The tags of a file as its directory lists them: name and header offset.
std::vector<std::pair<std::string, std::uint32_t>> Directory(dbf::TDBFStream& s, const std::string& name)
{
    // The file's first header describes the directory tree rather than a tag.
    unsigned char header[HeaderSize];
    EXPECT_EQ(s.ReadAt(0, header, HeaderSize), std::size_t(HeaderSize));
    TCDXTagHeader h;
    EXPECT_TRUE(DecodeTagHeader(header, h));
    // Directory keys are tag names padded with blanks, and each record number holds that tag's
    // header offset.
    TCDXTree dir(s, name, h.Root, h.KeyLength, 'C', true);
    std::vector<std::pair<std::string, std::uint32_t>> out;
    TCDXPath p = dir.FirstPath();
    std::string key;
    std::uint32_t rec;
    if (!dir.EntryAt(p, key, rec)) return out;
    do {
        dir.EntryAt(p, key, rec);
        // Trailing blanks are stripped so the names match the fixture file names.
        key.erase(key.find_last_not_of(' ') + 1);
        out.emplace_back(key, rec);
    } while (dir.NextEntry(p, int(p.size()) - 1));
    return out;
}

} // namespace

TEST(CDXTree, WalksEveryTagOfIndependentFilesInTheirOrder)
{
    if (!std::filesystem::is_directory(HarbourDir())) GTEST_SKIP() << "shared fixtures absent: " << HarbourDir();
    int tagsChecked = 0;
    // Four files, each walked through its directory. Every tag needs a JSON dump beside it, plain
    // or compressed.
    for (const char* table : {"fox_cdx", "vfp", "six_smt", "big"}) {
        std::string cdx = HarbourDir() + "/" + table + ".cdx";
        dbf::TDBFFileStream s(cdx, true, dbf::TShareMode::DenyNone);
        for (const auto& [tag, offset] : Directory(s, cdx)) {
            SCOPED_TRACE(std::string(table) + "." + tag);
            std::string json = ReadMaybeGz(HarbourDir() + "/" + table + ".tag." + tag + ".json");
            if (json.empty()) json = ReadMaybeGz(HarbourDir() + "/" + table + ".tag." + tag + ".json.gz");
            ASSERT_FALSE(json.empty());
            unsigned char header[HeaderSize];
            ASSERT_EQ(s.ReadAt(offset, header, HeaderSize), std::size_t(HeaderSize));
            TCDXTagHeader h;
            ASSERT_TRUE(DecodeTagHeader(header, h));
            EXPECT_EQ(h.KeyExpression, JsonText(json, "key"));
            EXPECT_EQ(h.ForExpression, JsonText(json, "for"));
            // A key type starting with 'C' is walked as character keys; anything else, including
            // an empty text (whose [0] is the null character), as binary.
            const char keyType = JsonText(json, "key_type")[0] == 'C' ? 'C' : 'N';
            TCDXTree t(s, cdx, h.Root, h.KeyLength, keyType, false);
            std::vector<std::int32_t> recs;
            TCDXPath from = t.FirstPath(), to = t.LastPath();
            t.CollectRecNos(from, to, recs);
            std::vector<std::int32_t> want = JsonRecNos(json);
            // Descending tags are walked in stored order. Reversing the dump aligns the overall
            // order, but equal keys come out in the opposite record order, so only the sorted sets
            // are compared.
            if (h.Descending) {
                // Walked backwards, equal keys come in descending record order; compare as sets of runs.
                std::reverse(want.begin(), want.end());
                ASSERT_EQ(recs.size(), want.size());
                std::vector<std::int32_t> a = recs, b = want;
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                EXPECT_EQ(a, b);
            } else {
                EXPECT_EQ(recs, want);
            }
            ++tagsChecked;
        }
    }
    // 11 tags in fox_cdx, 4 in vfp, and 2 each in six_smt and big; every tag must have been
    // checked.
    EXPECT_EQ(tagsChecked, 11 + 4 + 2 + 2);
}
