// dBase expressions (index keys such as UPPER(NAME) or DTOS(BIRTH)+STR(ID,5)) parsed into a tree of
// TDBFExpression nodes, a visitor over such trees, and the keyword tables of the expression and
// statement lexers.
//
// Grammar, loosest first; operators of one level group from the left:
//   comparison  :=  sum { ("=" | "<" | ">" | "<>" | "#" | "!=" | ">=" | "<=") sum }
//   sum         :=  product { ("+" | "-") product }
//   product     :=  unary { ("*" | "/") unary }
//   unary       :=  "+" unary (0 + x)  |  "-" unary ((-1) * x)  |  primary
//   primary     :=  number | string | "(" comparison ")" | function "(" [ comparison { "," comparison } ] ")"
//                 | field
// Function names are matched without regard to case; a function name not followed by "(" names a field.
// A field name joins identifiers and "." lexemes that follow each other (A.B). Anything else is refused
// with "Invalid expression": a lexeme that is silently skipped would change a key without notice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Variant.h"
#include "sqlvirtual/VirtualData.h"

class TDBFDBase;
namespace rtl {
class TEncoding;
}
namespace dbf {
class TLetterCase;
}

// Lexeme codes.
enum : std::int32_t {
    lcEnd = 0,
    lcOpen = 8,
    lcClose = 9,
    lcMultiply = 10,
    lcPlus = 11,
    lcComma = 12,
    lcMinus = 13,
    lcDot = 14,
    lcDivide = 15,
    lcLess = 18,
    lcEqual = 19,
    lcGreater = 20,
    lcIdentifier = -103,
    lcNumber = -105,
    lcString = -106,
    lcNot = 130,
    lcUnknown = 1,
    // Comparisons the evaluator knows beyond "<", "=" and ">".
    lcNotEqual = 2000,
    lcGreaterOrEqual = 2001,
    lcLessOrEqual = 2002,
};

// Node kinds.
enum : std::uint8_t { ekList = 1, ekGroup = 2, ekField = 4, ekConstant = 5, ekOperator = 6, ekFunction = 7 };

class TDBFExpression {
public:
    TDBFExpression(TDBFExpression* Parent_, std::uint8_t Kind_) : Parent(Parent_), Kind(Kind_) {}

    TDBFExpression* Parent = nullptr;
    std::uint8_t Kind = 0;
    std::int32_t Code = 0;                                 // operator lexeme code or function code
    char TypeLetter = 0;                                   // set by the evaluator
    rtl::Variant Value = rtl::Variant::Null();             // constant, field name, operator text or function name
    rtl::Variant Result = rtl::Variant::Null();            // set by the evaluator
    std::unique_ptr<TDBFExpression> Left;                  // operators only
    std::unique_ptr<TDBFExpression> Right;                 // operators only
    std::vector<std::string> ReferencedFields;             // upper-cased names of the fields below, in order
    std::vector<std::unique_ptr<TDBFExpression>> Children; // group: its sub-expression; function: arguments
    std::int32_t FieldNumber = -1;                         // field: its number in the table it was resolved for
    bool FieldsResolved = false;                           // root: FieldNumber set on every field node
    std::int32_t FirstFieldNumber = -1;                    // root, resolved: the first of ReferencedFields found
    // Root, resolved: whether the value is made of the fields' values alone (fields, constants and operators,
    // no function: a function may read anything, the record number or today's date among them), and the
    // numbers of those fields. A record whose fields of the list keep their bytes keeps the value.
    bool FieldsOnly = false;
    std::vector<std::int32_t> FieldNumbers;

    // Rebuilds the referenced-field lists of this node and every node below it.
    void CollectReferencedFields();
    // A canonical text of the tree, for tests and messages: F(NAME), C(1), O(+ ...), U(UPPER ...), G(...).
    std::string Dump() const;
};

class TDBFExpressionParserExt {
public:
    // The root of the tree of Text, owned by the caller; raises "Unknown function <name>",
    // "Illegal unary operation %d", "Invalid expression" or a conversion error.
    static std::unique_ptr<TDBFExpression> ParseExpression(std::string_view Text);
};

// Visits a tree; each visit returns the node that takes the visited node's place.
class TDBFExpressionVisitor {
public:
    virtual ~TDBFExpressionVisitor() = default;
    virtual std::unique_ptr<TDBFExpression> VisitList(std::unique_ptr<TDBFExpression> Node);
    virtual std::unique_ptr<TDBFExpression> VisitField(std::unique_ptr<TDBFExpression> Node) { return Node; }
    virtual std::unique_ptr<TDBFExpression> VisitConstant(std::unique_ptr<TDBFExpression> Node) { return Node; }
    virtual std::unique_ptr<TDBFExpression> VisitOperator(std::unique_ptr<TDBFExpression> Node);
    virtual std::unique_ptr<TDBFExpression> VisitFunction(std::unique_ptr<TDBFExpression> Node);
    virtual std::unique_ptr<TDBFExpression> Visit(std::unique_ptr<TDBFExpression> Node);
};

// Rotates "*" and "/" over "+" and "-" operands so that the former bind tighter. Trees from
// ParseExpression already have that shape; the rotation matters only for trees built by other code.
class TDBFExpressionNormalizer : public TDBFExpressionVisitor {
public:
    std::unique_ptr<TDBFExpression> VisitOperator(std::unique_ptr<TDBFExpression> Node) override;
};

struct TDBFKeyword {
    const char* Name;
    std::int32_t Code;
};
// The function names of expressions with their codes (54 names; POS is SQL-only).
const std::vector<TDBFKeyword>& DBFFunctionKeywords();
// The words of the DBF-only statements with their codes.
const std::vector<TDBFKeyword>& DBFStatementKeywords();
// Code of a function name (ASCII case ignored), 0 when it is none.
std::int32_t FindFunctionKeyword(std::string_view Name);

// The lexer of expressions.
class TDBFExprParser {
public:
    explicit TDBFExprParser(std::string_view Text) : FText(Text) {}
    // Reads the next lexeme; returns its code, its text in Lexeme.
    std::int32_t GetNext(std::string& Lexeme);
    // Steps back before the last lexeme read.
    void BackToMark() { FPos = FMark; }

private:
    std::string_view FText;
    std::size_t FPos = 0;
    std::size_t FMark = 0;
};

// Answers the value of a field for an evaluation: (result, the value being written, the number of the field
// being written, the field's number in the table the tree was resolved for (-1: not resolved, or no such
// field), the field's name as the expression spells it).
using TFieldValueEvent = std::function<void(rtl::Variant& Result, const TVirtualValue& Value, std::int32_t Number,
                                            std::int32_t FieldNo, const std::string& FieldName)>;

// Computes the value of a parsed expression for one record. The results live in the tree: every node's
// Result and TypeLetter are overwritten by each evaluation, and the root's are the expression's value.
// Evaluation is not reentrant; one calculator serves one table.
//
// Operators: "+", "-", "*", "/" and "=" work on the common type of their operands (text when either is text,
// else double when either is a floating or decimal number, else a 32-bit integer when both are ordinal, else
// text); a Null operand gives Null. "<" and ">" (and the codes of not-equal, greater-or-equal and
// less-or-equal) compare the same way and give a Boolean.
class TDBFExpressionCalculator : public TDBFExpressionVisitor {
public:
    // Evaluates Expression for the record; returns the root, whose Result and TypeLetter hold the value.
    // Value and Event must outlive the call; the tree stays owned by the caller, also when it fails.
    TDBFExpression& Evaluate(TDBFDBase* Table, TDBFExpression& Expression, const TVirtualValue& Value,
                             std::int32_t Number, const TFieldValueEvent& Event);

    std::unique_ptr<TDBFExpression> VisitList(std::unique_ptr<TDBFExpression> Node) override;
    std::unique_ptr<TDBFExpression> VisitField(std::unique_ptr<TDBFExpression> Node) override;
    std::unique_ptr<TDBFExpression> VisitConstant(std::unique_ptr<TDBFExpression> Node) override;
    std::unique_ptr<TDBFExpression> VisitOperator(std::unique_ptr<TDBFExpression> Node) override;
    std::unique_ptr<TDBFExpression> VisitFunction(std::unique_ptr<TDBFExpression> Node) override;
    std::unique_ptr<TDBFExpression> Visit(std::unique_ptr<TDBFExpression> Node) override;

    // 'C' for text; 'N' for numbers of every kind, Booleans and dates; 0 for anything else (Null, Empty).
    static char TypeLetter(const rtl::Variant& Value);
    // The variant type both operands of an operator convert to: varString, varDouble or varInteger.
    static rtl::TVarType CommonType(const rtl::Variant& Left, const rtl::Variant& Right);

    TDBFDBase* Table = nullptr; // not owned
    const TFieldValueEvent* Event = nullptr;
    const TVirtualValue* Value = nullptr; // the value being written for field Number
    std::int32_t Number = -1;

private:
    // Evaluates a node in place (the tree is never handed over, so a failure cannot free it).
    void Eval(TDBFExpression& Node);
    void EvalOperator(TDBFExpression& Node);
    void EvalFunction(TDBFExpression& Node);
    // The letters whose case UPPER, LOWER and the letter tests change: those of the table's code page.
    const dbf::TLetterCase& Letters();
    std::vector<rtl::Variant> FArgs; // reused between calls
    const dbf::TLetterCase* FLetters = nullptr;
    const rtl::TEncoding* FLettersEncoding = nullptr; // the encoding FLetters was chosen for
};
