// The dBase-family dialects besides dBase III (which TDBFDBase itself is): Clipper, dBase IV, dBase V and
// dBase VII. Each class sets its traits (dbf::dialect: the field types it allows, its production index) and
// overrides the virtual operations where it behaves differently: the memo layout, the memo mark, and for
// dBase VII the 48-byte descriptors, the binary field types (I, +, O, @) and the field-properties block
// behind the descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dbf/DBFDBase.h"

// Clipper: dBase III tables whose memos carry a block header.
class TDBFClipper : public TDBFDBase {
public:
    TDBFClipper(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    std::unique_ptr<TDBFMemoFile> NewMemoFile(const std::filesystem::path& FileName, bool CreateNew) override;
};

// dBase IV: memo file with block headers and a production index (".MDX").
class TDBFDBaseIV : public TDBFDBase {
public:
    TDBFDBaseIV(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    std::unique_ptr<TDBFMemoFile> NewMemoFile(const std::filesystem::path& FileName, bool CreateNew) override;
    void SetHasMemo(bool Value) override;
};

// dBase V (also serves dBase IV files): more field types.
class TDBFDBaseV : public TDBFDBaseIV {
public:
    TDBFDBaseV(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
};

// One standard property descriptor of the dBase VII field-properties block (dbf::properties).
struct TDBFDBase7StandardDescriptor {
    std::array<unsigned char, dbf::properties::StandardSize> Bytes{};
    int FieldNo() const { return ReadLE16(&Bytes[dbf::properties::FieldNo]); }
    int Kind() const { return Bytes[dbf::properties::Kind]; }
    int TypeCode() const { return Bytes[dbf::properties::TypeCode]; }
    int Check() const { return Bytes[dbf::properties::Check]; }
    int DataOffset() const { return ReadLE16(&Bytes[dbf::properties::DataOffset]); }
    int DataWidth() const { return ReadLE16(&Bytes[dbf::properties::DataWidth]); }
};

// dBase VII: 68-byte header and 48-byte descriptors (when the file has that layout), binary integer,
// double, timestamp and autoincrement fields, field properties.
class TDBFDBaseVII : public TDBFDBaseIV {
public:
    TDBFDBaseVII(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    bool OpenFile(bool ReadOnly, bool SecondFlag) override;
    bool IsNullableType(char Letter, std::uint8_t Flags) const override
    {
        return Letter == dbf::ftype::AutoIncrement ? false : Options().AllFieldsAsNullable;
    }
    void GetFieldDesc(int N, int& Counter, TVirtualFieldDesc& Desc) override;
    bool IsFieldNull(int N) override;
    void GetFieldValue(int N, rtl::Variant& Value) override;
    void SetFieldValue(int N, const TVirtualValue& Value, bool Appending) override;
    void FillFieldDescriptor(unsigned char* Descriptor, const TColumnInfo& Column, int& Offset) override;
    void MarkIndexedField(unsigned char* Descriptor, const TConstraintInfo& Constraint) override;

    // The default value of property descriptor I.
    rtl::Variant ReadPropertyDefault(int I);
    // The standard property descriptors read by OpenFile.
    const std::vector<TDBFDBase7StandardDescriptor>& GetProperties() const { return Properties; }

private:
    std::vector<TDBFDBase7StandardDescriptor> Properties;
    std::int64_t PropertiesStart = 0;
};
