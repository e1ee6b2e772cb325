#include "transport/ssh/ssh_session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "platform/platform.h"
#include "credentials/credential_store.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("transport.ssh");
    return instance;
}

// Connections to the same new host from several transports at once must not
// both append it; reading and updating the file happen under this lock.
std::mutex& known_hosts_mutex() {
    static std::mutex mutex;
    return mutex;
}

// AES-GCM first: with AES-NI it is the cheapest cipher on both ends, and
// OpenSSH's own client picks ChaCha20 only when the hardware lacks AES.
constexpr const char* CIPHERS =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";

// Re-keying after 2^40 bytes: long transfers do not stall for key exchanges.
constexpr std::uint64_t REKEY_BYTES = std::uint64_t{1} << 40;

// OpenSSH's known_hosts name of the host: "[host]:port" unless the port is 22.
std::string host_entry_name(const SSHConnection& c) {
    return c.port == 22 ? c.hostname : fmt::format("[{}]:{}", c.hostname, c.port);
}

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/' && path[1] != '\\')) {
        return path;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        home = std::getenv("USERPROFILE");
    }
    return home == nullptr ? path : std::string(home) + path.substr(1);
}

std::string error_text(ssh_session session) {
    const char* e = ssh_get_error(session);
    return e != nullptr && *e != '\0' ? std::string(e) : std::string("unknown SSH error");
}

[[noreturn]] void throw_connect_error(const std::string& message) {
    if (message.find("Timeout") != std::string::npos || message.find("timed out") != std::string::npos) {
        throw TimeoutError(message);
    }
    throw ConnectionError(message);
}

struct KeyDeleter {
    void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};

}  // namespace

std::string known_hosts_path() { return (std::filesystem::path(platform::app_data_dir()) / "known_hosts").string(); }

SshSession::SshSession(const SSHConnection& connection)
    : timeout_ms_(std::max(1, connection.connection_timeout) * 1000) {
    session_ = ssh_new();
    if (session_ == nullptr) {
        throw ConnectionError("SSH 세션을 만들 수 없습니다.");
    }
    try {
        configure(connection);
        if (ssh_connect(session_) != SSH_OK) {
            throw_connect_error(error_text(session_));
        }
        verify_host_key(connection);
        authenticate(connection);
    } catch (...) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
        throw;
    }
}

SshSession::~SshSession() {
    sftp_.reset();
    if (session_ != nullptr) {
        if (ssh_is_connected(session_) != 0) {
            ssh_disconnect(session_);
        }
        ssh_free(session_);
    }
}

void SshSession::configure(const SSHConnection& c) {
    const unsigned int port = static_cast<unsigned int>(c.port);
    const long timeout = std::max(1, c.connection_timeout);
    const int on = 1;
    const int off = 0;
    // Without our known_hosts, libssh would read the user's and the system's
    // files; with verification off, nothing is read at all.
    const std::string known_hosts = c.verify_host_key ? known_hosts_path() : std::string("/dev/null");
    if (ssh_options_set(session_, SSH_OPTIONS_HOST, c.hostname.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        (!c.username.empty() && ssh_options_set(session_, SSH_OPTIONS_USER, c.username.c_str()) != SSH_OK)) {
        throw InvalidArgumentError(fmt::format("SSH 연결 설정 오류: {}", error_text(session_)));
    }
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    // Without it, small writes wait for Nagle's algorithm: 32 KiB writes ran
    // at about 1 MB/s.
    ssh_options_set(session_, SSH_OPTIONS_NODELAY, &on);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, CIPHERS);
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, CIPHERS);
    // Where the library refuses a value, its default stays.
    ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &REKEY_BYTES);
}

void SshSession::verify_host_key(const SSHConnection& c) {
    if (!c.verify_host_key) {
        return;
    }
    std::lock_guard lock(known_hosts_mutex());
    switch (ssh_session_is_known_server(session_)) {
    case SSH_KNOWN_HOSTS_OK:
        return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        // The stored key stays as it is: only the user may replace it.
        throw ConnectionError(fmt::format(
            "Host key for server '{}' does not match the key in {} (the server's key changed, or someone is "
            "intercepting the connection)",
            host_entry_name(c), known_hosts_path()));
    case SSH_KNOWN_HOSTS_ERROR:
        logger()->warn("known_hosts 로드 실패(무시): {}", error_text(session_));
        break;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        break;
    }
    // First meeting: trust the key and record it. The file is appended to,
    // so entries already in it survive even when it could not be read.
    std::error_code ec;
    std::filesystem::create_directories(platform::app_data_dir(), ec);
    if (ssh_session_update_known_hosts(session_) != SSH_OK) {
        logger()->warn("known_hosts 저장 실패: {}", error_text(session_));
        return;
    }
    logger()->info("호스트키 최초 신뢰(TOFU) 저장: {}", c.hostname);
}

void SshSession::authenticate(const SSHConnection& c) {
    int rc = SSH_AUTH_ERROR;
    switch (c.auth_method) {
    case AuthMethod::KEY:
        if (c.private_key_path && !c.private_key_path->empty()) {
            const std::string path = expand_home(*c.private_key_path);
            const std::string passphrase = CredentialStore::decrypt(c.key_passphrase.value_or(""));
            // libssh reads RSA, Ed25519 and ECDSA keys (OpenSSH or PEM form)
            // through one call that recognises the type itself.
            ssh_key raw = nullptr;
            if (ssh_pki_import_privkey_file(path.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr,
                                            nullptr, &raw) != SSH_OK ||
                raw == nullptr) {
                throw InvalidArgumentError(fmt::format("키 파일 로드 실패: {}", path));
            }
            const std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
            rc = ssh_userauth_publickey(session_, nullptr, key.get());
        } else {
            // No key named: the agent and the user's default key files.
            rc = ssh_userauth_publickey_auto(session_, nullptr, nullptr);
        }
        break;
    case AuthMethod::PASSWORD: {
        const std::string password = CredentialStore::decrypt(c.password.value_or(""));
        rc = ssh_userauth_password(session_, nullptr, password.c_str());
        break;
    }
    case AuthMethod::AGENT:
        rc = ssh_userauth_agent(session_, nullptr);
        break;
    }
    if (rc != SSH_AUTH_SUCCESS) {
        const std::string detail = error_text(session_);
        if (ssh_is_connected(session_) == 0) {
            throw_connect_error(detail);
        }
        // The server is there and said no: trying again would only repeat it.
        throw PermissionDeniedError(fmt::format("Authentication failed. ({})", detail));
    }
}

sftp::Client& SshSession::sftp() {
    if (!sftp_) {
        sftp_ = std::make_unique<sftp::Client>(session_, timeout_ms_);
    } else if (!sftp_->usable()) {
        // Readers and writers may still refer to the broken channel, so it is
        // never replaced: the session is finished and the owner opens another.
        throw ConnectionError("SFTP 채널이 끊어졌습니다: SSH session not active");
    }
    return *sftp_;
}

bool SshSession::alive() noexcept {
    if (session_ == nullptr || ssh_is_connected(session_) == 0) {
        return false;
    }
    if (sftp_) {
        return sftp_->poll_alive() && ssh_is_connected(session_) != 0;
    }
    // No channel to poll: let the session itself take in what arrived.
    ssh_event event = ssh_event_new();
    bool failed = false;
    if (event != nullptr) {
        if (ssh_event_add_session(event, session_) == SSH_OK) {
            failed = ssh_event_dopoll(event, 0) == SSH_ERROR;
            ssh_event_remove_session(event, session_);
        }
        ssh_event_free(event);
    }
    return !failed && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0 &&
           ssh_is_connected(session_) != 0;
}

bool SshSession::usable() const noexcept {
    return session_ != nullptr && ssh_is_connected(session_) != 0 && (!sftp_ || sftp_->usable());
}

bool SshSession::send_keepalive() noexcept {
    return session_ != nullptr && ssh_is_connected(session_) != 0 && ssh_send_ignore(session_, "") == SSH_OK;
}

namespace {

void close_channel(ssh_session session, ssh_channel channel) noexcept {
    if (channel == nullptr) {
        return;
    }
    // Closing does not wait for a command still running, which goes on on
    // the server until it ends by itself.
    if (ssh_is_connected(session) != 0) {
        ssh_channel_close(channel);
    }
    ssh_channel_free(channel);
}

}  // namespace

SshSession::StartedCommand::StartedCommand(StartedCommand&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      channel_(std::exchange(other.channel_, nullptr)),
      error_(std::move(other.error_)) {}

SshSession::StartedCommand::~StartedCommand() { close_channel(session_, channel_); }

SshSession::StartedCommand SshSession::start(const std::string& command) noexcept {
    StartedCommand started;
    started.session_ = session_;
    try {
        ssh_channel channel = ssh_channel_new(session_);
        if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK ||
            ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
            started.error_ = error_text(session_);
            if (channel != nullptr) {
                ssh_channel_free(channel);
            }
            return started;
        }
        started.channel_ = channel;
    } catch (const std::exception& e) {
        started.error_ = e.what();
    }
    return started;
}

ExecResult SshSession::exec(const std::string& command, int timeout_ms, std::size_t max_stderr) noexcept {
    return finish(start(command), timeout_ms, max_stderr);
}

ExecResult SshSession::finish(StartedCommand command, int timeout_ms, std::size_t max_stderr) noexcept {
    ExecResult result;
    ssh_channel channel = command.channel_;
    if (channel == nullptr) {
        result.error = command.error_.empty() ? std::string("command not started") : command.error_;
        return result;
    }
    try {
        // Both streams are drained in turns, so a command that writes much to
        // its error output cannot fill the channel's window and stall.
        using clock = std::chrono::steady_clock;
        const int slice_ms = std::clamp(timeout_ms, 1, 100);
        auto last_data = clock::now();
        char buffer[65536];
        for (;;) {
            const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, slice_ms);
            if (n == SSH_ERROR) {
                result.error = error_text(session_);
                break;
            }
            bool got = n > 0;
            if (n > 0) {
                result.out.append(buffer, static_cast<std::size_t>(n));
            }
            for (;;) {
                const int e = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1);
                if (e <= 0) {
                    break;
                }
                got = true;
                if (result.err.size() < max_stderr) {
                    result.err.append(buffer, std::min(static_cast<std::size_t>(e), max_stderr - result.err.size()));
                }
            }
            if (got) {
                last_data = clock::now();
                continue;
            }
            if (ssh_channel_is_eof(channel) != 0) {
                result.completed = true;
                break;
            }
            if (ssh_is_connected(session_) == 0 || ssh_channel_is_open(channel) == 0) {
                result.error = "SSH session not active (Socket is closed)";
                break;
            }
            if (clock::now() - last_data >= std::chrono::milliseconds(timeout_ms)) {
                result.timed_out = true;
                result.error = fmt::format("timed out after {}s", timeout_ms / 1000.0);
                break;
            }
        }
        if (result.completed) {
            const int status = ssh_channel_get_exit_status(channel);
            if (status >= 0) {
                result.exit_status = status;
            }
        }
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    // A command that timed out is closed without asking for its exit status,
    // which would block until it ends.
    return result;
}

}  // namespace tw
