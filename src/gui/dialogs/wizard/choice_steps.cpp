/*
 * Builds the wizard's short steps: name, source folder, sync mode, delete and conflict policies,
 * and schedule. Each step copies the shared SyncProfile draft into its widgets on load() and back
 * on store(). ChoiceList wraps a QButtonGroup whose button ids are the stored integer values, so
 * the mode, policy and schedule steps turn an enum into a button id and cast the checked id back.
 * Every visible string comes from a catalogue key in retranslate(), which each constructor calls
 * once its widgets exist.
 */
#include "gui/dialogs/wizard/choice_steps.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "gui/forms/profile_form.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"

namespace tw::gui::wizard {

namespace {

// Position is the delete choice's button id in PolicyStep (trash 0, never 1, hard 2), and the
// string is what lands in draft.delete_policy, so this order must match the ids given to deletes_.
constexpr const char* kDeletePolicies[] = {"move_to_trash", "never_delete", "hard_delete"};

// The object name matters beyond styling: validation errors name this field by it, and the dialog
// finds the widget to mark with findChild on that name.
QLineEdit* big_edit(QWidget* parent, const char* object_name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(object_name));
    edit->setMinimumHeight(38);
    edit->setFont(ui_font(14));
    return edit;
}

}  // namespace

// Any other string, including an empty one, maps to the trash wording, which is the same default
// PolicyStep::load falls back to.
const char* delete_policy_key(const std::string& policy) {
    if (policy == "never_delete") {
        return "wizard.delete_never";
    }
    if (policy == "hard_delete") {
        return "wizard.delete_hard";
    }
    return "wizard.delete_trash";
}

// ---------------------------------------------------------------- name

NameStep::NameStep(QWidget* parent) : WizardStep(parent, "wizardNameStep", "wizard.step1", "wizard.name_hint") {
    // The caption is added to the column before the edit so it sits above it, and as buddy its
    // mnemonic moves focus into the edit.
    caption_ = add_caption(this, column(), "wizardNameCaption");
    name_ = big_edit(this, "wizardName");
    caption_->setBuddy(name_);
    column()->addWidget(name_);
    // Run from the constructor, this resolves to NameStep::retranslate, which fills the caption
    // and placeholder before the step is first shown.
    retranslate();
}

void NameStep::load(const SyncProfile& draft) { name_->setText(QString::fromStdString(draft.name)); }

// Only store trims: "  Photos " is saved as "Photos", while the edit keeps whatever was typed.
void NameStep::store(SyncProfile& draft) const { draft.name = name_->text().trimmed().toStdString(); }

FormErrors NameStep::validate() const {
    FormErrors errors;
    // The edit's object name goes into each error so the dialog can mark this field.
    ProfileForm::check_name(name_->text(), name_->objectName(), errors);
    return errors;
}

void NameStep::retranslate() {
    WizardStep::retranslate();
    caption_->setText(text("profile.name"));
    // Must follow setText on the caption, because the accessible name copies the caption's current
    // text.
    name_->setAccessibleName(caption_->text());
    name_->setPlaceholderText(text("wizard.name_example"));
}

QWidget* NameStep::first_input() const { return name_; }

// ---------------------------------------------------------------- source

SourceStep::SourceStep(QWidget* parent)
    : WizardStep(parent, "wizardSourceStep", "wizard.step2", "wizard.source_hint") {
    caption_ = add_caption(this, column(), "wizardSourceCaption");
    source_ = big_edit(this, "wizardSource");
    // Only a hint shown while the field is empty, in native separators; store reads text(), so an
    // untouched field stays empty.
    source_->setPlaceholderText(QDir::toNativeSeparators(QDir::homePath() + QStringLiteral("/Documents")));
    caption_->setBuddy(source_);
    browse_ = new QPushButton(this);
    browse_->setObjectName(QStringLiteral("wizardSourceBrowse"));
    browse_->setProperty("kind", QStringLiteral("outlined"));
    browse_->setMinimumSize(90, 38);
    // Enter in the path goes on to the next step, not into the folder picker.
    browse_->setAutoDefault(false);
    connect(browse_, &QPushButton::clicked, this, [this] {
        // The picker opens at the typed path; Cancel returns an empty string, and the field keeps
        // its text.
        const QString dir = QFileDialog::getExistingDirectory(this, text("wizard.step2"), source_->text());
        if (!dir.isEmpty()) {
            source_->setText(QDir::toNativeSeparators(dir));
        }
    });
    auto* row = new QHBoxLayout();
    row->addWidget(source_, 1);
    row->addWidget(browse_);
    column()->addLayout(row);
    retranslate();
}

void SourceStep::load(const SyncProfile& draft) { source_->setText(QString::fromStdString(draft.source.path)); }

void SourceStep::store(SyncProfile& draft) const {
    // This step only offers a local folder, so the endpoint type is forced to LOCAL on every
    // store.
    draft.source.type = EndpointType::LOCAL;
    draft.source.path = source_->text().trimmed().toStdString();
}

FormErrors SourceStep::validate() const {
    FormErrors errors;
    ProfileForm::check_source(source_->text(), source_->objectName(), errors);
    return errors;
}

void SourceStep::retranslate() {
    WizardStep::retranslate();
    caption_->setText(text("profile.source"));
    source_->setAccessibleName(caption_->text());
    browse_->setText(text("common.browse"));
    browse_->setAccessibleName(browse_->text());
}

QWidget* SourceStep::first_input() const { return source_; }

// ---------------------------------------------------------------- choices

ChoiceList::ChoiceList(QWidget* parent, QVBoxLayout* column, std::vector<Choice> choices)
    : choices_(std::move(choices)), group_(new QButtonGroup(parent)) {
    // buttons_ is filled in the same order as choices_, which lets retranslate() pair them by
    // index; each button's group id is the choice's value.
    for (const Choice& c : choices_) {
        auto* button = new QRadioButton(parent);
        button->setObjectName(QString::fromLatin1(c.object));
        button->setFont(ui_font(13));
        group_->addButton(button, c.value);
        column->addWidget(button);
        buttons_.push_back(button);
    }
    // Needs at least one choice; checking the first one gives selected() a real value before any
    // load().
    buttons_.front()->setChecked(true);
}

void ChoiceList::select(int value) {
    // A value with no button, such as an enum the list doesn't offer, checks the first choice, so
    // one button is always checked after select().
    if (QAbstractButton* button = group_->button(value)) {
        button->setChecked(true);
    } else {
        buttons_.front()->setChecked(true);
    }
}

// QButtonGroup returns -1 when no button is checked; callers that index with this must handle that
// case.
int ChoiceList::selected() const { return group_->checkedId(); }

void ChoiceList::retranslate() {
    for (std::size_t i = 0; i < choices_.size(); ++i) {
        QString label = text(choices_[i].key);
        buttons_[i]->setAccessibleName(label);
        if (choices_[i].description_key != nullptr) {
            const QString description = text(choices_[i].description_key);
            // For example "Mirror  — description": the accessible name keeps only the short label,
            // and the description also goes to the accessible description.
            label += QStringLiteral("  — ") + description;
            buttons_[i]->setAccessibleDescription(description);
        }
        buttons_[i]->setText(label);
    }
}

// Returns the checked button rather than the first one, so focus lands on the current choice; the
// front button is the fallback.
QRadioButton* ChoiceList::first() const {
    for (QRadioButton* b : buttons_) {
        if (b->isChecked()) {
            return b;
        }
    }
    return buttons_.front();
}

// ---------------------------------------------------------------- mode

ModeStep::ModeStep(QWidget* parent)
    : WizardStep(parent, "wizardModeStep", "wizard.step4", "wizard.select_mode"),
      modes_(this, column(),
             {{static_cast<int>(SyncMode::ONE_WAY), "mode.one_way", "mode.one_way_desc", "wizardModeOneWay"},
              {static_cast<int>(SyncMode::MIRROR), "mode.mirror", "mode.mirror_desc", "wizardModeMirror"},
              {static_cast<int>(SyncMode::TWO_WAY), "mode.two_way", "wizard.two_way_desc", "wizardModeTwoWay"},
              {static_cast<int>(SyncMode::UPDATE), "mode.update", "wizard.update_desc", "wizardModeUpdate"},
              {static_cast<int>(SyncMode::BACKUP), "mode.backup", "wizard.backup_desc", "wizardModeBackup"}}) {
    retranslate();
}

// Button ids are the SyncMode values themselves, so the enum goes in and comes back out by plain
// casts.
void ModeStep::load(const SyncProfile& draft) { modes_.select(static_cast<int>(draft.sync_mode)); }

void ModeStep::store(SyncProfile& draft) const { draft.sync_mode = static_cast<SyncMode>(modes_.selected()); }

void ModeStep::retranslate() {
    WizardStep::retranslate();
    modes_.retranslate();
}

QWidget* ModeStep::first_input() const { return modes_.first(); }

// ---------------------------------------------------------------- policy

PolicyStep::PolicyStep(QWidget* parent)
    : WizardStep(parent, "wizardPolicyStep", "wizard.step5", nullptr),
      delete_heading_(add_caption(this, column(), "wizardDeleteHeading")),
      deletes_(this, column(),
               {{0, "wizard.delete_trash", nullptr, "wizardDeleteTrash"},
                {1, "wizard.delete_never", nullptr, "wizardDeleteNever"},
                {2, "wizard.delete_hard", nullptr, "wizardDeleteHard"}}),
      conflict_heading_(add_caption(this, column(), "wizardConflictHeading")),
      conflicts_(this, column(),
                 {{static_cast<int>(ConflictPolicy::NEWER), "conflict.newer", nullptr, "wizardConflictNewer"},
                  {static_cast<int>(ConflictPolicy::SOURCE), "conflict.source", nullptr, "wizardConflictSource"},
                  {static_cast<int>(ConflictPolicy::TARGET), "conflict.target", nullptr, "wizardConflictTarget"},
                  {static_cast<int>(ConflictPolicy::KEEP_BOTH), "conflict.both", nullptr, "wizardConflictBoth"},
                  {static_cast<int>(ConflictPolicy::ASK), "conflict.ask", nullptr, "wizardConflictAsk"}}) {
    // The headings and lists were added to column() in the member initializers, which run in the
    // header's declaration order, so reordering those members reorders the page.
    delete_heading_->setFont(ui_font(13, true));
    conflict_heading_->setFont(ui_font(13, true));
    bulk_delete_ = new QCheckBox(this);
    bulk_delete_->setObjectName(QStringLiteral("wizardBulkDelete"));
    // The bulk-delete box comes last, 10 pixels below the conflict choices.
    column()->addSpacing(10);
    column()->addWidget(bulk_delete_);
    retranslate();
}

void PolicyStep::load(const SyncProfile& draft) {
    int index = 0;
    // Turns the stored string into a button id: "hard_delete" gives 2, while an empty or unknown
    // string matches nothing and leaves 0, the trash choice.
    for (int i = 0; i < 3; ++i) {
        if (draft.delete_policy == kDeletePolicies[i]) {
            index = i;
        }
    }
    deletes_.select(index);
    conflicts_.select(static_cast<int>(draft.conflict_policy));
    bulk_delete_->setChecked(draft.allow_bulk_delete);
}

void PolicyStep::store(SyncProfile& draft) const {
    const int index = deletes_.selected();
    // An id of -1 (nothing checked) or anything above 2 is written as "move_to_trash", so the
    // stored string is always one of the three.
    draft.delete_policy = kDeletePolicies[index < 0 || index > 2 ? 0 : index];
    // Unlike the delete id, the conflict id is cast without a range check.
    draft.conflict_policy = static_cast<ConflictPolicy>(conflicts_.selected());
    draft.allow_bulk_delete = bulk_delete_->isChecked();
}

void PolicyStep::retranslate() {
    WizardStep::retranslate();
    delete_heading_->setText(text("wizard.delete_heading"));
    conflict_heading_->setText(text("profile.conflict"));
    deletes_.retranslate();
    conflicts_.retranslate();
    bulk_delete_->setText(text("profile.bulk_delete"));
    bulk_delete_->setAccessibleName(bulk_delete_->text());
}

// Focus starts on whichever delete choice is checked.
QWidget* PolicyStep::first_input() const { return deletes_.first(); }

// ---------------------------------------------------------------- schedule

ScheduleStep::ScheduleStep(QWidget* parent)
    : WizardStep(parent, "wizardScheduleStep", "wizard.step7", "wizard.schedule_hint"),
      types_(this, column(),
             {{static_cast<int>(ScheduleType::MANUAL), "schedule.manual", nullptr, "wizardScheduleManual"},
              {static_cast<int>(ScheduleType::INTERVAL), "wizard.schedule_interval", nullptr,
               "wizardScheduleInterval"},
              {static_cast<int>(ScheduleType::REALTIME), "schedule.realtime", nullptr, "wizardScheduleRealtime"}}) {
    retranslate();
}

// Schedule types are stored as their enum values, the same id scheme as the mode step.
void ScheduleStep::load(const SyncProfile& draft) { types_.select(static_cast<int>(draft.schedule.type)); }

void ScheduleStep::store(SyncProfile& draft) const {
    draft.schedule.type = static_cast<ScheduleType>(types_.selected());
    // Every store writes INTERVAL_MINUTES, even for manual or real-time, replacing any interval
    // the draft carried.
    draft.schedule.interval_minutes = INTERVAL_MINUTES;
}

void ScheduleStep::retranslate() {
    WizardStep::retranslate();
    types_.retranslate();
}

QWidget* ScheduleStep::first_input() const { return types_.first(); }

}  // namespace tw::gui::wizard
