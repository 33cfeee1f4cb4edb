// Memo fields read through SQL: the table data source reads their texts from the memo file python3-dbf wrote.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ReaderProcess.h"
#include "dbfprovider/DBFProviderTestSupport.h"

namespace {

// A peer Python script writes a dBase III table with a memo field, and SQL must read back its
// three notes in name order: a short text, an empty one and a 1000-character one.
TEST(DBFMemoSQL, MemoTextsOfADBaseIIITableComeBackThroughSelect)
{
    dbftest::TempDir dir;
    const std::string script = fmt::format(
        "import dbf\n"
        "t = dbf.Table('{0}/notas.dbf', 'NAME C(10); NOTES M', dbf_type='db3', codepage='cp1252')\n"
        "t.open(dbf.READ_WRITE)\n"
        "for name, text in [('a', 'primeira nota'), ('b', ''), ('c', 'ma\\u00e7\\u00e3 ' * 200)]:\n"
        "    t.append((name, text))\n"
        "t.close()\n",
        dir.Path().string());
    dir.Write("make.py", script);
    ASSERT_TRUE(testsupport::RunPeer("/usr/bin/python3 " + (dir.Path() / "make.py").string()));
    auto c = dbfprovtest::Connect(dir.Path());
    TDAQuery q;
    q.SetConnection(c.get());
    q.SQL().SetText("select name, notes from notas order by name");
    q.Open();
    std::vector<std::string> notes;
    for (; !q.Eof(); q.Next()) notes.push_back(q.Fields(1).AsString());
    std::string long_text;
    // The expected text is UTF-8, so the cp1252 memo bytes come back converted.
    for (int i = 0; i < 200; ++i) long_text += "ma\xC3\xA7\xC3\xA3 ";
    // Checked first so the indexing below stays in range.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], "primeira nota");
    EXPECT_EQ(notes[1], "");
    EXPECT_EQ(notes[2], long_text);
}

} // namespace
