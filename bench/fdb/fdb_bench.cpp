// Formulas written per second by TdmFDB::GravaFormula (one write transaction each, 5 colorants) on the
// embedded engine, next to the same rows inserted by one isql-fb script that commits once per formula
// (the same work: with forced writes on, each commit's synchronous page writes are the floor).
// Usage: fdb_bench [formulas]   (default 500). Prints both rates and their ratio.
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.crypt.h"

#include "fixtures/firebird/FirebirdFixture.h"
#include "import/TargetTestConfig.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

using importtest::Enciphered;
using importtest::kKeyText;
using importtest::Wrapped;

const char* const kSeed =
    "insert into corantes values (1, 'C1', 1.5, 'N');\ninsert into corantes values (2, 'C2', 2, 'N');\n"
    "insert into corantes values (3, 'C3', 2.5, 'N');\ninsert into corantes values (4, 'C4', 3, 'N');\n"
    "insert into corantes values (5, 'C5', 3.5, 'N');\ninsert into bases values (10, 'B', 'N');\n"
    "insert into produtos values (20, 'P', 'N');\ninsert into produtos_bases_embalagens values (20, 10, 1, 'N');\n"
    "commit;\n";

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    fbtest::PrepareEnvironment();
    const auto folder = fbtest::WorkFolder() / ("bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "chave") << kKeyText;
    chmod((folder / "chave").c_str(), 0600);
    setenv(TCryptLib::VariavelArquivoChave, (folder / "chave").c_str(), 1);

    // The data module: one formula per write transaction.
    double moduleRate = 0;
    {
        fbtest::TTestDatabase db;
        db.Isql(kSeed);
        std::ofstream(folder / TdmFDB::ArquivoConfiguracao)
            << "[FDB]\nArquivo=" << db.Path() << "\nCredenciais=" << Enciphered(Wrapped("SYSDBA|x")) << "\n";
        TdmFDB dm;
        dm.SetPastaConfiguracao(folder.string());
        std::string msg;
        if (!dm.Conecta(true, msg)) {
            std::cerr << msg << "\n";
            return 1;
        }
        const std::map<std::int32_t, double> corantes = {{1, 0.5}, {2, 1.25}, {3, 2}, {4, 0.125}, {5, 3.75}};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= n; ++i) {
            if (!dm.GravaFormula({i, 20, 10, 1}, {i, "COR-" + std::to_string(i), "NOME " + std::to_string(i)}, corantes,
                                 msg)) {
                std::cerr << msg << "\n";
                return 1;
            }
        }
        moduleRate = n / Seconds(start);
    }

    // The same rows by one isql-fb script, one transaction per formula.
    double isqlRate = 0;
    {
        fbtest::TTestDatabase db;
        db.Isql(kSeed);
        std::string script = "set autoddl off;\n";
        for (int i = 1; i <= n; ++i) {
            const std::string c = std::to_string(-i);
            script += "insert into cores(cod_colecao, cod_cor, tipo, cod_cor_usuario, nome_cor) values(999, " + c +
                      ", 'P', 'COR-" + std::to_string(i) + "', 'NOME " + std::to_string(i) + "');\n";
            script += "insert into formulas_produtos values(999, " + c + ", 20);\n";
            script += "insert into formulas_produtos_bases values(999, " + c + ", 20, 10);\n";
            script += "insert into formulas values(999, " + c + ", 20, 10, 1);\n";
            for (const auto& [k, q] : std::map<int, const char*>{{1, "0.5"}, {2, "1.25"}, {3, "2"}, {4, "0.125"}, {5, "3.75"}})
                script += "insert into formulas_corantes values(999, " + c + ", 20, 10, 1, " + std::to_string(k) +
                          ", (select r_qtd_ml from calc_corante_ml(" + std::to_string(k) + ", " + q + ")));\n";
            script += "commit;\n";
        }
        const auto start = std::chrono::steady_clock::now();
        db.Isql(script);
        isqlRate = n / Seconds(start);
    }
    std::filesystem::remove_all(folder);

    std::printf("formulas: %d (5 colorants each)\n", n);
    std::printf("TdmFDB::GravaFormula, one transaction each: %10.1f formulas/s\n", moduleRate);
    std::printf("isql-fb script, one transaction each:      %10.1f formulas/s\n", isqlRate);
    std::printf("ratio (data module / isql-fb):             %10.3f\n", moduleRate / isqlRate);
    return 0;
}
