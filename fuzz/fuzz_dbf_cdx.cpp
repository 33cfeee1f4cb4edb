// Reads arbitrary bytes as a compound index and walks, searches and updates every tag: whatever the bytes,
// the index code must raise an Exception or succeed, never crash, hang or read outside the file.
#include <cstdint>
#include <string>
#include <vector>

#include "dbf/DBFIndexesCDX.h"
#include "platform/rtl/Exception.h"

using namespace dbf::cdx;

namespace {

// Builds a tree over one tag, collects all record numbers from first to last, walks backwards,
// searches, then inserts and deletes keys, so each update reaches the shared stream.
void Exercise(dbf::TDBFStream& s, std::int32_t root, int keyLength, char keyType, bool unique)
{
    static const std::string name = "fuzz.cdx";
    TCDXTree t(s, name, root, keyLength, keyType, unique);
    std::vector<std::int32_t> recs;
    TCDXPath from = t.FirstPath(), to = t.LastPath();
    t.CollectRecNos(from, to, recs);
    TCDXPath back = t.LastPath();
    // The backward walk stops after 4096 steps, so a chain of pages that loops back on itself
    // cannot hang the run.
    for (int i = 0; i < 4096 && t.PriorEntry(back, int(back.size()) - 1); ++i) {}
    // The search and insert key is keyLength copies of 'M', so it always has the tag's declared
    // length.
    std::string key(std::size_t(keyLength), 'M');
    bool exact = false;
    TCDXPath p = t.FindLastEqual(key, exact);
    t.InsertKey(7, key);
    t.DeleteKey(7, key);
    // Also deletes an empty key for record 1.
    t.DeleteKey(1, "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Rejects input shorter than one tag header or longer than 1 << 20 (1048576) bytes.
    if (size < std::size_t(HeaderSize) || size > 1 << 20) return 0;
    dbf::TDBFMemoryStream s(std::vector<unsigned char>(data, data + size));
    try {
        TCDXTagHeader directory;
        // The directory's tag header is decoded from offset 0 of the input.
        if (!DecodeTagHeader(data, directory)) return 0;
        if (directory.KeyLength < 1 || directory.KeyLength > MaxKeyLength) return 0;
        TCDXTree dir(s, "fuzz.cdx", directory.Root, directory.KeyLength, 'C', true);
        TCDXPath p = dir.FirstPath();
        std::vector<std::uint32_t> headers;
        std::string key;
        std::uint32_t rec = 0;
        // The first EntryAt checks that the directory has an entry before the loop starts; the
        // loop then collects at most 8 tag header offsets.
        if (dir.EntryAt(p, key, rec)) do {
                if (dir.EntryAt(p, key, rec)) headers.push_back(rec);
            } while (headers.size() < 8 && dir.NextEntry(p, int(p.size()) - 1));
        for (std::uint32_t h : headers) {
            // The sum is computed in 64 bits so a large offset cannot wrap, and a header that
            // would run past the end of the stream is skipped.
            if (std::uint64_t(h) + HeaderSize > s.Bytes().size()) continue;
            TCDXTagHeader tag;
            if (!DecodeTagHeader(s.Bytes().data() + h, tag)) continue;
            if (tag.KeyLength < 1 || tag.KeyLength > MaxKeyLength) continue;
            try {
                // Option bit 1 selects both character keys and the unique setting; each tag has
                // its own try, so an Exception in one tag does not stop the others.
                Exercise(s, tag.Root, tag.KeyLength, (tag.Options & 1) ? 'C' : 'N', (tag.Options & 1) != 0);
            } catch (const Exception&) {
            }
        }
        // The directory is exercised last, over the stream as the tag runs left it.
        Exercise(s, directory.Root, directory.KeyLength, 'C', true);
    } catch (const Exception&) {
    }
    return 0;
}
