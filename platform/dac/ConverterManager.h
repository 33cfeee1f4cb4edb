// Data type mapping of the data-access library: the rules that say which field data types a column of a
// declared type may be presented as (and which type its value is fetched as), the on-demand converters
// between two field data types, and the registry of declared-type names by code.
// A provider family keeps one global manager; its map-rules class hands that manager out.
#pragma once

#include "platform/dac/DataTypes.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One conversion rule: a column of declared code DBType whose length and scale lie in the ranges (bounds
// included) may be presented as a field of DataType; its value is fetched as FetchType (equal to DataType
// when no conversion is needed).
struct TMapRule {
    std::uint16_t DBType = 0;
    int MinLength = INT_MIN;
    int MaxLength = INT_MAX;
    int MinScale = INT_MIN;
    int MaxScale = INT_MAX;
    dac::TFieldType DataType = dac::dtUnknown;
    dac::TFieldType FetchType = dac::dtUnknown;

    bool Matches(std::uint16_t dbType, int length, int scale) const
    {
        return dbType == DBType && length >= MinLength && length <= MaxLength && scale >= MinScale && scale <= MaxScale;
    }
};

// The routine of an on-demand converter: reads a value of the source type from src and writes the
// destination type to dst; false when the value does not convert.
using TDataConvertProc = std::function<bool(const void* src, void* dst)>;

struct TOnDemandConverter {
    dac::TFieldType SourceType = dac::dtUnknown;
    dac::TFieldType DestType = dac::dtUnknown;
    TDataConvertProc Convert;
};

class TConverterManager {
public:
    explicit TConverterManager(int typeCodeBase) : FTypeCodeBase(typeCodeBase) {}
    virtual ~TConverterManager() = default;
    TConverterManager(const TConverterManager&) = delete;
    TConverterManager& operator=(const TConverterManager&) = delete;

    int TypeCodeBase() const { return FTypeCodeBase; }

    // Adds a rule; fetchType dtUnknown means "fetched as dataType".
    void AddRule(std::uint16_t dbType, dac::TFieldType dataType, dac::TFieldType fetchType = dac::dtUnknown,
                 int minLength = INT_MIN, int maxLength = INT_MAX, int minScale = INT_MIN, int maxScale = INT_MAX);
    const std::vector<TMapRule>& Rules() const { return FRules; }

    // The fetch type under which a column (dbType, length, scale) may be presented as dataType, or nothing
    // when no rule allows it. The first matching rule wins.
    std::optional<dac::TFieldType> FindRule(std::uint16_t dbType, int length, int scale,
                                            dac::TFieldType dataType) const;

    // Registers a converter for values of sourceType read into a field of destType.
    void AddOnDemandConverter(dac::TFieldType sourceType, dac::TFieldType destType, TDataConvertProc convert);
    const TOnDemandConverter* FindOnDemandConverter(dac::TFieldType sourceType, dac::TFieldType destType) const;

private:
    int FTypeCodeBase;
    std::vector<TMapRule> FRules;
    std::vector<TOnDemandConverter> FConverters;
};

// A data type mapping rule that a caller sets on a connection or a record set: the columns it matches are
// described as fields of FieldType, where the provider's conversion rules allow that type for the column.
struct TDataTypeMapRule {
    std::string FieldName;    // empty: every field; else compared without regard to ASCII case
    std::uint16_t DBType = 0; // the provider's declared-type code; 0: every code
    int DBLengthMin = -1;     // bounds of the declared length, included; -1: no bound
    int DBLengthMax = -1;
    int DBScaleMin = -1; // bounds of the declared scale, included; -1: no bound
    int DBScaleMax = -1;
    dac::TFieldType FieldType = dac::dtUnknown;

    bool Matches(std::string_view fieldName, std::uint16_t dbType, int length, int scale) const;
};

// What a mapping rule gives a field: its data type, and the type its value is fetched as before it is
// converted to the data type (equal to DataType when no conversion is needed).
struct TFieldTypeMapping {
    dac::TFieldType DataType = dac::dtUnknown;
    dac::TFieldType FetchType = dac::dtUnknown;
};

// The data type mapping rules of a connection or a record set, in the order they were added.
class TDataTypeMap {
public:
    void Add(TDataTypeMapRule rule) { FRules.push_back(std::move(rule)); }
    void Clear() { FRules.clear(); }
    bool Empty() const { return FRules.empty(); }
    const std::vector<TDataTypeMapRule>& Rules() const { return FRules; }

    // The first rule that matches the field and whose field type the manager's conversion rules allow for
    // the column; nothing when no rule gives one.
    std::optional<TFieldTypeMapping> Find(const TConverterManager& manager, std::string_view fieldName,
                                          std::uint16_t dbType, int length, int scale) const;

private:
    std::vector<TDataTypeMapRule> FRules;
};

// Hands the platform the global converter manager of a provider family.
class TDrvMapRules {
public:
    virtual ~TDrvMapRules() = default;
    virtual const TConverterManager& GetConverterManager() const = 0;
};

namespace dac {

// The registry of declared-type names: code -> name (codes are unique across provider families).
struct TDataTypeName {
    int ProviderBase = 0;
    int Code = 0;
    std::string Name;
    bool HasLength = false;
    bool HasScale = false;
};

void RegisterDataTypeName(int providerBase, int code, const std::string& name, bool hasLength = false,
                          bool hasScale = false);
// The registered entry of a code, or nullptr.
const TDataTypeName* FindDataTypeName(int code);
// The code registered under a name (exact comparison) for a provider base, or 0.
int FindDataTypeCode(int providerBase, const std::string& name);

} // namespace dac
