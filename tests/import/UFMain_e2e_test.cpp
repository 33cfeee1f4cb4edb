// The whole road: the wizard driven through its buttons over a source folder written by python3-dbf (an
// independent DBF writer) and read through the "DBF" provider, into a target database on the embedded
// Firebird engine; the rows written are read back with isql-fb and the three logs compared line by line.
// A second run of the program finds the custom formulas of the first and deletes them after the typed code.
#include "UFMainWizard.h"

#include "dbfprovider/DBFProvider.h"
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

// The source tables: fields as the source software declares them, rows in file order.
const char* const kFonte = R"json({"tables": [
 {"name": "latex",
  "fields": "ID N(10,0); GRUPOBASE C(3); GRUPO C(3); LINHA C(4); CODIGO C(20); DESCRICAO C(60); BASE C(3); BASEAPELID C(20); EMBALAGEM C(4); ULTATUALIZ D",
  "rows": [
   [1, "G1", "999", "10", "DV-001", "Areia do Deserto", "P", "P", "1", "2024-03-15"],
   [2, "G1", "999", "10", "DV-001", "Areia do Deserto", "P", "P", "2", "2024-03-15"],
   [3, "G1", "999", "10", " dv-002 ", "Azul  Sereno", "M", "M", "1", "2024-03-15"],
   [4, "G1", "001", "10", "STD-100", "Cor de catálogo", "P", "P", "1", "2024-03-15"],
   [5, "G1", "999", "X1", "DV-003", "Linha errada", "P", "P", "1", "2024-03-15"],
   [6, "G1", "999", "20", "DV-004", "Não autorizada", "M", "M", "1", "2024-03-15"],
   [7, "G1", "999", "10", "DV-005", "Quantidade zero", "P", "P", "1", "2024-03-15"],
   [8, "G1", "999", "20", "DV-006", "Sem corantes", "P", "P", "1", "2024-03-15"]]},
 {"name": "formlatex",
  "fields": "IDLATEX N(10,0); PIGTO C(30); QTDE N(12,4)",
  "rows": [[1, "AM", 12.5], [1, "PR", 0.75], [2, "AM", 25.0], [3, "AZ", 8.0], [4, "AZ", 1.0],
           [7, "AZ", 2.0], [7, "PR", 0.0]]},
 {"name": "precos",
  "fields": "ORDEM N(6,0); PRODUTO C(30); DESCRICAO C(60); PESOESP N(8,3); PRECO N(12,4); UN C(3); EMBA C(4); ULTPRECO N(12,4); IPI N(6,2); SEMSUBST C(1); SUBSTRIB C(1); LUCROVENDA N(8,2); CODORIGINA C(10); OBSOLETO C(1); FATORMAQ N(8,4); MVA N(8,2)",
  "rows": [
   [1, "AM", "AMARELO", 1.0, 48.9, "UN", "", 48900.0, 0.0, "N", "N", 30.0, "", "N", 1.0, 0.0],
   [2, "SECANTE", "SECANTE UNIVERSAL", 1.0, 12.0, "UN", "", 12.0, 0.0, "N", "N", 30.0, "", "N", 1.0, 0.0],
   [3, "PR", "PRETO", 1.0, 0.0, "UN", "", 0.0, 0.0, "N", "N", 30.0, "", "N", 1.0, 0.0],
   [4, "LF-P-36", "BASE P LATEX FOSCO", 1.0, 49.9, "UN", " 2", 49.9, 0.0, "N", "N", 30.0, "", "N", 1.0, 0.0],
   [5, "LF-T", "BASE T LATEX FOSCO", 1.0, 10.0, "UN", "1A", 10.0, 0.0, "N", "N", 30.0, "", "N", 1.0, 0.0],
   [6, "ES-M", "BASE M ESMALTE", 1.0, 10.0, "UN", "1", 10.0, 0.0, "N", "N", 30.0, "", "N", 1.0, 0.0]]}
]})json";

class WizardEndToEnd : public WizardTest {
protected:
    void SetUp() override
    {
        RegisterDBFProvider(); // the real provider, whatever an earlier test registered
        WizardTest::SetUp();
        std::string out;
        // FAIL() in SetUp is a fatal failure, so gtest skips the test body. A missing module
        // therefore shows as a failed test with the install hint, not as a skipped test.
        if (fbtest::Run("/usr/bin/python3 -c 'import dbf'", out) != 0)
            FAIL() << "python3-dbf is not installed (apt-get install python3-dbf)";
        Source = Folder / "Dravona";
        std::string definition = kFonte;
        // Index 1 is just after the opening brace, so the object becomes {"folder": "<Source>",
        // "tables": [...]} and the script learns where to write the tables.
        definition.insert(1, "\"folder\": \"" + Source.string() + "\", ");
        const fs::path definitionFile = Folder / "fonte.json";
        std::ofstream(definitionFile) << definition;
        const std::string script = std::string(PROJECT_SOURCE_DIR) + "/tests/import/source_tables.py";
        // The script reads the definition on standard input. A nonzero exit fails the set-up and
        // prints the script's output, so a writer error is visible rather than showing up later as
        // missing tables.
        ASSERT_EQ(fbtest::Run("/usr/bin/python3 " + fbtest::Quote(script) + " < " +
                                  fbtest::Quote(definitionFile.string()),
                              out),
                  0)
            << out;
    }

    // A new run of the program on the same installation.
    void Restart()
    {
        // This is the same setup as WizardTest::SetUp on the same Folder, database and
        // configuration. The new form writes its logs under Folder/Logs with the name
        // "importador", just as the first run did.
        Form.reset();
        Form = std::make_unique<TWizardProbe>();
        Form->exeFolder = Folder.string();
        Form->exeName = "importador";
        Form->dmFDB->SetPastaConfiguracao(Folder.string());
        // The recorder is cleared so that Message(0) refers to the second run's first box, not the
        // first run's.
        dialogs.seen.clear();
    }

    // From the start page to the pre-analysis page.
    void Analyse(int kind)
    {
        // Button 0 chooses formulas and button 1 chooses prices. When the target already holds
        // custom formulas, "Próximo" leads to the data-present page, and Analyse stops there so
        // the caller can give the consent.
        Form->tsMain->rgSelImporta->Button(kind)->click();
        Form->tsMain->sbMainProximo->click();
        if (Page() == Form->tsTemFormula) return;
        ASSERT_EQ(Page(), Form->tsSelFolderDbf) << Text(Form->tsErro->lbMsgErro);
        // Any other page means the start step failed, and the assertion above prints the error
        // page's message. From the folder page, "Próximo" runs the pre-analysis on Source.
        Form->tsSelFolderDbf->edPathDBF->SetText(Source.string());
        Form->tsSelFolderDbf->sbDbfProximo->click();
    }

    void Import()
    {
        // The import's confirmation box is answered "Sim". Ending anywhere but the result page
        // means the import failed, and the error label is printed.
        ASSERT_EQ(Page(), Form->tsImporta) << Message(0) << Text(Form->tsErro->lbMsgErro);
        dialogs.answers = {kSim};
        Form->tsImporta->sbLogProximo->click();
        ASSERT_EQ(Page(), Form->tsResultado) << Text(Form->tsErro->lbMsgErro);
    }

    std::string Rows(const std::string& select)
    {
        // Firebird's LIST joins the selected column, which must be aliased k, with single spaces
        // into one text. For example, three formula rows give "-1/10/1/1 -1/10/1/2 -2/10/2/1".
        return Db->Value("select cast(list(k, ' ') as varchar(4000)) from (" + select + ")");
    }

    fs::path Source;
};

TEST_F(WizardEndToEnd, FormulasImportedThenFoundDeletedAndImportedAgain)
{
    Analyse(0);
    ASSERT_EQ(Page(), Form->tsImporta) << Message(0) << Text(Form->tsErro->lbMsgErro);
    // Only latex rows 1, 2 and 3 pass. Row 4 is outside group 999 and is not reported. Rows 5 to 8
    // fail for line, authorisation, zero quantity and missing colorants, as the error lines below
    // show.
    EXPECT_EQ(Text(Form->tsImporta->lbTitLogQtd), "Fórmulas válidas encontradas: 3");
    EXPECT_TRUE(Form->tsImporta->lbTitLogErros->isVisibleTo(Form->tsImporta));
    const std::vector<std::string> preImporta{
        "Arquivos: \"latex\" - \"formlatex\"",
        "<<<Erros encontrados>>>",
        "Tabela=\"latex\"|ID=\"5\"|GRUPO=\"999\"|LINHA=\"X1\"|CODIGO=\"DV-003\"|DESCRICAO=\"Linha errada\"|"
        "BASEAPELID=\"P\"|EMBALAGEM=\"1\"|Erro: Produto inválido",
        "Tabela=\"latex\"|ID=\"6\"|GRUPO=\"999\"|LINHA=\"20\"|CODIGO=\"DV-004\"|DESCRICAO=\"Não autorizada\"|"
        "BASEAPELID=\"M\"|EMBALAGEM=\"1\"|Erro: Produto: 20 - Base: 2 - Embalagem: 1|não encontrado / autorizado no "
        "banco de dados do Quarvel-TinzorDV",
        "Tabela=\"latex\"|IDLATEX=\"7\"|PIGTO=\"PR\"|QTDE=\"0\"|Erro: Quantidade inválida",
        "Tabela=\"latex\"|ID=\"8\"|GRUPO=\"999\"|CODIGO=\"DV-006\"|DESCRICAO=\"Sem corantes\"||Erro: Fórmula sem "
        "corantes",
        kTracos,
        "3 fómulas personalizadas válidas encontradas",
        "",
    };
    // The analysis log exists but holds no lines for this source.
    EXPECT_EQ(Lines(Log("_log_analize_formula.log")), std::vector<std::string>{});
    EXPECT_EQ(Lines(Log("_log_pre_importa_formula.log")), preImporta);
    // The memo on the import page shows exactly the pre-import log's lines.
    EXPECT_EQ(MemoLines(Form->tsImporta->mmLog), preImporta);

    Import();
    const std::vector<std::string> posImporta{kTracos, "Fórmulas importadas: 3"};
    EXPECT_EQ(Lines(Log("_log_pos_importa_formula.log")), posImporta);
    EXPECT_EQ(MemoLines(Form->tsResultado->mmResultado), posImporta);
    // The progress label keeps the last count, 3 of 3.
    EXPECT_EQ(Text(Form->tsProgresso->lbProgresso), "Fórmulas processadas: 3/3 (100.0%)");

    Disconnect();
    const std::string cores = "select cod_cor || ':' || cod_cor_usuario || ':' || nome_cor as k from cores where "
                              "cod_colecao = 999 and flag_excluido = 'N' order by cod_cor desc";
    const std::string corantes =
        "select cod_cor || '/' || cod_produto || '/' || cod_base || '/' || cod_embalagem || '/' || cod_corante || "
        "'=' || cast(quantidade_corante * 1000 as integer) as k from formulas_corantes where cod_colecao = 999 "
        "order by cod_cor desc, cod_produto, cod_base, cod_embalagem, cod_corante";
    // Custom colours get negative codes in source order. The DESC ordering puts -1 first. The code
    // " dv-002 " is stored trimmed and upper-cased, and "Azul  Sereno" with its inner spaces
    // collapsed to one.
    EXPECT_EQ(Rows(cores), "-1:DV-001:Areia do Deserto -2:DV-002:Azul Sereno");
    // Quantities are multiplied by 1000 and cast to integer so the text compares exactly. Each key
    // is colour/product/base/packaging/colorant, and rows 1 and 2 of latex share a colour across
    // packagings 1 and 2.
    EXPECT_EQ(Rows(corantes), "-1/10/1/1/1=6250 -1/10/1/1/3=1500 -1/10/1/2/1=12500 -2/10/2/1/2=8000");
    // Every packaging authorised for a colour's product and base has a formula row.
    EXPECT_EQ(Rows("select cod_cor || '/' || cod_produto || '/' || cod_base || '/' || cod_embalagem as k from formulas "
                   "where cod_colecao = 999 order by cod_cor desc, cod_produto, cod_base, cod_embalagem"),
              "-1/10/1/1 -1/10/1/2 -2/10/2/1");

    // The program again: the custom formulas are there; they go after the typed code, and the import runs again.
    Restart();
    Analyse(0);
    // On the second run, the formulas written by the first run send the start step to the
    // data-present page instead of the folder page.
    ASSERT_EQ(Page(), Form->tsTemFormula) << Text(Form->tsErro->lbMsgErro);
    Form->tsTemFormula->cbExcluirFormulas->click();
    // The shown code is typed in lower case. Reaching the folder page afterwards requires the
    // check to accept it in that case.
    Form->tsTemFormula->edChaveVerificacao->setText(Form->tsTemFormula->stTemFormulaChave->text().toLower());
    dialogs.answers = {kSim};
    Form->tsTemFormula->sbTemFormulaProsseguir->click();
    ASSERT_EQ(Page(), Form->tsSelFolderDbf) << Message(0) << Text(Form->tsErro->lbMsgErro);
    // The first run's post-import log is gone before the second import starts.
    EXPECT_FALSE(fs::exists(Log("_log_pos_importa_formula.log"))) << "each run starts its logs afresh";
    Form->tsSelFolderDbf->edPathDBF->SetText(Source.string());
    Form->tsSelFolderDbf->sbDbfProximo->click();
    Import();
    // The same source gives the same analysis lines on the second run.
    EXPECT_EQ(Lines(Log("_log_pre_importa_formula.log")), preImporta);
    // The second import deleted the first one's two colours with its first write.
    auto posExclusao = posImporta;
    // That is 2 because the first import wrote the two colours -1 and -2.
    posExclusao.emplace_back("Fórmulas personalizadas excluídas: 2");
    EXPECT_EQ(Lines(Log("_log_pos_importa_formula.log")), posExclusao);
    Disconnect();
    // After deletion and re-import, the target holds what one import writes: two live colours and
    // four colorant rows, not double that.
    EXPECT_EQ(Db->Value("select count(*) from cores where cod_colecao = 999 and flag_excluido = 'N'"), "2");
    EXPECT_EQ(Db->Value("select count(*) from formulas_corantes where cod_colecao = 999"), "4");
}

TEST_F(WizardEndToEnd, PricesImported)
{
    Analyse(1);
    ASSERT_EQ(Page(), Form->tsImporta) << Message(0) << Text(Form->tsErro->lbMsgErro);
    // Only AM is a valid colorant price. SECANTE is unknown, and PR, with price 0, is left out
    // without an error line. Only LF-P-36 is a valid packaging price: "1A" is not a packaging
    // code, and ES-M is not authorised.
    EXPECT_EQ(Text(Form->tsImporta->lbTitLogQtd),
              "Preços de corantes válidos encontrados: 1\nPreços de Embalagens válidos encontrados: 1");
    const std::vector<std::string> preImporta{
        "Arquivo: precos",
        "<<<Importação de Preços de Corantes - Erros encontrados>>>",
        "Tabela=\"precos\"|PRODUTO=\"SECANTE\"|DESCRICAO=\"SECANTE UNIVERSAL\"|Erro: Corante \"SECANTE\" não "
        "encontrado no banco de dados do Quarvel-TinzorDV",
        kTracos,
        "1 preços de corantes válidos encontrados",
        "",
        "Arquivo: precos",
        "<<<Importação de Preços de Embalagens - Erros encontrados>>>",
        "Tabela=\"precos\"|PRODUTO=\"LF-T\"|DESCRICAO=\"BASE T LATEX FOSCO\"|Erro: Código de embalagem inválido",
        "Tabela=\"precos\"|PRODUTO=\"ES-M\"|DESCRICAO=\"BASE M ESMALTE\"|Erro: Produto: 20 - Base: 2 - Embalagem: "
        "1|não encontrado / autorizado no banco de dados do Quarvel-TinzorDV",
        kTracos,
        "1 preços de embalagens válidos encontrados",
        "",
    };
    EXPECT_EQ(Lines(Log("_log_analize_preco.log")), std::vector<std::string>{});
    EXPECT_EQ(Lines(Log("_log_pre_importa_preco.log")), preImporta);
    EXPECT_EQ(MemoLines(Form->tsImporta->mmLog), preImporta);

    Import();
    const std::vector<std::string> posImporta{kTracos, "Quantidade de preços de bases de cores importados: 1",
                                              "Quantidade de preços de embalagens importados: 1"};
    EXPECT_EQ(Lines(Log("_log_pos_importa_preco.log")), posImporta);
    EXPECT_EQ(MemoLines(Form->tsResultado->mmResultado), posImporta);
    // The prices import keeps the formulas' result title.
    EXPECT_EQ(Text(Form->tsResultado->lbTitResultado), "Resultado da Importação das Fórmulas");

    Disconnect();
    // The first authorised table by code: "TABELA PADRAO" (1). AM: 48900 per 1000 units, package volume 0.5.
    EXPECT_EQ(Rows("select cod_corante || '/' || cod_tabela || '=' || cast(preco_custo * 1000 as integer) as k from "
                   "corantes_tabelas order by 1"),
              "1/1=24450");
    // EMBA " 2" is trimmed to packaging 2, and the price 49.9 is stored unchanged, giving 49900
    // after the ×1000.
    EXPECT_EQ(Rows("select cod_produto || '/' || cod_base || '/' || cod_embalagem || '/' || cod_tabela || '=' || "
                   "cast(preco_custo * 1000 as integer) as k from produtos_be_tabelas order by 1"),
              "10/1/2/1=49900");
}

} // namespace
