/*
 * Defines the "InterBase" provider: its connections are TFBConnection objects, and it declares the
 * options with their ids, kinds and defaults plus the extra connection-string spellings that map
 * onto them. RegisterInterBaseProvider returns the provider already registered under that name
 * when it is of this type, else registers a new one.
 */
#include "platform/interbase/InterBaseProvider.h"

#include "platform/interbase/FBClasses.h"

std::unique_ptr<TDrvConnection> TInterBaseProvider::CreateConnection() { return std::make_unique<TFBConnection>(); }

std::vector<dac::TDAOption> TInterBaseProvider::BuildConnectionOptions() const
{
    using O = dac::TDAOption;
    // The ids here are the ones TFBConnection::SetProp and GetProp receive for these options.
    return {
        {"ClientLibrary",
         fb::prClientLibrary,
         O::okString,
         rtl::Variant(std::string(fb::kDefaultClientLibrary)),
         {},
         {}},
        {"Charset", fb::prCharset, O::okString, rtl::Variant(std::string("UTF8")), {}, {}},
        {"Role", fb::prRole, O::okString, rtl::Variant(std::string()), {}, {}},
        {"UseUnicode", dac::prUseUnicode, O::okBoolean, rtl::Variant(true), {}, {}},
    };
}

std::vector<dac::TConnectionStringKey> TInterBaseProvider::GetConnectionStringKeys() const
{
    // Each option name is paired with the other spellings accepted in a connection string.
    return {
        {"ClientLibrary", {"Client Library"}},
        {"Charset", {"Character Set", "CharacterSet"}},
        {"Role", {}},
        {"UseUnicode", {"Use Unicode"}},
    };
}

std::shared_ptr<TInterBaseProvider> RegisterInterBaseProvider()
{
    // The cast gives null when no provider has that name or when it is of another type.
    auto existing = std::dynamic_pointer_cast<TInterBaseProvider>(TDAProviders::FindProvider("InterBase"));
    if (existing) return existing;
    auto provider = std::make_shared<TInterBaseProvider>();
    TDAProviders::RegisterProvider(provider);
    return provider;
}
