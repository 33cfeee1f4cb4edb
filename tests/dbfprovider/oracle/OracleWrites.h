// Pseudo-random SQL writes for the write-and-verify tests, and the model of the rows they must leave: the
// rows in the independent readers' format (OracleHarness.h), changed statement by statement. Everything is
// deterministic: the same seed gives the same statements on every platform.
#pragma once

#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/dbfprovider/oracle/OracleHarness.h"

namespace dbforacle {

// One value to write: its SQL literal and the text the readers must give back.
struct TValue {
    std::string Sql;
    std::string Text;
};

// The rows a series of writes must leave, in the readers' format.
struct TTableModel {
    TTableValues Rows;

    std::int32_t Append(const std::vector<TValue>& values)
    {
        TRecord r;
        for (const TValue& v : values) r.Values.push_back(v.Text);
        Rows.Records.push_back(std::move(r));
        ++Rows.HeaderCount;
        ++Rows.FileCount;
        return std::int32_t(Rows.Records.size());
    }
    void Set(std::int32_t recNo, int field, const TValue& value)
    {
        Rows.Records[std::size_t(recNo - 1)].Values[std::size_t(field)] = value.Text;
    }
    void Delete(std::int32_t recNo) { Rows.Records[std::size_t(recNo - 1)].Deleted = true; }
    std::vector<std::int32_t> Live() const
    {
        std::vector<std::int32_t> out;
        for (std::size_t i = 0; i < Rows.Records.size(); ++i)
            if (!Rows.Records[i].Deleted) out.push_back(std::int32_t(i + 1));
        return out;
    }
};

// A statement and what it must do to the model.
struct TStatement {
    std::string Sql;
    std::int64_t Rows = 1; // rows it must change
    std::function<void(TTableModel&)> Apply;
};

inline std::string SqlText(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

inline std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// An expression whose evaluation fails (SQLite's JSON reader refuses it), for statements that must fail half way.
constexpr const char* kFailingValue = "json('{')";

// Pseudo-random INSERT, UPDATE and DELETE statements for a table, with the rows each must leave. Key fields
// (those the tags read) get equal values, values that move keys, accented texts of the table's code page,
// blanks, full-width and over-long texts; nullable fields get NULLs; fields that carry a unique tag get
// values no record ever held.
class TWriteGenerator {
public:
    TWriteGenerator(const std::string& table, const TTableModel& model, const std::vector<TTagWalk>& tags,
                    const std::string& codec, std::uint64_t seed)
        : FTable(table), FCodec(codec), FRandom(seed)
    {
        for (const TTagWalk& t : tags) {
            for (std::size_t i = 0; i < model.Rows.Fields.size(); ++i) {
                const std::string name = model.Rows.Fields[i].Name;
                if (Mentions(t.Def.Expression, name) || Mentions(t.Def.ForExpression, name)) FKey.insert(int(i));
                if (t.Def.Unique && Lower(t.Def.Expression) == Lower(name)) FUnique.insert(int(i));
            }
        }
    }

    // The next statement for the model as it stands; the caller applies it after running it.
    TStatement Next(const TTableModel& model)
    {
        const auto live = model.Live();
        const int kind = live.size() < 2 ? 0 : int(FRandom.Below(100));
        if (kind < 40) return Insert(model);
        if (kind < 85) return Update(model, live);
        return Delete(live);
    }

    TStatement Insert(const TTableModel& model)
    {
        std::vector<std::string> names, literals;
        std::vector<TValue> values;
        for (std::size_t i = 0; i < model.Rows.Fields.size(); ++i) {
            TValue v = ValueFor(model, int(i));
            names.push_back(Quoted(model.Rows.Fields[i].Name));
            literals.push_back(v.Sql);
            values.push_back(v);
        }
        TStatement s;
        s.Sql = fmt::format("insert into {} ({}) values ({})", Quoted(FTable), Join(names), Join(literals));
        s.Apply = [values](TTableModel& m) { m.Append(values); };
        return s;
    }

    TStatement Update(const TTableModel& model, const std::vector<std::int32_t>& live)
    {
        // One to three fields, key fields first choice; now and then the same change on two records.
        std::vector<int> fields;
        const int count = int(FRandom.Between(1, 3));
        for (int n = 0; n < count; ++n) {
            int f;
            if (!FKey.empty() && FRandom.Chance(70))
                f = *std::next(FKey.begin(), long(FRandom.Below(std::int64_t(FKey.size()))));
            else
                f = int(FRandom.Below(std::int64_t(model.Rows.Fields.size())));
            if (std::find(fields.begin(), fields.end(), f) != fields.end()) continue;
            fields.push_back(f);
        }
        if (fields.empty()) return Insert(model);
        std::vector<std::int32_t> targets = {FRandom.Pick(live)};
        // A unique tag holds one entry per value; when the record that owns a value's entry takes another value,
        // writers disagree on whether some other record holding it gets an entry. The series leaves such
        // shared values alone, so every write has one right outcome.
        std::erase_if(fields, [&](int f) { return FUnique.count(f) && SharedValue(model, targets[0], f); });
        if (fields.empty()) return Insert(model);
        bool unique = false;
        for (int f : fields) unique = unique || FUnique.count(f);
        if (!unique && FRandom.Chance(15)) {
            const std::int32_t other = FRandom.Pick(live);
            if (other != targets[0]) targets.push_back(other);
        }
        std::vector<std::string> sets;
        std::vector<std::pair<int, TValue>> changes;
        for (int f : fields) {
            TValue v = ValueFor(model, f);
            sets.push_back(Quoted(model.Rows.Fields[std::size_t(f)].Name) + " = " + v.Sql);
            changes.emplace_back(f, v);
        }
        std::vector<std::string> ids;
        for (auto t : targets) ids.push_back(std::to_string(t));
        TStatement s;
        s.Sql = fmt::format("update {} set {} where rowid in ({})", Quoted(FTable), Join(sets), Join(ids));
        s.Rows = std::int64_t(targets.size());
        s.Apply = [changes, targets](TTableModel& m) {
            for (auto t : targets)
                for (const auto& [f, v] : changes) m.Set(t, f, v);
        };
        return s;
    }

    // Statements that fail on their second row, after the first was written: a two-row INSERT whose second
    // row's first value is an expression SQLite cannot evaluate, and an UPDATE of two records (lowest first,
    // as the scan meets them) that fails at the second. They must leave nothing behind.
    TStatement FailingInsert(const TTableModel& model)
    {
        std::vector<std::string> names, first, second;
        for (std::size_t i = 0; i < model.Rows.Fields.size(); ++i) {
            names.push_back(Quoted(model.Rows.Fields[i].Name));
            first.push_back(ValueFor(model, int(i)).Sql);
            second.push_back(i == 0 ? std::string(kFailingValue) : ValueFor(model, int(i)).Sql);
        }
        TStatement s;
        s.Sql = fmt::format("insert into {} ({}) values ({}), ({})", Quoted(FTable), Join(names), Join(first),
                            Join(second));
        s.Rows = 0;
        s.Apply = [](TTableModel&) {};
        return s;
    }

    TStatement FailingUpdate(const TTableModel& model, const std::vector<std::int32_t>& live)
    {
        std::int32_t a = FRandom.Pick(live), b = FRandom.Pick(live);
        if (a == b) return FailingInsert(model);
        if (a > b) std::swap(a, b);
        const int f = FKey.empty() ? 0 : *FKey.begin();
        const TValue v = ValueFor(model, f);
        const std::string field = Quoted(model.Rows.Fields[std::size_t(f)].Name);
        TStatement s;
        s.Sql = fmt::format("update {} set {} = case when rowid = {} then {} else {} end where rowid in ({}, {})",
                            Quoted(FTable), field, b, kFailingValue, v.Sql, a, b);
        s.Rows = 0;
        s.Apply = [](TTableModel&) {};
        return s;
    }

    TStatement Delete(const std::vector<std::int32_t>& live)
    {
        const std::int32_t target = FRandom.Pick(live);
        TStatement s;
        s.Sql = fmt::format("delete from {} where rowid = {}", Quoted(FTable), target);
        s.Apply = [target](TTableModel& m) { m.Delete(target); };
        return s;
    }

    // A value for field f of the table.
    TValue ValueFor(const TTableModel& model, int f)
    {
        const TField& field = model.Rows.Fields[std::size_t(f)];
        if (field.Nullable() && FRandom.Chance(15)) return {"NULL", "\\N"};
        if (FUnique.count(f)) return FreshValue(model, f);
        // An existing value: equal keys, and keys that move to a place already taken.
        if (FKey.count(f) && FRandom.Chance(30) && !model.Rows.Records.empty()) {
            const TRecord& r = FRandom.Pick(model.Rows.Records);
            if (auto v = FromText(field, r.Values[std::size_t(f)])) return *v;
        }
        switch (field.Type) {
        case 'C': return TextValue(field, Text(field.Length), false);
        case 'V': return TextValue(field, Text(field.Length), true);
        case 'M': return MemoValue();
        case 'N':
        case 'F': return DecimalValue(field.Length, field.Decimals);
        case 'B': return DecimalValue(12, field.Decimals);
        case 'Y': return DecimalValue(14, 4);
        case 'I': return IntegerValue(FRandom.Between(-2000000000, 2000000000));
        case 'D': return DateValue();
        case 'T': return StampValue();
        case 'L': return FRandom.Chance(50) ? TValue{"1", "T"} : TValue{"0", "F"};
        case 'Q': return BytesValue(field.Length);
        default: throw std::runtime_error(fmt::format("no values for field {} of type {}", field.Name, field.Type));
        }
    }

private:
    static bool Mentions(const std::string& expression, const std::string& name)
    {
        const std::string e = Lower(expression), n = Lower(name);
        for (std::size_t at = e.find(n); at != std::string::npos; at = e.find(n, at + 1)) {
            const bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(e[at - 1])) || e[at - 1] == '_');
            const std::size_t end = at + n.size();
            const bool after = end >= e.size() || !(std::isalnum(static_cast<unsigned char>(e[end])) || e[end] == '_');
            if (before && after) return true;
        }
        return false;
    }

    static std::string Join(const std::vector<std::string>& items)
    {
        std::string out;
        for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
        return out;
    }

    // Characters of the code page that carry the tests' texts (all single bytes in the code pages used).
    std::vector<std::string> Letters() const
    {
        std::vector<std::string> out;
        for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
        for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
        if (FCodec != "ascii")
            for (const char* c : {"Á", "À", "Â", "Ã", "Ä", "Ç", "É", "Ê", "Í", "Ó", "Ô", "Õ", "Ú", "Ü", "Ñ",
                                  "á", "à", "â", "ã", "ä", "ç", "é", "ê", "í", "ó", "ô", "õ", "ú", "ü", "ñ"})
                out.emplace_back(c);
        return out;
    }

    std::vector<std::string> Words() const
    {
        if (FCodec == "ascii") return {"Ana", "BRUNO", "carla", "Davi", "O'Brien", "Unit 7", "zz", "A", "Zeca"};
        return {"João", "CONCEIÇÃO", "ângela", "Íris", "Érica", "Pêssego", "LIMÃO", "açaí", "Órion", "úrsula", "Zoé",
                "Ana",  "ANA",       "ana",    "Ânia", "Abel",  "Çedilha", "Ñandu", "Ünal", "Azul",  "azulão", "Z"};
    }

    // A text of up to length characters (now and then blank, full width or too long).
    std::string Text(int length)
    {
        const int mode = int(FRandom.Below(10));
        if (mode == 0) return "";
        std::string text;
        const auto letters = Letters();
        int chars = 0;
        if (mode == 1 || mode == 2) {
            // Full width, or longer than the field: the field keeps its first characters.
            const int want = length + (mode == 2 ? int(FRandom.Between(1, 5)) : 0);
            for (; chars < want; ++chars) text += FRandom.Pick(letters);
            return text;
        }
        const auto words = Words();
        while (chars < length) {
            const std::string w = FRandom.Pick(words);
            const int n = CharCount(w);
            if (chars + n + (chars ? 1 : 0) > length) break;
            if (chars) {
                text += ' ';
                ++chars;
            }
            text += w;
            chars += n;
            if (FRandom.Chance(40)) break;
        }
        if (mode == 3 && chars < length) text = " " + text; // a leading blank
        return text;
    }

    static int CharCount(const std::string& utf8)
    {
        int n = 0;
        for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
        return n;
    }

    // The first n characters of a UTF-8 text.
    static std::string Head(const std::string& utf8, int n)
    {
        std::size_t at = 0;
        for (int i = 0; at < utf8.size(); ++at) {
            if ((static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80 && i++ == n) break;
        }
        return utf8.substr(0, at);
    }

    static TValue TextValue(const TField& field, const std::string& text, bool varying)
    {
        std::string kept = Head(text, field.Length);
        if (!varying) {
            while (!kept.empty() && kept.back() == ' ') kept.pop_back();
        }
        return {SqlText(text), EscapeText(kept)};
    }

    TValue MemoValue()
    {
        const int mode = int(FRandom.Below(6));
        std::string text;
        if (mode == 0) return {"''", ""};
        const int words = mode == 5 ? int(FRandom.Between(60, 200)) : int(FRandom.Between(1, 12));
        const auto pool = Words();
        for (int i = 0; i < words; ++i) text += (i ? (i % 9 == 0 ? "\r\n" : " ") : "") + FRandom.Pick(pool);
        return {SqlText(text), EscapeText(text)};
    }

    // A number of at most `width` characters with `decimals` places: the literal is exactly the text the
    // readers give back (they print `shown` places).
    TValue DecimalValue(int width, int decimals, int shown = -1)
    {
        if (shown < 0) shown = decimals;
        const int intDigits = std::max(1, width - (decimals ? decimals + 1 : 0) - 1);
        std::int64_t limit = 1;
        for (int i = 0; i < std::min(intDigits + decimals, 15); ++i) limit *= 10;
        std::int64_t m;
        switch (FRandom.Below(6)) {
        case 0: m = 0; break;
        case 1: m = FRandom.Between(-99, 99); break;
        default: m = FRandom.Between(-(limit - 1), limit - 1);
        }
        return DecimalText(m, decimals, shown);
    }

    static TValue DecimalText(std::int64_t m, int decimals, int shown)
    {
        const bool negative = m < 0;
        const std::uint64_t a = negative ? std::uint64_t(-m) : std::uint64_t(m);
        std::uint64_t scale = 1;
        for (int i = 0; i < decimals; ++i) scale *= 10;
        std::string text = std::to_string(a / scale);
        if (decimals) text += "." + fmt::format("{:0{}}", a % scale, decimals);
        if (negative && a != 0) text = "-" + text;
        std::string shownText = text;
        if (shown > decimals) shownText += (decimals ? "" : ".") + std::string(std::size_t(shown - decimals), '0');
        return {text, shownText};
    }

    static TValue IntegerValue(std::int64_t v) { return {std::to_string(v), std::to_string(v)}; }

    TValue DateValue()
    {
        const int y = int(FRandom.Between(1900, 2030)), m = int(FRandom.Between(1, 12)),
                  d = int(FRandom.Between(1, 28));
        return {fmt::format("'{:04}-{:02}-{:02}'", y, m, d), fmt::format("{:04}{:02}{:02}", y, m, d)};
    }

    TValue StampValue()
    {
        const int y = int(FRandom.Between(1950, 2030)), mo = int(FRandom.Between(1, 12)),
                  d = int(FRandom.Between(1, 28));
        const int h = int(FRandom.Below(24)), mi = int(FRandom.Below(60)), s = int(FRandom.Below(60));
        const std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
        return {SqlText(text), text + ".000"};
    }

    TValue BytesValue(int length)
    {
        const int n = int(FRandom.Between(0, length));
        std::string hex;
        for (int i = 0; i < n; ++i) hex += fmt::format("{:02x}", FRandom.Chance(20) ? 0 : int(FRandom.Below(256)));
        return {"x'" + hex + "'", hex};
    }

    // The value a reader gave back, written again (equal keys); none for forms that do not round-trip.
    std::optional<TValue> FromText(const TField& field, const std::string& text) const
    {
        if (text == "\\N") return field.Nullable() ? std::optional<TValue>(TValue{"NULL", "\\N"}) : std::nullopt;
        if (text.find('\\') != std::string::npos) return std::nullopt;
        switch (field.Type) {
        case 'C':
        case 'V': return TValue{SqlText(text), text};
        case 'N':
        case 'F':
        case 'B':
        case 'Y':
        case 'I': return text.empty() ? std::nullopt : std::optional<TValue>(TValue{text, text});
        case 'D':
            if (text.size() != 8) return std::nullopt;
            return TValue{"'" + text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "'", text};
        case 'T':
            if (text.size() != 23 || text.substr(19) != ".000") return std::nullopt;
            return TValue{SqlText(text.substr(0, 19)), text};
        case 'L': return text.empty() ? std::nullopt : std::optional<TValue>(TValue{text == "T" ? "1" : "0", text});
        default: return std::nullopt;
        }
    }

    // Whether another record, live or deleted (deleted records keep their keys), holds record recNo's value
    // of field f.
    static bool SharedValue(const TTableModel& model, std::int32_t recNo, int f)
    {
        const std::string& value = model.Rows.Records[std::size_t(recNo - 1)].Values[std::size_t(f)];
        for (std::size_t r = 0; r < model.Rows.Records.size(); ++r)
            if (std::int32_t(r + 1) != recNo && model.Rows.Records[r].Values[std::size_t(f)] == value) return true;
        return false;
    }

    // A value of a field that carries a unique tag, held by no record. The engine refuses a value whose key
    // the tag holds already (a unique tag is a constraint to it), and a value held by a record the tag lacks
    // (a writer's fault: see MissingUniqueKeys of the tests) is left alone as well.
    TValue FreshValue(const TTableModel& model, int f)
    {
        const TField& field = model.Rows.Fields[std::size_t(f)];
        std::set<std::string> held;
        for (const TRecord& r : model.Rows.Records) held.insert(r.Values[std::size_t(f)]);
        for (;;) {
            TValue v;
            switch (field.Type) {
            case 'I': v = IntegerValue(FRandom.Between(-2000000000, 2000000000)); break;
            case 'N':
            case 'F': v = DecimalValue(field.Length, field.Decimals); break;
            default:
                v = TextValue(field,
                              Head(FRandom.Pick(Words()), field.Length - 4) +
                                  fmt::format("{:04}", FRandom.Below(10000)),
                              field.Type == 'V');
            }
            if (!held.count(v.Text)) return v;
        }
    }

    std::string FTable;
    std::string FCodec;
    TRandom FRandom;
    std::set<int> FKey;
    std::set<int> FUnique;
};

// Runs statements one by one, applying each to the model once it has changed the rows it must.
inline ::testing::AssertionResult RunWrites(TDAConnection& c, TTableModel& model, TWriteGenerator& generator, int count)
{
    for (int i = 0; i < count; ++i) {
        TStatement s = generator.Next(model);
        // DBFORACLE_TRACE=1 lists the statements on stderr, to replay a failing series by hand.
        if (std::getenv("DBFORACLE_TRACE")) std::fprintf(stderr, "%d: %s\n", i + 1, s.Sql.c_str());
        std::int64_t rows = 0;
        try {
            rows = Exec(c, s.Sql);
        } catch (const std::exception& e) {
            return ::testing::AssertionFailure()
                   << "statement " << i + 1 << " failed: " << s.Sql << "\n    " << e.what();
        }
        if (rows != s.Rows)
            return ::testing::AssertionFailure()
                   << "statement " << i + 1 << " changed " << rows << " rows, not " << s.Rows << ": " << s.Sql;
        s.Apply(model);
    }
    return ::testing::AssertionSuccess();
}

} // namespace dbforacle
