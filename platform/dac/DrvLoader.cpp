/*
 * Loads rows into one table by preparing a single parameterised INSERT and running it once per row
 * through a command the loader owns. PrepareLoad builds and prepares the command, LoadRow binds
 * values by position and executes, and FinishLoad unprepares and drops it. LoadRow prepares on its
 * own when no command exists.
 */
#include "platform/dac/DrvLoader.h"

#include "platform/rtl/SysUtils.h"

namespace {

// Wraps a name in double quotes and doubles each quote inside, so a"b becomes "a""b".
std::string QuoteName(const std::string& name)
{
    std::string r = "\"";
    for (char c : name) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + '"';
}

} // namespace

TDrvSimpleLoader::~TDrvSimpleLoader()
{
    // The base finish only: a subclass finishes its own part in its destructor.
    try {
        // Qualified to name the base version explicitly; exceptions are swallowed because a
        // destructor must not throw.
        TDrvSimpleLoader::FinishLoad();
    } catch (...) {
    }
}

void TDrvSimpleLoader::SetConnection(TDrvConnection* connection)
{
    // Drops any command built on the previous connection before the new one is set.
    FinishLoad();
    FConnection = connection;
}

std::unique_ptr<TDrvCommand> TDrvSimpleLoader::CreateCommand()
{
    if (!FConnection) throw EDAError("Connection is not defined");
    auto command = FConnection->CreateCommand();
    command->SetConnection(FConnection);
    return command;
}

std::string TDrvSimpleLoader::InsertSQL() const
{
    std::string columns, values;
    for (std::size_t i = 0; i < Columns.size(); ++i) {
        if (i > 0) {
            columns += ", ";
            values += ", ";
        }
        columns += QuoteName(Columns[i]);
        // Parameter i+1 matches column i, which is how LoadRow binds values by index.
        values += ":p" + std::to_string(i + 1);
    }
    return "INSERT INTO " + QuoteName(TableName) + " (" + columns + ") VALUES (" + values + ")";
}

void TDrvSimpleLoader::PrepareLoad()
{
    if (TableName.empty()) throw EDAError("Table name is not set");
    if (Columns.empty()) throw EDAError("No columns to load");
    FinishLoad();
    FCommand = CreateCommand();
    FCommand->SetTransaction(FTransaction);
    FCommand->SetSQL(InsertSQL());
    FCommand->Prepare();
    FLoadedRows = 0;
}

void TDrvSimpleLoader::LoadRow(const std::vector<rtl::Variant>& values)
{
    if (!FCommand) PrepareLoad();
    if (values.size() != Columns.size())
        throw EDAError(rtl::Format("%d values given for %d columns", {int(values.size()), int(Columns.size())}));
    TParamDescs& params = FCommand->GetParams();
    for (std::size_t i = 0; i < values.size(); ++i) params[static_cast<int>(i)].SetValue(values[i]);
    FCommand->Execute();
    ++FLoadedRows;
}

void TDrvSimpleLoader::FinishLoad()
{
    if (!FCommand) return;
    // Moving out first leaves FCommand empty even if Unprepare throws; the command is destroyed on
    // return, while the row count is kept.
    auto command = std::move(FCommand);
    command->Unprepare();
}
