/*
 * Marks a field at fault by setting its boolean "invalid" dynamic property, which the rule from
 * invalid_field_style() matches, and by putting the message in its tooltip. clear_invalid_marks()
 * undoes both for every marked descendant of a widget, so marks from an earlier validation can be
 * cleared before new ones are set.
 */
#include "gui/forms/form_marks.h"

#include <QStyle>
#include <QWidget>

namespace tw::gui {

namespace {

// A dynamic property takes effect in the style sheet only once re-polished.
void repolish(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
}

}  // namespace

void mark_invalid(QWidget* field, const QString& message) {
    field->setProperty("invalid", true);
    field->setToolTip(message);
    repolish(field);
}

void mark_errors(const FormErrors& errors, const std::function<QWidget*(const FormError&)>& field_of) {
    QWidget* first = nullptr;
    for (const FormError& e : errors) {
        QWidget* w = field_of(e);
        if (w == nullptr) {
            continue;
        }
        mark_invalid(w, e.message());
        if (first == nullptr) {
            first = w;
        }
    }
    if (first != nullptr) {
        // Focus goes to the first field found in the order of `errors`, not to the one that comes
        // first on screen.
        first->setFocus();
    }
}

void clear_invalid_marks(QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (w->property("invalid").toBool()) {
            w->setProperty("invalid", false);
            w->setToolTip(QString());
            repolish(w);
        }
    }
}

QString invalid_field_style(const QString& colour) {
    return QStringLiteral("QLineEdit[invalid=\"true\"], QComboBox[invalid=\"true\"] { border: 1px solid %1; }")
        .arg(colour);
}

}  // namespace tw::gui
