// The formula pre-analysis's memory at scale: N formulas of K colorants (default 200,000 of 5) written as
// dBase III tables by python3-dbf (scripts/dbf-demo-source.py), analysed through the DBF provider against
// a catalogue in memory (the demo catalogue's names), no target database. Prints the heap the analysis
// keeps (malloc's bytes in use after it, less those before) per valid formula, the time and the process's
// peak resident memory.
// Usage: preanalysis_bench [formulas] [colorants] [--source FOLDER]
// With --source the source tables are written into FOLDER once and kept: a later run with the same formulas
// and colorants reads them again (python3-dbf takes many minutes for 1,000,000 formulas).
#include "dbfprovider/DBFProvider.h"
#include "import/UdmDBF.h"

#include "import/DBFSource.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Finds the demo catalogue's bases and colorants by name; every product/base/packaging is authorised.
class Catalogo final : public imp::TDestinoImportacao {
public:
    bool LocalizaBase(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override
    {
        return Acha(FBases, nome, codigo, mensagem);
    }
    bool LocalizaProduto(const std::string&, std::int32_t& codigo, std::string&) override
    {
        codigo = 1;
        return true;
    }
    bool VerificaProdutoBaseEmbalagem(const TKeyProdutoBaseEmbalagem&, std::string&) override { return true; }
    bool LocalizaCorante(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override
    {
        return Acha(FCorantes, nome, codigo, mensagem);
    }
    bool LocalizaNomeCorante(std::int32_t, std::string&, std::string&) override { return true; }
    bool LocalizaVolumeCorante(std::int32_t, double& volume, std::string&) override
    {
        volume = 1000;
        return true;
    }
    bool GravaFormula(const TRegFormula&, const TRegCor&, const std::map<std::int32_t, double>&, std::string&) override
    {
        return true;
    }
    bool AutorizaEmbalagensFormulas(std::string&) override { return true; }
    bool GravaPrecoCorante(const TRegCorantePreco&, std::string&) override { return true; }
    bool GravaPrecoEmbalagem(const TRegEmbalagemPreco&, std::string&) override { return true; }

private:
    static bool Acha(const std::map<std::string, std::int32_t>& m, const std::string& nome, std::int32_t& codigo,
                     std::string& mensagem)
    {
        const auto it = m.find(nome);
        if (it == m.end()) {
            mensagem = "\"" + nome + "\" não encontrado";
            return false;
        }
        codigo = it->second;
        return true;
    }
    std::map<std::string, std::int32_t> FBases{{"P", 1}, {"M", 2}, {"T", 3}};
    std::map<std::string, std::int32_t> FCorantes{
        {"AMARELO OXIDO", 1}, {"AZUL FTALO", 2}, {"BRANCO", 3}, {"PRETO", 4}, {"VERMELHO OXIDO", 5}};
};

int Fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

double PeakMiB()
{
    struct rusage uso {};
    getrusage(RUSAGE_SELF, &uso);
    return static_cast<double>(uso.ru_maxrss) / 1024.0;
}

// What a kept source folder was written for; a folder whose stamp differs is written again.
const char* const kCarimbo = "preanalysis-bench.txt";

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    std::string pastaDada;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--source" && i + 1 < argc)
            pastaDada = argv[++i];
        else
            args.emplace_back(argv[i]);
    }
    const int formulas = args.size() > 0 ? std::atoi(args[0].c_str()) : 200000;
    const int colorants = args.size() > 1 ? std::atoi(args[1].c_str()) : 5;
    if (formulas < 1 || colorants < 1 || colorants > 5 || args.size() > 2)
        return Fail("usage: preanalysis_bench [formulas] [colorants 1-5] [--source FOLDER]");

    fbtest::PrepareEnvironment();
    const bool mantem = !pastaDada.empty();
    const auto source = mantem ? std::filesystem::absolute(pastaDada)
                               : fbtest::WorkFolder() / ("preanalysis-source-" + std::to_string(getpid()));
    std::filesystem::create_directories(source);
    std::printf("formulas: %d of %d colorants each\n", formulas, colorants);
    const std::string carimbo = std::to_string(formulas) + " " + std::to_string(colorants);
    std::string lido;
    std::getline(std::ifstream(source / kCarimbo), lido);
    if (lido == carimbo) {
        std::printf("source tables reused from %s\n", source.c_str());
    } else {
        if (!dbfsource::HasPythonDbf()) return Fail("python3-dbf is not installed (Debian package python3-dbf)");
        std::filesystem::remove(source / kCarimbo);
        const auto inicio = std::chrono::steady_clock::now();
        dbfsource::WriteDemo(source.string(), "--formulas " + std::to_string(formulas) + " --colorants " +
                                                  std::to_string(colorants) + " --clean");
        if (mantem) std::ofstream(source / kCarimbo) << carimbo << "\n";
        std::printf("source tables written in %.1f s%s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count(),
                    mantem ? (", kept in " + source.string()).c_str() : "");
    }
    int result = 0;
    {
        RegisterDBFProvider();
        Catalogo catalogo;
        TdmDBF dm;
        std::string m, f, c, p;
        std::vector<std::string> analise, erros;
        std::int32_t qtde = 0;
        if (!dm.Conecta(source.string(), m)) return Fail(m);
        if (!dm.VerificaTabelas(true, source.string(), f, c, p, analise, m)) return Fail("identification: " + m);
        dm.NaoIgnorarNomeCor(true);
        malloc_trim(0);
        const double picoAntes = PeakMiB();
        const std::size_t antes = mallinfo2().uordblks;
        const auto inicio = std::chrono::steady_clock::now();
        if (!dm.AnalisaFormulas(catalogo, f, c, erros, qtde, m)) return Fail(m);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
        const std::size_t depois = mallinfo2().uordblks;
        const std::size_t linhas = erros.capacity() * sizeof(std::string);
        std::printf("valid formulas %d, error lines %zu\n", qtde, erros.size());
        std::printf("pre-analysis %.3f s, %.0f formulas/s\n", s, qtde / s);
        std::printf("heap kept %.1f MiB, %.0f bytes per formula\n",
                    static_cast<double>(depois - antes - linhas) / (1024.0 * 1024.0),
                    qtde ? static_cast<double>(depois - antes - linhas) / qtde : 0.0);
        std::printf("peak resident memory %.1f MiB (%.1f MiB before the analysis)\n", PeakMiB(), picoAntes);
        result = qtde == formulas ? 0 : Fail("not every formula is valid");
    }
    if (!mantem) std::filesystem::remove_all(source);
    return result;
}
