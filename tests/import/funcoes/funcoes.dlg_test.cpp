// Message and confirmation boxes: captions, buttons, default, "|" line breaks, focus on error.
#include "import/funcoes/funcoes.dlg.h"

#include "gui_test_dialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// DialogRecorder collects each box shown while it lives, so caption, text, type, buttons and
// default can be compared.
TEST(TDlg, ErroShowsErrorBoxWithLineBreaks)
{
    DialogRecorder rec;
    // Each "|" becomes CR LF, so "||" leaves a blank line between "Motivo: x" and "fim".
    TDlg::Erro("Falhou|Motivo: x||fim");
    ASSERT_EQ(rec.seen.size(), 1u);
    const auto& r = rec.seen[0];
    EXPECT_EQ(r.Caption, "Erro");
    EXPECT_EQ(r.Text, "Falhou\r\nMotivo: x\r\n\r\nfim");
    EXPECT_EQ(r.Type, gui::TMsgDlgType::mtError);
    EXPECT_EQ(r.Buttons, (std::vector<std::string>{"OK"}));
}

TEST(TDlg, ErroFmtFormatsFirst)
{
    DialogRecorder rec;
    // %s and %d take the list's values in order, and the "|" is turned into a line break after
    // formatting.
    TDlg::ErroFmt("Para prosseguir com a importação é necessário excluir %s!|(%d)", {"as fórmulas personalizadas", 3});
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Text,
              "Para prosseguir com a importação é necessário excluir as fórmulas personalizadas!\r\n(3)");
}

TEST(TDlg, ConfirmaAsksSimOrNaoWithNaoAsDefault)
{
    DialogRecorder rec;
    // answers are button indexes taken in turn: 0 is Sim and 1 is Não. The third call has no
    // answer left and gets the default.
    rec.answers = {0, 1};
    EXPECT_TRUE(TDlg::Confirma("Deseja cancelar?|Sim ou não"));
    EXPECT_FALSE(TDlg::Confirma("Deseja cancelar?"));
    EXPECT_FALSE(TDlg::Confirma("Fechou a caixa")) << "no answer scripted: the default, \"Não\"";
    ASSERT_EQ(rec.seen.size(), 3u);
    const auto& r = rec.seen[0];
    EXPECT_EQ(r.Caption, "Confirme");
    EXPECT_EQ(r.Text, "Deseja cancelar?\r\nSim ou não");
    EXPECT_EQ(r.Type, gui::TMsgDlgType::mtConfirmation);
    EXPECT_EQ(r.Buttons, (std::vector<std::string>{"Sim", "Não"}));
    // Index 1 is Não, so a box closed without a choice counts as a refusal.
    EXPECT_EQ(r.DefaultButton, 1);
}

TEST(TDlg, ConfirmaFmtFormatsFirst)
{
    DialogRecorder rec;
    rec.answers = {0};
    // %0:s reuses the first value by position after %s has taken it, so one value fills both
    // places.
    EXPECT_TRUE(TDlg::ConfirmaFmt("A T E N Ç Ã O!!!||A exclusão d%s é um processo que não pode ser desfeito!||"
                                  "Confirma a exclusão d%0:s?",
                                  {"os preços da tabela"}));
    EXPECT_EQ(rec.seen.at(0).Text,
              "A T E N Ç Ã O!!!\r\n\r\nA exclusão dos preços da tabela é um processo que não pode ser desfeito!"
              "\r\n\r\nConfirma a exclusão dos preços da tabela?");
}

TEST(TDlg, ErroSeShowsAndFocusesOnlyWhenTheConditionHolds)
{
    DialogRecorder rec;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    auto* target = new QLineEdit(&window);
    layout->addWidget(other);
    layout->addWidget(target);
    window.show();
    QApplication::setActiveWindow(&window);
    other->setFocus();

    // A false condition shows no box, returns false and leaves the focus where it was.
    EXPECT_FALSE(TDlg::ErroSe(false, "nada", target));
    EXPECT_TRUE(rec.seen.empty());

    EXPECT_TRUE(TDlg::ErroSe(true, "Informe|a pasta", target));
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Text, "Informe\r\na pasta");
    // A true condition shows the box and moves the focus to the given control.
    EXPECT_EQ(window.focusWidget(), target);

    target->setEnabled(false); // cannot take the focus: the box still shows
    other->setFocus();
    EXPECT_TRUE(TDlg::ErroSe(true, "x", target));
    // A disabled control cannot take the focus, so it stays on other, yet ErroSe still returns
    // true.
    EXPECT_EQ(window.focusWidget(), other);
    // With no control given, the box is still shown.
    EXPECT_TRUE(TDlg::ErroSe(true, "sem controle"));
    EXPECT_EQ(rec.seen.size(), 3u);
}

TEST(TDlg, RealConfirmationBoxDefaultsToNao)
{
    // Enter on the real box presses the focused default button.
    QTimer::singleShot(0, [] {
        // The zero-delay timer fires inside the modal box's event loop, so the active modal widget
        // is the confirmation box.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Confirme"));
        EXPECT_EQ(box->defaultButton()->text(), QString::fromUtf8("Não"));
        // Clicking the default button gives the answer Enter would, and Confirma must turn that
        // into false.
        box->defaultButton()->click();
    });
    EXPECT_FALSE(TDlg::Confirma("Deseja cancelar a importação de fórmulas personalizadas?"));
}

} // namespace
