// Control helpers and system folders.
#include "import/funcoes/funcoes.lcl.h"

#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

TEST(TCtrlHlp, HabilitaExibeSetsEnabledAndVisibleOfEveryControl)
{
    QWidget parent;
    auto* a = new QPushButton(&parent);
    auto* b = new QPushButton(&parent);
    // The parent is shown so that isVisible reflects each button's own flag; under a hidden parent
    // every child reads as not visible.
    parent.show();
    // The flag is applied to both enabled and visible of every control, and it is also the return
    // value.
    EXPECT_FALSE(TCtrlHlp::HabilitaExibe(false, {a, b}));
    EXPECT_FALSE(a->isEnabled());
    EXPECT_FALSE(b->isVisible());
    EXPECT_TRUE(TCtrlHlp::HabilitaExibe(true, {a, b}));
    EXPECT_TRUE(a->isEnabled());
    EXPECT_TRUE(a->isVisible());
    EXPECT_TRUE(b->isEnabled());
    EXPECT_TRUE(b->isVisible());
}

TEST(TUtilsWindows, ProgramIs64Bit) { EXPECT_TRUE(TUtilsWindows::Sistema64Bits()); }

TEST(TPathWindows, NoProgramFilesFolderOutsideWindows)
{
#ifdef _WIN32
    EXPECT_FALSE(TPathWindows::ProgramFilesX86().empty());
#else
    // Outside Windows there is no such folder, so the call gives an empty path.
    EXPECT_EQ(TPathWindows::ProgramFilesX86(), "");
#endif
}

} // namespace
