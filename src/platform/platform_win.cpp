// The platform seam on Windows. Paths cross this seam as UTF-8 and become
// UTF-16 only here.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dpapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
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
#include "platform/windows_notify_records.h"

namespace tw::platform {
namespace {

// Converts UTF-8 to UTF-16 in two passes. The first call, with a null buffer, returns how many
// UTF-16 units are needed, and the second fills a string of exactly that size. For example, "é" is
// 2 UTF-8 bytes and gives n = 1. The length is passed explicitly, so no terminating NUL is counted
// or stored beyond std::wstring's own.
std::wstring widen(std::string_view text) {
    // Empty input returns early because the conversion calls treat a zero length as an error.
    if (text.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Mirrors widen in the other direction: it sizes the output first, then converts into it. For
// example, L"é" is 1 unit and gives n = 2 bytes.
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

// With a zero-sized buffer, the first call returns the size including the terminating NUL. The
// second call returns the characters written without it, so the resize drops the NUL. For example,
// a directory of "C:\work" gives n = 8 and written = 7.
std::string current_directory() {
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(n, L'\0');
    const DWORD written = GetCurrentDirectoryW(n, buffer.data());
    buffer.resize(written);
    return narrow(buffer);
}

// Formats a Win32 error code as text such as "[WinError 5] Access is denied.". With
// ALLOCATE_BUFFER the system allocates the message, which is why the pointer's address is passed
// cast as the buffer and LocalFree releases it afterwards. If the code has no system message, only
// the bracketed prefix remains.
std::string last_error_text(DWORD code) {
    wchar_t* message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = message != nullptr ? narrow(message) : std::string();
    if (message != nullptr) {
        LocalFree(message);
    }
    // System messages end in CRLF, which would otherwise land in the middle of a log line or an
    // error string.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return "[WinError " + std::to_string(code) + "] " + text;
}

// Copies a DPAPI output blob into a std::string and then frees the system-allocated bytes with
// LocalFree, which is how the crypt calls hand back their output.
std::string take_blob(DATA_BLOB& blob) {
    std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    LocalFree(blob.pbData);
    return out;
}

}  // namespace

// Nothing to tune on this platform.
void tune_memory_allocator() noexcept {}

// Errors are swallowed: a failed conversion (bad_alloc) is caught and the HRESULT is ignored, so
// this can be called unconditionally at startup.
void set_app_identity(std::string_view identity) noexcept {
    try {
        (void)SetCurrentProcessExplicitAppUserModelID(widen(identity).c_str());
    } catch (...) {
    }
}

// Reads the UTF-16 environment so non-ASCII profile paths survive. An unset or empty USERPROFILE
// falls back to ".", the current directory.
std::string home_dir() {
    if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home != nullptr && *home != L'\0') {
        return narrow(home);
    }
    return ".";
}

// APPDATA is preferred. The Origin tag tells the caller which source was used, and the fallback
// under home_dir can itself end up relative when home_dir returns ".".
DataFolder locate_data_folder() {
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata != nullptr && *appdata != L'\0') {
        return {narrow(appdata) + "\\Tarnwick", DataFolder::Origin::APPDATA};
    }
    return {home_dir() + "\\Tarnwick", DataFolder::Origin::HOME_LEGACY};
}

// Only the path; the origin is dropped.
std::string app_data_dir() {
    return locate_data_folder().path;
}

// Hands the path to windows_long_path together with the process's current directory.
std::string long_path(std::string_view path) {
    return windows_long_path(path, current_directory());
}

// Returns 0 on success or a Win32 error code. REPLACE_EXISTING lets dst be overwritten, and
// WRITE_THROUGH makes the call return only once the move has been flushed to disk. Conversion
// failures (allocation) map to ERROR_NOT_ENOUGH_MEMORY, so the function stays noexcept.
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

// Returns 0 or an errno value, and loops because _write may accept fewer bytes than asked.
int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        // _write takes an unsigned int count: large buffers go in pieces.
        const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(data.size(), 1u << 30));
        const int n = _write(fd, data.data(), chunk);
        // An interrupted write is retried with the same remaining data.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write is reported as EIO instead of looping forever without progress.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Returns 0 or a Win32 error code. CREATE_ALWAYS truncates an existing file, and share mode 0
// keeps any other open from seeing a half-written file.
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
            // Each WriteFile gets at most 1 GiB, which always fits the DWORD count.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
                const DWORD err = GetLastError();
                CloseHandle(file);
                return static_cast<int>(err);
            }
            // Advances by what the system reports as written, so a partial write is resumed from
            // the right offset.
            done += written;
        }
        // Data must reach the disk before the handle closes; each error path closes the handle
        // before returning its code.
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

// No directory sync is performed on this platform.
void sync_directory(const std::string&) noexcept {}

// Returns false with a message in error instead of throwing. Failures of the path lookup arrive as
// exceptions and are turned into text by the catch.
bool move_to_trash(const std::string& path, std::string& error) {
    try {
        const std::wstring wide = widen(path);
        // With no buffer, the call returns the size needed including the terminating NUL; 0 means
        // the path could not be resolved.
        const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        if (n == 0) {
            throw std::runtime_error(last_error_text(GetLastError()));
        }
        // pFrom is a list of names ended by an empty one: the path, then two NULs.
        std::vector<wchar_t> from(n + 2, L'\0');
        // The second call fills at most n characters, so the extra trailing zeros in from stay in
        // place and end the list.
        GetFullPathNameW(wide.c_str(), n, from.data(), nullptr);

        SHFILEOPSTRUCTW op{};
        op.hwnd = nullptr;
        op.wFunc = FO_DELETE;
        op.pFrom = from.data();
        op.pTo = nullptr;
        // FOF_ALLOWUNDO is what sends the file to the recycle bin instead of
        // removing it; the rest keeps the shell from showing any window.
        op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
        // Only a zero result counts as success; any other value is reported as a bare number, not
        // passed through last_error_text.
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

// DPAPI is always present on Windows.
bool dpapi_available() noexcept {
    return true;
}

// Wraps the input in a DATA_BLOB without copying; the const_cast only fits the API's non-const
// signature. UI_FORBIDDEN makes the call fail instead of prompting. Without the local-machine
// flag, the result can be decrypted only under the same user account. Throws runtime_error on
// failure.
std::string dpapi_protect(std::string_view data) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Tarnwick", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        throw std::runtime_error("CryptProtectData 실패");
    }
    return take_blob(out);
}

// Same wrapping as dpapi_protect. The description output is not requested, and failure (wrong
// account, damaged blob) throws runtime_error.
std::string dpapi_unprotect(std::string_view blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        throw std::runtime_error("CryptUnprotectData 실패");
    }
    return take_blob(out);
}

// The CRT's _wchmod only toggles the read-only attribute, and read plus write leaves the file
// writable. The result is ignored.
void restrict_to_owner(const std::string& path) noexcept {
    (void)_wchmod(widen(path).c_str(), _S_IREAD | _S_IWRITE);
}


// ---- Crash dumps -----------------------------------------------------------

SystemDescription describe_system() {
    // os_version stays empty if ntdll's RtlGetVersion cannot be found or fails, and platform then
    // reads like "Windows--AMD64".
    SystemDescription out;
    out.os = "Windows";
    // GetVersionExW answers with the version the manifest claims support for;
    // RtlGetVersion tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    // ntdll is always mapped into a process. GetModuleHandleW adds no reference, so no FreeLibrary
    // is needed.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
        auto rtl_get_version =
            reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        // RtlGetVersion returns an NTSTATUS, and 0 means success; the result reads like
        // "10.0.19045".
        if (rtl_get_version != nullptr && rtl_get_version(&info) == 0) {
            out.os_version = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                             std::to_string(info.dwBuildNumber);
        }
    }
    SYSTEM_INFO system{};
    // GetNativeSystemInfo reports the machine's architecture even for a 32-bit process running
    // under WOW64. Unknown values are recorded as their number.
    GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: out.arch = "AMD64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: out.arch = "x86"; break;
        case 12: out.arch = "ARM64"; break;  // PROCESSOR_ARCHITECTURE_ARM64, missing from older headers
        default: out.arch = std::to_string(system.wProcessorArchitecture);
    }
    // For example, "Windows-10.0.22631-AMD64".
    out.platform = out.os + "-" + out.os_version + "-" + out.arch;
#if defined(_MSC_VER)
    // Compilers other than MSVC and GCC-compatible ones leave runtime_version empty.
    out.runtime_version = "MSVC " + std::to_string(_MSC_FULL_VER);
#elif defined(__GNUC__)
    out.runtime_version = std::string("GCC ") + __VERSION__;
#endif
    return out;
}

// __cxa_demangle returns malloc'd memory, which the unique_ptr hands to std::free. Any nonzero
// status, such as a name that is not mangled, falls back to the raw name.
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

// Names the type of the exception currently being handled. It is empty outside a handler and
// always empty when built with MSVC.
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
    // snprintf truncates into this fixed buffer, so a very long module name shortens the line
    // instead of overflowing it.
    char line[600];
    HMODULE module = nullptr;
    wchar_t file[MAX_PATH] = L"";
    // FROM_ADDRESS treats the pointer as a code address inside a module, and UNCHANGED_REFCOUNT
    // means no FreeLibrary is owed afterwards.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &module) &&
        GetModuleFileNameW(module, file, MAX_PATH) > 0) {
        std::string name = narrow(file);
        // Keeps only the file name. For example, a frame at module base + 0x1a2b prints as
        // "app.exe+0x1a2b [address]".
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

// Must stay out of line so that its own frame really exists for callers that count it in skip.
// Each frame becomes one line ending in '\n'.
TW_NOINLINE std::string trace_from(unsigned long skip) {
    void* frames[62];
    // 62 keeps skip plus the capture count under the 63-frame limit that older Windows versions
    // impose.
    const USHORT count = CaptureStackBackTrace(skip, 62, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < count; ++i) {
        out += describe_frame(frames[i]);
        out += '\n';
    }
    return out;
}

}  // namespace

// The 2 removes the frames of trace_from and stack_trace itself, which is why both are noinline. A
// negative skip is clamped to 0; skip = 1 passes 3, so the trace starts at the caller's caller.
TW_NOINLINE std::string stack_trace(int skip) {
    return trace_from(2 + static_cast<unsigned long>(std::max(skip, 0)));
}

// The unhandled-exception filter runs on the faulting thread in normal
// (not signal) context, so it may use the heap; a crash caused by heap
// corruption may then lose its dump, which is accepted here.
namespace {

// An SRW lock rather than std::mutex, which MinGW's win32 thread model lacks.
SRWLOCK g_install_lock = SRWLOCK_INIT;
// Lets repeated installs swap the layout without chaining the filter onto itself.
bool g_filter_installed = false;  // guarded by g_install_lock
// The filter that was active before ours, called after our dump so that earlier crash handling
// still runs.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
// Atomic so that a crashing thread reads a whole pointer while an install publishes a new layout.
std::atomic<const FatalDumpLayout*> g_layout{nullptr};
// Moves only from 0 to 1 to 2 and never back, so at most one dump is written per process.
std::atomic<int> g_dump_state{0};  // 0: none, 1: being written, 2: written

// Every layout ever installed stays alive (a crashing thread may be reading
// the one being replaced); never destroyed, so crashes at exit are covered.
std::vector<std::unique_ptr<FatalDumpLayout>>& kept_layouts() {
    // Allocated and never deleted, so static destruction at exit cannot free layouts that a late
    // crash might still read.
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

// Codes not listed get the generic name; the raw code still appears in the message field.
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

// Writes one JSON text built from layout.pieces[0] to pieces[4] interleaved with four escaped
// values: time, exception name, message and stack trace. Five pieces must exist. A null record
// gives code 0 and a null address.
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
    // Milliseconds are written as six digits: 123 ms becomes ".123000". The fraction is left out
    // when it is exactly zero.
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
    // The second-resolution stamp sits between the prefix and the suffix, so dumps sort by time.
    const std::string path = layout.dir + "\\" + layout.name_prefix + stamp + layout.name_suffix;
    // CREATE_ALWAYS: a dump of the same second replaces the earlier one.
    const std::wstring wide = widen(long_path(path));
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    // A single unchecked write: a partial or failed dump still leaves the crash to proceed.
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// Only the first caller to win begin_crash_dump writes a dump; later crashes skip straight to
// chaining. Without an installed layout, nothing is written, but the dump state is still marked
// done.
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
    // Returning CONTINUE_SEARCH when there is no previous filter lets the system's default crash
    // handling end the process.
    return g_previous_filter != nullptr ? g_previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// Returns true only to the one caller that moves the state from 0 to 1; every later call sees 1 or
// 2 and gets false.
bool begin_crash_dump() noexcept {
    int expected = 0;
    return g_dump_state.compare_exchange_strong(expected, 1);
}

// Marks the dump finished; begin_crash_dump refuses from then on.
void end_crash_dump() noexcept {
    g_dump_state.store(2);
}

// Copies the layout, publishes it before ownership is recorded and keeps every copy alive. The
// lock serializes concurrent installs. The filter is set only once, so later calls just replace
// the layout. Always returns true; error is never set.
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
    // The state is left at its default and error is set when the mutex cannot be created at all.
    InstanceLock out;
    const std::wstring name = widen(mutex_name);
    // Not owned: only the name's existence matters, and it lasts as long as
    // this handle, which the system closes when the process ends.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    // Read at once: CreateMutexW succeeds for an existing name too and reports it only through the
    // last error, which the next call could overwrite.
    const DWORD err = GetLastError();
    if (mutex == nullptr) {
        out.error = last_error_text(err);
        return out;
    }
    if (err == ERROR_ALREADY_EXISTS) {
        // Closing our handle keeps this process from holding the other instance's name alive.
        CloseHandle(mutex);
        out.state = InstanceLock::State::HeldElsewhere;
        return out;
    }
    out.state = InstanceLock::State::Acquired;
    // Stored as an integer so the shared InstanceLock type carries no Windows types.
    out.handle = reinterpret_cast<std::intptr_t>(mutex);
    return out;
}

void release_instance_lock(std::intptr_t handle) noexcept {
    // 0 and -1 are the integer forms of a null handle and INVALID_HANDLE_VALUE, and both mean
    // there is nothing to close.
    if (handle != -1 && handle != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

// The lock is a named mutex here; the lock file argument is never used on this platform.
bool instance_lock_is_named_mutex() noexcept {
    return true;
}

namespace {

// Carries the prefix in and the first match out through EnumWindows' LPARAM.
struct WindowSearch {
    std::wstring prefix;
    HWND found = nullptr;
};

// Returns TRUE to keep enumerating and FALSE to stop. compare(0, n, prefix) looks only at the
// title's first n characters. For example, prefix "Editor" matches "Editor - notes", and an empty
// prefix matches the first visible titled window.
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
        // Room for the terminating NUL, then a resize to the count actually copied, since a title
        // can change between the two calls.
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

// Returns false with error left untouched when no window matches. The caller must tell that case
// apart from a refusal, which sets error.
bool activate_window(std::string_view title_prefix, std::string& error) {
    try {
        WindowSearch search{widen(title_prefix), nullptr};
        // EnumWindows reports failure when the callback stops it early, so
        // its result says nothing; `found` does.
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) {
            return false;
        }
        // SW_RESTORE brings back a minimized window before it is raised.
        ShowWindow(search.found, SW_RESTORE);
        if (!SetForegroundWindow(search.found)) {
            // The system may refuse foreground changes requested by a process that is not itself
            // in the foreground.
            error = "SetForegroundWindow refused: " + last_error_text(GetLastError());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// ---- Child processes -------------------------------------------------------

bool is_windows() noexcept {
    // The platform answers true here.
    return true;
}

// GetModuleFileNameW returns the buffer size when the path was cut short, so the buffer doubles
// until the result is smaller. For example, a 300-character path goes 260, then 520, then fits. A
// zero result gives an empty string.
std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// One per pipe: the handle to read and the bytes gathered. It lives on run_process's stack, so its
// thread must be joined before that frame ends.
struct PipeReader {
    HANDLE pipe = nullptr;
    std::string data;
};

// Reads until ReadFile fails, as it does once every write end is closed, or returns zero bytes. If
// appending runs out of memory, reading stops and the bytes already gathered are kept.
DWORD WINAPI drain_pipe(LPVOID param) {
    auto* reader = static_cast<PipeReader*>(param);
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        try {
            reader->data.append(buffer, n);
        } catch (...) {
            break;
        }
    }
    return 0;
}

// The inherited environment with `extra` set, as the sorted UTF-16 block
// CreateProcessW takes.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
    // Inherited entries come first, minus those overridden by extra; then extra is appended and
    // the whole list is sorted.
    std::vector<std::wstring> entries;
    if (wchar_t* strings = GetEnvironmentStringsW(); strings != nullptr) {
        for (const wchar_t* at = strings; *at != L'\0'; at += wcslen(at) + 1) {
            const std::wstring_view entry = at;
            // Entries such as "=C:=C:\\dir" start with '='; their name is past it.
            const std::size_t eq = entry.find(L'=', 1);
            const std::wstring name(entry.substr(0, eq));
            const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& pair) {
                // Names match case-insensitively, as Windows treats them, so an extra "path"
                // replaces an inherited "Path".
                return CompareStringOrdinal(widen(pair.first).c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
            });
            if (!replaced) {
                entries.emplace_back(entry);
            }
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : extra) {
        // Pairs in extra are all appended, so a name given twice in extra appears twice.
        entries.push_back(widen(name) + L"=" + widen(value));
    }
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        // The block is sorted case-insensitively by ordinal order, the order CreateProcessW
        // expects.
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // Each entry already ends in NUL, and this extra NUL ends the block.
    block += L'\0';
    return block;
}

}  // namespace

// Runs argv without a console window, with stdin from NUL, and captures stdout and stderr.
// timeout_ms <= 0 waits forever. started is set once creation succeeds; exit_code is filled only
// when the child ended on its own. Any exception leaves its text in error.
ProcessResult run_process(const std::vector<std::string>& argv, int timeout_ms,
                          const std::vector<std::pair<std::string, std::string>>& env) {
    ProcessResult result;
    try {
        if (argv.empty()) {
            result.error = "no program to run";
            return result;
        }
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
        if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
            result.error = last_error_text(GetLastError());
            return result;
        }
        if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
            result.error = last_error_text(GetLastError());
            CloseHandle(out_read);
            CloseHandle(out_write);
            return result;
        }
        // Only the child's ends are inherited.
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
        // Opened inheritable so the child can use it. If the open fails, INVALID_HANDLE_VALUE is
        // passed as stdin.
        HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, 0, nullptr);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_input;
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
        std::wstring command_line = widen(windows_command_line(argv));
        std::wstring block = environment_block(env);
        PROCESS_INFORMATION process{};
        const BOOL created =
            CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process);
        // Captured before the CloseHandle calls below can overwrite the last error.
        const DWORD create_error = GetLastError();
        // The parent's copies of the write ends must close; otherwise the readers would never see
        // end of file after the child exits.
        CloseHandle(out_write);
        CloseHandle(err_write);
        if (null_input != INVALID_HANDLE_VALUE) {
            CloseHandle(null_input);
        }
        if (!created) {
            CloseHandle(out_read);
            CloseHandle(err_read);
            result.error = last_error_text(create_error) + ": '" + argv[0] + "'";
            return result;
        }
        result.started = true;
        // Only the process handle is needed from here on.
        CloseHandle(process.hThread);

        // One reader per pipe, so that a child filling one while we wait on
        // the other never stalls.
        PipeReader out_reader{out_read, {}}, err_reader{err_read, {}};
        // Threads start only after the child exists. A null handle means that pipe is not drained,
        // and it is skipped at the join.
        HANDLE readers[2] = {CreateThread(nullptr, 0, drain_pipe, &out_reader, 0, nullptr),
                             CreateThread(nullptr, 0, drain_pipe, &err_reader, 0, nullptr)};
        const DWORD waited = WaitForSingleObject(process.hProcess, timeout_ms > 0 ? static_cast<DWORD>(timeout_ms)
                                                                                 : INFINITE);
        if (waited == WAIT_TIMEOUT) {
            result.timed_out = true;
            // Exit code 1 marks the forced end. The 5-second wait lets the child's pipe ends close
            // before the readers are joined.
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
        }
        for (HANDLE reader : readers) {
            if (reader != nullptr) {
                // A grandchild may still hold the pipe open; do not wait on it forever.
                if (WaitForSingleObject(reader, result.timed_out ? 1000 : INFINITE) == WAIT_TIMEOUT) {
                    // Aborts the ReadFile blocked in that thread, so its loop ends and the thread
                    // can be joined.
                    CancelSynchronousIo(reader);
                    WaitForSingleObject(reader, INFINITE);
                }
                CloseHandle(reader);
            }
        }
        DWORD code = 0;
        if (!result.timed_out && GetExitCodeProcess(process.hProcess, &code)) {
            result.exit_code = static_cast<int>(code);
        }
        CloseHandle(process.hProcess);
        CloseHandle(out_read);
        CloseHandle(err_read);
        // Moved only after both threads are joined, so nothing still writes into the data.
        result.out = std::move(out_reader.data);
        result.err = std::move(err_reader.data);
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

// ---- Desktop integration ---------------------------------------------------

namespace {

// Replaces the five predefined XML entities; for example, "a<b" becomes "a&lt;b". Other bytes,
// UTF-8 included, pass unchanged.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// The texts arrive in environment variables, already XML-escaped; the script
// only places them. Expanding a variable inside a PowerShell string never
// evaluates its value, so no profile name or error text can change what runs.
constexpr const char* kToastScript =
    "$ErrorActionPreference = 'Stop'\n"
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] | "
    "Out-Null\n"
    "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null\n"
    "$title = $env:TW_TOAST_TITLE\n"
    "$message = $env:TW_TOAST_MESSAGE\n"
    "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
    "$xml.LoadXml(\"<toast><visual><binding template='ToastGeneric'><text>$title</text><text>$message</text>"
    "</binding></visual></toast>\")\n"
    "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n"
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier($env:TW_TOAST_APP).Show($toast)\n";

// Strips spaces, tabs, CR and LF from both ends; "  x\r\n" becomes "x".
std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) {
        ++start;
    }
    return text.substr(start);
}

}  // namespace

// Runs the toast script in a hidden PowerShell. Title and message go through environment
// variables, XML-escaped, and app_name goes unescaped as the notifier's identifier. Returns false
// with a message on any failure.
bool show_desktop_notice(std::string_view app_name, std::string_view title, std::string_view message,
                         std::string& error) {
    try {
        const ProcessResult result =
            run_process({"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                         kToastScript},
                        10000,
                        {{"TW_TOAST_APP", std::string(app_name)},
                         {"TW_TOAST_TITLE", xml_escape(title)},
                         {"TW_TOAST_MESSAGE", xml_escape(message)}});
        // Covers both an empty argv and PowerShell not being found or not starting.
        if (!result.started) {
            error = result.error;
            return false;
        }
        if (result.timed_out) {
            // run_process already killed the process after the 10000 ms limit passed above.
            error = "PowerShell did not finish within 10 seconds";
            return false;
        }
        if (result.exit_code != 0) {
            // A failing script reports on stderr under ErrorActionPreference Stop; stdout is the
            // fallback when stderr is empty.
            error = trimmed(result.err.empty() ? result.out : result.err);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// Toasts posted through PowerShell cannot call back into this process.
struct NoticeChannel::State {};

// The action handler is discarded because no callbacks can arrive.
NoticeChannel::NoticeChannel(ActionHandler) {}

NoticeChannel::~NoticeChannel() = default;

// Actions are ignored; only the plain notice is shown.
bool NoticeChannel::show(std::string_view app_name, std::string_view title, std::string_view message,
                         const std::vector<Action>&, std::string& error) {
    return show_desktop_notice(app_name, title, message, error);
}

// Writes or removes a value under the current user's Run key, creating the key if it is absent.
// The stored size includes the terminating NUL, so a 10-character command takes 22 bytes. Deleting
// a missing value counts as success, so disabling twice is harmless.
bool set_run_at_logon(std::string_view name, std::string_view command, bool enabled, std::string& error) {
    try {
        HKEY key = nullptr;
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                     nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) {
            error = last_error_text(static_cast<DWORD>(rc));
            return false;
        }
        const std::wstring value_name = widen(name);
        if (enabled) {
            const std::wstring value = widen(command);
            rc = RegSetValueExW(key, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        } else {
            rc = RegDeleteValueW(key, value_name.c_str());
            if (rc == ERROR_FILE_NOT_FOUND) {
                rc = ERROR_SUCCESS;
            }
        }
        // The key is closed before rc is checked, so every path releases it.
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) {
            error = last_error_text(static_cast<DWORD>(rc));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// ---- Windows trust ---------------------------------------------------------

bool is_admin() noexcept {
    // Asks the shell whether the process token is an administrator's.
    return IsUserAnAdmin() != FALSE;
}

// Removes the file's Zone.Identifier alternate data stream. A missing stream or path is success
// with existed false. existed is set before deleting, so a failed delete still tells the caller
// the stream was there.
bool remove_zone_identifier_stream(const std::string& path, bool& existed, std::string& error) {
    existed = false;
    try {
        const std::wstring stream = widen(long_path(path)) + L":Zone.Identifier";
        if (GetFileAttributesW(stream.c_str()) == INVALID_FILE_ATTRIBUTES) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
                return true;
            }
            error = last_error_text(err);
            return false;
        }
        existed = true;
        if (!DeleteFileW(stream.c_str())) {
            error = last_error_text(GetLastError());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

void set_current_thread_name(std::string_view) noexcept {
    // SetThreadDescription is missing from older MinGW headers and Windows
    // versions; the name is only a debugging aid.
}

// ---- Folder change notification --------------------------------------------

namespace {

// Covers names, attributes, size, write times and creation, for files and folders alike.
constexpr DWORD kFolderNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                      FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                      FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// 64 KiB is the most a watch on a network share accepts.
constexpr DWORD kFolderNotifyBuffer = 64 * 1024;

// Maps not found, path not found and "not a directory" to Gone, so callers can tell a vanished
// root from other errors.
FolderWatchError folder_watch_error(DWORD code) {
    FolderWatchError error;
    error.kind = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY)
                     ? FolderWatchError::Kind::Gone
                     : FolderWatchError::Kind::Other;
    error.message = last_error_text(code);
    return error;
}

}  // namespace

// Owns the directory handle, both events and the read buffer for one watch. The system writes into
// overlapped and buffer while a read is pending.
struct FolderWatch::State {
    // Opened for listing with overlapped I/O, so reads complete on io_done instead of blocking.
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE io_done = nullptr;  // manual reset, signalled when a read completes
    HANDLE stop = nullptr;     // manual reset, set by wake() and never cleared
    OVERLAPPED overlapped{};
    // Set by issue and cleared in wait once a read's result has been collected.
    bool pending = false;      // a read is outstanding
    // DWORD-aligned, as ReadDirectoryChangesW requires.
    std::vector<DWORD> buffer = std::vector<DWORD>(kFolderNotifyBuffer / sizeof(DWORD));

    // A pending read must finish before buffer and overlapped are freed; only then are the handles
    // closed.
    ~State() {
        if (pending) {
            // The system writes into `buffer` and `overlapped` until the
            // cancelled read has completed.
            CancelIoEx(dir, &overlapped);
            DWORD ignored = 0;
            // bWait TRUE blocks until the cancelled read has finished with the buffer.
            GetOverlappedResult(dir, &overlapped, &ignored, TRUE);
        }
        if (dir != INVALID_HANDLE_VALUE) {
            CloseHandle(dir);
        }
        if (io_done != nullptr) {
            CloseHandle(io_done);
        }
        if (stop != nullptr) {
            CloseHandle(stop);
        }
    }

    // Starts the next read. Changes that happen before it is issued are
    // buffered by the system, since the handle stays open between reads.
    DWORD issue() {
        // The event is reset before the read starts, so an old signal cannot pass for this read's
        // completion. bWatchSubtree is TRUE, so the whole tree is reported.
        ResetEvent(io_done);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = io_done;
        if (!ReadDirectoryChangesW(dir, buffer.data(), kFolderNotifyBuffer, TRUE, kFolderNotifyFilter, nullptr,
                                   &overlapped, nullptr)) {
            return GetLastError();
        }
        pending = true;
        return ERROR_SUCCESS;
    }
};

// A default-built watch has no state; wait reports ERROR_INVALID_HANDLE until open succeeds.
FolderWatch::FolderWatch() = default;

// Destruction goes through close, which cancels and waits for any pending read.
FolderWatch::~FolderWatch() {
    close();
}

// Reads are issued with bWatchSubtree TRUE, so subfolders are covered.
bool FolderWatch::watches_subtree() noexcept {
    return true;
}

// Closes any previous watch, then builds the new state locally and keeps it only if everything
// succeeds. On an early return, the local unique_ptr's destructor closes whatever was already
// opened.
FolderWatchError FolderWatch::open(const std::string& root) {
    close();
    auto state = std::make_unique<State>();
    try {
        // BACKUP_SEMANTICS is needed to open a directory at all. The full share mode keeps the
        // watch from blocking others from renaming or deleting inside it.
        state->dir = CreateFileW(widen(long_path(root)).c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    } catch (const std::exception& e) {
        FolderWatchError error;
        error.kind = FolderWatchError::Kind::Other;
        error.message = e.what();
        return error;
    }
    if (state->dir == INVALID_HANDLE_VALUE) {
        return folder_watch_error(GetLastError());
    }
    // Both events are manual reset. issue resets io_done before each read, and stop is never
    // reset.
    state->io_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->io_done == nullptr || state->stop == nullptr) {
        return folder_watch_error(GetLastError());
    }
    if (const DWORD code = state->issue(); code != ERROR_SUCCESS) {
        return folder_watch_error(code);
    }
    state_ = std::move(state);
    return {};
}

FolderWatchError FolderWatch::add_folder(const std::string&) {
    return {};  // open() already covers the whole tree
}

// Blocks until a batch of changes arrives, wake is called, or an error occurs. Both the wake case
// and an error return an empty list, and only an error sets error. The loop goes round again when
// a completed batch yields no changes.
std::vector<FolderChange> FolderWatch::wait(FolderWatchError& error) {
    error = {};
    std::vector<FolderChange> changes;
    if (!state_) {
        error = folder_watch_error(ERROR_INVALID_HANDLE);
        return changes;
    }
    State& s = *state_;
    while (changes.empty()) {
        if (!s.pending) {
            if (const DWORD code = s.issue(); code != ERROR_SUCCESS) {
                error = folder_watch_error(code);
                return changes;
            }
        }
        const HANDLE handles[2] = {s.stop, s.io_done};
        // When both events are signalled, the lowest index wins, so stop is listed first and takes
        // priority.
        const DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0) {
            return changes;  // the stop event stays set: later calls return at once
        }
        // Any other result, such as WAIT_FAILED, ends the call with the last error.
        if (which != WAIT_OBJECT_0 + 1) {
            error = folder_watch_error(GetLastError());
            return changes;
        }
        DWORD bytes = 0;
        // bWait is FALSE because io_done being signalled already means the read has completed.
        const BOOL ok = GetOverlappedResult(s.dir, &s.overlapped, &bytes, FALSE);
        const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        s.pending = false;
        // A successful read of 0 bytes is how the system reports that the buffer overflowed.
        if (code == ERROR_NOTIFY_ENUM_DIR || (ok && bytes == 0)) {
            // More changed than the buffer could hold: the details are lost.
            FolderChange change;
            change.kind = FolderChange::Kind::Overflow;
            changes.push_back(std::move(change));
        } else if (!ok) {
            error = folder_watch_error(code);  // the folder itself was deleted, or the volume went away
            return changes;
        } else {
            // The buffer is handed to windows_folder_changes as raw bytes, with the length capped
            // at the buffer size.
            changes = windows_folder_changes(
                std::string_view(reinterpret_cast<const char*>(s.buffer.data()), std::min(bytes, kFolderNotifyBuffer)));
        }
        // Read again at once, before the caller works through this batch.
        if (const DWORD again = s.issue(); again != ERROR_SUCCESS && changes.empty()) {
            error = folder_watch_error(again);
            return changes;
        }
    }
    return changes;
}

// Can end a wait running on another thread. The event stays set, so later waits return at once
// too.
void FolderWatch::wake() noexcept {
    if (state_) {
        SetEvent(state_->stop);
    }
}

// Destroys the state, which cancels and waits for any pending read, then closes the handles;
// calling it twice is harmless.
void FolderWatch::close() noexcept {
    state_.reset();
}

}  // namespace tw::platform

#endif  // _WIN32
