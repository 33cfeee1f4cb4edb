/*
 * Builds the SQLite dialect's keyword table once: the general SQL keywords plus SQLite's statement
 * words. It also makes LIMIT end a clause, on top of the clause keywords the general parser
 * already knows.
 */
#include "sqlvirtual/SQLiteParserVirtual.h"

bool TSQLiteParser::IsClauseLexem(int code) const { return code == dac::kwLIMIT || TSQLParser::IsClauseLexem(code); }

const dac::TKeywordTable& TSQLiteParser::SQLiteKeywords()
{
    // The function-local static runs the lambda on the first call only, so every later call
    // returns the same table.
    static const dac::TKeywordTable table = [] {
        dac::TKeywordTable t = TSQLParser::SQLKeywords();
        static const std::pair<const char*, int> words[] = {
            {"ALTER", dac::kwALTER},     {"CREATE", dac::kwCREATE},   {"PRAGMA", dac::kwPRAGMA},
            {"TRIGGER", dac::kwTRIGGER}, {"DROP", dac::kwDROP},       {"DEFAULT", dac::kwDEFAULT},
            {"INDEX", dac::kwINDEX},     {"FOREIGN", dac::kwFOREIGN}, {"TABLE", dac::kwTABLE},
            {"FIELD", dac::kwFIELD},     {"ADD", dac::kwADD},         {"UNIQUE", dac::kwUNIQUE},
            {"ORDER", dac::kwORDER},     {"DATE", dac::kwDATE},       {"TYPE", dac::kwTYPE},
            {"CHECK", dac::kwCHECK},     {"USER", dac::kwUSER},       {"LIMIT", dac::kwLIMIT},
        };
        // Words are added after the general ones, so a word already in the general table is added
        // again with the SQLite code.
        for (const auto& [name, code] : words) t.Add(name, code);
        return t;
    }();
    return table;
}
