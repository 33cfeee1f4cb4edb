// What tells the table dialects apart where it is data rather than behaviour: the letters a dialect's fields
// may take, key an index on and keep in the memo file, its companion files' extensions, the production index
// it keeps and the marks its header and records carry. Each dialect class takes its entry when it is built
// (TDBFDBase::Traits); what a dialect does differently (field codecs, memo classes, index keys, descriptor
// layouts) stays in its virtual operations. Constant data: safe to share between threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "dbf/DBFConsts.h"

namespace dbf {

// The production index a dialect keeps beside its tables; the numbers are TDBFDBase::GetIndexKind's.
enum class TProductionIndex : std::uint8_t { None = 0, MDX = 1, CDX = 2 };

struct TDBFDialectTraits {
    TDBFFormat Format;         // the dialect as GetFormat names it (Codebase tables name themselves FoxPro 2)
    std::string_view MemoExt;  // the memo file's extension
    std::string_view IndexExt; // the production index's extension; empty where the dialect keeps none
    TProductionIndex Index;    // the kind of that index
    std::string_view Fields;   // the type letters a field may take (IsFieldTypeAllowed)
    std::string_view Keys;     // the type letters an index tag may key on (IsIndexableType)
    std::string_view Blobs;    // the type letters IsBlobType answers for
    bool MemoInTableFlags;     // the table flags' TableHasMemo bit also says a memo file belongs (FoxPro family)
    bool HeaderArea;           // the header keeps a zeroed area behind the descriptors (FoxPro family)
    bool SkipFlagByte;         // records start with the deletion flag (all but Codebase)

    bool AllowsField(char Letter) const { return Letter != 0 && Fields.find(Letter) != std::string_view::npos; }
    bool AllowsKey(char Letter) const { return Letter != 0 && Keys.find(Letter) != std::string_view::npos; }
    bool IsBlob(char Letter) const { return Letter != 0 && Blobs.find(Letter) != std::string_view::npos; }
};

namespace dialect {

// clang-format off
//                                        Format          memo    index   index kind                fields                key types     blobs  memo in flags, header area, flag byte
inline constexpr TDBFDialectTraits dBaseIII     {dfdBaseIII,     ".DBT", "",     TProductionIndex::None, "CDLMN",             "CDN",        "GM",  false, false, true};
inline constexpr TDBFDialectTraits Clipper      {dfClipper,      ".DBT", "",     TProductionIndex::None, "CDLMN",             "CDN",        "GM",  false, false, true};
inline constexpr TDBFDialectTraits dBaseIV      {dfdBaseIV,      ".DBT", ".MDX", TProductionIndex::MDX,  "CDLMN",             "CDN",        "GM",  false, false, true};
inline constexpr TDBFDialectTraits dBaseV       {dfdBaseV,       ".DBT", ".MDX", TProductionIndex::MDX,  "CDLMNBFGO",         "CDNFO",      "GM",  false, false, true};
inline constexpr TDBFDialectTraits dBaseVII     {dfdBaseVII,     ".DBT", ".MDX", TProductionIndex::MDX,  "CDLMN+@BFGIO",      "CDN+@I",     "BMW", false, false, true};
inline constexpr TDBFDialectTraits FoxPro       {dfFoxPro2,      ".FPT", ".CDX", TProductionIndex::CDX,  "CDLMN",             "CDN",        "GM",  true,  true,  true};
inline constexpr TDBFDialectTraits VisualFoxPro {dfVisualFoxPro, ".FPT", ".CDX", TProductionIndex::CDX,  "CDLMN+0BFGIPQTVWY", "CDNBFIQTVY", "GMPW", true, true,  true};
inline constexpr TDBFDialectTraits Codebase     {dfFoxPro2,      ".FPT", ".CDX", TProductionIndex::CDX,  "CDLMN",             "CDN",        "GM",  true,  true,  false};
inline constexpr TDBFDialectTraits HiPerSix     {dfHiPerSix,     ".SMT", "",     TProductionIndex::None, "CDLMN",             "CDN",        "GM",  false, false, true};
// clang-format on

} // namespace dialect

} // namespace dbf
