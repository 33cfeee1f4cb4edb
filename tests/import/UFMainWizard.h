// A wizard ready to run its steps in a test: a fresh embedded Firebird database with a small catalogue, the
// configuration file and the installation key beside a temporary "executable folder" (where the logs go),
// the credentials and version values enciphered by the openssl command line. Dialogs go to a recorder; the
// wait texts shown are collected.
#pragma once

#include "UFMainProbe.h"
#include "WizardTarget.h"
#include "fixtures/firebird/FirebirdFixture.h"
#include "gui_test_dialogs.h"
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.crypt.h"
#include "platform/gui/QtText.h"
#include "platform/rtl/Files.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace wizardtest {

namespace fs = std::filesystem;

// A probe that also keeps every wait text shown (the wait label at each run of the event loop).
class TWizardProbe : public TFMainProbe {
public:
    using TFMain::MostraLinhas;
    using TFMain::Passos;

    std::vector<std::string> waits;
    std::optional<std::string> exeName;

protected:
    void ProcessMessages() override
    {
        TFMainProbe::ProcessMessages();
        if (pgMain->currentWidget() == tsAguarde) waits.push_back(gui::StdStr(tsAguarde->lbMsgAguarde->text()));
    }
    std::string NomeExecutavel() const override { return exeName ? *exeName : TFMainProbe::NomeExecutavel(); }
};

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fbtest::PrepareEnvironment();
        Folder = fbtest::WorkFolder() / ("wizard-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Folder);
        fs::create_directories(Folder);
        Db = std::make_unique<fbtest::TTestDatabase>();
        Db->Isql(kCatalogo);
        WriteTargetConfig(Folder, Db->Path());
        Form = std::make_unique<TWizardProbe>();
        Form->exeFolder = Folder.string();
        Form->exeName = "importador";
        Form->dmFDB->SetPastaConfiguracao(Folder.string());
    }
    void TearDown() override
    {
        Form.reset();
        Db.reset();
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }

    QWidget* Page() const { return Form->pgMain->currentWidget(); }
    // Closes the form's connection so isql-fb may open the database file.
    void Disconnect() { Form->dmFDB->cnMain.Disconnect(); }
    fs::path Log(const char* suffix) const { return Folder / "Logs" / (std::string("importador") + suffix); }
    std::string Message(size_t i) const { return i < dialogs.seen.size() ? dialogs.seen[i].Text : "(no box)"; }
    static std::string Text(const QLabel* l) { return gui::StdStr(l->text()); }

    DialogRecorder dialogs;
    fs::path Folder;
    std::unique_ptr<fbtest::TTestDatabase> Db;
    std::unique_ptr<TWizardProbe> Form;
};

// Button answers of a confirmation box.
inline constexpr int kSim = 0;
inline constexpr int kNao = 1;

inline std::vector<std::string> MemoLines(const QPlainTextEdit* m)
{
    std::vector<std::string> out;
    for (const QString& l : m->toPlainText().split(QLatin1Char('\n'))) out.push_back(gui::StdStr(l));
    return out;
}

} // namespace wizardtest
