#pragma once

// Every component logs under its source path with dots for slashes
// ("transport.local", "transport.ssh.credential_store"). All loggers share one
// fan-out sink, so whatever output the program configures (files, console,
// the in-memory ring) reaches every component, and tests can attach a sink to
// see exactly what was logged.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace tw::log {

// The logger of one component; created on first use, then shared.
// Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view component);

// Attaches or detaches an output for every component's records. Thread-safe.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Threshold for every component (the `log_level` setting).
void set_level(spdlog::level::level_enum level);

}  // namespace tw::log
