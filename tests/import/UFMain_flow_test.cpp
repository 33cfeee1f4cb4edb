// The wizard's analysis and import steps driven through its buttons, with the source tables served by the
// stand-in "DBF" provider (SQLite files) and the target on the embedded Firebird engine: what the window shows
// of a step, and the consent to delete through the typed-code page. The steps' own cases run without a
// window (UPassosImportacao_test.cpp).
#include "FakeDBFProvider.h"
#include "UFMainWizard.h"
#include "import/UParada.h"
#include "import/funcoes/funcoes.comum.h"

#include "platform/gui/FolderEdit.h"
#include "platform/gui/RadioGroup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace wizardtest;

class WizardFlow : public WizardTest {
protected:
    void SetUp() override
    {
        fakedbf::Register();
        WizardTest::SetUp();
    }

    // Start page with the kind chosen, "Próximo"; then the folder.
    void Start(int kind)
    {
        // Only the path is filled in here; the folder page's "Próximo" is left to the caller. For
        // prices, a table must be chosen first, and the data-present page may come next instead.
        Form->tsMain->rgSelImporta->Button(kind)->click();
        Form->tsMain->sbMainProximo->click();
        Form->tsSelFolderDbf->edPathDBF->SetText(Source.Text());
    }
    void Formulas(std::initializer_list<std::string> latex, std::initializer_list<std::string> formlatex)
    {
        // Folder::Table removes any earlier file of that name, so calling this again replaces the
        // source tables.
        Source.Table("latex", fakedbf::kLatex, latex);
        Source.Table("formlatex", fakedbf::kFormlatex, formlatex);
    }

    // Custom formulas already in the target: one colour with its rows.
    void ExistingFormulas() { Db->Isql(kFormulaPersonalizada); }
    // Prices already in table 3 (TABELA VAREJO, the list's second row).
    void ExistingPrices()
    {
        // This is one colorant price (colorant 1, table 3, 9.5) and one packaging price (10/1/1,
        // table 3, 20). Prices() reports them as "C1=9500,E10/1/1=20000".
        Db->Isql("insert into corantes_tabelas values (1, 3, 9.5, 'N');\n"
                 "insert into produtos_be_tabelas values (10, 1, 1, 3, 20, 'N');\n"
                 "commit;\n");
    }
    // On the page for data already present: the box, the code, "Sim".
    void Consent()
    {
        ASSERT_EQ(Page(), Form->tsTemFormula) << Message(0) << Text(Form->tsErro->lbMsgErro);
        Form->tsTemFormula->cbExcluirFormulas->click();
        // The code is copied exactly as shown, then "Sim" answers the irreversible-deletion box.
        // The consent is accepted only if the wizard returns to the folder page.
        Form->tsTemFormula->edChaveVerificacao->setText(Form->tsTemFormula->stTemFormulaChave->text());
        dialogs.answers = {kSim};
        Form->tsTemFormula->sbTemFormulaProsseguir->click();
        ASSERT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro);
    }
    void NewForm()
    {
        // This mirrors WizardTest::SetUp, so the new form uses the same configuration, database
        // and log folder.
        Form = std::make_unique<TWizardProbe>();
        Form->exeFolder = Folder.string();
        Form->exeName = "importador";
        Form->dmFDB->SetPastaConfiguracao(Folder.string());
        // The recorder is cleared, so Message(i) counts from this form's first box.
        dialogs.seen.clear();
    }
    std::string Prices()
    {
        // Table 3's colorant prices are prefixed C and its packaging prices E, with prices ×1000
        // as integers. Sorting puts all C entries before E entries, and LIST joins them with
        // commas.
        return Db->Value(
            "select cast(list(k) as varchar(2000)) from (select 'C' || cod_corante || '=' || "
            "cast(preco_custo * 1000 as integer) as k from corantes_tabelas where cod_tabela = 3 union all "
            "select 'E' || cod_produto || '/' || cod_base || '/' || cod_embalagem || '=' || "
            "cast(preco_custo * 1000 as integer) from produtos_be_tabelas where cod_tabela = 3 order by 1)");
    }
    std::string CustomColours()
    {
        // This lists the user codes of the live custom colours, meaning negative codes in
        // collection 999. The tests expect "VELHA", the one colour kFormulaPersonalizada writes,
        // whenever nothing was deleted.
        return Db->Value("select cast(list(cod_cor_usuario) as varchar(2000)) from (select cod_cor_usuario from cores "
                         "where cod_colecao = 999 and cod_cor < 0 and flag_excluido = 'N' order by 1)");
    }

    // The folder path carries the process id and a counter, so each fixture gets a fresh
    // directory. It is removed when the fixture is destroyed.
    fakedbf::Folder Source{"wizard"};
};

TEST_F(WizardFlow, CleanAnalysisSaysNoErrorAndNoValidFormulaHidesTheButton)
{
    struct Case {
        const char* name;
        std::string latexRow;
        std::vector<std::string> memo;
        bool button;
    } cases[] = {
        {"clean", "1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''", {"Nenhum erro encontrado"}, true},
        {"nothing valid", "1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '9', ''", {}, false},
    };
    for (const auto& c : cases) {
        Source.Table("latex", fakedbf::kLatex, {c.latexRow});
        Source.Table("formlatex", fakedbf::kFormlatex, {"1, 'AZ', 1"});
        // Each case restarts from the start page, because the previous case ended on the import
        // page.
        Form->pgMain->setCurrentWidget(Form->tsMain);
        Start(0);
        Form->tsSelFolderDbf->sbDbfProximo->click();
        ASSERT_EQ(Page(), Form->tsImporta) << c.name << Message(0);
        EXPECT_EQ(Form->tsImporta->sbLogProximo->isVisibleTo(Form->tsImporta), c.button) << c.name;
        EXPECT_EQ(Form->tsImporta->sbLogProximo->isEnabled(), c.button) << c.name;
        EXPECT_EQ(Form->tsImporta->lbTitLogErros->isVisibleTo(Form->tsImporta), !c.button) << c.name;
        if (c.button)
            EXPECT_EQ(MemoLines(Form->tsImporta->mmLog), c.memo) << c.name;
        else
            EXPECT_EQ(MemoLines(Form->tsImporta->mmLog)[1], "<<<Erros encontrados>>>") << c.name;
        Disconnect();
    }
}

// Prices: the chosen table already holds prices; the typed confirmation resets them; the analysis and the
// import of colorant and packaging prices; the result page keeps the formulas' title.
TEST_F(WizardFlow, PricesResetAnalysedAndImported)
{
    Disconnect();
    // The target connection is closed first so that isql-fb can open the database file for these
    // inserts.
    Db->Isql("insert into corantes_tabelas values (1, 3, 9.5, 'N');\n"
             "insert into produtos_be_tabelas values (10, 1, 1, 3, 20, 'N');\n"
             "commit;\n");
    // AM is valid and XX is an unknown colorant. PR, with price 0, is dropped without a log line.
    // B1's ' 2 ' is trimmed to packaging 2 and is valid. B2 is not authorised, and B3 fails on
    // base/product.
    Source.Table("precos", fakedbf::kPrecos,
                 {"1, 'AM', 'AMARELO', 1, 1, 'L', '', 12500, 0, '', '', 0, '', '', 0, 0",
                  "2, 'XX', 'DESCONHECIDO', 1, 1, 'L', '', 1000, 0, '', '', 0, '', '', 0, 0",
                  "3, 'PR', 'PRETO', 1, 1, 'L', '', 0, 0, '', '', 0, '', '', 0, 0",
                  "4, 'B1', 'BASE P LATEX FOSCO', 1, 1, 'L', ' 2 ', 35.9, 0, '', '', 0, '', '', 0, 0",
                  "5, 'B2', 'BASE M ESMALTE', 1, 1, 'L', '1', 40, 0, '', '', 0, '', '', 0, 0",
                  "6, 'B3', 'BASE P', 1, 1, 'L', '1', 40, 0, '', '', 0, '', '', 0, 0"});
    Start(1);
    ASSERT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro);
    Form->tsSelFolderDbf->lbTabelasFinanceiras->setCurrentRow(1); // TABELA VAREJO, code 3
    Form->tsSelFolderDbf->sbDbfProximo->click();
    // For prices, the check for existing data runs only after a table is chosen, and table 3
    // already holds prices. The data-present page is then relabelled for prices.
    ASSERT_EQ(Page(), Form->tsTemFormula) << Message(0) << Text(Form->tsErro->lbMsgErro);
    EXPECT_EQ(gui::StdStr(Form->tsTemFormula->cbExcluirFormulas->text()), "Excluir preços da tabela");
    // Proceeding without ticking the box only raises a box saying the deletion is required.
    Form->tsTemFormula->sbTemFormulaProsseguir->click();
    EXPECT_EQ(Message(0), "Para prosseguir com a importação é necessário excluir os preços da tabela!");
    Form->tsTemFormula->cbExcluirFormulas->click();
    Form->tsTemFormula->edChaveVerificacao->setText(Form->tsTemFormula->stTemFormulaChave->text());
    dialogs.answers = {kSim};
    Form->tsTemFormula->sbTemFormulaProsseguir->click();
    // The second box is the warning that asks to confirm the irreversible deletion.
    EXPECT_EQ(Message(1), "A T E N Ç Ã O!!!\r\n\r\nA exclusão dos preços da tabela é um processo que não pode ser "
                          "desfeito!\r\n\r\nConfirma a exclusão dos preços da tabela?");
    // The consent alone does not show the deletion's wait text; the deletion belongs to the
    // import.
    EXPECT_NE(Form->waits.back(), "Excluido preços da tabela...") << "the deletion waits for the import";
    ASSERT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro);

    Form->tsSelFolderDbf->sbDbfProximo->click();
    // If the pre-analysis fails, the third box, if any, is printed to help diagnose it.
    ASSERT_EQ(Page(), Form->tsImporta) << Message(2) << Text(Form->tsErro->lbMsgErro);
    EXPECT_EQ(Text(Form->tsImporta->lbTitLogQtd),
              "Preços de corantes válidos encontrados: 1\nPreços de Embalagens válidos encontrados: 1");
    EXPECT_EQ(gui::StdStr(Form->tsImporta->sbLogProximo->text()), "Prosseguir com a importação dos preços válidos");
    const std::vector<std::string> preImporta{
        "Arquivo: precos",
        "<<<Importação de Preços de Corantes - Erros encontrados>>>",
        "Tabela=\"precos\"|PRODUTO=\"XX\"|DESCRICAO=\"DESCONHECIDO\"|Erro: Corante \"XX\" não encontrado no banco de "
        "dados do Quarvel-TinzorDV",
        kTracos,
        "1 preços de corantes válidos encontrados",
        "",
        "Arquivo: precos",
        "<<<Importação de Preços de Embalagens - Erros encontrados>>>",
        "Tabela=\"precos\"|PRODUTO=\"B2\"|DESCRICAO=\"BASE M ESMALTE\"|Erro: Produto: 20 - Base: 2 - Embalagem: 1|não "
        "encontrado / autorizado no banco de dados do Quarvel-TinzorDV",
        "Tabela=\"precos\"|PRODUTO=\"B3\"|DESCRICAO=\"BASE P\"|Erro: Base / Produto inválido",
        kTracos,
        "1 preços de embalagens válidos encontrados",
        "",
    };
    EXPECT_EQ(Lines(Log("_log_pre_importa_preco.log")), preImporta);
    EXPECT_EQ(MemoLines(Form->tsImporta->mmLog), preImporta);

    dialogs.answers = {kSim};
    Form->tsImporta->sbLogProximo->click();
    // The import's own confirmation is the third box of this form.
    EXPECT_EQ(Message(2), "Confirma a importação das preços encontrados?");
    ASSERT_EQ(Page(), Form->tsResultado) << Text(Form->tsErro->lbMsgErro);
    // The deletion now runs inside the confirmed import, and its wait text is the last one
    // recorded on the wait page.
    EXPECT_EQ(Form->waits.back(), "Excluido preços da tabela...");
    EXPECT_EQ(Text(Form->tsResultado->lbTitResultado), "Resultado da Importação das Fórmulas");
    const std::string qtd =
        "Quantidade de preços de bases de cores importados: 1\nQuantidade de preços de embalagens importados: 1";
    // The count label joins both counts with a newline; the memo keeps them as separate lines.
    EXPECT_EQ(Text(Form->tsResultado->lbTitResultadoQtd), qtd);
    const std::vector<std::string> posImporta{kTracos, "Quantidade de preços de bases de cores importados: 1",
                                              "Quantidade de preços de embalagens importados: 1",
                                              "Preços da tabela excluídos: 2"};
    // The count of 2 is the two prices inserted before the wizard started.
    EXPECT_EQ(Lines(Log("_log_pos_importa_preco.log")), posImporta);
    EXPECT_EQ(MemoLines(Form->tsResultado->mmResultado), posImporta);

    Disconnect();
    // Only positive prices are listed. The earlier 9.5 for colorant 1 is gone, and the source's
    // 12500 is stored as 6.25, which shows as 6250.
    EXPECT_EQ(Db->Value("select cast(list(cod_corante || '=' || cast(preco_custo * 1000 as integer)) as varchar(2000)) "
                        "from corantes_tabelas "
                        "where cod_tabela = 3 and preco_custo > 0"),
              "1=6250");
    // B1's 35.9 is stored for packaging 2, from the trimmed ' 2 ', as 35900 after the ×1000.
    EXPECT_EQ(
        Db->Value(
            "select cast(list(cod_produto || '/' || cod_base || '/' || cod_embalagem || '=' || "
            "cast(preco_custo * 1000 as integer)) as varchar(2000)) from produtos_be_tabelas where cod_tabela = 3 and "
            "preco_custo > 0"),
        "10/1/2=35900");
}

// The consent to delete given on the data-present page deletes nothing by itself: cancelling, a failed
// analysis or an unconfirmed import leave the existing formulas in place.
TEST_F(WizardFlow, ConsentedDeletionWaitsForTheConfirmedImport)
{
    // The colour VELHA and its single colorant row are written once. Every case must leave them
    // unchanged.
    ExistingFormulas();
    struct Case {
        const char* name;
        std::function<void()> before; // before the start page (the target not connected)
        std::function<void()> then;   // on the folder page, after the consent
    } cases[] = {
        {"cancel on the folder page", [] {},
         [this] {
             dialogs.answers = {kSim};
             Form->tsSelFolderDbf->sbDbfCancelar->click();
             // "Sim" here confirms the cancellation, not the deletion.
             EXPECT_EQ(dialogs.seen.back().Text, "Deseja cancelar a importação de fórmulas personalizadas?");
         }},
        {"source table missing", [this] { fs::remove(Source.Path() / "formlatex.dbf"); },
         [this] {
             Form->tsSelFolderDbf->sbDbfProximo->click();
             EXPECT_EQ(Page(), Form->tsSelFolderDbf);
             // A missing source table keeps the folder page and raises a box naming the file.
             EXPECT_NE(dialogs.seen.back().Text.find("formlatex.dbf"), std::string::npos) << dialogs.seen.back().Text;
         }},
        {"failed pre-analysis", [this] { Db->Isql("update bases set flag_excluido = 'S';\ncommit;\n"); },
         [this] {
             // With every base flagged deleted, the pre-analysis ends on the error page.
             Form->tsSelFolderDbf->sbDbfProximo->click();
             EXPECT_EQ(Page(), Form->tsErro);
             Disconnect();
             // The bases are restored so that the following cases analyse normally.
             Db->Isql("update bases set flag_excluido = 'N';\ncommit;\n");
         }},
        {"import not confirmed", [] {},
         [this] {
             Form->tsSelFolderDbf->sbDbfProximo->click();
             ASSERT_EQ(Page(), Form->tsImporta) << Message(0) << Text(Form->tsErro->lbMsgErro);
             // Answering "Não" to the import's question keeps the import page, and no import runs.
             dialogs.answers = {kNao};
             Form->tsImporta->sbLogProximo->click();
             EXPECT_EQ(Page(), Form->tsImporta);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tables are rewritten before each case, since an earlier case removes formlatex.dbf.
        Formulas({"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''"}, {"1, 'AZ', 1"});
        // The before step runs while no form is connected, so isql-fb can change the database.
        c.before();
        NewForm();
        Form->tsMain->rgSelImporta->Button(0)->click();
        Form->tsMain->sbMainProximo->click();
        Consent();
        Form->tsSelFolderDbf->edPathDBF->SetText(Source.Text());
        c.then();
        // No case ever shows the deletion's wait text.
        EXPECT_EQ(std::count(Form->waits.begin(), Form->waits.end(), "Excluido fórmulas personalizadas..."), 0);
        // The form is dropped so that isql-fb can read the database while the untouched colour is
        // checked.
        Form.reset();
        EXPECT_EQ(CustomColours(), "VELHA");
        EXPECT_EQ(Db->Value("select count(*) from formulas_corantes where cod_cor = -1"), "1");
    }
}

// A folder whose price table is not one: the analysis stops and the chosen table keeps its prices.
TEST_F(WizardFlow, WrongPriceTableLeavesThePricesAlone)
{
    ExistingPrices();
    // This "price table" has only ORDEM and PRODUTO, so the analysis fails on the first missing
    // column it reads.
    Source.Table("precos", "ORDEM INTEGER, PRODUTO TEXT", {"1, 'AM'"});
    Start(1);
    Form->tsSelFolderDbf->lbTabelasFinanceiras->setCurrentRow(1);
    Form->tsSelFolderDbf->sbDbfProximo->click();
    // Table 3 already holds prices, so consent is needed before the analysis can even be tried.
    Consent();
    Form->tsSelFolderDbf->sbDbfProximo->click();
    EXPECT_EQ(Page(), Form->tsErro);
    // The error names the missing column "descricao".
    EXPECT_NE(Text(Form->tsErro->lbMsgErro).find("descricao"), std::string::npos) << Text(Form->tsErro->lbMsgErro);
    Disconnect();
    EXPECT_EQ(Prices(), "C1=9500,E10/1/1=20000");
}

// The deletion fails: the import stops with its message and writes nothing; the consent went with that
// import, so the next one asks again.
TEST_F(WizardFlow, FailedDeletionWritesNothingAndTheNextImportAsksAgain)
{
    ExistingPrices();
    // The trigger raises on any update of corantes_tabelas. It fires during the price deletion, so
    // that step fails with "Tabela bloqueada".
    Db->Isql("create exception e_bloqueio 'Tabela bloqueada';\n"
             "set term ^ ;\n"
             "create trigger corantes_tabelas_bloqueio for corantes_tabelas before update as begin\n"
             "  exception e_bloqueio;\n"
             "end^\n"
             "set term ; ^\n"
             "commit;\n");
    Source.Table("precos", fakedbf::kPrecos,
                 {"1, 'AM', 'AMARELO', 1, 1, 'L', '', 12500, 0, '', '', 0, '', '', 0, 0",
                  "4, 'B1', 'BASE P LATEX FOSCO', 1, 1, 'L', '2', 35.9, 0, '', '', 0, '', '', 0, 0"});
    Start(1);
    Form->tsSelFolderDbf->lbTabelasFinanceiras->setCurrentRow(1);
    Form->tsSelFolderDbf->sbDbfProximo->click();
    Consent();
    Form->tsSelFolderDbf->sbDbfProximo->click();
    ASSERT_EQ(Page(), Form->tsImporta) << Message(2) << Text(Form->tsErro->lbMsgErro);
    dialogs.answers = {kSim};
    Form->tsImporta->sbLogProximo->click();
    ASSERT_EQ(Page(), Form->tsErro);
    // The error page starts with the fixed deletion-failure line, followed by the database's
    // message.
    EXPECT_EQ(Text(Form->tsErro->lbMsgErro)
                  .rfind("Erro ao excluir preços da tabela do banco de dados do Quarvel-TinzorDV!\n", 0),
              0u)
        << Text(Form->tsErro->lbMsgErro);
    EXPECT_NE(Text(Form->tsErro->lbMsgErro).find("Tabela bloqueada"), std::string::npos);
    // The failed import writes no post-import log.
    EXPECT_FALSE(fs::exists(Log("_log_pos_importa_preco.log")));

    // Again from the start page, the same table: the typed code is asked for again.
    Form->tsErro->sbMainOkErro->click();
    // The start page keeps the prices choice, so "Próximo" goes straight to the folder page.
    Form->tsMain->sbMainProximo->click();
    ASSERT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro);
    Form->tsSelFolderDbf->lbTabelasFinanceiras->setCurrentRow(1);
    Form->tsSelFolderDbf->sbDbfProximo->click();
    // The earlier consent is not kept: the same table leads to the data-present page again.
    EXPECT_EQ(Page(), Form->tsTemFormula) << Text(Form->tsErro->lbMsgErro);
    Disconnect();
    // Both earlier prices are still there after the failed import.
    EXPECT_EQ(Prices(), "C1=9500,E10/1/1=20000");
}

// The import's question answered while a stop waits: "Sim" pressed after the signal came, or the box left
// open, where the signal arrives (queued to the GUI thread, as the program takes it) and closes it; were the
// box held, the operator would press "Sim" 10 seconds later.
class StopAtTheImportBox : public gui::TDialogService {
public:
    // The object replaces the dialog service for its lifetime and clears it again in the
    // destructor. Only the boxes raised while it exists go through it.
    StopAtTheImportBox(int sinal, bool sim) : FSinal(sinal), FSim(sim) { gui::SetDialogService(this); }
    ~StopAtTheImportBox() override { gui::SetDialogService(nullptr); }
    StopAtTheImportBox(const StopAtTheImportBox&) = delete;
    StopAtTheImportBox& operator=(const StopAtTheImportBox&) = delete;

    std::vector<std::string> seen;

    int Execute(const gui::TMessageRequest& r) override
    {
        seen.push_back(r.Text);
        // For "Sim after the signal", the signal is raised on this process. The code then waits up
        // to 500 × 10 ms for the stop handler to record it, and answers "Sim" without showing a
        // box.
        if (FSim) {
            kill(getpid(), FSinal);
            for (int i = 0; i < 500 && imp::SinalRecebido() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return kSim;
        }
        // The signal is queued to fire once the box's event loop runs, so it arrives while the box
        // is open.
        QTimer::singleShot(0, [s = FSinal] { kill(getpid(), s); });
        // After 10 seconds, if a modal box is still open, the marker line is printed for the
        // parent to find and "Sim" is clicked. The parent then sees the marker and the import it
        // started.
        QTimer::singleShot(10000, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            std::fprintf(stderr, "the box stayed open after the signal\n");
            for (QAbstractButton* b : box->buttons())
                if (b->property("requestIndex").toInt() == kSim) b->click();
        });
        // The real Qt box is shown, and its result is returned.
        return FQt.Execute(r);
    }
    void CloseOpen() override { FQt.CloseOpen(); }

private:
    int FSinal;
    bool FSim;
    gui::TQtDialogService FQt;
};

// SIGTERM or SIGINT while the import's confirmation box is open: once the stop is asked for no import starts,
// whether the box is left open or "Sim" is pressed after the signal; the consented deletion does not run,
// nothing is written, no post-import log is made and the run ends with the general line. Each case is a child
// run of this test that takes the signals as the program does (blocked before any thread, one waiting thread
// that queues the stop to the form) and drives the wizard from the start page to the question.
TEST_F(WizardFlow, StopAskedAtTheImportQuestionStartsNoImport)
{
    // This branch runs only in the child, when the parent has set the environment variables.
    // Otherwise the parent prepares the data and starts one child per case.
    if (const char* sinal = std::getenv("WIZARD_PARADA_SINAL")) {
        const int tipo = std::atoi(std::getenv("WIZARD_PARADA_TIPO"));
        const std::string pasta = std::getenv("WIZARD_PARADA_PASTA");
        // The handler runs on the waiting thread. It only posts the stop to the GUI thread through
        // a queued call, and the call reaches the form only if FMain has been set.
        imp::InstalaParada([](int) {
            QMetaObject::invokeMethod(
                qApp,
                [] {
                    if (FMain) FMain->Parada();
                },
                Qt::QueuedConnection);
        });
        // The child uses the parent's configuration and log folder, and therefore the parent's
        // database, not the one made by its own SetUp.
        Form->exeFolder = pasta;
        Form->dmFDB->SetPastaConfiguracao(pasta);
        FMain = Form.get();
        Form->tsMain->rgSelImporta->Button(tipo)->click();
        Form->tsMain->sbMainProximo->click();
        const std::string fonte = std::getenv("WIZARD_PARADA_FONTE");
        // For prices, table 3 (row 1) is chosen on the folder page first, because the check for
        // existing prices follows that choice. For formulas, the data-present page comes straight
        // from the start page.
        if (tipo == 1) {
            Form->tsSelFolderDbf->edPathDBF->SetText(fonte);
            Form->tsSelFolderDbf->lbTabelasFinanceiras->setCurrentRow(1);
            Form->tsSelFolderDbf->sbDbfProximo->click();
        }
        Consent();
        Form->tsSelFolderDbf->edPathDBF->SetText(fonte);
        Form->tsSelFolderDbf->sbDbfProximo->click();
        ASSERT_EQ(Page(), Form->tsImporta) << Message(0) << Text(Form->tsErro->lbMsgErro);
        // The box is installed only now, so the earlier consent dialogs still go to the recorder.
        StopAtTheImportBox caixa(std::atoi(sinal), std::getenv("WIZARD_PARADA_SIM") != nullptr);
        Form->tsImporta->sbLogProximo->click();
        // Exactly one box was shown: the import's question, with no later box.
        EXPECT_EQ(caixa.seen, std::vector<std::string>{tipo == 1 ? "Confirma a importação das preços encontrados?"
                                                                 : "Confirma a importação das fórmulas encontradas?"});
        EXPECT_EQ(std::count(Form->waits.begin(), Form->waits.end(),
                             tipo == 1 ? "Excluido preços da tabela..." : "Excluido fórmulas personalizadas..."),
                  0);
        // On failure, the child returns normally, and gtest's exit code fails the parent's check
        // on the exit code.
        if (::testing::Test::HasFailure()) return;
        // The stop line is taken before the form is destroyed. It goes to stderr, where the parent
        // looks for it.
        const std::string linha = Form->LinhaParada();
        Form.reset();
        Db.reset(); // this run's own database and folder, made by SetUp and not used
        fs::remove_all(Folder);
        std::fprintf(stderr, "%s\n", linha.c_str());
        // The exit code is 128 plus the signal number, so SIGTERM (15) gives 143 and SIGINT (2)
        // gives 130.
        std::exit(128 + imp::SinalRecebido());
    }

    ExistingFormulas();
    ExistingPrices();
    Formulas({"1, 'A', '999', '10', 'AZUL', 'Azul', 'X', 'P', '1', ''"}, {"1, 'AZ', 1"});
    Source.Table("precos", fakedbf::kPrecos,
                 {"1, 'AM', 'AMARELO', 1, 1, 'L', '', 12500, 0, '', '', 0, '', '', 0, 0",
                  "4, 'B1', 'BASE P LATEX FOSCO', 1, 1, 'L', '2', 35.9, 0, '', '', 0, '', '', 0, 0"});
    // The parent drops its form so that the child alone opens the target database.
    Form.reset();
    const struct {
        const char* name;
        int tipo;
        int sinal;
        bool sim;
    } cases[] = {
        {"formulas, box left open, SIGTERM", 0, SIGTERM, false},
        {"prices, box left open, SIGINT", 1, SIGINT, false},
        {"formulas, \"Sim\" after SIGINT", 0, SIGINT, true},
        {"prices, \"Sim\" after SIGTERM", 1, SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string saida;
        // Each child reruns this executable, filtered to this one test, with the case in its
        // environment.
        const int rc = fbtest::Run(std::string("GUI_TEST_BLOCK_STOP_SIGNALS=1 WIZARD_PARADA_SINAL=") +
                                       std::to_string(c.sinal) + " WIZARD_PARADA_TIPO=" + std::to_string(c.tipo) +
                                       (c.sim ? " WIZARD_PARADA_SIM=1" : "") +
                                       " WIZARD_PARADA_PASTA=" + fbtest::Quote(Folder.string()) +
                                       " WIZARD_PARADA_FONTE=" + fbtest::Quote(Source.Text()) + " " +
                                       fbtest::Quote(fs::read_symlink("/proc/self/exe").string()) +
                                       " --gtest_filter=WizardFlow.StopAskedAtTheImportQuestionStartsNoImport",
                                   saida);
        EXPECT_EQ(rc, 128 + c.sinal) << saida;
        // The child's output must contain the general line naming the signal.
        EXPECT_NE(saida.find(std::string("Importador encerrado pelo sinal ") + imp::NomeSinal(c.sinal) + ".\n"),
                  std::string::npos)
            << saida;
        // The 10-second fallback must never have fired.
        EXPECT_EQ(saida.find("the box stayed open"), std::string::npos) << saida;
        EXPECT_FALSE(fs::exists(Log("_log_pos_importa_formula.log")));
        EXPECT_FALSE(fs::exists(Log("_log_pos_importa_preco.log")));
        // After every case, the formulas and prices in the target are exactly those written before
        // the children ran.
        EXPECT_EQ(CustomColours(), "VELHA");
        EXPECT_EQ(Db->Value("select count(*) from formulas_corantes where cod_colecao = 999"), "1");
        EXPECT_EQ(Prices(), "C1=9500,E10/1/1=20000");
    }
}

} // namespace
