#pragma once

// What the cards of the sync page share: a framed card, labels in the
// theme's fonts and tones, and emptying a layout that is drawn again.

#include <QFrame>
#include <QLabel>
#include <QString>

class QLayout;
class QVBoxLayout;

namespace tw::gui::sync {

// A card of the page: a framed box with a vertical layout of `margin` pixels.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget* parent);

protected:
    QVBoxLayout* column_ = nullptr;
};

// A label in the theme's font at `points`, coloured by a tone of the style
// sheet ("secondary", "muted", "success", ...; empty: the primary text).
QLabel* make_label(QWidget* parent, const QString& content, int points, bool bold = false,
                   const QString& tone = QString());
void set_tone(QLabel* label, const QString& tone);
// Deletes every item at once (a name lookup must not find the old widget).
void clear_layout(QLayout* layout);
QFrame* make_inner_block(QWidget* parent, bool route);

}  // namespace tw::gui::sync
