// The table-definition parser: the cases it must read, and a comparison with what SQLite itself reports
// (its table_info, index_list/index_info and foreign_key_list pragmas) for the same statements.
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "sqlvirtual/VirtualDataText.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

using namespace sqlvirtual;

namespace {

// Parses with an empty table name, which the parser fills from the statement; only the members are
// returned.
TTableMembers Parse(const std::string& sql, std::string table = {})
{
    TTableMembers m;
    TSQLiteMetaData::ParseTableSQL(sql, table, m);
    return m;
}

TEST(ParseTableSQL, ReadsColumnsTypesDefaultsAndColumnConstraints)
{
    std::string table;
    TTableMembers m;
    TSQLiteMetaData::ParseTableSQL(
        "CREATE TABLE Pessoas (id integer primary key, name varchar(30) not null default 'x')", table, m);
    EXPECT_EQ(table, "Pessoas");
    ASSERT_EQ(m.Columns.size(), 2u);
    EXPECT_EQ(m.Columns[0].Name, "id");
    EXPECT_EQ(m.Columns[0].DataType, "integer");
    // An integer primary key column is flagged auto-increment because it is the rowid. NotNull
    // stays false because the text has no NOT NULL.
    EXPECT_TRUE(m.Columns[0].AutoIncrement);
    EXPECT_FALSE(m.Columns[0].NotNull);
    EXPECT_EQ(m.Columns[1].Name, "name");
    EXPECT_EQ(m.Columns[1].DataType, "varchar");
    EXPECT_EQ(m.Columns[1].Length, 30);
    // -1 marks an absent size part: varchar(30) has a length but no scale.
    EXPECT_EQ(m.Columns[1].Scale, -1);
    EXPECT_TRUE(m.Columns[1].NotNull);
    // Defaults are kept as raw SQL text, quotes included.
    EXPECT_EQ(m.Columns[1].DefaultValue, "'x'");
    EXPECT_FALSE(m.Columns[1].AutoIncrement);
    ASSERT_EQ(m.Constraints.size(), 1u);
    EXPECT_EQ(m.Constraints[0].Kind, ckPrimaryKey);
    // Generated constraint names use the lowercased table name, here "pk_" plus "pessoas".
    EXPECT_EQ(m.Constraints[0].Name, "pk_pessoas");
    ASSERT_EQ(m.Constraints[0].Columns.size(), 1u);
    // Constraint columns refer to columns by their zero-based position in Columns.
    EXPECT_EQ(m.Constraints[0].Columns[0].ColumnIndex, 0);
}

TEST(ParseTableSQL, TypeSizesAndMultiWordTypes)
{
    const struct {
        const char* Column;
        const char* DataType;
        int Length, Scale;
    } cases[] = {
        {"a NUMERIC(10, 2)", "NUMERIC", 10, 2},
        {"a DOUBLE PRECISION", "DOUBLE PRECISION", -1, -1},
        {"a CHAR (5)", "CHAR", 5, -1},
        {"a unsigned big int", "unsigned big int", -1, -1},
        {"a decimal( 12 , 4 ) not null", "decimal", 12, 4},
        {"a", "", -1, -1},
        {"a text collate nocase", "text", -1, -1},
        {"a int constraint nn not null", "int", -1, -1},
        {"a varchar(x)", "varchar", -1, -1},
    };
    // Each column is followed by ", z int", so the second column checks that parsing resumes after
    // the first one. Types may span several words, and a size in parentheses, spaces allowed, is
    // split into Length and Scale. A non-numeric size leaves both at -1. COLLATE and CONSTRAINT
    // end the type, and a column without a type gets an empty one.
    for (const auto& c : cases) {
        const TTableMembers m = Parse(std::string("create table t(") + c.Column + ", z int)");
        ASSERT_EQ(m.Columns.size(), 2u) << c.Column;
        EXPECT_EQ(m.Columns[0].DataType, c.DataType) << c.Column;
        EXPECT_EQ(m.Columns[0].Length, c.Length) << c.Column;
        EXPECT_EQ(m.Columns[0].Scale, c.Scale) << c.Column;
        EXPECT_EQ(m.Columns[1].Name, "z") << c.Column;
    }
}

TEST(ParseTableSQL, NullabilityAutoIncrementAndDefaults)
{
    const struct {
        const char* Column;
        bool NotNull, AutoIncrement;
        const char* Default;
    } cases[] = {
        {"a int null", false, false, ""},
        {"a int not null", true, false, ""},
        {"a autoinc", false, true, ""},
        {"a int autoincrement", false, false, ""},
        {"a integer primary key autoincrement", false, true, ""},
        {"a integer primary key not null", true, true, ""},
        {"a int default -1", false, false, "-1"},
        {"a real default +1.5", false, false, "+1.5"},
        {"a int default (1 + 2) not null", true, false, "(1 + 2)"},
        {"a text default current_timestamp", false, false, "current_timestamp"},
        {"a text default 'it''s'", false, false, "'it''s'"},
        {"a text not null default null", true, false, "null"},
    };
    // Auto-increment is set for an integer primary key with or without AUTOINCREMENT, but not for
    // AUTOINCREMENT after int alone. Defaults keep their sign, parentheses, doubled quotes and
    // keywords verbatim and end before a following NOT NULL. DEFAULT NULL yields the text "null",
    // not an empty default.
    for (const auto& c : cases) {
        const TTableMembers m = Parse(std::string("create table t(") + c.Column + ", z int)");
        ASSERT_EQ(m.Columns.size(), 2u) << c.Column;
        EXPECT_EQ(m.Columns[0].NotNull, c.NotNull) << c.Column;
        EXPECT_EQ(m.Columns[0].AutoIncrement, c.AutoIncrement) << c.Column;
        EXPECT_EQ(m.Columns[0].DefaultValue, c.Default) << c.Column;
    }
}

TEST(ParseTableSQL, TableConstraintsAreNamedAndListTheirColumns)
{
    const TTableMembers m = Parse(
        "CREATE TABLE IF NOT EXISTS [T] (\"a\" int, `b` text, c real,\n"
        "  CONSTRAINT ignored UNIQUE (a, b DESC), -- comment\n"
        "  PRIMARY KEY (c), CHECK ((a > 0) and b <> ''), /* x */ FOREIGN KEY (b) REFERENCES other(x) ON DELETE "
        "CASCADE, unique(c))");
    ASSERT_EQ(m.Columns.size(), 3u);
    EXPECT_EQ(m.Columns[0].Name, "a");
    EXPECT_EQ(m.Columns[1].Name, "b");
    // The five table constraints come in declaration order. A name given with CONSTRAINT is
    // replaced by a generated one.
    ASSERT_EQ(m.Constraints.size(), 5u);
    // Generated names join the kind prefix, the lowercased table name as written (brackets kept)
    // and the column names with "_". A CHECK lists the columns its expression mentions, a FOREIGN
    // KEY its local columns, and DESC marks a descending key column.
    const struct {
        std::uint8_t Kind;
        const char* Name;
        std::vector<std::pair<int, bool>> Columns;
    } expected[] = {
        {ckUnique, "u_[t]_a_b", {{0, false}, {1, true}}},
        {ckPrimaryKey, "pk_[t]", {{2, false}}},
        {ckCheck, "c_[t]_a_b", {{0, false}, {1, false}}},
        {ckForeignKey, "fk_[t]_b", {{1, false}}},
        {ckUnique, "u_[t]_c", {{2, false}}},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.Constraints[i].Kind, expected[i].Kind) << i;
        EXPECT_EQ(m.Constraints[i].Name, expected[i].Name) << i;
        ASSERT_EQ(m.Constraints[i].Columns.size(), expected[i].Columns.size()) << i;
        for (std::size_t j = 0; j < expected[i].Columns.size(); ++j) {
            EXPECT_EQ(m.Constraints[i].Columns[j].ColumnIndex, expected[i].Columns[j].first) << i;
            EXPECT_EQ(m.Constraints[i].Columns[j].Descending, expected[i].Columns[j].second) << i;
        }
    }
    // A single-column integer key made by a table constraint is auto-increment.
    const TTableMembers k = Parse("create table k(id INTEGER, v text, primary key(id))");
    EXPECT_TRUE(k.Columns[0].AutoIncrement);
}

TEST(ParseTableSQL, GivenNameIsKeptAndMalformedTextYieldsFewerMembers)
{
    std::string table = "Given";
    TTableMembers m;
    TSQLiteMetaData::ParseTableSQL("create table other(a int, unique(a))", table, m);
    // A non-empty table name is kept and overrides the one in the statement; generated names
    // lowercase it, giving "u_given_a".
    EXPECT_EQ(table, "Given");
    ASSERT_EQ(m.Constraints.size(), 1u);
    EXPECT_EQ(m.Constraints[0].Name, "u_given_a");

    // No columns are read when there is no parenthesised list, when the first column does not
    // start with a name, or when the input is empty.
    EXPECT_TRUE(Parse("create table t").Columns.empty());
    EXPECT_TRUE(Parse("create table t a int").Columns.empty());
    EXPECT_TRUE(Parse("create table t(1, a int)").Columns.empty());
    EXPECT_TRUE(Parse("").Columns.empty());
    // Truncated input still yields the columns read so far.
    const TTableMembers cut = Parse("create table t(a varchar(10), b numeric(5,");
    ASSERT_EQ(cut.Columns.size(), 2u);
    EXPECT_EQ(cut.Columns[0].Length, 10);
    EXPECT_EQ(cut.Columns[1].DataType, "numeric(5,"); // no ")": not split
    const TTableMembers unterminated = Parse("create table t(a text default 'abc");
    ASSERT_EQ(unterminated.Columns.size(), 1u);
    // An unterminated string default is kept up to the end of the input.
    EXPECT_EQ(unterminated.Columns[0].DefaultValue, "'abc");
}

// ---- SQLite as the oracle ----

struct DbCloser {
    // The deleters let unique_ptr close the database and finalize statements even when an ASSERT
    // returns early.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Prepares sql and binds arg to ?1. A failed prepare is only an EXPECT failure showing SQLite's
// message, so the test goes on. SQLITE_TRANSIENT makes SQLite copy arg.
Stmt Query(sqlite3* db, const char* sql, const std::string& arg)
{
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_text(s, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    return Stmt(s);
}

std::string Text(sqlite3_stmt* s, int c)
{
    const auto* t = sqlite3_column_text(s, c);
    // A NULL column reads as the empty string, which matches an absent parsed default.
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Drops trailing spaces only and lowercases byte by byte, so declared types compare without regard
// to case or trailing blanks.
std::string LowerTrim(std::string s)
{
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

TEST(ParseTableSQL, AgreesWithSQLitePragmas)
{
    const char* statements[] = {
        "CREATE TABLE t1 (id integer primary key, name varchar(30) not null default 'x', price numeric(10, 2), "
        "qty int default -1, born date, note text collate nocase, bin blob)",
        "create table \"T 2\" (a int not null, b text, c real default (0.5), unique (a, b desc), "
        "check (a > 0), primary key (b))",
        "CREATE TABLE IF NOT EXISTS [t3] ([order] varchar(10), `group` char(2) unique, x double precision, "
        "y unsigned big int, constraint fk foreign key (x) references t1(id), "
        "foreign key ([order], y) references t1(name, price))",
        "create table t4 (k1 int, k2 text, v, primary key (k1, k2)) without rowid",
        "create table t5 (a integer primary key autoincrement, b int not null unique, "
        "c text default current_timestamp)",
    };
    Db db;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        // The raw pointer is scoped to this block, so only db is used afterwards.
        db.reset(raw);
    }
    for (const char* sql : statements) {
        ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
        std::string table;
        TTableMembers m;
        TSQLiteMetaData::ParseTableSQL(sql, table, m);
        const std::string name = UnquoteIdentifier(table);
        SCOPED_TRACE(name);

        // Columns: name, declared type, NOT NULL, default text; single-column integer keys.
        Stmt ti = Query(db.get(), "select name, type, \"notnull\", dflt_value, pk from pragma_table_info(?1)", name);
        std::size_t i = 0;
        int keyColumns = 0;
        for (; sqlite3_step(ti.get()) == SQLITE_ROW; ++i) {
            // A row beyond the parsed columns would index past Columns, so that is asserted first.
            ASSERT_LT(i, m.Columns.size());
            const TColumnInfo& c = m.Columns[i];
            EXPECT_EQ(c.Name, Text(ti.get(), 0));
            std::string type = Text(ti.get(), 1);
            int l, s;
            SplitTypeSize(type, l, s);
            EXPECT_EQ(LowerTrim(c.DataType), LowerTrim(type)) << c.Name;
            EXPECT_EQ(c.Length, l) << c.Name;
            EXPECT_EQ(c.Scale, s) << c.Name;
            // SQLite's own NOT NULL flag counts the implicit one of WITHOUT ROWID keys; the parser reads text.
            if (std::string(sql).find("without rowid") == std::string::npos) {
                EXPECT_EQ(c.NotNull, sqlite3_column_int(ti.get(), 2) != 0) << c.Name;
            }
            std::string dflt = c.DefaultValue;
            if (dflt.size() > 1 && dflt.front() == '(' && dflt.back() == ')') dflt = dflt.substr(1, dflt.size() - 2);
            EXPECT_EQ(dflt, Text(ti.get(), 3)) << c.Name;
            // Counts columns with a nonzero key position; single-column integer keys are checked
            // against this below.
            if (sqlite3_column_int(ti.get(), 4) > 0) ++keyColumns;
        }
        EXPECT_EQ(i, m.Columns.size());
        EXPECT_GE(i, 3u);

        // PRIMARY KEY and UNIQUE constraints: the same column sets as SQLite's key and unique indexes
        // (an INTEGER PRIMARY KEY has no index: it is the rowid).
        std::multiset<std::vector<std::pair<int, bool>>> expected, parsed;
        // Only indexes made by PRIMARY KEY or UNIQUE clauses are compared; indexes created
        // separately are excluded by origin.
        Stmt il = Query(db.get(), "select name, origin from pragma_index_list(?1) where origin in ('pk', 'u')", name);
        while (sqlite3_step(il.get()) == SQLITE_ROW) {
            // key = 1 keeps only declared key columns and leaves out the extra columns an index
            // stores; seqno gives their order and desc their direction.
            Stmt ii = Query(db.get(), "select cid, desc from pragma_index_xinfo(?1) where key = 1 order by seqno",
                            Text(il.get(), 0));
            std::vector<std::pair<int, bool>> cols;
            while (sqlite3_step(ii.get()) == SQLITE_ROW)
                cols.emplace_back(sqlite3_column_int(ii.get(), 0), sqlite3_column_int(ii.get(), 1) != 0);
            expected.insert(cols);
        }
        for (const TConstraintInfo& k : m.Constraints) {
            if (k.Kind != ckPrimaryKey && k.Kind != ckUnique) continue;
            std::vector<std::pair<int, bool>> cols;
            for (const TIndexColumnInfo& ic : k.Columns) cols.emplace_back(ic.ColumnIndex, ic.Descending);
            // A single-column INTEGER primary key is the rowid and has no index. Instead of
            // matching an index, it must be flagged auto-increment and be the table's only key
            // column, as in t1 and t5.
            if (k.Kind == ckPrimaryKey && cols.size() == 1 &&
                LowerTrim(m.Columns[cols[0].first].DataType) == "integer") {
                EXPECT_TRUE(m.Columns[cols[0].first].AutoIncrement);
                EXPECT_EQ(keyColumns, 1);
                continue;
            }
            parsed.insert(cols);
        }
        // Multisets compare the column sets regardless of order while still counting duplicates.
        EXPECT_EQ(parsed, expected);

        // FOREIGN KEY constraints: the same "from" columns as SQLite's foreign_key_list.
        std::multiset<std::vector<std::string>> fkExpected, fkParsed;
        // Rows are grouped by foreign key id, keeping the "from" columns in seq order. The ids are
        // then dropped, so the order of the keys is not compared.
        Stmt fk = Query(db.get(), "select id, \"from\" from pragma_foreign_key_list(?1) order by id, seq", name);
        std::map<int, std::vector<std::string>> byId;
        while (sqlite3_step(fk.get()) == SQLITE_ROW) byId[sqlite3_column_int(fk.get(), 0)].push_back(Text(fk.get(), 1));
        for (const auto& [id, cols] : byId) fkExpected.insert(cols);
        for (const TConstraintInfo& k : m.Constraints) {
            if (k.Kind != ckForeignKey) continue;
            std::vector<std::string> cols;
            // Parsed foreign keys are turned into column names through their column positions.
            for (const TIndexColumnInfo& ic : k.Columns) cols.push_back(m.Columns[ic.ColumnIndex].Name);
            fkParsed.insert(cols);
        }
        EXPECT_EQ(fkParsed, fkExpected);
    }
}

} // namespace

// ---- Metadata kinds over a database written by the sqlite3 program ----

#include "SQLiteTestUtil.h"
#include "platform/dac/DAError.h"

#include <cstdlib>
#include <fstream>

namespace {

// The schema has a keyword table name, a name with a quote, a bracket and spaces, a bracketed
// column with a space, a view, and a plain and a unique index. It also has an AUTOINCREMENT
// column, which makes SQLite add sqlite_sequence.
const char* kMetaScript = R"(
create table customers (id integer primary key, name varchar(40) not null, credit numeric(12, 2) default 0,
                        code char(3) unique, check (credit >= 0));
create table "order" (id integer primary key autoincrement, customer int references customers(id),
                      placed date, [my note] text default 'none',
                      foreign key (customer, placed) references customers(id, name));
create table "it's ] odd" (a int, b int, primary key (a, b));
create view rich as select * from customers where credit > 1000;
create index ix_customers_name on customers (name desc, credit);
create unique index ux_order_placed on "order" (placed);
)";

class MetaDataTest : public testing::Test {
protected:
    // The database is written once for the whole suite by the sqlite3 program; FMade records
    // whether that worked.
    static void SetUpTestSuite()
    {
        FFile = sqlitetest::TempFile("metadata");
        FMade = sqlitetest::MakeDatabaseWithCli(FFile, kMetaScript);
    }
    // Removes the whole folder that holds the file.
    static void TearDownTestSuite() { std::filesystem::remove_all(FFile.parent_path()); }
    void SetUp() override
    {
        // If the file could not be built, each test fails with the program's reason instead of
        // running against nothing.
        if (!FMade) FAIL() << sqlitetest::CliFailure();
        // Every test gets a fresh connection and metadata reader over the shared file.
        FConn = sqlitetest::Open(FFile.string(), false);
        FMeta = std::make_unique<TSQLiteMetaData>(FConn.get());
    }
    // The rows of a request as "A|B|..." texts of the given fields.
    std::vector<std::string> Rows(const std::string& kind, const std::vector<std::string>& restrictions,
                                  const std::vector<const char*>& fields)
    {
        TMetaDataResult r;
        FMeta->GetMetaData(kind, restrictions, r);
        std::vector<std::string> rows;
        while (r.Next()) {
            std::string row;
            for (const char* f : fields) {
                const rtl::Variant v = r.FieldByName(f);
                // NULL fields become "<null>" so they stay distinct from empty text.
                row += (row.empty() ? "" : "|") + (v.IsNull() ? std::string("<null>") : v.AsString());
            }
            rows.push_back(row);
        }
        return rows;
    }
    static inline std::filesystem::path FFile;
    static inline bool FMade = false;
    std::unique_ptr<TSQLiteConnection> FConn;
    std::unique_ptr<TSQLiteMetaData> FMeta;
};

using Texts = std::vector<std::string>;

TEST_F(MetaDataTest, Tables)
{
    // The expected rows are in name order and include sqlite_sequence, which the autoincrement
    // column produced.
    EXPECT_EQ(Rows("Tables", {}, {"TABLE_NAME", "TABLE_TYPE"}),
              (Texts{"customers|table", "it's ] odd|table", "order|table", "rich|view", "sqlite_sequence|table"}));
    EXPECT_EQ(Rows("Tables", {"TABLE_TYPE=VIEW"}, {"TABLE_NAME"}), Texts{"rich"});
    EXPECT_EQ(Rows("Tables", {"TABLE_TYPE=x"}, {"TABLE_NAME"}), Texts{});
    // Restriction values match names without regard to case, and TABLE_TYPE accepts a
    // comma-separated list.
    EXPECT_EQ(Rows("Tables", {"TABLE_NAME=ORDER", "TABLE_TYPE=table, view"}, {"TABLE_NAME"}), Texts{"order"});
    // A value with quote and comment characters is matched as a plain name and finds nothing.
    EXPECT_EQ(Rows("Tables", {"TABLE_NAME=x' or 1=1 --"}, {"TABLE_NAME"}), Texts{});
}

TEST_F(MetaDataTest, ColumnsAgreeWithTableInfo)
{
    // The integer key has no size fields. varchar(40) fills DATA_LENGTH, while numeric(12, 2)
    // fills DATA_PRECISION and DATA_SCALE. NULLABLE is 0 only for NOT NULL columns, and
    // PRIMARY_KEY gives the key position, with positions counted from 1.
    EXPECT_EQ(Rows("Columns", {"TABLE_NAME=customers"},
                   {"TABLE_NAME", "COLUMN_NAME", "POSITION", "DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE",
                    "NULLABLE", "DEFAULT_VALUE", "PRIMARY_KEY"}),
              (Texts{"customers|id|1|INTEGER|<null>|<null>|<null>|1|<null>|1",
                     "customers|name|2|varchar|40|<null>|<null>|0|<null>|0",
                     "customers|credit|3|numeric|<null>|12|2|1|0|0",
                     "customers|code|4|char|3|<null>|<null>|1|<null>|0"}));
    // A bracketed table name is accepted and echoed as given, and the column name matches in
    // another case.
    EXPECT_EQ(Rows("Columns", {"TABLE_NAME=[order]", "COLUMN_NAME=MY NOTE"},
                   {"TABLE_NAME", "COLUMN_NAME", "DEFAULT_VALUE"}),
              Texts{"[order]|my note|'none'"});
    // A schema prefix and double quotes around a name holding a quote and a bracket are accepted;
    // PRIMARY_KEY numbers the composite key's columns 1 and 2.
    EXPECT_EQ(Rows("Columns", {"TABLE_NAME=main.\"it's ] odd\""}, {"COLUMN_NAME", "PRIMARY_KEY"}),
              (Texts{"a|1", "b|2"}));
}

TEST_F(MetaDataTest, IndexesAndIndexColumns)
{
    // The UNIQUE clause on code creates the auto-index; the integer key of customers has none.
    EXPECT_EQ(Rows("Indexes", {"TABLE_NAME=customers"}, {"INDEX_NAME", "UNIQUE"}),
              (Texts{"ix_customers_name|0", "sqlite_autoindex_customers_1|1"}));
    EXPECT_EQ(Rows("Indexes", {"TABLE_NAME=customers", "INDEX_NAME=ix_customers_name"}, {"INDEX_NAME"}),
              Texts{"ix_customers_name"});
    EXPECT_EQ(Rows("IndexColumns", {"TABLE_NAME=customers"},
                   {"INDEX_NAME", "COLUMN_NAME", "COLUMN_POSITION", "SORT_ORDER"}),
              (Texts{"ix_customers_name|name|1|ASC", "ix_customers_name|credit|2|ASC",
                     "sqlite_autoindex_customers_1|code|1|ASC"}));
    EXPECT_EQ(Rows("IndexColumns", {"TABLE_NAME=customers", "UNIQUE=1"}, {"INDEX_NAME"}),
              Texts{"sqlite_autoindex_customers_1"});
    // UNIQUE=0 keeps the two column rows of the non-unique index; a flag value such as 2 matches
    // nothing.
    EXPECT_EQ(Rows("IndexColumns", {"TABLE_NAME=customers", "UNIQUE=0"}, {"INDEX_NAME"}).size(), 2u);
    EXPECT_EQ(Rows("IndexColumns", {"TABLE_NAME=customers", "UNIQUE=2"}, {"INDEX_NAME"}), Texts{});
    // The autoincrement key of "order" has no index, leaving only the explicit unique one.
    EXPECT_EQ(Rows("IndexColumns", {"TABLE_NAME=\"order\""}, {"INDEX_NAME", "COLUMN_NAME"}),
              Texts{"ux_order_placed|placed"});
}

TEST_F(MetaDataTest, ConstraintsFromTheTableTextAndForeignKeys)
{
    // Primary, unique and check constraints come from the table text with generated names; the
    // column-level primary key counts too.
    EXPECT_EQ(Rows("Constraints", {"TABLE_NAME=customers"}, {"CONSTRAINT_NAME", "CONSTRAINT_TYPE"}),
              (Texts{"pk_customers|PRIMARY KEY", "u_customers_code|UNIQUE", "c_customers_credit|CHECK"}));
    // Foreign keys are numbered from 0 instead of being named by their columns: the two-column key
    // is number 0 and the column-level one number 1.
    EXPECT_EQ(Rows("Constraints", {"TABLE_NAME=order"}, {"CONSTRAINT_NAME", "CONSTRAINT_TYPE"}),
              (Texts{"pk_order|PRIMARY KEY", "fk_order_0|FOREIGN KEY", "fk_order_1|FOREIGN KEY"}));
    EXPECT_EQ(Rows("ConstraintColumns", {"TABLE_NAME=order"}, {"CONSTRAINT_NAME", "COLUMN_NAME", "COLUMN_POSITION"}),
              (Texts{"pk_order|id|1", "fk_order_0|customer|1", "fk_order_0|placed|2", "fk_order_1|customer|1"}));
    // Constraint names match in any case.
    EXPECT_EQ(Rows("ConstraintColumns", {"TABLE_NAME=order", "CONSTRAINT_NAME=FK_ORDER_1"}, {"COLUMN_NAME"}),
              Texts{"customer"});
    // The odd table name goes into the generated name unchanged.
    EXPECT_EQ(Rows("ConstraintColumns", {"TABLE_NAME=it's ] odd"}, {"CONSTRAINT_NAME", "COLUMN_NAME"}),
              (Texts{"pk_it's ] odd|a", "pk_it's ] odd|b"}));
}

TEST_F(MetaDataTest, KindsAndErrors)
{
    std::vector<std::string> kinds;
    FMeta->ListKinds(kinds);
    // Kinds are listed in alphabetical order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"Columns", "ConstraintColumns", "Constraints", "IndexColumns", "Indexes",
                                               "MetaDataKinds", "Restrictions", "Tables"}));
    TMetaDataResult r;
    // Every per-table kind demands TABLE_NAME and raises EDAError without it.
    for (const char* kind : {"Columns", "Indexes", "IndexColumns", "Constraints", "ConstraintColumns"}) {
        try {
            FMeta->GetMetaData(kind, {}, r);
            ADD_FAILURE() << kind;
        } catch (const EDAError& e) {
            EXPECT_STREQ(e.what(), "TABLE_NAME restriction must be set");
        }
    }
    try {
        // An unknown kind raises EDAError with its own message.
        FMeta->GetMetaData("Procedures", {}, r);
        ADD_FAILURE();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Unsupported metadata kind");
    }
}

} // namespace
