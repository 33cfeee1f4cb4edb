// Text encodings by Windows code page number, over ICU.
//
// A TEncoding converts between the bytes of one code page and UTF-8. Decoding follows what Windows does
// with the same bytes (undefined bytes of the windows-125x pages become C1 controls, as ICU maps them);
// encoding replaces every character the code page lacks by "?", the Windows default character.
// Single-byte pages decode through a 256-entry table built once, so the hot path makes no ICU call.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct UConverter;

namespace rtl {

class TEncoding {
public:
    // The shared encoding of a Windows code page, or null when the page is unknown here (0 included).
    // 65001 gives the UTF-8 encoding, whose conversions pass valid bytes through unchanged.
    static std::shared_ptr<const TEncoding> ForCodePage(int codePage);

    ~TEncoding();
    TEncoding(const TEncoding&) = delete;
    TEncoding& operator=(const TEncoding&) = delete;

    int CodePage() const { return FCodePage; }
    bool IsUTF8() const { return FCodePage == 65001; }
    bool IsSingleByte() const { return FSingleByte; }

    // The byte decodes to itself whatever stands around it: an ASCII byte of UTF-8, or a byte that a
    // single-byte page maps to the same ASCII character. False for every byte of other pages.
    bool DecodesToItself(unsigned char byte) const { return IsUTF8() ? byte < 0x80 : FSame[byte]; }
    // The length of the longest prefix of bytes whose every byte decodes to itself. Where every ASCII byte does
    // (UTF-8 and most single-byte pages), eight bytes are tested at a time.
    std::size_t SamePrefix(std::string_view bytes) const;
    // Appends the UTF-8 form of bytes to out (out keeps its capacity between calls).
    void DecodeAppend(std::string_view bytes, std::string& out) const;
    std::string Decode(std::string_view bytes) const;
    // The bytes of a UTF-8 text in this code page; characters it lacks become "?".
    std::string Encode(std::string_view utf8) const;
    // Whether Encode gives the text's own bytes: any text in UTF-8, ASCII in the single-byte pages that keep it.
    bool EncodesUnchanged(std::string_view utf8) const;
    // The bytes of a UTF-16 text in this code page.
    std::string EncodeUTF16(std::u16string_view text) const;

    // The longest prefix of bytes (in this code page) not longer than maxLength that ends on a character
    // boundary, so that cutting a text never splits a multi-byte character.
    std::size_t CharBoundary(std::string_view bytes, std::size_t maxLength) const;

private:
    explicit TEncoding(int codePage, const char* icuName);
    void BuildTable();

    int FCodePage;
    bool FSingleByte = false;
    std::string FIcuName;
    // Single-byte pages: UTF-8 form of each byte (at most 3 bytes) and its length.
    std::array<std::array<char, 4>, 256> FTable{};
    std::array<unsigned char, 256> FTableLength{};
    std::array<bool, 256> FSame{}; // single-byte pages: the byte's UTF-8 form is the byte itself
    bool FAsciiSame = false;       // every byte below 0x80 decodes to itself (UTF-8, most single-byte pages)
    mutable std::mutex FLock;      // guards FConverter (multi-byte decoding and every encoding)
    UConverter* FConverter = nullptr;
};

// The ICU converter name used for a Windows code page, or null when there is none.
const char* IcuNameOfCodePage(int codePage);

// Longest prefix of a UTF-8 text not longer than maxLength that ends on a character boundary.
std::size_t Utf8CharBoundary(std::string_view bytes, std::size_t maxLength);

} // namespace rtl
