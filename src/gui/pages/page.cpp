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
    retranslate();
}

void PendingPage::retranslate() {
    empty_->set_texts(text(title_key_.toStdString()),
                      ko_en("이 화면은 아직 준비 중입니다. 다음 버전에서 제공됩니다.",
                            "This screen is not available yet. It comes in a later version."));
}

}  // namespace tw::gui
