// A configuration folder for TdmFDB on a test database: key file (mode 0600, named by the environment
// variable the decipher routine reads), and the INI file with the credentials enciphered by the openssl
// command line, independent of our own code. The demo catalogue of scripts/firebird-demo-db.sh is here
// too, for tests and benchmarks that run the demo source folder.
#pragma once

#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.crypt.h"

#include "fixtures/firebird/FirebirdFixture.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

namespace importtest {

inline const char* const kKeyText = "chave-de-teste-importacao";

// A wrapped value enciphered with the key text key by the openssl command line.
inline std::string EncipheredWith(const std::string& key, const std::string& wrapped)
{
    std::string out;
    const std::string cmd =
        "KEY=$(printf '%s' " + fbtest::Quote(key) +
        " | openssl dgst -sha256 -r | cut -c1-64); "
        "IV=$(head -c16 /dev/zero | openssl enc -aes-256-ecb -nopad -K \"$KEY\" | od -An -tx1 | tr -d ' \\n'); "
        "printf '%s' " +
        fbtest::Quote(wrapped) + " | openssl enc -aes-256-cfb8 -K \"$KEY\" -iv \"$IV\" -nosalt -base64 -A";
    if (fbtest::Run(cmd, out) != 0) throw std::runtime_error(out);
    return out;
}

inline std::string Enciphered(const std::string& wrapped) { return EncipheredWith(kKeyText, wrapped); }

// head + CRC-32 of (head + payload + tail) in upper-case hex + payload + tail.
inline std::string Wrapped(const std::string& payload)
{
    std::string out;
    const std::string all = "ABCDEFGH" + payload + "12345678";
    fbtest::Run("printf '%s' " + fbtest::Quote(all) + " | gzip -c | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \\n'",
                out);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "ABCDEFGH" + out + payload + "12345678";
}

inline const char* const kDemoCatalogue = "insert into versao_fdb values ('QTDV', '3.2', 'FORMULAS');\n"
                                          "insert into corantes values (1, 'AMARELO OXIDO', 1.0, 'N');\n"
                                          "insert into corantes values (2, 'AZUL FTALO', 1.0, 'N');\n"
                                          "insert into corantes values (3, 'BRANCO', 1.0, 'N');\n"
                                          "insert into corantes values (4, 'PRETO', 1.0, 'N');\n"
                                          "insert into corantes values (5, 'VERMELHO OXIDO', 1.0, 'N');\n"
                                          "insert into bases values (1, 'P', 'N');\n"
                                          "insert into bases values (2, 'M', 'N');\n"
                                          "insert into bases values (3, 'T', 'N');\n"
                                          "insert into produtos values (1, '01 LATEX ACRILICO', 'N');\n"
                                          "insert into produtos values (2, '02 ESMALTE SINTETICO', 'N');\n"
                                          "insert into produtos_bases_embalagens values (1, 1, 1, 'N');\n"
                                          "insert into produtos_bases_embalagens values (1, 1, 2, 'N');\n"
                                          "insert into produtos_bases_embalagens values (1, 2, 1, 'N');\n"
                                          "insert into produtos_bases_embalagens values (1, 3, 1, 'N');\n"
                                          "insert into produtos_bases_embalagens values (2, 1, 1, 'N');\n"
                                          "insert into tabelas_financeiras values (1, 'TABELA PADRAO', 'N');\n"
                                          "insert into tabelas_fin_autorizadas values (1, null);\n"
                                          "commit;\n";

// The configuration folder (created, removed at the end) pointing TdmFDB at database, with the credentials
// "user|password" given.
class TargetConfig {
public:
    TargetConfig(const std::string& tag, const std::string& database,
                 const std::string& credentials = "SYSDBA|masterkey")
    {
        fbtest::PrepareEnvironment();
        FFolder = fbtest::WorkFolder() / ("cfg-" + std::to_string(getpid()) + "-" + tag);
        std::filesystem::create_directories(FFolder);
        const auto key = FFolder / "chave";
        std::ofstream(key) << kKeyText;
        chmod(key.c_str(), 0600);
        setenv(TCryptLib::VariavelArquivoChave, key.c_str(), 1);
        std::ofstream(FFolder / TdmFDB::ArquivoConfiguracao)
            << "[FDB]\nProtocolo=0\nArquivo=" << database << "\nCredenciais=" << Enciphered(Wrapped(credentials))
            << "\nVersaoBanco=" << Enciphered(Wrapped("QTDV|FORMULAS"))
            << "\nVersoesAceitas=" << Enciphered(Wrapped("3.1;3.2")) << "\n";
    }
    ~TargetConfig()
    {
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }
    TargetConfig(const TargetConfig&) = delete;
    TargetConfig& operator=(const TargetConfig&) = delete;
    std::string Folder() const { return FFolder.string(); }

private:
    std::filesystem::path FFolder;
};

} // namespace importtest
