/*
 * Turns key and filter expression text into a TDBFExpression tree and evaluates that tree against
 * a record. TDBFExprParser splits the text into coded tokens. The local Parser descends through
 * comparison, sum, product, unary and primary levels, building operator, constant, group, function
 * and field nodes whose Parent pointers it keeps in step with ownership. ParseExpression then
 * stores in every node the upper-cased names of the fields beneath it. Visitors take each node by
 * unique_ptr and may return a different one: the normalizer rotates products over sums, and the
 * calculator fills each node's Result and TypeLetter in place, asking an event for field values
 * and TDBFFunctions for calls. Parse nesting through groups, function arguments and signs is
 * bounded by MaxDepth.
 */
#include "dbf/DBFParser.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "dbf/DBFCollation.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFFunction.h"
#include "platform/rtl/Exception.h"

namespace {

// Nesting deeper than this is refused: key expressions come from files, and recursion must stay bounded.
constexpr int MaxDepth = 200;

// ASCII-only case change: bytes outside a to z, including code-page letters above 0x7F, stay as
// they are.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

std::string UpperCaseAscii(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = UpperAscii(c);
    return out;
}

// Any byte from 0x80 up counts as a letter, so names written in a code page or in UTF-8 lex as one
// identifier.
bool IsIdentStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void InvalidExpression() { throw Exception("Invalid expression"); }

// Recursive descent with one token of look-ahead: FCode and FText always hold the token not yet
// consumed, and each level parses its operands with the next tighter level.
class Parser {
public:
    // Reading the first token here lets every parse method start with the current token already in
    // FCode.
    explicit Parser(std::string_view text) : FLexer(text) { Advance(); }

    std::unique_ptr<TDBFExpression> ParseRoot()
    {
        if (FCode == lcEnd) InvalidExpression();
        auto root = ParseComparison(nullptr, 0);
        // A "," at the top ends the expression, as the list reader always did.
        if (FCode != lcEnd && FCode != lcComma) InvalidExpression();
        return root;
    }

private:
    void Advance() { FCode = FLexer.GetNext(FText); }

    static bool IsComparison(std::int32_t code)
    {
        return code == lcLess || code == lcEqual || code == lcGreater || code == lcNotEqual ||
               code == lcGreaterOrEqual || code == lcLessOrEqual;
    }

    // Moves both operands under a new operator node and points their Parent at it; the node's own
    // Parent is the one the operands were created with. The operator's text (e.g. "<=") is kept in
    // Value, which Dump shows.
    std::unique_ptr<TDBFExpression> MakeOperator(TDBFExpression* parent, std::int32_t code, const std::string& text,
                                                 std::unique_ptr<TDBFExpression> left,
                                                 std::unique_ptr<TDBFExpression> right)
    {
        auto node = std::make_unique<TDBFExpression>(parent, ekOperator);
        node->Code = code;
        node->Value = rtl::Variant(text);
        left->Parent = node.get();
        right->Parent = node.get();
        node->Left = std::move(left);
        node->Right = std::move(right);
        return node;
    }

    // One binary precedence level: operands come from next, and a run of accepted operators folds
    // to the left, so "A-B-C" becomes ((A-B)-C) and "A<B=C" becomes ((A<B)=C). The depth passes on
    // unchanged: a long chain loops here rather than recursing, so only groups, function arguments
    // and signs count towards MaxDepth.
    template <typename Next>
    std::unique_ptr<TDBFExpression> ParseLevel(TDBFExpression* parent, int depth, bool (*accepts)(std::int32_t),
                                               Next next)
    {
        auto left = next(parent, depth);
        while (accepts(FCode)) {
            std::int32_t code = FCode;
            std::string text = FText;
            Advance();
            auto right = next(parent, depth);
            left = MakeOperator(parent, code, text, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<TDBFExpression> ParseComparison(TDBFExpression* parent, int depth)
    {
        // Only this level and ParseUnary check the depth; groups and function arguments reach this
        // level with depth + 1.
        if (depth > MaxDepth) InvalidExpression();
        return ParseLevel(parent, depth, &IsComparison, [this](TDBFExpression* p, int d) { return ParseSum(p, d); });
    }

    std::unique_ptr<TDBFExpression> ParseSum(TDBFExpression* parent, int depth)
    {
        return ParseLevel(
            parent, depth, [](std::int32_t c) { return c == lcPlus || c == lcMinus; },
            [this](TDBFExpression* p, int d) { return ParseProduct(p, d); });
    }

    std::unique_ptr<TDBFExpression> ParseProduct(TDBFExpression* parent, int depth)
    {
        return ParseLevel(
            parent, depth, [](std::int32_t c) { return c == lcMultiply || c == lcDivide; },
            [this](TDBFExpression* p, int d) { return ParseUnary(p, d); });
    }

    std::unique_ptr<TDBFExpression> Constant(TDBFExpression* parent, rtl::Variant value)
    {
        auto node = std::make_unique<TDBFExpression>(parent, ekConstant);
        node->Value = std::move(value);
        return node;
    }

    // Signs become binary nodes, so evaluation needs no unary operator: "-A" is (-1 * A) and "+A"
    // is (0 + A). A sign takes only the next unary operand, so "-A*B" gives ((-1*A)*B); each
    // further sign adds one to the depth.
    std::unique_ptr<TDBFExpression> ParseUnary(TDBFExpression* parent, int depth)
    {
        if (depth > MaxDepth) InvalidExpression();
        if (FCode == lcPlus || FCode == lcMinus) {
            bool minus = FCode == lcMinus;
            Advance();
            auto operand = ParseUnary(parent, depth + 1);
            if (minus)
                return MakeOperator(parent, lcMultiply, "*", Constant(parent, rtl::Variant(std::int32_t(-1))),
                                    std::move(operand));
            return MakeOperator(parent, lcPlus, "+", Constant(parent, rtl::Variant(std::int32_t(0))),
                                std::move(operand));
        }
        // An operator that cannot start an operand is reported with its numeric token code in the
        // message.
        if (FCode == lcMultiply || FCode == lcDivide || IsComparison(FCode))
            throw Exception(fmt::format("Illegal unary operation {}", FCode));
        return ParsePrimary(parent, depth);
    }

    // Every branch advances past what it consumed; a token that cannot start an operand, such as
    // ")" or ",", ends in "Invalid expression".
    std::unique_ptr<TDBFExpression> ParsePrimary(TDBFExpression* parent, int depth)
    {
        switch (FCode) {
        case lcNumber: {
            auto node = Constant(parent, NumberValue(FText));
            Advance();
            return node;
        }
        case lcString: {
            auto node = Constant(parent, rtl::Variant(FText));
            Advance();
            return node;
        }
        // A bracketed expression stays an ekGroup node holding its one child, so IsAdditive sees
        // the group rather than a sum and the normalizer leaves "(A+B)*C" as it is.
        case lcOpen: {
            auto group = std::make_unique<TDBFExpression>(parent, ekGroup);
            Advance();
            auto inner = ParseComparison(group.get(), depth + 1);
            if (FCode != lcClose) InvalidExpression();
            Advance();
            group->Children.push_back(std::move(inner));
            return group;
        }
        case lcIdentifier: return ParseField(parent);
        default:
            // Function keywords (codes 1000 to 1055, and NOT) may start a call or, without a
            // following "(", a field name.
            if (FCode == lcNot || (FCode >= 1000 && FCode <= 1055)) return ParseFunction(parent, depth);
            InvalidExpression();
        }
    }

    // "F()" yields a function node with no children; each argument is a full comparison at depth +
    // 1, and anything but "," or ")" after an argument fails.
    std::unique_ptr<TDBFExpression> ParseFunction(TDBFExpression* parent, int depth)
    {
        std::int32_t code = FCode;
        std::string name = FText;
        Advance();
        // A keyword without "(" is a field that shares a function's name, e.g. a field called DAY.
        if (FCode != lcOpen) return ParseFieldFrom(parent, name);
        auto node = std::make_unique<TDBFExpression>(parent, ekFunction);
        node->Code = code;
        node->Value = rtl::Variant(UpperCaseAscii(name));
        Advance();
        if (FCode != lcClose) {
            while (true) {
                node->Children.push_back(ParseComparison(node.get(), depth + 1));
                if (FCode == lcComma) {
                    Advance();
                    continue;
                }
                if (FCode != lcClose) InvalidExpression();
                break;
            }
        }
        Advance();
        return node;
    }

    std::unique_ptr<TDBFExpression> ParseField(TDBFExpression* parent)
    {
        std::string name = FText;
        Advance();
        return ParseFieldFrom(parent, name);
    }

    // Consecutive identifier, dot and keyword tokens are joined without the whitespace the lexer
    // skipped, so "T . NAME" gives the same name as "T.NAME". The name keeps its written case;
    // CollectInto upper-cases it for ReferencedFields.
    std::unique_ptr<TDBFExpression> ParseFieldFrom(TDBFExpression* parent, std::string name)
    {
        const std::string first = name;
        // Identifiers and dots that follow each other make one name; so do function names used as fields.
        while (FCode == lcIdentifier || FCode == lcDot || FCode == lcNot || (FCode >= 1000 && FCode <= 1055)) {
            name += FText;
            Advance();
        }
        // A name followed by "(" is a call of a function not in the keyword table; the message
        // names only its first token.
        if (FCode == lcOpen) throw Exception("Unknown function " + first);
        auto node = std::make_unique<TDBFExpression>(parent, ekField);
        node->Value = rtl::Variant(name);
        return node;
    }

    // Whole numbers that fit 32 bits become integer constants; anything else, such as "1.5" or
    // "3000000000", is read as a double, and a text that does not read as a finite double raises
    // EConvertError quoting it.
    static rtl::Variant NumberValue(const std::string& text)
    {
        std::int32_t i;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        if (ec == std::errc() && end == text.data() + text.size()) return rtl::Variant(i);
        std::string t = text;
        for (auto& c : t)
            if (c == ',') c = '.';
        double d;
        auto [end2, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (ec2 != std::errc() || end2 != t.data() + t.size() || !std::isfinite(d))
            throw EConvertError(fmt::format("'{}' is not a valid floating point value", text));
        return rtl::Variant(d);
    }

    TDBFExprParser FLexer;
    std::int32_t FCode = lcEnd;
    std::string FText;
};

// Gives every node in the subtree its own ReferencedFields: its own name if it is a field, then
// those of Left, Right and Children in that order, duplicates kept ("A+A" lists A twice). Each
// node's list is then appended to its parent's through out.
void CollectInto(TDBFExpression& node, std::vector<std::string>& out)
{
    node.ReferencedFields.clear();
    // Cleared first so that collecting again does not double the lists.
    if (node.Kind == ekField) node.ReferencedFields.push_back(UpperCaseAscii(node.Value.AsString()));
    auto take = [&](TDBFExpression* child) {
        if (!child) return;
        CollectInto(*child, node.ReferencedFields);
    };
    take(node.Left.get());
    take(node.Right.get());
    for (auto& child : node.Children) take(child.get());
    out.insert(out.end(), node.ReferencedFields.begin(), node.ReferencedFields.end());
}

bool IsAdditive(const TDBFExpression* node)
{
    return node && node->Kind == ekOperator && (node->Code == lcPlus || node->Code == lcMinus);
}

} // namespace

// Returns the next token's code and writes its text to Lexeme; FMark is left at the token's first
// byte. Every byte up to ' ' separates tokens, and unknown characters yield lcUnknown, which no
// parse level accepts.
std::int32_t TDBFExprParser::GetNext(std::string& Lexeme)
{
    while (FPos < FText.size() && static_cast<unsigned char>(FText[FPos]) <= ' ') ++FPos;
    FMark = FPos;
    Lexeme.clear();
    if (FPos >= FText.size()) return lcEnd;
    const char c = FText[FPos];
    const unsigned char u = static_cast<unsigned char>(c);
    // A number starts with a digit or with "." directly followed by a digit; a point joins it only
    // when a digit follows, so "12." lexes as 12 and a dot. Signs are never part of the number:
    // "-" is its own token for ParseUnary.
    if (IsDigit(c) || (c == '.' && FPos + 1 < FText.size() && IsDigit(FText[FPos + 1]))) {
        std::size_t start = FPos;
        while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
        if (FPos + 1 < FText.size() && FText[FPos] == '.' && IsDigit(FText[FPos + 1])) {
            ++FPos;
            while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
        } else if (FPos < FText.size() && FText[FPos] == '.' && start == FPos) {
            ++FPos;
            while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
        }
        Lexeme.assign(FText.substr(start, FPos - start));
        return lcNumber;
    }
    // An identifier matching a function name in any ASCII case comes back as that function's code,
    // with Lexeme keeping the written case.
    if (IsIdentStart(u)) {
        std::size_t start = FPos;
        while (FPos < FText.size() && IsIdentChar(static_cast<unsigned char>(FText[FPos]))) ++FPos;
        Lexeme.assign(FText.substr(start, FPos - start));
        std::int32_t code = FindFunctionKeyword(Lexeme);
        return code ? code : lcIdentifier;
    }
    // Text in '...', "..." or [...] runs to the first matching closer with no escapes, so a quote
    // can appear only inside another kind of delimiter; the delimiters are left out of Lexeme, and
    // an unterminated text fails.
    if (c == '\'' || c == '"' || c == '[') {
        const char close = c == '[' ? ']' : c;
        auto end = FText.find(close, FPos + 1);
        if (end == std::string_view::npos) InvalidExpression();
        Lexeme.assign(FText.substr(FPos + 1, end - FPos - 1));
        FPos = end + 1;
        return lcString;
    }
    // FPos moves past the single character now; the two-character cases step back to its start
    // first, so next() then looks at the byte after "<" or ">".
    auto next = [&](char expected) { return FPos + 1 < FText.size() && FText[FPos + 1] == expected; };
    ++FPos;
    Lexeme.assign(1, c);
    switch (c) {
    case '(': return lcOpen;
    case ')': return lcClose;
    case '*': return lcMultiply;
    case '+': return lcPlus;
    case ',': return lcComma;
    case '-': return lcMinus;
    case '.': return lcDot;
    case '/': return lcDivide;
    case '=': return lcEqual;
    case '#': return lcNotEqual;
    case '<':
        // Both "<>" and "#" give lcNotEqual.
        --FPos;
        if (next('>') || next('=')) {
            Lexeme = FText.substr(FPos, 2);
            FPos += 2;
            return Lexeme[1] == '>' ? lcNotEqual : lcLessOrEqual;
        }
        ++FPos;
        return lcLess;
    case '>':
        --FPos;
        if (next('=')) {
            Lexeme = ">=";
            FPos += 2;
            return lcGreaterOrEqual;
        }
        ++FPos;
        return lcGreater;
    // FPos is already past the "!" here, so the byte after it is read directly; a lone "!" is
    // unknown.
    case '!':
        if (FPos < FText.size() && FText[FPos] == '=') {
            ++FPos;
            Lexeme = "!=";
            return lcNotEqual;
        }
        return lcUnknown;
    default: return lcUnknown;
    }
}

// Built once on first use; these codes are what GetNext returns for the names, and ParsePrimary
// treats 1000 to 1055 as function tokens.
const std::vector<TDBFKeyword>& DBFFunctionKeywords()
{
    static const std::vector<TDBFKeyword> keywords = {
        {"ABS", 1000},     {"ALLTRIM", 1001}, {"CHR", 1002},       {"INT", 1003},     {"FLOOR", 1004},
        {"LEFT", 1005},    {"LOWER", 1006},   {"LTRIM", 1007},     {"RIGHT", 1008},   {"ROUND", 1009},
        {"STR", 1010},     {"SUBSTR", 1011},  {"TRIM", 1012},      {"UPPER", 1013},   {"VAL", 1014},
        {"AT", 1015},      {"LEN", 1016},     {"IIF", 1017},       {"MIN", 1018},     {"MAX", 1019},
        {"MOD", 1020},     {"RECNO", 1021},   {"REPLICATE", 1022}, {"SPACE", 1023},   {"CEIL", 1024},
        {"SQRT", 1025},    {"LOG", 1026},     {"LOG10", 1027},     {"ASC", 1028},     {"PROPER", 1029},
        {"ISUPPER", 1030}, {"ISLOWER", 1031}, {"ISDIGIT", 1032},   {"ISALPHA", 1033}, {"PADL", 1034},
        {"PADR", 1035},    {"PADC", 1036},    {"DTOC", 1037},      {"CTOD", 1038},    {"DTOS", 1039},
        {"TTOC", 1040},    {"TTOD", 1041},    {"EMPTY", 1042},     {"STRTRAN", 1043}, {"CHRTRAN", 1044},
        {"DELETED", 1045}, {"STRIPF", 1046},  {"TRANSFORM", 1047}, {"FSIZE", 1048},   {"YEAR", 1049},
        {"MONTH", 1050},   {"DAY", 1051},     {"NOT", 130},        {"BITTEST", 1055},
    };
    return keywords;
}

// These codes overlap the function table's (CREATE and ABS are both 1000); FindFunctionKeyword
// reads only the function table.
const std::vector<TDBFKeyword>& DBFStatementKeywords()
{
    static const std::vector<TDBFKeyword> keywords = {
        {"CREATE", 1000},    {"DROP", 1001},  {"TABLE", 1002},   {"PACK", 1003},    {"MEMO", 1004},
        {"DBF", 1005},       {"ZAP", 1006},   {"REINDEX", 1007}, {"ALTER", 1008},   {"ADD", 1009},
        {"COLUMN", 1010},    {"NULL", 1012},  {"PRIMARY", 1013}, {"UNIQUE", 1014},  {"DEFAULT", 1016},
        {"NEXTVALUE", 1018}, {"STEP", 1019},  {"INDEX", 1020},   {"ON", 1021},      {"FOREIGN", 1022},
        {"DELETE", 1023},    {"CHECK", 1024}, {"IN", 1025},      {"COLLATE", 1026}, {"CASE", 1027},
        {"EXCEPT", 1028},    {"IF", 1053},    {"EXISTS", 1054},
    };
    return keywords;
}

// Linear, ASCII case-insensitive search; 0 means no function, which GetNext takes as a plain
// identifier.
std::int32_t FindFunctionKeyword(std::string_view Name)
{
    // No function name is longer than nine letters (REPLICATE, TRANSFORM), so longer names are
    // rejected without a scan.
    if (Name.size() > 9) return 0;
    for (const auto& k : DBFFunctionKeywords()) {
        std::string_view n = k.Name;
        if (n.size() != Name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i) same = n[i] == UpperAscii(Name[i]);
        if (same) return k.Code;
    }
    return 0;
}

// Text after a top-level comma is not parsed; the caller owns the returned tree, whose
// ReferencedFields are filled before return.
std::unique_ptr<TDBFExpression> TDBFExpressionParserExt::ParseExpression(std::string_view Text)
{
    Parser parser(Text);
    auto root = parser.ParseRoot();
    root->Parent = nullptr;
    root->CollectReferencedFields();
    return root;
}

void TDBFExpression::CollectReferencedFields()
{
    std::vector<std::string> ignored;
    CollectInto(*this, ignored);
}

std::string TDBFExpression::Dump() const
{
    switch (Kind) {
    case ekField: return "F(" + Value.AsString() + ")";
    case ekConstant:
        return Value.IsText() ? "S(" + Value.AsString() + ")"
                              : (Value.VarType() == rtl::varDouble ? "D(" : "I(") + Value.AsString() + ")";
    case ekOperator:
        return "O(" + Value.AsString() + " " + (Left ? Left->Dump() : "-") + " " + (Right ? Right->Dump() : "-") + ")";
    case ekFunction:
    case ekGroup:
    case ekList: {
        // Function names get a space before each argument, group children only between them:
        // "U(ABS F(X))" but "G(F(X))".
        std::string out = Kind == ekFunction ? "U(" + Value.AsString() : "G(";
        for (std::size_t i = 0; i < Children.size(); ++i)
            out += (i || Kind == ekFunction ? " " : "") + Children[i]->Dump();
        return out + ")";
    }
    default: return "?";
    }
}

// Returns whatever node the handler gives back, which may differ from the one passed in; a null
// node or unknown kind fails.
std::unique_ptr<TDBFExpression> TDBFExpressionVisitor::Visit(std::unique_ptr<TDBFExpression> Node)
{
    if (!Node) InvalidExpression();
    switch (Node->Kind) {
    case ekList:
    case ekGroup: return VisitList(std::move(Node));
    case ekField: return VisitField(std::move(Node));
    case ekConstant: return VisitConstant(std::move(Node));
    case ekOperator: return VisitOperator(std::move(Node));
    case ekFunction: return VisitFunction(std::move(Node));
    default: InvalidExpression();
    }
}

// Each child is replaced by the node its visit returns, and that node is re-parented here, since a
// handler may return a node moved from elsewhere in the tree.
std::unique_ptr<TDBFExpression> TDBFExpressionVisitor::VisitList(std::unique_ptr<TDBFExpression> Node)
{
    for (auto& child : Node->Children) {
        child = Visit(std::move(child));
        child->Parent = Node.get();
    }
    return Node;
}

// Both sides are visited, left first, and re-parented like list children; an operator lacking
// either operand fails.
std::unique_ptr<TDBFExpression> TDBFExpressionVisitor::VisitOperator(std::unique_ptr<TDBFExpression> Node)
{
    if (!Node->Left || !Node->Right) InvalidExpression();
    Node->Left = Visit(std::move(Node->Left));
    Node->Left->Parent = Node.get();
    Node->Right = Visit(std::move(Node->Right));
    Node->Right->Parent = Node.get();
    return Node;
}

std::unique_ptr<TDBFExpression> TDBFExpressionVisitor::VisitFunction(std::unique_ptr<TDBFExpression> Node)
{
    return VisitList(std::move(Node));
}

// Children are normalized first; then a product or quotient whose direct operand is a sum or
// difference is rotated once, the additive node becoming the returned root and taking over the old
// parent. The unary plus gives rise to this: "+A*B" parses as ((0+A)*B) and becomes (0+(A*B)). The
// node moved down is not visited again.
std::unique_ptr<TDBFExpression> TDBFExpressionNormalizer::VisitOperator(std::unique_ptr<TDBFExpression> Node)
{
    Node = TDBFExpressionVisitor::VisitOperator(std::move(Node));
    if (Node->Code != lcMultiply && Node->Code != lcDivide) return Node;
    TDBFExpression* parent = Node->Parent;
    if (IsAdditive(Node->Left.get())) {
        // (a ± b) op c  becomes  a ± (b op c)
        auto l = std::move(Node->Left);
        Node->Left = std::move(l->Right);
        Node->Left->Parent = Node.get();
        l->Parent = parent;
        Node->Parent = l.get();
        l->Right = std::move(Node);
        return l;
    }
    if (IsAdditive(Node->Right.get())) {
        // a op (b ± c)  becomes  (a op b) ± c
        auto r = std::move(Node->Right);
        Node->Right = std::move(r->Left);
        Node->Right->Parent = Node.get();
        r->Parent = parent;
        Node->Parent = r.get();
        r->Left = std::move(Node);
        return r;
    }
    return Node;
}

// ---------------------------------------------------------------------------------------------------------
// TDBFExpressionCalculator

namespace {

bool IsFloatType(rtl::TVarType t)
{
    return t == rtl::varSingle || t == rtl::varDouble || t == rtl::varCurrency || t == rtl::varDecimal ||
           t == rtl::varFMTBcd;
}

// An integer result: 32-bit while it fits, else 64-bit.
rtl::Variant IntegerResult(std::int64_t v)
{
    // For example 2147483647 + 1 gives a 64-bit 2147483648.
    if (v >= INT32_MIN && v <= INT32_MAX) return rtl::Variant(std::int32_t(v));
    return rtl::Variant(v);
}

// Any code other than the four arithmetic ones reports a comparison.
[[noreturn]] void InvalidArguments(std::int32_t Code)
{
    switch (Code) {
    case lcMultiply: throw Exception("Invalid arguments for multiplication");
    case lcPlus: throw Exception("Invalid arguments for addition");
    case lcMinus: throw Exception("Invalid arguments for substraction");
    case lcDivide: throw Exception("Invalid arguments for division");
    default: throw Exception("Invalid arguments for comparison");
    }
}

// Ordering of two values converted to one type: negative, 0 or positive.
int CompareConverted(const rtl::Variant& L, const rtl::Variant& R, rtl::TVarType T)
{
    // Text is ordered by byte value through std::string::compare, not by a collation; every result
    // is reduced to -1, 0 or 1.
    if (T == rtl::varString) {
        int c = L.TextPtr()->compare(*R.TextPtr());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (T == rtl::varDouble) {
        double l = L.AsFloat(), r = R.AsFloat();
        return l < r ? -1 : l > r ? 1 : 0;
    }
    std::int64_t l = L.AsInt64(), r = R.AsInt64();
    return l < r ? -1 : l > r ? 1 : 0;
}

} // namespace

// 'C' for text, 'N' for numbers, dates and decimals, 0 for anything else, such as a null result.
char TDBFExpressionCalculator::TypeLetter(const rtl::Variant& Value)
{
    if (Value.IsText()) return 'C';
    if (Value.IsNumeric() || Value.VarType() == rtl::varDate || Value.VarType() == rtl::varDecimal) return 'N';
    return 0;
}

// Any text side makes the operation textual, any floating side makes it double, two ordinals make
// it integer; any other mix falls back to text.
rtl::TVarType TDBFExpressionCalculator::CommonType(const rtl::Variant& Left, const rtl::Variant& Right)
{
    if (Left.IsText() || Right.IsText()) return rtl::varString;
    if (IsFloatType(Left.VarType()) || IsFloatType(Right.VarType())) return rtl::varDouble;
    if (Left.IsOrdinal() && Right.IsOrdinal()) return rtl::varInteger;
    return rtl::varString;
}

// Evaluates the whole tree in place and returns it. The table, value, record number and event are
// kept as pointers for the walk below; an empty event leaves field nodes unevaluated.
TDBFExpression& TDBFExpressionCalculator::Evaluate(TDBFDBase* Table_, TDBFExpression& Expression,
                                                   const TVirtualValue& Value_, std::int32_t Number_,
                                                   const TFieldValueEvent& Event_)
{
    Table = Table_;
    Value = &Value_;
    Number = Number_;
    Event = Event_ ? &Event_ : nullptr;
    Eval(Expression);
    return Expression;
}

// Each node's Result is set after its children's, so a parent reads the results its operands were
// just given.
void TDBFExpressionCalculator::Eval(TDBFExpression& Node)
{
    switch (Node.Kind) {
    case ekList:
    case ekGroup:
        for (auto& child : Node.Children) Eval(*child);
        // A group takes its one child's result; for a list only the first child's result stands,
        // and with no children Result stays as it was.
        if (!Node.Children.empty()) Node.Result = Node.Children.front()->Result;
        break;
    case ekField:
        // Without an event or a value the field's Result is left from the previous evaluation.
        if (Event && Value) {
            rtl::Variant result = rtl::Variant::Null();
            if (const std::string* name = Node.Value.TextPtr())
                (*Event)(result, *Value, Number, Node.FieldNumber, *name);
            else
                (*Event)(result, *Value, Number, Node.FieldNumber, Node.Value.AsString());
            Node.Result = std::move(result);
        }
        break;
    case ekConstant: Node.Result = Node.Value; break;
    case ekOperator: EvalOperator(Node); break;
    case ekFunction: EvalFunction(Node); break;
    default: InvalidExpression();
    }
    Node.TypeLetter = TypeLetter(Node.Result);
}

void TDBFExpressionCalculator::EvalOperator(TDBFExpression& Node)
{
    if (!Node.Left || !Node.Right) InvalidExpression();
    Eval(*Node.Left);
    Eval(*Node.Right);
    Node.Result = rtl::Variant::Null();
    const rtl::Variant& left = Node.Left->Result;
    const rtl::Variant& right = Node.Right->Result;
    // A null or empty operand makes every operator, comparisons included, yield null.
    if (left.IsEmptyOrNull() || right.IsEmptyOrNull()) return;

    const rtl::TVarType type = CommonType(left, right);
    rtl::Variant l, r;
    // An operand that does not convert to the common type raises the operator's "Invalid
    // arguments" error.
    if (!TryConvertValue(left, type, l) || !TryConvertValue(right, type, r)) InvalidArguments(Node.Code);

    switch (Node.Code) {
    case lcPlus:
        if (type == rtl::varString)
            Node.Result = rtl::Variant(*l.TextPtr() + *r.TextPtr());
        else if (type == rtl::varDouble)
            Node.Result = rtl::Variant(l.AsFloat() + r.AsFloat());
        else
            Node.Result = IntegerResult(l.AsInt64() + r.AsInt64());
        return;
    case lcMinus:
        if (type == rtl::varString) {
            // Text minus text joins them with the left text's trailing blanks moved to the end, so that
            // LAST - FIRST keys sort by the trimmed last name and keep the key length.
            const std::string& a = *l.TextPtr();
            // Example: "SMITH   " (8 bytes) minus "JO" keeps "SMITH", appends "JO" and then the 3
            // blanks, giving "SMITHJO   ", 10 bytes like plain concatenation. An all-blank left
            // text puts the right text first.
            std::size_t end = a.find_last_not_of(' ');
            std::size_t kept = end == std::string::npos ? 0 : end + 1;
            Node.Result = rtl::Variant(a.substr(0, kept) + *r.TextPtr() + std::string(a.size() - kept, ' '));
        } else if (type == rtl::varDouble)
            Node.Result = rtl::Variant(l.AsFloat() - r.AsFloat());
        else
            Node.Result = IntegerResult(l.AsInt64() - r.AsInt64());
        return;
    // Integer products go through int64 and come back 32-bit when they fit.
    case lcMultiply:
        if (type == rtl::varString) InvalidArguments(Node.Code);
        if (type == rtl::varDouble)
            Node.Result = rtl::Variant(l.AsFloat() * r.AsFloat());
        else
            Node.Result = IntegerResult(l.AsInt64() * r.AsInt64());
        return;
    // Division is always done in double, so 7 / 2 gives 3.5 even for two integers; a zero divisor
    // raises the division error instead of giving an infinity.
    case lcDivide: {
        if (type == rtl::varString) InvalidArguments(Node.Code);
        double divisor = r.AsFloat();
        if (divisor == 0) InvalidArguments(Node.Code);
        Node.Result = rtl::Variant(l.AsFloat() / divisor);
        return;
    }
    // Comparisons give a boolean Variant and follow the common type: 10 < 9 is false as integers,
    // but "10" < "9" is true as text.
    case lcEqual: Node.Result = rtl::Variant(CompareConverted(l, r, type) == 0); return;
    case lcLess: Node.Result = rtl::Variant(CompareConverted(l, r, type) < 0); return;
    case lcGreater: Node.Result = rtl::Variant(CompareConverted(l, r, type) > 0); return;
    case lcNotEqual: Node.Result = rtl::Variant(CompareConverted(l, r, type) != 0); return;
    case lcGreaterOrEqual: Node.Result = rtl::Variant(CompareConverted(l, r, type) >= 0); return;
    case lcLessOrEqual: Node.Result = rtl::Variant(CompareConverted(l, r, type) <= 0); return;
    // Any other code leaves the null set above.
    default: return;
    }
}

// The letter-case table is cached and looked up again only when the table's encoding differs from
// the one it was made for; without a table the null encoding is used.
const dbf::TLetterCase& TDBFExpressionCalculator::Letters()
{
    // Keys are built in the table's code page: a letter changes case only where the page has both forms.
    const rtl::TEncoding* encoding = Table ? Table->GetEncoding() : nullptr;
    if (!FLetters || encoding != FLettersEncoding) {
        FLetters = &dbf::TLetterCase::ForEncoding(encoding);
        FLettersEncoding = encoding;
    }
    return *FLetters;
}

// Arguments are evaluated before the overload is chosen, since FindDBFFunction matches on their
// values; FArgs is a member reused between calls, so clear keeps its capacity.
void TDBFExpressionCalculator::EvalFunction(TDBFExpression& Node)
{
    for (auto& argument : Node.Children) Eval(*argument);
    Node.Result = rtl::Variant::Null();
    FArgs.clear();
    for (auto& argument : Node.Children) FArgs.push_back(argument->Result);
    const TDBFFunctions& functions = TDBFFunctions::Instance();
    // The lookup uses the upper-cased name ParseFunction stored, not Node.Code.
    std::string name = Node.Value.AsString();
    const TDBFFunctionInfo* function = FindDBFFunction(functions, name, FArgs);
    RTL_ASSERT_MSG("DBFParser", function, "no overload of " + name + " fits its arguments");
    rtl::Variant result;
    CallDBFFunction(functions, *function, FArgs, result, &Letters());
    Node.Result = std::move(result);
}

// Evaluates the subtree in place instead of rebuilding it; the node returned is always the one
// passed in.
std::unique_ptr<TDBFExpression> TDBFExpressionCalculator::Visit(std::unique_ptr<TDBFExpression> Node)
{
    if (!Node) InvalidExpression();
    Eval(*Node);
    return Node;
}

// Every visit hook routes to Visit, so any dispatch through the visitor interface evaluates rather
// than transforms.
std::unique_ptr<TDBFExpression> TDBFExpressionCalculator::VisitList(std::unique_ptr<TDBFExpression> Node)
{
    return Visit(std::move(Node));
}
std::unique_ptr<TDBFExpression> TDBFExpressionCalculator::VisitField(std::unique_ptr<TDBFExpression> Node)
{
    return Visit(std::move(Node));
}
std::unique_ptr<TDBFExpression> TDBFExpressionCalculator::VisitConstant(std::unique_ptr<TDBFExpression> Node)
{
    return Visit(std::move(Node));
}
std::unique_ptr<TDBFExpression> TDBFExpressionCalculator::VisitOperator(std::unique_ptr<TDBFExpression> Node)
{
    return Visit(std::move(Node));
}
std::unique_ptr<TDBFExpression> TDBFExpressionCalculator::VisitFunction(std::unique_ptr<TDBFExpression> Node)
{
    return Visit(std::move(Node));
}
