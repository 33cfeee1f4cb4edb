// The dBase function library: 55 functions with 74 overloads, called from SQL over DBF tables and from
// index key expressions. One process-wide, read-only table of overloads; a call finds the overload that
// fits its argument values (FindDBFFunction) and runs it (CallDBFFunction).
//
// Texts are UTF-8 byte strings and the functions count bytes, except in the key expression of a table in a
// single-byte code page, where lengths, positions and character codes count the page's characters. Case
// changes (UPPER, LOWER, PROPER) and the letter tests (ISUPPER, ISLOWER, ISALPHA) work on characters: in SQL
// every letter that has a case pair, in a key expression the letters whose both forms the table's code page
// holds.
// Numbers written as text always use "." as the decimal point, as the keys other programs store do.
// A function never crashes on bad arguments: out-of-range numbers, a zero divisor or a result longer
// than MaxDBFResultLength raise "Invalid arguments for function <NAME>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Variant.h"
#include "sqlvirtual/SQLiteFunctionVirtual.h"

namespace dbf {
class TLetterCase;
}

enum TDBFArgumentType : std::uint8_t { atString, atOrdinal, atNumeric, atBoolean, atDate, atAny };
using TDBFArgumentTypes = std::vector<TDBFArgumentType>;

struct TDBFFunctionInfo {
    std::string Name;      // upper case
    std::int32_t Code = 0; // shared by every overload of the name
    std::int32_t ArgCount = 0;
    TDBFArgumentTypes ArgTypes;
    // 0: no result when the first argument is Null or Empty; 1: when any is; 2: the function gets Nulls.
    std::uint8_t NullRule = 0;
};

class TDBFFunctions {
public:
    int Count() const { return int(FItems.size()); }
    const TDBFFunctionInfo& Items(int Index) const { return FItems.at(std::size_t(Index)); }
    // The process-wide table, filled once in registration order.
    static const TDBFFunctions& Instance();

private:
    friend void AddDBFFunction(TDBFFunctions& List, std::string Name, std::int32_t Code, std::int32_t ArgCount,
                               TDBFArgumentTypes ArgTypes, std::uint8_t NullRule);
    std::vector<TDBFFunctionInfo> FItems;
};

// Longest text a function builds (SPACE, REPLICATE, PADL ...): 16 MiB.
constexpr std::size_t MaxDBFResultLength = std::size_t(16) << 20;

void AddDBFFunction(TDBFFunctions& List, std::string Name, std::int32_t Code, std::int32_t ArgCount,
                    TDBFArgumentTypes ArgTypes, std::uint8_t NullRule);

// The first overload whose name (ASCII case ignored) and argument count match and whose arguments fit;
// null when none does.
const TDBFFunctionInfo* FindDBFFunction(const TDBFFunctions& List, std::string_view Name,
                                        const std::vector<rtl::Variant>& Args);

// Runs an overload. Result is left Empty (SQL NULL) when the function gives no value. Letters says which
// letters change case (null: every letter with a case pair, as for SQL).
void CallDBFFunction(const TDBFFunctions& List, const TDBFFunctionInfo& Function, const std::vector<rtl::Variant>& Args,
                     rtl::Variant& Result, const dbf::TLetterCase* Letters = nullptr);

// Converts a value to varInteger, varDouble, varDate or varString; false (Result untouched) when it
// cannot.
bool TryConvertValue(const rtl::Variant& Value, rtl::TVarType Target, rtl::Variant& Result);

// Value tests of the evaluator.
bool IsDateValue(const rtl::Variant& Value);
bool IsNullValue(const rtl::Variant& Value);
bool CanBeDateValue(const rtl::Variant& Value);

// A date text as the date type reads it: ISO forms first, then the process's date format; a text of
// digits alone is a day number. Raises EConvertError for anything else.
TDateTime ParseDateValue(std::string_view Text);

// SQL functions of a connection. Every overload is registered under its name and argument count after the
// connection's built-in functions, so the dBase functions replace those of the same name and count, and
// SQLite itself lets user functions take precedence over its own (abs, lower, upper, round ...).
class TDBFFunctionDesc : public TSQLiteFunctionDesc {
public:
    TDBFFunctionDesc(TSQLiteConnection& connection, std::string name, int argCount);
    // Finds the overload for the actual argument values and runs it; a call no overload fits fails with
    // "Invalid arguments for function <NAME>" (the guard around the callback turns it into an SQL error).
    void CallFunction(sqlite3_context* context, int argc, sqlite3_value** argv) override;

private:
    std::vector<rtl::Variant> FArguments; // reused between calls
};

class TDBFFunctionManager : public TSQLiteFunctionManager {
public:
    using TSQLiteFunctionManager::TSQLiteFunctionManager;
    std::shared_ptr<TSQLiteFunctionDesc> CreateFunctionDesc(const std::string& name, int argCount,
                                                            TSQLiteFunctionMethod method) override;
};

// Registers every overload of the table through the manager (one descriptor per name and argument count);
// the manager's descriptor class runs them when it is a TDBFFunctionManager.
void RegisterDBFFunctions(TSQLiteFunctionManager& Manager);
// The same on any connection, whatever the class of its function manager.
void RegisterDBFFunctions(TSQLiteConnection& Connection);
