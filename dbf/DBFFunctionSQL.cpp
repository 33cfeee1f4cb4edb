// The dBase functions as SQL functions of a connection.
#include "dbf/DBFFunction.h"

#include <fmt/format.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"

using rtl::Variant;

// The base gets an empty method; CallFunction below does the work itself by looking the function
// up in TDBFFunctions at each call.
TDBFFunctionDesc::TDBFFunctionDesc(TSQLiteConnection& connection, std::string name, int argCount)
    : TSQLiteFunctionDesc(connection, std::move(name), argCount, [](const std::vector<Variant>&, Variant&) {})
{
}

void TDBFFunctionDesc::CallFunction(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    // The arguments go into the member FArguments, and the overload is chosen from them, by name
    // and by the values given, not by the argument count alone.
    ReadArguments(argc, argv, FArguments);
    const auto& list = TDBFFunctions::Instance();
    const TDBFFunctionInfo* function = FindDBFFunction(list, Name(), FArguments);
    // No overload accepts these values, so the call fails with the function's name upper-cased.
    if (!function) throw Exception(fmt::format("Invalid arguments for function {}", rtl::UpperCase(Name())));
    Variant result;
    CallDBFFunction(list, *function, FArguments, result);
    SetResult(context, result);
}

// The method argument is ignored: each descriptor made here is a TDBFFunctionDesc that finds its
// overload at each call.
std::shared_ptr<TSQLiteFunctionDesc> TDBFFunctionManager::CreateFunctionDesc(const std::string& name, int argCount,
                                                                             TSQLiteFunctionMethod)
{
    return std::make_shared<TDBFFunctionDesc>(FConnection, name, argCount);
}

// Registers each listed name and argument count with an empty method, leaving the calls to the
// descriptor the manager makes.
void RegisterDBFFunctions(TSQLiteFunctionManager& Manager)
{
    const auto& list = TDBFFunctions::Instance();
    for (int i = 0; i < list.Count(); ++i)
        Manager.RegisterFunction(list.Items(i).Name, list.Items(i).ArgCount,
                                 [](const std::vector<Variant>&, Variant&) {});
}

void RegisterDBFFunctions(TSQLiteConnection& Connection)
{
    auto& manager = Connection.GetFunctionManager();
    const auto& list = TDBFFunctions::Instance();
    for (int i = 0; i < list.Count(); ++i) {
        const auto& f = list.Items(i);
        // One descriptor serves every overload of a name and count.
        if (dynamic_cast<TDBFFunctionDesc*>(manager.FindFunction(f.Name, f.ArgCount))) continue;
        // Several overloads share one name and count, and only the first of them adds a
        // descriptor.
        manager.AddFunction(std::make_shared<TDBFFunctionDesc>(Connection, f.Name, f.ArgCount));
    }
}
