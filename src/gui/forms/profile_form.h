#pragma once

// The profile's own fields: name, source folder, sync mode, conflict policy
// and whether unattended runs may delete beyond the safety limit. Targets,
// filters and schedule are edited elsewhere; store() leaves them as they are.
// The page puts its target rows in middle(), between the source and the mode.
// Interface thread only.

#include <QWidget>

#include "gui/forms/form_error.h"
#include "models/sync_profile.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tw::gui {

// The catalogue key of a mode's name ("mode.mirror").
const char* mode_key(SyncMode mode);

class ProfileForm : public QWidget {
    Q_OBJECT
public:
    explicit ProfileForm(QWidget* parent);

    void load(const SyncProfile& profile);
    // Name and source path trimmed; the source is always a local folder.
    void store(SyncProfile& profile) const;
    // Empty or too long name; empty, too long, relative or missing source.
    FormErrors validate() const;
    void retranslate();

    // The checks validate() makes of each field, for a step that shows the
    // field alone; errors name `field`.
    static void check_name(const QString& name, const QString& field, FormErrors& errors);
    static void check_source(const QString& source, const QString& field, FormErrors& errors);

    QVBoxLayout* middle() const { return middle_; }
    QLineEdit* name_edit() const { return name_; }
    QLineEdit* source_edit() const { return source_; }

Q_SIGNALS:
    void changed();

private:
    QLabel* name_caption_;
    QLineEdit* name_;
    QLabel* source_caption_;
    QLineEdit* source_;
    QPushButton* browse_;
    QVBoxLayout* middle_;
    QLabel* mode_caption_;
    QComboBox* mode_;
    QLabel* conflict_caption_;
    QComboBox* conflict_;
    QCheckBox* bulk_delete_;
};

}  // namespace tw::gui
