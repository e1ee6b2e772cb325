#pragma once

// The wizard's exclusions: extensions and folder names, comma-separated,
// and whether hidden entries are left out. A new profile starts with the
// recommended lists (build output, caches, temporary files); a list the user
// cleared stays empty. Interface thread only.

#include <string>
#include <vector>

#include "gui/dialogs/wizard/wizard_step.h"

class QCheckBox;
class QLineEdit;

namespace tw::gui::wizard {

class FilterStep : public WizardStep {
    Q_OBJECT
public:
    explicit FilterStep(QWidget* parent);

    // What a new profile excludes until the user says otherwise.
    static const std::vector<std::string>& recommended_extensions();
    static const std::vector<std::string>& recommended_folders();
    // Split at commas, each entry trimmed, empty entries dropped.
    static std::vector<std::string> split_list(const QString& list);

    void load(const SyncProfile& draft) override;
    void store(SyncProfile& draft) const override;
    FormErrors validate() const override;
    void retranslate() override;
    QWidget* first_input() const override;

private:
    QLabel* tip_;
    QLabel* ext_caption_;
    QLineEdit* extensions_;
    QLabel* dirs_caption_;
    QLineEdit* folders_;
    QCheckBox* hidden_;
};

}  // namespace tw::gui::wizard
