/*
 * Implements the run time's hash, cipher and Base64 primitives. SHA-256 and the two AES-256
 * routines go through OpenSSL's EVP interface, while Base64 is coded by hand so that decoding can
 * reject anything non-canonical. Each cipher call gets a fresh EVP context from Run, which the
 * unique_ptr deleter frees on every exit path. Library failures and wrong lengths throw Exception
 * through Fail, and bad Base64 throws EConvertError.
 */
#include "platform/rtl/Crypto.h"

#include "platform/rtl/Exception.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace rtl {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); } // also cleanses the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

[[noreturn]] void Fail(const char* what) { throw Exception(std::string("Cipher library failure: ") + what); }

// One pass of a cipher without padding; the output has the input's length.
std::string Run(const EVP_CIPHER* cipher, bool encrypt, std::string_view key, std::string_view iv,
                std::string_view data)
{
    // Key and IV lengths are checked against the cipher itself. An empty iv is passed as null,
    // which suits ECB, a mode that takes none.
    if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) Fail("wrong key length");
    if (!iv.empty() && iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)))
        Fail("wrong initialisation vector length");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Fail("out of memory");
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), iv.empty() ? nullptr : Bytes(iv), encrypt ? 1 : 0) !=
        1)
        Fail("cipher initialisation");
    // With padding off, the output is exactly as long as the input. For ECB this needs whole
    // blocks, which Aes256EncryptBlock enforces.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // EVP_CipherUpdate may write up to one block more than it reads, so the buffer carries a block
    // of slack that the resize below trims.
    std::string out(data.size() + AesBlockSize, '\0');
    int written = 0, last = 0;
    if (EVP_CipherUpdate(ctx.get(), Bytes(out), &written, Bytes(data), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), Bytes(out) + written, &last) != 1) {
        // A partial result is wiped before throwing so that deciphered bytes do not linger in
        // freed memory.
        SecureWipe(out);
        Fail("cipher update");
    }
    out.resize(static_cast<size_t>(written + last));
    return out;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

[[noreturn]] void InvalidBase64() { throw EConvertError("Invalid Base64 text"); }

} // namespace

std::string Sha256(std::string_view bytes)
{
    std::string digest(Sha256Size, '\0');
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), Bytes(digest), &size, EVP_sha256(), nullptr) != 1 || size != Sha256Size)
        Fail("digest");
    return digest;
}

std::string Aes256EncryptBlock(std::string_view key, std::string_view block)
{
    if (block.size() != AesBlockSize) Fail("wrong block length");
    return Run(EVP_aes_256_ecb(), true, key, {}, block);
}

std::string Aes256Cfb8Decrypt(std::string_view key, std::string_view iv, std::string_view data)
{
    if (iv.size() != AesBlockSize) Fail("wrong initialisation vector length");
    return Run(EVP_aes_256_cfb8(), false, key, iv, data);
}

std::string Base64Encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of up to 3 bytes becomes 4 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // The 1 or 2 leftover bytes are handled here: one byte gives two characters and "==", two
    // bytes give three characters and "=".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Base64Decode(std::string_view text)
{
    // A length that is not a multiple of 4 fails before any character is read.
    if (text.size() % 4 != 0) InvalidBase64();
    size_t pad = 0;
    // Only trailing '=' count as padding. An '=' anywhere else reaches Base64Value and fails
    // there.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool lastGroup = i + 4 == text.size();
        // Padding positions of the last group add zero bits instead of being decoded.
        const size_t used = lastGroup ? 4 - pad : 4;
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int x = 0;
            if (k < used) {
                x = Base64Value(text[i + k]);
                if (x < 0) InvalidBase64();
            }
            v = v << 6 | static_cast<unsigned>(x);
        }
        // Each group yields three bytes, except a padded last group: 2 characters give 1 byte and
        // 3 give 2. Example: "QQ==" gives "A", while "QR==" leaves a set bit below the byte and is
        // rejected.
        out += static_cast<char>(v >> 16 & 0xFF);
        if (used >= 3) out += static_cast<char>(v >> 8 & 0xFF);
        if (used == 4) out += static_cast<char>(v & 0xFF);
        // Non-canonical text: bits of the last character that no byte uses must be zero.
        if ((used == 2 && (v & 0xFFFF) != 0) || (used == 3 && (v & 0xFF) != 0)) InvalidBase64();
    }
    return out;
}

void SecureWipe(std::string& bytes)
{
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace rtl
