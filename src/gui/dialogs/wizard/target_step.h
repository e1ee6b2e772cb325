#pragma once

// The wizard's targets: any number of rows of the six kinds, each the same
// endpoint form the profiles page uses, with a remote folder browser for SSH
// and FTP rows. A local or SSH row left without a path is dropped; a service
// row must be filled or removed. Interface thread only.

#include <functional>
#include <memory>
#include <vector>

#include <QFrame>

#include "gui/dialogs/remote_browser_dialog.h"
#include "gui/dialogs/wizard/wizard_step.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tw {
class App;
}

namespace tw::gui {
class EndpointForm;
}

namespace tw::gui::wizard {

class TargetStepRow : public QFrame {
    Q_OBJECT
public:
    TargetStepRow(QWidget* parent, const SyncEndpoint& endpoint, std::vector<SSHConnection> connections);
    EndpointForm* form() const { return form_; }
    QPushButton* remove_button() const { return remove_; }
    SyncEndpoint endpoint() const;
    void retranslate();

private:
    SyncEndpoint original_;
    QLabel* tag_;
    QPushButton* remove_;
    EndpointForm* form_;
};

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

    // Appends an empty row of the kind; none for SSH without any stored
    // connection (`refusal` says why).
    TargetStepRow* add_target(EndpointType kind);
    const std::vector<TargetStepRow*>& rows() const { return rows_; }
    // The field an error names, in its row or in the step.
    QWidget* field_of(const FormError& error) const;

    // Opens the remote folder browser for an SSH or FTP row; a chosen folder
    // becomes the row's path. Null (`refusal` says why) without a host or a
    // connection.
    RemoteBrowserDialog* browse_remote(TargetStepRow* row);
    RemoteBrowserDialog* browser() const { return browser_.get(); }
    HostKeyPrompter ask_host_key_prompter = ask_host_key;

Q_SIGNALS:
    // Something the user asked for could not be done; the dialog shows it.
    void refusal(const FormError& error);

private:
    TargetStepRow* append_row(const SyncEndpoint& endpoint);
    void remove_row(TargetStepRow* row);
    std::vector<SSHConnection> connections() const;

    App& app_;
    // The source typed in the step before, for the overlap check.
    std::string source_;
    std::vector<TargetStepRow*> rows_;
    std::unique_ptr<RemoteBrowserDialog> browser_;
    QScrollArea* scroll_;
    QWidget* rows_box_;
    QVBoxLayout* rows_layout_;
    QComboBox* add_;
};

}  // namespace tw::gui::wizard
