/*
 * Tests the expression parser. Each text is parsed and its tree is compared through Dump(), along
 * with the field names it refers to and the fact that the root has no parent. A parse error is
 * compared by its message instead. Other tests check function codes and the keyword table, the
 * normaliser that turns a product over an ungrouped sum into a sum of a product, and that very
 * deep nesting throws instead of overflowing.
 */
#include "dbf/DBFParser.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"

namespace {

struct ParseCase {
    const char* Text;
    const char* Tree; // Dump() of the root, or "!" + the error message
    // The referenced fields, upper-cased and joined with commas. This stays empty when a text
    // names no field.
    const char* Fields = "";
};

TEST(DBFParser, ParsesTextsIntoTrees)
{
    // Unary minus is expected as a product with I(-1) and unary plus as a sum with I(0).
    // 3000000000 becomes a double. In "A, B" only the part before the comma is parsed, while
    // ".AND." and "$" are refused.
    const ParseCase cases[] = {
        {"UPPER(NAME)", "U(UPPER F(NAME))", "NAME"},
        {"upper( name )", "U(UPPER F(name))", "NAME"},
        {"DToS( BORN ) + NAME", "O(+ U(DTOS F(BORN)) F(NAME))", "BORN,NAME"},
        {"NAME", "F(NAME)", "NAME"},
        {"-QTY", "O(* I(-1) F(QTY))", "QTY"},
        {"+QTY", "O(+ I(0) F(QTY))", "QTY"},
        {"A * B + C", "O(+ O(* F(A) F(B)) F(C))", "A,B,C"},
        {"A + B * C", "O(+ F(A) O(* F(B) F(C)))", "A,B,C"},
        {"A - B + C", "O(+ O(- F(A) F(B)) F(C))", "A,B,C"},
        {"8/4/2", "O(/ O(/ I(8) I(4)) I(2))"},
        {"a*b*c+d", "O(+ O(* O(* F(a) F(b)) F(c)) F(d))", "A,B,C,D"},
        {"(A + B) * C", "O(* G(O(+ F(A) F(B))) F(C))", "A,B,C"},
        {"1.5", "D(1.5)"},
        {"15", "I(15)"},
        {"3000000000", "D(3000000000)"},
        {"LEFT(NAME, 3)", "U(LEFT F(NAME) I(3))", "NAME"},
        {"STR(A+B,10)", "U(STR O(+ F(A) F(B)) I(10))", "A,B"},
        {"IIF(A=1,'x',\"y\")", "U(IIF O(= F(A) I(1)) S(x) S(y))", "A"},
        {"IIF(A<>B, [b], 'c')", "U(IIF O(<> F(A) F(B)) S(b) S(c))", "A,B"},
        {"A >= B", "O(>= F(A) F(B))", "A,B"},
        {"RECNO()", "U(RECNO)"},
        {"YEAR + 1", "O(+ F(YEAR) I(1))", "YEAR"},
        {"T.NAME", "F(T.NAME)", "T.NAME"},
        {"GRUPO+STR(QTY,12,4)", "O(+ F(GRUPO) U(STR F(QTY) I(12) I(4)))", "GRUPO,QTY"},
        {"A, B", "F(A)", "A"},
        {"*QTY", "!Illegal unary operation 10"},
        {"POS(A, B)", "!Unknown function POS"},
        {"FOO(1)", "!Unknown function FOO"},
        {",", "!Invalid expression"},
        {"", "!Invalid expression"},
        {"QTY > 0 .AND. OK", "!Invalid expression"},
        {"A->B", "!Illegal unary operation 20"},
        {"UPPER(NAME", "!Invalid expression"},
        {"'open", "!Invalid expression"},
        {"A $ B", "!Invalid expression"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        try {
            auto root = TDBFExpressionParserExt::ParseExpression(c.Text);
            EXPECT_EQ(root->Dump(), c.Tree);
            std::string fields;
            for (const auto& f : root->ReferencedFields) fields += (fields.empty() ? "" : ",") + f;
            EXPECT_EQ(fields, c.Fields);
            EXPECT_EQ(root->Parent, nullptr);
        } catch (const Exception& e) {
            EXPECT_EQ(std::string("!") + e.what(), c.Tree);
        }
    }
}

TEST(DBFParser, FunctionCodesAndNames)
{
    auto root = TDBFExpressionParserExt::ParseExpression("Upper(NAME)");
    EXPECT_EQ(root->Kind, ekFunction);
    // The function code 1013 stands for UPPER here, and the name is matched whatever its case.
    EXPECT_EQ(root->Code, 1013);
    EXPECT_EQ(root->Children.size(), 1u);
    EXPECT_EQ(root->Children[0]->Parent, root.get());
    EXPECT_EQ(DBFFunctionKeywords().size(), 54u);
    EXPECT_EQ(FindFunctionKeyword("not"), 130);
    // An unknown name gives 0, which matches the "Unknown function" error for POS in the cases
    // above.
    EXPECT_EQ(FindFunctionKeyword("POS"), 0);
}

TEST(DBFParser, NormaliserRotatesProductsOverSums)
{
    // A tree in the shape the right-grouping reader of other tools builds: a * (b + c) without a group.
    auto make = [](std::uint8_t kind, const char* value, std::int32_t code = 0) {
        auto n = std::make_unique<TDBFExpression>(nullptr, kind);
        n->Value = rtl::Variant(value);
        n->Code = code;
        return n;
    };
    auto sum = make(ekOperator, "+", lcPlus);
    sum->Left = make(ekField, "B");
    sum->Right = make(ekField, "C");
    auto product = make(ekOperator, "*", lcMultiply);
    product->Left = make(ekField, "A");
    product->Right = std::move(sum);
    TDBFExpressionNormalizer normalizer;
    // A * (B + C), built with no group node, comes back as (A * B) + C. This is the same
    // left-to-right grouping the parser gives "a*b*c+d".
    auto root = normalizer.Visit(std::move(product));
    EXPECT_EQ(root->Dump(), "O(+ O(* F(A) F(B)) F(C))");
}

TEST(DBFParser, DeepNestingIsRefusedNotOverflowed)
{
    // Both texts are 100000 levels deep. Each must end in an Exception, so the nesting is refused
    // before the stack is used up.
    std::string text(100000, '(');
    EXPECT_THROW(TDBFExpressionParserExt::ParseExpression(text), Exception);
    std::string minus(100000, '-');
    EXPECT_THROW(TDBFExpressionParserExt::ParseExpression(minus + "A"), Exception);
}

} // namespace
