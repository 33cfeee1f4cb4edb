// The target of the wizard's step tests: the key text, stored values enciphered by the openssl command line
// (not by our code), and the catalogue of a fresh embedded Firebird test database. No Qt.
#pragma once

#include "TargetTestConfig.h"
#include "fixtures/firebird/FirebirdFixture.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace wizardtest {

// The 80-dash separator line of the logs.
inline const std::string kTracos(80, '-');

// A file's lines as a string list reads them back (every line ended by CR LF; anything else fails).
inline std::vector<std::string> Lines(const std::filesystem::path& p)
{
    std::vector<std::string> out;
    const std::string text = fbtest::ReadFile(p);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back("<no CR LF at the end>" + text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

inline const char* const kKeyText = "chave-do-teste-do-assistente";

// A stored value as an installation makes it, enciphered by openssl (not by our code).
inline std::string Enciphered(const std::string& value)
{
    return importtest::EncipheredWith(kKeyText, importtest::Wrapped(value));
}

// Points the runs in folder at database: the key file (mode 0600, named by the environment variable the
// decipher routine reads) and the configuration file with the stored values enciphered as above.
inline void WriteTargetConfig(const std::filesystem::path& folder, const std::string& database)
{
    const auto key = folder / "chave";
    std::ofstream(key) << kKeyText;
    chmod(key.c_str(), 0600);
    setenv(TCryptLib::VariavelArquivoChave, key.c_str(), 1);
    std::ofstream(folder / TdmFDB::ArquivoConfiguracao)
        << "[FDB]\nProtocolo=0\nArquivo=" << database << "\nCredenciais=" << Enciphered("SYSDBA|masterkey")
        << "\nVersaoBanco=" << Enciphered("QTDV|FORMULAS") << "\nVersoesAceitas=" << Enciphered("3.1;3.2") << "\n";
}

// The catalogue of the test database: colorants, bases, products (with a 3-character prefix), authorised
// combinations and one authorised price table.
inline const char* const kCatalogo = "insert into versao_fdb values ('QTDV', '3.2', 'FORMULAS');\n"
                                     "insert into corantes values (1, 'AM', 0.5, 'N');\n"
                                     "insert into corantes values (2, 'AZ', 1.0, 'N');\n"
                                     "insert into corantes values (3, 'PR', 2.0, 'N');\n"
                                     "insert into corantes values (4, 'VELHO', 1.0, 'S');\n"
                                     "insert into bases values (1, 'P', 'N');\n"
                                     "insert into bases values (2, 'M', 'N');\n"
                                     "insert into produtos values (10, '01 LATEX FOSCO', 'N');\n"
                                     "insert into produtos values (20, '02 ESMALTE', 'N');\n"
                                     "insert into produtos_bases_embalagens values (10, 1, 1, 'N');\n"
                                     "insert into produtos_bases_embalagens values (10, 1, 2, 'N');\n"
                                     "insert into produtos_bases_embalagens values (10, 2, 1, 'N');\n"
                                     "insert into produtos_bases_embalagens values (20, 1, 1, 'N');\n"
                                     "insert into tabelas_financeiras values (3, 'TABELA VAREJO', 'N');\n"
                                     "insert into tabelas_financeiras values (1, 'TABELA PADRAO', 'N');\n"
                                     "insert into tabelas_financeiras values (2, 'TABELA EXCLUIDA', 'S');\n"
                                     "insert into tabelas_fin_autorizadas values (3, null);\n"
                                     "insert into tabelas_fin_autorizadas values (1, null);\n"
                                     "insert into tabelas_fin_autorizadas values (2, null);\n"
                                     "commit;\n";

// A custom formula already in the target (colour VELHA with its rows), the kind a consented import deletes.
inline const char* const kFormulaPersonalizada = "insert into cores values (999, -1, 'P', 'VELHA', 'Cor velha', 'N');\n"
                                                 "insert into formulas_produtos values (999, -1, 10);\n"
                                                 "insert into formulas_produtos_bases values (999, -1, 10, 1);\n"
                                                 "insert into formulas values (999, -1, 10, 1, 1);\n"
                                                 "insert into formulas_corantes values (999, -1, 10, 1, 1, 2, 0.5);\n"
                                                 "commit;\n";

} // namespace wizardtest
