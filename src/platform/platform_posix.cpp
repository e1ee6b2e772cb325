// The platform seam on Linux and other POSIX systems.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace tw::platform {

std::string app_data_dir() {
    if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
        return std::string(appdata) + "/Tarnwick";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/Tarnwick";
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return std::string(pw->pw_dir) + "/Tarnwick";
    }
    return "Tarnwick";
}

std::string long_path(std::string_view path) {
    return std::string(path);
}

int replace_file(const std::string& src, const std::string& dst) noexcept {
    return ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
}

int write_file_synced(const std::string& path, std::string_view bytes, bool owner_only) noexcept {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) {
        return errno;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

void sync_directory(const std::string& dir) noexcept {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// The freedesktop trash through GIO: it moves the file into the trash folder of
// its own file system (home trash or $topdir/.Trash-$uid) and records where it
// came from, so the desktop's "restore" works. It never falls back to deleting.
bool move_to_trash(const std::string& path, std::string& error) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* gerror = nullptr;
    const bool ok = g_file_trash(file, nullptr, &gerror) != FALSE;
    if (!ok) {
        error = gerror != nullptr ? gerror->message : "unknown error";
    }
    if (gerror != nullptr) {
        g_error_free(gerror);
    }
    g_object_unref(file);
    return ok;
}

bool dpapi_available() noexcept {
    return false;
}

std::string dpapi_protect(std::string_view) {
    throw std::runtime_error("CryptProtectData 실패: DPAPI is not available on this system");
}

std::string dpapi_unprotect(std::string_view) {
    throw std::runtime_error("CryptUnprotectData 실패: DPAPI is not available on this system");
}

void restrict_to_owner(const std::string& path) noexcept {
    (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

}  // namespace tw::platform
