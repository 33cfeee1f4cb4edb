/*
 * Shows modal message boxes through a replaceable service. MessageDlg and CloseOpenBoxes forward
 * to DialogService, which returns the installed service or a static Qt one. The Qt service builds
 * a QMessageBox with CreateBox and centres it on the primary screen. It records the box in FOpen
 * while the box's nested event loop runs, and maps the clicked button back to its request index.
 * CloseOpen, reached from inside such a loop, rejects the recorded boxes so each exec returns.
 */
#include "platform/gui/MessageDlg.h"

#include "platform/gui/QtText.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace gui {

namespace {

QMessageBox::Icon IconOf(TMsgDlgType type)
{
    switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    // Information leaves the switch and takes the shared return below.
    case TMsgDlgType::mtInformation: break;
    }
    return QMessageBox::Information;
}

TDialogService* gService = nullptr;
constexpr const char* kIndexProperty = "requestIndex";

} // namespace

std::unique_ptr<QMessageBox> TQtDialogService::CreateBox(const TMessageRequest& request)
{
    auto box = std::make_unique<QMessageBox>();
    box->setWindowTitle(QStr(request.Caption));
    box->setText(QStr(request.Text));
    box->setTextFormat(Qt::PlainText);
    box->setIcon(IconOf(request.Type));
    const int n = static_cast<int>(request.Buttons.size());
    for (int i = 0; i < n; ++i) {
        // Roles only place the buttons; the answer is the index, whatever the role.
        const auto role = (i == 0) ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        QPushButton* b = box->addButton(QStr(request.Buttons[static_cast<size_t>(i)]), role);
        b->setProperty(kIndexProperty, i);
        // A DefaultButton outside the button range matches no button, so the box has no default or
        // escape button, yet Execute still answers that index when nothing was clicked.
        if (i == request.DefaultButton) {
            box->setDefaultButton(b);
            box->setEscapeButton(b);
        }
    }
    return box;
}

int TQtDialogService::Execute(const TMessageRequest& request)
{
    auto box = CreateBox(request);
    box->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = box->frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        box->move(r.topLeft());
    }
    // Pushed before exec and popped after it, so FOpen mirrors the nesting of the boxes being
    // shown, innermost last.
    FOpen.push_back(box.get());
    box->exec();
    FOpen.pop_back();
    // The box orders its buttons by role, so each carries its request index.
    if (QAbstractButton* clicked = box->clickedButton()) {
        bool ok = false;
        const int i = clicked->property(kIndexProperty).toInt(&ok);
        if (ok) return i;
    }
    // A box closed without a recorded click, for example by CloseOpen's reject, answers as Escape
    // would.
    return request.DefaultButton;
}

void TQtDialogService::CloseOpen()
{
    // Each box's own loop ends once the loops opened inside it have: reject them all, innermost first.
    for (auto it = FOpen.rbegin(); it != FOpen.rend(); ++it) (*it)->reject();
}

TDialogService& DialogService()
{
    static TQtDialogService qt;
    return gService ? *gService : qt;
}

void SetDialogService(TDialogService* service) { gService = service; }

int MessageDlg(const TMessageRequest& request) { return DialogService().Execute(request); }

void CloseOpenBoxes() { DialogService().CloseOpen(); }

} // namespace gui
