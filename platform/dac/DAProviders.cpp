/*
 * Keeps a process-wide list of providers behind one mutex, matched by name with SameKey, and
 * parses provider option text into Variants by option kind. Registering a name that is already
 * present replaces that entry in place. Lookups return shared_ptr copies, so a provider stays
 * alive for its holders after it is unregistered.
 */
#include "platform/dac/DAProviders.h"

#include "platform/dac/DAError.h"
#include "platform/dac/DASqlFormatter.h"

#include <cstdint>
#include <mutex>

namespace {

// Function-local statics are created on first call, so a registration made from another static
// initialiser finds them ready.
std::mutex& RegistryMutex()
{
    static std::mutex m;
    return m;
}

std::vector<std::shared_ptr<TDAProvider>>& Registry()
{
    static std::vector<std::shared_ptr<TDAProvider>> providers;
    return providers;
}

} // namespace

rtl::Variant dac::TDAOption::Parse(const std::string& text) const
{
    auto bad = [&]() { return EDAError("Invalid value \"" + text + "\" for option " + Name); };
    switch (Kind) {
    case okString: return rtl::Variant(text);
    case okBoolean:
        // A boolean option takes only True or False, in any case; 1 and 0 are rejected.
        if (SameKey(text, "True")) return rtl::Variant(true);
        if (SameKey(text, "False")) return rtl::Variant(false);
        throw bad();
    case okInteger: {
        if (text.empty()) throw bad();
        size_t used = 0;
        long long v = 0;
        try {
            // std::stoll throws for text without a number or out of the long long range; either
            // case becomes the option's error.
            v = std::stoll(text, &used, 10);
        } catch (...) {
            throw bad();
        }
        // used catches trailing text such as "12x"; the bounds reject values such as 3000000000.
        if (used != text.size() || v < INT32_MIN || v > INT32_MAX) throw bad();
        return rtl::Variant(static_cast<int>(v));
    }
    case okEnum:
        for (size_t i = 0; i < EnumNames.size(); ++i) {
            const std::string& member = EnumNames[i];
            // A member matches by its full name or by its name without EnumPrefix. For example,
            // with prefix "xy", the member "xyFoo" matches both "xyFoo" and "Foo".
            if (SameKey(member, text) || (!EnumPrefix.empty() && member.size() > EnumPrefix.size() &&
                                          SameKey(member.substr(EnumPrefix.size()), text)))
                return rtl::Variant(static_cast<int>(i));
        }
        // Falls back to an ordinal of at most three digits that is below the member count. With
        // five members, "2" gives 2. The length bound keeps std::stoul within range.
        if (!text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == std::string::npos &&
            std::stoul(text) < EnumNames.size())
            return rtl::Variant(static_cast<int>(std::stoul(text)));
        throw bad();
    }
    throw bad();
}

// Without a formatter, ExpandMacros passes statement text through unchanged.
std::unique_ptr<TDASqlFormatter> TDAProvider::CreateSqlFormatter(const TDrvConnection&) const { return nullptr; }

void TDAProviders::RegisterProvider(std::shared_ptr<TDAProvider> provider)
{
    if (!provider) return;
    std::lock_guard lock(RegistryMutex());
    auto& list = Registry();
    const std::string name = provider->GetProviderName();
    // The replacement keeps the provider's position in the list.
    for (auto& p : list)
        if (dac::SameKey(p->GetProviderName(), name)) {
            p = std::move(provider);
            return;
        }
    list.push_back(std::move(provider));
}

void TDAProviders::UnregisterProvider(const std::string& name)
{
    std::lock_guard lock(RegistryMutex());
    auto& list = Registry();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (dac::SameKey((*it)->GetProviderName(), name)) {
            list.erase(it);
            return;
        }
}

std::shared_ptr<TDAProvider> TDAProviders::FindProvider(const std::string& name)
{
    std::lock_guard lock(RegistryMutex());
    for (auto& p : Registry())
        if (dac::SameKey(p->GetProviderName(), name)) return p;
    return nullptr;
}

std::shared_ptr<TDAProvider> TDAProviders::GetProvider(const std::string& name)
{
    // FindProvider takes the mutex itself, so GetProvider must not hold it, because std::mutex is
    // not recursive.
    auto p = FindProvider(name);
    if (!p) {
        if (name.empty()) throw EDAError("Provider is not defined");
        throw EDAError("Provider " + name + " is not registered");
    }
    return p;
}

std::vector<std::string> TDAProviders::GetProviderNames()
{
    std::lock_guard lock(RegistryMutex());
    std::vector<std::string> names;
    // The names are copied under the lock, in registration order.
    for (auto& p : Registry()) names.push_back(p->GetProviderName());
    return names;
}
