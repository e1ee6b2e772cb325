// Desktop notices: the texts of a finished or failed run, and their delivery
// to a freedesktop notification service on a private session bus that the
// test starts, with a receiver of its own on it.
#include "scoped_env.h"
#include "services/toast_notification.h"

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "notification_service.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/i18n.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using test::NotificationReceiver;
using test::ScopedEnv;
using test::SessionBus;
using Actions = std::vector<std::string>;

TEST(NoticeTexts, CompletedAndFailedRuns) {
    const NoticeText ok = sync_complete_notice("문서", 12, 0);
    EXPECT_EQ(ok.title, "✓ 동기화 완료");
    EXPECT_EQ(ok.message, "문서: 12개 파일 복사 완료");
    const NoticeText partial = sync_complete_notice("문서", 3, 2);
    EXPECT_EQ(partial.title, "⚠ 동기화 완료 (오류 2건)");
    EXPECT_EQ(partial.message, "문서: 3개 복사, 2건 오류");
    const NoticeText failed = sync_error_notice("문서", std::string(200, 'e'));
    EXPECT_EQ(failed.title, "✕ 동기화 실패");
    EXPECT_EQ(failed.message, "문서: " + std::string(80, 'e'));
    // Eighty characters, not bytes: no Hangul syllable is cut in half.
    std::string korean;
    for (int i = 0; i < 100; ++i) {
        korean += "오";
    }
    EXPECT_EQ(sync_error_notice("p", korean).message, "p: " + korean.substr(0, 80 * 3));
    EXPECT_EQ(sync_error_notice("p", "short").message, "p: short");
}

struct DesktopNoticeFixture : ::testing::Test {
    test::TempDir tmp;
    SessionBus bus{tmp.str()};
    std::optional<ScopedEnv> address;
    test::LogCapture logs{"services.toast"};

    // The actions of the one notice a fresh notifier posts, after `prepare`.
    static Actions actions_of_one(NotificationReceiver& receiver,
                                  const std::function<void(ToastNotification&)>& prepare) {
        const std::size_t before = receiver.received().size();
        {
            ToastNotification notifier;
            prepare(notifier);
            notifier.notify("t", "m");
        }
        const auto received = receiver.received();
        return received.size() == before + 1 ? received.back().actions : Actions{"(no notice)"};
    }

    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start (package dbus)";
        address.emplace("DBUS_SESSION_BUS_ADDRESS", bus.address());
    }
};

TEST_F(DesktopNoticeFixture, NoticesArriveUnderTheAppNameWithTheirTextsLiterally) {
    NotificationReceiver receiver(bus.address(), false);
    ASSERT_TRUE(receiver.ready()) << receiver.error();
    {
        ToastNotification notifier;
        notifier.sync_complete("R&D <팀> \"docs\"", 5, 0);
        notifier.sync_error("문서", "Permission denied: '/x'");
        // Leaving the scope waits for both notices to be delivered.
    }
    auto received = receiver.received();
    ASSERT_EQ(received.size(), 2u);
    // Two workers: either may reach the bus first.
    if (received[0].summary != "✓ 동기화 완료") {
        std::swap(received[0], received[1]);
    }
    EXPECT_EQ(received[0].app, "Tarnwick");
    EXPECT_EQ(received[0].summary, "✓ 동기화 완료");
    EXPECT_EQ(received[0].body, "R&D <팀> \"docs\": 5개 파일 복사 완료");
    EXPECT_EQ(received[1].app, "Tarnwick");
    EXPECT_EQ(received[1].summary, "✕ 동기화 실패");
    EXPECT_EQ(received[1].body, "문서: Permission denied: '/x'");
    EXPECT_TRUE(logs.all().empty());
}

TEST_F(DesktopNoticeFixture, AServiceThatReadsMarkupGetsTheBodyEscaped) {
    NotificationReceiver receiver(bus.address(), true);
    ASSERT_TRUE(receiver.ready()) << receiver.error();
    {
        ToastNotification notifier;
        notifier.notify("<b>A & B</b>", "<i>R&D</i>");
    }
    const auto received = receiver.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "<b>A & B</b>");  // the summary is plain text to every service
    EXPECT_EQ(received[0].body, "&lt;i&gt;R&amp;D&lt;/i&gt;");
}

TEST_F(DesktopNoticeFixture, WithoutAServiceOrABusOnlyADebugLine) {
    {
        ToastNotification notifier;
        notifier.notify("t", "m");
    }
    EXPECT_THAT(logs.at(spdlog::level::debug),
                ElementsAre(StartsWith("토스트 알림 실패: org.freedesktop.Notifications: ")));
    {
        ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-such-bus"));
        ToastNotification notifier;
        notifier.notify("t", "m");
    }
    const auto debug = logs.at(spdlog::level::debug);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_THAT(debug[1], StartsWith("토스트 알림 실패: D-Bus session bus: "));
    EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
    EXPECT_TRUE(logs.at(spdlog::level::err).empty());
}

// Only a process that set show_log offers the action, and only to a
// service that lists "actions"; clearing it makes the notices plain again.
TEST_F(DesktopNoticeFixture, ShowLogIsOfferedOnlyWhenAskedForAndWhereTheServiceTakesActions) {
    const auto asked = [](ToastNotification& n) { n.set_show_log([] {}); };
    const auto not_asked = [](ToastNotification&) {};
    const auto cleared = [](ToastNotification& n) {
        n.set_show_log([] {});
        n.set_show_log({});
    };
    const auto asked_in_english = [](ToastNotification& n) {
        i18n::set_language("en");
        n.set_show_log([] {});
    };
    struct Case {
        const char* what;
        bool service_takes_actions;
        std::function<void(ToastNotification&)> prepare;
        Actions expected;
    };
    const Case cases[] = {
        {"asked, service with actions", true, asked, {"show-log", "로그 보기"}},
        {"asked, in English", true, asked_in_english, {"show-log", "Show log"}},
        {"asked, service without actions", false, asked, {}},
        {"never asked (command line, daemon)", true, not_asked, {}},
        {"asked, then cleared", true, cleared, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        i18n::set_language("ko");
        // A bus per case: the service's name is free at once on a new one.
        const std::filesystem::path folder = tmp.path() / std::to_string(n++);
        std::filesystem::create_directories(folder);
        SessionBus case_bus(folder.string());
        ScopedEnv case_address("DBUS_SESSION_BUS_ADDRESS", case_bus.address());
        NotificationReceiver receiver(case_bus.address(), {false, c.service_takes_actions});
        ASSERT_TRUE(receiver.ready()) << receiver.error();
        EXPECT_EQ(actions_of_one(receiver, c.prepare), c.expected) << c.what;
    }
    i18n::set_language("ko");
    EXPECT_TRUE(logs.all().empty());
}

TEST_F(DesktopNoticeFixture, ChoosingShowLogOnOurNoticeCallsBackAndOtherChoicesAreIgnored) {
    NotificationReceiver receiver(bus.address(), {false, true});
    ASSERT_TRUE(receiver.ready()) << receiver.error();
    std::mutex mutex;
    int calls = 0;
    std::promise<void> called;
    ToastNotification notifier;
    notifier.set_show_log([&] {
        std::lock_guard lock(mutex);
        if (++calls == 1) {
            called.set_value();
        }
    });
    notifier.notify("t", "m");
    const auto received = receiver.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    // Sent before the real choice, so handled before it: another program's
    // notice, and an action this notice never offered.
    ASSERT_TRUE(receiver.broadcast_action(received[0].id + 100, "show-log"));
    ASSERT_TRUE(receiver.invoke_action(received[0], "something-else"));
    ASSERT_TRUE(receiver.invoke_action(received[0], "show-log"));
    ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    notifier.set_show_log({});  // waits for the channel's thread: no call is still on its way
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
}

// The daemon's container never sets show_log: its run notices are plain
// even where the service would show an action.
TEST_F(DesktopNoticeFixture, ARunNoticeOfAContainerWithoutAWindowHasNoAction) {
    NotificationReceiver receiver(bus.address(), {false, true});
    ASSERT_TRUE(receiver.ready()) << receiver.error();
    ScopedEnv appdata("APPDATA", (tmp.path() / "appdata").string());
    SyncProfile p;
    p.name = "daemon run";
    p.source.path = (tmp.path() / "src").string();
    test::write_text(tmp.path() / "src" / "a.txt", "a");
    SyncEndpoint target;
    target.path = (tmp.path() / "dst").string();
    p.targets.push_back(target);
    {
        AppOptions options;
        options.install_crash_handler = false;
        options.run_notice = [](const RunReport&) {};
        App app(options);
        ASSERT_TRUE(app.run_sync_for_profile(p, true).has_value());
    }
    const auto received = receiver.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "✓ 동기화 완료");
    EXPECT_THAT(received[0].actions, ::testing::IsEmpty());
}

}  // namespace
}  // namespace tw
