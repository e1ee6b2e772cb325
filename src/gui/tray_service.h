#pragma once

// The notification-area icon: a menu to open the window, start any saved
// profile at once (quick sync) or quit. Its picture is drawn in code, and the
// same picture is the window's icon and the desktop entry's icon; while a run
// goes on or after a failure the tray shows it with a small badge and says it
// in the tooltip.
//
// Interface thread only: Qt's tray icon and its menu live on the thread of
// the QApplication, so the callbacks run there too and may touch the window.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>

#include "models/sync_profile.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tw::gui {

enum class TrayState { IDLE, RUNNING, ERROR };

// The program's picture, `size` pixels square on a transparent background:
// a green disc with a white circular arrow.
QImage draw_tarnwick_icon(int size = 64);
// The picture at the sizes desktops ask for (16 to 256 pixels).
QIcon tarnwick_icon();
// The tray's picture for `state`: the program's picture when idle; with a
// blue dot at the lower right while running; with a red badge holding a white
// exclamation mark after a failure.
QImage draw_tray_icon(TrayState state, int size = 64);
QIcon tray_icon(TrayState state);

class TrayService : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void()>;
    using ProfileSource = std::function<std::vector<SyncProfile>()>;
    using SyncAction = std::function<void(const std::string& profile_id)>;

    // Without `get_profiles` and `on_sync` there is no quick-sync submenu.
    TrayService(Action on_show, Action on_quit, ProfileSource get_profiles = {}, SyncAction on_sync = {},
                QObject* parent = nullptr);
    ~TrayService() override;

    // The most quick-sync entries the submenu lists; past that a last entry
    // opens the window, where every profile is.
    static constexpr int kQuickSyncLimit = 15;

    // Builds the icon and its menu and shows the icon. Starting again
    // rebuilds both. The quick-sync entries are read again from get_profiles
    // each time the menu is about to show.
    void start();
    // Removes the icon and its menu. Idempotent.
    void stop() noexcept;
    // The picture and the tooltip for `state`. `detail` is what the tooltip
    // says after the state's words (which profile, how far, time left; or the
    // error); unused when idle. The tooltip follows the language.
    void set_state(TrayState state, const QString& detail = {});
    TrayState state() const { return state_; }
    // A fixed tooltip in place of the state's, until the next set_state.
    void set_tooltip(const QString& text);
    // Reads the profiles again and rebuilds the quick-sync submenu (shown
    // only when there is a profile). Nothing before start().
    void reload_profiles();
    // Sets the menu's texts and the tooltip again in the current language;
    // the profile entries keep their names.
    void retranslate();

    bool started() const { return icon_ != nullptr; }
    QSystemTrayIcon* icon() const { return icon_; }
    // Null until start().
    QMenu* menu() const { return menu_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString state_tooltip() const;
    void apply_tooltip();

    const Action on_show_;
    const Action on_quit_;
    const ProfileSource get_profiles_;
    const SyncAction on_sync_;

    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;  // owned here: a tray icon does not own its menu
    QAction* open_ = nullptr;
    QAction* quick_sync_separator_ = nullptr;
    QMenu* quick_sync_ = nullptr;  // out of the menu while there is no profile
    QAction* more_ = nullptr;      // null while every profile has its entry
    QAction* quit_separator_ = nullptr;
    QAction* quit_ = nullptr;
    TrayState state_ = TrayState::IDLE;
    QString detail_;
    std::optional<QString> fixed_tooltip_;
};

}  // namespace tw::gui
