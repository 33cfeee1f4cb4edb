// The index keys of one table: the key of a tag for the current record, in the form of the index file open
// (.MDX or .CDX), and how the writer of each tag built the keys that writers build differently.
//
// The table owns its key builder; TDBFDBase::MakeIndexKey calls it. Index files only store, compare and
// search the bytes built here.
#pragma once

#include <cstdint>
#include <vector>

#include "dbf/DBFParser.h"

class TDBFDBase;
class TDBFIndexFile;
struct TVirtualValue;

namespace rtl {
class Variant;
}

namespace dbf {

class TDBFRestructurer;

// How the writer of a tag builds the keys that writers build differently: an empty date (DTOS and the
// like) as day 0 of its date type (1899-12-30, "18991230") or as no date (blanks), and a number with decimals
// from its binary double (BinaryDoubleToMDXNumber) or from its exact decimal digits.
struct TKeyForm {
    bool EmptyDateDayZero = false;
    bool NumberFromBinary = false;
};

class TDBFKeyBuilder {
public:
    explicit TDBFKeyBuilder(TDBFDBase& Table);
    TDBFKeyBuilder(const TDBFKeyBuilder&) = delete;
    TDBFKeyBuilder& operator=(const TDBFKeyBuilder&) = delete;

    // The key of tag Tag for the current record with field FieldNo taking Value, by the rules of the index
    // file open: MakeMDXKey for an .MDX, MakeCDXKey for a .CDX; an empty key without an index.
    void MakeKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag);
    // MDX keys: C keys blank-padded text in the table's code page, D keys the Julian day number as a
    // little-endian double, N keys the 12-byte MDX numeric form; a dBase VII table adds the +, I, @ and O keys.
    void MakeMDXKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag);
    // CDX keys: the key expression's value in the key type's sortable form, behind the marker byte 0x80 when
    // the tag's keys may be null.
    void MakeCDXKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag);

    // Builds every tag's key of an empty record; raises, naming the tag, when one cannot be built.
    void ProbeIndexKeys();
    // Learns how the writer of every tag built its keys (TKeyForm), so that keys built afterwards take the
    // same form and that writer still finds them: the empty-date form of a tag that reads a date field from
    // its entry of the first record with that date empty, the number form of a numeric tag from its entry of
    // the first record whose two forms differ. A tag without such an entry takes what the file's other tags
    // show, else the file's writer mark (TDBFIndexFile::HasBinaryKeyWriterMark), else the forms of dBase
    // (blanks, exact digits). The current record is kept.
    void LearnKeyForms();
    // The key forms learnt of the open index's tags, by tag name, for the tags of Index (a copy with tags
    // added, whose numbers may differ); a tag the open index lacks takes the file's default forms.
    std::vector<TKeyForm> KeyFormsFor(TDBFIndexFile& Index) const;
    // The key forms of tag Tag of the open index (LearnKeyForms).
    const TKeyForm& KeyFormOf(int Tag) const
    {
        return Tag >= 0 && std::size_t(Tag) < FKeyForms.size() ? FKeyForms[std::size_t(Tag)] : FDefaultKeyForm;
    }
    // Forgets what was learnt (the table closed).
    void Forget()
    {
        FKeyForms.clear();
        FDefaultKeyForm = {};
    }

private:
    // A rewrite gives the table object that builds its keys the forms of the table it rewrites.
    friend class TDBFRestructurer;

    // Evaluates the tag's key expression for the record with field FieldNo taking Value; Key becomes the
    // tag's key length of zero bytes; returns the key type (set on the tag from the result when unknown).
    char EvaluateKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag,
                     const rtl::Variant*& Result);
    // The character key of a tag keyed on field FieldNo alone, Value's text, straight from its bytes when they
    // are the key's: every byte one the table's code page decodes to itself, so that encoding the text gives
    // the same bytes. False, Key unchanged, otherwise: the key is evaluated.
    bool MakeTextFieldKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag);
    void EncodeDBaseIVKey(std::vector<unsigned char>& Key, char KeyType, const rtl::Variant& Result,
                          const TVirtualValue& Value, const TKeyForm& Form);

    TDBFDBase& FTable;                  // the table whose keys are built; owns this builder
    const TFieldValueEvent FFieldValue; // the fields' values of a key expression: TDBFDBase::GetKeyFieldValue
    std::vector<TKeyForm> FKeyForms;    // per tag: how its writer builds keys (LearnKeyForms); until Close
    TKeyForm FDefaultKeyForm;           // the forms of a tag that shows none
};

} // namespace dbf
