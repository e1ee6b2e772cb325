#include "gui/dialogs/wizard/target_step.h"

#include <QComboBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "gui/forms/endpoint_form.h"

namespace tw::gui::wizard {

TargetStep::TargetStep(QWidget* parent, App& app)
    : WizardStep(parent, "wizardTargetStep", "wizard.step3", "wizard.target_hint") {
    targets_ = new TargetListEditor(this, app, {QStringLiteral("wizardAddTarget"), false, true});
    column()->addWidget(targets_, 1);
    connect(targets_, &TargetListEditor::refusal, this, &TargetStep::refusal);
    retranslate();
}

TargetStep::~TargetStep() = default;

void TargetStep::load(const SyncProfile& draft) {
    source_only_.source = draft.source;
    // Rows survive going back and forth as they are; a first visit starts
    // with one empty local row.
    if (targets_->rows().empty()) {
        if (draft.targets.empty()) {
            targets_->reset();
        } else {
            targets_->load(draft.targets);
        }
    }
}

void TargetStep::store(SyncProfile& draft) const { draft.targets = targets_->targets(); }

FormErrors TargetStep::validate() const {
    FormErrors errors = targets_->row_errors();
    if (!errors.empty()) {
        return errors;
    }
    // A target inside the source may be kept out by the filters of a later
    // step; the review checks that case once they are known.
    return targets_->list_errors(source_only_, false);
}

void TargetStep::retranslate() {
    WizardStep::retranslate();
    targets_->retranslate();
}

QWidget* TargetStep::first_input() const {
    if (rows().empty()) {
        return targets_->add_box();
    }
    auto* edit = rows().front()->form()->findChild<QLineEdit*>();
    return edit != nullptr ? static_cast<QWidget*>(edit) : rows().front()->form();
}

}  // namespace tw::gui::wizard
