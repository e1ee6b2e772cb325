/*
 * Gives each page an object name built from its key and calls retranslate() on every language
 * change before QWidget handles the event. A pending page fills itself with one empty-state notice
 * showing its title and a pending message.
 */
#include "gui/pages/page.h"

#include <QEvent>
#include <QVBoxLayout>

#include "gui/i18n/language.h"
#include "gui/widgets/empty_state.h"

namespace tw::gui {

Page::Page(QWidget* parent, QString key) : QWidget(parent), key_(std::move(key)) {
    setObjectName(QStringLiteral("page_") + key_);
}

void Page::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

PendingPage::PendingPage(QWidget* parent, QString key, QString title_key)
    : Page(parent, std::move(key)), title_key_(std::move(title_key)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    empty_ = new EmptyState(this, QStringLiteral("🚧"), {}, {});
    empty_->setObjectName(QStringLiteral("pendingNotice"));
    layout->addWidget(empty_);
    // Without this call the notice stays blank until the next language change, since the empty
    // state was built with empty texts.
    retranslate();
}

void PendingPage::retranslate() {
    empty_->set_texts(text(title_key_.toStdString()), text("page.pending"));
}

}  // namespace tw::gui
