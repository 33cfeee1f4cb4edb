// Helpers of the decipher tests: files written whole, a key provider, the installation's key setting pointed
// at a file, and a stored value opened as the target data module opens it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "import/funcoes/funcoes.comum.h"
#include "import/funcoes/funcoes.crypt.h"

namespace funcoestest {

inline void WriteAll(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

inline TChaveProvider Key(const std::string& text)
{
    return [text] { return text; };
}

// Points the installation's key setting at a file for the life of the object.
class KeyFileSetting {
public:
    explicit KeyFileSetting(const std::filesystem::path& file)
    {
        ::setenv(TCryptLib::VariavelArquivoChave, file.c_str(), 1);
    }
    ~KeyFileSetting() { ::unsetenv(TCryptLib::VariavelArquivoChave); }
};

// Deciphers and unwraps as the target data module opens a stored value.
inline bool Open(const std::string& stored, std::string& payload, const TChaveProvider& key)
{
    std::string wrapped;
    return TCryptLib::Decifra(stored, wrapped, key) && TStr::DesempacotaTexto(wrapped, payload, 8, true);
}

} // namespace funcoestest
