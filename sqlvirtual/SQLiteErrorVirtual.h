// ESQLiteError: a failing SQLite call, with SQLite's (extended) result code and message, and the
// component the connection reports its errors for.
#pragma once

#include "platform/dac/DAError.h"

#include <string>

class ESQLiteError : public EDAError {
public:
    ESQLiteError(int code, const std::string& message) : EDAError(message, code) {}

    const void* Component = nullptr; // the object the error is reported for (not owned)

    // A constraint violation: SQLITE_CONSTRAINT (19) and every extended code built on it.
    bool IsConstraintViolation() const { return (ErrorCode() & 0xFF) == 19; }
    bool IsKeyViolation() const override { return IsConstraintViolation(); }
};
