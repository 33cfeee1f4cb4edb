// Vocabulary shared by the DBF table, memo and index code and by the provider's options: dialects, connect
// modes, code pages with their language drivers, and the per-letter tables of field types.
// Everything here is read-only data fixed at compile time, except the TypeNames dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum TDBFFormat : std::uint8_t {
    dfAuto,
    dfdBaseIII,
    dfdBaseIV,
    dfdBaseV,
    dfdBaseVII,
    dfFoxPro2,
    dfVisualFoxPro,
    dfHiPerSix,
    dfCodebase,
    dfClipper,
};

enum TDBFConnectMode : std::uint8_t { cmShared, cmExclusive, cmUnsafe };

enum TDBFIndexKind : std::uint8_t { ikNative, ikLocal };

enum TDBFIdentifierCase : std::uint8_t { icOriginal, icLower, icUpper };

enum TDBFCodePage : std::uint8_t {
    dpDefault,
    dpUnitedStatesOEM,
    dpGreekDOS437G,
    dpWesternEuropeanDOS,
    dpCentralEuropeanDOS,
    dpTurkishDOS,
    dpPortugueseDOS,
    dpIcelandicDOS,
    dpFrenchCanadianDOS,
    dpNordicDOS,
    dpCyrillicDOS,
    dpThai,
    dpJapanese,
    dpChineseSimplified,
    dpChineseTraditional,
    dpKorean,
    dpCentralEuropeanANSI,
    dpCyrillicANSI,
    dpWindowsANSILatin1,
    dpGreekANSI,
    dpTurkishANSI,
    dpHebrewANSI,
    dpArabicANSI,
    dpBalticANSI,
    dpStandartMacintosh,
    dpDanishDOS,
    dpDutchDOS,
    dpDutchDOSInternational,
    dpFinnishDOS,
    dpFrenchDOS,
    dpFrenchDOSInternational,
    dpGermanDOS,
    dpGermanDOSInternational,
    dpItalianDOS,
    dpItalianDOSInternational,
    dpJapaneseShiftJIS,
    dpSpanishDOSInternational,
    dpSwedishDOS,
    dpSwedishDOSInternational,
    dpNorwegianDOS,
    dpSpanishDOS,
    dpEnglishDOSGreatBritain,
    dpEnglishDOSGreatBritainInt,
    dpEnglishDOSUnitedStates,
    dpFrenchDOSCanada,
    dpFrenchDOSCanadaInt,
    dpCzechDOS,
    dpHungarianDOS,
    dpPolishDOS,
    dpPortugueseDOSInternational,
    dpRussianDOS,
    dpEnglishDOSUnitedStatesInt,
    dpRomanianDOS,
    dpChineseGBK,
    dpKoreanANSI,
    dpChineseBig5,
    dpThaiANSI,
    dpWesternEuropeanANSI,
    dpSpanishANSI,
    dpKamenickyCzechDOS,
    dpMazoviaPolishDOS,
    dpGreekDOS,
    dpSlovenianDOS,
    dpTurkishOEM,
    dpRussianMacintosh,
    dpEasternEuropianMacintosh,
    dpGreekMacintosh,
    dpUTF8,
};

constexpr int DBFCodePageCount = dpUTF8 + 1;

namespace dbf {

// The options of a DBF connection, as its data sources and their table objects hold them: the connection
// keeps one record, hands a copy to every data source it creates, and each data source copies its record
// into its table object when it opens it.
struct TDBFOptions {
    TDBFCodePage CodePage = dpDefault;              // other than dpDefault it wins over the file's language driver
    TDBFConnectMode ConnectMode = cmShared;         // file sharing of the table, memo and index files
    TDBFIndexKind IndexOnReading = ikNative;        // ikLocal: in-memory local indexes serve constraints
    bool IgnoreDataErrors = false;                  // undecodable field values do not raise
    bool IgnoreMetadataErrors = false;              // disallowed type letters and lengths do not stop opening
    bool IgnoreBrokenTables = false;                // a record length of 0 opens the table without fields
    TDBFIdentifierCase IdentifierCase = icOriginal; // case of field and metadata names
    bool AllFieldsAsNullable = false;               // every field nullable
    bool UseFileCodepage = true;                    // False: texts are taken as UTF-8
    bool IgnoreIndexErrors = false;                 // an unusable index tag ends the tags read, a failed
                                                    // local-index build leaves the constraint to the scan

    bool operator==(const TDBFOptions&) const = default;
};

} // namespace dbf

// Member names, as messages print them ("dfdBaseV").
const char* DBFFormatName(TDBFFormat format);
const char* DBFConnectModeName(TDBFConnectMode mode);
const char* DBFIndexKindName(TDBFIndexKind kind);
const char* DBFIdentifierCaseName(TDBFIdentifierCase value);
const char* DBFCodePageName(TDBFCodePage codePage);
// The member of a name (ASCII case ignored); false when the name is none of them.
bool DBFFormatFromName(std::string_view name, TDBFFormat& format);
bool DBFConnectModeFromName(std::string_view name, TDBFConnectMode& mode);
bool DBFIndexKindFromName(std::string_view name, TDBFIndexKind& kind);
bool DBFIdentifierCaseFromName(std::string_view name, TDBFIdentifierCase& value);
bool DBFCodePageFromName(std::string_view name, TDBFCodePage& codePage);

// DBF data type codes of the fields.
constexpr std::uint16_t dbfCurrency = 551;
constexpr std::uint16_t dbfAutoincrement = 552;
constexpr std::uint16_t dbfChar = 2501;
constexpr std::uint16_t dbfVarChar = 2503;
constexpr std::uint16_t dbfMemo = 2505;
constexpr std::uint16_t dbfInteger = 2509;
constexpr std::uint16_t dbfFloat = 2512;
constexpr std::uint16_t dbfDouble = 2513;
constexpr std::uint16_t dbfNumeric = 2515;
constexpr std::uint16_t dbfDate = 2517;
constexpr std::uint16_t dbfTime = 2518;
constexpr std::uint16_t dbfTimeStamp = 2519;
constexpr std::uint16_t dbfLogical = 2520;
constexpr std::uint16_t dbfVarBinary = 2522;
constexpr std::uint16_t dbfBlob = 2523;

// Data type code of a type letter; B depends on the format (Double for dfAuto and dfVisualFoxPro, else
// Blob). 0 for a letter without a code.
std::uint16_t DBFDataTypeOfLetter(char letter, TDBFFormat format);

// Length given to a new field of a letter whose column has no length; 0 when the letter has none.
int DefaultFieldLength(char letter);
// Key length in bytes per key-type letter; 0 when the key takes the length of its field.
int IndexKeyLength(char letter);
// Key type of a field letter in an index tag; 0 when the letter cannot be a key.
char MDXKeyTypeIV(char letter);
char MDXKeyTypeVII(char letter);
char CDXKeyType(char letter);

// TypeNames: position of an upper-cased declared type name in the dictionary, -1 when absent.
int TypeNamesIndexOf(std::string_view name);
// The letter of a declared type name (ASCII case ignored); 0 when the name is not in the dictionary.
char TypeNameLetter(std::string_view name);

// Letter of a virtual type code 5000 to 5040; 0 when the code has none.
char VirtualTypeLetter(int code);
// Letter of a dBase VII property descriptor type code 0 to 14; 0 when none.
char PropertyTypeLetter(int code);

// The three code-page tables, indexed by TDBFCodePage.
std::uint8_t LanguageDriverId(TDBFCodePage codePage);
int WindowsCodePage(TDBFCodePage codePage);
// Suffix of a dBase VII language driver name; empty when the member has none.
const char* LanguageDriverSuffix(TDBFCodePage codePage);
