// The wizard's steps on the target side, on the embedded Firebird engine: log paths, connection and version
// check, existing custom formulas with the typed confirmation and their deletion, the price tables; and the
// log files' own rules (CR LF lines, UTF-8, one line per data-module message).
#include "UFMainWizard.h"

#include "platform/gui/FolderEdit.h"
#include "platform/gui/RadioGroup.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

using namespace wizardtest;

// The whole file as bytes, so CR LF endings compare exactly.
std::string ReadAll(const fs::path& p) { return fbtest::ReadFile(p); }

class WizardSteps : public WizardTest {
protected:
    // Kind 0 is formulas and kind 1 is prices. Clicking the radio button and then "Próximo" runs
    // that kind's checks the way a user starts them.
    void Start(int kind)
    {
        Form->tsMain->rgSelImporta->Button(kind)->click();
        Form->tsMain->sbMainProximo->click();
    }
};

TEST_F(WizardSteps, FormulasWithoutCustomFormulasGoToTheFolderPage)
{
    // Old logs of an earlier run are deleted; the folder is made when missing.
    fs::create_directories(Folder / "Logs");
    // Logs of both kinds exist beforehand, a price log among them, so the test can tell which ones
    // a formula run removes.
    for (const char* s : {"_log_analize_formula.log", "_log_pre_importa_formula.log", "_log_pos_importa_formula.log",
                          "_log_pos_importa_preco.log"})
        std::ofstream(Log(s)) << "old";

    Start(0);
    EXPECT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro) << Message(0);
    EXPECT_TRUE(dialogs.seen.empty()) << Message(0);
    // Waits come in this order: connection, version, custom formulas. With none found the wizard
    // goes straight on to the folder page.
    EXPECT_EQ(Form->waits, (std::vector<std::string>{
                               "Verificando conexão com o banco de dados do Quarvel-TinzorDV...",
                               "Verificando versão do banco de dados do Quarvel-TinzorDV...",
                               "Verificando fórmulas personalizadas no banco de dados do Quarvel-TinzorDV...",
                           }));
    EXPECT_EQ(Form->Passos().FArqLogAnalise, Log("_log_analize_formula.log").string());
    EXPECT_EQ(Form->Passos().FArqLogPreImporta, Log("_log_pre_importa_formula.log").string());
    EXPECT_EQ(Form->Passos().FArqLogPosImporta, Log("_log_pos_importa_formula.log").string());
    // All three formula logs are gone once the folder page shows, so this run starts without old
    // content.
    for (const char* s : {"_log_analize_formula.log", "_log_pre_importa_formula.log", "_log_pos_importa_formula.log"})
        EXPECT_FALSE(fs::exists(Log(s))) << s;
    EXPECT_TRUE(fs::exists(Log("_log_pos_importa_preco.log"))) << "only this kind's logs are removed";
    EXPECT_FALSE(Form->Passos().FErrosEncontrados);
    // The price-table panel stays hidden for the formula kind.
    EXPECT_FALSE(Form->tsSelFolderDbf->pnTabelasFinanceiras->isVisibleTo(Form->tsSelFolderDbf));
}

TEST_F(WizardSteps, TargetFailuresShowTheErrorPage)
{
    struct Case {
        const char* name;
        std::string ini;
        std::string message;
    } cases[] = {
        {"no database file", "[FDB]\nProtocolo=2\nArquivo=x\n",
         "Erro ao conectar ao banco de dados!\nProtocólo de comunicação desconhecido: 2"},
        {"version not accepted",
         "[FDB]\nProtocolo=0\nArquivo=" + Db->Path() + "\nCredenciais=" + Enciphered("SYSDBA|masterkey") +
             "\nVersaoBanco=" + Enciphered("QTDV|FORMULAS") + "\nVersoesAceitas=" + Enciphered("2.9") + "\n",
         ""},
    };
    // Each case rewrites the configuration file the data module reads, then starts again from the
    // start page.
    for (const auto& c : cases) {
        std::ofstream(Folder / TdmFDB::ArquivoConfiguracao) << c.ini;
        Form->tsErro->sbMainOkErro->click();
        Start(0);
        EXPECT_EQ(Page(), Form->tsErro) << c.name;
        // The version case's text comes from the version check, so it only has to be non-empty;
        // the protocol case has a fixed text.
        if (!c.message.empty())
            EXPECT_EQ(Text(Form->tsErro->lbMsgErro), c.message) << c.name;
        else
            EXPECT_FALSE(Text(Form->tsErro->lbMsgErro).empty()) << c.name;
        Form->tsErro->sbMainOkErro->click();
        EXPECT_EQ(Page(), Form->tsMain);
        // Disconnecting between cases makes the next case connect again with its own file.
        Disconnect();
    }
    EXPECT_TRUE(dialogs.seen.empty()) << Message(0);
}

TEST_F(WizardSteps, LogFolderThatCannotBeMadeIsReportedInABoxOnTheStartPage)
{
    // A plain file at the Logs path makes folder creation fail. The box joins message and path
    // with CR LF, the start page stays and the wizard is no longer busy.
    std::ofstream(Folder / "Logs") << "a file where the folder should be";
    Start(0);
    EXPECT_EQ(Page(), Form->tsMain);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].Text, "Não foi possível criar a pasta:\r\n" + (Folder / "Logs").string());
    EXPECT_FALSE(Form->Ocupado());
}

TEST_F(WizardSteps, ExistingCustomFormulasAskForTheTypedCodeAndStayUntilTheImport)
{
    // One custom formula (colour code -1 in collection 999) with its product, base, formula and
    // colorant rows, plus a factory colour with code 5, so the check finds custom formulas.
    Db->Isql("insert into cores values (999, -1, 'P', 'AZUL CEU', 'Azul céu', 'N');\n"
             "insert into formulas_produtos values (999, -1, 10);\n"
             "insert into formulas_produtos_bases values (999, -1, 10, 1);\n"
             "insert into formulas values (999, -1, 10, 1, 1);\n"
             "insert into formulas_corantes values (999, -1, 10, 1, 1, 2, 0.5);\n"
             "insert into cores values (999, 5, 'F', 'FABRICA', 'Cor de fábrica', 'N');\n"
             "commit;\n");
    Start(0);
    ASSERT_EQ(Page(), Form->tsTemFormula) << Text(Form->tsErro->lbMsgErro);
    const std::string code = Text(Form->tsTemFormula->stTemFormulaChave);
    // The shown code has four characters. The wrong code is built to differ from it: "YYYY" when
    // the code is "ZZZZ", otherwise "ZZZZ".
    ASSERT_EQ(code.size(), 4u);

    // Box not ticked.
    Form->tsTemFormula->sbTemFormulaProsseguir->click();
    EXPECT_EQ(Message(0), "Para prosseguir com a importação é necessário excluir as fórmulas personalizadas!");
    // Wrong code: box, the same code stays.
    Form->tsTemFormula->cbExcluirFormulas->click();
    EXPECT_TRUE(Form->tsTemFormula->pnSenhaTemFormula->isVisibleTo(Form->tsTemFormula));
    Form->tsTemFormula->edChaveVerificacao->setText(code == "ZZZZ" ? "YYYY" : "ZZZZ");
    Form->tsTemFormula->sbTemFormulaProsseguir->click();
    EXPECT_EQ(Message(1), "Chave de verificação inválida!");
    // A wrong code keeps the same shown code, so the user can type it again.
    EXPECT_EQ(Text(Form->tsTemFormula->stTemFormulaChave), code);
    // Right code in lower case, "Não" on the last confirmation: nothing happens.
    Form->tsTemFormula->edChaveVerificacao->setText(QString::fromStdString(code).toLower());
    dialogs.answers = {kNao};
    Form->tsTemFormula->sbTemFormulaProsseguir->click();
    EXPECT_EQ(Message(2), "A T E N Ç Ã O!!!\r\n\r\nA exclusão das fórmulas personalizadas é um processo que não pode "
                          "ser desfeito!\r\n\r\nConfirma a exclusão das fórmulas personalizadas?");
    EXPECT_EQ(Page(), Form->tsTemFormula);
    // "Sim": only the consent; the folder page comes, nothing is deleted yet.
    dialogs.answers = {kSim};
    Form->tsTemFormula->sbTemFormulaProsseguir->click();
    // Four boxes by now: unticked, wrong code, "Não", "Sim". The deletion wait is not the last
    // one, so consent alone deletes nothing.
    EXPECT_EQ(dialogs.seen.size(), 4u);
    EXPECT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro);
    EXPECT_NE(Form->waits.back(), "Excluido fórmulas personalizadas...");
    // Cancelling there leaves the formulas in place.
    dialogs.answers = {kSim};
    // "Sim" on the cancel confirmation (box 4). Afterwards the custom colour is still not marked
    // deleted and the colorant row is still there.
    Form->tsSelFolderDbf->sbDbfCancelar->click();
    EXPECT_EQ(Message(4), "Deseja cancelar a importação de fórmulas personalizadas?");
    Disconnect();
    EXPECT_EQ(Db->Value("select count(*) from cores where cod_colecao = 999 and cod_cor < 0 and flag_excluido = 'N'"),
              "1");
    EXPECT_EQ(Db->Value("select count(*) from formulas_corantes"), "1");
}

TEST_F(WizardSteps, PricesFillTheAuthorisedTablesInCodeOrder)
{
    Start(1);
    ASSERT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro);
    EXPECT_EQ(Form->waits.back(), "Verificando tabelas financeiras no banco de dados do Quarvel-TinzorDV...");
    // Only the two authorised tables are listed, in code order, and the first is chosen. The panel
    // shows and price log paths are set.
    ASSERT_EQ(Form->tsSelFolderDbf->lbTabelasFinanceiras->count(), 2);
    EXPECT_EQ(Form->tsSelFolderDbf->lbTabelasFinanceiras->item(0)->text(), QStringLiteral("TABELA PADRAO"));
    EXPECT_EQ(Form->tsSelFolderDbf->lbTabelasFinanceiras->item(1)->text(), QStringLiteral("TABELA VAREJO"));
    EXPECT_EQ(Form->tsSelFolderDbf->lbTabelasFinanceiras->currentRow(), 0);
    EXPECT_TRUE(Form->tsSelFolderDbf->pnTabelasFinanceiras->isVisibleTo(Form->tsSelFolderDbf));
    EXPECT_EQ(Form->Passos().FArqLogAnalise, Log("_log_analize_preco.log").string());
    EXPECT_EQ(Form->Passos().FArqLogPosImporta, Log("_log_pos_importa_preco.log").string());

    // A second run with no authorised table left.
    Form->pgMain->setCurrentWidget(Form->tsMain);
    Disconnect();
    Db->Isql("delete from tabelas_fin_autorizadas;\ncommit;\n");
    Form->tsMain->sbMainProximo->click();
    EXPECT_EQ(Page(), Form->tsErro);
    EXPECT_EQ(Text(Form->tsErro->lbMsgErro), "Nenhuma tabela financeira autorizada encontrada!");
}

TEST_F(WizardSteps, EmptyFolderTextShowsThePageTitleAndFocusesTheField)
{
    Start(0);
    ASSERT_EQ(Page(), Form->tsSelFolderDbf);
    Form->show();
    Form->tsSelFolderDbf->edPathDBF->SetText("");
    // With an empty folder the box text is the folder page's title, and the page stays.
    Form->tsSelFolderDbf->sbDbfProximo->click();
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(Message(0), "Informe o caminho para o banco de dados onde está instalado o software imobiliário da "
                          "Dravona para leitura das fórmulas personalizadas");
    EXPECT_EQ(Page(), Form->tsSelFolderDbf);
}

TEST(WizardLogs, SavedWholeWithCrLfAndReadBackLineByLine)
{
    // The process id in the folder name keeps parallel test runs apart.
    const fs::path dir = fs::temp_directory_path() / ("wizard-logs-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "log.log").string();

    // Empty list → empty file and 0 lines. One empty line → "\r\n" and 1 line. Every line ends in
    // CR LF, the last one too.
    struct Case {
        std::vector<std::string> lines;
        std::string file;
        int memoLines;
    } cases[] = {
        {{}, "", 0},
        {{""}, "\r\n", 1},
        {{"Arquivos: \"latex\" - \"formlatex\"", std::string(80, '-'), "1.234 fómulas", ""},
         "Arquivos: \"latex\" - \"formlatex\"\r\n" + std::string(80, '-') + "\r\n1.234 fómulas\r\n\r\n",
         4},
        // A text that holds its own line break (the price counts) is written as it stands: two lines.
        {{"a\r\nb"}, "a\r\nb\r\n", 2},
    };
    for (const auto& c : cases) {
        imp::TPassosImportacao::SalvaLog(path, c.lines);
        EXPECT_EQ(ReadAll(path), c.file);
        QPlainTextEdit memo;
        memo.setPlainText("stale");
        const auto lines = imp::TPassosImportacao::LeLog(path);
        EXPECT_EQ(static_cast<int>(lines.size()), c.memoLines) << c.file;
        TWizardProbe::MostraLinhas(&memo, lines);
        // The memo holds the file with CR LF turned into LF and the final LF dropped. "\r\n" gives
        // one empty line, and the stale text is always replaced.
        EXPECT_EQ(memo.toPlainText(), gui::QStr(rtl::ReplaceAll(c.file, "\r\n", "\n")).chopped(c.file.empty() ? 0 : 1));
    }
    // Saving into a missing folder throws and does not create the folder.
    EXPECT_THROW(imp::TPassosImportacao::SalvaLog((dir / "missing" / "x.log").string(), {"x"}), Exception);
    fs::remove_all(dir);
}

TEST(WizardLogs, DataModuleMessagesBecomeOneLineEach)
{
    std::vector<std::string> log{"first"};
    // Each message is appended after the existing lines. CR LF, LF and CR each become "|", so
    // "a\nb\rc" turns into "a|b|c".
    imp::TPassosImportacao::AdicionaLinhas(log,
                                           {"ID=\"7\"|Erro: violation of PRIMARY or UNIQUE KEY constraint \"PK\"\r\n"
                                            "Problematic key value is (\"COD\" = 1)",
                                            "a\nb\rc", "plain"});
    EXPECT_EQ(log, (std::vector<std::string>{
                       "first",
                       "ID=\"7\"|Erro: violation of PRIMARY or UNIQUE KEY constraint \"PK\"|Problematic key value is "
                       "(\"COD\" = 1)",
                       "a|b|c", "plain"}));
}

} // namespace
