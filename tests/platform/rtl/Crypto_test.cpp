/*
 * Checks the rtl crypto helpers against fixed vectors: AES-256 CFB8 decryption, a single AES-256
 * block, SHA-256 and Base64, plus wiping secret strings. FromHex turns each hex vector into raw
 * bytes.
 */
#include "platform/rtl/Crypto.h"

#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

using namespace rtl;

namespace {

// Reads two hex digits per byte; an odd last digit is dropped, and std::stoi throws on a pair that
// is not hex.
std::string FromHex(std::string_view hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

} // namespace

// NIST SP 800-38A, F.3.14 CFB8-AES256.Decrypt.
TEST(CryptoTest, Cfb8DecryptsTheNistKnownAnswer)
{
    const std::string key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const std::string cipher = FromHex("dc1f1a8520a64db55fcc8ac554844e889700");
    const std::string plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d");
    EXPECT_EQ(Aes256Cfb8Decrypt(key, iv, cipher), plain);
    // Every prefix deciphers to the plain text's prefix: 8-bit feedback, no padding.
    EXPECT_EQ(Aes256Cfb8Decrypt(key, iv, cipher.substr(0, 5)), plain.substr(0, 5));
    EXPECT_EQ(Aes256Cfb8Decrypt(key, iv, ""), "");
}

// FIPS 197, C.3: AES-256 of the example block.
TEST(CryptoTest, EncryptsOneBlockWithAes256)
{
    const std::string key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(Aes256EncryptBlock(key, FromHex("00112233445566778899aabbccddeeff")),
              FromHex("8ea2b7ca516745bfeafc49904b496089"));
    // The block must be 16 bytes and the key 32, so "short" (5 bytes) and "short key" (9 bytes)
    // are refused.
    EXPECT_THROW(Aes256EncryptBlock(key, "short"), Exception);
    EXPECT_THROW(Aes256EncryptBlock("short key", std::string(16, '\0')), Exception);
}

TEST(CryptoTest, HashesWithSha256)
{
    EXPECT_EQ(Sha256("abc"), FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(Sha256(""), FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(CryptoTest, Base64RoundTripsAndRefusesMalformedText)
{
    // The padding follows the input length mod 3: 1 byte gives "==", 2 give "=", and 3 give none,
    // as f, fo and foo show.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Base64Encode(bytes), text);
        EXPECT_EQ(Base64Decode(text), bytes) << text;
    }
    // Refused inputs include missing padding, whitespace, the URL-safe characters - and _, and '='
    // before the end. Zh== and Zm9= are refused because they leave set bits after the last whole
    // byte.
    for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Zm-v", "Zm_v", "Zg==Zm9v",
                            "Zm=v", "Zh==", "Zm9=", "Zm8=Zg==", "=Zm9"}) {
        try {
            Base64Decode(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Invalid Base64 text");
        }
    }
}

TEST(CryptoTest, SecureWipeEmptiesTheText)
{
    std::string secret = "segredo";
    {
        // The wipe happens when the guard leaves scope, which leaves the string empty.
        WipeOnExit wipe(secret);
    }
    EXPECT_TRUE(secret.empty());
    std::string empty;
    // Wiping an empty string is allowed and leaves it empty.
    SecureWipe(empty);
    EXPECT_TRUE(empty.empty());
}
