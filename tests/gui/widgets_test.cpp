/*
 * Checks two small widgets with synthetic input. EmptyState is built over a table of cases, and
 * each of its four labels is checked for visibility; the button is clicked wherever it shows. A
 * Tooltip attached to a real button is driven by hand-sent enter and leave events and a mouse
 * click. Those events test its pending delay, where it is placed and how it closes.
 */
#include <string>

#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/i18n/language.h"
#include "gui/widgets/empty_state.h"
#include "gui/widgets/tooltip.h"
#include "utils/i18n.h"

namespace tw::gui {
namespace {

// Each case lists what is passed in and which parts must end up visible; the button shows only
// when it has both text and an action.
TEST(EmptyStateTest, ShowsOnlyTheGivenPartsAndAButtonOnlyWithAnAction) {
    struct Case {
        const char* name;
        QString icon, title, description, button;
        bool with_action;
        bool icon_shown, title_shown, description_shown, button_shown;
    };
    const Case cases[] = {
        {"everything", "○", "제목", "설명", "만들기", true, true, true, true, true},
        {"button text without action", "○", "제목", "설명", "만들기", false, true, true, true, false},
        {"action without button text", "○", "제목", "설명", "", true, true, true, true, false},
        {"title only", "", "제목", "", "", false, false, true, false, false},
    };
    for (const Case& c : cases) {
        // A fresh parent per case, so the widgets of one case are gone before the next is built.
        QWidget parent;
        int clicks = 0;
        // Left empty when the case has no action, so EmptyState receives a default-constructed
        // std::function.
        std::function<void()> action;
        if (c.with_action) {
            action = [&clicks] { ++clicks; };
        }
        EmptyState state(&parent, c.icon, c.title, c.description, c.button, action);
        // isVisibleTo(&state) judges visibility relative to the state widget, so it holds before
        // any window is shown.
        EXPECT_EQ(state.icon_label()->isVisibleTo(&state), c.icon_shown) << c.name;
        EXPECT_EQ(state.title_label()->isVisibleTo(&state), c.title_shown) << c.name;
        EXPECT_EQ(state.description_label()->isVisibleTo(&state), c.description_shown) << c.name;
        EXPECT_EQ(state.button()->isVisibleTo(&state), c.button_shown) << c.name;
        if (c.button_shown) {
            // Shown only for cases that click, so the button is on screen when the click arrives.
            parent.show();
            QTest::mouseClick(state.button(), Qt::LeftButton);
            EXPECT_EQ(clicks, 1) << c.name;
        }
    }
}

// Sends an enter at local point (2,2) straight to the widget; sendEvent delivers it synchronously
// without moving the real cursor.
void enter(QWidget* w) {
    QEnterEvent event(QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)), w->mapToGlobal(QPointF(2, 2)));
    QCoreApplication::sendEvent(w, &event);
}
void leave(QWidget* w) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(w, &event);
}

TEST(TooltipTest, ShowsAfterHoverAndClosesOnLeaveOrClick) {
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("확인"), &window);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Tooltip* tip = attach_tooltip(button, QStringLiteral("설명 문구"));

    // Leaving before the delay cancels the pending show.
    enter(button);
    // Right after the enter the tip is only pending: it waits for a delay before showing.
    EXPECT_TRUE(tip->is_pending());
    leave(button);
    EXPECT_FALSE(tip->is_pending());
    EXPECT_EQ(tip->shown_tip(), nullptr);

    enter(button);
    // Polls until the delay has run out and the tip exists.
    ASSERT_TRUE(test::eventually([tip] { return tip->shown_tip() != nullptr; }));
    EXPECT_EQ(tip->shown_tip()->text(), QStringLiteral("설명 문구"));
    // Expected spot: the button's horizontal centre, 4 pixels under its bottom edge, in screen
    // coordinates; a 100x30 button gives local (50,34).
    const QPoint below = button->mapToGlobal(QPoint(button->width() / 2, button->height() + 4));
    EXPECT_EQ(tip->shown_tip()->pos(), below);

    // A click closes the tip and still reaches the button.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(tip->shown_tip(), nullptr);
    // Exactly one click counted: closing the tip did not swallow the click.
    EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace tw::gui
