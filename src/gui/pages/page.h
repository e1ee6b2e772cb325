#pragma once

// What the main window expects of a page: a key, a way to refresh it, and
// optional save and new-item actions for the window's shortcuts. A page sets
// all of its texts again in retranslate(), which runs on every language
// change. Interface thread only.

#include <QString>
#include <QWidget>

namespace tw::gui {

class EmptyState;

class Page : public QWidget {
    Q_OBJECT
public:
    Page(QWidget* parent, QString key);

    const QString& key() const { return key_; }

    // F5, and every time the page is shown.
    virtual void refresh() {}
    // Ctrl+S; false when the page has nothing to save.
    virtual bool save() { return false; }
    // Ctrl+N; false when the page makes no new items.
    virtual bool new_item() { return false; }
    virtual void retranslate() {}

protected:
    void changeEvent(QEvent* event) override;

private:
    const QString key_;
};

// Stands in for a page whose screen is not part of the program yet: its
// title and a notice saying so, in the current language.
class PendingPage : public Page {
    Q_OBJECT
public:
    PendingPage(QWidget* parent, QString key, QString title_key);
    void retranslate() override;
    EmptyState* empty_state() const { return empty_; }

private:
    const QString title_key_;
    EmptyState* empty_;
};

}  // namespace tw::gui
