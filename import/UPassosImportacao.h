// The wizard's steps without a window: step 1 (logs, target connection, version, existing data), the consent
// to delete existing data, step 2 (source tables, pre-analysis, logs) and step 3 (the consented deletion, the
// import, the post-import log). They call the two data modules and report to a view: the window in the
// program, a recording view in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TdmDBF;
class TdmFDB;

namespace imp {

// The pages a step asks the view to show by themselves (the others come with their contents).
enum class TPaginaPasso { Inicio, Pasta, Progresso };

// Where the focus goes after an error box.
enum class TFocoErro { Nenhum, Pasta, Chave };

// What the steps show. Texts are the system's own; "|" stands for a line break.
class TVisaoPassos {
public:
    virtual ~TVisaoPassos() = default;
    // The wait page with a text; the view lets the screen paint before the step goes on.
    virtual void MostraAguarde(const std::string& texto) = 0;
    // The error page with a text.
    virtual void MostraErro(const std::string& texto) = 0;
    // An error box; then the focus goes to the given control.
    virtual void ErroCaixa(const std::string& texto, TFocoErro foco) = 0;
    // A confirmation box; true for "Sim".
    virtual bool Confirma(const std::string& texto) = 0;
    virtual void MostraPasso(TPaginaPasso pagina) = 0;
    // The page for data already present (formulas or prices), with a new verification code.
    virtual void MostraTemDados(bool formulas) = 0;
    // The price tables to choose from, the first one chosen.
    virtual void MostraTabelasFinanceiras(const std::vector<std::string>& descricoes) = 0;
    // The pre-analysis result page: the counts, whether errors were found, the memo's lines, and the proceed
    // button's caption (empty: no valid item, the button hidden and disabled).
    virtual void MostraPreAnalise(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas,
                                  const std::string& botao) = 0;
    // The import result page: the counts, whether the import rejected items, the post-import log's lines.
    virtual void MostraResultado(const std::string& quantidades, bool erros,
                                 const std::vector<std::string>& linhas) = 0;
    // The progress of the import loops (0 and the total first, then after every item).
    virtual void AtualizaProgresso(std::int32_t posicao, std::int32_t maximo) = 0;
};

class TPassosImportacao {
public:
    // The data modules and the view are borrowed and must outlive the steps.
    TPassosImportacao(TdmFDB& fdb, TdmDBF& dbf, TVisaoPassos& visao);

    // Step 1 for a kind (0 formulas, 1 prices); the logs go to "Logs" in the executable's folder.
    void IniciaImportacao(int tipo, bool monoUsuario, const std::string& pastaExecutavel,
                          const std::string& nomeExecutavel);
    // The typed-code page's answer: box ticked, code typed and shown. Records the consent only.
    void ConsenteExclusao(bool marcada, const std::string& chaveDigitada, const std::string& chaveMostrada);
    // Step 2 on a source folder; indiceTabela is the price table chosen in the list.
    void AnalisaDBF(const std::string& pasta, bool naoIgnorarNomeCor, int indiceTabela);
    // Step 3: confirmation, the consented deletion, the import, the post-import log.
    void Importa();

    int Tipo() const { return FTipo; }
    // The folder page's title for a kind.
    static std::string TituloPasta(bool precos);

    // The three logs: saved whole, every line ended by CR LF, text as UTF-8.
    static void SalvaLog(const std::string& path, const std::vector<std::string>& lines);
    // Appends a data module's lines to a log, each as one line: line breaks inside become "|".
    static void AdicionaLinhas(std::vector<std::string>& log, const std::vector<std::string>& lines);
    // A log's lines as a string list reads them (CR LF, LF or CR end a line; the last needs no end).
    static std::vector<std::string> LeLog(const std::string& path);

    std::string FPastaLogs;
    std::string FArqLogAnalise;
    std::string FArqLogPreImporta;
    std::string FArqLogPosImporta;
    bool FErrosEncontrados = false;
    // The consent to delete the existing formulas or the prices of FTabelaExclusao. It is for one import:
    // the deletion runs in step 3 right before the first write and takes the consent with it; step 1 starts
    // without it.
    bool FExclusaoConsentida = false;
    std::int32_t FTabelaExclusao = 0;
    // The consented deletion ran in this import and waits to be reported.
    bool FExclusaoExecutada = false;
    // Asked once the import is confirmed and after every item: the signal that asks it to stop, 0 to go on
    // (empty: never stops). A stop asked for before the import starts leaves the target untouched.
    std::function<int()> FParada;
    // The last import's closing line when a signal stopped it (also in its post-import log); empty otherwise.
    std::string FLinhaParada;

private:
    bool PreencheTabelasFinanceiras();
    bool CarregaCatalogos(bool precos, std::string& msg);
    void AdicionaAnalise(std::vector<std::string>& log, const std::vector<std::string>& erros, const char* cabecalho,
                         const std::string& contagem);
    bool PreAnalisaFormulas(const std::string& tabFormulas, const std::string& tabCorantes);
    bool PreAnalisaPrecos(const std::string& tabPrecos);
    void ImportaFormulas();
    void ImportaPrecos();
    bool ConfirmaImportacao(const char* pergunta);
    bool ExcluiConsentido();
    std::vector<std::string> ResultadoExclusao();
    // The loops' callbacks: progress to the view (and remembered), and the stop request.
    void Progresso(std::int32_t posicao, std::int32_t maximo);
    bool Parar();
    void ConcluiImportacao(bool ok, const std::vector<std::string>& erros, const std::string& qtde,
                           const std::string& falha);

    TdmFDB& FFDB;
    TdmDBF& FDBF;
    TVisaoPassos& FVisao;
    int FTipo = -1;
    int FSinalParada = 0;                      // the signal that stopped the running import
    std::int32_t FProcessados = 0, FTotal = 0; // the running import's last progress
    std::int32_t FCodTabelaAnalise = 0;        // the price table chosen in step 2
};

} // namespace imp
