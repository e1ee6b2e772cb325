/*
 * Runs the sync page. A fixed header holds the title, the preview and start/stop buttons, the
 * profile picker and the run headline with a bar; below it, a scrolling column holds the route,
 * progress, target, stats, log and result cards. refresh_profiles loads profiles_ from the app's
 * config store and selects one into profile_, and show_profile pushes that profile to every card.
 * Run state is read from RunController snapshots, and draw_run repaints the run cards, the
 * headline and the start button each time the controller signals a change. Log lines are kept only
 * for the selected profile. The open_preview and open_wizard callbacks enable the preview button
 * and the new-profile button when they are set.
 */
#include "gui/pages/sync_page.h"

#include <algorithm>
#include <chrono>

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/bridge/run_controller.h"
#include "gui/i18n/language.h"
#include "gui/pages/sync/progress_card.h"
#include "gui/pages/sync/result_card.h"
#include "gui/pages/sync/route_card.h"
#include "gui/pages/sync/stats_card.h"
#include "gui/pages/sync/target_card.h"
#include "gui/theme/theme.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/sidebar.h"
#include "services/app.h"

namespace tw::gui {

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// A card in the scrolling column, with the page's side margins.
template <typename T>
T* add_card(QVBoxLayout* column, T* card, int bottom_margin = 8) {
    // Each card gets its own wrapper layout, so the side margins and the bottom gap apply without
    // touching the card itself.
    auto* wrapper = new QVBoxLayout();
    wrapper->setContentsMargins(4, 0, 4, bottom_margin);
    wrapper->addWidget(card);
    column->addLayout(wrapper);
    return card;
}

}  // namespace

SyncPage::SyncPage(QWidget* parent, App& app, RunController& runs)
    : Page(parent, QStringLiteral("sync")), app_(app), runs_(runs) {
    // build comes first because refresh_profiles, called last, writes into the widgets it creates.
    build();
    connect(&runs_, &RunController::changed, this, &SyncPage::on_run_changed);
    connect(&runs_, &RunController::run_finished, this, &SyncPage::on_run_finished);
    // Log lines are matched by profile id, and lines for any profile other than the selected one
    // are dropped.
    connect(&runs_, &RunController::log_line, this, [this](const QString& profile_id, const QString& line) {
        if (profile_ && qstr(profile_->id) == profile_id) {
            append_log(line);
        }
    });
    refresh_profiles();
}

// ---------------------------------------------------------------- layout

void SyncPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The header stays in view: title and buttons, the profile, and the run's
    // headline with a bar.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("syncHeader"));
    auto* header_column = new QVBoxLayout(header);
    header_column->setContentsMargins(4, 0, 4, 8);
    header_column->setSpacing(6);
    auto* top = new QHBoxLayout();
    title_ = sync::make_label(header, QString(), 16, true);
    title_->setObjectName(QStringLiteral("pageTitle"));
    top->addWidget(title_, 1);
    preview_button_ = new QPushButton(header);
    preview_button_->setObjectName(QStringLiteral("previewButton"));
    preview_button_->setProperty("kind", QStringLiteral("outlined"));
    preview_button_->setFont(ui_font(13));
    preview_button_->setMinimumSize(90, 34);
    top->addWidget(preview_button_);
    start_button_ = new QPushButton(header);
    start_button_->setObjectName(QStringLiteral("startButton"));
    start_button_->setProperty("kind", QStringLiteral("primary"));
    start_button_->setFont(ui_font(13, true));
    start_button_->setMinimumSize(140, 34);
    start_button_->setDefault(true);
    top->addWidget(start_button_);
    header_column->addLayout(top);

    auto* profile_row = new QHBoxLayout();
    profile_caption_ = sync::make_label(header, QString(), 12, false, QStringLiteral("secondary"));
    profile_box_ = new QComboBox(header);
    profile_box_->setObjectName(QStringLiteral("profileBox"));
    profile_box_->setFont(ui_font(13));
    profile_box_->setMinimumHeight(32);
    // A long profile name must not widen the window.
    profile_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    profile_box_->setMinimumContentsLength(12);
    profile_caption_->setBuddy(profile_box_);
    last_run_label_ = sync::make_label(header, QString(), 11, false, QStringLiteral("muted"));
    last_run_label_->setObjectName(QStringLiteral("lastRunLabel"));
    profile_row->addWidget(profile_caption_);
    profile_row->addWidget(profile_box_, 1);
    profile_row->addWidget(last_run_label_);
    header_column->addLayout(profile_row);

    auto* run_row = new QHBoxLayout();
    // A long failure reason is cut to the line; the whole of it is on the
    // target row and in the tooltip.
    headline_ = new ElidedLabel(header);
    headline_->setFont(ui_font(12, true));
    headline_->setObjectName(QStringLiteral("runHeadline"));
    header_bar_ = new QProgressBar(header);
    header_bar_->setObjectName(QStringLiteral("headerBar"));
    header_bar_->setProperty("thin", true);
    header_bar_->setRange(0, 1000);
    header_bar_->setTextVisible(false);
    header_bar_->setFixedHeight(6);
    header_bar_->setMaximumWidth(220);
    run_row->addWidget(headline_, 1);
    run_row->addWidget(header_bar_);
    header_column->addLayout(run_row);
    outer->addWidget(header);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("syncScroll"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);
    auto* body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("syncColumn"));
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    route_ = add_card(column, new sync::RouteCard(body));
    progress_ = add_card(column, new sync::ProgressCard(body));
    targets_ = add_card(column, new sync::TargetCard(body));
    stats_ = add_card(column, new sync::StatsCard(body));

    auto* log_card = add_card(column, new sync::Card(body), 4);
    log_card->setObjectName(QStringLiteral("logCard"));
    auto* log_layout = log_card->layout();
    log_caption_ = sync::make_label(log_card, QString(), 12, false, QStringLiteral("secondary"));
    log_box_ = new QPlainTextEdit(log_card);
    log_box_->setObjectName(QStringLiteral("syncLog"));
    log_box_->setReadOnly(true);
    log_box_->setFont(mono_font(11));
    log_box_->setFixedHeight(150);
    // The log keeps at most LOG_MAX_LINES lines; older lines are dropped from the top.
    log_box_->setMaximumBlockCount(LOG_MAX_LINES);
    // Tab moves focus onward rather than being taken by the read-only box.
    log_box_->setTabChangesFocus(true);
    log_caption_->setBuddy(log_box_);
    log_layout->addWidget(log_caption_);
    log_layout->addWidget(log_box_);

    result_ = add_card(column, new sync::ResultCard(body), 4);
    connect(result_, &sync::ResultCard::open_log, this, &SyncPage::open_log);
    column->addStretch(1);

    connect(start_button_, &QPushButton::clicked, this, &SyncPage::on_start_stop);
    connect(preview_button_, &QPushButton::clicked, this, &SyncPage::on_preview);
    // activated fires only on a user's choice, not on setCurrentIndex, so refresh_profiles calls
    // on_profile_changed itself.
    connect(profile_box_, &QComboBox::activated, this, &SyncPage::on_profile_changed);
    setTabOrder(profile_box_, start_button_);
    setTabOrder(start_button_, preview_button_);
    setTabOrder(preview_button_, log_box_);
    retranslate();
}

void SyncPage::retranslate() {
    title_->setText(text("sync.title"));
    preview_button_->setText(text("sync.preview"));
    preview_button_->setAccessibleName(text("sync.preview"));
    // Preview is enabled only when the callback is set and a profile is chosen. show_profile
    // repeats the same test after each selection.
    preview_button_->setEnabled(static_cast<bool>(open_preview) && profile_.has_value());
    preview_button_->setToolTip(open_preview ? QString()
                                             : ko_en("미리보기 창은 아직 없습니다. 명령줄에서: tarnwick --cli preview 프로필",
                                                     "The preview window is not available yet. From the command line: "
                                                     "tarnwick --cli preview PROFILE"));
    profile_caption_->setText(text("sync.profile"));
    profile_box_->setAccessibleName(text("sync.profile"));
    header_bar_->setAccessibleName(text("run.file_progress"));
    log_caption_->setText(text("sync.log"));
    log_box_->setAccessibleName(text("sync.log"));
    // With no profiles the picker holds only its placeholder item, which is retitled here for the
    // new language.
    if (profiles_.empty() && profile_box_->count() == 1) {
        profile_box_->setItemText(0, text("common.no_profiles"));
    }
    progress_->retranslate();
    targets_->retranslate();
    stats_->retranslate();
    // show_profile runs last, so the route, target, result and headline texts are rebuilt in the
    // new language.
    show_profile();
}

// ---------------------------------------------------------------- profiles

void SyncPage::refresh() { refresh_profiles(); }

void SyncPage::refresh_profiles() {
    // A profiles file that cannot be read leaves the page empty, and says
    // why and where the damaged content was kept.
    load_problem_.clear();
    try {
        // A damage report leaves the loaded profiles in place and keeps its message in
        // load_problem_. show_profile shows that message only when no profile is selected.
        profiles_ = app_.config_store().load_profiles();
        if (const auto damage = app_.config_store().profiles_damage()) {
            load_problem_ = text("run.profiles_damaged", {{"line", std::to_string(damage->line)},
                                                          {"column", std::to_string(damage->column)},
                                                          {"file", damage->file}});
            if (!damage->preserved_as.empty()) {
                load_problem_ += QLatin1Char('\n') + text("run.profiles_kept", {{"file", damage->preserved_as}});
            }
        }
    } catch (const std::exception& e) {
        profiles_.clear();
        load_problem_ = text("run.profiles_unreadable", {{"error", e.what()}});
    }
    // The current id is read before the picker is cleared, so the same profile stays selected
    // after a reload. If that id is gone, the first entry is chosen.
    const QString current = profile_ ? qstr(profile_->id) : profile_box_->currentData().toString();
    // Picker signals are blocked while it is refilled; the selection is applied explicitly below.
    const QSignalBlocker quiet(profile_box_);
    profile_box_->clear();
    if (profiles_.empty()) {
        // The placeholder item carries no id, so choosing it finds no profile.
        profile_box_->addItem(text("common.no_profiles"));
        profile_.reset();
        show_profile();
        return;
    }
    int selected = 0;
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        const QString name = qstr(profiles_[i].name);
        // Names need not be unique: the id tells the entries apart.
        profile_box_->addItem(name, qstr(profiles_[i].id));
        profile_box_->setItemData(static_cast<int>(i), name, Qt::ToolTipRole);
        if (qstr(profiles_[i].id) == current) {
            selected = static_cast<int>(i);
        }
    }
    profile_box_->setCurrentIndex(selected);
    on_profile_changed(selected);
}

void SyncPage::on_profile_changed(int index) {
    // The profile is found by the id stored as item data. An id that matches none, such as the
    // placeholder's, clears the selection.
    const QString id = profile_box_->itemData(index).toString();
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const SyncProfile& p) { return qstr(p.id) == id; });
    if (it == profiles_.end()) {
        profile_.reset();
    } else {
        profile_ = *it;
        // Asks the run controller to follow this profile's run if one is already going.
        runs_.follow_if_running(*profile_);
    }
    // The log belongs to one profile, so switching profiles empties it.
    log_box_->clear();
    show_profile();
}

void SyncPage::show_profile() {
    if (profile_) {
        route_->show_profile(*profile_);
        targets_->set_targets(profile_->active_targets());
        result_->load(app_.exec_history(), profile_->id);
    } else {
        // Without a wizard callback, create stays empty and the route card shows no button. The
        // lambda checks the callback again at click time.
        std::function<void()> create;
        if (open_wizard) {
            create = [this] {
                if (open_wizard) {
                    open_wizard();
                }
            };
        }
        route_->show_guidance(load_problem_, qstr(app_.config_store().data_dir()), create);
        // An empty target list makes the target card show its waiting label.
        targets_->set_targets({});
        result_->load(app_.exec_history(), {});
    }
    preview_button_->setEnabled(static_cast<bool>(open_preview) && profile_.has_value());
    update_last_run_label();
    draw_run();
}

void SyncPage::update_last_run_label() {
    if (!profile_) {
        last_run_label_->clear();
        return;
    }
    QDateTime when;
    try {
        // Errors from the history are ignored, and the label then reads as never run.
        if (const auto last = app_.exec_history().get_last_execution(profile_->id)) {
            auto it = last->find("started_at");
            if (it != last->end() && it->is_string()) {
                // Only the first 19 characters, the date and time to the second, are parsed as
                // ISO, which drops any fraction or zone suffix.
                when = QDateTime::fromString(qstr(it->get<std::string>()).left(19), Qt::ISODate);
            }
        }
    } catch (const std::exception&) {
    }
    last_run_label_->setText(when.isValid() ? text("sync.last_run") + QStringLiteral(": ") +
                                                  when.toString(QStringLiteral("MM/dd HH:mm"))
                                            : text("sync.never_run"));
}

// ---------------------------------------------------------------- running

bool SyncPage::is_syncing() const {
    const RunSnapshot* run = profile_ ? runs_.snapshot(profile_->id) : nullptr;
    return run != nullptr && run->active();
}

void SyncPage::on_start_stop() {
    if (!profile_) {
        return;
    }
    // An active run is stopped. Otherwise a run starts only when the source path and the active
    // targets are non-empty, the same test draw_button uses.
    const RunSnapshot* run = runs_.snapshot(profile_->id);
    if (run != nullptr && run->active()) {
        runs_.stop(profile_->id);
    } else if (!profile_->source.path.empty() && !profile_->active_targets().empty()) {
        log_box_->clear();
        // The profile as saved now, not as it was when the page loaded it.
        SyncProfile latest = *profile_;
        // If the store has no such profile or throws, the copy loaded with the page is run.
        try {
            if (auto saved = app_.config_store().get_profile(profile_->id)) {
                latest = *saved;
            }
        } catch (const std::exception&) {
        }
        runs_.start(latest);
    }
    // Redrawing at once updates the button before the controller reports the change.
    draw_run();
}

void SyncPage::keyPressEvent(QKeyEvent* event) {
    // Ctrl+Enter acts as the start/stop button, and only when that button is enabled. The key is
    // consumed either way.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & Qt::ControlModifier)) {
        if (start_button_->isEnabled()) {
            on_start_stop();
        }
        return;
    }
    Page::keyPressEvent(event);
}

void SyncPage::on_run_changed(const QString& profile_id) {
    (void)profile_id;
    // Runs of other profiles change the line that names them.
    draw_run();
}

void SyncPage::on_run_finished(const QString& profile_id) {
    // Only the shown profile's finish reloads the result card and the last-run label.
    if (!profile_ || qstr(profile_->id) != profile_id) {
        return;
    }
    // The history holds the run now, failed ones too.
    result_->load(app_.exec_history(), profile_->id);
    update_last_run_label();
    Q_EMIT run_finished();
}

void SyncPage::draw_run() {
    const RunSnapshot* run = profile_ ? runs_.snapshot(profile_->id) : nullptr;
    progress_->show_run(run);
    targets_->show_run(run);
    stats_->show_run(run);
    // A snapshot that is not active and has no outcome counts as not yet run, so the headline
    // reads as waiting.
    if (run != nullptr && (run->active() || run->outcome != RunOutcome::NONE)) {
        headline_->set_full_text(progress_text(*run));
        headline_->setToolTip(headline_->full_text());
        sync::set_tone(headline_, outcome_tone(*run));
        // The run's fraction is scaled to the bar's 0 to 1000 range.
        header_bar_->setValue(static_cast<int>(run->fraction() * 1000));
    } else {
        headline_->set_full_text(profile_ ? text("sync.waiting") : QString());
        headline_->setToolTip(QString());
        sync::set_tone(headline_, QStringLiteral("muted"));
        header_bar_->setValue(0);
    }
    QStringList others;
    // Each active run of another profile is listed as "name — progress" on the progress card.
    for (const std::string& id : runs_.active_profiles()) {
        if (!profile_ || id != profile_->id) {
            if (const RunSnapshot* other = runs_.snapshot(id)) {
                others << other->profile_name + QStringLiteral(" — ") + progress_text(*other);
            }
        }
    }
    progress_->show_other_runs(
        others.isEmpty() ? QString() : text("run.other_profile", {{"profile", others.join(QStringLiteral(", ")).toStdString()}}));
    draw_button();
}

void SyncPage::draw_button() {
    const RunSnapshot* run = profile_ ? runs_.snapshot(profile_->id) : nullptr;
    const bool usable = profile_ && !profile_->source.path.empty() && !profile_->active_targets().empty();
    QString label = text("sync.start");
    QString kind = QStringLiteral("primary");
    bool enabled = usable;
    // While stopping, the button turns to the danger kind and is disabled. An active run enables
    // it as stop. Otherwise it starts a run and is enabled only when the profile is usable.
    if (run != nullptr && run->phase == RunPhase::STOPPING) {
        label = text("run.stopping");
        kind = QStringLiteral("danger");
        enabled = false;
    } else if (run != nullptr && run->active()) {
        label = text("sync.stop");
        kind = QStringLiteral("danger");
        enabled = true;
    }
    start_button_->setText(label);
    start_button_->setAccessibleName(label);
    start_button_->setEnabled(enabled);
    // The style is repolished only when the kind actually changes.
    if (start_button_->property("kind").toString() != kind) {
        start_button_->setProperty("kind", kind);
        repolish(start_button_);
    }
}

void SyncPage::append_log(const QString& line) {
    log_box_->appendPlainText(QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                              QStringLiteral("] ") + line);
    // Scrolls to the newest line after each append.
    log_box_->verticalScrollBar()->setValue(log_box_->verticalScrollBar()->maximum());
}

void SyncPage::on_preview() {
    if (!profile_ || !open_preview) {
        return;
    }
    // Preview errors are written to the log rather than passed on from the click handler.
    try {
        open_preview(window(), *profile_);
    } catch (const std::exception& e) {
        append_log(text("run.log_error", {{"error", e.what()}}));
    }
}

}  // namespace tw::gui
