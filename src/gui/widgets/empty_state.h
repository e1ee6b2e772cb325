#pragma once

// The block a page shows when it has nothing to list: an icon, a title, a
// description and an optional button, centred. Interface thread only.

#include <functional>

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tw::gui {

class EmptyState : public QWidget {
    Q_OBJECT
public:
    static constexpr int WRAP_WIDTH = 380;

    // The button is shown only when both its text and its action are given;
    // an empty icon, title or description leaves that part out.
    EmptyState(QWidget* parent, const QString& icon, const QString& title, const QString& description,
               const QString& button_text = {}, std::function<void()> action = {});

    // For a language switch: the same rules as at construction.
    void set_texts(const QString& title, const QString& description, const QString& button_text = {});

    QLabel* icon_label() const { return icon_; }
    QLabel* title_label() const { return title_; }
    QLabel* description_label() const { return description_; }
    QPushButton* button() const { return button_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fit_description();

    QLabel* icon_;
    QLabel* title_;
    QLabel* description_;
    QPushButton* button_;
    std::function<void()> action_;
};

}  // namespace tw::gui
