/*
 * Keeps the whole text in full_ apart from what QLabel shows, and works out the cut version again
 * whenever a new text is set, the width changes or the font or style changes. Every path ends in
 * elide(), the only place that calls setText.
 */
#include "gui/widgets/elided_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace tw::gui {

ElidedLabel::ElidedLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
    // An ignored horizontal policy lets the layout give the label any width, however long the text
    // that sizeHint measures.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::set_full_text(const QString& text) {
    full_ = text;
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("…")) * 4, metrics.height()};
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(full_), metrics.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        elide();
    }
}

void ElidedLabel::elide() {
    // A label that has no width yet still gets a width of at least one pixel to cut to.
    const QString shown = QFontMetrics(font()).elidedText(full_, mode_, qMax(width(), 1));
    if (shown != text()) {
        setText(shown);
    }
    // The whole text is always one hover away, and read out in full.
    setToolTip(shown == full_ ? QString() : full_);
    setAccessibleName(full_);
}

}  // namespace tw::gui
