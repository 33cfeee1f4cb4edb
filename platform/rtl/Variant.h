// rtl::Variant: the run time's variant value. It holds Empty, Null, Boolean, integers of every width,
// Single/Double, Currency, date-time, text (UTF-8), bytes, BCD, SQL time stamps (with and without
// offset) and a shared TBlob, and reports the run time's type code through VarType(). Fixed-size values
// live inside the object (no heap). Conversions raise EVariantTypeCastError ("Could not convert variant
// of type (X) into type (Y)") or, for out-of-range numbers, EVariantOverflowError.
// Text produced from numbers always uses "." as the decimal point, whatever the format settings say.
#pragma once

#include "platform/rtl/Blob.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SqlTimSt.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A numeric value out of the asked type's range.
class EVariantOverflowError : public EVariantTypeCastError {
public:
    using EVariantTypeCastError::EVariantTypeCastError;
};

namespace rtl {

using TVarType = std::uint16_t;

// Type codes as the run time numbers them.
enum : TVarType {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varOleStr = 0x0008,
    varDispatch = 0x0009,
    varError = 0x000A,
    varBoolean = 0x000B,
    varVariant = 0x000C,
    varUnknown = 0x000D,
    varDecimal = 0x000E,
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varUInt64 = 0x0015,
    varString = 0x0100,
    varAny = 0x0101,
    varUString = 0x0102,
    // Custom types, numbered as the run time registers them at start-up.
    varSQLTimeStamp = 0x010F,
    varFMTBcd = 0x0110,
    varSQLTimeStampOffset = 0x0111,
    varTypeMask = 0x0FFF,
    varArray = 0x2000,
    varByRef = 0x4000,
    varBytes = varArray | varByte,           // 0x2011: array of byte
    varSharedObject = varByRef | varUnknown, // 0x400D: a shared object (TBlob)
};

// The run time's name of a type code ("Integer", "String", "Null", ...), used in cast messages.
std::string VarTypeAsText(TVarType type);

// Currency: a fixed-point number with four decimals, stored as value * 10000.
struct Currency {
    std::int64_t Scaled = 0;
    static Currency FromDouble(double value); // rounded half away from zero; raises on overflow
    double ToDouble() const { return static_cast<double>(Scaled) / 10000.0; }
    bool operator==(const Currency&) const = default;
};

using TBytes = std::vector<std::uint8_t>;

class Variant {
public:
    Variant() = default; // Empty
    Variant(bool value) : FType(varBoolean), FValue(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Variant(T value) : FType(IntegerCode<T>())
    {
        if constexpr (std::is_signed_v<T>)
            FValue = static_cast<std::int64_t>(value);
        else
            FValue = static_cast<std::uint64_t>(value);
    }
    Variant(float value) : FType(varSingle), FValue(static_cast<double>(value)) {}
    Variant(double value) : FType(varDouble), FValue(value) {}
    Variant(Currency value) : FType(varCurrency), FValue(value) {}
    Variant(const char* text) : FType(varString), FValue(std::string(text)) {}
    Variant(std::string_view text) : FType(varString), FValue(std::string(text)) {}
    Variant(const std::string& text) : FType(varString), FValue(text) {}
    Variant(std::string&& text) : FType(varString), FValue(std::move(text)) {}
    Variant(TBytes bytes) : FType(varBytes), FValue(std::move(bytes)) {}
    Variant(const TBcd& value) : FType(varFMTBcd), FValue(value) {}
    Variant(const TSQLTimeStamp& value) : FType(varSQLTimeStamp), FValue(value) {}
    Variant(const TSQLTimeStampOffset& value) : FType(varSQLTimeStampOffset), FValue(value) {}
    Variant(std::shared_ptr<TBlob> blob) : FType(varSharedObject), FValue(std::move(blob)) {}

    static Variant Null()
    {
        Variant v;
        v.FType = varNull;
        return v;
    }
    static Variant FromDateTime(TDateTime value)
    {
        Variant v;
        v.FType = varDate;
        v.FValue = value;
        return v;
    }
    // Text tagged with another text code (varOleStr, varUString); the content stays UTF-8.
    static Variant FromText(std::string text, TVarType textType = varString);
    // The same as assigning Variant(text), in the storage of a text this variant already holds: a value set
    // row after row allocates only when a text outgrows the one before.
    void AssignText(std::string_view text)
    {
        if (auto* own = std::get_if<std::string>(&FValue))
            own->assign(text);
        else
            FValue.emplace<std::string>(text);
        FType = varString;
    }

    TVarType VarType() const { return FType; }
    bool IsEmpty() const { return FType == varEmpty; }
    bool IsNull() const { return FType == varNull; }
    bool IsEmptyOrNull() const { return FType == varEmpty || FType == varNull; }
    bool IsText() const { return std::holds_alternative<std::string>(FValue); }
    bool IsOrdinal() const; // Boolean or any integer width
    bool IsFloat() const { return FType == varSingle || FType == varDouble || FType == varCurrency; }
    bool IsNumeric() const { return IsOrdinal() || IsFloat() || FType == varFMTBcd; }
    bool IsBlob() const { return FType == varSharedObject; }

    // Conversions. Empty reads as 0, "", False; Null raises EVariantTypeCastError.
    std::string AsString() const;
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    std::uint64_t AsUInt64() const;
    double AsFloat() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;
    Currency AsCurrency() const;
    TBcd AsBcd() const;
    TSQLTimeStamp AsSQLTimeStamp() const;
    TSQLTimeStampOffset AsSQLTimeStampOffset() const;
    // A byte array's bytes, a blob's content or a text's bytes.
    TBytes AsBytes() const;
    // The shared blob of a varSharedObject value (nullptr for other types).
    const std::shared_ptr<TBlob>& AsBlob() const;

    // Direct access without conversion; valid only while the variant holds that kind (else nullptr).
    const std::string* TextPtr() const { return std::get_if<std::string>(&FValue); }
    const TBytes* BytesPtr() const { return std::get_if<TBytes>(&FValue); }

    // The value converted to another type code, as the run time's VarAsType does.
    Variant AsType(TVarType type) const;

    // Same type code and same value (texts byte for byte, blobs by content).
    bool operator==(const Variant& other) const;

private:
    template <typename T>
    static constexpr TVarType IntegerCode()
    {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1)
                return varShortInt;
            else if constexpr (sizeof(T) == 2)
                return varSmallint;
            else if constexpr (sizeof(T) == 4)
                return varInteger;
            else
                return varInt64;
        } else {
            if constexpr (sizeof(T) == 1)
                return varByte;
            else if constexpr (sizeof(T) == 2)
                return varWord;
            else if constexpr (sizeof(T) == 4)
                return varLongWord;
            else
                return varUInt64;
        }
    }
    [[noreturn]] void CastError(TVarType to) const;

    using Storage = std::variant<std::monostate,      // Empty, Null
                                 bool,                // Boolean
                                 std::int64_t,        // signed integers of every width
                                 std::uint64_t,       // unsigned integers of every width
                                 double,              // Single, Double, Date
                                 Currency,            // Currency
                                 std::string,         // String, UString, OleStr (UTF-8)
                                 TBytes,              // array of byte
                                 TBcd,                // FMTBcd
                                 TSQLTimeStamp,       // SQL time stamp
                                 TSQLTimeStampOffset, // SQL time stamp with offset
                                 std::shared_ptr<TBlob>>;
    TVarType FType = varEmpty;
    Storage FValue;
};

// Text conversions between UTF-8 and UTF-16 (invalid sequences become U+FFFD).
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// A double as the run time's default float text: up to 15 significant digits, "." as the point,
// "E" exponent for very large or small magnitudes ("1E20", "1.5E-7").
std::string FloatToDefaultText(double value);

} // namespace rtl
