#pragma once

// The job wizard: a new profile made step by step — name, source, targets,
// sync mode, delete and conflict policy, exclusions, schedule — and saved
// from a review of all of it. Next refuses a step while one of its fields is
// wrong and says why in the step; Back never checks. Saving writes the
// profile (secrets only in encrypted form), lets the schedules and watches
// follow it, and hands it to the completion callback. The wizard only makes
// new profiles. Cancel, Escape or closing saves nothing. Interface thread only.

#include <functional>
#include <vector>

#include <QDialog>

#include "gui/forms/form_error.h"
#include "models/sync_profile.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace tw {
class App;
}

namespace tw::gui::wizard {

class WizardStep;
class TargetStep;

class JobWizardDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int STEP_COUNT = 8;

    JobWizardDialog(QWidget* parent, App& app, std::function<void(const SyncProfile&)> on_saved = {});
    ~JobWizardDialog() override;

    // 0-based.
    int current_step() const;
    WizardStep* step(int index) const;
    TargetStep* target_step() const;
    // The profile as the steps have filled it so far.
    const SyncProfile& draft() const { return draft_; }
    // What stopped the last Next; empty after a step was passed.
    const FormErrors& errors() const { return errors_; }

    // What the next and back buttons do: next checks the step first and, on
    // the last step, saves; false when it stayed.
    bool next();
    void back();

protected:
    void changeEvent(QEvent* event) override;

private:
    void show_step(int index);
    bool finish();
    void show_errors(const FormErrors& errors);
    void clear_marks();
    void retranslate();
    // The engine's own check: a local target inside the source is refused
    // unless the filters keep the walk out of it.
    FormErrors overlap_errors(const SyncProfile& profile) const;

    App& app_;
    std::function<void(const SyncProfile&)> on_saved_;
    SyncProfile draft_;
    std::vector<WizardStep*> steps_;
    FormErrors errors_;

    QLabel* title_;
    QLabel* counter_;
    QProgressBar* progress_;
    QStackedWidget* stack_;
    QLabel* error_;
    QPushButton* back_;
    QPushButton* cancel_;
    QPushButton* next_;
};

}  // namespace tw::gui::wizard
