// Orders of character index keys, and the letters whose case a code page can change.
//
// A collation gives every byte one weight; two keys compare weight by weight, position by position over
// the key length, as the programs that write these indexes do. A zero byte ends a text key: two keys equal
// up to a zero byte they share are equal. Three orders are known:
//   - byte order;
//   - PT850: code page 850 with each accented letter straight after its base letter (upper-case letters,
//     then [ \ ] ^ _ `, then lower-case letters), the order of compound indexes written in that code page;
//   - DBWINWE0: the order of the language driver 0x58 in multiple-index files, known for printable ASCII
//     only; a key holding another byte cannot be placed (Knows() is false for it).
// Collations are immutable process-wide objects, safe to share between threads.
//
// TLetterCase maps letters between their cases: Unicode() changes every letter that has a simple case pair;
// ForCodePage() changes a letter only where the code page holds both forms, as a program that works in that
// code page does. Both work on UTF-8 text; bytes that are not UTF-8 pass through unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rtl {
class TEncoding;
}

namespace dbf {

// What one walk over a tag found about the order of its keys.
enum class TKeyOrder : std::uint8_t {
    Unchecked,      // not walked yet
    InOrder,        // every key sorts with or after the one before it (before it in a descending tag)
    OutOfOrder,     // some key does not
    UnknownWeights, // a character key holds a byte whose place in the order is not known
};

class TCollation {
public:
    static const TCollation& Bytes();
    static const TCollation& PT850();
    static const TCollation& DBWINWE0();

    // The collation of character keys in a compound index (".CDX") of a table in CodePage (a Windows
    // code page number; 0 when the table has none) and in a multiple index (".MDX") with language driver
    // LanguageDriver.
    static const TCollation& ForCompoundIndex(int CodePage);
    static const TCollation& ForMultipleIndex(std::uint8_t LanguageDriver);

    const char* Name() const { return FName; }
    // Whether the place of byte B in this order is known.
    bool Knows(unsigned char B) const { return FKnown[B]; }
    // Whether every byte of Key up to its first zero byte has a known place.
    bool KnowsAll(const unsigned char* Key, int Length) const;
    // Compare(Previous, Key, Length), and in Known whether KnowsAll(Key, Length), for a Previous whose bytes
    // all have known places (the key before Key in a walk): the bytes Key shares with it are looked at once.
    int CompareNext(const unsigned char* Previous, const unsigned char* Key, int Length, bool& Known) const;
    // The weight of a byte: its position in the order (bytes whose place is unknown come after all others,
    // in byte order).
    int Weight(unsigned char B) const { return FWeights[B]; }
    // Negative, 0 or positive as A sorts before, with or after B over Length bytes.
    int Compare(const unsigned char* A, const unsigned char* B, int Length) const
    {
        for (int i = 0; i < Length; ++i) {
            if (A[i] == B[i]) {
                if (A[i] == 0) return 0;
                continue;
            }
            return FWeights[A[i]] < FWeights[B[i]] ? -1 : 1;
        }
        return 0;
    }

private:
    explicit TCollation(const char* Name) : FName(Name) {}
    void Place(unsigned char B);
    void PlaceRemainingInByteOrder();
    // Sets what KnowsAll looks at first, once every byte is placed.
    void Finish();

    const char* FName;
    std::array<std::int16_t, 256> FWeights{};
    std::array<bool, 256> FKnown{};
    std::int16_t FNext = 0;
    bool FKnowsEveryByte = false; // every byte has a known place
    bool FKnowsPrintable = false; // every byte from 0x20 to 0x7E has one

    friend TCollation MakeBytes();
    friend TCollation MakePT850();
    friend TCollation MakeDBWINWE0();
};

class TLetterCase {
public:
    static const TLetterCase& Unicode();
    // The letters of a single-byte code page; multi-byte pages, UTF-8 and unknown pages give Unicode().
    static const TLetterCase& ForCodePage(int CodePage);
    // The rules for the texts of a table in Encoding (null: UTF-8 texts, Unicode()).
    static const TLetterCase& ForEncoding(const rtl::TEncoding* Encoding);

    char32_t Upper(char32_t C) const;
    char32_t Lower(char32_t C) const;
    // A letter of the text's alphabet.
    bool IsLetter(char32_t C) const;

    std::string Upper(std::string_view Text) const;
    std::string Lower(std::string_view Text) const;
    // The text in lower case, then its first character and every character after a blank in upper case.
    std::string Proper(std::string_view Text) const;
    // The first character of Text as a code point; -1 for an empty text, -2 when Text does not start with
    // a UTF-8 character.
    static std::int32_t FirstCharacter(std::string_view Text);
    // The single-byte code page these rules are for (its bytes are the characters that lengths and
    // positions count in a key expression); null for Unicode().
    const rtl::TEncoding* Encoding() const { return FEncoding.get(); }

private:
    TLetterCase() = default;
    static std::unique_ptr<TLetterCase> Build(std::shared_ptr<const rtl::TEncoding> Encoding);

    bool FUnicode = true;
    std::shared_ptr<const rtl::TEncoding> FEncoding;
    std::unordered_map<char32_t, char32_t> FUpper;
    std::unordered_map<char32_t, char32_t> FLower;
};

} // namespace dbf
