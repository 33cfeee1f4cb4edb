// Formulas written per second by TdmFDB::GravaFormula (one write transaction each, 5 colorants) on the
// embedded engine, next to the same rows inserted by one isql-fb script that commits once per formula
// (the same work: with forced writes on, each commit's synchronous page writes are the floor).
// The ways run interleaved, each round on fresh copies of the template database (the order of the two
// flipped every other round), and the medians of the rounds are printed. Every round checks that both ways
// wrote the same colorant rows. The isql-fb way counts isql-fb's start-up (a process per script); an empty
// script's time is printed beside it, so that it can be taken out.
// Usage: fdb_bench [formulas] [rounds]   (default 500 formulas, 5 rounds). Prints both rates and their ratio.
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.crypt.h"

#include "fixtures/firebird/FirebirdFixture.h"
#include "import/TargetTestConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The same rows for isql-fb: one transaction per formula.
std::string IsqlScript(int n)
{
    std::string script = "set autoddl off;\n";
    for (int i = 1; i <= n; ++i) {
        const std::string c = std::to_string(-i);
        script += "insert into cores(cod_colecao, cod_cor, tipo, cod_cor_usuario, nome_cor) values(999, " + c +
                  ", 'P', 'COR-" + std::to_string(i) + "', 'NOME " + std::to_string(i) + "');\n";
        script += "insert into formulas_produtos values(999, " + c + ", 20);\n";
        script += "insert into formulas_produtos_bases values(999, " + c + ", 20, 10);\n";
        script += "insert into formulas values(999, " + c + ", 20, 10, 1);\n";
        for (const auto& [k, q] :
             std::map<int, const char*>{{1, "0.5"}, {2, "1.25"}, {3, "2"}, {4, "0.125"}, {5, "3.75"}})
            script += "insert into formulas_corantes values(999, " + c + ", 20, 10, 1, " + std::to_string(k) +
                      ", (select r_qtd_ml from calc_corante_ml(" + std::to_string(k) + ", " + q + ")));\n";
        script += "commit;\n";
    }
    return script;
}

// One round of the data module: n formulas into a fresh database; the seconds of the writes alone.
double ModuleRound(int n, const std::filesystem::path& folder)
{
    fbtest::TTestDatabase db;
    db.Isql(kSeed);
    std::ofstream(folder / TdmFDB::ArquivoConfiguracao)
        << "[FDB]\nArquivo=" << db.Path() << "\nCredenciais=" << Enciphered(Wrapped("SYSDBA|x")) << "\n";
    double s = 0;
    {
        TdmFDB dm;
        dm.SetPastaConfiguracao(folder.string());
        std::string msg;
        if (!dm.Conecta(true, msg)) throw std::runtime_error(msg);
        const std::map<std::int32_t, double> corantes = {{1, 0.5}, {2, 1.25}, {3, 2}, {4, 0.125}, {5, 3.75}};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= n; ++i)
            if (!dm.GravaFormula({i, 20, 10, 1}, {i, "COR-" + std::to_string(i), "NOME " + std::to_string(i)}, corantes,
                                 msg))
                throw std::runtime_error(msg);
        s = Seconds(start);
    }
    if (db.Value("select count(*) from formulas_corantes") != std::to_string(5 * n))
        throw std::runtime_error("the data module did not write every colorant row");
    return s;
}

// One round of isql-fb: the script on a fresh database; the seconds of the whole isql-fb run, and of an
// empty script's run (its start-up).
std::pair<double, double> IsqlRound(int n, const std::string& script)
{
    fbtest::TTestDatabase db;
    db.Isql(kSeed);
    auto start = std::chrono::steady_clock::now();
    db.Isql("commit;\n");
    const double startup = Seconds(start);
    start = std::chrono::steady_clock::now();
    db.Isql(script);
    const double s = Seconds(start);
    if (db.Value("select count(*) from formulas_corantes") != std::to_string(5 * n))
        throw std::runtime_error("the isql-fb script did not write every colorant row");
    return {s, startup};
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (n < 1) {
        std::cerr << "usage: fdb_bench [formulas] [rounds]\n";
        return 2;
    }
    fbtest::PrepareEnvironment();
    const auto folder = fbtest::WorkFolder() / ("bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "chave") << kKeyText;
    chmod((folder / "chave").c_str(), 0600);
    setenv(TCryptLib::VariavelArquivoChave, (folder / "chave").c_str(), 1);

    const std::string script = IsqlScript(n);
    std::vector<double> module, isql, startup;
    try {
        for (int r = 0; r < rounds; ++r) {
            const auto runIsql = [&] {
                const auto [s, up] = IsqlRound(n, script);
                isql.push_back(s);
                startup.push_back(up);
            };
            if (r % 2) runIsql();
            module.push_back(ModuleRound(n, folder));
            if (r % 2 == 0) runIsql();
            std::printf("round %d: data module %.3f s, isql-fb %.3f s (start-up %.3f s)\n", r + 1, module.back(),
                        isql.back(), startup.back());
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);

    double load[3] = {};
    getloadavg(load, 3);
    const double m = Median(module), i = Median(isql), up = Median(startup);
    std::printf("formulas: %d (5 colorants each), %d interleaved rounds, medians; load average %.2f %.2f %.2f\n", n,
                rounds, load[0], load[1], load[2]);
    std::printf("TdmFDB::GravaFormula, one transaction each: %10.1f formulas/s\n", n / m);
    std::printf("isql-fb script, one transaction each:      %10.1f formulas/s (%.1f without its start-up)\n", n / i,
                i > up ? n / (i - up) : 0.0);
    std::printf("ratio (data module / isql-fb):             %10.3f (%.3f without its start-up)\n", i / m,
                i > up ? (i - up) / m : 0.0);
    return 0;
}
