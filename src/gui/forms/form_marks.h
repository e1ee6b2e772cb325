#pragma once

// How a form shows what is wrong: the field at fault is marked (the style
// sheet draws it in the error colour) and its tooltip says why. Interface
// thread only.

#include <functional>

#include <QString>

#include "gui/forms/form_error.h"

class QWidget;

namespace tw::gui {

void mark_invalid(QWidget* field, const QString& message);
// Marks the field `field_of` finds for each error (errors without one on
// screen are passed over) and gives the first of them the focus.
void mark_errors(const FormErrors& errors, const std::function<QWidget*(const FormError&)>& field_of);
// Unmarks every marked field below `root`.
void clear_invalid_marks(QWidget* root);
// The style sheet rule that draws marked fields in `colour`.
QString invalid_field_style(const QString& colour);

}  // namespace tw::gui
