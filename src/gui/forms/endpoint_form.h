#pragma once

// The settings of one target, one form per kind (local folder, SSH, FTP/FTPS,
// S3, Rclone, WebDAV), each a column of captioned fields. store() writes only
// the fields the form shows: the type, the path where the kind has one, the
// SSH connection and the configuration keys of its fields; the enabled flag
// and any other configuration key stay as they were. Secrets are kept plain
// in memory like every SyncEndpoint; the configuration store encrypts them
// when it writes. Interface thread only.

#include <memory>
#include <vector>

#include <QWidget>

#include "gui/forms/form_error.h"
#include "models/ssh_connection.h"
#include "models/sync_endpoint.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tw::gui {

class EndpointForm : public QWidget {
    Q_OBJECT
public:
    // `connections` fills the SSH form's drop-down (name and host).
    EndpointForm(QWidget* parent, EndpointType kind, std::vector<SSHConnection> connections = {});
    ~EndpointForm() override;

    EndpointType kind() const { return kind_; }
    void load(const SyncEndpoint& endpoint);
    void store(SyncEndpoint& endpoint) const;
    // Errors of the form's own fields. A local or SSH form with an empty path
    // is "empty" and reports nothing (the page leaves such a row out); a
    // service form always needs its required field.
    FormErrors validate() const;
    // No path typed in a local or SSH form.
    bool is_empty() const;
    // One line saying where the target points, for the row's heading.
    QString summary() const;
    void retranslate();

    // Puts a folder picked elsewhere (a remote browser) into the path field.
    void set_path(const QString& path);

    // The field with this objectName, for the page to mark it and for tests.
    QWidget* field(const QString& object_name) const;

    // The kind's name in the catalogue's words or its own ("SSH", "S3"...).
    static QString kind_tag(EndpointType kind);
    // The kind's configuration text in capitals, as messages name it.
    static QString kind_code(EndpointType kind);

Q_SIGNALS:
    void changed();
    // The SSH or FTP form's remote folder button was pressed.
    void browse_requested();

private:
    struct Row;
    const EndpointType kind_;
    std::vector<SSHConnection> connections_;
    std::vector<std::unique_ptr<Row>> rows_;
    QComboBox* connection_ = nullptr;
    QLabel* connection_caption_ = nullptr;
    QPushButton* browse_ = nullptr;
    QPushButton* remote_browse_ = nullptr;
};

}  // namespace tw::gui
