// Parses arbitrary text as a dBase expression, calls every function of the library with constants taken
// from the input, and evaluates the whole tree with fixed field values: parse errors, bad arguments and
// failed operations must raise an Exception, never crash.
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
        TDBFExpressionCalculator calculator;
        TVirtualValue written;
        TFieldValueEvent event = [](rtl::Variant& R, const TVirtualValue&, std::int32_t, std::int32_t,
                                    const std::string& Name) {
            if (Name.empty()) return;
            switch (Name[0] % 4) {
            case 0: R = rtl::Variant("text  "); break;
            case 1: R = rtl::Variant(std::int32_t(-7)); break;
            case 2: R = rtl::Variant(2.5); break;
            default: R = rtl::Variant::FromDateTime(45000.0); break;
            }
        };
        calculator.Evaluate(nullptr, *root, written, -1, event);
    } catch (const Exception&) {
    }
    return 0;
}
