// Text routines that read outside input: number and Base64 texts, format masks, framed and enciphered
// values. Any input must end in a result or one of the run time's exceptions, never a crash.
#include "import/funcoes/funcoes.comum.h"
#include "import/funcoes/funcoes.crypt.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const TFormatSettings settings = (selector & 0x80) ? rtl::PtBrFormatSettings() : rtl::InvariantFormatSettings();
    try {
        switch (selector % 8) {
        case 0: rtl::Format(text, {"texto", 42, -7LL, 3.25, 18446744073709551615ULL}, settings); break;
        case 1:
            rtl::FormatFloat(text, 1234567.891, settings);
            rtl::FormatFloat(text, -0.005, settings);
            break;
        case 2: {
            double d = 0;
            int i = 0;
            if (rtl::TryStrToFloat(text, d, settings)) rtl::FloatToStr(d, settings);
            rtl::TryStrToInt(text, i);
            break;
        }
        case 3: {
            const std::string bytes = rtl::Base64Decode(text);
            if (rtl::Base64Encode(bytes) != text) __builtin_trap(); // strict decoding accepts only canonical text
            break;
        }
        case 4: {
            std::string payload;
            TStr::DesempacotaTexto(text, payload, static_cast<std::uint8_t>(selector >> 3), (selector & 4) != 0);
            break;
        }
        case 5: {
            std::string plain;
            TCryptLib::Decifra(text, plain, [] { return std::string("chave-fuzz"); });
            break;
        }
        case 6:
            rtl::AnsiUpperCase(text);
            TStr::RemoveEspacosDuplos(text);
            break;
        default: {
            std::string before, after;
            TStr::DivideNaOcorrencia(text, ' ', selector >> 3, before, after);
            TPath::Combina(before, after);
            TPath::RemoveBarraFinal(text);
            break;
        }
        }
    } catch (const Exception&) {
        // an expected refusal of bad input
    }
    return 0;
}
