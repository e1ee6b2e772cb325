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

}  // namespace
}  // namespace tw
