#include "gui/widgets/empty_state.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw::gui {

EmptyState::EmptyState(QWidget* parent, const QString& icon, const QString& title, const QString& description,
                       const QString& button_text, std::function<void()> action)
    : QWidget(parent), action_(std::move(action)) {
    setProperty("emptyState", true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(8);
    layout->addStretch(1);

    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("emptyStateIcon"));
    icon_->setAlignment(Qt::AlignCenter);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("emptyStateTitle"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    description_ = new QLabel(this);
    description_->setObjectName(QStringLiteral("emptyStateDescription"));
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    // A wrapped label centred by the layout would shrink to its shortest
    // line, and the layout does not grow it again when a longer text (another
    // language) or a larger font (a new style sheet) needs one more line: its
    // size is set here from the text itself.
    description_->setFixedWidth(WRAP_WIDTH);
    description_->installEventFilter(this);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("emptyStateButton"));
    button_->setFixedSize(140, 34);
    button_->setCursor(Qt::PointingHandCursor);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (action_) {
            action_();
        }
    });

    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    layout->addWidget(title_, 0, Qt::AlignHCenter);
    layout->addWidget(description_, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    layout->addWidget(button_, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    icon_->setText(icon);
    icon_->setVisible(!icon.isEmpty());
    set_texts(title, description, button_text);
}

void EmptyState::set_texts(const QString& title, const QString& description, const QString& button_text) {
    title_->setText(title);
    title_->setVisible(!title.isEmpty());
    description_->setText(description);
    description_->setVisible(!description.isEmpty());
    fit_description();
    button_->setText(button_text);
    button_->setVisible(!button_text.isEmpty() && static_cast<bool>(action_));
}

void EmptyState::fit_description() {
    description_->setFixedHeight(std::max(1, description_->heightForWidth(WRAP_WIDTH)));
}

bool EmptyState::eventFilter(QObject* watched, QEvent* event) {
    if (watched == description_ && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) {
        // After the label itself has taken the new font.
        QMetaObject::invokeMethod(this, &EmptyState::fit_description, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tw::gui
