/*
 * Runs every operation as a child rclone process and turns its output and exit status into the
 * transport's results and errors. Public methods build arguments around remote_path(), and run()
 * prepends the program and applies command_limit_. fail() turns a timeout or a non-zero exit into
 * a TimeoutError or a kind chosen by kind_of_exit. Listings go through the detail::parse_lsjson_*
 * functions, which drop entries with unsafe names before anything reaches the caller. Streams
 * bypass run() and hold their own ChildProcess, reading rclone's standard output or feeding its
 * standard input.
 */
#include "transport/rclone.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "transport/connection_probe.h"
#include "transport/rclone_parse.h"
#include "transport/rclone_process.h"
#include "transport/remote_tree.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"
#include "utils/text.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    // A function-local static, so the logger is looked up once and its initialisation is
    // thread-safe by the language's rules.
    static const auto instance = log::get("transport.cloud");
    return instance;
}

// The child's stderr, trimmed; this becomes the message of every rclone error raised from a
// finished command.
std::string error_text(const ProcessResult& result) {
    return std::string(trim_blanks(utf8_or_replaced(result.err)));
}

// rclone's exit codes 3 and 4: directory not found, file not found. Other
// codes do not tell a remote that cannot be reached from one that refused the
// operation; the network errors rclone relays from its backends do.
ErrorKind kind_of_exit(std::optional<int> code, std::string_view message) {
    // An empty optional (no exit code) compares unequal to 3 and 4, so it falls through to the
    // message checks.
    if (code == 3 || code == 4) {
        return ErrorKind::NotFound;
    }
    // Case-sensitive substring matches, e.g. "dial tcp: connection refused" gives Connection;
    // anything unmatched is Io.
    static constexpr std::string_view UNREACHABLE[] = {
        "connection refused", "connection reset", "no route to host", "network is unreachable",
        "no such host",       "broken pipe",      "unexpected EOF",
    };
    for (std::string_view words : UNREACHABLE) {
        if (message.find(words) != std::string_view::npos) {
            return ErrorKind::Connection;
        }
    }
    return ErrorKind::Io;
}

[[noreturn]] void throw_rclone_error(std::optional<int> code, const std::string& message) {
    throw_error(kind_of_exit(code, message), "rclone 오류: " + message);
}

// Parse failures become IoError naming the command, so a malformed listing reads as an I/O failure
// rather than a JSON exception.
nlohmann::json parse_json(const std::string& out, std::string_view what) {
    try {
        return nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception& e) {
        throw IoError(fmt::format("rclone {}: unreadable output: {}", what, e.what()));
    }
}

// A missing or non-integer Size gives 0, and negatives are clamped, so a folder's -1 becomes 0.
std::int64_t size_of(const nlohmann::json& item) {
    const auto it = item.find("Size");
    if (it == item.end() || !it->is_number_integer()) {
        return 0;
    }
    return std::max<std::int64_t>(it->get<std::int64_t>(), 0);  // folders say -1
}

bool is_dir(const nlohmann::json& item) {
    const auto it = item.find("IsDir");
    // Only a JSON boolean true counts; a missing key or the string "true" means a file.
    return it != item.end() && it->is_boolean() && it->get<bool>();
}

std::string text_field(const nlohmann::json& item, const char* name) {
    const auto it = item.find(name);
    return (it != item.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Exactly 32 lowercase hex digits; an uppercase or blank hash fails and sends checksum() to
// reading the content.
bool is_md5_hex(std::string_view word) {
    return word.size() == 32 && word.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class RcloneReadStream : public Stream {
public:
    RcloneReadStream(std::vector<std::string> argv, std::chrono::milliseconds limit)
        : process_(argv, ChildProcess::Data::Output), argv_(std::move(argv)), limit_(limit) {}
    ~RcloneReadStream() override { close(); }

    // An empty buffer returns 0 without being taken as the end. A 0 from a non-empty buffer is end
    // of output, and only then is the exit status checked.
    std::size_t read(std::span<char> buffer) override {
        if (finished_) {
            return 0;
        }
        const std::size_t n = process_.read(buffer.data(), buffer.size());
        if (n > 0 || buffer.empty()) {
            return n;
        }
        // The end of the output: only a clean exit means the whole file came.
        finished_ = true;
        const std::optional<int> code = process_.wait(limit_);
        if (process_.timed_out()) {
            // The limit is shown in seconds, e.g. 120000 ms prints as "120".
            throw TimeoutError(fmt::format("Command '{}' timed out after {:g} seconds", fmt::join(argv_, " "),
                                           static_cast<double>(limit_.count()) / 1000.0));
        }
        // An empty optional also differs from 0, so a process with no exit code raises too.
        if (code != 0) {
            throw_rclone_error(code, std::string(trim_blanks(utf8_or_replaced(process_.error_output()))));
        }
        return 0;
    }

    void write(std::string_view /*data*/) override { throw InvalidArgumentError("stream is open for reading"); }

    // A failed download is raised by read(); a reader that stops early
    // makes rclone fail on its closed output, which is no error of the file.
    void close() override {
        // Idempotent, and the destructor calls it. The pipe is closed first so rclone stops, then
        // its exit status is deliberately ignored.
        if (closed_) {
            return;
        }
        closed_ = true;
        process_.close_data();
        (void)process_.wait(limit_);
    }

private:
    ChildProcess process_;
    std::vector<std::string> argv_;
    std::chrono::milliseconds limit_;
    bool finished_ = false;
    bool closed_ = false;
};

class RcloneWriteStream : public Stream {
public:
    RcloneWriteStream(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
        : process_(argv, ChildProcess::Data::Input), limit_(limit) {}
    // Unclosed: the upload is abandoned (rclone sees its input end early and
    // is then killed by the process object).
    ~RcloneWriteStream() override = default;

    std::size_t read(std::span<char> /*buffer*/) override {
        throw InvalidArgumentError("stream is open for writing");
    }

    void write(std::string_view data) override {
        if (closed_) {
            throw IoError("write on a closed stream");
        }
        // A false write means the pipe is broken; the wait lets rclone finish writing stderr
        // before it is read for the message.
        if (!process_.write(data)) {
            // rclone stopped reading: it failed, and says why on stderr.
            const std::optional<int> code = process_.wait(limit_);
            throw_rclone_error(code, std::string(trim_blanks(utf8_or_replaced(process_.error_output()))));
        }
    }

    void close() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        // Closing stdin is what tells rcat the upload is complete; the exit status only becomes
        // meaningful after this.
        process_.close_data();
        const std::optional<int> code = process_.wait(limit_);
        // Only a known non-zero code is logged; when wait yields no code, nothing is reported.
        if (code && *code != 0) {
            logger()->error("rclone 스트림 오류 (코드 {}): {}", *code,
                            trim_blanks(utf8_or_replaced(process_.error_output())));
        }
    }

private:
    ChildProcess process_;
    std::chrono::milliseconds limit_;
    bool closed_ = false;
};

}  // namespace

// Empty arguments fall back to defaults, e.g. remote "gd" with no label gives "Rclone:gd".
RcloneTransport::RcloneTransport(std::string remote, std::string root, std::string program, std::string label,
                                 std::chrono::milliseconds command_limit)
    : remote_(std::move(remote)),
      root_(root.empty() ? "/" : std::move(root)),
      program_(program.empty() ? "rclone" : std::move(program)),
      label_(label.empty() ? "Rclone:" + remote_ : std::move(label)),
      command_limit_(command_limit) {}

std::string RcloneTransport::remote_path(std::string_view path) const {
    // Leading slashes are stripped so the path joins below root_. Per the class comment, root
    // "/backup" and path "//a/b" become "gd:/backup/a/b".
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return remote_ + ":" + join_path_with('/', root_, {path});
}

// args is taken by value so inserting the program leaves the caller's vector alone. With check
// false, remove() inspects the result itself.
ProcessResult RcloneTransport::run(std::vector<std::string> args, bool check) const {
    args.insert(args.begin(), program_);
    ProcessResult result = run_process(args, command_limit_);
    if (check && (result.timed_out || result.exit_code != 0)) {
        fail(args, result);
    }
    return result;
}

void RcloneTransport::fail(const std::vector<std::string>& args, const ProcessResult& result) const {
    // A timeout takes precedence over any exit code, since a killed process's code says nothing
    // about the file.
    if (result.timed_out) {
        throw TimeoutError(fmt::format("Command '{}' timed out after {:g} seconds", fmt::join(args, " "),
                                       static_cast<double>(command_limit_.count()) / 1000.0));
    }
    throw_rclone_error(result.exit_code, error_text(result));
}

void RcloneTransport::connect() {
    // Only proves the program starts and answers; the remote itself is not contacted
    // (test_connection does that).
    run({"version"}, true);
    logger()->info("Rclone 연결: {}", remote_);
}

std::vector<FileInfo> RcloneTransport::list_dir(const std::string& path) {
    // --no-modtime because this transport reports no times; every entry gets 0.0.
    const ProcessResult result = run({"lsjson", "--no-modtime", "--no-mimetype", remote_path(path)}, true);
    return detail::parse_lsjson_dir(result.out, path);
}

std::vector<FileInfo> detail::parse_lsjson_dir(const std::string& output, const std::string& path) {
    const nlohmann::json items = parse_json(output, "lsjson");
    const std::string base(trim_trailing_separators(path));
    std::vector<FileInfo> out;
    // Output that is valid JSON but not an array yields an empty listing rather than an error.
    if (!items.is_array()) {
        return out;
    }
    for (const nlohmann::json& item : items) {
        const std::string name = text_field(item, "Name");
        // A Name containing '/' would place the entry below this folder, so it is skipped like any
        // unsafe name.
        if (!is_safe_relative(name) || name.find('/') != std::string::npos) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", text_field(item, "Path"));
            continue;
        }
        const bool dir = is_dir(item);
        out.emplace_back(child_path(base, name), name, dir ? 0 : size_of(item), 0.0, dir, false);
    }
    return out;
}

void RcloneTransport::walk_impl(const std::string& path, bool with_info, const WalkVisitor& visit) {
    // One recursive listing is fetched and then walked in memory, so the visitor sees no further
    // rclone calls.
    const ProcessResult result = run({"lsjson", "-R", "--no-modtime", "--no-mimetype", remote_path(path)}, true);
    RemoteTree tree;
    detail::parse_lsjson_tree(result.out, tree);
    tree.walk(trim_trailing_separators(path), with_info, visit);
}

void detail::parse_lsjson_tree(const std::string& output, RemoteTree& tree) {
    const nlohmann::json items = parse_json(output, "lsjson");
    if (items.is_array()) {
        for (const nlohmann::json& item : items) {
            const std::string relative = text_field(item, "Path");
            const std::string name = text_field(item, "Name");
            const bool dir = is_dir(item);
            // Path must be safe and end in Name: "a/b.txt" with Name "b.txt" is kept, while
            // "a/../b" or a mismatched name is dropped.
            if (!is_safe_relative(relative) || base_name(relative) != name) {
                logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", relative);
                continue;
            }
            if (dir) {
                tree.add_dir(relative);
            } else {
                tree.add_file(relative, size_of(item), 0.0);
            }
        }
    }
}

void RcloneTransport::walk(const std::string& path, const WalkVisitor& visit) {
    walk_impl(path, false, visit);
}

void RcloneTransport::walk_info(const std::string& path, const WalkVisitor& visit) {
    walk_impl(path, true, visit);
}

FileInfo RcloneTransport::stat(const std::string& path) {
    const ProcessResult result = run({"lsjson", "--stat", "--no-mimetype", remote_path(path)}, true);
    return detail::parse_lsjson_stat(result.out, path);
}

FileInfo detail::parse_lsjson_stat(const std::string& output, const std::string& path) {
    // Empty output or an empty array counts as a missing path (ENOENT). A single object is used
    // directly, and for an array the first element is taken.
    if (trim_blanks(output).empty()) {
        throw_errno(ENOENT, path);
    }
    nlohmann::json item = parse_json(output, "lsjson --stat");
    if (item.is_array()) {
        if (item.empty()) {
            throw_errno(ENOENT, path);
        }
        item = item.front();
    }
    const bool dir = is_dir(item);
    return FileInfo(path, base_name(path), dir ? 0 : size_of(item), 0.0, dir, false);
}

std::string RcloneTransport::read_file(const std::string& path) {
    return run({"cat", remote_path(path)}, true).out;
}

void RcloneTransport::write_file(const std::string& path, std::string_view data) {
    // mkostemps replaces the six X's and keeps the 4-character ".tmp" suffix. O_CLOEXEC keeps the
    // descriptor out of the rclone child.
    std::string tmp = (std::filesystem::temp_directory_path() / "tarnwick-rclone-XXXXXX.tmp").string();
    const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        throw_errno(errno, tmp);
    }
    // Declared only after the file exists, so a failed mkostemps unlinks nothing. After that,
    // every exit path removes the temporary file, including when copyto throws. It refers to tmp,
    // which is declared earlier and so outlives it.
    struct Cleanup {
        const std::string& path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{tmp};
    if (const int err = platform::write_all(fd, data); err != 0) {
        ::close(fd);
        throw_errno(err, tmp);
    }
    // close is checked because it can report a write error that surfaced late.
    if (::close(fd) != 0) {
        throw_errno(errno, tmp);
    }
    run({"copyto", tmp, remote_path(path)}, true);
}

std::unique_ptr<Stream> RcloneTransport::open_binary(const std::string& path, OpenMode mode) {
    // Any mode other than Write opens a read stream. The argv carries program_ itself because
    // streams do not go through run().
    if (mode == OpenMode::Write) {
        return std::make_unique<RcloneWriteStream>(std::vector<std::string>{program_, "rcat", remote_path(path)},
                                                   command_limit_);
    }
    return std::make_unique<RcloneReadStream>(std::vector<std::string>{program_, "cat", remote_path(path)},
                                              command_limit_);
}

void RcloneTransport::rename(const std::string& src, const std::string& dst) {
    run({"moveto", remote_path(src), remote_path(dst)}, true);
}

void RcloneTransport::remove(const std::string& path) {
    // rclone's own "delete" would take every file below a folder and report
    // nothing when it fails; deletefile takes one file and says why it could not.
    const std::vector<std::string> args = {"deletefile", "--retries", "1", remote_path(path)};
    // Run unchecked so that a failure can be diagnosed below; --retries 1 keeps rclone from
    // retrying on its own.
    const ProcessResult result = run(args, false);
    if (!result.timed_out && result.exit_code == 0) {
        return;
    }
    std::optional<FileInfo> info;
    // stat decides what the failure meant. Any stat error other than not-found falls through, so
    // deletefile's own error is the one raised.
    try {
        info = stat(path);
    } catch (const NotFoundError&) {
        return;  // already gone
    } catch (const std::exception&) {
        // Unreachable or refused: rclone's deletefile error says which.
    }
    if (info && info->is_directory) {
        run({"rmdir", "--retries", "1", remote_path(path)}, true);  // refuses a folder that is not empty
        return;
    }
    // The program is prepended so that a timeout message shows the same full command that run()
    // would.
    std::vector<std::string> full = args;
    full.insert(full.begin(), program_);
    fail(full, result);
}

// parents is ignored because rclone's mkdir always makes the missing levels.
void RcloneTransport::mkdir(const std::string& path, bool /*parents*/) {
    run({"mkdir", remote_path(path)}, true);
}

std::string RcloneTransport::checksum(const std::string& path, std::string_view algorithm) {
    if (algorithm == "md5") {
        const ProcessResult result = run({"md5sum", remote_path(path)}, true);
        const std::string_view out = trim_blanks(result.out);
        // Empty md5sum output returns an empty string rather than hashing the content.
        if (out.empty()) {
            return {};
        }
        // The hash is the first word; the rest of the line is ignored.
        const std::string_view word = out.substr(0, out.find_first_of(" \t\r\n"));
        if (is_md5_hex(word)) {
            return std::string(word);
        }
        // A remote without MD5 prints a blank hash: hash the content instead.
    }
    return checksum_by_reading(path, algorithm);
}

double RcloneTransport::get_modified_time(const std::string& /*path*/) {
    // No times are fetched from rclone, so callers always see 0.0 and cannot compare modification
    // times.
    return 0.0;
}

void RcloneTransport::set_modified_time(const std::string& /*path*/, double /*mtime*/) {}

std::optional<ConnectionTestResult> RcloneTransport::test_connection() {
    return probe_connection("OK", [this] {
        run({"version"}, true);
        // Lists the remote's top, "{remote}:", ignoring root_, so only the configured remote's
        // reachability is tested.
        run({"lsd", remote_ + ":"}, true);
    });
}

}  // namespace tw
