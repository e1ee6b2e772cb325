#pragma once

// Errors travel as exceptions with a kind and a message. The kind is what
// callers branch on (the retry rules decide by it: a missing file or a refused
// permission fails at once, a dropped connection is tried again), so a message
// is free to say things for people. Keep the system's or the server's own
// words in it all the same: they are what explains the failure in a log.

#include <stdexcept>
#include <string>
#include <string_view>

namespace tw {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    Exists,
    Timeout,
    Connection,
    InvalidArgument,
    // A failure with nothing more precise to say; what it means for a retry is
    // read from its text.
    Io,
    // Another program holds the file; it may be free in a moment.
    Locked,
    // A folder where a file is expected, or a file where a folder is.
    WrongType,
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

#define TW_DEFINE_ERROR(Name, Kind)                                                    \
    class Name : public Error {                                                        \
    public:                                                                            \
        explicit Name(const std::string& message) : Error(ErrorKind::Kind, message) {} \
    }

TW_DEFINE_ERROR(NotFoundError, NotFound);
TW_DEFINE_ERROR(PermissionDeniedError, PermissionDenied);
TW_DEFINE_ERROR(ExistsError, Exists);
TW_DEFINE_ERROR(TimeoutError, Timeout);
TW_DEFINE_ERROR(ConnectionError, Connection);
// Bad input: an unknown enumeration text, a JSON value of the wrong type, a
// missing required setting. The message names the offending field.
TW_DEFINE_ERROR(InvalidArgumentError, InvalidArgument);
TW_DEFINE_ERROR(IoError, Io);
TW_DEFINE_ERROR(LockedError, Locked);
TW_DEFINE_ERROR(WrongTypeError, WrongType);

#undef TW_DEFINE_ERROR

// Maps an errno value to the error kind it belongs to.
ErrorKind error_kind_from_errno(int err) noexcept;

// "[Errno 2] No such file or directory: 'path'" (and "-> 'other'" when a
// second path takes part, as in rename), thrown with the matching kind.
[[noreturn]] void throw_errno(int err, std::string_view path, std::string_view other = {});

// Platform calls (platform/platform.h) report a failure as an errno value on
// POSIX and as a Windows error code on Windows. These read such a code the
// way its system means it: "[Errno 2] No such file or directory: 'path'" or
// "[WinError 32] The process cannot access the file because it is being used
// by another process: 'path'" (and "-> 'other'" for a second path), with the
// matching kind — a sharing violation is Locked, so it is waited on.
std::string platform_error_text(int code, std::string_view path, std::string_view other = {});
[[noreturn]] void throw_platform_error(int code, std::string_view path, std::string_view other = {});
// The kind of a Windows error code; pure, so every system can test it.
ErrorKind error_kind_from_windows_error(unsigned long code) noexcept;

// Throws the subclass that matches `kind`, so `catch (const NotFoundError&)`
// works whatever produced the error.
[[noreturn]] void throw_error(ErrorKind kind, const std::string& message);

}  // namespace tw
