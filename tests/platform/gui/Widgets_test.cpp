// The own widgets: radio group with no choice, progress ring, folder edit; and the Qt text boundary.
#include "platform/gui/FolderEdit.h"
#include "platform/gui/ProgressRing.h"
#include "platform/gui/QtText.h"
#include "platform/gui/RadioGroup.h"

#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Both CRLF and a lone CR become "\n", one per pair, so "\r\n\r\n" gives exactly one empty line.
// The last two checks show that non-ASCII text passes both ways as UTF-8.
TEST(QtText, TurnsCrLfIntoNewLineAndBack)
{
    EXPECT_EQ(gui::QStr("a\r\nb\r\n\r\nc"), QStringLiteral("a\nb\n\nc"));
    EXPECT_EQ(gui::QStr("a\rb"), QStringLiteral("a\nb"));
    EXPECT_EQ(gui::QStr("Prosseguir com a importação"), QString::fromUtf8("Prosseguir com a importação"));
    EXPECT_EQ(gui::StdStr(QString::fromUtf8("Não")), "Não");
}

TEST(RadioGroup, StartsWithNothingChosenAndCanReturnToIt)
{
    gui::TRadioGroup rg("Grupo", {"Um", "Dois"});
    EXPECT_EQ(rg.title(), QStringLiteral("Grupo"));
    ASSERT_EQ(rg.Count(), 2);
    EXPECT_EQ(rg.Button(1)->text(), QStringLiteral("Dois"));
    // -1 means no button is checked.
    EXPECT_EQ(rg.ItemIndex(), -1);
    rg.SetItemIndex(1);
    EXPECT_EQ(rg.ItemIndex(), 1);
    EXPECT_TRUE(rg.Button(1)->isChecked());
    // -1 unchecks every button, returning the group to its starting state.
    rg.SetItemIndex(-1);
    EXPECT_EQ(rg.ItemIndex(), -1);
    EXPECT_FALSE(rg.Button(0)->isChecked());
    EXPECT_FALSE(rg.Button(1)->isChecked());
    rg.SetItemIndex(0);
    EXPECT_EQ(rg.ItemIndex(), 0);
    // Checking 1 after 0 must still uncheck 0, so clearing the group must not leave it
    // non-exclusive.
    rg.SetItemIndex(1); // still exclusive after clearing
    EXPECT_FALSE(rg.Button(0)->isChecked());
}

TEST(RadioGroup, CallsOnClickForTheOperatorOnly)
{
    gui::TRadioGroup rg("Grupo", {"Um", "Dois"});
    int clicks = 0;
    rg.OnClick = [&] { ++clicks; };
    // Setting the index from code does not call OnClick; only a click on a button does.
    rg.SetItemIndex(0);
    EXPECT_EQ(clicks, 0);
    rg.Button(1)->click();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(rg.ItemIndex(), 1);
}

TEST(ProgressRing, AnimatesOnlyWhileIndeterminateAndShown)
{
    gui::TProgressRing ring;
    EXPECT_EQ(ring.size(), QSize(63, 63));
    EXPECT_FALSE(ring.Indeterminate());
    ring.SetIndeterminate(true);
    // Indeterminate alone does not start the animation; the ring must also be visible.
    EXPECT_FALSE(ring.Animating()); // not shown yet
    ring.show();
    EXPECT_TRUE(ring.Animating());
    const QImage first = ring.grab().toImage();
    // The 120 ms wait gives the arc time to move between the two grabs.
    QTest::qWait(120);
    const QImage later = ring.grab().toImage();
    EXPECT_NE(first, later) << "the arc should have moved";
    ring.hide();
    EXPECT_FALSE(ring.Animating());
    ring.show();
    ring.SetIndeterminate(false);
    EXPECT_FALSE(ring.Animating());
    const QImage still = ring.grab().toImage();
    // No change after 80 ms shows the animation has stopped, not merely slowed.
    QTest::qWait(80);
    EXPECT_EQ(still, ring.grab().toImage());
}

TEST(ProgressRing, DrawsRedArcOnlyWhileIndeterminate)
{
    gui::TProgressRing ring;
    auto reddish = [](const QImage& img) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // Counts opaque, strongly red pixels, so the grey track of a plain ring counts
                // none.
                if (c.alpha() > 200 && c.red() > 200 && c.green() < 80 && c.blue() < 80) ++n;
            }
        return n;
    };
    EXPECT_EQ(reddish(ring.grab().toImage()), 0);
    ring.SetIndeterminate(true);
    // More than 20 such pixels are required, so a few stray pixels are not enough to pass.
    EXPECT_GT(reddish(ring.grab().toImage()), 20);
}

TEST(FolderEdit, DialogIsTheFolderDialogOfTheForm)
{
    gui::TFolderEdit ed;
    // The dialog is built but not shown, so the test reads its settings without running a modal
    // loop.
    auto dlg = ed.CreateDialog();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Selecione a pasta"));
    EXPECT_EQ(dlg->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dlg->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dlg->viewMode(), QFileDialog::Detail);
    EXPECT_FALSE(dlg->filter().testFlag(QDir::Hidden));
    EXPECT_TRUE(dlg->isSizeGripEnabled());
}

TEST(FolderEdit, OpensInTheStartingFolder)
{
    gui::TFolderEdit ed;
    const std::string tmp = gui::StdStr(QDir::tempPath());
    ed.SetDirectory(tmp);
    // Both sides are made absolute, so a path written differently for the same folder still
    // matches.
    EXPECT_EQ(ed.CreateDialog()->directory().absolutePath(), QDir(QDir::tempPath()).absolutePath());
}

TEST(FolderEdit, AcceptHookMayRewriteTheFolder)
{
    gui::TFolderEdit ed;
    std::string seen;
    ed.OnAcceptDirectory = [&](std::string& value) {
        seen = value;
        value += "-x";
    };
    // The hook gets the path by reference, and whatever it leaves there becomes Text.
    ed.AcceptDirectory("/dados/pasta");
    EXPECT_EQ(seen, "/dados/pasta");
    EXPECT_EQ(ed.Text(), "/dados/pasta-x");
}

TEST(FolderEdit, IsReadOnlyAndShortensALongPath)
{
    gui::TFolderEdit ed;
    // Sized to 160 px and shown, so the edit has a real width to shorten against.
    ed.resize(160, 30);
    ed.show();
    const std::string longPath = "/home/operador/Documentos/uma pasta com nome comprido/outra pasta/Data";
    ed.SetText(longPath);
    EXPECT_TRUE(ed.Edit()->isReadOnly());
    EXPECT_EQ(ed.Text(), longPath);
    const QString shown = ed.DisplayedText();
    EXPECT_LT(shown.size(), static_cast<qsizetype>(longPath.size()));
    // U+2026 marks the cut in the shown path. The end with "Data" is kept, while Text still holds
    // the full path.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("Data")));
    ed.resize(2000, 30);
    // At 2000 px the whole path fits, so the shown text equals it.
    EXPECT_EQ(ed.DisplayedText(), gui::QStr(longPath));
}

} // namespace
