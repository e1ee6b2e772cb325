/*
 * Owns one POSIX descriptor and closes it when the owner goes out of scope or is reset; a move
 * hands the descriptor over and leaves the source at -1, and copies are deleted so that one owner
 * alone closes it.
 */
#pragma once

// A POSIX file descriptor closed on every path out of a scope.

#include <unistd.h>

#include <utility>

namespace tw {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this check, self-move would close the descriptor it then keeps.
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        // Any negative value means no descriptor, so resetting an empty or released owner does
        // nothing.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

}  // namespace tw
