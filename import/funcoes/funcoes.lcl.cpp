/*
 * Small helpers for the wizard. One sets both enabled and visible on a list of controls. One tells
 * the build's pointer width. One asks the Windows shell for the 32-bit program files folder; on
 * other systems it gives an empty string.
 */
#include "import/funcoes/funcoes.lcl.h"

#include <QWidget>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

bool TCtrlHlp::HabilitaExibe(bool value, std::initializer_list<QWidget*> controls)
{
    for (QWidget* c : controls) {
        c->setEnabled(value);
        c->setVisible(value);
    }
    return value;
}

// Reflects how this program was built, not the width of the operating system it runs on.
bool TUtilsWindows::Sistema64Bits() { return sizeof(void*) == 8; }

std::string TPathWindows::ProgramFilesX86()
{
#ifdef _WIN32
    char buffer[MAX_PATH] = {};
    // A 64-bit build asks for the x86 folder, and a 32-bit build for the plain program files
    // folder, so both get the 32-bit location.
    const int folder = TUtilsWindows::Sistema64Bits() ? CSIDL_PROGRAM_FILESX86 : CSIDL_PROGRAM_FILES;
    if (FAILED(SHGetFolderPathA(nullptr, folder, nullptr, 0, buffer))) return {};
    return buffer;
#else
    return {};
#endif
}
