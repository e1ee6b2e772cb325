#pragma once

// The desktop program on top of the application container: the window, the
// tray icon, the start-up update check, the answer to a second start, and
// the one close path.
//
// Interface thread only. Everything that arrives from other threads (update
// check results, a finished automatic update) is queued to that thread
// before it touches a widget.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <QTimer>

#include "gui/main_window.h"
#include "services/auto_updater.h"

namespace tw {
class App;
}

namespace tw::gui {

class InstanceServer;
class TrayService;

// No screen to open a window on (neither X11 nor Wayland, and no platform
// chosen by QT_QPA_PLATFORM). The command line still works.
class NoDisplayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DesktopOptions {
    // The command line held --minimized.
    bool start_minimized = false;
    // A start without any stored profile opens the job wizard over the
    // window, unless the program starts minimised.
    bool wizard_without_profiles = true;
    // Whether the desktop has a notification area; empty: ask Qt. Without
    // one a hidden window could never be reached again, so it is shown.
    std::function<bool()> tray_available;
    // Ends the process; empty: at once with the code, without waiting for
    // other threads (runs still going stop where they are).
    std::function<void(int)> exit;
    // A desktop notice (title, message); empty: the desktop notification
    // service.
    std::function<void(const std::string&, const std::string&)> notice;
    // Offers a found update to the user; empty or throwing: a desktop notice
    // points to the settings instead.
    std::function<void(const UpdateInfo&)> show_update_dialog;
    // Asks the user whether to quit while runs are going (parent, question);
    // true: quit. Empty: a Yes/No message box ("quitQuestion", No first).
    std::function<bool(QWidget*, const QString&)> ask_quit;
    std::chrono::milliseconds update_check_delay{3000};
    std::chrono::milliseconds update_dialog_delay{500};
    // How long quitting waits for cancelled runs to wind down (each ends at
    // its next file boundary and records what it did) before the process
    // ends anyway.
    std::chrono::milliseconds shutdown_wait{30000};
    // The socket a second start sends "raise" to; empty: none.
    QString instance_server;
};

// Owns the window and the tray of one container.
class DesktopShell : public QObject {
    Q_OBJECT
public:
    DesktopShell(App& app, DesktopOptions options = {});
    ~DesktopShell() override;

    // Builds the window and the tray, shows the window unless the program
    // starts minimised (and a notification area exists), schedules the
    // update check when the settings ask for it and listens for a second
    // start.
    void start();

    // Shows the window, also out of the tray or the task bar, and brings it
    // to the front.
    void show_window();

    // What the close button and the tray's Quit do. Where there is a
    // notification area and the minimize_to_tray setting is on, the close
    // button only hides the window (runs go on). Otherwise, while runs are
    // going, the user is asked first; No changes nothing. Then close().
    void request_close(bool from_tray);

    // The one shutdown path (after request_close, or a finished automatic
    // update): hides the window at once, stops the tray, cancels the runs and
    // lets them wind down without blocking the interface thread, for at most
    // shutdown_wait; then stops the services, destroys the window and ends
    // the process with code 0. Idempotent.
    void close();

    // Null before start() and after close().
    MainWindow* window() const { return window_; }
    TrayService* tray() const { return tray_; }
    // The result of the start-up update check, once it arrived.
    const std::optional<UpdateInfo>& update_info() const { return update_info_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool tray_available() const;
    bool no_profiles() const;
    bool ask_quit(const QString& question);
    // Polled while the cancelled runs wind down.
    void wait_for_runs();
    void finish_close();
    void check_for_update();
    void on_update_checked(const UpdateInfo& info);
    void offer_update(const UpdateInfo& info);
    void notice(const std::string& title, const std::string& message);
    void show_run_state();
    // The window, brought forward on the log page: what a notice's
    // "show log" action asks for.
    void show_log();

    App& app_;
    const DesktopOptions options_;
    QPointer<MainWindow> window_;
    TrayService* tray_ = nullptr;
    InstanceServer* server_ = nullptr;
    std::optional<UpdateInfo> update_info_;
    bool closing_ = false;
    bool asking_ = false;  // the quit question is open
    bool closed_ = false;
    QTimer* wind_down_ = nullptr;
    std::chrono::steady_clock::time_point wind_down_until_;
};

// The whole desktop program for the program entry: the QApplication, the
// container, the shell and the event loop. Returns the loop's exit code
// (the close path ends the process before). Throws NoDisplayError when no
// screen is there; errors while building the container pass on.
int run_desktop_app(const std::vector<std::string>& args, const QString& instance_server = {});

}  // namespace tw::gui
