// Constants shared by every provider of the data-access library: cursor states, parameter directions and
// isolation levels (the field data type codes are in DataTypes.h).
#pragma once

#include "platform/dac/DataTypes.h"

#include <cstdint>

namespace dac {

// Cursor state of a command: nothing prepared, prepared, rows pending, all rows fetched.
enum class TCursorState : int { csInactive = 0, csPrepared = 3, csFetching = 7, csFetched = 10 };

// Parameter directions.
enum class TParamDirection { pdUnknown, pdInput, pdOutput, pdInputOutput, pdResult };

// Transaction isolation levels a provider may support.
enum class TDrvIsolationLevel {
    ilReadCommitted,
    ilReadUnCommitted,
    ilRepeatableRead,
    ilIsolated,
    ilSnapshot,
    ilCustom
};

} // namespace dac
