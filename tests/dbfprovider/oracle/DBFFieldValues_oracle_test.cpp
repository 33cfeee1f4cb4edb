// Values read through SQL against python3-dbfread (dbfread_oracle.py beside this file): the date-times of a
// table another program wrote, to the millisecond, with its empty dates; and a Visual FoxPro picture field,
// read and then written by SQL, read back by the reader. A missing or failing reader fails these tests; a
// missing shared fixtures folder skips the first.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"
#include "dbfprovider/oracle/ReaderOracle.h"

namespace {

using namespace dbfenginetest;
using namespace std::string_literals;
using dbftest::SharedFixtures;
using dbftest::TempDir;
using readeroracle::Reader;
using readeroracle::Split;

// The reader's values of the named columns of its live records, "rowid|value|value...", from a "values" dump.
std::vector<std::string> LiveColumns(const std::vector<std::string>& dump, const std::vector<std::size_t>& columns)
{
    std::vector<std::string> out;
    for (std::size_t r = 0; r < dump.size(); ++r) {
        const auto values = Split(dump[r]);
        if (values[0] == "D") continue;
        std::string line = std::to_string(r + 1);
        for (std::size_t c : columns) line += "|" + values.at(c);
        out.push_back(line);
    }
    return out;
}

// A date-time as the reader prints it: ISO form with microseconds when the time has a fraction.
std::string IsoStamp(std::string text)
{
    if (text == "\\N") return text;
    text[10] = 'T';
    const auto dot = text.find('.');
    if (dot == std::string::npos) return text;
    return text + std::string(7 - (text.size() - dot), '0');
}

} // namespace

// Date-times of the table Harbour wrote, about 30% of them with milliseconds, and its dates (blank ones whose
// null bit is clear read as NULL, as the reader gives none): SQL gives what the reader reads, without
// IgnoreDataErrors.
TEST(DBFFieldValuesOracle, DateTimesKeepTheirMillisecondsAsTheReaderReadsThem)
{
    const std::string folder = SharedFixtures() + "/harbour";
    if (!std::filesystem::exists(folder + "/vfp.dbf")) GTEST_SKIP() << "shared fixtures folder not found: " << folder;
    const auto theirs = Reader("values " + folder + "/vfp.dbf cp850");
    ASSERT_FALSE(theirs.empty());
    // The reader's columns: the deletion flag, then ID, NAME, CNULL, VC, VB, AMOUNT, BNULL, PRICE, STAMP, TNULL,
    // DNULL.
    const auto expected = LiveColumns(theirs, {9, 10, 11});
    Connection c;
    c.Add("t", MakeData(folder, "vfp.dbf", ikNative, cmShared, dpWesternEuropeanDOS));
    std::vector<std::string> ours;
    int fractions = 0;
    for (const auto& row : c.Rows("select rowid, stamp, tnull, dnull from t order by rowid")) {
        auto v = Split(row);
        fractions += v[1].find('.') != std::string::npos;
        const std::string date = v[3] == "\\N" ? v[3]
                                               : v[3].substr(0, 4) + "-" + v[3].substr(4, 2) + "-" + v[3].substr(6);
        ours.push_back(fmt::format("{}|{}|{}|{}", v[0], IsoStamp(v[1]), IsoStamp(v[2]), date));
    }
    EXPECT_EQ(ours, expected);
    EXPECT_GT(fractions, 50);
}

// A Visual FoxPro table with a picture field (its bytes in the memo file) opens; SQL reads the picture byte for
// byte, and pictures SQL inserts and updates are stored as binary memos the reader reads back.
TEST(DBFFieldValuesOracle, PictureFieldsReadAndWrittenBySQLAreWhatTheReaderReads)
{
    TempDir dir;
    const std::string picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
    // Memo file: 64-byte blocks, the next free block 10; the picture in block 8 (record type 0, a picture).
    std::string fpt(512, '\0');
    fpt[3] = 10;
    fpt[7] = 0x40;
    std::string block(128, '\0');
    block[7] = char(picture.size());
    block.replace(8, picture.size(), picture);
    dir.Write("pic.fpt", fpt + block);
    // NAME C(4); PIC P(4) that may be null; the null flags. Table flags: memo file (0x02).
    std::string dbf(32, '\0');
    dbf[0] = 0x30;
    dbf[4] = 2;
    const int headerLength = 32 + 3 * 32 + 1 + 263;
    dbf[8] = char(headerLength & 0xFF);
    dbf[9] = char(headerLength >> 8);
    dbf[10] = 1 + 4 + 4 + 1;
    dbf[28] = 0x02;
    const struct {
        const char* Name;
        char Letter;
        int Offset, Length, Flags;
    } fields[] = {{"NAME", 'C', 1, 4, 0}, {"PIC", 'P', 5, 4, 0x02}, {"_NullFlags", '0', 9, 1, 0x05}};
    for (const auto& f : fields) {
        std::string d(32, '\0');
        d.replace(0, std::strlen(f.Name), f.Name);
        d[11] = f.Letter;
        d[12] = char(f.Offset);
        d[16] = char(f.Length);
        d[18] = char(f.Flags);
        dbf += d;
    }
    dbf += '\r';
    dbf.resize(std::size_t(headerLength), '\0');
    dbf += " logo\x08\0\0\0\0"s + " none\0\0\0\0\x01"s + "\x1a";
    dir.Write("pic.dbf", dbf);
    const std::string path = (dir.Path() / "pic.dbf").string();

    auto hex = [](const std::string& bytes) {
        std::string out;
        for (unsigned char ch : bytes) out += fmt::format("{:02x}", ch);
        return out;
    };
    // The reader's picture column (a picture the reader has none for: \N) against SQL's.
    auto compare = [&](Connection& c) {
        std::vector<std::string> ours;
        for (const auto& row : c.Rows("select name, lower(hex(pic)), pic is null from t order by rowid")) {
            const auto v = Split(row);
            ours.push_back(" |" + v[0] + "|" + (v[2] == "1" ? "\\N" : v[1]));
        }
        EXPECT_EQ(ours, Reader("values " + path + " cp1252"));
    };
    {
        Connection c;
        c.Add("t", MakeData(dir.Path().string(), "pic.dbf"));
        EXPECT_EQ(c.Rows("select lower(hex(pic)) from t where name = 'logo'"), std::vector<std::string>{hex(picture)});
        compare(c);
        c.Rows("insert into t (name, pic) values ('new', x'001a1afe')");
        c.Rows("update t set pic = x'" + hex(picture + picture) + "' where name = 'none'");
        c.C.Disconnect();
    }
    Connection c;
    c.Add("t", MakeData(dir.Path().string(), "pic.dbf"));
    EXPECT_EQ(c.Rows("select name, lower(hex(pic)) from t order by rowid"),
              (std::vector<std::string>{"logo|" + hex(picture), "none|" + hex(picture + picture), "new|001a1afe"}));
    compare(c);
}
