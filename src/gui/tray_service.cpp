#include "gui/tray_service.h"

#include <algorithm>

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "gui/i18n/language.h"
#include "utils/log.h"

namespace tw::gui {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("gui.tray_service");
}

constexpr QColor kDisc(29, 158, 117);
constexpr QColor kRunning(30, 120, 230);
constexpr QColor kError(214, 48, 49);

// Removes an entry from its menu now and deletes it later: the entry may be
// the one whose signal is being delivered.
void discard(QMenu* menu, QAction* action) {
    menu->removeAction(action);
    action->setParent(nullptr);
    action->deleteLater();
}

}  // namespace

QImage draw_tarnwick_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 64-unit grid and scaled, so every size shows the same shape.
    painter.scale(size / 64.0, size / 64.0);

    painter.setPen(Qt::NoPen);
    painter.setBrush(kDisc);
    painter.drawEllipse(QRectF(4, 4, 56, 56));

    // From the right-hand point clockwise (screen angles grow downwards) round
    // to the top, leaving the upper right quarter open for the arrow head.
    QPen arc(Qt::white, 3);
    arc.setCapStyle(Qt::FlatCap);
    painter.setPen(arc);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(16, 16, 32, 32), 0, -270 * 16);

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const QPointF head[] = {{44, 16}, {48, 24}, {40, 24}};
    painter.drawPolygon(head, 3);
    painter.end();
    return image;
}

QIcon tarnwick_icon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(draw_tarnwick_icon(size)));
    }
    return icon;
}

QImage draw_tray_icon(TrayState state, int size) {
    QImage image = draw_tarnwick_icon(size);
    if (state == TrayState::IDLE) {
        return image;
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 64.0, size / 64.0);
    // A badge over the disc's lower right, ringed in white so that it stands
    // apart from the green at the smallest sizes too.
    painter.setPen(QPen(Qt::white, 2.5));
    painter.setBrush(state == TrayState::RUNNING ? kRunning : kError);
    painter.drawEllipse(QPointF(50, 50), 12, 12);
    if (state == TrayState::ERROR) {
        // An exclamation mark drawn as shapes, so it looks the same whatever
        // fonts the desktop has.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(48, 41, 4, 11), 1.5, 1.5);
        painter.drawEllipse(QPointF(50, 56.5), 2.2, 2.2);
    }
    painter.end();
    return image;
}

QIcon tray_icon(TrayState state) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(draw_tray_icon(state, size)));
    }
    return icon;
}

TrayService::TrayService(Action on_show, Action on_quit, ProfileSource get_profiles, SyncAction on_sync,
                         QObject* parent)
    : QObject(parent),
      on_show_(std::move(on_show)),
      on_quit_(std::move(on_quit)),
      get_profiles_(std::move(get_profiles)),
      on_sync_(std::move(on_sync)) {}

TrayService::~TrayService() {
    delete menu_;  // no event loop may come to a later deletion
    menu_ = nullptr;
    stop();
}

void TrayService::start() {
    stop();
    menu_ = new QMenu();
    menu_->setObjectName(QStringLiteral("trayMenu"));
    // The menu is a hidden top-level widget, so it receives the language
    // change like every window does.
    menu_->installEventFilter(this);

    open_ = menu_->addAction(QString());
    open_->setObjectName(QStringLiteral("trayOpen"));
    connect(open_, &QAction::triggered, this, [this] {
        if (on_show_) {
            on_show_();
        }
    });
    menu_->setDefaultAction(open_);

    if (get_profiles_ && on_sync_) {
        // Built once and put into the menu by reload_profiles() while there
        // is a profile to list.
        quick_sync_separator_ = new QAction(menu_);
        quick_sync_separator_->setSeparator(true);
        quick_sync_separator_->setObjectName(QStringLiteral("trayQuickSyncSeparator"));
        quick_sync_ = new QMenu(menu_);
        quick_sync_->setObjectName(QStringLiteral("trayQuickSyncMenu"));
        quick_sync_->menuAction()->setObjectName(QStringLiteral("trayQuickSync"));
        // Profiles are added and removed while the program runs; the menu
        // lists them as they are when it opens.
        connect(menu_, &QMenu::aboutToShow, this, &TrayService::reload_profiles);
    }

    quit_separator_ = menu_->addSeparator();
    quit_separator_->setObjectName(QStringLiteral("trayQuitSeparator"));
    quit_ = menu_->addAction(QString());
    quit_->setObjectName(QStringLiteral("trayQuit"));
    connect(quit_, &QAction::triggered, this, [this] {
        if (on_quit_) {
            on_quit_();
        }
    });

    icon_ = new QSystemTrayIcon(tray_icon(state_), this);
    icon_->setObjectName(QStringLiteral("trayIcon"));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A click on the icon chooses the default item; the context menu has
        // its own reason.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            open_->trigger();
        }
    });
    reload_profiles();
    retranslate();
    icon_->show();
    logger()->info("시스템 트레이 아이콘 시작");
}

void TrayService::reload_profiles() {
    if (!quick_sync_) {
        return;
    }
    std::vector<SyncProfile> profiles;
    try {
        profiles = get_profiles_();
    } catch (const std::exception& e) {
        logger()->warn("트레이 프로필 목록 읽기 실패: {}", e.what());
    }

    for (QAction* old : quick_sync_->actions()) {
        discard(quick_sync_, old);
    }
    more_ = nullptr;

    // Active profiles first, as they are the ones a click can run; inactive
    // ones follow, shown but disabled, so that a profile the user looks for
    // is not simply missing. Each group keeps the saved order.
    std::stable_partition(profiles.begin(), profiles.end(), [](const SyncProfile& p) { return p.is_active; });
    const std::size_t listed = std::min<std::size_t>(profiles.size(), kQuickSyncLimit);
    for (std::size_t i = 0; i < listed; ++i) {
        const SyncProfile& p = profiles[i];
        // Two profiles may share a name: the entry says the name, its data
        // holds the id that is run.
        QAction* entry = quick_sync_->addAction(QString::fromStdString(p.name));
        entry->setObjectName(QStringLiteral("trayProfile"));
        entry->setData(QString::fromStdString(p.id));
        entry->setEnabled(p.is_active);
        connect(entry, &QAction::triggered, this, [this, id = p.id] { on_sync_(id); });
    }
    if (profiles.size() > listed) {
        quick_sync_->addSeparator()->setObjectName(QStringLiteral("trayMoreSeparator"));
        more_ = quick_sync_->addAction(text("tray.more"));
        more_->setObjectName(QStringLiteral("trayMore"));
        connect(more_, &QAction::triggered, this, [this] {
            if (on_show_) {
                on_show_();
            }
        });
    }

    const bool shown = menu_->actions().contains(quick_sync_->menuAction());
    if (!profiles.empty() && !shown) {
        menu_->insertAction(quit_separator_, quick_sync_separator_);
        menu_->insertAction(quit_separator_, quick_sync_->menuAction());
    } else if (profiles.empty() && shown) {
        menu_->removeAction(quick_sync_->menuAction());
        menu_->removeAction(quick_sync_separator_);
    }
}

void TrayService::stop() noexcept {
    if (icon_) {
        icon_->hide();
        delete icon_;
        icon_ = nullptr;
    }
    if (menu_) {
        // Deleted later: stop() may be called from one of the menu's own actions.
        menu_->deleteLater();
        menu_ = nullptr;
    }
    open_ = nullptr;
    quick_sync_separator_ = nullptr;
    quick_sync_ = nullptr;
    more_ = nullptr;
    quit_separator_ = nullptr;
    quit_ = nullptr;
}

void TrayService::set_state(TrayState state, const QString& detail) {
    const bool new_picture = state != state_;
    state_ = state;
    detail_ = detail;
    fixed_tooltip_.reset();
    // Progress comes often; the picture is drawn again only when the state
    // changes.
    if (icon_ && new_picture) {
        icon_->setIcon(tray_icon(state_));
    }
    apply_tooltip();
}

void TrayService::set_tooltip(const QString& text) {
    fixed_tooltip_ = text;
    apply_tooltip();
}

QString TrayService::state_tooltip() const {
    switch (state_) {
        case TrayState::RUNNING:
            return text("tray.tooltip_running", {{"detail", detail_.toStdString()}});
        case TrayState::ERROR:
            return text("tray.tooltip_error", {{"detail", detail_.toStdString()}});
        case TrayState::IDLE:
            break;
    }
    return text("tray.tooltip_idle");
}

void TrayService::apply_tooltip() {
    if (icon_) {
        icon_->setToolTip(fixed_tooltip_ ? *fixed_tooltip_ : state_tooltip());
    }
}

void TrayService::retranslate() {
    apply_tooltip();
    if (!menu_) {
        return;
    }
    open_->setText(text("tray.open"));
    if (quick_sync_) {
        quick_sync_->setTitle(text("tray.quick_sync"));
    }
    if (more_) {
        more_->setText(text("tray.more"));
    }
    quit_->setText(text("tray.quit"));
}

bool TrayService::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menu_ && event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tw::gui
