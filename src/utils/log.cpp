/*
 * Holds one process-wide fan-out sink and level. Every component logger, registered with spdlog on
 * first request, writes to the same outputs at the same threshold. Sinks added later still reach
 * older loggers, because each logger holds the fan-out rather than the sinks themselves.
 */
#include "utils/log.h"

#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace tw::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view component) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::string name(component);
    // A name already in spdlog's registry returns that logger with whatever sinks and level it
    // has. Holding the mutex across lookup, creation and registration keeps two callers from
    // creating the same name.
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(name, r.fanout);
    logger->set_level(r.level);
    spdlog::register_logger(logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    // No registry lock is taken here; the _mt distribution sink guards its own list of sinks.
    registry().fanout->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    registry().fanout->remove_sink(sink);
}

void set_level(spdlog::level::level_enum level) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    // apply_all reaches every logger in spdlog's registry, including ones not made by get().
    // Storing the level under the same mutex means a logger created concurrently gets the new
    // level either way.
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

}  // namespace tw::log
