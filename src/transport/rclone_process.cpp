/*
 * Starts child programs without a shell through posix_spawnp and collects what they write.
 * run_process is the one-shot path: it polls the child's output and error pipes until both close
 * or the deadline passes, then reaps the child, killing it when needed. ChildProcess keeps one
 * child running with a single data channel, a pipe from its output or a socket to its input, plus
 * its error pipe. Its read and write poll both descriptors so that error output is drained while
 * data flows, and wait drains the rest before reaping. Every descriptor here is opened
 * close-on-exec, and the child is left with only the three it is given.
 */
#include "transport/rclone_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "utils/errors.h"
#include "utils/unique_fd.h"

// Handed to posix_spawnp so that the child inherits this process's environment unchanged.
extern char** environ;

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so in the child only the copy that dup2 places on 0, 1 or 2
// survives the spawn.
void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe");
    }
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
}

// Fills the standard stream that carries no data, so that the child never reads from or writes to
// this process's own standard streams.
UniqueFd open_null() {
    UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno(errno, "/dev/null");
    }
    return fd;
}

// The child gets exactly three descriptors, default signal handling and no
// blocked signals, whatever this process has set up.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
    if (argv.empty()) {
        throw InvalidArgumentError("no program to run");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 actions run in the child in this order, and closefrom then closes every descriptor
    // from 3 up, the originals included. Example: an in_fd of 7 becomes 0, and 7 itself is then
    // closed.
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The empty mask clears whatever signals the calling thread blocks, and SIGPIPE returns to its
    // default in the child, so an ignored SIGPIPE here does not carry over.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawnp takes a NULL-terminated array of char pointers; the strings in argv outlive the
    // call, so pointing into them is enough.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp reports failure through its return value rather than errno, which is why rc is
    // what throw_errno receives.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    // Both setup objects are destroyed before the possible throw, so neither is leaked on failure.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw_errno(rc, argv[0]);
    }
    return pid;
}

// A poll timeout in milliseconds. It never goes below 0, so a passed deadline returns at once
// instead of becoming -1, which would wait forever, and it is capped at 2^30 so that the cast to
// int cannot overflow. Example: 1500 ms left gives 1500; a deadline 3 s past gives 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

std::optional<int> exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return std::nullopt;
}

// Reaps `pid`, killing it at the deadline. Sets timed_out when it had to.
std::optional<int> reap(pid_t pid, Clock::time_point deadline, bool& timed_out) noexcept {
    // The pause between non-blocking checks doubles from 200 µs up to a 10 ms cap: 200, 400, 800,
    // 1600, 3200, 6400 µs, then 10000 µs every time after that.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return exit_code_of(status);
        }
        // A waitpid failure other than an interruption ends the wait with no code and sends no
        // kill.
        if (r < 0 && errno != EINTR) {
            return std::nullopt;
        }
        // The kill is followed by a blocking wait, so that the killed child is reaped and not left
        // as a zombie.
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            timed_out = true;
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace

// Scans one lead byte at a time. A sequence is copied only when it is complete, each continuation
// byte has the form 10xxxxxx, and its value is not overlong, not above U+10FFFF and not a
// surrogate. Otherwise only the lead byte is replaced and scanning goes on at the next byte.
// Example: C3 A9 decodes to 0xE9 and is copied as it is. For the overlong C0 80 the value is 0,
// below 0x80, so C0 is replaced; then the lone 80 has no length and is replaced too.
std::string utf8_or_replaced(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three and 0x07 for four.
        std::uint32_t code = valid ? (c & (0x7F >> length)) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        valid = valid && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(REPLACEMENT);
            ++i;
        }
    }
    return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    UniqueFd out_read;
    UniqueFd out_write;
    UniqueFd err_read;
    UniqueFd err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    UniqueFd null_fd = open_null();
    // The deadline is fixed before the spawn, so start-up time counts against limit.
    const auto deadline = Clock::now() + limit;
    const pid_t pid = spawn(argv, null_fd.get(), out_write.get(), err_write.get());
    // A pipe reports end of file only once every write end is closed. Without these closes the
    // reads below would never return 0, even after the child had exited.
    out_write.reset();
    err_write.reset();
    null_fd.reset();

    ProcessResult result;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    char buffer[65536];
    while (open_fds > 0) {
        const int ready = ::poll(fds, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;  // the time limit (or a broken poll): reap() below kills it
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error events lead to a read as well, which then returns 0 or fails and
            // retires the slot; from then on poll skips the entry because its fd is negative.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    }
    // An output still open means the loop stopped at the time limit or on a poll failure, so reap
    // gets a deadline of now and kills a child that is still running. When both outputs closed,
    // reap may wait until the original deadline.
    result.exit_code = reap(pid, open_fds > 0 ? Clock::now() : deadline, result.timed_out);
    return result;
}

// Every descriptor stays in a UniqueFd until spawn has succeeded, so a throw at any step closes
// whatever was opened. The child's ends (theirs, err_write, null_fd) close when the constructor
// returns, leaving this process only ours and the read end of the error pipe.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, Data data) : data_(data) {
    UniqueFd err_read;
    UniqueFd err_write;
    make_pipe(err_read, err_write);
    UniqueFd null_fd = open_null();
    UniqueFd ours;
    UniqueFd theirs;
    if (data == Data::Output) {
        make_pipe(ours, theirs);
        pid_ = spawn(argv, null_fd.get(), theirs.get(), err_write.get());
    } else {
        // A socket rather than a pipe: send() with MSG_NOSIGNAL reports a
        // child that stopped reading as an error instead of killing this
        // whole process with SIGPIPE.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            throw_errno(errno, "socketpair");
        }
        ours = UniqueFd(sv[0]);
        theirs = UniqueFd(sv[1]);
        pid_ = spawn(argv, theirs.get(), null_fd.get(), err_write.get());
    }
    data_fd_ = ours.release();
    err_fd_ = err_read.release();
}

// The data channel closes before the kill, and the error descriptor only after the child has been
// reaped. A child already reaped by wait has pid_ -1 and is not signalled.
ChildProcess::~ChildProcess() {
    close_data();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

// Waits at most timeout_ms for the first bytes. After any data the timeout drops to 0, so it then
// takes only what is already buffered. End of file or a read error closes err_fd_, which tells
// read, write and wait that the error stream is finished.
void ChildProcess::drain_errors(int timeout_ms) noexcept {
    if (err_fd_ < 0) {
        return;
    }
    pollfd fd = {err_fd_, POLLIN, 0};
    while (::poll(&fd, 1, timeout_ms) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
        if (n > 0) {
            err_.append(buffer, static_cast<std::size_t>(n));
            timeout_ms = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ::close(err_fd_);
        err_fd_ = -1;
        return;
    }
}

std::size_t ChildProcess::read(char* out, std::size_t size) {
    if (data_fd_ < 0) {
        return 0;
    }
    for (;;) {
        // The error pipe is watched as well: a child that fills it blocks, and a read that waited
        // only for output would then never return.
        pollfd fds[2] = {{data_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, err_fd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "poll");
        }
        if (err_fd_ >= 0 && fds[1].revents != 0) {
            drain_errors(0);
        }
        // Any event on the data descriptor leads to a read; after a hang-up the read gives 0,
        // which callers take as the end of the output.
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(data_fd_, out, size);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_errno(errno, "rclone output");
            }
            return static_cast<std::size_t>(n);
        }
    }
}

// Each send is non-blocking, so a full socket shows up as EAGAIN and the loop returns to poll,
// draining error output meanwhile. A partial send drops the bytes it sent from data. Returns false
// once close_data has run or the child's end is gone.
bool ChildProcess::write(std::string_view data) {
    while (!data.empty()) {
        if (data_fd_ < 0) {
            return false;
        }
        pollfd fds[2] = {{data_fd_, POLLOUT, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, err_fd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "poll");
        }
        if (err_fd_ >= 0 && fds[1].revents != 0) {
            drain_errors(0);
        }
        // A hang-up or error with no room to write means the child closed its end; that is
        // reported as false, not thrown.
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 && (fds[0].revents & POLLOUT) == 0) {
            return false;
        }
        if ((fds[0].revents & POLLOUT) != 0) {
            const ssize_t n = ::send(data_fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    continue;
                }
                if (errno == EPIPE || errno == ECONNRESET) {
                    return false;
                }
                throw_errno(errno, "rclone input");
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return true;
}

void ChildProcess::close_data() noexcept {
    if (data_fd_ < 0) {
        return;
    }
    if (data_ == Data::Input) {
        ::shutdown(data_fd_, SHUT_WR);
    }
    ::close(data_fd_);
    data_fd_ = -1;
}

// Once the child is reaped, pid_ is -1 and later calls return the stored code at once. Error
// output is drained first, because a child writing a lot of it could otherwise block and never
// exit. reap then uses the same deadline. Example: with a 5 s limit and the error pipe closing
// after 1 s, reap has up to 4 s left.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) noexcept {
    if (pid_ < 0) {
        return exit_code_;
    }
    const auto deadline = Clock::now() + limit;
    while (err_fd_ >= 0) {
        const int left = remaining_ms(deadline);
        drain_errors(left);
        // A zero budget while the pipe is still open means the deadline has passed: draining
        // stops, and reap kills the child.
        if (err_fd_ >= 0 && left == 0) {
            break;
        }
    }
    exit_code_ = reap(pid_, deadline, timed_out_);
    pid_ = -1;
    return exit_code_;
}

}  // namespace tw
