/*
 * Implements a SQL dialect's identifier rules and the list of tables a statement reads.
 * TDrvTablesInfo owns its entries in the order they are added and finds them by a linear scan,
 * matching exactly or ignoring ASCII case as CaseSensitive says. TSQLInfo splits dotted names
 * outside quotes with SplitNameParts, and NormalizeName and SplitObjectName both build on that
 * split. ParseTablesInfo runs a parser from CreateParser over the statement and hands the names
 * and aliases it finds to TDrvTablesInfo::Add.
 */
#include "platform/dac/SQLInfo.h"

namespace {

// Folds only ASCII letters to upper case, so any other byte, including the bytes of UTF-8 letters,
// must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool IsOpenQuote(char c) { return c == '"' || c == '[' || c == '`'; }
char CloseOf(char c) { return c == '[' ? ']' : c; }

} // namespace

// The entry comes from the overridable CreateTableInfo, so a subclass gets its own entry type.
// Duplicates are not checked here, and the returned reference stays valid until Clear because each
// entry lives behind a unique_ptr.
TDrvTableInfo& TDrvTablesInfo::Add(const std::string& name, const std::string& alias)
{
    auto info = CreateTableInfo();
    info->TableName = name;
    info->TableAlias = alias;
    FItems.push_back(std::move(info));
    return *FItems.back();
}

void TDrvTablesInfo::Clear()
{
    FItems.clear();
    // The updating table is reset as well, since its index would otherwise point at a removed
    // entry.
    UpdatingTableIndex = -1;
}

bool TDrvTablesInfo::SameName(std::string_view a, std::string_view b) const
{
    return CaseSensitive ? a == b : EqualNoCase(a, b);
}

int TDrvTablesInfo::IndexOf(std::string_view name) const
{
    // The first match wins, so when names repeat, the earliest entry is found.
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (SameName(FItems[i]->TableName, name)) return static_cast<int>(i);
    return -1;
}

TDrvTableInfo* TDrvTablesInfo::FindByName(std::string_view name) const
{
    int i = IndexOf(name);
    if (i >= 0) return FItems[static_cast<std::size_t>(i)].get();
    // A name that matches no table name is tried next as an alias, so "x" finds the entry read
    // from "orders x".
    return FindByAlias(name);
}

TDrvTableInfo* TDrvTablesInfo::FindByAlias(std::string_view alias) const
{
    for (const auto& item : FItems)
        if (!item->TableAlias.empty() && SameName(item->TableAlias, alias)) return item.get();
    return nullptr;
}

bool TSQLInfo::IsQuoted(std::string_view name) const
{
    // Only the first and last characters are compared with this dialect's quotes.
    return name.size() >= 2 && name.front() == LeftQuote() && name.back() == RightQuote();
}

std::string TSQLInfo::Unquote(std::string_view name) const
{
    // Any of the three quote styles is stripped, whatever the dialect. A name that is not wrapped
    // in a matching pair is returned unchanged.
    if (name.size() < 2 || !IsOpenQuote(name.front()) || name.back() != CloseOf(name.front())) return std::string(name);
    char close = CloseOf(name.front());
    std::string_view inner = name.substr(1, name.size() - 2);
    std::string r;
    r.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        r.push_back(inner[i]);
        // A doubled closing quote is kept once: "a""b" becomes a"b. Inside brackets nothing is
        // collapsed, so [a]]b] gives a]]b.
        if (close != ']' && inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
    }
    return r;
}

std::string TSQLInfo::Quote(std::string_view name) const
{
    char l = LeftQuote(), r = RightQuote();
    if (r == ']' && name.find(']') != std::string_view::npos) {
        l = r = '"';
    }
    std::string q(1, l);
    for (char c : name) {
        q.push_back(c);
        // With double quotes, a"b becomes "a""b", which Unquote turns back into a"b.
        if (c == r && r != ']') q.push_back(c);
    }
    q.push_back(r);
    return q;
}

bool TSQLInfo::QuotesNeeded(std::string_view name) const
{
    // The cheap character checks come first, so the parser and keyword table are built only for
    // plain identifiers. For example, 1abc and "order id" return here.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return true;
    for (char c : name)
        if (!dac::IsIdentChar(c)) return true;
    auto parser = CreateParser(name);
    // The lookup ignores case, so select counts as a keyword just as SELECT does.
    if (parser->Keywords().Contains(name)) return true;
    // Under icUpper, Orders needs quotes because unquoted it would fold to ORDERS. Under icMixed
    // no letter triggers quotes.
    int rule = IdentifierCase();
    for (char c : name) {
        if (rule == dac::icUpper && c >= 'a' && c <= 'z') return true;
        if (rule == dac::icLower && c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

std::vector<std::string> TSQLInfo::SplitNameParts(std::string_view name) const
{
    std::vector<std::string> parts;
    std::string cur;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // A quoted segment is copied whole with its quotes, so dots inside it do not split:
        // "a.b".c gives "a.b" and c.
        if (IsOpenQuote(c)) {
            char close = CloseOf(c);
            std::size_t j = i + 1;
            while (j < name.size()) {
                if (name[j] == close) {
                    if (close != ']' && j + 1 < name.size() && name[j + 1] == close) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote runs to the end of the name. Setting i to the segment's last
            // character lets the loop's increment step past it.
            std::size_t end = std::min(j + 1, name.size());
            cur.append(name.substr(i, end - i));
            i = end - 1;
        } else if (c == '.') {
            parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last part is always pushed, so the result is never empty: an empty name gives one empty
    // part, and a..b gives a, an empty part, then b.
    parts.push_back(std::move(cur));
    return parts;
}

std::string TSQLInfo::NormalizeName(std::string_view name) const
{
    std::vector<std::string> parts = SplitNameParts(name);
    // A dotted name is split only when every part is a plain identifier or quoted; anything else
    // (a folder path, a name with blanks) is one identifier.
    bool dotted = parts.size() > 1;
    for (const auto& p : parts) {
        if (p.empty())
            dotted = false;
        else if (!(IsOpenQuote(p.front()) && p.size() >= 2 && p.back() == CloseOf(p.front()))) {
            for (char c : p)
                if (!dac::IsIdentChar(c)) dotted = false;
        }
    }
    // With double quotes, C:\data.db has parts holding ':' and '\', so it is quoted whole as
    // "C:\data.db". By contrast, dbo.orders stays split and each part is checked on its own.
    if (!dotted) {
        std::string whole = Unquote(name);
        return QuotesNeeded(whole) ? Quote(whole) : whole;
    }
    std::string r;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) r.push_back('.');
        std::string u = Unquote(parts[i]);
        r += QuotesNeeded(u) ? Quote(u) : u;
    }
    return r;
}

void TSQLInfo::SplitObjectName(std::string_view name, dac::TSQLObjName& parts) const
{
    // Resetting first leaves DbLink, and any part the name lacks, empty.
    parts = {};
    std::vector<std::string> p = SplitNameParts(name);
    std::size_t n = p.size();
    // SplitNameParts returns at least one part, so n - 1 is valid. Parts keep their quotes, and
    // any parts before the third from the end are dropped.
    parts.Name = p[n - 1];
    if (n >= 2) parts.Schema = p[n - 2];
    if (n >= 3) parts.Catalog = p[n - 3];
}

std::unique_ptr<TParser> TSQLInfo::CreateParser(std::string_view text) const
{
    return std::make_unique<TSQLParser>(text);
}

void TSQLInfo::ParseTablesInfo(std::string_view sql, TDrvTablesInfo& tables) const
{
    auto parser = CreateParser(sql);
    std::string lexem;
    int depth = 0;
    // Reads "name[.name...] [AS] [alias]" items separated by commas after FROM, and after each JOIN.
    auto readItems = [&](bool list) {
        for (;;) {
            int code = parser->GetNext(lexem);
            if (code == dac::lcEnd) return;
            // The tokens are consumed up to the matching ")", so a FROM inside such a sub-select
            // is never seen by the outer loop.
            if (code == dac::lcSymbol && lexem == "(") { // a sub-select or a table function: skipped
                int d = 1;
                while (d > 0 && (code = parser->GetNext(lexem)) != dac::lcEnd) {
                    if (lexem == "(") ++d;
                    if (lexem == ")") --d;
                }
            } else if (code == dac::lcIdent) {
                std::string name = lexem;
                while ((code = parser->GetNext(lexem)) == dac::lcSymbol && lexem == ".") {
                    if (parser->GetNext(lexem) == dac::lcEnd) break;
                    name += "." + lexem;
                }
                std::string alias;
                // AS is optional, and an identifier that follows becomes the alias. A keyword such
                // as WHERE or ON ends the item without an alias.
                if (code == dac::kwAS) code = parser->GetNext(lexem);
                if (code == dac::lcIdent) {
                    alias = lexem;
                    code = parser->GetNext(lexem);
                }
                // A repeated name without an alias is not added again, but every aliased item is,
                // so "FROM t a JOIN t b" keeps two entries.
                if (tables.IndexOf(name) < 0 || !alias.empty()) tables.Add(name, alias);
                if (code == dac::lcEnd) return;
                // The lookahead is given back so the comma test below reads it again.
                parser->Back();
            } else {
                parser->Back();
                return;
            }
            code = parser->GetNext(lexem);
            // Only after FROM is a comma list read; JOIN, INTO and UPDATE read a single item. The
            // token that ended the item, such as JOIN, is handed back to the outer loop.
            if (!(list && code == dac::lcSymbol && lexem == ",")) {
                parser->Back();
                return;
            }
        }
    };
    // The loop runs over the whole statement, so FROM lists of nested selects outside any FROM
    // list are collected too.
    for (;;) {
        int code = parser->GetNext(lexem);
        if (code == dac::lcEnd) break;
        if (code == dac::lcSymbol && lexem == "(")
            ++depth;
        else if (code == dac::lcSymbol && lexem == ")")
            --depth;
        else if (code == dac::kwFROM)
            readItems(true);
        else if (code == dac::kwJOIN || code == dac::kwINTO || code == dac::kwUPDATE)
            readItems(false);
    }
    (void)depth;
}
