#include "dbfprovider/DBFDirectCommand.h"

#include "dbf/DBFDBase.h"
#include "dbf/DBFNumberText.h"
#include "dbf/DBFParser.h"
#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFDatabase.h"
#include "dbfprovider/DBFDirectRecordSet.h"
#include "dbfprovider/DBFEngine.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/VirtualDataTypeMap.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

// ---------------------------------------------------------------------------------------------------------
// TDBFParser

const dac::TKeywordTable& TDBFParser::DBFKeywords()
{
    static const dac::TKeywordTable table = [] {
        dac::TKeywordTable t = TSQLParser::SQLKeywords();
        // Words the SQL list has already (NULL, ON, DELETE, IN, CASE, EXCEPT, EXISTS) keep their SQL codes,
        // so that code reading SQL through this lexer still sees them.
        for (const TDBFKeyword& k : DBFStatementKeywords())
            if (!t.Contains(k.Name)) t.Add(k.Name, dac::kwDialectBase + k.Code);
        return t;
    }();
    return table;
}

// ---------------------------------------------------------------------------------------------------------
// The statement parser

namespace {

// SQLite's message for a table it cannot find while preparing.
constexpr std::string_view kNoSuchTable = "no such table:";

// Thrown by Check while preparing; caught by the retry loop of InternalPrepare.
struct TMissingTable {
    int Code;
    std::string Message;
};

struct TToken {
    int Code = dac::lcEnd;
    std::string Text;

    bool IsEnd() const { return Code == dac::lcEnd; }
    bool Is(std::string_view word) const { return Code > 0 && rtl::SameText(Text, word); }
    bool IsSymbol(std::string_view s) const { return Code == dac::lcSymbol && Text == s; }
    // An identifier (bare or quoted) or a quoted string.
    bool IsName() const { return Code == dac::lcIdent || Code == dac::lcString; }
};

class TReader {
public:
    explicit TReader(std::string_view text) : FParser(text)
    {
        FParser.OmitBlank = true;
        FParser.OmitComment = true;
    }
    TToken Next()
    {
        TToken t;
        t.Code = FParser.GetNext(t.Text);
        return t;
    }
    void Back() { FParser.Back(); }
    std::size_t End() const { return FParser.LexemEnd(); }

private:
    TDBFParser FParser;
};

// The text of a name token without its quotes: '...' and the identifier quotes "", [], ``; a doubled
// closing quote inside stands for one. An unclosed quote runs to the end of the text.
std::string Unquote(const TToken& t)
{
    const std::string& s = t.Text;
    if (s.empty() || !t.IsName()) return s;
    const char open = s.front();
    if (open != '\'' && open != '"' && open != '[' && open != '`') return s;
    const char close = open == '[' ? ']' : open;
    std::string r;
    std::size_t i = 1;
    for (; i < s.size(); ++i) {
        if (s[i] == close) {
            if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
                r += close;
                ++i;
                continue;
            }
            break;
        }
        r += s[i];
    }
    return r;
}

bool IsNumber(const TToken& t) { return t.Code == dac::lcNumber; }

std::int32_t NumberValue(const TToken& t)
{
    return static_cast<std::int32_t>(std::strtol(t.Text.c_str(), nullptr, 10));
}

[[noreturn]] void InvalidStatement() { throw Exception("Invalid statement"); }

const char* KindName(std::uint8_t kind)
{
    switch (kind) {
    case dkCreateTable:
    case dkCreateTableIfNotExists:
    case dkCreateTableAsSelect: return "CREATE TABLE";
    case dkDropTable:
    case dkDropTableIfExists: return "DROP TABLE";
    case dkPack: return "PACK";
    case dkZap: return "ZAP";
    case dkReindex: return "REINDEX";
    case dkAlterTable: return "ALTER TABLE";
    case dkCreateIndex: return "CREATE INDEX";
    case dkDropIndex: return "DROP INDEX";
    default: return "DBF";
    }
}

} // namespace

namespace dbfprovider {

void FitColumnsToDialect(const TDBFDBase& table, TTableMembers& members)
{
    for (TColumnInfo& c : members.Columns) {
        if (!c.DataType.empty()) continue;
        const char letter = VirtualTypeLetter(c.TypeCode);
        if (letter == 0 || table.IsFieldTypeAllowed(letter)) continue;
        switch (letter) {
        case dbf::ftype::VarChar:
            c.DataType = "CHAR";
            c.Length = c.Length < 1 || c.Length > 254 ? 254 : c.Length;
            break;
        case dbf::ftype::Integer:
        case dbf::ftype::AutoIncrement:
            c.DataType = "NUMERIC";
            c.Length = 11;
            c.Scale = 0;
            c.AutoIncrement = false;
            break;
        case dbf::ftype::Float:
        case dbf::ftype::Double:
        case dbf::ftype::Currency:
            c.DataType = "NUMERIC";
            c.Scale = letter == dbf::ftype::Currency ? 4 : std::clamp(c.Scale, 0, 15);
            c.Length = 20;
            break;
        default: break;
        }
    }
}

namespace {

// A NUMERIC field is at most this wide (the table code refuses wider N and F fields).
constexpr int MaxNumericWidth = 32;
// The significant digits a NUMERIC field keeps of a number (the writer's text of it).
constexpr int NumericDigits = 15;

// The places a number takes in a NUMERIC field: its sign, the digits of its whole part (at least one) and of
// its fraction, once rounded to the digits the field keeps.
struct TNumberPlaces {
    bool Negative = false;
    int Whole = 1;
    int Fraction = 0;

    // The field's width: the sign, the whole digits, and the point with the decimals.
    int Width() const { return (Negative ? 1 : 0) + Whole + (Fraction > 0 ? Fraction + 1 : 0); }
};

TNumberPlaces PlacesOf(double value)
{
    TNumberPlaces places;
    if (value == 0) return places;
    places.Negative = value < 0;
    // d.ddddddddddddddde+x: NumericDigits significant digits, correctly rounded.
    char buffer[40];
    const char* text = buffer;
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific,
                                    NumericDigits - 1)
                          .ptr;
    const char* e = std::find(text, end, 'e');
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
    int digits = int(std::count_if(text, e, [](char c) { return c >= '0' && c <= '9'; }));
    for (const char* p = e - 1; p > text && (*p == '0' || *p == '.'); --p)
        if (*p == '0') --digits;
    places.Whole = std::max(exponent + 1, 1);
    places.Fraction = std::max(digits - 1 - exponent, 0);
    return places;
}

[[noreturn]] void RefuseColumn(const std::string& column, const std::string& why)
{
    throw Exception(fmt::format("Column \"{}\" of the query cannot be copied: {}", column, why));
}

} // namespace

bool IsUntypedColumn(const TColumnInfo& column)
{
    return column.DataType.empty() && (column.TypeCode == sqlvirtual::vtNone || column.TypeCode == sqlvirtual::vtNull);
}

void FitColumnsToValues(dac::TMemoryData& rows, TTableMembers& members)
{
    for (std::size_t i = 0; i < members.Columns.size(); ++i) {
        TColumnInfo& column = members.Columns[i];
        if (!IsUntypedColumn(column)) continue;
        bool numbers = false;
        // The places the column needs: the widest of each part over its values.
        TNumberPlaces needed;
        for (bool more = rows.First(); more; more = rows.Next()) {
            const rtl::Variant value = rows.GetVariant(int(i));
            if (value.IsEmptyOrNull()) continue;
            // The record set types an expression by its first value: a column of texts holds only texts.
            if (!value.IsNumeric() || value.VarType() == rtl::varBoolean) continue;
            numbers = true;
            TNumberPlaces places;
            if (value.IsOrdinal()) {
                const std::int64_t n = value.AsInt64();
                // Beyond 15 digits the field would keep another number.
                if (n <= -1000000000000000 || n >= 1000000000000000)
                    RefuseColumn(column.Name, fmt::format("its value {} has more than {} digits", n, NumericDigits));
                places.Negative = n < 0;
                places.Whole = int(std::to_string(n < 0 ? -n : n).size());
            } else {
                const double x = value.AsFloat();
                if (!std::isfinite(x))
                    RefuseColumn(column.Name, fmt::format("its value {} is no finite number", value.AsString()));
                places = PlacesOf(x);
                const int width = places.Width();
                if (width > MaxNumericWidth)
                    RefuseColumn(column.Name,
                                 fmt::format("its value {} needs {} characters, more than a NUMERIC field holds ({})",
                                             dbf::FormatGeneral(x, NumericDigits), width, MaxNumericWidth));
            }
            needed.Negative = needed.Negative || places.Negative;
            needed.Whole = std::max(needed.Whole, places.Whole);
            needed.Fraction = std::max(needed.Fraction, places.Fraction);
        }
        if (!numbers) continue;
        const int width = needed.Width();
        // Each value fits on its own; a sign, whole digits and decimals taken from different values may not.
        if (width > MaxNumericWidth)
            RefuseColumn(column.Name, fmt::format("its values need {} characters, more than a NUMERIC field holds ({})",
                                                  width, MaxNumericWidth));
        column.DataType = "NUMERIC";
        column.Length = width;
        column.Scale = needed.Fraction;
    }
}

} // namespace dbfprovider

TDBFDatabase* TDBFDirectCommand::Catalogue() const { return DBFDatabaseOf(GetConnection()); }

std::string TDBFDirectCommand::NormalizeName(std::string_view name) const
{
    if (const TSQLiteConnection* c = GetSQLiteConnection()) return c->NormalizeName(name);
    return GetSQLInfo().NormalizeName(name);
}

void TDBFDirectCommand::ParseDDL()
{
    DDLKind = dkNone;
    TableName.clear();
    SelectText.clear();
    AlterKind = akNone;
    PackMemo = PackDbf = false;
    Members = TTableMembers{};

    const std::string& sql = GetSQL();
    TReader r(sql);
    auto nameOf = [this](const TToken& t) { return NormalizeName(Unquote(t)); };

    const TToken first = r.Next();
    if (first.Is("CREATE") || first.Is("DROP")) {
        const bool create = first.Is("CREATE");
        TToken t = r.Next();
        // CREATE UNIQUE INDEX: a unique tag; a plain CREATE INDEX makes a tag that takes repeated keys.
        const bool unique = create && t.Is("UNIQUE");
        if (unique) {
            t = r.Next();
            if (!t.Is("INDEX")) throw Exception(rtl::Format("Unexpected token %s", {t.Text}));
        }
        if (t.Is("TABLE")) {
            t = r.Next();
            if (t.IsEnd()) return;
            DDLKind = create ? dkCreateTable : dkDropTable;
            if (t.Is("IF")) {
                const TToken ifToken = t;
                TToken n = r.Next();
                if (n.Is("NOT") || n.Is("EXISTS")) {
                    if (create) {
                        if (!n.Is("NOT") || !r.Next().Is("EXISTS")) InvalidStatement();
                        DDLKind = dkCreateTableIfNotExists;
                    } else {
                        if (!n.Is("EXISTS")) InvalidStatement();
                        DDLKind = dkDropTableIfExists;
                    }
                    t = r.Next();
                } else if (n.IsSymbol("(")) {
                    r.Back(); // a table named IF
                    t = ifToken;
                } else {
                    InvalidStatement();
                }
            }
            if (t.IsEnd()) InvalidStatement();
            TableName = nameOf(t);
            if (!create) return;
            t = r.Next();
            if (t.Is("AS") && r.Next().Is("SELECT")) {
                DDLKind = dkCreateTableAsSelect;
                // From just after AS, so SelectText starts with SELECT.
                r.Back();
                SelectText = rtl::Trim(std::string_view(sql).substr(r.End()));
                TDBFDirectRecordSet rs;
                rs.SetConnection(Connection ? static_cast<TDrvConnection*>(Connection) : GetConnection());
                rs.SetSQL(SelectText);
                rs.Prepare();
                for (const TFieldDesc& f : rs.GetFields()) {
                    TColumnInfo c;
                    c.Name = f.Name;
                    // The record set's own type code (the virtual family's), which new columns are made from.
                    c.TypeCode = f.DBType;
                    c.Length = std::max(f.DBLength, 0);
                    c.Scale = std::max(f.DBScale, 0);
                    c.AutoIncrement = f.IsAutoIncrement;
                    c.NotNull = f.Required;
                    Members.Columns.push_back(std::move(c));
                    if (f.IsKey) {
                        TConstraintInfo k;
                        k.Kind = ckPrimaryKey;
                        k.Columns.push_back({static_cast<std::int32_t>(Members.Columns.size() - 1), false});
                        Members.Constraints.push_back(std::move(k));
                    }
                }
            } else {
                std::string name = TableName;
                TSQLiteMetaData::ParseTableSQL(sql, name, Members);
            }
            if (Members.Columns.empty()) InvalidStatement();
            return;
        }
        if (t.Is("INDEX")) {
            DDLKind = create ? dkCreateIndex : dkDropIndex;
            t = r.Next();
            if (!t.IsName()) throw Exception("IndexName expected");
            TConstraintInfo index;
            index.Kind = unique ? ckUnique : ckIndex;
            index.Name = nameOf(t);
            Members.Constraints.push_back(std::move(index));
            r.Next(); // ON
            t = r.Next();
            if (!t.IsName()) throw Exception("TableName expected");
            TableName = nameOf(t);
            if (!create) return;
            if (!r.Next().IsSymbol("(")) throw Exception("Invalid index expression");
            // Key expressions: token texts joined without blanks; "," at the outer level separates them.
            std::vector<std::string> expressions;
            std::string current;
            int level = 1;
            for (;;) {
                t = r.Next();
                if (t.IsEnd()) throw Exception("Invalid index expression"); // list not closed
                if (t.IsSymbol("(")) {
                    ++level;
                    current += t.Text;
                } else if (t.IsSymbol(")")) {
                    if (--level == 0) break;
                    current += t.Text;
                } else if (t.IsSymbol(",") && level == 1) {
                    if (!current.empty()) expressions.push_back(std::move(current));
                    current.clear();
                } else {
                    current += t.Text;
                }
            }
            if (!current.empty()) expressions.push_back(std::move(current));
            if (expressions.empty()) throw Exception("Invalid index expression");
            TDBFDBase& table = TableForFields(TableName);
            for (const std::string& e : expressions) {
                TColumnInfo c;
                c.Name = e;
                c.Length = c.Scale = 0;
                Members.Columns.push_back(std::move(c));
                // Only the last expression's field number stays, as the index constraint has one column.
                Members.Constraints.front().Columns.assign(1, TIndexColumnInfo{table.FindField(e), false});
            }
            return;
        }
        throw Exception(rtl::Format("Unexpected token %s", {t.Text}));
    }

    if (first.Is("PACK")) {
        TToken t = r.Next();
        if (t.Is("MEMO")) {
            PackMemo = true;
            t = r.Next();
        } else if (t.Is("DBF")) {
            PackDbf = true;
            t = r.Next();
        }
        if (t.IsEnd()) {
            PackMemo = PackDbf = false;
            return;
        }
        DDLKind = dkPack;
        TableName = nameOf(t);
        return;
    }

    if (first.Is("ZAP") || first.Is("REINDEX")) {
        const TToken t = r.Next();
        if (t.IsEnd()) return;
        DDLKind = first.Is("ZAP") ? dkZap : dkReindex;
        TableName = nameOf(t);
        return;
    }

    if (!first.Is("ALTER")) return;

    // ALTER TABLE: a state machine over the tokens; it stops at the end of the text or at a token its
    // state does not take, keeping what it gathered.
    DDLKind = dkAlterTable;
    TColumnInfo* column = nullptr;
    auto columnConstraint = [&](std::uint8_t kind) {
        TDBFDBase& table = TableForFields(TableName);
        // A new column takes the next field number; an altered one keeps its own.
        const std::int32_t number = AlterKind == akAlter ? table.FindField(column->Name) : table.GetFieldCount();
        TConstraintInfo k;
        k.Kind = kind;
        k.Columns.push_back({number, false});
        Members.Constraints.push_back(std::move(k));
    };
    int state = 0;
    TToken t = r.Next();
    while (!t.IsEnd()) {
        bool reuse = false;
        switch (state) {
        case 0:
            if (t.Is("TABLE")) break;
            if (!t.IsName()) return;
            TableName = nameOf(t);
            state = 1;
            break;
        case 1:
            if (t.Is("ADD"))
                AlterKind = akAdd;
            else if (t.Is("DROP"))
                AlterKind = akDrop;
            else if (t.Is("ALTER"))
                AlterKind = akAlter;
            // A rename is SQLite's statement: it reaches the virtual table, which refuses it.
            else if (rtl::SameText(t.Text, "RENAME")) {
                DDLKind = dkNone;
                TableName.clear();
                return;
            } else
                return;
            state = 2;
            break;
        case 2: {
            if (t.Is("COLUMN")) break;
            if (!t.IsName()) return;
            TColumnInfo c;
            c.Name = Unquote(t);
            c.Length = c.Scale = 0;
            Members.Columns.push_back(std::move(c));
            column = &Members.Columns.back();
            if (AlterKind == akDrop) return;
            state = 3;
            break;
        }
        case 3:
            column->DataType = t.Text;
            state = 4;
            break;
        case 4:
            if (t.IsSymbol("(")) {
                state = 5;
            } else {
                state = 7;
                reuse = true;
            }
            break;
        case 5:
            if (!IsNumber(t)) return;
            column->Length = NumberValue(t);
            state = 6;
            break;
        case 6:
            if (IsNumber(t)) {
                column->Scale = NumberValue(t);
                r.Next(); // the closing ")"
                state = 7;
            } else if (t.IsSymbol(")")) {
                state = 7;
            }
            break;
        case 7:
            if (t.Is("NOT")) {
                const TToken n = r.Next();
                if (!n.Is("NULL"))
                    throw Exception(rtl::Format("\"NULL\" expected after \"NOT\" instead of \"%s\"", {n.Text}));
                column->NotNull = true;
            } else if (t.Is("NULL")) {
                column->DefaultValue = "NULL";
            } else if (t.Is("PRIMARY")) {
                r.Next(); // KEY
                if (rtl::SameText(column->DataType, "INT") || rtl::SameText(column->DataType, "INTEGER"))
                    column->DataType = "AUTOINC";
                columnConstraint(ckPrimaryKey);
            } else if (t.Is("UNIQUE")) {
                columnConstraint(ckUnique);
            } else if (t.Is("DEFAULT")) {
                column->DefaultValue = r.Next().Text;
            } else if (t.Is("NEXTVALUE") || t.Is("STEP")) {
                r.Next();
            } else {
                return;
            }
            break;
        }
        if (!reuse) t = r.Next();
    }
}

// ---------------------------------------------------------------------------------------------------------
// TDBFDirectCommand

void TDBFDirectCommand::SetConnection(TDrvConnection* connection)
{
    if (auto* dbf = dynamic_cast<TDBFConnection*>(connection)) {
        Connection = dbf;
        TDrvVirtualCommand::SetConnection(dbf->GetVirtualConnection());
        return;
    }
    if (!Connection || connection != Connection->GetVirtualConnection()) Connection = nullptr;
    TDrvVirtualCommand::SetConnection(connection);
}

void TDBFDirectCommand::Unprepare()
{
    if (DDLKind != dkNone) {
        SetPrepared(false);
        SetCursorState(dac::TCursorState::csInactive);
    } else {
        TDrvVirtualCommand::Unprepare();
    }
    DDLKind = dkNone;
}

bool TDBFDirectCommand::IsPrepared() const
{
    return DDLKind != dkNone ? TDrvCommand::IsPrepared() : TDrvVirtualCommand::IsPrepared();
}

void TDBFDirectCommand::Execute()
{
    struct Reset {
        std::uint8_t& kind;
        ~Reset() { kind = dkNone; }
    } reset{DDLKind};
    if (!IsPrepared() && DDLKind == dkNone) ParseDDL();
    TDrvVirtualCommand::Execute();
}

void TDBFDirectCommand::ParseSQL(const std::string& sql)
{
    DDLKind = dkNone;
    TDrvVirtualCommand::ParseSQL(sql);
}

void TDBFDirectCommand::InternalPrepare()
{
    if (DDLKind == dkNone) ParseDDL();
    if (DDLKind != dkNone) return;

    // The missing-table retry. SQLite names one missing table per attempt; each is opened through the
    // catalogue and the same statement is prepared again. A name that is still missing after its table
    // was opened (it could not be declared, or SQLite cannot see it) ends the loop with SQLite's error.
    FRetried.clear();
    struct Reset {
        TDBFDirectCommand& c;
        ~Reset()
        {
            c.FPreparing = false;
            c.FRetried.clear();
        }
    } reset{*this};
    for (;;) {
        try {
            FPreparing = true;
            TDrvVirtualCommand::InternalPrepare();
            return;
        } catch (TMissingTable& missing) {
            FPreparing = false;
            const std::size_t at = missing.Message.find(kNoSuchTable);
            const std::string name = rtl::Trim(std::string_view(missing.Message).substr(at + kNoSuchTable.size()));
            TDBFDatabase* catalogue = Catalogue();
            const std::string key = rtl::UpperCase(name);
            if (!catalogue || name.empty() || !FRetried.insert(key).second || !catalogue->FindOrAddTable(name))
                GetSQLiteConnection()->RaiseSQLiteError(missing.Code, missing.Message,
                                                        GetSQLiteConnection()->ErrorComponent);
        }
    }
}

void TDBFDirectCommand::Check(int code)
{
    if (FPreparing && code == SQLITE_ERROR && GetSQLiteConnection()) {
        std::string message;
        const int reported = GetSQLiteConnection()->GetErrorMessage(code, message);
        if (message.find(kNoSuchTable) != std::string::npos) throw TMissingTable{reported, message};
    }
    TDrvVirtualCommand::Check(code);
}

void TDBFDirectCommand::InternalExecute(int runs, int offset)
{
    if (DDLKind == dkNone) {
        TDrvVirtualCommand::InternalExecute(runs, offset);
        return;
    }
    ExecuteDBFStatement();
}

std::unique_ptr<TDBFData> TDBFDirectCommand::OpenTableExclusive(TDBFFormat format, const std::string& fileName) const
{
    dbf::TDBFOptions options = Connection->Options();
    options.ConnectMode = cmExclusive;
    options.IndexOnReading = ikNative;
    options.IgnoreDataErrors = false;
    options.IgnoreMetadataErrors = false;
    options.IgnoreBrokenTables = false;
    auto data = std::make_unique<TDBFData>(Catalogue()->Folder, fileName, format);
    data->SetOptions(options);
    data->Table->SetOptions(options);
    return data;
}

void TDBFDirectCommand::ExecuteDBFStatement()
{
    TDBFDatabase* catalogue = Catalogue();
    if (!Connection || !catalogue)
        throw Exception(rtl::Format("%s statements need a direct DBF connection", {std::string(KindName(DDLKind))}));
    const bool unsafe = Connection->Options().ConnectMode == cmUnsafe;
    const TSQLInfo& info = catalogue->VirtualConnection.GetSQLInfo();
    const std::string plainName = info.IsQuoted(TableName) ? info.Unquote(TableName) : TableName;
    const auto registerAgain = [&] {
        if (!unsafe) catalogue->FindOrAddTable(TableName);
    };

    if (DDLKind == dkCreateTable || DDLKind == dkCreateTableIfNotExists || DDLKind == dkCreateTableAsSelect) {
        // The name becomes a file of the folder: a path would create it somewhere else.
        if (!dbfprovider::IsPlainTableName(plainName))
            throw Exception(rtl::Format("Invalid table name \"%s\"", {plainName}));
        if (catalogue->FindOrAddTable(TableName)) {
            if (DDLKind == dkCreateTableIfNotExists) return;
            throw Exception(rtl::Format("Table \"%s\" already exists", {TableName}));
        }
        // ".DBF" always (the catalogue finds a table as "<name>.DBF", in any letter case, also when the name has
        // a full stop), in the case of the name's letters, as other programs look for it.
        const std::string fileName = TDBFDBase::NewFileName(std::filesystem::path(catalogue->Folder) /
                                                                (plainName + ".DBF"),
                                                            ".DBF")
                                         .filename()
                                         .string();
        auto data = OpenTableExclusive(Connection->DBFFormat, fileName);
        TDBFDBase& table = *data->Table;
        // The query runs before the table is made: a column without a type takes the one its values need,
        // and a query that fails leaves no file behind.
        std::unique_ptr<TDBFDirectRecordSet> query;
        if (DDLKind == dkCreateTableAsSelect) {
            query = std::make_unique<TDBFDirectRecordSet>();
            query->SetConnection(Connection);
            query->SetSQL(SelectText);
            // The record set is ours alone: its rows are read through its cursor. Untyped columns are decided
            // over every row before the first is written, so those rows are held.
            auto& rows = const_cast<dac::TMemoryData&>(query->MemoryData());
            const bool untyped = std::any_of(Members.Columns.begin(), Members.Columns.end(),
                                             [](const TColumnInfo& c) { return dbfprovider::IsUntypedColumn(c); });
            if (untyped) rows.SetUniDirectional(false);
            query->Open();
            if (untyped) dbfprovider::FitColumnsToValues(rows, Members);
            dbfprovider::FitColumnsToDialect(table, Members);
        }
        table.CreateTable(catalogue->Folder, fileName, Members);
        if (query) {
            try {
                table.AppendRecordsFrom(const_cast<dac::TMemoryData&>(query->MemoryData()));
                query->Close();
            } catch (...) {
                // The statement fails as a whole: no empty or partly filled table is left behind.
                try {
                    table.DropTable();
                } catch (...) {
                }
                throw;
            }
        }
        data.reset();
        registerAgain();
        return;
    }

    TDBFTable* item = catalogue->FindOrAddTable(TableName);
    if (!item) {
        if (DDLKind == dkDropTableIfExists) return;
        throw Exception(rtl::Format("Table \"%s\" not found", {TableName}));
    }
    // The catalogue's file, not the statement's name: the file's letter case and a name with a full stop
    // ("a.b" from a.b.dbf) are kept. Under dfAuto the private data detects the file's dialect and header
    // layout afresh, as the catalogue's data did.
    const std::string fileName = std::filesystem::path(item->FileName).filename().string();
    catalogue->ForgetTable(item->Key);
    auto data = OpenTableExclusive(Connection->DBFFormat, fileName);
    data->Prepare();
    TDBFDBase& table = *data->Table;

    if (DDLKind == dkDropTable || DDLKind == dkDropTableIfExists) {
        table.DropTable();
        return;
    }

    switch (DDLKind) {
    case dkPack: table.Pack(PackMemo, PackDbf); break;
    case dkZap: table.Zap(); break;
    case dkReindex: table.Reindex(); break;
    case dkAlterTable: {
        table.OpenFile(false, false);
        TTableMembers nullFlags;
        TColumnInfo flags;
        flags.Name = "_NullFlags";
        flags.DataType = "NULLFLAGS";
        nullFlags.Columns.push_back(std::move(flags));
        // Each column operation fits Visual FoxPro's null flags to the bits its new fields need (adding,
        // widening, narrowing or dropping them) within its own rewrite, so that a statement replaces the
        // table's files once. Null flags still short of the bits the new fields need (the operations leave
        // the table with its new field definitions) would lose NULLs: they are mended here.
        const auto fitNullFlags = [&] {
            const int now = table.GetNullFlagsSize(table.GetNullFlagBitCount());
            const int field = table.GetNullFlagsField();
            if (now < 1) return;
            if (field < 0)
                table.AddColumn(nullFlags);
            else if (now > table.GetFieldLength(field))
                table.AlterColumn(nullFlags);
        };
        switch (AlterKind) {
        case akAdd: table.AddColumn(Members); break;
        case akDrop: table.DropColumn(Members); break;
        case akAlter: table.AlterColumn(Members); break;
        default:
            // Nothing this executor knows to do: not a success with nothing done.
            throw Exception("Invalid statement");
        }
        fitNullFlags();
        break;
    }
    case dkCreateIndex:
        if (!table.IsOpen()) table.OpenFile(false, false);
        table.CreateIndex(Members);
        break;
    case dkDropIndex:
        table.OpenFile(false, false);
        table.DropIndex(Members);
        break;
    default: break;
    }
    if (unsafe) data->Close();
    data.reset();
    registerAgain();
}

TDBFDBase& TDBFDirectCommand::TableForFields(const std::string& name)
{
    TDBFDatabase* catalogue = Catalogue();
    TDBFTable* item = catalogue ? catalogue->FindOrAddTable(name) : nullptr;
    auto* data = item && item->VirtualTable ? dynamic_cast<TDBFData*>(item->VirtualTable->Data.get()) : nullptr;
    if (!data || !data->Table) throw Exception(rtl::Format("Table %s not found", {name}));
    return *data->Table;
}
