#pragma once

// Crash dumps: a JSON record in the data folder's `crash` folder for every
// error that escapes the program's main flow, so that a crash leaves a trace
// on this computer (nothing is sent anywhere). Two ways in:
//  - an uncaught C++ exception reaching std::terminate: the dump names the
//    exception's type and what(), with the stack at the throw;
//  - a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE; on Windows an
//    unhandled structured exception): the dump names the signal, written by
//    an async-signal-safe handler from text prepared at installation.
// Either way the handler that was in place before runs afterwards, so the
// usual error output and exit status stay as they were.
//
// A dump's keys, in this order: timestamp, app_version, runtime_version,
// platform, exception_type, exception_message, traceback, environment (os,
// os_version, arch). The file is crash_YYYYMMDD_HHMMSS.json (local time); a
// second crash within the same second replaces the first.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_io.h"
#include "version.h"

namespace tw {

// Thread-safe: its state is constant after construction.
class CrashReporter {
public:
    // Creates `crash_dir` when missing; failing that is not an error here (the
    // first dump reports it), because the reporter must never stop start-up.
    explicit CrashReporter(std::string app_version = std::string(VERSION),
                           std::string crash_dir = default_crash_dir());

    // `crash` in the data folder.
    static std::string default_crash_dir();

    const std::string& crash_dir() const noexcept { return crash_dir_; }
    const std::string& app_version() const noexcept { return app_version_; }

    // Makes this reporter the process-wide handler of uncaught exceptions and
    // fatal signals, remembering the handlers in place before. The program
    // entry calls it once, as early as it can. A later call (another reporter)
    // only redirects dumps to that reporter's folder and version; handlers are
    // never stacked. They stay installed when the reporter is destroyed, with
    // their own copy of what they need, so a crash during shutdown is recorded
    // too. Logs "크래시 핸들러 설치 완료".
    void install_handler();

    // Writes a dump for the given error now and returns its path, also when
    // writing failed (then logged as "크래시 덤프 저장 실패: {error}").
    std::string save_crash(std::string_view exception_type, std::string_view exception_message,
                           std::string_view traceback) const;

    // The newest dumps: the folder's .json files by name, descending, the
    // first `limit` of them, each parsed and given "_filename". Files that
    // cannot be read or parsed are skipped.
    std::vector<ordered_json> get_crash_reports(std::size_t limit = 20) const;

    // Deletes the folder's files last modified more than `keep_days` days ago;
    // returns how many were deleted.
    int cleanup(int keep_days = 30) const;

private:
    const std::string app_version_;
    const std::string crash_dir_;
};

}  // namespace tw
