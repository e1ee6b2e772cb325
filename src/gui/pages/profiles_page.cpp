/*
 * Edits the stored sync profiles: a list of them, each shown with its newest run, above a form
 * with a target list, plus import, export, a creation wizard and delete. Picking a row loads the
 * stored profile into the form and sets editing_. save() validates the form and targets, merges
 * the result into the profile as it is stored now, writes it through save_profile and reads the
 * list again. Messages are kept as closures (feedback_, header_feedback_) and form errors are kept
 * in errors_, so that retranslate() can rebuild them in the new language. Deleting a profile also
 * removes its scheduled system task.
 */
#include "gui/pages/profiles_page.h"

#include <algorithm>
#include <exception>
#include <map>

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "data/config_store.h"
#include "data/execution_history.h"
#include "gui/dialogs/wizard/job_wizard_dialog.h"
#include "gui/forms/endpoint_form.h"
#include "gui/forms/form_marks.h"
#include "gui/forms/profile_saving.h"
#include "gui/forms/profile_form.h"
#include "gui/i18n/language.h"
#include "gui/models/profile_list_model.h"
#include "gui/theme/theme.h"
#include "gui/widgets/empty_state.h"
#include "platform/platform.h"
#include "services/app.h"
#include "services/profile_porter.h"
#include "services/systemd_timers.h"
#include "services/windows_task_scheduler.h"
#include "utils/log.h"

namespace tw::gui {

namespace {

// No is the default button, so pressing Enter answers no.
bool ask_with_message_box(QWidget* parent, const QString& title, const QString& question) {
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

// The profile's scheduled runs in the system (a Windows task, or a systemd
// user timer elsewhere) go with it; a failure is logged and changes nothing else.
void remove_os_task(const std::string& profile_id) {
    try {
        if (platform::is_windows()) {
            WindowsTaskScheduler().delete_tasks(profile_id);
        } else if (SystemdTimers timers; timers.exists(profile_id)) {
            timers.delete_units(profile_id);
        }
    } catch (const std::exception& e) {
        log::get("gui.profiles")->warn("예약 작업 삭제 실패: {}", e.what());
    }
}

// Returns an empty string when the dialog is cancelled or no file is selected, which
// export_profiles takes as nothing to do.
QString export_path_from_dialog(QWidget* parent) {
    QFileDialog dialog(parent, text("profile.export_btn"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("Tarnwick Export (*.json)"), QStringLiteral("Encrypted (*.enc)")});
    // A file name typed without a suffix gets .json.
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.selectFile(QStringLiteral("tarnwick_profiles.json"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return QString();
    }
    return dialog.selectedFiles().constFirst();
}

// Empty when cancelled; the filter accepts both export forms and any file.
QString import_path_from_dialog(QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, text("profile.import_btn"), QString(),
                                        QStringLiteral("Tarnwick Export (*.json *.enc);;All (*)"));
}

// The text is built once, when it is called, so a closure holding it keeps the language of the
// moment the error happened.
QString error_text(const std::exception& e) {
    return text("common.error_prefix") + QStringLiteral(": ") + QString::fromStdString(e.what());
}

}  // namespace

// The three dialog hooks get their defaults here and can be replaced after construction.
ProfilesPage::ProfilesPage(QWidget* parent, App& app)
    : Page(parent, QStringLiteral("profiles")),
      ask_yes_no(ask_with_message_box),
      choose_export_path(export_path_from_dialog),
      choose_import_path(import_path_from_dialog),
      app_(app) {
    // Order matters: retranslate needs the widgets built, and the list must be filled before
    // new_item() clears its selection.
    build_layout();
    retranslate();
    refresh_list();
    new_item();
}

ProfilesPage::~ProfilesPage() = default;

void ProfilesPage::build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("profilesScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Only vertical scrolling; widgetResizable makes the content follow the area's width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("profilesContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(12);
    scroll->setWidget(content);

    auto* header = new QHBoxLayout();
    title_ = new QLabel(content);
    title_->setObjectName(QStringLiteral("pageTitle"));
    header->addWidget(title_);
    header_feedback_label_ = new QLabel(content);
    header_feedback_label_->setObjectName(QStringLiteral("profileHeaderFeedback"));
    header_feedback_label_->setTextFormat(Qt::PlainText);
    // Stretch 1 lets the header message take the room between the title and the buttons.
    header->addWidget(header_feedback_label_, 1);
    import_ = new QPushButton(content);
    import_->setObjectName(QStringLiteral("profileImport"));
    import_->setMinimumHeight(32);
    connect(import_, &QPushButton::clicked, this, [this] { import_profiles(); });
    header->addWidget(import_);
    export_ = new QPushButton(content);
    export_->setObjectName(QStringLiteral("profileExport"));
    export_->setMinimumHeight(32);
    connect(export_, &QPushButton::clicked, this, [this] { export_profiles(); });
    header->addWidget(export_);
    new_button_ = new QPushButton(content);
    new_button_->setObjectName(QStringLiteral("profileNew"));
    new_button_->setMinimumHeight(32);
    connect(new_button_, &QPushButton::clicked, this, [this] { new_item(); });
    header->addWidget(new_button_);
    wizard_button_ = new QPushButton(content);
    wizard_button_->setObjectName(QStringLiteral("profileWizard"));
    wizard_button_->setMinimumHeight(32);
    connect(wizard_button_, &QPushButton::clicked, this, [this] { open_wizard(); });
    header->addWidget(wizard_button_);
    column->addLayout(header);

    auto* list_card = new QFrame(content);
    list_card->setObjectName(QStringLiteral("profileListCard"));
    list_card->setProperty("card", true);
    auto* list_layout = new QVBoxLayout(list_card);
    list_layout->setContentsMargins(12, 10, 12, 10);
    model_ = new ProfileListModel(this);
    list_ = new QListView(list_card);
    list_->setObjectName(QStringLiteral("profileList"));
    list_->setModel(model_);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setMinimumHeight(120);
    // A click and keyboard activation both load the row's profile by its id; an invalid index does
    // nothing.
    auto open = [this](const QModelIndex& index) {
        if (index.isValid()) {
            load_profile(index.data(ProfileListModel::IdRole).toString().toStdString());
        }
    };
    connect(list_, &QListView::clicked, this, open);
    connect(list_, &QListView::activated, this, open);
    // The empty state shares the card with the list, and refresh_list shows one of them at a time;
    // its button starts a new profile.
    empty_ = new EmptyState(list_card, QStringLiteral("📁"), {}, {}, QStringLiteral("+"), [this] { new_item(); });
    empty_->setObjectName(QStringLiteral("profileEmpty"));
    list_layout->addWidget(list_);
    list_layout->addWidget(empty_);
    column->addWidget(list_card);

    auto* editor = new QFrame(content);
    editor->setObjectName(QStringLiteral("profileEditorCard"));
    editor->setProperty("card", true);
    auto* editor_layout = new QVBoxLayout(editor);
    editor_layout->setContentsMargins(16, 12, 16, 12);
    editor_layout->setSpacing(8);
    form_title_ = new QLabel(editor);
    form_title_->setObjectName(QStringLiteral("profileFormTitle"));
    form_title_->setTextFormat(Qt::PlainText);
    form_title_->setFont(ui_font(type::HEADING, true));
    editor_layout->addWidget(form_title_);
    form_ = new ProfileForm(editor);
    editor_layout->addWidget(form_);

    targets_caption_ = new QLabel(form_);
    targets_caption_->setObjectName(QStringLiteral("profileTargetsCaption"));
    form_->middle()->addWidget(targets_caption_);
    targets_ = new TargetListEditor(form_, app_, {QStringLiteral("profileAddTarget"), true, false});
    form_->middle()->addWidget(targets_);
    // A refused target change appears as an error in the editor's feedback line; the closure asks
    // the error for its message again on each language switch.
    connect(targets_, &TargetListEditor::refusal, this,
            [this](const FormError& e) { set_feedback([e] { return e.message(); }, true); });
    // The path is captured as std::string so that the message can be rebuilt in another language
    // with it.
    connect(targets_, &TargetListEditor::remote_chosen, this, [this](const QString& chosen) {
        const std::string path = chosen.toStdString();
        set_feedback([path] { return text("profile.remote_selected", {{"path", path}}); }, false);
    });

    feedback_label_ = new QLabel(editor);
    feedback_label_->setObjectName(QStringLiteral("profileFeedback"));
    feedback_label_->setWordWrap(true);
    feedback_label_->setTextFormat(Qt::PlainText);
    editor_layout->addWidget(feedback_label_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    delete_ = new QPushButton(editor);
    delete_->setObjectName(QStringLiteral("profileDelete"));
    delete_->setMinimumHeight(34);
    connect(delete_, &QPushButton::clicked, this, [this] { delete_current(); });
    save_ = new QPushButton(editor);
    save_->setObjectName(QStringLiteral("profileSave"));
    save_->setMinimumHeight(34);
    // As the default button, Enter in the editor saves.
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(delete_);
    buttons->addWidget(save_);
    editor_layout->addLayout(buttons);
    column->addWidget(editor);
    column->addStretch(1);

    // A page-wide style sheet for fields marked invalid, coloured with the theme's ERROR colour.
    setStyleSheet(invalid_field_style(Theme::instance().color("ERROR").name()));
}

void ProfilesPage::refresh() {
    refresh_list();
    // A profile being edited that is no longer listed drops the form back to a blank new profile.
    if (!editing_ || model_->row_of(editing_->id) < 0) {
        new_item();
    }
}

void ProfilesPage::refresh_list() {
    std::vector<SyncProfile> profiles;
    try {
        profiles = app_.config_store().load_profiles();
    } catch (const std::exception& e) {
        // The list carries on with no profiles, so the empty state shows beside this error.
        set_feedback([msg = QString::fromStdString(e.what())] { return text("common.error_prefix") + QStringLiteral(": ") + msg; },
                     true);
    }
    // Each profile's newest run as the log page lists it; a history that
    // cannot be read leaves the rows without one, logged.
    std::map<std::string, RunRecord> last_runs;
    try {
        for (const SyncProfile& profile : profiles) {
            if (auto row = app_.exec_history().get_last_execution(profile.id)) {
                last_runs.emplace(profile.id, RunRecord::from_json(*row));
            }
        }
    } catch (const std::exception& e) {
        // Profiles whose run was read before the failure keep it; the rest show none.
        log::get("gui.profiles")->warn("실행 기록을 읽지 못했습니다: {}", e.what());
    }
    model_->set_profiles(std::move(profiles), std::move(last_runs));
    // Exactly one of the list and the empty state is visible.
    const bool none = model_->rowCount() == 0;
    list_->setVisible(!none);
    empty_->setVisible(none);
    // Selects the edited profile's row again when it is still listed.
    if (editing_) {
        const int row = model_->row_of(editing_->id);
        if (row >= 0) {
            list_->setCurrentIndex(model_->index(row));
        }
    }
}

// Clears editing_ first, so the delete button hides and the title reads as new, then loads a
// default profile and empties targets, marks, errors and feedback. Always returns true, for the
// Ctrl+N shortcut.
bool ProfilesPage::new_item() {
    set_editing(std::nullopt);
    form_->load(SyncProfile{});
    targets_->reset();
    clear_marks();
    errors_.clear();
    set_feedback({}, false);
    list_->clearSelection();
    return true;
}

// Reads from the store rather than the model, so the form shows what is saved now. A read failure
// or an unknown id returns false and leaves the form as it was.
bool ProfilesPage::load_profile(const std::string& id) {
    std::optional<SyncProfile> profile;
    try {
        profile = app_.config_store().get_profile(id);
    } catch (const std::exception&) {
        profile.reset();
    }
    if (!profile) {
        return false;
    }
    set_editing(profile);
    form_->load(*profile);
    targets_->load(profile->targets);
    clear_marks();
    errors_.clear();
    set_feedback({}, false);
    return true;
}

TargetRow* ProfilesPage::add_target(EndpointType kind) {
    TargetRow* row = targets_->add_target(kind);
    if (row != nullptr) {
        // Focus moves into the new row's form so the user can type straight into it; a null row is
        // returned without it.
        row->form()->setFocus();
    }
    return row;
}

wizard::JobWizardDialog* ProfilesPage::open_wizard() {
    // One that was just closed is on its way out: a new one is made.
    if (wizard_ && wizard_->isVisible()) {
        wizard_->raise();
        wizard_->activateWindow();
        return wizard_;
    }
    // Runs when the wizard creates a profile: the list is read again, the new profile opened, a
    // saved message shown and profile_created emitted, in that order.
    wizard_ = new wizard::JobWizardDialog(window(), app_, [this](const SyncProfile& profile) {
        refresh_list();
        load_profile(profile.id);
        const std::string name = profile.name;
        set_feedback([name] { return text("profile.saved", {{"name", name}}); }, false);
        Q_EMIT profile_created(QString::fromStdString(profile.id));
    });
    // The dialog deletes itself on close; wizard_ is checked before each use.
    wizard_->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the dialog window-modal and returns at once.
    wizard_->open();
    return wizard_;
}

wizard::JobWizardDialog* ProfilesPage::job_wizard() const { return wizard_.data(); }

bool ProfilesPage::save() {
    clear_marks();
    // Errors from the form and from every target row are gathered before anything is merged or
    // saved.
    FormErrors errors = form_->validate();
    for (FormError& e : targets_->row_errors()) {
        errors.push_back(std::move(e));
    }

    // Fields other pages and runs change (filters, schedule, last sync)
    // are taken as they are stored now, not as they were when loaded.
    SyncProfile profile;
    if (editing_) {
        std::optional<SyncProfile> stored;
        try {
            stored = app_.config_store().get_profile(editing_->id);
        } catch (const std::exception&) {
        }
        // A stored profile that cannot be read, or no longer exists, falls back to the copy loaded
        // for editing.
        profile = stored ? *stored : *editing_;
    }
    // For a new profile, with editing_ empty, the form writes into a default-constructed
    // SyncProfile.
    form_->store(profile);
    profile.targets = targets_->targets();
    if (errors.empty()) {
        // Checks on the target list as a whole, against the assembled profile, run only when every
        // field has passed.
        errors = targets_->list_errors(profile, true);
    }
    if (!errors.empty()) {
        show_errors(errors);
        return false;
    }
    // Forgetting the old errors stops retranslate from setting their tooltips again.
    errors_.clear();
    try {
        // A write failure leaves the form and editing_ as they were.
        save_profile(app_, profile);
    } catch (const std::exception& e) {
        set_feedback([msg = error_text(e)] { return msg; }, true);
        return false;
    }
    // The saved profile becomes the edited one, so a new profile now shows the delete button and
    // its own title.
    set_editing(profile);
    const std::string name = profile.name;
    set_feedback([name] { return text("profile.saved", {{"name", name}}); }, false);
    refresh_list();
    return true;
}

QWidget* ProfilesPage::field_of(const FormError& error) const {
    // Errors with a row of 0 or more belong to a target row, which reveals its widget; the others
    // are looked up by object name among the page's children and may give null.
    return error.row >= 0 ? targets_->reveal(error) : findChild<QWidget*>(error.field);
}

void ProfilesPage::show_errors(const FormErrors& errors) {
    // errors_ keeps the list for retranslate. Callers pass a non-empty list, since front() is
    // read, and the first error becomes the feedback line.
    errors_ = errors;
    mark_errors(errors, [this](const FormError& e) { return field_of(e); });
    const FormError head = errors.front();
    set_feedback([head] { return head.message(); }, true);
}

void ProfilesPage::clear_marks() { clear_invalid_marks(this); }

bool ProfilesPage::delete_current() {
    if (!editing_) {
        return false;
    }
    // Copied because new_item() below clears editing_ while the name and id are still needed.
    const SyncProfile doomed = *editing_;
    if (!ask_yes_no(this, text("profile.delete"), text("profile.delete_confirm", {{"name", doomed.name}}))) {
        return false;
    }
    try {
        // The profile must leave the store before anything else happens; a failure stops here with
        // the error shown.
        app_.config_store().delete_profile(doomed.id);
    } catch (const std::exception& e) {
        set_feedback([msg = error_text(e)] { return msg; }, true);
        return false;
    }
    // A failure here is only logged, so the profile stays deleted.
    remove_os_task(doomed.id);
    follow_stored_profiles(app_);
    // The form is reset before the list is read again, so refresh_list finds no edited profile to
    // select.
    new_item();
    refresh_list();
    const std::string name = doomed.name;
    set_feedback([name] { return text("profile.deleted", {{"name", name}}); }, false);
    return true;
}

bool ProfilesPage::export_profiles() {
    std::vector<SyncProfile> stored;
    try {
        stored = app_.config_store().load_profiles();
    } catch (const std::exception& e) {
        set_header_feedback([msg = error_text(e)] { return msg; }, "ERROR");
        return false;
    }
    // An empty store is reported before the file chooser opens, so it never asks for a path.
    if (stored.empty()) {
        set_header_feedback([] { return text("profile.export_empty"); }, "ERROR");
        return false;
    }
    const QString path = choose_export_path(this);
    // An empty path means the chooser was cancelled; no message is shown.
    if (path.isEmpty()) {
        return false;
    }
    try {
        const int n = ProfilePorter(app_.config_store()).export_profiles({}, path.toStdString(), true);
        // n is the count the porter returns, shown in the success line.
        set_header_feedback([n] { return text("profile.export_ok", {{"n", n}}); }, "SUCCESS");
        return true;
    } catch (const std::exception& e) {
        set_header_feedback([msg = error_text(e)] { return msg; }, "ERROR");
        return false;
    }
}

bool ProfilesPage::import_profiles() {
    const QString path = choose_import_path(this);
    if (path.isEmpty()) {
        return false;
    }
    ImportResult result;
    try {
        result = ProfilePorter(app_.config_store()).import_profiles(path.toStdString());
    } catch (const std::exception& e) {
        set_header_feedback([msg = error_text(e)] { return msg; }, "ERROR");
        return false;
    }
    const QString problem =
        result.problems.empty() ? QString() : QString::fromStdString(result.problems.front()).left(50);
    set_header_feedback(
        [result, problem] {
            QString line = text("profile.import_ok", {{"imported", result.imported}, {"skipped", result.skipped}});
            return problem.isEmpty() ? line : line + QStringLiteral(" | ") + problem;
        },
        problem.isEmpty() ? "SUCCESS" : "WARNING");
    refresh_list();
    // True only when at least one profile was imported, whatever the message says.
    return result.imported > 0;
}

void ProfilesPage::set_header_feedback(std::function<QString()> message, const char* tone) {
    // Kept as a closure so that retranslate can rebuild the text; the colour is looked up here by
    // tone name and stays as set.
    header_feedback_ = std::move(message);
    header_feedback_label_->setText(header_feedback_ ? header_feedback_() : QString());
    header_feedback_label_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().color(tone).name()));
}

// Empty while the form holds a new profile.
QString ProfilesPage::editing_id() const { return editing_ ? QString::fromStdString(editing_->id) : QString(); }

void ProfilesPage::set_editing(std::optional<SyncProfile> profile) {
    editing_ = std::move(profile);
    // The delete button shows only while an existing profile is being edited.
    delete_->setVisible(editing_.has_value());
    update_title();
}

void ProfilesPage::update_title() {
    form_title_->setText(editing_ ? text("profile.edit_title", {{"name", editing_->name}}) : text("profile.new_title"));
}

void ProfilesPage::set_feedback(std::function<QString()> message, bool error) {
    // An empty function clears the line; error picks between the theme's ERROR and SUCCESS
    // colours.
    feedback_ = std::move(message);
    feedback_error_ = error;
    feedback_label_->setText(feedback_ ? feedback_() : QString());
    feedback_label_->setStyleSheet(
        QStringLiteral("color: %1;").arg(Theme::instance().color(error ? "ERROR" : "SUCCESS").name()));
}

// Every text is set again from the current language, and both feedback lines are rebuilt from
// their closures.
void ProfilesPage::retranslate() {
    title_->setText(text("profile.title"));
    new_button_->setText(text("profile.new"));
    wizard_button_->setText(text("profile.wizard"));
    wizard_button_->setAccessibleName(text("wizard.title"));
    import_->setText(text("profile.import_btn"));
    export_->setText(text("profile.export_btn"));
    header_feedback_label_->setText(header_feedback_ ? header_feedback_() : QString());
    empty_->set_texts(text("profile.no_profiles"), text("profile.empty_hint"), text("profile.new"));
    list_->setAccessibleName(text("profile.list"));
    targets_caption_->setText(text("profile.targets"));
    save_->setText(text("profile.save"));
    delete_->setText(text("profile.delete"));
    form_->retranslate();
    targets_->retranslate();
    update_title();
    // Fields of the errors still shown get their tooltip again in the new language; fields that
    // cannot be found are skipped.
    for (const FormError& e : errors_) {
        QWidget* w = field_of(e);
        if (w != nullptr) {
            w->setToolTip(e.message());
        }
    }
    feedback_label_->setText(feedback_ ? feedback_() : QString());
}

}  // namespace tw::gui
