/*
 * Checks that EAssertionFailed, raised through RTL_ASSERT or built directly, puts any detail
 * first, then the module and line in parentheses. It also checks that the base Exception's Message
 * matches what().
 */
#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

TEST(ExceptionTest, AssertionNamesModuleAndLine)
{
    try {
        RTL_ASSERT("DBFDBase", 1 + 1 == 3);
        FAIL() << "no exception";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Module(), "DBFDBase");
        EXPECT_EQ(std::string(e.what()), "Assertion failed (DBFDBase, line " + std::to_string(e.Line()) + ")");
    }
}

TEST(ExceptionTest, AssertionDetailLeadsTheMessage)
{
    EAssertionFailed e("DBFIndexes", 12, "Wrong block size 10, expected 512");
    EXPECT_STREQ(e.what(), "Wrong block size 10, expected 512 (DBFIndexes, line 12)");
    const Exception& base = e;
    EXPECT_EQ(base.Message(), e.what());
}
