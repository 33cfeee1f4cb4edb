// Modal message and confirmation boxes of the wizard. Texts mark line breaks with "|", which becomes CR LF
// before the box shows it. The boxes go through gui::DialogService(), so tests can answer them.
#pragma once

#include "platform/rtl/SysUtils.h"

#include <initializer_list>
#include <string>
#include <string_view>

class QWidget;

class TDlg {
public:
    TDlg() = delete;

    // Error box: caption "Erro", one OK button.
    static void Erro(const std::string& text);
    // Format, then Erro.
    static void ErroFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args);
    // When `condition` holds: focuses `control` (if given and it can take the focus), then Erro(text).
    // Returns the condition.
    static bool ErroSe(bool condition, const std::string& text, QWidget* control = nullptr);
    // Confirmation box: caption "Confirme", buttons "Sim" and "Não", "Não" focused.
    // True exactly when "Sim" is pressed.
    static bool Confirma(const std::string& text);
    // Format, then Confirma.
    static bool ConfirmaFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args);
};
