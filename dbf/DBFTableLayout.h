// The byte layout of a table file (".dbf"): the fixed header, the field descriptors behind it, and the marker
// bytes of the header area and the records. Multi-byte integers are little-endian. The dBase VII layout has a
// longer header (language driver name) and longer descriptors (32-character names, autoincrement counter).
#pragma once

#include <cstdint>

namespace dbf {

// The fixed header at offset 0.
namespace header {
constexpr int Size = 32;
constexpr int SizeVII = 68;
constexpr int Version = 0; // 1 byte; VersionMemo set: a memo file belongs to the table
constexpr int Year = 1;    // 1 byte each: date of the last update
constexpr int Month = 2;
constexpr int Day = 3;
constexpr int RecordCount = 4;     // 4 bytes
constexpr int HeaderLength = 8;    // 2 bytes: where the first record starts
constexpr int RecordLength = 10;   // 2 bytes, deletion flag included
constexpr int Transaction = 14;    // 1 byte (dBase IV): an unfinished transaction
constexpr int Encrypted = 15;      // 1 byte (dBase IV)
constexpr int TableFlags = 28;     // 1 byte: TableHasIndex, TableHasMemo
constexpr int LanguageDriver = 29; // 1 byte (all layouts but dBase VII)
constexpr int DriverName = 32;     // dBase VII: the language driver name, zero-padded
constexpr int DriverNameLength = 32;
} // namespace header

// Bits of the version byte and of the table flags.
constexpr std::uint8_t VersionMemo = 0x80;
constexpr std::uint8_t VersionMemoIV = 0x88; // dBase IV and later: VersionMemo and the bit of their memo layout
constexpr std::uint8_t TableHasIndex = 0x01; // a production index file belongs to the table
constexpr std::uint8_t TableHasMemo = 0x02;  // a memo file belongs to the table (read for the FoxPro family)

// A field descriptor of 32 bytes.
namespace descriptor {
constexpr int Size = 32;
constexpr int Name = 0;
constexpr int NameLength = 11;
constexpr int Type = 11; // the type letter
constexpr int Length = 16;
constexpr int Decimals = 17;
constexpr int Offset = 12;      // Visual FoxPro: 4 bytes, the field's offset in the record
constexpr int Flags = 18;       // Visual FoxPro: the FieldHidden ... FieldAutoIncrement bits
constexpr int AutoIncNext = 19; // Visual FoxPro: 4 bytes, the next autoincrement value
constexpr int AutoIncStep = 23; // Visual FoxPro: 1 byte, the autoincrement step
constexpr int Indexed = 31;     // 1 when the field is the key of a production index tag
} // namespace descriptor

// A field descriptor of 48 bytes (dBase VII).
namespace descriptorVII {
constexpr int Size = 48;
constexpr int Name = 0;
constexpr int NameLength = 32;
constexpr int Type = 32;
constexpr int Length = 33;
constexpr int Decimals = 34;
constexpr int Indexed = 37;
constexpr int AutoIncNext = 42; // 4 bytes: the next autoincrement value
} // namespace descriptorVII

// Where a descriptor of DescriptorSize bytes (32 or 48) keeps its name's length, type letter, length, decimal
// count and production-index mark.
constexpr int DescriptorNameLength(int DescriptorSize)
{
    return DescriptorSize == descriptorVII::Size ? descriptorVII::NameLength : descriptor::NameLength;
}
constexpr int DescriptorType(int DescriptorSize)
{
    return DescriptorSize == descriptorVII::Size ? descriptorVII::Type : descriptor::Type;
}
constexpr int DescriptorLength(int DescriptorSize)
{
    return DescriptorSize == descriptorVII::Size ? descriptorVII::Length : descriptor::Length;
}
constexpr int DescriptorDecimals(int DescriptorSize)
{
    return DescriptorSize == descriptorVII::Size ? descriptorVII::Decimals : descriptor::Decimals;
}
constexpr int DescriptorIndexed(int DescriptorSize)
{
    return DescriptorSize == descriptorVII::Size ? descriptorVII::Indexed : descriptor::Indexed;
}

// Bits of a Visual FoxPro descriptor's flags byte.
constexpr std::uint8_t FieldHidden = 0x01;
constexpr std::uint8_t FieldNullable = 0x02;
constexpr std::uint8_t FieldBinary = 0x04;
constexpr std::uint8_t FieldAutoIncrement = 0x08;

// The dBase VII field-properties block, directly behind the descriptors' terminator when the header area
// has room for it: a 16-byte block header, then arrays of property descriptors. Every offset stored in the
// block counts from the block's start, so the block moves as a whole.
namespace properties {
constexpr int HeaderSize = 16;
constexpr int StandardCount = 0; // 2 bytes: how many standard property descriptors
constexpr int StandardStart = 2; // 2 bytes: where the first one starts
constexpr int CustomCount = 4;   // 2 bytes: how many custom property descriptors
constexpr int CustomStart = 6;   // 2 bytes: where the first one starts
constexpr int StandardSize = 15; // a standard property descriptor
constexpr int CustomSize = 14;   // a custom property descriptor
// Bytes of a property descriptor (FieldNo in both kinds).
constexpr int FieldNo = 2;     // 2 bytes: the field, counted from 1
constexpr int Kind = 4;        // 1 byte: KindRequired ... KindConstraint
constexpr int TypeCode = 5;    // 1 byte: the field type's code (PropertyTypeLetter)
constexpr int Check = 6;       // 1 byte: always CheckValue
constexpr int DataOffset = 11; // 2 bytes: where the property's data starts
constexpr int DataWidth = 13;  // 2 bytes: the data's width
constexpr int CheckValue = 2;
// Property kinds.
constexpr int KindRequired = 1;
constexpr int KindMinimum = 2;
constexpr int KindMaximum = 3;
constexpr int KindDefault = 4;
constexpr int KindConstraint = 6; // a database constraint
} // namespace properties

// Field type letters, as a descriptor stores them at its Type byte. Which letters a dialect writes and reads
// is the dialect's; what each letter stores is told where it is decoded.
namespace ftype {
constexpr char Character = 'C';
constexpr char Numeric = 'N';
constexpr char Float = 'F';
constexpr char Date = 'D';
constexpr char Logical = 'L';
constexpr char Memo = 'M';
constexpr char Binary = 'B';    // dBase: a memo of binary data; Visual FoxPro: an 8-byte double
constexpr char General = 'G';   // a memo of OLE data
constexpr char Picture = 'P';   // a memo of a picture (Visual FoxPro)
constexpr char Blob = 'W';      // a memo of binary data
constexpr char Integer = 'I';   // 4 bytes
constexpr char Currency = 'Y';  // Visual FoxPro: 8 bytes, the value times 10000
constexpr char DateTime = 'T';  // Visual FoxPro: Julian day and milliseconds
constexpr char Timestamp = '@'; // dBase VII: 8 bytes
constexpr char AutoIncrement = '+';
constexpr char Double = 'O';    // dBase VII: a sortable double
constexpr char VarChar = 'V';   // Visual FoxPro: character text of varying length
constexpr char VarBinary = 'Q'; // Visual FoxPro: binary bytes of varying length
constexpr char NullFlags = '0'; // Visual FoxPro: the hidden "_NullFlags" field
} // namespace ftype

// Marker bytes.
constexpr unsigned char DescriptorsEnd = 0x0D; // behind the last descriptor
constexpr unsigned char EofByte = 0x1A;        // behind the last record
constexpr unsigned char RecordLive = ' ';      // the deletion flag of a live record
constexpr unsigned char RecordDeleted = '*';

} // namespace dbf
