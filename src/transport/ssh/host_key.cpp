/*
 * Reads a server's host key by connecting with libssh as far as the key exchange, and compares it
 * with the data folder's known_hosts. check_host_key exports the key as base64, decodes it to the
 * raw blob and hashes that with SHA-256 for an OpenSSH-style fingerprint. libssh's known-hosts
 * check gives the status, and for a changed key stored_fingerprint scans the file itself to show
 * what was stored. trust_host_key appends the line that check_host_key exported. Both hold
 * append_mutex while they use the file, so a check in this process never reads a line that is only
 * half appended.
 */
#include "transport/ssh/host_key.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include "platform/platform.h"
#include "transport/ssh/ssh_session.h"
#include "utils/errors.h"

namespace tw {

namespace {

std::mutex& append_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string host_entry_name(const SSHConnection& c) {
    // For example, host "h" on port 2222 becomes "[h]:2222"; on port 22 it stays "h".
    return c.port == 22 ? c.hostname : fmt::format("[{}]:{}", c.hostname, c.port);
}

std::string unpadded_base64(const unsigned char* data, std::size_t size) {
    // Four characters for every three bytes, rounded up, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. A 32-byte SHA-256 digest needs 4*11+1 = 45: 44 characters, one of
    // them '=', leaving 43 once the padding is stripped.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // EVP_EncodeBlock's count excludes the NUL; std::max keeps a negative result from becoming a
    // huge size.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

// Empty when `text` is not base64.
std::string decode_base64(std::string_view text) {
    // Only whole 4-character groups are accepted. This also guarantees at least two characters for
    // the padding count below.
    if (text.empty() || text.size() % 4 != 0) {
        return {};
    }
    // Three bytes for each four characters, the most the text can decode to.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    const auto pad = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// The fingerprint stored for `entry` in the data folder's known_hosts,
// preferring a key of `type`; empty when no plain line names the host.
std::string stored_fingerprint(const std::string& entry, const std::string& type) {
    // When the file is missing or unreadable, the loop does not run and the result is empty.
    std::ifstream file(known_hosts_path());
    std::string any;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string hosts, key_type, key;
        // Skips lines with fewer than three fields and comment lines. A line that starts with a
        // marker, or has a hashed host field, does not match the plain entry below.
        if (!(fields >> hosts >> key_type >> key) || hosts.starts_with('#')) {
            continue;
        }
        std::istringstream names(hosts);
        bool named = false;
        // The host field is a comma-separated list; the line counts when any name in it equals the
        // entry exactly.
        for (std::string name; std::getline(names, name, ',');) {
            named = named || name == entry;
        }
        // A key that is not valid base64 decodes to an empty string and is skipped like a line
        // that names another host.
        const std::string blob = named ? decode_base64(key) : std::string();
        if (blob.empty()) {
            continue;
        }
        // A key of the requested type wins at once; otherwise the first matching key of any type
        // is kept as the fallback.
        if (key_type == type) {
            return sha256_fingerprint(blob);
        }
        if (any.empty()) {
            any = sha256_fingerprint(blob);
        }
    }
    return any;
}

struct SessionDeleter {
    // Disconnects only when a connection was made; the session is freed either way.
    void operator()(ssh_session s) const noexcept {
        if (ssh_is_connected(s) != 0) {
            ssh_disconnect(s);
        }
        ssh_free(s);
    }
};
struct KeyDeleter {
    void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};

std::string error_text(ssh_session session) {
    const char* e = ssh_get_error(session);
    // Falls back to a fixed text when libssh reports nothing.
    return e != nullptr && *e != '\0' ? std::string(e) : std::string("unknown SSH error");
}

}  // namespace

std::string sha256_fingerprint(std::string_view key_blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key_blob.data(), key_blob.size(), digest, &size, EVP_sha256(), nullptr);
    return "SHA256:" + unpadded_base64(digest, size);
}

HostKeyCheck check_host_key(const SSHConnection& c) {
    // Owned by a unique_ptr, so every throw below also disconnects and frees the session.
    const std::unique_ptr<ssh_session_struct, SessionDeleter> session(ssh_new());
    if (!session) {
        throw ConnectionError("SSH 세션을 만들 수 없습니다.");
    }
    const unsigned int port = static_cast<unsigned int>(c.port);
    // The saved time-out is raised to at least one second.
    const long timeout = std::max(1, c.connection_timeout);
    const int off = 0;
    const std::string known_hosts = known_hosts_path();
    ssh_options_set(session.get(), SSH_OPTIONS_HOST, c.hostname.c_str());
    ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
    // Reading of SSH configuration files is turned off, so only the saved host and port apply.
    ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    // Only the data folder's known_hosts is consulted; the global file is pointed at /dev/null.
    ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(session.get()) != SSH_OK) {
        const std::string message = error_text(session.get());
        // libssh reports failures as text, so a time-out is recognised by its wording and becomes
        // TimeoutError.
        if (message.find("Timeout") != std::string::npos || message.find("timed out") != std::string::npos) {
            throw TimeoutError(message);
        }
        throw ConnectionError(message);
    }

    ssh_key raw_key = nullptr;
    if (ssh_get_server_publickey(session.get(), &raw_key) != SSH_OK || raw_key == nullptr) {
        throw ConnectionError(fmt::format("서버의 호스트 키를 읽을 수 없습니다: {}", error_text(session.get())));
    }
    const std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw_key);
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || base64 == nullptr) {
        throw ConnectionError("서버의 호스트 키를 읽을 수 없습니다.");
    }
    // The fingerprint is taken over the raw key bytes, not over their base64 text.
    const std::string blob = decode_base64(base64);
    ssh_string_free_char(base64);
    if (blob.empty()) {
        throw ConnectionError("서버의 호스트 키를 읽을 수 없습니다.");
    }

    HostKeyCheck check;
    check.host_entry = host_entry_name(c);
    check.key_type = ssh_key_type_to_char(ssh_key_type(key.get()));
    check.fingerprint = sha256_fingerprint(blob);
    char* line = nullptr;
    // If the export fails, the line stays empty and trust_host_key refuses to store this check.
    if (ssh_session_export_known_hosts_entry(session.get(), &line) == SSH_OK && line != nullptr) {
        check.known_hosts_line = line;
        ssh_string_free_char(line);
        // Trailing line breaks are stripped because trust_host_key adds its own.
        while (!check.known_hosts_line.empty() &&
               (check.known_hosts_line.back() == '\n' || check.known_hosts_line.back() == '\r')) {
            check.known_hosts_line.pop_back();
        }
    }

    // Held across libssh's known-hosts lookup and stored_fingerprint, so both read the file while
    // no append from this process is under way.
    std::lock_guard lock(append_mutex());
    switch (ssh_session_is_known_server(session.get())) {
    case SSH_KNOWN_HOSTS_OK:
        check.status = HostKeyCheck::Status::KNOWN;
        break;
    case SSH_KNOWN_HOSTS_CHANGED:
    // OTHER means the host is stored with a key of a different type. That is treated as a changed
    // key.
    case SSH_KNOWN_HOSTS_OTHER:
        check.status = HostKeyCheck::Status::CHANGED;
        check.known_fingerprint = stored_fingerprint(check.host_entry, check.key_type);
        break;
    // Any other answer, such as the host or the file not being found, leaves the key UNKNOWN.
    default:
        check.status = HostKeyCheck::Status::UNKNOWN;
        break;
    }
    return check;
}

void trust_host_key(const HostKeyCheck& check) {
    if (check.known_hosts_line.empty()) {
        throw IoError(fmt::format("호스트 키를 저장할 수 없습니다: {}", check.host_entry));
    }
    std::lock_guard lock(append_mutex());
    std::error_code ec;
    // A failure here is ignored; it surfaces as a failed write below.
    std::filesystem::create_directories(platform::app_data_dir(), ec);
    const std::string path = known_hosts_path();
    // A file whose last line lacks its break would glue the new entry to it.
    bool needs_break = false;
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        // A missing or empty file needs no break; otherwise the last byte is read to check for
        // one.
        if (in && in.tellg() > 0) {
            in.seekg(-1, std::ios::end);
            needs_break = in.get() != '\n';
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << (needs_break ? "\n" : "") << check.known_hosts_line << '\n';
    out.flush();
    // Checked after the flush, so that a failed write has already set the stream's state.
    if (!out) {
        throw IoError(fmt::format("호스트 키를 저장할 수 없습니다: {}", path));
    }
}

}  // namespace tw
