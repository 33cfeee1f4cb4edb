// The wizard form offscreen: start state, navigation handlers, the page operations, the progress callback,
// the default source folder and the close guard. Dialogs go to a recorder; the event loop and the progress
// page's repaint are counted instead of run.
#include "import/UFMain.h"

#include "UFMainProbe.h"
#include "gui_test_dialogs.h"
#include "platform/gui/FolderEdit.h"
#include "platform/gui/ProgressRing.h"
#include "platform/gui/QtText.h"
#include "platform/gui/RadioGroup.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/FormatSettings.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Turns a UTF-8 literal into a QString through gui::QStr, so expected texts with accented letters
// compare directly against widget texts.
QString Q(const char* utf8) { return gui::QStr(utf8); }

// Each test gets a fresh recorder and probe form. dialogs is declared before form, so it is built
// before the form and destroyed after it; any dialog the form raises while it is being built or
// torn down still reaches the recorder.
class FMainTest : public ::testing::Test {
protected:
    DialogRecorder dialogs;
    TFMainProbe form;

    // The page pgMain shows at the moment. Tests compare it against the page members such as
    // tsMain or tsErro.
    QWidget* Page() const { return form.pgMain->currentWidget(); }
};

// The window opens with the minimize hint off and the maximize hint on. rgSelImporta has no choice
// (-1). The colour group is hidden but already preset to its second option. No dialog is raised
// while the form is built.
TEST_F(FMainTest, StartsOnTheStartPageWithNothingChosen)
{
    EXPECT_EQ(form.windowTitle(), Q("Quarvel-TinzorDV - Importador de Fórmulas - Versão 2.000"));
    EXPECT_EQ(form.size(), QSize(1024, 660));
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(Page(), form.tsMain);
    EXPECT_EQ(form.tsMain->rgSelImporta->ItemIndex(), -1);
    EXPECT_TRUE(form.tsMain->rgSelCor->isHidden());
    EXPECT_EQ(form.tsMain->rgSelCor->ItemIndex(), 1);
    EXPECT_TRUE(form.tsMain->cbMonoUsuario->isChecked());
    EXPECT_FALSE(form.Ocupado());
    EXPECT_TRUE(dialogs.seen.empty());
    // There are eight pages, the same eight ts* names that the existence list below looks up.
    EXPECT_EQ(form.pgMain->count(), 8);
    EXPECT_NE(form.dmFDB, nullptr) << "the form owns the target data module";
}

TEST_F(FMainTest, StartPageTextsAreTheProductsOwn)
{
    EXPECT_EQ(form.tsMain->lbInicio->text(),
              Q("Bem vindo ao importador de fórmulas personalizadas do\nSistema Tintométrico Imobiliário "
                "Quarvel-TinzorDV.\n\nCaso o Quarvel-TinzorDV esteja configurado para uso em rede, é altamente "
                "recomendável que nenhum terminal acesse o sistema durante o processo de importação. Também "
                "recomenda-se que o software imobiliário da Dravona não esteja sendo utilizado!\n\nPara iniciar a "
                "importação agora clique no botão Prosseguir"));
    EXPECT_EQ(form.tsMain->cbMonoUsuario->text(),
              Q("Estou executando em modo \"mono-usuário\" (Desmarque essa opção caso "
                "tenha o Firebird 2.5.1 instalado)"));
    EXPECT_EQ(form.tsMain->rgSelImporta->title(), Q("Selecione as Tabelas a Serem Importadas"));
    EXPECT_EQ(form.tsMain->rgSelImporta->Button(0)->text(), Q("Tabelas de Fórmulas Personalizadas"));
    EXPECT_EQ(form.tsMain->rgSelImporta->Button(1)->text(), Q("Tabelas de Preços"));
    EXPECT_EQ(form.tsMain->rgSelCor->title(), Q("Configuração para Importação de Cores"));
    EXPECT_EQ(form.tsMain->rgSelCor->Button(0)->text(), Q("Ignorar nome de cor diferente com código igual"));
    EXPECT_EQ(form.tsMain->rgSelCor->Button(1)->text(), Q("Não ignorar"));
}

// Controls are looked up by object name with findChild, so renaming any object breaks this test.
// Every listed button is 58 pixels tall with 32×32 icons. The width is 130 except for the two long
// captions, which are 406 and 254.
TEST_F(FMainTest, ControlsCarryTheirNamesCaptionsAndSizes)
{
    struct Button {
        const char* name;
        const char* caption;
        int width;
    };
    const Button buttons[] = {
        {"sbMainProximo", "Próximo", 130},
        {"sbMainFechar", "Fechar", 130},
        {"sbMainOkErro", "Ok", 130},
        {"sbDbfProximo", "Próximo", 130},
        {"sbDbfCancelar", "Cancelar", 130},
        {"sbLogProximo", "Prosseguir com a importação das fórmulas válidas", 406},
        {"cbLogCancelar", "Cancelar", 130},
        {"sbTemFormulaProsseguir", "Prosseguir com a importação", 254},
        {"sbTemFormulaFechar", "Fechar", 130},
        {"sbResultadoFechar", "Fechar", 130},
    };
    // The ASSERT stops at the first missing button, and the streamed name tells which one it was.
    for (const auto& b : buttons) {
        auto* w = form.findChild<QPushButton*>(QString::fromUtf8(b.name));
        ASSERT_NE(w, nullptr) << b.name;
        EXPECT_EQ(w->text(), Q(b.caption)) << b.name;
        EXPECT_EQ(w->size(), QSize(b.width, 58)) << b.name;
        EXPECT_EQ(w->iconSize(), QSize(32, 32)) << b.name;
    }
    const char* labels[][2] = {
        {"lbAguarde", "A G U A R D E . . ."},
        {"lbAguarde1", "A G U A R D E . . ."},
        {"lbErroTit", "E R R O"},
        {"lbTitLog", "Resultado da Pré-Análise dos Dados"},
        {"lbTitLogErros", "<<<Erros Encontrados>>>"},
        {"lbAtencaoTit1", "A T E N Ç Ã O !!!"},
        {"lbTemFormulaChave", "Chave de Verificação"},
        {"stTemFormulaChave", "0000"},
        {"lbedChaveVerificacao", "Informe a chave de verificação:"},
        {"lbProgresso", "Fórmulas processadas: 0/0 (0%)"},
        {"lbTitResultado", "Resultado da Importação das Fórmulas"},
        {"lbTitResultadoErros", "<<<Erros Encontrados>>>"},
        {"lbTabelasFinanceirasTit", "Selecione a tabela financeira onde armazenar os preços importados"},
    };
    for (const auto& l : labels) {
        auto* w = form.findChild<QLabel*>(QString::fromUtf8(l[0]));
        ASSERT_NE(w, nullptr) << l[0];
        EXPECT_EQ(w->text(), Q(l[1])) << l[0];
    }
    // These objects are only checked for existence, not for text or size.
    for (const char* name : {"pgMain",
                             "tsMain",
                             "tsAguarde",
                             "tsErro",
                             "tsSelFolderDbf",
                             "tsImporta",
                             "tsTemFormula",
                             "tsProgresso",
                             "tsResultado",
                             "pnBottom",
                             "bvSepBottom",
                             "rgSelImporta",
                             "rgSelCor",
                             "pgAguarde",
                             "lbMsgAguarde",
                             "imgErro",
                             "lbMsgErro",
                             "lbSelFolderDBFTit",
                             "edPathDBF",
                             "pnTabelasFinanceiras",
                             "lbTabelasFinanceiras",
                             "lbTitLogQtd",
                             "mmLog",
                             "imgErro1",
                             "lbTemFormula",
                             "cbExcluirFormulas",
                             "pnSenhaTemFormula",
                             "edChaveVerificacao",
                             "pgProgresso",
                             "pgProgressoFormulas",
                             "lbTitResultadoQtd",
                             "mmResultado"})
        EXPECT_NE(form.findChild<QWidget*>(QString::fromUtf8(name)), nullptr) << name;

    EXPECT_EQ(form.tsMain->pnBottom->height(), 124);
    EXPECT_EQ(form.tsAguarde->pgAguarde->size(), QSize(63, 63));
    EXPECT_EQ(form.tsErro->imgErro->size(), QSize(128, 128));
    // These check the heights of the containers that hold the error image and the start page's
    // buttons, not the widgets themselves.
    EXPECT_EQ(form.tsErro->imgErro->parentWidget()->height(), 143);
    EXPECT_EQ(form.tsMain->sbMainProximo->parentWidget()->height(), 70);
    EXPECT_EQ(form.tsTemFormula->edChaveVerificacao->maxLength(), 4);
    EXPECT_TRUE(form.tsImporta->mmLog->isReadOnly());
    EXPECT_EQ(form.tsImporta->mmLog->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_TRUE(form.tsImporta->mmLog->font().fixedPitch());
    EXPECT_EQ(form.tsImporta->mmLog->font().pixelSize(), 20);
    EXPECT_EQ(form.tsMain->lbInicio->font().pixelSize(), 20);
    EXPECT_EQ(form.tsAguarde->lbMsgAguarde->font().pixelSize(), 30);
    EXPECT_EQ(form.tsAguarde->lbAguarde->font().pixelSize(), 37);
    EXPECT_TRUE(form.tsAguarde->lbAguarde->font().bold());
    EXPECT_EQ(form.tsErro->lbMsgErro->font().pixelSize(), 27);
    EXPECT_EQ(form.tsErro->lbErroTit->font().pixelSize(), 60);
    EXPECT_EQ(form.tsImporta->lbTitLogErros->font().pixelSize(), 30);
    EXPECT_EQ(form.tsTemFormula->stTemFormulaChave->font().pixelSize(), 20);
    // The error title is drawn in pure red, and the verification code box has a white background.
    EXPECT_EQ(form.tsErro->lbErroTit->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(form.tsTemFormula->stTemFormulaChave->palette().color(QPalette::Window), QColor(255, 255, 255));
}

// Button(0) (formulas) reveals the colour options. Button(1) (prices) hides them again.
TEST_F(FMainTest, ChoosingFormulasShowsTheColourGroup)
{
    form.tsMain->rgSelImporta->Button(0)->click();
    EXPECT_FALSE(form.tsMain->rgSelCor->isHidden());
    form.tsMain->rgSelImporta->Button(1)->click();
    EXPECT_TRUE(form.tsMain->rgSelCor->isHidden());
}

// With ItemIndex still -1, Próximo raises only one "Erro" box. It leaves both the page and the
// busy flag unchanged.
TEST_F(FMainTest, ProximoWithNothingChosenOnlyAsksToChoose)
{
    form.tsMain->sbMainProximo->click();
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].Caption, "Erro");
    EXPECT_EQ(dialogs.seen[0].Text, "Selecione a tabela a ser importada!");
    EXPECT_EQ(Page(), form.tsMain);
    EXPECT_FALSE(form.Ocupado());
}

// Each case sets the import kind before switching, because the folder page's title and its price
// panel depend on rgSelImporta.
TEST_F(FMainTest, MostraPaginaSwitchesRingsTitleAndPricePanel)
{
    const std::string folderTitle =
        "Informe o caminho para o banco de dados onde está instalado o software imobiliário da Dravona para "
        "leitura das ";
    struct Case {
        int kind;
        const char* page; // object name
        bool waitRing, progressRing;
    };
    // Only tsAguarde puts the wait ring into indeterminate mode, and only tsProgresso does so for
    // the progress ring. Every other page leaves both rings off. tsSelFolderDbf appears twice,
    // once for each kind.
    const Case cases[] = {
        {0, "tsAguarde", true, false},  {0, "tsProgresso", false, true},     {0, "tsErro", false, false},
        {0, "tsMain", false, false},    {0, "tsSelFolderDbf", false, false}, {1, "tsSelFolderDbf", false, false},
        {0, "tsImporta", false, false}, {0, "tsTemFormula", false, false},   {0, "tsResultado", false, false},
    };
    // The form is shown first, because isVisible() on the price panel is false for any child of a
    // hidden window.
    form.show();
    for (const auto& c : cases) {
        form.tsMain->rgSelImporta->SetItemIndex(c.kind);
        QWidget* page = form.pgMain->findChild<QWidget*>(c.page);
        ASSERT_NE(page, nullptr) << c.page;
        form.MostraPagina(page);
        EXPECT_EQ(Page(), page) << page->objectName().toStdString();
        EXPECT_EQ(form.tsAguarde->pgAguarde->Indeterminate(), c.waitRing) << page->objectName().toStdString();
        EXPECT_EQ(form.tsProgresso->pgProgresso->Indeterminate(), c.progressRing) << page->objectName().toStdString();
        if (page == form.tsSelFolderDbf) {
            // Kind 1 means prices: the title ends in "tabelas de preços" and the panel is visible.
            // Kind 0 ends in "fórmulas personalizadas" and hides the panel.
            const bool precos = c.kind == 1;
            EXPECT_EQ(form.tsSelFolderDbf->lbSelFolderDBFTit->text(),
                      gui::QStr(folderTitle + (precos ? "tabelas de preços" : "fórmulas personalizadas")));
            EXPECT_EQ(form.tsSelFolderDbf->pnTabelasFinanceiras->isVisible(), precos);
        }
    }
    // The last case left tsResultado showing, so the progress ring must no longer be animating.
    EXPECT_TRUE(form.tsProgresso->pgProgresso->Animating() == false);
}

// '|' in the message becomes a line break. processed counts event-loop runs, and each
// MostraAguarde call adds exactly one, so the count goes 1 then 2.
TEST_F(FMainTest, MostraAguardeShowsTextAndLetsTheLoopRunOnce)
{
    form.MostraAguarde("Conectando banco de dados...|Aguarde");
    EXPECT_EQ(Page(), form.tsAguarde);
    EXPECT_EQ(form.tsAguarde->lbMsgAguarde->text(), Q("Conectando banco de dados...\nAguarde"));
    EXPECT_EQ(form.processed, 1);
    // The Fmt variant fills the %s placeholders in order from the list: "latex" first, then
    // "formlatex".
    form.MostraAguardeFmt("Analizando fórmulas personalizadas...|Arquivos: \"%s\" e \"%s\"", {"latex", "formlatex"});
    EXPECT_EQ(form.tsAguarde->lbMsgAguarde->text(),
              Q("Analizando fórmulas personalizadas...\nArquivos: \"latex\" e \"formlatex\""));
    EXPECT_EQ(form.processed, 2);
    EXPECT_TRUE(form.tsAguarde->pgAguarde->Indeterminate());
}

// Unlike MostraAguarde, MostraErro leaves processed at 0. The Ok button on the error page returns
// to the start page.
TEST_F(FMainTest, MostraErroShowsErrorPageWithoutRunningTheLoop)
{
    form.MostraErro("Não foi possível conectar|I/O error");
    EXPECT_EQ(Page(), form.tsErro);
    EXPECT_EQ(form.tsErro->lbMsgErro->text(), Q("Não foi possível conectar\nI/O error"));
    EXPECT_EQ(form.processed, 0);
    form.tsErro->sbMainOkErro->click();
    EXPECT_EQ(Page(), form.tsMain);
}

// Before each call the box is ticked and a code is typed, so the expectations prove that
// MostraTemDados resets both. Only the box caption and the message differ between the two
// variants.
TEST_F(FMainTest, MostraTemDadosPreparesEitherVariant)
{
    struct Case {
        bool formulas;
        const char* box;
        const char* text;
    };
    const Case cases[] = {
        {true, "Excluir fórmulas personalizadas",
         "Já existem fórmulas personalizadas registradas no banco de dados do Quarvel-TinzorDV.\n\nCaso deseje "
         "prosseguir com a importação, será necessário excluí-las primeiro.\n\nMarque a caixa \"Excluir fórmulas "
         "personalizadas\" para prosseguir."},
        {false, "Excluir preços da tabela",
         "Já existem preços registrados no banco de dados do Quarvel-TinzorDV para a tabela\nfinanceira "
         "selecionada!\n\nCaso deseje prosseguir com a importação, será necessário excluí-los primeiro.\n\nMarque a "
         "caixa \"Excluir preços da tabela\" para prosseguir."},
    };
    form.show();
    // The displayed code is drawn at random, so only its shape is checked: exactly four upper-case
    // letters or digits.
    const std::regex code("^[A-Z0-9]{4}$");
    for (const auto& c : cases) {
        form.tsTemFormula->cbExcluirFormulas->setChecked(true);
        form.tsTemFormula->edChaveVerificacao->setText(QStringLiteral("ABCD"));
        form.MostraTemDados(c.formulas);
        EXPECT_EQ(Page(), form.tsTemFormula);
        EXPECT_EQ(form.tsTemFormula->cbExcluirFormulas->text(), Q(c.box));
        EXPECT_EQ(form.tsTemFormula->lbTemFormula->text(), Q(c.text));
        EXPECT_FALSE(form.tsTemFormula->cbExcluirFormulas->isChecked());
        // The code panel stays hidden until the box is ticked.
        EXPECT_FALSE(form.tsTemFormula->pnSenhaTemFormula->isVisible());
        EXPECT_TRUE(form.tsTemFormula->edChaveVerificacao->text().isEmpty());
        const std::string shown = gui::StdStr(form.tsTemFormula->stTemFormulaChave->text());
        EXPECT_TRUE(std::regex_match(shown, code)) << shown;
    }
    // Ticking the box shows the code panel, unticking hides it again.
    form.tsTemFormula->cbExcluirFormulas->click();
    EXPECT_TRUE(form.tsTemFormula->pnSenhaTemFormula->isVisible());
    form.tsTemFormula->cbExcluirFormulas->click();
    EXPECT_FALSE(form.tsTemFormula->pnSenhaTemFormula->isVisible());
}

// Typing "ab1c9z" gives "AB1C". Letters are upper-cased, and maxLength 4 drops "9z".
TEST_F(FMainTest, VerificationCodeIsTypedInUpperCaseAtMostFourCharacters)
{
    form.MostraTemDados(true);
    form.show();
    form.tsTemFormula->cbExcluirFormulas->click();
    QTest::keyClicks(form.tsTemFormula->edChaveVerificacao, "ab1c9z");
    EXPECT_EQ(form.tsTemFormula->edChaveVerificacao->text(), QStringLiteral("AB1C"));
}

// Under Brazilian settings, thousands are grouped with '.' and the percentage has one decimal
// after ','. For example, 1234 of 2000 is 61.7%, shown as "61,7%".
TEST_F(FMainTest, ProgressTextUnderBrazilianSettings)
{
    rtl::ScopedFormatSettings ptbr(rtl::PtBrFormatSettings());
    struct Case {
        int position, maximum;
        const char* text;
        int barMax, barPos;
        bool loopRuns;
    };
    // For 0/0 the bar maximum becomes 1 rather than 0, so minimum and maximum never match, which
    // would put a Qt bar into busy mode. In these cases the loop runs only at positions divisible
    // by 50 (0, 50, 1000000). The other positions only repaint the progress page.
    const Case cases[] = {
        {0, 0, "Fórmulas processadas: 0/0 (0,0%)", 1, 0, true},
        {1234, 2000, "Fórmulas processadas: 1.234/2.000 (61,7%)", 2000, 1234, false},
        {50, 120, "Fórmulas processadas: 50/120 (41,7%)", 120, 50, true},
        {51, 120, "Fórmulas processadas: 51/120 (42,5%)", 120, 51, false},
        {120, 120, "Fórmulas processadas: 120/120 (100,0%)", 120, 120, false},
        {1000000, 1000000, "Fórmulas processadas: 1.000.000/1.000.000 (100,0%)", 1000000, 1000000, true},
    };
    for (const auto& c : cases) {
        // The counters are snapshotted so that each case measures only its own change.
        const int processed = form.processed, repainted = form.repainted;
        form.AtualizaProgresso(c.position, c.maximum);
        EXPECT_EQ(form.tsProgresso->lbProgresso->text(), Q(c.text));
        EXPECT_EQ(form.tsProgresso->pgProgressoFormulas->maximum(), c.barMax) << c.text;
        EXPECT_EQ(form.tsProgresso->pgProgressoFormulas->value(), c.barPos) << c.text;
        EXPECT_EQ(form.processed - processed, c.loopRuns ? 1 : 0) << c.text;
        EXPECT_EQ(form.repainted - repainted, c.loopRuns ? 0 : 1) << c.text;
        EXPECT_NE(form.tsProgresso->pgProgressoFormulas->minimum(), form.tsProgresso->pgProgressoFormulas->maximum())
            << "busy mode";
    }
}

// Both cancel buttons ask the same question. Answer 1 keeps the form open, and answer 0, which the
// test's name calls Sim, closes it.
TEST_F(FMainTest, CancelAsksAndClosesOnlyOnSim)
{
    form.show();
    for (QPushButton* cancel : {form.tsSelFolderDbf->sbDbfCancelar, form.tsImporta->cbLogCancelar}) {
        // Clearing the list per button makes seen[0] the question this button raised.
        dialogs.seen.clear();
        dialogs.answers = {1};
        cancel->click();
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].Caption, "Confirme");
        EXPECT_EQ(dialogs.seen[0].Text, "Deseja cancelar a importação de fórmulas personalizadas?");
        EXPECT_TRUE(form.isVisible());
    }
    dialogs.answers = {0};
    form.tsImporta->cbLogCancelar->click();
    EXPECT_FALSE(form.isVisible());
}

// The close buttons close without any question. The form is shown again before each click because
// the previous click hid it.
TEST_F(FMainTest, CloseButtonsCloseTheWindow)
{
    for (const char* name : {"sbMainFechar", "sbTemFormulaFechar", "sbResultadoFechar"}) {
        auto* b = form.findChild<QPushButton*>(name);
        ASSERT_NE(b, nullptr) << name;
        form.show();
        b->click();
        EXPECT_FALSE(form.isVisible());
    }
    EXPECT_TRUE(dialogs.seen.empty());
}

// While a step runs inside Executa, the form reports Ocupado, refuses close(), and ignores its own
// close button. Once the step returns, the flag clears and close() succeeds.
TEST_F(FMainTest, WindowStaysOpenWhileAStepRuns)
{
    form.show();
    bool ran = false;
    form.Executa(
        [&] {
            EXPECT_TRUE(form.Ocupado());
            EXPECT_FALSE(form.close());
            EXPECT_TRUE(form.isVisible());
            // A click delivered while the step lets the loop run is ignored.
            form.tsMain->sbMainFechar->click();
            EXPECT_TRUE(form.isVisible());
            ran = true;
        },
        true);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(form.Ocupado());
    EXPECT_TRUE(form.close());
}

// An exception thrown by the step surfaces as one "Erro" box whose text is the message verbatim,
// "\r\n" included. The busy flag is cleared afterwards.
TEST_F(FMainTest, ExceptionInAHandlerBecomesAnErrorBox)
{
    form.Executa([] { throw Exception("Não foi possível criar a pasta:\r\n/x/Logs"); }, true);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].Caption, "Erro");
    EXPECT_EQ(dialogs.seen[0].Text, "Não foi possível criar a pasta:\r\n/x/Logs");
    EXPECT_FALSE(form.Ocupado());
}

// "dados/pasta//" is accepted as "dados/pasta"; every trailing separator is removed, not just one.
TEST_F(FMainTest, AcceptedFolderLosesItsTrailingSeparators)
{
    const std::string sep(1, rtl::PathDelim);
    form.tsSelFolderDbf->edPathDBF->AcceptDirectory("dados" + sep + "pasta" + sep + sep);
    EXPECT_EQ(form.tsSelFolderDbf->edPathDBF->Text(), "dados" + sep + "pasta");
}

// A temporary folder tree, removed afterwards.
class TempFolder {
public:
    // The name joins the process id with a per-process counter, so folders from parallel runs and
    // from several instances in one run do not collide.
    TempFolder()
    {
        path = fs::temp_directory_path() / ("fmain_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        fs::create_directories(path);
    }
    ~TempFolder()
    {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string Str(const fs::path& p) const { return rtl::PathToString(p); }
    fs::path path;
    static inline int n = 0;
};

// The cases run in order against one temporary tree. exeFolder is given with a trailing separator,
// but the expected results carry none. For example, the third case passes programFiles with two
// trailing separators, finds no Data folder, and falls back to the bin folder without its
// separator.
TEST_F(FMainTest, DefaultFolderComesFromTheProgramFilesFolder)
{
    TempFolder tmp;
    const fs::path programFiles = tmp.path / "Arquivos de Programas (x86)";
    const fs::path data = programFiles / "Dravona" / "Default" / "Data";
    const fs::path exe = tmp.path / "bin";
    fs::create_directories(exe);
    const std::string sep(1, rtl::PathDelim);
    form.exeFolder = tmp.Str(exe) + sep;

    struct Case {
        const char* what;
        std::optional<std::string> programFiles;
        bool makeData;
        std::string expected;
    };
    const Case cases[] = {
        {"no program files folder: empty", std::string(), false, ""},
        {"program files folder missing: kept as it is", tmp.Str(tmp.path / "nada") + sep, false,
         tmp.Str(tmp.path / "nada")},
        {"no Dravona data folder: the executable's folder", tmp.Str(programFiles) + sep + sep, false, tmp.Str(exe)},
        {"the Dravona data folder", tmp.Str(programFiles), true, tmp.Str(data)},
    };
    // The program-files folder exists from the start, but its Data subfolder is created only by
    // the last case, so the earlier cases never see it.
    fs::create_directories(programFiles);
    for (const auto& c : cases) {
        // create_directories also creates the missing parent folders up to Data.
        if (c.makeData) fs::create_directories(data);
        // An empty string, not nullopt, gives the empty result. The edit then keeps its previous
        // "antes".
        form.programFiles = c.programFiles;
        form.tsSelFolderDbf->edPathDBF->SetText("antes");
        form.DefinePastaPadraoDBF();
        EXPECT_EQ(form.FPastaPadraoDBF, c.expected) << c.what;
        // The edit's text and directory change only when a folder was found. An empty result
        // leaves the edit as it was.
        EXPECT_EQ(form.tsSelFolderDbf->edPathDBF->Text(), c.expected.empty() ? "antes" : c.expected) << c.what;
        if (!c.expected.empty()) {
            EXPECT_EQ(form.tsSelFolderDbf->edPathDBF->Directory(), c.expected) << c.what;
        }
    }
}

// When failProgramFiles makes the lookup fail, the current folder is used instead. Trailing
// separators are trimmed down to a minimum of one character, so the root "/" stays intact.
TEST_F(FMainTest, DefaultFolderFallsBackToTheCurrentFolderOnFailure)
{
    form.failProgramFiles = true;
    form.DefinePastaPadraoDBF();
    std::string cwd = rtl::PathToString(fs::current_path());
    while (cwd.size() > 1 && cwd.back() == rtl::PathDelim) cwd.pop_back();
    EXPECT_EQ(form.FPastaPadraoDBF, cwd);
    EXPECT_EQ(form.tsSelFolderDbf->edPathDBF->Text(), cwd);
}

} // namespace
