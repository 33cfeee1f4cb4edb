/*
 * Tests the rtl text helpers: Format specifiers, FormatFloat masks, FloatToStr, parsing of
 * integers, floats and booleans, trimming, case mapping, comparison and replacement. Most calls
 * take explicit settings. The invariant settings use '.' for decimals and ',' for thousands, and
 * PtBr swaps them. Calls without settings read the current default, which ScopedFormatSettings
 * swaps. Try functions return false and leave the output alone on bad input, and the throwing
 * forms raise EConvertError quoting the input.
 */
#include "platform/rtl/SysUtils.h"

#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace rtl;

namespace {

// Describes one Format call: the pattern, its FormatArg arguments built from strings and numbers,
// and the expected text or error message.
struct FormatCase {
    const char* format;
    std::vector<FormatArg> args;
    const char* expected;
};

} // namespace

TEST(FormatTest, WritesEachSpecifierKind)
{
    // "%1:s" picks argument 1 by index, and plain specifiers continue after the last one used, so
    // "%1:s-%0:s-%s" gives b-a-b. %u prints -1 as 32-bit unsigned, %f defaults to two decimals, %e
    // uses a three-digit signed exponent, and %n groups thousands.
    const std::vector<FormatCase> cases = {
        {"%s: %d", {"linhas", 42}, "linhas: 42"},
        {"100%%", {}, "100%"},
        {"%1:s-%0:s-%s", {"a", "b"}, "b-a-b"},
        {"%d|%u", {-5, -1}, "-5|4294967295"},
        {"%.3d", {-5}, "-005"},
        {"%5d|%-5d|", {42, 42}, "   42|42   |"},
        {"%x %.8x", {255, 0x1234ABCDu}, "FF 1234ABCD"},
        {"%x", {-1}, "FFFFFFFF"},
        {"%x", {-1LL}, "FFFFFFFFFFFFFFFF"},
        {"%d", {9223372036854775807LL}, "9223372036854775807"},
        {"%u", {18446744073709551615ULL}, "18446744073709551615"},
        {"%.2f", {3.14159}, "3.14"},
        {"%f", {2}, "2.00"},
        {"%.0f", {2.5}, "3"},
        {"%.2f", {-0.001}, "0.00"},
        {"%n", {1234567.891}, "1,234,567.89"},
        {"%e", {1234.5}, "1.23450000000000E+003"},
        {"%.3e", {-0.00012345}, "-1.23E-004"},
        {"%g", {0.1}, "0.1"},
        {"%s", {1.5}, "1.5"},
        {"%s", {7}, "7"},
        {"%.3s|%5s|%-5s|", {"abcdef", "ab", "ab"}, "abc|   ab|ab   |"},
        {"%S %D", {"x", 1}, "x 1"},
        {"Não foi possível: \"%s\"", {std::string("á")}, "Não foi possível: \"á\""},
        {"values(999, :p_cod_cor, %d, (select r_qtd_ml from calc_corante_ml(%0:d, %1:s)));",
         {12, "0.5"},
         "values(999, :p_cod_cor, 12, (select r_qtd_ml from calc_corante_ml(12, 0.5)));"},
        {"select * from %s where (descricao like 'BASE %%') and (ultpreco > 0)",
         {"precos"},
         "select * from precos where (descricao like 'BASE %') and (ultpreco > 0)"},
    };
    // The invariant settings are passed so the separators are fixed whatever the current default
    // is.
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.format, std::span<const FormatArg>(c.args), InvariantFormatSettings()), c.expected)
            << c.format;
}

TEST(FormatTest, UsesTheSeparatorsOfTheSettings)
{
    const TFormatSettings br = PtBrFormatSettings();
    // Under pt-BR, %f uses the decimal comma without grouping, while %n groups with '.'.
    EXPECT_EQ(Format("%.2f", {1234.5}, br), "1234,50");
    EXPECT_EQ(Format("%n", {1234.5}, br), "1.234,50");
    // Inside this scope the overload without settings uses pt-BR. 0.25 to one decimal rounds to
    // 0,3, and %s of a double also uses the comma.
    ScopedFormatSettings scoped(br);
    EXPECT_EQ(Format("%.1f %s", {0.25, 0.5}), "0,3 0,5");
}

TEST(FormatTest, RejectsBadSpecifiersAndMissingArguments)
{
    // Type mismatches, an unknown letter, a trailing '%' and a dot without precision all give the
    // "invalid or incompatible" message quoting the whole format. Running out of arguments, by
    // order or by index, gives "No argument".
    const std::vector<FormatCase> bad = {
        {"%d", {"texto"}, "Format '%d' invalid or incompatible with argument"},
        {"%d", {1.5}, "Format '%d' invalid or incompatible with argument"},
        {"%f", {"1.5"}, "Format '%f' invalid or incompatible with argument"},
        {"%q", {1}, "Format '%q' invalid or incompatible with argument"},
        {"abc %", {1}, "Format 'abc %' invalid or incompatible with argument"},
        {"%.f", {1.0}, "Format '%.f' invalid or incompatible with argument"},
        {"%s %s", {"a"}, "No argument for format '%s %s'"},
        {"%3:s", {"a"}, "No argument for format '%3:s'"},
    };
    for (const auto& c : bad) {
        try {
            Format(c.format, std::span<const FormatArg>(c.args));
            ADD_FAILURE() << c.format << " did not raise";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

// A ',' in the integer part turns on grouping; '0' forces a digit and '#' makes it optional, so
// "#.##" prints 0.5 as .5. Halves round away from zero: 2.675 gives 2.68 although the double lies
// just below it. A result that rounds to zero loses its minus sign. ';' splits positive, negative
// and zero sections, and the negative one has no minus.
TEST(FormatFloatTest, FormatsMasks)
{
    struct Case {
        const char* mask;
        double value;
        const char* invariant;
        const char* ptbr;
    };
    const Case cases[] = {
        {"#,##0", 1234567, "1,234,567", "1.234.567"},
        {"#,##0", 999, "999", "999"},
        {"#,##0", 0, "0", "0"},
        {"#,##0", -1234, "-1,234", "-1.234"},
        {"#,##0", 1234.5, "1,235", "1.235"},
        {"#,##0", -0.4, "0", "0"},
        {"#,##0", 999999.5, "1,000,000", "1.000.000"},
        {"#,##0.0", 1234.56, "1,234.6", "1.234,6"},
        {"#,##0.0", 0.05, "0.1", "0,1"},
        {"#,##0.0", 7, "7.0", "7,0"},
        {"0.00", 2.675, "2.68", "2,68"},
        {"#.##", 0.5, ".5", ",5"},
        {"000", 7, "007", "007"},
        {"0.0#", 1.234, "1.23", "1,23"},
        {"0.0#", 1.2, "1.2", "1,2"},
        {"R$ #,##0.00", 1500, "R$ 1,500.00", "R$ 1.500,00"},
        {"0 'kg'", 3, "3 kg", "3 kg"},
        {"0;(0);zero", -5, "(5)", "(5)"},
        {"0;(0);zero", 0, "zero", "zero"},
        {"", 0.1, "0.1", "0,1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFloat(c.mask, c.value, InvariantFormatSettings()), c.invariant) << c.mask << " " << c.value;
        EXPECT_EQ(FormatFloat(c.mask, c.value, PtBrFormatSettings()), c.ptbr) << c.mask << " " << c.value;
    }
    // A mask with an exponent raises EConvertError.
    EXPECT_THROW(FormatFloat("0.00E+00", 1.0), EConvertError);
}

// FloatToStr keeps at most 15 significant digits, which hides the error in 0.1 + 0.2. It switches
// to exponent form from 1E15 up and below 1E-5, with no plus sign or padding in the exponent. NaN
// and the infinities print as words.
TEST(FloatToStrTest, WritesShortestTextWithFifteenDigits)
{
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {1234.5, "1234.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {-0.25, "-0.25"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {100, "100"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1E-6"},
        {-1.25e-7, "-1.25E-7"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value, InvariantFormatSettings()), c.expected) << c.value;
    EXPECT_EQ(FloatToStr(1234.5, PtBrFormatSettings()), "1234,5");
    EXPECT_EQ(FloatToStr(1.5e-9, PtBrFormatSettings()), "1,5E-9");
    // FloatToStrG takes the digit count, so 6 digits give 1234.57.
    EXPECT_EQ(FloatToStrG(1234.5678, 6, InvariantFormatSettings()), "1234.57");
}

// TryStrToInt accepts leading blanks, a sign and leading zeros. It rejects trailing blanks, hex
// forms including $10, decimals, a space after the sign, and values outside 32 bits.
TEST(IntegerTextTest, ParsesDecimalIntegers)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"123", true, 123},
        {"-123", true, -123},
        {"+7", true, 7},
        {"  \t42", true, 42},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"12 ", false, 0},
        {"1a", false, 0},
        {"$10", false, 0},
        {"0x10", false, 0},
        {"1.0", false, 0},
        {"- 1", false, 0},
    };
    for (const auto& c : cases) {
        int v = -99;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(v, -99) << "failed parse must leave the output alone: " << c.text;
    }
    // TryStrToInt64 covers the full signed 64-bit range, and one past the maximum fails.
    std::int64_t big = 0;
    EXPECT_TRUE(TryStrToInt64("-9223372036854775808", big));
    EXPECT_EQ(big, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(TryStrToInt64("9223372036854775808", big));
    EXPECT_EQ(StrToInt(" 15"), 15);
    try {
        StrToInt("abc");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(IntToStr(-9223372036854775807LL - 1), "-9223372036854775808");
    // IntToHex pads with zeros to the width given and writes upper-case digits.
    EXPECT_EQ(IntToHex(0xCBF43926u, 8), "CBF43926");
    EXPECT_EQ(IntToHex(0x1Fu, 8), "0000001F");
}

// TryStrToFloat takes only the settings' decimal separator, with no grouping, and trims blanks. An
// underflowing exponent gives 0, while an overflowing one fails, and "nan" and "inf" are refused.
TEST(FloatTextTest, ParsesWithTheSettingsDecimalSeparator)
{
    const TFormatSettings br = PtBrFormatSettings();
    double v = 0;
    EXPECT_TRUE(TryStrToFloat(" 1234,5 ", v, br));
    EXPECT_EQ(v, 1234.5);
    EXPECT_TRUE(TryStrToFloat("-1,5E3", v, br));
    EXPECT_EQ(v, -1500);
    EXPECT_TRUE(TryStrToFloat("+.5", v, InvariantFormatSettings()));
    EXPECT_EQ(v, 0.5);
    EXPECT_TRUE(TryStrToFloat("1e-400", v, InvariantFormatSettings()));
    EXPECT_EQ(v, 0);
    for (const char* bad : {"", "1.234,5", "1,5,0", "1e", "1e+", "abc", "1e999", "--1", "1 2", "nan", "inf"}) {
        v = 42;
        EXPECT_FALSE(TryStrToFloat(bad, v, br)) << bad;
        EXPECT_EQ(v, 42) << bad;
    }
    EXPECT_FALSE(TryStrToFloat("1,5", v, InvariantFormatSettings()));
    try {
        StrToFloat("x1", InvariantFormatSettings());
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'x1' is not a valid floating point value");
    }
}

TEST(TextTest, TrimsCasesComparesAndReplaces)
{
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(TrimLeft("  a  "), "a  ");
    EXPECT_EQ(TrimRight("  a  "), "  a");
    EXPECT_EQ(Trim("\xC2\xA0x"), "\xC2\xA0x"); // UTF-8 bytes are above the space: kept
    // UpperCase and LowerCase map only ASCII letters. AnsiUpperCase and AnsiLowerCase also map
    // accented UTF-8 letters, and leave ß and bytes that are not valid UTF-8 as they are.
    EXPECT_EQ(UpperCase("abc-Ção"), "ABC-ÇãO");
    EXPECT_EQ(LowerCase("ABC-Ção"), "abc-Ção");
    EXPECT_EQ(AnsiUpperCase("tinta acrílica ção ü ß"), "TINTA ACRÍLICA ÇÃO Ü ß");
    EXPECT_EQ(AnsiLowerCase("ÁGUA É ÇÃO"), "água é ção");
    EXPECT_EQ(AnsiUpperCase("a\xff\xc3"
                            "b"),
              "A\xff\xc3"
              "B"); // invalid UTF-8 bytes are kept
    EXPECT_EQ(AnsiUpperCase(""), "");
    // CompareText ignores case, and after a common prefix the longer text is greater, so "ab" is
    // greater than "A".
    EXPECT_EQ(CompareText("latex.DBF", "LATEX.dbf"), 0);
    EXPECT_LT(CompareText("a", "B"), 0);
    EXPECT_GT(CompareText("ab", "A"), 0);
    EXPECT_TRUE(SameText("Grupo", "GRUPO"));
    EXPECT_FALSE(SameText("Grupo", "GRUPOS"));
    EXPECT_EQ(ReplaceAll("a|b|c", "|", "\r\n"), "a\r\nb\r\nc");
    // ReplaceAll scans left to right without overlap, so "aaa" gives "ba". It is case-sensitive,
    // and an empty search text changes nothing.
    EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceAll("Aa", "a", "x"), "Ax");
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

// ScopedFormatSettings makes its settings the default while it lives and restores the earlier
// default when it ends.
TEST(FormatSettingsTest, ScopedSettingsRestoreTheDefault)
{
    const char before = DefaultFormatSettings().DecimalSeparator;
    {
        ScopedFormatSettings scoped(PtBrFormatSettings());
        EXPECT_EQ(DefaultFormatSettings().DecimalSeparator, ',');
        EXPECT_EQ(DefaultFormatSettings().ThousandSeparator, '.');
        EXPECT_EQ(FormatFloat("#,##0", 1234567), "1.234.567");
    }
    EXPECT_EQ(DefaultFormatSettings().DecimalSeparator, before);
}

// TryStrToBool accepts the settings' true and false words ignoring case, or a number where zero is
// false and any other value is true. Other words fail.
TEST(BoolTextTest, ReadsWordsAndNumbers)
{
    const TFormatSettings s = InvariantFormatSettings();
    struct Case {
        const char* text;
        bool ok;
        bool value;
    };
    const Case cases[] = {{"True", true, true},  {"TRUE", true, true},   {"false", true, false}, {"0", true, false},
                          {"-1", true, true},    {"2.5", true, true},    {"0.0", true, false},   {"", false, false},
                          {"yes", false, false}, {"Truee", false, false}};
    for (const auto& c : cases) {
        bool v = !c.value;
        EXPECT_EQ(TryStrToBool(c.text, v, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    TFormatSettings br = PtBrFormatSettings();
    // Matches against these words ignore case, so "s" is true, and numbers still parse with the
    // decimal comma. BoolToStr with the word flag returns the first true word; without it, true is
    // "-1" and false is "0".
    br.TrueBoolStrs = {"Verdadeiro", "S"};
    br.FalseBoolStrs = {"Falso", "N"};
    EXPECT_TRUE(StrToBool("s", br));
    EXPECT_FALSE(StrToBool("n", br));
    EXPECT_TRUE(StrToBool("0,5", br));
    EXPECT_EQ(BoolToStr(true, true, br), "Verdadeiro");
    EXPECT_EQ(BoolToStr(false), "0");
    EXPECT_EQ(BoolToStr(true), "-1");
    EXPECT_THROW(StrToBool("talvez", br), EConvertError);
}
