// The DBF statement parser on texts that need no table: how each statement is classified and what it
// gathers, and the parser's error texts.
#include "dbfprovider/DBFDirectCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Mirrors the fields of a TColumnInfo so expected and parsed columns compare member by member. In
// the cases below, CREATE TABLE gives -1 for a Length or Scale the statement leaves out, while
// ALTER TABLE gives 0.
struct Column {
    std::string Name, DataType;
    int Length, Scale;
    bool NotNull;
    std::string Default;
};

// The defaults let a case that gathers no columns and no ALTER or PACK options be written with
// just the text, kind and table, as in {"DROP TABLE t", dkDropTable, "t"}.
struct ParseCase {
    std::string Sql;
    int Kind;
    std::string Table;
    int Alter = akNone;
    bool PackMemo = false, PackDbf = false;
    std::vector<Column> Columns = {};
};

// Copies the parsed columns in the parser's order, so a case's Columns list must follow the order
// of the statement.
std::vector<Column> ColumnsOf(const TDBFDirectCommand& c)
{
    std::vector<Column> r;
    for (const TColumnInfo& i : c.Members.Columns)
        r.push_back({i.Name, i.DataType, i.Length, i.Scale, i.NotNull, i.DefaultValue});
    return r;
}

// SetSQL has to come first because ParseDDL works on the text already set. A parse error escapes
// as an exception, which fails the calling test.
void Parse(TDBFDirectCommand& c, const std::string& sql)
{
    c.SetSQL(sql);
    c.ParseDDL();
}

// Non-DDL texts and DDL keywords with no table after them ("CREATE TABLE", "ZAP", "PACK MEMO")
// come back as dkNone without an error. A bare "ALTER TABLE", however, is still dkAlterTable with
// an empty name. Names quoted with [ ] or ' ' come back in double quotes when they hold a space,
// while ZAP "LATEX" gives the bare LATEX.
TEST(DBFDirectCommandParse, ClassifiesStatements)
{
    const std::vector<ParseCase> cases = {
        {"select * from latex limit 1", dkNone, ""},
        {"  SELECT * FROM precos WHERE (descricao like 'BASE %') and (ultpreco > 0)", dkNone, ""},
        {"insert into t values (1)", dkNone, ""},
        {"delete from t", dkNone, ""},
        {"with x as (select 1) select * from x", dkNone, ""},
        {"CREATE TABLE", dkNone, ""},
        {"drop table", dkNone, ""},
        {"CREATE TABLE IF NOT EXISTS t (a INTEGER)",
         dkCreateTableIfNotExists,
         "t",
         akNone,
         false,
         false,
         {{"a", "INTEGER", -1, -1, false, ""}}},
        {"create table t (a varchar(10) not null, b numeric(10, 2))",
         dkCreateTable,
         "t",
         akNone,
         false,
         false,
         {{"a", "varchar", 10, -1, true, ""}, {"b", "numeric", 10, 2, false, ""}}},
        {"DROP TABLE t", dkDropTable, "t"},
        {"drop table if exists t", dkDropTableIfExists, "t"},
        {"DROP TABLE \"a b\"", dkDropTable, "\"a b\""},
        {"DROP TABLE [a b]", dkDropTable, "\"a b\""},
        {"DROP TABLE 'a b'", dkDropTable, "\"a b\""},
        {"ZAP \"LATEX\"", dkZap, "LATEX"},
        {"zap t", dkZap, "t"},
        {"ZAP", dkNone, ""},
        {"REINDEX t", dkReindex, "t"},
        {"PACK t", dkPack, "t"},
        {"PACK MEMO t", dkPack, "t", akNone, true, false},
        {"pack dbf t", dkPack, "t", akNone, false, true},
        {"PACK MEMO", dkNone, ""},
        {"PACK", dkNone, ""},
        {"DROP INDEX ix ON t", dkDropIndex, "t"},
        {"ALTER TABLE t ADD COLUMN c C(10) NOT NULL",
         dkAlterTable,
         "t",
         akAdd,
         false,
         false,
         {{"c", "C", 10, 0, true, ""}}},
        {"ALTER TABLE t ADD c D NOT NULL", dkAlterTable, "t", akAdd, false, false, {{"c", "D", 0, 0, true, ""}}},
        {"alter table t add n N(10, 2) default 5",
         dkAlterTable,
         "t",
         akAdd,
         false,
         false,
         {{"n", "N", 10, 2, false, "5"}}},
        {"ALTER TABLE t ADD c C(5) NULL", dkAlterTable, "t", akAdd, false, false, {{"c", "C", 5, 0, false, "NULL"}}},
        {"ALTER TABLE t ADD n N(5) NEXTVALUE 3 STEP 1 NOT NULL",
         dkAlterTable,
         "t",
         akAdd,
         false,
         false,
         {{"n", "N", 5, 0, true, ""}}},
        {"ALTER TABLE t DROP COLUMN c", dkAlterTable, "t", akDrop, false, false, {{"c", "", 0, 0, false, ""}}},
        {"ALTER TABLE t ALTER \"my c\" C(20)",
         dkAlterTable,
         "t",
         akAlter,
         false,
         false,
         {{"my c", "C", 20, 0, false, ""}}},
        // The parse stops at a token its state does not take and keeps what it gathered.
        {"ALTER TABLE t ADD c C(10) junk NOT NULL",
         dkAlterTable,
         "t",
         akAdd,
         false,
         false,
         {{"c", "C", 10, 0, false, ""}}},
        {"ALTER TABLE", dkAlterTable, ""},
    };
    // Each case gets its own command object, so nothing parsed in one case is carried into the
    // next.
    for (const ParseCase& tc : cases) {
        SCOPED_TRACE(tc.Sql);
        TDBFDirectCommand c;
        Parse(c, tc.Sql);
        // DDLKind is compared against the plain int Kind of the case.
        EXPECT_EQ(c.DDLKind, tc.Kind);
        EXPECT_EQ(c.TableName, tc.Table);
        EXPECT_EQ(c.AlterKind, tc.Alter);
        EXPECT_EQ(c.PackMemo, tc.PackMemo);
        EXPECT_EQ(c.PackDbf, tc.PackDbf);
        const std::vector<Column> got = ColumnsOf(c);
        // An ASSERT stops the indexing below from running past the shorter list. It also ends the
        // whole test, so the cases after a size mismatch go unchecked.
        ASSERT_EQ(got.size(), tc.Columns.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Name, tc.Columns[i].Name);
            EXPECT_EQ(got[i].DataType, tc.Columns[i].DataType);
            EXPECT_EQ(got[i].Length, tc.Columns[i].Length);
            EXPECT_EQ(got[i].Scale, tc.Columns[i].Scale);
            EXPECT_EQ(got[i].NotNull, tc.Columns[i].NotNull);
            EXPECT_EQ(got[i].Default, tc.Columns[i].Default);
        }
    }
}

// With "(" after IF, the parser takes IF as the table name rather than the start of IF NOT EXISTS,
// and both columns are still gathered.
TEST(DBFDirectCommandParse, TableNamedIf)
{
    TDBFDirectCommand c;
    Parse(c, "CREATE TABLE IF (a INTEGER, b TEXT)");
    EXPECT_EQ(c.DDLKind, dkCreateTable);
    EXPECT_EQ(c.TableName, "IF");
    EXPECT_EQ(c.Members.Columns.size(), 2u);
}

// DROP INDEX records the index as a single ckIndex constraint, and the [my ix] name is stored in
// its double-quoted form "\"my ix\"".
TEST(DBFDirectCommandParse, DropIndexKeepsTheNormalisedIndexName)
{
    TDBFDirectCommand c;
    Parse(c, "DROP INDEX [my ix] ON t");
    ASSERT_EQ(c.Members.Constraints.size(), 1u);
    EXPECT_EQ(c.Members.Constraints[0].Name, "\"my ix\"");
    EXPECT_EQ(c.Members.Constraints[0].Kind, ckIndex);
}

// Each text must make ParseDDL throw, and the exception's what() must match exactly. If a parse
// returns normally, the case is reported as "no error".
TEST(DBFDirectCommandParse, ErrorTexts)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CREATE VIEW v AS SELECT 1", "Unexpected token VIEW"},
        {"drop trigger x", "Unexpected token trigger"},
        {"CREATE TABLE IF EXISTS t (a INTEGER)", "Invalid statement"},
        {"DROP TABLE IF NOT EXISTS t", "Invalid statement"},
        {"CREATE TABLE IF NOT t (a INTEGER)", "Invalid statement"},
        {"CREATE TABLE IF x", "Invalid statement"},
        {"CREATE TABLE t", "Invalid statement"},
        {"CREATE TABLE t ()", "Invalid statement"},
        {"CREATE INDEX 1 ON t (a)", "IndexName expected"},
        {"CREATE INDEX ix ON (a)", "TableName expected"},
        {"CREATE INDEX ix ON t a", "Invalid index expression"},
        {"CREATE INDEX ix ON t (a", "Invalid index expression"},
        {"CREATE INDEX ix ON t ()", "Invalid index expression"},
        {"ALTER TABLE t ADD c C(5) NOT 5", "\"NULL\" expected after \"NOT\" instead of \"5\""},
        // Without a catalogue no table can be found for a field number.
        {"CREATE INDEX ix ON t (a)", "Table t not found"},
        {"CREATE UNIQUE INDEX ix ON t (a)", "Table t not found"},
        // UNIQUE only before INDEX, and only in CREATE.
        {"CREATE UNIQUE TABLE t (a INTEGER)", "Unexpected token TABLE"},
        {"DROP UNIQUE INDEX ix ON t", "Unexpected token UNIQUE"},
        {"ALTER TABLE t ADD id INT PRIMARY KEY", "Table t not found"},
    };
    // Some of these texts are well formed. CREATE INDEX and a PRIMARY KEY column fail only because
    // no catalogue holds table t.
    for (const auto& [sql, message] : cases) {
        SCOPED_TRACE(sql);
        TDBFDirectCommand c;
        c.SetSQL(sql);
        // Only exceptions derived from std::exception are caught, so any other kind of throw
        // escapes and aborts the test.
        try {
            c.ParseDDL();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// The keyword table holds both the DBF maintenance words and ordinary SQL words.
TEST(DBFDirectCommandParse, KeywordListHoldsTheDBFWords)
{
    const dac::TKeywordTable& k = TDBFParser::DBFKeywords();
    for (const char* w :
         {"CREATE", "DROP",  "TABLE",   "PACK",    "MEMO",    "DBF",       "ZAP",  "REINDEX", "ALTER",  "ADD",
          "COLUMN", "NULL",  "PRIMARY", "UNIQUE",  "DEFAULT", "NEXTVALUE", "STEP", "INDEX",   "ON",     "FOREIGN",
          "DELETE", "CHECK", "IN",      "COLLATE", "CASE",    "EXCEPT",    "IF",   "EXISTS",  "SELECT", "FROM"})
        EXPECT_TRUE(k.Contains(w)) << w;
    // Lower-case lookups find the same entries, so keywords are matched regardless of letter case.
    EXPECT_EQ(k.Find("select"), dac::kwSELECT);
    EXPECT_EQ(k.Find("on"), dac::kwON);
    // A table name such as LATEX is not a keyword, which lets it be read as a plain identifier.
    EXPECT_FALSE(k.Contains("LATEX"));
}

} // namespace
