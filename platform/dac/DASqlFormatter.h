// The formatter of the data-access layer's unified SQL. Before a component's statement is prepared, its
// macros are expanded with the two tables of the connection's provider (TDAProvider::CreateSqlFormatter):
//
//   {fn UPPER(nome)}                   function macro: the provider's template with the arguments in
//                                      place of "%s" (in turn) or "%N:s" (the N-th, from 0); a function
//                                      the table lacks is written as NAME(arguments)
//   {date '2024-01-31'}                date, time and time-stamp literals: the templates "__DATE_LITERAL",
//   {time '10:20:30'}                  "__TIME_LITERAL" and "__DATE_TIME_LITERAL" over the quoted literal
//   {timestamp '2024-01-31 10:20:30'}  (also {d ...}, {t ...}, {ts ...})
//   {PROVIDER}                         predefined macro: its value
//   {if DBF} ... {else} ... {endif}    the first part when the macro is defined, else the second
//
// Macro names compare without regard to ASCII case; arguments may hold macros of their own. Strings,
// quoted identifiers and comments are copied as they are, so a text without "{" outside them comes back
// unchanged, byte for byte. Malformed macro text raises EDAError quoting it; so do macros nested more than
// 1000 deep.
// A formatter shares its tables (they stay as they were when it was made); it may be used from one thread
// at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TParser;

// Macro name and text (template or value), in table order.
using TDAMacroTable = std::vector<std::pair<std::string, std::string>>;

class TDASqlFormatter {
public:
    // Empty tables when a pointer is null.
    TDASqlFormatter(std::shared_ptr<const TDAMacroTable> functions, std::shared_ptr<const TDAMacroTable> predefined);
    virtual ~TDASqlFormatter() = default;
    TDASqlFormatter(const TDASqlFormatter&) = delete;
    TDASqlFormatter& operator=(const TDASqlFormatter&) = delete;

    const TDAMacroTable& FunctionMacros() const { return *FFunctions; }
    const TDAMacroTable& PredefinedMacros() const { return *FPredefined; }
    // The template of a function macro / value of a predefined macro; false when the name is not there.
    bool FindFunctionMacro(std::string_view name, std::string& text) const;
    bool FindPredefinedMacro(std::string_view name, std::string& text) const;

    // The text with its macros expanded.
    std::string Expand(const std::string& sql) const;

    // A template with the arguments in place of "%s" / "%N:s" ("%%" stands for "%"). Raises EDAError
    // naming the macro when the count of arguments differs from what the template takes.
    static std::string ApplyTemplate(std::string_view macro, std::string_view pattern,
                                     const std::vector<std::string>& args);

protected:
    // The lexer of the provider's dialect (its identifier quotes); the base answers TSQLParser.
    virtual std::unique_ptr<TParser> CreateParser(std::string_view text) const;

private:
    class TExpansion;
    std::shared_ptr<const TDAMacroTable> FFunctions, FPredefined;
};
