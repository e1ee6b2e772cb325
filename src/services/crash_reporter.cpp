#include "services/crash_reporter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "models/datetime.h"
#include "platform/platform.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("services.crash_reporter");
}

// Read once: the answers do not change while the program runs, and the
// terminate path should do as little as it can.
const platform::SystemDescription& system_description() {
    static const platform::SystemDescription description = platform::describe_system();
    return description;
}

// "2024-03-01T09:15:00[.ffffff]" -> "crash_20240301_091500.json"
std::string dump_file_name(const std::string& timestamp) {
    return "crash_" + timestamp.substr(0, 4) + timestamp.substr(5, 2) + timestamp.substr(8, 2) + "_" +
           timestamp.substr(11, 2) + timestamp.substr(14, 2) + timestamp.substr(17, 2) + ".json";
}

ordered_json dump_record(std::string_view app_version, std::string_view timestamp, std::string_view type,
                         std::string_view message, std::string_view traceback) {
    const platform::SystemDescription& system = system_description();
    ordered_json record = ordered_json::object();
    record["timestamp"] = std::string(timestamp);
    record["app_version"] = std::string(app_version);
    record["runtime_version"] = system.runtime_version;
    record["platform"] = system.platform;
    record["exception_type"] = std::string(type);
    record["exception_message"] = std::string(message);
    record["traceback"] = std::string(traceback);
    ordered_json environment = ordered_json::object();
    environment["os"] = system.os;
    environment["os_version"] = system.os_version;
    environment["arch"] = system.arch;
    record["environment"] = std::move(environment);
    return record;
}

std::string write_dump(const std::string& crash_dir, std::string_view app_version, std::string_view type,
                       std::string_view message, std::string_view traceback) {
    const std::string timestamp = format_local_iso(now());
    const std::string path = (fs::path(crash_dir) / dump_file_name(timestamp)).string();
    try {
        const std::string text = dump_json(dump_record(app_version, timestamp, type, message, traceback));
        std::error_code ignored;  // a missing folder shows in the write's error
        fs::create_directories(crash_dir, ignored);
        // Straight to the final name, synced: a dump replaces a same-second
        // one, and the process is usually about to die.
        if (const int err = platform::write_file_synced(path, text, true); err != 0) {
            logger()->error("크래시 덤프 저장 실패: {}",
                            platform_error_text(err, path));
        } else {
            logger()->error("크래시 덤프 저장: {}", path);
        }
    } catch (const std::exception& e) {
        logger()->error("크래시 덤프 저장 실패: {}", e.what());
    }
    return path;
}

// ---- the process-wide handlers

// What the terminate handler needs, copied out of the reporter that
// installed it.
struct HandlerTarget {
    std::string app_version;
    std::string crash_dir;
};

struct Installation {
    std::mutex mutex;
    // Guarded by mutex. Every target ever installed stays alive: a crashing
    // thread may still be reading the one being replaced.
    std::vector<std::unique_ptr<const HandlerTarget>> kept;
    bool terminate_installed = false;
    std::atomic<const HandlerTarget*> current{nullptr};
    std::atomic<std::terminate_handler> previous{nullptr};
};

// Never destroyed, so an exception escaping a static destructor at exit
// still finds it.
Installation& installation() {
    static auto* instance = new Installation();
    return *instance;
}

// Not a signal context: std::terminate runs on the throwing thread before the
// stack is unwound, so normal code works and the stack still shows the throw.
[[noreturn]] void on_terminate() noexcept {
    Installation& inst = installation();
    const HandlerTarget* target = inst.current.load();
    // begin_crash_dump() also tells the SIGABRT that the previous handler's
    // abort() raises that this crash has its dump already.
    if (target != nullptr && platform::begin_crash_dump()) {
        try {
            std::string type = platform::current_exception_type_name();
            std::string message;
            if (const std::exception_ptr error = std::current_exception()) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    message = e.what();
                    if (type.empty()) {
                        type = platform::demangle(typeid(e).name());
                    }
                } catch (...) {
                }
            }
            if (type.empty()) {
                type = "Unknown";  // std::terminate() called with no exception
            }
            write_dump(target->crash_dir, target->app_version, type, message, platform::stack_trace(1));
        } catch (...) {
            // Nothing may escape a terminate handler; the crash goes on undocumented.
        }
        platform::end_crash_dump();
    }
    if (const std::terminate_handler previous = inst.previous.load()) {
        previous();  // the usual "terminate called after throwing..." and abort()
    }
    std::abort();
}

// The fatal-signal dump is the same JSON, dumped once now with markers where
// the four values a crash supplies go, then cut at the markers. The handler
// pastes the pieces around its values and so writes exactly what save_crash
// would, without formatting anything itself.
platform::FatalDumpLayout fatal_dump_layout(const std::string& app_version, const std::string& crash_dir) {
    static constexpr std::array<std::string_view, 4> kMarkers = {"@@tw-timestamp@@", "@@tw-type@@", "@@tw-message@@",
                                                                 "@@tw-traceback@@"};
    const std::string text = dump_json(dump_record(app_version, kMarkers[0], kMarkers[1], kMarkers[2], kMarkers[3]));
    platform::FatalDumpLayout layout;
    layout.dir = crash_dir;
    layout.name_prefix = "crash_";
    layout.name_suffix = ".json";
    std::size_t from = 0;
    for (std::size_t i = 0; i < kMarkers.size(); ++i) {
        const std::string quoted = fmt::format("\"{}\"", kMarkers[i]);
        const std::size_t at = text.find(quoted, from);
        if (at == std::string::npos) {
            throw std::logic_error(fmt::format("crash dump marker {} lost in the JSON text", kMarkers[i]));
        }
        layout.pieces[i] = text.substr(from, at - from);
        from = at + quoted.size();
    }
    layout.pieces[4] = text.substr(from);
    return layout;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

CrashReporter::CrashReporter(std::string app_version, std::string crash_dir)
    : app_version_(std::move(app_version)), crash_dir_(std::move(crash_dir)) {
    std::error_code ignored;
    fs::create_directories(crash_dir_, ignored);
}

std::string CrashReporter::default_crash_dir() {
    return (fs::path(platform::app_data_dir()) / "crash").string();
}

void CrashReporter::install_handler() {
    Installation& inst = installation();
    {
        std::lock_guard lock(inst.mutex);
        auto target = std::make_unique<const HandlerTarget>(HandlerTarget{app_version_, crash_dir_});
        inst.current.store(target.get());
        inst.kept.push_back(std::move(target));
        if (!inst.terminate_installed) {
            inst.previous.store(std::set_terminate(on_terminate));
            inst.terminate_installed = true;
        }
    }
    std::string error;
    if (!platform::install_fatal_dump_handlers(fatal_dump_layout(app_version_, crash_dir_), error)) {
        logger()->warn("시그널 크래시 핸들러 설치 실패: {}", error);
    }
    logger()->info("크래시 핸들러 설치 완료");
}

std::string CrashReporter::save_crash(std::string_view exception_type, std::string_view exception_message,
                                      std::string_view traceback) const {
    return write_dump(crash_dir_, app_version_, exception_type, exception_message, traceback);
}

std::vector<ordered_json> CrashReporter::get_crash_reports(std::size_t limit) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(crash_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json" && it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
    files.resize(std::min(files.size(), limit));

    std::vector<ordered_json> reports;
    for (const fs::path& file : files) {
        try {
            ordered_json report = parse_json(read_file(file));
            if (!report.is_object()) {
                continue;
            }
            report["_filename"] = file.filename().string();
            reports.push_back(std::move(report));
        } catch (const std::exception&) {
            // A half-written or foreign file must not hide the others.
        }
    }
    return reports;
}

int CrashReporter::cleanup(int keep_days) const {
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(std::int64_t{keep_days} * 86400);
    int deleted = 0;
    std::error_code ec;
    for (fs::directory_iterator it(crash_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) {
            continue;
        }
        const auto modified = it->last_write_time(entry_ec);
        if (!entry_ec && modified < cutoff && fs::remove(it->path(), entry_ec)) {
            ++deleted;
        }
    }
    if (deleted > 0) {
        logger()->info("크래시 보고서 정리: {}개 삭제", deleted);
    }
    return deleted;
}

}  // namespace tw
