#pragma once

// The seam to the operating system: the few calls that differ between Windows
// and other systems. Everything else in Tarnwick is portable C++ and never
// tests _WIN32 itself. Each function says what it does off Windows.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::platform {

// Windows: the process's application user-model identity (taskbar grouping,
// desktop notices); a failure is ignored. Elsewhere nothing to do.
void set_app_identity(std::string_view identity) noexcept;
// Called first thing in main, before any thread starts. With the GNU C
// library, caps the allocator's per-thread arenas at twice the cores: a run
// frees on one worker what it allocated on another, and every extra arena
// keeps its own free pages (about 5 MiB of 80 for a first copy of 100,000
// files on two cores), for no gain in speed. Nothing elsewhere.
void tune_memory_allocator() noexcept;

// The user's home directory: $HOME (USERPROFILE on Windows), else the
// account's home directory.
std::string home_dir();

// Where the per-user data lives, and why there. Not created here.
// $APPDATA/Tarnwick when APPDATA is set (the Windows layout, and how tests
// keep their data apart). Elsewhere ${XDG_DATA_HOME:-~/.local/share}/tarnwick,
// unless ~/Tarnwick already holds this program's files (profiles.json or the
// history database tarnwick.db) from an earlier build: that folder is then
// used as it is, so one user's data is never split in two nor moved behind
// their back. Windows: $APPDATA\Tarnwick, else Tarnwick under the home.
struct DataFolder {
    enum class Origin { APPDATA, XDG, HOME_LEGACY };
    std::string path;
    Origin origin = Origin::XDG;
};
DataFolder locate_data_folder();
// locate_data_folder().path.
std::string app_data_dir();

// Windows: the "\\?\" (or "\\?\UNC\") form that lifts the 260-character
// limit, made from an absolute, normalised path. Elsewhere: `path` unchanged.
std::string long_path(std::string_view path);
// The Windows rule itself, as pure string work so that it is testable on every
// system: `cwd` stands in for the process's current directory.
std::string windows_long_path(std::string_view path, std::string_view cwd);

// Renames `src` over `dst` in one step, replacing an existing `dst`
// atomically, so a reader sees the old file or the new one and a crash never
// leaves neither: POSIX rename; on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. Returns 0, or the
// failure as an errno value (POSIX) / a Windows error code: read it with
// platform_error_text / throw_platform_error (utils/errors.h).
int replace_file(const std::string& src, const std::string& dst) noexcept;

// Writes all of `data` to the open file descriptor `fd` (on Windows a C
// runtime descriptor), writing on after a short write and after a signal
// interrupted the call. Returns 0, or the failure as an errno value (EIO
// when the system took nothing and gave no reason); what went before a
// failure may have been written. Safe in a signal handler off Windows.
int write_all(int fd, std::string_view data) noexcept;

// Writes `bytes` to `path` (created, or truncated when present) and forces
// them to the disk before returning, so that a rename which follows can never
// expose a file whose data is still only in memory. With `owner_only` a new
// file is readable by its owner alone from the start. Returns 0, or the
// failure as an errno value (POSIX) / a Windows error code, read as above.
int write_file_synced(const std::string& path, std::string_view bytes, bool owner_only) noexcept;
// Makes a completed rename in `dir` durable; best effort (some file systems
// refuse to sync a directory, and Windows has nothing to do).
void sync_directory(const std::string& dir) noexcept;

// Moves `path` to the desktop's trash / recycle bin. Never deletes permanently
// and never throws; false with a reason in `error` when the trash could not
// take the file (or there is none).
bool move_to_trash(const std::string& path, std::string& error);

// Windows DPAPI for the current user. dpapi_available() is false elsewhere,
// and the other two then throw.
bool dpapi_available() noexcept;
std::string dpapi_protect(std::string_view data);    // throws "CryptProtectData 실패"
std::string dpapi_unprotect(std::string_view blob);  // throws "CryptUnprotectData 실패"

// Makes a file owner read/write only (mode 600); best effort, never throws.
void restrict_to_owner(const std::string& path) noexcept;


// ---- Crash dumps -----------------------------------------------------------

// The system as a crash dump describes it. Reads the system; call it in normal
// code, never from a signal handler.
struct SystemDescription {
    std::string platform;         // one line: system, release, machine, C library
    std::string runtime_version;  // compiler, C++ library and C library versions
    std::string os;               // "Linux", "Windows", ...
    std::string os_version;       // kernel release / Windows version and build
    std::string arch;             // "x86_64", "AMD64", ...
};
SystemDescription describe_system();

// The calling thread's stack, one frame a line, innermost first, C++ names
// demangled where the symbol is known. Leaves out its own frame and `skip`
// more. Allocates, so it is for normal code and terminate handlers only.
std::string stack_trace(int skip = 0);

// Readable form of a C++ type name as typeid(...).name() gives it.
std::string demangle(const char* name);
// The type of the exception being handled on this thread (inside a catch
// block, or in a terminate handler reached through an uncaught exception),
// demangled; "" when there is none or the compiler cannot tell.
std::string current_exception_type_name();

// The dump a fatal signal leaves (SIGSEGV, SIGABRT, SIGBUS, SIGFPE; on
// Windows an unhandled structured exception). Everything but four values is
// prepared in normal code, so that the handler only fills those in and copies
// bytes. The file `dir`/`name_prefix`YYYYMMDD_HHMMSS`name_suffix` (local time,
// replaced when present) receives
//     pieces[0] timestamp pieces[1] type pieces[2] message pieces[3] trace pieces[4]
// where each value is a JSON string with its quotes: the local time as
// "YYYY-MM-DDTHH:MM:SS[.ffffff]", the signal's name ("SIGSEGV"; Windows: the
// exception code's name), its description with the faulting address when the
// system gave one, and the raw stack trace.
struct FatalDumpLayout {
    std::string dir;
    std::string name_prefix;
    std::string name_suffix;
    std::array<std::string, 5> pieces;
};

// The first call installs the handlers; each writes the dump (unless one was
// already written, see begin_crash_dump) and then hands the signal to the
// disposition that was in place before, so the default action still ends the
// process with that signal and its core dump. The calling thread also gets an
// alternate signal stack so that a stack overflow is still recorded. Later
// calls only replace the layout. False with `error` when a handler could not
// be installed. Windows: SetUnhandledExceptionFilter, chained to the previous
// filter.
bool install_fatal_dump_handlers(const FatalDumpLayout& layout, std::string& error);

// One dump per crash. The first caller (a fatal-signal handler or the
// terminate path) gets true and calls end_crash_dump() once its file is
// written; every later caller gets false. A fatal signal that arrives after a
// dump was written (the abort() that ends the terminate path) only passes the
// signal on; one raised by another thread while a dump is being written waits
// a moment for it. Async-signal-safe.
bool begin_crash_dump() noexcept;
void end_crash_dump() noexcept;

// ---- Single instance -------------------------------------------------------

// The token that marks the first desktop instance. The system drops it when
// the process ends, however it ends, so a crashed instance never blocks the
// next start.
// Windows: the named mutex `mutex_name`, created not owned (`lock_file` is not
// used). Elsewhere: an exclusive, non-blocking flock on `lock_file` (its
// folder is created), which then holds our process id. The file is opened
// close-on-exec so that programs we start never inherit the lock.
struct InstanceLock {
    enum class State { Acquired, HeldElsewhere, Failed };
    State state = State::Failed;
    std::intptr_t handle = -1;  // when Acquired: give it to release_instance_lock
    std::string error;          // when Failed: the system's message
};
InstanceLock acquire_instance_lock(const std::string& mutex_name, const std::string& lock_file);
void release_instance_lock(std::intptr_t handle) noexcept;
// True where the token is a named mutex (Windows), false where it is a lock file.
bool instance_lock_is_named_mutex() noexcept;

// One owner's hold on such a token, given back by release() or when the
// object ends. Not thread-safe.
class InstanceLockHold {
public:
    InstanceLockHold(std::string mutex_name, std::string lock_file);
    ~InstanceLockHold();
    InstanceLockHold(const InstanceLockHold&) = delete;
    InstanceLockHold& operator=(const InstanceLockHold&) = delete;

    // Takes the token unless this object holds it already (then Acquired at
    // once). Never throws: whatever kept the system from answering comes back
    // as Failed with its message, and the caller decides what that means.
    InstanceLock try_acquire();
    void release() noexcept;
    bool held() const noexcept { return handle_ != kNoHandle; }

    const std::string& mutex_name() const noexcept { return mutex_name_; }
    const std::string& lock_file() const noexcept { return lock_file_; }

private:
    static constexpr std::intptr_t kNoHandle = -1;

    const std::string mutex_name_;
    const std::string lock_file_;
    std::intptr_t handle_ = kNoHandle;
};

// Restores (show command 9) and brings to the foreground the first visible
// top-level window, in the system's order, whose title begins with
// `title_prefix`. False when there is none, or with `error` set when the
// system refused. Elsewhere there is no window to find: always false.
bool activate_window(std::string_view title_prefix, std::string& error);

// ---- Child processes -------------------------------------------------------

// True when built for Windows.
bool is_windows() noexcept;

// The absolute path of the running executable; "" when the system cannot say.
std::string executable_path();

// What a child process did. `started` false means it never ran (`error` holds
// the system's reason, e.g. the program is missing); otherwise `exit_code`
// is its exit status (128 + the signal number when a signal ended it).
struct ProcessResult {
    bool started = false;
    bool timed_out = false;  // killed after the time-out; exit_code is then -1
    int exit_code = -1;
    std::string out;         // standard output
    std::string err;         // standard error
    std::string error;       // why it did not start
};

// Runs argv[0] (looked up on PATH) with the rest as its arguments. The
// arguments travel as a vector: no shell ever reads them (POSIX: posix_spawnp;
// Windows: one command line quoted by windows_command_line, CREATE_NO_WINDOW
// so no console flashes up). Standard input is empty; both outputs are
// captured. `env` adds variables to (or replaces them in) the inherited
// environment, which is how a caller passes text to a script as data.
// `timeout_ms` > 0 kills the child once it has run that long. Never throws
// for a failure of the child; blocks until the child ended.
ProcessResult run_process(const std::vector<std::string>& argv, int timeout_ms = 0,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

// The standard Windows rule (the one CommandLineToArgvW and the C runtime
// read back) that makes `arg` arrive as exactly one argument: left alone when
// it is not empty and holds no blank, tab, line break or double quote;
// otherwise in double quotes, with the backslashes before a quote or before
// the closing quote doubled and each quote escaped. Pure string work, the
// same on every system.
std::string windows_quote_argument(std::string_view arg);
// The arguments quoted one by one and joined with blanks.
std::string windows_command_line(const std::vector<std::string>& argv);

// ---- Desktop integration ---------------------------------------------------

// Shows a desktop notice with a title line and a message under `app_name`.
// Linux: the freedesktop notification service (org.freedesktop.Notifications)
// on the session bus, through GDBus, the texts escaped where the service
// reads markup. Windows: a toast of the generic template posted by PowerShell
// (10-second limit, no console window), the texts handed over as data in
// environment variables and XML-escaped before they reach the toast. Blocks
// for the call; false with the reason in `error` (no bus, no service, the
// service refused, PowerShell failed). Never throws.
bool show_desktop_notice(std::string_view app_name, std::string_view title, std::string_view message,
                         std::string& error);

// A connection to the desktop's notice service held for the life of the
// object, so that a notice can offer actions and the user's choice comes
// back. Linux: one GDBus connection to org.freedesktop.Notifications with a
// thread of its own that receives ActionInvoked; actions are offered only
// where the service lists "actions" among its capabilities, and a choice
// made on a notice of another program, or of another channel, is ignored.
// The connection is opened by the first show() and opened again after the
// bus dropped it. Windows: notices as show_desktop_notice posts them, never
// with actions.
//
// Thread-safe: show() may be called from any thread; `on_action` is called
// with the action's key on the channel's own thread, never after the
// destructor returned.
class NoticeChannel {
public:
    using ActionHandler = std::function<void(const std::string& action)>;
    struct Action {
        std::string key;
        std::string label;
    };

    explicit NoticeChannel(ActionHandler on_action);
    ~NoticeChannel();
    NoticeChannel(const NoticeChannel&) = delete;
    NoticeChannel& operator=(const NoticeChannel&) = delete;

    // Shows a notice as show_desktop_notice does, offering `actions` where
    // the service takes them. Blocks for the call; false with the reason in
    // `error`. Never throws.
    bool show(std::string_view app_name, std::string_view title, std::string_view message,
              const std::vector<Action>& actions, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Windows: sets (enabled) or deletes the string value `name` under the
// current user's Software\Microsoft\Windows\CurrentVersion\Run key; a
// missing value is not an error when deleting. Elsewhere there is no such
// key: false with a reason.
bool set_run_at_logon(std::string_view name, std::string_view command, bool enabled, std::string& error);

// ---- Windows trust ---------------------------------------------------------

// Windows: the process runs with administrator rights (the shell's
// IsUserAnAdmin test); false on error. Elsewhere always false.
bool is_admin() noexcept;

// Windows: deletes the alternate data stream "Zone.Identifier" of `path`, the
// mark of a file downloaded from the internet. True when no mark is left;
// `existed` tells whether there was one. False with `error` when it could not
// be looked at or deleted. Elsewhere there are no such streams: false with a
// reason, `existed` false.
bool remove_zone_identifier_stream(const std::string& path, bool& existed, std::string& error);

// Names the calling thread for debuggers and process listings (cut to what
// the system takes); best effort.
void set_current_thread_name(std::string_view name) noexcept;

// ---- Folder change notification --------------------------------------------

// One change below a watched folder, as the system reported it.
struct FolderChange {
    enum class Kind {
        Created,
        Modified,  // content, size, times or attributes
        Deleted,
        MovedIn,   // renamed or moved to this path
        MovedOut,  // renamed or moved away from this path
        Overflow,  // notices were lost: anything below the folder may have changed
    };
    Kind kind = Kind::Modified;
    // Relative to the watched folder, "/" between the parts; empty for Overflow.
    std::string relative_path;
    // Linux says whether the entry is a folder; Windows does not, and the
    // receiver then has to look at the entry itself (which may be gone).
    bool is_directory_known = false;
    bool is_directory = false;
};

struct FolderWatchError {
    enum class Kind {
        None,
        Limit,  // a system limit on watches ran out
        Gone,   // the folder vanished or is no folder
        Other,
    };
    Kind kind = Kind::None;
    std::string message;  // the system's text (for Limit: which limit, then the text)
    std::string advice;   // for Limit: how to raise it, as one sentence; else empty
    explicit operator bool() const noexcept { return kind != Kind::None; }
};

// The system's change notification for a folder tree, read by one thread.
// Linux: one inotify instance with a watch per folder (add_folder); a folder
// moved away stops being watched by itself, and one moved or created inside
// gets no watch until it is added. Windows: ReadDirectoryChangesW over the
// whole tree on a directory handle with overlapped I/O, so open() alone
// covers every sub-folder and add_folder() does nothing.
class FolderWatch {
public:
    FolderWatch();
    ~FolderWatch();  // close()
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // True where open() watches the whole tree (Windows).
    static bool watches_subtree() noexcept;

    // Starts watching `root`. Changes made from here on are kept for wait().
    FolderWatchError open(const std::string& root);
    // Also watches the folder `relative_path` ("" is the root itself) unless
    // watches_subtree(). Calls come from the thread that calls wait(), or
    // before that thread exists.
    FolderWatchError add_folder(const std::string& relative_path);
    // Blocks until changes arrive and returns them in order; never returns an
    // empty batch for changes. Empty with `error` unset: woken by wake(), and
    // every later call returns at once. Empty with `error` set: the watch
    // failed and is of no further use.
    std::vector<FolderChange> wait(FolderWatchError& error);
    // Ends a wait() in progress or to come; any thread.
    void wake() noexcept;
    // Releases the watch; no wait() may be in progress.
    void close() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tw::platform
