// Desktop notices: the texts of a finished or failed run, and their delivery
// to a freedesktop notification service on a private session bus that the
// test starts, with a receiver of its own on it.
#include "scoped_env.h"
#include "services/toast_notification.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"

extern char** environ;

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using test::ScopedEnv;

// A session bus of our own: dbus-daemon listening on a socket in a temp
// folder, stopped when the object goes.
class SessionBus {
public:
    explicit SessionBus(const std::string& dir) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // Its complaint about the file limit in a container is noise.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string listen = "--address=unix:path=" + dir + "/bus";
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(), nullptr};
        const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        // The address line appears once the daemon listens.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            address_ += c;
        }
        ::close(fds[0]);
    }
    ~SessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

struct Received {
    std::string app;
    std::string summary;
    std::string body;
};

// Owns org.freedesktop.Notifications on the bus and records every Notify.
// Its object answers on a thread of its own, with its own GLib main context.
class NotificationReceiver {
public:
    NotificationReceiver(const std::string& address, bool reads_markup) : markup_(reads_markup) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
            static const GDBusInterfaceVTable vtable = {&NotificationReceiver::on_call, nullptr, nullptr, {}};
            registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            if (reply != nullptr) {
                guint32 code = 0;
                g_variant_get(reply, "(u)", &code);
                owned_ = code == 1;  // primary owner
                g_variant_unref(reply);
            }
        }
        if (error != nullptr) {
            error_ = error->message;
            g_error_free(error);
        }
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~NotificationReceiver() {
        g_main_loop_quit(loop_);
        thread_.join();
        if (connection_ != nullptr) {
            g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool ready() const { return owned_; }
    const std::string& error() const { return error_; }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "</interface></node>";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<NotificationReceiver*>(self_ptr);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "body");
            if (self->markup_) {
                g_variant_builder_add(&caps, "s", "body-markup");
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
        }
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        gint32 timeout = 0;
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        {
            std::lock_guard lock(self->mutex_);
            self->received_.push_back({app, summary, body});
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }

    const bool markup_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    std::string error_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;  // guarded by mutex_
};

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

}  // namespace
}  // namespace tw
