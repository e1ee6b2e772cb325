#pragma once

// Records what one component logs while the object lives, down to debug level:
//
//     test::LogCapture logs("core.safe_transfer");
//     ... run the code ...
//     EXPECT_EQ(logs.at(spdlog::level::warn), std::vector<std::string>{"..."});
//
// Sets the global log threshold to debug and back to info (the default) when
// it ends. Thread-safe to log into; read it after the code under test ended.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "utils/log.h"

namespace tw::test {

class LogCapture {
public:
    explicit LogCapture(std::string component) : component_(std::move(component)) {
        log::set_level(spdlog::level::debug);
        log::add_sink(sink_);
    }
    ~LogCapture() {
        log::remove_sink(sink_);
        log::set_level(spdlog::level::info);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The component's messages at `level`, oldest first.
    std::vector<std::string> at(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& msg : sink_->last_raw()) {
            if (msg.logger_name == component_ && msg.level == level) {
                out.emplace_back(msg.payload.data(), msg.payload.size());
            }
        }
        return out;
    }
    // All of the component's messages, oldest first.
    std::vector<std::string> all() const {
        std::vector<std::string> out;
        for (const auto& msg : sink_->last_raw()) {
            if (msg.logger_name == component_) {
                out.emplace_back(msg.payload.data(), msg.payload.size());
            }
        }
        return out;
    }

private:
    const std::string component_;
    const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
};

}  // namespace tw::test
