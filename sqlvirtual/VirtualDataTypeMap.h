// Declared-type codes of the virtual tables (5001-5039) and their converter manager: the type names that
// virtual table declarations use, storage classes and field data types to codes and back, and the
// conversion rules of the virtual family on top of the SQLite ones.
#pragma once

#include "sqlvirtual/SQLiteDataTypeMapVirtual.h"

namespace sqlvirtual {

// Virtual type codes (provider base 5000).
enum : std::uint16_t {
    vtNone = 5000, // no code
    vtString = 5001,
    vtExtString = 5002,
    vtWideString = 5003,
    vtExtWideString = 5004,
    vtFixedChar = 5005,
    vtFixedWideChar = 5006,
    vtTinyInt = 5007,
    vtByte = 5008,
    vtSmallInt = 5009,
    vtInteger = 5010,
    vtWord = 5011,
    vtLongWord = 5012,
    vtInt64 = 5013,
    vtUInt64 = 5014,
    vtSingle = 5015,
    vtFloat = 5016,
    vtExtended = 5017,
    vtCurrency = 5018,
    vtNumeric = 5019,
    vtBCD = 5020,
    vtFMTBCD = 5021,
    vtDate = 5022,
    vtTime = 5023,
    vtDateTime = 5024,
    vtTimestamp = 5025,
    vtTimestampOffset = 5026,
    vtBoolean = 5027,
    vtBytes = 5028,
    vtVarBytes = 5029,
    vtExtVarBytes = 5030,
    vtBlob = 5031,
    vtMemo = 5032,
    vtWideMemo = 5033,
    vtObject = 5034,
    vtArray = 5035,
    vtTable = 5036,
    vtGuid = 5037,
    vtCursor = 5038,
    vtXML = 5039,
    vtNull = 5040, // the NULL storage class and unknown columns
};

} // namespace sqlvirtual

class TVirtualConverterManager : public TSQLiteConverterManager {
public:
    TVirtualConverterManager();

    // Exact, case-sensitive comparison with the upper-case declaration names; anything else 5000.
    static std::uint16_t GetDBType(const std::string& name);
    // Storage class 1-5 to a code; any other class fails an internal assertion.
    static std::uint16_t GetDBTypeByStorageClass(int storageClass);
    // Field data type of a code; 0 for codes without one (5019 included: the record set decides it).
    static dac::TFieldType GetDataTypeOfDBType(std::uint16_t dbType);
    // Code of a field data type; 5000 for types without one.
    static std::uint16_t GetDBTypeOfDataType(dac::TFieldType dataType);

private:
    void AddVirtualRules();
};

class TVirtualMapRules : public TDrvMapRules {
public:
    // The global manager of the virtual family (created, with the type names registered, on first use).
    static const TVirtualConverterManager& ConverterManager();
    const TConverterManager& GetConverterManager() const override { return ConverterManager(); }
};
