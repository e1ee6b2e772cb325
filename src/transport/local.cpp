#include "transport/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/name_fit.h"
#include "utils/unique_fd.h"

namespace tw {

namespace {

// Chunk of the progress-reporting copy and of checksums: large enough that the
// per-chunk limiter and callback calls cost nothing measurable.
constexpr std::size_t CHUNK = 1048576;

constexpr char SEP = static_cast<char>(std::filesystem::path::preferred_separator);

bool is_sep(char c) noexcept { return c == '/' || c == SEP; }

// Closes a descriptor whose close result matters (a write may only fail at
// close on network file systems).
void close_checked(UniqueFd& fd, const std::string& path) {
    if (::close(fd.release()) != 0 && errno != EINTR) {
        throw_errno(errno, path);
    }
}

double to_seconds(const struct timespec& ts) noexcept {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct timespec to_timespec(double seconds) noexcept {
    double whole = std::floor(seconds);
    long nanos = std::lround((seconds - whole) * 1e9);
    if (nanos >= 1000000000L) {
        whole += 1;
        nanos -= 1000000000L;
    }
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = nanos;
    return ts;
}

// Everything before the last component, without trailing separators; "" when
// there is no directory part, "/" for a file in the root.
std::string parent_of(std::string_view path) {
    while (path.size() > 1 && is_sep(path.back())) {
        path.remove_suffix(1);
    }
    std::size_t cut = path.size();
    while (cut > 0 && !is_sep(path[cut - 1])) {
        --cut;
    }
    if (cut == 0) {
        return {};
    }
    std::string_view parent = path.substr(0, cut);
    while (parent.size() > 1 && is_sep(parent.back())) {
        parent.remove_suffix(1);
    }
    return std::string(parent);
}

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && is_sep(path.back())) {
        path.remove_suffix(1);
    }
    std::size_t cut = path.size();
    while (cut > 0 && !is_sep(path[cut - 1])) {
        --cut;
    }
    return path.substr(cut);
}

bool is_directory_at(const std::string& long_form) {
    struct stat st {};
    return ::stat(long_form.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p. Racing workers that create the same folder both succeed.
void make_dirs(const std::string& dir) {
    if (dir.empty()) {
        return;
    }
    const std::string lp = platform::long_path(dir);
    if (::mkdir(lp.c_str(), 0777) == 0) {
        return;
    }
    int err = errno;
    if (err == ENOENT) {
        const std::string parent = parent_of(dir);
        if (!parent.empty() && parent != dir) {
            make_dirs(parent);
            if (::mkdir(lp.c_str(), 0777) == 0) {
                return;
            }
            err = errno;
        }
    }
    if (err == EEXIST && is_directory_at(lp)) {
        return;
    }
    throw_errno(err, dir);
}

void make_parent_dirs(const std::string& path) {
    const std::string parent = parent_of(path);
    if (!parent.empty() && parent != "/") {
        make_dirs(parent);
    }
}

UniqueFd open_or_throw(const std::string& path, int flags, mode_t mode = 0) {
    const std::string lp = platform::long_path(path);
    int fd;
    do {
        fd = ::open(lp.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_errno(errno, path);
    }
    return UniqueFd(fd);
}

[[noreturn]] void throw_not_regular(const std::string& path) {
    throw InvalidArgumentError(fmt::format("[Errno {}] 일반 파일이 아닙니다: '{}'", EINVAL, path));
}

// A FIFO, socket or device: neither a regular file, a directory nor a link.
bool is_special_mode(mode_t mode) noexcept { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

bool is_readable_kind(mode_t mode) noexcept { return S_ISREG(mode) || S_ISDIR(mode); }

// Opens a file for reading, refusing FIFOs, sockets and devices: a FIFO
// without a writer would block the open (and every read) for ever, and a
// device may never end. The type is checked before the open, so a device is
// not even opened, and again on the open descriptor, which is opened
// non-blocking in case a FIFO took the file's place in between. Directories
// pass (their callers report "Is a directory" as before); links are followed.
UniqueFd open_for_reading(const std::string& path) {
    struct stat st {};
    if (::stat(platform::long_path(path).c_str(), &st) == 0 && !is_readable_kind(st.st_mode)) {
        throw_not_regular(path);
    }
    // A failed stat falls through: the open reports the system's own error.
    UniqueFd fd = open_or_throw(path, O_RDONLY | O_NONBLOCK);
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(errno, path);
    }
    if (!is_readable_kind(st.st_mode)) {
        throw_not_regular(path);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw_errno(errno, path);
    }
    return fd;
}

std::size_t read_some(int fd, char* buffer, std::size_t size, const std::string& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw_errno(errno, path);
        }
    }
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The operating system's file, unbuffered: callers already move large chunks.
class LocalStream final : public Stream {
public:
    LocalStream(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    std::size_t read(std::span<char> buffer) override {
        ensure_open();
        return read_some(fd_.get(), buffer.data(), buffer.size(), path_);
    }
    void write(std::string_view data) override {
        ensure_open();
        write_all(fd_.get(), data, path_);
    }
    void close() override {
        if (fd_) {
            close_checked(fd_, path_);
        }
    }

private:
    void ensure_open() const {
        if (!fd_) {
            throw_errno(EBADF, path_);
        }
    }

    UniqueFd fd_;
    const std::string path_;
};

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = tw::log::get("transport.local");
    return instance;
}

}  // namespace

// ---- writes below an endpoint's root

namespace {

// O_PATH where there is one: a folder that may be entered but not listed
// can still hold the files we open in it.
#ifdef O_PATH
constexpr int DIR_OPEN_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

int open_dir(const std::string& dir) {
    const std::string lp = dir.empty() ? std::string(".") : platform::long_path(dir);
    int fd;
    do {
        fd = ::open(lp.c_str(), DIR_OPEN_FLAGS);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string joined(const std::string& dir, std::string_view name) {
    if (dir.empty()) {
        return std::string(name);
    }
    std::string out = dir;
    if (!is_sep(out.back())) {
        out += SEP;
    }
    out += name;
    return out;
}

// `root` without trailing separators ("/" stays as it is).
std::string trimmed_root(std::string root) {
    while (root.size() > 1 && is_sep(root.back())) {
        root.pop_back();
    }
    return root;
}

// Where the part of `path` below `root` starts; nullopt when `path` is not
// below it (the root itself is not).
std::optional<std::size_t> below_root(std::string_view root, std::string_view path) {
    if (root.empty() || path.size() <= root.size() || !path.starts_with(root)) {
        return std::nullopt;
    }
    std::size_t start = root.size();
    if (!is_sep(root.back()) && !is_sep(path[start])) {
        return std::nullopt;  // "/a/bc" is not below "/a/b"
    }
    while (start < path.size() && is_sep(path[start])) {
        ++start;
    }
    if (start == path.size()) {
        return std::nullopt;
    }
    return start;
}

[[noreturn]] void throw_through_link(std::string_view link, std::string_view path) {
    throw WrongTypeError(fmt::format("링크를 거쳐 쓰지 않습니다: {} ('{}')", link, path));
}

// Opens the folders of path[0, end) below `root` (whose part below the root
// starts at `start`) one level at a time, each from the one above and never
// following a link, so that what is reached is a real folder inside the
// root even if a folder was swapped for a link a moment ago. The root itself
// is opened as named, links and all. With `create`, missing levels are made
// on the way (and the root too). Throws WrongTypeError naming a link met on
// the way; otherwise the system's error, ExistsError for a file where a
// folder must be made, as make_dirs reports it.
UniqueFd open_folders_below(const std::string& root, std::string_view path, std::size_t start, std::size_t end,
                            bool create) {
    int fd = open_dir(root);
    if (fd < 0 && errno == ENOENT && create) {
        make_dirs(root);
        fd = open_dir(root);
    }
    if (fd < 0) {
        throw_errno(errno, create ? std::string_view(root) : path);
    }
    UniqueFd folder(fd);
    std::size_t at = start;
    while (at < end) {
        std::size_t stop = at;
        while (stop < end && !is_sep(path[stop])) {
            ++stop;
        }
        const std::string name(path.substr(at, stop - at));
        if (!name.empty() && name != ".") {
            if (name == "..") {
                throw InvalidArgumentError(fmt::format("[Errno {}] 상위 폴더(..)를 거쳐 쓰지 않습니다: '{}'", EINVAL, path));
            }
            constexpr int FLAGS = DIR_OPEN_FLAGS | O_NOFOLLOW;
            int next = open_at(folder.get(), name, FLAGS);
            if (next < 0 && errno == ENOENT && create) {
                // A racing worker may make it first.
                if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                    throw_errno(errno, path.substr(0, stop));
                }
                next = open_at(folder.get(), name, FLAGS);
            }
            if (next < 0) {
                const int err = errno;
                struct stat st {};
                // O_NOFOLLOW with O_DIRECTORY says ENOTDIR for a link.
                if ((err == ENOTDIR || err == ELOOP) &&
                    ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (S_ISLNK(st.st_mode)) {
                        throw_through_link(path.substr(start, stop - start), path.substr(0, stop));
                    }
                    if (create) {
                        throw_errno(EEXIST, path.substr(0, stop));
                    }
                }
                throw_errno(err, create ? path.substr(0, stop) : path);
            }
            folder = UniqueFd(next);
        }
        at = stop;
        while (at < end && is_sep(path[at])) {
            ++at;
        }
    }
    return folder;
}

// The folder that holds `path` and the name in it, when `path` lies below
// `root`: the folder reached by open_folders_below.
struct BelowRoot {
    UniqueFd dir;
    std::string name;
    std::string_view relative;  // of the whole path, for messages
};

std::optional<BelowRoot> below(const std::string& root, std::string_view path, bool create) {
    const auto start = below_root(root, path);
    if (!start) {
        return std::nullopt;
    }
    while (path.size() > *start && is_sep(path.back())) {
        path.remove_suffix(1);
    }
    std::size_t cut = path.size();
    while (cut > *start && !is_sep(path[cut - 1])) {
        --cut;
    }
    BelowRoot out{open_folders_below(root, path, *start, cut, create), std::string(path.substr(cut)),
                  path.substr(*start)};
    if (out.name == "..") {
        throw InvalidArgumentError(fmt::format("[Errno {}] 상위 폴더(..)를 거쳐 쓰지 않습니다: '{}'", EINVAL, path));
    }
    return out;
}

// Opens `path` for writing, created or truncated, its missing folders made.
// Below `root` a link is refused wherever it stands, the file's own name
// included: writing to it would write to what it points to.
UniqueFd create_for_writing(const std::string& root, const std::string& path) {
    if (auto at = below(root, path, true)) {
        const int fd = open_at(at->dir.get(), at->name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == ELOOP) {
                throw_through_link(at->relative, path);
            }
            throw_errno(errno, path);
        }
        return UniqueFd(fd);
    }
    make_parent_dirs(path);
    return open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

}  // namespace

LocalTransport::LocalTransport(std::string label, std::string root)
    : label_(std::move(label)), root_(trimmed_root(std::move(root))) {}

char LocalTransport::separator() const noexcept { return SEP; }

std::vector<FileInfo> LocalTransport::list_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        if (errno == EACCES || errno == EPERM) {
            return {};
        }
        throw_errno(errno, path);
    }
    const int dfd = ::dirfd(dir);
    std::string prefix = path;
    if (!prefix.empty() && !is_sep(prefix.back())) {
        prefix += SEP;
    }
    std::vector<FileInfo> out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        bool dir_like = S_ISDIR(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            dir_like = ::fstatat(dfd, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        const bool special = is_special_mode(st.st_mode);
        FileInfo& info = out.emplace_back(prefix + std::string(name), name,
                                          dir_like || special ? 0 : static_cast<std::int64_t>(st.st_size),
                                          to_seconds(st.st_mtim), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode));
        info.is_special = special;
    }
    ::closedir(dir);
    return out;
}

void LocalTransport::walk(const std::string& path, const WalkVisitor& visit) { _walk(path, false, visit); }

void LocalTransport::walk_info(const std::string& path, const WalkVisitor& visit) {
    {
        std::lock_guard lock(scan_mutex_);
        scan_skipped_count_ = 0;
        scan_skipped_samples_.clear();
    }
    _walk(path, true, visit);
}

void LocalTransport::_note_skipped(const std::string& path) {
    std::lock_guard lock(scan_mutex_);
    ++scan_skipped_count_;
    if (scan_skipped_samples_.size() < MAX_SKIPPED_SAMPLES) {
        scan_skipped_samples_.push_back(path);
    }
}

// Pre-order, depth first, like the classic top-down directory walk: each
// directory is read completely and closed before the visitor sees it, so at
// most one directory descriptor is open however deep the tree is. Per-file
// metadata is read relative to the open directory (fstatat), which spares the
// kernel a full path lookup per file; that is most of the walk's cost.
void LocalTransport::_walk(const std::string& top, bool with_info, const WalkVisitor& visit) {
    std::vector<std::string> pending{top};
    bool is_top = true;
    std::string full;
    while (!pending.empty()) {
        WalkStep step;
        step.dir = std::move(pending.back());
        pending.pop_back();

        // Below the top, O_NOFOLLOW keeps the walk out of links to directories
        // even if a folder was swapped for a link after it was listed.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_top ? 0 : O_NOFOLLOW);
        const bool was_top = std::exchange(is_top, false);
        const int fd = ::open(step.dir.c_str(), flags);
        if (fd < 0) {
            // A missing top is the caller's mistake, never an empty tree.
            // A top that cannot be opened is the caller's mistake (missing,
            // not a folder) or a tree that cannot be read at all: never an
            // empty tree.
            if (was_top) {
                throw_errno(errno, step.dir);
            }
            // Unreadable or vanished: reported, so that the caller does not
            // take what it could not see for absent.
            step.unlisted = true;
            if (!visit(step)) {
                return;
            }
            continue;
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            step.unlisted = true;
            if (!visit(step)) {
                return;
            }
            continue;
        }
        full = step.dir;
        if (!full.empty() && !is_sep(full.back())) {
            full += SEP;
        }
        const std::size_t prefix_len = full.size();

        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            // Only a real directory is a subdirectory. A link, whatever it
            // points to, is listed among the files and never followed; so is
            // a FIFO, socket or device. d_type spares a stat per entry where
            // the file system fills it.
            bool is_dir = entry->d_type == DT_DIR;
            struct stat st {};
            bool have_lstat = false;
            if (entry->d_type == DT_UNKNOWN || (with_info && !is_dir)) {
                full.resize(prefix_len);
                full += name;
                have_lstat = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (have_lstat) {
                    // The entry's own type wins: it may have changed since
                    // the directory was read.
                    is_dir = S_ISDIR(st.st_mode);
                }
            }
            if (is_dir) {
                step.subdirs.emplace_back(name);
                continue;
            }
            if (!with_info) {
                step.file_names.emplace_back(name);
                continue;
            }
            if (!have_lstat) {
                _note_skipped(full);
                continue;
            }
            const bool is_link = S_ISLNK(st.st_mode);
            const bool is_special = is_special_mode(st.st_mode);
            FileInfo& info = step.files.emplace_back(full, std::string_view(name),
                                                     is_special ? 0 : static_cast<std::int64_t>(st.st_size),
                                                     to_seconds(st.st_mtim), false, is_link);
            info.is_special = is_special;
        }
        ::closedir(dir);

        if (!visit(step)) {
            return;
        }
        std::string prefix = step.dir;
        if (!prefix.empty() && !is_sep(prefix.back())) {
            prefix += SEP;
        }
        for (auto it = step.subdirs.rbegin(); it != step.subdirs.rend(); ++it) {
            pending.push_back(prefix + *it);
        }
    }
}

FileInfo LocalTransport::stat(const std::string& path) {
    const std::string lp = platform::long_path(path);
    struct stat st {};
    if (::lstat(lp.c_str(), &st) != 0) {
        throw_errno(errno, path);
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    const bool special = is_special_mode(st.st_mode);
    FileInfo info(path, last_component(path), is_dir || special ? 0 : static_cast<std::int64_t>(st.st_size),
                  to_seconds(st.st_mtim), is_dir, S_ISLNK(st.st_mode));
    info.is_special = special;
    return info;
}

std::string LocalTransport::read_file(const std::string& path) {
    UniqueFd fd = open_for_reading(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
        throw_errno(EISDIR, path);
    }
    std::string content;
    // The size is a hint only: the file may grow or shrink while we read.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    for (;;) {
        const std::size_t used = content.size();
        content.resize(used + capacity);
        const std::size_t n = read_some(fd.get(), content.data() + used, capacity, path);
        content.resize(used + n);
        if (n == 0) {
            return content;
        }
        capacity = std::max<std::size_t>(capacity, 65536);
    }
}

void LocalTransport::write_file(const std::string& path, std::string_view data) {
    UniqueFd fd = create_for_writing(root_, path);
    write_all(fd.get(), data, path);
    close_checked(fd, path);
}

std::unique_ptr<Stream> LocalTransport::open_binary(const std::string& path, OpenMode mode) {
    if (mode == OpenMode::Write) {
        return std::make_unique<LocalStream>(create_for_writing(root_, path), path);
    }
    return std::make_unique<LocalStream>(open_for_reading(path), path);
}

void LocalTransport::copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                               const ProgressFn& progress) {
    if (const auto writer = dst_transport.local_write_side()) {
        _copy_local(src, dst, *writer, progress);
        return;
    }
    // A remote destination with its own way of taking a local file (the SSH
    // transport's pipelined SFTP upload) gets it, with this transport's
    // limiter fed by the growth of each progress report.
    std::int64_t reported = 0;
    const ProgressFn metered = [&](std::int64_t done, std::int64_t total) {
        if (limiter() && done > reported) {
            limiter()->consume(done - reported);
        }
        reported = done;
        if (progress) {
            progress(done, total);
        }
    };
    // Those transports open the file themselves; a FIFO must not reach them.
    struct stat st {};
    if (::stat(platform::long_path(src).c_str(), &st) == 0 && !is_readable_kind(st.st_mode)) {
        throw_not_regular(src);
    }
    if (dst_transport.receive_local_file(platform::long_path(src), dst, metered)) {
        return;
    }
    BaseTransport::copy_file(src, dst, dst_transport, progress);
}

void LocalTransport::_copy_local(const std::string& src, const std::string& dst, const LocalWriteSide& writer,
                                 const ProgressFn& progress) {
    // The source first: a source that cannot be read leaves no folders behind.
    UniqueFd in = open_for_reading(src);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw_errno(errno, src);
    }
    if (S_ISDIR(st.st_mode)) {
        throw_errno(EISDIR, src);
    }
    // Truncating the destination would destroy the source if both are one file.
    struct stat existing {};
    if (::stat(platform::long_path(dst).c_str(), &existing) == 0 && existing.st_dev == st.st_dev &&
        existing.st_ino == st.st_ino) {
        throw InvalidArgumentError(fmt::format("'{}' and '{}' are the same file", src, dst));
    }
    if (writer.step) {
        writer.step("open_binary", dst);
    }
    UniqueFd out = create_for_writing(writer.root, dst);

    const auto chunked_copy = [&](const ProgressFn& report) {
        auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK);
        const auto total = static_cast<std::int64_t>(st.st_size);
        std::int64_t done = 0;
        for (;;) {
            const std::size_t n = read_some(in.get(), buffer.get(), CHUNK, src);
            if (n == 0) {
                break;
            }
            write_all(out.get(), std::string_view(buffer.get(), n), dst);
            done += static_cast<std::int64_t>(n);
            if (limiter()) {
                limiter()->consume(static_cast<std::int64_t>(n));
            }
            if (report) {
                report(done, total);
            }
        }
    };

    // In-kernel copy: no round trip through user space, and a reflink on file
    // systems that share extents. With progress wanted it goes in 1 MiB pieces
    // so the callback and the limiter see each one. Returns false when the
    // kernel cannot copy between these files (other file system types, pseudo
    // files that report 0); plain reads and writes take over then.
    const auto kernel_copy = [&](std::size_t piece, const ProgressFn& report) {
        const auto total = static_cast<std::int64_t>(st.st_size);
        std::int64_t done = 0;
        for (;;) {
            const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, piece, 0);
            if (n > 0) {
                done += n;
                if (report) {
                    if (limiter()) {
                        limiter()->consume(n);
                    }
                    report(done, total);
                }
                continue;
            }
            if (n == 0) {
                return done != 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                              errno == EPERM)) {
                return false;
            }
            throw_errno(errno, dst);
        }
    };
    if (!kernel_copy(progress ? CHUNK : std::size_t{1} << 30, progress)) {
        chunked_copy(progress);
    }

    if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
        throw_errno(errno, dst);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) {
        throw_errno(errno, dst);
    }
    if (writer.step) {
        writer.step("stream.close", dst);
    }
    close_checked(out, dst);
}

// ---- local-to-local transfers on held folders

std::shared_ptr<const UniqueFd> LocalDirs::get(const std::string& dir, bool create, const std::string& root) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (it->dir == dir && it->root == root) {
            if (it != held_.rbegin()) {
                Held found = std::move(*it);
                held_.erase(std::next(it).base());
                held_.push_back(std::move(found));
            }
            return held_.back().fd;
        }
    }
    int fd = -1;
    if (const auto start = below_root(root, dir)) {
        fd = open_folders_below(root, dir, *start, dir.size(), create).release();
    } else {
        fd = open_dir(dir);
        // A file in the way of a level gives ENOTDIR; make_dirs reports it as
        // path-based writes always have.
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && create) {
            make_dirs(dir);
            fd = open_dir(dir);
        }
        if (fd < 0) {
            throw_errno(errno, dir);
        }
    }
    if (held_.size() >= CAPACITY) {
        held_.erase(held_.begin());
    }
    held_.push_back(Held{dir, root, std::make_shared<const UniqueFd>(fd)});
    return held_.back().fd;
}

void LocalDirs::drop(const std::string& dir) noexcept {
    std::erase_if(held_, [&](const Held& h) { return h.dir == dir; });
}

LocalTempFile::LocalTempFile(std::shared_ptr<const UniqueFd> dir, std::string tmp_name, std::string name,
                             std::string path, std::int64_t size, double modified_time) noexcept
    : dir_(std::move(dir)),
      tmp_name_(std::move(tmp_name)),
      name_(std::move(name)),
      path_(std::move(path)),
      size_(size),
      modified_time_(modified_time) {}

LocalTempFile::LocalTempFile(LocalTempFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      tmp_name_(std::move(other.tmp_name_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      size_(other.size_),
      modified_time_(other.modified_time_),
      step_(std::move(other.step_)),
      committed_(std::exchange(other.committed_, true)) {}

LocalTempFile::~LocalTempFile() { (void)discard(); }

bool LocalTempFile::discard() noexcept {
    if (committed_ || !dir_) {
        return true;
    }
    if (step_) {
        try {
            step_("remove", temp_path());
        } catch (...) {
            return false;
        }
    }
    if (::unlinkat(dir_->get(), tmp_name_.c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    committed_ = true;  // nothing left to remove
    return true;
}

std::string LocalTempFile::temp_path() const { return joined(parent_of(path_), tmp_name_); }

void LocalTempFile::commit() {
    if (step_) {
        step_("rename", temp_path());
    }
    if (::renameat(dir_->get(), tmp_name_.c_str(), dir_->get(), name_.c_str()) != 0) {
        throw_errno(errno, temp_path(), path_);
    }
    committed_ = true;
}

LocalTempFile LocalTransport::copy_to_temp(const std::string& src, const std::string& dst, const std::string& tmp_name,
                                           LocalDirs& dirs, const ProgressFn& progress, const LocalTransport* writer) {
    return _copy_to_temp(src, dst, tmp_name, dirs, progress, (writer != nullptr ? *writer : *this).root_, {}, {});
}

std::unique_ptr<PendingFile> LocalTransport::copy_to_temp(const std::string& src, const std::string& dst,
                                                          BaseTransport& dst_transport, const std::string& tmp_name,
                                                          const ProgressFn& progress,
                                                          std::unique_ptr<CopyCache>& cache,
                                                          const CopyStepHook& source_step) {
    const std::optional<LocalWriteSide> writer = dst_transport.local_write_side();
    if (!writer) {
        return nullptr;
    }
    if (!cache) {
        cache = std::make_unique<LocalDirs>();
    }
    if (auto* dirs = dynamic_cast<LocalDirs*>(cache.get())) {
        return std::make_unique<LocalTempFile>(
            _copy_to_temp(src, dst, tmp_name, *dirs, progress, writer->root, source_step, writer->step));
    }
    LocalDirs own;  // the worker's cache belongs to another kind of transport
    return std::make_unique<LocalTempFile>(
        _copy_to_temp(src, dst, tmp_name, own, progress, writer->root, source_step, writer->step));
}

LocalTempFile LocalTransport::_copy_to_temp(const std::string& src, const std::string& dst,
                                            const std::string& tmp_name, LocalDirs& dirs, const ProgressFn& progress,
                                            const std::string& dst_root, const CopyStepHook& source_step,
                                            const CopyStepHook& dst_step) {
    const auto told = [](const CopyStepHook& step, std::string_view op, const std::string& path) {
        if (step) {
            step(op, path);
        }
    };
    // Opens `name` in the held folder `dir`; a folder found removed since it
    // was opened (the kernel says ENOENT for every name in it) is opened
    // afresh once.
    const auto open_in = [&dirs](const std::string& dir, const std::string& root, const std::string& name, int flags,
                                 mode_t mode, bool create, std::shared_ptr<const UniqueFd>& held) {
        held = dirs.get(dir, create, root);
        int fd = open_at(held->get(), name, flags, mode);
        if (fd < 0 && errno == ENOENT) {
            dirs.drop(dir);
            held = dirs.get(dir, create, root);
            fd = open_at(held->get(), name, flags, mode);
        }
        return fd;
    };

    // The source first: a source that cannot be read leaves no folders
    // behind. Non-blocking, so that a FIFO put in the file's place cannot
    // hold the open; for a regular file the flag changes nothing.
    told(source_step, "open_binary", src);
    const std::string src_dir = parent_of(src);
    std::shared_ptr<const UniqueFd> src_held;
    UniqueFd in(open_in(src_dir, {}, std::string(last_component(src)), O_RDONLY | O_NONBLOCK, 0, false, src_held));
    if (!in) {
        throw_errno(errno, src);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw_errno(errno, src);
    }
    if (S_ISDIR(st.st_mode)) {
        throw_errno(EISDIR, src);
    }
    if (!S_ISREG(st.st_mode)) {
        throw_not_regular(src);
    }

    // Created afresh, never opened through an existing entry: a leftover of
    // a killed run under this name (or a link someone put there) is removed,
    // not written through.
    const std::string dst_dir = parent_of(dst);
    std::shared_ptr<const UniqueFd> dst_held;
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL;
    // Below the destination's root its folders are reached without
    // following a link.
    told(dst_step, "open_binary", joined(dst_dir, tmp_name));
    int out_fd = open_in(dst_dir, dst_root, tmp_name, CREATE, 0600, true, dst_held);
    if (out_fd < 0 && errno == EEXIST && ::unlinkat(dst_held->get(), tmp_name.c_str(), 0) == 0) {
        out_fd = open_at(dst_held->get(), tmp_name, CREATE, 0600);
    }
    if (out_fd < 0) {
        throw_errno(errno, joined(dst_dir, tmp_name));
    }
    LocalTempFile temp(dst_held, tmp_name, std::string(last_component(dst)), dst, 0, to_seconds(st.st_mtim));
    temp.step_ = dst_step;
    UniqueFd out(out_fd);
    const std::string tmp_path = joined(dst_dir, tmp_name);
    // Each piece moved is one read of the source and one write of the
    // temporary file, as a streamed copy's would be.
    const auto piece = [&] {
        told(source_step, "stream.read", src);
        told(dst_step, "stream.write", tmp_path);
    };

    // The size fstat gave is where the copy stops, so a file needs no further
    // call to find its end; one that grew meanwhile is copied to that size
    // with that time, and the next run sees it changed. Reports and the
    // limiter get 1 MiB pieces when progress is wanted.
    const auto total = static_cast<std::int64_t>(st.st_size);
    std::int64_t done = 0;
    const auto account = [&](std::int64_t n) {
        done += n;
        if (progress) {
            if (limiter()) {
                limiter()->consume(n);
            }
            progress(done, total);
        }
    };
    bool kernel = total > 0;
    while (kernel && done < total) {
        const std::size_t want =
            std::min<std::size_t>(static_cast<std::size_t>(total - done), progress ? CHUNK : std::size_t{1} << 30);
        piece();
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, want, 0);
        if (n > 0) {
            account(n);
        } else if (n == 0) {
            break;  // shrank since fstat: the size check sees it
        } else if (errno == EINTR) {
            continue;
        } else if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                                 errno == EPERM)) {
            kernel = false;  // no in-kernel copy between these files
        } else {
            throw_errno(errno, tmp_path);
        }
    }
    if (!kernel) {
        // Plain reads to the end: also for a file that reports size 0 but
        // has content (pseudo files).
        char small[4096];
        std::unique_ptr<char[]> large;
        for (;;) {
            char* buffer = large ? large.get() : small;
            piece();
            const std::size_t n = read_some(in.get(), buffer, large ? CHUNK : sizeof small, src);
            if (n == 0) {
                break;
            }
            write_all(out.get(), std::string_view(buffer, n), tmp_path);
            if (!progress && limiter()) {
                limiter()->consume(static_cast<std::int64_t>(n));
            }
            account(static_cast<std::int64_t>(n));
            if (!large) {
                large = std::make_unique_for_overwrite<char[]>(CHUNK);
            }
        }
    }

    if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
        throw_errno(errno, tmp_path);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) {
        throw_errno(errno, tmp_path);
    }
    told(dst_step, "stream.close", tmp_path);
    close_checked(out, tmp_path);
    temp.size_ = done;
    return temp;
}

void LocalTransport::rename(const std::string& src, const std::string& dst) {
    auto from = below(root_, src, false);
    auto to = below(root_, dst, false);
    if (from || to) {
        const std::string from_path = from ? std::string() : platform::long_path(src);
        const std::string to_path = to ? std::string() : platform::long_path(dst);
        if (::renameat(from ? from->dir.get() : AT_FDCWD, from ? from->name.c_str() : from_path.c_str(),
                       to ? to->dir.get() : AT_FDCWD, to ? to->name.c_str() : to_path.c_str()) != 0) {
            throw_errno(errno, src, dst);
        }
        return;
    }
    if (const int err = platform::replace_file(platform::long_path(src), platform::long_path(dst)); err != 0) {
        throw_platform_error(err, src, dst);
    }
}

void LocalTransport::remove(const std::string& path) {
    std::optional<BelowRoot> at;
    try {
        at = below(root_, path, false);
    } catch (const NotFoundError&) {
        return;  // already gone
    }
    if (at) {
        struct stat st {};
        if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return;
            }
            throw_errno(errno, path);
        }
        if (::unlinkat(at->dir.get(), at->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            throw_errno(errno, path);
        }
        return;
    }
    const std::string lp = platform::long_path(path);
    struct stat st {};
    if (::lstat(lp.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return;  // already gone, as every transport treats it
        }
        throw_errno(errno, path);
    }
    // lstat, so a link to a directory is removed as the link it is.
    const int rc = S_ISDIR(st.st_mode) ? ::rmdir(lp.c_str()) : ::unlink(lp.c_str());
    if (rc != 0) {
        throw_errno(errno, path);
    }
}

void LocalTransport::mkdir(const std::string& path, bool parents) {
    if (auto at = below(root_, path, true)) {
        if (::mkdirat(at->dir.get(), at->name.c_str(), 0777) == 0) {
            return;
        }
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A link to a folder is no folder to write into.
            if (S_ISLNK(st.st_mode)) {
                throw_through_link(at->relative, path);
            }
            if (parents && S_ISDIR(st.st_mode)) {
                return;
            }
        }
        throw_errno(err, path);
    }
    make_parent_dirs(path);
    const std::string lp = platform::long_path(path);
    if (::mkdir(lp.c_str(), 0777) == 0) {
        return;
    }
    const int err = errno;
    if (err == EEXIST && parents && is_directory_at(lp)) {
        return;
    }
    throw_errno(err, path);
}

bool LocalTransport::exists(const std::string& path) {
    struct stat st {};
    return ::stat(platform::long_path(path).c_str(), &st) == 0;
}

std::string LocalTransport::checksum(const std::string& path, std::string_view algorithm) {
    Digest digest(algorithm);
    UniqueFd fd = open_for_reading(path);
    auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK);
    for (;;) {
        const std::size_t n = read_some(fd.get(), buffer.get(), CHUNK, path);
        if (n == 0) {
            break;
        }
        digest.update(std::string_view(buffer.get(), n));
        if (limiter()) {
            limiter()->consume(static_cast<std::int64_t>(n));
        }
    }
    return digest.hex();
}

double LocalTransport::get_modified_time(const std::string& path) {
    struct stat st {};
    if (::stat(platform::long_path(path).c_str(), &st) != 0) {
        throw_errno(errno, path);
    }
    return to_seconds(st.st_mtim);
}

void LocalTransport::set_modified_time(const std::string& path, double mtime) {
    const struct timespec ts = to_timespec(mtime);
    const struct timespec times[2] = {ts, ts};
    if (auto at = below(root_, path, false)) {
        // A link of that name gets its own times, never those of what it
        // points to.
        if (::utimensat(at->dir.get(), at->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            throw_errno(errno, path);
        }
        return;
    }
    if (::utimensat(AT_FDCWD, platform::long_path(path).c_str(), times, 0) != 0) {
        throw_errno(errno, path);
    }
}

std::int64_t LocalTransport::scan_skipped_count() const {
    std::lock_guard lock(scan_mutex_);
    return scan_skipped_count_;
}

std::vector<std::string> LocalTransport::scan_skipped_samples() const {
    std::lock_guard lock(scan_mutex_);
    return scan_skipped_samples_;
}

bool LocalTransport::delete_to_trash(const std::string& path) {
    // The trash moves the entry by its path: every folder on the way is
    // checked to be a real one first.
    try {
        (void)below(root_, path, false);
    } catch (const std::exception& e) {
        logger()->warn("휴지통 이동 실패: '{}': {}", path, e.what());
        return false;
    }
    std::string trashed = path;
#ifndef _WIN32
    // The desktop trash records each file in "<name>.trashinfo" (or
    // "<name>.<n>.trashinfo" beside a namesake), which a name close to the
    // limit cannot have: such a file goes to the trash under a shortened
    // name, given in its own folder first, rather than staying undeletable.
    constexpr std::size_t TRASH_INFO_ROOM = 16;
    const std::size_t cut = path.rfind('/') + 1;  // npos + 1 == 0
    if (path.size() - cut + TRASH_INFO_ROOM > MAX_NAME_BYTES) {
        trashed = path.substr(0, cut) + fit_name(std::string_view(path).substr(cut), MAX_NAME_BYTES - TRASH_INFO_ROOM);
        struct stat st {};
        if (::lstat(trashed.c_str(), &st) == 0 || ::rename(path.c_str(), trashed.c_str()) != 0) {
            logger()->warn("휴지통 이동 실패: '{}': 이름을 줄일 수 없습니다", path);
            return false;
        }
        logger()->info("휴지통 이동 (이름이 길어 줄임): '{}' → '{}'", path, trashed.substr(cut));
    }
#endif
    try {
        std::string error;
        if (platform::move_to_trash(trashed, error)) {
            return true;
        }
        logger()->warn("휴지통 이동 실패: '{}': {}", path, error);
    } catch (const std::exception& e) {
        logger()->warn("휴지통 이동 실패: '{}': {}", path, e.what());
    }
    if (trashed != path) {
        (void)::rename(trashed.c_str(), path.c_str());  // the file stays as it was
    }
    return false;
}

}  // namespace tw
