#pragma once

// A hover tip in the interface's own colours: shown 600 ms after the pointer
// enters the widget, closed when it leaves or a mouse button is pressed.
// It watches the widget's events without taking them, so the widget's own
// pointer handling is unchanged. Interface thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QLabel;
class QWidget;

namespace tw::gui {

class Tooltip : public QObject {
    Q_OBJECT
public:
    static constexpr int DELAY_MS = 600;
    static constexpr int WRAP_WIDTH = 260;

    Tooltip(QWidget* widget, QString text);

    void set_text(const QString& text);
    QString text() const { return text_; }
    // The tip window while it is shown, otherwise null.
    QLabel* shown_tip() const;
    bool is_pending() const { return timer_.isActive(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_tip();
    void hide_tip();

    QPointer<QWidget> widget_;
    QString text_;
    QTimer timer_;
    QPointer<QLabel> tip_;
};

// Attaches a tip to `widget` (it becomes the widget's child) and returns it,
// so that a language switch can set its text again.
Tooltip* attach_tooltip(QWidget* widget, const QString& text);

}  // namespace tw::gui
