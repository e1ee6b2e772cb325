#include "utils/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Errors, ErrnoKeepsTheSystemTextAndKind) {
    try {
        throw_errno(ENOENT, "/data/a b.txt");
    } catch (const NotFoundError& e) {
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/data/a b.txt'");
        EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    }
    EXPECT_THROW(throw_errno(EACCES, "x"), PermissionDeniedError);
    EXPECT_THROW(throw_errno(EEXIST, "x"), ExistsError);
    EXPECT_THROW(throw_errno(ETIMEDOUT, "x"), TimeoutError);
    EXPECT_THROW(throw_errno(ECONNREFUSED, "x"), ConnectionError);
    EXPECT_THROW(throw_errno(EIO, "x"), IoError);
    try {
        throw_errno(EXDEV, "a", "b");
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("'a' -> 'b'"), std::string::npos);
    }
}

// What platform calls return is read as the system that returned it means it:
// errno values here, Windows error codes there — where a sharing violation
// (32) must be a lock to wait for, not errno 32's broken pipe to retry.
TEST(Errors, PlatformCodesAreReadAsTheirSystemMeansThem) {
    EXPECT_EQ(platform_error_text(ENOENT, "a", "b"), "[Errno 2] No such file or directory: 'a' -> 'b'");
    EXPECT_THROW(throw_platform_error(EACCES, "x"), PermissionDeniedError);

    const struct {
        unsigned long code;
        ErrorKind kind;
    } windows[] = {
        {2, ErrorKind::NotFound},          {3, ErrorKind::NotFound},       {5, ErrorKind::PermissionDenied},
        {32, ErrorKind::Locked},           {33, ErrorKind::Locked},        {80, ErrorKind::Exists},
        {183, ErrorKind::Exists},          {206, ErrorKind::InvalidArgument}, {267, ErrorKind::WrongType},
        {64, ErrorKind::Connection},       {112, ErrorKind::Io},
    };
    for (const auto& c : windows) {
        EXPECT_EQ(error_kind_from_windows_error(c.code), c.kind) << c.code;
    }
}

}  // namespace
}  // namespace tw
