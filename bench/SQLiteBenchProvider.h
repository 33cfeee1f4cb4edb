// The data-access provider "SQLiteBench": plain SQLite files through the query components, for the benches
// that set a native table beside a DBF one. Register it with TDAProviders::RegisterProvider before use.
#pragma once

#include <memory>
#include <string>

#include "platform/dac/DAProviders.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"

namespace bench {

class TSQLiteBenchProvider : public TDAProvider {
public:
    std::string GetProviderName() const override { return "SQLiteBench"; }
    std::unique_ptr<TDrvConnection> CreateConnection() override
    {
        auto c = std::make_unique<TSQLiteConnection>();
        c->SetProp(sqlvirtual::prDirect, true);
        return c;
    }
};

} // namespace bench
