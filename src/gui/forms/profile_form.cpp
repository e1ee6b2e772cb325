/*
 * Builds the profile's own column of captioned fields and moves values between it and a
 * SyncProfile. The mode and conflict drop-downs hold each enum value as int item data, with empty
 * texts that retranslate() fills from kModes and kConflicts by index, so the order of those tables
 * is the order on screen. load() selects items by their data and store() reads the data back.
 * validate() runs the two static field checks, which a step that shows one field alone can also
 * call. Every edit of a field emits changed().
 */
#include "gui/forms/profile_form.h"

#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/i18n/language.h"

namespace tw::gui {

namespace {

// The text stays empty here; retranslate() sets it in the language in force.
QLabel* caption(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setProperty("fieldCaption", true);
    return label;
}

// Drop-down entries: catalogue key and value, in screen order.
constexpr std::pair<const char*, SyncMode> kModes[] = {
    {"mode.one_way", SyncMode::ONE_WAY}, {"mode.two_way", SyncMode::TWO_WAY}, {"mode.mirror", SyncMode::MIRROR},
    {"mode.update", SyncMode::UPDATE},   {"mode.backup", SyncMode::BACKUP},
};
constexpr std::pair<const char*, ConflictPolicy> kConflicts[] = {
    {"conflict.newer", ConflictPolicy::NEWER},   {"conflict.source", ConflictPolicy::SOURCE},
    {"conflict.target", ConflictPolicy::TARGET}, {"conflict.both", ConflictPolicy::KEEP_BOTH},
    {"conflict.ask", ConflictPolicy::ASK},
};

// A value with no matching item (findData gives -1) falls back to the first entry, so an unknown
// stored mode loads as ONE_WAY and an unknown policy loads as NEWER.
void select_data(QComboBox* box, int value) {
    const int index = box->findData(value);
    box->setCurrentIndex(index < 0 ? 0 : index);
}

}  // namespace

// Linear search of kModes. A mode not in the table gets the first entry's key, "mode.one_way".
const char* mode_key(SyncMode mode) {
    for (const auto& [key, value] : kModes) {
        if (value == mode) {
            return key;
        }
    }
    return kModes[0].first;
}

ProfileForm::ProfileForm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("profileForm"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    name_caption_ = caption(this, "profileNameCaption");
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("profileName"));
    name_->setMinimumHeight(34);
    name_->setPlaceholderText(QStringLiteral("e.g. Project Backup"));
    name_caption_->setBuddy(name_);
    column->addWidget(name_caption_);
    column->addWidget(name_);

    source_caption_ = caption(this, "profileSourceCaption");
    source_ = new QLineEdit(this);
    source_->setObjectName(QStringLiteral("profileSource"));
    source_->setMinimumHeight(34);
    source_->setPlaceholderText(QDir::toNativeSeparators(QDir::homePath() + QStringLiteral("/Documents")));
    source_caption_->setBuddy(source_);
    browse_ = new QPushButton(this);
    browse_->setObjectName(QStringLiteral("profileSourceBrowse"));
    browse_->setMinimumHeight(34);
    connect(browse_, &QPushButton::clicked, this, [this] {
        // The dialog opens at whatever the field holds. A cancelled dialog returns an empty
        // string, which leaves the field as it was.
        const QString dir = QFileDialog::getExistingDirectory(this, text("profile.source"), source_->text());
        if (!dir.isEmpty()) {
            source_->setText(QDir::toNativeSeparators(dir));
        }
    });
    auto* source_row = new QHBoxLayout();
    source_row->addWidget(source_, 1);
    source_row->addWidget(browse_);
    column->addWidget(source_caption_);
    column->addLayout(source_row);

    // An empty layout between the source and the mode row, which the page fills with target rows
    // through middle().
    middle_ = new QVBoxLayout();
    middle_->setSpacing(6);
    column->addLayout(middle_);

    mode_caption_ = caption(this, "profileModeCaption");
    mode_ = new QComboBox(this);
    mode_->setObjectName(QStringLiteral("profileMode"));
    conflict_caption_ = caption(this, "profileConflictCaption");
    conflict_ = new QComboBox(this);
    conflict_->setObjectName(QStringLiteral("profileConflict"));
    // Items get empty text and the enum as int data. retranslate() names item i after table entry
    // i, which lines up only because both loops walk the same tables in the same order.
    for (const auto& [key, mode] : kModes) {
        mode_->addItem(QString(), static_cast<int>(mode));
    }
    for (const auto& [key, policy] : kConflicts) {
        conflict_->addItem(QString(), static_cast<int>(policy));
    }
    mode_caption_->setBuddy(mode_);
    conflict_caption_->setBuddy(conflict_);
    auto* choices = new QHBoxLayout();
    auto* mode_cell = new QVBoxLayout();
    mode_cell->addWidget(mode_caption_);
    mode_cell->addWidget(mode_);
    auto* conflict_cell = new QVBoxLayout();
    conflict_cell->addWidget(conflict_caption_);
    conflict_cell->addWidget(conflict_);
    choices->addLayout(mode_cell, 1);
    choices->addLayout(conflict_cell, 1);
    column->addLayout(choices);

    bulk_delete_ = new QCheckBox(this);
    bulk_delete_->setObjectName(QStringLiteral("profileBulkDelete"));
    column->addWidget(bulk_delete_);

    for (QLineEdit* edit : {name_, source_}) {
        connect(edit, &QLineEdit::textChanged, this, &ProfileForm::changed);
    }
    for (QComboBox* box : {mode_, conflict_}) {
        connect(box, &QComboBox::currentIndexChanged, this, &ProfileForm::changed);
    }
    connect(bulk_delete_, &QCheckBox::toggled, this, &ProfileForm::changed);
    // Captions, item texts and tooltips stay empty until this first call.
    retranslate();
}

void ProfileForm::load(const SyncProfile& profile) {
    name_->setText(QString::fromStdString(profile.name));
    source_->setText(QString::fromStdString(profile.source.path));
    // The enum is matched against item data, not index, so reordering the tables does not change
    // which value loads.
    select_data(mode_, static_cast<int>(profile.sync_mode));
    select_data(conflict_, static_cast<int>(profile.conflict_policy));
    bulk_delete_->setChecked(profile.allow_bulk_delete);
}

void ProfileForm::store(SyncProfile& profile) const {
    profile.name = name_->text().trimmed().toStdString();
    // The source is forced to LOCAL whatever type the profile held. Its members other than type
    // and path are left untouched.
    profile.source.type = EndpointType::LOCAL;
    profile.source.path = source_->text().trimmed().toStdString();
    profile.sync_mode = static_cast<SyncMode>(mode_->currentData().toInt());
    profile.conflict_policy = static_cast<ConflictPolicy>(conflict_->currentData().toInt());
    profile.allow_bulk_delete = bulk_delete_->isChecked();
}

FormErrors ProfileForm::validate() const {
    FormErrors errors;
    // The untrimmed text is passed on; each check trims it itself, so a name made only of spaces
    // counts as empty.
    check_name(name_->text(), name_->objectName(), errors);
    check_source(source_->text(), source_->objectName(), errors);
    return errors;
}

void ProfileForm::check_name(const QString& text, const QString& field, FormErrors& errors) {
    const QString name = text.trimmed();
    if (name.isEmpty()) {
        errors.push_back({field, "error.no_name"});
    } else {
        check_length(name, field, errors);
    }
}

void ProfileForm::check_source(const QString& text, const QString& field, FormErrors& errors) {
    const QString source = text.trimmed();
    if (source.isEmpty()) {
        errors.push_back({field, "error.no_source"});
    } else if (check_length(source, field, errors)) {
        // Example: "docs/work" is not absolute and gets profile.err_relative; "/home/a/docs" that
        // is absent or is a file gets profile.err_source_missing.
        const std::filesystem::path path(source.toStdString());
        std::error_code ec;
        // Relativeness is checked first because a relative path's existence would depend on the
        // process's current folder.
        if (!path.is_absolute()) {
            errors.push_back({field, "profile.err_relative", {{"path", source.toStdString()}}});
        } else if (!std::filesystem::is_directory(path, ec)) {
            errors.push_back({field, "profile.err_source_missing", {{"path", source.toStdString()}}});
        }
    }
}

void ProfileForm::retranslate() {
    const std::pair<QLabel*, QWidget*> captions[] = {
        {name_caption_, name_}, {source_caption_, source_}, {mode_caption_, mode_}, {conflict_caption_, conflict_}};
    name_caption_->setText(text("profile.name"));
    source_caption_->setText(text("profile.source"));
    mode_caption_->setText(text("profile.mode"));
    conflict_caption_->setText(text("profile.conflict"));
    // This runs after the captions get their new text, so each input's accessible name follows the
    // language switch.
    for (const auto& [label, input] : captions) {
        input->setAccessibleName(label->text());
    }
    browse_->setText(text("common.browse"));
    // Item i is named from kModes[i], which relies on the constructor having added the items in
    // table order.
    for (int i = 0; i < mode_->count(); ++i) {
        mode_->setItemText(i, text(kModes[i].first));
    }
    for (int i = 0; i < conflict_->count(); ++i) {
        conflict_->setItemText(i, text(kConflicts[i].first));
    }
    mode_->setToolTip(text("profile.mode_tip"));
    conflict_->setToolTip(text("profile.conflict_tip"));
    bulk_delete_->setText(text("profile.bulk_delete"));
    bulk_delete_->setAccessibleName(bulk_delete_->text());
}

}  // namespace tw::gui
