// A test view of the wizard form: its operations made callable and its platform seams replaced (the event
// loop and the progress page's repaint are counted, the program files and executable folders can be set).
#pragma once

#include "import/UFMain.h"
#include "platform/rtl/Exception.h"

#include <optional>
#include <string>

// Exposes the form's operations and replaces its platform seams.
class TFMainProbe : public TFMain {
public:
    using TFMain::AtualizaProgresso;
    using TFMain::DefinePastaPadraoDBF;
    using TFMain::Executa;
    using TFMain::FPastaPadraoDBF;
    using TFMain::MostraAguarde;
    using TFMain::MostraAguardeFmt;
    using TFMain::MostraErro;
    using TFMain::MostraPagina;
    using TFMain::MostraTemDados;
    using TFMain::Ocupado;

    int processed = 0;
    int repainted = 0;
    std::optional<std::string> programFiles; // unset: the real one
    std::optional<std::string> exeFolder;
    bool failProgramFiles = false;

protected:
    void ProcessMessages() override { ++processed; }
    void RepaintProgresso() override { ++repainted; }
    std::string ProgramFilesX86() const override
    {
        if (failProgramFiles) throw Exception("falha do shell");
        return programFiles ? *programFiles : TFMain::ProgramFilesX86();
    }
    std::string PastaExecutavel() const override { return exeFolder ? *exeFolder : TFMain::PastaExecutavel(); }
};
