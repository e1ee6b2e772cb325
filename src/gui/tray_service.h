#pragma once

// The notification-area icon: a menu to open the window, start any saved
// profile at once (quick sync) or quit. Its picture is drawn in code, and the
// same picture is the window's icon and the desktop entry's icon.
//
// Interface thread only: Qt's tray icon and its menu live on the thread of
// the QApplication, so the callbacks run there too and may touch the window.

#include <functional>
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

// The program's picture, `size` pixels square on a transparent background:
// a green disc with a white circular arrow.
QImage draw_tarnwick_icon(int size = 64);
// The picture at the sizes desktops ask for (16 to 256 pixels).
QIcon tarnwick_icon();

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

    // Builds the icon and its menu from the profiles of this moment (the menu
    // is not rebuilt later) and shows the icon. Starting again rebuilds both.
    void start();
    // Removes the icon and its menu. Idempotent.
    void stop() noexcept;
    void set_tooltip(const QString& text);
    // Sets the menu's texts again in the current language; the profile
    // entries keep their names.
    void retranslate();

    bool started() const { return icon_ != nullptr; }
    QSystemTrayIcon* icon() const { return icon_; }
    // Null until start().
    QMenu* menu() const { return menu_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const Action on_show_;
    const Action on_quit_;
    const ProfileSource get_profiles_;
    const SyncAction on_sync_;

    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;  // owned here: a tray icon does not own its menu
    QAction* open_ = nullptr;
    QMenu* quick_sync_ = nullptr;
    QAction* quit_ = nullptr;
    QString tooltip_;
};

}  // namespace tw::gui
