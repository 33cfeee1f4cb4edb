#include "dbfprovider/DBFDatabase.h"

#include "dbf/DBFStream.h"
#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/rtl/Exception.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

char AsciiUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiUpper(std::string s)
{
    for (char& c : s) c = AsciiUpperChar(c);
    return s;
}

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpperChar(a[i]) != AsciiUpperChar(b[i])) return false;
    return true;
}

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

// Names of the folder's entries that are neither directories nor links leading out of the folder, sorted
// by name (ASCII case ignored, then byte order), so that catalogue order and first-match lookups do not
// depend on the file system. A link out of the folder is no table of it: the engine would read or write a
// file the folder does not hold.
std::vector<std::string> ListFiles(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
    if (ec) throw Exception("Cannot list the folder \"" + folder + "\": " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw Exception("Cannot list the folder \"" + folder + "\": " + ec.message());
        std::error_code typeError;
        if (it->is_directory(typeError)) continue;
        if (it->is_symlink(typeError) && dbf::LinksOutsideFolder(it->path())) continue;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string ua = AsciiUpper(a), ub = AsciiUpper(b);
        return ua != ub ? ua < ub : a < b;
    });
    return names;
}

} // namespace

namespace dbfprovider {

bool IsPlainTableName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (IsPathDelimiter(c) || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path)
{
    while (path.size() > 1 && IsPathDelimiter(path.back())) path.remove_suffix(1);
    return std::string(path);
}

} // namespace dbfprovider

// ---------------------------------------------------------------------------------------------------------
// TDBFTables

TDBFTable* TDBFTables::FindByName(std::string_view key) const
{
    for (const auto& item : FItems)
        if (SameText(item->Key, key)) return item.get();
    return nullptr;
}

TDBFTable& TDBFTables::Add()
{
    FItems.push_back(std::make_unique<TDBFTable>());
    return *FItems.back();
}

void TDBFTables::Delete(TDBFTable* item)
{
    auto it = std::find_if(FItems.begin(), FItems.end(), [item](const auto& p) { return p.get() == item; });
    if (it != FItems.end()) FItems.erase(it);
}

// ---------------------------------------------------------------------------------------------------------
// TDBFDatabase

TDBFDatabase::TDBFDatabase(TDBFDirectConnector& connector, TDBFVirtualConnection& virtualConnection)
    : Connector(connector), VirtualConnection(virtualConnection)
{
}

TDBFDatabase::~TDBFDatabase() = default;

bool TDBFDatabase::SetProp(int prop, const rtl::Variant& value)
{
    if (prop == dac::prDatabase) Folder = dbfprovider::ExcludeTrailingPathDelimiter(value.AsString());
    return true;
}

std::string TDBFDatabase::SchemaName() const { return VirtualConnection.NormalizeName(Folder); }

// One identifier, never a qualified name: A.B (from a.b.dbf) is keyed in its quoted form.
std::string TDBFDatabase::NormalizeKey(const std::string& name) const
{
    const TSQLInfo& info = VirtualConnection.GetSQLInfo();
    const std::string plain = info.IsQuoted(name) ? info.Unquote(name) : name;
    return info.QuotesNeeded(plain) ? info.Quote(plain) : plain;
}

std::string TDBFDatabase::TablePath(const TDBFTable& item) const
{
    const fs::path file(item.FileName);
    if (file.has_parent_path()) return item.FileName;
    return (fs::path(Folder) / file).string();
}

std::string TDBFDatabase::FindFileInFolder(const std::string& fileName) const
{
    std::error_code ec;
    const fs::path exact = fs::path(Folder) / fileName;
    if (fs::is_regular_file(exact, ec) && !dbf::LinksOutsideFolder(exact)) return fileName;
    for (const auto& name : ListFiles(Folder))
        if (SameText(name, fileName)) return name;
    return {};
}

void TDBFDatabase::ScanFolder()
{
    Tables.Clear();
    const std::string schema = SchemaName();
    for (const auto& name : ListFiles(Folder)) {
        // "x.dbf" with a name before the extension; a bare ".dbf" would give a table without a name.
        if (name.size() <= 4 || !SameText(std::string_view(name).substr(name.size() - 4), ".dbf")) continue;
        TDBFTable& item = Tables.Add();
        item.FileName = name;
        item.Schema = schema;
        item.TableName = AsciiUpper(name.substr(0, name.size() - 4));
        item.Key = NormalizeKey(item.TableName);
    }
}

TDBFTable* TDBFDatabase::FindOrAddTable(const std::string& name)
{
    const TSQLInfo& info = VirtualConnection.GetSQLInfo();
    std::string rest = name;
    // A schema prefix made of the folder path is dropped: SQLite's message form "<folder>.<name>" (only
    // a whole prefix: a table whose name merely begins with the folder's text keeps its name), or the
    // folder written as the (quoted) schema of the name.
    const auto parts = info.SplitNameParts(name);
    if (!Folder.empty() && rest.size() > Folder.size() && rest[Folder.size()] == '.' &&
        SameText(std::string_view(rest).substr(0, Folder.size()), Folder))
        rest.erase(0, Folder.size() + 1);
    else if (parts.size() == 2 && SameText(info.Unquote(parts[0]), Folder))
        rest = parts[1];
    if (info.IsQuoted(rest)) rest = info.Unquote(rest);

    TDBFTable* item = rest.empty() ? nullptr : Tables.FindByName(NormalizeKey(AsciiUpper(rest)));
    // A table file copied in after the scan. Only a plain file name of this folder may name one.
    if (!item && dbfprovider::IsPlainTableName(rest)) {
        const std::string file = FindFileInFolder(rest + ".DBF");
        if (!file.empty()) {
            item = &Tables.Add();
            item->FileName = (fs::path(Folder) / file).string();
            item->Schema = SchemaName();
            item->TableName = rest;
            item->Key = NormalizeKey(rest);
        }
    }
    if (item) EnsureTableOpen(*item);
    return item;
}

void TDBFDatabase::EnsureTableOpen(TDBFTable& item)
{
    if (item.Opened) {
        // Still the module's table? (It goes with a disconnect, or when SQL dropped it.)
        const TSQLiteVirtualTables* tables = VirtualConnection.GetVirtualTables();
        const bool present = tables && std::any_of(tables->begin(), tables->end(), [&](const auto& t) {
                                 return t.get() == item.VirtualTable && t->Created;
                             });
        if (present && !item.VirtualTable->CreatedInTransaction) return;
        if (present) {
            // Declared inside a transaction: declared again when a rollback took the declaration back.
            try {
                VirtualConnection.CreateVirtualTable(item.Schema, item.TableName);
                return;
            } catch (...) {
                item.Opened = false;
                item.VirtualTable = nullptr;
                throw;
            }
        }
        item.Opened = false;
        item.VirtualTable = nullptr;
    }
    Connector.OpenTableData(item);
    try {
        VirtualConnection.CreateVirtualTable(item.Schema, item.TableName);
    } catch (...) {
        // CreateVirtualTable drops a registration that SQLite refused; make sure none is left, so that
        // the next lookup opens the file again and reports its error again.
        item.VirtualTable = nullptr;
        try {
            VirtualConnection.DropVirtualTable(item.Schema, item.TableName);
        } catch (...) {
        }
        throw;
    }
    item.Opened = true;
}

void TDBFDatabase::ForgetTable(const std::string& name)
{
    const TSQLInfo& info = VirtualConnection.GetSQLInfo();
    const std::string plain = info.IsQuoted(name) ? info.Unquote(name) : name;
    TDBFTable* item = Tables.FindByName(NormalizeKey(AsciiUpper(plain)));
    if (!item) return;
    if (VirtualConnection.GetConnected()) VirtualConnection.DropVirtualTable(item->Schema, item->TableName);
    Tables.Delete(item);
}

void TDBFDatabase::VirtualConnectionClosed()
{
    for (int i = 0; i < Tables.Count(); ++i) {
        Tables.Items(i).Opened = false;
        Tables.Items(i).VirtualTable = nullptr;
    }
}
