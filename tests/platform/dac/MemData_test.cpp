// The in-memory record data: cells of every storage form, null flags, cutting texts, blocks and the
// fetching cursor.
#include "platform/dac/MemData.h"

#include "platform/dac/DAError.h"
#include "platform/rtl/Blob.h"

#include <gtest/gtest.h>

using namespace dac;

namespace {

TEST(MemData, CutsUtf8TextAtCharacterBoundaries) {
    const std::string text = "aç€😀b"; // 1 + 2 + 3 + 4 + 1 bytes; UTF-16 units 1 + 1 + 1 + 2 + 1
    const struct {
        std::size_t Max;
        const char* Bytes;
        const char* Units;
    } cases[] = {{0, "", ""},          {1, "a", "a"},           {2, "a", "aç"},      {3, "aç", "aç€"},
                 {4, "aç", "aç€"},     {5, "aç", "aç€😀"},      {6, "aç€", "aç€😀b"}, {9, "aç€", "aç€😀b"},
                 {10, "aç€😀", "aç€😀b"}, {11, "aç€😀b", "aç€😀b"}, {50, "aç€😀b", "aç€😀b"}};
    for (const auto& c : cases) {
        EXPECT_EQ(CutUtf8(text, c.Max), c.Bytes) << c.Max;
        EXPECT_EQ(CutUtf8ToUtf16Units(text, c.Max), c.Units) << c.Max;
    }
}

TEST(MemData, StoresEveryKindOfCellAndReadsItBackAsVariants) {
    TData d;
    const int fInt8 = d.AddField(dtInt8, 0), fInt16 = d.AddField(dtInt16, 0), fWord = d.AddField(dtUInt16, 0),
              fBool = d.AddField(dtBoolean, 0), fInt32 = d.AddField(dtInt32, 0), fLong = d.AddField(dtUInt32, 0),
              fInt64 = d.AddField(dtInt64, 0), fSingle = d.AddField(dtSingle, 0), fFloat = d.AddField(dtFloat, 0),
              fMoney = d.AddField(dtCurrency, 0), fBcd = d.AddField(dtBCD, 0), fDate = d.AddField(dtDateTime, 0),
              fStr = d.AddField(dtString, 10), fLongStr = d.AddField(dtString, 300), fWide = d.AddField(dtWideString, 3),
              fMemo = d.AddField(dtMemo, 0), fBlob = d.AddField(dtBlob, 0), fBytes = d.AddField(dtVarBytes, 4),
              fTs = d.AddField(dtSQLTimeStamp, 0), fUnknown = d.AddField(dtObject, 0);
    EXPECT_EQ(d.Field(fStr).Kind, TCellKind::InlineBytes);
    EXPECT_EQ(d.Field(fLongStr).Kind, TCellKind::HeapBytes);
    EXPECT_EQ(d.Field(fMemo).Kind, TCellKind::HeapBytes);
    EXPECT_EQ(d.RecordSize() % 8, 0u);
    EXPECT_LE(d.RecordSize(), 256u);

    std::uint8_t* r = d.AppendRecord();
    for (int f = 0; f < d.FieldCount(); ++f) EXPECT_TRUE(d.IsNull(r, f)) << f;
    d.PutInt(r, fInt8, -5);
    d.PutInt(r, fInt16, -30000);
    d.PutInt(r, fWord, 65535);
    d.PutInt(r, fBool, 7);
    d.PutInt(r, fInt32, -2000000000);
    d.PutInt(r, fLong, 4000000000LL);
    d.PutInt(r, fInt64, -9000000000000000000LL);
    d.PutFloat(r, fSingle, 1.5);
    d.PutFloat(r, fFloat, 2.25);
    d.PutFloat(r, fMoney, 12.3456);
    d.PutInt(r, fBcd, 123456); // 12.3456 with four implied decimals
    d.PutFloat(r, fDate, 45351.5);
    d.PutText(r, fStr, "0123456789ABC");
    const std::string long400(400, 'x');
    d.PutText(r, fLongStr, long400);
    d.PutText(r, fWide, "ção!");
    d.PutText(r, fMemo, "a memo");
    d.PutBytes(r, fBlob, std::string("\x00\xFF\x01", 3));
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
    EXPECT_TRUE(d.IsNull(r, fUnknown));
    EXPECT_TRUE(d.GetVariant(r, fUnknown).IsNull());

    d.SetNull(r, fStr, true);
    EXPECT_TRUE(d.GetVariant(r, fStr).IsNull());
}

TEST(MemData, CutTextNeverSplitsACharacter) {
    TData d;
    const int inlineField = d.AddField(dtString, 4);
    const int heapField = d.AddField(dtString, 100);
    const int extField = d.AddField(dtExtString, 5);
    std::uint8_t* r = d.AppendRecord();
    d.PutText(r, inlineField, "ab€c"); // € is 3 bytes: "ab" + 2 bytes of € would split it
    d.PutText(r, heapField, std::string(99, 'a') + "é");
    d.PutText(r, extField, "ção ok");
    EXPECT_EQ(d.GetBytes(r, inlineField), "ab");
    EXPECT_EQ(d.GetBytes(r, heapField), std::string(99, 'a'));
    EXPECT_EQ(d.GetBytes(r, extField), "ção");
}

// A source of n rows of (id, text) fetched a block at a time, counting its fetches.
struct Source {
    int Rows;
    int Fetches = 0;
    int Next = 0;
    bool operator()(TData& d) {
        ++Fetches;
        for (int i = 0; i < d.BlockRows(); ++i) {
            if (Next == Rows) return false;
            std::uint8_t* r = d.AppendRecord();
            d.PutInt(r, 0, Next);
            if (Next % 3) d.PutText(r, 1, std::string(Next % 50 + 20, char('a' + Next % 26)));
            ++Next;
        }
        return Next < Rows;
    }
};

TEST(MemoryData, FetchesBlocksOnDemandForEveryRowCount) {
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
            if (forwardOnly && rows > 25) {
                EXPECT_GT(m.Data().FirstHeldRecord(), 0);
                EXPECT_THROW(m.First(), EDAError);
            } else if (rows > 0) {
                ASSERT_TRUE(m.First());
                EXPECT_EQ(m.GetVariant(0).AsInteger(), 0);
                EXPECT_EQ(m.Data().RecordCount(), rows);
            }
        }
    }
}

TEST(MemoryData, FetchAllReadsEveryBlock) {
    TMemoryData m;
    m.Data().AddField(dtInt32, 0);
    m.Data().AddField(dtString, 100);
    Source src{60};
    m.Open(std::ref(src));
    m.FetchAll();
    EXPECT_EQ(m.Data().RecordCount(), 60);
    EXPECT_TRUE(m.AllFetched());
    EXPECT_EQ(src.Fetches, 3); // 25, 25 and 10 rows
    ASSERT_NE(m.Data().Record(59), nullptr);
    EXPECT_EQ(m.Data().GetInt(m.Data().Record(59), 0), 59);
    EXPECT_EQ(m.Data().Record(60), nullptr);
}

TEST(MemoryData, AFailingFetchLeavesTheCursorWhereItWas) {
    TMemoryData m;
    m.Data().AddField(dtInt32, 0);
    int calls = 0;
    m.Open([&](TData& d) {
        if (++calls == 2) throw EDAError("disk I/O error");
        for (int i = 0; i < d.BlockRows(); ++i) d.PutInt(d.AppendRecord(), 0, i);
        return true;
    });
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(m.Next());
    EXPECT_THROW(m.Next(), EDAError);
    EXPECT_EQ(m.RecNo(), 24);
    EXPECT_TRUE(m.Next()); // retried
    EXPECT_EQ(m.RecNo(), 25);
}

} // namespace
