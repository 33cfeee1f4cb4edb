/*
 * Builds the EAssertionFailed message: the detail, or "Assertion failed" when the detail is empty,
 * followed by the module and line in parentheses.
 */
#include "platform/rtl/Exception.h"

namespace {
std::string AssertionText(const std::string& module, int line, const std::string& detail)
{
    std::string text = detail.empty() ? std::string("Assertion failed") : detail;
    text += " (" + module + ", line " + std::to_string(line) + ")";
    return text;
}
} // namespace

EAssertionFailed::EAssertionFailed(const std::string& module, int line, const std::string& detail)
    : Exception(AssertionText(module, line, detail)), FModule(module), FLine(line)
{
}
