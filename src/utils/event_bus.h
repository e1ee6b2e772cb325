#pragma once

// Progress and status travel from worker threads (the engine, the scheduler)
// to the one thread that draws the interface. emit() only enqueues; the
// subscribers run later, on whichever thread calls process_events() (the main
// window drains 30 events every 80 ms), so a subscriber may touch widgets.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw {

enum class EventType {
    SYNC_STARTED,
    SYNC_TOTAL_SIZE,
    SYNC_PROGRESS,
    SYNC_FILE_STARTED,
    SYNC_FILE_DONE,
    SYNC_TARGET_DONE,
    SYNC_COMPLETED,
    SYNC_ERROR,
    SYNC_CANCELLED,
    // A starter's word that its call to run a profile returned: it follows
    // that run's own events on the bus, so whoever reads it has read them.
    RUN_RETURNED,
    SCAN_STARTED,
    SCAN_PROGRESS,
    SCAN_COMPLETED,
    LANGUAGE_CHANGED,
    THEME_CHANGED,
    SSH_CONNECTING,
    SSH_CONNECTED,
    SSH_DISCONNECTED,
    SSH_ERROR,
    LOG_MESSAGE,
    STATUS_UPDATE,
};

std::string_view to_string(EventType type) noexcept;

// A payload is a JSON object: it carries integers, doubles, texts, booleans
// and lists of maps (SYNC_COMPLETED's `target_results`) without a type of its own.
using EventData = nlohmann::ordered_json;

struct Event {
    EventType type;
    EventData data = EventData::object();
    std::string source = {};
};

using EventCallback = std::function<void(const Event&)>;
using SubscriptionId = std::uint64_t;

// The process-wide bus. Thread-safe: emit from any thread; subscribe and
// unsubscribe from any thread, also from inside a callback (the change
// applies from the next event); callbacks run only inside process_events().
class EventBus {
public:
    // The one instance, created on first use.
    static std::shared_ptr<EventBus> instance();
    // Forgets the instance: the next instance() is a fresh, empty bus.
    // Holders of the old one keep a working (but disconnected) bus.
    static void reset();

    // Appends the callback to the type's list. The same callable subscribed
    // twice is called twice. `owner` groups registrations for unsubscribe.
    SubscriptionId subscribe(EventType type, EventCallback callback, const void* owner = nullptr);
    // Removes one registration; an unknown id is ignored.
    void unsubscribe(EventType type, SubscriptionId id);
    // Removes every registration of `owner` for the type.
    void unsubscribe(EventType type, const void* owner);

    // Enqueues and returns at once; never calls a subscriber. `data` must be
    // a JSON object (null becomes an empty object). An event of a type that
    // nobody subscribes to is dropped here rather than when it is taken: a
    // process without the window (the command line) never drains the queue,
    // and a long run would otherwise hold every progress event in memory.
    void emit(EventType type, EventData data = EventData::object(), std::string source = {});

    // Whether anyone listens to `type`; hot paths skip building a payload
    // nobody will read.
    bool has_subscribers(EventType type) const;

    // Delivers at most `max_events` queued events in emit order, each to a
    // copy of its type's callbacks in subscription order. A callback that
    // throws is reported on standard output and the rest still run.
    // Returns the number of events taken (events nobody subscribed to are
    // taken and dropped).
    int process_events(int max_events = 50);

    // Discards everything queued.
    void clear();
    std::size_t pending() const;

private:
    EventBus() = default;

    struct Subscription {
        SubscriptionId id;
        const void* owner;
        EventCallback callback;
    };

    // Guarded by subscribers_mutex_.
    mutable std::mutex subscribers_mutex_;
    std::map<EventType, std::vector<Subscription>> subscribers_;
    SubscriptionId next_id_ = 1;

    // Guarded by queue_mutex_; unbounded.
    mutable std::mutex queue_mutex_;
    std::deque<Event> queue_;
};

}  // namespace tw
