// Field data type codes of the data-access library: the DataType of a field description, of a record
// buffer cell and of a parameter. The SQL layer's type maps turn declared column types into these.
#pragma once

#include <cstdint>

namespace dac {

using TFieldType = std::uint16_t;

enum : TFieldType {
    dtUnknown = 0,             // "NULL"
    dtString = 1,              // VARCHAR: UTF-8 text of a known maximum length, inline
    dtExtString = 2,           // EXTVARCHAR: the same, kept out of the record
    dtWideString = 3,          // WVARCHAR
    dtExtWideString = 4,       // EXTWVARCHAR
    dtFixedChar = 5,           // CHAR
    dtFixedWideChar = 6,       // WCHAR
    dtInt8 = 7,                // TINYINT
    dtInt16 = 8,               // SMALLINT
    dtInt32 = 9,               // INTEGER
    dtInt64 = 10,              // BIGINT
    dtUInt8 = 11,              // BYTE
    dtUInt16 = 12,             // WORD
    dtUInt32 = 13,             // LONGWORD
    dtUInt64 = 14,             // UBIGINT
    dtSingle = 15,             // REAL (4-byte float)
    dtFloat = 16,              // FLOAT (8-byte double)
    dtExtended = 17,           // EXTENDED
    dtCurrency = 18,           // MONEY
    dtBCD = 19,                // BCD: 64-bit fixed point, four decimals
    dtFMTBCD = 20,             // FMTBCD
    dtDate = 21,               // DATE
    dtTime = 22,               // TIME
    dtDateTime = 23,           // DATETIME
    dtSQLTimeStamp = 24,       // TIMESTAMP
    dtSQLTimeStampOffset = 25, // TIMESTAMPOFFSET
    dtBoolean = 26,            // BOOLEAN
    dtBytes = 27,              // BYTES
    dtVarBytes = 28,           // VARBYTES
    dtExtVarBytes = 30,        // EXTVARBYTES
    dtBlob = 31,               // BLOB
    dtMemo = 32,               // TEXT
    dtWideMemo = 33,           // WTEXT
    dtObject = 35,             // OBJECT
    dtArray = 37,              // ARRAY
    dtTable = 38,              // ATABLE
    dtGuid = 39,               // GUID (38-character text)
    dtCursor = 40,             // CURSOR
    dtXML = 41,                // XML
};

} // namespace dac
