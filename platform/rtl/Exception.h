// The run time's exception hierarchy. Every failure of the product is one of these, carrying its
// message as UTF-8 text, byte for byte as the product words it.
#pragma once

#include <stdexcept>
#include <string>

// Base exception of the run time: a UTF-8 message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    // The message as the run time's Message property gives it.
    std::string Message() const { return what(); }
};

// A text or value could not be converted (number, date, variant).
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A variant holds a value of a type that cannot be read as the asked type.
class EVariantTypeCastError : public Exception {
public:
    using Exception::Exception;
};

// An operation aborted on purpose; callers usually swallow it silently.
class EAbort : public Exception {
public:
    using Exception::Exception;
};

// An internal consistency check failed: a programming error, never bad input.
// The message names the module and the line, e.g. "Assertion failed (DBFDBase, line 412)".
class EAssertionFailed : public Exception {
public:
    EAssertionFailed(const std::string& module, int line, const std::string& detail = {});
    const std::string& Module() const { return FModule; }
    int Line() const { return FLine; }

private:
    std::string FModule;
    int FLine;
};

// Raises EAssertionFailed naming the given module and the calling line when the condition is false.
#define RTL_ASSERT(module, cond)                                                                                       \
    do {                                                                                                               \
        if (!(cond)) throw ::EAssertionFailed((module), __LINE__);                                                     \
    } while (0)
#define RTL_ASSERT_MSG(module, cond, detail)                                                                           \
    do {                                                                                                               \
        if (!(cond)) throw ::EAssertionFailed((module), __LINE__, (detail));                                           \
    } while (0)
