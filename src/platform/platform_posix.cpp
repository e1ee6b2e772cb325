// The platform seam on Linux and other POSIX systems.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <optional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <thread>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <gio/gio.h>
#include <gnu/libc-version.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

namespace tw::platform {

void set_app_identity(std::string_view) noexcept {}

void tune_memory_allocator() noexcept {
#ifdef __GLIBC__
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    mallopt(M_ARENA_MAX, static_cast<int>(2 * cores));
#endif
}

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return ".";
}

DataFolder locate_data_folder() {
    if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
        return {std::string(appdata) + "/Tarnwick", DataFolder::Origin::APPDATA};
    }
    // Earlier builds kept everything in ~/Tarnwick. A folder of that name
    // without our files may be the user's own, so only our files decide.
    const std::string legacy = home_dir() + "/Tarnwick";
    std::error_code ec;
    for (const char* ours : {"profiles.json", "tarnwick.db"}) {
        if (std::filesystem::exists(std::filesystem::path(legacy) / ours, ec)) {
            return {legacy, DataFolder::Origin::HOME_LEGACY};
        }
    }
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string base = xdg != nullptr && *xdg == '/' ? std::string(xdg) : home_dir() + "/.local/share";
    return {base + "/tarnwick", DataFolder::Origin::XDG};
}

std::string app_data_dir() {
    return locate_data_folder().path;
}

std::string long_path(std::string_view path) {
    return std::string(path);
}

int replace_file(const std::string& src, const std::string& dst) noexcept {
    return ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int write_file_synced(const std::string& path, std::string_view bytes, bool owner_only) noexcept {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) {
        return errno;
    }
    if (const int err = write_all(fd, bytes); err != 0) {
        ::close(fd);
        return err;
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


// ---- Crash dumps -----------------------------------------------------------

SystemDescription describe_system() {
    SystemDescription out;
    const std::string libc = gnu_get_libc_version();
    utsname name{};
    if (::uname(&name) == 0) {
        out.os = name.sysname;
        out.os_version = name.release;
        out.arch = name.machine;
    }
    out.platform = out.os + "-" + out.os_version + "-" + out.arch + "-with-glibc" + libc;
    out.runtime_version = std::string("GCC ") + __VERSION__;
#ifdef __GLIBCXX__
    out.runtime_version += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
    out.runtime_version += ", glibc " + libc;
    return out;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string current_exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : std::string();
}

namespace {

// "module(symbol+0x1f) [0x5581...]" like backtrace_symbols, with two
// differences: C++ names are demangled, and the symbol is looked up at the
// call instruction rather than the return address. A call to a function that
// never returns (__cxa_throw, abort) is often its caller's last instruction,
// so the return address already lies past the caller's end and would name
// nothing, or the next function.
std::string describe_frame(void* address) {
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    char number[40];
    std::string out;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc - 1), &info) != 0 && info.dli_fname != nullptr) {
        out += info.dli_fname;
        out += '(';
        if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
            out += demangle(info.dli_sname);
            std::snprintf(number, sizeof number, "+0x%zx",
                          static_cast<std::size_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
        } else {
            std::snprintf(number, sizeof number, "+0x%zx",
                          static_cast<std::size_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
        }
        out += number;
        out += ") ";
    }
    std::snprintf(number, sizeof number, "[%p]", address);
    return out + number;
}

}  // namespace

// Not inlined, so that leaving out "its own frame" is exact.
__attribute__((noinline)) std::string stack_trace(int skip) {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    std::string out;
    for (int i = 1 + std::max(skip, 0); i < count; ++i) {
        out += describe_frame(frames[i]);
        out += '\n';
    }
    return out;
}

// The fatal-signal path. A handler may run while the interrupted thread holds
// the malloc lock, the stdio lock or the time-zone lock, so everything that
// would take one (formatting, localtime, std::string, the logger) happens at
// install time; the handler itself only uses system calls that POSIX lists as
// async-signal-safe (open, write, read, close, mkdir, clock_gettime,
// nanosleep, sigaction, raise), plain arithmetic on static buffers, and glibc's
// backtrace()/backtrace_symbols_fd(), which do not allocate once libgcc's
// unwinder is loaded: install time calls backtrace() once to load it.
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
constexpr std::size_t kSignalCount = std::size(kFatalSignals);

// What the handler reads; built in normal code and never changed afterwards.
struct PreparedDump {
    FatalDumpLayout layout;
    std::string path_prefix;  // dir + "/" + name_prefix
    long utc_offset = 0;      // seconds east of UTC when it was prepared
};

// Every layout ever installed stays alive: a handler on another thread may
// still be reading the previous one when it is replaced. Never destroyed, so a
// crash in a static destructor at exit still finds it.
std::vector<std::unique_ptr<PreparedDump>>& kept_layouts() {
    static auto* kept = new std::vector<std::unique_ptr<PreparedDump>>();
    return *kept;
}
std::mutex g_install_mutex;
bool g_handlers_installed = false;  // guarded by g_install_mutex
std::atomic<const PreparedDump*> g_layout{nullptr};
struct sigaction g_previous[kSignalCount];  // written once before the handlers go live

// 0: no dump, 1: being written by g_dump_owner, 2: written.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the handler needs lock-free atomics");
std::atomic<int> g_dump_state{0};
std::atomic<pid_t> g_dump_owner{0};

// Only the thread that won begin_crash_dump() touches these.
int g_trace_pipe[2] = {-1, -1};
void* g_frames[64];
char g_trace[48 * 1024];
char g_out[4096];
std::size_t g_out_len = 0;
int g_out_fd = -1;
char g_path[4096 + 64];
// A stack overflow leaves no stack to run the handler on.
alignas(16) char g_alt_stack[128 * 1024];

void flush_out() noexcept {
    // Nothing to do about a failure here: this is the crash report itself.
    (void)write_all(g_out_fd, std::string_view(g_out, g_out_len));
    g_out_len = 0;
}

void put(const char* data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        if (g_out_len == sizeof g_out) {
            flush_out();
        }
        g_out[g_out_len++] = data[i];
    }
}

constexpr char kHex[] = "0123456789abcdef";

void put_u_escape(unsigned value) noexcept {
    const char escape[6] = {'\\', 'u', kHex[(value >> 12) & 0xF], kHex[(value >> 8) & 0xF], kHex[(value >> 4) & 0xF],
                            kHex[value & 0xF]};
    put(escape, sizeof escape);
}

// Length of the well-formed UTF-8 sequence at data[i], or 0.
std::size_t utf8_length(const unsigned char* data, std::size_t size, std::size_t i) noexcept {
    const unsigned c = data[i];
    std::size_t length = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > size || data[i + 1] < lo || data[i + 1] > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((data[i + k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// A JSON string as the data folder's files write them: UTF-8 as itself, a
// byte that is not UTF-8 as \udcXX.
void put_json_string(const char* text, std::size_t size) noexcept {
    const auto* data = reinterpret_cast<const unsigned char*>(text);
    put("\"", 1);
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = data[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_length(data, size, i);
            if (length == 0) {
                put_u_escape(0xDC00u + c);
                ++i;
            } else {
                put(text + i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': put("\\\"", 2); break;
            case '\\': put("\\\\", 2); break;
            case '\b': put("\\b", 2); break;
            case '\f': put("\\f", 2); break;
            case '\n': put("\\n", 2); break;
            case '\r': put("\\r", 2); break;
            case '\t': put("\\t", 2); break;
            default:
                if (c < 0x20) {
                    put_u_escape(c);
                } else {
                    put(text + i, 1);
                }
        }
        ++i;
    }
    put("\"", 1);
}

char* put_digits(char* at, long value, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

char* put_hex(char* at, std::uintptr_t value) noexcept {
    char digits[2 * sizeof value];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *at++ = '0';
    *at++ = 'x';
    while (n > 0) {
        *at++ = digits[--n];
    }
    return at;
}

char* put_text(char* at, const char* text) noexcept {
    while (*text != '\0') {
        *at++ = *text++;
    }
    return at;
}

struct CivilTime {
    long year, month, day, hour, minute, second, micros;
};

// Local time without localtime(), which may take the time-zone lock: the UTC
// offset measured at install time, then days-to-date arithmetic.
CivilTime local_time_now(long utc_offset) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = static_cast<long long>(now.tv_sec) + utc_offset;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilTime{static_cast<long>(year),     static_cast<long>(month),       static_cast<long>(day),
                     static_cast<long>(rest / 3600), static_cast<long>(rest / 60 % 60), static_cast<long>(rest % 60),
                     static_cast<long>(now.tv_nsec / 1000)};
}

const char* signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        default: return "SIGNAL";
    }
}

// strsignal() may allocate and translate; these are its English texts.
const char* signal_description(int sig) noexcept {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGABRT: return "Aborted";
        case SIGBUS: return "Bus error";
        case SIGFPE: return "Floating point exception";
        default: return "Fatal signal";
    }
}

// The trace text: backtrace_symbols_fd() writes it line by line to a file
// descriptor, and the dump needs it as one escaped JSON string, so it goes
// through a pipe made at install time and comes back into g_trace. The pipe
// is non-blocking, so a trace larger than its buffer is cut instead of
// blocking the handler forever. Without the pipe the frames are bare
// addresses.
std::size_t capture_trace() noexcept {
    const int count = ::backtrace(g_frames, static_cast<int>(std::size(g_frames)));
    std::size_t length = 0;
    if (g_trace_pipe[0] >= 0) {
        while (::read(g_trace_pipe[0], g_trace, sizeof g_trace) > 0) {
        }
        ::backtrace_symbols_fd(g_frames, count, g_trace_pipe[1]);
        while (length < sizeof g_trace) {
            const ssize_t n = ::read(g_trace_pipe[0], g_trace + length, sizeof g_trace - length);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            length += static_cast<std::size_t>(n);
        }
    }
    if (length == 0) {
        char* at = g_trace;
        for (int i = 0; i < count && at + 40 < g_trace + sizeof g_trace; ++i) {
            *at++ = '[';
            at = put_hex(at, reinterpret_cast<std::uintptr_t>(g_frames[i]));
            *at++ = ']';
            *at++ = '\n';
        }
        length = static_cast<std::size_t>(at - g_trace);
    }
    return length;
}

void write_signal_dump(int sig, const siginfo_t* info) noexcept {
    const PreparedDump* prepared = g_layout.load();
    if (prepared == nullptr) {
        return;
    }
    const CivilTime t = local_time_now(prepared->utc_offset);

    // dir/prefix + YYYYMMDD_HHMMSS + suffix
    const std::string& prefix = prepared->path_prefix;
    const std::string& suffix = prepared->layout.name_suffix;
    if (prefix.size() + 15 + suffix.size() + 1 > sizeof g_path) {
        return;
    }
    char* at = g_path;
    std::memcpy(at, prefix.data(), prefix.size());
    at += prefix.size();
    at = put_digits(at, t.year, 4);
    at = put_digits(at, t.month, 2);
    at = put_digits(at, t.day, 2);
    *at++ = '_';
    at = put_digits(at, t.hour, 2);
    at = put_digits(at, t.minute, 2);
    at = put_digits(at, t.second, 2);
    std::memcpy(at, suffix.data(), suffix.size());
    at[suffix.size()] = '\0';

    // A same-second dump is replaced, as the file name promises.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = ::open(g_path, flags, 0600);
    if (fd < 0 && errno == ENOENT) {
        // The folder was removed after start-up; one level is all we recreate.
        (void)::mkdir(prepared->layout.dir.c_str(), 0700);
        fd = ::open(g_path, flags, 0600);
    }
    if (fd < 0) {
        return;
    }
    g_out_fd = fd;
    g_out_len = 0;

    char timestamp[40];
    at = timestamp;
    at = put_digits(at, t.year, 4);
    *at++ = '-';
    at = put_digits(at, t.month, 2);
    *at++ = '-';
    at = put_digits(at, t.day, 2);
    *at++ = 'T';
    at = put_digits(at, t.hour, 2);
    *at++ = ':';
    at = put_digits(at, t.minute, 2);
    *at++ = ':';
    at = put_digits(at, t.second, 2);
    if (t.micros != 0) {
        *at++ = '.';
        at = put_digits(at, t.micros, 6);
    }

    // "Segmentation fault (signal 11) at address 0x0": the address only when
    // the kernel reported a fault, not for a signal sent with kill/raise.
    char message[128];
    char* m = put_text(message, signal_description(sig));
    m = put_text(m, " (signal ");
    m = put_digits(m, sig, sig >= 10 ? 2 : 1);
    *m++ = ')';
    if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
        m = put_text(m, " at address ");
        m = put_hex(m, reinterpret_cast<std::uintptr_t>(info->si_addr));
    }

    const auto& pieces = prepared->layout.pieces;
    put(pieces[0].data(), pieces[0].size());
    put_json_string(timestamp, static_cast<std::size_t>(at - timestamp));
    put(pieces[1].data(), pieces[1].size());
    put_json_string(signal_name(sig), std::strlen(signal_name(sig)));
    put(pieces[2].data(), pieces[2].size());
    put_json_string(message, static_cast<std::size_t>(m - message));
    put(pieces[3].data(), pieces[3].size());
    put_json_string(g_trace, capture_trace());
    put(pieces[4].data(), pieces[4].size());
    flush_out();
    ::close(fd);
}

std::size_t signal_index(int sig) noexcept {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kFatalSignals[i] == sig) {
            return i;
        }
    }
    return 0;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (begin_crash_dump()) {
        write_signal_dump(sig, info);
        end_crash_dump();
    } else if (g_dump_owner.load() != ::gettid()) {
        // Another thread is writing the dump; the process must not die under
        // it. Bounded, in case that thread is stuck.
        for (int waited = 0; g_dump_state.load() == 1 && waited < 300; ++waited) {
            timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // The previous disposition takes over: with the default action the
    // signal, pending until this handler returns (it is blocked here), ends
    // the process as it would have without us; a fault that re-executes ends
    // the same way.
    ::sigaction(sig, &g_previous[signal_index(sig)], nullptr);
    ::raise(sig);
    errno = saved_errno;
}

}  // namespace

bool begin_crash_dump() noexcept {
    int expected = 0;
    if (!g_dump_state.compare_exchange_strong(expected, 1)) {
        return false;
    }
    g_dump_owner.store(::gettid());
    return true;
}

void end_crash_dump() noexcept {
    g_dump_state.store(2);
}

bool install_fatal_dump_handlers(const FatalDumpLayout& layout, std::string& error) {
    std::lock_guard lock(g_install_mutex);

    auto prepared = std::make_unique<PreparedDump>();
    prepared->layout = layout;
    prepared->path_prefix = layout.dir + "/" + layout.name_prefix;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) {
        prepared->utc_offset = local.tm_gmtoff;
    }
    g_layout.store(prepared.get());
    kept_layouts().push_back(std::move(prepared));
    if (g_handlers_installed) {
        return true;
    }

    // Loads libgcc's unwinder now: the first backtrace() would dlopen it,
    // which allocates and takes the loader lock.
    void* warm_up[2];
    (void)::backtrace(warm_up, 2);

    if (::pipe2(g_trace_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_trace_pipe[0] = g_trace_pipe[1] = -1;  // the handler falls back to bare addresses
    }

    // Keep an alternate stack someone else set up (a sanitizer, say).
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alt{};
        alt.ss_sp = g_alt_stack;
        alt.ss_size = sizeof g_alt_stack;
        (void)::sigaltstack(&alt, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // One fatal signal at a time per thread: a second fault inside the handler
    // then ends the process through the kernel instead of re-entering.
    sigemptyset(&action.sa_mask);
    for (const int sig : kFatalSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kFatalSignals[i], &action, &g_previous[i]) != 0) {
            error = std::string("sigaction(") + signal_name(kFatalSignals[i]) + "): " + std::strerror(errno);
            for (std::size_t k = 0; k < i; ++k) {
                ::sigaction(kFatalSignals[k], &g_previous[k], nullptr);
            }
            return false;
        }
    }
    g_handlers_installed = true;
    return true;
}

// ---- Single instance -------------------------------------------------------

namespace {

std::string errno_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

}  // namespace

InstanceLock acquire_instance_lock(const std::string& /*mutex_name*/, const std::string& lock_file) {
    InstanceLock out;
    const std::filesystem::path parent = std::filesystem::path(lock_file).parent_path();
    std::error_code ec;
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            out.error = errno_text(ec.value(), parent.string());
            return out;
        }
    }
    // No O_TRUNC: the file may belong to the running instance, and its
    // process id must survive our failed attempt.
    const int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        out.error = errno_text(errno, lock_file);
        return out;
    }
    // flock, not fcntl: its lock belongs to this open file, not to the
    // process, so it conflicts even with a second attempt in the same process,
    // and closing some other descriptor of the file never drops it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            out.state = InstanceLock::State::HeldElsewhere;
        } else {
            out.error = errno_text(err, lock_file);
        }
        return out;
    }
    const std::string pid = std::to_string(::getpid());
    // The lock is what counts; the process id is only for people to read, so
    // failing to write it changes nothing.
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) > 0) {
        (void)::fsync(fd);
    }
    out.state = InstanceLock::State::Acquired;
    out.handle = fd;
    return out;
}

void release_instance_lock(std::intptr_t handle) noexcept {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
    }
}

bool instance_lock_is_named_mutex() noexcept {
    return false;
}

bool activate_window(std::string_view, std::string&) {
    return false;
}

// ---- Child processes -------------------------------------------------------

bool is_windows() noexcept {
    return false;
}

std::string executable_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

namespace {

// Both ends close-on-exec, so that no other child inherits them; the file
// actions give the child its own copies.
struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fd[i] >= 0) {
            ::close(fd[i]);
            fd[i] = -1;
        }
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
};

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const auto& pair) { return pair.first == name; });
        if (!replaced) {
            out.emplace_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        out.push_back(name + "=" + value);
    }
    return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, int timeout_ms,
                          const std::vector<std::pair<std::string, std::string>>& env) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "no program to run";
        return result;
    }
    Pipe out_pipe, err_pipe;
    if (!out_pipe.open() || !err_pipe.open()) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const std::vector<std::string> environment = merged_environment(env);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.fd[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    if (rc != 0) {
        result.error = "[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + argv[0] + "'";
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{out_pipe.fd[0], POLLIN, 0}, {err_pipe.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[8192];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int wait_ms = -1;
        if (timeout_ms > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // the pipe itself is closed by its owner
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (result.timed_out) {
        result.exit_code = -1;
    } else if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = 128 + WTERMSIG(status);
    }
    return result;
}

// ---- Desktop integration ---------------------------------------------------

namespace {

// GLib's wrappers free what they own on every path out.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// D-Bus strings must be UTF-8; a damaged profile name must not stop the notice.
std::string valid_utf8(std::string_view text) {
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
}

constexpr const char* kNoticeService = "org.freedesktop.Notifications";
constexpr const char* kNoticePath = "/org/freedesktop/Notifications";

// What the notice service says it can do; nothing when it does not answer.
struct NoticeCapabilities {
    bool markup = false;
    bool actions = false;
};

NoticeCapabilities notice_capabilities(GDBusConnection* connection) {
    GErrorHolder err;
    GVariant* reply = g_dbus_connection_call_sync(connection, kNoticeService, kNoticePath, kNoticeService,
                                                  "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err.error);
    NoticeCapabilities caps;
    if (reply == nullptr) {
        return caps;
    }
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &capability)) {
        caps.markup = caps.markup || std::strcmp(capability, "body-markup") == 0;
        caps.actions = caps.actions || std::strcmp(capability, "actions") == 0;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return caps;
}

// A connection of our own rather than GLib's shared session singleton: its
// owner closes it, and a later one finds the bus that
// DBUS_SESSION_BUS_ADDRESS names then, not one that went away.
GDBusConnection* open_session_bus(std::string& error) {
    GErrorHolder err;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
    if (address == nullptr) {
        error = "D-Bus session bus: " + err.text();
        return nullptr;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.error);
    g_free(address);
    if (connection == nullptr) {
        error = "D-Bus session bus: " + err.text();
    }
    return connection;
}

// The arguments of a Notify call (a floating reference), after asking the
// service what it can do: the actions are offered only when it takes them.
GVariant* notice_parameters(GDBusConnection* connection, std::string_view app_name, std::string_view title,
                            std::string_view message, const std::vector<NoticeChannel::Action>& actions,
                            bool& actions_offered) {
    const NoticeCapabilities caps = notice_capabilities(connection);
    std::string body = valid_utf8(message);
    // A service that reads markup in the body would take "a & b" or "<x>"
    // for broken or hidden markup; the summary is always plain text.
    if (caps.markup) {
        gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        body = escaped;
        g_free(escaped);
    }
    const std::string app = valid_utf8(app_name);
    const std::string summary = valid_utf8(title);
    actions_offered = caps.actions && !actions.empty();
    GVariantBuilder offered;
    g_variant_builder_init(&offered, G_VARIANT_TYPE("as"));
    if (actions_offered) {
        // The list alternates each action's key and the label shown for it.
        for (const NoticeChannel::Action& action : actions) {
            g_variant_builder_add(&offered, "s", valid_utf8(action.key).c_str());
            g_variant_builder_add(&offered, "s", valid_utf8(action.label).c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    return g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), body.c_str(), &offered, &hints,
                         -1);
}

}  // namespace

bool show_desktop_notice(std::string_view app_name, std::string_view title, std::string_view message,
                         std::string& error) {
    GDBusConnection* connection = open_session_bus(error);
    if (connection == nullptr) {
        return false;
    }
    bool offered = false;
    GErrorHolder err;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kNoticeService, kNoticePath, kNoticeService, "Notify",
        notice_parameters(connection, app_name, title, message, {}, offered), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err.error);
    const bool ok = reply != nullptr;
    if (ok) {
        g_variant_unref(reply);
    } else {
        error = std::string(kNoticeService) + ": " + err.text();
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return ok;
}

// The connection and its signal subscriptions belong to the channel's own
// thread, which runs a GLib main context of its own: the subscriptions are
// made there so that the signals are delivered there.
struct NoticeChannel::State {
    // Constant after construction.
    ActionHandler on_action;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Touched on the channel's thread only.
    GDBusConnection* connection = nullptr;
    guint invoked_subscription = 0;
    guint closed_subscription = 0;

    // Guarded by mutex: the notices of this channel that offer actions and
    // are still open.
    std::mutex mutex;
    std::set<guint32> offering;

    // A task for the channel's thread, waited for by the caller.
    struct Task {
        State* state;
        std::function<void()> work;
        std::promise<void> done;
    };
    static gboolean run_task(gpointer data) {
        auto* task = static_cast<Task*>(data);
        task->work();
        task->done.set_value();
        return G_SOURCE_REMOVE;
    }
    void on_thread(std::function<void()> work) {
        Task task{this, std::move(work), {}};
        std::future<void> done = task.done.get_future();
        g_main_context_invoke(context, &State::run_task, &task);
        done.wait();
    }

    // A Notify call in flight, answered on the channel's thread.
    struct Call {
        State* state;
        bool offering;
        std::string error;
        std::promise<bool> answered;
    };
    static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GErrorHolder err;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err.error);
        if (reply == nullptr) {
            call->error = err.text();
            call->answered.set_value(false);
            return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (call->offering) {
            std::lock_guard lock(call->state->mutex);
            call->state->offering.insert(id);
        }
        call->answered.set_value(true);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        guint32 id = 0;
        if (std::strcmp(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            std::lock_guard lock(self->mutex);
            self->offering.erase(id);
            return;
        }
        if (std::strcmp(signal, "ActionInvoked") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            return;
        }
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        {
            std::lock_guard lock(self->mutex);
            if (!self->offering.contains(id)) {
                return;  // another program's notice, or another channel's
            }
        }
        try {
            self->on_action(key);
        } catch (...) {
            // The receiver's failure must not end the channel's thread.
        }
    }

    void drop_connection() {
        if (connection == nullptr) {
            return;
        }
        g_dbus_connection_signal_unsubscribe(connection, invoked_subscription);
        g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        connection = nullptr;
        std::lock_guard lock(mutex);
        offering.clear();
    }

    // On the channel's thread: the open connection (a new reference), opened
    // again when there is none or the bus dropped it; null with `error`.
    GDBusConnection* current_connection(std::string& error) {
        if (connection != nullptr && g_dbus_connection_is_closed(connection)) {
            drop_connection();
        }
        if (connection == nullptr) {
            connection = open_session_bus(error);
            if (connection == nullptr) {
                return nullptr;
            }
            // Any sender: a well-known name as sender filter is not matched
            // reliably by every GLib; the ids of our own notices decide.
            invoked_subscription = g_dbus_connection_signal_subscribe(
                connection, nullptr, kNoticeService, "ActionInvoked", kNoticePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &State::on_signal, this, nullptr);
            closed_subscription = g_dbus_connection_signal_subscribe(
                connection, nullptr, kNoticeService, "NotificationClosed", kNoticePath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
        }
        return G_DBUS_CONNECTION(g_object_ref(connection));
    }
};

NoticeChannel::NoticeChannel(ActionHandler on_action) : state_(std::make_unique<State>()) {
    state_->on_action = std::move(on_action);
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    State* state = state_.get();
    state_->thread = std::thread([state] {
        set_current_thread_name("tw-notices");
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
        state->drop_connection();
        g_main_context_pop_thread_default(state->context);
    });
}

NoticeChannel::~NoticeChannel() {
    // Quit from inside the loop, so that a quit cannot come before the run.
    state_->on_thread([state = state_.get()] { g_main_loop_quit(state->loop); });
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

bool NoticeChannel::show(std::string_view app_name, std::string_view title, std::string_view message,
                         const std::vector<Action>& actions, std::string& error) {
    try {
        GDBusConnection* connection = nullptr;
        state_->on_thread([&] { connection = state_->current_connection(error); });
        if (connection == nullptr) {
            return false;
        }
        bool offered = false;
        GVariant* parameters = notice_parameters(connection, app_name, title, message, actions, offered);
        // Notify is answered on the channel's thread, like the signals: the
        // reply comes before any choice made on the notice, so the notice is
        // known by then however soon the user chooses.
        State::Call call{state_.get(), offered, {}, {}};
        std::future<bool> answered = call.answered.get_future();
        state_->on_thread([&] {
            g_dbus_connection_call(connection, kNoticeService, kNoticePath, kNoticeService, "Notify", parameters,
                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                   &State::on_notified, &call);
        });
        const bool ok = answered.get();
        g_object_unref(connection);
        if (!ok) {
            error = std::string(kNoticeService) + ": " + call.error;
        }
        return ok;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool set_run_at_logon(std::string_view, std::string_view, bool, std::string& error) {
    error = "the Run key exists on Windows only";
    return false;
}

// ---- Windows trust ---------------------------------------------------------

bool is_admin() noexcept {
    return false;
}

bool remove_zone_identifier_stream(const std::string&, bool& existed, std::string& error) {
    existed = false;
    error = "alternate data streams exist on Windows only";
    return false;
}

void set_current_thread_name(std::string_view name) noexcept {
    char buffer[16];  // the kernel keeps 15 bytes and the terminator
    const std::size_t n = std::min(name.size(), sizeof buffer - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    (void)::pthread_setname_np(::pthread_self(), buffer);
}

// ---- Folder change notification --------------------------------------------

namespace {

constexpr std::uint32_t kFolderWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

std::string read_proc_value(const char* path) {
    std::ifstream in(path);
    std::string value;
    if (!(in >> value)) {
        return "알 수 없음";
    }
    return value;
}

}  // namespace

struct FolderWatch::State {
    std::string root;
    int inotify = -1;
    int wake = -1;
    std::unordered_map<int, std::string> dirs;  // watch descriptor → folder relative to root

    ~State() {
        if (inotify >= 0) {
            ::close(inotify);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    // A folder moved away: its watches would keep reporting under a stale
    // path, or from outside the tree altogether.
    void forget_tree(const std::string& rel) {
        const std::string prefix = rel + "/";
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (it->second == rel || it->second.starts_with(prefix)) {
                ::inotify_rm_watch(inotify, it->first);
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    void translate(const inotify_event& ev, std::vector<FolderChange>& out) {
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
            FolderChange change;
            change.kind = FolderChange::Kind::Overflow;
            out.push_back(std::move(change));
            return;
        }
        if ((ev.mask & IN_IGNORED) != 0) {
            dirs.erase(ev.wd);
            return;
        }
        const auto dir = dirs.find(ev.wd);
        if (dir == dirs.end() || ev.len == 0) {
            return;
        }
        FolderChange change;
        const std::string_view name(ev.name);
        change.relative_path = dir->second.empty() ? std::string(name) : dir->second + "/" + std::string(name);
        change.is_directory_known = true;
        change.is_directory = (ev.mask & IN_ISDIR) != 0;
        if ((ev.mask & IN_CREATE) != 0) {
            change.kind = FolderChange::Kind::Created;
        } else if ((ev.mask & IN_MOVED_TO) != 0) {
            change.kind = FolderChange::Kind::MovedIn;
        } else if ((ev.mask & IN_MOVED_FROM) != 0) {
            change.kind = FolderChange::Kind::MovedOut;
            if (change.is_directory) {
                forget_tree(change.relative_path);
            }
        } else if ((ev.mask & IN_DELETE) != 0) {
            change.kind = FolderChange::Kind::Deleted;
        } else {
            change.kind = FolderChange::Kind::Modified;
        }
        out.push_back(std::move(change));
    }
};

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch() {
    close();
}

bool FolderWatch::watches_subtree() noexcept {
    return false;
}

FolderWatchError FolderWatch::open(const std::string& root) {
    close();
    auto state = std::make_unique<State>();
    state->root = root;
    FolderWatchError error;
    state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify < 0) {
        const int err = errno;
        if (err == EMFILE) {
            error.kind = FolderWatchError::Kind::Limit;
            error.message = std::string("inotify 인스턴스 한도 초과 (") + std::strerror(err) + ")";
            error.advice = "/proc/sys/fs/inotify/max_user_instances 값(현재 " +
                           read_proc_value("/proc/sys/fs/inotify/max_user_instances") + ")을 늘리십시오";
        } else {
            error.kind = FolderWatchError::Kind::Other;
            error.message = std::strerror(err);
        }
        return error;
    }
    state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake < 0) {
        error.kind = FolderWatchError::Kind::Other;
        error.message = std::strerror(errno);
        return error;
    }
    state_ = std::move(state);
    return error;
}

FolderWatchError FolderWatch::add_folder(const std::string& relative_path) {
    FolderWatchError error;
    if (!state_) {
        error.kind = FolderWatchError::Kind::Other;
        error.message = std::strerror(EBADF);
        return error;
    }
    const std::string full = relative_path.empty() ? state_->root : state_->root + "/" + relative_path;
    // Below the root a symbolic link is never followed out of the tree.
    const int wd = ::inotify_add_watch(state_->inotify, full.c_str(),
                                       kFolderWatchMask | (relative_path.empty() ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
        const int err = errno;
        error.message = std::strerror(err);
        if (err == ENOSPC) {
            error.kind = FolderWatchError::Kind::Limit;
            error.advice = "/proc/sys/fs/inotify/max_user_watches 값(현재 " +
                           read_proc_value("/proc/sys/fs/inotify/max_user_watches") + ")을 늘리십시오";
        } else if (err == ENOENT || err == ENOTDIR) {
            error.kind = FolderWatchError::Kind::Gone;
        } else {
            error.kind = FolderWatchError::Kind::Other;
        }
        return error;
    }
    state_->dirs[wd] = relative_path;
    return error;
}

std::vector<FolderChange> FolderWatch::wait(FolderWatchError& error) {
    error = {};
    std::vector<FolderChange> changes;
    if (!state_) {
        error.kind = FolderWatchError::Kind::Other;
        error.message = std::strerror(EBADF);
        return changes;
    }
    pollfd fds[2] = {{state_->inotify, POLLIN, 0}, {state_->wake, POLLIN, 0}};
    alignas(inotify_event) char buffer[64 * 1024];
    while (changes.empty()) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            error.kind = FolderWatchError::Kind::Other;
            error.message = std::strerror(errno);
            return changes;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return changes;  // the wake-up stays readable: later calls return at once
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t n = ::read(state_->inotify, buffer, sizeof buffer);
        if (n <= 0) {
            continue;  // EAGAIN: nothing after all
        }
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            state_->translate(*ev, changes);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return changes;
}

void FolderWatch::wake() noexcept {
    if (state_) {
        const std::uint64_t one = 1;
        (void)!::write(state_->wake, &one, sizeof one);
    }
}

void FolderWatch::close() noexcept {
    state_.reset();
}

}  // namespace tw::platform
