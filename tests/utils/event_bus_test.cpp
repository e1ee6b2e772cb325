/*
 * Tests the EventBus singleton. instance() returns one shared bus until reset(). emit() queues
 * events, and process_events() delivers them to subscribers in emit order, a batch at a time when
 * given a limit. Subscriptions may change while callbacks run, and a throwing callback does not
 * stop the others. The fixture resets the bus before and after each test, so no subscriber or
 * queued event crosses tests.
 */
#include "utils/event_bus.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tw {
namespace {

class EventBusTest : public ::testing::Test {
protected:
    void SetUp() override { EventBus::reset(); }
    void TearDown() override { EventBus::reset(); }
};

// After reset() the old pointer `a` still refers to the old bus, while instance() builds a new one
// with no subscribers and an empty queue.
TEST_F(EventBusTest, OneInstanceUntilReset) {
    auto a = EventBus::instance();
    auto b = EventBus::instance();
    EXPECT_EQ(a, b);
    a->subscribe(EventType::SYNC_STARTED, [](const Event&) {});
    a->emit(EventType::SYNC_STARTED);

    EventBus::reset();
    auto fresh = EventBus::instance();
    EXPECT_NE(fresh, a);
    EXPECT_EQ(fresh->pending(), 0u);
    EXPECT_FALSE(fresh->has_subscribers(EventType::SYNC_STARTED)) << "the old subscriber must be gone";
    fresh->emit(EventType::SYNC_STARTED);
    // Emitting a type with no subscriber queues nothing.
    EXPECT_EQ(fresh->pending(), 0u) << "nobody listens: nothing is kept";
}

TEST_F(EventBusTest, DeliversInBatchesInEmitOrderWithPayloads) {
    auto bus = EventBus::instance();
    std::vector<std::int64_t> seen;
    bus->subscribe(EventType::SYNC_PROGRESS, [&](const Event& e) { seen.push_back(e.data["n"].get<std::int64_t>()); });
    for (int i = 0; i < 120; ++i) {
        bus->emit(EventType::SYNC_PROGRESS, {{"n", i}});
    }
    // At most 50 of the 120 queued events are delivered: values 0 to 49, leaving 70. clear() drops
    // those, so the next call delivers 0.
    EXPECT_EQ(bus->process_events(50), 50);
    ASSERT_EQ(seen.size(), 50u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 49);
    EXPECT_EQ(bus->pending(), 70u);
    bus->clear();
    EXPECT_EQ(bus->process_events(), 0);
}

TEST_F(EventBusTest, PayloadsCarryEveryKindOfValue) {
    auto bus = EventBus::instance();
    Event got{EventType::SYNC_STARTED};
    bus->subscribe(EventType::SYNC_COMPLETED, [&](const Event& e) { got = e; });
    // Without a payload, data is an empty object and source is empty.
    bus->emit(EventType::SYNC_COMPLETED);  // no payload: an empty map
    bus->process_events();
    EXPECT_TRUE(got.data.is_object());
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(got.source, "");

    // 1LL << 40 is 1099511627776, too large for 32 bits, so the int64 round trip is really tested.
    EventData payload = {{"status", "partial"}, {"total_bytes", 1LL << 40}, {"duration", 1.5}, {"ok", false}};
    payload["target_results"] = EventData::array({{{"label", "Target-0"}, {"copied", 3}, {"status", "success"}}});
    bus->emit(EventType::SYNC_COMPLETED, payload);
    bus->process_events();
    EXPECT_EQ(got.data["target_results"][0]["label"], "Target-0");
    EXPECT_EQ(got.data["total_bytes"].get<std::int64_t>(), 1LL << 40);
    EXPECT_DOUBLE_EQ(got.data["duration"].get<double>(), 1.5);
}

TEST_F(EventBusTest, ThrowingCallbackDoesNotStopOthers) {
    auto bus = EventBus::instance();
    int after = 0;
    bus->subscribe(EventType::SYNC_ERROR, [](const Event&) { throw std::runtime_error("boom"); });
    bus->subscribe(EventType::SYNC_ERROR, [&](const Event&) { ++after; });
    bus->emit(EventType::SYNC_ERROR);
    bus->emit(EventType::SYNC_ERROR);
    testing::internal::CaptureStdout();
    // Both events count as processed even though one callback threw; the second callback ran for
    // each, and the error text went to stdout.
    EXPECT_EQ(bus->process_events(), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after, 2);
    EXPECT_NE(out.find("EventBus callback error: boom"), std::string::npos);
}

TEST_F(EventBusTest, SubscriptionsChangeFromInsideCallbacks) {
    auto bus = EventBus::instance();
    int self_calls = 0;
    int twice_calls = 0;
    SubscriptionId self = 0;
    // `self` is captured by reference, so the lambda sees the id assigned after subscribe returns.
    // The lambda removes itself during the first delivery, so it runs once for the two events.
    self = bus->subscribe(EventType::SCAN_PROGRESS, [&](const Event&) {
        ++self_calls;
        bus->unsubscribe(EventType::SCAN_PROGRESS, self);
    });
    // The same owner registered twice is called twice, and leaves with one call.
    const int owner = 0;
    bus->subscribe(EventType::SCAN_PROGRESS, [&](const Event&) { ++twice_calls; }, &owner);
    bus->subscribe(EventType::SCAN_PROGRESS, [&](const Event&) { ++twice_calls; }, &owner);
    bus->emit(EventType::SCAN_PROGRESS);
    bus->emit(EventType::SCAN_PROGRESS);
    bus->process_events();
    EXPECT_EQ(self_calls, 1);
    // Two subscriptions times two events gives 4 calls.
    EXPECT_EQ(twice_calls, 4);

    // Unsubscribing by owner removes both subscriptions, and an unknown id is ignored, so the next
    // event leaves twice_calls at 4.
    bus->unsubscribe(EventType::SCAN_PROGRESS, &owner);
    bus->unsubscribe(EventType::SCAN_PROGRESS, SubscriptionId{999});  // unknown: ignored
    bus->emit(EventType::SCAN_PROGRESS);
    bus->process_events();
    EXPECT_EQ(twice_calls, 4);
}

TEST_F(EventBusTest, EmitFromManyThreadsLosesNothing) {
    auto bus = EventBus::instance();
    int count = 0;
    bus->subscribe(EventType::SYNC_FILE_DONE, [&](const Event&) { ++count; });
    std::vector<std::jthread> threads;
    // Four threads times 1000 emits gives the 4000 expected below.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                bus->emit(EventType::SYNC_FILE_DONE, {{"i", i}});
            }
        });
    }
    // Destroying the jthreads joins them, so every emit has finished before processing starts.
    threads.clear();
    // Drains the queue in batches of 30 until a call delivers nothing.
    while (bus->process_events(30) > 0) {
    }
    EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace tw
