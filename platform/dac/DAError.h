// The data-access library's error: a run-time exception with the error code of the layer below
// (the Firebird status code, the SQLite result code, or 0 for errors of the library itself).
#pragma once

#include "platform/rtl/Exception.h"

#include <string>

class EDAError : public Exception {
public:
    explicit EDAError(const std::string& message, int errorCode = 0) : Exception(message), FErrorCode(errorCode) {}

    int ErrorCode() const { return FErrorCode; }
    // True when the connection that raised it can no longer be used (lost server, shut-down engine).
    virtual bool IsFatalError() const { return false; }
    // True when the error is a violation of a primary or unique key.
    virtual bool IsKeyViolation() const { return false; }

private:
    int FErrorCode;
};
