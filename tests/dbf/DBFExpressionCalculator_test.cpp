#include <map>

#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "dbf/DBFParser.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"

namespace {

using namespace dbftest;

// Evaluates Text with the fields of Record; the field-value event answers Written for field number 0
// (named by WrittenName) as the table's key builder does.
struct Evaluation {
    rtl::Variant Result;
    char Letter = 0;
};

Evaluation Evaluate(const std::string& Text, const std::map<std::string, rtl::Variant>& Record)
{
    auto tree = TDBFExpressionParserExt::ParseExpression(Text);
    TDBFExpressionCalculator calculator;
    TVirtualValue none;
    TFieldValueEvent event = [&](rtl::Variant& R, const TVirtualValue&, std::int32_t, std::int32_t,
                                 const std::string& Name) {
        auto it = Record.find(Name);
        R = it == Record.end() ? rtl::Variant::Null() : it->second;
    };
    TDBFExpression& root = calculator.Evaluate(nullptr, *tree, none, -1, event);
    return {root.Result, root.TypeLetter};
}

std::string Show(const rtl::Variant& v)
{
    if (v.IsNull()) return "Null";
    if (v.IsEmpty()) return "Empty";
    return rtl::VarTypeAsText(v.VarType()) + ":" + v.AsString();
}

TEST(DBFExpressionCalculator, ValuesAndTypeLettersOfExpressions)
{
    const TDateTime march5 = rtl::EncodeDate(2024, 3, 5);
    const std::map<std::string, rtl::Variant> record{
        {"NAME", rtl::Variant("ab")},   {"LAST", rtl::Variant("Smith  ")}, {"FIRST", rtl::Variant("Jo")},
        {"N", rtl::Variant(42)},        {"QTY", rtl::Variant(7)},          {"A", rtl::Variant(1)},
        {"B", rtl::Variant(2)},         {"X", rtl::Variant(1.5)},          {"D", rtl::Variant::FromDateTime(march5)},
        {"GONE", rtl::Variant::Null()}, {"BIG", rtl::Variant(2147483647)}, {"FLAG", rtl::Variant(true)},
    };
    struct Case {
        const char* Text;
        std::string Expected; // Show() of the result
        char Letter;
    };
    const Case cases[] = {
        {"UPPER(NAME)", "String:AB", 'C'},
        {"NAME", "String:ab", 'C'},
        {"DTOS(D)+STR(N,5)", "String:20240305   42", 'C'},
        {"NAME + 5", "String:ab5", 'C'},    // text and integer: text
        {"NAME + X", "String:ab1.5", 'C'},  // text and double: text
        {"N + X", "Double:43.5", 'N'},      // integer and double: double
        {"D + 1", "String:202403051", 'C'}, // date and integer: text
        {"A + B", "Integer:3", 'N'},
        {"A - B + 10", "Integer:9", 'N'}, // operators of one level group from the left
        {"A * B + N", "Integer:44", 'N'}, // "*" binds tighter
        {"A + B * N", "Integer:85", 'N'},
        {"BIG + 1", "Int64:2147483648", 'N'}, // no 32-bit overflow
        {"N / 4", "Double:10.5", 'N'},
        {"-QTY", "Integer:-7", 'N'},
        {"+QTY", "Integer:7", 'N'},
        {"FLAG + 1", "Integer:0", 'N'},            // Booleans are ordinal; True counts -1
        {"LAST - FIRST", "String:SmithJo  ", 'C'}, // trailing blanks move to the end
        {"GONE + 1", "Null", 0},                   // a Null operand gives Null
        {"1 + UPPER(GONE)", "Null", 0},
        {"MISSING", "Null", 0},
        {"A = 1", "Boolean:True", 'N'},
        {"A = B", "Boolean:False", 'N'},
        {"NAME = 'ab'", "Boolean:True", 'N'},
        {"A < B", "Boolean:True", 'N'},
        {"A > B", "Boolean:False", 'N'},
        {"A <> B", "Boolean:True", 'N'},
        {"A >= 1", "Boolean:True", 'N'},
        {"A <= 0", "Boolean:False", 'N'},
        {"IIF(A < B, 'yes', 'no')", "String:yes", 'C'},
        {"(A + B) * 2", "Integer:6", 'N'},
        {"LEFT(NAME + 'cdef', 3)", "String:abc", 'C'},
        {"1.5", "Double:1.5", 'N'},
        {"'x'", "String:x", 'C'},
        {"D", "Date:" + rtl::Variant::FromDateTime(march5).AsString(), 'N'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        Evaluation e = Evaluate(c.Text, record);
        EXPECT_EQ(Show(e.Result), c.Expected);
        EXPECT_EQ(e.Letter, c.Letter);
    }
}

TEST(DBFExpressionCalculator, FailuresNameTheOperation)
{
    const std::map<std::string, rtl::Variant> record{{"NAME", rtl::Variant("ab")}, {"N", rtl::Variant(3)}};
    struct Case {
        const char* Text;
        const char* Message;
    };
    const Case cases[] = {
        {"NAME * 2", "Invalid arguments for multiplication"},
        {"NAME / 2", "Invalid arguments for division"},
        {"N / 0", "Invalid arguments for division"},
        {"N / 0.0", "Invalid arguments for division"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(dbftest::ErrorOf([&] { Evaluate(c.Text, record); }), c.Message);
    }
    // No overload of the function fits its arguments: a consistency failure naming the module.
    try {
        Evaluate("LEFT(NAME)", record);
        ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Module(), "DBFParser");
    }
}

TEST(DBFExpressionCalculator, TheTreeSurvivesAFailureAndServesTheNextRecord)
{
    auto tree = TDBFExpressionParserExt::ParseExpression("UPPER(NAME) + STR(N / D, 4)");
    TDBFExpressionCalculator calculator;
    TVirtualValue none;
    std::map<std::string, rtl::Variant> record{
        {"NAME", rtl::Variant("ab")}, {"N", rtl::Variant(8)}, {"D", rtl::Variant(0)}};
    TFieldValueEvent event = [&](rtl::Variant& R, const TVirtualValue&, std::int32_t, std::int32_t,
                                 const std::string& Name) { R = record.at(Name); };
    EXPECT_THROW(calculator.Evaluate(nullptr, *tree, none, -1, event), Exception);
    record["D"] = rtl::Variant(2);
    TDBFExpression& root = calculator.Evaluate(nullptr, *tree, none, -1, event);
    EXPECT_EQ(root.Result.AsString(), "AB   4");
}

// The table's field values: the field being written answers the value written, the others the record.
TEST(DBFExpressionCalculator, TheWrittenValueOverridesItsFieldOnly)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"NAME", 'C', 6}, {"QTY", 'N', 3}};
    definition.Records = {"abc    12"};
    dir.Write("T.DBF", TableBytes(definition));
    TDBFDBase table(dir.Path(), "T.DBF", dfAuto);
    table.Open();
    table.OpenFile(true, false);
    table.SetRecNo(0);
    ASSERT_TRUE(table.ReadRecord());
    auto tree = TDBFExpressionParserExt::ParseExpression("UPPER(TRIM(NAME)) + STR(QTY, 3)");
    TFieldValueEvent event = [&](rtl::Variant& R, const TVirtualValue& V, std::int32_t N, std::int32_t No,
                                 const std::string& Name) { table.GetKeyFieldValue(R, V, N, No, Name); };
    TVirtualValue written;
    written.ValueKind = vkVariantText;
    written.Value = rtl::Variant("zz");
    struct Case {
        std::int32_t Number;
        std::string Expected;
    };
    const Case cases[] = {
        {0, "String:ZZ 12"}, // NAME is being written
        {-1, "Null"},        // no field being written: every field is Null
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Number);
        TDBFExpression& root = table.GetCalculator().Evaluate(&table, *tree, written, c.Number, event);
        EXPECT_EQ(Show(root.Result), c.Expected);
    }
    EXPECT_THROW(table.GetCalculator().Evaluate(&table, *tree, written, 1, event), Exception)
        << "a text that is no number, written to QTY";
    written.Value = rtl::Variant(7);
    EXPECT_EQ(table.GetCalculator().Evaluate(&table, *tree, written, 1, event).Result.AsString(), "ABC  7");
}

// A key expression's UPPER and LOWER change the letters the table's code page holds in both forms, and its
// lengths and positions count the page's characters, as a program writing keys in that code page does; with
// no table the case functions change every letter with a case pair.
namespace {
// A table that is given its code page without a file.
struct TCodePageTable : TDBFDBase {
    using TDBFDBase::SetEncoding;
    using TDBFDBase::TDBFDBase;
};
} // namespace

TEST(DBFExpressionCalculator, TextFunctionsFollowTheTablesCodePage)
{
    TCodePageTable cp850(".", "t.dbf", dfFoxPro2), cp1252(".", "t.dbf", dfFoxPro2), utf8(".", "t.dbf", dfFoxPro2);
    cp850.SetEncoding(rtl::TEncoding::ForCodePage(850));
    cp1252.SetEncoding(rtl::TEncoding::ForCodePage(1252));
    struct Case {
        TDBFDBase* Table;
        const char* Text;
        std::string Name, Expected;
    } cases[] = {
        {&cp850, "UPPER(NAME)", "ação µ ÿ", "String:AÇÃO µ ÿ"},
        {&cp850, "LOWER(NAME)", "ÍNDIO Ÿ", "String:índio Ÿ"},
        {&cp850, "PROPER(NAME)", "éDER ñ", "String:Éder Ñ"},
        {&cp850, "ISUPPER(NAME)", "µ", "Boolean:True"}, // no upper-case form in the page
        {&cp1252, "UPPER(NAME)", "ação µ ÿ", "String:AÇÃO µ Ÿ"},
        {&utf8, "UPPER(NAME)", "ação µ ÿ", "String:AÇÃO Μ Ÿ"},
        {nullptr, "UPPER(NAME)", "ação µ ÿ", "String:AÇÃO Μ Ÿ"},
        // Lengths and positions count the characters of a single-byte page, the bytes of UTF-8 texts.
        {&cp850, "SUBSTR(NAME,1,3)+'|'", "ação", "String:açã|"},
        {&cp850, "LEFT(NAME,2)+RIGHT(NAME,3)", "ação", "String:açção"},
        {&cp850, "PADL(NAME,6,'ç')", "ão", "String:çççção"},
        {&cp850, "STR(LEN(NAME),2)+STR(AT('o',NAME,1),2)", "ação", "String: 4 4"},
        {&cp850, "STR(ASC(NAME),3)+CHR(135)", "Ção", "String:128ç"},
        {&utf8, "STR(LEN(NAME),2)", "ação", "String: 6"},
        {nullptr, "SUBSTR(NAME,1,2)", "ab", "String:ab"},
    };
    TVirtualValue none;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " of " + c.Name);
        auto tree = TDBFExpressionParserExt::ParseExpression(c.Text);
        TFieldValueEvent event = [&](rtl::Variant& R, const TVirtualValue&, std::int32_t, std::int32_t,
                                     const std::string&) { R = rtl::Variant(c.Name); };
        TDBFExpressionCalculator calculator;
        EXPECT_EQ(Show(calculator.Evaluate(c.Table, *tree, none, -1, event).Result), c.Expected);
    }
}

} // namespace
