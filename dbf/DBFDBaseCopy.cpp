// Copying the rows of an in-memory record set into a table (kept apart so that the table code alone
// does not need the data-access library).
#include "dbf/DBFDBase.h"
#include "platform/dac/MemData.h"

void TDBFDBase::AppendRecordsFrom(dac::TMemoryData& Source)
{
    // One write session for the whole copy: a failure half way leaves none of the rows.
    OpenFile(false, false);
    TWriteScope session(*this);
    TVirtualValues values(std::size_t(Source.Data().FieldCount()));
    for (bool more = Source.First(); more; more = Source.Next()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto& value = values[i];
            value = TVirtualValue();
            value.Value = Source.GetVariant(int(i));
            value.ValueKind = VariantValueKind(value.Value);
        }
        AppendRecord(values);
    }
    session.Commit();
}
