// The wizard window offscreen: Enter presses the focused button (and "Prosseguir com a importação" from the
// verification-code field), Esc on a real confirmation box answers "Não", and the window fits the screen's
// available area with every button of every page on it.
#include "UFMainProbe.h"
#include "gui_test_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Shows the form and gives it the focus, so key presses reach its focused control.
void Activate(TFMainProbe& form)
{
    form.show();
    form.activateWindow();
    QApplication::processEvents();
}

TEST(Keys, EnterPressesTheFocusedButtonAndProsseguirFromTheCodeField)
{
    DialogRecorder dialogs;
    TFMainProbe form;
    Activate(form);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        dialogs.seen.clear();
        // Start page, nothing chosen: the focused "Próximo" answers with its box.
        form.MostraPagina(form.tsMain);
        form.tsMain->sbMainProximo->setFocus();
        QTest::keyClick(form.tsMain->sbMainProximo, key);
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].Text, "Selecione a tabela a ser importada!");

        // Error page: the focused "Ok" goes back to the start page.
        form.MostraErro("falha");
        form.tsErro->sbMainOkErro->setFocus();
        QTest::keyClick(form.tsErro->sbMainOkErro, key);
        EXPECT_EQ(form.pgMain->currentWidget(), form.tsMain);

        // The verification-code field: Enter is "Prosseguir com a importação" (box not ticked yet).
        form.MostraTemDados(true);
        form.tsTemFormula->cbExcluirFormulas->click();
        form.tsTemFormula->cbExcluirFormulas->setChecked(false);
        form.tsTemFormula->edChaveVerificacao->setFocus();
        QTest::keyClick(form.tsTemFormula->edChaveVerificacao, key);
        ASSERT_EQ(dialogs.seen.size(), 2u);
        EXPECT_EQ(dialogs.seen[1].Text,
                  "Para prosseguir com a importação é necessário excluir as fórmulas personalizadas!");
    }
    // A hidden button is not pressed: the start page's "Próximo" while the error page shows.
    dialogs.seen.clear();
    form.MostraErro("falha");
    form.tsMain->sbMainProximo->setFocus();
    QTest::keyClick(&form, Qt::Key_Return);
    EXPECT_TRUE(dialogs.seen.empty());
}

TEST(Keys, EscOnTheCancelConfirmationAnswersNao)
{
    TFMainProbe form; // the real message boxes
    Activate(form);
    form.MostraPagina(form.tsSelFolderDbf);
    bool asked = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        asked = box->text() == QString::fromUtf8("Deseja cancelar a importação de fórmulas personalizadas?");
        QTest::keyClick(box, Qt::Key_Escape);
    });
    form.tsSelFolderDbf->sbDbfCancelar->click();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(form.isVisible()) << "\"Não\": the wizard stays";
    EXPECT_EQ(form.pgMain->currentWidget(), form.tsSelFolderDbf);
}

// Run also on a 1280 x 900 screen at 150 % (a CTest entry of its own sets GUI_TEST_SMALL_SCREEN).
TEST(ScreenFit, WindowAndEveryButtonWithinTheAvailableArea)
{
    DialogRecorder dialogs;
    TFMainProbe form;
    Activate(form);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    if (std::getenv("GUI_TEST_SMALL_SCREEN"))
        ASSERT_LT(area.width(), 1024) << "the small screen's configuration was not applied";
    else
        EXPECT_EQ(form.size(), QSize(1024, 660)) << "a large screen keeps the design size";
    EXPECT_TRUE(area.contains(form.frameGeometry()))
        << area.width() << "x" << area.height() << " vs " << form.frameGeometry().width() << "x"
        << form.frameGeometry().height() << "+" << form.frameGeometry().x() << "+" << form.frameGeometry().y();
    for (QWidget* page : std::initializer_list<QWidget*>{form.tsMain, form.tsErro, form.tsSelFolderDbf, form.tsImporta,
                                                         form.tsTemFormula, form.tsResultado}) {
        form.MostraPagina(page);
        if (page == form.tsTemFormula) form.tsTemFormula->cbExcluirFormulas->setChecked(true);
        QApplication::processEvents();
        for (QPushButton* b : page->findChildren<QPushButton*>()) {
            if (!b->isVisibleTo(page)) continue;
            const QRect r(b->mapTo(&form, QPoint(0, 0)), b->size());
            EXPECT_TRUE(form.rect().contains(r)) << b->objectName().toStdString();
        }
    }
}

} // namespace
