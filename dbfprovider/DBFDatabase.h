// The catalogue of the folder a direct DBF connection has open. Connecting lists the folder's ".dbf"
// files and opens none of them; a table is opened (its TDBFData created, registered with the in-memory
// connection and declared as a virtual table of the folder's schema) the first time something needs
// it: a statement that names it, a DBF statement, a metadata request, a transaction. A table that a DBF
// statement rewrites is forgotten and comes back the same lazy way.
//
//   db.ScanFolder();                               // LATEX (latex.dbf), PRECOS (Precos.DBF), ...
//   TDBFTable* t = db.FindOrAddTable("latex");    // opened now; nullptr when there is no such table
//
// Table names from SQL text are plain file names inside the folder: a name with a path separator, a
// drive or "."/".." finds nothing. Files are matched without regard to ASCII letter case. One thread.
#pragma once

#include "platform/rtl/Variant.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TDBFDirectConnector;
class TDBFVirtualConnection;
class TSQLiteVirtualTable;

// One table of the folder.
class TDBFTable {
public:
    TSQLiteVirtualTable* VirtualTable = nullptr; // the module's table (owned by the module); null unless Opened
    std::string Schema;    // the folder path normalised as an SQL name: the schema the table is declared in
    std::string TableName; // the name the catalogue gives SQLite
    std::string Key;       // TableName normalised; the lookup key
    std::string FileName;  // the table file: a bare name for scanned items, a full path for items added later
    bool Opened = false;   // the data is registered and the virtual table declared
};

// The items of a catalogue, in the order they were added. Owns them.
class TDBFTables {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    TDBFTable& Items(int index) const { return *FItems.at(static_cast<size_t>(index)); }
    // The first item whose Key equals key without regard to ASCII case; nullptr when none.
    TDBFTable* FindByName(std::string_view key) const;
    TDBFTable& Add();
    // Removes and frees the item (nothing when it is not in the list).
    void Delete(TDBFTable* item);
    void Clear() { FItems.clear(); }

private:
    std::vector<std::unique_ptr<TDBFTable>> FItems;
};

class TDBFDatabase {
public:
    TDBFDatabase(TDBFDirectConnector& connector, TDBFVirtualConnection& virtualConnection);
    TDBFDatabase(const TDBFDatabase&) = delete;
    TDBFDatabase& operator=(const TDBFDatabase&) = delete;
    ~TDBFDatabase();

    // Id 24: Folder := the value without a trailing path delimiter. Every id answers True.
    bool SetProp(int prop, const rtl::Variant& value);
    // Lists the folder: one item per file (not directory) whose extension is ".dbf" in any case,
    // TableName the file name without the extension in ASCII upper case. Items are sorted by file name
    // (ASCII case ignored) so that the catalogue does not depend on the directory's order.
    void ScanFolder();
    // The item for a table name as a statement or an SQLite message gives it (quoted or not, possibly
    // prefixed by the folder's schema), added when a table file of that name exists in the folder,
    // opened; nullptr when there is no such table. Errors while opening propagate; the item then stays
    // not opened and the next lookup tries again.
    TDBFTable* FindOrAddTable(const std::string& name);
    // Opens the item once: registers its data, then declares its virtual table. Opened is set only when
    // both succeeded; a failure undoes the registration.
    void EnsureTableOpen(TDBFTable& item);
    // Drops the table's virtual table (with its data) and removes the item; nothing when not found.
    void ForgetTable(const std::string& name);
    // The in-memory connection closed (its tables and data are gone): every item is back to not opened
    // and points at nothing.
    void VirtualConnectionClosed();

    // The schema name of the folder (the folder path normalised as an SQL name).
    std::string SchemaName() const;
    // The path of an item's table file.
    std::string TablePath(const TDBFTable& item) const;

    TDBFDirectConnector& Connector;           // owns this catalogue
    TDBFVirtualConnection& VirtualConnection; // the connector's
    std::string Folder;                       // without a trailing path delimiter
    TDBFTables Tables;

private:
    // The name of the folder's file whose name equals fileName without regard to ASCII case, "" when none.
    std::string FindFileInFolder(const std::string& fileName) const;
    std::string NormalizeKey(const std::string& name) const;
};

namespace dbfprovider {
// Whether a table name from SQL text may name a file of the folder: not empty, no path separator, no
// drive colon, not "." or "..", no control character.
bool IsPlainTableName(std::string_view name);
// The path without trailing path delimiters (a root path stays as it is).
std::string ExcludeTrailingPathDelimiter(std::string_view path);
} // namespace dbfprovider
