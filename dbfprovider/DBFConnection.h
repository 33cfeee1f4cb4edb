// The connection of the "DBF" provider. Without the option Direct it is an ODBC connection to the dBase
// ODBC driver (BuildODBCConnectString), with the command, record set, transaction and loader of that
// road (DBFServices.h). With Direct (the road the import takes) it owns a direct connector, which owns an in-memory
// SQLite connection (TDBFVirtualConnection) and the catalogue of one folder of table files (TDBFDatabase). Connecting
// checks the folder, opens the in-memory database, registers the dBase functions, lists the folder's ".dbf" files and
// attaches a schema named after the folder; each table is opened when a statement first names it.
//
//   TDBFConnection c;                      // or through TDAConnection with "Provider Name=DBF;..."
//   c.SetProp(dbfprovider::prDirect, true);
//   c.SetProp(dac::prDatabase, "/data/tinting");
//   c.Connect("");
//
// Class-returning operations are factories (CreateCommand in place of GetCommandClass, ...). Commands,
// record sets and transactions that a component creates on this connection are handed the
// TDBFConnection; the direct ones take its connector's virtual connection as their SQLite connection
// (DBFSQLiteConnectionOf). Ownership: connection -> connector -> virtual connection + catalogue; the
// virtual connection's module owns every registered table and its data. One thread.
#pragma once

#include "dbf/DBFConsts.h"
#include "platform/dac/DrvClasses.h"
#include "platform/dac/DrvLoader.h"
#include "platform/dac/DrvMetaData.h"
#include "platform/dac/ODBCClasses.h"
#include "sqlvirtual/VirtualQuery.h"

#include <memory>
#include <string>

class TDBFConnection;
class TDBFDatabase;
class TDBFTable;

// Value conversion of the in-memory connection. Texts are UTF-8 on this platform ("ANSI" is UTF-8), so
// a variant or a blob's content reaches SQLite as UTF-8 whether or not the connection uses Unicode; a
// shared object that is not a blob raises "Cannot convert type".
class TDBFVirtualTypes : public TSQLiteTypes {
public:
    using TSQLiteTypes::TSQLiteTypes;
    std::string VariantToSQLiteText(const rtl::Variant& value) const override;
};

// The in-memory SQLite connection of one DBF connection: the virtual connection of the SQL layer with
// the dBase functions registered at every connect.
class TDBFVirtualConnection : public TDrvVirtualConnection {
public:
    using TDrvVirtualConnection::TDrvVirtualConnection;

    // Double-quoted identifiers, inner quotes doubled (the names of schema and tables are normalised
    // with it).
    const TSQLInfo& GetSQLInfo() const override;
    // The direct record set.
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    // The virtual connection's connect (":memory:", module "LiteModule", collation "BCD"), then every
    // dBase function as an SQL function.
    void Connect(const std::string& connectString) override;
    std::unique_ptr<TSQLiteTypes> CreateTypes() override;
    std::unique_ptr<TSQLiteFunctionManager> CreateFunctionManager() override;
};

// What a DBF connection needs of a direct engine.
class TCustomDBFDirectConnector {
public:
    // Keeps both; no virtual connection yet.
    TCustomDBFDirectConnector(TDBFConnection& connection, bool useUnicode);
    // Disconnects and frees the virtual connection.
    virtual ~TCustomDBFDirectConnector();
    TCustomDBFDirectConnector(const TCustomDBFDirectConnector&) = delete;
    TCustomDBFDirectConnector& operator=(const TCustomDBFDirectConnector&) = delete;

    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual bool SetProp(int prop, const rtl::Variant& value) = 0;

    TDBFConnection& Connection;                               // the owning connection
    std::unique_ptr<TDBFVirtualConnection> VirtualConnection; // owned
    bool UseUnicode = false;
};

// The direct engine over one folder.
class TDBFDirectConnector : public TCustomDBFDirectConnector {
public:
    // Creates the virtual connection (owned by this connector) and gives it UseUnicode.
    TDBFDirectConnector(TDBFConnection& connection, bool useUnicode);
    // Frees the catalogue, then disconnects and frees the virtual connection.
    ~TDBFDirectConnector() override;

    // Raises "\"%s\" is not a valid path" for a folder that is not a directory; otherwise opens the
    // in-memory database, scans the folder and attaches the folder's schema.
    void Connect() override;
    // Closes the virtual connection (every registered table and its data go with it); the catalogue
    // stays, its items no longer opened, until the next connect replaces it.
    void Disconnect() override;
    // Id 24: Folder := value, and a fresh catalogue for it. Every id answers True; the others are ignored.
    bool SetProp(int prop, const rtl::Variant& value) override;

    // Creates the item's table data with the connection's current options and registers it as a
    // virtual table of the folder's schema.
    void OpenTableData(TDBFTable& item);

    // The catalogue; raises "Connection is not active" before the first SetProp(24).
    TDBFDatabase& GetDatabase() const;

    std::unique_ptr<TDBFDatabase> Database; // owned catalogue
    std::string Folder;                     // as given
};

class TDBFConnection : public TODBCConnection {
public:
    // Direct False, DBFFormat dfdBaseVII, the other enumerations their first member, the Ignore flags
    // and AllFieldsAsNullable False, UseFileCodepage True. (The provider then applies every option's
    // default, so the effective DBFFormat is dfAuto.)
    TDBFConnection();
    // Frees the direct connector (with its catalogue and in-memory connection).
    ~TDBFConnection() override;

    // Companions: the direct classes when Direct, else those of the ODBC road (DBFServices.h; the
    // metadata of that road is the ODBC driver's, TODBCMetaData).
    std::unique_ptr<TDrvCommand> CreateCommand() override;
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    std::unique_ptr<TDrvTransaction> CreateTransaction() override;
    std::unique_ptr<TDrvMetaData> CreateMetaData() override;
    virtual std::unique_ptr<TDrvSimpleLoader> CreateLoader();
    // A TDBFMapRules on both roads (DBF type codes).
    std::unique_ptr<TDrvMapRules> CreateMapRules() const;
    // Whether an object is of the class the factory makes now.
    bool CheckCommand(const TDrvCommand& command);
    bool CheckRecordSet(const TDrvRecordSet& recordSet);

    // Direct: creates the connector on first use (else disconnects it), hands it Database (a fresh
    // catalogue every connect) and connects it; an error leaves the connection disconnected.
    // Without Direct: the ODBC connect with BuildODBCConnectString (connectString, when given, instead);
    // without a driver registered under the dBase driver's name the driver manager's error says so.
    void Connect(const std::string& connectString) override;
    void Disconnect() override;
    void AssignFrom(TDrvConnection* source) override;
    // The transaction of the connection; replaced (when inactive, else "Can't perform operation on
    // active transaction") when Direct changed its class since it was made.
    TDrvTransaction& InternalTransaction();

    // The connection string of the ODBC road: the driver, the folder part of Database (DefaultDir),
    // Database (DBQ), user name, password and, when set, CollatingSequence. Holds the password: it is
    // for the driver only, never for a log or a message.
    std::string BuildODBCConnectString() const override;
    // "Direct access" when Direct, else the ODBC driver's answers.
    std::string GetServerVersion() const override;
    std::string GetServerVersionFull() const;
    std::string GetClientVersion() const override;

    // Option storage: 24 Database, 2001-2014 (2012 also writes the process-wide value, which GetProp(2012)
    // answers), 4 and 90 kept for the ODBC road. Changing 2003, 2005, 2006, 2008, 2009, 2010 or 2013
    // disconnects first; the others apply to tables opened afterwards. GetProp(24) answers the folder
    // without a trailing delimiter, 26 254.
    bool SetProp(int prop, const rtl::Variant& value) override;
    bool GetProp(int prop, rtl::Variant& value) const override;

    // The table options the data sources of this connection get (SetProp ids 2004-2014, 2012 included).
    const dbf::TDBFOptions& Options() const { return FOptions; }

    // The connector, nullptr before the first direct connect.
    TCustomDBFDirectConnector* GetDirectConnector() const { return DirectConnector.get(); }
    // The connector as a folder engine; nullptr when there is none.
    TDBFDirectConnector* GetDBFDirectConnector() const;
    // The connector's in-memory connection; nullptr before the first direct connect.
    TDBFVirtualConnection* GetVirtualConnection() const;

    std::unique_ptr<TCustomDBFDirectConnector> DirectConnector;
    std::string CollatingSequence;
    bool Direct = false;
    TDBFFormat DBFFormat = dfdBaseVII;
    // Kept for the ODBC road (options 4 and 90); UseUnicode is handed to the in-memory connection.
    int ConnectionTimeout = 15;
    bool UseUnicode = false;

private:
    // Asserts Direct; creates the connector with the connection's UseUnicode.
    void CreateDirectConnector();
    // The options every data source of this connection gets (SetProp stores them).
    dbf::TDBFOptions FOptions;
    std::unique_ptr<TDrvTransaction> FTransaction;
};

// The SQLite connection a direct command or record set runs on: the virtual connection of a
// TDBFConnection (nullptr when it has none yet), any other connection as it is.
TDrvConnection* DBFSQLiteConnectionOf(TDrvConnection* connection);
// The folder catalogue behind a connection (a TDBFConnection, or the virtual connection of one);
// nullptr when there is none.
TDBFDatabase* DBFDatabaseOf(TDrvConnection* connection);
