// The provider named "InterBase": Firebird databases through the Firebird client library.
// Options: "ClientLibrary" (the client file; default libfbclient.so.2), "Charset" (default UTF8), "Role",
// "UseUnicode". Connection-string keys: "Client Library", "Character Set", "Role", "Use Unicode" and
// their unspaced spellings.
#pragma once

#include "platform/dac/DAProviders.h"

#include <memory>

class TInterBaseProvider : public TDAProvider {
public:
    std::string GetProviderName() const override { return "InterBase"; }
    std::unique_ptr<TDrvConnection> CreateConnection() override;
    std::vector<dac::TDAOption> BuildConnectionOptions() const override;
    std::vector<dac::TConnectionStringKey> GetConnectionStringKeys() const override;
};

// Registers the provider in TDAProviders (idempotent); returns it.
std::shared_ptr<TInterBaseProvider> RegisterInterBaseProvider();
