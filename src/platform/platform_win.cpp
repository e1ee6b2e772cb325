// The platform seam on Windows. Paths cross this seam as UTF-8 and become
// UTF-16 only here.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dpapi.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#if defined(__GNUC__)
#include <cxxabi.h>
#define TW_NOINLINE __attribute__((noinline))
#else
#define TW_NOINLINE __declspec(noinline)
#endif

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

void set_app_identity(std::string_view identity) noexcept {
    try {
        (void)SetCurrentProcessExplicitAppUserModelID(widen(identity).c_str());
    } catch (...) {
    }
}

std::string home_dir() {
    if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home != nullptr && *home != L'\0') {
        return narrow(home);
    }
    return ".";
}

std::string app_data_dir() {
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata != nullptr && *appdata != L'\0') {
        return narrow(appdata) + "\\Tarnwick";
    }
    return home_dir() + "\\Tarnwick";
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


// ---- Crash dumps -----------------------------------------------------------

SystemDescription describe_system() {
    SystemDescription out;
    out.os = "Windows";
    // GetVersionExW answers with the version the manifest claims support for;
    // RtlGetVersion tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
        auto rtl_get_version =
            reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (rtl_get_version != nullptr && rtl_get_version(&info) == 0) {
            out.os_version = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                             std::to_string(info.dwBuildNumber);
        }
    }
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: out.arch = "AMD64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: out.arch = "x86"; break;
        case 12: out.arch = "ARM64"; break;  // PROCESSOR_ARCHITECTURE_ARM64, missing from older headers
        default: out.arch = std::to_string(system.wProcessorArchitecture);
    }
    out.platform = out.os + "-" + out.os_version + "-" + out.arch;
#if defined(_MSC_VER)
    out.runtime_version = "MSVC " + std::to_string(_MSC_FULL_VER);
#elif defined(__GNUC__)
    out.runtime_version = std::string("GCC ") + __VERSION__;
#endif
    return out;
}

std::string demangle(const char* name) {
#if defined(__GNUC__)
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
#else
    return name;  // MSVC's names are readable already ("class std::runtime_error")
#endif
}

std::string current_exception_type_name() {
#if defined(__GNUC__)
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : std::string();
#else
    return {};
#endif
}

namespace {

// "module.exe+0x1a2b [0x7ff6...]": without debug symbols the module and the
// offset are what a developer can map back to a function.
std::string describe_frame(void* address) {
    char line[600];
    HMODULE module = nullptr;
    wchar_t file[MAX_PATH] = L"";
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &module) &&
        GetModuleFileNameW(module, file, MAX_PATH) > 0) {
        std::string name = narrow(file);
        if (const std::size_t slash = name.find_last_of("\\/"); slash != std::string::npos) {
            name.erase(0, slash + 1);
        }
        const auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
        std::snprintf(line, sizeof line, "%s+0x%llx [%p]", name.c_str(), static_cast<unsigned long long>(offset),
                      address);
    } else {
        std::snprintf(line, sizeof line, "[%p]", address);
    }
    return line;
}

TW_NOINLINE std::string trace_from(unsigned long skip) {
    void* frames[62];
    const USHORT count = CaptureStackBackTrace(skip, 62, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < count; ++i) {
        out += describe_frame(frames[i]);
        out += '\n';
    }
    return out;
}

}  // namespace

TW_NOINLINE std::string stack_trace(int skip) {
    return trace_from(2 + static_cast<unsigned long>(std::max(skip, 0)));
}

// The unhandled-exception filter runs on the faulting thread in normal
// (not signal) context, so it may use the heap; a crash caused by heap
// corruption may then lose its dump, which is accepted here.
namespace {

// An SRW lock rather than std::mutex, which MinGW's win32 thread model lacks.
SRWLOCK g_install_lock = SRWLOCK_INIT;
bool g_filter_installed = false;  // guarded by g_install_lock
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
std::atomic<const FatalDumpLayout*> g_layout{nullptr};
std::atomic<int> g_dump_state{0};  // 0: none, 1: being written, 2: written

// Every layout ever installed stays alive (a crashing thread may be reading
// the one being replaced); never destroyed, so crashes at exit are covered.
std::vector<std::unique_ptr<FatalDumpLayout>>& kept_layouts() {
    static auto* kept = new std::vector<std::unique_ptr<FatalDumpLayout>>();
    return *kept;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

const char* exception_name(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
        case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
        case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
        default: return "EXCEPTION";
    }
}

void write_exception_dump(const FatalDumpLayout& layout, const EXCEPTION_RECORD* record) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u%02u%02u_%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    char timestamp[40];
    std::snprintf(timestamp, sizeof timestamp, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    std::string when = timestamp;
    if (t.wMilliseconds != 0) {
        char micros[16];
        std::snprintf(micros, sizeof micros, ".%06u", static_cast<unsigned>(t.wMilliseconds) * 1000u);
        when += micros;
    }
    const DWORD code = record != nullptr ? record->ExceptionCode : 0;
    char message[128];
    std::snprintf(message, sizeof message, "Exception 0x%08lx at address %p", static_cast<unsigned long>(code),
                  record != nullptr ? record->ExceptionAddress : nullptr);

    const std::string text = layout.pieces[0] + json_string(when) + layout.pieces[1] +
                             json_string(exception_name(code)) + layout.pieces[2] + json_string(message) +
                             layout.pieces[3] + json_string(trace_from(0)) + layout.pieces[4];
    const std::string path = layout.dir + "\\" + layout.name_prefix + stamp + layout.name_suffix;
    // CREATE_ALWAYS: a dump of the same second replaces the earlier one.
    const std::wstring wide = widen(long_path(path));
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
    if (begin_crash_dump()) {
        if (const FatalDumpLayout* layout = g_layout.load(); layout != nullptr) {
            try {
                write_exception_dump(*layout, pointers != nullptr ? pointers->ExceptionRecord : nullptr);
            } catch (...) {
                // Out of memory in a dying process: the dump is lost, the crash goes on.
            }
        }
        end_crash_dump();
    }
    return g_previous_filter != nullptr ? g_previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool begin_crash_dump() noexcept {
    int expected = 0;
    return g_dump_state.compare_exchange_strong(expected, 1);
}

void end_crash_dump() noexcept {
    g_dump_state.store(2);
}

bool install_fatal_dump_handlers(const FatalDumpLayout& layout, std::string& /*error*/) {
    auto kept = std::make_unique<FatalDumpLayout>(layout);
    AcquireSRWLockExclusive(&g_install_lock);
    g_layout.store(kept.get());
    try {
        kept_layouts().push_back(std::move(kept));
    } catch (...) {
        // Out of memory: keep the layout alive anyway, it is in use now.
        (void)kept.release();
    }
    if (!g_filter_installed) {
        g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
        g_filter_installed = true;
    }
    ReleaseSRWLockExclusive(&g_install_lock);
    return true;
}

// ---- Single instance -------------------------------------------------------

InstanceLock acquire_instance_lock(const std::string& mutex_name, const std::string& /*lock_file*/) {
    InstanceLock out;
    const std::wstring name = widen(mutex_name);
    // Not owned: only the name's existence matters, and it lasts as long as
    // this handle, which the system closes when the process ends.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD err = GetLastError();
    if (mutex == nullptr) {
        out.error = last_error_text(err);
        return out;
    }
    if (err == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        out.state = InstanceLock::State::HeldElsewhere;
        return out;
    }
    out.state = InstanceLock::State::Acquired;
    out.handle = reinterpret_cast<std::intptr_t>(mutex);
    return out;
}

void release_instance_lock(std::intptr_t handle) noexcept {
    if (handle != -1 && handle != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

bool instance_lock_is_named_mutex() noexcept {
    return true;
}

namespace {

struct WindowSearch {
    std::wstring prefix;
    HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    try {
        // A window hidden in the tray is invisible: it is not brought back.
        if (!IsWindowVisible(window)) {
            return TRUE;
        }
        const int length = GetWindowTextLengthW(window);
        if (length <= 0) {
            return TRUE;
        }
        std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
        title.resize(static_cast<std::size_t>(GetWindowTextW(window, title.data(), length + 1)));
        if (title.compare(0, search->prefix.size(), search->prefix) == 0) {
            search->found = window;
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        return FALSE;  // no exception may cross the system's callback
    }
}

}  // namespace

bool activate_window(std::string_view title_prefix, std::string& error) {
    try {
        WindowSearch search{widen(title_prefix), nullptr};
        // EnumWindows reports failure when the callback stops it early, so
        // its result says nothing; `found` does.
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) {
            return false;
        }
        ShowWindow(search.found, SW_RESTORE);
        if (!SetForegroundWindow(search.found)) {
            error = "SetForegroundWindow refused: " + last_error_text(GetLastError());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace tw::platform

#endif  // _WIN32
