#pragma once

// A profile's targets as the user edits them: any number of rows of the six
// kinds, each the kind's endpoint form with a remove button, and a box that
// adds a row of the kind picked. SSH and FTP rows browse the server for their
// folder in the remote browser, opened without blocking the window. A local
// or SSH row left without a path is left out; a service row must be filled
// or removed. The profiles page and the job wizard both edit targets with it.
// Interface thread only.

#include <memory>
#include <optional>
#include <vector>

#include <QFrame>
#include <QString>

#include "gui/dialogs/remote_browser_dialog.h"
#include "gui/forms/form_error.h"
#include "models/ssh_connection.h"
#include "models/sync_profile.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tw {
class App;
}

namespace tw::gui {

class ElidedLabel;
class EndpointForm;

// One target on screen: its kind's tag, the remove button and the kind's
// form; with switches, also an enabled box and, for a service row (FTP, S3,
// Rclone, WebDAV), a toggle that folds the form to a one-line summary. Keeps
// the endpoint it was loaded from, so that keys no form shows survive a save.
class TargetRow : public QFrame {
    Q_OBJECT
public:
    TargetRow(QWidget* parent, const SyncEndpoint& endpoint, std::vector<SSHConnection> connections, bool switches,
              bool open);

    EndpointForm* form() const { return form_; }
    // Null on a row without switches, whose target is always enabled.
    QCheckBox* enabled_box() const { return enabled_; }
    QPushButton* remove_button() const { return remove_; }
    // Where Tab enters the row.
    QWidget* first_stop() const;
    // Shows or folds a service row's form; other rows always show it.
    void set_open(bool open);
    bool is_open() const;
    bool is_enabled() const;
    // The loaded endpoint with the form's fields and the enabled flag on it.
    SyncEndpoint endpoint() const;
    void retranslate();

private:
    SyncEndpoint original_;
    QLabel* tag_;
    // Shortened to the room it has: a long path must not widen the row.
    ElidedLabel* summary_;
    QPushButton* toggle_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QPushButton* remove_;
    EndpointForm* form_;
};

class TargetListEditor : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // objectName of the add box; errors about the list as a whole name it.
        QString add_name;
        // Rows with an enabled box, and service rows that fold.
        bool switches = true;
        // Rows in a scroll area of their own, for a dialog of fixed size.
        bool scrolling = false;
    };

    TargetListEditor(QWidget* parent, App& app, Options options);
    ~TargetListEditor() override;

    // Replaces every row by one per target; stored service rows start folded.
    void load(const std::vector<SyncEndpoint>& targets);
    // One empty local row, as a new profile starts.
    void reset();
    // The targets of the rows that are not left empty, in order.
    std::vector<SyncEndpoint> targets() const;

    // Appends an empty, open row of the kind; none for SSH without any stored
    // connection (`refusal` says why).
    TargetRow* add_target(EndpointType kind);
    const std::vector<TargetRow*>& rows() const { return rows_; }
    QComboBox* add_box() const { return add_; }

    // Each row's own errors, each with its row.
    FormErrors row_errors() const;
    // Errors of the list as a whole, once the rows are right: no target at
    // all, or a local target the engine would refuse beside `profile`'s
    // source. With `inside_too` false, a target inside the source passes
    // (its filters are not known yet).
    FormErrors list_errors(const SyncProfile& profile, bool inside_too) const;
    // The field an error names, in its row or in the editor; a folded row is
    // opened to show it.
    QWidget* reveal(const FormError& error) const;

    // Opens the remote folder browser for an SSH or FTP row; a chosen folder
    // becomes the row's path. Null (`refusal` says why) without a host or a
    // connection, or while one is open.
    RemoteBrowserDialog* browse_remote(TargetRow* row);
    RemoteBrowserDialog* browser() const { return browser_.get(); }
    // The question about an SSH host key met for the first time while
    // browsing; the window's warning box by default.
    HostKeyPrompter ask_host_key = tw::gui::ask_host_key;

    void retranslate();

Q_SIGNALS:
    // Something the user asked for could not be done.
    void refusal(const FormError& error);
    // A folder was chosen in the remote browser and put into its row.
    void remote_chosen(const QString& path);

private:
    TargetRow* append_row(const SyncEndpoint& endpoint, bool open);
    void remove_row(TargetRow* row);
    void clear();
    void chain_tab_order();
    std::vector<SSHConnection> connections() const;

    App& app_;
    const Options options_;
    std::vector<TargetRow*> rows_;
    std::unique_ptr<RemoteBrowserDialog> browser_;
    QWidget* rows_box_;
    QVBoxLayout* rows_layout_;
    QComboBox* add_;
};

}  // namespace tw::gui
