// Opens arbitrary bytes as a table file and reads every record and field value: whatever the bytes, the
// reader must raise an Exception or succeed, never crash, hang or allocate without bound.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "dbf/DBFDBase.h"
#include "platform/rtl/Exception.h"

namespace {

std::filesystem::path Folder()
{
    static const std::filesystem::path folder = [] {
        auto p = std::filesystem::temp_directory_path() / ("dbf_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

void ReadAll(TDBFDBase& table)
{
    rtl::Variant value;
    int counter = 0;
    TVirtualFieldDesc desc;
    for (int i = 0; i < table.GetFieldCount(); ++i) {
        try {
            table.GetFieldDesc(i, counter, desc);
        } catch (const Exception&) {
        }
    }
    table.OpenFile(true, false);
    for (table.First(); !table.Eof(); table.Next()) {
        if (!table.ReadRecord()) break;
        (void)table.IsDeleted();
        for (int i = 0; i < table.GetFieldCount(); ++i) {
            try {
                if (!table.IsFieldNull(i)) table.GetFieldValue(i, value);
                std::string text;
                table.GetFieldTextTo(i, text);
            } catch (const Exception&) {
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the options; the rest is the file.
    const std::uint8_t options = data[0];
    auto path = Folder() / "t.dbf";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    TDBFDBase table(Folder(), "t.dbf", (options & 1) ? dfdBaseVII : dfdBaseIII);
    table.IgnoreMetadataErrors = options & 2;
    table.IgnoreDataErrors = options & 4;
    table.IgnoreBrokenTables = options & 8;
    table.AllFieldsAsNullable = options & 16;
    table.CodePage = (options & 32) ? dpJapaneseShiftJIS : dpDefault;
    try {
        table.Open();
        ReadAll(table);
    } catch (const Exception&) {
    }
    return 0;
}
