// The virtual data interface without SQLite: declarations, plans, term conversions and local indexes.
#include "sqlvirtual/VirtualData.h"

#include "platform/rtl/FormatSettings.h"

#include "FakeVirtualData.h"

#include <gtest/gtest.h>

using fake::Field;
using fake::Row;

namespace {

// Every source a test uses has already had PrepareFields called with a null argument, so
// declarations, plans and term conversions run against prepared fields; rows default to none.
std::unique_ptr<fake::Source> SourceWith(TVirtualFieldDescs fields, std::vector<Row> rows = {})
{
    auto s = std::make_unique<fake::Source>(std::move(fields), std::move(rows));
    s->PrepareFields(nullptr);
    return s;
}

// Works on a copy and marks it as a key; required defaults to true, which is why the composite and
// text key cases below show NOT NULL.
TVirtualFieldDesc Key(TVirtualFieldDesc f, bool required = true)
{
    f.IsKey = true;
    f.Required = required;
    return f;
}

TEST(VirtualDataDeclarationTest, BuildsTheDeclarationText)
{
    TVirtualFieldDesc hidden = Field("h", dtInteger);
    hidden.Hidden = true;
    TVirtualFieldDesc required = Field("r", dtVarChar, 5);
    required.Required = true;
    // The cases pin the declaration rules. No fields gives an empty text, not an empty CREATE
    // TABLE. A single integer key stays inline as INTEGER PRIMARY KEY without NOT NULL, and a
    // single text key keeps NOT NULL. A composite key gets a trailing PRIMARY KEY list. Keywords
    // are bracketed and an already bracketed name is kept. A name holding a closing bracket is
    // double-quoted with inner double quotes doubled. A float with scale 2 becomes NUMERIC while
    // scale 0 stays FLOAT(8, 0), and unknown type 29 falls back to BLOB.
    const struct {
        const char* name;
        TVirtualFieldDescs fields;
        std::string expected;
    } cases[] = {
        {"no fields", {}, ""},
        {"composite key",
         {Key(Field("A", dtVarChar, 10)), Key(Field("B", dtVarChar, 10))},
         "CREATE TABLE VT(A VARCHAR(10) NOT NULL, B VARCHAR(10) NOT NULL, PRIMARY KEY(A, B))"},
        {"integer key",
         {Key(Field("id", dtInteger)), Field("n", dtVarChar, 3)},
         "CREATE TABLE VT(id INTEGER PRIMARY KEY, n VARCHAR(3))"},
        {"text key", {Key(Field("id", dtChar, 4))}, "CREATE TABLE VT(id CHAR(4) NOT NULL PRIMARY KEY)"},
        {"keyword", {Field("ORDER", dtInteger)}, "CREATE TABLE VT([ORDER] INTEGER)"},
        {"quoted keyword", {Field("[select]", dtInteger)}, "CREATE TABLE VT([select] INTEGER)"},
        {"closing bracket", {Field("a]b", dtInteger)}, "CREATE TABLE VT(\"a]b\" INTEGER)"},
        {"every quote", {Field("a]\"`'", dtInteger)}, "CREATE TABLE VT(\"a]\"\"`'\" INTEGER)"},
        {"numeric",
         {Field("v", dtFloat, 10, 2), Field("w", dtFloat, 8)},
         "CREATE TABLE VT(v NUMERIC(10, 2), w FLOAT(8, 0))"},
        {"decimal",
         {Field("v", dtBCD, 10, 2), Field("w", dtFMTBCD, 12, 4)},
         "CREATE TABLE VT(v BCD(10, 2) COLLATE BCD, w FMTBCD(12, 4) COLLATE BCD)"},
        {"times",
         {Field("t", dtTime), Field("u", dtTime, 0, 3), Field("d", dtDate), Field("s", dtTimeStamp, 0, 6)},
         "CREATE TABLE VT(t TIME, u TIME(3), d DATE, s TIMESTAMP(6))"},
        {"hidden and required", {hidden, required}, "CREATE TABLE VT(h HIDDEN INTEGER, r VARCHAR(5) NOT NULL)"},
        {"unknown type", {Field("x", 29), Field("g", dtGuid, 38)}, "CREATE TABLE VT(x BLOB, g GUID(38))"},
    };
    // Each case builds its own source, and the case name is streamed so a failure says which
    // declaration broke.
    for (const auto& c : cases) EXPECT_EQ(SourceWith(c.fields)->BuildCreateTableSQL(), c.expected) << c.name;
}

TEST(VirtualDataPlanTest, EstimatesCostFromUsedTerms)
{
    auto s = SourceWith({Key(Field("k", dtInteger)), Field("a", dtVarChar, 5), Field("b", dtVarChar, 5)});
    // Only FieldIndex is set on each item; operation, argument and value stay at their defaults,
    // so the cost can depend only on which fields the terms use.
    auto plan = [](std::vector<int32_t> fields) {
        TVirtualConstraint c;
        for (int32_t f : fields) {
            TVirtualConstraintItem it;
            it.FieldIndex = f;
            c.Items.push_back(it);
        }
        return c;
    };
    int32_t cost = 0;
    // One term on the non-key field 1 costs 10; the key field 0 with field 2 costs 15; a term with
    // NoFieldIndex costs 30.
    s->GetEstimatedCost(plan({1}), cost);
    EXPECT_EQ(cost, 10);
    s->GetEstimatedCost(plan({0, 2}), cost);
    EXPECT_EQ(cost, 15);
    s->GetEstimatedCost(plan({NoFieldIndex}), cost);
    EXPECT_EQ(cost, 30);
}

TEST(VirtualDataPlanTest, PlansDifferingInASecondTermGetTwoNumbers)
{
    auto s = SourceWith({Field("a", dtInteger), Field("b", dtInteger)});
    TVirtualConstraint p;
    p.IndexItem = 0;
    p.Items.resize(2);
    p.Items[0].FieldIndex = 0;
    p.Items[0].ArgIndex = 1;
    p.Items[0].Operation = vop::Equal;
    p.Items[1].FieldIndex = 1;
    p.Items[1].ArgIndex = 2;
    p.Items[1].Operation = vop::Greater;
    // FindConstraint reports -1 for a plan never added.
    EXPECT_EQ(s->FindConstraint(p), -1);
    // AddConstraint yields 1 and then 2, while FindConstraint later finds p at 0, so the two
    // results are not interchangeable indexes.
    EXPECT_EQ(s->AddConstraint(p), 1);
    // q differs from p only in the second item's operation, so the lookup must compare every item,
    // not only the one at IndexItem.
    TVirtualConstraint q = p;
    q.Items[1].Operation = vop::Less;
    EXPECT_EQ(s->FindConstraint(q), -1);
    EXPECT_EQ(s->AddConstraint(q), 2);
    EXPECT_EQ(s->FindConstraint(p), 0);
    // ClearConstraints empties the list, leaving the count at zero.
    s->ClearConstraints();
    EXPECT_EQ(s->GetConstraintCount(), 0);
}

// The kind, the typed member and Value are set together, so the code under test can read the term
// through either form.
TVirtualValue Int(int64_t v)
{
    TVirtualValue r;
    r.ValueKind = vkInt64;
    r.IntValue = v;
    r.Value = rtl::Variant(v);
    return r;
}

TVirtualValue Real(double v)
{
    TVirtualValue r;
    r.ValueKind = vkDouble;
    r.FloatValue = v;
    r.Value = rtl::Variant(v);
    return r;
}

TVirtualValue Text(const std::string& v)
{
    TVirtualValue r;
    r.ValueKind = vkAnsiText;
    r.AnsiValue = v;
    r.Value = rtl::Variant(v);
    return r;
}

TEST(VirtualDataTermTest, ConvertsTermValuesToTheFieldType)
{
    auto s = SourceWith({Field("s", dtVarChar, 20), Field("i", dtInteger), Field("f", dtFloat), Field("d", dtDate),
                         Field("b", dtBoolean), Field("w", dtWideMemo), Field("m", dtMoney)});
    // The Brazilian settings stay active for the rest of the test, so text such as "2,5" is parsed
    // with a comma as the decimal separator.
    rtl::ScopedFormatSettings ptBr(rtl::PtBrFormatSettings());
    // Worked cases: Int(5000000000) on a VARCHAR field keeps all 64 bits. Real(3) is written
    // "3.0". Text("2.5") on an integer field yields a double instead of failing. Text("x") on the
    // money field fails and leaves the variant Empty.
    const struct {
        int32_t field;
        TVirtualValue value;
        bool ok;
        std::string expected; // the variant's text; "" for Empty
        rtl::TVarType type;
    } cases[] = {
        {0, Int(5000000000), true, "5000000000", rtl::varString}, // all 64 bits, not the low 32
        {0, Real(2.5), true, "2.5", rtl::varString},
        {0, Real(3), true, "3.0", rtl::varString}, // as SQLite writes a REAL as text
        {1, Text("12"), true, "12", rtl::varInt64},
        {1, Text(" 12 "), true, "12", rtl::varInt64},
        {1, Text("abc"), false, "", rtl::varEmpty},
        {1, Text("2.5"), true, "2.5", rtl::varDouble},
        {2, Text("2,5"), true, "2.5", rtl::varDouble}, // the process's decimal separator
        {2, Text("2.5"), true, "2.5", rtl::varDouble},
        {2, Int(7), true, "7", rtl::varInt64},
        {3, Text("2024-01-02"), true, "45293", rtl::varDate},
        {4, Text("true"), true, "True", rtl::varBoolean},
        {4, Text("0"), true, "False", rtl::varBoolean},
        {4, Text("maybe"), false, "", rtl::varEmpty},
        {6, Text("x"), false, "", rtl::varEmpty},
    };
    for (const auto& c : cases) {
        rtl::Variant v;
        // The result flag and the resulting variant type are checked separately, so a failed
        // conversion must also leave v Empty.
        EXPECT_EQ(s->ValueToFieldVariant(c.field, c.value, v), c.ok) << c.field << " " << c.expected;
        EXPECT_EQ(v.VarType(), c.type) << c.field << " " << c.expected;
        // Empty variants carry no text to compare; their type check above is enough.
        if (!v.IsEmpty()) {
            // Dates are shown as their whole day number, doubles through FloatToDefaultText, and
            // every other type through AsString. "2.5" is expected even while the Brazilian
            // settings are active.
            const std::string text = v.VarType() == rtl::varDate     ? std::to_string(static_cast<int>(v.AsFloat()))
                                     : v.VarType() == rtl::varDouble ? rtl::FloatToDefaultText(v.AsFloat())
                                                                     : v.AsString();
            EXPECT_EQ(text, c.expected) << c.field;
        }
    }
}

TEST(VirtualDataTermTest, DecimalFieldRaisesCastErrorOnText)
{
    auto s = SourceWith({Field("v", dtBCD, 10, 2)});
    rtl::Variant v;
    // Unlike the integer field, which returns false for "abc", a BCD field throws
    // EVariantTypeCastError, yet still converts numeric text.
    EXPECT_THROW(s->ValueToFieldVariant(0, Text("abc"), v), EVariantTypeCastError);
    EXPECT_TRUE(s->ValueToFieldVariant(0, Text("12.5"), v));
    EXPECT_DOUBLE_EQ(v.AsFloat(), 12.5);
}

TEST(VirtualDataTermTest, NullTermMatchesOnlyNullTests)
{
    auto s = SourceWith({Field("i", dtInteger)}, {{rtl::Variant::Null()}, {rtl::Variant(int64_t{1})}});
    TVirtualConstraintItem eq, isNull;
    // Only the operations are set; eq keeps a default TVirtualValue as its term.
    eq.FieldIndex = isNull.FieldIndex = 0;
    eq.Operation = vop::Equal;
    isNull.Operation = vop::IsNull;
    // Record positions here start at 1, so position 1 is the Null row and position 2 holds 1.
    s->SetRecordPosition(1);
    // Equal never matches a Null field, while IsNull matches only the Null row.
    EXPECT_FALSE(s->MatchConstraintItem(eq));
    EXPECT_TRUE(s->MatchConstraintItem(isNull));
    s->SetRecordPosition(2);
    EXPECT_FALSE(s->MatchConstraintItem(isNull));
}

// A source whose FindFirst restarts its scan must still be walked forward by FindNext.
TEST(VirtualDataScanTest, FindNextContinuesWithoutRestarting)
{
    auto s = SourceWith({Field("i", dtInteger)},
                        {{rtl::Variant(int64_t{1})}, {rtl::Variant(int64_t{2})}, {rtl::Variant(int64_t{3})}});
    TVirtualConstraint c;
    TVirtualConstraintItem gt;
    gt.FieldIndex = 0;
    gt.Operation = vop::Greater;
    // Only rows 2 and 3 hold values above 1, so the walk must yield positions 2 and 3.
    gt.Value = Int(1);
    c.Items.push_back(gt);
    std::vector<int64_t> positions;
    // Each FindNext call receives the position it last returned; -1 ends the walk.
    for (int64_t p = s->FindFirst(&c); p != -1; p = s->FindNext(p, &c)) positions.push_back(p);
    EXPECT_EQ(positions, (std::vector<int64_t>{2, 3}));
    // The fake logs every FindFirst call, so a count of one shows that FindNext never falls back
    // to restarting the scan.
    EXPECT_EQ(std::count(s->Log.begin(), s->Log.end(), "FindFirst"), 1);
}

// ---------------------------------------------------------------------------------------------
// Local indexes

class LocalIndexTest : public ::testing::Test {
protected:
    // Build reassigns s, which destroys the previous source, so each test finishes with one index
    // before building the next.
    std::unique_ptr<fake::Source> s;
    // Shared with Walk; Build replaces it on every call.
    TVirtualConstraint plan;

    // An index over column 0 holding the given keys, for a term with op and value.
    TVirtualLocalIndex& Build(uint16_t type, std::vector<rtl::Variant> keys, uint8_t op, TVirtualValue value)
    {
        std::vector<Row> rows;
        for (auto& k : keys) rows.push_back({k});
        s = SourceWith({Field("k", type, 10)}, std::move(rows));
        // Both the source and the single term allow indexing; the term is the plan's IndexItem.
        s->CanIndex = true;
        plan = TVirtualConstraint();
        TVirtualConstraintItem it;
        it.FieldIndex = 0;
        it.ArgIndex = 1;
        it.Operation = op;
        it.CanIndex = true;
        it.Value = std::move(value);
        plan.Items.push_back(it);
        plan.IndexItem = 0;
        // The index slot is stored in the plan before PrepareConstraint runs, and the same slot
        // picks the index that is returned.
        plan.LocalIndex = s->FindOrCreateLocalIndex(plan);
        s->PrepareConstraint(plan);
        return *s->LocalIndexes.at(plan.LocalIndex).second;
    }

    std::vector<int32_t> Walk(TVirtualLocalIndex& ix)
    {
        std::vector<int32_t> r;
        // Positions are places in the index's sorted order, not row numbers. The walk relies on
        // Seek and MatchItemAt leaving plan.CurrentItem at the position just returned, and it
        // stops at the first negative result.
        for (int32_t p = ix.Seek(plan); p >= 0; p = ix.MatchItemAt(plan.CurrentItem + 1, plan)) r.push_back(p);
        return r;
    }
};

std::vector<rtl::Variant> Ints(std::vector<int64_t> v)
{
    std::vector<rtl::Variant> r;
    for (auto x : v) r.emplace_back(x);
    return r;
}

TEST_F(LocalIndexTest, SeeksTheFirstOfEqualKeysAndWalksTheRun)
{
    // The keys sort to 1, 2, 2, 2, 3: the seek must land on the first 2 at position 1, and
    // position 4, holding 3, ends the run.
    auto& ix = Build(dtInteger, Ints({3, 2, 1, 2, 2}), vop::Equal, Int(2));
    EXPECT_EQ(ix.Seek(plan), 1);
    EXPECT_EQ(ix.MatchItemAt(2, plan), 2);
    EXPECT_EQ(ix.MatchItemAt(3, plan), 3);
    EXPECT_EQ(ix.MatchItemAt(4, plan), -1);
}

TEST_F(LocalIndexTest, SeeksEveryOperator)
{
    const struct {
        uint8_t op;
        int64_t value;
        std::vector<int32_t> positions;
    } cases[] = {
        {vop::Greater, 5, {5, 6, 7, 8}},
        {vop::GreaterOrEqual, 5, {4, 5, 6, 7, 8}},
        {vop::Less, 3, {0, 1}},
        {vop::LessOrEqual, 3, {0, 1, 2}},
        {vop::Equal, 10, {}},
        {vop::Less, 1, {}},
    };
    for (const auto& c : cases) {
        auto& ix = Build(dtInteger, Ints({9, 8, 7, 6, 5, 4, 3, 2, 1}), c.op, Int(c.value));
        EXPECT_EQ(Walk(ix), c.positions) << int(c.op) << " " << c.value;
    }
}

TEST_F(LocalIndexTest, NullKeysAreSkippedAndNullTermsFindNothing)
{
    auto& ix = Build(dtInteger,
                     {rtl::Variant::Null(), rtl::Variant(int64_t{1}), rtl::Variant::Null(), rtl::Variant(int64_t{2})},
                     vop::Less, Int(5));
    // The two Null keys sort first and are skipped, so the first usable item is position 2.
    EXPECT_EQ(ix.FirstItem, 2);
    EXPECT_EQ(Walk(ix), (std::vector<int32_t>{2, 3}));
    // A default term value carries no value, and seeking with it finds nothing even though Less
    // would otherwise match every key.
    plan.Items[0].Value = TVirtualValue();
    EXPECT_EQ(ix.Seek(plan), -1);
}

TEST_F(LocalIndexTest, EmptyIndexFindsNothing)
{
    auto& ix = Build(dtInteger, {}, vop::Equal, Int(1));
    EXPECT_EQ(ix.Seek(plan), -1);
}

// An integer key against a fraction compares exactly: 2 is below 2.5.
TEST_F(LocalIndexTest, IntegerKeysAgainstFractionsCompareExactly)
{
    // With 2.5 as the bound, key 2 is not truncated into a match: only keys 3 and 4, at positions
    // 2 and 3, qualify, and Equal finds nothing.
    auto& ix = Build(dtInteger, Ints({1, 2, 3, 4}), vop::GreaterOrEqual, Real(2.5));
    EXPECT_EQ(Walk(ix), (std::vector<int32_t>{2, 3}));
    auto& iy = Build(dtInteger, Ints({1, 2, 3}), vop::Equal, Real(2.5));
    EXPECT_EQ(Walk(iy), (std::vector<int32_t>{}));
}

// A text key against an integer term: the walk compares as the seek does and keeps every duplicate.
TEST_F(LocalIndexTest, TextKeysAgainstNumbersWalkTheWholeRun)
{
    auto& ix = Build(dtVarChar, {rtl::Variant("1"), rtl::Variant("5"), rtl::Variant("5"), rtl::Variant("7")},
                     vop::Equal, Int(5));
    // A text key against an integer term is not compared as typed, yet the walk still returns both
    // "5" keys at positions 1 and 2.
    EXPECT_FALSE(plan.Items[0].TypedCompare);
    EXPECT_EQ(Walk(ix), (std::vector<int32_t>{1, 2}));
    auto& iy = Build(dtVarChar, {rtl::Variant("1"), rtl::Variant("5"), rtl::Variant("7")}, vop::Less, Int(5));
    EXPECT_EQ(Walk(iy), (std::vector<int32_t>{0}));
}

TEST_F(LocalIndexTest, TextTermsOnIntegerKeysAreConverted)
{
    // By the time Build returns, the text term "12" has become a 64-bit integer and the comparison
    // is typed.
    auto& ix = Build(dtInteger, Ints({1, 12, 12, 30}), vop::Equal, Text("12"));
    EXPECT_TRUE(plan.Items[0].TypedCompare);
    EXPECT_EQ(plan.Items[0].Value.ValueKind, vkInt64);
    EXPECT_EQ(Walk(ix), (std::vector<int32_t>{1, 2}));
}

TEST_F(LocalIndexTest, DateKeysTakeDateTexts)
{
    std::vector<rtl::Variant> keys;
    for (double d : {45292.0, 45293.0, 45294.0}) keys.push_back(rtl::Variant::FromDateTime(d));
    // The date text is turned into the day number 45293, so GreaterOrEqual starts at the second
    // key.
    auto& ix = Build(dtDate, keys, vop::GreaterOrEqual, Text("2024-01-02"));
    EXPECT_EQ(plan.Items[0].Value.ValueKind, vkDouble);
    EXPECT_DOUBLE_EQ(plan.Items[0].Value.FloatValue, 45293.0);
    EXPECT_EQ(Walk(ix), (std::vector<int32_t>{1, 2}));
}

TEST_F(LocalIndexTest, FloatAndTextComparisons)
{
    Build(dtFloat, {rtl::Variant(1.0), rtl::Variant(1e20)}, vop::Equal, Real(1));
    const void* one = fake::ItemOf(0);
    const void* big = fake::ItemOf(1);
    // Float comparison allows a tolerance: 1 matches 1 + 1e-13 and 1e20 matches 1e20 + 1e7, but
    // 1e20 + 1e9 already differs.
    EXPECT_EQ(s->CompareAsFloat(0, one, 1.0 + 1e-13), 0);
    EXPECT_EQ(s->CompareAsFloat(0, big, 1e20 + 1e7), 0);
    EXPECT_NE(s->CompareAsFloat(0, big, 1e20 + 1e9), 0);

    Build(dtVarChar, {rtl::Variant("abc"), rtl::Variant("a "), rtl::Variant("B")}, vop::Equal, Text("x"));
    // NOCASE ignores letter case; RTRIM ignores trailing blanks only, so " a" still differs from
    // "a "; BINARY sorts "B" before "a".
    EXPECT_EQ(s->CompareAsAnsiString(0, fake::ItemOf(0), "ABC", vcoll::NoCase, "NOCASE"), 0);
    EXPECT_EQ(s->CompareAsAnsiString(0, fake::ItemOf(1), "a", vcoll::RTrim, "RTRIM"), 0);
    EXPECT_NE(s->CompareAsAnsiString(0, fake::ItemOf(1), " a", vcoll::RTrim, "RTRIM"), 0);  // trailing blanks only
    EXPECT_LT(s->CompareAsAnsiString(0, fake::ItemOf(2), "a", vcoll::Binary, "BINARY"), 0); // B before a
}

TEST_F(LocalIndexTest, InvalidIndexIsPassedOverForTheNextWithTheSameKey)
{
    Build(dtInteger, Ints({1, 2}), vop::Equal, Int(1));
    std::string key;
    // The first lookup finds the index Build created in slot 0 and reports its key text.
    ASSERT_EQ(s->FindLocalIndex(plan, key), 0);
    EXPECT_EQ(key, "k_1;");
    // A second index whose key differs only in letter case is added, and the first is marked
    // invalid. The lookup then returns slot 1, so keys match regardless of case and invalid
    // indexes are passed over.
    s->LocalIndexes.emplace_back("K_1;", s->CreateLocalIndex(0));
    s->LocalIndexes[0].second->State = TVirtualLocalIndex::StateInvalid;
    EXPECT_EQ(s->FindLocalIndex(plan, key), 1);
    // The drop removes one of the two entries.
    s->DropLocalIndex("k_1;");
    EXPECT_EQ(s->LocalIndexes.size(), 1u);
}

TEST_F(LocalIndexTest, SortingManySortedItemsKeepsTheStackShallow)
{
    // Ascending keys 0..49999 give input that is already sorted, and the walk must still find the
    // single key 12345 at position 12345.
    std::vector<int64_t> keys(50000);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int64_t>(i);
    auto& ix = Build(dtInteger, Ints(keys), vop::Equal, Int(12345));
    EXPECT_EQ(Walk(ix), (std::vector<int32_t>{12345}));
}

} // namespace
