// Error kinds shared by every program. All errors carry a message; EAbort is the
// silent abort that ends the current operation without telling anyone.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Msg) : std::runtime_error(Msg) {}
    std::string Message() const { return what(); }
    // The class name written in front of the message by the error log.
    virtual const char* ClassName() const { return "Exception"; }
};

// Ends the current operation silently; no handler reports it.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    const char* ClassName() const override { return "EAbort"; }
};

// Raised by the number routines when text is not a number or out of range.
class EConvertError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EConvertError"; }
};

// Raised by WaitForEventOrFail when the event is not signalled in time.
class EWaitTimeOut : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EWaitTimeOut"; }
};

// Raised when a file cannot be written whole.
class EFileWrite : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EFileWrite"; }
};

[[noreturn]] inline void Abort() {
    throw EAbort();
}
