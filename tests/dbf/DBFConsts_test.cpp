/*
 * Checks the DBF constant tables: type names to letters, default lengths, the data type a letter
 * means in a format, key types, and enumeration names both ways.
 */
#include "dbf/DBFConsts.h"

#include <gtest/gtest.h>

namespace {

TEST(DBFConsts, TypeNamesIgnoreCase)
{
    // Type names are matched without regard to letter case, and several names lead to one letter.
    EXPECT_EQ(TypeNameLetter("int"), 'I');
    EXPECT_EQ(TypeNameLetter("Int"), 'I');
    EXPECT_EQ(TypeNameLetter("INTEGER"), 'I');
    EXPECT_EQ(TypeNameLetter("BLOB"), 'W');
    EXPECT_EQ(TypeNameLetter("binary"), 'B');
    // An unknown name gives -1.
    EXPECT_EQ(TypeNamesIndexOf("TEXT"), -1);
    EXPECT_EQ(TypeNamesIndexOf("CHAR"), 0);
}

TEST(DBFConsts, LettersAndLengths)
{
    EXPECT_EQ(DefaultFieldLength('V'), 254);
    EXPECT_EQ(DefaultFieldLength('Q'), 0);
    EXPECT_EQ(DefaultFieldLength('P'), 0);
    EXPECT_EQ(DefaultFieldLength('0'), 0);
    // The same letter 'B' means a double in Visual FoxPro and a blob in dBase V.
    EXPECT_EQ(DBFDataTypeOfLetter('B', dfVisualFoxPro), dbfDouble);
    EXPECT_EQ(DBFDataTypeOfLetter('B', dfdBaseV), dbfBlob);
    EXPECT_EQ(DBFDataTypeOfLetter('@', dfdBaseVII), dbfTime);
    // A letter the format does not know gives 0.
    EXPECT_EQ(DBFDataTypeOfLetter('X', dfdBaseVII), 0);
    EXPECT_EQ(VirtualTypeLetter(5030), 0);
    EXPECT_EQ(VirtualTypeLetter(5026), '@');
    EXPECT_EQ(PropertyTypeLetter(13), 'O');
    EXPECT_EQ(MDXKeyTypeVII('F'), 'N');
    EXPECT_EQ(CDXKeyType('W'), 'I');
    EXPECT_EQ(IndexKeyLength('C'), 0);
}

TEST(DBFConsts, EnumerationNames)
{
    EXPECT_STREQ(DBFFormatName(dfdBaseV), "dfdBaseV");
    EXPECT_STREQ(DBFCodePageName(dpUTF8), "dpUTF8");
    TDBFCodePage cp;
    ASSERT_TRUE(DBFCodePageFromName("DPCYRILLICDOS", cp));
    EXPECT_EQ(cp, dpCyrillicDOS);
    TDBFFormat f;
    // A name that is not an enumerator's exact name is refused.
    EXPECT_FALSE(DBFFormatFromName("dBase", f));
    EXPECT_STREQ(LanguageDriverSuffix(dpNordicDOS), "NO");
}

} // namespace
