#pragma once

// A private session bus (dbus-daemon on a socket in a temp folder) and a
// freedesktop notification service on it that records every notice and can
// send the user's choice of an action back, as a desktop's service does.
// Header-only; a test that includes it links PkgConfig::GIO.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

extern char** environ;

namespace tw::test {

// dbus-daemon listening on `dir`/bus, stopped when the object goes. address()
// is empty when it could not start.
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
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

struct ReceivedNotice {
    std::string app;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // as sent: key, label, key, label, ...
    unsigned id = 0;                   // what Notify answered
    std::string sender;                // the unique bus name of the sender
};

// Owns org.freedesktop.Notifications on the bus and records every Notify;
// GetCapabilities lists "body", and "body-markup" and "actions" as asked.
// Its object answers on a thread of its own, with its own GLib main context.
// Thread-safe.
class NotificationReceiver {
public:
    struct Capabilities {
        bool markup = false;
        bool actions = false;
    };

    NotificationReceiver(const std::string& address, Capabilities caps) : caps_(caps) {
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
    NotificationReceiver(const std::string& address, bool reads_markup)
        : NotificationReceiver(address, Capabilities{reads_markup, false}) {}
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
    NotificationReceiver(const NotificationReceiver&) = delete;
    NotificationReceiver& operator=(const NotificationReceiver&) = delete;

    bool ready() const { return owned_; }
    const std::string& error() const { return error_; }
    std::vector<ReceivedNotice> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Waits until `count` notices arrived (at most `seconds`, a guard against
    // a hang, not a measure); what arrived by then.
    std::vector<ReceivedNotice> wait_for(std::size_t count, int seconds = 10) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(seconds), [&] { return received_.size() >= count; });
        return received_;
    }

    // The user chose `action` on `notice`: ActionInvoked to its sender, as
    // desktop services send it. False when the bus refused.
    bool invoke_action(const ReceivedNotice& notice, const std::string& action) {
        return emit(notice.sender, "ActionInvoked", g_variant_new("(us)", notice.id, action.c_str()));
    }
    // Another program's notice choice, broadcast to every listener.
    bool broadcast_action(unsigned id, const std::string& action) {
        return emit("", "ActionInvoked", g_variant_new("(us)", id, action.c_str()));
    }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";

    bool emit(const std::string& destination, const char* signal, GVariant* parameters) {
        GError* error = nullptr;
        const bool ok = g_dbus_connection_emit_signal(connection_, destination.empty() ? nullptr : destination.c_str(),
                                                      "/org/freedesktop/Notifications",
                                                      "org.freedesktop.Notifications", signal, parameters,
                                                      &error) != FALSE;
        if (error != nullptr) {
            g_error_free(error);
        }
        return ok && g_dbus_connection_flush_sync(connection_, nullptr, nullptr) != FALSE;
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<NotificationReceiver*>(self_ptr);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "body");
            if (self->caps_.markup) {
                g_variant_builder_add(&caps, "s", "body-markup");
            }
            if (self->caps_.actions) {
                g_variant_builder_add(&caps, "s", "actions");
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
        ReceivedNotice notice{app, summary, body, {}, 0, sender != nullptr ? sender : ""};
        const gchar* action = nullptr;
        while (g_variant_iter_loop(actions, "&s", &action)) {
            notice.actions.emplace_back(action);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        {
            std::lock_guard lock(self->mutex_);
            notice.id = ++self->last_id_;
            self->received_.push_back(notice);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.id));
        self->arrived_.notify_all();
    }

    const Capabilities caps_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    std::string error_;
    std::thread thread_;
    // Guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedNotice> received_;
    unsigned last_id_ = 0;
};

}  // namespace tw::test
