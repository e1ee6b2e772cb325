/*
 * Builds the whole column once in the constructor: header labels, one button per menu_entries()
 * entry with a hidden badge label as the button's child, then the donation button and the optional
 * website button. Buttons and badges sit in two maps under the same key, which set_active,
 * show_badge, retranslate and the resize filter look up. The active look is driven by a dynamic
 * property, so each change of it goes through repolish. All texts are set only by retranslate, run
 * at the end of the constructor and on every LanguageChange.
 */
#include "gui/widgets/sidebar.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/i18n/language.h"
#include "version.h"

namespace tw::gui {

namespace {

// A badge is BADGE_SIZE pixels square and sits BADGE_RIGHT pixels in from its button's right edge
// (see eventFilter).
constexpr int BADGE_SIZE = 16;
constexpr int BADGE_RIGHT = 4;

// Converts with an explicit length, because a string_view need not end in a null character.
QString qkey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

QFrame* divider(QWidget* parent, const char* name) {
    auto* line = new QFrame(parent);
    line->setObjectName(QString::fromLatin1(name));
    line->setFixedHeight(1);
    return line;
}

}  // namespace

// Style sheet selectors on properties are matched when a widget is polished, so a changed "active"
// shows only after unpolish and polish again.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

const std::vector<Sidebar::MenuEntry>& Sidebar::menu_entries() {
    // Built once on the first call; each key is both the map key and the value passed to
    // on_select, and each label_key is looked up by retranslate.
    static const std::vector<MenuEntry> entries{
        {"sync", "menu.sync"}, {"profiles", "menu.profiles"}, {"filter", "menu.filter"},
        {"schedule", "menu.schedule"}, {"ssh", "menu.ssh"}, {"log", "menu.log"},
        {"settings", "menu.settings"}, {"help", "menu.help"},
    };
    return entries;
}

Sidebar::Sidebar(QWidget* parent, std::function<void(const QString&)> on_select, QString version, QString website)
    : QWidget(parent), on_select_(std::move(on_select)), website_(std::move(website)) {
    setObjectName(QStringLiteral("sidebar"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(WIDTH);
    if (version.isEmpty()) {
        version = QString::fromUtf8(VERSION.data(), static_cast<qsizetype>(VERSION.size()));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(0);

    auto* header = new QVBoxLayout();
    header->setContentsMargins(14, 18, 14, 0);
    header->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("⟳ Tarnwick"), this);
    title->setObjectName(QStringLiteral("sidebarTitle"));
    auto* version_label = new QLabel(QStringLiteral("v") + version, this);
    version_label->setObjectName(QStringLiteral("sidebarVersion"));
    header->addWidget(title);
    header->addWidget(version_label);
    layout->addLayout(header);

    auto* top_divider = new QVBoxLayout();
    top_divider->setContentsMargins(14, 12, 14, 8);
    top_divider->addWidget(divider(this, "sidebarDivider"));
    layout->addLayout(top_divider);

    auto* menu = new QVBoxLayout();
    menu->setContentsMargins(8, 0, 8, 0);
    menu->setSpacing(1);
    for (const MenuEntry& e : menu_entries()) {
        const QString key = qkey(e.key);
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("sidebarEntry_") + key);
        button->setProperty("sidebarEntry", true);
        button->setProperty("active", false);
        button->setFixedHeight(36);
        button->setCursor(Qt::PointingHandCursor);
        // Lets eventFilter see each entry's resizes and move its badge with it.
        button->installEventFilter(this);
        // The entry is marked active before the callback runs, and even when there is no callback.
        connect(button, &QPushButton::clicked, this, [this, key] {
            set_active(key);
            if (on_select_) {
                on_select_(key);
            }
        });
        // The badge is a child of the button, outside every layout, so it is placed by hand in
        // eventFilter.
        auto* badge = new QLabel(button);
        badge->setObjectName(QStringLiteral("sidebarBadge_") + key);
        badge->setProperty("badge", true);
        badge->setFixedSize(BADGE_SIZE, BADGE_SIZE);
        badge->setAlignment(Qt::AlignCenter);
        badge->hide();
        entries_[key] = button;
        badges_[key] = badge;
        menu->addWidget(button);
    }
    layout->addLayout(menu);
    layout->addStretch(1);

    auto* bottom = new QVBoxLayout();
    bottom->setContentsMargins(8, 0, 8, 0);
    bottom->setSpacing(2);
    bottom->addWidget(divider(this, "sidebarBottomDivider"));
    bottom->addSpacing(4);
    donate_ = new QPushButton(this);
    donate_->setObjectName(QStringLiteral("sidebarDonate"));
    donate_->setProperty("sidebarEntry", true);
    donate_->setFixedHeight(32);
    donate_->setCursor(Qt::PointingHandCursor);
    // The donation button is not in entries_, so set_active never marks it active.
    connect(donate_, &QPushButton::clicked, this, [this] {
        if (on_select_) {
            on_select_(QStringLiteral("donate"));
        }
    });
    bottom->addWidget(donate_);
    if (!website_.isEmpty()) {
        website_button_ = new QPushButton(this);
        website_button_->setObjectName(QStringLiteral("sidebarWebsite"));
        website_button_->setProperty("sidebarEntry", true);
        website_button_->setFixedHeight(28);
        website_button_->setCursor(Qt::PointingHandCursor);
        // Reads website_ at click time.
        connect(website_button_, &QPushButton::clicked, this,
                [this] { QDesktopServices::openUrl(QUrl(website_)); });
        bottom->addWidget(website_button_);
    }
    layout->addLayout(bottom);

    retranslate();
}

void Sidebar::set_active(const QString& key) {
    active_ = key;
    for (auto& [k, button] : entries_) {
        const bool on = k == key;
        // Only buttons whose state really changes are repolished: moving from "sync" to "log"
        // touches two buttons.
        if (button->property("active").toBool() != on) {
            button->setProperty("active", on);
            repolish(button);
        }
    }
}

void Sidebar::show_badge(const QString& key, int count) {
    auto it = badges_.find(key);
    if (it == badges_.end()) {
        return;
    }
    QLabel* badge = it->second;
    if (count <= 0) {
        badge->clear();
        badge->hide();
        return;
    }
    // A count of 150 shows "99"; a count of 7 shows "7".
    badge->setText(QString::number(std::min(count, BADGE_MAX)));
    // The spoken name takes the number from the shown text, so 150 is read as 99.
    badge->setAccessibleName(text("nav.badge_errors", {{"n", badge->text().toStdString()}}));
    badge->show();
    badge->raise();
}

void Sidebar::retranslate() {
    for (const MenuEntry& e : menu_entries()) {
        // at() cannot throw here: the constructor put every menu key into entries_.
        entries_.at(qkey(e.key))->setText(text(e.label_key));
    }
    for (auto& [key, badge] : badges_) {
        // Only badges made visible by show_badge carry a number; hidden ones were cleared and keep
        // their old name.
        if (badge->isVisibleTo(this)) {
            badge->setAccessibleName(text("nav.badge_errors", {{"n", badge->text().toStdString()}}));
        }
    }
    donate_->setText(text("menu.donate"));
    if (website_button_ != nullptr) {
        website_button_->setText(text("menu.website"));
        website_button_->setToolTip(website_);
    }
}

QPushButton* Sidebar::entry(const QString& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

QLabel* Sidebar::badge(const QString& key) const {
    auto it = badges_.find(key);
    return it == badges_.end() ? nullptr : it->second;
}

void Sidebar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

bool Sidebar::eventFilter(QObject* watched, QEvent* event) {
    // Places the badge at x = width − 16 − 4 and centred vertically: a 172×36 entry puts it at
    // (152, 10).
    if (event->type() == QEvent::Resize) {
        if (auto* button = qobject_cast<QPushButton*>(watched)) {
            for (auto& [key, b] : entries_) {
                // A linear search over the entries finds the key of the resized button.
                if (b == button) {
                    badges_.at(key)->move(button->width() - BADGE_SIZE - BADGE_RIGHT,
                                          (button->height() - BADGE_SIZE) / 2);
                }
            }
        }
    }
    // The filter never consumes the event, so the button still gets its own resize.
    return QWidget::eventFilter(watched, event);
}

}  // namespace tw::gui
