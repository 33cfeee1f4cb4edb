// Records of the virtual data interface: the description of one column of a data source, one SQL value
// travelling between SQLite and a data source, and the field data type codes of column descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Variant.h"

// Field data type codes (the DataType of a TVirtualFieldDesc).
enum : std::uint16_t {
    dtNull = 0,
    dtVarChar = 1,
    dtExtVarChar = 2,
    dtWideVarChar = 3,
    dtExtWideVarChar = 4,
    dtChar = 5,
    dtWideChar = 6,
    dtTinyInt = 7,
    dtSmallInt = 8,
    dtInteger = 9,
    dtBigInt = 10,
    dtByte = 11,
    dtWord = 12,
    dtLongWord = 13,
    dtUBigInt = 14,
    dtReal = 15,
    dtFloat = 16,
    dtExtended = 17,
    dtMoney = 18,
    dtBCD = 19,
    dtFMTBCD = 20,
    dtDate = 21,
    dtTime = 22,
    dtDateTime = 23,
    dtTimeStamp = 24,
    dtTimeStampOffset = 25,
    dtBoolean = 26,
    dtBytes = 27,
    dtVarBytes = 28,
    dtExtVarBytes = 30,
    dtBlob = 31,
    dtMemo = 32,
    dtWideMemo = 33,
    dtObject = 35,
    dtArray = 37,
    dtTable = 38,
    dtGuid = 39,
    dtCursor = 40,
    dtXML = 41,
};

// One column of a data source; its position in TVirtualFieldDescs is the column number SQLite uses.
struct TVirtualFieldDesc {
    std::string Name;               // column name in the declaration
    std::uint16_t DBType = 0;       // the data source's own type code
    std::uint16_t DataType = 0;     // field data type code
    std::uint16_t Length = 0;       // length of texts and binary data, precision of numbers
    std::uint16_t Scale = 0;        // decimals; digits of fractional seconds for times
    bool IsKey = false;             // belongs to the primary key
    bool IsAutoIncrement = false;
    bool Required = false;          // NOT NULL
    bool Hidden = false;            // declared as a hidden column
    rtl::Variant Default;           // the column's default value
    std::int32_t ActualIndex = -1;  // the data source's own number of the column
};
using TVirtualFieldDescs = std::vector<TVirtualFieldDesc>;

// Value kinds of a TVirtualValue.
enum : std::uint8_t {
    vkNull = 0,
    vkInt64 = 1,
    vkDouble = 2,
    vkVariantText = 3, // text held in Value only
    vkAnsiText = 4,
    vkWideText = 5,
    vkBlob = 6,
};

// Change kinds of a TVirtualValue.
enum : std::uint8_t { ckNone = 0, ckInserted = 1, ckChanged = 2, ckDeleted = 3 };

// One SQL value passed between SQLite and a data source.
struct TVirtualValue {
    std::uint8_t ValueKind = vkNull;
    rtl::Variant Value;             // the value in variant form; a blob as a shared TBlob
    std::int64_t IntValue = 0;      // typed copies, filled for the matching kind
    double FloatValue = 0;
    std::string AnsiValue;
    std::u16string WideValue;
    std::uint8_t ChangeKind = ckNone;
    rtl::Variant OldValue;          // the column's value before an UPDATE
};
using TVirtualValues = std::vector<TVirtualValue>;
