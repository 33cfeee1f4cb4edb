/*
 * Bridges SQLite's C callbacks for user SQL functions to descriptor objects, and keeps the
 * descriptors of one connection in a manager. Register gives SQLite a heap-allocated shared_ptr to
 * the descriptor as its user data. Each callback recovers the descriptor with DescOf and runs its
 * Call method inside GuardFunction, and SQLiteDestroyCallback deletes that shared_ptr when SQLite
 * lets the registration go. TSQLiteFunctionDesc turns SQLite values into variants, calls the
 * user's scalar, step or final method, and turns the result variant back. The manager keeps its
 * list in step with SQLite: AddFunction replaces a same name and count entry, and removal
 * unregisters before forgetting.
 */
#include "sqlvirtual/SQLiteFunctionVirtual.h"

#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteGuard.h"

namespace {

using DescRef = std::shared_ptr<TCustomLiteFunctionDesc>;

// Returns the descriptor behind the shared_ptr that Register stored as user data, or null when the
// context or its user data is null.
TCustomLiteFunctionDesc* DescOf(sqlite3_context* context)
{
    if (!context) return nullptr;
    auto* ref = static_cast<DescRef*>(sqlite3_user_data(context));
    return ref ? ref->get() : nullptr;
}

// Scalar entry point. The guard turns any exception from CallFunction into an SQL error on this
// context; without a descriptor nothing is called.
extern "C" void SQLiteScalarCallback(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    sqlvirtual::GuardFunction(context, [&] {
        if (auto* desc = DescOf(context)) desc->CallFunction(context, argc, argv);
    });
}

// Aggregate step entry point, run for each row of a group; CallStep sets no result.
extern "C" void SQLiteStepCallback(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    sqlvirtual::GuardFunction(context, [&] {
        if (auto* desc = DescOf(context)) desc->CallStep(context, argc, argv);
    });
}

// Aggregate final entry point; CallFinal sets the aggregate's result.
extern "C" void SQLiteFinalCallback(sqlite3_context* context)
{
    sqlvirtual::GuardFunction(context, [&] {
        if (auto* desc = DescOf(context)) desc->CallFinal(context);
    });
}

// SQLite drops its reference when the function is replaced, removed or the database closes.
extern "C" void SQLiteDestroyCallback(void* userData) { delete static_cast<DescRef*>(userData); }

} // namespace

// The representation is chosen once from the connection's settings. Register always passes
// SQLITE_UTF8, so FTextRep only informs derived descriptors.
TCustomLiteFunctionDesc::TCustomLiteFunctionDesc(TSQLiteConnection& connection, std::string name, int argCount)
    : FConnection(connection), FName(std::move(name)), FArgCount(argCount),
      FTextRep(connection.UseUnicode() || !connection.RawAnsiText() ? SQLITE_UTF16 : SQLITE_UTF8)
{
}

// Returns SQLITE_MISUSE without calling SQLite when the connection is closed or has no handle. The
// descriptor must already be owned by a shared_ptr for shared_from_this to work; the manager's
// make_shared provides that. A scalar descriptor registers only the scalar callback, and any other
// registers only step and final.
int TCustomLiteFunctionDesc::Register()
{
    if (!FConnection.GetConnected() || !FConnection.Handle()) return SQLITE_MISUSE;
    TSQLite3API& api = FConnection.API();
    auto* ref = new DescRef(shared_from_this());
    const bool scalar = IsScalar();
    // With the _v2 form SQLite calls the destructor also when the registration fails.
    return api.sqlite3_create_function_v2(FConnection.Handle(), FName.c_str(), FArgCount, SQLITE_UTF8, ref,
                                          scalar ? &SQLiteScalarCallback : nullptr,
                                          scalar ? nullptr : &SQLiteStepCallback,
                                          scalar ? nullptr : &SQLiteFinalCallback, &SQLiteDestroyCallback);
}

// Null callbacks delete the function of this name and count from SQLite, which releases the
// user-data reference through the destructor given at registration.
int TCustomLiteFunctionDesc::Unregister()
{
    if (!FConnection.GetConnected() || !FConnection.Handle()) return SQLITE_MISUSE;
    return FConnection.API().sqlite3_create_function_v2(FConnection.Handle(), FName.c_str(), FArgCount, SQLITE_UTF8,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

TSQLiteFunctionDesc::TSQLiteFunctionDesc(TSQLiteConnection& connection, std::string name, int argCount,
                                         TSQLiteFunctionMethod method)
    : TCustomLiteFunctionDesc(connection, std::move(name), argCount), ScalarMethod(std::move(method))
{
}

// Resizing keeps the reused buffer's elements and overwrites each one. Any type code outside the
// five throws, and the callback guard reports that as an SQL error.
void TSQLiteFunctionDesc::ReadArguments(int argc, sqlite3_value** argv, std::vector<rtl::Variant>& args) const
{
    TSQLite3API& api = FConnection.API();
    args.resize(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        sqlite3_value* v = argv[i];
        rtl::Variant& a = args[static_cast<std::size_t>(i)];
        switch (api.sqlite3_value_type(v)) {
        case SQLITE_INTEGER: a = rtl::Variant(static_cast<std::int64_t>(api.sqlite3_value_int64(v))); break;
        case SQLITE_FLOAT: a = rtl::Variant(api.sqlite3_value_double(v)); break;
        case SQLITE_TEXT: {
            // The text is fetched before its byte count, so the count matches the UTF-8 form just
            // produced; embedded zero bytes survive. A null pointer yields an empty string.
            const unsigned char* text = api.sqlite3_value_text(v);
            int bytes = api.sqlite3_value_bytes(v);
            a = rtl::Variant(std::string_view(reinterpret_cast<const char*>(text),
                                              text ? static_cast<std::size_t>(bytes) : 0));
            break;
        }
        case SQLITE_BLOB: {
            // A null blob pointer, as for a zero-length blob, yields an empty byte array.
            const auto* data = static_cast<const std::uint8_t*>(api.sqlite3_value_blob(v));
            int bytes = api.sqlite3_value_bytes(v);
            a = rtl::Variant(data ? rtl::TBytes(data, data + bytes) : rtl::TBytes());
            break;
        }
        case SQLITE_NULL: a = rtl::Variant::Null(); break;
        default: throw Exception("Unknown data type");
        }
    }
}

// Empty and Null variants become SQL NULL. Any other value is mapped from its variant type to a
// field type, then to a storage kind. Integers and floats go out as numbers, and blobs as the
// bytes from VariantToBlob. Everything else goes out as text, used directly when the variant holds
// a string and otherwise formatted, with dates formatted through DateTimeToSQLiteText.
// SQLITE_TRANSIENT makes SQLite copy each buffer, which the local strings need because they die on
// return.
void TSQLiteFunctionDesc::SetResult(sqlite3_context* context, const rtl::Variant& value) const
{
    TSQLite3API& api = FConnection.API();
    if (value.IsEmptyOrNull()) {
        api.sqlite3_result_null(context);
        return;
    }
    TSQLiteTypes& types = FConnection.GetTypes();
    dac::TFieldType dataType = TSQLiteTypes::VarTypeToDataType(value.VarType());
    bool isDate;
    switch (TSQLiteTypes::GetStorageKind(dataType, isDate)) {
    case sqlvirtual::skInteger: api.sqlite3_result_int64(context, value.AsInt64()); return;
    case sqlvirtual::skFloat: api.sqlite3_result_double(context, value.AsFloat()); return;
    case sqlvirtual::skBlob: {
        std::string bytes = types.VariantToBlob(value);
        api.sqlite3_result_blob(context, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return;
    }
    default: {
        if (const std::string* text = value.TextPtr()) {
            api.sqlite3_result_text(context, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
            return;
        }
        std::string text = isDate ? types.DateTimeToSQLiteText(dataType, 0, value) : types.VariantToSQLiteText(value);
        api.sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    }
}

// FArgs is a member, so every call on one descriptor reuses one buffer. When ScalarMethod is unset
// the result stays empty, and SetResult turns that into NULL.
void TSQLiteFunctionDesc::CallFunction(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    ReadArguments(argc, argv, FArgs);
    rtl::Variant result;
    if (ScalarMethod) ScalarMethod(FArgs, result);
    SetResult(context, result);
}

// The context is unused. Any running state of the aggregate lives in whatever StepMethod captures,
// because this class keeps none per group.
void TSQLiteFunctionDesc::CallStep(sqlite3_context*, int argc, sqlite3_value** argv)
{
    ReadArguments(argc, argv, FArgs);
    if (StepMethod) StepMethod(FArgs);
}

// An unset FinalMethod yields NULL.
void TSQLiteFunctionDesc::CallFinal(sqlite3_context* context)
{
    rtl::Variant result;
    if (FinalMethod) FinalMethod(result);
    SetResult(context, result);
}

// Exceptions from unregistering are swallowed so that destruction never throws.
TSQLiteFunctionManager::~TSQLiteFunctionManager()
{
    try {
        UnregisterAll();
    } catch (...) {
    }
}

std::shared_ptr<TSQLiteFunctionDesc> TSQLiteFunctionManager::CreateFunctionDesc(const std::string& name, int argCount,
                                                                                TSQLiteFunctionMethod method)
{
    return std::make_shared<TSQLiteFunctionDesc>(FConnection, name, argCount, std::move(method));
}

// The reference stays valid while the manager keeps the descriptor.
TSQLiteFunctionDesc& TSQLiteFunctionManager::RegisterFunction(const std::string& name, int argCount,
                                                              TSQLiteFunctionMethod method)
{
    auto desc = CreateFunctionDesc(name, argCount, std::move(method));
    TSQLiteFunctionDesc& ref = *desc;
    AddFunction(std::move(desc));
    return ref;
}

// Names compare ASCII case-insensitively together with the argument count, so foo/1 replaces Foo/1
// but not foo/2. The new descriptor is kept whatever Register returns, including while
// disconnected, and RegisterAll registers it again at connect.
void TSQLiteFunctionManager::AddFunction(std::shared_ptr<TCustomLiteFunctionDesc> desc)
{
    for (auto it = FFunctions.begin(); it != FFunctions.end(); ++it)
        if ((*it)->ArgCount() == desc->ArgCount() && rtl::SameText((*it)->Name(), desc->Name())) {
            // Registering the new one replaces the old one inside SQLite too; SQLite keeps its own
            // reference to the old descriptor for as long as it needs it.
            FFunctions.erase(it);
            break;
        }
    desc->Register();
    FFunctions.push_back(std::move(desc));
}

// The pointer is owned by the list and is valid only while the descriptor stays in it.
TCustomLiteFunctionDesc* TSQLiteFunctionManager::FindFunction(std::string_view name, int argCount) const
{
    for (const auto& f : FFunctions)
        if (f->ArgCount() == argCount && rtl::SameText(f->Name(), name)) return f.get();
    return nullptr;
}

// A pointer not in the list is ignored. The entry is dropped whatever Unregister returns.
void TSQLiteFunctionManager::RemoveFunction(TCustomLiteFunctionDesc* desc)
{
    for (auto it = FFunctions.begin(); it != FFunctions.end(); ++it)
        if (it->get() == desc) {
            (*it)->Unregister();
            FFunctions.erase(it);
            return;
        }
}

void TSQLiteFunctionManager::RegisterAll()
{
    // Does nothing while disconnected. Otherwise each kept descriptor gets a fresh user-data
    // reference from Register.
    if (!FConnection.GetConnected()) return;
    for (const auto& f : FFunctions) f->Register();
}

// The list is cleared even while disconnected, so a later RegisterAll has nothing to restore.
void TSQLiteFunctionManager::UnregisterAll()
{
    if (FConnection.GetConnected())
        for (const auto& f : FFunctions) f->Unregister();
    FFunctions.clear();
}
