// Index keys: the MDX and CDX key forms of a tag's expression over the current record, and the key forms
// learnt of the writers of the tags already in a file.
#include "dbf/DBFKeyBuilder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFIndexesMDX.h"
#include "dbf/DBFTableLayout.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

// CDX keys are FoxPro's: their faults are reported as that module's.
#define CDX_ASSERT(cond) RTL_ASSERT("DBFFoxPro", cond)

namespace {

// The Julian day number of a date-time as index keys store it (day 0 of TDateTime is 1899-12-30).
double JulianDayNumber(TDateTime value) { return value + 2415018.5 + 0.5; }

bool IsTextKind(std::uint8_t kind) { return kind == vkVariantText || kind == vkAnsiText || kind == vkWideText; }

} // namespace

namespace dbf {

TDBFKeyBuilder::TDBFKeyBuilder(TDBFDBase& Table)
    : FTable(Table),
      FFieldValue([this](rtl::Variant& Result, const TVirtualValue& Value, std::int32_t Number, std::int32_t FieldNo,
                         const std::string& Name) { FTable.GetKeyFieldValue(Result, Value, Number, FieldNo, Name); })
{
}

void TDBFKeyBuilder::MakeKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag)
{
    if (MakeTextFieldKey(Key, Value, FieldNo, Tag)) return;
    switch (FTable.IndexKind) {
    case 1: MakeMDXKey(Key, Value, FieldNo, Tag); return;
    case 2: MakeCDXKey(Key, Value, FieldNo, Tag); return;
    default: Key.clear(); return;
    }
}

bool TDBFKeyBuilder::MakeTextFieldKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag)
{
    // The evaluation of such a key gives Value itself (GetKeyFieldValue), encoded into the table's code page,
    // blank-padded or cut, behind the marker byte of a CDX tag whose keys may be null.
    TDBFIndexFile* index = FTable.GetIndexFile();
    if (!index || FieldNo < 0 || (FTable.IndexKind != 1 && FTable.IndexKind != 2)) return false;
    const TDBFExpression* expression = index->GetTagExpression(Tag);
    if (!expression || expression->Kind != ekField || !expression->FieldsResolved || expression->FieldNumber != FieldNo)
        return false;
    const std::string* text = Value.Value.TextPtr();
    if (!text || index->GetKeyType(Tag) != ftype::Character) return false;
    const int length = index->GetKeyLength(Tag);
    if (length < 1) return false;
    if (const rtl::TEncoding* encoding = FTable.GetEncoding())
        for (const char c : *text)
            if (!encoding->DecodesToItself(static_cast<unsigned char>(c))) return false;
    const std::size_t start = FTable.IndexKind == 2 && index->IsKeyNullable(Tag) ? 1 : 0;
    Key.assign(std::size_t(length), ' ');
    if (start == 1) Key[0] = 0x80;
    if (start < Key.size()) std::memcpy(Key.data() + start, text->data(), std::min(text->size(), Key.size() - start));
    return true;
}

char TDBFKeyBuilder::EvaluateKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag,
                                 const rtl::Variant*& Result)
{
    DBF_ASSERT(FTable.GetIndexFile());
    const int length = FTable.GetIndexFile()->GetKeyLength(Tag);
    DBF_ASSERT(length >= 1);
    Key.assign(std::size_t(length), 0);
    TDBFExpression* expression = FTable.GetIndexFile()->GetTagExpression(Tag);
    DBF_ASSERT(expression);
    TDBFExpression& root = FTable.GetCalculator().Evaluate(&FTable, *expression, Value, FieldNo, FFieldValue);
    Result = &root.Result;
    char type = FTable.GetIndexFile()->GetKeyType(Tag);
    if (type == 0 && root.TypeLetter != 0) {
        type = root.TypeLetter;
        FTable.GetIndexFile()->SetKeyType(Tag, type);
    }
    return type;
}

void TDBFKeyBuilder::EncodeDBaseIVKey(std::vector<unsigned char>& Key, char KeyType, const rtl::Variant& Result,
                                      const TVirtualValue& Value, const dbf::TKeyForm& Form)
{
    const bool null = Result.IsEmptyOrNull();
    switch (KeyType) {
    case ftype::Character: {
        std::fill(Key.begin(), Key.end(), ' ');
        if (null) return;
        // Keys hold the table's bytes, so that they match and sort as the keys other programs store.
        std::string text = Result.AsString();
        if (FTable.GetEncoding()) text = FTable.GetEncoding()->Encode(text);
        std::memcpy(Key.data(), text.data(), std::min(text.size(), Key.size()));
        return;
    }
    case ftype::Date: {
        if (null) return;
        TDateTime date;
        if (IsTextKind(Value.ValueKind)) {
            std::string digits = Result.AsString();
            digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
            auto part = [&](std::size_t from, std::size_t count) {
                return from < digits.size() ? std::string_view(digits).substr(from, count) : std::string_view();
            };
            date = rtl::EncodeDate(rtl::StrToInt(part(0, 4)), rtl::StrToInt(part(4, 2)), rtl::StrToInt(part(6, 2)));
        } else {
            date = Result.AsDateTime();
        }
        const double day = JulianDayNumber(date);
        std::uint64_t bits;
        std::memcpy(&bits, &day, sizeof bits);
        DBF_ASSERT(Key.size() >= 8);
        for (int i = 0; i < 8; ++i) Key[std::size_t(i)] = std::uint8_t(bits >> (8 * i));
        return;
    }
    case ftype::Numeric: {
        DBF_ASSERT(Key.size() >= 12);
        if (!null && Form.NumberFromBinary && !Result.IsOrdinal()) {
            // The tag's writer keys the binary double of a number with decimals.
            double number = 0;
            if (Result.IsText()) {
                const std::string text = rtl::Trim(Result.AsString());
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
                if (ec != std::errc()) number = 0;
            } else {
                number = Result.AsFloat();
            }
            BinaryDoubleToMDXNumber(number, Key.data());
            return;
        }
        // The number as the result holds it: an integer, a double or a decimal text.
        TBcd bcd;
        if (!null) {
            if (Result.IsOrdinal())
                bcd = rtl::Int64ToBcd(Result.AsInt64());
            else if (Result.IsText())
                bcd = rtl::StrToBcd(Result.AsString());
            else if (Result.VarType() == rtl::varFMTBcd)
                bcd = Result.AsBcd();
            else
                bcd = rtl::DoubleToBcd(Result.AsFloat());
        }
        BcdToMDXNumber(bcd, Key.data());
        return;
    }
    default: throw Exception(fmt::format("Unknown fType {}", KeyType == 0 ? std::string() : std::string(1, KeyType)));
    }
}

void TDBFKeyBuilder::MakeMDXKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag)
{
    const rtl::Variant* result = nullptr;
    const char type = EvaluateKey(Key, Value, FieldNo, Tag, result);
    // The binary key types are dBase VII's only.
    if (FTable.GetFormat() != dfdBaseVII) {
        EncodeDBaseIVKey(Key, type, *result, Value, KeyFormOf(Tag));
        return;
    }
    const bool null = result->IsEmptyOrNull();
    auto put = [&Key](const unsigned char* bytes, std::size_t count) {
        DBF_ASSERT(Key.size() >= count);
        std::memcpy(Key.data(), bytes, count);
    };
    switch (type) {
    case ftype::AutoIncrement:
    case ftype::Integer:
        // The key form orders every value, 0 between -1 and 1.
        if (!null) put(EncodeSortableIntegerKey(result->AsInteger()).data(), 4);
        return;
    case ftype::Timestamp:
        if (!null) {
            TDateTime stamp = Value.ValueKind == vkVariantText ? FTable.ParseDateTimeText(result->AsString())
                                                               : result->AsDateTime();
            put(EncodeTimestamp(stamp).data(), 8);
        }
        return;
    case ftype::Double:
        if (!null) put(EncodeSortableDouble(result->AsFloat()).data(), 8);
        return;
    default: EncodeDBaseIVKey(Key, type, *result, Value, KeyFormOf(Tag));
    }
}

void TDBFKeyBuilder::MakeCDXKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag)
{
    CDX_ASSERT(FTable.GetIndexFile() != nullptr);
    const int length = FTable.GetIndexFile()->GetKeyLength(Tag);
    CDX_ASSERT(length > 0);
    const bool nullable = FTable.GetIndexFile()->IsKeyNullable(Tag);
    Key.assign(std::size_t(length), 0);
    TDBFExpression* expression = FTable.GetIndexFile()->GetTagExpression(Tag);
    // A tag whose expression could not be read gets no keys.
    if (!expression) {
        Key.clear();
        return;
    }
    TDBFExpression& root = FTable.GetCalculator().Evaluate(&FTable, *expression, Value, FieldNo, FFieldValue);
    const rtl::Variant& r = root.Result;
    char type = FTable.GetIndexFile()->GetKeyType(Tag);
    if (type == 0) {
        type = root.TypeLetter;
        if (type != 0) FTable.GetIndexFile()->SetKeyType(Tag, type);
    }
    const bool isNull = r.IsEmptyOrNull();
    const std::size_t start = nullable ? 1 : 0;
    auto put = [&](const void* bytes, std::size_t count) {
        if (start >= Key.size()) return;
        std::memcpy(Key.data() + start, bytes, std::min(count, Key.size() - start));
    };
    auto putText = [&](std::string_view text) {
        // Keys hold text in the table's code page, as its records do.
        if (FTable.GetEncoding()) {
            const std::string bytes = FTable.GetEncoding()->Encode(text);
            put(bytes.data(), bytes.size());
        } else
            put(text.data(), text.size());
    };
    // A date or date-time key is the sortable double of its Julian day number.
    auto putJulian = [&](TDateTime stamp) {
        const auto bytes = EncodeSortableDouble(stamp + 2415019.0);
        put(bytes.data(), bytes.size());
    };
    if (type == ftype::Character) std::memset(Key.data(), ' ', Key.size());
    if (type == ftype::Logical) {
        char byte = ' ';
        if (!isNull) {
            const std::uint8_t style = FieldNo >= 0 && FieldNo < FTable.GetFieldCount()
                                           ? FTable.FieldLayoutOf(FieldNo).LogicalStyle
                                           : 0;
            const bool b = r.AsBoolean();
            byte = style == 2 ? (b ? 'Y' : 'N') : (b ? 'T' : 'F');
        }
        if (nullable) Key[0] = 0x80;
        put(&byte, 1);
        return;
    }
    if (isNull) {
        // An empty date of a tag without null marker is day 0, as the format's writers store it (a key of
        // zero bytes would be one they never write, and their deletes would miss it).
        if (!nullable && (type == ftype::Date || type == ftype::DateTime)) {
            const auto bytes = EncodeSortableDouble(0.0);
            put(bytes.data(), bytes.size());
        }
        return;
    }
    if (nullable) Key[0] = 0x80;
    switch (type) {
    case ftype::Integer:
    case ftype::AutoIncrement: {
        const auto bytes = EncodeSortableIntegerKey(r.AsInteger());
        put(bytes.data(), bytes.size());
        return;
    }
    case ftype::Binary:
    case ftype::Float:
    case ftype::Numeric: {
        const auto bytes = EncodeSortableDouble(r.AsFloat());
        put(bytes.data(), bytes.size());
        return;
    }
    case ftype::Currency: {
        const auto bytes = EncodeSortableInt64(r.AsCurrency().Scaled);
        put(bytes.data(), bytes.size());
        return;
    }
    case ftype::Date: {
        if (Value.ValueKind == vkDouble || r.VarType() == rtl::varDate || r.IsNumeric()) {
            putJulian(std::trunc(r.AsDateTime()));
            return;
        }
        std::string text = r.AsString();
        text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
        auto part = [&](std::size_t from, std::size_t count) {
            const std::string digits = text.substr(std::min(from, text.size()), count);
            int n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
                throw EConvertError(fmt::format("'{}' is not a valid integer value", digits));
            return n;
        };
        putJulian(rtl::EncodeDate(part(0, 4), part(4, 2), part(6, 2)));
        return;
    }
    case ftype::DateTime: {
        const TDateTime stamp = r.VarType() == rtl::varDate || r.IsNumeric() ? r.AsDateTime()
                                                                             : FTable.ParseDateTimeText(r.AsString());
        // The day and milliseconds the field stores, as a Julian day plus the fraction of the day, summed in
        // that order as the format's writers do: adding the day offset to the date-time itself rounds the last
        // bits otherwise. (The fraction of a date-time before 1899-12-30 counts forward from its day.)
        const rtl::TTimeStamp parts = rtl::DateTimeToTimeStamp(stamp);
        const double day = double(std::int64_t(parts.Date) + JulianDayOfTimeStampZero);
        const auto bytes = EncodeSortableDouble(day + double(parts.Time) / 86400000.0);
        put(bytes.data(), bytes.size());
        return;
    }
    case ftype::Character:
    case ftype::VarChar: putText(r.AsString()); return;
    case ftype::VarBinary:
        switch (Value.ValueKind) {
        case vkVariantText: putText(Value.Value.AsString()); return;
        case vkBlob:
            if (Value.Value.IsBlob()) {
                std::string_view bytes = Value.Value.AsBlob() ? Value.Value.AsBlob()->View() : std::string_view();
                if (FieldNo >= 0 && FieldNo < FTable.GetFieldCount())
                    bytes = bytes.substr(0, std::size_t(FTable.FieldLayoutOf(FieldNo).Length));
                put(bytes.data(), bytes.size());
            } else if (const rtl::TBytes* array = Value.Value.BytesPtr())
                put(array->data(), array->size());
            else
                throw Exception(fmt::format("Unknown v_type {}", int(Value.Value.VarType())));
            return;
        default: throw Exception(fmt::format("Unknown ValueType {}", int(Value.ValueKind)));
        }
    default: throw Exception(fmt::format("Unknown fType {}", std::string(1, type)));
    }
}

void TDBFKeyBuilder::ProbeIndexKeys()
{
    // The keys of an empty record, as an append of no values builds it; the current record is kept.
    const TDBFDBase::TKeepCurrentRecord keep(FTable);
    std::fill(FTable.RecordBuffer.begin(), FTable.RecordBuffer.end(), ' ');
    if (FTable.NullFlagsField >= 0) {
        FTable.CheckField(FTable.NullFlagsField);
        std::memset(FTable.FieldData(FTable.NullFlagsField), 0,
                    std::size_t(FTable.FieldLayout[std::size_t(FTable.NullFlagsField)].Length));
    }
    const TVirtualValue none;
    for (int i = 0; i < FTable.FieldCount; ++i)
        if (!FTable.IsNullFlagsField(i)) FTable.SetFieldValue(i, none, false);
    std::vector<unsigned char> key;
    const int tags = FTable.IndexFile->GetTagCount();
    for (int t = 0; t < tags; ++t) {
        try {
            FTable.TagKey(t, key);
        } catch (const Exception& e) {
            throw Exception(fmt::format("Index {} cannot be evaluated ({}); the table can only be read\r\n{}",
                                        FTable.IndexFile->GetTagName(t), e.what(),
                                        FTable.IndexFile->FileName.string()));
        }
    }
}

void TDBFKeyBuilder::LearnKeyForms()
{
    const int tags = FTable.IndexFile->GetTagCount();
    FKeyForms.assign(std::size_t(std::max(tags, 0)), {});
    FDefaultKeyForm = {};
    // The tags each form is still to be learnt of: those reading a date field (a date of a table with null
    // flags is NULL or a date, never keyed as day 0), and the numeric tags of a multiple index whose number
    // can have decimals (a whole number has the same digits in both forms).
    std::vector<std::pair<int, int>> dates; // (tag, field)
    std::vector<int> numbers, wholeNumbers;
    for (int t = 0; t < tags; ++t) {
        const TDBFExpression* expression = FTable.IndexFile->GetTagExpression(t);
        if (!expression) continue;
        for (const auto& name : expression->ReferencedFields) {
            const int n = FTable.FindField(name);
            if (n >= 0 && FTable.FieldLayout[std::size_t(n)].Letter == ftype::Date &&
                !(FTable.GetFieldFlags(n) & dbf::FieldNullable)) {
                dates.emplace_back(t, n);
                break;
            }
        }
        if (FTable.IndexKind == 1 && FTable.IndexFile->GetKeyType(t) == ftype::Numeric) {
            const int n = expression->ReferencedFields.size() == 1 ? FTable.FindField(expression->ReferencedFields[0])
                                                                   : -1;
            const bool whole = n >= 0 && expression->Kind == ekField &&
                               FTable.FieldLayout[std::size_t(n)].Decimals == 0;
            (whole ? wholeNumbers : numbers).push_back(t);
        }
    }
    std::vector<bool> dateKnown(FKeyForms.size()), numberKnown(FKeyForms.size());
    if (!dates.empty() || !numbers.empty()) {
        const TDBFDBase::TKeepCurrentRecord keep(FTable);
        std::vector<unsigned char> one, other;
        // Builds the key of tag t both ways of one form and answers whether they differ; the form is left set
        // as the tag holds it.
        auto learn = [&](int t, bool dbf::TKeyForm::*form, std::int32_t r) {
            dbf::TKeyForm& forms = FKeyForms[std::size_t(t)];
            forms.*form = false;
            FTable.TagKey(t, one);
            forms.*form = true;
            FTable.TagKey(t, other);
            if (one == other) return false;
            forms.*form = FTable.TagHolds(t, other, r + 1);
            return true;
        };
        const std::int32_t count = FTable.GetRecordCount();
        for (std::int32_t r = 0; r < count && (!dates.empty() || !numbers.empty()); ++r) {
            FTable.RecNo = r;
            if (!FTable.ReadRecord()) continue;
            std::erase_if(dates, [&](const std::pair<int, int>& item) {
                const auto [t, n] = item;
                if (!FTable.IsFieldNull(n)) return false;
                dateKnown[std::size_t(t)] = learn(t, &dbf::TKeyForm::EmptyDateDayZero, r);
                return true;
            });
            std::erase_if(numbers, [&](int t) {
                if (!learn(t, &dbf::TKeyForm::NumberFromBinary, r)) return false;
                numberKnown[std::size_t(t)] = true;
                return true;
            });
        }
    }
    // What the file's tags show, else its writer's mark, stands for the tags that show nothing.
    const bool marked = FTable.IndexFile->HasBinaryKeyWriterMark();
    auto shown = [&](const std::vector<bool>& known, bool dbf::TKeyForm::*form) {
        bool any = false, set = false;
        for (std::size_t t = 0; t < known.size(); ++t)
            if (known[t]) {
                any = true;
                set = set || FKeyForms[t].*form;
            }
        return any ? set : marked;
    };
    FDefaultKeyForm.EmptyDateDayZero = shown(dateKnown, &dbf::TKeyForm::EmptyDateDayZero);
    FDefaultKeyForm.NumberFromBinary = shown(numberKnown, &dbf::TKeyForm::NumberFromBinary);
    for (std::size_t t = 0; t < FKeyForms.size(); ++t) {
        if (!dateKnown[t]) FKeyForms[t].EmptyDateDayZero = FDefaultKeyForm.EmptyDateDayZero;
        if (!numberKnown[t]) FKeyForms[t].NumberFromBinary = FDefaultKeyForm.NumberFromBinary;
    }
    // A whole-number field is keyed by its digits by every writer.
    for (int t : wholeNumbers) FKeyForms[std::size_t(t)].NumberFromBinary = false;
}

std::vector<dbf::TKeyForm> TDBFKeyBuilder::KeyFormsFor(TDBFIndexFile& Index) const
{
    std::vector<dbf::TKeyForm> forms(std::size_t(std::max(Index.GetTagCount(), 0)), FDefaultKeyForm);
    if (!FTable.IndexFile) return forms;
    for (int t = 0; t < FTable.IndexFile->GetTagCount() && std::size_t(t) < FKeyForms.size(); ++t) {
        const int to = Index.FindTag(FTable.IndexFile->GetTagName(t));
        if (to >= 0 && std::size_t(to) < forms.size()) forms[std::size_t(to)] = FKeyForms[std::size_t(t)];
    }
    return forms;
}

} // namespace dbf
