#pragma once

// Errors travel as exceptions that keep the operating system's or the
// library's own message text: retry rules and user messages match words in
// that text ("No such file", "Permission denied", "timed out"), so never
// replace it with a paraphrase. The kind lets callers branch without parsing.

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
    Io,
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

#undef TW_DEFINE_ERROR

// Maps an errno value to the error kind it belongs to.
ErrorKind error_kind_from_errno(int err) noexcept;

// "[Errno 2] No such file or directory: 'path'" (and "-> 'other'" when a
// second path takes part, as in rename), thrown with the matching kind.
[[noreturn]] void throw_errno(int err, std::string_view path, std::string_view other = {});

// Throws the subclass that matches `kind`, so `catch (const NotFoundError&)`
// works whatever produced the error.
[[noreturn]] void throw_error(ErrorKind kind, const std::string& message);

}  // namespace tw
