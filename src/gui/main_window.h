#pragma once

// The one top-level window: the sidebar, the stack of pages and the status
// bar. It is also where the engine's progress reaches the interface: worker
// threads only publish on the process-wide event bus, and the window drains
// that bus on the interface thread every 80 ms, in batches of 30 events,
// so every subscriber runs on the interface thread.
//
// Interface thread only. The window never ends the process: the owner's close
// handler does.

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <QMainWindow>
#include <QString>
#include <QTimer>

#include "utils/event_bus.h"

class QLabel;
class QStackedWidget;

namespace tw {
class App;
}

namespace tw::gui {

class Page;
class RunController;
class Sidebar;

struct MainWindowOptions {
    // Shown as the sidebar's website entry; empty: no such entry.
    QString website;
    // Empty: the program's own version.
    QString version;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int POLL_INTERVAL_MS = 80;
    static constexpr int POLL_MAX_EVENTS = 30;  // per batch
    // How long one poll may keep taking batches.
    static constexpr std::chrono::milliseconds POLL_BUDGET{25};
    static constexpr int STATUS_MAX_CHARS = 80;
    static constexpr int ERROR_MAX_CHARS = 60;

    // The page keys, in sidebar order.
    static const std::vector<QString>& page_keys();
    // The page's title in the current language; the key itself for an
    // unknown key.
    static QString page_title(const QString& key);

    // Applies the saved theme and language, builds every page, subscribes to
    // the bus, starts the poll and shows the sync page.
    explicit MainWindow(App& app, MainWindowOptions options = {});
    ~MainWindow() override;

    // Hides every page, then shows `key`'s (none for an unknown key), marks
    // its sidebar entry, sets the title and refreshes the page.
    void show_page(const QString& key);
    QString current_page() const { return current_; }

    // Level one of "info", "success", "warning", "error"; the text is cut to
    // its first 80 characters.
    void set_status(const QString& text, const QString& level);

    // Sets every text of the window again in the current language.
    void retranslate();

    // Removes the bus subscriptions and stops the poll; failures are ignored.
    // Idempotent.
    void cleanup_events() noexcept;

    Sidebar* sidebar() const { return sidebar_; }
    Page* page(const QString& key) const;
    App& app() const { return app_; }
    // The one run controller of the window: the pages, the status bar and
    // the tray draw from it.
    RunController& runs() const { return *runs_; }

Q_SIGNALS:
    // Emitted shortly after the help or donation entry was chosen; the
    // dialogs are opened by whoever listens.
    void help_requested();
    void donate_requested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void build_layout();
    void subscribe_events();
    void register_shortcuts();
    void load_icon();
    void on_page_select(const QString& key);
    void on_language_changed();
    void poll_events();
    void set_ready_status();
    void show_run_status(const QString& profile_id);
    void show_help();

    App& app_;
    const MainWindowOptions options_;
    std::shared_ptr<EventBus> bus_;
    QString version_;

    RunController* runs_ = nullptr;
    Sidebar* sidebar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    std::map<QString, Page*> pages_;
    QString current_;

    QLabel* status_dot_ = nullptr;
    QLabel* status_text_ = nullptr;
    QLabel* status_version_ = nullptr;
    // Whether the status shows the ready text, which follows the language.
    bool status_ready_ = true;
    // The profile whose run the status bar shows; empty for any other text.
    QString status_run_;

    QTimer poll_timer_;
    std::vector<std::pair<EventType, SubscriptionId>> subscriptions_;
};

}  // namespace tw::gui
