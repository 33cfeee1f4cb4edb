// Opens arbitrary bytes as an MDX index in memory, walks every tag both ways, searches, inserts and deletes a
// key: whatever the bytes, the index must raise an Exception or succeed, never crash, hang or allocate
// without bound.
#include <cstdint>
#include <vector>

#include "dbf/DBFIndexesMDX.h"
#include "platform/rtl/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20)) return 0;
    dbf::TDBFMemoryStream stream(std::vector<unsigned char>(data, data + size));
    for (bool vii : {false, true}) {
        dbf::TMDXIndex index(&stream, "fuzz.mdx", vii);
        try {
            index.Open(true);
        } catch (const Exception&) {
            return 0;
        }
        for (int t = 0; t < index.ReadTagCount(); ++t) {
            try {
                std::vector<std::int32_t> list;
                index.CollectRecNos(index.FirstPath(t), index.LastPath(t), t, list);
                dbf::TMDXPath path = index.LastPath(t);
                for (int n = 0; n < 1000 && index.PriorEntry(path, t, int(path.size()) - 1); ++n) {}
                std::vector<unsigned char> key(std::size_t(index.KeyLength(t)), '5');
                bool exact = false;
                path = index.FindLastEqual(t, key, exact);
                index.InsertKey(t, 7, key);
                index.DeleteKey(t, 7, key);
                index.DeleteKey(t, 3, {});
            } catch (const Exception&) {
            }
        }
    }
    return 0;
}
