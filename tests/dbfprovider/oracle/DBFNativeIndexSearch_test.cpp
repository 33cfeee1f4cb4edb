// Production-index search of the table data source: under IndexOnReading = ikLocal, a term no local index
// serves is looked up in a tag of the table's own index file. On every fixture table with an index (a copy
// with every fifth record marked deleted), many terms (each operation, texts with accents and blanks,
// numbers around the stored ones, dates in several forms, NULL) must give exactly the records of a full
// scan; a table's index is searched for some of them, so the comparison is not vacuous. python3-dbfread
// counts the live records that hold each text searched for equality.
#include "tests/dbfprovider/oracle/OracleHarness.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "dbf/DBFIndexes.h"
#include "platform/rtl/DateTime.h"
#include "tests/dbfprovider/DBFEngineTestSupport.h"

namespace {

using namespace dbforacle;
using namespace dbfenginetest;

struct TSearchCase {
    TFixtureTable Table;
    TDBFCodePage CodePage;
    int ValuesPerField;     // stored values sampled per field; 1: one value, two operations, no pairs (every
                            // term scans the big table twice)
    bool Searchable = true; // some tag has a bare field for its key and may be searched
};

const std::vector<TSearchCase>& Cases()
{
    static const std::vector<TSearchCase> cases = {
        {{"HarbourVfp", "harbour", "vfp", ".cdx", "cp850", 850, "", "pt850"}, dpPortugueseDOSInternational, 6},
        {{"HarbourSixSmt", "harbour", "six_smt", ".cdx", "cp850", 850, "", "pt850"}, dpPortugueseDOSInternational, 6},
        {{"HarbourFoxCdx", "harbour", "fox_cdx", ".cdx", "cp850", 850, "", "pt850"}, dpPortugueseDOSInternational, 6},
        {{"HarbourBig", "harbour", "big", ".cdx", "cp850", 850, "", "pt850"}, dpPortugueseDOSInternational, 1},
        {{"FoxProCalls", "dbf-real/infused-dbf/foxprodb", "calls", ".CDX", "cp1252", 1252, "", "bytes"}, dpDefault, 6},
        // Their tags are unique ones, or keyed on expressions or on fields the table does not hold.
        {{"FoxProSetup", "dbf-real/infused-dbf/foxprodb", "setup", ".CDX", "cp1252", 1252, "", "bytes"},
         dpDefault,
         6,
         false},
        {{"FoxProContacts", "dbf-real/infused-dbf/foxprodb", "contacts", ".CDX", "cp1252", 1252, "", "bytes"},
         dpDefault,
         6,
         false},
        {{"FoxProTypes", "dbf-real/infused-dbf/foxprodb", "types", ".CDX", "cp1252", 1252, "", "bytes"},
         dpDefault,
         6,
         false},
        {{"DbdXbaseRooms", "dbf-real/dbd-xbase", "rooms", ".cdx", "ascii", 1252, "", "bytes"}, dpDefault, 6},
        {{"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"}, dpDefault, 6},
    };
    return cases;
}

TVirtualConstraintItem Term(int field, uint8_t op, const rtl::Variant& value, uint8_t collation = vcoll::Binary)
{
    TVirtualConstraintItem item;
    item.FieldIndex = field;
    item.ArgIndex = 1;
    item.Operation = op;
    item.CollationKind = collation;
    item.Value.Value = value;
    if (value.IsEmptyOrNull())
        item.Value.ValueKind = vkNull;
    else if (value.IsText()) {
        item.Value.ValueKind = vkAnsiText;
        item.Value.AnsiValue = *value.TextPtr();
    } else if (value.IsOrdinal()) {
        item.Value.ValueKind = vkInt64;
        item.Value.IntValue = value.AsInteger();
    } else {
        item.Value.ValueKind = vkDouble;
        item.Value.FloatValue = value.AsFloat();
    }
    return item;
}

std::vector<int64_t> Positions(TDBFData& data, TVirtualConstraint plan, bool* native = nullptr)
{
    std::vector<int64_t> rows;
    for (int64_t p = data.FindFirst(&plan); p != -1; p = data.FindNext(p, &plan)) rows.push_back(p);
    if (native) *native = data.ScanUsesNativeIndex();
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::string Describe(const TVirtualFieldDesc& field, const std::vector<TVirtualConstraintItem>& items)
{
    std::string out;
    for (const TVirtualConstraintItem& item : items)
        out += fmt::format("{}[op {} coll {}] {} ", item.FieldIndex, int(item.Operation), int(item.CollationKind),
                           item.Value.Value.IsEmptyOrNull() ? std::string("NULL") : item.Value.Value.AsString());
    return field.Name + ": " + out;
}

// Marks every fifth record deleted, as a program that keeps the keys of deleted records does: the tags
// then hold records no term may give.
void MarkDeleted(const fs::path& dbf)
{
    std::fstream f(dbf, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[12] = {};
    f.read(reinterpret_cast<char*>(header), sizeof header);
    const std::uint32_t count = header[4] | header[5] << 8 | header[6] << 16 | std::uint32_t(header[7]) << 24;
    const std::uint32_t start = header[8] | header[9] << 8, length = header[10] | header[11] << 8;
    for (std::uint32_t i = 2; i < count; i += 5) {
        f.seekp(std::streamoff(start) + std::streamoff(i) * length);
        f.put('*');
    }
    if (!f) throw std::runtime_error("cannot mark records deleted in " + dbf.string());
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 33) text.pop_back();
    return text;
}

class NativeIndexSearch : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override
    {
        if (!Case().Table.Available()) GTEST_SKIP() << "shared fixtures not found at " << Case().Table.Source();
        Dbf = CopyTable(Case().Table, Folder.Path());
        MarkDeleted(Dbf);
        auto scan = MakeData(Folder.Path().string(), Dbf.filename().string(), ikNative, cmShared, Case().CodePage);
        auto local = MakeData(Folder.Path().string(), Dbf.filename().string(), ikLocal, cmShared, Case().CodePage);
        Scan = scan.get();
        Local = local.get();
        ScanConnection.Add("t", std::move(scan));
        LocalConnection.Add("t", std::move(local));
    }
    const TSearchCase& Case() const { return Cases()[GetParam()]; }

    // Stored values of a field at records spread over the table (live ones), without repeats.
    std::vector<rtl::Variant> Samples(int field)
    {
        std::vector<rtl::Variant> out;
        const int64_t count = Scan->GetRecordCount();
        const int wanted = Case().ValuesPerField;
        for (int i = 0; i < wanted && count > 0; ++i) {
            const int64_t position = 1 + (count - 1) * i / std::max(1, wanted - 1);
            Scan->SetRecordPosition(position);
            rtl::Variant v;
            bool isNull = false;
            Scan->GetFieldValue(v, field, isNull);
            if (isNull || v.IsEmptyOrNull() || v.IsBlob()) continue;
            if (std::none_of(out.begin(), out.end(),
                             [&](const rtl::Variant& o) { return o.AsString() == v.AsString(); }))
                out.push_back(v);
        }
        return out;
    }

    fs::path Dbf;
    TTempFolder Folder;
    Connection ScanConnection, LocalConnection;
    TDBFData* Scan = nullptr;
    TDBFData* Local = nullptr;
};

} // namespace

// Each term alone, and paired with an equality on a stored text, gives the records of the scan.
TEST_P(NativeIndexSearch, TermsGiveTheRecordsOfAScan)
{
    int searched = 0, terms = 0;
    std::vector<TVirtualConstraintItem> pairedWith; // one equality on a stored text, for pairs
    for (int field = 0; field < int(Scan->FieldDescs.size()); ++field) {
        const TVirtualFieldDesc& desc = Scan->FieldDescs[std::size_t(field)];
        const char letter = Scan->GetTable().GetFieldType(desc.ActualIndex);
        if (!std::strchr("CNFBIDL", letter)) continue;
        std::vector<rtl::Variant> values = Samples(field);
        const bool few = Case().ValuesPerField == 1;
        std::vector<rtl::Variant> extra;
        for (std::size_t i = 0; i < values.size() && i < 2; ++i) {
            const rtl::Variant& v = values[i];
            if (letter == 'C') {
                const std::string text = v.AsString();
                extra.push_back(rtl::Variant(text + " "));
                extra.push_back(rtl::Variant(text.substr(0, text.size() / 2)));
                if (pairedWith.empty()) pairedWith.push_back(Term(field, vop::Equal, v));
            } else if (letter == 'D') {
                // The date as SQL writes it, the days around it, and forms the scan compares as texts.
                int y = 0, m = 0, d = 0;
                rtl::DecodeDate(v.AsDateTime(), y, m, d);
                extra.push_back(rtl::Variant(fmt::format("{:04}-{:02}-{:02}", y, m, d)));
                rtl::DecodeDate(v.AsDateTime() + 1, y, m, d);
                extra.push_back(rtl::Variant(fmt::format("{:04}-{:02}-{:02}", y, m, d)));
                rtl::DecodeDate(v.AsDateTime() - 1, y, m, d);
                extra.push_back(rtl::Variant(fmt::format("{:04}-{:02}-{:02}", y, m, d)));
                extra.push_back(rtl::Variant(fmt::format("{:04}-{:02}-{:02} 00:00:00", y, m, d)));
                extra.push_back(rtl::Variant(fmt::format("{:04}", y)));
            } else if (v.IsNumeric()) {
                extra.push_back(rtl::Variant(v.AsFloat() + 0.5));
                extra.push_back(rtl::Variant(v.AsFloat() - 1e-9));
            }
        }
        if (letter == 'C') {
            extra.push_back(rtl::Variant(std::string("Ação Éé")));
            extra.push_back(rtl::Variant(std::string("zzzz")));
            extra.push_back(rtl::Variant(std::string("")));
        } else if (std::strchr("NFBI", letter)) {
            extra.push_back(rtl::Variant(int64_t(0)));
            extra.push_back(rtl::Variant(-1.25));
            extra.push_back(rtl::Variant(1e12));
            extra.push_back(rtl::Variant(std::string("5")));
        } else if (letter == 'D') {
            extra.push_back(rtl::Variant(std::string("2000-01-01")));
            extra.push_back(rtl::Variant(std::string("1899-12-30")));
            extra.push_back(rtl::Variant(std::string("2024-02-30")));
        }
        if (!few) values.insert(values.end(), extra.begin(), extra.end());
        values.push_back(rtl::Variant::Null());
        for (const rtl::Variant& v : values) {
            for (uint8_t op :
                 {vop::Equal, vop::Greater, vop::Less, vop::GreaterOrEqual, vop::LessOrEqual, vop::NotEqual}) {
                if (few && op != vop::Equal && op != vop::Greater) continue;
                std::vector<std::vector<TVirtualConstraintItem>> plans = {{Term(field, op, v)}};
                if (letter == 'C' && op == vop::Equal) {
                    plans.push_back({Term(field, op, v, vcoll::RTrim)});
                    plans.push_back({Term(field, op, v, vcoll::NoCase)});
                }
                if (!pairedWith.empty() && pairedWith[0].FieldIndex != field && !few &&
                    (op == vop::Equal || op == vop::Greater))
                    plans.push_back({pairedWith[0], Term(field, op, v)});
                for (const auto& items : plans) {
                    TVirtualConstraint plan;
                    plan.Items = items;
                    bool native = false;
                    const std::vector<int64_t> expected = Positions(*Scan, plan);
                    const std::vector<int64_t> got = Positions(*Local, plan, &native);
                    ++terms;
                    searched += native ? 1 : 0;
                    ASSERT_EQ(got, expected) << Describe(desc, items) << (native ? "(tag searched)" : "(scan)");
                }
            }
        }
    }
    if (Case().Searchable) {
        EXPECT_GT(searched, 0) << "no term searched a tag: the comparison proves nothing";
    }
    std::cout << "[          ] " << Case().Table.Name << ": " << searched << " of " << terms
              << " plans searched a tag\n";
}

// python3-dbfread counts the live records holding each stored text; an equality served by a tag returns as
// many.
TEST_P(NativeIndexSearch, TextEqualityAgreesWithDbfread)
{
    const TTableValues values = ReadWithDbfread(Dbf, Case().Table.Codec);
    int checked = 0;
    for (int field = 0; field < int(Local->FieldDescs.size()); ++field) {
        const TVirtualFieldDesc& desc = Local->FieldDescs[std::size_t(field)];
        if (Local->GetTable().GetFieldType(desc.ActualIndex) != 'C') continue;
        const int column = values.FieldIndex(desc.Name);
        if (column < 0) continue;
        for (const rtl::Variant& v : Samples(field)) {
            const std::string text = Trimmed(v.AsString());
            if (text.find_first_of("\\\t\r\n") != std::string::npos) continue; // escaped by the reader
            std::size_t holding = 0;
            for (const TRecord& row : values.Records)
                if (!row.Deleted && Trimmed(row.Values[std::size_t(column)]) == text) ++holding;
            TVirtualConstraint plan;
            plan.Items = {Term(field, vop::Equal, v)};
            bool native = false;
            const std::vector<int64_t> got = Positions(*Local, plan, &native);
            EXPECT_EQ(got.size(), holding) << desc.Name << " = '" << v.AsString() << "'";
            checked += native ? 1 : 0;
        }
    }
    std::cout << "[          ] " << Case().Table.Name << ": " << checked << " equalities searched a tag\n";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NativeIndexSearch, ::testing::Range<std::size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return Cases()[info.param].Table.Name;
                         });
