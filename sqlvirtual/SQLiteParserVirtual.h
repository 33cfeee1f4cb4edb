// TSQLiteParser: the SQL lexer of the SQLite dialect: the SQL keywords plus ALTER, CREATE, PRAGMA,
// TRIGGER, DROP, DEFAULT, INDEX, FOREIGN, TABLE, FIELD, ADD, UNIQUE, ORDER, DATE, TYPE, CHECK and USER;
// LIMIT is a clause keyword too; identifiers are quoted with "", [] or ``.
#pragma once

#include "platform/dac/SQLParser.h"

class TSQLiteParser : public TSQLParser {
public:
    using TSQLParser::TSQLParser;
    const dac::TKeywordTable& Keywords() const override { return SQLiteKeywords(); }
    bool IsClauseLexem(int code) const override;
    static const dac::TKeywordTable& SQLiteKeywords();

protected:
    bool IsIdentQuote(char c) const override { return c == '"' || c == '[' || c == '`'; }
};
