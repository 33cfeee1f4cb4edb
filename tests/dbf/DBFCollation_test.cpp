#include "dbf/DBFCollation.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/CodePages.h"

namespace {

using dbf::TCollation;
using dbf::TLetterCase;

// The 256 byte values sorted by their weight.
std::vector<int> ByWeight(const TCollation& c)
{
    std::vector<int> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    std::stable_sort(bytes.begin(), bytes.end(),
                     [&](int a, int b) { return c.Weight(std::uint8_t(a)) < c.Weight(std::uint8_t(b)); });
    return bytes;
}

std::string Cp850(const std::string& utf8) { return rtl::TEncoding::ForCodePage(850)->Encode(utf8); }

int Compare(const TCollation& c, const std::string& a, const std::string& b)
{
    EXPECT_EQ(a.size(), b.size());
    return c.Compare(reinterpret_cast<const unsigned char*>(a.data()), reinterpret_cast<const unsigned char*>(b.data()),
                     int(std::min(a.size(), b.size())));
}

} // namespace

TEST(DBFCollation, PT850OrderIsTheOneItsWriterListsForEveryByte)
{
    const std::string csv = SHARED_FIXTURES_DIR "/harbour/collation_pt850.csv";
    if (!std::filesystem::exists(csv)) GTEST_SKIP() << "shared fixtures absent: " << csv;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line); // position,byte_hex,unicode_char
    std::vector<int> listed;
    while (std::getline(in, line)) {
        const auto first = line.find(','), second = line.find(',', first + 1);
        ASSERT_NE(second, std::string::npos) << line;
        EXPECT_EQ(std::stoi(line.substr(0, first)), int(listed.size())) << line;
        listed.push_back(std::stoi(line.substr(first + 1, second - first - 1), nullptr, 16));
    }
    ASSERT_EQ(listed.size(), 256u);
    EXPECT_EQ(ByWeight(TCollation::PT850()), listed);
    for (int b = 0; b < 256; ++b) EXPECT_TRUE(TCollation::PT850().Knows(std::uint8_t(b))) << b;
}

TEST(DBFCollation, KeysCompareWeightByWeightOverTheKeyLength)
{
    const TCollation& pt = TCollation::PT850();
    const TCollation& we = TCollation::DBWINWE0();
    const TCollation& by = TCollation::Bytes();
    struct Case {
        const TCollation* Order;
        std::string A, B; // bytes of the order's code page
        int Sign;
    } cases[] = {
        {&pt, Cp850("JOSÉ  "), Cp850("JOSEF "), 1},  // É sorts right after E, before F
        {&pt, Cp850("ÇA"), Cp850("DA"), -1},         // Ç between C and D
        {&pt, Cp850("Zé"), Cp850("a "), -1},         // every upper-case letter before every lower-case one
        {&pt, Cp850("_ "), Cp850("a "), -1},         // [ \ ] ^ _ ` between the cases
        {&pt, Cp850("úrsula"), Cp850("zoé   "), -1}, // ú with u, not after z as in byte order
        {&pt, Cp850("Ëx"), Cp850("ÿx"), 1},          // letters the alphabet does not list: byte order, after ~
        {&pt, std::string("AB\0X", 4), std::string("AB\0Y", 4), 0}, // a shared zero byte ends the key
        {&we, "a", "A", -1},                                        // lower case just before the same capital
        {&we, "A", "b", -1},
        {&we, "zz", "Zz", -1},
        {&we, "O'Brien", "O-Brien", 1}, // punctuation in its own order
        {&we, "O Brien", "O_Brien", -1},
        {&we, "9", "a", -1}, // letters after digits and punctuation
        {&we, "|", "0", -1},
        {&by, "a", "B", 1},
        {&by, Cp850("ú"), Cp850("z"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Order->Name()) + ": " + c.A + " / " + c.B);
        const int r = Compare(*c.Order, c.A, c.B);
        EXPECT_EQ((r > 0) - (r < 0), c.Sign);
        const int back = Compare(*c.Order, c.B, c.A);
        EXPECT_EQ((back > 0) - (back < 0), -c.Sign);
    }
}

TEST(DBFCollation, LanguageDriver58OrderIsKnownForPrintableAsciiOnly)
{
    const TCollation& we = TCollation::DBWINWE0();
    const std::string order = " _-,;:!?/.`^~'\"()[]{}@$*\\&#%+<=>|0123456789"
                              "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ";
    ASSERT_EQ(order.size(), 95u); // every printable ASCII character once
    std::vector<int> printable;
    for (int b : ByWeight(we))
        if (b >= 0x20 && b <= 0x7E) printable.push_back(b);
    EXPECT_EQ(std::string(printable.begin(), printable.end()), order);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(we.Knows(std::uint8_t(b)), b == 0 || (b >= 0x20 && b <= 0x7E)) << b;
    const std::string known = "Unit 7  ", unknown = "Jos\xE9   ";
    EXPECT_TRUE(we.KnowsAll(reinterpret_cast<const unsigned char*>(known.data()), int(known.size())));
    EXPECT_FALSE(we.KnowsAll(reinterpret_cast<const unsigned char*>(unknown.data()), int(unknown.size())));
}

// The word-at-a-time KnowsAll and CompareNext against a byte-by-byte reading of their rules, over keys that
// share prefixes of every length with the key before them, hold a zero byte or an unknown byte anywhere (in a
// word of printable bytes and across word boundaries), and differ at the first or the last byte.
TEST(DBFCollation, CompareNextAndKnowsAllAgreeWithTheByteByByteRules)
{
    const auto knowsAll = [](const TCollation& c, const std::string& key) {
        for (unsigned char b : key) {
            if (b == 0) return true;
            if (!c.Knows(b)) return false;
        }
        return true;
    };
    const auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };
    std::uint32_t seed = 12345;
    const auto next = [&](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    // Mostly printable bytes, sometimes a zero, a control, DEL or a byte above 0x7F.
    const auto someByte = [&]() -> char {
        switch (next(20)) {
        case 0: return '\0';
        case 1: return char(next(0x20));
        case 2: return '\x7F';
        case 3: return char(0x80 + next(0x80));
        default: return char(0x20 + next(0x5F));
        }
    };
    for (const TCollation* c : {&TCollation::Bytes(), &TCollation::PT850(), &TCollation::DBWINWE0()}) {
        SCOPED_TRACE(c->Name());
        int unknown = 0, equal = 0;
        for (int round = 0; round < 20000; ++round) {
            const int length = 1 + int(next(40));
            std::string previous(std::size_t(length), ' ');
            for (auto& b : previous) b = next(4) == 0 ? someByte() : char('A' + next(3));
            if (!knowsAll(*c, previous)) continue; // a walk stops at such a key
            std::string key = previous;
            const std::size_t from = next(std::uint32_t(length) + 1);
            for (std::size_t i = from; i < key.size(); ++i)
                if (i == from || next(3) == 0) key[i] = someByte();
            SCOPED_TRACE(testing::PrintToString(previous) + " then " + testing::PrintToString(key));
            EXPECT_EQ(c->KnowsAll(bytes(key), length), knowsAll(*c, key));
            bool known = false;
            const int order = c->CompareNext(bytes(previous), bytes(key), length, known);
            EXPECT_EQ(known, knowsAll(*c, key));
            EXPECT_EQ(order, c->Compare(bytes(previous), bytes(key), length));
            unknown += !known;
            equal += order == 0;
        }
        // Both answers were met often.
        if (c == &TCollation::DBWINWE0()) {
            EXPECT_GT(unknown, 100);
        }
        EXPECT_GT(equal, 100);
    }
}

TEST(DBFCollation, IndexesTakeTheirOrderFromCodePageAndLanguageDriver)
{
    EXPECT_EQ(&TCollation::ForCompoundIndex(850), &TCollation::PT850());
    EXPECT_EQ(&TCollation::ForCompoundIndex(1252), &TCollation::Bytes());
    EXPECT_EQ(&TCollation::ForCompoundIndex(0), &TCollation::Bytes());
    EXPECT_EQ(&TCollation::ForMultipleIndex(0x58), &TCollation::DBWINWE0());
    EXPECT_EQ(&TCollation::ForMultipleIndex(0x03), &TCollation::Bytes());
    EXPECT_EQ(&TCollation::ForMultipleIndex(0x00), &TCollation::Bytes());
}

TEST(DBFLetterCase, LettersChangeCaseWhereTheCodePageHoldsBothForms)
{
    const TLetterCase& cp850 = TLetterCase::ForCodePage(850);
    const TLetterCase& cp1252 = TLetterCase::ForCodePage(1252);
    const TLetterCase& uni = TLetterCase::Unicode();
    struct Case {
        const TLetterCase* Rules;
        const char* Name;
        std::string Text, Upper, Lower;
    } cases[] = {
        {&cp850, "850", "João Conceição", "JOÃO CONCEIÇÃO", "joão conceição"},
        {&cp850, "850", "ÍNDIO ñandú", "ÍNDIO ÑANDÚ", "índio ñandú"},
        {&cp850, "850", "ë Ë å Æ", "Ë Ë Å Æ", "ë ë å æ"}, // both forms are in code page 850
        {&cp850, "850", "ÿ µ ß", "ÿ µ ß", "ÿ µ ß"},       // Ÿ and Μ are not
        {&cp1252, "1252", "ÿ š œ", "Ÿ Š Œ", "ÿ š œ"},     // code page 1252 has them
        {&uni, "Unicode", "ÿ µ straße", "Ÿ Μ STRAßE", "ÿ µ straße"},
        {&uni, "Unicode", "ΑΒΓ Ђ", "ΑΒΓ Ђ", "αβγ ђ"},
        {&uni, "Unicode",
         "a\xFF"
         "b",
         "A\xFF"
         "B",
         "a\xFF"
         "b"}, // a byte that is no UTF-8 stays as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ": " + c.Text);
        EXPECT_EQ(c.Rules->Upper(c.Text), c.Upper);
        EXPECT_EQ(c.Rules->Lower(c.Text), c.Lower);
    }
    EXPECT_EQ(cp850.Proper("joÃO da silva éder"), "João Da Silva Éder");
    EXPECT_EQ(&TLetterCase::ForCodePage(65001), &uni);
    EXPECT_EQ(&TLetterCase::ForEncoding(nullptr), &uni);
    EXPECT_EQ(&TLetterCase::ForEncoding(rtl::TEncoding::ForCodePage(850).get()), &cp850);
}
