#pragma once

// Process-wide log output. Components keep logging through tw::log::get();
// SyncLogger attaches one sink to the facade's fan-out that only copies each
// record into a queue, and one writer thread hands the records, in queue
// order, to the rotating text log, the rotating JSON-lines log, the console
// and the in-memory ring that the log page shows and exports. A logging call
// therefore never waits for a disk, however slow the log folder is.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/common.h>

#include "models/datetime.h"

namespace tw {

// One record as the log page shows it.
struct LogEntry {
    DateTime timestamp;   // creation of the record, microseconds
    std::string level;    // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"
    std::string message;
    std::string formatted;  // "HH:MM:SS [LEVEL] message", local time
    std::string name;       // component, e.g. "core.sync_engine"
};

struct SyncLoggerOptions {
    // Size at which each log file rolls over to a numbered backup.
    std::uintmax_t max_bytes = 10485760;
    // Where the console copy goes; nullptr for none. Not closed by the logger.
    std::FILE* console = stderr;
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (any letter case); any
// other name gives info.
spdlog::level::level_enum parse_level_name(std::string_view name) noexcept;
// The level's name as logs show it; trace counts as DEBUG, anything unknown
// as INFO.
std::string_view level_name(spdlog::level::level_enum level) noexcept;

// Components under which third-party libraries' own diagnostics are to be
// forwarded (SSH, job scheduling, file-change notification). Their chatter
// would flood the logs, so they are held at library_log_level(root).
inline constexpr std::array<std::string_view, 3> LIBRARY_LOGGERS = {"lib.ssh", "lib.scheduler", "lib.watcher"};
// WARNING, or INFO when the process logs at DEBUG (or finer).
spdlog::level::level_enum library_log_level(spdlog::level::level_enum root) noexcept;

// Thread-safe: any thread may log, read or export; stop() is called by the
// owner (the desktop container or the command line) once at shutdown.
class SyncLogger {
public:
    static constexpr std::size_t MEMORY_CAPACITY = 5000;
    static constexpr int TEXT_BACKUPS = 5;
    static constexpr int JSON_BACKUPS = 3;

    // Creates the log folder (default: "logs" in the data folder), sets the
    // threshold of every component from `level`, and starts the writer. A
    // SyncLogger created earlier in the process stops receiving records, so
    // output is never doubled. Throws when the folder cannot be created.
    explicit SyncLogger(std::optional<std::string> log_dir = std::nullopt, std::string_view level = "INFO",
                        SyncLoggerOptions options = {});
    // Stops, as stop() does.
    ~SyncLogger();
    SyncLogger(const SyncLogger&) = delete;
    SyncLogger& operator=(const SyncLogger&) = delete;

    // Detaches from the components, writes every record queued so far, then
    // ends the writer thread. Records logged afterwards are not written.
    // Idempotent.
    void stop();

    // Oldest first: the ring's entries whose level name equals `level` (all
    // when none is given), then the last `limit` of them.
    std::vector<LogEntry> get_entries(std::optional<std::string> level = std::nullopt, int limit = 500) const;
    // Empties the ring; the files are untouched.
    void clear_entries();
    // Writes get_entries(level, 99999) to `filepath`, replacing it: ".json"
    // an array of {ts, level, name, message}, ".csv" quoted columns under a
    // header, any other extension the formatted texts (extension compared
    // without regard to case). The file appears complete or not at all.
    // Throws the OS error (e.g. PermissionDeniedError) naming `filepath`.
    void export_log(const std::string& filepath, std::optional<std::string> level = std::nullopt) const;

    const std::string& log_dir() const noexcept { return log_dir_; }

    // While on, every console line first clears the terminal line it starts
    // on, so that a live progress line drawn there is not left mixed into it.
    void set_console_clears_line(bool on) noexcept { console_clears_line_ = on; }

    // The records the log files in `log_dir` hold (the JSON-lines log and its
    // numbered backups), oldest first; lines that do not parse are passed
    // over. What a new process can export of the runs before it.
    static std::vector<LogEntry> read_log_files(const std::string& log_dir);
    // Writes `entries` as export_log does.
    static void export_entries(const std::vector<LogEntry>& entries, const std::string& filepath);

private:
    struct Record;
    struct RecordQueue;
    class QueueSink;
    class RotatingFile;

    void _write_loop(std::stop_token stop);
    void _write_record(const Record& record);
    void _append_entry(LogEntry entry);

    // Constant after construction.
    const std::string log_dir_;
    const SyncLoggerOptions options_;
    const std::shared_ptr<RecordQueue> queue_;
    const std::shared_ptr<QueueSink> sink_;

    // Touched only by the writer thread.
    std::unique_ptr<RotatingFile> text_log_;
    std::unique_ptr<RotatingFile> json_log_;

    // Guarded by ring_mutex_.
    mutable std::mutex ring_mutex_;
    std::deque<LogEntry> ring_;

    std::atomic<bool> console_clears_line_{false};

    // Serialises stop(); writer_ is started in the constructor and joined there.
    std::mutex stop_mutex_;
    std::jthread writer_;
};

}  // namespace tw
