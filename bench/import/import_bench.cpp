// The formula import end to end at scale: N custom formulas of K colorants each (default 20,000 of 5),
// written as dBase III tables by python3-dbf (scripts/dbf-demo-source.py), identified, pre-analysed
// through the DBF provider and written one transaction per formula into an embedded Firebird database
// holding the demo catalogue. Prints the time of each phase and the peak resident memory after it.
// Usage: import_bench [formulas] [colorants]
#include "dbfprovider/DBFProvider.h"
#include "import/UdmDBF.h"
#include "import/UdmFDB.h"

#include "import/DBFSource.h"
#include "import/TargetTestConfig.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Times each stage of a formula import and prints how much memory the process has used so far. A
// Phase object opened at the top of a block times that block. When the block closes, including
// through an early return Fail, the Phase prints the block's time and the peak memory. The stages
// must run in order. The target is connected and its catalogues loaded before the source is
// identified. The pre-analysis and the import both take that connected TdmFDB as the target, and
// the import writes the formulas the analysis accepted.
double PeakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss counts kilobytes, so dividing by 1024 gives MiB. It is the high-water
    // mark of the whole run, so it never drops between phases.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

class Phase {
public:
    explicit Phase(const char* name) : FName(name), FStart(std::chrono::steady_clock::now()) {}
    // The phase ends when this destructor runs. That includes leaving the block by return, so a
    // failing phase still prints its line.
    ~Phase()
    {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
        std::printf("%-42s %9.3f s   peak RSS %8.1f MiB\n", FName, s, PeakMiB());
        // Flushing here makes each line appear as its phase ends, even when stdout is a file or a
        // pipe.
        std::fflush(stdout);
    }

private:
    const char* FName;
    std::chrono::steady_clock::time_point FStart;
};

// Returns 1 so that main can return Fail(...) directly as its exit status.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const int formulas = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int colorants = argc > 2 ? std::atoi(argv[2]) : 5;
    // The column count is checked against 1 to 5 here, before any tables are written.
    if (formulas < 1 || colorants < 1 || colorants > 5) return Fail("usage: import_bench [formulas] [colorants 1-5]");
    if (!dbfsource::HasPythonDbf()) return Fail("python3-dbf is not installed (Debian package python3-dbf)");

    fbtest::PrepareEnvironment();
    const auto source = fbtest::WorkFolder() / ("bench-source-" + std::to_string(getpid()));
    std::filesystem::create_directories(source);
    std::printf("formulas: %d of %d colorants each\n", formulas, colorants);
    {
        Phase p("source tables written (python3-dbf)");
        dbfsource::WriteDemo(source.string(), "--formulas " + std::to_string(formulas) + " --colorants " +
                                                  std::to_string(colorants) + " --clean");
    }
    // Stays 0 unless the import fails; an earlier failure returns from main directly.
    int result = 0;
    {
        // The database lives only in this block, so it outlasts the import that writes into it.
        fbtest::TTestDatabase db;
        db.Isql(importtest::kDemoCatalogue);
        importtest::TargetConfig config("bench", db.Path());
        // The DBF provider must be registered before dm.Conecta opens the source folder.
        RegisterDBFProvider();
        std::string m, f, c, p;
        std::vector<std::string> analise, erros;
        std::int32_t qtde = 0, gravadas = 0;
        TdmFDB fdb;
        fdb.SetPastaConfiguracao(config.Folder());
        TdmDBF dm;
        {
            Phase ph("target connection and catalogues");
            // The || chain stops at the first call that fails, so m holds that call's message.
            if (!fdb.Conecta(true, m) || !fdb.CarregaCorantes(false, m) || !fdb.CarregaBases(m) ||
                !fdb.CarregaProdutosBasesEmbalagens(m))
                return Fail(m);
        }
        {
            Phase ph("source connection and identification");
            if (!dm.Conecta(source.string(), m)) return Fail(m);
            // Fills f and c, which the pre-analysis and the import read next.
            if (!dm.VerificaTabelas(true, source.string(), f, c, p, analise, m)) return Fail("identification: " + m);
        }
        {
            Phase ph("formula pre-analysis");
            dm.NaoIgnorarNomeCor(true);
            // qtde receives the number of valid formulas; each rejected one adds a line to erros.
            if (!dm.AnalisaFormulas(fdb, f, c, erros, qtde, m)) return Fail(m);
        }
        std::printf("  valid formulas %d, error lines %zu\n", qtde, erros.size());
        // The progress callback keeps only its first argument, the count done so far, so the
        // printout shows the last count reported.
        std::int32_t ultimo = 0;
        {
            Phase ph("import (one transaction per formula)");
            // On success result is 0; otherwise Fail prints m and gives 1.
            result = dm.ImportaFormulas(
                         fdb, erros, [&](std::int32_t feitos, std::int32_t) { ultimo = feitos; }, gravadas, m)
                         ? 0
                         : Fail(m);
        }
        std::printf("  written %d, progress reached %d, error lines %zu\n", gravadas, ultimo, erros.size());
    }
    std::filesystem::remove_all(source);
    return result;
}
