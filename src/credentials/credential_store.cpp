#include "credentials/credential_store.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "platform/platform.h"
#include "credentials/fernet.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Every Fernet token starts with these: Base64 of the version byte 0x80 and
// the zero high-order bytes of any timestamp before the year 36812.
constexpr std::string_view TOKEN_MARKER = "gAAAAA";
// Ten bytes, the terminating zero included: marks a key file whose rest is a
// DPAPI blob rather than the key text.
constexpr std::string_view DPAPI_MAGIC{"TWKDPAPI1\0", 10};
constexpr const char* KEY_FILE_NAME = "master.key";

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = log::get("transport.ssh.credential_store");
    return *instance;
}

// The master key once loaded or created. Guarded by mutex; the lock is held
// across the first load's file I/O on purpose, so that two first callers can
// never create two different keys.
struct KeyCache {
    std::mutex mutex;
    std::string key;
};

KeyCache& key_cache() {
    static KeyCache instance;
    return instance;
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::NotFound: return "NotFoundError";
        case ErrorKind::PermissionDenied: return "PermissionDeniedError";
        case ErrorKind::Exists: return "ExistsError";
        case ErrorKind::Timeout: return "TimeoutError";
        case ErrorKind::Connection: return "ConnectionError";
        case ErrorKind::InvalidArgument: return "InvalidArgumentError";
        case ErrorKind::Io: return "IoError";
        case ErrorKind::Locked: return "LockedError";
        case ErrorKind::WrongType: return "WrongTypeError";
    }
    return "Error";
}

bool read_file(const fs::path& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes `bytes` to a private temporary file, forces it to disk and only then
// puts it in place, so that a crash leaves either the old key file or the
// complete new one, never half a key. With `replace` false the file is put in
// place only if none exists yet (false is returned otherwise): another process
// that created the key first wins, and both end up using the same key.
bool write_key_file(const fs::path& path, std::string_view bytes, bool replace) {
    const std::string target = path.string();
    const std::string tmp = target + "." + std::to_string(::getpid()) + ".tmp";
    auto fail = [&](int err, const std::string& where) {
        ::unlink(tmp.c_str());
        throw_errno(err, where);
    };
    // Owner-only from the start: the key is never readable by others, not even briefly.
    if (const int err = platform::write_file_synced(tmp, bytes, true); err != 0) {
        ::unlink(tmp.c_str());
        throw_platform_error(err, tmp);
    }

    bool placed = true;
    if (!replace && ::link(tmp.c_str(), target.c_str()) == 0) {
        ::unlink(tmp.c_str());
    } else if (!replace && errno == EEXIST) {
        ::unlink(tmp.c_str());
        placed = false;
    } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Also the path for file systems without hard links.
        fail(errno, tmp);
    }
    platform::sync_directory(path.parent_path().string());
    if (placed) {
        platform::restrict_to_owner(target);
    }
    return placed;
}

std::string protected_layout(const std::string& key) {
    std::string content(DPAPI_MAGIC);
    content += platform::dpapi_protect(key);
    return content;
}

// Protected layout where DPAPI exists, else (or when protecting fails) the
// plain key text. Returns false only when `replace` is false and the file
// appeared meanwhile.
bool save_key_file(const fs::path& path, const std::string& key, bool replace) {
    if (platform::dpapi_available()) {
        try {
            return write_key_file(path, protected_layout(key), replace);
        } catch (const std::exception& e) {
            logger().warn("DPAPI 키 저장 실패, 평문 저장으로 폴백: {}", e.what());
        }
    }
    return write_key_file(path, key, replace);
}

// A usable key from master.key, or "" when the file cannot be read, is
// protected for another account or system, or holds no valid key.
std::string load_key_file(const fs::path& path) {
    std::string content;
    if (!read_file(path, content)) {
        return {};
    }
    if (content.starts_with(DPAPI_MAGIC)) {
        if (!platform::dpapi_available()) {
            logger().error("DPAPI 보호 키이나 현재 환경에서 복호화 불가");
            return {};
        }
        std::string key;
        try {
            key = platform::dpapi_unprotect(std::string_view(content).substr(DPAPI_MAGIC.size()));
        } catch (const std::exception& e) {
            logger().error("DPAPI 키 복호화 실패: {}", e.what());
            return {};
        }
        return fernet::is_valid_key(key) ? key : std::string();
    }

    // A key file edited by hand may have gained a line end.
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
        content.pop_back();
    }
    if (!fernet::is_valid_key(content)) {
        return {};
    }
    logger().info("레거시 평문 마스터 키 감지 → DPAPI 보호로 마이그레이션");
    if (platform::dpapi_available()) {
        try {
            write_key_file(path, protected_layout(content), true);
            logger().info("마스터 키 DPAPI 마이그레이션 완료");
        } catch (const std::exception& e) {
            logger().warn("DPAPI 마이그레이션 실패 (평문 유지): {}", e.what());
        }
    }
    return content;
}

// Called with the cache lock held.
std::string load_or_create_master_key() {
    const fs::path dir = platform::app_data_dir();
    const fs::path path = dir / KEY_FILE_NAME;

    bool replace = false;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::string key = load_key_file(path);
        if (!key.empty()) {
            return key;
        }
        logger().warn("마스터 키 로드 실패, 새 키 생성");
        replace = true;
    }

    fs::create_directories(dir, ec);
    if (ec) {
        throw_errno(ec.value(), dir.string());
    }
    std::string key = fernet::generate_key();
    if (!save_key_file(path, key, replace)) {
        // Another process created the key between our look and our write.
        std::string theirs = load_key_file(path);
        if (!theirs.empty()) {
            return theirs;
        }
        save_key_file(path, key, true);
    }
    logger().info("마스터 암호화 키 생성 완료");
    return key;
}

std::string master_key() {
    KeyCache& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.key.empty()) {
        cache.key = load_or_create_master_key();
    }
    return cache.key;
}

}  // namespace

std::string CredentialStore::encrypt(std::string_view plain) {
    if (plain.empty()) {
        return {};
    }
    if (is_encrypted(plain)) {
        return std::string(plain);
    }
    return fernet::encrypt(master_key(), plain);
}

std::string CredentialStore::decrypt(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    if (!is_encrypted(text)) {
        return std::string(text);
    }
    // Only the kind of failure is logged: the message of a key-loading error
    // is harmless, but nothing derived from the value may reach the log.
    std::string_view kind = "Error";
    try {
        return fernet::decrypt(master_key(), text);
    } catch (const fernet::FernetError& e) {
        kind = fernet::fault_name(e.fault());
    } catch (const Error& e) {
        kind = error_kind_name(e.kind());
    } catch (...) {
    }
    logger().error("자격증명 복호화 실패 (키 불일치 또는 변조 가능성): {}", kind);
    return {};
}

bool CredentialStore::is_encrypted(std::string_view text) noexcept {
    return text.starts_with(TOKEN_MARKER);
}

void CredentialStore::reset() {
    KeyCache& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    OPENSSL_cleanse(cache.key.data(), cache.key.size());
    cache.key.clear();
}

}  // namespace tw
