// Qt's own dialogs speak the operator's language: the folder dialog's buttons and labels come from the
// translations installed with Qt (Debian's qt6-translations-l10n), loaded for the system's locale.
#include "import/UFMain.h"
#include "platform/gui/FolderEdit.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLocale>
#include <QPushButton>
#include <QTranslator>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// The folder dialog's Cancel button and its "Look in" label text, as the operator sees them.
QStringList FolderDialogTexts()
{
    gui::TFolderEdit edit;
    const auto dialog = edit.CreateDialog();
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    QStringList texts;
    for (QDialogButtonBox* box : dialog->findChildren<QDialogButtonBox*>())
        if (QPushButton* cancel = box->button(QDialogButtonBox::Cancel)) texts << cancel->text();
    texts << QFileDialog::tr("Look in:");
    return texts;
}

class Installed {
public:
    explicit Installed(std::unique_ptr<QTranslator> t) : FT(std::move(t))
    {
        if (FT) QCoreApplication::installTranslator(FT.get());
    }
    ~Installed()
    {
        if (FT) QCoreApplication::removeTranslator(FT.get());
    }
    bool Loaded() const { return FT != nullptr; }

private:
    std::unique_ptr<QTranslator> FT;
};

// Portuguese (Brazil) loads and changes Qt's texts; a locale without a translation (C) loads nothing.
TEST(QtTranslation, FolderDialogInTheLocalesLanguage)
{
    const QStringList english = FolderDialogTexts();
    EXPECT_EQ(english, (QStringList{"Cancel", "Look in:"}));
    {
        Installed none(TraducaoQt(QLocale::c()));
        EXPECT_FALSE(none.Loaded());
    }
    Installed pt(TraducaoQt(QLocale(QLocale::Portuguese, QLocale::Brazil)));
    ASSERT_TRUE(pt.Loaded()) << "Qt's translations (qt6-translations-l10n) are not installed";
    EXPECT_EQ(FolderDialogTexts(), (QStringList{"Cancelar", "Procurar em:"}));
}

// Under LANG=pt_BR.UTF-8 (a CTest entry of its own sets GUI_TEST_PT_BR) the system's locale is Portuguese and
// its translation is the one the program loads.
TEST(QtTranslation, SystemLocaleChoosesTheTranslation)
{
    if (std::getenv("GUI_TEST_PT_BR")) {
        ASSERT_EQ(QLocale::system().name(), "pt_BR") << "LANG=pt_BR.UTF-8 was not applied";
    }
    const bool portuguese = QLocale::system().language() == QLocale::Portuguese;
    Installed system(TraducaoQt(QLocale::system()));
    if (portuguese) {
        EXPECT_TRUE(system.Loaded());
    }
    EXPECT_EQ(FolderDialogTexts().front(), portuguese ? "Cancelar" : "Cancel");
}

} // namespace
