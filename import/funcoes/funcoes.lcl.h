// Control and operating-system helpers of the wizard: showing and enabling controls together, and the
// system folders the wizard looks in.
#pragma once

#include <initializer_list>
#include <string>

class QWidget;

class TCtrlHlp {
public:
    TCtrlHlp() = delete;
    // Sets Enabled and then Visible of every control to `value`; returns `value`.
    static bool HabilitaExibe(bool value, std::initializer_list<QWidget*> controls);
};

class TUtilsWindows {
public:
    TUtilsWindows() = delete;
    // True: the program is a 64-bit program.
    static bool Sistema64Bits();
};

class TPathWindows {
public:
    TPathWindows() = delete;
    // The 32-bit program files folder as the Windows shell gives it (the plain program files folder for a
    // 32-bit program); empty when the shell cannot tell. Empty on systems without such a folder.
    static std::string ProgramFilesX86();
};
