/*
 * Converts between the DBF option enumerations and their member names, and maps field type letters
 * to data type codes, default lengths, index key lengths and key types. Every per-code-page fact
 * sits in one row of a table indexed by TDBFCodePage, so a member's name, language driver byte,
 * Windows code page and driver-name suffix always stay together. Lookups by value check the range
 * first and answer an empty string or 0 outside it. Lookups by name scan the table in order,
 * ignore ASCII case and take the first match.
 */
#include "dbf/DBFConsts.h"

#include <array>
#include <cstring>

#include "dbf/DBFTableLayout.h"
#include "platform/rtl/SysUtils.h"

namespace {

// One row per TDBFCodePage member, in enum order. WindowsCodePage 0 (dpDefault) means no code
// page, and ReadHeader then sets no encoding. An empty Suffix means the member has no dBase VII
// driver-name suffix.
struct CodePageRow {
    const char* Name;
    std::uint8_t LanguageDriverId;
    int WindowsCodePage;
    const char* Suffix;
};

// Indexed by TDBFCodePage.
constexpr CodePageRow CodePageRows[DBFCodePageCount] = {
    {"dpDefault", 0x00, 0, ""},
    {"dpUnitedStatesOEM", 0x01, 437, "US0"},
    {"dpGreekDOS437G", 0x6A, 737, "GR0"},
    {"dpWesternEuropeanDOS", 0x02, 850, "UK0"},
    {"dpCentralEuropeanDOS", 0x64, 852, "CZ0"},
    {"dpTurkishDOS", 0x6B, 857, "TR0"},
    {"dpPortugueseDOS", 0x24, 860, "PT0"},
    {"dpIcelandicDOS", 0x67, 861, "IC0"},
    {"dpFrenchCanadianDOS", 0x6C, 863, ""},
    {"dpNordicDOS", 0x66, 865, "NO"},
    {"dpCyrillicDOS", 0x65, 866, "RU0"},
    {"dpThai", 0x7C, 874, "TH0"},
    {"dpJapanese", 0x7B, 932, "JP0"},
    {"dpChineseSimplified", 0x7A, 936, "CS0"},
    {"dpChineseTraditional", 0x78, 950, "CH0"},
    {"dpKorean", 0x79, 949, "KO0"},
    {"dpCentralEuropeanANSI", 0xC8, 1250, "CZ0"},
    {"dpCyrillicANSI", 0xC9, 1251, "RU0"},
    {"dpWindowsANSILatin1", 0x03, 1252, "UK0"},
    {"dpGreekANSI", 0xCB, 1253, "GR0"},
    {"dpTurkishANSI", 0xCA, 1254, "TR0"},
    {"dpHebrewANSI", 0x7D, 1255, "REW"},
    {"dpArabicANSI", 0x7E, 1256, "AR0"},
    {"dpBalticANSI", 0xCC, 1257, ""},
    {"dpStandartMacintosh", 0x04, 10000, "UK0"},
    {"dpDanishDOS", 0x08, 865, "DA0"},
    {"dpDutchDOS", 0x09, 437, "NL0"},
    {"dpDutchDOSInternational", 0x0A, 850, "NL0"},
    {"dpFinnishDOS", 0x0B, 437, "FI0"},
    {"dpFrenchDOS", 0x0D, 437, "FR0"},
    {"dpFrenchDOSInternational", 0x0E, 850, "FR0"},
    {"dpGermanDOS", 0x0F, 437, "DE0"},
    {"dpGermanDOSInternational", 0x10, 850, "DE0"},
    {"dpItalianDOS", 0x11, 437, "IT0"},
    {"dpItalianDOSInternational", 0x12, 850, "IT1"},
    {"dpJapaneseShiftJIS", 0x13, 932, "JP0"},
    {"dpSpanishDOSInternational", 0x14, 850, "ES0"},
    {"dpSwedishDOS", 0x15, 437, "SV0"},
    {"dpSwedishDOSInternational", 0x16, 850, "SV1"},
    {"dpNorwegianDOS", 0x17, 865, "NO0"},
    {"dpSpanishDOS", 0x18, 437, "ES1"},
    {"dpEnglishDOSGreatBritain", 0x19, 437, "UK0"},
    {"dpEnglishDOSGreatBritainInt", 0x1A, 850, "UK0"},
    {"dpEnglishDOSUnitedStates", 0x1B, 437, "US0"},
    {"dpFrenchDOSCanada", 0x1C, 863, "CF1"},
    {"dpFrenchDOSCanadaInt", 0x1D, 850, "CF1"},
    {"dpCzechDOS", 0x1F, 852, "CZ0"},
    {"dpHungarianDOS", 0x22, 852, "HDC"},
    {"dpPolishDOS", 0x23, 852, "PO0"},
    {"dpPortugueseDOSInternational", 0x25, 850, "PT0"},
    {"dpRussianDOS", 0x26, 866, "RU0"},
    {"dpEnglishDOSUnitedStatesInt", 0x37, 850, "US0"},
    {"dpRomanianDOS", 0x40, 852, ""},
    {"dpChineseGBK", 0x4D, 936, "CN0"},
    {"dpKoreanANSI", 0x4E, 949, "KO0"},
    {"dpChineseBig5", 0x4F, 950, "TW0"},
    {"dpThaiANSI", 0x50, 874, "TH0"},
    {"dpWesternEuropeanANSI", 0x58, 1252, "WE0"},
    {"dpSpanishANSI", 0x59, 1252, "ES0"},
    {"dpKamenickyCzechDOS", 0x68, 895, "CZ0"},
    {"dpMazoviaPolishDOS", 0x69, 620, "PO1"},
    {"dpGreekDOS", 0x86, 737, "GR0"},
    {"dpSlovenianDOS", 0x87, 852, "SL0"},
    {"dpTurkishOEM", 0x88, 857, "TR0"},
    {"dpRussianMacintosh", 0x96, 10007, "RU0"},
    {"dpEasternEuropianMacintosh", 0x97, 10029, "CZ0"},
    {"dpGreekMacintosh", 0x98, 10006, "GR0"},
    {"dpUTF8", 0x00, 65001, ""},
};

// The position of each name must equal its enum value: FromName casts the index it finds to the
// enum, and DBFFormatName indexes by the value. Inserting a name out of order would silently map
// names to the wrong members.
constexpr const char* FormatNames[] = {"dfAuto",    "dfdBaseIII",     "dfdBaseIV",  "dfdBaseV",   "dfdBaseVII",
                                       "dfFoxPro2", "dfVisualFoxPro", "dfHiPerSix", "dfCodebase", "dfClipper"};
// The same position-equals-value rule holds for these three tables as for FormatNames.
constexpr const char* ConnectModeNames[] = {"cmShared", "cmExclusive", "cmUnsafe"};
constexpr const char* IndexKindNames[] = {"ikNative", "ikLocal"};
constexpr const char* IdentifierCaseNames[] = {"icOriginal", "icLower", "icUpper"};

// Scans the names linearly with rtl::SameText. For example, "CMEXCLUSIVE" matches index 1 and sets
// cmExclusive. When nothing matches, value is left untouched and false comes back, so callers keep
// their default.
template <typename Enum, std::size_t N>
bool FromName(const char* const (&names)[N], std::string_view name, Enum& value)
{
    for (std::size_t i = 0; i < N; ++i)
        if (rtl::SameText(names[i], name)) {
            value = static_cast<Enum>(i);
            return true;
        }
    return false;
}

// Maps one declared column type name to its type letter. Several names share a letter: NUMBER and
// NUMERIC both give Numeric, TIME and DATETIME both give DateTime, INT and INTEGER both give
// Integer.
struct TypeNameEntry {
    const char* Name;
    char Letter;
};

// The declared type names of new columns, in dictionary order.
constexpr TypeNameEntry TypeNameEntries[] = {
    {"CHAR", dbf::ftype::Character},
    {"CURRENCY", dbf::ftype::Currency},
    {"NUMBER", dbf::ftype::Numeric},
    {"NUMERIC", dbf::ftype::Numeric},
    {"FLOAT", dbf::ftype::Float},
    {"DATE", dbf::ftype::Date},
    {"TIME", dbf::ftype::DateTime},
    {"DATETIME", dbf::ftype::DateTime},
    {"TIMESTAMP", dbf::ftype::Timestamp},
    {"BINARY", dbf::ftype::Binary},
    {"INT", dbf::ftype::Integer},
    {"INTEGER", dbf::ftype::Integer},
    {"LOGICAL", dbf::ftype::Logical},
    {"MEMO", dbf::ftype::Memo},
    {"GENERAL", dbf::ftype::General},
    {"PICTURE", dbf::ftype::Picture},
    {"AUTOINC", dbf::ftype::AutoIncrement},
    {"DOUBLE", dbf::ftype::Double},
    {"BLOB", dbf::ftype::Blob},
    {"VARBINARY", dbf::ftype::VarBinary},
    {"VARCHAR", dbf::ftype::VarChar},
    {"NULLFLAGS", dbf::ftype::NullFlags},
};

// Indexed by property type code 0 to 14. An entry of 0 (codes 0, 7 and 10) means the code has no
// letter. Codes 8 and 13 both give Double.
constexpr char PropertyTypeLetters[15] = {0,
                                          dbf::ftype::Character,
                                          dbf::ftype::Numeric,
                                          dbf::ftype::Memo,
                                          dbf::ftype::Logical,
                                          dbf::ftype::Date,
                                          dbf::ftype::Float,
                                          0,
                                          dbf::ftype::Double,
                                          dbf::ftype::Binary,
                                          0,
                                          dbf::ftype::Integer,
                                          dbf::ftype::Timestamp,
                                          dbf::ftype::Double,
                                          dbf::ftype::AutoIncrement};

} // namespace

// The range check guards values cast from raw bytes. A TDBFFormat of 10 or more gives "" rather
// than reading past the table.
const char* DBFFormatName(TDBFFormat format) { return format < std::size(FormatNames) ? FormatNames[format] : ""; }
const char* DBFConnectModeName(TDBFConnectMode mode)
{
    return mode < std::size(ConnectModeNames) ? ConnectModeNames[mode] : "";
}
const char* DBFIndexKindName(TDBFIndexKind kind)
{
    return kind < std::size(IndexKindNames) ? IndexKindNames[kind] : "";
}
const char* DBFIdentifierCaseName(TDBFIdentifierCase value)
{
    return value < std::size(IdentifierCaseNames) ? IdentifierCaseNames[value] : "";
}
const char* DBFCodePageName(TDBFCodePage codePage)
{
    // DBFCodePageCount is dpUTF8 + 1, so every declared member has a row.
    return codePage < DBFCodePageCount ? CodePageRows[codePage].Name : "";
}

bool DBFFormatFromName(std::string_view name, TDBFFormat& format) { return FromName(FormatNames, name, format); }
bool DBFConnectModeFromName(std::string_view name, TDBFConnectMode& mode)
{
    return FromName(ConnectModeNames, name, mode);
}
bool DBFIndexKindFromName(std::string_view name, TDBFIndexKind& kind) { return FromName(IndexKindNames, name, kind); }
bool DBFIdentifierCaseFromName(std::string_view name, TDBFIdentifierCase& value)
{
    return FromName(IdentifierCaseNames, name, value);
}
// Scans CodePageRows itself rather than calling FromName, because the names sit inside the rows
// rather than in a plain array of names.
bool DBFCodePageFromName(std::string_view name, TDBFCodePage& codePage)
{
    for (int i = 0; i < DBFCodePageCount; ++i)
        if (rtl::SameText(CodePageRows[i].Name, name)) {
            codePage = static_cast<TDBFCodePage>(i);
            return true;
        }
    return false;
}

// Numeric and Float share dbfNumeric, and DateTime and Timestamp share dbfTime. B depends on the
// dialect: dfAuto or dfVisualFoxPro gives dbfDouble, any other format gives dbfBlob.
// GetFieldDataType turns the default 0 into an "Unknown field type" error.
std::uint16_t DBFDataTypeOfLetter(char letter, TDBFFormat format)
{
    switch (letter) {
    case dbf::ftype::Character: return dbfChar;
    case dbf::ftype::VarChar: return dbfVarChar;
    case dbf::ftype::Memo: return dbfMemo;
    case dbf::ftype::AutoIncrement: return dbfAutoincrement;
    case dbf::ftype::Logical: return dbfLogical;
    case dbf::ftype::Integer: return dbfInteger;
    case dbf::ftype::Double: return dbfDouble;
    case dbf::ftype::Binary: return (format == dfAuto || format == dfVisualFoxPro) ? dbfDouble : dbfBlob;
    case dbf::ftype::Currency: return dbfCurrency;
    case dbf::ftype::Numeric:
    case dbf::ftype::Float: return dbfNumeric;
    case dbf::ftype::Date: return dbfDate;
    case dbf::ftype::DateTime:
    case dbf::ftype::Timestamp: return dbfTime;
    case dbf::ftype::NullFlags: return dbfVarBinary;
    case dbf::ftype::General:
    case dbf::ftype::Picture:
    case dbf::ftype::VarBinary:
    case dbf::ftype::Blob: return dbfBlob;
    default: return 0;
    }
}

// Text letters get 254, numbers 20, and fields holding a block number (Memo, General, Binary,
// Blob) get 10. Eight-byte values get 8, and Integer and AutoIncrement get 4. Picture, VarBinary
// and NullFlags fall to 0.
int DefaultFieldLength(char letter)
{
    switch (letter) {
    case dbf::ftype::Character:
    case dbf::ftype::VarChar: return 254;
    case dbf::ftype::Numeric:
    case dbf::ftype::Float: return 20;
    case dbf::ftype::Memo:
    case dbf::ftype::General:
    case dbf::ftype::Binary:
    case dbf::ftype::Blob: return 10;
    case dbf::ftype::Logical: return 1;
    case dbf::ftype::Date:
    case dbf::ftype::Timestamp:
    case dbf::ftype::Double:
    case dbf::ftype::Currency:
    case dbf::ftype::DateTime: return 8;
    case dbf::ftype::Integer:
    case dbf::ftype::AutoIncrement: return 4;
    default: return 0;
    }
}

// Numeric keys take 12 bytes. Float, Date, Timestamp, Double and Binary take 8, and Integer and
// AutoIncrement take 4. Character and the remaining letters give 0.
int IndexKeyLength(char letter)
{
    switch (letter) {
    case dbf::ftype::Numeric: return 12;
    case dbf::ftype::Float:
    case dbf::ftype::Date:
    case dbf::ftype::Timestamp:
    case dbf::ftype::Double:
    case dbf::ftype::Binary: return 8;
    case dbf::ftype::Integer:
    case dbf::ftype::AutoIncrement: return 4;
    default: return 0;
    }
}

// Only Character, Numeric and Date can be keys here, each keyed under its own letter.
char MDXKeyTypeIV(char letter)
{
    return (letter == dbf::ftype::Character || letter == dbf::ftype::Numeric || letter == dbf::ftype::Date) ? letter
                                                                                                            : 0;
}

// Adds Timestamp, Integer, AutoIncrement and Double to the dBase IV set. A Float field is keyed as
// Numeric rather than under its own letter.
char MDXKeyTypeVII(char letter)
{
    switch (letter) {
    case dbf::ftype::Character:
    case dbf::ftype::Numeric:
    case dbf::ftype::Date:
    case dbf::ftype::Timestamp:
    case dbf::ftype::Integer:
    case dbf::ftype::AutoIncrement:
    case dbf::ftype::Double: return letter;
    case dbf::ftype::Float: return dbf::ftype::Numeric;
    default: return 0;
    }
}

// Ten letters key as themselves. General, Picture and Blob are keyed under the Integer letter.
// Logical, Memo, Timestamp and the rest give 0.
char CDXKeyType(char letter)
{
    switch (letter) {
    case dbf::ftype::Character:
    case dbf::ftype::Numeric:
    case dbf::ftype::Date:
    case dbf::ftype::Currency:
    case dbf::ftype::Float:
    case dbf::ftype::DateTime:
    case dbf::ftype::Binary:
    case dbf::ftype::Integer:
    case dbf::ftype::VarBinary:
    case dbf::ftype::VarChar: return letter;
    case dbf::ftype::General:
    case dbf::ftype::Picture:
    case dbf::ftype::Blob: return dbf::ftype::Integer;
    default: return 0;
    }
}

// Returns the first position whose name matches, ignoring ASCII case. For example, "int" stops at
// index 10 before reaching INTEGER at 11.
int TypeNamesIndexOf(std::string_view name)
{
    for (std::size_t i = 0; i < std::size(TypeNameEntries); ++i)
        if (rtl::SameText(TypeNameEntries[i].Name, name)) return int(i);
    return -1;
}

// For example, "varchar" is found at index 20 and gives VarChar, while "TEXT" gives -1 and so 0.
char TypeNameLetter(std::string_view name)
{
    int i = TypeNamesIndexOf(name);
    return i < 0 ? 0 : TypeNameEntries[i].Letter;
}

// Checks the codes by range in ascending order. For example, 5010 falls in 5007 to 5014 and gives
// Integer. Codes 5030 and 5034 to 5039 match no branch and give 0, as does anything outside 5000
// to 5040.
char VirtualTypeLetter(int code)
{
    if (code == 5000) return dbf::ftype::Memo;
    if (code >= 5001 && code <= 5004) return dbf::ftype::VarChar;
    if (code == 5005 || code == 5006) return dbf::ftype::Character;
    if (code >= 5007 && code <= 5014) return dbf::ftype::Integer;
    if (code >= 5015 && code <= 5017) return dbf::ftype::Float;
    if (code == 5018) return dbf::ftype::Currency;
    if (code >= 5019 && code <= 5021) return dbf::ftype::Numeric;
    if (code == 5022) return dbf::ftype::Date;
    if (code == 5023 || code == 5024) return dbf::ftype::DateTime;
    if (code == 5025 || code == 5026) return dbf::ftype::Timestamp;
    if (code == 5027) return dbf::ftype::Logical;
    if (code == 5028) return dbf::ftype::Binary;
    if (code == 5029) return dbf::ftype::VarBinary;
    if (code == 5031) return dbf::ftype::Blob;
    if (code == 5032 || code == 5033 || code == 5040) return dbf::ftype::Memo;
    return 0;
}

// A negative code or one of 15 and above gives 0 without touching the table, matching its fixed
// size of 15.
char PropertyTypeLetter(int code) { return (code >= 0 && code < 15) ? PropertyTypeLetters[code] : 0; }

// Both dpDefault and dpUTF8 give driver byte 0 here.
std::uint8_t LanguageDriverId(TDBFCodePage codePage)
{
    return codePage < DBFCodePageCount ? CodePageRows[codePage].LanguageDriverId : 0;
}

// The mapping is many-to-one: dpUnitedStatesOEM, dpDutchDOS, dpFinnishDOS and others all give 437.
// A Windows code page therefore cannot be mapped back to a single member through this table.
int WindowsCodePage(TDBFCodePage codePage)
{
    return codePage < DBFCodePageCount ? CodePageRows[codePage].WindowsCodePage : 0;
}

// Returns "" for out-of-range members and for rows whose suffix is empty, such as
// dpFrenchCanadianDOS and dpBalticANSI. A caller cannot tell these two cases apart from the
// result.
const char* LanguageDriverSuffix(TDBFCodePage codePage)
{
    return codePage < DBFCodePageCount ? CodePageRows[codePage].Suffix : "";
}
