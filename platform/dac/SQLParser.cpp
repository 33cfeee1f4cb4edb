/*
 * Implements the lexer. GetNext calls Scan, which classifies each lexeme by its first character
 * and advances FPos; blanks and comments are dropped while OmitBlank and OmitComment are set.
 * Before each Scan the previous start and end are saved, and Back uses them to make the next
 * GetNext return the last lexeme again. Words are looked up in the virtual Keywords table, so a
 * dialect's table decides which words become keyword codes. The SQL keyword table is built once,
 * on first use.
 */
#include "platform/dac/SQLParser.h"

#include <algorithm>
#include <cctype>

namespace dac {
namespace {

std::string UpperAscii(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

// Every byte up to space except NUL counts as blank, so tab, CR and LF are blanks, while NUL
// becomes a one-character symbol.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' ' && c != '\0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// Bytes 0x80 and above count as identifier characters, so multi-byte UTF-8 letters stay inside one
// word.
bool IsIdentChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Names are stored in upper case, and adding a name twice keeps the later code.
void TKeywordTable::Add(std::string_view name, int code) { FNames[UpperAscii(name)] = code; }

int TKeywordTable::Find(std::string_view word) const
{
    // Words longer than 32 bytes are never keywords. This lets the upper-cased copy fit a fixed
    // stack buffer, and the map's transparent comparator finds it without building a string.
    if (word.empty() || word.size() > 32) return 0;
    char buf[32];
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    auto it = FNames.find(std::string_view(buf, word.size()));
    return it == FNames.end() ? 0 : it->second;
}

} // namespace dac

using namespace dac;

TParser::TParser(std::string_view text) : FText(text) {}

const TKeywordTable& TParser::Keywords() const
{
    // The base lexer's table is empty, so every word scans as lcIdent.
    static const TKeywordTable none;
    return none;
}

bool TParser::IsClauseLexem(int) const { return false; }

void TParser::Back()
{
    // Rewinding FPos to the start of the last lexeme makes the next Scan read it again; only that
    // one lexeme is undone.
    FPos = FStart;
    FStart = FPrevStart;
    (void)FPrevPos;
}

int TParser::GetNext(std::string& lexem)
{
    for (;;) {
        FPrevStart = FStart;
        FPrevPos = FPos;
        int code = Scan(lexem);
        if ((code == lcBlank && OmitBlank) || (code == lcComment && OmitComment)) continue;
        return code;
    }
}

int TParser::ToLexem(int code) { return ToLexem({code}); }

int TParser::ToLexem(std::initializer_list<int> codes)
{
    std::string lexem;
    for (;;) {
        int c = GetNext(lexem);
        // Lexemes before the match are discarded. lcEnd stops the search even when it is not among
        // the codes.
        if (c == lcEnd || std::find(codes.begin(), codes.end(), c) != codes.end()) return c;
    }
}

int TParser::Scan(std::string& lexem)
{
    const std::size_t n = FText.size();
    FStart = FPos;
    // At the end the lexeme is emptied, and every further call returns lcEnd again.
    if (FPos >= n) {
        lexem.clear();
        return lcEnd;
    }
    std::size_t p = FPos;
    char c = FText[p];
    int code;
    if (IsBlank(c)) {
        while (p < n && IsBlank(FText[p])) ++p;
        code = lcBlank;
    } else if (c == '-' && p + 1 < n && FText[p + 1] == '-') {
        while (p < n && FText[p] != '\n') ++p;
        code = lcComment;
    } else if (c == '/' && p + 1 < n && FText[p + 1] == '*') {
        std::size_t e = FText.find("*/", p + 2);
        // An unclosed block comment takes the rest of the text.
        p = e == std::string_view::npos ? n : e + 2;
        code = lcComment;
    } else if (IsStringQuote(c) || IsIdentQuote(c)) {
        // A quote doubled inside the literal stands for itself; an unclosed literal runs to the end.
        char close = IsStringQuote(c) ? c : CloseQuote(c);
        ++p;
        while (p < n) {
            if (FText[p] == close) {
                // Doubling does not escape "]", so [a]]b] ends after [a], leaving ], b and ] as
                // further lexemes.
                if (close != ']' && p + 1 < n && FText[p + 1] == close) {
                    p += 2;
                    continue;
                }
                ++p;
                break;
            }
            ++p;
        }
        // Quoted identifiers keep their quotes and come back as lcIdent, never as keyword codes.
        code = IsStringQuote(c) ? lcString : lcIdent;
    } else if (IsDigit(c) || (c == '.' && p + 1 < n && IsDigit(FText[p + 1]))) {
        // A hex number such as 0x1F is one lexeme, and the hex branch reads no fraction or
        // exponent.
        if (c == '0' && p + 1 < n && (FText[p + 1] == 'x' || FText[p + 1] == 'X')) {
            p += 2;
            while (p < n && std::isxdigit(static_cast<unsigned char>(FText[p]))) ++p;
        } else {
            while (p < n && IsDigit(FText[p])) ++p;
            if (p < n && FText[p] == '.') {
                ++p;
                while (p < n && IsDigit(FText[p])) ++p;
            }
            // An exponent is taken only when digits follow it: 1.5e-3 is one number, but in 1e the
            // e starts a new word.
            if (p < n && (FText[p] == 'e' || FText[p] == 'E')) {
                std::size_t q = p + 1;
                if (q < n && (FText[q] == '+' || FText[q] == '-')) ++q;
                if (q < n && IsDigit(FText[q])) {
                    p = q;
                    while (p < n && IsDigit(FText[p])) ++p;
                }
            }
        }
        code = lcNumber;
    } else if (IsIdentChar(c)) {
        while (p < n && (IsIdentChar(FText[p]) || FText[p] == '$')) ++p;
        int kw = Keywords().Find(FText.substr(FPos, p - FPos));
        code = kw != 0 ? kw : lcIdent;
    } else {
        static const char* const pairs[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>", "->"};
        ++p;
        // The listed two-character operators, such as <> and ||, become one lexeme; any other byte
        // is a symbol of its own.
        for (const char* pair : pairs)
            if (c == pair[0] && p < n && FText[p] == pair[1]) {
                ++p;
                break;
            }
        code = lcSymbol;
    }
    FPos = p;
    lexem.assign(FText.substr(FStart, p - FStart));
    return code;
}

const TKeywordTable& TSQLParser::SQLKeywords()
{
    // The lambda runs once, on the first call, and C++ guarantees that a local static is
    // initialized only once, even with concurrent callers.
    static const TKeywordTable table = [] {
        TKeywordTable t;
        static const std::pair<const char*, int> words[] = {
            {"ALL", kwALL},
            {"AND", kwAND},
            {"AS", kwAS},
            {"ASC", kwASC},
            {"BETWEEN", kwBETWEEN},
            {"BY", kwBY},
            {"CASE", kwCASE},
            {"CROSS", kwCROSS},
            {"DELETE", kwDELETE},
            {"DESC", kwDESC},
            {"DISTINCT", kwDISTINCT},
            {"ELSE", kwELSE},
            {"END", kwEND},
            {"EXCEPT", kwEXCEPT},
            {"EXISTS", kwEXISTS},
            {"FROM", kwFROM},
            {"FULL", kwFULL},
            {"GROUP", kwGROUP},
            {"HAVING", kwHAVING},
            {"IN", kwIN},
            {"INNER", kwINNER},
            {"INSERT", kwINSERT},
            {"INTERSECT", kwINTERSECT},
            {"INTO", kwINTO},
            {"IS", kwIS},
            {"JOIN", kwJOIN},
            {"LEFT", kwLEFT},
            {"LIKE", kwLIKE},
            {"NATURAL", kwNATURAL},
            {"NOT", kwNOT},
            {"NULL", kwNULL},
            {"ON", kwON},
            {"OR", kwOR},
            {"ORDER", kwORDER},
            {"OUTER", kwOUTER},
            {"RIGHT", kwRIGHT},
            {"SELECT", kwSELECT},
            {"SET", kwSET},
            {"THEN", kwTHEN},
            {"UNION", kwUNION},
            {"UPDATE", kwUPDATE},
            {"USING", kwUSING},
            {"VALUES", kwVALUES},
            {"WHEN", kwWHEN},
            {"WHERE", kwWHERE},
            {"WITH", kwWITH},
        };
        for (const auto& [name, code] : words) t.Add(name, code);
        return t;
    }();
    return table;
}

const TKeywordTable& TSQLParser::Keywords() const { return SQLKeywords(); }

// Only these seven codes are clause keywords; every other code, FROM and JOIN included, is not.
bool TSQLParser::IsClauseLexem(int code) const
{
    switch (code) {
    case kwWHERE:
    case kwGROUP:
    case kwHAVING:
    case kwORDER:
    case kwUNION:
    case kwINTERSECT:
    case kwEXCEPT: return true;
    default: return false;
    }
}
