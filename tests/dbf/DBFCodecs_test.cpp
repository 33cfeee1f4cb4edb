/*
 * Checks the byte codecs of the DBF engine: the sortable integer, double and timestamp forms
 * against fixed bytes, their round trips and order, byte swaps, the language driver names and ids
 * that tables carry, integer to BCD, and how field names are cut. Hex turns an encoder's byte
 * array into text, so an expected form can be written as upper-case hex digits.
 */
#include "dbf/DBFCodecs.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"

namespace {

// Takes any std::array of bytes, so the 4-byte integer forms and the 8-byte double and timestamp
// forms share one formatter.
template <std::size_t N>
std::string Hex(const std::array<unsigned char, N>& bytes)
{
    std::string out;
    // Two hex digits and the terminating zero that snprintf writes fit in 4 bytes.
    char buf[4];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

TEST(DBFCodecs, SortableFormsGiveTheDocumentedBytes)
{
    EXPECT_EQ(Hex(EncodeSortableInteger(1)), "80000001");
    EXPECT_EQ(Hex(EncodeSortableInteger(-1)), "7FFFFFFF");
    EXPECT_EQ(Hex(EncodeSortableInteger(0)), "00000000");
    EXPECT_EQ(Hex(EncodeSortableIntegerKey(0)), "80000000");
    EXPECT_EQ(Hex(EncodeSortableDouble(1.0)), "BFF0000000000000");
    EXPECT_EQ(Hex(EncodeSortableDouble(-1.0)), "400FFFFFFFFFFFFF");
    EXPECT_EQ(Hex(EncodeSortableDouble(0.0)), "8000000000000000");
    EXPECT_EQ(Hex(EncodeTimestamp(0)), "0000000000000000");
    EXPECT_EQ(Hex(EncodeTimestamp(1)), "42CB4060175A0000");
    const unsigned char zeros[8] = {};
    EXPECT_EQ(DecodeSortableInteger(zeros), 0);
    EXPECT_EQ(DecodeSortableDouble(zeros), 0.0);
    EXPECT_EQ(DecodeTimestamp(zeros), 0.0);
}

// The smallest 32-bit integer must throw; FAIL() is reached only when no exception comes, and the
// message names the value in hex.
TEST(DBFCodecs, RefusesTheSmallestInteger)
{
    try {
        EncodeSortableInteger(INT32_MIN);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Integer value $80000000 not allowed");
    }
}

TEST(DBFCodecs, SortableFormsRoundTripAndKeepValueOrder)
{
    // A fixed seed gives the same 200 random doubles and integers on every run, so a failure can
    // be repeated.
    std::mt19937_64 rng(42);
    std::vector<double> doubles = {-1e300, -1.5, -1e-310, -0.0, 0.0, 1e-310, 2.5, 1e300};
    std::vector<std::int32_t> ints = {INT32_MIN, -70000, -1, 0, 1, 65536, INT32_MAX};
    for (int i = 0; i < 200; ++i) {
        doubles.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
        ints.push_back(static_cast<std::int32_t>(rng()));
    }
    // -0.0 and 0.0 compare equal as doubles, so this round trip does not tell whether the sign of
    // zero survives.
    for (double x : doubles) {
        auto b = EncodeSortableDouble(x);
        EXPECT_EQ(DecodeSortableDouble(b.data()), x);
    }
    // INT32_MIN is skipped here because EncodeSortableInteger throws for it; the key and 64-bit
    // forms below still take it.
    for (auto x : ints)
        if (x != INT32_MIN) {
            auto b = EncodeSortableInteger(x);
            EXPECT_EQ(DecodeSortableInteger(b.data()), x);
        }
    // std::array compares byte by byte from the first, so EXPECT_LE on two encodings holds only
    // when byte order follows value order for each neighbouring pair of sorted values.
    std::sort(doubles.begin(), doubles.end());
    for (std::size_t i = 1; i < doubles.size(); ++i)
        EXPECT_LE(EncodeSortableDouble(doubles[i - 1]), EncodeSortableDouble(doubles[i])) << doubles[i];
    std::sort(ints.begin(), ints.end());
    for (std::size_t i = 1; i < ints.size(); ++i) {
        EXPECT_LE(EncodeSortableIntegerKey(ints[i - 1]), EncodeSortableIntegerKey(ints[i]));
        EXPECT_LE(EncodeSortableInt64(ints[i - 1]), EncodeSortableInt64(ints[i]));
    }
}

TEST(DBFCodecs, TimestampRoundTripsToTheMillisecond)
{
    // 0001-01-01, a date before 1899-12-30 with a time, the epoch's next day, 9999-12-31 23:59:59.999.
    for (double x : {-693593.0, -1000.25, 1.5, 45000.123456789, 2958465.99999998}) {
        auto b = EncodeTimestamp(x);
        // The tolerance is 0.6 of a millisecond, expressed in days: 0.6 / 86,400,000.
        EXPECT_NEAR(DecodeTimestamp(b.data()), x, 0.6 / 86400000.0) << x;
    }
}

TEST(DBFCodecs, Swaps)
{
    // Each swap reverses the byte order of its 2-, 4- or 8-byte value.
    EXPECT_EQ(SwapWord(0x1234), 0x3412);
    EXPECT_EQ(SwapLongWord(0x12345678u), 0x78563412u);
    EXPECT_EQ(SwapInt64(0x0102030405060708ll), 0x0807060504030201ll);
}

TEST(DBFCodecs, LanguageDriverNames)
{
    struct Case {
        TDBFCodePage CodePage;
        TDBFFormat Format;
        const char* Name;
    } cases[] = {
        {dpUnitedStatesOEM, dfdBaseVII, "DB437US0"},
        {dpWindowsANSILatin1, dfdBaseVII, "DBWINUK0"},
        {dpUTF8, dfdBaseVII, "DB65001"},
        {dpRussianDOS, dfFoxPro2, "FOXRU0866"},
        {dpCentralEuropeanANSI, dfVisualFoxPro, "FOXCZ0WIN"},
        {dpDefault, dfdBaseVII, "DBWINUS0"},
    };
    // The name depends on the format as well as the code page: a FoxPro table gets a FOX name, a
    // dBase table a DB name.
    for (const auto& c : cases) EXPECT_EQ(BuildLanguageDriverName(c.CodePage, c.Format), c.Name);
    // ANSI drivers named by their suffix: what dBase VII tables of other writers (and this engine's own, for
    // a table without code page) name.
    EXPECT_EQ(ParseLanguageDriverName("DBWINUS0"), 1252);
    EXPECT_EQ(ParseLanguageDriverName("DBWINWE0"), 1252);
    // Parsing ignores letter case, and an unknown suffix or a name too short to hold one gives 0.
    EXPECT_EQ(ParseLanguageDriverName("dbwincz0"), 1250);
    EXPECT_EQ(ParseLanguageDriverName("DBWINRU0"), 1251);
    EXPECT_EQ(ParseLanguageDriverName("DBWINREW"), 1255);
    EXPECT_EQ(ParseLanguageDriverName("DBWINXX0"), 0);
    EXPECT_EQ(ParseLanguageDriverName("DBWIN"), 0);
    EXPECT_EQ(LanguageDriverNameToId("DBWINWE0"), 0x58);
    EXPECT_EQ(LanguageDriverNameToId("DB437US0"), 0x01);
    // DBWINUS0 has no id of its own and gives 0.
    EXPECT_EQ(LanguageDriverNameToId("DBWINUS0"), 0);
    EXPECT_EQ(ParseLanguageDriverName("DB866RU0"), 866);
    EXPECT_EQ(ParseLanguageDriverName("db437us0"), 437);
    EXPECT_EQ(ParseLanguageDriverName("DBWIN1250"), 1250);
    // FoxPro names are not parsed and give 0.
    EXPECT_EQ(ParseLanguageDriverName("FOXRU0866"), 0);
    EXPECT_EQ(ParseLanguageDriverName("D"), 0);
    EXPECT_EQ(ParseLanguageDriverName("DBXYZ"), 0);
}

TEST(DBFCodecs, LanguageDriverIdsMapBackToTheirMembers)
{
    // Each member from 1 on is taken to its id and back; three of them come back as another
    // member, and dpUTF8 is left out of the code page check because it comes back as dpDefault.
    for (int i = 1; i < DBFCodePageCount; ++i) {
        auto member = static_cast<TDBFCodePage>(i);
        auto back = LanguageDriverToCodePage(LanguageDriverId(member));
        if (member == dpWindowsANSILatin1)
            EXPECT_EQ(back, dpWesternEuropeanANSI);
        else if (member == dpGreekDOS437G)
            EXPECT_EQ(back, dpGreekDOS);
        else if (member == dpUTF8)
            EXPECT_EQ(back, dpDefault);
        else
            EXPECT_EQ(back, member) << DBFCodePageName(member);
        if (member != dpUTF8) {
            EXPECT_EQ(WindowsCodePage(back), WindowsCodePage(member)) << DBFCodePageName(member);
        }
    }
    // 0x57: ANSI 1252 in the dBase IV tables of other writers.
    EXPECT_EQ(LanguageDriverToCodePage(0x57), dpWesternEuropeanANSI);
    EXPECT_EQ(LanguageDriverToCodePage(0), dpDefault);
}

TEST(DBFCodecs, IntegerToBCD)
{
    // The BCD of an integer must equal the BCD parsed from its decimal text, sign included, and
    // zero too.
    EXPECT_EQ(IntegerToBCD(-1234), rtl::StrToBcd("-1234"));
    EXPECT_EQ(IntegerToBCD(0), rtl::StrToBcd("0"));
}

TEST(DBFCodecs, FieldNamesStopAtTheFirstZeroByte)
{
    // Bytes after the first zero are dropped even when some of them are not zero, while 11 bytes
    // without a zero are kept whole.
    EXPECT_EQ(DecodeFieldName(std::string_view("NAME\0\0X\0\0\0\0", 11), nullptr), "NAME");
    EXPECT_EQ(DecodeFieldName(std::string_view("ABCDEFGHIJK", 11), nullptr), "ABCDEFGHIJK");
}

} // namespace
