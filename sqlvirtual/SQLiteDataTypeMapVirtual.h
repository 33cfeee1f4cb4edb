// Declared-type codes of the SQLite road (601-633) and their converter manager: declared type names and
// storage classes to codes, the conversion rules a data type mapping may use, and the on-demand
// converters between integer or float columns and date-times.
#pragma once

#include "platform/dac/ConverterManager.h"

#include <cstdint>
#include <string>

namespace sqlvirtual {

// SQLite type codes (provider base 600).
enum : std::uint16_t {
    sqliteTypeBase = 600,
    sqliteInteger = 601,
    sqliteReal = 602,
    sqliteText = 603,
    sqliteBlob = 604,
    sqliteUnknown = 605,
    sqliteTinyInt = 606,
    sqliteInt2 = 607,
    sqliteSmallInt = 608,
    sqliteInt = 609,
    sqliteMediumInt = 610,
    sqliteBigInt = 611,
    sqliteUnsignedBigInt = 612,
    sqliteInt8 = 613,
    sqliteInt64 = 614,
    sqliteChar = 615,
    sqliteVarChar = 616,
    sqliteClob = 617,
    sqliteFloat = 618,
    sqliteDouble = 619,
    sqliteNumeric = 620,
    sqliteDecimal = 621,
    sqliteNumber = 622,
    sqliteMoney = 623,
    sqliteBool = 624,
    sqliteBinary = 625,
    sqliteVarBinary = 626,
    sqliteDate = 627,
    sqliteTime = 628,
    sqliteDateTime = 629,
    sqliteTimestamp = 630,
    sqliteBit = 631,
    sqliteTimestampTZ = 632,
    sqliteGuid = 633,
};

// SQLite storage classes as sqlite3_column_type reports them.
enum : int {
    storageInteger = 1,
    storageFloat = 2,
    storageText = 3,
    storageBlob = 4,
    storageNull = 5,
};

// The record-buffer form of a date-time: milliseconds since 0001-01-01 00:00 counted from day 1, in a double.
double DateTimeToMSecs(double dateTime);
double MSecsToDateTime(double msecs);

} // namespace sqlvirtual

// The conversion routines of the on-demand converters (both directions). The date-time side is in the
// record-buffer form; integers are Unix seconds taken as UTC; floats are Julian day numbers.
struct TSQLiteDataConverters {
    static double UnixSecondsToMSecs(std::int64_t seconds);
    static std::int64_t MSecsToUnixSeconds(double msecs);
    static double JulianDayToMSecs(double julianDay);
    static double MSecsToJulianDay(double msecs);
};

class TSQLiteConverterManager : public TConverterManager {
public:
    TSQLiteConverterManager();

    // name: the declared type in upper case without its size. bigInts: the connection's IntegerAsBigInt.
    static std::uint16_t GetDBType(const std::string& name, bool bigInts);
    // Storage class 1-5 to a code; any other class fails an internal assertion.
    static std::uint16_t GetDBTypeByStorageClass(int storageClass, bool bigInts);

protected:
    explicit TSQLiteConverterManager(int typeCodeBase);

private:
    void AddSQLiteRules();
    void AddOnDemandConverters();
};

class TSQLiteMapRules : public TDrvMapRules {
public:
    // The global manager of the SQLite family (created, with the type names registered, on first use).
    static const TSQLiteConverterManager& ConverterManager();
    const TConverterManager& GetConverterManager() const override { return ConverterManager(); }
};

namespace sqlvirtual {

// Helpers that add the rule groups the type maps are written in (shared with the virtual family).
void AddTextsRules(TConverterManager& m, std::uint16_t dbType);                    // TEXTS
void AddIntRules(TConverterManager& m, std::uint16_t dbType, int a, int b, int c); // INT(a, b, c)
void AddStrRules(TConverterManager& m, std::uint16_t dbType);                      // STR
void AddNumRules(TConverterManager& m, std::uint16_t dbType);                      // NUM
void AddNullTypeRules(TConverterManager& m, std::uint16_t dbType);                 // NULLTYPE

} // namespace sqlvirtual
