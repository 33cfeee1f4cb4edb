// TBlob: the run time's blob object, a growable block of bytes shared between a record buffer, a
// variant and a memo or SQLite column. Text blobs hold UTF-8; IsUnicode marks a blob whose content is
// Unicode text (a wide memo or column) rather than bytes or single-byte text. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TBlob {
public:
    TBlob() = default;
    explicit TBlob(bool isUnicode) : FIsUnicode(isUnicode) {}
    TBlob(const TBlob&) = default;
    TBlob& operator=(const TBlob&) = default;

    // True when the blob holds no bytes (an empty blob and a NULL one are the same to the run time).
    bool IsNull() const { return FData.empty(); }
    std::size_t Size() const { return FData.size(); }
    bool IsUnicode() const { return FIsUnicode; }
    void SetIsUnicode(bool value) { FIsUnicode = value; }

    // Copies up to count bytes from position into dest; returns the number copied (0 past the end).
    std::size_t Read(std::size_t position, std::size_t count, void* dest) const;
    // Writes count bytes at position, growing the blob (zero-filled) when position lies past the end.
    void Write(std::size_t position, std::size_t count, const void* source);
    // Appends one piece of count bytes.
    void AddPiece(const void* source, std::size_t count) { Write(FData.size(), count, source); }
    // Cuts the blob to size bytes (no-op when it is already shorter).
    void Truncate(std::size_t size);
    void Clear() { FData.clear(); }

    // The whole content as bytes; the view stays valid until the blob changes.
    std::string_view View() const { return FData; }
    const std::uint8_t* Data() const { return reinterpret_cast<const std::uint8_t*>(FData.data()); }
    // The whole content as text (UTF-8 for text blobs) and its replacement.
    const std::string& AsString() const { return FData; }
    void SetAsString(std::string value) { FData = std::move(value); }
    // The content as UTF-16 (invalid UTF-8 sequences become U+FFFD) and its replacement (stored as UTF-8).
    std::u16string AsWideString() const;
    void SetAsWideString(std::u16string_view value);

private:
    std::string FData;       // the bytes
    bool FIsUnicode = false; // content is Unicode text
};
