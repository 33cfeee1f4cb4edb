// The in-memory record data: cells of every storage form, null flags, cutting texts, blocks and the
// fetching cursor.
#include "platform/dac/MemData.h"

#include "platform/dac/DAError.h"
#include "platform/rtl/Blob.h"

#include <gtest/gtest.h>

using namespace dac;

namespace {

// CutUtf8 keeps at most Max bytes and CutUtf8ToUtf16Units at most Max UTF-16 units, each dropping
// any character that would not fit whole. For Max 5, the bytes version gives "aç" (1 + 2 = 3
// bytes, because € would make 6), while the units version gives "aç€😀" (1 + 1 + 1 + 2 = 5 units).
TEST(MemData, CutsUtf8TextAtCharacterBoundaries)
{
    const std::string text = "aç€😀b"; // 1 + 2 + 3 + 4 + 1 bytes; UTF-16 units 1 + 1 + 1 + 2 + 1
    const struct {
        std::size_t Max;
        const char* Bytes;
        const char* Units;
    } cases[] = {{0, "", ""},
                 {1, "a", "a"},
                 {2, "a", "aç"},
                 {3, "aç", "aç€"},
                 {4, "aç", "aç€"},
                 {5, "aç", "aç€😀"},
                 {6, "aç€", "aç€😀b"},
                 {9, "aç€", "aç€😀b"},
                 {10, "aç€😀", "aç€😀b"},
                 {11, "aç€😀b", "aç€😀b"},
                 {50, "aç€😀b", "aç€😀b"}};
    for (const auto& c : cases) {
        EXPECT_EQ(CutUtf8(text, c.Max), c.Bytes) << c.Max;
        EXPECT_EQ(CutUtf8ToUtf16Units(text, c.Max), c.Units) << c.Max;
    }
}

TEST(MemData, StoresEveryKindOfCellAndReadsItBackAsVariants)
{
    TData d;
    // AddField returns the index that the Put and Get calls take. Its second argument is the
    // field's size limit.
    const int fInt8 = d.AddField(dtInt8, 0), fInt16 = d.AddField(dtInt16, 0), fWord = d.AddField(dtUInt16, 0),
              fBool = d.AddField(dtBoolean, 0), fInt32 = d.AddField(dtInt32, 0), fLong = d.AddField(dtUInt32, 0),
              fInt64 = d.AddField(dtInt64, 0), fSingle = d.AddField(dtSingle, 0), fFloat = d.AddField(dtFloat, 0),
              fMoney = d.AddField(dtCurrency, 0), fBcd = d.AddField(dtBCD, 0), fDate = d.AddField(dtDateTime, 0),
              fStr = d.AddField(dtString, 10), fLongStr = d.AddField(dtString, 300),
              fWide = d.AddField(dtWideString, 3), fMemo = d.AddField(dtMemo, 0), fBlob = d.AddField(dtBlob, 0),
              fBytes = d.AddField(dtVarBytes, 4), fTs = d.AddField(dtSQLTimeStamp, 0),
              fUnknown = d.AddField(dtObject, 0);
    // A 10-byte string sits inside the record, while the 300-byte string and the memo are kept on
    // the heap.
    EXPECT_EQ(d.Field(fStr).Kind, TCellKind::InlineBytes);
    EXPECT_EQ(d.Field(fLongStr).Kind, TCellKind::HeapBytes);
    EXPECT_EQ(d.Field(fMemo).Kind, TCellKind::HeapBytes);
    // The record size is a multiple of 8 and stays within 256 bytes, even with twenty fields that
    // include a 300-byte text.
    EXPECT_EQ(d.RecordSize() % 8, 0u);
    EXPECT_LE(d.RecordSize(), 256u);

    std::uint8_t* r = d.AppendRecord();
    // A freshly appended record starts with every field null.
    for (int f = 0; f < d.FieldCount(); ++f) EXPECT_TRUE(d.IsNull(r, f)) << f;
    d.PutInt(r, fInt8, -5);
    d.PutInt(r, fInt16, -30000);
    d.PutInt(r, fWord, 65535);
    // Any nonzero value stored in a boolean reads back as true.
    d.PutInt(r, fBool, 7);
    d.PutInt(r, fInt32, -2000000000);
    // 4000000000 is past the Int32 range but fits an unsigned 32-bit field.
    d.PutInt(r, fLong, 4000000000LL);
    d.PutInt(r, fInt64, -9000000000000000000LL);
    d.PutFloat(r, fSingle, 1.5);
    d.PutFloat(r, fFloat, 2.25);
    d.PutFloat(r, fMoney, 12.3456);
    d.PutInt(r, fBcd, 123456); // 12.3456 with four implied decimals
    d.PutFloat(r, fDate, 45351.5);
    // The 13-byte text is cut to the field's 10 bytes, "0123456789".
    d.PutText(r, fStr, "0123456789ABC");
    const std::string long400(400, 'x');
    d.PutText(r, fLongStr, long400);
    // The wide field's limit of 3 counts characters, so "ção!" keeps "ção".
    d.PutText(r, fWide, "ção!");
    d.PutText(r, fMemo, "a memo");
    d.PutBytes(r, fBlob, std::string("\x00\xFF\x01", 3));
    // The var-bytes limit of 4 leaves "abcd".
    d.PutBytes(r, fBytes, "abcdef");
    d.PutTimeStamp(r, fTs, TSQLTimeStamp{2024, 2, 29, 12, 34, 56, 789});

    using rtl::Variant;
    EXPECT_EQ(d.GetVariant(r, fInt8), Variant(std::int8_t(-5)));
    EXPECT_EQ(d.GetVariant(r, fInt16).VarType(), rtl::varSmallint);
    EXPECT_EQ(d.GetVariant(r, fInt16).AsInteger(), -30000);
    EXPECT_EQ(d.GetInt(r, fWord), 65535);
    EXPECT_EQ(d.GetVariant(r, fBool), Variant(true));
    EXPECT_EQ(d.GetVariant(r, fInt32).AsInteger(), -2000000000);
    EXPECT_EQ(d.GetInt(r, fLong), 4000000000LL);
    EXPECT_EQ(d.GetVariant(r, fInt64).AsInt64(), -9000000000000000000LL);
    EXPECT_EQ(d.GetVariant(r, fSingle).VarType(), rtl::varSingle);
    EXPECT_DOUBLE_EQ(d.GetFloat(r, fFloat), 2.25);
    // Currency comes back scaled by 10000: 12.3456 gives 123456, which is the same value the BCD
    // field was given directly.
    EXPECT_EQ(d.GetVariant(r, fMoney).AsCurrency().Scaled, 123456);
    EXPECT_EQ(d.GetVariant(r, fBcd).AsCurrency().Scaled, 123456);
    EXPECT_DOUBLE_EQ(d.GetFloat(r, fBcd), 12.3456);
    EXPECT_EQ(d.GetVariant(r, fDate).VarType(), rtl::varDate);
    EXPECT_EQ(d.GetVariant(r, fStr).AsString(), "0123456789");
    EXPECT_EQ(d.GetBytes(r, fLongStr), std::string(300, 'x'));
    EXPECT_EQ(d.GetVariant(r, fWide).AsString(), "ção");
    EXPECT_EQ(d.GetVariant(r, fMemo).AsString(), "a memo");
    const Variant blob = d.GetVariant(r, fBlob);
    ASSERT_TRUE(blob.IsBlob());
    EXPECT_EQ(blob.AsBlob()->AsString(), std::string("\x00\xFF\x01", 3));
    EXPECT_EQ(d.GetBytes(r, fBytes), "abcd");
    EXPECT_EQ(d.GetTimeStamp(r, fTs).Fractions, 789u);
    // A field whose kind has no storage stays null even after all the other fields are written.
    EXPECT_TRUE(d.IsNull(r, fUnknown));
    EXPECT_TRUE(d.GetVariant(r, fUnknown).IsNull());

    // SetNull also hides a value that was stored earlier.
    d.SetNull(r, fStr, true);
    EXPECT_TRUE(d.GetVariant(r, fStr).IsNull());
}

TEST(MemData, CutTextNeverSplitsACharacter)
{
    TData d;
    const int inlineField = d.AddField(dtString, 4);
    const int heapField = d.AddField(dtString, 100);
    const int extField = d.AddField(dtExtString, 5);
    std::uint8_t* r = d.AppendRecord();
    d.PutText(r, inlineField, "ab€c"); // € is 3 bytes: "ab" + 2 bytes of € would split it
    // The input is 99 + 2 = 101 bytes. Cutting at the limit of 100 would split é, so only the 99
    // 'a's stay.
    d.PutText(r, heapField, std::string(99, 'a') + "é");
    // The limit of 5 counts bytes: "ção" is 2 + 2 + 1 = 5 bytes, so the space and "ok" are
    // dropped.
    d.PutText(r, extField, "ção ok");
    EXPECT_EQ(d.GetBytes(r, inlineField), "ab");
    EXPECT_EQ(d.GetBytes(r, heapField), std::string(99, 'a'));
    EXPECT_EQ(d.GetBytes(r, extField), "ção");
}

TEST(MemData, TextsThatFitAreStoredWholeAndOthersCut)
{
    TData d;
    const int narrow = d.AddField(dtString, 4), wide = d.AddField(dtWideString, 2), bytes = d.AddField(dtVarBytes, 3),
              memo = d.AddField(dtMemo, 2), unlimited = d.AddField(dtString, 0);
    // Each case is (field, stored text, expected bytes). "a😀" needs 1 + 2 = 3 units against a
    // limit of 2, so only "a" stays, while "\xF0" alone is 2 units and is kept. The memo's limit
    // of 2 and the zero limit of the unlimited string cut nothing.
    const struct {
        int Field;
        std::string In, Out;
    } cases[] = {
        {narrow, "abcd", "abcd"},
        {narrow, "abcde", "abcd"},
        {narrow, "ab€", "ab"},
        {wide, "ab", "ab"},
        {wide, "a😀", "a"},
        {wide, "çã", "çã"},
        {wide, "a\xF0", "a"}, // a lone lead byte of a four-byte character counts as a pair of units
        {wide, "\xF0", "\xF0"},
        {bytes, std::string("\0\xF0\x80\x80", 4), std::string("\0\xF0\x80", 3)},
        {memo, "longer than 2", "longer than 2"},
        {unlimited, std::string(70000, 'u'), std::string(70000, 'u')},
    };
    for (const auto& c : cases) {
        // Each case gets its own record, so earlier cases stay readable while later ones are
        // added.
        std::uint8_t* r = d.AppendRecord();
        // PutBytes cuts by byte count without regard to characters, so the 4 bytes become 3 even
        // though that leaves "\xF0\x80" split.
        if (c.Field == bytes)
            d.PutBytes(r, c.Field, c.In);
        else
            d.PutText(r, c.Field, c.In);
        EXPECT_FALSE(d.IsNull(r, c.Field));
        EXPECT_EQ(d.GetBytes(r, c.Field), c.Out) << c.Field << " " << c.In.substr(0, 10);
    }
}

// Texts in the string heap: small ones share chunks, large ones get their own; none moves or overlaps
// another while its block holds it, and a recycled block starts an empty heap.
TEST(MemData, HeapTextsStayWholeAcrossChunksAndRecycledBlocks)
{
    TData d;
    // With blocks of 7 rows, 40 rows span several blocks in each round.
    d.SetBlockRows(7);
    const int memo = d.AddField(dtMemo, 0), text = d.AddField(dtString, 300);
    // The sizes range from empty up to 17000 bytes, with some on either side of 4096 and of 16384.
    const std::size_t sizes[] = {0, 1, 299, 5000, 3, 17000, 4095, 4097, 16384, 250, 12000, 40};
    // The text depends on the row, so no two neighbouring texts match. For example, row 3 starts
    // with 'a' + (21 % 26), which is 'v'.
    auto content = [](std::size_t size, int row) {
        std::string s(size, ' ');
        for (std::size_t i = 0; i < size; ++i) s[i] = char('a' + (row * 7 + int(i)) % 26);
        return s;
    };
    for (int round = 0; round < 3; ++round) {
        std::vector<const std::uint8_t*> held;
        for (int row = 0; row < 40; ++row) {
            // In the last round, before every 7th row the blocks are recycled. The held pointers
            // are dropped then, because their records are no longer meant to be read.
            if (row % 7 == 0 && round == 2) {
                d.RecycleBlocks();
                held.clear();
            }
            std::uint8_t* r = d.AppendRecord();
            const std::size_t size = sizes[std::size_t(row) % std::size(sizes)];
            d.PutText(r, memo, content(size, row));
            d.PutText(r, text, content(size, row + 1));
            held.push_back(r);
            // After each put, every held record is read again, so a later put that moved or
            // overwrote an earlier text fails here. held[k] belongs to row minus (held.size() - 1
            // - k). For example, with 3 held at row 9, k = 0 is row 7.
            for (std::size_t k = 0; k < held.size(); ++k) {
                const int at = row - int(held.size() - 1 - k);
                const std::size_t sz = sizes[std::size_t(at) % std::size(sizes)];
                ASSERT_EQ(d.GetBytes(held[k], memo), content(sz, at)) << round << " " << row << " " << at;
                // The text field keeps at most 300 bytes. All the content is ASCII, so that cut
                // falls at 300 characters.
                ASSERT_EQ(d.GetBytes(held[k], text), content(std::min<std::size_t>(sz, 300), at + 1).substr(0, 300));
            }
        }
        // Clearing the records between rounds lets the next round reuse the same data.
        d.ClearRecords();
    }
}

// A source of n rows of (id, text) fetched a block at a time, counting its fetches.
struct Source {
    int Rows;
    int Fetches = 0;
    int Next = 0;
    // Each call fills at most one block. It returns false as soon as the rows run out and true
    // only if some remain. For 50 rows in blocks of 25, the first call returns true at 25 and the
    // second returns false at 50. For 0 rows, the first call returns false at once.
    bool operator()(TData& d)
    {
        ++Fetches;
        for (int i = 0; i < d.BlockRows(); ++i) {
            if (Next == Rows) return false;
            std::uint8_t* r = d.AppendRecord();
            d.PutInt(r, 0, Next);
            // Rows whose number is divisible by 3 leave the text null. The others hold between 20
            // and 69 copies of one letter, within the 100-byte field.
            if (Next % 3) d.PutText(r, 1, std::string(Next % 50 + 20, char('a' + Next % 26)));
            ++Next;
        }
        return Next < Rows;
    }
};

TEST(MemoryData, FetchesBlocksOnDemandForEveryRowCount)
{
    for (const bool forwardOnly : {false, true}) {
        for (const int rows : {0, 1, 24, 25, 26, 50, 51, 1000}) {
            SCOPED_TRACE(testing::Message() << rows << " rows, forward-only " << forwardOnly);
            TMemoryData m;
            m.Data().AddField(dtInt32, 0);
            m.Data().AddField(dtString, 100);
            m.Data().SetBlockRows(25);
            m.SetUniDirectional(forwardOnly);
            Source src{rows};
            m.Open(std::ref(src));
            EXPECT_EQ(src.Fetches, 0); // nothing is read before the cursor moves
            int seen = 0;
            while (m.Next()) {
                // RecNo counts from 0.
                ASSERT_EQ(m.RecNo(), seen);
                EXPECT_EQ(m.GetVariant(0).AsInteger(), seen);
                if (seen % 3)
                    EXPECT_EQ(m.GetVariant(1).AsString(), std::string(seen % 50 + 20, char('a' + seen % 26)));
                else
                    EXPECT_TRUE(m.IsNull(1));
                ++seen;
            }
            EXPECT_EQ(seen, rows);
            EXPECT_TRUE(m.Eof());
            EXPECT_FALSE(m.Next());
            EXPECT_EQ(m.Current(), nullptr);
            // One fetch per block; the source says "no more" with its last rows (or with none at all).
            EXPECT_EQ(src.Fetches, rows == 0 ? 1 : (rows + 24) / 25);
            // A forward-only cursor past its first block no longer holds the earliest records, so
            // going back to the first one throws.
            if (forwardOnly && rows > 25) {
                EXPECT_GT(m.Data().FirstHeldRecord(), 0);
                EXPECT_THROW(m.First(), EDAError);
            } else if (rows > 0) {
                ASSERT_TRUE(m.First());
                EXPECT_EQ(m.GetVariant(0).AsInteger(), 0);
                // Otherwise every row stays held after the scan.
                EXPECT_EQ(m.Data().RecordCount(), rows);
            }
        }
    }
}

TEST(MemoryData, FetchAllReadsEveryBlock)
{
    TMemoryData m;
    m.Data().AddField(dtInt32, 0);
    m.Data().AddField(dtString, 100);
    Source src{60};
    m.Open(std::ref(src));
    m.FetchAll();
    EXPECT_EQ(m.Data().RecordCount(), 60);
    EXPECT_TRUE(m.AllFetched());
    // The source fills d.BlockRows() rows per call. Its third call stops at row 60 and returns
    // false.
    EXPECT_EQ(src.Fetches, 3); // 25, 25 and 10 rows
    ASSERT_NE(m.Data().Record(59), nullptr);
    EXPECT_EQ(m.Data().GetInt(m.Data().Record(59), 0), 59);
    // Asking for a record past the last one gives nullptr.
    EXPECT_EQ(m.Data().Record(60), nullptr);
}

TEST(MemoryData, AFailingFetchLeavesTheCursorWhereItWas)
{
    TMemoryData m;
    m.Data().AddField(dtInt32, 0);
    int calls = 0;
    // Apart from the throwing second call, every call fills a whole block and reports more to
    // come.
    m.Open([&](TData& d) {
        if (++calls == 2) throw EDAError("disk I/O error");
        for (int i = 0; i < d.BlockRows(); ++i) d.PutInt(d.AppendRecord(), 0, i);
        return true;
    });
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(m.Next());
    // The 26th step needs the second fetch, which throws, and the cursor stays on record 24.
    EXPECT_THROW(m.Next(), EDAError);
    EXPECT_EQ(m.RecNo(), 24);
    // The third call succeeds, so the same step now reaches record 25.
    EXPECT_TRUE(m.Next()); // retried
    EXPECT_EQ(m.RecNo(), 25);
}

} // namespace
