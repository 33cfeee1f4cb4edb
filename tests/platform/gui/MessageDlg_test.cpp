// Message boxes: the Qt box as built for a request, and answering a real modal box.
#include "platform/gui/MessageDlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

gui::TMessageRequest Confirmation()
{
    gui::TMessageRequest r;
    r.Caption = "Confirme";
    r.Text = "Linha um\r\nLinha dois";
    r.Type = gui::TMsgDlgType::mtConfirmation;
    r.Buttons = {"Sim", "Não"};
    r.DefaultButton = 1;
    return r;
}

TEST(MessageDlg, BuildsTheBoxOfTheRequest)
{
    auto box = gui::TQtDialogService::CreateBox(Confirmation());
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Confirme"));
    EXPECT_EQ(box->text(), QStringLiteral("Linha um\nLinha dois"));
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    ASSERT_EQ(box->buttons().size(), 2);
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), QString::fromUtf8("Não"));
    EXPECT_EQ(box->escapeButton(), box->defaultButton());
}

// Answers the next modal box by a key or by clicking the button with the given caption.
void AnswerNextBox(std::function<void(QMessageBox*)> answer)
{
    QTimer::singleShot(0, [answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        answer(box);
    });
}

QAbstractButton* ButtonNamed(QMessageBox* box, const char* caption)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == QString::fromUtf8(caption)) return b;
    return nullptr;
}

TEST(MessageDlg, RealBoxAnswersWithTheIndexOfThePressedButton)
{
    gui::TQtDialogService service;
    AnswerNextBox([](QMessageBox* box) { ButtonNamed(box, "Sim")->click(); });
    EXPECT_EQ(service.Execute(Confirmation()), 0);
    AnswerNextBox([](QMessageBox* box) { ButtonNamed(box, "Não")->click(); });
    EXPECT_EQ(service.Execute(Confirmation()), 1);
    AnswerNextBox([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
    EXPECT_EQ(service.Execute(Confirmation()), 1);
    AnswerNextBox([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
    EXPECT_EQ(service.Execute(Confirmation()), 1) << "Enter presses the default button, \"Não\"";
}

// Closing the shown boxes (a stop asked for while they wait): each answers its default button, a box opened
// inside another one as well, and no box stays on the screen.
TEST(MessageDlg, CloseOpenAnswersEveryShownBoxWithItsDefault)
{
    gui::TQtDialogService service;
    service.CloseOpen(); // none shown: nothing to do
    gui::TMessageRequest inner;
    inner.Caption = "Erro";
    inner.Text = "Caixa de dentro";
    inner.Type = gui::TMsgDlgType::mtError;
    inner.Buttons = {"OK"};
    int innerAnswer = -1;
    AnswerNextBox([&](QMessageBox*) {
        QTimer::singleShot(0, [&] { service.CloseOpen(); });
        innerAnswer = service.Execute(inner);
    });
    EXPECT_EQ(service.Execute(Confirmation()), 1);
    EXPECT_EQ(innerAnswer, 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

struct Recorder : gui::TDialogService {
    std::vector<gui::TMessageRequest> seen;
    int answer = 0;
    int Execute(const gui::TMessageRequest& r) override
    {
        seen.push_back(r);
        return answer;
    }
};

TEST(MessageDlg, ServiceCanBeReplacedAndRestored)
{
    Recorder rec;
    rec.answer = 7;
    gui::SetDialogService(&rec);
    EXPECT_EQ(gui::MessageDlg(Confirmation()), 7);
    gui::SetDialogService(nullptr);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Caption, "Confirme");
    EXPECT_NE(dynamic_cast<gui::TQtDialogService*>(&gui::DialogService()), nullptr);
}

} // namespace
