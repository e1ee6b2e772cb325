#pragma once

// How a form shows what is wrong: the field at fault is marked (the style
// sheet draws it in the error colour) and its tooltip says why. Interface
// thread only.

#include <QString>

class QWidget;

namespace tw::gui {

void mark_invalid(QWidget* field, const QString& message);
// Unmarks every marked field below `root`.
void clear_invalid_marks(QWidget* root);
// The style sheet rule that draws marked fields in `colour`.
QString invalid_field_style(const QString& colour);

}  // namespace tw::gui
