#pragma once

// The wizard's short steps: the name, the source folder, the sync mode, the
// delete and conflict policies, and the schedule. Interface thread only.

#include <vector>

#include "gui/dialogs/wizard/wizard_step.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tw::gui::wizard {

class NameStep : public WizardStep {
    Q_OBJECT
public:
    explicit NameStep(QWidget* parent);
    void load(const SyncProfile& draft) override;
    void store(SyncProfile& draft) const override;
    FormErrors validate() const override;
    void retranslate() override;
    QWidget* first_input() const override;

private:
    QLabel* caption_;
    QLineEdit* name_;
};

class SourceStep : public WizardStep {
    Q_OBJECT
public:
    explicit SourceStep(QWidget* parent);
    void load(const SyncProfile& draft) override;
    void store(SyncProfile& draft) const override;
    FormErrors validate() const override;
    void retranslate() override;
    QWidget* first_input() const override;

private:
    QLabel* caption_;
    QLineEdit* source_;
    QPushButton* browse_;
};

// A column of radio buttons, one per value, each with its catalogue text.
class ChoiceList {
public:
    struct Choice {
        int value;
        const char* key;
        const char* description_key;  // may be null
        const char* object;
    };
    ChoiceList(QWidget* parent, QVBoxLayout* column, std::vector<Choice> choices);
    void select(int value);
    int selected() const;
    void retranslate();
    QRadioButton* first() const;

private:
    std::vector<Choice> choices_;
    std::vector<QRadioButton*> buttons_;
    QButtonGroup* group_;
};

class ModeStep : public WizardStep {
    Q_OBJECT
public:
    explicit ModeStep(QWidget* parent);
    void load(const SyncProfile& draft) override;
    void store(SyncProfile& draft) const override;
    void retranslate() override;
    QWidget* first_input() const override;

private:
    ChoiceList modes_;
};

// Delete policy, conflict policy and whether unattended runs may delete
// beyond the safety limit.
class PolicyStep : public WizardStep {
    Q_OBJECT
public:
    explicit PolicyStep(QWidget* parent);
    void load(const SyncProfile& draft) override;
    void store(SyncProfile& draft) const override;
    void retranslate() override;
    QWidget* first_input() const override;

private:
    QLabel* delete_heading_;
    ChoiceList deletes_;
    QLabel* conflict_heading_;
    ChoiceList conflicts_;
    QCheckBox* bulk_delete_;
};

class ScheduleStep : public WizardStep {
    Q_OBJECT
public:
    static constexpr int INTERVAL_MINUTES = 30;
    explicit ScheduleStep(QWidget* parent);
    void load(const SyncProfile& draft) override;
    void store(SyncProfile& draft) const override;
    void retranslate() override;
    QWidget* first_input() const override;

private:
    ChoiceList types_;
};

// The delete policy's words, shared with the review.
const char* delete_policy_key(const std::string& policy);

}  // namespace tw::gui::wizard
