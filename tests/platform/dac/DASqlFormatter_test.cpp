// The unified SQL macros: expansion with a provider's two tables, texts that must pass unchanged, and the
// messages of malformed macro text.
#include "platform/dac/DASqlFormatter.h"

#include "platform/dac/DAError.h"

#include <gtest/gtest.h>

namespace {

// Builds a formatter from two tables. Function templates answer {fn NAME}, and the three __
// entries wrap date, time and timestamp literals. Predefined names answer {NAME} and {if NAME}.
TDASqlFormatter Formatter()
{
    // LOCATE swaps its two arguments by position, and the %% in PCT stands for one literal percent
    // sign.
    auto functions = std::make_shared<const TDAMacroTable>(TDAMacroTable{
        {"UPPER", "UPPER(%s)"},
        {"LOCATE", "POSSTR(%1:s, %0:s)"},
        {"CONCAT", "%s + %s"},
        {"USER", "USER"},
        {"PCT", "(%s %% 100)"},
        {"__DATE_LITERAL", "DATE(%s)"},
        {"__TIME_LITERAL", "(%s)"},
        {"__DATE_TIME_LITERAL", "TS(%s)"},
    });
    // X is defined as an empty text: {X} expands to nothing, yet {if X} holds. Being defined, not
    // the value, decides a conditional.
    auto predefined = std::make_shared<const TDAMacroTable>(TDAMacroTable{
        {"PROVIDER", "X"}, {"X", ""}, {"VARCHAR", "TEXT"}});
    return TDASqlFormatter(functions, predefined);
}

// Returns the message of the EDAError that Expand throws, or an empty text when the SQL expands.
std::string ErrorOf(const std::string& sql)
{
    try {
        Formatter().Expand(sql);
    } catch (const EDAError& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(DASqlFormatter, ExpandsTheMacrosOfTheTables)
{
    // These cases show several rules. Keywords and function names ignore case, and spaces around
    // arguments are dropped. Commas or parentheses inside quoted arguments do not split them. An
    // unknown function keeps its name, with its arguments joined by ", ". A macro after "--" stays
    // as it is. The branch {if NONE} skips is not checked, so its bad macros raise nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"select {fn UPPER(nome)} from t", "select UPPER(nome) from t"},
        {"select {FN upper ( nome )} from t", "select UPPER(nome) from t"},
        {"select {fn LOCATE('b', nome)} from t", "select POSSTR(nome, 'b') from t"},
        {"select {fn CONCAT(a, f(b, c))}", "select a + f(b, c)"},
        {"select {fn CONCAT({fn UPPER(a)}, {fn UPPER(b)})}", "select UPPER(a) + UPPER(b)"},
        {"select {fn USER()}", "select USER"},
        {"select {fn PCT(n)}", "select (n % 100)"},
        {"select {fn CONCAT('a,b', \"x)\")}", "select 'a,b' + \"x)\""},
        // A function the table lacks is written in the dialect as it stands.
        {"select {fn ABS(x,  y)}", "select ABS(x, y)"},
        {"where d = {date '2024-02-29'}", "where d = DATE('2024-02-29')"},
        {"where d = {d '2024-01-31'}", "where d = DATE('2024-01-31')"},
        {"where t = {time '23:59:59.125'} or t = {t '00:00:00'}", "where t = ('23:59:59.125') or t = ('00:00:00')"},
        {"where s = {timestamp '2024-01-31 10:20:30'} or s = {ts '2000-01-01 00:00:00.5'}",
         "where s = TS('2024-01-31 10:20:30') or s = TS('2000-01-01 00:00:00.5')"},
        {"cast(a as {VARCHAR}) -- {PROVIDER}", "cast(a as TEXT) -- {PROVIDER}"},
        {"select 1{X}", "select 1"},
        {"{if x}a{else}b{endif}|{if other}a{else}b{endif}|{if OTHER}c{endif}", "a|b|"},
        {"{if X}{if PROVIDER}1{else}2{endif}{else}{if PROVIDER}3{else}4{endif}{endif}", "1"},
        {"{if NONE}{fn ANY(x)}{UNDEFINED}{d 'not checked'}{else}ok{endif}", "ok"},
    };
    const TDASqlFormatter f = Formatter();
    for (const auto& [sql, expected] : cases) EXPECT_EQ(f.Expand(sql), expected) << sql;
}

// Texts without macros reach the driver byte for byte, whatever braces stand inside strings, quoted
// identifiers and comments.
TEST(DASqlFormatter, TextsWithoutMacrosPassUnchanged)
{
    // Braces inside quotes, double-quoted identifiers, line comments and block comments are left
    // alone. An unclosed string runs to the end of the text, so the {fn after it is not a macro.
    const char* const texts[] = {
        "select * from latex limit 1",
        "select * from latex where (grupo = '999') limit 1",
        "select * from formlatex where (grupo = '999')",
        "select * from precos",
        "select '{fn UPPER(x)}', \"{PROVIDER}\" from t -- {if}\r\n/* {fn x( */ where a = '}{'",
        "select 'it''s {d ''x''}' from t\twhere\n x = 1;  ",
        "unclosed 'string {fn",
        "",
    };
    const TDASqlFormatter f = Formatter();
    for (const char* text : texts) EXPECT_EQ(f.Expand(text), text);
}

TEST(DASqlFormatter, MalformedMacroTextGivesAClearError)
{
    // Each message quotes the macro text only as far as the scan reached. Dates are checked
    // against the calendar, so 2024-02-30 is refused, as are a one-digit month, 24:00:00, and a
    // timestamp without a time.
    const std::pair<const char*, const char*> cases[] = {
        {"select {fn UPPER(nome)", "Macro text is not closed: {fn UPPER(nome)"},
        {"select {fn UPPER(nome) from t", "Invalid macro text: {fn UPPER(nome) from"},
        {"select {fn UPPER(nome} from t", "Arguments of a function macro are not closed: {fn UPPER(nome}"},
        {"select {", "Macro text is not closed: {"},
        {"select {} from t", "Invalid macro text: {}"},
        {"select {fn} from t", "Invalid function macro: {fn}"},
        {"select {fn UPPER} from t", "Invalid function macro: {fn UPPER}"},
        {"select {fn CONCAT(a, , b)}", "Empty argument in a function macro: {fn CONCAT(a, , b)"},
        {"select {fn CONCAT(a)}", "{fn CONCAT} takes 2 arguments, 1 given"},
        {"select {fn UPPER(a, b)}", "{fn UPPER} takes 1 argument, 2 given"},
        {"select {fn USER(a)}", "{fn USER} takes 0 arguments, 1 given"},
        {"select {NOWHERE}", "Macro NOWHERE is not defined: {NOWHERE}"},
        {"where d = {date 2024-01-31}", "A quoted literal must follow DATE: {date 2024"},
        {"where d = {date '2024-02-30'}", "Invalid date literal: {date '2024-02-30'}"},
        {"where d = {d '2024-1-31'}", "Invalid date literal: {d '2024-1-31'}"},
        {"where t = {t '24:00:00'}", "Invalid time literal: {t '24:00:00'}"},
        {"where s = {ts '2024-01-31'}", "Invalid timestamp literal: {ts '2024-01-31'}"},
        {"where d = {d '2024-01-31'", "Macro text is not closed: {d '2024-01-31'"},
        {"select {else}", "{else} without {if}: {else}"},
        {"select {endif}", "{endif} without {if}: {endif}"},
        {"{if X}a{else}b{else}c{endif}", "Second {else} for {if X}: {else}"},
        {"{if X}a", "{if X} without {endif}"},
        {"select {fn UPPER({if X}a{endif})}", "A conditional macro cannot stand inside a function macro: {if"},
    };
    for (const auto& [sql, message] : cases) EXPECT_EQ(ErrorOf(sql), message) << sql;
    // Long macro text is cut in the message.
    const std::string message = ErrorOf("select {fn UPPER(" + std::string(100, 'a'));
    // The quoted text stops after 60 characters, "{fn UPPER(" plus 50 letters, and ends in "...".
    EXPECT_EQ(message, "Macro text is not closed: {fn UPPER(" + std::string(50, 'a') + "...");
}

TEST(DASqlFormatter, TemplatesTakeTheirArgumentsInTurnOrByPosition)
{
    // %1:s takes the second value and %0:s the first. The bare %s then goes on from the last
    // position used, so it takes b again.
    EXPECT_EQ(TDASqlFormatter::ApplyTemplate("m", "%1:s-%0:s-%s", {"a", "b"}), "b-a-b");
    EXPECT_EQ(TDASqlFormatter::ApplyTemplate("m", "%s/%s", {"a", "b"}), "a/b");
    EXPECT_EQ(TDASqlFormatter::ApplyTemplate("m", "100%%", {}), "100%");
    // Only s conversions are accepted, so %d is refused. A position needs its colon, so %1s is
    // refused.
    EXPECT_THROW(TDASqlFormatter::ApplyTemplate("m", "%d", {"a"}), EDAError);
    EXPECT_THROW(TDASqlFormatter::ApplyTemplate("m", "%1s", {"a", "b"}), EDAError);
    // A formatter without tables expands nothing but conditionals on nothing defined.
    const TDASqlFormatter bare(nullptr, nullptr);
    EXPECT_TRUE(bare.FunctionMacros().empty());
    EXPECT_EQ(bare.Expand("{fn UPPER(a)}{if X}x{else}y{endif}{d '2024-01-31'}"), "UPPER(a)y'2024-01-31'");
}

// Each level of nested macros is a recursion of the expansion: 20,000 levels overran the stack and ended the
// process. Nesting is refused past 1000 levels, the deepest expression the engine's SQL takes; levels that
// follow one another do not add up.
TEST(DASqlFormatter, NestingDeeperThanAThousandLevelsIsRefused)
{
    // nested alternates UPPER and CONCAT(b, ...) over the given number of levels. expanded builds
    // the matching output, which closes a parenthesis only for the UPPER levels, since CONCAT
    // becomes "b + ".
    auto nested = [](int levels, const std::string& inner) {
        std::string sql;
        for (int i = 0; i < levels; ++i) sql += i % 2 ? "{fn CONCAT(b, " : "{fn UPPER(";
        sql += inner;
        for (int i = 0; i < levels; ++i) sql += ")}";
        return sql;
    };
    auto expanded = [](int levels, const std::string& inner) {
        std::string sql;
        for (int i = 0; i < levels; ++i) sql += i % 2 ? "b + " : "UPPER(";
        sql += inner;
        for (int i = levels - 1; i >= 0; --i) sql += i % 2 ? "" : ")";
        return sql;
    };
    const TDASqlFormatter f = Formatter();
    // Exactly 1000 levels is accepted.
    EXPECT_EQ(f.Expand("select " + nested(1000, "a")), "select " + expanded(1000, "a"));
    // Two 1000-level expressions side by side both pass, because depth counts along one chain and
    // not across the statement.
    EXPECT_EQ(f.Expand(nested(1000, "a") + ", " + nested(1000, nested(0, "c"))),
              expanded(1000, "a") + ", " + expanded(1000, "c"));
    // The innermost argument may hold a literal macro of its own: it is a level too.
    EXPECT_EQ(f.Expand(nested(999, "{d '2024-01-31'}")), expanded(999, "DATE('2024-01-31')"));

    const std::string refused =
        "Macros are nested deeper than 1000 levels: {fn UPPER({fn CONCAT(b, {fn UPPER({fn CONCAT(b, {fn UPPER({f...";
    // 1001 levels, 1000 levels plus a literal, 20,000 levels and an unclosed 150,000-byte prefix
    // of them all give the depth message. Depth is reported before the missing closing text.
    for (const std::string& sql : {nested(1001, "a"), nested(1000, "{d '2024-01-31'}"), nested(20000, "a"),
                                   nested(20000, "a").substr(0, 150000)})
        EXPECT_EQ(ErrorOf(sql), refused) << sql.size();
    // The limit holds when other text comes before the macro too.
    EXPECT_EQ(ErrorOf("select a, " + nested(1001, "a")), refused);
}
