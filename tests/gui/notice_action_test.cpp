// A run's desktop notice offers "show log" while the desktop program runs,
// and choosing it on the notice service brings the window forward on the
// log page. The service is a receiver of our own on a private session bus.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/desktop_app.h"
#include "gui/main_window.h"
#include "notification_service.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;

class NoticeActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start (package dbus)";
        address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        EventBus::reset();
        i18n::set_language("ko");
        ConfigStore store;
        ordered_json settings = store.load_settings();
        settings["auto_update_check"] = false;
        store.save_settings(settings);
    }
    void TearDown() override {
        shell_.reset();
        if (app_) {
            app_->shutdown();
            app_.reset();
        }
        EventBus::reset();
    }

    // The container as the desktop program builds it: its run notices go to
    // the desktop's notice service.
    App& app() {
        if (!app_) {
            AppOptions options;
            options.install_crash_handler = false;
            options.run_notice = [](const RunReport&) {};
            app_ = std::make_unique<App>(options);
        }
        return *app_;
    }

    // Starts hidden in the tray, so that the action has to bring it forward.
    DesktopShell& start_in_tray() {
        DesktopOptions o;
        o.start_minimized = true;
        o.tray_available = [] { return true; };
        o.exit = [](int) {};
        o.ask_quit = [](QWidget*, const QString&) { return false; };
        o.wizard_without_profiles = false;
        shell_ = std::make_unique<DesktopShell>(app(), std::move(o));
        shell_->start();
        return *shell_;
    }

    SyncProfile save_profile(const std::string& name) {
        SyncProfile p;
        p.name = name;
        p.source.path = (dir_.path() / name / "src").string();
        test::write_text(fs::path(p.source.path) / "a.txt", "a");
        SyncEndpoint target;
        target.path = (dir_.path() / name / "dst").string();
        p.targets.push_back(target);
        ConfigStore().save_profile(p);
        return p;
    }

    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    test::SessionBus bus_{dir_.str()};
    std::optional<test::ScopedEnv> address_;
    std::unique_ptr<App> app_;
    std::unique_ptr<DesktopShell> shell_;
};

TEST_F(NoticeActionTest, ShowLogOnARunNoticeOpensTheWindowOnTheLogPage) {
    test::NotificationReceiver receiver(bus_.address(), {false, true});
    ASSERT_TRUE(receiver.ready()) << receiver.error();
    const SyncProfile p = save_profile("docs");
    DesktopShell& shell = start_in_tray();
    ASSERT_FALSE(shell.window()->isVisible());

    app().run_quick_sync(p.id);
    ASSERT_TRUE(test::eventually([&] { return receiver.received().size() == 1; }));
    const test::ReceivedNotice notice = receiver.received()[0];
    EXPECT_EQ(notice.summary, "✓ 동기화 완료");
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"show-log", "로그 보기"}));
    EXPECT_FALSE(shell.window()->isVisible());  // a notice alone never opens the window

    ASSERT_TRUE(receiver.invoke_action(notice, "show-log"));
    EXPECT_TRUE(test::eventually([&] { return shell.window()->isVisible(); }));
    EXPECT_EQ(shell.window()->current_page(), QStringLiteral("log"));
}

}  // namespace
}  // namespace tw::gui
