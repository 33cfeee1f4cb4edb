#include "platform/rtl/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace rtl;

namespace {

// A fresh folder under the system temp folder, removed with its contents afterwards.
class TempFolder {
public:
    TempFolder()
    {
        FPath = fs::temp_directory_path() / ("rtl_files_" + std::to_string(::getpid()) + "_" + std::to_string(++FCount));
        fs::remove_all(FPath);
        fs::create_directories(FPath);
    }
    ~TempFolder() { fs::remove_all(FPath); }
    const fs::path& Path() const { return FPath; }
    fs::path Touch(const std::string& name) const
    {
        std::ofstream(FPath / name) << "x";
        return FPath / name;
    }

private:
    fs::path FPath;
    static inline int FCount = 0;
};

} // namespace

TEST(FilesTest, ExecutableFolderHoldsTheRunningProgram)
{
    const fs::path exe = ExecutableFile();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(FileExists(exe));
    EXPECT_EQ(ExecutableFolder(), exe.parent_path());
    EXPECT_TRUE(DirectoryExists(ExecutableFolder()));
}

TEST(FilesTest, TellsFilesFromFoldersAndCreatesAndDeletes)
{
    TempFolder tmp;
    const fs::path file = tmp.Touch("a.txt");
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(DirectoryExists(file));
    EXPECT_FALSE(FileExists(tmp.Path()));
    EXPECT_TRUE(DirectoryExists(tmp.Path()));
    EXPECT_FALSE(FileExists(tmp.Path() / "missing"));

    EXPECT_TRUE(ForceDirectories(tmp.Path() / "x" / "y" / "z"));
    EXPECT_TRUE(DirectoryExists(tmp.Path() / "x" / "y" / "z"));
    EXPECT_TRUE(ForceDirectories(tmp.Path() / "x")); // already there
    EXPECT_FALSE(ForceDirectories(file / "sub")); // a parent is a file
    EXPECT_FALSE(ForceDirectories(""));

    EXPECT_FALSE(DeleteFile(tmp.Path() / "x")); // never a folder
    EXPECT_TRUE(DeleteFile(file));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(DeleteFile(file));
}

TEST(FilesTest, SplitsPathTexts)
{
    struct Case {
        const char* path;
        const char* name;
        const char* dir;
        const char* ext;
    };
    const Case cases[] = {
        {"/dados/latex.dbf", "latex.dbf", "/dados", ".dbf"},
        {"/latex.dbf", "latex.dbf", "/", ".dbf"},
        {"latex", "latex", "", ""},
        {"/a.b/c", "c", "/a.b", ""},
        {"/a/b/", "", "/a/b", ""},
        {"x/.hidden", ".hidden", "x", ".hidden"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
        EXPECT_EQ(ExtractFileDir(c.path), c.dir) << c.path;
        EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
    }
    EXPECT_EQ(ChangeFileExt("/d/t.dbf", ".cdx"), "/d/t.cdx");
    EXPECT_EQ(ChangeFileExt("/d.x/t", ".cdx"), "/d.x/t.cdx");
    EXPECT_EQ(ChangeFileExt("t.tmp.dbf", ""), "t.tmp");
}

TEST(FilesTest, FindsFilesRegardlessOfCase)
{
    TempFolder tmp;
    tmp.Touch("LATEX.DBF");
    tmp.Touch("FormLatex.dbf");
    tmp.Touch("precos.dbf");
    tmp.Touch("precos.DBF");
    tmp.Touch("notas.txt");
    fs::create_directories(tmp.Path() / "sub.dbf");

    auto found = FindFileNoCase(tmp.Path(), "latex.dbf");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), "LATEX.DBF");
    found = FindFileNoCase(tmp.Path(), "formlatex.DBF");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), "FormLatex.dbf");
    found = FindFileNoCase(tmp.Path(), "precos.dbf"); // the exact name wins
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), "precos.dbf");
    found = FindFileNoCase(tmp.Path(), "PRECOS.dbf"); // else the first in byte order
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), "precos.DBF");
    EXPECT_FALSE(FindFileNoCase(tmp.Path(), "cores.dbf"));
    EXPECT_FALSE(FindFileNoCase(tmp.Path() / "missing", "latex.dbf"));

    const auto dbfs = ListFilesWithExtension(tmp.Path(), ".dbf");
    std::vector<std::string> names;
    for (const auto& p : dbfs)
        names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"FormLatex.dbf", "LATEX.DBF", "precos.DBF", "precos.dbf"}));
    EXPECT_TRUE(ListFilesWithExtension(tmp.Path() / "missing", ".dbf").empty());
}

TEST(FilesTest, ConvertsUtf8PathsBothWays)
{
    const std::string text = "/tmp/Fórmulas/preços.dbf";
    EXPECT_EQ(PathToString(ToPath(text)), text);
    EXPECT_EQ(PathToString(ToPath(text).filename()), "preços.dbf");
}
