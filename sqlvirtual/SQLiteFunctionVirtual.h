// User SQL functions of a TSQLiteConnection. A function descriptor joins an SQL name and argument count
// to program code that takes the arguments as variants and fills a result variant; the manager keeps
// the descriptors of a connection, registers them with SQLite and registers them again at every connect.
//
// Lifetime: SQLite holds a shared reference to each registered descriptor and drops it through its
// destructor callback, so a descriptor outlives every statement that may still call it, even when the
// manager replaced or removed it. No exception leaves a callback: failures become SQL errors.
// One thread at a time, like the connection.
#pragma once

#include "platform/rtl/Variant.h"

#include <functional>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

class TSQLiteConnection;

// Scalar: arguments -> result. Step: arguments. Final: -> result.
using TSQLiteFunctionMethod = std::function<void(const std::vector<rtl::Variant>& args, rtl::Variant& result)>;
using TSQLiteStepMethod = std::function<void(const std::vector<rtl::Variant>& args)>;
using TSQLiteFinalMethod = std::function<void(rtl::Variant& result)>;

class TCustomLiteFunctionDesc : public std::enable_shared_from_this<TCustomLiteFunctionDesc> {
public:
    TCustomLiteFunctionDesc(TSQLiteConnection& connection, std::string name, int argCount);
    virtual ~TCustomLiteFunctionDesc() = default;

    const std::string& Name() const { return FName; }
    int ArgCount() const { return FArgCount; }
    TSQLiteConnection& Connection() const { return FConnection; }
    // SQLITE_UTF16 (4) with UseUnicode on or RawAnsiText off, else SQLITE_UTF8 (1), fixed at construction.
    // Texts travel as UTF-8 either way; the representation is kept for derived descriptors.
    int TextRepresentation() const { return FTextRep; }

    // Registers the function with SQLite while the connection is connected; returns SQLite's code.
    int Register();
    // Removes it from SQLite while connected; returns SQLite's code (SQLITE_BUSY while statements run).
    int Unregister();

    // Whether the descriptor is a scalar function (else an aggregate with step and final).
    virtual bool IsScalar() const = 0;
    virtual void CallFunction(sqlite3_context* context, int argc, sqlite3_value** argv) = 0;
    virtual void CallStep(sqlite3_context* context, int argc, sqlite3_value** argv) = 0;
    virtual void CallFinal(sqlite3_context* context) = 0;

protected:
    TSQLiteConnection& FConnection;
    std::string FName;
    int FArgCount;
    int FTextRep;
};

class TSQLiteFunctionDesc : public TCustomLiteFunctionDesc {
public:
    TSQLiteFunctionDesc(TSQLiteConnection& connection, std::string name, int argCount, TSQLiteFunctionMethod method);

    TSQLiteFunctionMethod ScalarMethod;
    TSQLiteStepMethod StepMethod;
    TSQLiteFinalMethod FinalMethod;

    bool IsScalar() const override { return static_cast<bool>(ScalarMethod); }
    void CallFunction(sqlite3_context* context, int argc, sqlite3_value** argv) override;
    void CallStep(sqlite3_context* context, int argc, sqlite3_value** argv) override;
    void CallFinal(sqlite3_context* context) override;

    // SQLite values to variants: INTEGER -> Int64, FLOAT -> Double, TEXT -> String (UTF-8),
    // BLOB -> array of byte, NULL -> Null. The vector is reused between calls.
    void ReadArguments(int argc, sqlite3_value** argv, std::vector<rtl::Variant>& args) const;
    // A variant to the SQLite result (by its storage kind; dates as text).
    void SetResult(sqlite3_context* context, const rtl::Variant& value) const;

private:
    std::vector<rtl::Variant> FArgs; // reused argument buffer
};

class TSQLiteFunctionManager {
public:
    explicit TSQLiteFunctionManager(TSQLiteConnection& connection) : FConnection(connection) {}
    TSQLiteFunctionManager(const TSQLiteFunctionManager&) = delete;
    TSQLiteFunctionManager& operator=(const TSQLiteFunctionManager&) = delete;
    virtual ~TSQLiteFunctionManager();

    // The descriptor class of this manager (derived managers return their own).
    virtual std::shared_ptr<TSQLiteFunctionDesc> CreateFunctionDesc(const std::string& name, int argCount,
                                                                    TSQLiteFunctionMethod method);
    // Creates a descriptor and adds it.
    TSQLiteFunctionDesc& RegisterFunction(const std::string& name, int argCount, TSQLiteFunctionMethod method);
    // Replaces a kept descriptor of the same name (ASCII case-insensitive, as SQLite compares names) and
    // count; registers the new one and keeps it.
    void AddFunction(std::shared_ptr<TCustomLiteFunctionDesc> desc);
    TCustomLiteFunctionDesc* FindFunction(std::string_view name, int argCount) const;
    void RemoveFunction(TCustomLiteFunctionDesc* desc);
    // Registers every kept descriptor again (at connect).
    void RegisterAll();
    // Unregisters every descriptor (while connected) and forgets them.
    void UnregisterAll();
    std::size_t Count() const { return FFunctions.size(); }

protected:
    TSQLiteConnection& FConnection;

private:
    std::vector<std::shared_ptr<TCustomLiteFunctionDesc>> FFunctions;
};
