/*
 * Tests the rtl file helpers on real files in a temporary folder for each test. The helpers cover
 * existence checks, folder creation, deletion, splitting path text, case-insensitive lookup, UTF-8
 * path conversion and reading only regular files. Reads that could block run under
 * testsupport::RunBounded, and run.Finished is asserted, so a read that never returns fails its
 * case.
 */
#include "platform/rtl/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "BoundedRun.h"

namespace fs = std::filesystem;
using namespace rtl;

namespace {

// A fresh folder under the system temp folder, removed with its contents afterwards.
class TempFolder {
public:
    // The name joins the process id with a per-process counter, so each TempFolder in a run gets
    // its own folder. A leftover folder with the same name is removed first.
    TempFolder()
    {
        FPath = fs::temp_directory_path() /
                ("rtl_files_" + std::to_string(::getpid()) + "_" + std::to_string(++FCount));
        fs::remove_all(FPath);
        fs::create_directories(FPath);
    }
    // The folder and its contents are removed when the object leaves scope, including when an
    // assertion ends the test early.
    ~TempFolder() { fs::remove_all(FPath); }
    const fs::path& Path() const { return FPath; }
    fs::path Touch(const std::string& name) const
    {
        // The temporary ofstream closes at the end of this statement, so the file already holds
        // "x" when the path is returned.
        std::ofstream(FPath / name) << "x";
        return FPath / name;
    }

private:
    fs::path FPath;
    // This counter is shared by all TempFolder objects; inline lets it live in the class without a
    // separate definition.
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

// FileExists and DirectoryExists exclude each other: a folder is no file, and a file is no folder.
TEST(FilesTest, TellsFilesFromFoldersAndCreatesAndDeletes)
{
    TempFolder tmp;
    const fs::path file = tmp.Touch("a.txt");
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(DirectoryExists(file));
    EXPECT_FALSE(FileExists(tmp.Path()));
    EXPECT_TRUE(DirectoryExists(tmp.Path()));
    EXPECT_FALSE(FileExists(tmp.Path() / "missing"));

    // ForceDirectories creates every missing level and returns true when the folder exists
    // afterwards. It returns false when a level cannot be made or the path is empty.
    EXPECT_TRUE(ForceDirectories(tmp.Path() / "x" / "y" / "z"));
    EXPECT_TRUE(DirectoryExists(tmp.Path() / "x" / "y" / "z"));
    EXPECT_TRUE(ForceDirectories(tmp.Path() / "x")); // already there
    EXPECT_FALSE(ForceDirectories(file / "sub"));    // a parent is a file
    EXPECT_FALSE(ForceDirectories(""));

    // DeleteFile refuses folders and returns false when nothing was removed, so a second delete of
    // the same file fails.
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
    // The extension starts at the last dot of the name part only, so "/a.b/c" has none, and
    // ".hidden" is its own extension. A trailing slash gives an empty name and is dropped from the
    // folder.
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
    // ChangeFileExt replaces the last extension, adds one where there was none, and removes it
    // when given an empty text.
    EXPECT_EQ(ChangeFileExt("/d/t.dbf", ".cdx"), "/d/t.cdx");
    EXPECT_EQ(ChangeFileExt("/d.x/t", ".cdx"), "/d.x/t.cdx");
    EXPECT_EQ(ChangeFileExt("t.tmp.dbf", ""), "t.tmp");
}

// FindFileNoCase prefers an exact match. Otherwise it takes the first case-insensitive match in
// byte order, where upper-case letters come before lower-case ones.
TEST(FilesTest, FindsFilesRegardlessOfCase)
{
    TempFolder tmp;
    tmp.Touch("LATEX.DBF");
    tmp.Touch("FormLatex.dbf");
    tmp.Touch("precos.dbf");
    tmp.Touch("precos.DBF");
    tmp.Touch("notas.txt");
    // This folder has a .dbf name and must not appear in the listing below.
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

    // ListFilesWithExtension matches the extension ignoring case and sorts by byte order. That
    // puts FormLatex before LATEX, since 'F' < 'L', and precos.DBF before precos.dbf, since 'D' <
    // 'd'.
    const auto dbfs = ListFilesWithExtension(tmp.Path(), ".dbf");
    std::vector<std::string> names;
    for (const auto& p : dbfs) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"FormLatex.dbf", "LATEX.DBF", "precos.DBF", "precos.dbf"}));
    EXPECT_TRUE(ListFilesWithExtension(tmp.Path() / "missing", ".dbf").empty());
}

// The path holds non-ASCII characters, and both the whole path and the file name must come back
// byte for byte.
TEST(FilesTest, ConvertsUtf8PathsBothWays)
{
    const std::string text = "/tmp/Fórmulas/preços.dbf";
    EXPECT_EQ(PathToString(ToPath(text)), text);
    EXPECT_EQ(PathToString(ToPath(text).filename()), "preços.dbf");
}

// A FIFO without a writer once hung the program that opened it; devices and folders are no files to read.
TEST(FilesTest, ReadsOnlyRegularFilesAndNeverWaitsOnAFifo)
{
    // Creates one entry of each kind a caller might name as a file: a regular file, a link to it,
    // a dangling link, a FIFO with no writer and a folder. /dev/null serves as the device.
    TempFolder tmp;
    std::ofstream(tmp.Path() / "plain.ini", std::ios::binary) << "[FDB]\n";
    // A plain blocking open for reading on a FIFO waits until a writer appears, so this entry is
    // the one that could hang.
    ASSERT_EQ(::mkfifo((tmp.Path() / "fifo.ini").c_str(), 0600), 0);
    fs::create_directory(tmp.Path() / "folder.ini");
    fs::create_symlink(tmp.Path() / "plain.ini", tmp.Path() / "link.ini");
    fs::create_symlink(tmp.Path() / "gone.ini", tmp.Path() / "dangling.ini");
    struct Case {
        const char* What;
        fs::path Path;
        TReadFileResult Result;
        std::string Text; // the file's text, or the reason of a refusal
    };
    const Case cases[] = {
        {"regular file", tmp.Path() / "plain.ini", TReadFileResult::Read, "[FDB]\n"},
        {"link to a regular file", tmp.Path() / "link.ini", TReadFileResult::Read, "[FDB]\n"},
        {"missing", tmp.Path() / "none.ini", TReadFileResult::Missing, ""},
        {"dangling link", tmp.Path() / "dangling.ini", TReadFileResult::Missing, ""},
        {"FIFO without a writer", tmp.Path() / "fifo.ini", TReadFileResult::Refused, "Not a regular file (a FIFO)"},
        {"device", "/dev/null", TReadFileResult::Refused, "Not a regular file (a device)"},
        {"folder", tmp.Path() / "folder.ini", TReadFileResult::Refused, "Not a regular file (a folder)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const auto run = testsupport::RunBounded([&] {
            std::string text, error;
            const TReadFileResult result = ReadRegularFile(c.Path, text, error);
            // Result and text are joined into one string so that a single comparison checks both.
            // The error text is used only for Refused.
            return std::to_string(int(result)) + "|" + (result == TReadFileResult::Refused ? error : text);
        });
        ASSERT_TRUE(run.Finished) << "the read did not return";
        EXPECT_EQ(run.Text, std::to_string(int(c.Result)) + "|" + c.Text);
    }
    // The descriptor handed out blocks again: a regular file is read to its end as usual.
    const TRegularFileOpen opened = OpenRegularFile(tmp.Path() / "plain.ini", O_RDONLY);
    ASSERT_GE(opened.Handle, 0) << opened.Reason();
    EXPECT_EQ(::fcntl(opened.Handle, F_GETFL) & O_NONBLOCK, 0);
    ::close(opened.Handle);
}
