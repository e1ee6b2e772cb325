#pragma once

// The navigation column on the left of the main window: the product name and
// version, one entry per page plus help (each with an error badge), and at
// the bottom the donation entry and, when there is an address, the website.
// Interface thread only.

#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tw::gui {

class Sidebar : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 188;
    static constexpr int BADGE_MAX = 99;

    struct MenuEntry {
        std::string_view key;
        std::string_view label_key;
    };
    // The eight menu entries, top to bottom.
    static const std::vector<MenuEntry>& menu_entries();

    // `on_select` is called with the entry's key ("donate" for the donation
    // entry). An empty `version` shows the program's own.
    Sidebar(QWidget* parent, std::function<void(const QString&)> on_select, QString version = {},
            QString website = {});

    // Marks one menu entry active and every other one inactive.
    void set_active(const QString& key);
    QString active() const { return active_; }
    // A count of 0 or less hides the badge; larger counts show at most 99.
    // A key without an entry does nothing.
    void show_badge(const QString& key, int count);
    void clear_badge(const QString& key) { show_badge(key, 0); }
    // Sets every text again in the current language.
    void retranslate();

    QPushButton* entry(const QString& key) const;
    QLabel* badge(const QString& key) const;

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(const QString&)> on_select_;
    QString website_;
    QString active_;
    std::map<QString, QPushButton*> entries_;
    std::map<QString, QLabel*> badges_;
    QPushButton* donate_ = nullptr;
    QPushButton* website_button_ = nullptr;
};

// Re-applies the style sheet to a widget after one of the dynamic properties
// its selectors match on has changed.
void repolish(QWidget* widget);

}  // namespace tw::gui
