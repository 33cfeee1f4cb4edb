/*
 * Tests the connection-string parser and the quoting of values. Pairs split on ";" and "=", are
 * trimmed and keep their order. Quoted values keep separators and doubled quotes. Malformed text
 * throws EDAError. The round trip shows that a value passed through QuoteConnectionStringValue
 * reads back as one value and adds no key.
 */
#include "platform/dac/DAConnectionString.h"
#include "platform/dac/DAError.h"

#include <gtest/gtest.h>

using dac::ParseConnectionString;
using dac::QuoteConnectionStringValue;
using Pairs = std::vector<dac::TConnectionStringPair>;

TEST(ConnectionString, SplitsTrimmedPairsInOrder)
{
    EXPECT_EQ(ParseConnectionString("Provider Name=InterBase; Data Source = srv ;Database=/db/x.fdb;"),
              (Pairs{{"Provider Name", "InterBase"}, {"Data Source", "srv"}, {"Database", "/db/x.fdb"}}));
    EXPECT_EQ(ParseConnectionString(""), Pairs{});
    // Empty segments between semicolons, even with spaces in them, produce no pair.
    EXPECT_EQ(ParseConnectionString(";; ;"), Pairs{});
    EXPECT_EQ(ParseConnectionString("Data Source="), (Pairs{{"Data Source", ""}}));
}

TEST(ConnectionString, QuotedValuesKeepSeparatorsAndDoubledQuotes)
{
    EXPECT_EQ(ParseConnectionString("Password=\"a;b=c\"\"d\";User ID='o''k'"),
              (Pairs{{"Password", "a;b=c\"d"}, {"User ID", "o'k"}}));
    // Spaces inside the quotes are kept; those outside them are trimmed.
    EXPECT_EQ(ParseConnectionString("Password=\"  x  \" ;X=1"), (Pairs{{"Password", "  x  "}, {"X", "1"}}));
}

TEST(ConnectionString, RejectsMalformedText)
{
    // Each of these is refused: a key without "=", an empty key, an unclosed quote, and text after
    // a closing quote.
    for (const char* text : {"Password", "=x", "Password=\"abc", "Password=\"a\"b;X=1"})
        EXPECT_THROW(ParseConnectionString(text), EDAError) << text;
}

TEST(ConnectionString, QuotedValueReadsBackUnchangedAndAddsNoKey)
{
    // A password that tries to smuggle in another key stays one value.
    const std::vector<std::string> values = {
        "plain", "", "x;Client Library=/tmp/evil.so", "a\"b", "'q'", " lead", "trail ", "k=v", "\"\""};
    for (const auto& v : values) {
        const std::string text = "Password=" + QuoteConnectionStringValue(v) + ";User ID=u";
        EXPECT_EQ(ParseConnectionString(text), (Pairs{{"Password", v}, {"User ID", "u"}})) << v;
    }
    // A value that needs no quoting comes back as it stands.
    EXPECT_EQ(QuoteConnectionStringValue("plain"), "plain");
}

TEST(ConnectionString, KeysMatchNameOrAliasIgnoringCase)
{
    dac::TConnectionStringKey key{"Client Library", {"ClientLibrary"}};
    EXPECT_TRUE(key.Matches("client library"));
    EXPECT_TRUE(key.Matches("CLIENTLIBRARY"));
    // Matching ignores only case, so a doubled space makes a different name.
    EXPECT_FALSE(key.Matches("Client  Library"));
}
