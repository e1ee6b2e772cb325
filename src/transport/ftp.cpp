#include "transport/ftp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "transport/connection_probe.h"
#include "transport/ftp_listing.h"
#include "transport/ftp_session.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("transport.ftp");
    return instance;
}

constexpr std::string_view LANDING_SUFFIX = ".twick_tmp";
// The engine's temporary names, which the engine itself renames into place
// once the upload is checked. Stored under that name directly: a landing name
// of ours in front of it would only add a rename to every file.
constexpr std::string_view ENGINE_TEMP_SUFFIX = ".tarnwick.tmp";

bool is_temporary_name(std::string_view server) noexcept {
    return server.ends_with(ENGINE_TEMP_SUFFIX) || server.ends_with(LANDING_SUFFIX);
}

// The key a folder has in the sets of known folders: no trailing "/", and
// "/" for the top.
std::string dir_key(std::string_view server) {
    const std::string_view trimmed = trim_trailing_separators(server);
    return trimmed.empty() ? std::string("/") : std::string(trimmed);
}

// Remembered uploads are few at any time (the engine stats each right after
// it); the bound only keeps a long session from growing the map.
constexpr std::size_t WRITTEN_MAX = 4096;
// Names of known files kept at most (some 30 MB of them); a larger tree is
// asked about again past it.
constexpr std::size_t KNOWN_FILES_MAX = 200000;

bool contains_ci(std::string_view text, std::string_view pattern) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(),
                       [&](char a, char b) { return fold(a) == fold(b); }) != text.end();
}

// What a refusal means for the caller. A 550 to a read is nearly always a
// missing file (vsftpd says only "Failed to open file."), and the engine turns
// a missing source into a skip; a permission problem in the text wins.
ErrorKind kind_of(const FtpReply& reply, bool reading) {
    const std::string_view text = reply.text;
    if (contains_ci(text, "permission") || contains_ci(text, "privileges") || contains_ci(text, "denied") ||
        reply.code == 530) {
        return ErrorKind::PermissionDenied;
    }
    if (contains_ci(text, "no such file") || contains_ci(text, "not found") || (reading && reply.code == 550)) {
        return ErrorKind::NotFound;
    }
    if (contains_ci(text, "exists")) {
        return ErrorKind::Exists;
    }
    return ErrorKind::Io;
}

[[noreturn]] void raise(const FtpReply& reply, std::string_view what, bool reading = false) {
    throw_error(kind_of(reply, reading), fmt::format("FTP {}: {}", what, reply.text));
}

// Names in log lines stay on one line whatever bytes they hold.
std::string printable(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

// A file in the system's temporary folder that holds one transfer, removed
// when the object goes.
class TempBuffer {
public:
    explicit TempBuffer(std::string_view prefix) {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        const std::filesystem::path dir = std::filesystem::temp_directory_path();
        for (int attempt = 0;; ++attempt) {
            path_ = (dir / fmt::format("{}{:08x}{:04x}.tmp", prefix, random(), counter++ & 0xffff)).string();
            // "x": never take over a file that is already there.
            file_ = std::fopen(path_.c_str(), "w+bx");
            if (file_ != nullptr) {
                break;
            }
            if (errno != EEXIST || attempt > 20) {
                throw_errno(errno, path_);
            }
        }
    }
    ~TempBuffer() {
        std::fclose(file_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TempBuffer(const TempBuffer&) = delete;
    TempBuffer& operator=(const TempBuffer&) = delete;

    void write(std::string_view data) {
        if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
            throw_errno(errno, path_);
        }
    }
    std::size_t read(char* buffer, std::size_t size) {
        const std::size_t n = std::fread(buffer, 1, size, file_);
        if (n < size && std::ferror(file_)) {
            throw_errno(errno, path_);
        }
        return n;
    }
    // Flushes and goes back to the start; returns the size.
    std::int64_t rewind() {
        if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_END) != 0) {
            throw_errno(errno, path_);
        }
        const long size = std::ftell(file_);
        std::rewind(file_);
        return size;
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
};

// Whether the server's FEAT reply lists MLST (and with it MLSD); nullopt
// when the server does not answer FEAT.
std::optional<bool> announces_mlsd(FtpSession& session) {
    if (!session.command("FEAT").ok()) {
        return std::nullopt;
    }
    for (const std::string& line : session.last_reply_lines()) {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && start > 0 && contains_ci(line.substr(start, 4), "MLST")) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------------ streams

class FTPTransport::DownloadStream final : public Stream {
public:
    explicit DownloadStream(std::unique_ptr<TempBuffer> buffer) : buffer_(std::move(buffer)) {}
    std::size_t read(std::span<char> out) override {
        if (!buffer_) {
            throw IoError("FTP 다운로드 스트림이 이미 닫혔습니다");
        }
        return buffer_->read(out.data(), out.size());
    }
    void write(std::string_view) override { throw IoError("FTP 다운로드 스트림에는 쓸 수 없습니다"); }
    void close() override { buffer_.reset(); }

private:
    std::unique_ptr<TempBuffer> buffer_;
};

class FTPTransport::UploadStream final : public Stream {
public:
    UploadStream(FTPTransport& owner, std::string server)
        : owner_(owner), server_(std::move(server)), buffer_(std::make_unique<TempBuffer>("twick_ftp_ul_")) {}
    std::size_t read(std::span<char>) override { throw IoError("FTP 업로드 스트림에서는 읽을 수 없습니다"); }
    void write(std::string_view data) override {
        if (!buffer_) {
            throw IoError("FTP 업로드 스트림이 이미 닫혔습니다");
        }
        buffer_->write(data);
    }
    // Nothing reaches the server before this; destroying the stream unclosed
    // uploads nothing.
    void close() override {
        if (!buffer_) {
            return;
        }
        const std::unique_ptr<TempBuffer> buffer = std::move(buffer_);
        const std::int64_t size = buffer->rewind();
        std::lock_guard lock(owner_.session_mutex_);
        owner_.store(
            server_, size, [&] { buffer->rewind(); },
            [&](char* out, std::size_t n) { return buffer->read(out, n); });
    }

private:
    FTPTransport& owner_;
    const std::string server_;
    std::unique_ptr<TempBuffer> buffer_;
};

// ------------------------------------------------------------------ transport

FTPTransport::FTPTransport(FtpOptions options)
    : options_(std::move(options)),
      root_(ftp_normalize_root(options_.root)),
      label_(options_.label.empty() ? "FTP:" + options_.host + options_.root : options_.label) {}

FTPTransport::~FTPTransport() { disconnect(); }

std::string FTPTransport::server_path(std::string_view path) const { return ftp_server_path(root_, path); }

std::string FTPTransport::current_directory() const {
    std::lock_guard lock(session_mutex_);
    return entry_path_;
}

void FTPTransport::connect() {
    std::lock_guard lock(session_mutex_);
    session_.reset();
    if (!options_.use_tls && (!options_.username.empty() || !options_.password.empty())) {
        logger()->warn("평문 FTP 연결({}): 자격증명이 암호화 없이 전송됩니다. 가능하면 FTPS(TLS)를 사용하세요.",
                       options_.host);
    }
    FtpSessionConfig config;
    config.host = options_.host;
    config.port = options_.port;
    config.username = options_.username;
    config.password = options_.password;
    config.tls = options_.use_tls;
    try {
        auto session = std::make_unique<FtpSession>(config);
        try {
            session->open();
        } catch (const ConnectionError& e) {
            if (!config.tls || !FtpSession::is_tls_version_refusal(e.what())) {
                throw;
            }
            logger()->info("FTP 서버가 TLS 1.2를 거부하여 TLS 1.3으로 다시 연결합니다: {}", options_.host);
            config.allow_tls13 = true;
            session = std::make_unique<FtpSession>(config);
            session->open();
        }
        entry_path_ = session->entry_path();
        mlsd_unsupported_ = !announces_mlsd(*session).value_or(true);
        session_ = std::move(session);
    } catch (const std::exception& e) {
        throw ConnectionError(fmt::format("FTP 연결 실패 ({}): {}", options_.host, e.what()));
    }
    binary_on_ = 0;
    known_dirs_.clear();
    complete_dirs_.clear();
    known_files_.clear();
    written_.clear();
    logger()->info("FTP 연결 성공: {}:{}", options_.host, options_.port);
}

void FTPTransport::disconnect() noexcept {
    std::lock_guard lock(session_mutex_);
    session_.reset();
}

FtpSession& FTPTransport::session() {
    if (!session_) {
        throw ConnectionError(fmt::format("FTP 서버에 연결되어 있지 않습니다 ({}:{})", options_.host, options_.port));
    }
    return *session_;
}

void FTPTransport::ensure_binary() {
    // Listings run in ASCII mode, and some servers refuse SIZE there
    // ("550 SIZE not allowed in ASCII mode.").
    if (binary_on_ != session().connection_number()) {
        const FtpReply reply = session().command("TYPE I");
        if (!reply.ok()) {
            raise(reply, "TYPE I");
        }
        binary_on_ = session().connection_number();
    }
}

FtpReply FTPTransport::size_of(const std::string& server, std::int64_t& size) {
    ensure_binary();
    const FtpReply reply = session().command("SIZE " + server);
    size = 0;
    if (reply.ok()) {
        std::string_view digits = std::string_view(reply.text).substr(std::min<std::size_t>(4, reply.text.size()));
        while (!digits.empty() && digits.back() == ' ') {
            digits.remove_suffix(1);
        }
        std::from_chars(digits.data(), digits.data() + digits.size(), size);
    }
    return reply;
}

// The current folder never changes but here, so the folder noted at login is
// the one to go back to.
bool FTPTransport::is_directory(const std::string& server) {
    // Its folder was listed or made by this connection, and held no such
    // folder: the listing or the MKD already answered.
    if (!known_dirs_.contains(dir_key(server)) && complete_dirs_.contains(dir_key(parent_path(server)))) {
        return false;
    }
    const FtpReply cwd = session().command("CWD " + server);
    if (cwd.ok()) {
        const std::string home = entry_path_.empty() ? std::string("/") : entry_path_;
        const FtpReply back = session().command("CWD " + home);
        if (!back.ok()) {
            raise(back, "CWD " + home);
        }
        return true;
    }
    if (cwd.permanent()) {
        return false;  // still where we were
    }
    raise(cwd, "CWD " + server);
}

bool FTPTransport::make_dirs(const std::string& server, bool trust_known) {
    if (server.empty() || server == "/") {
        return false;
    }
    std::vector<std::string> levels;
    for (std::size_t pos = server.find('/', 1);; pos = server.find('/', pos + 1)) {
        const std::string prefix = server.substr(0, pos);
        if (!prefix.empty() && prefix.back() != '/') {
            levels.push_back(prefix);
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    bool skipped = false;
    std::vector<std::string> commands;
    std::vector<std::string> asked;
    for (const std::string& level : levels) {
        if (trust_known && known_dirs_.contains(level)) {
            skipped = true;
        } else {
            commands.push_back("MKD " + level);
            asked.push_back(level);
        }
    }
    if (commands.empty()) {
        return skipped;
    }
    // A permanent refusal usually means the level exists already.
    const std::vector<FtpReply> replies = session().commands(commands);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (!replies[i].ok() && !replies[i].permanent()) {
            raise(replies[i], commands[i]);
        }
        known_dirs_.insert(asked[i]);
        if (replies[i].code == 257) {
            complete_dirs_.insert(asked[i]);  // made just now: nothing below it yet
        }
    }
    return skipped;
}

bool FTPTransport::make_parent_dirs(const std::string& server) { return make_dirs(std::string(parent_path(server)), true); }

void FTPTransport::forget_dirs(const std::string& server) {
    for (std::set<std::string>* dirs : {&known_dirs_, &complete_dirs_, &known_files_}) {
        for (auto it = dirs->lower_bound(server); it != dirs->end();) {
            if (*it == server || (it->starts_with(server) && (*it)[server.size()] == '/')) {
                it = dirs->erase(it);
            } else if (!it->starts_with(server)) {
                break;
            } else {
                ++it;
            }
        }
    }
}

bool FTPTransport::known_absent(const std::string& server) const {
    const std::string key = dir_key(server);
    return key != "/" && !known_dirs_.contains(key) && !known_files_.contains(key) &&
           complete_dirs_.contains(dir_key(parent_path(key)));
}

void FTPTransport::note_file(const std::string& server) {
    if (known_files_.size() >= KNOWN_FILES_MAX) {
        // Both go: a complete folder vouches for its files being in the set.
        known_files_.clear();
        complete_dirs_.clear();
    }
    known_files_.insert(server);
}

void FTPTransport::note_written(const std::string& server, std::int64_t size) {
    if (written_.size() >= WRITTEN_MAX) {
        written_.clear();
    }
    written_[server] = size;
}

void FTPTransport::store(const std::string& server, std::int64_t size, const std::function<void()>& rewind,
                         const std::function<std::size_t(char*, std::size_t)>& source) {
    FtpSession& s = session();
    const bool trusted_known_dirs = make_parent_dirs(server);
    // A temporary name already: stored under it, and the caller renames.
    const bool direct = is_temporary_name(server);
    const std::string landing = direct ? server : server + std::string(LANDING_SUFFIX);
    // What went over the data connection; once the server has answered the
    // transfer as complete, that is the file's size there.
    std::int64_t sent = 0;
    const auto counted = [&](char* out, std::size_t n) {
        const std::size_t got = source(out, n);
        sent += static_cast<std::int64_t>(got);
        return got;
    };
    const auto again = [&] {
        rewind();
        sent = 0;
    };
    written_.erase(landing);
    written_.erase(server);
    try {
        FtpReply stored = s.upload(landing, size, counted);
        if (!stored.ok() && stored.permanent() && trusted_known_dirs) {
            // A folder this session made may have been removed behind its
            // back: make the levels again and try once more.
            known_dirs_.clear();
            complete_dirs_.clear();
            known_files_.clear();
            make_parent_dirs(server);
            again();
            stored = s.upload(landing, size, counted);
        }
        if (!stored.ok()) {
            raise(stored, "STOR " + landing);
        }
        binary_on_ = session().connection_number();
        note_file(landing);
    } catch (...) {
        // A part of the file may have arrived; the landing name is ours.
        note_file(landing);
        try {
            if (session().command("DELE " + landing).ok()) {
                known_files_.erase(landing);
            }
        } catch (const std::exception&) {
        }
        throw;
    }
    if (direct) {
        note_written(server, sent);
        return;
    }

    const std::vector<FtpReply> renamed = s.commands({"RNFR " + landing, "RNTO " + server});
    const FtpReply& refusal = renamed[0].ok() ? renamed[1] : renamed[0];
    if (refusal.ok()) {
        known_files_.erase(landing);
        note_file(server);
        note_written(server, sent);
        return;
    }
    if (!refusal.permanent()) {
        raise(refusal, fmt::format("rename {} → {}", landing, server));
    }

    // Some servers will not rename onto an existing file: store the content
    // under the target itself.
    logger()->debug("FTP rename 거부, 직접 STOR: {} ({})", server, refusal.text);
    again();
    const FtpReply stored_direct = s.upload(server, size, counted);
    if (!stored_direct.ok()) {
        // The landing file now holds the only complete copy of the new
        // content, so it stays.
        throw_error(kind_of(stored_direct, false),
                    fmt::format("FTP 업로드 실패: {} — rename: {}; STOR: {} (새 내용은 {}에 남아 있음)", server,
                                refusal.text, stored_direct.text, landing));
    }
    note_file(server);
    note_written(server, sent);
    try {
        if (s.command("DELE " + landing).ok()) {
            known_files_.erase(landing);
        }
    } catch (const std::exception&) {
    }
}

void FTPTransport::download_to(const std::string& server, const std::function<bool(std::string_view)>& sink,
                               std::int64_t* total) {
    const FtpReply reply = session().download(server, sink, total);
    if (!reply.ok()) {
        raise(reply, "RETR " + server, true);
    }
    // A refused transfer leaves its connection behind (see FtpSession), so
    // only a done one says the connection is in binary mode.
    binary_on_ = session().connection_number();
}

std::vector<FileInfo> FTPTransport::list_dir(const std::string& path) {
    std::lock_guard lock(session_mutex_);
    return list_locked(path);
}

std::vector<FileInfo> FTPTransport::list_locked(const std::string& path) {
    FtpSession& s = session();
    const std::string server = server_path(path);
    std::string text;
    bool mlsd = !mlsd_unsupported_;
    if (mlsd) {
        const FtpReply reply = s.listing(server, "MLSD", text);
        binary_on_ = 0;
        if (!reply.ok()) {
            if (!reply.permanent()) {
                raise(reply, "MLSD " + server);
            }
            // "500 Unknown command" and kin: the server has no MLSD at all.
            if (reply.code == 500 || reply.code == 502) {
                mlsd_unsupported_ = true;
            }
            mlsd = false;
        }
    }
    if (!mlsd) {
        text.clear();
        const FtpReply reply = s.listing(server, "LIST", text);
        binary_on_ = 0;
        if (!reply.ok()) {
            // A folder the server will not list reads as empty; one that is
            // not there at all is missing, as on every other transport.
            if (reply.permanent() && !is_directory(server)) {
                throw NotFoundError(fmt::format("FTP LIST {}: {}", server, reply.text));
            }
            logger()->debug("FTP LIST 실패, 빈 목록: {} ({})", server, reply.text);
            return {};
        }
    }

    // Some servers (vsftpd) list a missing folder as an empty one.
    if (text.find_first_not_of(" \r\n") == std::string::npos && !is_directory(server)) {
        throw NotFoundError(fmt::format("FTP LIST {}: 폴더가 없습니다", server));
    }
    const std::string dir(trim_trailing_separators(server));
    std::string relative_dir = path;
    while (!relative_dir.empty() && relative_dir.back() == '/') {
        relative_dir.pop_back();
    }
    std::vector<FtpListEntry> entries = parse_listing(text, mlsd);
    if (known_files_.size() + entries.size() > KNOWN_FILES_MAX) {
        known_files_.clear();
        complete_dirs_.clear();
    }
    std::vector<FileInfo> out;
    for (FtpListEntry& entry : entries) {
        if (!is_safe_entry_name(entry.name)) {
            logger()->warn("FTP 목록의 안전하지 않은 이름을 건너뜀: {} — '{}'", dir, printable(entry.name));
            continue;
        }
        const std::string full = dir == "/" ? "/" + entry.name : dir + "/" + entry.name;
        std::string relative = relative_dir + "/" + entry.name;
        relative.erase(0, relative.find_first_not_of('/'));
        if (entry.is_directory) {
            known_dirs_.insert(full);
        } else {
            known_files_.insert(full);
            written_.erase(full);  // the listing is the newer word
        }
        out.emplace_back(full, relative, entry.is_directory ? 0 : entry.size, entry.modified_time,
                         entry.is_directory);
    }
    // Every folder below it is now known: a name not among them is no folder.
    known_dirs_.insert(dir_key(dir));
    complete_dirs_.insert(dir_key(dir));
    return out;
}

namespace {

// Shared by walk and walk_info: each directory is listed once and yielded
// before its subdirectories, which are walked in listing order; a name the
// visitor removed from `subdirs` is not entered.
bool walk_tree(BaseTransport& transport, const std::string& dir, bool with_info, const WalkVisitor& visit,
               bool top = true) {
    std::vector<FileInfo> entries;
    try {
        entries = transport.list_dir(dir);
    } catch (const NotFoundError&) {
        if (top) {
            throw;
        }
        return true;  // removed since its parent was listed
    }
    WalkStep step;
    step.dir = dir;
    std::string base = dir;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    for (FileInfo& entry : entries) {
        const std::string name(entry.filename());
        if (entry.is_directory) {
            step.subdirs.push_back(name);
        } else if (with_info) {
            step.files.push_back(std::move(entry));
        } else {
            step.file_names.push_back(name);
        }
    }
    if (!visit(step)) {
        return false;
    }
    // What the visitor left in `subdirs`: it may prune the walk.
    for (const std::string& name : step.subdirs) {
        if (!walk_tree(transport, base + "/" + name, with_info, visit, false)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void FTPTransport::walk(const std::string& path, const WalkVisitor& visit) { walk_tree(*this, path, false, visit); }

void FTPTransport::walk_info(const std::string& path, const WalkVisitor& visit) {
    walk_tree(*this, path, true, visit);
}

FileInfo FTPTransport::stat(const std::string& path) {
    const std::string server = server_path(path);
    std::lock_guard lock(session_mutex_);
    if (const auto it = written_.find(server); it != written_.end()) {
        // Stored by this connection a moment ago: its size is what we sent.
        if (mlsd_unsupported_) {
            return FileInfo(server, path, it->second, 0.0, false);
        }
        const FtpReply mdtm = session().command("MDTM " + server);
        if (mdtm.ok()) {
            return FileInfo(server, path, it->second, parse_mdtm_reply(mdtm.text), false);
        }
        written_.erase(it);
    }
    std::int64_t size = 0;
    const FtpReply reply = size_of(server, size);
    if (reply.ok()) {
        // A server without MLSD lists no times, and stat reports none either:
        // the engine records what stat says after a write and compares it
        // with what the next scan lists.
        double mtime = 0.0;
        if (!mlsd_unsupported_) {
            const FtpReply mdtm = session().command("MDTM " + server);
            mtime = mdtm.ok() ? parse_mdtm_reply(mdtm.text) : 0.0;
        }
        return FileInfo(server, path, size, mtime, false);
    }
    if (!reply.permanent()) {
        raise(reply, "SIZE " + server);
    }
    if (is_directory(server)) {
        return FileInfo(server, path, 0, 0.0, true);
    }
    throw NotFoundError(fmt::format("FTP stat 실패: {} — {}", path, reply.text));
}

bool FTPTransport::exists(const std::string& path) {
    const std::string server = server_path(path);
    std::lock_guard lock(session_mutex_);
    if (written_.contains(server)) {
        return true;
    }
    if (known_absent(server)) {
        return false;
    }
    std::int64_t size = 0;
    const FtpReply reply = size_of(server, size);
    if (reply.ok()) {
        return true;
    }
    if (!reply.permanent()) {
        raise(reply, "SIZE " + server);
    }
    return is_directory(server);
}

std::string FTPTransport::read_file(const std::string& path) {
    const std::string server = server_path(path);
    std::string content;
    std::lock_guard lock(session_mutex_);
    download_to(server, [&](std::string_view piece) {
        content.append(piece);
        return true;
    });
    return content;
}

void FTPTransport::write_file(const std::string& path, std::string_view data) {
    const std::string server = server_path(path);
    std::size_t offset = 0;
    std::lock_guard lock(session_mutex_);
    store(
        server, static_cast<std::int64_t>(data.size()), [&] { offset = 0; },
        [&](char* out, std::size_t n) {
            const std::size_t take = std::min(n, data.size() - offset);
            std::copy_n(data.data() + offset, take, out);
            offset += take;
            return take;
        });
}

std::unique_ptr<Stream> FTPTransport::open_binary(const std::string& path, OpenMode mode) {
    const std::string server = server_path(path);
    if (mode == OpenMode::Write) {
        return std::make_unique<UploadStream>(*this, server);
    }
    if (mode != OpenMode::Read) {
        throw InvalidArgumentError(fmt::format("지원하지 않는 FTP 모드: {}", static_cast<int>(mode)));
    }
    auto buffer = std::make_unique<TempBuffer>("twick_ftp_dl_");
    {
        std::lock_guard lock(session_mutex_);
        download_to(server, [&](std::string_view piece) {
            buffer->write(piece);
            return true;
        });
    }
    buffer->rewind();
    return std::make_unique<DownloadStream>(std::move(buffer));
}

void FTPTransport::copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                             const ProgressFn& progress) {
    if (&dst_transport == this) {
        // One control connection cannot download and upload at once.
        BaseTransport::copy_file(src, dst, dst_transport, progress);
        return;
    }
    const std::string server = server_path(src);
    std::unique_ptr<Stream> out;
    std::int64_t total = -1;
    std::int64_t done = 0;
    {
        std::lock_guard lock(session_mutex_);
        // The destination is opened with the first piece, so a source that
        // cannot be read leaves nothing behind.
        download_to(
            server,
            [&](std::string_view piece) {
                if (!out) {
                    out = dst_transport.open_binary(dst, OpenMode::Write);
                }
                out->write(piece);
                done += static_cast<std::int64_t>(piece.size());
                if (limiter()) {
                    limiter()->consume(static_cast<std::int64_t>(piece.size()));
                }
                if (progress) {
                    progress(done, std::max<std::int64_t>(total, 0));
                }
                return true;
            },
            &total);
    }
    if (!out) {
        out = dst_transport.open_binary(dst, OpenMode::Write);
    }
    out->close();
}

bool FTPTransport::receive_local_file(const std::string& local_path, const std::string& dst,
                                      const ProgressFn& progress) {
    std::FILE* raw = std::fopen(local_path.c_str(), "rb");
    if (raw == nullptr) {
        throw_errno(errno, local_path);
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
    struct stat st {};
    if (::fstat(::fileno(raw), &st) != 0) {
        throw_errno(errno, local_path);
    }
    if (S_ISDIR(st.st_mode)) {
        throw_errno(EISDIR, local_path);
    }
    const std::int64_t size = st.st_size;
    std::int64_t done = 0;
    const std::string server = server_path(dst);
    std::lock_guard lock(session_mutex_);
    store(
        server, size,
        [&] {
            std::rewind(raw);
            done = 0;
        },
        [&](char* out, std::size_t n) {
            const std::size_t got = std::fread(out, 1, n, raw);
            if (got < n && std::ferror(raw)) {
                throw_errno(errno, local_path);
            }
            done += static_cast<std::int64_t>(got);
            if (progress && got > 0) {
                progress(done, size);
            }
            return got;
        });
    return true;
}

std::vector<PutOutcome> FTPTransport::put_local_files(std::span<const LocalPut> files) {
    std::vector<PutOutcome> out;
    out.reserve(files.size());
    std::lock_guard lock(session_mutex_);
    for (const LocalPut& file : files) {
        try {
            out.push_back(put_local(file));
        } catch (const std::exception& e) {
            out.push_back(PutOutcome{std::string(e.what()), 0, 0.0});
        }
    }
    return out;
}

PutOutcome FTPTransport::put_local(const LocalPut& file) {
    // Read whole first: the size is checked before anything is sent, and
    // the rename that follows the transfer on the same request then puts
    // exactly the checked content in place.
    const std::string content = read_local_put(file);
    const auto size = static_cast<std::int64_t>(content.size());

    const std::string tmp = server_path(file.tmp);
    const std::string dst = server_path(file.dst);
    FtpSession& s = session();
    const bool trusted_known_dirs = make_parent_dirs(tmp);
    std::vector<std::string> after{"RNFR " + tmp, "RNTO " + dst};
    if (!mlsd_unsupported_) {
        after.push_back("MDTM " + dst);  // the time the server gives the file, as stat() reports it
    }
    std::size_t offset = 0;
    const auto source = [&](char* out, std::size_t n) {
        const std::size_t take = std::min(n, content.size() - offset);
        std::copy_n(content.data() + offset, take, out);
        offset += take;
        return take;
    };
    written_.erase(tmp);
    written_.erase(dst);
    std::vector<FtpReply> replies;
    try {
        FtpReply stored = s.upload(tmp, size, source, after, &replies);
        if (!stored.ok() && stored.permanent() && trusted_known_dirs) {
            // A folder this session made may have been removed behind its back.
            known_dirs_.clear();
            complete_dirs_.clear();
            known_files_.clear();
            make_parent_dirs(tmp);
            offset = 0;
            stored = s.upload(tmp, size, source, after, &replies);
        }
        if (!stored.ok()) {
            raise(stored, "STOR " + tmp);
        }
        binary_on_ = s.connection_number();
    } catch (...) {
        note_file(tmp);
        try {
            if (s.command("DELE " + tmp).ok()) {
                known_files_.erase(tmp);
            }
        } catch (const std::exception&) {
        }
        throw;
    }
    const FtpReply& refusal = replies[0].ok() ? replies[1] : replies[0];
    if (!refusal.ok()) {
        // Left under the temporary name for the single copy to take over;
        // whatever stood in the way is asked about anew.
        note_file(tmp);
        complete_dirs_.erase(dir_key(parent_path(dst)));
        throw_error(kind_of(refusal, false),
                    fmt::format("FTP rename 실패: {} → {}: {}", file.tmp, file.dst, refusal.text));
    }
    known_files_.erase(tmp);
    note_file(dst);
    note_written(dst, size);
    const double mtime = replies.size() > 2 && replies[2].ok() ? parse_mdtm_reply(replies[2].text) : 0.0;
    return PutOutcome{std::nullopt, size, mtime};
}

void FTPTransport::rename(const std::string& src, const std::string& dst) {
    const std::string from = server_path(src);
    const std::string to = server_path(dst);
    std::lock_guard lock(session_mutex_);
    const std::vector<FtpReply> replies = session().commands({"RNFR " + from, "RNTO " + to});
    const FtpReply& refusal = replies[0].ok() ? replies[1] : replies[0];
    if (!refusal.ok()) {
        // Perhaps something this connection did not know of is in the way:
        // whoever tries again hears about the new name from the server.
        complete_dirs_.erase(dir_key(parent_path(to)));
        throw_error(kind_of(refusal, false), fmt::format("FTP rename 실패: {} → {}: {}", src, dst, refusal.text));
    }
    // What moved: a folder this connection knows keeps being known under
    // its new name, and so does a file; something that may have been a
    // folder makes the new parent's listing no longer the whole story.
    const bool known_folder = known_dirs_.contains(dir_key(from));
    const bool known_file = written_.contains(from) || known_files_.contains(from) ||
                            (!known_folder && complete_dirs_.contains(dir_key(parent_path(from))));
    forget_dirs(from);
    if (known_folder) {
        known_dirs_.insert(dir_key(to));
    } else if (known_file) {
        note_file(to);
    } else {
        complete_dirs_.erase(dir_key(parent_path(to)));
    }
    if (const auto moved = written_.find(from); moved != written_.end()) {
        const std::int64_t size = moved->second;
        written_.erase(moved);
        written_[to] = size;
    } else {
        written_.erase(to);
    }
}

void FTPTransport::remove(const std::string& path) {
    const std::string server = server_path(path);
    std::lock_guard lock(session_mutex_);
    written_.erase(server);
    const FtpReply dele = session().command("DELE " + server);
    if (dele.ok()) {
        known_files_.erase(server);
        return;
    }
    if (!dele.permanent()) {
        raise(dele, "DELE " + server);
    }
    const FtpReply rmd = session().command("RMD " + server);
    if (rmd.ok()) {
        forget_dirs(server);
        return;
    }
    // Both refused: what was to go may be gone already, which is no error;
    // otherwise it is still there, and the caller must hear it.
    std::int64_t size = 0;
    const FtpReply still = size_of(server, size);
    if (still.permanent() && !is_directory(server)) {
        known_files_.erase(server);
        return;
    }
    throw_error(kind_of(rmd.permanent() ? dele : rmd, false),
                fmt::format("FTP 삭제 실패: {} — DELE: {}; RMD: {}", path, dele.text, rmd.text));
}

void FTPTransport::mkdir(const std::string& path, bool /*parents*/) {
    const std::string server = server_path(path);
    std::lock_guard lock(session_mutex_);
    make_dirs(server, false);
}

void FTPTransport::make_folders(const std::vector<std::string>& paths) {
    std::vector<std::string> servers;
    servers.reserve(paths.size());
    for (const std::string& path : paths) {
        servers.push_back(server_path(path));
    }
    std::lock_guard lock(session_mutex_);
    std::vector<std::string> asked;
    std::vector<std::string> commands;
    for (const std::vector<std::string>& level : folders_by_level(servers, '/')) {
        for (const std::string& server : level) {
            if (server != "/" && !known_dirs_.contains(dir_key(server))) {
                asked.push_back(dir_key(server));
                commands.push_back("MKD " + asked.back());
            }
        }
    }
    if (commands.empty()) {
        return;
    }
    // The server answers each in turn; a refusal usually means the folder
    // is there already, which only a look tells from a file in the way.
    const std::vector<FtpReply> replies = session().commands(commands);
    std::optional<std::pair<FtpReply, std::string>> first;
    std::vector<std::string> failed;  // nothing below these is looked at
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::string& server = asked[i];
        if (replies[i].ok()) {
            known_dirs_.insert(server);
            if (replies[i].code == 257) {
                complete_dirs_.insert(server);  // made just now: nothing below it yet
            }
            continue;
        }
        if (!replies[i].permanent()) {
            raise(replies[i], commands[i]);
        }
        const bool below_failed = std::any_of(failed.begin(), failed.end(), [&](const std::string& f) {
            return server.starts_with(f) && server.size() > f.size() && server[f.size()] == '/';
        });
        if (!below_failed) {
            // A parent not asked for may be what is missing.
            if (!is_directory(server)) {
                make_dirs(server, true);
            }
            if (is_directory(server)) {
                known_dirs_.insert(server);
                continue;
            }
        }
        failed.push_back(server);
        if (!first) {
            first.emplace(replies[i], server);
        }
    }
    if (first) {
        const std::string& server = first->second;
        throw_error(kind_of(first->first, false), fmt::format("FTP 폴더를 만들 수 없습니다: {} — MKD: {}", server, first->first.text));
    }
}

std::string FTPTransport::checksum(const std::string& path, std::string_view algorithm) {
    Digest digest(algorithm);
    const std::string server = server_path(path);
    std::lock_guard lock(session_mutex_);
    download_to(server, [&](std::string_view piece) {
        digest.update(piece);
        return true;
    });
    return digest.hex();
}

double FTPTransport::get_modified_time(const std::string& path) {
    const std::string server = server_path(path);
    std::lock_guard lock(session_mutex_);
    try {
        const FtpReply reply = session().command("MDTM " + server);
        return reply.ok() ? parse_mdtm_reply(reply.text) : 0.0;
    } catch (const Error&) {
        return 0.0;
    }
}

void FTPTransport::set_modified_time(const std::string& /*path*/, double /*mtime*/) {}

std::optional<ConnectionTestResult> FTPTransport::test_connection() {
    return probe_connection(
        fmt::format("FTP 연결 성공: {}", options_.host),
        [this] {
            connect();
            (void)list_dir("");
        },
        [this] { disconnect(); });
}

}  // namespace tw
