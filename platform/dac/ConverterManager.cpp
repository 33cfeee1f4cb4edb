/*
 * TConverterManager keeps ordered lists of conversion rules and on-demand converters. Each lookup
 * scans its list linearly and the first match wins. TDataTypeMap::Find walks a caller's mapping
 * rules; for each rule that matches the column, it asks the manager's FindRule whether that rule's
 * field type is allowed, and returns the field type with its fetch type. The dac name registry
 * maps declared-type codes to names. It lives in a function-local static and is guarded by a
 * mutex.
 */
#include "platform/dac/ConverterManager.h"

#include <map>
#include <mutex>

void TConverterManager::AddRule(std::uint16_t dbType, dac::TFieldType dataType, dac::TFieldType fetchType,
                                int minLength, int maxLength, int minScale, int maxScale)
{
    // A fetchType of dtUnknown is stored as dataType, so FindRule returns dataType itself for a
    // rule that needs no conversion.
    FRules.push_back(TMapRule{dbType, minLength, maxLength, minScale, maxScale, dataType,
                              fetchType == dac::dtUnknown ? dataType : fetchType});
}

std::optional<dac::TFieldType> TConverterManager::FindRule(std::uint16_t dbType, int length, int scale,
                                                           dac::TFieldType dataType) const
{
    // The order of AddRule calls decides which fetch type is returned when several rules match.
    for (const TMapRule& r : FRules)
        if (r.DataType == dataType && r.Matches(dbType, length, scale)) return r.FetchType;
    return std::nullopt;
}

void TConverterManager::AddOnDemandConverter(dac::TFieldType sourceType, dac::TFieldType destType,
                                             TDataConvertProc convert)
{
    FConverters.push_back(TOnDemandConverter{sourceType, destType, std::move(convert)});
}

const TOnDemandConverter* TConverterManager::FindOnDemandConverter(dac::TFieldType sourceType,
                                                                   dac::TFieldType destType) const
{
    // The converter added first for a type pair wins; any later duplicate is never returned.
    for (const TOnDemandConverter& c : FConverters)
        if (c.SourceType == sourceType && c.DestType == destType) return &c;
    return nullptr;
}

namespace {

// Compares byte by byte and folds only 'A' to 'Z' to lower case, so non-ASCII bytes must match
// exactly.
bool SameAsciiName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Unsigned subtraction wraps bytes below 'A' to large values, so this one comparison tests
        // for 'A' to 'Z'.
        if (unsigned(x - 'A') < 26u) x += 'a' - 'A';
        if (unsigned(y - 'A') < 26u) y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

} // namespace

bool TDataTypeMapRule::Matches(std::string_view fieldName, std::uint16_t dbType, int length, int scale) const
{
    if (!FieldName.empty() && !SameAsciiName(FieldName, fieldName)) return false;
    if (DBType != 0 && DBType != dbType) return false;
    // Each bound is disabled on its own by -1. For example, DBLengthMin 10 with DBLengthMax -1
    // matches any length of 10 or more.
    if ((DBLengthMin >= 0 && length < DBLengthMin) || (DBLengthMax >= 0 && length > DBLengthMax)) return false;
    if ((DBScaleMin >= 0 && scale < DBScaleMin) || (DBScaleMax >= 0 && scale > DBScaleMax)) return false;
    return true;
}

std::optional<TFieldTypeMapping> TDataTypeMap::Find(const TConverterManager& manager, std::string_view fieldName,
                                                    std::uint16_t dbType, int length, int scale) const
{
    for (const TDataTypeMapRule& rule : FRules) {
        if (!rule.Matches(fieldName, dbType, length, scale)) continue;
        // A rule that matches the column but whose type the manager does not allow is skipped, and
        // the search goes on with the next rule.
        if (const auto fetch = manager.FindRule(dbType, length, scale, rule.FieldType))
            return TFieldTypeMapping{rule.FieldType, *fetch};
    }
    return std::nullopt;
}

namespace dac {
namespace {

struct NameRegistry {
    std::mutex Lock;
    std::map<int, TDataTypeName> ByCode;
};

// Built on first use, so registrations made from other static initialisers find it ready.
NameRegistry& Registry()
{
    static NameRegistry r;
    return r;
}

} // namespace

void RegisterDataTypeName(int providerBase, int code, const std::string& name, bool hasLength, bool hasScale)
{
    NameRegistry& r = Registry();
    std::lock_guard g(r.Lock);
    // Registering a code again overwrites its entry in place; earlier pointers from
    // FindDataTypeName then see the new values.
    r.ByCode[code] = TDataTypeName{providerBase, code, name, hasLength, hasScale};
}

const TDataTypeName* FindDataTypeName(int code)
{
    NameRegistry& r = Registry();
    std::lock_guard g(r.Lock);
    auto it = r.ByCode.find(code);
    // The returned pointer refers to the map node. The lock is released on return, so reading
    // through the pointer is not guarded.
    return it == r.ByCode.end() ? nullptr : &it->second;
}

int FindDataTypeCode(int providerBase, const std::string& name)
{
    NameRegistry& r = Registry();
    std::lock_guard g(r.Lock);
    // The map is scanned in ascending code order, so the lowest code with that base and name is
    // returned.
    for (const auto& [code, entry] : r.ByCode)
        if (entry.ProviderBase == providerBase && entry.Name == name) return code;
    return 0;
}

} // namespace dac
