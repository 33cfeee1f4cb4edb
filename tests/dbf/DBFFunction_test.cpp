/*
 * Checks the dBase-style function table: its size, the result of each function on sample
 * arguments, how an overload is picked by name and arguments, value conversion, and registration
 * of the functions with a SQLite connection. Call looks up an overload with FindDBFFunction, runs
 * it with CallDBFFunction and renders the outcome as a type-tagged string, so a single list of
 * cases can check both the value and the variant type. The SQL tests open a connection, register
 * the functions either directly or through a TDBFFunctionManager, and read back one scalar per
 * statement tagged with its SQLite storage class.
 */
#include "dbf/DBFFunction.h"

#include <set>

#include <gtest/gtest.h>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"

namespace {

using rtl::Variant;

Variant Null() { return Variant::Null(); }
// The variant holds only the encoded date with no time part, so date functions see midnight of
// that day.
Variant Date(int y, int m, int d) { return Variant::FromDateTime(rtl::EncodeDate(y, m, d)); }

// The result as "<type>:<text>", "NULL" for no result, or "!" + the error message.
std::string Call(const char* name, std::vector<Variant> args)
{
    // Every call uses the same shared table. FindDBFFunction picks an overload from the name and
    // the argument list and returns null when nothing fits, which the cases record as "no
    // overload".
    const auto& list = TDBFFunctions::Instance();
    const TDBFFunctionInfo* f = FindDBFFunction(list, name, args);
    if (!f) return "no overload";
    Variant result;
    // Only Exception is caught. Its message gets a "!" prefix, so cases can match the full error
    // text or, with a lone "!", just the fact that an error was raised.
    try {
        CallDBFFunction(list, *f, args, result);
    } catch (const Exception& e) {
        return std::string("!") + e.what();
    }
    // Empty and null results both become "NULL", so the cases cannot tell them apart.
    if (result.IsEmptyOrNull()) return "NULL";
    std::string type;
    // The tag records which variant type the function produced, e.g. YEAR gives u16 and FLOOR
    // gives i32. Any type not listed here, strings included, is tagged "str".
    switch (result.VarType()) {
    case rtl::varInteger: type = "i32"; break;
    case rtl::varInt64: type = "i64"; break;
    case rtl::varDouble: type = "dbl"; break;
    case rtl::varBoolean: type = "bool"; break;
    case rtl::varDate: type = "date"; break;
    case rtl::varByte: type = "u8"; break;
    case rtl::varWord: type = "u16"; break;
    default: type = "str"; break;
    }
    // Dates are rendered as a yyyymmdd number so the check does not depend on date formatting:
    // 2024-01-02 gives 2024*10000 + 1*100 + 2 = 20240102.
    if (result.VarType() == rtl::varDate) {
        int y, m, d;
        rtl::DecodeDate(result.AsDateTime(), y, m, d);
        return type + ":" + std::to_string(y * 10000 + m * 100 + d);
    }
    // Other values use their AsString text, which is why booleans appear as "True" or "False".
    return type + ":" + result.AsString();
}

// An Expected value of exactly "!" accepts any error. A longer "!" text must match the message
// exactly.
struct Case {
    const char* Name;
    std::vector<Variant> Args;
    const char* Expected;
};

// Names go into a set, so the 74 entries with 55 distinct names mean 19 entries repeat a name as
// further overloads.
TEST(DBFFunction, TableHas55NamesAnd74Overloads)
{
    const auto& list = TDBFFunctions::Instance();
    EXPECT_EQ(list.Count(), 74);
    std::set<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.insert(list.Items(i).Name);
    EXPECT_EQ(names.size(), 55u);
}

TEST(DBFFunction, Results)
{
    // The cases pin down the dBase rules. STR pads to a width (10 by default) and fills the whole
    // width with asterisks when the number does not fit. ROUND rounds half to even, so 2.5 gives 2
    // and 3.5 gives 4. LEN counts bytes, so "ação" in UTF-8 gives 6. Out-of-range sizes or
    // divisors raise "Invalid arguments for function" followed by the name.
    const Case cases[] = {
        // STR
        {"STR", {Variant(3.14159), Variant(10), Variant(2)}, "str:   3.14159"},
        {"STR", {Variant(5), Variant(3)}, "str:  5"},
        {"STR", {Variant(123456), Variant(3)}, "str:***"},
        {"STR", {Variant(2.5)}, "str:         2"},
        {"STR", {Variant(123.0), Variant(10), Variant(2)}, "str:    123.00"},
        {"STR", {Variant(12345.0), Variant(10), Variant(2)}, "str:  12345.00"},
        {"STR", {Variant(-12.5), Variant(12), Variant(4)}, "str:    -12.5000"},
        {"STR", {Variant(7), Variant(5), Variant(0), Variant("0")}, "str:00007"},
        {"STR", {Variant(7), Variant(99)}, "str:         7"},
        {"STR", {Variant(1e300)}, "str:**********"},
        {"STR", {Null(), Variant(5)}, "NULL"},
        // rounding and numbers
        {"ROUND", {Variant(2.5)}, "i64:2"},
        {"ROUND", {Variant(3.5)}, "i64:4"},
        {"ROUND", {Variant(1.25), Variant(1)}, "dbl:1.2"},
        {"ROUND", {Variant(1250.0), Variant(-2)}, "dbl:1200"},
        {"ROUND", {Variant(1e300)}, "!Invalid arguments for function ROUND"},
        {"FLOOR", {Variant(-1.5)}, "i32:-2"},
        {"CEIL", {Variant(1.2)}, "i32:2"},
        {"FLOOR", {Variant(1e20)}, "!Invalid arguments for function FLOOR"},
        {"INT", {Variant(-7.9)}, "i64:-7"},
        {"ABS", {Variant(-2)}, "dbl:2"},
        {"ABS", {Null()}, "NULL"},
        {"MOD", {Variant(-7), Variant(3)}, "i64:-1"},
        {"MOD", {Variant(7), Variant(0)}, "!Invalid arguments for function MOD"},
        {"MIN", {Variant(1), Variant(2)}, "dbl:1"},
        {"MAX", {Variant("a"), Variant("b")}, "no overload"},
        {"VAL", {Variant("12")}, "i32:12"},
        {"VAL", {Variant("1.5")}, "dbl:1.5"},
        {"VAL", {Variant("x")}, "NULL"},
        {"BITTEST", {Variant(5), Variant(2)}, "i32:1"},
        {"BITTEST", {Variant(5), Variant(32)}, "!Invalid arguments for function BITTEST"},
        // texts
        {"PADC", {Variant("ab"), Variant(5), Variant("*")}, "str:*ab**"},
        {"PADL", {Variant("abcdef"), Variant(3)}, "str:abcdef"},
        {"PADL", {Variant("ab"), Variant(4)}, "str:  ab"},
        {"PADR", {Variant("ab"), Variant(4), Variant("")}, "str:ab  "},
        {"PADR", {Variant("ab"), Variant(std::int64_t(1) << 40)}, "!Invalid arguments for function PADR"},
        {"LEFT", {Null(), Variant(2)}, "NULL"},
        {"LEFT", {Variant("ab"), Null()}, "NULL"},
        {"LEFT", {Variant("abc"), Variant(2)}, "str:ab"},
        {"LEFT", {Variant("abc"), Variant(-1)}, "str:"},
        {"RIGHT", {Variant("abc"), Variant(5)}, "str:abc"},
        {"RIGHT", {Variant("abc"), Variant(2)}, "str:bc"},
        {"SUBSTR", {Variant("abcdef"), Variant(0), Variant(2)}, "str:ab"},
        {"SUBSTR", {Variant("abcdef"), Variant(3)}, "str:cdef"},
        {"SUBSTR", {Variant("abcdef"), Variant(5), Variant(10)}, "str:ef"},
        {"SUBSTR", {Variant("abc"), Variant(9)}, "str:"},
        {"REPLICATE", {Variant("ab"), Variant(3)}, "str:ababab"},
        {"REPLICATE", {Variant("ab"), Variant(0)}, "str:"},
        {"REPLICATE", {Variant("ab"), Variant(std::int64_t(1) << 62)}, "!Invalid arguments for function REPLICATE"},
        {"SPACE", {Variant(3)}, "str:   "},
        {"SPACE", {Variant(-3)}, "str:"},
        {"SPACE", {Variant(2000000000)}, "!Invalid arguments for function SPACE"},
        {"AT", {Variant("b"), Variant("abcb"), Variant(3)}, "i64:4"},
        {"AT", {Variant("x"), Variant("abc"), Variant(2)}, "i64:0"},
        {"AT", {Variant("b"), Variant("abcb"), Variant(0)}, "i64:2"},
        {"POS", {Variant("c"), Variant("abc")}, "i64:3"},
        {"POS", {Variant("b"), Variant("abcb"), Variant(3)}, "i32:4"},
        {"CHRTRAN", {Variant("abc"), Variant("ab"), Variant("x")}, "str:xc"},
        {"STRTRAN", {Variant("a-b-c"), Variant("-")}, "str:abc"},
        {"STRTRAN", {Variant("a-b"), Variant("-"), Variant("+")}, "str:a+b"},
        {"ISUPPER", {Variant("1")}, "bool:True"},
        {"ISLOWER", {Variant("A")}, "bool:False"},
        {"ISDIGIT", {Variant("")}, "bool:False"},
        {"ISALPHA", {Variant("z1")}, "bool:True"},
        // Case changes and letter tests know every letter with a case pair, not only a-z.
        {"UPPER", {Variant("ação")}, "str:AÇÃO"},
        {"LOWER", {Variant("ÇÃO Ÿ")}, "str:ção ÿ"},
        {"PROPER", {Variant("éLAN çà")}, "str:Élan Çà"},
        {"ISUPPER", {Variant("é")}, "bool:False"},
        {"ISUPPER", {Variant("Éa")}, "bool:True"},
        {"ISLOWER", {Variant("ç")}, "bool:True"},
        {"ISLOWER", {Variant("Ç")}, "bool:False"},
        {"ISALPHA", {Variant("ñ")}, "bool:True"},
        {"ISALPHA", {Variant("¿")}, "bool:False"},
        {"LOWER", {Variant("ABC")}, "str:abc"},
        {"PROPER", {Variant("jOHN smith")}, "str:John Smith"},
        {"LTRIM", {Variant("  a ")}, "str:a "},
        {"TRIM", {Variant(" a  ")}, "str:a"},
        {"ALLTRIM", {Variant("\t a\r\n")}, "str:a"},
        {"LEN", {Variant("ação")}, "i64:6"},
        {"ASC", {Variant("A")}, "u8:65"},
        {"ASC", {Variant("")}, "u8:0"},
        {"CHR", {Variant(65)}, "str:A"},
        {"TRANSFORM", {Variant("x")}, "str:x"},
        {"TRANSFORM", {Variant("x"), Variant("@!")}, "!Invalid arguments for function TRANSFORM"},
        {"IIF", {Variant(true), Variant("x"), Variant(1)}, "str:x"},
        {"IIF", {Variant(1), Variant("x"), Variant("y")}, "str:x"},
        {"IIF", {Variant(0), Variant("x"), Variant("y")}, "str:y"},
        {"EMPTY", {Null()}, "bool:True"},
        {"EMPTY", {Variant("  ")}, "bool:False"},
        {"EMPTY", {Variant(0.0)}, "bool:True"},
        {"NOT", {Variant("0")}, "bool:True"},
        {"NOT", {Variant("True")}, "bool:False"},
        {"NOT", {Variant("abc")}, "!Invalid arguments for function NOT"},
        {"NOT", {Null()}, "!"},
        {"DELETED", {}, "bool:False"},
        {"RECNO", {}, "NULL"},
        {"FSIZE", {Variant("x")}, "i32:0"},
        // dates
        {"DTOC", {Null()}, "str:    -  -  "},
        {"DTOC", {Date(2024, 1, 2)}, "str:2024-01-02"},
        {"DTOC", {Date(2024, 1, 2), Variant(1)}, "str:20240102"},
        {"DTOC", {Date(2024, 1, 2), Variant(5)}, "NULL"},
        {"DTOS", {Null()}, "str:        "},
        {"DTOS", {Date(2024, 1, 2)}, "str:20240102"},
        {"DTOS", {Variant("2024-01-02")}, "str:20240102"},
        {"DTOS", {Variant("rubbish")}, "str:        "},
        {"YEAR", {Null()}, "i32:0"},
        {"YEAR", {Date(2024, 1, 2)}, "u16:2024"},
        {"MONTH", {Date(2024, 1, 2)}, "u16:1"},
        {"DAY", {Date(2024, 1, 2)}, "u16:2"},
        {"CTOD", {Null()}, "i32:0"},
        {"CTOD", {Variant("20240102")}, "date:20240102"},
        {"CTOD", {Variant("2024-03-04")}, "date:20240304"},
        {"CTOD", {Variant("20230230")}, "!"},
        {"TTOC", {Variant::FromDateTime(rtl::EncodeDate(2024, 1, 2) + 0.5)}, "str:20240102120000"},
        {"TTOC", {Variant::FromDateTime(rtl::EncodeDate(2024, 1, 2) + 0.5), Variant(2)}, "str:12:00:00"},
        {"TTOC", {Variant::FromDateTime(rtl::EncodeDate(2024, 1, 2) + 0.5), Variant(3)}, "str:2024-01-02T12:00:00"},
        {"TTOD", {Variant(45293.75)}, "i64:45293"},
    };
    // Each case runs independently, and a failure message names the function, so one bad case does
    // not hide the others.
    for (const auto& c : cases) {
        std::string got = Call(c.Name, c.Args);
        std::string expected = c.Expected;
        if (expected == "!")
            EXPECT_EQ(got.substr(0, 1), "!") << c.Name << " gave " << got;
        else
            EXPECT_EQ(got, expected) << c.Name;
    }
}

// Lookup ignores case, so "left" finds the same entry (code 1005) as LEFT. A single string
// argument to DTOS selects the overload declared with a date parameter. The same one-argument list
// matches no LEFT overload, and an unknown name returns null.
TEST(DBFFunction, OverloadsAreFoundByNameWithoutCaseAndByTheLastArgument)
{
    const auto& list = TDBFFunctions::Instance();
    std::vector<Variant> args = {Variant("abc"), Variant(2)};
    const auto* f = FindDBFFunction(list, "left", args);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Code, 1005);
    std::vector<Variant> dtos = {Variant("20240102")};
    f = FindDBFFunction(list, "DTOS", dtos);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ArgTypes[0], atDate);
    EXPECT_FALSE(FindDBFFunction(list, "LEFT", dtos));
    EXPECT_FALSE(FindDBFFunction(list, "NOPE", dtos));
}

// A failed conversion returns false and leaves the output variant unchanged, as the "untouched"
// check shows. A numeric string converts to a date serial (45293). A double becomes its shortest
// text, "1.1". A date becomes yyyymmdd text. An integer does not convert to a boolean.
TEST(DBFFunction, TryConvertValue)
{
    Variant r = Variant("untouched");
    EXPECT_TRUE(TryConvertValue(Variant("12"), rtl::varInteger, r));
    EXPECT_EQ(r.AsInteger(), 12);
    r = Variant("untouched");
    EXPECT_FALSE(TryConvertValue(Variant("x"), rtl::varInteger, r));
    EXPECT_EQ(r.AsString(), "untouched");
    EXPECT_FALSE(TryConvertValue(Variant("not a date"), rtl::varDate, r));
    EXPECT_TRUE(TryConvertValue(Variant("45293"), rtl::varDate, r));
    EXPECT_EQ(r.AsDateTime(), 45293);
    EXPECT_TRUE(TryConvertValue(Variant(1.1), rtl::varString, r));
    EXPECT_EQ(r.AsString(), "1.1");
    EXPECT_TRUE(TryConvertValue(Date(2024, 1, 2), rtl::varString, r));
    EXPECT_EQ(r.AsString(), "20240102");
    EXPECT_FALSE(TryConvertValue(Variant(1), rtl::varBoolean, r));
}

} // namespace

#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteErrorVirtual.h"
#include "tests/sqlvirtual/SQLiteTestUtil.h"

namespace {

// Prepares and executes one statement and reports only the first column of the first row. A
// statement that yields no row returns "<no row>" instead of throwing.
std::string SqlScalar(TSQLiteConnection& c, const std::string& sql)
{
    TSQLiteCommand cmd;
    cmd.SetConnection(&c);
    cmd.SetSQL(sql);
    cmd.Prepare();
    cmd.Execute();
    if (cmd.LastStepResult() != SQLITE_ROW) return "<no row>";
    const unsigned char* t = sqlite3_column_text(cmd.Statement(), 0);
    std::string type;
    switch (sqlite3_column_type(cmd.Statement(), 0)) {
    case SQLITE_INTEGER: type = "int:"; break;
    case SQLITE_FLOAT: type = "real:"; break;
    case SQLITE_TEXT: type = "text:"; break;
    case SQLITE_NULL: return "NULL";
    default: type = "blob:"; break;
    }
    // A null text pointer (for example from a zero-length blob) is rendered as an empty value
    // after the tag.
    return type + (t ? reinterpret_cast<const char*>(t) : "");
}

// After registration the dBase versions replace SQLite's built-ins of the same name. round(2.5)
// comes back as integer 2, where SQLite's own round returns a real, and two-argument min returns a
// real. Brackets let the keyword LEFT be called as a function.
TEST(DBFFunctionSql, DBaseFunctionsTakePrecedenceInSql)
{
    auto c = sqlitetest::Open();
    RegisterDBFFunctions(*c);
    const std::pair<const char*, const char*> cases[] = {
        {"select round(2.5)", "int:2"},
        {"select round(3.5)", "int:4"},
        {"select round(1.25, 1)", "real:1.2"},
        {"select floor(-1.5)", "int:-2"},
        {"select sqrt(4)", "real:2.0"},
        {"select log10(100)", "real:2.0"},
        {"select mod(-7, 3)", "int:-1"},
        {"select min(1, 2)", "real:1.0"},
        {"select upper('abc')", "text:ABC"},
        {"select Str(3.14159, 10, 2)", "text:   3.14159"},
        {"select dtos('2024-01-02')", "text:20240102"},
        {"select substr('abcdef', 0, 2)", "text:ab"},
        {"select iif(1, 'x', 'y')", "text:x"},
        {"select [left]('abc', 2)", "text:ab"},
        {"select abs(null)", "NULL"},
        {"select padl('ab', 4, '*')", "text:**ab"},
    };
    // Each statement runs on the same connection, and a mismatch reports the SQL text.
    for (const auto& [sql, expected] : cases) EXPECT_EQ(SqlScalar(*c, sql), expected) << sql;
    // The same failures that raise in Call must reach SQL callers as ESQLiteError. Reaching
    // ADD_FAILURE means the statement did not throw.
    for (const char* sql : {"select min('a', 'b')", "select mod(1, 0)", "select space(2000000000)"}) {
        try {
            SqlScalar(*c, sql);
            ADD_FAILURE() << sql;
        } catch (const ESQLiteError& e) {
            // The first 31 characters are exactly "Invalid arguments for function ", so the check
            // ignores which function name follows.
            EXPECT_EQ(std::string(e.what()).substr(0, 31), "Invalid arguments for function ") << sql;
        }
    }
}

TEST(DBFFunctionSql, ManagerOfTheDBaseDescriptorClass)
{
    auto c = sqlitetest::Open();
    // The manager is bound to the connection, and registering through it installs the functions
    // there as well, as the replicate query confirms.
    TDBFFunctionManager manager(*c);
    RegisterDBFFunctions(manager);
    EXPECT_EQ(manager.Count(), 70u); // DTOS and TTOC with one argument, TTOC with two share descriptors
    EXPECT_EQ(SqlScalar(*c, "select replicate('ab', 3)"), "text:ababab");
}

} // namespace
