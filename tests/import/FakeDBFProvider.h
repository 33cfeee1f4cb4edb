// A stand-in "DBF" provider for the source data module's tests: the folder's "<name>.dbf" files are SQLite
// databases, each holding one table <name>, attached to an in-memory database under their own names, so the
// module's statements run unchanged on SQLite. A file whose content begins with "FALHA:" becomes a table
// whose reading fails with the rest of the file as the message. Tables are written with SQLite's C API.
#pragma once

#include "platform/dac/DAProviders.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteFunctionVirtual.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fakedbf {

namespace fs = std::filesystem;

inline std::string Literal(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

class Connection : public TSQLiteConnection {
public:
    inline static std::string LastFolder; // the folder the last connection was given

    void Connect(const std::string& connectString) override
    {
        const std::string folder = GetDatabase();
        LastFolder = folder;
        if (!fs::is_directory(folder)) throw Exception("\"" + folder + "\" is not a valid path");
        SetProp(sqlvirtual::prDirect, true);
        SetProp(sqlvirtual::prCreateDatabase, true);
        SetDatabase(":memory:");
        TSQLiteConnection::Connect(connectString);
        SetDatabase(folder);
        GetFunctionManager().RegisterFunction("falha", 1, [](const std::vector<rtl::Variant>& args, rtl::Variant&) {
            throw Exception(args[0].AsString());
        });
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".dbf") continue;
            const std::string name = entry.path().stem().string();
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            if (content.str().rfind("FALHA:", 0) == 0)
                ExecSQL("create temp view \"" + name + "\" as select falha(" + Literal(content.str().substr(6)) +
                        ") as x");
            else
                ExecSQL("attach database " + Literal(entry.path().string()) + " as \"" + name + "\"");
        }
    }
};

class Provider : public TDAProvider {
public:
    std::string GetProviderName() const override { return "DBF"; }
    std::unique_ptr<TDrvConnection> CreateConnection() override { return std::make_unique<Connection>(); }
    std::vector<dac::TDAOption> BuildConnectionOptions() const override
    {
        return {{"Direct", 90001, dac::TDAOption::okBoolean, rtl::Variant(false), {}, {}},
                {"IgnoreIndexErrors", 90002, dac::TDAOption::okBoolean, rtl::Variant(false), {}, {}}};
    }
    std::vector<dac::TConnectionStringKey> GetConnectionStringKeys() const override
    {
        return {{"Direct", {}}, {"IgnoreIndexErrors", {}}};
    }
};

inline void Register() { TDAProviders::RegisterProvider(std::make_shared<Provider>()); }

// A fresh folder per test, removed at the end.
class Folder {
public:
    explicit Folder(const std::string& tag)
    {
        static int counter = 0;
        FPath = fs::temp_directory_path() /
                ("udmdbf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tag);
        fs::remove_all(FPath);
        fs::create_directories(FPath);
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& Path() const { return FPath; }
    std::string Text() const { return FPath.string(); }

    // "<name>.dbf" holding table <name> with the columns (SQL declarations) and rows (SQL value lists).
    void Table(const std::string& name, const std::string& columns, std::initializer_list<std::string> rows)
    {
        sqlite3* db = nullptr;
        const std::string file = (FPath / (name + ".dbf")).string();
        fs::remove(file);
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw Exception("cannot create " + file);
        std::string sql = "begin; create table \"" + name + "\"(" + columns + ");";
        for (const auto& row : rows) sql += "insert into \"" + name + "\" values(" + row + ");";
        sql += "commit;";
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        if (rc != SQLITE_OK) throw Exception(message);
    }
    void File(const std::string& name, const std::string& content)
    {
        std::ofstream(FPath / name, std::ios::binary) << content;
    }

private:
    fs::path FPath;
};

// The expected columns of the three source tables.
inline const char* const kLatex =
    "ID INTEGER, GRUPOBASE TEXT, GRUPO TEXT, LINHA TEXT, CODIGO TEXT, DESCRICAO TEXT, BASE TEXT, BASEAPELID TEXT, "
    "EMBALAGEM TEXT, ULTATUALIZ TEXT";
inline const char* const kFormlatex = "IDLATEX INTEGER, PIGTO TEXT, QTDE REAL";
inline const char* const kPrecos =
    "ORDEM INTEGER, PRODUTO TEXT, DESCRICAO TEXT, PESOESP REAL, PRECO REAL, UN TEXT, EMBA TEXT, ULTPRECO REAL, "
    "IPI REAL, SEMSUBST TEXT, SUBSTRIB TEXT, LUCROVENDA REAL, CODORIGINA TEXT, OBSOLETO TEXT, FATORMAQ REAL, MVA REAL";

} // namespace fakedbf
