/*
 * Drives the import wizard's three steps over two databases, the target through TdmFDB and the
 * source folder through TdmDBF, and reports each stage to TVisaoPassos as a wait text, an error, a
 * page or a box. Step 1 (IniciaImportacao) connects to and checks the target; step 2 (AnalisaDBF)
 * checks the source and writes the pre-analysis log; step 3 (Importa) asks for confirmation, runs
 * any consented deletion, imports with progress and stop polling, and writes the post-import log.
 * IniciaImportacao must run first, since it sets FTipo and the log paths the later steps use.
 */
#include "import/UPassosImportacao.h"

#include "import/UParada.h"
#include "import/UdmDBF.h"
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.comum.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/SysUtils.h"

#include <fstream>
#include <iterator>

namespace imp {

namespace {

// Eighty dashes, put between the error lines and the count line of each analysis block and of the
// post-import log.
const std::string kLinhaTracos(80, '-');

const char* OQueExcluir(bool formulas) { return formulas ? "as fórmulas personalizadas" : "os preços da tabela"; }

} // namespace

TPassosImportacao::TPassosImportacao(TdmFDB& fdb, TdmDBF& dbf, TVisaoPassos& visao)
    : FFDB(fdb), FDBF(dbf), FVisao(visao)
{
}

// The folder page's title; AnalisaDBF also shows it as the error text when no folder is given,
// passing true for anything but formulas.
std::string TPassosImportacao::TituloPasta(bool precos)
{
    return rtl::Format("Informe o caminho para o banco de dados onde está instalado o software imobiliário da "
                       "Dravona para leitura das %s",
                       {precos ? "tabelas de preços" : "fórmulas personalizadas"});
}

// ---- Step 1 -------------------------------------------------------------------------------------------------

void TPassosImportacao::IniciaImportacao(int tipo, bool monoUsuario, const std::string& pastaExecutavel,
                                         const std::string& nomeExecutavel)
{
    // FTipo 0 is formulas and 1 prices; this method and AnalisaDBF treat only 0 as formulas, while
    // the deletion steps and Importa treat anything but 1 as formulas.
    FTipo = tipo;
    const bool formulas = tipo == 0;
    FPastaLogs = TPath::Combina(pastaExecutavel, "Logs");
    TPath::CriaPasta(FPastaLogs);
    // Each log sits in the Logs folder under the executable's folder, named from the executable's
    // name and the suffix, and is deleted first: LeLog reads a missing file as no lines, so a page
    // never shows an earlier run's log.
    auto caminho = [&](const char* sufixo) {
        const std::string path = TPath::Combina(FPastaLogs, rtl::ChangeFileExt(nomeExecutavel, sufixo));
        TPath::ExcluiArquivo(path);
        return path;
    };
    FArqLogAnalise = caminho(formulas ? "_log_analize_formula.log" : "_log_analize_preco.log");
    FArqLogPreImporta = caminho(formulas ? "_log_pre_importa_formula.log" : "_log_pre_importa_preco.log");
    FArqLogPosImporta = caminho(formulas ? "_log_pos_importa_formula.log" : "_log_pos_importa_preco.log");
    FErrosEncontrados = false;
    FExclusaoConsentida = false;

    std::string msg;
    FVisao.MostraAguarde("Verificando conexão com o banco de dados do Quarvel-TinzorDV...");
    if (!FFDB.Conecta(monoUsuario, msg)) {
        FVisao.MostraErro(msg);
        return;
    }
    FVisao.MostraAguarde("Verificando versão do banco de dados do Quarvel-TinzorDV...");
    if (!FFDB.VerificaVersao(msg)) {
        FVisao.MostraErro(msg);
        return;
    }
    if (formulas) {
        FVisao.MostraAguarde("Verificando fórmulas personalizadas no banco de dados do Quarvel-TinzorDV...");
        // 0 is a failure with msg, 1 lets the folder page show, any other value means formulas
        // already exist and opens the data-present page for formulas.
        switch (FFDB.TemFormulasPersonalizadas(msg)) {
        case 0: FVisao.MostraErro(msg); break;
        case 1: FVisao.MostraPasso(TPaginaPasso::Pasta); break;
        default: FVisao.MostraTemDados(true); break;
        }
    } else if (PreencheTabelasFinanceiras()) {
        FVisao.MostraPasso(TPaginaPasso::Pasta);
    }
}

bool TPassosImportacao::PreencheTabelasFinanceiras()
{
    std::string msg;
    FVisao.MostraAguarde("Verificando tabelas financeiras no banco de dados do Quarvel-TinzorDV...");
    if (!FFDB.CarregaTabelasFinanceiras(msg)) {
        FVisao.MostraErro(msg);
        return false;
    }
    const auto& tabelas = FFDB.TabelasFinanceiras();
    if (tabelas.empty()) {
        FVisao.MostraErro("Nenhuma tabela financeira autorizada encontrada!");
        return false;
    }
    std::vector<std::string> descricoes;
    for (const auto& t : tabelas) descricoes.push_back(t.Descricao);
    FVisao.MostraTabelasFinanceiras(descricoes);
    return true;
}

// ---- Consent to delete ----------------------------------------------------------------------------------------

void TPassosImportacao::ConsenteExclusao(bool marcada, const std::string& chaveDigitada,
                                         const std::string& chaveMostrada)
{
    const char* oque = OQueExcluir(FTipo != 1);
    if (!marcada) {
        FVisao.ErroCaixa(rtl::Format("Para prosseguir com a importação é necessário excluir %s!", {oque}),
                         TFocoErro::Nenhum);
        return;
    }
    // A mismatch keeps the page and puts focus on the key field; the consent is only recorded
    // after the final confirmation below.
    if (rtl::CompareText(chaveDigitada, chaveMostrada) != 0) {
        FVisao.ErroCaixa("Chave de verificação inválida!", TFocoErro::Chave);
        return;
    }
    // The phrase follows a bare "d", so "d" plus "as fórmulas personalizadas" reads "das fórmulas
    // personalizadas"; %0:s repeats that single argument in the question.
    if (!FVisao.Confirma(rtl::Format("A T E N Ç Ã O!!!||A exclusão d%s é um processo que não pode ser desfeito!||"
                                     "Confirma a exclusão d%0:s?",
                                     {oque})))
        return;
    // Only the consent: the deletion waits for an analysed source and a confirmed import (step 3).
    FExclusaoConsentida = true;
    // Records the table the consent was given for; AnalisaDBF drops the consent when a different
    // table is analysed. For prices this is the table of the analysis that opened the data-present
    // page.
    FTabelaExclusao = FCodTabelaAnalise;
    FVisao.MostraPasso(TPaginaPasso::Pasta);
}

// ---- Step 2 -------------------------------------------------------------------------------------------------

void TPassosImportacao::AnalisaDBF(const std::string& pasta, bool naoIgnorarNomeCor, int indiceTabela)
{
    const bool formulas = FTipo == 0;
    // No folder: the message is the folder title itself, and focus goes to the folder field.
    if (pasta.empty()) {
        FVisao.ErroCaixa(TituloPasta(!formulas), TFocoErro::Pasta);
        return;
    }
    // Any exception below, from the source, the table index or the log files, returns to the
    // folder page and shows its text in a box.
    try {
        FVisao.MostraAguarde("Verificando banco de dados do software imobiliário da Dravona...");
        std::vector<std::string> analise;
        std::string msg;
        FVisao.MostraAguarde("Conectando banco de dados do software imobiliário da Dravona...");
        if (!FDBF.Conecta(pasta, msg)) throw Exception(msg);
        FVisao.MostraAguarde("Verificando tabelas do banco de dados do software imobiliário da Dravona...");
        std::string tabFormulas, tabCorantes, tabPrecos;
        if (!FDBF.VerificaTabelas(formulas, pasta, tabFormulas, tabCorantes, tabPrecos, analise, msg) && !msg.empty())
            throw Exception(msg);
        SalvaLog(FArqLogAnalise, analise);

        if (formulas) {
            FDBF.NaoIgnorarNomeCor(naoIgnorarNomeCor);
            if (!PreAnalisaFormulas(tabFormulas, tabCorantes)) return;
            const std::int32_t qtde = FDBF.QtdeFormulas();
            // With errors the page shows the pre-analysis log, otherwise the table-check log; an
            // empty caption is passed when no formula is valid.
            auto linhas = LeLog(FErrosEncontrados ? FArqLogPreImporta : FArqLogAnalise);
            if (linhas.empty()) linhas.emplace_back("Nenhum erro encontrado");
            FVisao.MostraPreAnalise(rtl::Format("Fórmulas válidas encontradas: %s", {TFmt::Inteiro(qtde)}),
                                    FErrosEncontrados, linhas,
                                    qtde > 0 ? "Prosseguir com a importação das fórmulas válidas" : "");
            return;
        }

        const auto& tabelas = FFDB.TabelasFinanceiras();
        if (indiceTabela < 0 || static_cast<size_t>(indiceTabela) >= tabelas.size())
            throw Exception("Selecione a tabela financeira onde armazenar os preços importados");
        FCodTabelaAnalise = tabelas[static_cast<size_t>(indiceTabela)].CodTabela;
        FFDB.CodTabelaFinanceira(FCodTabelaAnalise);
        // A consent given for another table does not carry over to this one.
        if (FTabelaExclusao != FCodTabelaAnalise) FExclusaoConsentida = false;
        FVisao.MostraAguarde("Verificando tabelas de preços no Quarvel-TinzorDV...");
        // 0 is a failure; 2 means the table already holds prices and, without a consent for this
        // table, opens the data-present page for prices instead of analysing; any other value goes
        // on.
        switch (FFDB.TemPrecosTabela(msg)) {
        case 0: FVisao.MostraErro(msg); return;
        case 2:
            if (!FExclusaoConsentida) {
                FVisao.MostraTemDados(false);
                return;
            }
            break;
        default: break;
        }
        FDBF.LimpaPrecos();
        if (!PreAnalisaPrecos(tabPrecos)) return;
        const std::int32_t corantes = FDBF.QtdePrecosCorantes();
        const std::int32_t embalagens = FDBF.QtdePrecosEmbalagens();
        // The sum is taken in 64 bits so two large 32-bit counts cannot overflow the check that
        // decides whether the proceed button gets a caption.
        FVisao.MostraPreAnalise(
            rtl::Format("Preços de corantes válidos encontrados: %s%sPreços de Embalagens válidos encontrados: %s",
                        {TFmt::Inteiro(corantes), "\r\n", TFmt::Inteiro(embalagens)}),
            FErrosEncontrados, LeLog(FErrosEncontrados ? FArqLogPreImporta : FArqLogAnalise),
            static_cast<std::int64_t>(corantes) + embalagens > 0 ? "Prosseguir com a importação dos preços válidos"
                                                                 : "");
    } catch (const std::exception& e) {
        FVisao.MostraPasso(TPaginaPasso::Pasta);
        FVisao.ErroCaixa(e.what(), TFocoErro::Nenhum);
    }
}

// The catalogues a pre-analysis checks the rows against; for prices with the colorants' package volumes and
// the products. The first load that fails shows its message.
bool TPassosImportacao::CarregaCatalogos(bool precos, std::string& msg)
{
    FVisao.MostraAguarde("Carregando Corantes...");
    bool ok = FFDB.CarregaCorantes(precos, msg);
    if (ok) {
        FVisao.MostraAguarde("Carregando Bases...");
        ok = FFDB.CarregaBases(msg);
    }
    if (ok && precos) {
        FVisao.MostraAguarde("Carregando Produtos...");
        ok = FFDB.CarregaProdutos(true, msg);
    }
    if (ok) {
        FVisao.MostraAguarde("Carregando Produtos / Bases / Embalagens...");
        ok = FFDB.CarregaProdutosBasesEmbalagens(msg);
    }
    if (!ok) FVisao.MostraErro(msg);
    return ok;
}

// One analysis in the pre-analysis log: its errors under their heading (marking the pass as having errors),
// then the dashes, the count line and an empty line.
void TPassosImportacao::AdicionaAnalise(std::vector<std::string>& log, const std::vector<std::string>& erros,
                                        const char* cabecalho, const std::string& contagem)
{
    if (!erros.empty()) {
        FErrosEncontrados = true;
        log.emplace_back(cabecalho);
        AdicionaLinhas(log, erros);
    }
    log.emplace_back(kLinhaTracos);
    log.push_back(contagem);
    log.emplace_back();
}

bool TPassosImportacao::PreAnalisaFormulas(const std::string& tabFormulas, const std::string& tabCorantes)
{
    // A pass that fails halfway must not leave its flag to the next one.
    FErrosEncontrados = false;
    std::string msg;
    if (!CarregaCatalogos(false, msg)) return false;

    std::vector<std::string> log, erros;
    FVisao.MostraAguarde(rtl::Format("Analizando fórmulas personalizadas...|Arquivos: \"%s\" e \"%s\"",
                                     {tabFormulas, tabCorantes}));
    // The log opens with the two source files, then the block AdicionaAnalise builds, then the
    // target's warnings.
    log.push_back(rtl::Format("Arquivos: \"%s\" - \"%s\"", {tabFormulas, tabCorantes}));
    std::int32_t qtde = 0;
    if (!FDBF.AnalisaFormulas(FFDB, tabFormulas, tabCorantes, erros, qtde, msg)) {
        FVisao.MostraErro(msg);
        return false;
    }
    AdicionaAnalise(log, erros, "<<<Erros encontrados>>>",
                    rtl::Format("%s fómulas personalizadas válidas encontradas", {TFmt::Inteiro(qtde)}));
    AdicionaLinhas(log, FFDB.TomaAvisos());
    FVisao.MostraAguarde("Salvando log da pré-análize...");
    SalvaLog(FArqLogPreImporta, log);
    return true;
}

bool TPassosImportacao::PreAnalisaPrecos(const std::string& tabPrecos)
{
    FErrosEncontrados = false;
    std::string msg;
    if (!CarregaCatalogos(true, msg)) return false;

    std::vector<std::string> log, erros;
    // Both price analyses read the same file and differ only in the wait text, the TdmDBF method,
    // the errors heading and the count wording, so one loop runs them in order.
    struct Bloco {
        const char* aguarde;
        bool (TdmDBF::*analisa)(TdmFDB&, const std::string&, std::vector<std::string>&, std::int32_t&, std::string&);
        const char* cabecalho;
        const char* contagem;
    };
    const Bloco blocos[] = {
        {"Analizando preços dos corantes...|Arquivo: \"%s\"", &TdmDBF::AnalisaPrecosCorantes,
         "<<<Importação de Preços de Corantes - Erros encontrados>>>", "%s preços de corantes válidos encontrados"},
        {"Analizando preços das embalagens...|Arquivo: \"%s\"", &TdmDBF::AnalisaPrecosEmbalagens,
         "<<<Importação de Preços de Embalagens - Erros encontrados>>>", "%s preços de embalagens válidos encontrados"},
    };
    for (const Bloco& b : blocos) {
        // Cleared per block so each heading lists only its own errors; FErrosEncontrados stays set
        // if either block had any. A failure in the first block stops before the second and saves
        // no log.
        erros.clear();
        FVisao.MostraAguarde(rtl::Format(b.aguarde, {tabPrecos}));
        log.push_back(rtl::Format("Arquivo: %s", {tabPrecos}));
        std::int32_t qtde = 0;
        if (!(FDBF.*b.analisa)(FFDB, tabPrecos, erros, qtde, msg)) {
            FVisao.MostraErro(msg);
            return false;
        }
        AdicionaAnalise(log, erros, b.cabecalho, rtl::Format(b.contagem, {TFmt::Inteiro(qtde)}));
    }
    AdicionaLinhas(log, FFDB.TomaAvisos());
    FVisao.MostraAguarde("Salvando log da pré-análize...");
    SalvaLog(FArqLogPreImporta, log);
    return true;
}

// ---- Step 3 -------------------------------------------------------------------------------------------------

void TPassosImportacao::Importa()
{
    if (FTipo == 1)
        ImportaPrecos();
    else
        ImportaFormulas();
}

// The operator's "Sim" to the import's question. A stop asked for before it (a signal that came while the box
// was open) starts nothing: no deletion, no write, no post-import log; the program ends with its general line.
bool TPassosImportacao::ConfirmaImportacao(const char* pergunta)
{
    // Cleared first so an earlier import's stop line does not outlast a new question; Parar only
    // runs after a "Sim", and records the signal it finds.
    FLinhaParada.clear();
    return FVisao.Confirma(pergunta) && !Parar();
}

// The consented deletion, held uncommitted until a write succeeds (TdmFDB commits it with that write).
bool TPassosImportacao::ExcluiConsentido()
{
    // Reset on every call, so ResultadoExclusao reports only this import's deletion.
    FExclusaoExecutada = false;
    if (!FExclusaoConsentida) return true;
    // The consent is used up before the deletion runs, so a failed deletion or a second import
    // needs a new consent.
    FExclusaoConsentida = false;
    std::string msg;
    bool ok;
    if (FTipo != 1) {
        FVisao.MostraAguarde("Excluido fórmulas personalizadas...");
        ok = FFDB.ExcluiFormulasPersonalizadas(msg, true);
    } else {
        FVisao.MostraAguarde("Excluido preços da tabela...");
        ok = FFDB.ExcluiPrecosTabela(msg, true);
    }
    // A failed deletion shows the error page and the caller stops before any write.
    if (!ok) FVisao.MostraErro(msg);
    FExclusaoExecutada = ok;
    return ok;
}

// What became of the consented deletion, for the post-import log: it stood with the first write, or no
// write succeeded and it was rolled back.
std::vector<std::string> TPassosImportacao::ResultadoExclusao()
{
    if (!FExclusaoExecutada) return {};
    FExclusaoExecutada = false;
    const bool formulas = FTipo != 1;
    FFDB.DescartaExclusaoRetida();
    if (!FFDB.ExclusaoGravada()) {
        return {formulas ? "Nenhuma fórmula gravada: as fórmulas personalizadas existentes foram mantidas."
                         : "Nenhum preço gravado: os preços da tabela foram mantidos."};
    }
    return {rtl::Format(formulas ? "Fórmulas personalizadas excluídas: %s" : "Preços da tabela excluídos: %s",
                        {TFmt::Inteiro(FFDB.Excluidos())})};
}

void TPassosImportacao::ImportaFormulas()
{
    if (!ConfirmaImportacao("Confirma a importação das fórmulas encontradas?")) return;
    if (!ExcluiConsentido()) return;
    std::vector<std::string> erros;
    // Position 0 clears the recorded signal and the counts, so the progress page and any stop line
    // start from this import.
    Progresso(0, 0);
    FVisao.MostraPasso(TPaginaPasso::Progresso);
    std::int32_t gravadas = 0;
    std::string msg;
    // The source receives a progress callback and a stop callback that records the signal through
    // Parar; gravadas is reported even when ok is false.
    const bool ok = FDBF.ImportaFormulas(
        FFDB, erros, [this](std::int32_t p, std::int32_t t) { Progresso(p, t); }, gravadas, msg,
        [this] { return Parar(); });
    const std::string qtde = rtl::Format("Fórmulas importadas: %s", {TFmt::Inteiro(gravadas)});
    ConcluiImportacao(ok, erros, qtde, rtl::Format("Não foi possível importar as fórmulas!|%s", {msg}));
}

void TPassosImportacao::ImportaPrecos()
{
    if (!ConfirmaImportacao("Confirma a importação das preços encontrados?")) return;
    if (!ExcluiConsentido()) return;
    std::vector<std::string> erros;
    Progresso(0, 0);
    FVisao.MostraPasso(TPaginaPasso::Progresso);
    std::int32_t corantes = 0, embalagens = 0;
    std::string msg;
    const bool ok = FDBF.ImportaPrecos(
        FFDB, erros, [this](std::int32_t p, std::int32_t t) { Progresso(p, t); }, corantes, embalagens, msg,
        [this] { return Parar(); });
    const std::string qtde = rtl::Format("Quantidade de preços de bases de cores importados: %s%sQuantidade de "
                                         "preços de embalagens importados: %s",
                                         {TFmt::Inteiro(corantes), "\r\n", TFmt::Inteiro(embalagens)});
    ConcluiImportacao(ok, erros, qtde, rtl::Format("Não foi possível importar os preços!|%s", {msg}));
}

// The end of an import: the post-import log (the failed items, dashes, the counts, what became of a
// consented deletion, the rollbacks the target refused; after a failure also the failure's text, so the
// lines of what was tried are kept), then the result page or the error page.
void TPassosImportacao::ConcluiImportacao(bool ok, const std::vector<std::string>& erros, const std::string& qtde,
                                          const std::string& falha)
{
    std::vector<std::string> log;
    AdicionaLinhas(log, erros);
    log.emplace_back(kLinhaTracos);
    // qtde is pushed as is: for prices its "\r\n" splits it into two lines in the file, where
    // AdicionaLinhas would have turned it into "|".
    log.push_back(qtde);
    AdicionaLinhas(log, ResultadoExclusao());
    AdicionaLinhas(log, FFDB.TomaAvisos());
    FLinhaParada.clear();
    // FProcessados and FTotal are the last values Progresso got; SIGTERM after 120 of 500 items
    // gives "Importação interrompida pelo sinal SIGTERM após 120 de 500 itens."
    if (FSinalParada != 0) {
        FLinhaParada = rtl::Format("Importação interrompida pelo sinal %s após %s de %s itens.",
                                   {NomeSinal(FSinalParada), TFmt::Inteiro(FProcessados), TFmt::Inteiro(FTotal)});
        log.push_back(FLinhaParada);
    }
    // On failure the log is still saved with the failure text last, and the error page shows the
    // same text.
    if (!ok) {
        AdicionaLinhas(log, {falha});
        FVisao.MostraErro(falha);
        SalvaLog(FArqLogPosImporta, log);
        return;
    }
    SalvaLog(FArqLogPosImporta, log);
    // The result page shows the log read back from the file, so it lists exactly what was saved;
    // the errors mark is set when any item failed.
    FVisao.MostraResultado(qtde, !erros.empty(), LeLog(FArqLogPosImporta));
}

void TPassosImportacao::Progresso(std::int32_t posicao, std::int32_t maximo)
{
    // A position of 0 marks a new run, so a signal recorded by an earlier poll is forgotten.
    if (posicao == 0) FSinalParada = 0;
    FProcessados = posicao;
    FTotal = maximo;
    FVisao.AtualizaProgresso(posicao, maximo);
}

bool TPassosImportacao::Parar()
{
    // FParada, when set, returns the signal number to stop on or 0 to go on; unset, nothing ever
    // stops. Each poll overwrites FSinalParada, which ConcluiImportacao turns into the stop line.
    FSinalParada = FParada ? FParada() : 0;
    return FSinalParada != 0;
}

// ---- Logs ---------------------------------------------------------------------------------------------------

void TPassosImportacao::SalvaLog(const std::string& path, const std::vector<std::string>& lines)
{
    // Every line ends with CRLF, the last included: {"a", "b"} is written as "a\r\nb\r\n" and an
    // empty list as an empty file; binary mode keeps the bytes as built.
    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += "\r\n";
    }
    std::ofstream out(rtl::ToPath(path), std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A failed open, write or flush throws with the file's path.
    if (!out || !out.flush()) throw Exception(rtl::Format("Não foi possível gravar o arquivo:|%s", {path}));
}

void TPassosImportacao::AdicionaLinhas(std::vector<std::string>& log, const std::vector<std::string>& lines)
{
    // Each CR, LF or CRLF in an entry becomes one "|", so an entry stays a single log line:
    // "x\r\ny\nz" becomes "x|y|z", while "\n\r" gives "||".
    for (const auto& l : lines) {
        std::string one;
        one.reserve(l.size());
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i] == '\r' || l[i] == '\n') {
                one += '|';
                if (l[i] == '\r' && i + 1 < l.size() && l[i + 1] == '\n') ++i;
            } else {
                one += l[i];
            }
        }
        log.push_back(std::move(one));
    }
}

std::vector<std::string> TPassosImportacao::LeLog(const std::string& path)
{
    // A file that cannot be opened reads as empty text and returns no lines; only a read that
    // failed after some text throws.
    std::ifstream in(rtl::ToPath(path), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail() && !text.empty())
        throw Exception(rtl::Format("Não foi possível ler o arquivo:|%s", {path}));
    std::vector<std::string> lines;
    std::string cur;
    bool open = false;
    // CR, LF and CRLF each end a line; a blank line in the middle is kept but a final terminator
    // adds none: "a\r\n\r\nb\r\n" gives "a", "", "b".
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
            open = false;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
            open = true;
        }
    }
    if (open) lines.push_back(std::move(cur));
    return lines;
}

} // namespace imp
