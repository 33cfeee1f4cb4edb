// Parses arbitrary text as a dBase expression and calls every function of the library with constants
// taken from the input: parse errors and bad arguments must raise an Exception, never crash.
#include <cstdint>
#include <string>
#include <vector>

#include "dbf/DBFFunction.h"
#include "dbf/DBFParser.h"
#include "platform/rtl/Exception.h"

namespace {

void CallFunctions(const TDBFExpression& node)
{
    for (const auto& child : node.Children) CallFunctions(*child);
    if (node.Left) CallFunctions(*node.Left);
    if (node.Right) CallFunctions(*node.Right);
    if (node.Kind != ekFunction) return;
    std::vector<rtl::Variant> args;
    for (const auto& child : node.Children)
        args.push_back(child->Kind == ekConstant ? child->Value : rtl::Variant::Null());
    const auto& list = TDBFFunctions::Instance();
    if (const auto* f = FindDBFFunction(list, node.Value.AsString(), args)) {
        rtl::Variant result;
        try {
            CallDBFFunction(list, *f, args, result);
        } catch (const Exception&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto root = TDBFExpressionParserExt::ParseExpression(text);
        CallFunctions(*root);
    } catch (const Exception&) {
    }
    return 0;
}
