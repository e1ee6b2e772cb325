/*
 * Builds the pieces the sync page's cards share: Card is a framed box whose vertical layout,
 * column_, subclasses fill. The free helpers make labels in the theme's font with a tone property,
 * change a tone, empty a layout so it can be built again, and make inner blocks marked for the
 * style sheet.
 */
#include "gui/pages/sync/card.h"

#include <QVBoxLayout>

#include "gui/theme/theme.h"
#include "gui/widgets/sidebar.h"

namespace tw::gui::sync {

Card::Card(QWidget* parent) : QFrame(parent) {
    setProperty("card", true);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(12, 10, 12, 10);
    column_->setSpacing(4);
}

QLabel* make_label(QWidget* parent, const QString& content, int points, bool bold, const QString& tone) {
    auto* label = new QLabel(content, parent);
    label->setFont(ui_font(points, bold));
    label->setProperty("tone", tone);
    return label;
}

void set_tone(QLabel* label, const QString& tone) {
    // Repolishes only on a real change, so the style sheet picks up the new tone.
    if (label->property("tone").toString() != tone) {
        label->setProperty("tone", tone);
        repolish(label);
    }
}

void clear_layout(QLayout* layout) {
    // takeAt(0) returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deleted at once rather than later, so the old widget is gone before the layout is
            // rebuilt.
            delete w;
        } else if (QLayout* inner = item->layout()) {
            clear_layout(inner);
            // The continue skips the delete of item below, which would delete the same layout a
            // second time.
            delete inner;  // a layout is its own item
            continue;
        }
        delete item;
    }
}

QFrame* make_inner_block(QWidget* parent, bool route) {
    auto* block = new QFrame(parent);
    // The style sheet tells the two kinds of block apart by this "inner" value.
    block->setProperty("inner", route ? QStringLiteral("route") : QStringLiteral("row"));
    return block;
}

}  // namespace tw::gui::sync
