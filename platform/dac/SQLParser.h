// The SQL lexer of the data-access library: TParser reads a text lexeme by lexeme (blanks, comments,
// words, keywords, quoted identifiers, strings, numbers and symbols) with their byte positions;
// TSQLParser knows the SQL keywords and the clause keywords. Dialects derive from TSQLParser and
// extend the keyword table (Keywords) and the identifier quotes (IsIdentQuote).
// A parser borrows its text: the text must outlive it. Not thread-safe; the tables are built once.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace dac {

// Lexeme codes that are not keywords. Keywords have positive codes (see the kw constants).
enum : int {
    lcEnd = 0,
    lcSymbol = -1,  // an operator or punctuation: ( ) , ; : . = <> <= || ...
    lcIdent = -2,   // a bare word that is not a keyword, or a quoted identifier ("x", [x], `x`)
    lcNumber = -3,  // 12, 1.5, .5, 1e3, 0x1F
    lcString = -4,  // 'text' with '' inside
    lcBlank = -5,   // white space
    lcComment = -6, // -- to the end of the line, or /* ... */
};

// Keyword codes of the SQL keyword table. Dialects add their own codes from kwDialectBase up.
enum : int {
    kwALL = 1,
    kwAND,
    kwAS,
    kwASC,
    kwBETWEEN,
    kwBY,
    kwCASE,
    kwCROSS,
    kwDELETE,
    kwDESC,
    kwDISTINCT,
    kwELSE,
    kwEND,
    kwEXCEPT,
    kwEXISTS,
    kwFROM,
    kwFULL,
    kwGROUP,
    kwHAVING,
    kwIN,
    kwINNER,
    kwINSERT,
    kwINTERSECT,
    kwINTO,
    kwIS,
    kwJOIN,
    kwLEFT,
    kwLIKE,
    kwNATURAL,
    kwNOT,
    kwNULL,
    kwON,
    kwOR,
    kwORDER,
    kwOUTER,
    kwRIGHT,
    kwSELECT,
    kwSET,
    kwTHEN,
    kwUNION,
    kwUPDATE,
    kwUSING,
    kwVALUES,
    kwWHEN,
    kwWHERE,
    kwWITH,
    // SQLite dialect additions
    kwALTER,
    kwCREATE,
    kwPRAGMA,
    kwTRIGGER,
    kwDROP,
    kwDEFAULT,
    kwINDEX,
    kwFOREIGN,
    kwTABLE,
    kwFIELD,
    kwADD,
    kwUNIQUE,
    kwDATE,
    kwTYPE,
    kwCHECK,
    kwUSER,
    kwLIMIT,
    kwDialectBase = 1000,
};

// Case-insensitive (ASCII) keyword name -> code table.
class TKeywordTable {
public:
    void Add(std::string_view name, int code);
    // The keyword code of a word, or 0 when it is not a keyword.
    int Find(std::string_view word) const;
    bool Contains(std::string_view word) const { return Find(word) != 0; }
    std::size_t Count() const { return FNames.size(); }

private:
    std::map<std::string, int, std::less<>> FNames; // upper-case name -> code
};

} // namespace dac

class TParser {
public:
    explicit TParser(std::string_view text);
    virtual ~TParser() = default;
    TParser(const TParser&) = delete;
    TParser& operator=(const TParser&) = delete;

    bool OmitBlank = true;   // GetNext skips blanks
    bool OmitComment = true; // GetNext skips comments

    // Reads the next lexeme into lexem (its text as written) and returns its code; lcEnd at the end.
    int GetNext(std::string& lexem);
    // Gives the last lexeme back: the next GetNext returns it again.
    void Back();
    // Reads on until a lexeme with one of the codes; returns that code (or lcEnd).
    int ToLexem(int code);
    int ToLexem(std::initializer_list<int> codes);

    // Byte positions of the last lexeme read: [LexemStart, LexemEnd).
    std::size_t LexemStart() const { return FStart; }
    std::size_t LexemEnd() const { return FPos; }
    std::string_view Text() const { return FText; }

    // The keyword table of this dialect.
    virtual const dac::TKeywordTable& Keywords() const;
    // Whether the code is a clause keyword of the dialect (WHERE, GROUP, ORDER, ...).
    virtual bool IsClauseLexem(int code) const;

protected:
    // Characters that open a quoted identifier; CloseQuote gives the closing one.
    virtual bool IsIdentQuote(char c) const { return c == '"'; }
    virtual char CloseQuote(char open) const { return open == '[' ? ']' : open; }
    // Characters that open a string literal.
    virtual bool IsStringQuote(char c) const { return c == '\''; }

private:
    int Scan(std::string& lexem);
    std::string_view FText;
    std::size_t FPos = 0;     // end of the last lexeme read
    std::size_t FStart = 0;   // start of the last lexeme read
    std::size_t FPrevPos = 0; // end of the lexeme before it (for Back)
    std::size_t FPrevStart = 0;
};

// The SQL lexer: the platform's SQL keywords and clause keywords.
class TSQLParser : public TParser {
public:
    using TParser::TParser;
    const dac::TKeywordTable& Keywords() const override;
    bool IsClauseLexem(int code) const override;
    // The platform's SQL keyword table, for dialects that copy and extend it.
    static const dac::TKeywordTable& SQLKeywords();
};

namespace dac {

// True for ASCII letters, digits, "_" and bytes of multi-byte UTF-8 characters.
bool IsIdentChar(char c);

} // namespace dac
