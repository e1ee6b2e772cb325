#pragma once

// How a target row should read in any editor that shows one: each caption
// right beside its field, the field taking the row's width, and the whole
// row, its last button included, inside the part of the scroll area the user
// sees (a long path must not push the row wider than the editor).

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <gtest/gtest.h>

#include "gui/forms/endpoint_form.h"
#include "gui/forms/target_list_editor.h"

namespace tw::test {

// `field`: the row's line edit to look at (its caption is `field` +
// "Caption"); `button`: the button at the end of the field's line.
inline ::testing::AssertionResult target_row_reads_well(gui::TargetRow* row, QScrollArea* scroll, const char* field,
                                                        const char* button) {
    // Pending layout requests are posted events.
    QApplication::processEvents();
    auto* edit = qobject_cast<QLineEdit*>(row->form()->field(QString::fromLatin1(field)));
    auto* caption = row->findChild<QLabel*>(QString::fromLatin1(field) + QStringLiteral("Caption"));
    auto* end = row->findChild<QPushButton*>(QString::fromLatin1(button));
    if (edit == nullptr || caption == nullptr || end == nullptr || scroll == nullptr) {
        return ::testing::AssertionFailure() << "row without its field, caption or button";
    }
    const int text_end = caption->mapTo(row, QPoint(caption->sizeHint().width(), 0)).x();
    const int gap = edit->mapTo(row, QPoint(0, 0)).x() - text_end;
    if (gap > 16) {
        return ::testing::AssertionFailure() << gap << " px between the caption's text and its field";
    }
    if (edit->width() * 2 < row->width()) {
        return ::testing::AssertionFailure() << "field " << edit->width() << " px wide in a row of " << row->width();
    }
    const QRect seen = scroll->viewport()->rect();
    const QRect shown(end->mapTo(scroll->viewport(), QPoint(0, 0)), end->size());
    if (!seen.contains(shown)) {
        return ::testing::AssertionFailure() << "button at x " << shown.left() << ".." << shown.right()
                                             << ", outside the " << seen.width() << " px the user sees";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tw::test
