// The wizard's steps without a window: a recording view, the source tables on the stand-in "DBF" provider
// (SQLite files) and the target on the embedded Firebird engine, read back with isql-fb. The consent to
// delete is only recorded; the deletion runs in a confirmed import, right before the first write.
#include "FakeDBFProvider.h"
#include "WizardTarget.h"
#include "import/UParada.h"
#include "import/UPassosImportacao.h"
#include "import/UdmDBF.h"
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.comum.h"
#include "import/funcoes/funcoes.crypt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace wizardtest;

// Records what the steps show, one line per call; answers confirmations as scripted ("Não" when none left).
class TVisaoGravada : public imp::TVisaoPassos {
public:
    std::vector<std::string> vistos;
    std::deque<bool> respostas;
    std::vector<std::string> memo;
    std::string botao;
    bool erros = false;
    std::pair<std::int32_t, std::int32_t> progresso{-1, -1};

    void MostraAguarde(const std::string& t) override { vistos.push_back("aguarde " + t); }
    void MostraErro(const std::string& t) override { vistos.push_back("erro " + t); }
    void ErroCaixa(const std::string& t, imp::TFocoErro foco) override
    {
        vistos.push_back("caixa " + t +
                         (foco == imp::TFocoErro::Pasta   ? " [pasta]"
                          : foco == imp::TFocoErro::Chave ? " [chave]"
                                                          : ""));
    }
    bool Confirma(const std::string& t) override
    {
        vistos.push_back("confirma " + t);
        if (respostas.empty()) return false;
        const bool r = respostas.front();
        respostas.pop_front();
        return r;
    }
    void MostraPasso(imp::TPaginaPasso p) override
    {
        vistos.push_back(p == imp::TPaginaPasso::Pasta       ? "pasta"
                         : p == imp::TPaginaPasso::Progresso ? "progresso"
                                                             : "inicio");
    }
    void MostraTemDados(bool formulas) override { vistos.push_back(formulas ? "tem formulas" : "tem precos"); }
    void MostraTabelasFinanceiras(const std::vector<std::string>& d) override
    {
        std::string all = "tabelas";
        for (const auto& x : d) all += " " + x;
        vistos.push_back(all);
    }
    void MostraPreAnalise(const std::string& q, bool e, const std::vector<std::string>& linhas,
                          const std::string& b) override
    {
        vistos.push_back("pre-analise " + q);
        memo = linhas;
        botao = b;
        erros = e;
    }
    void MostraResultado(const std::string& q, bool e, const std::vector<std::string>& linhas) override
    {
        vistos.push_back("resultado " + q);
        memo = linhas;
        erros = e;
    }
    void AtualizaProgresso(std::int32_t p, std::int32_t t) override
    {
        progresso = {p, t};
        if (aoProgresso) aoProgresso(p, t);
    }
    std::function<void(std::int32_t, std::int32_t)> aoProgresso;

    // The calls since the last Limpa.
    std::vector<std::string> Limpa() { return std::exchange(vistos, {}); }
};

class Steps : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakedbf::Register();
        fbtest::PrepareEnvironment();
        Folder = fbtest::WorkFolder() / ("steps-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Folder);
        fs::create_directories(Folder);
        Db = std::make_unique<fbtest::TTestDatabase>();
        Db->Isql(kCatalogo);
        WriteTargetConfig(Folder, Db->Path());
        Novo();
    }
    void TearDown() override
    {
        Fim();
        Db.reset();
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }
    // A new run of the program.
    void Novo()
    {
        FDB = std::make_unique<TdmFDB>();
        FDB->SetPastaConfiguracao(Folder.string());
        DBF = std::make_unique<TdmDBF>();
        Passos = std::make_unique<imp::TPassosImportacao>(*FDB, *DBF, Visao);
    }
    // A new run of the formulas that consents, analyses the source and answers "Sim"; what the view saw is
    // kept from the question on.
    void ImportaConsentindo()
    {
        Novo();
        Inicia(0);
        Consente();
        Passos->AnalisaDBF(Source.Text(), true, -1);
        Visao.Limpa();
        Visao.respostas = {true};
        Passos->Importa();
    }
    // Ends the run, so isql-fb may open the database file.
    void Fim()
    {
        Passos.reset();
        DBF.reset();
        FDB.reset();
    }
    void Inicia(int tipo) { Passos->IniciaImportacao(tipo, true, Folder.string(), "importador"); }
    // The consent with the right code (the view draws the code; any code typed alike passes).
    void Consente()
    {
        Visao.respostas = {true};
        Passos->ConsenteExclusao(true, "AB12", "ab12");
    }
    void ExistingFormulas() { Db->Isql(kFormulaPersonalizada); }
    std::string CustomColours()
    {
        return Db->Value("select cast(list(cod_cor_usuario) as varchar(2000)) from (select cod_cor_usuario from "
                         "cores where cod_colecao = 999 and cod_cor < 0 and flag_excluido = 'N' order by 1)");
    }
    std::string Prices(int table)
    {
        return Db->Value("select cast(list(k) as varchar(2000)) from (select 'C' || cod_corante || '=' || "
                         "cast(preco_custo * 1000 as integer) as k from corantes_tabelas where cod_tabela = " +
                         std::to_string(table) +
                         " union all select 'E' || cod_produto || '/' || cod_base || '/' || cod_embalagem || '=' || "
                         "cast(preco_custo * 1000 as integer) from produtos_be_tabelas where cod_tabela = " +
                         std::to_string(table) + " order by 1)");
    }

    void Formulas(std::initializer_list<std::string> latex, std::initializer_list<std::string> formlatex)
    {
        Source.Table("latex", fakedbf::kLatex, latex);
        Source.Table("formlatex", fakedbf::kFormlatex, formlatex);
    }
    fs::path Log(const char* suffix) const { return Folder / "Logs" / (std::string("importador") + suffix); }
    // Step 1 for formulas, then step 2 on the source folder; returns what step 2 showed.
    std::vector<std::string> Analisa()
    {
        Inicia(0);
        Visao.Limpa();
        Passos->AnalisaDBF(Source.Text(), true, -1);
        return Visao.Limpa();
    }
    static std::vector<std::string> Aguardes(const std::vector<std::string>& vistos)
    {
        std::vector<std::string> out;
        for (const auto& v : vistos)
            if (v.rfind("aguarde ", 0) == 0) out.push_back(v.substr(8));
        return out;
    }

    fs::path Folder;
    std::unique_ptr<fbtest::TTestDatabase> Db;
    std::unique_ptr<TdmFDB> FDB;
    std::unique_ptr<TdmDBF> DBF;
    TVisaoGravada Visao;
    std::unique_ptr<imp::TPassosImportacao> Passos;
    fakedbf::Folder Source{"steps"};
};

// Formulas present: the typed-code page's answers, the consent that deletes nothing, the analysis, then an
// unconfirmed and a confirmed import; only the confirmed one deletes, right before it writes.
TEST_F(Steps, FormulasDeletedOnlyByTheConfirmedImport)
{
    ExistingFormulas();
    Source.Table("latex", fakedbf::kLatex, {"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''"});
    Source.Table("formlatex", fakedbf::kFormlatex, {"1, 'AZ', 1"});
    Inicia(0);
    EXPECT_EQ(Visao.Limpa(), (std::vector<std::string>{
                                 "aguarde Verificando conexão com o banco de dados do Quarvel-TinzorDV...",
                                 "aguarde Verificando versão do banco de dados do Quarvel-TinzorDV...",
                                 "aguarde Verificando fórmulas personalizadas no banco de dados do Quarvel-TinzorDV...",
                                 "tem formulas",
                             }));
    Passos->ConsenteExclusao(false, "", "AB12");
    Passos->ConsenteExclusao(true, "AB13", "AB12");
    Visao.respostas = {false};
    Passos->ConsenteExclusao(true, "ab12", "AB12");
    EXPECT_EQ(Visao.Limpa(),
              (std::vector<std::string>{
                  "caixa Para prosseguir com a importação é necessário excluir as fórmulas personalizadas!",
                  "caixa Chave de verificação inválida! [chave]",
                  "confirma A T E N Ç Ã O!!!||A exclusão das fórmulas personalizadas é um processo que não pode ser "
                  "desfeito!||Confirma a exclusão das fórmulas personalizadas?",
              }));
    EXPECT_FALSE(Passos->FExclusaoConsentida);
    Consente();
    EXPECT_EQ(Visao.Limpa().back(), "pasta");

    Passos->AnalisaDBF(Source.Text(), true, -1);
    EXPECT_EQ(Visao.Limpa().back(), "pre-analise Fórmulas válidas encontradas: 1");
    EXPECT_EQ(Visao.memo, std::vector<std::string>{"Nenhum erro encontrado"});
    EXPECT_EQ(Visao.botao, "Prosseguir com a importação das fórmulas válidas");
    Passos->Importa(); // "Não"
    EXPECT_EQ(Visao.Limpa(), std::vector<std::string>{"confirma Confirma a importação das fórmulas encontradas?"});
    Fim();
    EXPECT_EQ(CustomColours(), "VELHA") << "nothing deleted before the import is confirmed";

    // The next run: consent, analysis, "Sim".
    ImportaConsentindo();
    EXPECT_EQ(Visao.Limpa(), (std::vector<std::string>{
                                 "confirma Confirma a importação das fórmulas encontradas?",
                                 "aguarde Excluido fórmulas personalizadas...",
                                 "progresso",
                                 "resultado Fórmulas importadas: 1",
                             }));
    EXPECT_FALSE(Passos->FExclusaoConsentida) << "consent is for one import";
    EXPECT_EQ(Visao.memo,
              (std::vector<std::string>{kTracos, "Fórmulas importadas: 1", "Fórmulas personalizadas excluídas: 1"}));
    Fim();
    EXPECT_EQ(CustomColours(), "AZUL");
}

// A target that refuses writes: the consented deletion stands only with the first write that succeeds, so a
// target refusing every write keeps its old formulas (or prices), and the log says which way it went.
TEST_F(Steps, ConsentedDeletionStandsOnlyWithAWrite)
{
    ExistingFormulas();
    Db->Isql("insert into cores values (999, -2, 'P', 'OUTRA', 'Outra velha', 'N');\n"
             "create exception e_recusa 'Gravação recusada';\n"
             "set term ^ ;\n"
             "create trigger cores_recusa for cores before insert as begin\n"
             "  if (new.cod_cor_usuario <> 'ACEITA') then exception e_recusa;\n"
             "end^\n"
             "set term ; ^\n"
             "commit;\n");
    const auto importa = [&] {
        ImportaConsentindo();
        const auto vistos = Visao.Limpa();
        Fim();
        return vistos.back();
    };

    // Every write refused.
    Formulas({"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''",
              "2, 'A', '999', '10', 'VERDE', 'Verde', 'X', 'P', '1', ''"},
             {"1, 'AZ', 1", "2, 'AM', 1"});
    EXPECT_EQ(importa(), "resultado Fórmulas importadas: 0");
    ASSERT_EQ(Visao.memo.size(), 5u) << ::testing::PrintToString(Visao.memo);
    EXPECT_NE(Visao.memo[0].find("Gravação recusada"), std::string::npos) << Visao.memo[0];
    EXPECT_EQ(Visao.memo[3], "Fórmulas importadas: 0");
    EXPECT_EQ(Visao.memo[4], "Nenhuma fórmula gravada: as fórmulas personalizadas existentes foram mantidas.");
    EXPECT_EQ(Lines(Log("_log_pos_importa_formula.log")), Visao.memo);
    EXPECT_EQ(CustomColours(), "OUTRA,VELHA");
    EXPECT_EQ(Db->Value("select count(*) from formulas_corantes where cod_colecao = 999"), "1");

    // The first write refused, the second accepted: the deletion stands with the second, counted.
    Formulas({"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''",
              "2, 'A', '999', '10', 'ACEITA', 'Aceita', 'X', 'P', '1', ''"},
             {"1, 'AZ', 1", "2, 'AM', 1"});
    EXPECT_EQ(importa(), "resultado Fórmulas importadas: 1");
    EXPECT_EQ(Visao.memo.back(), "Fórmulas personalizadas excluídas: 2");
    EXPECT_EQ(CustomColours(), "ACEITA");

    // Prices: every write refused keeps the table's prices.
    Db->Isql("insert into corantes_tabelas values (1, 3, 9.5, 'N');\n"
             "insert into produtos_be_tabelas values (10, 1, 1, 3, 20, 'N');\n"
             "create exception e_preco 'Preço recusado';\n"
             "set term ^ ;\n"
             "create trigger precos_recusa for corantes_tabelas before insert or update as begin\n"
             "  if (new.preco_custo > 0) then exception e_preco;\n"
             "end^\n"
             "set term ; ^\n"
             "commit;\n");
    Source.Table("precos", fakedbf::kPrecos, {"1, 'AM', 'AMARELO', 1, 1, 'L', '', 12500, 0, '', '', 0, '', '', 0, 0"});
    Novo();
    Inicia(1);
    Passos->AnalisaDBF(Source.Text(), true, 1);
    ASSERT_EQ(Visao.Limpa().back(), "tem precos");
    Consente();
    Passos->AnalisaDBF(Source.Text(), true, 1);
    Visao.respostas = {true};
    Passos->Importa();
    EXPECT_EQ(Visao.memo.back(), "Nenhum preço gravado: os preços da tabela foram mantidos.");
    Fim();
    EXPECT_EQ(Prices(3), "C1=9500,E10/1/1=20000");
}

// Prices: the consent holds for the table it was given for; another table neither asks nor deletes it.
// A failed deletion writes nothing and shows its message.
TEST_F(Steps, PriceConsentHoldsForItsTableOnly)
{
    Db->Isql("insert into corantes_tabelas values (1, 3, 9.5, 'N');\n"
             "insert into produtos_be_tabelas values (10, 1, 1, 3, 20, 'N');\n"
             "commit;\n");
    Source.Table("precos", fakedbf::kPrecos, {"1, 'AM', 'AMARELO', 1, 1, 'L', '', 12500, 0, '', '', 0, '', '', 0, 0"});
    Inicia(1);
    EXPECT_EQ(Visao.Limpa().back(), "pasta");
    Passos->AnalisaDBF(Source.Text(), true, 1); // TABELA VAREJO, code 3
    EXPECT_EQ(Visao.Limpa().back(), "tem precos");
    Consente();
    Passos->AnalisaDBF(Source.Text(), true, 0); // TABELA PADRAO, code 1: no prices
    EXPECT_FALSE(Passos->FExclusaoConsentida);
    Visao.respostas = {true};
    Passos->Importa();
    const auto vistos = Visao.Limpa();
    EXPECT_EQ(std::count(vistos.begin(), vistos.end(), "aguarde Excluido preços da tabela..."), 0);
    EXPECT_EQ(vistos.back(),
              "resultado Quantidade de preços de bases de cores importados: 1\r\nQuantidade de preços de embalagens "
              "importados: 0");
    Fim();
    EXPECT_EQ(Prices(3), "C1=9500,E10/1/1=20000");
    EXPECT_EQ(Prices(1), "C1=6250");

    // Table 3 again, its deletion blocked: the import stops with the deletion's message, writes nothing.
    Db->Isql("create exception e_bloqueio 'Tabela bloqueada';\n"
             "set term ^ ;\n"
             "create trigger bloqueio for produtos_be_tabelas before update as begin exception e_bloqueio; end^\n"
             "set term ; ^\n"
             "commit;\n");
    Novo();
    Inicia(1);
    Passos->AnalisaDBF(Source.Text(), true, 1);
    Consente();
    Passos->AnalisaDBF(Source.Text(), true, 1);
    Visao.Limpa();
    Visao.respostas = {true};
    Passos->Importa();
    const auto falha = Visao.Limpa();
    ASSERT_EQ(falha.size(), 3u) << ::testing::PrintToString(falha);
    EXPECT_EQ(falha[1], "aguarde Excluido preços da tabela...");
    EXPECT_EQ(falha[2].rfind("erro Erro ao excluir preços da tabela do banco de dados do Quarvel-TinzorDV!|", 0), 0u)
        << falha[2];
    EXPECT_FALSE(fs::exists(Passos->FArqLogPosImporta));
    Fim();
    EXPECT_EQ(Prices(3), "C1=9500,E10/1/1=20000");
}

// SIGTERM or SIGINT in the middle of an import, taken as the program takes it (imp::InstalaParada): the import
// finishes the formula in hand, authorises what it wrote, writes its post-import log and the run ends with a
// clear line; the target stays consistent for the next run. Each signal goes to a child run of this test
// (the program's signal set-up must come before any thread, and the embedded engine must not be loaded
// yet), which signals itself after the second of four formulas.
TEST_F(Steps, SignalStopsTheImportAfterTheFormulaInHand)
{
    if (const char* sinal = std::getenv("STEPS_PARADA_SINAL")) {
        ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()), 1)
            << "the signals must be blocked before any thread starts";
        imp::InstalaParada(nullptr);
        const std::string pasta = std::getenv("STEPS_PARADA_PASTA");
        FDB->SetPastaConfiguracao(pasta);
        Passos->FParada = &imp::SinalRecebido;
        Passos->IniciaImportacao(0, true, pasta, "importador");
        Consente();
        Passos->AnalisaDBF(std::getenv("STEPS_PARADA_FONTE"), true, -1);
        Visao.aoProgresso = [&](std::int32_t p, std::int32_t) {
            if (p != 2) return;
            kill(getpid(), std::atoi(sinal));
            // The waiting thread records it; the loop asks right after this item.
            for (int i = 0; i < 500 && imp::SinalRecebido() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        Visao.respostas = {true};
        Passos->Importa();
        const std::string linha = Passos->FLinhaParada;
        Fim();
        std::fprintf(stderr, "%s\n", linha.c_str());
        std::exit(128 + imp::SinalRecebido());
    }

    Formulas({"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''",
              "2, 'A', '999', '10', 'VERDE', 'Verde', 'X', 'P', '1', ''",
              "3, 'A', '999', '10', 'ROSA', 'Rosa', 'X', 'P', '1', ''",
              "4, 'A', '999', '10', 'CINZA', 'Cinza', 'X', 'P', '1', ''"},
             {"1, 'AZ', 1", "2, 'AM', 1", "3, 'PR', 1", "4, 'AZ', 2"});
    for (const auto& [numero, nome] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(nome);
        Fim();
        ExistingFormulas();
        std::string saida;
        const int rc = fbtest::Run("STEPS_PARADA_SINAL=" + std::to_string(numero) +
                                       " STEPS_PARADA_PASTA=" + fbtest::Quote(Folder.string()) +
                                       " STEPS_PARADA_FONTE=" + fbtest::Quote(Source.Text()) + " " +
                                       fbtest::Quote(fs::read_symlink("/proc/self/exe").string()) +
                                       " --gtest_filter=Steps.SignalStopsTheImportAfterTheFormulaInHand",
                                   saida);
        const std::string linha = std::string("Importação interrompida pelo sinal ") + nome + " após 2 de 4 itens.";
        EXPECT_EQ(rc, 128 + numero) << saida;
        EXPECT_NE(saida.find(linha + "\n"), std::string::npos) << saida;
        EXPECT_EQ(Lines(Log("_log_pos_importa_formula.log")),
                  (std::vector<std::string>{kTracos, "Fórmulas importadas: 2", "Fórmulas personalizadas excluídas: 1",
                                            linha}));

        // The two formulas in full (colour, product, base, packagings authorised, colorants), nothing else.
        EXPECT_EQ(CustomColours(), "AZUL,VERDE");
        EXPECT_EQ(Db->Value("select count(*) from formulas where cod_colecao = 999"), "4");
        EXPECT_EQ(Db->Value("select count(*) from formulas_corantes where cod_colecao = 999"), "2");
        // The next run finds the target as a finished import leaves it: the formulas present.
        Novo();
        Inicia(0);
        EXPECT_EQ(Visao.Limpa().back(), "tem formulas");
        Fim();
        Db->Isql("set term ^ ;\nexecute block as declare c integer; begin for select cod_cor from cores where "
                 "cod_colecao = 999 into :c do execute procedure cores_delete(999, :c); end^\nset term ; ^\n"
                 "commit;\n");
        Novo();
    }
}

// Step 2's own errors: an empty folder names the folder page's title and focuses the folder; a folder without
// the tables shows the folder page again with a box.
TEST_F(Steps, AnalysisErrorsComeAsBoxesOnTheFolderPage)
{
    Inicia(0);
    Visao.Limpa();
    Passos->AnalisaDBF("", true, -1);
    Passos->AnalisaDBF(Source.Text(), true, -1);
    const auto vistos = Visao.Limpa();
    ASSERT_GE(vistos.size(), 3u);
    EXPECT_EQ(vistos[0], "caixa " + imp::TPassosImportacao::TituloPasta(false) + " [pasta]");
    EXPECT_EQ(vistos[vistos.size() - 2], "pasta");
    EXPECT_EQ(vistos.back(),
              "caixa Não foi possível localizar o arquivo: \"latex.dbf\" em\r\n\"" + Source.Text() + "\"");
}


// Two valid formulas of one colour, four rejected rows of every kind, then the import.
TEST_F(Steps, FormulasAnalysedLoggedAndImported)
{
    Formulas({"1, 'A', '999', '10', ' azul  ceu ', 'Azul  Céu', 'X', 'P', '1', ''",
              "2, 'A', '999', '10', 'AZUL CEU', 'azul céu', 'X', 'P', '2', ''",
              "3, 'A', '999', 'x', 'VERDE', 'Verde', 'X', 'P', '1', ''",
              "4, 'A', '999', '10', 'ROSA', 'Rosa', 'X', 'Q', '1', ''",
              "5, 'A', '100', '10', 'FABRICA', 'Fábrica', 'X', 'P', '1', ''",
              "6, 'A', '999', '20', 'CINZA', 'Cinza', 'X', 'P', '1', ''",
              "7, 'A', '999', '10', 'AMARELO', 'Amarelo', 'X', 'M', '1', ''"},
             {"1, 'AZ', 0.5", "1, 'PR', 0.25", "2, 'AZ', 2", "5, 'AZ', 1", "7, 'AM', 1", "7, 'AZ', 0"});
    const auto vistos = Analisa();
    EXPECT_EQ(Aguardes(vistos), (std::vector<std::string>{
                                    "Verificando banco de dados do software imobiliário da Dravona...",
                                    "Conectando banco de dados do software imobiliário da Dravona...",
                                    "Verificando tabelas do banco de dados do software imobiliário da Dravona...",
                                    "Carregando Corantes...",
                                    "Carregando Bases...",
                                    "Carregando Produtos / Bases / Embalagens...",
                                    "Analizando fórmulas personalizadas...|Arquivos: \"latex\" e \"formlatex\"",
                                    "Salvando log da pré-análize...",
                                }));
    EXPECT_EQ(vistos.back(), "pre-analise Fórmulas válidas encontradas: 2");
    EXPECT_TRUE(Visao.erros);
    EXPECT_EQ(Visao.botao, "Prosseguir com a importação das fórmulas válidas");
    const std::vector<std::string> preImporta{
        "Arquivos: \"latex\" - \"formlatex\"",
        "<<<Erros encontrados>>>",
        "Tabela=\"latex\"|ID=\"3\"|GRUPO=\"999\"|LINHA=\"x\"|CODIGO=\"VERDE\"|DESCRICAO=\"Verde\"|BASEAPELID=\"P\"|"
        "EMBALAGEM=\"1\"|Erro: Produto inválido",
        "Tabela=\"latex\"|ID=\"4\"|GRUPO=\"999\"|LINHA=\"10\"|CODIGO=\"ROSA\"|DESCRICAO=\"Rosa\"|BASEAPELID=\"Q\"|"
        "EMBALAGEM=\"1\"|Erro: Base \"Q\" não encontrada no banco de dados do Quarvel-TinzorDV",
        "Tabela=\"latex\"|IDLATEX=\"7\"|PIGTO=\"AZ\"|QTDE=\"0\"|Erro: Quantidade inválida",
        "Tabela=\"latex\"|ID=\"6\"|GRUPO=\"999\"|CODIGO=\"CINZA\"|DESCRICAO=\"Cinza\"||Erro: Fórmula sem corantes",
        kTracos,
        "2 fómulas personalizadas válidas encontradas",
        "",
    };
    EXPECT_EQ(Lines(Log("_log_pre_importa_formula.log")), preImporta);
    EXPECT_EQ(Lines(Log("_log_analize_formula.log")), std::vector<std::string>{});
    EXPECT_EQ(Visao.memo, preImporta);

    Visao.respostas = {true};
    Passos->Importa();
    EXPECT_EQ(Visao.Limpa(), (std::vector<std::string>{"confirma Confirma a importação das fórmulas encontradas?",
                                                       "progresso", "resultado Fórmulas importadas: 2"}));
    EXPECT_FALSE(Visao.erros);
    EXPECT_EQ(Visao.progresso, std::make_pair(2, 2));
    const std::vector<std::string> posImporta{kTracos, "Fórmulas importadas: 2"};
    EXPECT_EQ(Lines(Log("_log_pos_importa_formula.log")), posImporta);
    EXPECT_EQ(Visao.memo, posImporta);

    Fim();
    EXPECT_EQ(Db->Value("select cast(list(cod_cor || ':' || tipo || ':' || cod_cor_usuario || ':' || nome_cor) as "
                        "varchar(2000)) from cores where cod_colecao = 999"),
              "-1:P:AZUL CEU:Azul Céu");
    EXPECT_EQ(Db->Value("select cast(list(k) as varchar(2000)) from (select cod_produto || '/' || cod_base || '/' || "
                        "cod_embalagem || '/' || cod_corante || '=' || cast(quantidade_corante * 1000 as integer) as k "
                        "from formulas_corantes where cod_colecao = 999 order by 1)"),
              "10/1/1/2=500,10/1/1/3=500,10/1/2/2=2000");
}

// The memo and the proceed button: a clean analysis says so; nothing valid hides the button; tables not
// identified are logged and shown.
TEST_F(Steps, AnalysisResultsInTheMemoAndTheButton)
{
    struct Case {
        const char* name;
        std::string latexRow;
        std::vector<std::string> formlatex;
        std::string contagem;
        bool erros;
        std::vector<std::string> memo; // empty: not checked
        std::string botao;
    } cases[] = {
        {"clean",
         "1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''",
         {"1, 'AZ', 1"},
         "1",
         false,
         {"Nenhum erro encontrado"},
         "Prosseguir com a importação das fórmulas válidas"},
        {"nothing valid", "1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '9', ''", {"1, 'AZ', 1"}, "0", true, {}, ""},
        {"no custom colour",
         "1, 'A', '100', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''",
         {},
         "0",
         false,
         {"latex=FormulaVazio=Arquivo de fórmula sem fórmula personalizada"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source.Table("latex", fakedbf::kLatex, {c.latexRow});
        Source.Table("formlatex", fakedbf::kFormlatex, {});
        for (const auto& row : c.formlatex) Source.Table("formlatex", fakedbf::kFormlatex, {row});
        const auto vistos = Analisa();
        ASSERT_FALSE(vistos.empty());
        EXPECT_EQ(vistos.back(), "pre-analise Fórmulas válidas encontradas: " + c.contagem);
        EXPECT_EQ(Visao.erros, c.erros);
        EXPECT_EQ(Visao.botao, c.botao);
        if (!c.memo.empty())
            EXPECT_EQ(Visao.memo, c.memo);
        else
            EXPECT_EQ(Visao.memo.at(1), "<<<Erros encontrados>>>");
        if (std::string(c.name) == "no custom colour") {
            EXPECT_EQ(Lines(Log("_log_analize_formula.log")), c.memo);
        }
    }
}

// Step 2 fails by exception: the folder page comes back with a box; the operator may try again. A pass that
// found errors and then failed does not leave its flag to the next pass.
TEST_F(Steps, FailuresOfTheAnalysisLeaveTheFolderPageForAnotherTry)
{
    Formulas({"1, 'A', '999', 'x', 'AZUL', 'Azul', 'X', 'P', '1', ''",
              "2, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''"},
             {"2, 'AZ', 1"});
    fs::remove(Source.Path() / "formlatex.dbf");
    auto vistos = Analisa();
    ASSERT_GE(vistos.size(), 2u);
    EXPECT_EQ(vistos[vistos.size() - 2], "pasta");
    EXPECT_EQ(vistos.back(),
              "caixa Não foi possível localizar o arquivo: \"formlatex.dbf\" em\r\n\"" + Source.Text() + "\"");
    EXPECT_FALSE(fs::exists(Log("_log_analize_formula.log")));

    // Errors found, then the pre-import log cannot be written.
    Source.Table("formlatex", fakedbf::kFormlatex, {"2, 'AZ', 1"});
    fs::create_directories(Log("_log_pre_importa_formula.log"));
    Passos->AnalisaDBF(Source.Text(), true, -1);
    vistos = Visao.Limpa();
    EXPECT_EQ(vistos[vistos.size() - 2], "pasta");
    EXPECT_EQ(vistos.back(),
              "caixa Não foi possível gravar o arquivo:|" + Log("_log_pre_importa_formula.log").string());

    // Source mended, log writable: a clean pass shows no error title.
    fs::remove(Log("_log_pre_importa_formula.log"));
    Source.Table("latex", fakedbf::kLatex, {"2, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''"});
    Passos->AnalisaDBF(Source.Text(), true, -1);
    EXPECT_EQ(Visao.Limpa().back(), "pre-analise Fórmulas válidas encontradas: 1");
    EXPECT_FALSE(Passos->FErrosEncontrados);
    EXPECT_FALSE(Visao.erros);
    EXPECT_EQ(Visao.memo, std::vector<std::string>{"Nenhum erro encontrado"});
}

TEST_F(Steps, CatalogueFailureShowsTheErrorPage)
{
    Formulas({"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''"}, {"1, 'AZ', 1"});
    Db->Isql("update bases set flag_excluido = 'S';\ncommit;\n");
    EXPECT_EQ(Analisa().back(), "erro Nenhuma base encontrada no banco de dados do Quarvel-TinzorDV!");
}

// The writes of two formulas fail (one with a multi-line database message); then the last authorisation
// fails too: the error page keeps its message and the post-import log keeps every line.
TEST_F(Steps, FailedImportKeepsItsMessageAndItsLog)
{
    Formulas({"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''",
              "2, 'A', '999', '10', '" + std::string(45, 'L') + "', 'Longo', 'X', 'P', '1', ''"},
             {"1, 'AZ', 1", "2, 'AZ', 1"});
    Fim();
    Db->Isql("create exception e_bloqueio 'Embalagem 2 bloqueada';\n"
             "set term ^ ;\n"
             "create trigger formulas_bloqueio for formulas before insert as begin\n"
             "  if (new.cod_embalagem = 2) then exception e_bloqueio;\n"
             "end^\n"
             "set term ; ^\n"
             "commit;\n");
    Novo();
    ASSERT_EQ(Analisa().back(), "pre-analise Fórmulas válidas encontradas: 2");
    Visao.respostas = {true};
    Passos->Importa();
    const std::string erro = Visao.Limpa().back();
    EXPECT_EQ(erro.rfind("erro Não foi possível importar as fórmulas!|", 0), 0u) << erro;
    EXPECT_NE(erro.find("Embalagem 2 bloqueada"), std::string::npos) << erro;

    const auto log = Lines(Log("_log_pos_importa_formula.log"));
    ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0].rfind("ID=\"2\"|GRUPO=\"999\"|LINHA=\"10\"|CODIGO=\"" + std::string(45, 'L') +
                               "\"|DESCRICAO=\"Longo\"|BASE=\"1\"|EMBALAGEM=\"1\"|Erro: ",
                           0),
              0u)
        << log[0];
    EXPECT_NE(log[0].find('|', log[0].find("Erro: ")), std::string::npos) << "the database message keeps its lines";
    EXPECT_NE(log[1].find("Embalagem 2 bloqueada"), std::string::npos) << log[1];
    EXPECT_EQ(log[2], kTracos);
    EXPECT_EQ(log[3], "Fórmulas importadas: 1");
    EXPECT_EQ(log[4], TStr::Substitui(TStr::Substitui(erro.substr(5), "\r\n", "|"), "\n", "|"));
}

} // namespace
