/*
 * Implements the process-wide event bus as a lazily created shared singleton with two independent
 * locks: one for the subscriber lists and the id counter, one for the event queue. emit checks for
 * subscribers and then appends to the queue. process_events pops one event at a time, copies that
 * type's subscriber list under the other lock, and calls the copies with no lock held. The two bus
 * locks are never held together, so emitting from a callback or from another thread cannot
 * deadlock against a delivery in progress.
 */
#include "utils/event_bus.h"

#include <algorithm>
#include <iostream>

namespace tw {
namespace {

// Guards only the global pointer; the bus's own members have their own locks.
std::mutex g_instance_mutex;
std::shared_ptr<EventBus> g_instance;

}  // namespace

std::string_view to_string(EventType type) noexcept {
    switch (type) {
    case EventType::SYNC_STARTED: return "SYNC_STARTED";
    case EventType::SYNC_TOTAL_SIZE: return "SYNC_TOTAL_SIZE";
    case EventType::SYNC_PROGRESS: return "SYNC_PROGRESS";
    case EventType::SYNC_FILE_STARTED: return "SYNC_FILE_STARTED";
    case EventType::SYNC_FILE_DONE: return "SYNC_FILE_DONE";
    case EventType::SYNC_TARGET_DONE: return "SYNC_TARGET_DONE";
    case EventType::SYNC_COMPLETED: return "SYNC_COMPLETED";
    case EventType::SYNC_ERROR: return "SYNC_ERROR";
    case EventType::SYNC_CANCELLED: return "SYNC_CANCELLED";
    case EventType::RUN_RETURNED: return "RUN_RETURNED";
    case EventType::SCAN_STARTED: return "SCAN_STARTED";
    case EventType::SCAN_PROGRESS: return "SCAN_PROGRESS";
    case EventType::SCAN_COMPLETED: return "SCAN_COMPLETED";
    case EventType::LANGUAGE_CHANGED: return "LANGUAGE_CHANGED";
    case EventType::THEME_CHANGED: return "THEME_CHANGED";
    case EventType::SSH_CONNECTING: return "SSH_CONNECTING";
    case EventType::SSH_CONNECTED: return "SSH_CONNECTED";
    case EventType::SSH_DISCONNECTED: return "SSH_DISCONNECTED";
    case EventType::SSH_ERROR: return "SSH_ERROR";
    case EventType::LOG_MESSAGE: return "LOG_MESSAGE";
    case EventType::STATUS_UPDATE: return "STATUS_UPDATE";
    }
    return "UNKNOWN";
}

// Built with new because the constructor is private, which std::make_shared could not reach.
std::shared_ptr<EventBus> EventBus::instance() {
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance) {
        g_instance = std::shared_ptr<EventBus>(new EventBus());
    }
    return g_instance;
}

// Clears only the global slot; existing shared_ptr holders keep the old bus alive until they drop
// it.
void EventBus::reset() {
    std::lock_guard lock(g_instance_mutex);
    g_instance.reset();
}

SubscriptionId EventBus::subscribe(EventType type, EventCallback callback, const void* owner) {
    std::lock_guard lock(subscribers_mutex_);
    // Ids start at 1 and are never reused within one bus, so an id kept from an earlier
    // subscription cannot remove a later one.
    const SubscriptionId id = next_id_++;
    subscribers_[type].push_back(Subscription{id, owner, std::move(callback)});
    return id;
}

void EventBus::unsubscribe(EventType type, SubscriptionId id) {
    std::lock_guard lock(subscribers_mutex_);
    auto it = subscribers_.find(type);
    if (it != subscribers_.end()) {
        std::erase_if(it->second, [id](const Subscription& s) { return s.id == id; });
    }
}

// A null owner matches every registration made without an owner, so unsubscribing with nullptr
// removes all of those for the type.
void EventBus::unsubscribe(EventType type, const void* owner) {
    std::lock_guard lock(subscribers_mutex_);
    auto it = subscribers_.find(type);
    if (it != subscribers_.end()) {
        std::erase_if(it->second, [owner](const Subscription& s) { return s.owner == owner; });
    }
}

bool EventBus::has_subscribers(EventType type) const {
    std::lock_guard lock(subscribers_mutex_);
    auto it = subscribers_.find(type);
    return it != subscribers_.end() && !it->second.empty();
}

// The subscriber check and the enqueue take different locks, so an event can be queued just after
// its last subscriber leaves; process_events then finds an empty list and drops the event.
void EventBus::emit(EventType type, EventData data, std::string source) {
    if (!has_subscribers(type)) {
        return;
    }
    // Null is replaced so that callbacks can index the payload as an object without checking
    // first.
    if (data.is_null()) {
        data = EventData::object();
    }
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(Event{type, std::move(data), std::move(source)});
}

int EventBus::process_events(int max_events) {
    int taken = 0;
    while (taken < max_events) {
        // This initial value is overwritten from the queue below before any delivery; it is never
        // delivered itself.
        Event event{EventType::STATUS_UPDATE, EventData::object(), {}};
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) {
                break;
            }
            // Only one event leaves the queue per pass. Events emitted by callbacks during this
            // delivery join the back and can be taken later in this same call while max_events
            // allows.
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        ++taken;

        // A copy, so that callbacks may subscribe or unsubscribe without
        // deadlocking and without disturbing this delivery.
        std::vector<Subscription> callbacks;
        {
            std::lock_guard lock(subscribers_mutex_);
            auto it = subscribers_.find(event.type);
            if (it == subscribers_.end()) {
                // The event already counts toward the returned total even though nobody receives
                // it.
                continue;
            }
            callbacks = it->second;
        }
        // Callbacks run with no lock held, so a slow callback delays only this thread; emitters
        // keep enqueueing meanwhile.
        for (const Subscription& s : callbacks) {
            try {
                s.callback(event);
            } catch (const std::exception& e) {
                std::cout << "EventBus callback error: " << e.what() << std::endl;
            } catch (...) {
                std::cout << "EventBus callback error: unknown exception" << std::endl;
            }
        }
    }
    return taken;
}

// Subscriptions are untouched; only queued, undelivered events are dropped.
void EventBus::clear() {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
}

std::size_t EventBus::pending() const {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

}  // namespace tw
