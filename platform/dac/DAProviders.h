// The provider registry: every provider (the "InterBase" provider over the Firebird client, the "DBF"
// provider) registers one TDAProvider under its name; a TDAConnection finds it by its "Provider Name".
// The registry is process-wide and guarded by a mutex; providers are shared, never copied.
#pragma once

#include "platform/dac/DAConnectionString.h"
#include "platform/dac/DAServices.h"
#include "platform/rtl/Variant.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TConverterManager;
class TDASqlFormatter;
class TDrvConnection;
class TDrvRecordSet;

namespace dac {

// One option a provider accepts through the connection's specific options ("Name=Value" lines, the name
// with or without the provider's prefix "<Provider>."). Every option reaches a new driver connection
// through SetProp(Id, value): the value given, else the default.
struct TDAOption {
    enum TKind { okString, okBoolean, okInteger, okEnum };
    std::string Name;
    int Id = 0;
    TKind Kind = okString;
    rtl::Variant Default;
    std::vector<std::string> EnumNames; // okEnum: the member names; the value passed is the ordinal
    std::string EnumPrefix;             // okEnum: prefix that a given value may omit (e.g. "df")
    // The connections the option is bound to; empty: every connection of the provider. An option
    // bound elsewhere is not applied to the connection at all.
    std::function<bool(const TDrvConnection&)> AppliesTo = nullptr;

    // The option value read from text: "True"/"False" (any case) for Booleans, decimal for integers,
    // a member name (with or without the prefix) or an ordinal for enumerations. Raises EDAError
    // naming the option for a text that does not fit.
    rtl::Variant Parse(const std::string& text) const;
};

} // namespace dac

class TDAProvider {
public:
    virtual ~TDAProvider() = default;
    // The name connections select it by ("Provider Name").
    virtual std::string GetProviderName() const = 0;
    // The driver connection of this provider (the provider framework's GetConnectionClass).
    virtual std::unique_ptr<TDrvConnection> CreateConnection() = 0;
    // The options the connection accepts, with ids and defaults.
    virtual std::vector<dac::TDAOption> BuildConnectionOptions() const { return {}; }
    // Connection-string keys of this provider that name options: each maps to an option name.
    virtual std::vector<dac::TConnectionStringKey> GetConnectionStringKeys() const { return {}; }

    // The services of the provider (GetDataSetServiceClass, GetConnectDialogServiceClass): the base
    // answers the platform's own.
    virtual std::unique_ptr<TDADataSetService> CreateDataSetService(TDrvRecordSet* recordSet) const
    {
        return std::make_unique<TDADataSetService>(recordSet);
    }
    virtual std::unique_ptr<TConnectDialogService> CreateConnectDialogService() const
    {
        return std::make_unique<TConnectDialogService>();
    }
    // The converter manager of the provider's family (GetConverterManagerClass); nullptr: none.
    virtual const TConverterManager* GetConverterManager() const { return nullptr; }
    // The formatter that expands the unified SQL macros of the statements run on a driver connection of
    // this provider (GetSqlFormatterClass); nullptr: statements reach the connection as written.
    virtual std::unique_ptr<TDASqlFormatter> CreateSqlFormatter(const TDrvConnection& connection) const;
};

class TDAProviders {
public:
    TDAProviders() = delete;
    // Registers provider under its name, replacing one of the same name (ASCII case-insensitive).
    static void RegisterProvider(std::shared_ptr<TDAProvider> provider);
    static void UnregisterProvider(const std::string& name);
    // The provider of that name, or nullptr.
    static std::shared_ptr<TDAProvider> FindProvider(const std::string& name);
    // The provider of that name; raises EDAError when none is registered.
    static std::shared_ptr<TDAProvider> GetProvider(const std::string& name);
    static std::vector<std::string> GetProviderNames();
};
