// Compound index files we write, walked by an independent reader (Perl XBase's index_dump).
#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexesCDX.h"
#include "platform/rtl/Exception.h"
#include "tests/dbf/DBFCDXFileSupport.h"
#include "tests/dbf/DBFTestSupport.h"

using namespace dbf::cdx;
using dbftest::KeyOf;
using dbftest::MakeTable;
using dbftest::ScanTag;
using dbftest::TempDir;

TEST(CDXFile, KeepsTagsUpToDateAndAnIndependentReaderAgrees)
{
    TempDir dir;
    auto table = MakeTable(dir, {{"NAME", 'C', 12}, {"QTY", 'N', 10, 2}, {"CODE", 'C', 6}});
    // CODE is marked indexed before the compound file is made; its tag must then be unique, and
    // each record r gives it its own key C<r>.
    table->SetFieldIndexed(2, true);
    auto path = dir.Path() / "t.cdx";
    // Tags are asked for fields 0, 1 and 2, each with an empty second member, and looked up by
    // field name after Open.
    TCDXFile cdx(table.get(), path, true, {{0, ""}, {1, ""}, {2, ""}});
    cdx.Open();
    const int name = cdx.FindTag("NAME"), qty = cdx.FindTag("QTY"), code = cdx.FindTag("CODE");
    ASSERT_TRUE(cdx.IsUnique(code));
    // A fixed seed makes every run insert the same keys.
    std::mt19937 rng(2468);
    // Multimaps keep equal keys in insertion order, and r only grows, so equal names are ordered
    // by record number, the order the tag is expected to walk.
    std::multimap<std::string, std::int32_t> names;
    std::multimap<double, std::int32_t> qtys;
    const int records = 1500;
    for (int r = 1; r <= records; ++r) {
        // 1500 records over 700 possible names make repeats certain; the name is blank-padded to
        // the field's 12 bytes.
        std::string n = "N" + std::to_string(rng() % 700);
        n.resize(12, ' ');
        // Values run from -100.00 to 99.99 in steps of 0.01: rng() % 20000 == 150 gives (150 -
        // 10000) / 100 = -98.5.
        double q = double(int(rng() % 20000) - 10000) / 100.0;
        // The tag is expected to order these byte keys as the doubles order, and they are decoded
        // back exactly below.
        auto qk = EncodeSortableDouble(q);
        std::string c = "C" + std::to_string(r);
        c.resize(6, ' ');
        cdx.InsertKey(name, r, KeyOf(n));
        cdx.InsertKey(qty, r, TIndexKey(qk.data(), qk.size()));
        cdx.InsertKey(code, r, KeyOf(c));
        names.emplace(n, r);
        qtys.emplace(q, r);
    }
    // A duplicate in the unique tag is refused and changes nothing.
    std::string before = dbftest::ReadFile(path);
    // Record 17 already holds C17, padded to the field's 6 bytes.
    EXPECT_THROW(cdx.InsertKey(code, 9999, KeyOf("C17   ")), Exception);
    // Compares the whole file byte for byte before and after the refused insert.
    EXPECT_EQ(dbftest::ReadFile(path), before);
    // Remove every third record from the name tag, and from the others with an empty key.
    for (int r = 3; r <= records; r += 3) {
        // Finds record r's name by a linear search, then narrows to that name's equal range so
        // only record r's entry is erased.
        auto range = names.equal_range(std::find_if(names.begin(), names.end(), [&](const auto& e) {
                                           return e.second == r;
                                       })->first);
        std::string key = range.first->first;
        cdx.DeleteKey(name, r, KeyOf(key));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == r) {
                names.erase(it);
                break;
            }
        // CODE keeps all 1500 keys; it is not scanned below.
        cdx.DeleteKey(qty, r, TIndexKey());
        for (auto it = qtys.begin(); it != qtys.end(); ++it)
            if (it->second == r) {
                qtys.erase(it);
                break;
            }
    }
    // Closing and reopening makes the scans below go through a fresh Open of the written file.
    cdx.Close();
    cdx.Open();
    auto scan = ScanTag(cdx, name);
    ASSERT_EQ(scan.size(), names.size());
    std::size_t i = 0;
    for (const auto& [k, r] : names) {
        ASSERT_EQ(scan[i].first, k);
        ASSERT_EQ(scan[i].second, r) << k;
        ++i;
    }
    auto qscan = ScanTag(cdx, qty);
    ASSERT_EQ(qscan.size(), qtys.size());
    i = 0;
    for (const auto& [q, r] : qtys) {
        // Exact equality: decoding must give back the very double that was encoded.
        ASSERT_EQ(DecodeSortableDouble(reinterpret_cast<const unsigned char*>(qscan[i].first.data())), q);
        ASSERT_EQ(qscan[i].second, r);
        ++i;
    }

    // The independent reader walks our trees: keys and record numbers in the same order.
    std::string dump = testsupport::RunReader("/usr/bin/index_dump -type=char '" + path.string() + "' NAME");
    std::string want;
    // Keys are compared with trailing blanks stripped; every name starts with N, so none is all
    // blanks.
    for (const auto& [k, r] : names) want += k.substr(0, k.find_last_not_of(' ') + 1) + " " + std::to_string(r) + "\n";
    EXPECT_TRUE(dump == want) << "index_dump differs; its first 300 bytes: " << dump.substr(0, 300);
    dump = testsupport::RunReader("/usr/bin/index_dump -type=num '" + path.string() + "' QTY");
    std::vector<std::int32_t> dumpedRecs;
    std::vector<double> dumpedValues;
    // Each line is "value recno"; the last space splits them, and a final line without a newline
    // is taken up to the end of the dump.
    for (std::size_t at = 0; at < dump.size();) {
        std::size_t eol = dump.find('\n', at);
        std::string line = dump.substr(at, eol - at);
        at = eol == std::string::npos ? dump.size() : eol + 1;
        auto space = line.rfind(' ');
        dumpedValues.push_back(std::stod(line.substr(0, space)));
        dumpedRecs.push_back(std::stoi(line.substr(space + 1)));
    }
    ASSERT_EQ(dumpedRecs.size(), qtys.size());
    i = 0;
    for (const auto& [q, r] : qtys) {
        EXPECT_EQ(dumpedRecs[i], r);
        // The value is compared within 1e-9, as it comes back through printed text.
        EXPECT_NEAR(dumpedValues[i], q, 1e-9);
        ++i;
    }
}
