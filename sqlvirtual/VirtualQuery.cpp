/*
 * Lets SQL run over in-memory data through SQLite virtual tables. The connection opens a
 * ":memory:" database and owns a TSQLiteModule whose list holds the registered tables; before a
 * command prepares, the tables it may use are declared with CREATE VIRTUAL TABLE. TableMode 1
 * declares only the tables the statement names, found by a lexeme reader, and drops them when the
 * record set closes; any other mode declares every registered table, and mode 0 drops them at
 * disconnect. The record set maps declared types and storage classes to virtual codes and brackets
 * each fetch with BeginFetch and EndFetch on every table's data; a "BCD" collation orders numeric
 * texts by value.
 */
#include "sqlvirtual/VirtualQuery.h"

#include "sqlvirtual/SQLiteCollationVirtual.h"
#include "sqlvirtual/VirtualDataTypeMap.h"
#include "sqlvirtual/VirtualValueText.h"

#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <cstring>

namespace {

// Only ASCII A-Z are folded; other bytes, including those of UTF-8 letters, are left as they are.
std::string AsciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The name as SQLite knows it: one pair of quotes removed, doubled quotes undoubled.
std::string Plain(const std::string& name) { return sqlvirtual::UnquoteIdentifier(name); }

} // namespace

// ---------------------------------------------------------------------------------------------
// TDrvVirtualConnection

TDrvVirtualConnection::TDrvVirtualConnection()
{
    // The qualified calls reach the SQLite setter directly, skipping this class's override, and
    // fix the defaults: direct mode, no shared cache, numeric dates not read as epoch, and an
    // in-memory database.
    TSQLiteConnection::SetProp(sqlvirtual::prDirect, rtl::Variant(true));
    TSQLiteConnection::SetProp(sqlvirtual::prSharedCache, rtl::Variant(false));
    TSQLiteConnection::SetProp(sqlvirtual::prNumericDateAsEpoch, rtl::Variant(false));
    TSQLiteConnection::SetProp(dac::prDatabase, rtl::Variant(":memory:"));
}

TDrvVirtualConnection::TDrvVirtualConnection(void* owner) : TDrvVirtualConnection() { Owner = owner; }

TDrvVirtualConnection::~TDrvVirtualConnection()
{
    // A destructor must not throw, so disconnect errors are swallowed; the module is released only
    // afterwards, because Disconnect still drops the tables through it.
    try {
        Disconnect();
    } catch (...) {
    }
    VirtualModule.reset();
}

bool TDrvVirtualConnection::SetProp(int prop, const rtl::Variant& value)
{
    // prTableMode is kept in this object and never reaches the SQLite properties.
    if (prop == sqlvirtual::prTableMode) {
        TableMode = value.AsInteger();
        return true;
    }
    return TSQLiteConnection::SetProp(prop, value);
}

bool TDrvVirtualConnection::GetProp(int prop, rtl::Variant& value) const
{
    if (prop == sqlvirtual::prTableMode) {
        value = rtl::Variant(TableMode);
        return true;
    }
    return TSQLiteConnection::GetProp(prop, value);
}

void TDrvVirtualConnection::AssignFrom(TDrvConnection* source)
{
    TSQLiteConnection::AssignFrom(source);
    // Virtual settings, the type-name registry and the attached schemas are copied only from
    // another virtual connection; the module and its registered tables are not copied.
    if (auto* other = dynamic_cast<TDrvVirtualConnection*>(source)) {
        TableMode = other->TableMode;
        CreatedCount = other->CreatedCount;
        TypeNameRegistry = other->TypeNameRegistry;
        AttachedSchemas = other->AttachedSchemas;
    }
}

void TDrvVirtualConnection::ShareConnectionFrom(TDrvConnection*)
{
    // A virtual connection owns its module and in-memory database, so sharing is always refused.
    throw EVirtualQueryError("A virtual connection cannot share another connection");
}

std::unique_ptr<TDrvCommand> TDrvVirtualConnection::CreateCommand()
{
    auto command = std::make_unique<TDrvVirtualCommand>();
    command->SetConnection(this);
    return command;
}

std::unique_ptr<TDrvRecordSet> TDrvVirtualConnection::CreateRecordSet()
{
    auto recordSet = std::make_unique<TDrvVirtualRecordSet>();
    recordSet->SetConnection(this);
    return recordSet;
}

std::unique_ptr<TSQLiteVirtualTable> TDrvVirtualConnection::CreateVirtualTableObject(const std::string& schema,
                                                                                     const std::string& name,
                                                                                     std::unique_ptr<TVirtualData> data)
{
    // Requires VirtualModule, which is created in Connect; the new table is bound to that module.
    return std::make_unique<TSQLiteVirtualTable>(*VirtualModule, schema, name, std::move(data));
}

// Host forwards the SQLite text and blob forms of values to the owning connection's type
// converter.
std::string TDrvVirtualConnection::Host::DateTimeToSQLiteText(uint16_t dataType, int digits, const rtl::Variant& v)
{
    return C.GetTypes().DateTimeToSQLiteText(dataType, digits, v);
}

std::string TDrvVirtualConnection::Host::VariantToSQLiteText(const rtl::Variant& value)
{
    return C.GetTypes().VariantToSQLiteText(value);
}

std::string TDrvVirtualConnection::Host::VariantToBlob(const rtl::Variant& value)
{
    return C.GetTypes().VariantToBlob(value);
}

void TDrvVirtualConnection::Connect(const std::string& connectString)
{
    // Connecting twice does nothing.
    if (GetConnected()) return;
    try {
        // The module is created once and then kept across reconnects, ahead of the base connect.
        if (GetNativeConnection() && !VirtualModule)
            VirtualModule = std::make_unique<TSQLiteModule>(FHost, "LiteModule");
        TSQLiteConnection::Connect(connectString);
        if (GetNativeConnection()) {
            // The collation and the module are registered only after the SQLite handle exists,
            // since both are registered on that handle.
            GetCollationManager().RegisterCollation("BCD", [](std::string_view a, std::string_view b) {
                return BCDCollationCompare(a, b);
            });
            VirtualModule->RegisterModule();
        }
    } catch (...) {
        // Any failure leaves the connection disconnected; a second error from Disconnect is
        // dropped so that the original exception is the one rethrown.
        try {
            Disconnect();
        } catch (...) {
        }
        throw;
    }
}

void TDrvVirtualConnection::Disconnect()
{
    if (VirtualModule) {
        // Tables are dropped only in mode 0 and only while a handle is still open; both flags are
        // set so that the DROP statements cannot start another declaration or drop pass.
        if (TableMode == 0 && GetConnected() && Handle()) {
            CreatingTables = DroppingTables = true;
            // The in-memory database goes with the handle; a drop that SQLite refuses (a statement still
            // reading) loses nothing.
            for (size_t i = VirtualModule->Tables.size(); i-- > 0;) {
                TSQLiteVirtualTable& t = *VirtualModule->Tables[i];
                try {
                    RunInternal("DROP TABLE IF EXISTS " + QualifiedSQLName(t.Schema, t.TableName));
                } catch (const std::exception&) {
                }
            }
            CreatingTables = DroppingTables = false;
        }
        // The count and the registrations are cleared even when some drops failed.
        CreatedCount = 0;
        VirtualModule->ClearTables();
    }
    // The attached databases are in memory and go away with the handle, so they are forgotten here
    // and attached again on the next use.
    AttachedSchemas.clear();
    TSQLiteConnection::Disconnect();
}

void TDrvVirtualConnection::NormalizeNames(const std::string& schema, const std::string& tableName,
                                           std::string& normSchema, std::string& normName) const
{
    // "main" in any ASCII case becomes the empty schema, so "MAIN"."t1" and "t1" are the same key;
    // every other schema is normalized like the name.
    normSchema = AsciiLower(schema) == "main" ? std::string() : schema;
    if (!normSchema.empty()) normSchema = NormalizeName(normSchema);
    normName = NormalizeName(tableName);
}

std::string TDrvVirtualConnection::QualifiedName(const std::string& schema, const std::string& name)
{
    return schema.empty() ? name : schema + "." + name;
}

// Each part is first unquoted and then quoted again, so a name that arrives already quoted is not
// quoted twice.
std::string TDrvVirtualConnection::QualifiedSQLName(const std::string& schema, const std::string& name)
{
    const std::string n = QuoteSQLiteIdentifier(Plain(name));
    return schema.empty() ? n : QuoteSQLiteIdentifier(Plain(schema)) + "." + n;
}

void TDrvVirtualConnection::RunInternal(const std::string& sql) { ExecSingleStatement(FHost, sql); }

// Registration only records the table; it is declared to SQLite later by CreateVirtualTable. A
// duplicate is detected after normalization, so "main"."T" clashes with "T" when NormalizeName
// makes them equal.
void TDrvVirtualConnection::RegisterVirtualTable(const std::string& schema, const std::string& tableName,
                                                 std::unique_ptr<TVirtualData> data)
{
    if (!VirtualModule || !GetConnected()) throw EVirtualQueryError("Connection is not active");
    if (tableName.empty()) throw Exception("Table name cannot be empty");
    std::string s, n;
    NormalizeNames(schema, tableName, s, n);
    if (VirtualModule->FindTable(s, n))
        throw EVirtualQueryError("Table " + QualifiedName(s, tableName) + " already registered");
    VirtualModule->AddTable(CreateVirtualTableObject(s, n, std::move(data)));
}

void TDrvVirtualConnection::AttachSchema(const std::string& normalizedSchema, const std::string& schema)
{
    if (normalizedSchema.empty()) return;
    // The key is the unquoted name in lower case, so "S" and s attach one database; schemas
    // already attached return early.
    const std::string key = AsciiLower(Plain(normalizedSchema));
    if (AttachedSchemas.count(key)) return;
    RunInternal("ATTACH DATABASE ':memory:' AS " + QuoteSQLiteIdentifier(Plain(schema)));
    AttachedSchemas.insert(key);
}

// Declares a registered table. A table created outside a transaction returns at once; one created
// inside a transaction is checked again, because a rollback may have removed its declaration.
void TDrvVirtualConnection::CreateVirtualTable(const std::string& schema, const std::string& tableName)
{
    std::string s, n;
    NormalizeNames(schema, tableName, s, n);
    TSQLiteVirtualTable* table = VirtualModule ? VirtualModule->FindTable(s, n) : nullptr;
    if (!table) throw EVirtualQueryError("Table " + QualifiedName(s, n) + " is not found");
    if (table->Created) {
        if (!table->CreatedInTransaction) return;
        const std::string schemaName = table->Schema.empty() ? std::string("main") : Plain(table->Schema);
        // A null column name makes sqlite3_table_column_metadata test only that the table exists
        // in the schema.
        const bool declared = sqlite3_table_column_metadata(Handle(), schemaName.c_str(),
                                                            Plain(table->TableName).c_str(), nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr) == SQLITE_OK;
        if (declared) {
            // Outside a transaction the declaration is there to stay.
            if (sqlite3_get_autocommit(Handle())) table->CreatedInTransaction = false;
            return;
        }
        // The transaction it was declared in rolled back: the registration stays and is declared again.
        table->Created = false;
        if (CreatedCount > 0) --CreatedCount;
    }
    // A non-main schema must exist as an attached database before a table can be declared in it.
    AttachSchema(table->Schema, table->Schema);
    const std::string sql = "CREATE VIRTUAL TABLE " + QualifiedSQLName(table->Schema, table->TableName) + " USING " +
                            QuoteSQLiteIdentifier(VirtualModule->ModuleName);
    // Autocommit off means an explicit transaction is open; this is read before the CREATE runs.
    const bool inTransaction = !sqlite3_get_autocommit(Handle());
    try {
        RunInternal(sql);
    } catch (...) {
        // Left registered, the table could neither be used nor registered again.
        VirtualModule->RemoveTable(table);
        throw;
    }
    table->Created = true;
    table->CreatedInTransaction = inTransaction;
    ++CreatedCount;
    if (!inTransaction) return;
    // SQLite tells a table created inside its transaction of a rollback to a savepoint only once it has
    // given it a savepoint, which a statement without a statement journal (a one-row INSERT) never does:
    // one opened and released now makes a rollback to any savepoint opened before reach the data.
    VirtualModule->NotingSavepoints = true;
    struct Noting {
        bool& Flag;
        ~Noting() { Flag = false; }
    } noting{VirtualModule->NotingSavepoints};
    RunInternal("SAVEPOINT sqlvirtual_declared");
    RunInternal("RELEASE sqlvirtual_declared");
}

// Names that are not registered are ignored; otherwise the table is dropped in SQLite and then
// unregistered, with the count kept at zero or above.
void TDrvVirtualConnection::DropVirtualTable(const std::string& schema, const std::string& tableName)
{
    std::string s, n;
    NormalizeNames(schema, tableName, s, n);
    TSQLiteVirtualTable* table = VirtualModule ? VirtualModule->FindTable(s, n) : nullptr;
    if (!table) return;
    RunInternal("DROP TABLE IF EXISTS " + QualifiedSQLName(table->Schema, table->TableName));
    VirtualModule->RemoveTable(table);
    if (CreatedCount > 0) --CreatedCount;
}

void TDrvVirtualConnection::CreateUsedTables(TDrvVirtualCommand& command)
{
    // CreatingTables blocks re-entry while the internal CREATE or DROP statements prepare through
    // the same path.
    if (CreatingTables || !VirtualModule) return;
    CreatingTables = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{CreatingTables};
    // In mode 1 each table the statement names is split into schema and name and declared; a name
    // that is not registered raises EVirtualQueryError from CreateVirtualTable.
    if (TableMode == 1) {
        command.ParseTables();
        for (size_t i = 0; i < command.UsedTables.Count(); ++i) {
            dac::TSQLObjName parts;
            command.GetSQLInfo().SplitObjectName(command.UsedTables[i].TableName, parts);
            CreateVirtualTable(parts.Schema, parts.Name);
        }
    } else {
        // Every registered table not created yet, in registration order (a table may have been created
        // out of order by name, so a count from the start of the list would not do).
        for (size_t i = 0;
             CreatedCount < static_cast<int32_t>(VirtualModule->Tables.size()) && i < VirtualModule->Tables.size();) {
            TSQLiteVirtualTable& t = *VirtualModule->Tables[i];
            if (t.Created) {
                ++i;
                continue;
            }
            const size_t before = VirtualModule->Tables.size();
            CreateVirtualTable(t.Schema, t.TableName);
            if (VirtualModule->Tables.size() == before) ++i;
        }
    }
}

void TDrvVirtualConnection::DropUsedTables(TDrvVirtualCommand& command)
{
    // Only mode 1 drops per statement; setting both flags keeps the drops from re-entering either
    // pass.
    if (TableMode != 1 || DroppingTables) return;
    CreatingTables = DroppingTables = true;
    struct Reset {
        TDrvVirtualConnection& c;
        ~Reset() { c.CreatingTables = c.DroppingTables = false; }
    } reset{*this};
    for (size_t i = 0; i < command.UsedTables.Count(); ++i) {
        dac::TSQLObjName parts;
        command.GetSQLInfo().SplitObjectName(command.UsedTables[i].TableName, parts);
        DropVirtualTable(parts.Schema, parts.Name);
    }
    // After the statement's tables are dropped the count restarts from zero.
    CreatedCount = 0;
}

bool TDrvVirtualConnection::FindColumnType(const std::string& typeName, uint16_t& dataType, int32_t& length,
                                           int32_t& scale) const
{
    // Lookup uses the lower-case name, so only keys stored in lower case can match.
    auto it = TypeNameRegistry.find(AsciiLower(typeName));
    if (it == TypeNameRegistry.end()) return false;
    dataType = it->second.DataType;
    length = it->second.Length;
    scale = it->second.Scale;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TDrvVirtualCommand

const TSQLInfo& TDrvVirtualCommand::GetSQLInfo() const { return TDrvVirtualSQLInfo::Instance(); }

void TDrvVirtualCommand::ParseTables()
{
    // Table names are then compared without regard to case.
    UsedTables.CaseSensitive = false;
    GetSQLInfo().ParseTablesInfo(GetFinalSQL(), UsedTables);
}

void TDrvVirtualCommand::InternalPrepare()
{
    auto* connection = dynamic_cast<TDrvVirtualConnection*>(GetSQLiteConnection());
    if (!connection) throw Exception("Invalid class typecast");
    // Tables are declared before the base prepare, because SQLite cannot prepare a statement over
    // a table that has not been declared.
    connection->CreateUsedTables(*this);
    TSQLiteCommand::InternalPrepare();
}

void TDrvVirtualCommand::BindParam(int index, dac::TFieldType dataType, std::uint16_t subDataType, bool isNull,
                                   const rtl::Variant& value, const TFormatSettings& settings)
{
    // NULL is bound first, whatever the data type.
    if (isNull) {
        Check(sqlite3_bind_null(Statement(), index));
        return;
    }
    // A BCD value is bound as its decimal text; an empty conversion is bound as "0".
    if ((dataType == dac::dtBCD || dataType == dac::dtFMTBCD) && value.VarType() == rtl::varFMTBcd) {
        std::string text = rtl::BcdToStr(value.AsBcd());
        if (text.empty()) text = "0";
        BindAnsiText(index, text);
        return;
    }
    TSQLiteCommand::BindParam(index, dataType, subDataType, isNull, value, settings);
}

// ---------------------------------------------------------------------------------------------
// TDrvVirtualRecordSet

void TDrvVirtualRecordSet::SetConnection(TDrvConnection* connection)
{
    TSQLiteRecordSet::SetConnection(connection);
    // Stays null when the connection is not a virtual one; every later user checks for that.
    FVirtualConnection = dynamic_cast<TDrvVirtualConnection*>(connection);
}

template <class F>
void TDrvVirtualRecordSet::ForEachData(F&& f) const
{
    TDrvVirtualConnection* c = VirtualConnection();
    // With no connection or no table list, f is never called.
    TSQLiteVirtualTables* tables = c ? c->GetVirtualTables() : nullptr;
    if (!tables) return;
    for (auto& t : *tables) f(*t->Data);
}

std::unique_ptr<TDrvCommand> TDrvVirtualRecordSet::CreateCommand()
{
    auto command = std::make_unique<TDrvVirtualCommand>();
    command->SetConnection(GetConnection());
    return command;
}

void TDrvVirtualRecordSet::DropUsedTables()
{
    TDrvVirtualConnection* c = VirtualConnection();
    auto* command = dynamic_cast<TDrvVirtualCommand*>(&GetCommand());
    if (c && command) c->DropUsedTables(*command);
}

void TDrvVirtualRecordSet::Open()
{
    // If the open fails after tables were declared, the statement's tables are dropped (mode 1
    // only) and the open error is rethrown; a drop error is discarded so it cannot replace it.
    try {
        TSQLiteRecordSet::Open();
    } catch (...) {
        TDrvVirtualConnection* c = VirtualConnection();
        if (c && c->CreatedCount > 0) {
            try {
                DropUsedTables();
            } catch (...) {
            }
        }
        throw;
    }
}

void TDrvVirtualRecordSet::InternalClose()
{
    // The base close runs first, so the statement is no longer reading the tables when they are
    // dropped.
    TSQLiteRecordSet::InternalClose();
    DropUsedTables();
}

bool TDrvVirtualRecordSet::Fetch()
{
    // While reopening, Reopen has already called BeginFetch(true), so it is not repeated; EndFetch
    // follows every base fetch.
    if (!Reopening) ForEachData([](TVirtualData& d) { d.BeginFetch(false); });
    const bool more = TSQLiteRecordSet::Fetch();
    ForEachData([](TVirtualData& d) { d.EndFetch(); });
    return more;
}

void TDrvVirtualRecordSet::Reopen()
{
    // Each table's data starts a new fetch and loses its constraints before the close and open.
    ForEachData([](TVirtualData& d) {
        d.BeginFetch(true);
        d.ClearConstraints();
    });
    // Reset clears Reopening even when Close or Open throws.
    Reopening = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{Reopening};
    Close();
    Open();
}

std::uint16_t TDrvVirtualRecordSet::GetDBType(const std::string& declaredType, int& length, int& scale) const
{
    const std::string name = rtl::Trim(declaredType);
    std::uint16_t code = TVirtualConverterManager::GetDBType(name);
    // Codes 5023-5025 (time, date-time, time stamp) take a single size as the scale: "TIME(3)"
    // arrives as length 3, scale -1 and leaves as length -1, scale 3.
    if (code >= 5023 && code <= 5025 && scale == -1) {
        scale = length;
        length = -1;
    }
    std::uint16_t dataType = 0;
    int32_t l = 0, s = 0;
    TDrvVirtualConnection* c = VirtualConnection();
    // A name that is not a built-in declaration is looked up in the connection's type-name
    // registry; a hit replaces the code, length and scale with the registered ones.
    if (code == 5000 && c && c->FindColumnType(name, dataType, l, s)) {
        code = TVirtualConverterManager::GetDBTypeOfDataType(dataType);
        length = l;
        scale = s;
    }
    return code;
}

std::uint16_t TDrvVirtualRecordSet::ConvertDBType(int storageClass) const
{
    return TVirtualConverterManager::GetDBTypeByStorageClass(storageClass);
}

dac::TFieldType TDrvVirtualRecordSet::GetDataType(std::uint16_t dbType, std::uint16_t& subDataType) const
{
    subDataType = 0;
    // NUMERIC's field type is decided per query: FMTBCD wins over BCD, the record set's property
    // is checked before the connection's, and with neither set the field is dtFloat.
    if (dbType == 5019) {
        auto option = [this](int prop) {
            rtl::Variant v;
            if (GetProp(prop, v) && !v.IsEmptyOrNull() && v.AsBoolean()) return true;
            const TDrvConnection* c = GetConnection();
            return c && c->GetProp(prop, v) && !v.IsEmptyOrNull() && v.AsBoolean();
        };
        if (option(sqlvirtual::prEnableFMTBCD)) return dac::dtFMTBCD;
        if (option(sqlvirtual::prEnableBCD)) return dac::dtBCD;
        return dac::dtFloat;
    }
    return TVirtualConverterManager::GetDataTypeOfDBType(dbType);
}

namespace {

// Reads the tables of a statement from its lexemes. Every "(" opens a level that ends at its ")";
// at each level the FROM after a SELECT starts a table list.
class TablesReader {
public:
    // Holds references only; the parser, the table list and the SQL info must outlive the reader.
    TablesReader(const TSQLInfo& info, TParser& parser, TDrvTablesInfo& tables)
        : FInfo(info), FParser(parser), FTables(tables)
    {
    }

    // Reads a statement, or the rest of a bracket when inBracket (its ")" is consumed).
    void ReadStatement(bool inBracket)
    {
        // A FROM counts only after a SELECT at the same level, so "DELETE FROM t" records nothing.
        // In "SELECT * FROM a WHERE x IN (SELECT y FROM b)" a is read from the list, and b is read
        // at the inner level opened by "(".
        bool selectSeen = false;
        for (;;) {
            const int code = Next();
            if (code == dac::lcEnd) return;
            if (IsSymbol(code, "("))
                ReadStatement(true);
            else if (IsSymbol(code, ")")) {
                // At the top level a stray ")" is ignored.
                if (inBracket) return;
            } else if (code == dac::kwSELECT)
                selectSeen = true;
            else if (code == dac::kwFROM && selectSeen) {
                selectSeen = false;
                ReadTableList(false);
            }
        }
    }

private:
    int Next() { return FParser.GetNext(FLexem); }
    bool IsSymbol(int code, std::string_view s) const { return code == dac::lcSymbol && FLexem == s; }
    // Any keyword (positive code) counts as a word, so tables named like keywords are still read.
    static bool IsWord(int code) { return code == dac::lcIdent || code > 0; }

    // Where a table list ends: the parser's clause keywords, a new statement, ";".
    bool EndsList(int code) const
    {
        return FParser.IsClauseLexem(code) || code == dac::kwSELECT || code == dac::kwWITH || IsSymbol(code, ";");
    }
    bool IsAlias(int code) const
    {
        // An alias is an identifier, or a keyword that neither ends the list nor starts or
        // qualifies a join.
        if (code == dac::lcIdent) return true;
        if (code <= 0 || EndsList(code)) return false;
        switch (code) {
        case dac::kwFULL:
        case dac::kwINNER:
        case dac::kwJOIN:
        case dac::kwLEFT:
        case dac::kwON:
        case dac::kwRIGHT:
        case dac::kwCROSS:
        case dac::kwNATURAL:
        case dac::kwOUTER:
        case dac::kwUSING: return false;
        default: return true;
        }
    }

    // Reads "item, item JOIN item ON ..." up to its end. A nested list (nested: after "(") consumes
    // its ")"; any other end is left to the caller.
    void ReadTableList(bool nested)
    {
        for (;;) {
            int code = Next();
            if (code == dac::lcEnd) return;
            if (IsSymbol(code, "(")) {
                // One lexeme of look-ahead decides between a sub-select and a bracketed join list;
                // Back returns it to the stream.
                const int first = Next();
                FParser.Back();
                if (first == dac::kwSELECT || first == dac::kwWITH)
                    ReadStatement(true);
                else
                    ReadTableList(true);
            } else if (IsWord(code) && !EndsList(code)) {
                ReadName();
            } else {
                // A lexeme that is neither a bracket nor a name is pushed back for the skip loop
                // below.
                FParser.Back();
            }
            // Skip to the next item: after "," or JOIN; a join condition may hold sub-selects.
            for (;;) {
                code = Next();
                if (code == dac::lcEnd) return;
                if (IsSymbol(code, ",") || code == dac::kwJOIN) break;
                if (IsSymbol(code, "("))
                    ReadStatement(true);
                else if (IsSymbol(code, ")")) {
                    // A nested list consumes its own ")"; at the top level the ")" is pushed back
                    // so that the enclosing ReadStatement can close its bracket.
                    if (!nested) FParser.Back();
                    return;
                } else if (EndsList(code)) {
                    FParser.Back();
                    return;
                }
            }
        }
    }

    // "name[.name...] [AS] [alias]"; a name followed by "(" is a table function, not a table.
    void ReadName()
    {
        // Dotted parts are joined: "s.t AS x" gives the name "s.t" and the alias "x", both
        // normalized; a name followed by "(" is a table function and is not recorded.
        std::string name = FLexem;
        int code = Next();
        while (IsSymbol(code, ".")) {
            code = Next();
            if (!IsWord(code)) break;
            name += "." + FLexem;
            code = Next();
        }
        if (IsSymbol(code, "(")) {
            FParser.Back();
            return;
        }
        std::string alias;
        if (code == dac::kwAS) code = Next();
        if (IsAlias(code))
            alias = FInfo.NormalizeName(FLexem);
        else
            FParser.Back();
        name = FInfo.NormalizeName(name);
        // The same name and alias pair is recorded only once.
        for (std::size_t i = 0; i < FTables.Count(); ++i)
            if (FTables[i].TableName == name && FTables[i].TableAlias == alias) return;
        FTables.Add(name, alias);
    }

    const TSQLInfo& FInfo;
    TParser& FParser;
    TDrvTablesInfo& FTables;
    std::string FLexem;
};

} // namespace

void TDrvVirtualSQLInfo::ParseTablesInfo(std::string_view sql, TDrvTablesInfo& tables) const
{
    std::unique_ptr<TParser> parser = CreateParser(sql);
    RTL_ASSERT("VirtualQuery", parser != nullptr);
    // Blanks and comments are skipped, so that look-ahead and Back always see significant lexemes.
    parser->OmitBlank = true;
    parser->OmitComment = true;
    // The list is cleared first, so it always reflects this statement alone.
    tables.Clear();
    TablesReader(*this, *parser, tables).ReadStatement(false);
}

const TDrvVirtualSQLInfo& TDrvVirtualSQLInfo::Instance()
{
    // A single shared instance is built on the first call.
    static const TDrvVirtualSQLInfo info;
    return info;
}

// ---------------------------------------------------------------------------------------------
// Collation "BCD"

int BCDCollationCompare(std::string_view text1, std::string_view text2) noexcept
{
    TBcd a, b;
    // Two numbers compare by value, so "9.5" sorts before "10"; a number always sorts before a
    // non-number, so "1" comes before "abc".
    const bool na = rtl::TryStrToBcd(text1, a), nb = rtl::TryStrToBcd(text2, b);
    if (na && nb) return rtl::BcdCompare(a, b);
    if (na != nb) return na ? -1 : 1;
    const size_t n = std::min(text1.size(), text2.size());
    // Two non-numbers compare byte-wise with the shorter prefix first ("ab" before "abc"); memcmp
    // is skipped for length 0, since an empty view may carry a null pointer.
    const int c = n ? std::memcmp(text1.data(), text2.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return text1.size() < text2.size() ? -1 : (text1.size() > text2.size() ? 1 : 0);
}
