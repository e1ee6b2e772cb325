#pragma once

// The wizard's last step: everything the profile will hold, one line each,
// and one line per target. Read only. Interface thread only.

#include "gui/dialogs/wizard/wizard_step.h"

class QGridLayout;

namespace tw {
class App;
}

namespace tw::gui::wizard {

class ReviewStep : public WizardStep {
    Q_OBJECT
public:
    ReviewStep(QWidget* parent, App& app);

    void load(const SyncProfile& draft) override;
    void store(SyncProfile&) const override {}
    void retranslate() override;

private:
    void draw();

    App& app_;
    SyncProfile shown_;
    QWidget* body_;
};

}  // namespace tw::gui::wizard
