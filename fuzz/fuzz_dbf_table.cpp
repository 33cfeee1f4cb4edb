// Opens arbitrary bytes as a table file and reads every record and field value: whatever the bytes, the
// reader must raise an Exception or succeed, never crash, hang or allocate without bound.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "dbf/DBFDBase.h"
#include "dbf/DBFDialects.h"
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
    // The first byte picks the options.
    const std::uint8_t options = data[0];
    // The rest is the table file, then, behind the marker "--MEMO--", its memo file.
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t marker = bytes.find("--MEMO--");
    const std::string tableBytes = bytes.substr(0, marker);
    auto write = [](const std::filesystem::path& path, const std::string& content) {
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    };
    write(Folder() / "t.dbf", tableBytes);
    std::error_code ec;
    std::filesystem::remove(Folder() / "t.DBT", ec);
    if (marker != std::string::npos) write(Folder() / "t.DBT", bytes.substr(marker + 8));
    // Bits 6-7 pick the dialect class (dBase III, Clipper, dBase V, dBase VII), bit 0 the dBase VII layout.
    static const TDBFFormat classes[] = {dfdBaseIII, dfClipper, dfdBaseV, dfdBaseVII};
    auto owned = TDBFDBase::CreateForFormat(classes[options >> 6], Folder(), "t.dbf",
                                            (options & 1) ? dfdBaseVII : dfdBaseIII);
    TDBFDBase& table = *owned;
    dbf::TDBFOptions tableOptions = table.Options();
    tableOptions.IgnoreMetadataErrors = options & 2;
    tableOptions.IgnoreDataErrors = options & 4;
    tableOptions.IgnoreBrokenTables = options & 8;
    tableOptions.AllFieldsAsNullable = options & 16;
    tableOptions.CodePage = (options & 32) ? dpJapaneseShiftJIS : dpDefault;
    table.SetOptions(tableOptions);
    try {
        table.Open();
        ReadAll(table);
    } catch (const Exception&) {
    }
    return 0;
}
