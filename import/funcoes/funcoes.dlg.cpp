/*
 * Shows the wizard's error and confirmation boxes. Each one fills a gui::TMessageRequest and hands
 * it to gui::MessageDlg after turning every "|" into CR LF. The Fmt variants format first and then
 * delegate.
 */
#include "import/funcoes/funcoes.dlg.h"

#include "import/funcoes/funcoes.comum.h"
#include "platform/gui/MessageDlg.h"

#include <QWidget>

namespace {

std::string QuebraLinhas(const std::string& text) { return TStr::Substitui(text, "|", "\r\n"); }

// The focus is only moved to a control that is enabled, visible and accepts focus; otherwise
// setFocus is skipped.
bool PodeReceberFoco(const QWidget* w) { return w->isEnabled() && w->isVisible() && w->focusPolicy() != Qt::NoFocus; }

} // namespace

void TDlg::Erro(const std::string& text)
{
    gui::TMessageRequest r;
    r.Caption = "Erro";
    r.Text = QuebraLinhas(text);
    r.Type = gui::TMsgDlgType::mtError;
    r.Buttons = {"OK"};
    r.DefaultButton = 0;
    gui::MessageDlg(r);
}

void TDlg::ErroFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args)
{
    Erro(rtl::Format(format, args));
}

bool TDlg::ErroSe(bool condition, const std::string& text, QWidget* control)
{
    if (condition) {
        // The control gets the focus before the modal box opens.
        if (control && PodeReceberFoco(control)) control->setFocus(Qt::OtherFocusReason);
        Erro(text);
    }
    return condition;
}

bool TDlg::Confirma(const std::string& text)
{
    gui::TMessageRequest r;
    r.Caption = "Confirme";
    r.Text = QuebraLinhas(text);
    r.Type = gui::TMsgDlgType::mtConfirmation;
    r.Buttons = {"Sim", "Não"};
    // Button index 1 is "Não", so Enter on its own declines. The box returns 0 only for "Sim".
    r.DefaultButton = 1;
    return gui::MessageDlg(r) == 0;
}

bool TDlg::ConfirmaFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args)
{
    return Confirma(rtl::Format(format, args));
}
