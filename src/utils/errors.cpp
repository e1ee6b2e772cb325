/*
 * Turns operating-system error codes into the error kinds and exceptions that the rest of the
 * program branches on. errno values and Windows codes each map to a kind through a switch, and
 * throw_error raises the exception class of that kind. The text helpers build a "[Errno n] text:
 * 'path'" or "[WinError n] text: 'path'" message, with an optional second path after an arrow.
 * throw_platform_error picks the Windows or the POSIX route at compile time, so callers pass
 * whatever code their platform call reported.
 */
#include "utils/errors.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tw {

// ENOTDIR is grouped with ENOENT: a file standing where a folder of the path should be leaves the
// path as unreachable as a missing one. Any code not listed falls to Io, whose meaning for a retry
// is read from its text.
ErrorKind error_kind_from_errno(int err) noexcept {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorKind::PermissionDenied;
    case EEXIST:
        return ErrorKind::Exists;
    case EBUSY:
        return ErrorKind::Locked;
    case EISDIR:
        return ErrorKind::WrongType;
    case ETIMEDOUT:
        return ErrorKind::Timeout;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE:
        return ErrorKind::Connection;
    case EINVAL:
    case ENAMETOOLONG:
        return ErrorKind::InvalidArgument;
    default:
        return ErrorKind::Io;
    }
}

// The throw after the switch is reached only by a value outside the enumerators, such as an
// integer cast to ErrorKind; it keeps the [[noreturn]] promise in that case too.
void throw_error(ErrorKind kind, const std::string& message) {
    switch (kind) {
    case ErrorKind::NotFound: throw NotFoundError(message);
    case ErrorKind::PermissionDenied: throw PermissionDeniedError(message);
    case ErrorKind::Exists: throw ExistsError(message);
    case ErrorKind::Timeout: throw TimeoutError(message);
    case ErrorKind::Connection: throw ConnectionError(message);
    case ErrorKind::InvalidArgument: throw InvalidArgumentError(message);
    case ErrorKind::Io: throw IoError(message);
    case ErrorKind::Locked: throw LockedError(message);
    case ErrorKind::WrongType: throw WrongTypeError(message);
    }
    throw IoError(message);
}

// The codes are written as plain numbers rather than Windows macros, so this mapping compiles and
// can be tested on any system.
ErrorKind error_kind_from_windows_error(unsigned long code) noexcept {
    switch (code) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3:    // ERROR_PATH_NOT_FOUND
    case 15:   // ERROR_INVALID_DRIVE
    case 53:   // ERROR_BAD_NETPATH
    case 67:   // ERROR_BAD_NET_NAME
        return ErrorKind::NotFound;
    case 5:    // ERROR_ACCESS_DENIED
    case 19:   // ERROR_WRITE_PROTECT
    case 65:   // ERROR_NETWORK_ACCESS_DENIED
        return ErrorKind::PermissionDenied;
    case 32:   // ERROR_SHARING_VIOLATION
    case 33:   // ERROR_LOCK_VIOLATION
    case 1224: // ERROR_USER_MAPPED_FILE
        return ErrorKind::Locked;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
        return ErrorKind::Exists;
    case 267:  // ERROR_DIRECTORY
        return ErrorKind::WrongType;
    case 121:  // ERROR_SEM_TIMEOUT
    case 1460: // ERROR_TIMEOUT
        return ErrorKind::Timeout;
    case 59:   // ERROR_UNEXP_NET_ERR
    case 64:   // ERROR_NETNAME_DELETED
    case 1231: // ERROR_NETWORK_UNREACHABLE
        return ErrorKind::Connection;
    case 87:   // ERROR_INVALID_PARAMETER
    case 123:  // ERROR_INVALID_NAME
    case 206:  // ERROR_FILENAME_EXCED_RANGE
        return ErrorKind::InvalidArgument;
    default:
        return ErrorKind::Io;  // ERROR_DISK_FULL among them: its text decides
    }
}

namespace {

// Appends the quoted path, and with a non-empty `other` also an arrow and the second quoted path:
// ("boom", "a", "b") gives boom: 'a' -> 'b'.
std::string with_paths(std::string text, std::string_view path, std::string_view other) {
    return other.empty() ? fmt::format("{}: '{}'", text, path) : fmt::format("{}: '{}' -> '{}'", text, path, other);
}

#ifdef _WIN32
// Lets the system allocate the UTF-16 message buffer and converts it to UTF-8 in two passes. The
// first pass measures the length including the terminator, hence n - 1. The buffer is released
// with LocalFree, as that allocation flag requires.
std::string windows_error_text(int code) {
    wchar_t* message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (message != nullptr) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, message, -1, nullptr, 0, nullptr, nullptr);
        if (n > 1) {
            text.resize(static_cast<std::size_t>(n - 1));
            WideCharToMultiByte(CP_UTF8, 0, message, -1, text.data(), n, nullptr, nullptr);
        }
        LocalFree(message);
    }
    // System messages end in a period and a line break; stripping them lets the path follow after
    // a colon. A code with no message text still yields "[WinError n] " with an empty text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return fmt::format("[WinError {}] {}", code, text);
}
#endif

}  // namespace

std::string platform_error_text(int code, std::string_view path, std::string_view other) {
#ifdef _WIN32
    return with_paths(windows_error_text(code), path, other);
#else
    // On POSIX the wording matches throw_errno's, so both routes produce the same message for the
    // same errno.
    return with_paths(fmt::format("[Errno {}] {}", code, std::strerror(code)), path, other);
#endif
}

void throw_platform_error(int code, std::string_view path, std::string_view other) {
#ifdef _WIN32
    throw_error(error_kind_from_windows_error(static_cast<unsigned long>(code)), platform_error_text(code, path, other));
#else
    // On POSIX the code is an errno value, so throw_errno both words it and picks its kind.
    throw_errno(code, path, other);
#endif
}

// Formats the message directly rather than through with_paths, but produces the same shape: the
// errno prefix, then the quoted path or paths.
void throw_errno(int err, std::string_view path, std::string_view other) {
    std::string message = other.empty()
        ? fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path)
        : fmt::format("[Errno {}] {}: '{}' -> '{}'", err, std::strerror(err), path, other);
    throw_error(error_kind_from_errno(err), message);
}

}  // namespace tw
