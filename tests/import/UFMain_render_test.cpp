// Renders every page of the wizard, filled as a run would fill it, so a person can look at them without an
// import. Each picture must be the window's size and more than a blank page; with RENDER_PAGES_DIR set the
// pictures are also written there as PNG files (scripts/render-pages.sh does that).
#include "UFMainProbe.h"
#include "gui_test_dialogs.h"

#include "platform/gui/FolderEdit.h"
#include "platform/gui/RadioGroup.h"
#include "platform/rtl/FormatSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <functional>

namespace {

// One picture: the PNG's base name without extension, and the steps that bring a freshly shown
// form into the state the picture shows.
struct Shot {
    const char* file;
    std::function<void(TFMainProbe&)> prepare;
};

// Each shot starts from a new form, so a prepare never has to undo an earlier one. "01-inicio" is
// the start page exactly as built.
const Shot kShots[] = {
    {"01-inicio", [](TFMainProbe&) {}},
    {"02-inicio-formulas", [](TFMainProbe& f) { f.tsMain->rgSelImporta->Button(0)->click(); }},
    {"03-aguarde",
     [](TFMainProbe& f) {
         f.MostraAguarde("Verificando fórmulas personalizadas no banco de dados do Quarvel-TinzorDV...");
     }},
    {"04-erro",
     [](TFMainProbe& f) {
         f.MostraErro("Não foi possível conectar ao banco de dados do Quarvel-TinzorDV!|"
                      "I/O error during \"open\" operation for file \"/dados/QUARVEL.FDB\"");
     }},
    {"05-pasta-formulas",
     [](TFMainProbe& f) {
         // The import kind is set on the radio group directly, and the folder is typed, before the
         // folder page is shown for that kind: formulas here, price tables in the next shot.
         f.tsMain->rgSelImporta->SetItemIndex(0);
         f.tsSelFolderDbf->edPathDBF->SetText("/home/operador/Dravona/Default/Data");
         f.MostraPagina(f.tsSelFolderDbf);
     }},
    {"06-pasta-precos",
     [](TFMainProbe& f) {
         f.tsMain->rgSelImporta->SetItemIndex(1);
         f.tsSelFolderDbf->edPathDBF->SetText("/home/operador/Dravona/Default/Data");
         // Three table names with non-ASCII letters, with row 0 chosen, as the price step fills
         // the list.
         for (const char* t : {"TABELA PADRÃO", "TABELA PROMOCIONAL", "TABELA ATACADO"})
             f.tsSelFolderDbf->lbTabelasFinanceiras->addItem(QString::fromUtf8(t));
         f.tsSelFolderDbf->lbTabelasFinanceiras->setCurrentRow(0);
         f.MostraPagina(f.tsSelFolderDbf);
     }},
    {"07-pre-analise",
     [](TFMainProbe& f) {
         // The count and log text follow the shape the pre-analysis step writes: a file header, an
         // error section, a dashed rule and the total.
         f.tsImporta->lbTitLogQtd->setText(QString::fromUtf8("Fórmulas válidas encontradas: 1.234"));
         f.tsImporta->mmLog->setPlainText(
             QString::fromUtf8("Arquivos: \"latex\" - \"formlatex\"\n<<<Erros encontrados>>>\n"
                               "codcor=\"AB 12\"|produto=\"7\"|base=\"3\"|Erro: Base não encontrada\n"
                               "codcor=\"CD 34\"|produto=\"9\"|base=\"1\"|Erro: Corante não encontrado\n"
                               "--------------------------------------------------------------------------------\n"
                               "1.234 fómulas personalizadas válidas encontradas\n"));
         f.MostraPagina(f.tsImporta);
     }},
    {"08-tem-formulas", [](TFMainProbe& f) { f.MostraTemDados(true); }},
    {"09-tem-precos-chave",
     [](TFMainProbe& f) {
         // The price variant of the page; clicking the box brings up the verification-key panel,
         // as the steps test checks.
         f.MostraTemDados(false);
         f.tsTemFormula->cbExcluirFormulas->click();
     }},
    {"10-progresso",
     [](TFMainProbe& f) {
         // Progress goes to 0 of 0 before the page shows and to 1234 of 2000 after, so the picture
         // holds a part-filled bar.
         f.AtualizaProgresso(0, 0);
         f.MostraPagina(f.tsProgresso);
         f.AtualizaProgresso(1234, 2000);
     }},
    {"11-resultado",
     [](TFMainProbe& f) {
         f.tsResultado->lbTitResultadoQtd->setText(QString::fromUtf8("Fórmulas importadas: 1.232"));
         f.tsResultado->mmResultado->setPlainText(
             QString::fromUtf8("codcor=\"EF 56\"|Erro: violation of PRIMARY or UNIQUE KEY constraint\n"
                               "--------------------------------------------------------------------------------\n"
                               "Fórmulas importadas: 1.232\n"));
         f.MostraPagina(f.tsResultado);
     }},
};

TEST(RenderPages, EveryPageRendersAtTheWindowSize)
{
    // pt-BR format settings hold for the whole test, so any number the form formats uses that
    // locale's separators.
    rtl::ScopedFormatSettings ptbr(rtl::PtBrFormatSettings());
    // Unset or empty: the pictures are only checked, never written.
    const QString dir = qEnvironmentVariable("RENDER_PAGES_DIR");
    if (!dir.isEmpty()) QDir().mkpath(dir);
    for (const auto& shot : kShots) {
        // A recorder and a form per shot, so a box or a state left by one shot never reaches the
        // next.
        DialogRecorder dialogs;
        TFMainProbe form;
        form.show();
        shot.prepare(form);
        // Lets pending layout and paint events run, so grab() sees the prepared page and not the
        // one before it.
        QApplication::processEvents();
        const QImage img = form.grab().toImage();
        // 1024 x 660 is the design size that the keys test expects on a large screen.
        EXPECT_EQ(img.size(), QSize(1024, 660)) << shot.file;
        QSet<QRgb> colours;
        // Every fourth pixel each way: 256 x 165 = 42,240 samples. More than 8 distinct colours
        // separates a drawn page from a blank fill.
        for (int y = 0; y < img.height(); y += 4)
            for (int x = 0; x < img.width(); x += 4) colours.insert(img.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << shot.file << " looks blank";
        if (!dir.isEmpty()) {
            EXPECT_TRUE(img.save(dir + "/" + shot.file + ".png")) << shot.file;
        }
        // No prepare may raise a message box.
        EXPECT_TRUE(dialogs.seen.empty()) << shot.file;
    }
}

} // namespace
