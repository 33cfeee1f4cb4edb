// Hash, cipher and Base64 primitives of the run time over OpenSSL libcrypto, for deciphering stored values.
// Bytes travel in std::string. Every routine wipes the key material it derives before returning; callers
// wipe what they pass in (SecureWipe). Failures of the library raise Exception; malformed Base64 raises
// EConvertError "Invalid Base64 text" (the text itself is never put in a message).
#pragma once

#include <string>
#include <string_view>

namespace rtl {

inline constexpr size_t Sha256Size = 32;
inline constexpr size_t AesBlockSize = 16;

// The 32-byte SHA-256 digest of the bytes.
std::string Sha256(std::string_view bytes);

// One 16-byte block enciphered with AES-256 (ECB, no padding) under a 32-byte key.
std::string Aes256EncryptBlock(std::string_view key, std::string_view block);

// AES-256 in CFB mode with 8-bit feedback, deciphering: one output byte per input byte, no padding.
// `key` is 32 bytes, `iv` 16 bytes.
std::string Aes256Cfb8Decrypt(std::string_view key, std::string_view iv, std::string_view data);

// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of 4 characters).
std::string Base64Encode(std::string_view bytes);
// Strict decoding: the length is a multiple of 4, only alphabet characters, at most two "=" and only at the
// end, and the unused bits of the last character are zero; anything else (blanks and line breaks included)
// raises EConvertError "Invalid Base64 text". An empty text gives no bytes.
std::string Base64Decode(std::string_view text);

// Overwrites the bytes with zeros in a way the compiler cannot drop, then empties the string.
void SecureWipe(std::string& bytes);

// Wipes the string it watches when it goes out of scope (also on an exception).
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& bytes) : FBytes(bytes) {}
    ~WipeOnExit() { SecureWipe(FBytes); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& FBytes;
};

} // namespace rtl
