#include "gui/dialogs/wizard/wizard_step.h"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/i18n/language.h"
#include "gui/theme/theme.h"

namespace tw::gui::wizard {

WizardStep::WizardStep(QWidget* parent, const char* object_name, const char* title_key, const char* hint_key)
    : QWidget(parent), title_key_(title_key), hint_key_(hint_key) {
    setObjectName(QString::fromLatin1(object_name));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(8);
    if (hint_key_ != nullptr) {
        hint_ = new QLabel(this);
        hint_->setObjectName(QStringLiteral("wizardHint"));
        hint_->setFont(ui_font(13));
        hint_->setProperty("tone", QStringLiteral("secondary"));
        hint_->setWordWrap(true);
        outer->addWidget(hint_);
    }
    column_ = new QVBoxLayout();
    column_->setSpacing(6);
    outer->addLayout(column_);
    outer->addStretch(1);
}

void WizardStep::retranslate() {
    if (hint_ != nullptr) {
        hint_->setText(text(hint_key_));
    }
}

QString WizardStep::title() const { return text(title_key_); }

QLabel* add_caption(QWidget* parent, QVBoxLayout* column, const char* object_name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setProperty("fieldCaption", true);
    column->addWidget(label);
    return label;
}

}  // namespace tw::gui::wizard
