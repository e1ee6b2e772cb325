#include "services/logger.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "platform/platform.h"
#include "utils/errors.h"
#include "utils/json_io.h"
#include "utils/log.h"

namespace tw {
namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The one SyncLogger sink attached to the components at a time; a newer
// SyncLogger takes its place so that two set-ups never double the output.
struct Attachment {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

Attachment& attachment() {
    static Attachment instance;
    return instance;
}

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" cut into the pieces the formats use.
std::string_view iso_date(std::string_view iso) { return iso.substr(0, 10); }
std::string_view iso_time(std::string_view iso) { return iso.substr(11, 8); }

std::string csv_field(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

spdlog::level::level_enum parse_level_name(std::string_view name) noexcept {
    const std::string key = upper(name);
    if (key == "DEBUG") return spdlog::level::debug;
    if (key == "WARNING") return spdlog::level::warn;
    if (key == "ERROR") return spdlog::level::err;
    if (key == "CRITICAL") return spdlog::level::critical;
    return spdlog::level::info;
}

std::string_view level_name(spdlog::level::level_enum level) noexcept {
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "INFO";
    }
}

spdlog::level::level_enum library_log_level(spdlog::level::level_enum root) noexcept {
    return root <= spdlog::level::debug ? spdlog::level::info : spdlog::level::warn;
}

// ---------------------------------------------------------------------------

struct SyncLogger::Record {
    DateTime time;
    std::string_view level;  // one of level_name()'s literals
    std::string name;
    std::string message;
};

// Unbounded: a burst of records costs memory, never a wait on the writer.
struct SyncLogger::RecordQueue {
    std::mutex mutex;
    std::condition_variable_any ready;
    // Guarded by mutex.
    std::deque<Record> records;
    bool closed = false;
};

// Runs on the logging thread: copies the record and wakes the writer; no
// formatting beyond what spdlog already did, no file access.
class SyncLogger::QueueSink final : public spdlog::sinks::sink {
public:
    explicit QueueSink(std::shared_ptr<RecordQueue> queue) : queue_(std::move(queue)) {}

    void log(const spdlog::details::log_msg& msg) override {
        Record record{std::chrono::floor<std::chrono::microseconds>(msg.time), level_name(msg.level),
                      std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())};
        {
            std::lock_guard lock(queue_->mutex);
            if (queue_->closed) {
                return;
            }
            queue_->records.push_back(std::move(record));
        }
        queue_->ready.notify_one();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    const std::shared_ptr<RecordQueue> queue_;
};

// A log file that rolls over to numbered backups (name.1 newest .. name.N
// oldest) before a record would make it reach `max_bytes`. Several processes
// share the log folder and a virus scanner may hold a file open, so a
// rollover can fail; the file is then reopened and grows past the limit until
// a later rollover succeeds. Nothing is ever truncated, so no line is lost.
// Not thread-safe: used by the writer thread alone. Never throws.
class SyncLogger::RotatingFile {
public:
    RotatingFile(std::string path, std::uintmax_t max_bytes, int backups)
        : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {}
    ~RotatingFile() { close(); }
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    void write(std::string_view line) {
        if (file_ == nullptr) {
            open();
        }
        if (file_ != nullptr && size_ > 0 && size_ + line.size() >= max_bytes_) {
            rollover();
        }
        if (file_ == nullptr) {
            return;  // the folder is gone or unwritable; try again with the next record
        }
        size_ += std::fwrite(line.data(), 1, line.size(), file_);
    }

    void flush() {
        if (file_ != nullptr) {
            std::fflush(file_);
        }
    }

private:
    void open() {
        file_ = std::fopen(path_.c_str(), "ab");
        if (file_ == nullptr) {
            return;
        }
        std::error_code ec;
        const auto size = fs::file_size(path_, ec);
        size_ = ec ? 0 : size;
    }

    void close() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

    void rollover() {
        // Closed first: Windows cannot rename a file its own process holds open.
        close();
        std::error_code ec;
        bool shifted = true;
        for (int i = backups_ - 1; i >= 1 && shifted; --i) {
            const std::string from = numbered(i);
            if (fs::exists(from, ec)) {
                shifted = platform::replace_file(from, numbered(i + 1)) == 0;
            }
        }
        // Renaming the live file over a backup that could not move on would
        // destroy that backup; keep everything and retry at the next record.
        if (shifted) {
            platform::replace_file(path_, numbered(1));
        }
        open();
    }

    std::string numbered(int n) const { return path_ + "." + std::to_string(n); }

    const std::string path_;
    const std::uintmax_t max_bytes_;
    const int backups_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

// ---------------------------------------------------------------------------

namespace {

std::string default_log_dir() { return (fs::path(platform::app_data_dir()) / "logs").string(); }

}  // namespace

SyncLogger::SyncLogger(std::optional<std::string> log_dir, std::string_view level, SyncLoggerOptions options)
    : log_dir_(log_dir ? std::move(*log_dir) : default_log_dir()),
      options_(options),
      queue_(std::make_shared<RecordQueue>()),
      sink_(std::make_shared<QueueSink>(queue_)) {
    std::error_code ec;
    fs::create_directories(log_dir_, ec);
    if (ec) {
        throw_errno(ec.value(), log_dir_);
    }
    text_log_ = std::make_unique<RotatingFile>((fs::path(log_dir_) / "tarnwick.log").string(), options_.max_bytes,
                                               TEXT_BACKUPS);
    json_log_ = std::make_unique<RotatingFile>((fs::path(log_dir_) / "tarnwick.jsonl").string(),
                                               options_.max_bytes, JSON_BACKUPS);

    const auto root = parse_level_name(level);
    log::set_level(root);
    for (const auto name : LIBRARY_LOGGERS) {
        log::get(name)->set_level(library_log_level(root));
    }

    writer_ = std::jthread([this](std::stop_token stop) { _write_loop(std::move(stop)); });

    // The new sink goes in before the old one leaves, so a record logged in
    // between is written (at worst twice), never dropped.
    Attachment& a = attachment();
    std::lock_guard lock(a.mutex);
    log::add_sink(sink_);
    if (a.sink) {
        log::remove_sink(a.sink);
    }
    a.sink = sink_;
}

SyncLogger::~SyncLogger() { stop(); }

void SyncLogger::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    {
        Attachment& a = attachment();
        std::lock_guard lock(a.mutex);
        log::remove_sink(sink_);
        if (a.sink == sink_) {
            a.sink.reset();
        }
    }
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
    }
    if (writer_.joinable()) {
        writer_.request_stop();
        writer_.join();
    }
}

void SyncLogger::_write_loop(std::stop_token stop) {
    std::deque<Record> batch;
    for (;;) {
        {
            std::unique_lock lock(queue_->mutex);
            queue_->ready.wait(lock, stop, [&] { return !queue_->records.empty(); });
            if (queue_->records.empty()) {
                return;  // asked to stop and everything is written
            }
            batch.swap(queue_->records);
        }
        for (const Record& record : batch) {
            _write_record(record);
        }
        batch.clear();
        // Once per batch: a burst costs one flush, a lone record is on disk at once.
        text_log_->flush();
        json_log_->flush();
        if (options_.console != nullptr) {
            std::fflush(options_.console);
        }
    }
}

void SyncLogger::_write_record(const Record& record) {
    // Each output on its own: whatever fails in one (a full disk, a bad
    // allocation) must neither stop the others nor reach any caller.
    std::string iso;
    try {
        iso = format_local_iso(record.time);
    } catch (...) {
        return;
    }
    try {
        std::string line;
        line.reserve(32 + record.name.size() + record.message.size());
        line.append(iso_date(iso)).append(" ").append(iso_time(iso));
        line.append(" [").append(record.level).append("] ");
        line.append(record.name).append(": ").append(record.message).append("\n");
        text_log_->write(line);
    } catch (...) {
    }
    try {
        // dump_json of a single string stays on one line and turns bytes that
        // are not UTF-8 into escapes instead of throwing.
        std::string line = "{\"ts\": " + dump_json(iso) + ", \"level\": " + dump_json(std::string(record.level)) +
                           ", \"name\": " + dump_json(record.name) + ", \"event\": " + dump_json(record.message) +
                           "}\n";
        json_log_->write(line);
    } catch (...) {
    }
    if (options_.console != nullptr) {
        try {
            std::string line = std::string(console_clears_line_ ? "\r\033[K" : "") + "[" + std::string(record.level) +
                               "] " + record.message + "\n";
            std::fwrite(line.data(), 1, line.size(), options_.console);
        } catch (...) {
        }
    }
    try {
        std::string formatted = std::string(iso_time(iso)) + " [" + std::string(record.level) + "] " + record.message;
        _append_entry(LogEntry{record.time, std::string(record.level), record.message, std::move(formatted),
                               record.name});
    } catch (...) {
    }
}

void SyncLogger::_append_entry(LogEntry entry) {
    std::lock_guard lock(ring_mutex_);
    if (ring_.size() >= MEMORY_CAPACITY) {
        ring_.pop_front();
    }
    ring_.push_back(std::move(entry));
}

std::vector<LogEntry> SyncLogger::get_entries(std::optional<std::string> level, int limit) const {
    std::vector<LogEntry> copy;
    {
        std::lock_guard lock(ring_mutex_);
        copy.assign(ring_.begin(), ring_.end());
    }
    if (level) {
        std::erase_if(copy, [&](const LogEntry& e) { return e.level != *level; });
    }
    const auto keep = static_cast<std::size_t>(std::max(limit, 0));
    if (copy.size() > keep) {
        copy.erase(copy.begin(), copy.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return copy;
}

void SyncLogger::clear_entries() {
    std::lock_guard lock(ring_mutex_);
    ring_.clear();
}

void SyncLogger::export_log(const std::string& filepath, std::optional<std::string> level) const {
    export_entries(get_entries(std::move(level), 99999), filepath);
}

std::vector<LogEntry> SyncLogger::read_log_files(const std::string& log_dir) {
    std::vector<LogEntry> entries;
    const fs::path base = fs::path(log_dir) / "tarnwick.jsonl";
    for (int backup = JSON_BACKUPS; backup >= 0; --backup) {
        const fs::path file = backup == 0 ? base : fs::path(base.string() + "." + std::to_string(backup));
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            try {
                const ordered_json record = parse_json(line);
                LogEntry e;
                e.timestamp = parse_local_iso(record.at("ts").get<std::string>());
                e.level = record.at("level").get<std::string>();
                e.name = record.at("name").get<std::string>();
                e.message = record.at("event").get<std::string>();
                const std::string iso = format_local_iso(e.timestamp);
                e.formatted = std::string(iso_time(iso)) + " [" + e.level + "] " + e.message;
                entries.push_back(std::move(e));
            } catch (const std::exception&) {
                // a line cut by a crash or written by something else
            }
        }
    }
    return entries;
}

void SyncLogger::export_entries(const std::vector<LogEntry>& entries, const std::string& filepath) {
    const std::string extension = lower(fs::path(filepath).extension().string());
    std::string content;
    if (extension == ".json") {
        ordered_json array = ordered_json::array();
        for (const auto& e : entries) {
            array.push_back(ordered_json{
                {"ts", format_local_iso(e.timestamp)}, {"level", e.level}, {"name", e.name}, {"message", e.message}});
        }
        content = dump_json(array, 2);
    } else if (extension == ".csv") {
        content = "timestamp,level,name,message\n";
        for (const auto& e : entries) {
            content += csv_field(format_local_iso(e.timestamp)) + "," + csv_field(e.level) + "," +
                       csv_field(e.name) + "," + csv_field(e.message) + "\n";
        }
    } else {
        for (const auto& e : entries) {
            content += e.formatted;
            content += '\n';
        }
    }
    // Written beside the target and renamed over it, so a failure never
    // leaves a half-written export (or a damaged earlier one) behind.
    const std::string temp = filepath + ".tarnwick.tmp";
    if (const int err = platform::write_file_synced(temp, content, false); err != 0) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw_platform_error(err, filepath);
    }
    if (const int err = platform::replace_file(temp, filepath); err != 0) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw_platform_error(err, filepath);
    }
}

}  // namespace tw
