// The MDX index file: numeric key codec, the byte layout of new files, B-tree insertion, splits, deletion and
// stepping against an in-memory model, damaged files, and files written by another program.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFIndexesMDX.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SysUtils.h"
#include "tests/dbf/DBFTestSupport.h"

using dbf::TMDXIndex;
using dbf::TMDXPath;

namespace {

using dbftest::ErrorOf;

// Builds a 12-byte numeric key from decimal text by way of BCD; for example NumberKey("20.50")
// gives the bytes 36 0d 20 50 and then eight zero bytes, as checked in
// BytesAsWrittenByOtherPrograms.
std::vector<unsigned char> NumberKey(const std::string& text)
{
    // Twelve bytes, the key length that every numeric tag in these tests is given, so the result
    // can be inserted or compared as a whole key.
    std::vector<unsigned char> key(12);
    BcdToMDXNumber(rtl::StrToBcd(text), key.data());
    return key;
}

// Parses blank-separated hex byte pairs and pads them with zero bytes to 12, so "34 01" becomes 34
// 01 and then ten zeros. Only then can it compare equal to a whole NumberKey or
// BinaryDoubleToMDXNumber result.
std::vector<unsigned char> Hex(const std::string& text)
{
    std::vector<unsigned char> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
    // Pads short input with zeros. Input of more than twelve bytes is cut back to twelve.
    out.resize(12, 0);
    return out;
}

// Builds a character key of exactly length bytes: shorter text is padded with blanks and longer
// text is cut off. CharKey("X", 10) is "X" and nine blanks, so a probe matches a stored key only
// when it is built with the same length.
std::vector<unsigned char> CharKey(const std::string& text, int length)
{
    std::vector<unsigned char> key(std::size_t(length), ' ');
    std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
    return key;
}

// An index in memory with one character tag.
struct MemoryIndex {
    // Index is given a pointer to Stream. This works because Stream is declared before Index and
    // so is constructed first; swapping the two fields would hand over a stream that is not yet
    // built.
    explicit MemoryIndex(int keyLength = 10, bool vii = false, bool unique = false) : Index(&Stream, "memory.mdx", vii)
    {
        // The empty file must exist before a tag can be added. The byte passed here reappears at
        // header byte 31 and at tag header byte 10, as the layout tests check.
        Index.CreateEmpty(0x58, "MEMORY");
        // The tag fields are name, expression, key type, key length and unique flag, as the AddTag
        // calls and the accessors in TagChanges show.
        Index.AddTag({"NAME", "NAME", 'C', keyLength, unique});
        // Kept so that Equal pads its probe to the same length as the stored keys; a shorter probe
        // would never match exactly.
        KeyLength = keyLength;
    }
    // Walks tag 0 from its first entry to its last with NextEntry and returns each key as text
    // with its record number. The result is in the same form as the sorted model in FollowsAModel.
    std::vector<std::pair<std::string, std::int32_t>> Forward()
    {
        std::vector<std::pair<std::string, std::int32_t>> out;
        TMDXPath path = Index.FirstPath(0);
        std::int32_t recNo;
        std::vector<unsigned char> key;
        // An empty tag has no entry at its first path, so the walk returns nothing rather than
        // entering the loop.
        if (!Index.EntryAt(path, 0, recNo, &key)) return out;
        do {
            // Reads the entry again after each step. A step that reports success but lands on no
            // entry fails here.
            EXPECT_TRUE(Index.EntryAt(path, 0, recNo, &key));
            out.emplace_back(std::string(key.begin(), key.end()), recNo);
        } while (Index.NextEntry(path, 0, int(path.size()) - 1));
        return out;
    }
    // Walks from the last entry with PriorEntry, then reverses the list. It must equal Forward and
    // the model exactly, so backward stepping is checked against the same ascending order.
    std::vector<std::pair<std::string, std::int32_t>> Backward()
    {
        std::vector<std::pair<std::string, std::int32_t>> out;
        TMDXPath path = Index.LastPath(0);
        std::int32_t recNo;
        std::vector<unsigned char> key;
        if (!Index.EntryAt(path, 0, recNo, &key)) return out;
        do {
            EXPECT_TRUE(Index.EntryAt(path, 0, recNo, &key));
            out.emplace_back(std::string(key.begin(), key.end()), recNo);
        } while (Index.PriorEntry(path, 0, int(path.size()) - 1));
        // Reversing puts the entries in ascending order, so the result compares directly with
        // Forward's.
        std::reverse(out.begin(), out.end());
        return out;
    }
    // Returns the record numbers of every entry whose key equals text. FindPath finds the first
    // candidate, ForwardToLastEqual extends to the last equal entry, and CollectRecNos gathers
    // from..to inclusive.
    std::vector<std::int32_t> Equal(const std::string& text)
    {
        std::vector<std::int32_t> out;
        bool exact = false;
        auto key = CharKey(text, KeyLength);
        TMDXPath from = Index.FindPath(0, key, exact);
        // Without an exact hit, `from` sits where the key would go, and collecting from there
        // would return neighbouring keys.
        if (!exact) return out;
        bool found = false;
        // The found flag is not needed here, because exact has already shown that at least one
        // equal entry exists.
        TMDXPath to = Index.ForwardToLastEqual(from, 0, key, found);
        Index.CollectRecNos(from, to, 0, out);
        return out;
    }
    const std::vector<unsigned char>& Bytes() const { return Stream.Bytes(); }
    // Reads a little-endian value at an absolute byte offset of the file image, for example LE32(6
    // * 512) for the root page's key count.
    std::uint32_t LE32(std::size_t at) const { return ReadLE32(Bytes().data() + at); }
    std::uint16_t LE16(std::size_t at) const { return ReadLE16(Bytes().data() + at); }

    dbf::TDBFMemoryStream Stream;
    TMDXIndex Index;
    // Overwritten by the constructor. The default only covers the declaration.
    int KeyLength = 10;
};

// The tree of the index's first tag as other readers of the file take it: a page is interior when it holds
// fewer keys than the tag header's keys per page and its pointer after the last key is set. Checks that every
// interior key equals the last key below it, that no page but an empty root is empty, and that every leaf lies
// at the same depth.
::testing::AssertionResult TreeAsOtherReadersTakeIt(const MemoryIndex& m)
{
    // Header byte 26 holds the length of a tag entry (32 here, 43 in the long form). The first
    // entry lies one slot past the table start: with 32-byte entries it is at 544, which holds
    // block 4, so the tag header starts at byte 2048.
    const std::size_t header = std::size_t(m.LE32(512 + m.Bytes()[26])) * 512; // the first tag's entry
    // max is the number of keys per page (72 for a 10-byte key), item is the item length (14 = a
    // 4-byte pointer plus the 10-byte key), and length is the key length.
    const std::uint32_t max = m.LE16(header + 14), item = m.LE16(header + 18), length = m.LE16(header + 12);
    std::string faults;
    // Stays -1 until the first leaf is reached. Every later leaf must then lie at that same depth.
    int leafDepth = -1;
    // Returns the last key below block.
    std::function<std::string(std::uint32_t, int)> visit = [&](std::uint32_t block, int depth) -> std::string {
        // Blocks are 512 bytes and a page spans two of them, so a page needs 1024 bytes from this
        // offset.
        const std::size_t at = std::size_t(block) * 512;
        // Blocks 0 to 3 hold the file header and the tag table, so a page pointer below 4 is bad,
        // as is a page running past the end. The depth limit stops a cycle of pointers from
        // recursing forever.
        if (block < 4 || at + 1024 > m.Bytes().size() || depth > 20) {
            faults += fmt::format("a pointer to block {}\n", block);
            return std::string();
        }
        // The first four bytes of a page hold its key count. For example, the full root leaf in
        // the split test reads 72.
        const std::uint32_t count = m.LE32(at);
        // Items start 8 bytes into the page, and each item starts with a 4-byte pointer or record
        // number. Key i therefore starts at at + 8 + i * item + 4; with 14-byte items, key 2 is at
        // at + 40.
        auto key = [&](std::uint32_t i) {
            return std::string(reinterpret_cast<const char*>(m.Bytes().data()) + at + 8 + i * item + 4, length);
        };
        // A page holding max keys counts as a leaf whatever follows, because it has no slot left
        // for a pointer after its last key. Otherwise a non-zero pointer in the slot after the
        // last key makes it interior. For example, the new root in the split test has count 1, and
        // its slot at +22 holds 8.
        const bool interior = count < max && m.LE32(at + 8 + count * item) != 0;
        if (!interior) {
            if (leafDepth < 0) leafDepth = depth;
            if (leafDepth != depth)
                faults += fmt::format("leaf at block {} lies at depth {}, not {}\n", block, depth, leafDepth);
            // Only the root may be empty (the tag holds no key at all). An empty leaf deeper down
            // means a deletion left a page behind.
            if (count == 0 && depth > 0) faults += fmt::format("empty leaf at block {}\n", block);
            // An empty root returns an empty key, so an empty tag reports no fault.
            return count ? key(count - 1) : std::string();
        }
        std::string last;
        // An interior page with count keys has count + 1 children. The last child is reached
        // through the pointer after the last key, and there is no separator to compare it with.
        for (std::uint32_t i = 0; i <= count; ++i) {
            last = visit(m.LE32(at + 8 + i * item), depth + 1);
            // Each separator must equal the last key of the subtree to its left. A reader that
            // uses the separators to pick a child would otherwise go down the wrong branch.
            if (i < count && last != key(i))
                faults += fmt::format("interior key {} of block {} is not the last key below it\n", i, block);
        }
        // An interior page with no key still has one child pointer but separates nothing. The
        // format does not allow this.
        if (count == 0) faults += fmt::format("interior page at block {} holds no key\n", block);
        return last;
    };
    // The first four bytes of the tag header hold the root block (6 in a new file), and the root
    // sits at depth 0.
    visit(m.LE32(header), 0);
    if (faults.empty()) return ::testing::AssertionSuccess();
    // Limits the fault report to 2000 characters, so that a badly broken tree still gives a
    // readable failure.
    return ::testing::AssertionFailure() << faults.substr(0, 2000);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Numeric keys

TEST(MDXNumberKey, RoundTripsAndOrdersAsTheValues)
{
    // The values are listed in strictly ascending order with no repeats, so their positions give
    // the expected comparison. Each text is in the form that BcdToStr gives back, because the
    // round trip compares strings.
    const std::vector<std::string> values = {"-99999999999",
                                             "-993263.992",
                                             "-18.25",
                                             "-1.5",
                                             "-1.25",
                                             "-0.05",
                                             "-0.0025",
                                             "0",
                                             "0.0025",
                                             "0.125",
                                             "0.25",
                                             "0.75",
                                             "1.05",
                                             "1.2",
                                             "1.25",
                                             "1.5",
                                             "10",
                                             "12.5",
                                             "18.25",
                                             "120",
                                             "499",
                                             "100000",
                                             "9999999999999999999"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto key = NumberKey(values[i]);
        // Encoding to a key and decoding back must give the same text, digit for digit.
        EXPECT_EQ(rtl::BcdToStr(MDXNumberToBcd(key.data())), values[i]);
        EXPECT_EQ(CompareMDXNumbers(key.data(), key.data()), 0) << values[i];
        for (std::size_t j = 0; j < values.size(); ++j) {
            auto other = NumberKey(values[j]);
            // Follows from the list order. For example, "-1.5" (index 3) against "-1.25" (index 4)
            // must give -1.
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(CompareMDXNumbers(key.data(), other.data()), expected) << values[i] << " vs " << values[j];
        }
    }
}

// Checks CompareMDXNumbers against an independent reading of the key bytes over 20000 random
// pairs.
TEST(MDXNumberKey, ComparesAsItsDigitsWrittenOut)
{
    // Keys of random bytes, many with leading zero digits, zero digits and equal exponents, compared with the
    // values their bytes stand for: sign, then the digits written out after the first one that is not zero,
    // placed by the exponent.
    auto value = [](const std::vector<unsigned char>& Key) {
        // Spells out the 20 digits held in bytes 2 to 11, high nibble first, so byte 0x12 becomes
        // "12".
        std::string digits;
        for (int i = 0; i < 10; ++i) {
            digits += char('0' + (Key[std::size_t(2 + i)] >> 4));
            digits += char('0' + (Key[std::size_t(2 + i)] & 0x0F));
        }
        const std::size_t first = digits.find_first_not_of('0');
        // Any key whose digits are all zero is taken as zero, whatever its sign bit and byte 0
        // say. All such keys must compare equal to one another.
        if (first == std::string::npos) return std::make_tuple(0, 0, std::string());
        // Only bit 0x80 of byte 1 is read. The random low seven bits written by randomKey must
        // therefore have no effect on the comparison.
        const int sign = (Key[1] & 0x80) ? -1 : 1;
        std::string significant = digits.substr(first);
        significant.resize(20, '0');
        // Leading zero digits lower the exponent. With byte 0 at 0x35 (53) and digits "0012…",
        // first is 2 and the exponent is 51, the same as for 0x33 with digits "12…". The digits
        // are padded to 20 so that the strings compare by place.
        return std::make_tuple(sign, int(Key[0]) - int(first), significant);
    };
    auto compare = [&](const std::vector<unsigned char>& A, const std::vector<unsigned char>& B) {
        const auto [sa, ea, da] = value(A);
        const auto [sb, eb, db] = value(B);
        // Positive beats negative, and all zeros sit between them because their sign is 0.
        if (sa != sb) return sa < sb ? -1 : 1;
        if (sa == 0) return 0;
        // A larger exponent means a larger magnitude, and equal exponents fall back to the digit
        // strings. Multiplying by the sign turns the order round for negatives, so that -2 comes
        // before -1.
        const int magnitude = ea != eb ? (ea < eb ? -1 : 1) : (da == db ? 0 : (da < db ? -1 : 1));
        return sa * magnitude;
    };
    // A fixed seed makes every run draw the same keys, and a failing round number can be repeated.
    std::mt19937 rng(2024);
    auto randomKey = [&] {
        std::vector<unsigned char> key(12, 0);
        // Only four exponent values are used, so that equal exponents are common and the digits
        // have to decide.
        key[0] = std::uint8_t(0x30 + rng() % 4);
        key[1] = std::uint8_t((rng() % 2 ? 0x80 : 0x00) | (rng() % 0x80));
        // Between 0 and 20 leading zero digits. At 20, every digit is zero and the key stands for
        // zero.
        const int zeros = int(rng() % 21); // leading zero digits
        for (int i = zeros; i < 20; ++i) {
            // About a third of the remaining digits are forced to zero, to test zeros inside the
            // significant digits.
            const unsigned digit = rng() % 3 == 0 ? 0 : rng() % 10;
            // Even positions fill the high nibble and odd positions the low one. Digit i = 5, for
            // example, goes into the low nibble of byte 4.
            key[std::size_t(2 + i / 2)] |= std::uint8_t(digit << ((i & 1) != 0 ? 0 : 4));
        }
        return key;
    };
    for (int round = 0; round < 20000; ++round) {
        // One pair in four is identical, so equal keys are tested too.
        auto a = randomKey(), b = rng() % 4 == 0 ? a : randomKey();
        // Giving b a's exponent byte makes the comparison depend on leading zeros and digits
        // alone.
        if (rng() % 4 == 0) b[0] = a[0];
        // Comparing both ways checks that the comparison is antisymmetric. ASSERT stops at the
        // first wrong round and prints its number.
        ASSERT_EQ(CompareMDXNumbers(a.data(), b.data()), compare(a, b)) << round;
        ASSERT_EQ(CompareMDXNumbers(b.data(), a.data()), compare(b, a)) << round;
    }
}

TEST(MDXNumberKey, BytesAsWrittenByOtherPrograms)
{
    struct Case {
        const char* Bytes;
        const char* Value;
    };
    // Keys of another writer, whose digit-count field differs from ours: they read back as the same values
    // and compare equal to our keys of those values.
    const Case cases[] = {
        {"34 01", "0"},
        {"34 11 12 50", "0.125"},
        {"35 09 12", "1.2"},
        {"35 11 12 50", "1.25"},
        {"36 11 12 50", "12.5"},
        {"35 91 12 50", "-1.25"},
        {"32 89 10", "-0.001"},
        {"33 89 50", "-0.05"},
        {"3a 09 10", "100000"},
        {"3c a1 99 99 99 99", "-99999999"},
        {"3d 29 99 99 99 99 90", "999999999"},
        {"36 0d 20 50", "20.5"},
        {"37 41 13 07 29 99 99 99 99 99", "130.7299999999999"},
    };
    // Each case must decode to the listed value and also compare equal to the key built our way
    // for that value, so searches find the keys of either writer.
    for (const Case& c : cases) {
        // Padded to 12 bytes, so the comparison reads no further than the key buffer.
        auto key = Hex(c.Bytes);
        EXPECT_EQ(rtl::BcdToStr(MDXNumberToBcd(key.data())), c.Value) << c.Bytes;
        auto ours = NumberKey(c.Value);
        // Equal even though byte 1 differs. For "-0.001" the other writer has 32 89 10 and ours is
        // 32 85 10, so the comparison must not rest on the bits in which they differ.
        EXPECT_EQ(CompareMDXNumbers(key.data(), ours.data()), 0) << c.Bytes;
    }
    // Our own layout: exponent, sign, significant digits in bits 2-6.
    EXPECT_EQ(NumberKey("20.50"), Hex("36 0d 20 50"));
    EXPECT_EQ(NumberKey("-0.001"), Hex("32 85 10"));
    // Zero is encoded with the same two bytes as the other writer's zero.
    EXPECT_EQ(NumberKey("0"), Hex("34 01"));
}

// Free Pascal's TDbf keys a number with decimals by the digits its run time prints for the binary double
// (FloatToDecimal of an 80-bit float, 15 decimals, at most 16 digits kept). The expected digits are that run
// time's own output for each value, among them values where they are not the correctly rounded ones.
TEST(MDXNumberKey, BinaryFormAsFreePascalPrintsTheDouble)
{
    struct Case {
        double Value;
        const char* Bytes;
    };
    const Case cases[] = {
        {0.0, "34 01"},
        {1.1, "35 09 11"}, // 1.1000000000000000888: 16 digits round it off
        {5.5, "35 09 55"},
        {0.125, "34 11 12 50"},
        {-0.001, "32 89 10"},
        {-0.05, "33 89 50"},
        {130.73, "37 41 13 07 29 99 99 99 99 99"}, // digits 13072999999999999, 16 kept
        {172.27, "37 41 17 22 70 00"},             // digits 17227000000000001, 16 kept
        {2177.48, "38 19 21 77 48"},
        {465.993, "37 19 46 59 93"},                 // correctly rounded: 46599299999999999
        {-392.854, "37 c1 39 28 53 99 99 99 99 99"}, // correctly rounded: ...998
        {-110.368, "37 99 11 03 68"},                // correctly rounded: 11036799999999999
        {886538.4528445469, "3a 41 88 65 38 45 28 44 54 68"},
        {99999999999.999, "3f 41 99 99 99 99 99 99 98 99"},
        {1e-20, "20 01"}, // no digit left: exponent -20, no digits
    };
    // Each double is encoded straight from its binary value. The expected bytes fix which digits
    // are kept, including cases where they differ from the correctly rounded digits.
    for (const Case& c : cases) {
        // The key starts as twelve zero bytes and is compared whole against Hex's zero-padded
        // bytes, so any byte past the expected ones must be zero.
        std::vector<unsigned char> key(12);
        BinaryDoubleToMDXNumber(c.Value, key.data());
        EXPECT_EQ(key, Hex(c.Bytes)) << c.Value;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Layout of new files

TEST(MDXLayout, NewDBaseIVIndexWithOneCharacterTag)
{
    // A new file with one 10-byte character tag; every offset below is checked against that file.
    MemoryIndex m(10);
    const auto& b = m.Bytes();
    // 4096 bytes are eight 512-byte blocks: blocks 0 to 3 hold the header and tag table, 4 and 5
    // the tag header page, and 6 and 7 the root page.
    ASSERT_EQ(b.size(), 4096u); // header and tag table (2048), tag header page at block 4, root at block 6
    // This byte is 2 here and 3 in the long-entry form tested next.
    EXPECT_EQ(b[0], 2);
    // The name given to CreateEmpty, stored from byte 4 and ended by a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4])), "MEMORY");
    // Two blocks per page and a page size of 1024, two blocks of 512 each.
    EXPECT_EQ(m.LE16(20), 2);
    EXPECT_EQ(m.LE16(22), 1024);
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[25], 48);
    // Tag entries are 32 bytes, which puts the first entry at 512 + 32.
    EXPECT_EQ(b[26], 32);
    // One tag in the table.
    EXPECT_EQ(m.LE16(28), 1);
    // The byte passed to CreateEmpty.
    EXPECT_EQ(b[31], 0x58);
    // 8 is the first block past the file's end (4096 / 512). The long form reads 10 (5120 / 512),
    // and Clear with two tags reads 12.
    EXPECT_EQ(m.LE32(32), 8u);
    EXPECT_EQ(b[512 + 17], 1);
    // Tag entry.
    const std::size_t entry = 512 + 32;
    // The tag entry points to the tag header at block 4.
    EXPECT_EQ(m.LE32(entry), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[entry + 4])), "NAME");
    EXPECT_EQ(b[entry + 15], 0x10);
    EXPECT_EQ(b[entry + 19], 2);
    // The key type of the tag's field.
    EXPECT_EQ(b[entry + 20], 'C');
    // Tag header.
    const std::size_t header = 4 * 512;
    // The tag header's first value is the root block, 6.
    EXPECT_EQ(m.LE32(header), 6u);
    EXPECT_EQ(m.LE32(header + 4), 2u);
    EXPECT_EQ(b[header + 8], 0x10);
    EXPECT_EQ(b[header + 9], 'C');
    EXPECT_EQ(b[header + 10], 0x58);
    // Key length 10, 72 keys per page, and items of 14 bytes. 72 items fill 1008 of the 1016 bytes
    // after the page's 8-byte head.
    EXPECT_EQ(m.LE16(header + 12), 10);
    EXPECT_EQ(m.LE16(header + 14), 72);
    EXPECT_EQ(m.LE16(header + 18), 14);
    EXPECT_EQ(b[header + 20], 1);
    // The tag's expression starts at byte 24 of the tag header. PatchExpression writes at the same
    // place.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[header + 24])), "NAME");
    EXPECT_EQ(m.LE32(header + 248), 6u);
    EXPECT_EQ(m.LE32(header + 252), 6u);
    // The empty root.
    EXPECT_TRUE(std::all_of(b.begin() + 6 * 512, b.end(), [](unsigned char c) { return c == 0; }));
}

TEST(MDXLayout, NewDBaseVIIIndexUsesLongEntries)
{
    // The long-entry form with the same single tag.
    MemoryIndex m(10, true);
    const auto& b = m.Bytes();
    // Ten blocks: the header and a tag table filling blocks 0 to 5, the tag header at 6 and 7, and
    // the root at 8 and 9.
    ASSERT_EQ(b.size(), 5120u);
    EXPECT_EQ(b[0], 3);
    // Entries of 43 bytes, so the first tag entry is at 512 + 43.
    EXPECT_EQ(b[26], 43);
    EXPECT_EQ(b[512 + 39], 1);
    const std::size_t entry = 512 + 43;
    EXPECT_EQ(m.LE32(entry), 6u);
    EXPECT_EQ(b[entry + 37], 0x10);
    EXPECT_EQ(b[entry + 42], 'C');
    // The tag header, at block 6 in this form, points to the root at block 8.
    EXPECT_EQ(m.LE32(6 * 512), 8u);
    EXPECT_EQ(b[6 * 512 + 10], 0);
    // The first block past the end is 10 = 5120 / 512.
    EXPECT_EQ(m.LE32(32), 10u);
}

TEST(MDXLayout, TagChangesAndTheirErrors)
{
    MemoryIndex m(10);
    // A logical field has no key type, so the tag is refused.
    EXPECT_EQ(ErrorOf([&] { m.Index.AddTag({"OK", "OK", 'L', 1, false}); }), "Unknown index type for field type L");
    // Tag names are compared without regard to case, so "name" clashes with the existing NAME.
    EXPECT_EQ(ErrorOf([&] { m.Index.AddTag({"name", "NAME", 'C', 10, false}); }), "Index name already exists");
    // A name and expression given in lower case are stored in upper case, as the expression and
    // the reopened name show.
    m.Index.AddTag({"qty", "qty", 'N', 12, true});
    ASSERT_EQ(m.Index.TagCount(), 2);
    EXPECT_EQ(m.Index.KeyLength(1), 12);
    EXPECT_TRUE(m.Index.IsUnique(1));
    EXPECT_EQ(m.Index.Header(1).Expression(), "QTY");
    // FindTag ignores case, in the same way as AddTag's clash check.
    EXPECT_EQ(m.Index.FindTag("Qty"), 1);
    // Deleting tag 0 moves the remaining tag to index 0.
    m.Index.DeleteTag("Name");
    ASSERT_EQ(m.Index.TagCount(), 1);
    EXPECT_EQ(m.Index.FindTag("QTY"), 0);
    EXPECT_EQ(ErrorOf([&] { m.Index.DeleteTag("NAME"); }), "Index NAME not found");

    // Reopened from the bytes: the same tags.
    TMDXIndex again(&m.Stream, "memory.mdx", false);
    // false is the strict open, which refuses an empty expression (see EmptyKeyExpression).
    again.Open(false);
    ASSERT_EQ(again.TagCount(), 1);
    EXPECT_EQ(again.Tag(0).NameBytes(), "QTY");
    EXPECT_EQ(again.KeyType(0), 'N');

    // A dBase IV tag table holds 47 tags: the 48th entry would overwrite the first tag header block.
    MemoryIndex full(10);
    // NAME plus 46 more makes 47 tags. Entry i lies at 512 + 32 * (i + 1), so a 48th entry (i =
    // 47) would start at 2048, which is block 4.
    for (int i = 1; i < 47; ++i) full.Index.AddTag({"T" + std::to_string(i), "NAME", 'C', 10, false});
    EXPECT_EQ(ErrorOf([&] { full.Index.AddTag({"T47", "NAME", 'C', 10, false}); }), "Too much indexes");
}

// Clear must drop every key and lay out each tag as if the file were new.
TEST(MDXLayout, ClearLaysOutEveryTagAnew)
{
    MemoryIndex m(10);
    m.Index.AddTag({"QTY", "QTY", 'N', 12, false});
    // 300 keys make the first tag's tree grow beyond its root.
    for (int i = 0; i < 300; ++i) m.Index.InsertKey(0, i + 1, CharKey("K" + std::to_string(i), 10));
    m.Index.Clear();
    // 6144 bytes are twelve blocks: the header and tag table, then a tag header and a root page
    // for each of the two tags.
    EXPECT_EQ(m.Bytes().size(), 6144u);
    // The tag entries point to headers at blocks 4 and 6, which point to roots at 8 and 10. The
    // first block past the end is 12.
    EXPECT_EQ(m.LE32(512 + 32), 4u);
    EXPECT_EQ(m.LE32(512 + 64), 6u);
    EXPECT_EQ(m.LE32(4 * 512), 8u);
    EXPECT_EQ(m.LE32(6 * 512), 10u);
    EXPECT_EQ(m.LE32(32), 12u);
    EXPECT_TRUE(m.Forward().empty());
    // The cleared tag must take new keys and find them again.
    m.Index.InsertKey(0, 7, CharKey("X", 10));
    EXPECT_EQ(m.Equal("X"), std::vector<std::int32_t>{7});
}

// ---------------------------------------------------------------------------------------------------------
// B-tree

TEST(MDXTree, SplitsAFullLeafAsTheFormatDoes)
{
    struct Case {
        int Position;
        std::uint32_t Old;
        std::uint32_t New;
    };
    // Position is where the new key lands among the 72. Old and New are the key counts left on the
    // old page and the new one afterwards: 38 + 35 = 73 for a key in the middle, and 72 + 1 when
    // the key goes after the last one.
    for (const Case c : {Case{10, 38, 35}, Case{72, 72, 1}}) {
        MemoryIndex m(10);
        // 72 keys 100..171 fill the root leaf; the new key lands at Position.
        for (int i = 0; i < 72; ++i) m.Index.InsertKey(0, i + 1, CharKey(std::to_string(100 + 2 * i), 10));
        ASSERT_EQ(m.LE32(6 * 512), 72u);
        // The odd number 99 + 2 * Position sorts just before the key at Position. Position 10
        // gives "119", between "118" and "120"; Position 72 gives "243", after "242".
        const std::string key = std::to_string(100 + 2 * c.Position - 1);
        m.Index.InsertKey(0, 999, CharKey(key, 10));
        // The old root (block 6) keeps its items, the new leaf is block 8 and the new root block 10.
        EXPECT_EQ(m.LE32(6 * 512), c.Old) << c.Position;
        EXPECT_EQ(m.LE32(8 * 512), c.New) << c.Position;
        EXPECT_EQ(m.LE32(8 * 512 + 4), 6u); // the tag's previous last page
        EXPECT_EQ(m.LE32(4 * 512), 10u);    // the tag header's root
        // The new root holds one separator over two children: block 6 in the first item and block
        // 8 in the pointer after it.
        EXPECT_EQ(m.LE32(10 * 512), 1u);
        EXPECT_EQ(m.LE32(10 * 512 + 8), 6u);
        // 8 + 14 is the pointer slot just after the first 14-byte item.
        EXPECT_EQ(m.LE32(10 * 512 + 8 + 14), 8u);
        // The separator is the old page's last key.
        const unsigned char* lastOld = m.Bytes().data() + 6 * 512 + 8 + (c.Old - 1) * 14 + 4;
        // Byte 12 of the root page is the key of its first item, 8 + 4.
        EXPECT_EQ(std::memcmp(m.Bytes().data() + 10 * 512 + 12, lastOld, 10), 0);
        EXPECT_EQ(m.Forward().size(), 73u);
        EXPECT_EQ(m.Equal(key), std::vector<std::int32_t>{999});
    }
}

TEST(MDXTree, FollowsAModelThroughInsertsAndDeletes)
{
    // The same sequence runs on both entry layouts, with different seeds.
    for (bool vii : {false, true}) {
        MemoryIndex m(6, vii);
        std::vector<std::pair<std::string, std::int32_t>> model;
        std::mt19937 random(vii ? 7 : 11);
        // Keeps a sorted model next to the index. upper_bound places a new key after its equals,
        // so equal keys are expected to stay in insertion order, which is also ascending record
        // order.
        auto insert = [&](const std::string& text, std::int32_t recNo) {
            // The model key is the blank-padded 6-byte form, which is what Forward reports.
            std::string key(reinterpret_cast<const char*>(CharKey(text, 6).data()), 6);
            m.Index.InsertKey(0, recNo, CharKey(text, 6));
            auto at = std::upper_bound(model.begin(), model.end(), key,
                                       [](const std::string& k, const auto& e) { return k < e.first; });
            model.insert(at, {key, recNo});
        };
        // 3000 keys drawn from 700 values, so most values occur several times.
        for (int i = 1; i <= 3000; ++i) insert(std::to_string(random() % 700), i);
        // Deletes: by key and record number, one key with another record number (nothing removed), and
        // every key of a stretch, so that whole leaves run empty.
        for (int n = 0; n < 1200; ++n) {
            // The first 600 deletes hit random entries. The next 600 always hit position 900 (or
            // the last entry if fewer remain), removing a run of neighbouring keys until whole
            // leaves empty.
            std::size_t at = (n < 600) ? random() % model.size() : std::min<std::size_t>(900, model.size() - 1);
            auto [key, recNo] = model[at];
            // The digits have no blanks, so the text ends at the first padding blank: "123   "
            // gives "123".
            std::string text = key.substr(0, key.find(' '));
            // No entry carries this record number, so this delete must remove nothing. The model,
            // left unchanged, checks that.
            m.Index.DeleteKey(0, recNo + 100000, CharKey(text, 6));
            m.Index.DeleteKey(0, recNo, CharKey(text, 6));
            // Removes exactly the deleted key and record pair, matching the second DeleteKey.
            model.erase(std::find(model.begin(), model.end(), std::make_pair(key, recNo)));
        }
        EXPECT_TRUE(TreeAsOtherReadersTakeIt(m)) << vii;
        for (int i = 3001; i <= 3500; ++i) insert(std::to_string(random() % 700), i);
        EXPECT_TRUE(TreeAsOtherReadersTakeIt(m)) << vii;
        ASSERT_EQ(m.Forward(), model) << vii;
        ASSERT_EQ(m.Backward(), model) << vii;
        // 700 is never inserted, because the values run from 0 to 699, so its probe must find
        // nothing.
        for (int probe : {0, 5, 123, 456, 699, 700}) {
            std::vector<std::int32_t> expected;
            for (const auto& [key, recNo] : model)
                if (key == std::string(reinterpret_cast<const char*>(CharKey(std::to_string(probe), 6).data()), 6))
                    expected.push_back(recNo);
            EXPECT_EQ(m.Equal(std::to_string(probe)), expected) << probe;
        }
        // An empty key stands for every entry: its deletion finds the record anywhere in the tag.
        const auto victim = model[model.size() / 2];
        // An empty key with the record number of the middle entry.
        m.Index.DeleteKey(0, victim.second, {});
        model.erase(std::find(model.begin(), model.end(), victim));
        EXPECT_EQ(m.Forward(), model);
    }
}

// Interior pages hold fewer keys than the tag header's keys per page (another reader takes a page with that
// many for a leaf), whether the keys come in order (as PACK, REINDEX and CREATE INDEX insert them) or not; a
// key that leaves the end of a leaf moves the key above it, and an emptied leaf leaves the tree.
TEST(MDXTree, KeepsTheTreeAsOtherReadersTakeIt)
{
    for (bool ordered : {true, false}) {
        // A 100-byte key makes 104-byte items, and only 9 of them fit in the 1016 bytes after a
        // page's head. So 900 keys need several interior levels.
        MemoryIndex m(100); // 9 keys a page: a few hundred keys make interior levels
        std::mt19937 random(5);
        std::vector<int> values;
        // The random values may repeat, so duplicate keys are tested as well.
        for (int i = 0; i < 900; ++i) values.push_back(ordered ? i : int(random() % 5000));
        for (int i = 0; i < 900; ++i)
            m.Index.InsertKey(0, i + 1, CharKey(fmt::format("{:05}", values[std::size_t(i)]), 100));
        EXPECT_TRUE(TreeAsOtherReadersTakeIt(m)) << ordered;
        // The last key of many leaves goes, then whole stretches of keys.
        for (int i = 0; i < 900; i += 3)
            m.Index.DeleteKey(0, i + 1, CharKey(fmt::format("{:05}", values[std::size_t(i)]), 100));
        EXPECT_TRUE(TreeAsOtherReadersTakeIt(m)) << ordered;
        // Removes entries 100 to 699 that are not multiples of 3, so whole stretches of leaves run
        // empty.
        for (int i = 100; i < 700; ++i)
            if (i % 3) m.Index.DeleteKey(0, i + 1, CharKey(fmt::format("{:05}", values[std::size_t(i)]), 100));
        EXPECT_TRUE(TreeAsOtherReadersTakeIt(m)) << ordered;
        // Deletes the rest. Entries 100 to 699 were already removed, and deleting them again must
        // remove nothing. Together with the earlier passes every entry is gone.
        for (int i = 0; i < 900; ++i)
            if (i % 3) m.Index.DeleteKey(0, i + 1, CharKey(fmt::format("{:05}", values[std::size_t(i)]), 100));
        EXPECT_TRUE(TreeAsOtherReadersTakeIt(m)) << ordered;
        EXPECT_TRUE(m.Forward().empty());
        // After everything was deleted, the tree must take keys again and keep its shape.
        for (int i = 0; i < 50; ++i) m.Index.InsertKey(0, i + 1, CharKey(fmt::format("{:05}", i), 100));
        EXPECT_EQ(m.Forward().size(), 50u);
        EXPECT_TRUE(TreeAsOtherReadersTakeIt(m)) << ordered;
    }
}

// Another writer may have built a record's key its own way (the digits of a number cut from its binary value,
// a date it gives for an empty one): a delete under the key rebuilt from the record's fields then finds the
// record's entry by its number, so that no entry of the record stays behind; a record without an entry
// removes nothing.
TEST(MDXTree, ADeleteFindsTheRecordsEntryUnderAnotherKey)
{
    for (bool unique : {false, true}) {
        MemoryIndex m(6, false, unique);
        // Record i gets the key 1000 + i, so record 150 is "1150" and 151 is "1151".
        for (int i = 1; i <= 300; ++i) m.Index.InsertKey(0, i, CharKey(std::to_string(1000 + i), 6));
        // "X" is no key of record 150, so the entry must be found by record number and removed.
        m.Index.DeleteKey(0, 150, CharKey("X", 6));
        // Record 150 has no entry left. This delete must remove nothing, and record 151, which
        // owns "1151", must survive.
        m.Index.DeleteKey(0, 150, CharKey("1151", 6));
        const auto entries = m.Forward();
        EXPECT_EQ(entries.size(), 299u) << unique;
        for (const auto& [key, recNo] : entries) EXPECT_NE(recNo, 150) << unique;
        EXPECT_EQ(m.Equal("1151"), std::vector<std::int32_t>{151}) << unique;
    }
}

TEST(MDXTree, StepsStopAtTheEndsAndKeepThePath)
{
    // 4-byte keys "1000" to "1499" for records 1 to 500, enough to make more than one level.
    MemoryIndex m(4);
    for (int i = 0; i < 500; ++i) m.Index.InsertKey(0, i + 1, CharKey(std::to_string(1000 + i), 4));
    TMDXPath first = m.Index.FirstPath(0);
    TMDXPath copy = first;
    // Stepping back from the first entry fails and must leave the path exactly as it was.
    EXPECT_FALSE(m.Index.PriorEntry(first, 0, int(first.size()) - 1));
    EXPECT_EQ(first.back().Entry, copy.back().Entry);
    EXPECT_EQ(first.back().Page, copy.back().Page);
    TMDXPath last = m.Index.LastPath(0);
    copy = last;
    // Likewise, stepping forward from the last entry fails and leaves the path in place.
    EXPECT_FALSE(m.Index.NextEntry(last, 0, int(last.size()) - 1));
    EXPECT_EQ(last.back().Page, copy.back().Page);
    std::int32_t recNo = 0;
    ASSERT_TRUE(m.Index.EntryAt(last, 0, recNo));
    EXPECT_EQ(recNo, 500);
    // Keys above a value: the last equal one, then the next.
    bool exact = false;
    // "1200" belongs to record 201 only, so the last equal entry is record 201 and the step after
    // it is record 202.
    TMDXPath above = m.Index.FindLastEqual(0, CharKey("1200", 4), exact);
    ASSERT_TRUE(exact);
    ASSERT_TRUE(m.Index.NextEntry(above, 0, int(above.size()) - 1));
    std::vector<std::int32_t> list;
    // Collects from record 202 to record 500 inclusive, which is 299 record numbers.
    m.Index.CollectRecNos(above, m.Index.LastPath(0), 0, list);
    ASSERT_EQ(list.size(), 299u);
    EXPECT_EQ(list.front(), 202);
    EXPECT_EQ(list.back(), 500);
}

TEST(MDXTree, UniqueTagRefusesADuplicateAndChangesNothing)
{
    MemoryIndex m(8, false, true);
    // The keys "0" to "199", blank-padded to 8 bytes, are all distinct, so the unique tag accepts
    // them.
    for (int i = 0; i < 200; ++i) m.Index.InsertKey(0, i + 1, CharKey(std::to_string(i), 8));
    const auto before = m.Bytes();
    EXPECT_EQ(ErrorOf([&] { m.Index.InsertKey(0, 999, CharKey("150", 8)); }),
              "Attemp to insert duplicate values to a unique index");
    // The refused insert must leave every byte as it was, so the duplicate is caught before any
    // page is written or split.
    EXPECT_EQ(m.Bytes(), before);
}

TEST(MDXTree, NumericAndDateTags)
{
    dbf::TDBFMemoryStream stream;
    TMDXIndex index(&stream, "n.mdx", false);
    // A bare index with no default tag. The character tag of MemoryIndex is not wanted here.
    index.CreateEmpty(0, "N");
    index.AddTag({"QTY", "QTY", 'N', 12, false});
    // The date tag's 8-byte key is a double.
    index.AddTag({"BORN", "BORN", 'D', 8, false});
    // "1.2" appears twice (records 4 and 9), so equal keys are tested in both tags.
    const std::vector<std::string> values = {"5", "-2.5", "1.25", "1.2", "-100", "0", "0.001", "1000000", "1.2"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        index.InsertKey(0, std::int32_t(i + 1), NumberKey(values[i]));
        // The day number rises with the value, so the date tag must give the same order as the
        // numeric one.
        double day = 2450000.5 + std::stod(values[i]);
        std::vector<unsigned char> key(8);
        // The double's bytes are copied as they lie in memory.
        std::memcpy(key.data(), &day, 8);
        index.InsertKey(1, std::int32_t(i + 1), key);
    }
    for (int tag : {0, 1}) {
        std::vector<std::int32_t> order;
        index.CollectRecNos(index.FirstPath(tag), index.LastPath(tag), tag, order);
        // Ascending by value: -100, -2.5, 0, 0.001, 1.2, 1.2, 1.25, 5, 1000000. The two equal 1.2
        // keys stay in insertion order, record 4 before record 9.
        EXPECT_EQ(order, (std::vector<std::int32_t>{5, 2, 6, 7, 4, 9, 3, 1, 8})) << tag;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Damaged files

TEST(MDXDamage, EveryBadNumberGivesAnErrorNamingTheFile)
{
    MemoryIndex good(10);
    // 200 keys are more than the 72 a page holds, so the root is interior and its first item is a
    // child pointer that the cases below can damage.
    for (int i = 0; i < 200; ++i) good.Index.InsertKey(0, i + 1, CharKey(std::to_string(i), 10));
    struct Case {
        const char* What;
        std::size_t Offset;
        std::uint32_t Value;
        int Width;
    };
    // The root block is read from the tag header at block 4, so the page cases hit the actual
    // root.
    const std::uint32_t root = good.LE32(4 * 512);
    const std::size_t rootAt = std::size_t(root) * 512;
    const Case cases[] = {
        {"too many tags", 28, 200, 2},
        {"page size", 22, 1000, 2},
        {"no blocks per page", 20, 0, 2},
        {"entry length", 26, 7, 1},
        {"tag header before the tag table end", 512 + 32, 1, 4},
        {"tag header beyond the file", 512 + 32, 100000, 4},
        {"root beyond the file", 4 * 512, 5000, 4},
        {"root in the header", 4 * 512, 2, 4},
        {"key length zero", 4 * 512 + 12, 0, 2},
        {"key length beyond a page", 4 * 512 + 12, 2000, 2},
        {"item length below the key", 4 * 512 + 18, 6, 2},
        {"count beyond the page", rootAt, 500, 4},
        {"child beyond the file", rootAt + 8, 77777, 4},
        {"child pointing to its parent", rootAt + 8, root, 4},
    };
    for (const Case& c : cases) {
        auto bytes = good.Bytes();
        // Writes Value little-endian over Width bytes. "root in the header", for example, puts 02
        // 00 00 00 at byte 2048.
        for (int i = 0; i < c.Width; ++i) bytes[c.Offset + std::size_t(i)] = std::uint8_t(c.Value >> (8 * i));
        dbf::TDBFMemoryStream stream(bytes);
        // Each error message must contain this file name.
        TMDXIndex index(&stream, "/data/broken.mdx", false);
        // Opens the file, walks the whole tag and inserts a key, so that a fault found only when a
        // page is read still raises an error.
        const std::string error = ErrorOf([&] {
            index.Open(false);
            std::vector<std::int32_t> list;
            index.CollectRecNos(index.FirstPath(0), index.LastPath(0), 0, list);
            index.InsertKey(0, 1, CharKey("x", 10));
        });
        // ErrorOf reports "<no error>" when nothing was thrown. Every damaged case must throw.
        EXPECT_NE(error, "<no error>") << c.What;
        EXPECT_NE(error.find("/data/broken.mdx"), std::string::npos) << c.What << ": " << error;
    }
    // A file cut short.
    auto bytes = good.Bytes();
    // 30 bytes are fewer than the header needs, so Open itself must fail.
    bytes.resize(30);
    dbf::TDBFMemoryStream stream(bytes);
    TMDXIndex index(&stream, "/data/broken.mdx", false);
    EXPECT_EQ(ErrorOf([&] { index.Open(false); }), "TMDXFile.Open exception");
}

TEST(MDXDamage, EmptyKeyExpression)
{
    // Three tags, NAME, QTY and ID, whose tag headers are reached through the tag table.
    MemoryIndex m(10);
    m.Index.AddTag({"QTY", "QTY", 'N', 12, false});
    m.Index.AddTag({"ID", "ID", 'N', 12, false});
    auto bytes = m.Bytes();
    // 512 + 64 is the entry of tag 1 (QTY), so second is QTY's tag header block.
    const std::uint32_t second = ReadLE32(bytes.data() + 512 + 64);
    // Writes two blanks and a zero byte over the start of QTY's expression at byte 24 of its
    // header, so the expression reads as blank.
    std::memcpy(bytes.data() + second * 512 + 24, "  ", 3);
    dbf::TDBFMemoryStream stream(bytes);
    TMDXIndex strict(&stream, "m.mdx", false);
    EXPECT_EQ(ErrorOf([&] { strict.Open(false); }), "Index expression is empty");
    TMDXIndex lenient(&stream, "m.mdx", false);
    // The lenient open still reports all three tags, but ReadTagCount shows that only one was read
    // in full.
    lenient.Open(true);
    EXPECT_EQ(lenient.TagCount(), 3);
    EXPECT_EQ(lenient.ReadTagCount(), 1);
    EXPECT_EQ(lenient.Tag(1).NameBytes(), "QTY");
    EXPECT_EQ(lenient.Tag(2).NameBytes(), "");
    // Tag 0 has a good expression and still takes keys.
    lenient.InsertKey(0, 1, CharKey("A", 10));
    // The tag with the blank expression refuses a key.
    EXPECT_NE(ErrorOf([&] { lenient.InsertKey(1, 1, NumberKey("1")); }), "<no error>");
}

// ---------------------------------------------------------------------------------------------------------
// Files of another program

namespace {

// Returns the integers of the JSON array named name, or an empty list when the name is missing.
// The array must hold plain integers separated by commas.
std::vector<std::int32_t> JsonNumbers(const std::string& text, const std::string& name)
{
    std::vector<std::int32_t> out;
    const auto at = text.find("\"" + name + "\":[");
    if (at == std::string::npos) return out;
    // Skips the name and its four framing characters, two quotes, the colon and the opening
    // bracket. For "recnos" that is 10 characters past the match.
    std::istringstream in(text.substr(at + name.size() + 4));
    std::int32_t v;
    char sep = ',';
    // Stops at the closing bracket or at the first value that does not parse. An empty array gives
    // an empty list.
    while (sep == ',' && in >> v) {
        out.push_back(v);
        in >> sep;
    }
    return out;
}

std::string JsonString(const std::string& text, const std::string& name)
{
    std::smatch m;
    // Returns the first quoted string value stored under name, or an empty string when there is
    // none.
    if (std::regex_search(text, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return m[1];
    return {};
}

const std::filesystem::path TdbfDir() { return std::filesystem::path(dbftest::SharedFixtures()) / "tdbf-mdx"; }

} // namespace

TEST(MDXForeign, WalksEveryTagOfAnotherWritersFileInItsOrder)
{
    // Every test on the shared fixture file is skipped rather than failed when the file is absent.
    if (!std::filesystem::exists(TdbfDir() / "tdbf4.mdx"))
        GTEST_SKIP() << "shared fixtures folder with tdbf-mdx/tdbf4.mdx not present";
    dbf::TDBFFileStream stream(TdbfDir() / "tdbf4.mdx", true, dbf::TShareMode::DenyNone);
    TMDXIndex index(&stream, TdbfDir() / "tdbf4.mdx", false);
    index.Open(false);
    // The fixture file has ten tags.
    ASSERT_EQ(index.TagCount(), 10);
    for (int t = 0; t < index.TagCount(); ++t) {
        const std::string name(index.Tag(t).NameBytes());
        // Each tag has its own JSON file, holding its expression, its flags and its record numbers
        // in the other writer's order.
        const std::string json = dbftest::ReadFile(TdbfDir() / ("tdbf4.tag." + name + ".json"));
        ASSERT_FALSE(json.empty()) << name;
        EXPECT_EQ(index.Header(t).Expression(), JsonString(json, "expression")) << name;
        // The descending and unique flags must match whether the JSON lists them.
        EXPECT_EQ(index.IsDescending(t), json.find("ixDescending") != std::string::npos) << name;
        EXPECT_EQ(index.IsUnique(t), json.find("ixUnique") != std::string::npos) << name;
        const auto expected = JsonNumbers(json, "recnos");
        std::vector<std::int32_t> forward;
        index.CollectRecNos(index.FirstPath(t), index.LastPath(t), t, forward);
        EXPECT_EQ(forward, expected) << name;
        std::vector<std::int32_t> backward;
        TMDXPath path = index.LastPath(t);
        std::int32_t recNo;
        // The backward walk checks the first entry without a test for emptiness, so it requires
        // each tag to hold at least one entry.
        do {
            ASSERT_TRUE(index.EntryAt(path, t, recNo));
            backward.push_back(recNo);
        } while (index.PriorEntry(path, t, int(path.size()) - 1));
        std::reverse(backward.begin(), backward.end());
        // Reversed, the backward walk must match the other writer's forward order.
        EXPECT_EQ(backward, expected) << name;
    }
}

TEST(MDXForeign, NumericKeysOfAnotherWriterHoldTheFieldValuesAndAreFound)
{
    if (!std::filesystem::exists(TdbfDir() / "tdbf4.mdx"))
        GTEST_SKIP() << "shared fixtures folder with tdbf-mdx/tdbf4.mdx not present";
    std::map<std::int32_t, double> qty;
    std::map<std::int32_t, std::int64_t> id;
    std::ifstream in(TdbfDir() / "tdbf4.jsonl");
    std::string line;
    // Captures the record number, the QTY value and the ID value of each line. A null value is
    // recorded as such, so records without a value are left out of the maps.
    const std::regex pattern("\"recno\":(\\d+).*\"QTY\":([-0-9.e]+|null).*\"ID\":([-0-9]+|null)");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, pattern)) << line;
        const std::int32_t recNo = std::stoi(m[1]);
        if (m[2] != "null") qty[recNo] = std::stod(m[2]);
        if (m[3] != "null") id[recNo] = std::stoll(m[3]);
    }
    dbf::TDBFFileStream stream(TdbfDir() / "tdbf4.mdx", true, dbf::TShareMode::DenyNone);
    TMDXIndex index(&stream, TdbfDir() / "tdbf4.mdx", false);
    index.Open(false);
    // Tag names are found without regard to case.
    const int qtyTag = index.FindTag("qty");
    ASSERT_GE(qtyTag, 0);
    TMDXPath path = index.FirstPath(qtyTag);
    int keys = 0;
    do {
        std::int32_t recNo;
        std::vector<unsigned char> key;
        ASSERT_TRUE(index.EntryAt(path, qtyTag, recNo, &key));
        // Decodes the other writer's key to a double.
        const double value = rtl::BcdToDouble(MDXNumberToBcd(key.data()));
        // The tolerance is relative, 1e-9 of the value but never less than 1e-9. For 886538.45 it
        // is about 8.9e-4.
        EXPECT_NEAR(value, qty.at(recNo), 1e-9 * std::max(1.0, std::abs(value))) << recNo;
        ++keys;
    } while (index.NextEntry(path, qtyTag, int(path.size()) - 1));
    // Every one of the 500 records has a key in the qty tag.
    EXPECT_EQ(keys, 500);

    const int idTag = index.FindTag("ID");
    // The extremes -99999999 and 999999999 have byte forms checked in
    // BytesAsWrittenByOtherPrograms. The values of records 77 and 250 are known to be present.
    for (const std::int64_t probe :
         {std::int64_t(-99999999), std::int64_t(0), std::int64_t(999999999), id.at(77), id.at(250)}) {
        std::vector<std::int32_t> expected;
        for (const auto& [recNo, value] : id)
            if (value == probe) expected.push_back(recNo);
        // The probe is built our way, so these searches rely on keys of either writer comparing
        // equal.
        auto key = NumberKey(std::to_string(probe));
        bool exact = false;
        TMDXPath from = index.FindPath(idTag, key, exact);
        std::vector<std::int32_t> found;
        // Without an exact hit the value has no entry, and found stays empty.
        if (exact) {
            bool any = false;
            index.CollectRecNos(from, index.ForwardToLastEqual(from, idTag, key, any), idTag, found);
        }
        // Sorted, because the order of equal keys in the file is not assumed.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << probe;
    }
}

TEST(MDXForeign, ChangesToAnotherWritersFileKeepItsTagsInOrder)
{
    if (!std::filesystem::exists(TdbfDir() / "tdbf4.mdx"))
        GTEST_SKIP() << "shared fixtures folder with tdbf-mdx/tdbf4.mdx not present";
    const std::string original = dbftest::ReadFile(TdbfDir() / "tdbf4.mdx");
    // The file is copied into memory, so inserts change a copy and the shared fixture stays
    // untouched.
    dbf::TDBFMemoryStream stream(std::vector<unsigned char>(original.begin(), original.end()));
    TMDXIndex index(&stream, "tdbf4.mdx", false);
    index.Open(false);
    const int t = index.FindTag("QTYSTR"); // blanks, digits, "-" and "." only: byte order is the writer's order
    for (int i = 0; i < 400; ++i) {
        char text[16];
        // 7919 spreads the values over -1000000 to 1000000. For i = 1 this gives -992081.000,
        // eleven characters that "%12.3f" pads with a leading blank to twelve.
        std::snprintf(text, sizeof text, "%12.3f", (i * 7919 % 2000001) / 1.0 - 1000000.0);
        index.InsertKey(t, 1000 + i, CharKey(text, 12));
    }
    std::vector<std::int32_t> walk;
    index.CollectRecNos(index.FirstPath(t), index.LastPath(t), t, walk);
    // The 500 entries already in the file plus 400 new ones.
    ASSERT_EQ(walk.size(), 900u);
    TMDXPath path = index.FirstPath(t);
    std::vector<unsigned char> previous, key;
    std::int32_t recNo;
    do {
        ASSERT_TRUE(index.EntryAt(path, t, recNo, &key));
        if (!previous.empty()) {
            // Vectors compare bytewise as unsigned values, so each key must be byte-for-byte no
            // less than the one before it.
            EXPECT_LE(previous, key);
        }
        previous = key;
    } while (index.NextEntry(path, t, int(path.size()) - 1));
}

// ---------------------------------------------------------------------------------------------------------
// The index file of a table

namespace {

// A copy of the fixture table and its index in a fresh folder, opened as a dBase IV table.
struct FixtureTable {
    // Copies the fixture table and its index, so that tests may change them without touching the
    // shared folder.
    FixtureTable()
    {
        std::filesystem::copy_file(TdbfDir() / "tdbf4.dbf", Dir.Path() / "tdbf4.dbf");
        std::filesystem::copy_file(TdbfDir() / "tdbf4.mdx", Dir.Path() / "tdbf4.mdx");
        // Grants write permission to the owner, so the copied index can be patched and written
        // whatever permissions it arrived with.
        std::filesystem::permissions(Dir.Path() / "tdbf4.mdx", std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        Table = TDBFDBase::CreateForFormat(dfdBaseV, Dir.Path(), "tdbf4.dbf", dfdBaseV);
        Table->Open();
    }
    std::filesystem::path Mdx() const { return Dir.Path() / "tdbf4.mdx"; }
    // Overwrites the expression of tag number tag. The tag's entry lies at 512 + 32 * (tag + 1)
    // (608 for tag 2), and its first four bytes give the tag header block; the expression starts
    // at byte 24 of that header.
    void PatchExpression(int tag, const std::string& text)
    {
        std::fstream f(Mdx(), std::ios::in | std::ios::out | std::ios::binary);
        unsigned char entry[4];
        f.seekg(512 + 32 * (tag + 1));
        f.read(reinterpret_cast<char*>(entry), 4);
        f.seekp(std::streamoff(ReadLE32(entry)) * 512 + 24);
        std::string bytes = text;
        // Pads with zero bytes to 219 so that no tail of a longer old expression remains after the
        // new text.
        bytes.resize(219, '\0');
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    // Declared before Table, so Table is destroyed first and the temporary folder outlives the
    // open table.
    dbftest::TempDir Dir;
    std::unique_ptr<TDBFDBase> Table;
};

void SetIgnoreIndexErrors(TDBFDBase& table, bool on)
{
    // Options are read, changed and set back whole, so the other options keep their values.
    dbf::TDBFOptions options = table.Options();
    options.IgnoreIndexErrors = on;
    table.SetOptions(options);
}

// The same walk as MemoryIndex::Forward, but through the general index interface, returning the
// record numbers only.
std::vector<std::int32_t> Walk(TDBFIndexFile& index, int tag)
{
    std::vector<std::int32_t> out;
    TKeyPath path = index.FirstPath(tag);
    std::vector<unsigned char> key;
    std::int32_t recNo = 0;
    // An empty tag has no entry at its first path and yields an empty list.
    if (!index.ReadLeafEntry(path.get(), tag, key, recNo)) return out;
    do {
        EXPECT_TRUE(index.ReadLeafEntry(path.get(), tag, key, recNo));
        out.push_back(recNo);
    } while (index.NextEntry(path.get(), tag));
    return out;
}

} // namespace

TEST(MDXFile, OpensTheTagsOfAnotherWritersIndexWithTheirExpressions)
{
    if (!std::filesystem::exists(TdbfDir() / "tdbf4.mdx"))
        GTEST_SKIP() << "shared fixtures folder with tdbf-mdx/tdbf4.mdx not present";
    FixtureTable f;
    auto index = f.Table->CreateIndexFile(f.Mdx(), false, {});
    // The table must pick the MDX implementation for this file.
    ASSERT_NE(dynamic_cast<TMDXFile*>(index.get()), nullptr);
    index->Open();
    ASSERT_EQ(index->GetTagCount(), 10);
    ASSERT_EQ(index->KeyExpressions.size(), 10u);
    std::set<std::string> expressions;
    // Seven distinct expressions among ten tags, since tags that share an expression fall together
    // in the set.
    index->GetTagExpressions(expressions);
    EXPECT_EQ(expressions, (std::set<std::string>{"DTOS(BORN)", "DTOS(BORN)+NAME", "ID", "NAME", "QTY", "STR(QTY,12,3)",
                                                  "UPPER(NAME)"}));
    struct Case {
        const char* Tag;
        bool Seek;
        bool Descending;
        bool Unique;
        char Type;
        int Length;
    };
    // Seek is true for three of these eight tags: NAME, QTY and ID.
    const Case cases[] = {{"NAME", true, false, false, 'C', 20},      {"NAMED", false, true, false, 'C', 20},
                          {"QTYU", false, false, true, 'N', 12},      {"NAMEU", false, false, false, 'C', 20},
                          {"QTY", true, false, false, 'N', 12},       {"ID", true, false, false, 'N', 12},
                          {"BORNNAME", false, false, false, 'C', 28}, {"QTYSTR", false, false, false, 'C', 12}};
    for (const Case& c : cases) {
        // A lowercase name must still be found, and GetTagName must return the stored upper-case
        // name.
        const int t = index->FindTag(rtl::LowerCase(c.Tag));
        ASSERT_GE(t, 0) << c.Tag;
        EXPECT_EQ(index->GetTagName(t), c.Tag);
        EXPECT_EQ(index->CanSeekTag(t), c.Seek) << c.Tag;
        EXPECT_EQ(index->IsDescending(t), c.Descending) << c.Tag;
        EXPECT_EQ(index->IsUnique(t), c.Unique) << c.Tag;
        EXPECT_EQ(index->GetKeyType(t), c.Type) << c.Tag;
        EXPECT_EQ(index->GetKeyLength(t), c.Length) << c.Tag;
        const std::string json = dbftest::ReadFile(TdbfDir() / ("tdbf4.tag." + std::string(c.Tag) + ".json"));
        // Each tag's walk must match the other writer's order from its JSON file.
        EXPECT_EQ(Walk(*index, t), JsonNumbers(json, "recnos")) << c.Tag;
    }
    EXPECT_EQ(index->GetTagFieldName(index->FindTag("QTY")), "QTY");
    EXPECT_EQ(index->GetTagFieldName(index->FindTag("NAMEU")), "");

    // Equal, above and below a value through the framework's search recipes.
    const int id = index->FindTag("ID");
    // The probe for 0 is built our way and must still match the other writer's zero keys.
    std::vector<unsigned char> key(12);
    BcdToMDXNumber(rtl::Int64ToBcd(0), key.data());
    bool exact = false;
    TKeyPath from = index->FindKey(id, key, exact);
    ASSERT_TRUE(exact);
    bool found = false;
    TKeyPath to = index->ForwardToLastEqual(from.get(), id, key, found);
    std::vector<std::int32_t> zeros;
    index->CollectRecNos(from.get(), to.get(), id, zeros);
    // 26 records have ID 0.
    EXPECT_EQ(zeros.size(), 26u);
    // From the last zero, one step forward reaches the first positive ID, and collecting to the
    // last entry gives the positive range.
    TKeyPath above = index->FindLastEqual(id, key, exact);
    ASSERT_TRUE(index->NextEntry(above.get(), id));
    std::vector<std::int32_t> positive;
    index->CollectRecNos(above.get(), index->LastPath(id).get(), id, positive);
    // FindKey lands on the first zero, so one step back reaches the last negative ID.
    TKeyPath below = index->FindKey(id, key, exact);
    ASSERT_TRUE(index->PriorEntry(below.get(), id));
    std::vector<std::int32_t> negative;
    index->CollectRecNos(index->FirstPath(id).get(), below.get(), id, negative);
    EXPECT_EQ(negative.size(), 245u);
    // 245 negative + 26 zero + 229 positive make 500. The three ranges must cover every entry
    // exactly once.
    EXPECT_EQ(negative.size() + zeros.size() + positive.size(), 500u);
}

namespace {

// A copy of the path of every entry of a tag, in the tag's order (the engine's own walk).
std::vector<TKeyPath> EntryPaths(TDBFIndexFile& index, int tag)
{
    // Each path is copied before NextEntry moves it, so every element keeps the position of its
    // own entry.
    std::vector<TKeyPath> out;
    TKeyPath path = index.FirstPath(tag);
    std::vector<unsigned char> key;
    std::int32_t recNo = 0;
    if (!index.ReadLeafEntry(path.get(), tag, key, recNo)) return out;
    do out.push_back(TDBFIndexFile::CopyPath(path.get()));
    while (index.NextEntry(path.get(), tag));
    return out;
}

// The record numbers of the ranges SplitRange cuts from From to To, one list per range; each range must be a
// pair of paths on one leaf page, met once.
std::vector<std::vector<std::int32_t>> SplitRanges(TDBFIndexFile& index, int tag, const TKeyPathNode* from,
                                                   const TKeyPathNode* to)
{
    // SplitRange works on a copy, so the caller's from is never moved. The check below requires
    // the copy's entry to be unchanged afterwards too.
    std::vector<TKeyPath> list;
    TKeyPath start = TDBFIndexFile::CopyPath(from);
    index.SplitRange(start.get(), to, tag, list);
    EXPECT_EQ(start->Entry, from->Entry);
    // The results come as start and end pairs, so the list length must be even.
    EXPECT_EQ(list.size() % 2, 0u);
    std::vector<std::vector<std::int32_t>> out;
    std::set<std::uint32_t> pages;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        // Each pair must lie on one leaf, in order, and no page may appear in two pairs.
        EXPECT_TRUE(list[i]->Leaf && list[i + 1]->Leaf);
        EXPECT_EQ(list[i]->Page, list[i + 1]->Page);
        EXPECT_LE(list[i]->Entry, list[i + 1]->Entry);
        EXPECT_TRUE(pages.insert(list[i]->Page).second) << "page " << list[i]->Page << " cut twice";
        out.emplace_back();
        // Each pair is collected inclusively into its own list, so the result can be compared page
        // by page with ByPage.
        index.CollectRecNos(list[i].get(), list[i + 1].get(), tag, out.back());
    }
    return out;
}

// The record numbers of the entries First to Last of a walk, one list per leaf page they lie on.
std::vector<std::vector<std::int32_t>> ByPage(TDBFIndexFile& index, int tag, const std::vector<TKeyPath>& entries,
                                              std::size_t first, std::size_t last)
{
    // Opens a new list at first and at every change of page, so the lists match a cut at leaf
    // boundaries.
    std::vector<std::vector<std::int32_t>> out;
    std::vector<unsigned char> key;
    std::int32_t recNo = 0;
    // The bound on entries.size() keeps a last index past the end of the walk from reading beyond
    // it.
    for (std::size_t i = first; i <= last && i < entries.size(); ++i) {
        if (i == first || entries[i]->Page != entries[i - 1]->Page) out.emplace_back();
        EXPECT_TRUE(index.ReadLeafEntry(entries[i].get(), tag, key, recNo));
        out.back().push_back(recNo);
    }
    return out;
}

} // namespace

// SplitRange cuts a range of a tag at its leaf pages. On tags TDbf wrote (two levels, 7 to 26 pages), the
// ranges follow the pages of the engine's walk, and together they are TDbf's own walk.
TEST(MDXFile, SplitRangeCutsARangeAtTheLeafPagesOfAnotherWritersTag)
{
    if (!std::filesystem::exists(TdbfDir() / "tdbf4.mdx"))
        GTEST_SKIP() << "shared fixtures folder with tdbf-mdx/tdbf4.mdx not present";
    FixtureTable f;
    // Built directly rather than through CreateIndexFile, so the MDX methods can be called on it.
    TMDXFile index(f.Table.get(), f.Mdx(), false, {});
    index.Open();
    for (const char* name : {"NAME", "NAMED", "QTYU", "BORNNAME"}) {
        const int t = index.FindTag(name);
        ASSERT_GE(t, 0) << name;
        const std::vector<TKeyPath> entries = EntryPaths(index, t);
        // Over 300 entries, so the range 20..300 is always inside the tag.
        ASSERT_GT(entries.size(), 300u) << name;
        const std::size_t last = entries.size() - 1;
        // The first entries of the second and third leaf pages.
        std::size_t second = 1;
        while (entries[second]->Page == entries[0]->Page) ++second;
        std::size_t third = second + 1;
        while (entries[third]->Page == entries[second]->Page) ++third;

        const TKeyPath first = index.FirstPath(t), lastPath = index.LastPath(t);
        // The whole tag must be cut into one range per leaf, in walk order.
        const auto whole = SplitRanges(index, t, first.get(), lastPath.get());
        EXPECT_EQ(whole, ByPage(index, t, entries, 0, last)) << name;
        EXPECT_GT(whole.size(), 5u) << name;
        std::vector<std::int32_t> joined;
        for (const auto& r : whole) joined.insert(joined.end(), r.begin(), r.end());
        const std::string json = dbftest::ReadFile(TdbfDir() / ("tdbf4.tag." + std::string(name) + ".json"));
        // Joined, the ranges must give the other writer's own order.
        EXPECT_EQ(joined, JsonNumbers(json, "recnos")) << name;

        struct Range {
            std::size_t From, To;
        };
        const Range ranges[] = {
            {20, 300},                // mid-page to mid-page over several pages
            {second, third - 1},      // exactly one page
            {second - 1, third},      // the last entry of a page to the first of the page after the next
            {second + 1, second + 3}, // inside a page
            {third, third},           // one entry
            {last - 1, last},         // up to the tag's last entry
        };
        for (const Range& r : ranges)
            EXPECT_EQ(SplitRanges(index, t, entries[r.From].get(), entries[r.To].get()),
                      ByPage(index, t, entries, r.From, r.To))
                << name << " " << r.From << ".." << r.To;
        // To before From on the same page: nothing.
        EXPECT_TRUE(SplitRanges(index, t, entries[second + 3].get(), entries[second + 1].get()).empty()) << name;

        // To before From's page: the walk leaves the tag without reaching it, and the list stays as it was.
        std::vector<TKeyPath> list;
        // The list already holds one path before the call.
        list.push_back(index.FirstPath(t));
        TKeyPath from = TDBFIndexFile::CopyPath(entries[third].get());
        // When To lies before From's page, the error must leave the list untouched: nothing is
        // appended before it.
        EXPECT_EQ(ErrorOf([&] { index.SplitRange(from.get(), entries[1].get(), t, list); }), "IncEntryNo Error");
        EXPECT_EQ(list.size(), 1u);
    }
}

// The same on a tag of three levels or more that the engine built, whose walk climbs two levels between leaves.
TEST(MDXTree, SplitRangeCutsARangeAtTheLeafPagesOfADeepTag)
{
    // 100-byte keys give 9 per page, so 400 keys need at least three levels, and a step between
    // leaves has to climb two levels.
    MemoryIndex m(100);
    // 7919 = 19 * 400 + 319 shares no factor with 400, so (i * 7919) % 400 visits each of 0 to 399
    // once, out of order. i = 1 gives "K00319".
    for (int i = 0; i < 400; ++i) m.Index.InsertKey(0, i + 1, CharKey(fmt::format("K{:05}", (i * 7919) % 400), 100));
    TMDXPath path = m.Index.FirstPath(0);
    ASSERT_GE(path.size(), 3u);
    std::vector<TMDXPath> entries;
    // Each path is stored by value, so later steps do not move it.
    do entries.push_back(path);
    while (m.Index.NextEntry(path, 0, int(path.size()) - 1));
    ASSERT_EQ(entries.size(), 400u);
    // The whole tag, a range whose ends lie inside pages, and two neighbouring entries.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 399}, {3, 391}, {150, 151}};
    for (const auto& [from, to] : cases) {
        std::vector<TMDXPath> list;
        m.Index.SplitRange(entries[from], entries[to], 0, list);
        ASSERT_EQ(list.size() % 2, 0u);
        std::vector<std::int32_t> joined;
        std::size_t at = from;
        for (std::size_t i = 0; i < list.size(); i += 2) {
            // Each range runs from where the last one stopped to the end of its page (of the range, at To).
            ASSERT_EQ(list[i].back().Page, entries[at].back().Page);
            EXPECT_EQ(list[i].back().Entry, entries[at].back().Entry);
            while (at < to && entries[at + 1].back().Page == list[i].back().Page) ++at;
            // and ends at the last entry on its page, or at To when To is on that page.
            EXPECT_EQ(list[i + 1].back().Entry, entries[at].back().Entry);
            ++at;
            m.Index.CollectRecNos(list[i], list[i + 1], 0, joined);
        }
        // The ranges together reach exactly to To, with no entry skipped or repeated.
        EXPECT_EQ(at, to + 1);
        std::vector<std::int32_t> all;
        m.Index.CollectRecNos(entries[from], entries[to], 0, all);
        // Collecting range by range must give the same record numbers as one collection over the
        // whole span.
        EXPECT_EQ(joined, all);
    }
}

TEST(MDXFile, IgnoreIndexErrorsStopsAtAnUnusableExpression)
{
    if (!std::filesystem::exists(TdbfDir() / "tdbf4.mdx"))
        GTEST_SKIP() << "shared fixtures folder with tdbf-mdx/tdbf4.mdx not present";
    // A blank expression and an unknown function name must both stop a strict open.
    for (const std::string& expression : {std::string("   "), std::string("NOSUCHFUNCTION(NAME)")}) {
        FixtureTable f;
        // Tag 2 is QTYU, the third tag.
        f.PatchExpression(2, expression);
        {
            SetIgnoreIndexErrors(*f.Table, false);
            TMDXFile index(f.Table.get(), f.Mdx(), false, {});
            const std::string error = ErrorOf([&] { index.Open(); });
            // A blank expression has its own message. An unknown function only has to produce some
            // error.
            if (expression == "   ")
                EXPECT_EQ(error, "Index expression is empty");
            else
                EXPECT_FALSE(error.empty());
        }
        SetIgnoreIndexErrors(*f.Table, true);
        TMDXFile index(f.Table.get(), f.Mdx(), false, {});
        index.Open();
        // With the option set, all ten tags are still listed, but only the two expressions before
        // the bad one are compiled.
        EXPECT_EQ(index.GetTagCount(), 10) << expression;
        EXPECT_EQ(index.KeyExpressions.size(), 2u) << expression;
        EXPECT_EQ(index.GetTagName(2), "QTYU");
        // The damaged tag has no expression and cannot be sought.
        EXPECT_EQ(index.GetTagExpression(2), nullptr);
        EXPECT_FALSE(index.CanSeekTag(2));
        // Tag 0, which comes before the damaged one, still walks all 500 records.
        EXPECT_EQ(Walk(index, 0).size(), 500u);
    }
}

TEST(MDXFile, CreatesAnIndexForATableAndChangesItsTags)
{
    dbftest::TempDir dir;
    dbftest::TableDefinition definition;
    definition.Version = 0x03;
    definition.LanguageDriver = 0x58;
    // Fields 0 to 3 are NAME, QTY, OK and BORN; AddTag and CreateIndexFile refer to them by these
    // positions.
    definition.Fields = {{"NAME", 'C', 10}, {"QTY", 'N', 12, 3}, {"OK", 'L', 1}, {"BORN", 'D', 8}};
    dir.Write("PEOPLE.DBF", dbftest::TableBytes(definition));
    auto table = TDBFDBase::CreateForFormat(dfdBaseV, dir.Path(), "PEOPLE.DBF", dfdBaseV);
    table->Open();
    const auto path = dir.Path() / "PEOPLE.MDX";
    {
        // One tag per pair of field number and name. An empty name takes the field's name, and
        // "amount" is stored upper case.
        auto index = table->CreateIndexFile(path, true, {{0, ""}, {1, "amount"}});
        index->Open();
        ASSERT_EQ(index->GetTagCount(), 2);
        EXPECT_EQ(index->GetTagName(0), "NAME");
        EXPECT_EQ(index->GetTagName(1), "AMOUNT");
        EXPECT_EQ(index->GetKeyType(1), 'N');
        EXPECT_EQ(index->GetKeyLength(1), 12);
        EXPECT_TRUE(index->CanSeekTag(0));
        // The tag is named otherwise than its field, QTY, so it cannot be sought.
        EXPECT_FALSE(index->CanSeekTag(1)); // named otherwise than its field
        // Field 2 is the logical field OK, which has no key type.
        EXPECT_EQ(ErrorOf([&] { index->AddTag(2, "", ""); }), "Unknown index type for field type L");
        // "Name" clashes with NAME without regard to case, and the message keeps the spelling
        // given.
        EXPECT_EQ(ErrorOf([&] { index->AddTag(1, "Name", ""); }), "Index Name already exists");
        // Field 3 (BORN) becomes tag 2 with key type 'D'.
        index->AddTag(3, "", "");
        index->AddTag(0, "UNAME", "upper(name)");
        ASSERT_EQ(index->GetTagCount(), 4);
        ASSERT_EQ(index->KeyExpressions.size(), 4u);
        EXPECT_EQ(index->GetKeyType(2), 'D');
        for (int i = 0; i < 300; ++i) {
            // 300 keys over the 113 values P0 to P112, so most names repeat.
            std::string name = "P" + std::to_string(i * 7 % 113);
            index->InsertKey(0, i + 1, CharKey(name, 10));
            // Tag 3 (UNAME) gets the upper-case form of each name.
            index->InsertKey(3, i + 1, CharKey(rtl::UpperCase(name), 10));
        }
        // Deleting AMOUNT, found here by its lowercase name, leaves NAME, BORN and UNAME.
        index->DeleteTag("amount");
        EXPECT_EQ(ErrorOf([&] { index->DeleteTag("amount"); }), "Index amount not found");
    }
    // Reopening the file must find the three remaining tags and their keys.
    auto index = table->CreateIndexFile(path, false, {});
    index->Open();
    ASSERT_EQ(index->GetTagCount(), 3);
    EXPECT_EQ(index->GetTagName(2), "UNAME");
    EXPECT_EQ(index->KeyExpressions.size(), 3u);
    EXPECT_EQ(Walk(*index, 0).size(), 300u);
    EXPECT_EQ(Walk(*index, 2).size(), 300u);
    index->Clear();
    EXPECT_TRUE(Walk(*index, 0).empty());
    // 2048 bytes for the header and tag table, plus a 1024-byte tag header page and a 1024-byte
    // root page for each of the three tags: 2048 + 6 * 1024 = 8192.
    EXPECT_EQ(std::filesystem::file_size(path), std::uintmax_t(2048 + 6 * 1024));
}
