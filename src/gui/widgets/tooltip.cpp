/*
 * A Tooltip is a QObject child of the watched widget and filters its events: Enter starts a
 * single-shot DELAY_MS timer whose timeout calls show_tip, while Leave, a press, a double click or
 * Hide stops the timer and hides the tip. The tip label is created on the first show, as a
 * tool-tip window belonging to the widget, and reused after that. Both pointers are QPointers, so
 * a deleted widget or label reads as null.
 */
#include "gui/widgets/tooltip.h"

#include <QEvent>
#include <QLabel>
#include <QWidget>

namespace tw::gui {

Tooltip::Tooltip(QWidget* widget, QString text) : QObject(widget), widget_(widget), text_(std::move(text)) {
    setObjectName(QStringLiteral("tooltip"));
    timer_.setSingleShot(true);
    timer_.setInterval(DELAY_MS);
    connect(&timer_, &QTimer::timeout, this, &Tooltip::show_tip);
    widget->installEventFilter(this);
}

void Tooltip::set_text(const QString& text) {
    text_ = text;
    // Before the first show there is no label; show_tip reads text_ when it creates one.
    if (tip_) {
        tip_->setText(text_);
        tip_->adjustSize();
    }
}

QLabel* Tooltip::shown_tip() const { return tip_ && tip_->isVisible() ? tip_.data() : nullptr; }

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
            case QEvent::Enter:
                timer_.start();
                break;
            case QEvent::Leave:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::Hide:
                timer_.stop();
                hide_tip();
                break;
            default:
                break;
        }
    }
    // Never consumes the event, so the widget still handles it.
    return false;
}

void Tooltip::show_tip() {
    // Nothing to do when the widget is gone or hidden, or the tip is already up.
    if (!widget_ || !widget_->isVisible() || shown_tip() != nullptr) {
        return;
    }
    if (!tip_) {
        tip_ = new QLabel(widget_, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        tip_->setObjectName(QStringLiteral("tooltipText"));
        // The tip appears without taking focus from the window under it.
        tip_->setAttribute(Qt::WA_ShowWithoutActivating);
        tip_->setWordWrap(true);
        tip_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        tip_->setMaximumWidth(WRAP_WIDTH + 16);
    }
    tip_->setText(text_);
    tip_->adjustSize();
    // The tip's top left corner goes under the widget's horizontal centre, 4 pixels below its
    // bottom edge.
    tip_->move(widget_->mapToGlobal(QPoint(widget_->width() / 2, widget_->height() + 4)));
    tip_->show();
}

void Tooltip::hide_tip() {
    if (tip_) {
        tip_->hide();
    }
}

Tooltip* attach_tooltip(QWidget* widget, const QString& text) { return new Tooltip(widget, text); }

}  // namespace tw::gui
