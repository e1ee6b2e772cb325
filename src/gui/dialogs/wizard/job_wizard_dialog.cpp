/*
 * Runs a modal wizard that walks one SyncProfile draft through the steps stacked in a
 * QStackedWidget, where each step's index in steps_ is also its stack index. show_step loads the
 * draft into a step; next() stores it back and validates before moving on, while back() stores
 * without validating. On the last step, overlap checks run and finish() saves a copy through
 * save_profile, calls on_saved_ and accepts. Errors kept in errors_ let retranslate() re-render
 * the message, and marks land on the widget whose object name matches the error's field.
 */
#include "gui/dialogs/wizard/job_wizard_dialog.h"

#include <exception>

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "data/config_store.h"
#include "gui/dialogs/wizard/choice_steps.h"
#include "gui/dialogs/wizard/filter_step.h"
#include "gui/dialogs/wizard/review_step.h"
#include "gui/dialogs/wizard/target_step.h"
#include "gui/forms/form_marks.h"
#include "gui/forms/profile_saving.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "services/app.h"
#include "utils/log.h"

namespace tw::gui::wizard {

namespace {

// Must equal TargetStep's position in steps_; target_step() static_casts that entry, and
// show_errors routes field lookups through it on this index.
constexpr int TARGET_STEP = 2;

}  // namespace

JobWizardDialog::JobWizardDialog(QWidget* parent, App& app, std::function<void(const SyncProfile&)> on_saved)
    : QDialog(parent), app_(app), on_saved_(std::move(on_saved)) {
    setObjectName(QStringLiteral("jobWizard"));
    setModal(true);
    setFixedSize(600, 560);
    // A new profile excludes build output and caches until the user says otherwise.
    draft_.filter_rules.exclude_extensions = FilterStep::recommended_extensions();
    draft_.filter_rules.exclude_folders = FilterStep::recommended_folders();
    draft_.filter_rules.exclude_hidden = true;
    // The same interval ScheduleStep::store writes, so the draft holds it even if that step is
    // never stored.
    draft_.schedule.interval_minutes = ScheduleStep::INTERVAL_MINUTES;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 16, 20, 16);
    outer->setSpacing(10);

    auto* header = new QHBoxLayout();
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("wizardStepTitle"));
    title_->setFont(ui_font(15, true));
    counter_ = new QLabel(this);
    counter_->setObjectName(QStringLiteral("wizardStepCount"));
    counter_->setFont(ui_font(12));
    counter_->setProperty("tone", QStringLiteral("secondary"));
    header->addWidget(title_, 1);
    header->addWidget(counter_);
    outer->addLayout(header);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("wizardProgress"));
    // retranslate() sets the value to index + 1, so the first step shows 1 of STEP_COUNT and the
    // last fills the bar.
    progress_->setRange(0, STEP_COUNT);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    outer->addWidget(progress_);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("wizardCard"));
    card->setProperty("card", true);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(card);
    stack_->setObjectName(QStringLiteral("wizardSteps"));
    card_layout->addWidget(stack_);
    outer->addWidget(card, 1);

    // This order sets the step numbers: TARGET_STEP must point at TargetStep, and the review must
    // be at STEP_COUNT - 1 for next() to finish there.
    steps_ = {new NameStep(stack_),   new SourceStep(stack_), new TargetStep(stack_, app_),
              new ModeStep(stack_),   new PolicyStep(stack_), new FilterStep(stack_),
              new ScheduleStep(stack_), new ReviewStep(stack_, app_)};
    for (WizardStep* s : steps_) {
        stack_->addWidget(s);
    }
    // A refusal from the target step goes through the same marking and message path as validation
    // errors.
    connect(target_step(), &TargetStep::refusal, this, [this](const FormError& e) { show_errors({e}); });

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("wizardError"));
    error_->setWordWrap(true);
    // Plain text keeps user values in messages, such as a bad extension or an exception's text,
    // from being read as markup.
    error_->setTextFormat(Qt::PlainText);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().hex("ERROR")));
    error_->hide();
    outer->addWidget(error_);

    auto* buttons = new QHBoxLayout();
    back_ = new QPushButton(this);
    back_->setObjectName(QStringLiteral("wizardBack"));
    back_->setProperty("kind", QStringLiteral("outlined"));
    back_->setMinimumSize(80, 34);
    // With auto-default off on Back and Cancel, Enter still goes to Next once they have had focus.
    back_->setAutoDefault(false);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(QStringLiteral("wizardCancel"));
    cancel_->setProperty("kind", QStringLiteral("outlined"));
    cancel_->setMinimumSize(70, 34);
    cancel_->setAutoDefault(false);
    next_ = new QPushButton(this);
    next_->setObjectName(QStringLiteral("wizardNext"));
    next_->setProperty("kind", QStringLiteral("primary"));
    next_->setFont(ui_font(13, true));
    next_->setMinimumSize(100, 34);
    // Enter anywhere in a step goes on.
    next_->setDefault(true);
    buttons->addWidget(back_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(next_);
    outer->addLayout(buttons);
    connect(back_, &QPushButton::clicked, this, &JobWizardDialog::back);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(next_, &QPushButton::clicked, this, [this] { next(); });

    setStyleSheet(invalid_field_style(Theme::instance().hex("ERROR")));
    retranslate();
    // Loads the draft into the name step, fills the header and focuses the name field.
    show_step(0);
}

JobWizardDialog::~JobWizardDialog() = default;

int JobWizardDialog::current_step() const { return stack_->currentIndex(); }

WizardStep* JobWizardDialog::step(int index) const {
    // Out-of-range indexes give null, including the -1 an empty stack reports as its current
    // index.
    return index >= 0 && index < static_cast<int>(steps_.size()) ? steps_[static_cast<std::size_t>(index)] : nullptr;
}

TargetStep* JobWizardDialog::target_step() const { return static_cast<TargetStep*>(steps_[TARGET_STEP]); }

void JobWizardDialog::show_step(int index) {
    // Clearing errors_ too keeps retranslate() from bringing back the previous step's message.
    clear_marks();
    errors_.clear();
    error_->hide();
    WizardStep* s = steps_[static_cast<std::size_t>(index)];
    // The step is loaded before it becomes current, and retranslate() runs after, so the title,
    // counter and Next label follow the new index.
    s->load(draft_);
    stack_->setCurrentWidget(s);
    back_->setEnabled(index > 0);
    retranslate();
    if (QWidget* first = s->first_input()) {
        first->setFocus();
    }
}

bool JobWizardDialog::next() {
    const int index = current_step();
    WizardStep* s = steps_[static_cast<std::size_t>(index)];
    clear_marks();
    // Storing before validating keeps what was typed in draft_ even when the step refuses to move
    // on.
    s->store(draft_);
    FormErrors errors = s->validate();
    if (errors.empty() && index == STEP_COUNT - 1) {
        // On the review step, folder overlap is checked only once the step's own validation
        // passes.
        errors = overlap_errors(draft_);
    }
    if (!errors.empty()) {
        show_errors(errors);
        return false;
    }
    if (index == STEP_COUNT - 1) {
        return finish();
    }
    // Example: a valid mode step at index 3 moves to the policy step at 4.
    show_step(index + 1);
    return true;
}

void JobWizardDialog::back() {
    const int index = current_step();
    if (index == 0) {
        return;
    }
    // Stored without validation, so going back never loses or blocks on unfinished input.
    steps_[static_cast<std::size_t>(index)]->store(draft_);
    show_step(index - 1);
}

FormErrors JobWizardDialog::overlap_errors(const SyncProfile& profile) const {
    FormErrors errors = folder_overlap_errors(profile);
    // Shown on the review, which has no field of its own for a target.
    for (FormError& e : errors) {
        // Every overlap error is moved onto the review field with no row, since that page holds no
        // target inputs.
        e.field = QStringLiteral("wizardReview");
        e.row = -1;
    }
    return errors;
}

bool JobWizardDialog::finish() {
    // Works on a copy, so a failed save leaves draft_ unchanged and the user can try Save again.
    SyncProfile profile = draft_;
    if (profile.name.empty()) {
        profile.name = text("wizard.default_name").toStdString();
    }
    for (SyncEndpoint& target : profile.targets) {
        target.enabled = true;
    }
    // A real-time schedule starts watching at once.
    try {
        save_profile(app_, profile);
    } catch (const std::exception& e) {
        // The exception text goes in as the "error" argument; the dialog stays open and next()
        // returns false.
        show_errors({{QStringLiteral("wizardReview"), "wizard.save_failed", {{"error", e.what()}}}});
        return false;
    }
    log::get("gui.wizard")->info("마법사로 프로필 생성: {}", profile.name);
    // The callback may be empty; when set it gets the profile as saved, with the default name
    // filled in.
    if (on_saved_) {
        on_saved_(profile);
    }
    accept();
    return true;
}

void JobWizardDialog::show_errors(const FormErrors& errors) {
    errors_ = errors;
    mark_errors(errors, [this](const FormError& e) {
        // The target step maps errors to its own widgets; other pages search the current page's
        // children by object name.
        return current_step() == TARGET_STEP ? target_step()->field_of(e)
                                             : stack_->currentWidget()->findChild<QWidget*>(e.field);
    });
    // Only the first message is shown, though every error's field is marked; callers pass
    // non-empty lists.
    error_->setText(errors.front().message());
    error_->show();
}

void JobWizardDialog::clear_marks() { clear_invalid_marks(this); }

void JobWizardDialog::retranslate() {
    setWindowTitle(text("wizard.title"));
    const int index = current_step();
    if (WizardStep* s = step(index)) {
        title_->setText(s->title());
    }
    // Example: the third step (index 2) shows "3 / " followed by STEP_COUNT.
    counter_->setText(QStringLiteral("%1 / %2").arg(index + 1).arg(STEP_COUNT));
    progress_->setValue(index + 1);
    progress_->setAccessibleName(title_->text());
    back_->setText(text("wizard.prev"));
    cancel_->setText(text("wizard.cancel"));
    // The last step's forward button reads as Save, matching next() calling finish() there.
    next_->setText(text(index == STEP_COUNT - 1 ? "wizard.save" : "wizard.next"));
    if (!errors_.empty()) {
        error_->setText(errors_.front().message());
    }
}

void JobWizardDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // Steps retranslate before the dialog, so the header reads the new step title;
        // retranslate() then re-renders any error still shown.
        for (WizardStep* s : steps_) {
            s->retranslate();
        }
        retranslate();
    }
    QDialog::changeEvent(event);
}

}  // namespace tw::gui::wizard
