#pragma once

// The wizard's targets: the same target list the profiles page edits, every
// row enabled and the rows scrolling within the step. A local or SSH row
// left without a path is dropped; a service row must be filled or removed.
// Interface thread only.

#include <vector>

#include "gui/dialogs/wizard/wizard_step.h"
#include "gui/forms/target_list_editor.h"

namespace tw {
class App;
}

namespace tw::gui::wizard {

class TargetStep : public WizardStep {
    Q_OBJECT
public:
    TargetStep(QWidget* parent, App& app);
    ~TargetStep() override;

    void load(const SyncProfile& draft) override;
    void store(SyncProfile& draft) const override;
    // Each row's own checks, at least one target, and no local target that
    // is the source or holds it.
    FormErrors validate() const override;
    void retranslate() override;
    QWidget* first_input() const override;

    TargetListEditor* targets() const { return targets_; }
    // Appends an empty row of the kind; none for SSH without any stored
    // connection (`refusal` says why).
    TargetRow* add_target(EndpointType kind) { return targets_->add_target(kind); }
    const std::vector<TargetRow*>& rows() const { return targets_->rows(); }
    // The field an error names, in its row or in the step.
    QWidget* field_of(const FormError& error) const { return targets_->reveal(error); }
    RemoteBrowserDialog* browser() const { return targets_->browser(); }

Q_SIGNALS:
    // Something the user asked for could not be done; the dialog shows it.
    void refusal(const FormError& error);

private:
    // The source typed in the step before, for the overlap check.
    SyncProfile source_only_;
    TargetListEditor* targets_;
};

}  // namespace tw::gui::wizard
