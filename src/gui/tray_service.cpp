#include "gui/tray_service.h"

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

TrayService::TrayService(Action on_show, Action on_quit, ProfileSource get_profiles, SyncAction on_sync,
                         QObject* parent)
    : QObject(parent),
      on_show_(std::move(on_show)),
      on_quit_(std::move(on_quit)),
      get_profiles_(std::move(get_profiles)),
      on_sync_(std::move(on_sync)),
      tooltip_(QStringLiteral("Tarnwick")) {}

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

    std::vector<SyncProfile> profiles;
    if (get_profiles_ && on_sync_) {
        try {
            profiles = get_profiles_();
        } catch (const std::exception& e) {
            logger()->warn("트레이 프로필 목록 읽기 실패: {}", e.what());
        }
    }
    if (!profiles.empty()) {
        menu_->addSeparator();
        quick_sync_ = menu_->addMenu(QString());
        quick_sync_->setObjectName(QStringLiteral("trayQuickSyncMenu"));
        quick_sync_->menuAction()->setObjectName(QStringLiteral("trayQuickSync"));
        for (const SyncProfile& p : profiles) {
            QAction* entry = quick_sync_->addAction(QString::fromStdString(p.name));
            entry->setObjectName(QStringLiteral("trayProfile"));
            entry->setData(QString::fromStdString(p.id));
            connect(entry, &QAction::triggered, this, [this, id = p.id] { on_sync_(id); });
        }
    }

    menu_->addSeparator();
    quit_ = menu_->addAction(QString());
    quit_->setObjectName(QStringLiteral("trayQuit"));
    connect(quit_, &QAction::triggered, this, [this] {
        if (on_quit_) {
            on_quit_();
        }
    });

    icon_ = new QSystemTrayIcon(tarnwick_icon(), this);
    icon_->setObjectName(QStringLiteral("trayIcon"));
    icon_->setContextMenu(menu_);
    icon_->setToolTip(tooltip_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A click on the icon chooses the default item; the context menu has
        // its own reason.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            open_->trigger();
        }
    });
    retranslate();
    icon_->show();
    logger()->info("시스템 트레이 아이콘 시작");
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
    quick_sync_ = nullptr;
    quit_ = nullptr;
}

void TrayService::set_tooltip(const QString& text) {
    tooltip_ = text;
    if (icon_) {
        icon_->setToolTip(text);
    }
}

void TrayService::retranslate() {
    if (!menu_) {
        return;
    }
    open_->setText(text("tray.open"));
    if (quick_sync_) {
        quick_sync_->setTitle(text("tray.quick_sync"));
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
