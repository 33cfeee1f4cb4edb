#include "import/funcoes/funcoes.crypt.h"

#include "import/funcoes/funcoes.comum.h"
#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "BoundedRun.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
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
        FDir = fs::temp_directory_path() / ("funcoes_crypt_" + std::to_string(::getpid()) + "_" + std::to_string(++FCount));
        fs::create_directories(FDir);
    }
    ~OpensslProducer() { fs::remove_all(FDir); }

    static bool Available() { return std::system("openssl version >/dev/null 2>&1") == 0; }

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
        while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r'))
            stored.pop_back();
        return stored;
    }

    const fs::path& Dir() const { return FDir; }

private:
    void Run(const std::string& command)
    {
        const std::string line = "cd '" + FDir.string() + "' && " + command + " 2>/dev/null";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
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

TChaveProvider Key(const std::string& text)
{
    return [text] { return text; };
}

// Points the installation's key setting at a file for the life of the object.
class KeyFileSetting {
public:
    explicit KeyFileSetting(const fs::path& file)
    {
        ::setenv(TCryptLib::VariavelArquivoChave, file.c_str(), 1);
    }
    ~KeyFileSetting() { ::unsetenv(TCryptLib::VariavelArquivoChave); }
};

// Deciphers and unwraps as the target data module opens a stored value.
bool Open(const std::string& stored, std::string& payload, const TChaveProvider& key)
{
    std::string wrapped;
    return TCryptLib::Decifra(stored, wrapped, key) && TStr::DesempacotaTexto(wrapped, payload, 8, true);
}

} // namespace

TEST(TCryptLibTest, OpensValuesEncipheredByOpenssl)
{
    if (!OpensslProducer::Available())
        GTEST_SKIP() << "the openssl command-line tool is not installed";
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

// A value produced once with the openssl command line (key text "chave-teste").
TEST(TCryptLibTest, OpensAFixedStoredValue)
{
    std::string payload;
    ASSERT_TRUE(Open("KruHhCEHWIjqqzk6ZU8pFvCEU/Tvc0DsWeFOlrKjhjtJnLgRAoiEDA==", payload, Key("chave-teste")));
    EXPECT_EQ(payload, "SYSDBA|masterkey");
}

TEST(TCryptLibTest, RefusesEmptyAndMalformedStoredValues)
{
    std::string plain = "previous";
    int calls = 0;
    const TChaveProvider counting = [&calls] {
        ++calls;
        return std::string("chave-teste");
    };
    EXPECT_FALSE(TCryptLib::Decifra("", plain, counting));
    EXPECT_EQ(plain, "");
    EXPECT_EQ(calls, 0);
    {
        // Without a provider an empty value is refused before the key setting is read.
        KeyFileSetting setting("/nonexistent/key");
        EXPECT_FALSE(TCryptLib::Decifra("", plain));
    }
    for (const char* bad : {"KruHhCEHWIjqqzk6ZU8pFvC", "Kru=", "Kr uH", "KruHhCEH\n", "@@@@"}) {
        plain = "previous";
        try {
            TCryptLib::Decifra(bad, plain, counting);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Invalid Base64 text");
        }
        EXPECT_EQ(plain, "");
    }
    // Well-formed but short: deciphers, and the frame check refuses it.
    std::string payload;
    EXPECT_FALSE(Open("AAAA", payload, counting));
}

TEST(TCryptLibTest, ReadsTheDefaultKeyFromTheInstallationSetting)
{
    if (!OpensslProducer::Available())
        GTEST_SKIP() << "the openssl command-line tool is not installed";
    OpensslProducer producer;
    const fs::path keyFile = producer.Dir() / "instalacao.chave";
    WriteAll(keyFile, "chave da instalação\r\n"); // the final line break is not part of the key text
    ::chmod(keyFile.c_str(), 0600);
    KeyFileSetting setting(keyFile);
    EXPECT_EQ(TCryptLib::ChavePadrao(), "chave da instalação");

    const std::string stored = producer.Encipher("chave da instalação", Wrap("ABCDEFGH", "SYSDBA|masterkey", "12345678"));
    std::string wrapped, payload;
    ASSERT_TRUE(TCryptLib::Decifra(stored, wrapped));
    EXPECT_TRUE(TStr::DesempacotaTexto(wrapped, payload, 8, true));
    EXPECT_EQ(payload, "SYSDBA|masterkey");

    WriteAll(keyFile, "linha 1\nlinha 2\n\n"); // only one final line break is dropped
    EXPECT_EQ(TCryptLib::ChavePadrao(), "linha 1\nlinha 2\n");
}

TEST(TCryptLibTest, ExplainsAMissingOrUnsafeKeySettingWithoutShowingTheKey)
{
    const fs::path dir = fs::temp_directory_path() / ("funcoes_crypt_key_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};

    auto messageOf = [] {
        try {
            TCryptLib::ChavePadrao();
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    const fs::path missing = dir / "missing.chave";
    {
        KeyFileSetting setting(missing);
        const std::string m = messageOf();
        EXPECT_NE(m.find("arquivo não encontrado"), std::string::npos) << m;
        EXPECT_NE(m.find(missing.string()), std::string::npos) << m;
        EXPECT_NE(m.find("IMPORTADOR_CHAVE_ARQUIVO"), std::string::npos) << m;
        std::string plain;
        EXPECT_THROW(TCryptLib::Decifra("AAAA", plain), Exception);
    }
    const fs::path open = dir / "aberta.chave";
    WriteAll(open, "segredo-exposto");
    ::chmod(open.c_str(), 0644);
    {
        KeyFileSetting setting(open);
        const std::string m = messageOf();
        EXPECT_NE(m.find("somente pelo seu dono"), std::string::npos) << m;
        EXPECT_EQ(m.find("segredo-exposto"), std::string::npos) << m;
    }
    const fs::path empty = dir / "vazia.chave";
    WriteAll(empty, "\n");
    ::chmod(empty.c_str(), 0600);
    {
        KeyFileSetting setting(empty);
        EXPECT_NE(messageOf().find("arquivo vazio"), std::string::npos);
    }
    const fs::path big = dir / "grande.chave";
    WriteAll(big, std::string(5000, 'k'));
    ::chmod(big.c_str(), 0600);
    {
        KeyFileSetting setting(big);
        EXPECT_NE(messageOf().find("arquivo grande demais"), std::string::npos);
    }
    {
        KeyFileSetting setting(dir);
        EXPECT_NE(messageOf().find("não é um arquivo comum"), std::string::npos);
    }
}

// A FIFO named like the key file once hung the wizard on "Próximo". Every kind of entry gets the file's own
// message, naming the file and the variable; a link to a private regular file is followed wherever it leads.
TEST(TCryptLibTest, AKeySettingThatIsNotARegularFileIsRefusedWithoutWaiting)
{
    const fs::path dir = fs::temp_directory_path() / ("funcoes_crypt_kinds_" + std::to_string(::getpid()));
    const fs::path elsewhere = dir.string() + "_fora";
    fs::create_directories(dir / "pasta.chave");
    fs::create_directories(elsewhere);
    struct Cleanup {
        fs::path a, b;
        ~Cleanup()
        {
            fs::remove_all(a);
            fs::remove_all(b);
        }
    } cleanup{dir, elsewhere};
    ASSERT_EQ(::mkfifo((dir / "fila.chave").c_str(), 0600), 0);
    for (const fs::path& key : {dir / "guardada.chave", elsewhere / "guardada.chave"}) {
        WriteAll(key, "chave ligada\n");
        ::chmod(key.c_str(), 0600);
    }
    fs::create_symlink("guardada.chave", dir / "dentro.chave");
    fs::create_symlink(elsewhere / "guardada.chave", dir / "fora.chave");
    fs::create_symlink("sumiu.chave", dir / "quebrada.chave");

    struct Case {
        const char* What;
        fs::path Path;
        std::string Expected; // the key text, or a part of the message
    };
    const Case cases[] = {
        {"FIFO without a writer", dir / "fila.chave", "(não é um arquivo comum)"},
        {"device", "/dev/null", "(não é um arquivo comum)"},
        {"folder", dir / "pasta.chave", "(não é um arquivo comum)"},
        {"dangling link", dir / "quebrada.chave", "(arquivo não encontrado)"},
        {"link to a key file of another folder", dir / "fora.chave", "key: chave ligada"},
        {"link to a key file of the same folder", dir / "dentro.chave", "key: chave ligada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        KeyFileSetting setting(c.Path);
        const auto run = testsupport::RunBounded([] { return "key: " + TCryptLib::ChavePadrao(); });
        ASSERT_TRUE(run.Finished) << "reading the key file did not return";
        EXPECT_NE(run.Text.find(c.Expected), std::string::npos) << run.Text;
        if (c.Expected.rfind("key: ", 0) != 0) {
            EXPECT_NE(run.Text.find("\"" + c.Path.string() + "\""), std::string::npos) << run.Text;
            EXPECT_NE(run.Text.find(TCryptLib::VariavelArquivoChave), std::string::npos) << run.Text;
        }
    }
}

TEST(TCryptLibTest, HashSHA256Base64)
{
    EXPECT_EQ(TCryptLib::HashSHA256Base64(""), "");
    EXPECT_EQ(TCryptLib::HashSHA256Base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(TCryptLib::HashSHA256Base64("chave-teste").size(), 44u);
}
