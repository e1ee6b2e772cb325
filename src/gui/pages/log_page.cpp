/*
 * Builds the log page and keeps it in step with the app's stores. The page has a totals card, a
 * run list filtered by profile, a RunDetailPanel for one run, and a system log box with a level
 * choice, search, clearing and export. refresh rereads all of these: totals and runs from the
 * execution history, profile names from the config store, and lines from the sync logger. A failed
 * read leaves the totals as they were, empties the run and log lists, and keeps the profile
 * choices. The run list and the panel share state: refresh_history reselects a run by its id,
 * falling back to the open run, and deleting the open run closes the panel. ask_yes_no and
 * choose_export_path are callable members that the constructor sets to a message box and a file
 * dialog. delete_run and export_log reach the user only through them, and treat an empty callable
 * as a no.
 */
#include "gui/pages/log_page.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>

#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringList>
#include <QTableView>
#include <QTextCursor>
#include <QVBoxLayout>

#include "data/config_store.h"
#include "gui/i18n/language.h"
#include "gui/pages/run_detail_panel.h"
#include "gui/theme/theme.h"
#include "gui/widgets/empty_state.h"
#include "services/app.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

// This serves both as the first level choice and as a sentinel: reload_log sends no level filter
// when the combo shows exactly this text.
const char* const kAllLevels = "ALL";

QString from_std(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::int64_t json_count(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end()) {
        return 0;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        return static_cast<std::int64_t>(it->get<double>());
    }
    return 0;
}

// The "card" dynamic property lets style sheets select every frame made here.
QFrame* card(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setProperty("card", true);
    return frame;
}

bool ask_with_message_box(QWidget* parent, const QString& title, const QString& question) {
    // The default button is No, so pressing Enter in the box declines.
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

// The default suffix follows the chosen filter: typing "report" with the CSV filter selected saves
// "report.csv". Cancelling, or accepting with no file, returns an empty string, which export_log
// treats as "do nothing". The dialog is a local object, so the connection ends when the dialog
// does.
QString choose_with_file_dialog(QWidget* parent) {
    QFileDialog dialog(parent, text("log.export"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const QString text_filter = ko_en("텍스트 (*.txt)", "Text (*.txt)");
    const QString csv_filter = QStringLiteral("CSV (*.csv)");
    dialog.setNameFilters({text_filter, csv_filter});
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, csv_filter](const QString& filter) {
        dialog.setDefaultSuffix(filter == csv_filter ? QStringLiteral("csv") : QStringLiteral("txt"));
    });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return QString();
    }
    return dialog.selectedFiles().constFirst();
}

}  // namespace

using log_parts::heading;
using log_parts::repolish;
using log_parts::set_caption;
using log_parts::small_button;
using log_parts::table;

// The order matters. apply_style and retranslate touch widgets that build_layout creates.
// update_tab_order needs every widget, including the ones the detail panel owns.
LogPage::LogPage(QWidget* parent, App& app)
    : Page(parent, QStringLiteral("log")),
      ask_yes_no(ask_with_message_box),
      choose_export_path(choose_with_file_dialog),
      app_(app) {
    build_layout();
    apply_style();
    retranslate();
    update_tab_order();
}

void LogPage::build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // The whole page scrolls vertically. The run list and the log box have fixed heights inside
    // it, and the content stretches to the page width.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("logScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("logContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(12);
    scroll->setWidget(content);

    title_ = new QLabel(content);
    title_->setObjectName(QStringLiteral("pageTitle"));
    column->addWidget(title_);

    // Totals: four equal columns, a caption over a value.
    auto* stats = card(content, "logStatsCard");
    auto* stats_layout = new QHBoxLayout(stats);
    stats_layout->setContentsMargins(16, 12, 16, 12);
    stats_layout->setSpacing(8);
    // Each entry pairs an object name with the member to fill. The captions are pushed in this
    // order, and retranslate's caption keys rely on it.
    const std::pair<const char*, QLabel**> values[] = {
        {"logStatTotal", &stat_total_},
        {"logStatCopied", &stat_copied_},
        {"logStatBytes", &stat_bytes_},
        {"logStatErrors", &stat_errors_},
    };
    for (const auto& [name, slot] : values) {
        auto* cell = new QVBoxLayout();
        cell->setSpacing(2);
        auto* caption = new QLabel(stats);
        caption->setObjectName(QString::fromLatin1(name) + QStringLiteral("Caption"));
        caption->setProperty("logStatCaption", true);
        caption->setAlignment(Qt::AlignCenter);
        // Shows "-" until refresh_stats first succeeds.
        auto* value = new QLabel(QStringLiteral("-"), stats);
        value->setObjectName(QString::fromLatin1(name));
        value->setProperty("logStatValue", true);
        value->setAlignment(Qt::AlignCenter);
        cell->addWidget(caption);
        cell->addWidget(value);
        stats_layout->addLayout(cell, 1);
        stat_captions_.push_back(caption);
        *slot = value;
    }
    column->addWidget(stats);
    column->addWidget(build_history_card(content));
    // The history card's handlers read detail_ only when they fire, which is after this
    // assignment, even though that card is built first.
    detail_ = new RunDetailPanel(content, app_.exec_history());
    column->addWidget(detail_);
    column->addWidget(build_system_card(content));
    column->addStretch(1);
}

QFrame* LogPage::build_history_card(QWidget* parent) {
    auto* history = card(parent, "logHistoryCard");
    auto* layout = new QVBoxLayout(history);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    recent_heading_ = heading(history, "logRecentHeading");
    header->addWidget(recent_heading_);
    header->addStretch(1);
    profile_filter_ = new QComboBox(history);
    profile_filter_->setObjectName(QStringLiteral("logProfileFilter"));
    profile_filter_->setEditable(false);
    profile_filter_->setMinimumHeight(28);
    profile_filter_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    profile_filter_->setMinimumContentsLength(12);
    // Item 0 holds empty data and means all profiles. refresh_profiles keeps it and replaces every
    // item after it, and retranslate sets its text.
    profile_filter_->addItem(QString(), QString());
    // Reloading on any index change is what show_run relies on when it resets the filter.
    // refresh_profiles blocks this signal while it rebuilds.
    connect(profile_filter_, &QComboBox::currentIndexChanged, this, [this] { refresh_history(); });
    header->addWidget(profile_filter_);
    open_run_ = small_button(history, "logRunOpen");
    connect(open_run_, &QPushButton::clicked, this, [this] {
        // Opens the first selected run; with no selection the button is disabled, and a click does
        // nothing.
        if (const auto run = selected_run()) {
            detail_->open(*run);
        }
    });
    header->addWidget(open_run_);
    delete_run_ = small_button(history, "logRunDelete");
    connect(delete_run_, &QPushButton::clicked, this, [this] { delete_selected_run(); });
    header->addWidget(delete_run_);
    layout->addLayout(header);

    // Shown instead of the table while the list has no runs; refresh_history switches between the
    // two.
    history_empty_ = new EmptyState(history, QStringLiteral("📋"), {}, {});
    history_empty_->setObjectName(QStringLiteral("logHistoryEmpty"));
    layout->addWidget(history_empty_);

    history_model_ = new HistoryModel(this);
    history_view_ = table(history, "logRunList", history_model_);
    QHeaderView* columns = history_view_->horizontalHeader();
    columns->setSectionResizeMode(HistoryModel::STATUS, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(HistoryModel::PROFILE, QHeaderView::Stretch);
    columns->setSectionResizeMode(HistoryModel::STARTED, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(HistoryModel::RESULT, QHeaderView::ResizeToContents);
    // There is no scroll bar because fit_history_height sizes the table to show every row.
    history_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Routes key presses to eventFilter so the Delete key can remove the selected run.
    history_view_->installEventFilter(this);
    connect(history_view_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            detail_->open(history_model_->run(index.row()));
        }
    });
    connect(history_view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { update_run_buttons(); });
    layout->addWidget(history_view_);
    history_view_->hide();
    // Starts with both run buttons disabled, as nothing is selected yet.
    update_run_buttons();
    return history;
}

QFrame* LogPage::build_system_card(QWidget* parent) {
    auto* system = card(parent, "logSystemCard");
    auto* system_layout = new QVBoxLayout(system);
    system_layout->setContentsMargins(12, 10, 12, 12);
    system_layout->setSpacing(8);
    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    system_heading_ = heading(system, "logSystemHeading");
    header->addWidget(system_heading_);
    header->addStretch(1);

    clear_ = new QPushButton(system);
    clear_->setObjectName(QStringLiteral("logClear"));
    clear_->setProperty("kind", QStringLiteral("outlined"));
    clear_->setFixedSize(55, 28);
    connect(clear_, &QPushButton::clicked, this, [this] { clear_log(); });
    header->addWidget(clear_);

    export_ = new QPushButton(system);
    export_->setObjectName(QStringLiteral("logExport"));
    export_->setProperty("kind", QStringLiteral("outlined"));
    export_->setFixedSize(65, 28);
    connect(export_, &QPushButton::clicked, this, [this] { export_log(); });
    header->addWidget(export_);

    level_ = new QComboBox(system);
    level_->setObjectName(QStringLiteral("logLevel"));
    level_->setEditable(false);
    level_->addItems({QString::fromLatin1(kAllLevels), QStringLiteral("INFO"), QStringLiteral("WARNING"),
                      QStringLiteral("ERROR")});
    level_->setCurrentIndex(0);
    level_->setFixedSize(80, 28);
    // Each level change rereads the log, unlike the search field, which waits for Enter.
    connect(level_, &QComboBox::currentIndexChanged, this, [this] { reload_log(); });
    header->addWidget(level_);

    search_ = new QLineEdit(system);
    search_->setObjectName(QStringLiteral("logSearch"));
    search_->setFixedSize(150, 28);
    // Filtering on every key would re-read the log while the user types.
    connect(search_, &QLineEdit::returnPressed, this, [this] { reload_log(); });
    header->addWidget(search_);
    system_layout->addLayout(header);

    export_status_ = new QLabel(system);
    export_status_->setObjectName(QStringLiteral("logExportStatus"));
    export_status_->setTextFormat(Qt::PlainText);
    export_status_->setWordWrap(true);
    export_status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    export_status_->hide();
    system_layout->addWidget(export_status_);

    // Read-only but able to take focus, so keyboard selection and copying work. The fixed
    // 200-pixel height keeps it a set size inside the scrolling page.
    log_box_ = new QPlainTextEdit(system);
    log_box_->setObjectName(QStringLiteral("logText"));
    log_box_->setReadOnly(true);
    log_box_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_box_->setFocusPolicy(Qt::StrongFocus);
    log_box_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_box_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    log_box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    log_box_->setFont(mono_font(type::MONO_LOG));
    log_box_->setFixedHeight(200);
    system_layout->addWidget(log_box_);
    return system;
}

// changeEvent calls this on palette changes. The flag stops a nested call while setStyleSheet is
// applying the sheet.
void LogPage::apply_style() {
    if (styling_) {
        return;
    }
    const Theme& theme = Theme::instance();
    // Each @NAME placeholder below is replaced with the theme's hex colour of that name before the
    // sheet is set.
    QString sheet = QStringLiteral(R"(
QScrollArea#logScroll, QWidget#logContent { background: transparent; border: none; }
QLabel[logStatCaption="true"] { font-size: 11pt; color: @TEXT_SECONDARY; }
QLabel[logStatValue="true"] { font-size: 16pt; font-weight: bold; }
QLabel[logHeading="true"] { font-size: 13pt; font-weight: bold; color: @TEXT_SECONDARY; }
QTableView#logRunList, QTableView#logRunDetail {
    background: @BG_CARD_INNER; color: @TEXT_PRIMARY; border: none; border-radius: 6px; font-size: 11pt;
    selection-background-color: @ACCENT; selection-color: @SELECTION_TEXT;
}
QTableView#logRunList:focus, QTableView#logRunDetail:focus { border: 1px solid @ACCENT; }
QTableView#logRunList QHeaderView::section, QTableView#logRunDetail QHeaderView::section {
    background: @BG_CARD; color: @TEXT_SECONDARY; border: none; padding: 3px 6px; font-size: 11pt;
}
QLabel#logDetailRun { font-size: 12pt; font-weight: bold; }
QLabel#logDetailCounts, QLabel#logDetailNote { font-size: 11pt; color: @TEXT_SECONDARY; }
QLabel#logDetailNote[state="failed"], QLabel#logExportStatus[level="error"] { color: @ERROR; }
QLabel#logExportStatus { font-size: 11pt; }
QLabel#logExportStatus[level="success"] { color: @SUCCESS; }
QPushButton#logRunOpen, QPushButton#logRunDelete, QPushButton#logDetailClose { font-size: 11pt; padding: 0 12px; }
QPushButton#logClear, QPushButton#logExport { font-size: 11pt; padding: 0; }
QComboBox#logLevel, QComboBox#logProfileFilter, QLineEdit#logSearch { font-size: 11pt; }
QPlainTextEdit#logText {
    background: @BG_INPUT; color: @TEXT_PRIMARY; border: 1px solid @BORDER; border-radius: 8px;
}
)");
    QStringList names{QStringLiteral("BG_CARD_INNER"), QStringLiteral("BG_CARD"),       QStringLiteral("TEXT_SECONDARY"),
                      QStringLiteral("TEXT_PRIMARY"),  QStringLiteral("BG_INPUT"),      QStringLiteral("SUCCESS"),
                      QStringLiteral("BORDER"),        QStringLiteral("ERROR"),         QStringLiteral("ACCENT"),
                      QStringLiteral("SELECTION_TEXT")};
    // Longest names first, so that no name is replaced inside a longer one.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // For example, "BG_CARD" is a prefix of "BG_CARD_INNER". Replacing it first would leave the
    // BG_CARD colour followed by "_INNER".
    for (const QString& name : names) {
        sheet.replace(QLatin1Char('@') + name, theme.hex(name.toStdString()));
    }
    // Setting an unchanged sheet would restyle every child for nothing, so it is set only when the
    // text differs.
    if (sheet != styleSheet()) {
        styling_ = true;
        setStyleSheet(sheet);
        styling_ = false;
    }
}

void LogPage::changeEvent(QEvent* event) {
    Page::changeEvent(event);
    // A theme switch replaces the application palette: the page's own
    // colours follow.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        apply_style();
        history_model_->restyle();
        detail_->restyle();
    }
}

// Delete in the run list goes through the same confirmation as the button. Returning true consumes
// the key, and every other event passes on.
bool LogPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == history_view_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        delete_selected_run();
        return true;
    }
    return Page::eventFilter(watched, event);
}

void LogPage::retranslate() {
    title_->setText(text("log.title"));
    // These keys follow the order of stat_captions_ from build_layout: total, copied, bytes,
    // errors.
    const char* captions[] = {"log.stat_total", "stats.copied", "log.stat_bytes", "stats.errors"};
    for (std::size_t i = 0; i < stat_captions_.size(); ++i) {
        stat_captions_[i]->setText(text(captions[i]));
    }
    recent_heading_->setText(text("log.recent"));
    profile_filter_->setItemText(0, text("log.all_profiles"));
    profile_filter_->setAccessibleName(text("log.profile_filter"));
    profile_filter_->setToolTip(profile_filter_->accessibleName());
    set_caption(open_run_, text("log.open_run"));
    set_caption(delete_run_, text("log.delete_run"));
    history_empty_->set_texts(text("log.no_history"), ko_en("동기화를 실행하면 결과가 여기에 기록됩니다.",
                                                            "Results appear here once a sync has run."));
    history_view_->setAccessibleName(text("log.recent"));
    history_model_->retranslate();

    detail_->retranslate();

    system_heading_->setText(text("log.system"));
    set_caption(clear_, text("log.clear"));
    set_caption(export_, text("log.export"));
    level_->setAccessibleName(ko_en("로그 수준", "Log level"));
    level_->setToolTip(level_->accessibleName());
    search_->setPlaceholderText(text("common.search"));
    search_->setAccessibleName(text("common.search"));
    log_box_->setAccessibleName(text("log.system"));
    // Re-renders the last export message, if any, in the new language.
    label_export();
}

// Profiles load before history because refresh_history reads the filter's current data, and
// refresh_profiles may have reset it to all profiles.
void LogPage::refresh() {
    refresh_stats();
    refresh_profiles();
    refresh_history();
    reload_log();
    if (const auto& open = detail_->run()) {
        // A run still going when it was opened has more actions now, and
        // perhaps its outcome.
        const int row = history_model_->row_of(open->execution_id);
        // Looks the open run up again in the fresh list so its record can be updated. A run no
        // longer listed, deleted or filtered out, is passed on as nullopt.
        detail_->reload(row >= 0 ? std::optional(history_model_->run(row)) : std::nullopt);
    }
}

// All four texts are built before any label changes, so a failure partway leaves all four old
// totals together.
void LogPage::refresh_stats() {
    try {
        const ordered_json stats = app_.exec_history().get_stats();
        const QString total = QString::number(json_count(stats, "total"));
        const QString copied = QString::number(json_count(stats, "total_copied"));
        const QString bytes = from_std(format_size(json_count(stats, "total_bytes")));
        const QString errors = QString::number(json_count(stats, "total_errors"));
        stat_total_->setText(total);
        stat_copied_->setText(copied);
        stat_bytes_->setText(bytes);
        stat_errors_->setText(errors);
    } catch (const std::exception&) {
        // The previous totals stay.
    }
}

void LogPage::refresh_profiles() {
    std::vector<SyncProfile> profiles;
    try {
        profiles = app_.config_store().load_profiles();
    } catch (const std::exception&) {
        // The choices stay as they were: runs are still listed by the id.
        return;
    }
    // The chosen profile id is kept across the rebuild. Blocking signals stops every removal and
    // insertion from reloading the history; refresh calls refresh_history next anyway.
    const QString chosen = profile_filter_->currentData().toString();
    const QSignalBlocker quiet(profile_filter_);
    while (profile_filter_->count() > 1) {
        profile_filter_->removeItem(1);
    }
    for (const SyncProfile& profile : profiles) {
        profile_filter_->addItem(from_std(profile.name), from_std(profile.id));
    }
    // A profile deleted since lets every run show again.
    const int index = chosen.isEmpty() ? 0 : profile_filter_->findData(chosen);
    profile_filter_->setCurrentIndex(std::max(index, 0));
}

void LogPage::refresh_history() {
    std::optional<std::string> profile;
    // Item 0's empty data means no profile filter.
    if (const QString id = profile_filter_->currentData().toString(); !id.isEmpty()) {
        profile = id.toStdString();
    }
    std::vector<RunRecord> runs;
    try {
        // At most HISTORY_LIMIT runs are asked for. A failure mid-read drops any rows already
        // converted, so the list shows empty.
        for (const ordered_json& row : app_.exec_history().get_executions(profile, HISTORY_LIMIT)) {
            runs.push_back(RunRecord::from_json(row));
        }
    } catch (const std::exception&) {
        runs.clear();
    }
    // Captured before set_runs, because resetting the model clears the selection. It is restored
    // below by execution id, falling back to the run open in the panel.
    const std::optional<RunRecord> selected = selected_run();
    history_model_->set_runs(std::move(runs));
    history_empty_->setVisible(history_model_->rowCount() == 0);
    history_view_->setVisible(history_model_->rowCount() > 0);

    int row = selected ? history_model_->row_of(selected->execution_id) : -1;
    if (row < 0 && detail_->run()) {
        row = history_model_->row_of(detail_->run()->execution_id);
    }
    if (row >= 0) {
        history_view_->setCurrentIndex(history_model_->index(row, 0));
    }
    fit_history_height();
    update_run_buttons();
}

void LogPage::fit_history_height() {
    // The page scrolls as a whole: the list shows all of its few rows.
    const int rows = history_model_->rowCount();
    // For example, a 24-pixel header, three rows of 30 and a frame width of 1 give 24 + 90 + 2 =
    // 116 pixels.
    const int height = history_view_->horizontalHeader()->sizeHint().height() +
                       rows * history_view_->verticalHeader()->defaultSectionSize() +
                       2 * history_view_->frameWidth();
    history_view_->setFixedHeight(height);
}

std::optional<RunRecord> LogPage::selected_run() const {
    // When several rows are selected, the first one returned is used.
    const QModelIndexList rows = history_view_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return std::nullopt;
    }
    return history_model_->run(rows.constFirst().row());
}

void LogPage::update_run_buttons() {
    // Open and delete both need a selected run, and nothing else.
    const bool any = history_view_->selectionModel()->hasSelection();
    open_run_->setEnabled(any);
    delete_run_->setEnabled(any);
}

void LogPage::update_tab_order() {
    // The filter controls of the log first (as one reads the log), then the
    // run list and its detail, then the log text.
    QWidget* const chain[] = {search_,      level_,   export_,     clear_,
                              profile_filter_, history_view_, open_run_, delete_run_,
                              detail_->close_button(), detail_->view(), log_box_};
    // Links each widget to the next: eleven widgets give ten setTabOrder calls.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        setTabOrder(chain[i], chain[i + 1]);
    }
}

// Empty when the panel has no run open.
QString LogPage::open_run_id() const { return detail_->run() ? detail_->run()->execution_id : QString(); }

// Tries, in order: the current list, the list with the profile filter cleared, a freshly read
// list, then every stored record. Returns true whenever some step opened the run.
bool LogPage::show_run(const QString& execution_id) {
    int row = history_model_->row_of(execution_id);
    if (row < 0 && profile_filter_->currentIndex() != 0) {
        // Reloads the list through the filter's signal.
        profile_filter_->setCurrentIndex(0);
        row = history_model_->row_of(execution_id);
    }
    if (row < 0) {
        // A run that ended after the last refresh.
        refresh_history();
        row = history_model_->row_of(execution_id);
    }
    if (row >= 0) {
        history_view_->setCurrentIndex(history_model_->index(row, 0));
        detail_->open(history_model_->run(row));
        return true;
    }

    // Older than the list: its record is looked up among all of them.
    history_view_->clearSelection();
    std::optional<RunRecord> found;
    try {
        for (const ordered_json& record :
             app_.exec_history().get_executions(std::nullopt, std::numeric_limits<int>::max())) {
            if (RunRecord run = RunRecord::from_json(record); run.execution_id == execution_id) {
                found = std::move(run);
                break;
            }
        }
    } catch (const std::exception& e) {
        // The panel receives the read error's message along with the missing-run notice.
        detail_->show_missing(QString::fromUtf8(e.what()));
        return false;
    }
    if (!found) {
        detail_->show_missing();
        return false;
    }
    detail_->open(*found);
    return true;
}

void LogPage::delete_selected_run() {
    if (const auto run = selected_run()) {
        delete_run(run->execution_id);
    }
}

void LogPage::delete_run(const QString& execution_id) {
    // An empty ask_yes_no counts as a refusal, so nothing is deleted without a confirmation
    // callback.
    if (!ask_yes_no || !ask_yes_no(this, text("common.confirm"), text("log.confirm_delete_history"))) {
        return;
    }
    try {
        app_.exec_history().delete_execution(execution_id.toStdString());
    } catch (const std::exception& e) {
        // A failed delete is only logged: the panel, list and totals stay as they were.
        log::get("gui.pages.log_page")->error("이력 삭제 실패: {}", e.what());
        return;
    }
    // The panel is closed before refresh, so refresh does not try to reload a run that no longer
    // exists.
    if (detail_->run() && detail_->run()->execution_id == execution_id) {
        detail_->close_run();
    }
    refresh();
}

void LogPage::reload_log() {
    std::optional<std::string> level;
    // Any other choice, for example "ERROR", is passed as the level filter.
    if (const QString chosen = level_->currentText(); chosen != QLatin1String(kAllLevels)) {
        level = chosen.toStdString();
    }
    std::vector<LogEntry> entries;
    try {
        entries = app_.sync_logger().get_entries(level, LOG_LIMIT);
    } catch (const std::exception&) {
        entries.clear();
    }
    // Applied to what the limit let through: the box shows matches among
    // the newest entries, not the newest matches.
    const QString needle = search_->text();
    QStringList lines;
    for (const LogEntry& entry : entries) {
        // An entry without preformatted text is shown as, for example, "[ERROR] disk full".
        const QString line = entry.formatted.empty()
                                 ? QStringLiteral("[%1] %2").arg(from_std(entry.level), from_std(entry.message))
                                 : from_std(entry.formatted);
        // Matches a case-insensitive substring anywhere in the line; an empty search keeps every
        // line.
        if (needle.isEmpty() || line.contains(needle, Qt::CaseInsensitive)) {
            lines.push_back(line);
        }
    }
    log_box_->setPlainText(lines.join(QLatin1Char('\n')));
    // Moves the cursor and the scroll bar to the end, so the last lines are in view after each
    // reload.
    log_box_->moveCursor(QTextCursor::End);
    log_box_->ensureCursorVisible();
    QScrollBar* bar = log_box_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogPage::export_log() {
    // An empty callable or a cancelled choice returns early, and the previous status message
    // stays.
    const QString path = choose_export_path ? choose_export_path(this) : QString();
    if (path.isEmpty()) {
        return;
    }
    // The message shows the absolute native path, while the export itself is given the path as
    // chosen.
    const QString full = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    try {
        app_.sync_logger().export_log(path.toStdString());
        // Both outcomes are remembered, so label_export can redraw the message after a language
        // switch.
        last_export_ = {full, std::nullopt};
    } catch (const std::exception& e) {
        log::get("gui.pages.log_page")->warn("로그 내보내기 실패: {}", e.what());
        last_export_ = {full, QString::fromUtf8(e.what())};
    }
    label_export();
}

void LogPage::label_export() {
    // Before any export there is nothing to show, and the label stays hidden.
    if (!last_export_) {
        return;
    }
    const auto& [path, error] = *last_export_;
    const QString level = error ? QStringLiteral("error") : QStringLiteral("success");
    export_status_->setText(error ? text("log.export_failed", {{"path", path.toStdString()},
                                                               {"error", error->toStdString()}})
                                  : text("log.export_saved", {{"path", path.toStdString()}}));
    export_status_->setVisible(true);
    // Repolishing only when the level changes makes the sheet's [level=...] colour rules apply
    // again without restyling on every export.
    if (export_status_->property("level").toString() != level) {
        export_status_->setProperty("level", level);
        repolish(export_status_);
    }
}

void LogPage::clear_log() {
    try {
        // A failed clear is ignored, and the reload shows whatever lines remain.
        app_.sync_logger().clear_entries();
    } catch (const std::exception&) {
        // The lines reload as they are.
    }
    reload_log();
}

}  // namespace tw::gui
