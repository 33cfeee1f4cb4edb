// Memo files (".DBT", ".FPT", ".SMT"): the contents of memo, blob and general fields, kept apart from the
// table file and referred to by block numbers stored in the record.
#pragma once

#include <cstdint>

#include "platform/rtl/Blob.h"
#include "sqlvirtual/VirtualData.h"

class TDBFMemoFile {
public:
    virtual ~TDBFMemoFile() = default;
    // Fills Blob with the memo that starts at BlockNo (text converted to UTF-8 unless Binary); Size is
    // the stored size when the record holds it, -1 when the memo file says it.
    virtual void ReadMemo(TBlob& Blob, std::int64_t BlockNo, std::int64_t Size, bool Binary) = 0;
    // Appends a memo and returns its first block and its size.
    virtual void WriteMemo(const TVirtualValue& Value, bool Binary, std::int64_t& BlockNo, std::int64_t& Size) = 0;
};
