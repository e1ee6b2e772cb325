#include "utils/errors.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tw {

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

void throw_errno(int err, std::string_view path, std::string_view other) {
    std::string message = other.empty()
        ? fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path)
        : fmt::format("[Errno {}] {}: '{}' -> '{}'", err, std::strerror(err), path, other);
    throw_error(error_kind_from_errno(err), message);
}

}  // namespace tw
