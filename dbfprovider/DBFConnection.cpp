/*
 * The dBase provider's connection. In Direct mode it reads the table files itself: a connector
 * owns an in-memory SQL connection (the virtual connection) and a catalogue of the folder's tables
 * (TDBFDatabase). Without Direct it behaves as an ODBC connection, using a connection string built
 * here. Connect hands the connector the database folder, which builds a fresh catalogue; the
 * connector then checks the folder, connects the virtual connection (registering the dBase
 * functions and TRUNC), scans the folder and attaches its schema. OpenTableData registers one
 * table's data with the virtual connection, and the Create* factories pick direct or ODBC classes
 * by the Direct flag.
 */
#include "dbfprovider/DBFConnection.h"

#include "dbf/DBFFunction.h"
#include "dbfprovider/DBFDatabase.h"
#include "dbfprovider/DBFDirectCommand.h"
#include "dbfprovider/DBFDirectRecordSet.h"
#include "dbfprovider/DBFEngine.h"
#include "dbfprovider/DBFProvider.h"
#include "dbfprovider/DBFServices.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteFunctionVirtual.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <typeinfo>

namespace {

// A string value is looked up by name through fromName; any other value is taken as an integer
// that must lie in [0, count). Either failure throws an error naming the option.
template <typename TEnum>
TEnum EnumValue(const rtl::Variant& value, int count, bool (*fromName)(std::string_view, TEnum&), const char* option)
{
    if (value.VarType() == rtl::varString || value.VarType() == rtl::varUString) {
        TEnum e{};
        if (fromName(value.AsString(), e)) return e;
        throw Exception(rtl::Format("Invalid value \"%s\" for option %s", {value.AsString(), option}));
    }
    const int n = value.AsInteger();
    if (n < 0 || n >= count) throw Exception(rtl::Format("Invalid value %d for option %s", {n, option}));
    return static_cast<TEnum>(n);
}

// TRUNC(number, digits): the number cut (toward zero) after that many decimal digits, or before the
// point for negative digits. The cut is made on the shortest decimal text of the number, so 2.3 cut
// after one digit stays 2.3 (scaling the binary value would give 2.2). NULL in, NULL out; an integer
// stays an integer.
void TruncateDigits(const std::vector<rtl::Variant>& args, rtl::Variant& result)
{
    // NULL or empty in either argument gives NULL.
    if (args[0].IsEmptyOrNull() || args[1].IsEmptyOrNull()) {
        result = rtl::Variant::Null();
        return;
    }
    const std::int64_t digits = args[1].AsInt64();
    // An integer loses its last -digits digits by dividing and multiplying by ten that many times,
    // stopping once it reaches zero: 1234 with digits -2 goes 123, 12, then 120, 1200. C++
    // division truncates toward zero, so -1234 gives -1200. Zero or positive digits leave an
    // integer as it is.
    if (args[0].IsOrdinal()) {
        std::int64_t n = args[0].AsInt64();
        for (std::int64_t i = 0; i < -digits && n != 0; ++i) n /= 10;
        for (std::int64_t i = 0; i < -digits && n != 0; ++i) n *= 10;
        result = rtl::Variant(n);
        return;
    }
    const double x = args[0].AsFloat();
    // Infinity and NaN are returned unchanged.
    if (!std::isfinite(x)) {
        result = rtl::Variant(x);
        return;
    }
    // to_chars with a format and no precision writes the shortest text that reads back to the same
    // double, so 2.3 becomes "2.3".
    char text[400]; // the fixed notation of any finite double fits
    const auto end = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed).ptr;
    std::string s(text, end);
    // With no point, as for 100.0 written as "100", point is the text's length, so the code below
    // sees no decimals.
    const std::size_t point = std::min(s.find('.'), s.size());
    // Only a text with more decimals than asked for is cut. For "2.37" with digits 1: point 1, and
    // 1+1+1 = 3 < 4, so the text becomes "2.3". Digits 0 drop the point as well. The clamp to 400
    // keeps the sum from overflowing when digits is huge.
    if (digits >= 0) {
        if (point + 1 + static_cast<std::size_t>(std::min<std::int64_t>(digits, 400)) < s.size())
            s.resize(digits == 0 ? point : point + 1 + static_cast<std::size_t>(digits));
    } else {
        // Negative digits drop the fraction, then turn the last -digits integer digits to '0' and
        // leave the sign alone: "-1234.5" with digits -2 gives "-1200". When more digits are asked
        // than exist, every digit becomes zero ("-0000").
        s.resize(point);
        const std::size_t first = s[0] == '-' ? 1 : 0;
        const std::size_t cut = static_cast<std::size_t>(std::min<std::int64_t>(-digits, 400));
        for (std::size_t i = s.size(), k = 0; i > first && k < cut; --i, ++k) s[i - 1] = '0';
    }
    // The text is read back as a double. A result such as "-0000" reads as negative zero, which
    // the test below turns into 0.0.
    double cut = 0;
    std::from_chars(s.data(), s.data() + s.size(), cut);
    result = rtl::Variant(cut == 0 ? 0.0 : cut); // no negative zero
}

} // namespace

// A TDBFConnection gives its virtual connection, which is null while it has no connector. Any
// other connection is returned as it is.
TDrvConnection* DBFSQLiteConnectionOf(TDrvConnection* connection)
{
    if (auto* dbf = dynamic_cast<TDBFConnection*>(connection)) return dbf->GetVirtualConnection();
    return connection;
}

// The catalogue is reached either from a TDBFConnection through its direct connector, or from a
// virtual connection through its Owner, which the direct connector's constructor sets to itself.
// The result is null for other connections and kinds of connector, and while no folder has been
// set.
TDBFDatabase* DBFDatabaseOf(TDrvConnection* connection)
{
    if (auto* dbf = dynamic_cast<TDBFConnection*>(connection)) {
        TDBFDirectConnector* connector = dbf->GetDBFDirectConnector();
        return connector ? connector->Database.get() : nullptr;
    }
    if (auto* virtualConnection = dynamic_cast<TDBFVirtualConnection*>(connection)) {
        auto* connector = static_cast<TCustomDBFDirectConnector*>(virtualConnection->Owner);
        auto* direct = dynamic_cast<TDBFDirectConnector*>(connector);
        return direct ? direct->Database.get() : nullptr;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// TDBFVirtualTypes, TDBFVirtualConnection

std::string TDBFVirtualTypes::VariantToSQLiteText(const rtl::Variant& value) const
{
    // A blob gives its bytes as text, and a null blob gives an empty string. Stored text is copied
    // through TextPtr; any other value goes through AsString.
    if (value.IsBlob()) {
        const auto& blob = value.AsBlob();
        return blob ? blob->AsString() : std::string();
    }
    if (const std::string* text = value.TextPtr()) return *text;
    return value.AsString();
}

const TSQLInfo& TDBFVirtualConnection::GetSQLInfo() const { return TDrvVirtualSQLInfo::Instance(); }

// Record sets made on the virtual connection are direct record sets bound to it.
std::unique_ptr<TDrvRecordSet> TDBFVirtualConnection::CreateRecordSet()
{
    auto recordSet = std::make_unique<TDBFDirectRecordSet>();
    recordSet->SetConnection(this);
    return recordSet;
}

// Connecting twice does nothing. If registering the functions fails, the connection is closed
// again, any error from closing is dropped, and the first error is rethrown.
void TDBFVirtualConnection::Connect(const std::string& connectString)
{
    if (GetConnected()) return;
    TDrvVirtualConnection::Connect(connectString);
    try {
        RegisterDBFFunctions(GetFunctionManager());
        // The TRUNCATE macro of the provider's formatter calls it (SQLite's own TRUNC takes one argument).
        GetFunctionManager().AddFunction(std::make_shared<TSQLiteFunctionDesc>(*this, "TRUNC", 2, TruncateDigits));
    } catch (...) {
        try {
            Disconnect();
        } catch (...) {
        }
        throw;
    }
}

std::unique_ptr<TSQLiteTypes> TDBFVirtualConnection::CreateTypes() { return std::make_unique<TDBFVirtualTypes>(*this); }

namespace {

// The function manager of the in-memory connection. Its base makes every function registered through it
// a dBase function; the SQL layer's own functions (CEILING, POWER, COS, ...) that no dBase function of that
// name and argument count replaces keep their own code instead of failing as unknown dBase functions.
class TDBFVirtualFunctionManager : public TDBFFunctionManager {
public:
    using TDBFFunctionManager::TDBFFunctionManager;
    // The name is matched case-insensitively and the argument count exactly against the dBase
    // function list. Only a match is made a dBase function.
    std::shared_ptr<TSQLiteFunctionDesc> CreateFunctionDesc(const std::string& name, int argCount,
                                                            TSQLiteFunctionMethod method) override
    {
        const auto& list = TDBFFunctions::Instance();
        for (int i = 0; i < list.Count(); ++i)
            if (list.Items(i).ArgCount == argCount && rtl::SameText(list.Items(i).Name, name))
                return TDBFFunctionManager::CreateFunctionDesc(name, argCount, std::move(method));
        return TSQLiteFunctionManager::CreateFunctionDesc(name, argCount, std::move(method));
    }
};

} // namespace

std::unique_ptr<TSQLiteFunctionManager> TDBFVirtualConnection::CreateFunctionManager()
{
    return std::make_unique<TDBFVirtualFunctionManager>(*this);
}

// ---------------------------------------------------------------------------------------------------------
// TCustomDBFDirectConnector, TDBFDirectConnector

TCustomDBFDirectConnector::TCustomDBFDirectConnector(TDBFConnection& connection, bool useUnicode)
    : Connection(connection), UseUnicode(useUnicode)
{
}

// Errors from disconnecting are swallowed so that the destructor does not throw.
TCustomDBFDirectConnector::~TCustomDBFDirectConnector()
{
    if (VirtualConnection) {
        try {
            VirtualConnection->Disconnect();
        } catch (...) {
        }
        VirtualConnection.reset();
    }
}

TDBFDirectConnector::TDBFDirectConnector(TDBFConnection& connection, bool useUnicode)
    : TCustomDBFDirectConnector(connection, useUnicode)
{
    // The connector is the virtual connection's Owner; DBFDatabaseOf casts it back to reach the
    // catalogue.
    VirtualConnection = std::make_unique<TDBFVirtualConnection>(static_cast<TCustomDBFDirectConnector*>(this));
    VirtualConnection->SetProp(dac::prUseUnicode, rtl::Variant(useUnicode));
}

// The catalogue holds a reference to the virtual connection, so it is freed before the base
// destructor disconnects and frees that connection.
TDBFDirectConnector::~TDBFDirectConnector() { Database.reset(); }

// Every prDatabase value, even the same folder again, drops the old catalogue and builds a new one
// on the virtual connection. Other properties are ignored but still reported as accepted.
bool TDBFDirectConnector::SetProp(int prop, const rtl::Variant& value)
{
    if (prop == dac::prDatabase) {
        Folder = value.AsString();
        Database.reset();
        Database = std::make_unique<TDBFDatabase>(*this, *VirtualConnection);
        Database->SetProp(dac::prDatabase, rtl::Variant(Folder));
    }
    return true;
}

TDBFDatabase& TDBFDirectConnector::GetDatabase() const
{
    // Until prDatabase has been set there is no catalogue, and every use goes through here and
    // fails.
    if (!Database) throw EDAError("Connection is not active");
    return *Database;
}

// The order matters: the schema can only be attached once the virtual connection is open and the
// folder has been scanned. A failure after connecting disconnects again before the error is
// rethrown.
void TDBFDirectConnector::Connect()
{
    TDBFDatabase& database = GetDatabase();
    if (!rtl::DirectoryExists(database.Folder))
        throw Exception(rtl::Format("\"%s\" is not a valid path", {database.Folder}));
    VirtualConnection->Connect(std::string());
    try {
        database.ScanFolder();
        const std::string schema = database.SchemaName();
        VirtualConnection->AttachSchema(schema, schema);
    } catch (...) {
        Disconnect();
        throw;
    }
}

void TDBFDirectConnector::Disconnect()
{
    // The module frees every registered table and its data with the connection: the catalogue must
    // not keep pointing at them.
    if (Database) Database->VirtualConnectionClosed();
    VirtualConnection->Disconnect();
}

// Only the file name part of item.FileName is used; the data is opened in the catalogue's folder
// with the connection's format and options. After registering it under the table name, the
// module's table is looked up by schema and key and kept on the item.
void TDBFDirectConnector::OpenTableData(TDBFTable& item)
{
    TDBFDatabase& database = GetDatabase();
    const TDBFConnection& c = Connection;
    const std::string fileName = std::filesystem::path(item.FileName).filename().string();
    auto data = std::make_unique<TDBFData>(database.Folder, fileName, c.DBFFormat);
    data->SetOptions(c.Options());
    VirtualConnection->RegisterVirtualTable(database.Folder, item.TableName, std::move(data));
    item.VirtualTable = VirtualConnection->VirtualModule->FindTable(item.Schema, item.Key);
}

// ---------------------------------------------------------------------------------------------------------
// TDBFConnection

TDBFConnection::TDBFConnection() = default;

// The transaction is released before the connector and its virtual connection.
TDBFConnection::~TDBFConnection()
{
    FTransaction.reset();
    DirectConnector.reset();
}

// Null when there is no connector or it is of another kind.
TDBFDirectConnector* TDBFConnection::GetDBFDirectConnector() const
{
    return dynamic_cast<TDBFDirectConnector*>(DirectConnector.get());
}

TDBFVirtualConnection* TDBFConnection::GetVirtualConnection() const
{
    return DirectConnector ? DirectConnector->VirtualConnection.get() : nullptr;
}

// Each factory below gives the direct-access class when Direct is set and the ODBC-based one
// otherwise. Map rules are the same in both modes.
std::unique_ptr<TDrvCommand> TDBFConnection::CreateCommand()
{
    if (!Direct) return std::make_unique<TDBFCommand>();
    return std::make_unique<TDBFDirectCommand>();
}

std::unique_ptr<TDrvRecordSet> TDBFConnection::CreateRecordSet()
{
    if (!Direct) return std::make_unique<TDBFRecordSet>();
    return std::make_unique<TDBFDirectRecordSet>();
}

std::unique_ptr<TDrvTransaction> TDBFConnection::CreateTransaction()
{
    if (!Direct) return std::make_unique<TDBFTransaction>();
    return std::make_unique<TDBFDirectTransaction>();
}

std::unique_ptr<TDrvMetaData> TDBFConnection::CreateMetaData()
{
    if (!Direct) return TODBCConnection::CreateMetaData();
    return std::make_unique<TDBFMetaData>(this);
}

std::unique_ptr<TDrvSimpleLoader> TDBFConnection::CreateLoader()
{
    if (!Direct) return std::make_unique<TDBFLoader>();
    return std::make_unique<TDBFDirectLoader>();
}

std::unique_ptr<TDrvMapRules> TDBFConnection::CreateMapRules() const { return std::make_unique<TDBFMapRules>(); }

// A command belongs to this connection only when its exact dynamic type is the one CreateCommand
// would make now. After Direct changes, commands made earlier no longer match. The probe object is
// thrown away.
bool TDBFConnection::CheckCommand(const TDrvCommand& command)
{
    const auto probe = CreateCommand();
    const TDrvCommand& made = *probe;
    return typeid(command) == typeid(made);
}

bool TDBFConnection::CheckRecordSet(const TDrvRecordSet& recordSet)
{
    const auto probe = CreateRecordSet();
    const TDrvRecordSet& made = *probe;
    return typeid(recordSet) == typeid(made);
}

// The current transaction is kept when its type fits the current mode. Otherwise it is replaced by
// the probe, which gets this connection added, unless the old one is active, which is an error.
TDrvTransaction& TDBFConnection::InternalTransaction()
{
    auto probe = CreateTransaction();
    const TDrvTransaction& made = *probe;
    const TDrvTransaction* current = FTransaction.get();
    if (!current || typeid(*current) != typeid(made)) {
        if (FTransaction && FTransaction->GetActive()) throw EDAError("Can't perform operation on active transaction");
        FTransaction = std::move(probe);
        FTransaction->AddConnection(this);
    }
    return *FTransaction;
}

// The connector's Unicode setting is read from this connection's own property; an empty value or
// one that cannot be read gives false.
void TDBFConnection::CreateDirectConnector()
{
    RTL_ASSERT("DBFConnection", Direct);
    rtl::Variant v;
    bool useUnicode = false;
    try {
        if (GetProp(dac::prUseUnicode, v) && !v.IsEmptyOrNull()) useUnicode = v.AsBoolean();
    } catch (const std::exception&) {
        useUnicode = false;
    }
    DirectConnector = std::make_unique<TDBFDirectConnector>(*this, useUnicode);
}

// In Direct mode an existing connector is disconnected and reused, or one is created. Passing the
// database then rebuilds the catalogue before the connector connects, and the base marks the
// connection connected only after all of that succeeds. Any failure leaves it not connected and
// rethrows.
void TDBFConnection::Connect(const std::string& connectString)
{
    if (!Direct) {
        TODBCConnection::Connect(connectString);
        return;
    }
    if (GetConnected()) return;
    try {
        if (DirectConnector)
            DirectConnector->Disconnect();
        else
            CreateDirectConnector();
        DirectConnector->SetProp(dac::prDatabase, rtl::Variant(GetDatabase()));
        DirectConnector->Connect();
        TDrvConnection::Connect(connectString);
    } catch (...) {
        SetConnected(false);
        throw;
    }
}

// The connector is closed only in Direct mode while connected; the ODBC base is always called.
void TDBFConnection::Disconnect()
{
    if (Direct && GetConnected() && DirectConnector) DirectConnector->Disconnect();
    TODBCConnection::Disconnect();
}

void TDBFConnection::AssignFrom(TDrvConnection* source) { TODBCConnection::AssignFrom(source); }

namespace {

// A value of an ODBC connection string: in braces ("}" doubled) when it holds a separator, a brace or
// outer blanks, so that no value can add or change an attribute.
std::string ODBCValue(std::string_view value)
{
    // A value holding ';', '{' or '}', or starting or ending with a blank, is wrapped in braces
    // with each '}' doubled: "a;b" becomes "{a;b}", "x}y" becomes "{x}}y}", " a" becomes "{ a}".
    // An empty value stays empty.
    const bool plain = value.find_first_of(";{}") == std::string_view::npos &&
                       (value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (plain) return std::string(value);
    std::string r = "{";
    for (char c : value) {
        if (c == '}') r += '}';
        r += c;
    }
    return r + '}';
}

// The folder part of a path: up to and including its last delimiter.
std::string FolderPart(const std::string& path)
{
    // "dir/t.dbf" gives "dir/"; a path with no '/' or '\' gives an empty string.
    const std::size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

} // namespace

// DefaultDir gets the folder part of the database path and DBQ the whole path, each value quoted
// by ODBCValue. CollatingSequence is added only when it is set.
std::string TDBFConnection::BuildODBCConnectString() const
{
    const std::string& database = GetDatabase();
    std::string s = "DRIVER={Microsoft dBase Driver (*.dbf)};DefaultDir=" + ODBCValue(FolderPart(database)) +
                    ";DBQ=" + ODBCValue(database) + ";UID=" + ODBCValue(GetUsername()) +
                    ";PWD=" + ODBCValue(GetPassword());
    if (!CollatingSequence.empty()) s += ";CollatingSequence=" + ODBCValue(CollatingSequence);
    return s;
}

// In Direct mode both the server and client versions are this fixed text.
std::string TDBFConnection::GetServerVersion() const
{
    return Direct ? "Direct access" : TODBCConnection::GetServerVersion();
}
std::string TDBFConnection::GetServerVersionFull() const { return GetServerVersion(); }
std::string TDBFConnection::GetClientVersion() const
{
    return Direct ? "Direct access" : TODBCConnection::GetClientVersion();
}

namespace {

// Stores a value; a change first closes the connection.
template <typename T>
void StoreWithDisconnect(TDBFConnection& c, T& field, T value)
{
    // Disconnect runs only when the value actually changes, and before the new value is stored.
    if (field != value) c.Disconnect();
    field = value;
}

} // namespace

// Options that change how the files are read (format, connect mode, index on reading, data and
// metadata errors, identifier case, broken tables) close the connection when they change. The code
// page, nullable fields, file code page, Unicode and Direct are just stored. Unknown properties go
// to the ODBC base.
bool TDBFConnection::SetProp(int prop, const rtl::Variant& value)
{
    using namespace dbfprovider;
    switch (prop) {
    case dac::prDatabase: SetDatabase(value.AsString()); return true;
    case prConnectionTimeout: ConnectionTimeout = value.AsInteger(); return true;
    case dac::prUseUnicode: UseUnicode = value.AsBoolean(); return true;
    case prCollatingSequence: CollatingSequence = value.AsString(); return true;
    case prDirect: Direct = value.AsBoolean(); return true;
    case prDBFFormat:
        // A count of dfClipper + 1 accepts the integers 0 through dfClipper.
        StoreWithDisconnect(*this, DBFFormat,
                            EnumValue<TDBFFormat>(value, dfClipper + 1, DBFFormatFromName, "DBFFormat"));
        return true;
    case prCodePage:
        FOptions.CodePage = EnumValue<TDBFCodePage>(value, DBFCodePageCount, DBFCodePageFromName, "CodePage");
        return true;
    case prConnectMode:
        StoreWithDisconnect(*this, FOptions.ConnectMode,
                            EnumValue<TDBFConnectMode>(value, cmUnsafe + 1, DBFConnectModeFromName, "ConnectMode"));
        return true;
    case prIndexOnReading:
        StoreWithDisconnect(*this, FOptions.IndexOnReading,
                            EnumValue<TDBFIndexKind>(value, ikLocal + 1, DBFIndexKindFromName, "IndexOnReading"));
        return true;
    case prIgnoreDataErrors: StoreWithDisconnect(*this, FOptions.IgnoreDataErrors, value.AsBoolean()); return true;
    case prIgnoreMetadataErrors:
        StoreWithDisconnect(*this, FOptions.IgnoreMetadataErrors, value.AsBoolean());
        return true;
    case prIdentifierCase:
        StoreWithDisconnect(*this, FOptions.IdentifierCase,
                            EnumValue<TDBFIdentifierCase>(value, icUpper + 1, DBFIdentifierCaseFromName,
                                                          "IdentifierCase"));
        return true;
    case prAllFieldsAsNullable: FOptions.AllFieldsAsNullable = value.AsBoolean(); return true;
    case prIgnoreIndexErrors:
        FOptions.IgnoreIndexErrors = value.AsBoolean();
        // The value is also passed to SetDBFIgnoreIndexErrors, and GetProp reads it back from
        // there rather than from FOptions.
        SetDBFIgnoreIndexErrors(FOptions.IgnoreIndexErrors);
        return true;
    case prIgnoreBrokenTables: StoreWithDisconnect(*this, FOptions.IgnoreBrokenTables, value.AsBoolean()); return true;
    case prUseFileCodepage: FOptions.UseFileCodepage = value.AsBoolean(); return true;
    default: return TODBCConnection::SetProp(prop, value);
    }
}

// The database is reported without its trailing delimiter, the maximum string size is always 254,
// and enumerated options are reported as integers.
bool TDBFConnection::GetProp(int prop, rtl::Variant& value) const
{
    using namespace dbfprovider;
    switch (prop) {
    case dac::prDatabase: value = rtl::Variant(ExcludeTrailingPathDelimiter(GetDatabase())); return true;
    case prMaxStringSize: value = rtl::Variant(254); return true;
    case prConnectionTimeout: value = rtl::Variant(ConnectionTimeout); return true;
    case dac::prUseUnicode: value = rtl::Variant(UseUnicode); return true;
    case prCollatingSequence: value = rtl::Variant(CollatingSequence); return true;
    case prDirect: value = rtl::Variant(Direct); return true;
    case prDBFFormat: value = rtl::Variant(int(DBFFormat)); return true;
    case prCodePage: value = rtl::Variant(int(FOptions.CodePage)); return true;
    case prConnectMode: value = rtl::Variant(int(FOptions.ConnectMode)); return true;
    case prIndexOnReading: value = rtl::Variant(int(FOptions.IndexOnReading)); return true;
    case prIgnoreDataErrors: value = rtl::Variant(FOptions.IgnoreDataErrors); return true;
    case prIgnoreMetadataErrors: value = rtl::Variant(FOptions.IgnoreMetadataErrors); return true;
    case prIdentifierCase: value = rtl::Variant(int(FOptions.IdentifierCase)); return true;
    case prAllFieldsAsNullable: value = rtl::Variant(FOptions.AllFieldsAsNullable); return true;
    case prIgnoreIndexErrors: value = rtl::Variant(GetDBFIgnoreIndexErrors()); return true;
    case prIgnoreBrokenTables: value = rtl::Variant(FOptions.IgnoreBrokenTables); return true;
    case prUseFileCodepage: value = rtl::Variant(FOptions.UseFileCodepage); return true;
    default: return TODBCConnection::GetProp(prop, value);
    }
}
