// Stored values enciphered by the openssl command-line tool, as an installation makes them, opened by the
// decipher routine.
#include "import/funcoes/funcoes.crypt.h"

#include "import/funcoes/funcoes.comum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ReaderProcess.h"
#include "import/funcoes/CryptTestSupport.h"

namespace fs = std::filesystem;

using funcoestest::Key;
using funcoestest::KeyFileSetting;
using funcoestest::Open;
using funcoestest::WriteAll;

namespace {

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ToHex(const std::string& bytes)
{
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Produces stored values the way an installation does, with the openssl command-line tool only:
// key = SHA-256 of the key text, IV = AES-256-ECB of a zero block, AES-256-CFB8, Base64.
class OpensslProducer {
public:
    OpensslProducer()
    {
        FDir = fs::temp_directory_path() /
               ("funcoes_crypt_" + std::to_string(::getpid()) + "_" + std::to_string(++FCount));
        fs::create_directories(FDir);
    }
    ~OpensslProducer() { fs::remove_all(FDir); }

    std::string Encipher(const std::string& keyText, const std::string& wrapped)
    {
        WriteAll(FDir / "key.txt", keyText);
        WriteAll(FDir / "zero.bin", std::string(16, '\0'));
        WriteAll(FDir / "plain.bin", wrapped);
        Run("openssl dgst -sha256 -binary -out key.bin key.txt");
        const std::string key = ToHex(ReadAll(FDir / "key.bin"));
        Run("openssl enc -aes-256-ecb -nopad -K " + key + " -in zero.bin -out iv.bin");
        const std::string iv = ToHex(ReadAll(FDir / "iv.bin"));
        Run("openssl enc -aes-256-cfb8 -K " + key + " -iv " + iv + " -nosalt -base64 -A -in plain.bin -out stored.txt");
        std::string stored = ReadAll(FDir / "stored.txt");
        while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
        return stored;
    }

    const fs::path& Dir() const { return FDir; }

private:
    void Run(const std::string& command)
    {
        ASSERT_TRUE(testsupport::RunPeer("cd " + testsupport::ShellQuote(FDir.string()) + " && " + command));
    }
    fs::path FDir;
    static inline int FCount = 0;
};

std::string Wrap(const std::string& head, const std::string& payload, const std::string& tail)
{
    char check[9];
    std::snprintf(check, sizeof check, "%08X", TStr::CRC32(head + payload + tail));
    return head + check + payload + tail;
}

} // namespace

TEST(TCryptLibTest, OpensValuesEncipheredByOpenssl)
{
    OpensslProducer producer;
    struct Case {
        std::string keyText, head, payload, tail;
    };
    const Case cases[] = {
        {"chave-teste", "ABCDEFGH", "SYSDBA|masterkey", "12345678"},
        {"outra chave, mais longa, com acentuação: ç ã é", "00000000", "usuário|s3nh@ com espaço", "zzzzzzzz"},
        {"k", "\x01\x02\x03\x04\x05\x06\x07\x08", "3.0.11", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"},
        {std::string(300, 'K'), "HHHHHHHH", std::string(1000, 'p'), "TTTTTTTT"},
        {"", "ABCDEFGH", "x", "12345678"}, // an empty key text from a provider still derives a key
    };
    for (const auto& c : cases) {
        const std::string wrapped = Wrap(c.head, c.payload, c.tail);
        const std::string stored = producer.Encipher(c.keyText, wrapped);
        std::string plain;
        ASSERT_TRUE(TCryptLib::Decifra(stored, plain, Key(c.keyText))) << stored;
        EXPECT_EQ(plain, wrapped);
        std::string payload;
        EXPECT_TRUE(Open(stored, payload, Key(c.keyText)));
        EXPECT_EQ(payload, c.payload);

        // Under another key the bytes decipher but fail the check field.
        payload = "previous";
        EXPECT_FALSE(Open(stored, payload, Key(c.keyText + "x")));
        EXPECT_EQ(payload, "");
    }
}

// The worked line of the README: the wrapped value written out (its check field the CRC-32 of both fillers and
// the value), enciphered by openssl under the README's key text into the value the README gives, opens to the
// credentials.
TEST(TCryptLibTest, OpensTheReadmesWorkedValue)
{
    const std::string wrapped = "ABCDEFGHB18E5D89SYSDBA|masterkey12345678";
    OpensslProducer producer;
    const std::string stored = producer.Encipher("the key text", wrapped);
    EXPECT_EQ(stored, "87oqrlp8Dzu3yBPmoteWcXnJArgr5UKzdsyQnRNcqYCYiUtPops+XQ==");
    std::string plain, payload;
    ASSERT_TRUE(TCryptLib::Decifra(stored, plain, Key("the key text")));
    EXPECT_EQ(plain, wrapped);
    EXPECT_TRUE(TStr::DesempacotaTexto(plain, payload, 8, true));
    EXPECT_EQ(payload, "SYSDBA|masterkey");
}

TEST(TCryptLibTest, ReadsTheDefaultKeyFromTheInstallationSetting)
{
    OpensslProducer producer;
    const fs::path keyFile = producer.Dir() / "instalacao.chave";
    WriteAll(keyFile, "chave da instalação\r\n"); // the final line break is not part of the key text
    ::chmod(keyFile.c_str(), 0600);
    KeyFileSetting setting(keyFile);
    EXPECT_EQ(TCryptLib::ChavePadrao(), "chave da instalação");

    const std::string stored = producer.Encipher("chave da instalação",
                                                 Wrap("ABCDEFGH", "SYSDBA|masterkey", "12345678"));
    std::string wrapped, payload;
    ASSERT_TRUE(TCryptLib::Decifra(stored, wrapped));
    EXPECT_TRUE(TStr::DesempacotaTexto(wrapped, payload, 8, true));
    EXPECT_EQ(payload, "SYSDBA|masterkey");

    WriteAll(keyFile, "linha 1\nlinha 2\n\n"); // only one final line break is dropped
    EXPECT_EQ(TCryptLib::ChavePadrao(), "linha 1\nlinha 2\n");
}
