/*
 * Expands the unified SQL macros of a statement into the text a provider's dialect runs. Expand
 * passes a text with no "{" through untouched; otherwise it lexes it with CreateParser, keeping
 * blanks and comments, and a TExpansion copies lexemes while the innermost open {if} branch is
 * taken. Each "{" goes through Macro, which counts nesting, to MacroAt, which dispatches on the
 * first word: function macros filled in by ApplyTemplate from the function table, date/time
 * literals checked and then wrapped, {if}/{else}/{endif} kept on a branch stack, and any other
 * word looked up as a predefined macro. Every malformed case raises EDAError, quoting the macro
 * text.
 */
#include "platform/dac/DASqlFormatter.h"

#include "platform/dac/DAConnectionString.h"
#include "platform/dac/DAError.h"
#include "platform/dac/SQLParser.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <string>

namespace {

// One shared immutable empty table stands in for every null table pointer, so the lookups below
// can dereference their table without a null check.
std::shared_ptr<const TDAMacroTable> EmptyTable()
{
    static const auto empty = std::make_shared<const TDAMacroTable>();
    return empty;
}

// Searches in table order with dac::SameKey, so the first entry whose name matches wins and any
// later entry of the same name is never reached.
bool FindMacro(const TDAMacroTable& table, std::string_view name, std::string& text)
{
    for (const auto& [n, t] : table)
        if (dac::SameKey(n, name)) {
            text = t;
            return true;
        }
    return false;
}

// Macros nested deeper than this are refused: each level is a recursion of the expansion, and the stack
// must not run out. The engine's SQL takes expressions 1000 levels deep at most, so no statement it could
// run is refused.
constexpr int MaxMacroDepth = 1000;

// A lexeme counts as a word when its code is positive or lcIdent and its first character is an
// identifier character; both conditions must hold.
bool IsWord(int code, std::string_view lexem)
{
    return (code > 0 || code == dac::lcIdent) && !lexem.empty() && dac::IsIdentChar(lexem.front());
}

// Digits of s from at, count of them, as a number; -1 when one is not a digit.
int Digits(std::string_view s, std::size_t at, std::size_t count)
{
    // Example: Digits("2024-01-31", 5, 2) gives 1. Running past the end or meeting a non-digit
    // gives -1, which fails every range check below.
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
        n = n * 10 + (s[i] - '0');
    }
    return n;
}

bool IsDate(std::string_view s)
{
    // Needs exactly "YYYY-MM-DD". The Gregorian leap rule lets "2024-02-29" and "2000-02-29" pass
    // but not "1900-02-29", and year 0000 fails the y < 1 check.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    const int y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// HH:MM:SS with an optional fraction of seconds.
bool IsTime(std::string_view s)
{
    // Hours run 0..23 and minutes and seconds 0..59, so "24:00:00" and "10:20:60" both fail.
    if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
    const int h = Digits(s, 0, 2), m = Digits(s, 3, 2), sec = Digits(s, 6, 2);
    if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return false;
    if (s.size() == 8) return true;
    // A "." must be followed by 1 to 9 digits, since the size is at most 18: "10:20:30.5" passes
    // and "10:20:30." fails. Nine digits still fit an int inside Digits.
    return s[8] == '.' && s.size() > 9 && Digits(s, 9, s.size() - 9) >= 0 && s.size() <= 18;
}

bool IsTimeStamp(std::string_view s)
{
    // A date, one space and a time; requiring size > 11 means something follows the space before
    // IsTime checks it.
    return s.size() > 11 && s[10] == ' ' && IsDate(s.substr(0, 10)) && IsTime(s.substr(11));
}

} // namespace

// After this, FFunctions and FPredefined are never null, which FindFunctionMacro and
// FindPredefinedMacro rely on.
TDASqlFormatter::TDASqlFormatter(std::shared_ptr<const TDAMacroTable> functions,
                                 std::shared_ptr<const TDAMacroTable> predefined)
    : FFunctions(functions ? std::move(functions) : EmptyTable()),
      FPredefined(predefined ? std::move(predefined) : EmptyTable())
{
}

bool TDASqlFormatter::FindFunctionMacro(std::string_view name, std::string& text) const
{
    return FindMacro(*FFunctions, name, text);
}

bool TDASqlFormatter::FindPredefinedMacro(std::string_view name, std::string& text) const
{
    return FindMacro(*FPredefined, name, text);
}

// Derived formatters override this to lex the quoting rules of their dialect.
std::unique_ptr<TParser> TDASqlFormatter::CreateParser(std::string_view text) const
{
    return std::make_unique<TSQLParser>(text);
}

std::string TDASqlFormatter::ApplyTemplate(std::string_view macro, std::string_view pattern,
                                           const std::vector<std::string>& args)
{
    std::string out;
    // next is the index a bare "%s" takes; needed is one more than the highest index used so far.
    std::size_t next = 0, needed = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        // "%%" yields one "%" and consumes no argument.
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // "%s" takes the next argument; "%N:s" the N-th, and the ones after it follow on from there.
        std::size_t j = i + 1, index = next;
        if (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
            index = 0;
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9')
                index = index * 10 + std::size_t(pattern[j++] - '0');
            if (j >= pattern.size() || pattern[j] != ':')
                throw EDAError("Invalid template of macro " + std::string(macro));
            ++j;
        }
        if (j >= pattern.size() || pattern[j] != 's') throw EDAError("Invalid template of macro " + std::string(macro));
        // An index beyond args writes nothing but still raises needed, so the count check below
        // rejects the call.
        if (index < args.size()) out += args[index];
        needed = std::max(needed, index + 1);
        // A numbered placeholder moves the bare sequence on: in "%1:s %s" the bare "%s" takes
        // index 2, so the template needs 3 arguments.
        next = index + 1;
        i = j;
    }
    // The count must match exactly, whether there are too few or too many. A template with no
    // placeholder takes zero arguments, and passing one raises "{fn X} takes 0 arguments, 1
    // given".
    if (needed != args.size())
        throw EDAError(rtl::Format("%s takes %d argument%s, %d given",
                                   {std::string(macro), int(needed), needed == 1 ? "" : "s", int(args.size())}));
    return out;
}

// One expansion of a text: reads it lexeme by lexeme, copying what is not a macro.
class TDASqlFormatter::TExpansion {
public:
    // Borrows the formatter and the parser; meant for a single Run over the parser's text.
    TExpansion(const TDASqlFormatter& formatter, TParser& parser) : F(formatter), P(parser) {}

    // Blanks and comments come back as lexemes, so the text copied between macros keeps them. An
    // {if} still open at the end raises an error naming the innermost one.
    std::string Run()
    {
        std::string out, lexem;
        for (;;) {
            const int code = P.GetNext(lexem);
            if (code == dac::lcEnd) break;
            if (code == dac::lcSymbol && lexem == "{")
                Macro(P.LexemStart(), out, false);
            else if (Emitting())
                out += lexem;
        }
        if (!FBranches.empty()) throw EDAError("{if " + FBranches.back().Name + "} without {endif}");
        return out;
    }

private:
    // An open {if}: whether the text around it is taken, whether its macro is defined, whether {else}
    // was read.
    struct TBranch {
        std::string Name;
        bool Outer, Defined, InElse;
    };

    // Outer is captured when the {if} is read, so a nested {if} inside a skipped part stays
    // skipped even when its own macro is defined.
    bool Emitting() const
    {
        if (FBranches.empty()) return true;
        const TBranch& b = FBranches.back();
        return b.Outer && (b.InElse ? !b.Defined : b.Defined);
    }

    // The next lexeme that is not a blank or a comment.
    int Skip(std::string& lexem)
    {
        for (;;) {
            const int code = P.GetNext(lexem);
            if (code != dac::lcBlank && code != dac::lcComment) return code;
        }
    }

    // Quotes from the macro's "{" to the end of the current lexeme, cut at 60 characters with
    // "..." appended.
    [[noreturn]] void Fail(const std::string& reason, std::size_t start) const
    {
        constexpr std::size_t Shown = 60;
        std::string_view text = P.Text().substr(start, P.LexemEnd() - start);
        std::string quoted(text.substr(0, Shown));
        if (text.size() > Shown) quoted += "...";
        throw EDAError(reason + ": " + quoted);
    }

    // Reads the "}" that ends a macro.
    void Close(std::size_t start)
    {
        std::string lexem;
        const int code = Skip(lexem);
        if (code == dac::lcEnd) Fail("Macro text is not closed", start);
        if (code != dac::lcSymbol || lexem != "}") Fail("Invalid macro text", start);
    }

    // The arguments of a function macro, after its "(" up to the matching ")"; arguments may hold macros.
    std::vector<std::string> Arguments(std::size_t start)
    {
        std::vector<std::string> args;
        std::string current, lexem;
        // depth counts the parentheses nested inside the call, so in {fn X(a, f(b, c))} the
        // arguments are "a" and "f(b, c)". Only a comma at depth 0 splits arguments.
        int depth = 0;
        for (;;) {
            const int code = P.GetNext(lexem);
            if (code == dac::lcEnd) Fail("Macro text is not closed", start);
            if (code == dac::lcSymbol) {
                if (lexem == "{") {
                    // A nested macro is expanded straight into the argument being built, and
                    // inArgument forbids conditionals in it.
                    Macro(P.LexemStart(), current, true);
                    continue;
                }
                if (lexem == "}") Fail("Arguments of a function macro are not closed", start);
                if (lexem == "(") {
                    ++depth;
                } else if (lexem == ")") {
                    if (depth == 0) break;
                    --depth;
                } else if (lexem == "," && depth == 0) {
                    args.push_back(rtl::Trim(current));
                    current.clear();
                    continue;
                }
            }
            current += lexem;
        }
        const std::string last = rtl::Trim(current);
        // "()" and "(  )" both give zero arguments, but "(a,)" or "(,a)" leaves an empty argument
        // and fails.
        if (args.empty() && last.empty()) return args;
        args.push_back(last);
        if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.empty(); }))
            Fail("Empty argument in a function macro", start);
        return args;
    }

    // A macro whose "{" at start was just read; its expansion is appended to out where text is taken.
    void Macro(std::size_t start, std::string& out, bool inArgument)
    {
        // The start of the outermost macro is recorded so that the depth error quotes the whole
        // construct rather than the innermost "{".
        if (FDepth == 0) FOuterStart = start;
        if (FDepth == MaxMacroDepth)
            Fail("Macros are nested deeper than " + std::to_string(MaxMacroDepth) + " levels", FOuterStart);
        ++FDepth;
        MacroAt(start, out, inArgument);
        --FDepth;
    }

    void MacroAt(std::size_t start, std::string& out, bool inArgument)
    {
        std::string word, lexem;
        int code = Skip(word);
        if (code == dac::lcEnd) Fail("Macro text is not closed", start);
        if (!IsWord(code, word)) Fail("Invalid macro text", start);
        const std::string kind = rtl::UpperCase(word);

        if (kind == "FN") {
            std::string name;
            code = Skip(name);
            if (!IsWord(code, name))
                Fail(code == dac::lcEnd ? "Macro text is not closed" : "Invalid function macro", start);
            code = Skip(lexem);
            if (code != dac::lcSymbol || lexem != "(")
                Fail(code == dac::lcEnd ? "Macro text is not closed" : "Invalid function macro", start);
            // The arguments and the closing "}" are read even in a skipped branch, so the lexer
            // moves past the macro; only the output is suppressed.
            const std::vector<std::string> args = Arguments(start);
            Close(start);
            if (!Emitting()) return;
            std::string pattern;
            if (F.FindFunctionMacro(name, pattern)) {
                out += ApplyTemplate("{fn " + name + "}", pattern, args);
                return;
            }
            // A function the provider does not translate is the same function in its dialect.
            out += name + "(";
            for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + args[i];
            out += ")";
            return;
        }

        struct TLiteral {
            const char* Kind;
            const char* Short;
            const char* Macro;
            bool (*Valid)(std::string_view);
        };
        // Each literal kind has a long and a short keyword, the name of its template in the
        // function table, and a validator for the text between the quotes.
        static const TLiteral literals[] = {
            {"DATE", "D", "__DATE_LITERAL", IsDate},
            {"TIME", "T", "__TIME_LITERAL", IsTime},
            {"TIMESTAMP", "TS", "__DATE_TIME_LITERAL", IsTimeStamp},
        };
        for (const TLiteral& l : literals) {
            if (kind != l.Kind && kind != l.Short) continue;
            code = Skip(lexem);
            if (code != dac::lcString || lexem.size() < 2 || lexem.back() != '\'')
                Fail(code == dac::lcEnd ? "Macro text is not closed" : "A quoted literal must follow " + kind, start);
            Close(start);
            if (!Emitting()) return;
            // Validation happens only where text is taken, so a malformed literal inside a skipped
            // branch raises nothing.
            if (!l.Valid(std::string_view(lexem).substr(1, lexem.size() - 2)))
                Fail("Invalid " + rtl::LowerCase(l.Kind) + " literal", start);
            std::string pattern;
            // The template gets the literal with its quotes as its single argument. Without a
            // template, {d '2024-01-31'} becomes '2024-01-31'.
            out += F.FindFunctionMacro(l.Macro, pattern) ? ApplyTemplate(l.Macro, pattern, {lexem}) : lexem;
            return;
        }

        if (kind == "IF" || kind == "ELSE" || kind == "ENDIF") {
            if (inArgument) Fail("A conditional macro cannot stand inside a function macro", start);
            if (kind == "IF") {
                std::string name;
                code = Skip(name);
                if (!IsWord(code, name))
                    Fail(code == dac::lcEnd ? "Macro text is not closed" : "Invalid macro text", start);
                Close(start);
                std::string value;
                // Only whether the name is in the predefined table matters; its value is fetched
                // and then ignored.
                FBranches.push_back({name, Emitting(), F.FindPredefinedMacro(name, value), false});
            } else if (kind == "ELSE") {
                Close(start);
                if (FBranches.empty()) Fail("{else} without {if}", start);
                if (FBranches.back().InElse) Fail("Second {else} for {if " + FBranches.back().Name + "}", start);
                FBranches.back().InElse = true;
            } else {
                Close(start);
                if (FBranches.empty()) Fail("{endif} without {if}", start);
                FBranches.pop_back();
            }
            return;
        }

        // The word is looked up as written, not upper-cased. An undefined name raises an error
        // only in text that is taken.
        Close(start);
        if (!Emitting()) return;
        std::string value;
        if (!F.FindPredefinedMacro(word, value)) Fail("Macro " + word + " is not defined", start);
        out += value;
    }

    const TDASqlFormatter& F;
    TParser& P;
    std::vector<TBranch> FBranches;
    int FDepth = 0;              // macros open around the one being read
    std::size_t FOuterStart = 0; // where the outermost of them starts
};

std::string TDASqlFormatter::Expand(const std::string& sql) const
{
    // Every macro starts with "{": a text without one is the statement as it stands.
    if (sql.find('{') == std::string::npos) return sql;
    const std::unique_ptr<TParser> parser = CreateParser(sql);
    // Keeping blanks and comments as lexemes is what lets text without macros between them come
    // back byte for byte.
    parser->OmitBlank = false;
    parser->OmitComment = false;
    return TExpansion(*this, *parser).Run();
}
