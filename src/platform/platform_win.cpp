// The platform seam on Windows. Paths cross this seam as UTF-8 and become
// UTF-16 only here.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dpapi.h>
#include <shellapi.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tw::platform {
namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string current_directory() {
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(n, L'\0');
    const DWORD written = GetCurrentDirectoryW(n, buffer.data());
    buffer.resize(written);
    return narrow(buffer);
}

std::string last_error_text(DWORD code) {
    wchar_t* message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = message != nullptr ? narrow(message) : std::string();
    if (message != nullptr) {
        LocalFree(message);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return "[WinError " + std::to_string(code) + "] " + text;
}

std::string take_blob(DATA_BLOB& blob) {
    std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    LocalFree(blob.pbData);
    return out;
}

}  // namespace

std::string app_data_dir() {
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata != nullptr && *appdata != L'\0') {
        return narrow(appdata) + "\\Tarnwick";
    }
    if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home != nullptr && *home != L'\0') {
        return narrow(home) + "\\Tarnwick";
    }
    return "Tarnwick";
}

std::string long_path(std::string_view path) {
    return windows_long_path(path, current_directory());
}

int replace_file(const std::string& src, const std::string& dst) noexcept {
    try {
        const std::wstring from = widen(long_path(src));
        const std::wstring to = widen(long_path(dst));
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return 0;
        }
        return static_cast<int>(GetLastError());
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int write_file_synced(const std::string& path, std::string_view bytes, bool /*owner_only*/) noexcept {
    // Files in the per-user data folder are private to the account already.
    try {
        const std::wstring wide = widen(long_path(path));
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return static_cast<int>(GetLastError());
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
                const DWORD err = GetLastError();
                CloseHandle(file);
                return static_cast<int>(err);
            }
            done += written;
        }
        if (!FlushFileBuffers(file)) {
            const DWORD err = GetLastError();
            CloseHandle(file);
            return static_cast<int>(err);
        }
        CloseHandle(file);
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void sync_directory(const std::string&) noexcept {}

bool move_to_trash(const std::string& path, std::string& error) {
    try {
        const std::wstring wide = widen(path);
        const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        if (n == 0) {
            throw std::runtime_error(last_error_text(GetLastError()));
        }
        // pFrom is a list of names ended by an empty one: the path, then two NULs.
        std::vector<wchar_t> from(n + 2, L'\0');
        GetFullPathNameW(wide.c_str(), n, from.data(), nullptr);

        SHFILEOPSTRUCTW op{};
        op.hwnd = nullptr;
        op.wFunc = FO_DELETE;
        op.pFrom = from.data();
        op.pTo = nullptr;
        // FOF_ALLOWUNDO is what sends the file to the recycle bin instead of
        // removing it; the rest keeps the shell from showing any window.
        op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
        const int rc = SHFileOperationW(&op);
        if (rc != 0) {
            error = "Windows 휴지통 이동 실패: SHFileOperationW returned " + std::to_string(rc);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string("Windows 휴지통 이동 실패: ") + e.what();
        return false;
    }
}

bool dpapi_available() noexcept {
    return true;
}

std::string dpapi_protect(std::string_view data) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Tarnwick", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        throw std::runtime_error("CryptProtectData 실패");
    }
    return take_blob(out);
}

std::string dpapi_unprotect(std::string_view blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        throw std::runtime_error("CryptUnprotectData 실패");
    }
    return take_blob(out);
}

void restrict_to_owner(const std::string& path) noexcept {
    (void)_wchmod(widen(path).c_str(), _S_IREAD | _S_IWRITE);
}

}  // namespace tw::platform

#endif  // _WIN32
