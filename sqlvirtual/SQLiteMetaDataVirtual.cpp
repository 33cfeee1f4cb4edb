#include "sqlvirtual/SQLiteMetaDataVirtual.h"

#include "platform/dac/DAError.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteRecordSetVirtual.h"
#include "sqlvirtual/VirtualDataText.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sqlvirtual {

namespace {

// Lowers only A to Z; other bytes stay as they are, so UTF-8 names compare byte for byte.
std::string Lower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

// The lexemes of SQLite's SQL text that the table-definition parser tells apart. Blanks and comments are
// skipped; a word is a bare identifier or keyword, or an identifier quoted with "", [] or ``.
enum class LexKind { End, Word, String, Number, Symbol };

// Text is a view into the lexer's text, so a lexeme is valid only while that text lives.
struct Lexeme {
    LexKind Kind = LexKind::End;
    std::string_view Text; // as written
    bool Quoted = false;   // a quoted identifier: never a keyword
    std::size_t Start = 0; // offset in the text

    bool Is(char symbol) const { return Kind == LexKind::Symbol && Text.size() == 1 && Text[0] == symbol; }
    // An unquoted word equal to kw (lower case), whatever its case.
    bool IsKeyword(std::string_view kw) const
    {
        if (Kind != LexKind::Word || Quoted || Text.size() != kw.size()) return false;
        for (std::size_t i = 0; i < kw.size(); ++i) {
            char c = Text[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != kw[i]) return false;
        }
        return true;
    }
};

// Scans lazily with one lexeme of push-back. Next remembers each lexeme it returns so that Back
// can replay only the most recent one; two Backs in a row still replay just that one.
class Lexer {
public:
    explicit Lexer(std::string_view text) : FText(text) {}

    Lexeme Next()
    {
        if (FHasBack) {
            FHasBack = false;
            return FBack;
        }
        FBack = Scan();
        return FBack;
    }
    // Gives the last lexeme back: the next Next() returns it again.
    void Back() { FHasBack = true; }
    std::string_view Text() const { return FText; }

private:
    // Every byte at or above 0x80 counts, so a UTF-8 encoded name scans as one word.
    static bool IsIdentChar(unsigned char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c >= 0x80;
    }

    void SkipBlanksAndComments()
    {
        for (;;) {
            while (FPos < FText.size() && std::isspace(static_cast<unsigned char>(FText[FPos]))) ++FPos;
            if (FText.substr(FPos, 2) == "--") {
                const auto e = FText.find('\n', FPos);
                FPos = e == std::string_view::npos ? FText.size() : e + 1;
            } else if (FText.substr(FPos, 2) == "/*") {
                const auto e = FText.find("*/", FPos + 2);
                FPos = e == std::string_view::npos ? FText.size() : e + 2;
            } else
                return;
        }
    }

    // A quoted run from FPos closed by `close`, a doubled closing character standing for itself.
    std::size_t QuotedEnd(char close, bool doubling) const
    {
        // Starts just after the opening character at FPos. Example: for 'it''s' the doubled quote
        // is stepped over, and the end lands just past the last quote. Brackets pass no doubling,
        // so [a]b] ends after [a].
        std::size_t p = FPos + 1;
        while (p < FText.size()) {
            if (FText[p] == close) {
                if (doubling && p + 1 < FText.size() && FText[p + 1] == close) {
                    p += 2;
                    continue;
                }
                return p + 1;
            }
            ++p;
        }
        return FText.size(); // unterminated: runs to the end
    }

    Lexeme Make(LexKind kind, std::size_t end, bool quoted = false)
    {
        // The lexeme records where it started, and FPos moves to its end.
        Lexeme l{kind, FText.substr(FPos, end - FPos), quoted, FPos};
        FPos = end;
        return l;
    }

    Lexeme Scan()
    {
        SkipBlanksAndComments();
        // The End lexeme starts at the text's size, so ReadParenthesised can take its offset as
        // the end.
        if (FPos >= FText.size()) return Lexeme{LexKind::End, {}, false, FText.size()};
        const unsigned char c = static_cast<unsigned char>(FText[FPos]);
        switch (c) {
        case '\'': return Make(LexKind::String, QuotedEnd('\'', true));
        case '"': return Make(LexKind::Word, QuotedEnd('"', true), true);
        case '`': return Make(LexKind::Word, QuotedEnd('`', true), true);
        case '[': return Make(LexKind::Word, QuotedEnd(']', false), true);
        default: break;
        }
        // For a blob literal, FPos first skips the x so that QuotedEnd starts at the quote. Start
        // and Text are then widened back by one to include the x.
        if ((c == 'x' || c == 'X') && FPos + 1 < FText.size() && FText[FPos + 1] == '\'') { // blob literal
            ++FPos;
            Lexeme l = Make(LexKind::String, QuotedEnd('\'', true));
            l.Start -= 1;
            l.Text = FText.substr(l.Start, FPos - l.Start);
            return l;
        }
        // A number starts with a digit, or with a dot followed by a digit. It then takes
        // identifier characters and dots, and takes a sign only right after e or E, so 1.5e-3 is
        // one lexeme and so is 0x1F.
        const bool digitStart = (c >= '0' && c <= '9') || (c == '.' && FPos + 1 < FText.size() &&
                                                           FText[FPos + 1] >= '0' && FText[FPos + 1] <= '9');
        if (digitStart) {
            std::size_t p = FPos;
            while (p < FText.size()) {
                const char d = FText[p];
                if (IsIdentChar(static_cast<unsigned char>(d)) || d == '.')
                    ++p;
                else if ((d == '+' || d == '-') && (FText[p - 1] == 'e' || FText[p - 1] == 'E'))
                    ++p;
                else
                    break;
            }
            return Make(LexKind::Number, p);
        }
        if (IsIdentChar(c)) {
            std::size_t p = FPos;
            while (p < FText.size() && IsIdentChar(static_cast<unsigned char>(FText[p]))) ++p;
            return Make(LexKind::Word, p);
        }
        // Anything else, including each parenthesis, comma and operator character, is a one-byte
        // symbol.
        return Make(LexKind::Symbol, FPos + 1);
    }

    std::string_view FText;
    std::size_t FPos = 0;
    Lexeme FBack;
    bool FHasBack = false;
};

bool IsOneOf(const Lexeme& l, std::initializer_list<std::string_view> keywords)
{
    return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) { return l.IsKeyword(k); });
}

// The state of one parse; the steps return false when the text stops matching.
class TableParser {
public:
    // Holds references to the caller's table name and members, which must outlive Run.
    TableParser(std::string_view sql, std::string& tableName, TTableMembers& m)
        : FLex(sql), FTableName(tableName), FMembers(m)
    {
    }

    void Run()
    {
        // The members are reset first. When no name or opening parenthesis is found, Finish runs
        // over empty members and leaves them empty.
        FMembers = TTableMembers{};
        if (ReadTableName() && SkipTo('(')) ReadElements();
        Finish();
    }

private:
    bool ReadTableName()
    {
        // A name supplied by the caller is kept, and SkipTo then scans from the start of the text
        // for the first "(". Otherwise the name is the first lexeme after TABLE or EXISTS that is
        // not IF, NOT or EXISTS, kept as written with its quotes. Example: CREATE TABLE IF NOT
        // EXISTS "t" ( gives "t" with its quotes.
        if (!FTableName.empty()) return true;
        for (;;) {
            const Lexeme l = FLex.Next();
            if (l.Kind == LexKind::End) return true; // goes on with an empty name; no "(" will be found
            if (l.IsKeyword("table") || l.IsKeyword("exists")) break;
        }
        for (;;) {
            const Lexeme l = FLex.Next();
            if (l.Kind == LexKind::End) return false;
            if (IsOneOf(l, {"if", "not", "exists"})) continue;
            FTableName = std::string(l.Text);
            return true;
        }
    }

    bool SkipTo(char symbol)
    {
        // Consumes lexemes up to and including the first matching symbol; returns false at the end
        // of the text.
        for (;;) {
            const Lexeme l = FLex.Next();
            if (l.Kind == LexKind::End) return false;
            if (l.Is(symbol)) return true;
        }
    }

    // The text of a balanced parenthesised run starting at the "(" just read, as written.
    std::string ReadParenthesised(const Lexeme& open)
    {
        int depth = 1;
        Lexeme l;
        do {
            l = FLex.Next();
            if (l.Is('('))
                ++depth;
            else if (l.Is(')'))
                --depth;
        } while (l.Kind != LexKind::End && depth > 0);
        // An unbalanced run goes to the end of the text. Example: DEFAULT (abs(-1)) yields
        // (abs(-1)).
        const std::size_t end = l.Kind == LexKind::End ? FLex.Text().size() : l.Start + l.Text.size();
        return std::string(FLex.Text().substr(open.Start, end - open.Start));
    }

    // Column definitions, until a table constraint, the closing ")" or the end of the text.
    void ReadElements()
    {
        for (;;) {
            const Lexeme first = FLex.Next();
            // Each element starts with a word, so a ")" or the end stops the list.
            if (first.Kind != LexKind::Word) return;
            // Once a table constraint appears no more columns are read, because SQLite's grammar
            // places table constraints after all column definitions.
            if (IsOneOf(first, {"constraint", "primary", "foreign", "check", "unique"})) {
                ReadTableConstraints(first);
                return;
            }
            if (!ReadColumn(first)) return;
        }
    }

    // One column; false when its end also ends all elements.
    bool ReadColumn(const Lexeme& nameLexeme)
    {
        FMembers.Columns.push_back(TColumnInfo{});
        const int colIndex = int(FMembers.Columns.size()) - 1;
        auto col = [&]() -> TColumnInfo& { return FMembers.Columns[colIndex]; };
        col().Name = UnquoteIdentifier(std::string(nameLexeme.Text));
        // typeOpen means words still belong to the declared type, and defaultPending means the
        // next lexeme is the DEFAULT value. notSeen records that NOT was read, so a following NULL
        // means NOT NULL. depth counts open parentheses, so commas and ")" inside them do not end
        // the column.
        bool typeOpen = true, defaultPending = false, notSeen = false;
        int depth = 0;
        for (;;) {
            Lexeme l = FLex.Next();
            if (l.Kind == LexKind::Word && !defaultPending) {
                // An inline PRIMARY KEY or UNIQUE adds a one-column constraint. When the column is
                // already typed integer in any case, PRIMARY KEY also marks it autoincrement and
                // the KEY word is consumed.
                if (l.IsKeyword("primary") || l.IsKeyword("unique")) {
                    const bool primary = l.IsKeyword("primary");
                    FMembers.Constraints.push_back(TConstraintInfo{
                        primary ? ckPrimaryKey : ckUnique, {}, {TIndexColumnInfo{colIndex, false}}});
                    typeOpen = false;
                    if (primary && Lower(col().DataType) == "integer") {
                        col().AutoIncrement = true;
                        FLex.Next(); // KEY; what follows is read as usual
                        continue;
                    }
                } else if (l.IsKeyword("not")) {
                    notSeen = true;
                    typeOpen = false;
                } else if (l.IsKeyword("null")) {
                    // Example: x INT NOT NULL gives NotNull true; x INT NULL gives false.
                    col().NotNull = notSeen;
                    typeOpen = false;
                } else if (IsOneOf(l, {"foreign", "check", "autoincrement", "constraint", "collate", "references",
                                       "generated", "as"})) {
                    // Column constraints begin here: the declared type ends before them.
                    typeOpen = false;
                } else if (l.IsKeyword("default")) {
                    defaultPending = true;
                    typeOpen = false;
                    continue;
                } else if (typeOpen) {
                    if (!col().DataType.empty()) col().DataType += ' ';
                    col().DataType += l.Text;
                    if (Lower(col().DataType) == "autoinc") col().AutoIncrement = true;
                    continue;
                }
            }
            // The lexeme after DEFAULT is its value. A parenthesised expression is taken whole,
            // and a sign is glued to the number after it, as in DEFAULT -1 giving -1. Anything
            // else is taken as written, quotes included. The value lexeme still passes through the
            // comma and depth checks below.
            if (defaultPending) {
                defaultPending = false;
                if (l.Is('(')) { // an expression: the whole balanced run
                    col().DefaultValue = ReadParenthesised(l);
                    continue;
                }
                if ((l.Is('-') || l.Is('+'))) { // a signed number
                    const Lexeme n = FLex.Next();
                    if (n.Kind == LexKind::Number) {
                        col().DefaultValue = std::string(l.Text) + std::string(n.Text);
                        continue;
                    }
                    // The sign was not followed by a number, so that lexeme is replayed and the
                    // sign alone becomes the default.
                    FLex.Back();
                }
                col().DefaultValue = std::string(l.Text);
            } else if (typeOpen) {
                // Symbols inside the type are appended without spaces. Example: NUMERIC ( 10 , 2 )
                // becomes NUMERIC(10,2), ready for SplitTypeSize.
                if (l.Is(')') && depth == 0) return false;
                if (l.Is(',') && depth == 0) return true;
                col().DataType += l.Text;
            }
            // The end of the text or a top-level ")" ends every element, while a top-level comma
            // means another element follows.
            if (l.Kind == LexKind::End) return false;
            if (l.Is(',') && depth == 0) return true;
            if (l.Is('('))
                ++depth;
            else if (l.Is(')')) {
                if (depth == 0) return false;
                --depth;
            }
        }
    }

    int FindColumn(std::string_view lexeme) const
    {
        // Compares case-insensitively after removing identifier quotes. Returns -1 when no parsed
        // column matches, so expression words and unknown names are skipped.
        const std::string name = Lower(UnquoteIdentifier(std::string(lexeme)));
        for (std::size_t i = 0; i < FMembers.Columns.size(); ++i)
            if (Lower(FMembers.Columns[i].Name) == name) return int(i);
        return -1;
    }

    void ReadTableConstraints(Lexeme word)
    {
        // Loops over consecutive table constraints. Each kind comes from its leading keyword,
        // after an optional CONSTRAINT name. Words in its first parenthesised list that name
        // parsed columns become its columns, each with an optional ASC or DESC. The rest of the
        // constraint, such as REFERENCES or ON CONFLICT, is skipped up to the next top-level
        // comma; a top-level ")" or the end stops everything.
        for (;;) {
            if (word.IsKeyword("constraint")) { // its name is not kept
                do {
                    word = FLex.Next();
                    if (word.Kind == LexKind::End) return;
                } while (!IsOneOf(word, {"primary", "foreign", "check", "unique"}));
            }
            if (!SkipTo('(')) return;
            const std::uint8_t kind = word.IsKeyword("primary")   ? ckPrimaryKey
                                      : word.IsKeyword("unique")  ? ckUnique
                                      : word.IsKeyword("foreign") ? ckForeignKey
                                                                  : ckCheck;
            FMembers.Constraints.push_back(TConstraintInfo{kind, {}, {}});
            // The column list (or the expression of a CHECK, whose named columns are listed).
            int depth = 0;
            // A CHECK expression is walked the same way, so CHECK (a > 0 AND (b < 1)) lists a and
            // b.
            for (;;) {
                const Lexeme l = FLex.Next();
                if (l.Kind == LexKind::End) return;
                if (l.Is(')')) {
                    if (depth == 0) break;
                    --depth;
                    continue;
                }
                if (l.Is('(')) {
                    ++depth;
                    continue;
                }
                if (l.Is(',') || (l.Kind != LexKind::Word && l.Kind != LexKind::String)) continue;
                const int ci = FindColumn(l.Text);
                if (ci < 0) continue;
                TIndexColumnInfo ic{ci, false};
                // One lexeme of look-ahead: anything other than ASC or DESC is replayed.
                const Lexeme order = FLex.Next();
                if (order.IsKeyword("desc"))
                    ic.Descending = true;
                else if (!order.IsKeyword("asc"))
                    FLex.Back();
                FMembers.Constraints.back().Columns.push_back(ic);
            }
            // The rest of the constraint, up to the "," before the next one or the closing ")".
            depth = 0;
            for (;;) {
                const Lexeme l = FLex.Next();
                if (l.Kind == LexKind::End) return;
                if (l.Is('('))
                    ++depth;
                else if (l.Is(')')) {
                    if (depth == 0) return;
                    --depth;
                } else if (l.Is(',') && depth == 0)
                    break;
            }
            word = FLex.Next();
            if (word.Kind == LexKind::End) return;
        }
    }

    void Finish()
    {
        // Passes each declared type to SplitTypeSize with the column's Length and Scale.
        for (TColumnInfo& c : FMembers.Columns) ::SplitTypeSize(c.DataType, c.Length, c.Scale);
        const std::string table = Lower(FTableName);
        for (TConstraintInfo& k : FMembers.Constraints) {
            static constexpr const char* kPrefix[] = {"pk_", "u_", "c_", "fk_"};
            // A name is the kind's prefix plus the lower-cased table name; every kind except the
            // primary key also gets each column's lower-cased name. Example: a unique constraint
            // on A and B of table T ends in t_a_b.
            k.Name = std::string(kPrefix[k.Kind < 4 ? k.Kind : 2]) + table;
            if (k.Kind != ckPrimaryKey)
                for (const TIndexColumnInfo& ic : k.Columns)
                    k.Name += "_" + Lower(FMembers.Columns[ic.ColumnIndex].Name);
            // A single-column primary key on a column whose type reads integer marks that column
            // autoincrement, which covers the table-level PRIMARY KEY (id) form.
            if (k.Kind == ckPrimaryKey && k.Columns.size() == 1 &&
                Lower(FMembers.Columns[k.Columns[0].ColumnIndex].DataType) == "integer")
                FMembers.Columns[k.Columns[0].ColumnIndex].AutoIncrement = true;
        }
    }

    Lexer FLex;
    std::string& FTableName;
    TTableMembers& FMembers;
};

} // namespace

std::string UnquoteIdentifier(const std::string& name)
{
    // Strips one outer pair when the first character is one of " [ ` and the last is one of " ] `.
    // For " and ` quoting, each doubled quote then becomes one. Example: "a""b" gives a"b. Names
    // shorter than two characters come back as given.
    if (name.size() < 2) return name;
    const char first = name.front(), last = name.back();
    const bool quoted = (first == '"' || first == '[' || first == '`') && (last == '"' || last == ']' || last == '`');
    if (!quoted) return name;
    std::string r = name.substr(1, name.size() - 2);
    if (first == '"' || first == '`') {
        const std::string twice(2, first);
        for (std::size_t p = 0; (p = r.find(twice, p)) != std::string::npos; ++p) r.erase(p, 1);
    }
    return r;
}

} // namespace sqlvirtual

void TSQLiteMetaData::ParseTableSQL(const std::string& sql, std::string& tableName, TTableMembers& members)
{
    // tableName is both read and written: when empty, it receives the name found in the text.
    sqlvirtual::TableParser(sql, tableName, members).Run();
}

// ---------------------------------------------------------------------------------------------------------
// Metadata kinds

namespace {

rtl::Variant Val(TDrvRecordSet& rs, const char* field)
{
    rtl::Variant v;
    // The field is looked up by name on every call.
    rs.GetFieldAsVariant(rs.FindField(field), v);
    return v;
}

std::string Text(TDrvRecordSet& rs, const char* field)
{
    const rtl::Variant v = Val(rs, field);
    // NULL and empty values read as an empty string.
    return v.IsEmptyOrNull() ? std::string() : v.AsString();
}

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A restriction's table name split into schema (may be empty) and table, both without identifier quotes.
struct TTableRef {
    std::string Schema, Table;
};

TTableRef SplitTable(const std::string& name)
{
    // A name splits into schema and table only when SplitNameParts gives exactly two parts;
    // otherwise the whole name, unquoted, is the table.
    const TSQLiteInfo& info = TSQLiteInfo::Instance();
    const std::vector<std::string> parts = info.SplitNameParts(name);
    if (parts.size() == 2) return {info.Unquote(parts[0]), info.Unquote(parts[1])};
    return {{}, info.Unquote(name)};
}

// The table-valued pragma call over bound parameters: "pragma_x(:t)" or "pragma_x(:t, :s)".
std::string PragmaCall(const char* pragma, const TTableRef& t, const char* param = ":t")
{
    return std::string(pragma) + "(" + param + (t.Schema.empty() ? ")" : ", :s)");
}

} // namespace

std::unique_ptr<TDrvRecordSet> TSQLiteMetaData::CreateRecordSet()
{
    auto rs = std::make_unique<TSQLiteRecordSet>();
    // The record set uses the metadata object's connection and transaction.
    rs->SetConnection(GetConnection());
    rs->SetTransaction(GetTransaction());
    return rs;
}

void TSQLiteMetaData::ListKinds(std::vector<std::string>& kinds) const
{
    kinds = {"MetaDataKinds", "Restrictions", "Tables",      "Columns",
             "Indexes",       "IndexColumns", "Constraints", "ConstraintColumns"};
    // The kinds are returned in alphabetical order.
    std::sort(kinds.begin(), kinds.end());
}

void TSQLiteMetaData::Query(const std::string& sql, TParams params, const std::function<void(TDrvRecordSet&)>& row)
{
    auto rs = CreateRecordSet();
    rs->SetSQL(sql);
    // Parameters absent from the SQL are skipped, so callers may pass t and s whatever the text
    // holds.
    for (const auto& [name, value] : params)
        if (TParamDesc* p = rs->GetCommand().FindParam(name)) p->SetValue(value);
    // Each fetched row goes to the callback while the set is open; after the last row the set is
    // closed and unprepared.
    rs->Open();
    while (rs->Fetch()) row(*rs);
    rs->Close();
    rs->Unprepare();
}

void TSQLiteMetaData::ColumnsLayout(TMetaDataResult& result)
{
    TDrvMetaData::ColumnsLayout(result);
    result.AddField("PRIMARY_KEY", dac::dtInt32);
}

void TSQLiteMetaData::GetTables(const TRestrictions& r, TMetaDataResult& result)
{
    TablesLayout(result);
    const std::string name = Restriction(r, "TABLE_NAME");
    // TABLE_TYPE is a comma-separated list matched case-insensitively against table and view after
    // trimming. An empty restriction means both, and a list naming neither gives '' so that no row
    // matches. Example: " View , x" gives IN ('view').
    const std::string types = LowerAscii(Restriction(r, "TABLE_TYPE"));
    // The type list holds only the two allowed words, never the caller's text.
    std::string list;
    for (const char* allowed : {"table", "view"}) {
        bool named = types.empty();
        std::size_t p = 0;
        // The p <= size bound lets the piece after the last comma be checked; p = size + 1 ends
        // the loop.
        while (!named && p <= types.size()) {
            const std::size_t e = std::min(types.find(',', p), types.size());
            named = rtl::Trim(types.substr(p, e - p)) == allowed;
            p = e + 1;
        }
        if (named) list += (list.empty() ? "'" : ", '") + std::string(allowed) + "'";
    }
    if (list.empty()) list = "''";
    const TTableRef t = SplitTable(name);
    // A schema selects that schema's sqlite_master. The schema is quoted into the text rather than
    // bound, because an identifier cannot be a parameter.
    const std::string master = t.Schema.empty() ? "sqlite_master"
                                                : TSQLiteInfo::Instance().Quote(t.Schema) + ".sqlite_master";
    // The table name compares case-insensitively through lower(); without a name, every object of
    // the allowed types is listed.
    const std::string sql = "SELECT name, type FROM " + master + " WHERE " +
                            (name.empty() ? "" : "lower(name) = lower(:t) AND ") + "lower(type) IN (" + list +
                            ") ORDER BY name";
    Query(sql, {{"t", t.Table}}, [&](TDrvRecordSet& rs) {
        result.Append();
        result.SetValue("TABLE_NAME", Text(rs, "name"));
        result.SetValue("TABLE_TYPE", Text(rs, "type"));
    });
}

void TSQLiteMetaData::GetColumns(const TRestrictions& r, TMetaDataResult& result)
{
    ColumnsLayout(result);
    const std::string table = Restriction(r, "TABLE_NAME");
    // TABLE_NAME is required here and in the kinds below.
    if (table.empty()) RaiseRestrictionNotSet("TABLE_NAME");
    const std::string column = LowerAscii(Restriction(r, "COLUMN_NAME"));
    const TTableRef t = SplitTable(table);
    // notnull, and below unique and from, are SQL keywords, so they are double-quoted as column
    // names.
    Query("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM " + PragmaCall("pragma_table_info", t),
          {{"t", t.Table}, {"s", t.Schema}}, [&](TDrvRecordSet& rs) {
              const std::string name = Text(rs, "name");
              // COLUMN_NAME filters case-insensitively in the callback, not in the SQL.
              if (!column.empty() && LowerAscii(name) != column) return;
              std::string type = Text(rs, "type");
              int length = -1, scale = -1;
              ::SplitTypeSize(type, length, scale);
              result.Append();
              result.SetValue("TABLE_NAME", table);
              result.SetValue("COLUMN_NAME", name);
              result.SetValue("POSITION", Val(rs, "cid").AsInteger() + 1);
              result.SetValue("DATA_TYPE", type);
              // A length without a scale gives DATA_LENGTH; both together give DATA_PRECISION and
              // DATA_SCALE.
              if (length >= 0 && scale < 0) result.SetValue("DATA_LENGTH", length);
              if (length >= 0 && scale >= 0) {
                  result.SetValue("DATA_PRECISION", length);
                  result.SetValue("DATA_SCALE", scale);
              }
              result.SetValue("NULLABLE", 1 - Val(rs, "notnull").AsInteger());
              result.SetValue("DEFAULT_VALUE", Val(rs, "dflt_value"));
              result.SetValue("PRIMARY_KEY", Val(rs, "pk").AsInteger());
          });
}

void TSQLiteMetaData::GetIndexes(const TRestrictions& r, TMetaDataResult& result)
{
    IndexesLayout(result);
    const std::string table = Restriction(r, "TABLE_NAME");
    if (table.empty()) RaiseRestrictionNotSet("TABLE_NAME");
    const std::string index = Restriction(r, "INDEX_NAME");
    const TTableRef t = SplitTable(table);
    Query("SELECT name, \"unique\" FROM " + PragmaCall("pragma_index_list", t), {{"t", t.Table}, {"s", t.Schema}},
          [&](TDrvRecordSet& rs) {
              const std::string name = Text(rs, "name");
              // INDEX_NAME matches exactly and case-sensitively, unlike the table name.
              if (!index.empty() && name != index) return;
              result.Append();
              result.SetValue("TABLE_NAME", table);
              result.SetValue("INDEX_NAME", name);
              result.SetValue("UNIQUE", Val(rs, "unique").AsInteger());
          });
}

void TSQLiteMetaData::GetIndexColumns(const TRestrictions& r, TMetaDataResult& result)
{
    IndexColumnsLayout(result);
    const std::string table = Restriction(r, "TABLE_NAME");
    if (table.empty()) RaiseRestrictionNotSet("TABLE_NAME");
    const std::string index = Restriction(r, "INDEX_NAME");
    const std::string unique = Restriction(r, "UNIQUE");
    const TTableRef t = SplitTable(table);
    // Matching index names are collected first, then each index is read by a separate query after
    // the list query has closed.
    std::vector<std::string> indexes;
    Query("SELECT name, \"unique\" FROM " + PragmaCall("pragma_index_list", t), {{"t", t.Table}, {"s", t.Schema}},
          [&](TDrvRecordSet& rs) {
              const std::string name = Text(rs, "name");
              if (!index.empty() && name != index) return;
              const std::string u = Text(rs, "unique");
              const bool isUnique = u == "1" || u.find("unique") != std::string::npos;
              // UNIQUE "1" keeps unique indexes and "0" non-unique ones; any other non-empty text
              // keeps none.
              if (!unique.empty() && !(unique == "1" && isUnique) && !(unique == "0" && !isUnique)) return;
              indexes.push_back(name);
          });
    for (const std::string& name : indexes)
        Query("SELECT seqno, name FROM " + PragmaCall("pragma_index_info", t, ":i") + " ORDER BY seqno",
              {{"i", name}, {"s", t.Schema}}, [&](TDrvRecordSet& rs) {
                  result.Append();
                  result.SetValue("TABLE_NAME", table);
                  result.SetValue("INDEX_NAME", name);
                  result.SetValue("COLUMN_NAME", Val(rs, "name"));
                  result.SetValue("COLUMN_POSITION", Val(rs, "seqno").AsInteger() + 1);
                  result.SetValue("SORT_ORDER", "ASC");
              });
}

bool TSQLiteMetaData::ReadTableMembers(const std::string& table, TTableMembers& members)
{
    const TTableRef t = SplitTable(table);
    const std::string master = t.Schema.empty() ? "sqlite_master"
                                                : TSQLiteInfo::Instance().Quote(t.Schema) + ".sqlite_master";
    std::string sql;
    // Only tables are read, not views, and the name matches case-insensitively.
    Query("SELECT sql FROM " + master + " WHERE lower(name) = lower(:t) AND type = 'table'", {{"t", t.Table}},
          [&](TDrvRecordSet& rs) { sql = Text(rs, "sql"); });
    // A missing row or an empty text gives false and leaves members untouched.
    if (sql.empty()) return false;
    std::string name = table;
    // The caller's non-empty name is passed in, so constraints are named after it rather than
    // after the name in the text.
    ParseTableSQL(sql, name, members);
    return true;
}

namespace {

const char* ConstraintType(std::uint8_t kind)
{
    switch (kind) {
    case ckPrimaryKey: return "PRIMARY KEY";
    case ckUnique: return "UNIQUE";
    // Kinds other than primary key and unique, foreign keys included, read CHECK; callers skip
    // foreign keys.
    default: return "CHECK";
    }
}

} // namespace

void TSQLiteMetaData::GetConstraints(const TRestrictions& r, TMetaDataResult& result)
{
    ConstraintsLayout(result);
    const std::string table = Restriction(r, "TABLE_NAME");
    if (table.empty()) RaiseRestrictionNotSet("TABLE_NAME");
    TTableMembers members;
    if (ReadTableMembers(table, members))
        for (const TConstraintInfo& k : members.Constraints) {
            if (k.Kind == ckForeignKey) continue;
            result.Append();
            result.SetValue("TABLE_NAME", table);
            result.SetValue("CONSTRAINT_NAME", k.Name);
            result.SetValue("CONSTRAINT_TYPE", ConstraintType(k.Kind));
        }
    const TTableRef t = SplitTable(table);
    int lastId = -1;
    Query("SELECT id FROM " + PragmaCall("pragma_foreign_key_list", t) + " ORDER BY id, seq",
          {{"t", t.Table}, {"s", t.Schema}}, [&](TDrvRecordSet& rs) {
              const int id = Val(rs, "id").AsInteger();
              if (id == lastId) return;
              lastId = id;
              result.Append();
              result.SetValue("TABLE_NAME", table);
              result.SetValue("CONSTRAINT_NAME", "fk_" + table + "_" + std::to_string(id));
              result.SetValue("CONSTRAINT_TYPE", "FOREIGN KEY");
          });
}

void TSQLiteMetaData::GetConstraintColumns(const TRestrictions& r, TMetaDataResult& result)
{
    ConstraintColumnsLayout(result);
    const std::string table = Restriction(r, "TABLE_NAME");
    if (table.empty()) RaiseRestrictionNotSet("TABLE_NAME");
    // CONSTRAINT_NAME matches case-insensitively because both sides are upper-cased.
    const std::string constraint = rtl::UpperCase(Restriction(r, "CONSTRAINT_NAME"));
    TTableMembers members;
    if (ReadTableMembers(table, members))
        for (const TConstraintInfo& k : members.Constraints) {
            if (k.Kind == ckForeignKey) continue;
            if (!constraint.empty() && rtl::UpperCase(k.Name) != constraint) continue;
            int position = 0;
            for (const TIndexColumnInfo& c : k.Columns) {
                result.Append();
                result.SetValue("TABLE_NAME", table);
                result.SetValue("CONSTRAINT_NAME", k.Name);
                result.SetValue("COLUMN_NAME", members.Columns[std::size_t(c.ColumnIndex)].Name);
                // Positions of parsed constraint columns count from 1 in their listed order.
                result.SetValue("COLUMN_POSITION", ++position);
            }
        }
    const TTableRef t = SplitTable(table);
    Query("SELECT id, seq, \"from\" FROM " + PragmaCall("pragma_foreign_key_list", t) + " ORDER BY id, seq",
          {{"t", t.Table}, {"s", t.Schema}}, [&](TDrvRecordSet& rs) {
              const std::string name = "fk_" + table + "_" + std::to_string(Val(rs, "id").AsInteger());
              if (!constraint.empty() && rtl::UpperCase(name) != constraint) return;
              result.Append();
              result.SetValue("TABLE_NAME", table);
              result.SetValue("CONSTRAINT_NAME", name);
              result.SetValue("COLUMN_NAME", Val(rs, "from"));
              result.SetValue("COLUMN_POSITION", Val(rs, "seq").AsInteger() + 1);
          });
}
