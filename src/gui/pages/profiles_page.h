#pragma once

// The profiles page: the stored profiles in a list, and an editor for one of
// them (or a new one) with any number of targets of the six kinds. Save checks
// every field first and saves nothing while one is wrong; the first error is
// shown under the form and every wrong field is marked. After a save or a
// delete the container's schedules and watches follow the stored profiles.
// Deleting asks first. Filters and schedules are edited on their own pages
// and kept as stored. Interface thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QFrame>
#include <QPointer>
#include <QString>

#include "gui/forms/form_error.h"
#include "gui/forms/target_list_editor.h"
#include "gui/pages/page.h"
#include "models/ssh_connection.h"
#include "models/sync_profile.h"

class QLabel;
class QListView;
class QPushButton;

namespace tw {
class App;
}

namespace tw::gui {

class EmptyState;
class ProfileForm;
class ProfileListModel;
namespace wizard {
class JobWizardDialog;
}

class ProfilesPage : public Page {
    Q_OBJECT
public:
    ProfilesPage(QWidget* parent, App& app);
    ~ProfilesPage() override;

    // Rebuilds the list; a new, unsaved profile is reset, one being edited is kept.
    void refresh() override;
    // Saves the profile in the editor; false (nothing written) when a field
    // is wrong or the store refused it.
    bool save() override;
    // Empties the editor for a new profile, with one empty local target row.
    bool new_item() override;
    void retranslate() override;

    // Loads a stored profile into the editor; false when none has the id.
    bool load_profile(const std::string& id);
    // Asks, then deletes the profile being edited; false when nothing was
    // edited, the answer was no, or the store failed.
    bool delete_current();
    // Opens the remote folder browser for an SSH or FTP row; a chosen folder
    // becomes the row's path. Returns the dialog, or null (the feedback says
    // why) without a host or an SSH connection.
    RemoteBrowserDialog* browse_remote(TargetRow* row) { return targets_->browse_remote(row); }
    // The remote folder browser while it is open.
    RemoteBrowserDialog* browser() const { return targets_->browser(); }

    // Opens the job wizard (the one already open, if any); a profile it
    // saves is listed and loaded into the editor.
    wizard::JobWizardDialog* open_wizard();
    wizard::JobWizardDialog* job_wizard() const;

    // Adds an empty row of the kind at the end; none for SSH without any
    // stored connection (the feedback says why).
    TargetRow* add_target(EndpointType kind);

    // The id of the stored profile in the editor; empty for a new one.
    QString editing_id() const;
    const std::vector<TargetRow*>& rows() const { return targets_->rows(); }
    TargetListEditor* targets() const { return targets_; }
    ProfileForm* form() const { return form_; }
    // What the last save found wrong; empty after a good save.
    const FormErrors& last_errors() const { return errors_; }

    // Writes every stored profile, with the SSH connections they use, to a
    // file the user chooses; the header says how many or why not. False when
    // nothing was written.
    bool export_profiles();
    // Reads profiles from a file the user chooses (imported ones never
    // replace stored ones); the header says how many came in and were skipped.
    bool import_profiles();

    // The yes/no question before a delete; the message box by default.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask_yes_no;
    // The export and import file choosers; an empty answer does nothing. The
    // file dialogs by default.
    std::function<QString(QWidget* parent)> choose_export_path;
    std::function<QString(QWidget* parent)> choose_import_path;

Q_SIGNALS:
    // The wizard saved a new profile, now in the editor.
    void profile_created(const QString& id);

private:
    void build_layout();
    QWidget* field_of(const FormError& error) const;
    void show_errors(const FormErrors& errors);
    void clear_marks();
    void set_feedback(std::function<QString()> message, bool error);
    // The header's line, for export and import; `tone` is a colour name.
    void set_header_feedback(std::function<QString()> message, const char* tone);
    void set_editing(std::optional<SyncProfile> profile);
    void update_title();
    void refresh_list();

    App& app_;
    std::optional<SyncProfile> editing_;
    FormErrors errors_;
    std::function<QString()> feedback_;
    bool feedback_error_ = false;
    std::function<QString()> header_feedback_;

    QLabel* title_;
    QPushButton* new_button_;
    QPushButton* wizard_button_;
    QPointer<wizard::JobWizardDialog> wizard_;
    QPushButton* import_;
    QPushButton* export_;
    QLabel* header_feedback_label_;
    ProfileListModel* model_;
    QListView* list_;
    EmptyState* empty_;
    QLabel* form_title_;
    ProfileForm* form_;
    QLabel* targets_caption_;
    TargetListEditor* targets_;
    QLabel* feedback_label_;
    QPushButton* save_;
    QPushButton* delete_;
};

}  // namespace tw::gui
