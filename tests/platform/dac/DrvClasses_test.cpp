/*
 * Tests the driver base classes through small fakes. It covers field look-up by name, rewriting of
 * named parameters in a command's SQL, the parameter list and its per-row values, the
 * transaction's checks, the provider registry and the parsing of option text. The fake connection
 * hands out a command that only counts Execute calls and a transaction with no behaviour of its
 * own, so each result comes from the base classes. The registry is reached through static calls,
 * so its test unregisters the name it registered.
 */
#include "platform/dac/DAProviders.h"
#include "platform/dac/DrvClasses.h"

#include <gtest/gtest.h>

namespace {

// A provider whose command runs nothing: enough to drive the base behaviour.
class TFakeCommand : public TDrvCommand {
public:
    // Execute only counts its calls, so nothing reaches a database.
    void Execute() override { ++Executions; }
    int Executions = 0;
};

class TFakeTransaction : public TDrvTransaction {};

class TFakeConnection : public TDrvConnection {
public:
    std::unique_ptr<TDrvCommand> CreateCommand() override { return std::make_unique<TFakeCommand>(); }
    // No test here opens a record set through the connection, so it returns null.
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override { return nullptr; }
    std::unique_ptr<TDrvTransaction> CreateTransaction() override { return std::make_unique<TFakeTransaction>(); }
};

class TFakeProvider : public TDAProvider {
public:
    explicit TFakeProvider(std::string name) : FName(std::move(name)) {}
    std::string GetProviderName() const override { return FName; }
    std::unique_ptr<TDrvConnection> CreateConnection() override { return std::make_unique<TFakeConnection>(); }

private:
    std::string FName;
};

// A record set with fixed field names and no rows.
class TNamedFieldsRecordSet : public TDrvRecordSet {
public:
    // Fills the inherited FFields list that FindField searches, setting only the name of each
    // field.
    explicit TNamedFieldsRecordSet(std::initializer_list<const char*> names)
    {
        for (const char* n : names) {
            FFields.emplace_back();
            FFields.back().Name = n;
        }
    }

protected:
    // The constructor has already named the fields, so there is nothing left to describe.
    void InitFieldDescriptions() override {}
    // Returning false at once makes a set with no rows.
    bool FetchRow(std::vector<rtl::Variant>&) override { return false; }
};

} // namespace

TEST(DrvRecordSet, FindsFieldsByNameInAnyOrderIgnoringCase)
{
    TNamedFieldsRecordSet rs({"id", "Code", "NAME", "code2", "quantity_on_hand", "quantity_on_hang", "a", "abcdefgh1"});
    // In order, out of order, repeated, and names that are absent or differ only in length; long names that
    // differ in one byte at the start, the middle or the end (compared a word at a time).
    const struct {
        const char* Name;
        int Index;
    } cases[] = {{"id", 0},
                 {"code", 1},
                 {"name", 2},
                 {"CODE2", 3},
                 {"ID", 0},
                 {"name", 2},
                 {"Code", 1},
                 {"code", 1},
                 {"cod", -1},
                 {"code22", -1},
                 {"", -1},
                 {"Id", 0},
                 {"nAmE", 2},
                 {"quantity_on_hand", 4},
                 {"quantity_on_hang", 5},
                 {"quantity_on_hanD", 4},
                 {"QUANTITY_ON_HANG", 5},
                 {"quantitx_on_hand", -1},
                 {"xuantity_on_hand", -1},
                 {"quantity", -1},
                 {"a", 6},
                 {"A", 6},
                 {"b", -1},
                 {"abcdefgh1", 7},
                 {"abcdefgh2", -1},
                 {"bbcdefgh1", -1},
                 {"abcdEfgh1", 7},
                 {"id", 0}};
    for (const auto& c : cases) EXPECT_EQ(rs.FindField(c.Name), c.Index) << c.Name;
    // An empty field list finds nothing.
    EXPECT_EQ(TNamedFieldsRecordSet({}).FindField("id"), -1);
}

TEST(DrvCommand, ReplacesNamedParametersOutsideStringsAndComments)
{
    TFakeCommand cmd;
    // Colons inside quotes or comments stay. :p1 and :P1 name one parameter, "?" is a positional
    // one, and each placeholder becomes "?".
    cmd.SetSQL("select ':no', \"a:b\" from t /* :c */ where x = :p1 and y = :P1 -- :d\n and z = ? and w=:p_2");
    EXPECT_EQ(cmd.GetFinalSQL(),
              "select ':no', \"a:b\" from t /* :c */ where x = ? and y = ? -- :d\n and z = ? and w=?");
    // Params hold one entry per distinct name in first-seen order, plus one for each "?".
    ASSERT_EQ(cmd.GetParams().Count(), 3); // p1 (twice), the positional one, p_2
    EXPECT_EQ(cmd.GetParams()[0].GetName(), "p1");
    EXPECT_EQ(cmd.GetParams()[1].GetName(), "");
    EXPECT_EQ(cmd.GetParams()[2].GetName(), "p_2");
    // ParamRefs hold one entry per placeholder, so both uses of p1 point to the same parameter.
    ASSERT_EQ(cmd.GetParamRefs().size(), 4u);
    EXPECT_EQ(cmd.GetParamRefs()[0], cmd.GetParamRefs()[1]);
    // FindParam ignores case and returns a pointer into the list, or null.
    EXPECT_EQ(cmd.FindParam("P_2"), &cmd.GetParams()[2]);
    EXPECT_EQ(cmd.FindParam("nope"), nullptr);
}

TEST(DrvCommand, KeepsValuesOfParametersThatStayWhenTextChanges)
{
    TFakeCommand cmd;
    cmd.SetSQL("select :a, :b from rdb$database");
    cmd.FindParam("a")->SetValue(rtl::Variant(7));
    cmd.FindParam("b")->SetValue(rtl::Variant(std::string("x")));
    // New text keeps the value of a name that remains (b), drops a name that is gone (a) and adds
    // a new name (c) as null.
    cmd.SetSQL("select :b, :c from rdb$database");
    EXPECT_EQ(cmd.FindParam("b")->GetValue().AsString(), "x");
    EXPECT_TRUE(cmd.FindParam("c")->IsNull());
    EXPECT_EQ(cmd.FindParam("a"), nullptr);
}

TEST(DrvCommand, IgnoresColonInsideNamesAndUnterminatedComments)
{
    TFakeCommand cmd;
    cmd.SetSQL("select a:b, x /* :y");
    EXPECT_EQ(cmd.GetFinalSQL(), "select a:b, x /* :y");
    EXPECT_EQ(cmd.GetParams().Count(), 0);
}

TEST(ParamDescs, FindsTheFirstParameterOfANameWhateverItsCaseAndTheOrderOfLookUps)
{
    // A list a user built, with two names that differ only in case ("Qty" and "QTY") and a positional one.
    TParamDescs params;
    for (const char* name : {"id", "Name", "", "Qty", "name2", "QTY"}) {
        auto p = std::make_unique<TParamDesc>();
        p->SetName(name);
        params.Add(std::move(p));
    }
    // Look-ups in turn, as rows bound by name make them: in order, out of order, repeated, spelt otherwise.
    const struct {
        const char* Name;
        int Index; // -1: none
    } lookups[] = {
        {"id", 0},   {"Name", 1},  {"Qty", 3},   {"name2", 4}, {"QTY", 3}, {"id", 0},   {"name", 1},
        {"qty", 3},  {"QTY", 3},   {"NAME2", 4}, {"QTY", 3},   {"", -1},   {"nam", -1}, {"names", -1},
        {"I D", -1}, {"name2", 4}, {"QTY", 3},   {"id", 0},    {"ID", 0},  {"iD", 0},   {"Id", 0},
    };
    for (const auto& l : lookups)
        EXPECT_EQ(params.FindParam(l.Name), l.Index < 0 ? nullptr : &params[l.Index]) << l.Name;
    params.Clear();
    EXPECT_EQ(params.FindParam("id"), nullptr);
}

TEST(ParamDesc, KeepsOneValuePerRowBesideTheSingleValue)
{
    TParamDesc p;
    p.SetName("p");
    // A single value gives an array size of 1 and answers for any row, even row 5.
    p.SetValue(rtl::Variant(7));
    EXPECT_EQ(p.GetArraySize(), 1);
    EXPECT_EQ(p.GetItemValue(5).AsInteger(), 7); // a single value serves every row
    // Writing row 2 grows the array to 3 rows. Row 0 keeps the single value and row 1 is Empty.
    p.SetItemValue(2, rtl::Variant(9));
    EXPECT_EQ(p.GetArraySize(), 3);
    EXPECT_EQ(p.GetValue().AsInteger(), 7);
    EXPECT_TRUE(p.GetItemNull(1)); // rows added by growing are Empty
    EXPECT_EQ(p.GetItemValue(2).AsInteger(), 9);
    // Reading past the last row throws.
    EXPECT_THROW(p.GetItemValue(3), EDAError);
    // Row 0 and the single value are the same slot.
    p.SetItemValue(0, rtl::Variant(1));
    EXPECT_EQ(p.GetValue().AsInteger(), 1);
    p.SetItemNull(2);
    EXPECT_TRUE(p.GetItemNull(2));
    // Nulling row 2 leaves IsNull false, because the single value is row 0.
    EXPECT_FALSE(p.IsNull());
    p.SetArraySize(1);
    // Shrinking back to one row makes its value serve every row again. A size of 0 is refused.
    EXPECT_EQ(p.GetItemValue(2).AsInteger(), 1);
    EXPECT_THROW(p.SetArraySize(0), std::invalid_argument);

    TParamDescs list;
    EXPECT_EQ(list.ArraySize(), 0);
    list.Add(std::make_unique<TParamDesc>()).SetArraySize(4);
    list.Add(std::make_unique<TParamDesc>());
    // A list with sizes 4 and 1 reports 4, and an empty list reports 0.
    EXPECT_EQ(list.ArraySize(), 4);
}

TEST(DrvTransaction, ChecksConnectionsAndActiveState)
{
    TFakeConnection conn;
    TFakeTransaction tr;
    try {
        // Starting needs at least one connection, and each connection must be active.
        tr.StartTransaction();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "There are no connections in the transaction");
    }
    tr.AddConnection(&conn);
    try {
        tr.StartTransaction();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "One of the connections in the transaction is not active");
    }
    // Connect with an empty string is enough to make the fake connection active.
    conn.Connect("");
    tr.StartTransaction();
    EXPECT_TRUE(tr.GetActive());
    tr.Commit();
    EXPECT_FALSE(tr.GetActive());
    try {
        // Commit ends the transaction, so Rollback throws.
        tr.Rollback();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Can't perform operation on inactive transaction");
    }
}

TEST(DAProviders, RegistersFindsReplacesAndUnregistersByNameIgnoringCase)
{
    auto first = std::make_shared<TFakeProvider>("Fake");
    TDAProviders::RegisterProvider(first);
    EXPECT_EQ(TDAProviders::FindProvider("FAKE"), first);
    auto second = std::make_shared<TFakeProvider>("fake");
    // A provider registered under a name that differs only in case replaces the first one.
    TDAProviders::RegisterProvider(second);
    EXPECT_EQ(TDAProviders::GetProvider("Fake"), second);
    // After unregistering, FindProvider gives null while GetProvider throws.
    TDAProviders::UnregisterProvider("Fake");
    EXPECT_EQ(TDAProviders::FindProvider("Fake"), nullptr);
    try {
        TDAProviders::GetProvider("Fake");
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Provider Fake is not registered");
    }
}

TEST(DAOption, ParsesTextByKind)
{
    dac::TDAOption b{"Direct", 2002, dac::TDAOption::okBoolean, rtl::Variant(false), {}, {}};
    EXPECT_TRUE(b.Parse("true").AsBoolean());
    EXPECT_FALSE(b.Parse("FALSE").AsBoolean());
    // Boolean text must be "true" or "false" in any case, so "yes" is refused.
    EXPECT_THROW(b.Parse("yes"), EDAError);

    dac::TDAOption i{"ConnectionTimeout", 4, dac::TDAOption::okInteger, rtl::Variant(15), {}, {}};
    EXPECT_EQ(i.Parse("30").AsInteger(), 30);
    EXPECT_THROW(i.Parse("3x"), EDAError);
    // Integer text must be digits only and within range, so "3x" and 99999999999 are refused.
    EXPECT_THROW(i.Parse("99999999999"), EDAError);

    dac::TDAOption e{"ConnectMode", 2005, dac::TDAOption::okEnum, rtl::Variant(0), {"cmShared", "cmExclusive"}, "cm"};
    EXPECT_EQ(e.Parse("cmExclusive").AsInteger(), 1);
    // An enum value is read by its full name, by its name without the "cm" prefix, or by its
    // index. Index 2 lies past the two names.
    EXPECT_EQ(e.Parse("exclusive").AsInteger(), 1);
    EXPECT_EQ(e.Parse("1").AsInteger(), 1);
    EXPECT_THROW(e.Parse("2"), EDAError);
}
