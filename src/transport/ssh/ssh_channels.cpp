#include "transport/ssh/ssh_channels.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "utils/errors.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tw {

namespace {

// The transport's logger: what happens to its sessions is part of its story.
std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("transport.ssh");
    return instance;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string thread_name() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

}  // namespace

SshChannels::Lease::~Lease() {
    if (channel_) {
        channel_->last_used = now_seconds();
        const bool reusable = !discard_ && channel_->session->usable();
        owner_->_give_back(std::move(channel_), reusable);
    }
}

SshChannels::SshChannels(SSHConnection connection) : connection_(std::move(connection)) {}

SshChannels::~SshChannels() { disconnect(); }

std::optional<ExecResult> SshChannels::Channel::take_early(const std::string& command, int timeout_ms) {
    std::optional<Early> taken = std::exchange(early, std::nullopt);
    if (!taken || taken->command != command || now_seconds() - taken->started_at > EARLY_MAX_AGE) {
        return std::nullopt;
    }
    if (taken->result) {
        return std::move(taken->result);
    }
    return session->finish(std::move(taken->started), timeout_ms);
}

void SshChannels::connect(const std::string& early_command) {
    std::shared_ptr<Channel> channel = _connect_fresh(early_command);
    std::vector<std::shared_ptr<Channel>> dropped;
    {
        std::lock_guard lock(lock_);
        dropped.swap(idle_);
        idle_.push_back(std::move(channel));
        sessions_ = 1;
        session_cap_ = SIZE_MAX;
        connected_ = true;
    }
    dropped.clear();
    if (connection_.keepalive_interval > 0 && !keepalive_.joinable()) {
        keepalive_ = std::jthread([this](std::stop_token stop) { _keepalive_loop(stop); });
    }
}

std::shared_ptr<SshChannels::Channel> SshChannels::_connect_fresh(const std::string& early_command) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        generation = ++generation_;
    }
    auto channel = std::make_shared<Channel>(std::make_unique<SshSession>(connection_), generation);
    {
        std::lock_guard session_lock(channel->session->mutex());
        // The clock is read while the SFTP channel opens: each makes the
        // server start a process, and one after the other they took twice
        // as long.
        SshSession& session = *channel->session;
        const double sent = now_seconds();
        std::optional<SshSession::StartedCommand> clock(std::in_place, session.start("date +%s.%N"));
        if (!early_command.empty()) {
            channel->early.emplace(Channel::Early{early_command, session.start(early_command), now_seconds()});
        }
        try {
            session.sftp();
        } catch (const ConnectionError&) {
            // A server that allows only a channel or two per connection
            // refuses the third. The commands are read to their end, which
            // closes their channels, and the SFTP channel is asked for again.
            _take_time_offset(session.finish(std::move(*clock), 5000), sent);
            clock.reset();
            if (channel->early) {
                channel->early->result = session.finish(std::move(channel->early->started), 30000);
            }
            // The server frees a closed channel's slot only on its next turn
            // round its loop, which may come after it has read the request
            // for the new one: a refusal is asked again a few times.
            for (int wait_ms = 20;; wait_ms *= 2) {
                try {
                    session.sftp();
                    break;
                } catch (const ConnectionError&) {
                    if (wait_ms > 640 || !session.usable()) {
                        throw;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                }
            }
        }
        if (clock) {
            _take_time_offset(session.finish(std::move(*clock), 5000), sent);
        }
    }
    channel->last_used = now_seconds();
    last_probe_ = now_seconds();
    return channel;
}

bool SshChannels::disconnect() noexcept {
    bool was_connected = false;
    std::vector<std::shared_ptr<Channel>> dropped;
    {
        std::lock_guard lock(lock_);
        dropped.swap(idle_);
        // Sessions out on lease are dropped when they come back.
        ++generation_;
        sessions_ = 0;
        was_connected = connected_;
        connected_ = false;
    }
    idle_returned_.notify_all();
    dropped.clear();
    if (keepalive_.joinable()) {
        keepalive_.request_stop();
        keepalive_wake_.notify_all();
        keepalive_.join();
        keepalive_ = std::jthread();
    }
    return was_connected;
}

void SshChannels::_give_back(std::shared_ptr<Channel> channel, bool reusable) noexcept {
    {
        std::lock_guard lock(lock_);
        if (channel->generation == generation_) {
            if (reusable && connected_) {
                idle_.push_back(std::move(channel));
            } else {
                --sessions_;
            }
        }
        // Otherwise the session closes as the last reference goes.
    }
    idle_returned_.notify_one();
}

void SshChannels::_take_time_offset(const ExecResult& r, double sent) {
    // Compared with the moment the answer was read, not the moment the
    // command was sent: date runs only after the remote shell has started,
    // which alone took 230 ms on our test machine (more under load) and would
    // otherwise count as clock difference — enough to shift a time by a
    // whole second when it is written back. The answer may have waited while
    // the SFTP channel opened; that wait only widens the window below.
    const double local = now_seconds();
    std::string problem;
    if (!r.completed) {
        problem = r.error;
    } else if (const auto value = parse_double(trim_blanks(r.out))) {
        // The remote clock was read somewhere between sending and the
        // answer: a difference within that window is no difference at all
        // (on the same machine it is always a few milliseconds below zero,
        // which added to a whole-second time and cut to seconds made every
        // uploaded file one second older). A real one counts in whole
        // seconds, the only precision the server's times have, so a time
        // written and read back comes back as it was.
        const double measured = *value - local;
        const double uncertainty = local - sent;
        time_offset_ = std::abs(measured) <= uncertainty ? 0.0 : std::round(measured);
        logger()->debug("SSH 시간 보정 완료: offset={:.0f}s (측정 {:.3f}s, 오차 범위 {:.3f}s)", time_offset_.load(),
                        measured, uncertainty);
        return;
    } else {
        problem = r.out.empty() ? std::string("no output") : fmt::format("not a number: {}", trim_blanks(r.out));
    }
    logger()->debug("SSH 시간 보정 실패 (기본값 사용): {}", problem);
    time_offset_ = 0.0;
}

void SshChannels::_keepalive_loop(std::stop_token stop) {
    const auto interval = std::chrono::seconds(connection_.keepalive_interval);
    std::mutex wait_mutex;
    std::unique_lock wait_lock(wait_mutex);
    while (!stop.stop_requested()) {
        keepalive_wake_.wait_for(wait_lock, stop, interval, [] { return false; });
        if (stop.stop_requested()) {
            break;
        }
        // Sessions on lease are talking to the server anyway; the idle ones
        // are checked out for the moment of their keep-alive.
        const double now = now_seconds();
        std::vector<std::shared_ptr<Channel>> quiet;
        {
            std::lock_guard lock(lock_);
            auto it = std::stable_partition(idle_.begin(), idle_.end(), [&](const auto& c) {
                return now - c->last_used < connection_.keepalive_interval;
            });
            quiet.assign(std::make_move_iterator(it), std::make_move_iterator(idle_.end()));
            idle_.erase(it, idle_.end());
        }
        for (auto& channel : quiet) {
            bool alive = false;
            {
                std::lock_guard session_lock(channel->session->mutex());
                alive = channel->session->send_keepalive();
            }
            channel->last_used = now;
            _give_back(std::move(channel), alive);
        }
    }
}

// ------------------------------------------------------------------ liveness

bool SshChannels::_probe_due() const noexcept { return now_seconds() - last_probe_.load() > probe_interval_.load(); }

std::shared_ptr<SshChannels::Channel> SshChannels::_open_channel(std::uint64_t generation) {
    auto channel = std::make_shared<Channel>(std::make_unique<SshSession>(connection_), generation);
    {
        std::lock_guard session_lock(channel->session->mutex());
        channel->session->sftp();
    }
    logger()->debug("새 SFTP 세션 생성 (Thread: {})", thread_name());
    return channel;
}

SshChannels::Lease SshChannels::lease() {
    std::uint64_t generation = 0;
    for (;;) {
        std::shared_ptr<Channel> channel;
        {
            std::unique_lock lock(lock_);
            if (!connected_) {
                throw ConnectionError("SSH 연결이 없습니다. connect()를 먼저 호출하세요.");
            }
            generation = generation_;
            if (idle_.empty() && sessions_ >= session_cap_) {
                // The server takes no more logins: wait for a session in use.
                const bool woken = idle_returned_.wait_for(
                    lock, std::chrono::seconds(std::max(1, connection_.connection_timeout)), [&] {
                        return !idle_.empty() || !connected_ || generation_ != generation ||
                               sessions_ < session_cap_;
                    });
                if (!woken) {
                    throw TimeoutError("SSH 세션 대기 시간 초과");
                }
                continue;
            }
            if (!idle_.empty()) {
                channel = std::move(idle_.back());
                idle_.pop_back();
            } else {
                ++sessions_;  // this thread opens it
            }
        }
        if (channel) {
            Lease lease(*this, std::move(channel));
            bool dead = !lease.session().alive();
            if (!dead && _probe_due()) {
                // Catches a server that hangs without closing the connection.
                try {
                    lease.sftp().stat(".");
                    last_probe_ = now_seconds();
                } catch (const std::exception&) {
                    dead = true;
                }
            }
            if (!dead) {
                return lease;
            }
            lease.discard();
            break;
        }
        try {
            return Lease(*this, _open_channel(generation));
        } catch (const std::exception& e) {
            std::unique_lock lock(lock_);
            if (generation_ == generation) {
                --sessions_;
                if (sessions_ > 0 && connected_) {
                    // Some servers allow a user only so many logins at once:
                    // share the sessions there are rather than fail.
                    session_cap_ = sessions_;
                    logger()->warn("SSH 세션을 더 열 수 없어 열린 {}개를 나눠 씁니다: {}", sessions_, e.what());
                    continue;
                }
            }
            logger()->warn("SFTP 세션 생성 실패(재시도/폴백 처리됨): {}", e.what());
            break;
        }
    }
    if (!connection_.auto_reconnect) {
        throw ConnectionError("SSH 연결이 끊어졌습니다.");
    }
    return Lease(*this, _reconnect(generation));
}

std::shared_ptr<SshChannels::Channel> SshChannels::_reconnect(std::uint64_t seen_generation) {
    std::lock_guard rebuild(reconnect_mutex_);
    std::uint64_t current = 0;
    {
        std::lock_guard lock(lock_);
        if (!connected_) {
            throw ConnectionError("SSH 연결이 없습니다. connect()를 먼저 호출하세요.");
        }
        current = generation_;
    }
    if (current != seen_generation) {
        // Another thread rebuilt the connection while this one waited.
        try {
            std::shared_ptr<Channel> channel = _open_channel(current);
            std::lock_guard lock(lock_);
            if (generation_ == current) {
                ++sessions_;
            }
            return channel;
        } catch (const std::exception&) {
            // Dropped again already: rebuild it here.
        }
    }
    logger()->warn("SSH 연결 끊김 감지, 재연결 시도...");
    std::string last_error;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        try {
            std::shared_ptr<Channel> channel = _connect_fresh();
            std::vector<std::shared_ptr<Channel>> dropped;
            {
                std::lock_guard lock(lock_);
                dropped.swap(idle_);
                sessions_ = 1;
                session_cap_ = SIZE_MAX;
            }
            idle_returned_.notify_all();
            logger()->info("SSH 연결 성공: {}", connection_.display_name());
            return channel;
        } catch (const std::exception& e) {
            last_error = e.what();
            if (last_error.find("Authentication timeout") == std::string::npos || attempt == 3) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    throw ConnectionError("SSH 재연결 실패: " + last_error);
}


}  // namespace tw
