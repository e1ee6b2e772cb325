#include "gui/pages/log_page.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringList>
#include <QStyle>
#include <QTableView>
#include <QTextCursor>
#include <QThreadPool>
#include <QVBoxLayout>

#include "data/config_store.h"
#include "gui/i18n/language.h"
#include "gui/models/run_detail_model.h"
#include "gui/theme/theme.h"
#include "gui/widgets/empty_state.h"
#include "services/app.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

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

QLabel* heading(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setProperty("logHeading", true);
    return label;
}

QFrame* card(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setProperty("card", true);
    return frame;
}

QPushButton* small_button(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setProperty("kind", QStringLiteral("outlined"));
    button->setMinimumHeight(28);
    return button;
}

void set_caption(QPushButton* button, const QString& caption) {
    button->setText(caption);
    button->setAccessibleName(caption);
}

QTableView* table(QWidget* parent, const char* name, QAbstractItemModel* model) {
    auto* view = new QTableView(parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the list instead of walking its cells.
    view->setTabKeyNavigation(false);
    view->setShowGrid(false);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideRight);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setHighlightSections(false);
    view->horizontalHeader()->setMinimumSectionSize(40);
    return view;
}

// Restyles a widget after a property its style sheet selects on changed.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

bool ask_with_message_box(QWidget* parent, const QString& title, const QString& question) {
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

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

// What a read of a run's actions brought back.
struct DetailLoad {
    std::vector<ActionRow> rows;
    std::optional<QString> error;
};

}  // namespace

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
    column->addWidget(build_detail_card(content));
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
    profile_filter_->addItem(QString(), QString());
    connect(profile_filter_, &QComboBox::currentIndexChanged, this, [this] { refresh_history(); });
    header->addWidget(profile_filter_);
    open_run_ = small_button(history, "logRunOpen");
    connect(open_run_, &QPushButton::clicked, this, [this] {
        if (const auto run = selected_run()) {
            open_detail(*run);
        }
    });
    header->addWidget(open_run_);
    delete_run_ = small_button(history, "logRunDelete");
    connect(delete_run_, &QPushButton::clicked, this, [this] { delete_selected_run(); });
    header->addWidget(delete_run_);
    layout->addLayout(header);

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
    history_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    history_view_->installEventFilter(this);
    connect(history_view_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            open_detail(history_model_->run(index.row()));
        }
    });
    connect(history_view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { update_run_buttons(); });
    layout->addWidget(history_view_);
    history_view_->hide();
    update_run_buttons();
    return history;
}

QFrame* LogPage::build_detail_card(QWidget* parent) {
    detail_card_ = card(parent, "logDetailCard");
    auto* layout = new QVBoxLayout(detail_card_);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    detail_heading_ = heading(detail_card_, "logDetailHeading");
    header->addWidget(detail_heading_);
    detail_run_ = new QLabel(detail_card_);
    detail_run_->setObjectName(QStringLiteral("logDetailRun"));
    detail_run_->setTextFormat(Qt::PlainText);
    detail_run_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(detail_run_, 1);
    detail_close_ = small_button(detail_card_, "logDetailClose");
    connect(detail_close_, &QPushButton::clicked, this, [this] { close_detail(); });
    header->addWidget(detail_close_);
    layout->addLayout(header);

    detail_counts_ = new QLabel(detail_card_);
    detail_counts_->setObjectName(QStringLiteral("logDetailCounts"));
    layout->addWidget(detail_counts_);
    detail_note_ = new QLabel(detail_card_);
    detail_note_->setObjectName(QStringLiteral("logDetailNote"));
    detail_note_->setTextFormat(Qt::PlainText);
    detail_note_->setWordWrap(true);
    layout->addWidget(detail_note_);

    detail_model_ = new RunDetailModel(this);
    detail_view_ = table(detail_card_, "logRunDetail", detail_model_);
    QHeaderView* columns = detail_view_->horizontalHeader();
    columns->setSectionResizeMode(RunDetailModel::ACTION, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(RunDetailModel::PATH, QHeaderView::Stretch);
    columns->setSectionResizeMode(RunDetailModel::TARGET, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(RunDetailModel::SIZE, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(RunDetailModel::REASON, QHeaderView::Stretch);
    // Sizing to contents looks at this many rows, not at every one of a
    // large run.
    columns->setResizeContentsPrecision(500);
    detail_view_->setFixedHeight(300);
    layout->addWidget(detail_view_);
    detail_card_->hide();
    return detail_card_;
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

void LogPage::apply_style() {
    if (styling_) {
        return;
    }
    const Theme& theme = Theme::instance();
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
    for (const QString& name : names) {
        sheet.replace(QLatin1Char('@') + name, theme.hex(name.toStdString()));
    }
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
        detail_model_->restyle();
    }
}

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

    detail_heading_->setText(text("log.detail.title"));
    detail_view_->setAccessibleName(text("log.detail.title"));
    set_caption(detail_close_, text("common.close"));
    detail_model_->retranslate();
    label_detail();

    system_heading_->setText(text("log.system"));
    set_caption(clear_, text("log.clear"));
    set_caption(export_, text("log.export"));
    level_->setAccessibleName(ko_en("로그 수준", "Log level"));
    level_->setToolTip(level_->accessibleName());
    search_->setPlaceholderText(text("common.search"));
    search_->setAccessibleName(text("common.search"));
    log_box_->setAccessibleName(text("log.system"));
    label_export();
}

void LogPage::refresh() {
    refresh_stats();
    refresh_profiles();
    refresh_history();
    reload_log();
    if (detail_) {
        // A run still going when it was opened has more actions now, and
        // perhaps its outcome.
        if (const int row = history_model_->row_of(detail_->execution_id); row >= 0) {
            detail_ = history_model_->run(row);
        }
        load_detail();
    }
}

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
    if (const QString id = profile_filter_->currentData().toString(); !id.isEmpty()) {
        profile = id.toStdString();
    }
    std::vector<RunRecord> runs;
    try {
        for (const ordered_json& row : app_.exec_history().get_executions(profile, HISTORY_LIMIT)) {
            runs.push_back(RunRecord::from_json(row));
        }
    } catch (const std::exception&) {
        runs.clear();
    }
    const std::optional<RunRecord> selected = selected_run();
    history_model_->set_runs(std::move(runs));
    history_empty_->setVisible(history_model_->rowCount() == 0);
    history_view_->setVisible(history_model_->rowCount() > 0);

    int row = selected ? history_model_->row_of(selected->execution_id) : -1;
    if (row < 0 && detail_) {
        row = history_model_->row_of(detail_->execution_id);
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
    const int height = history_view_->horizontalHeader()->sizeHint().height() +
                       rows * history_view_->verticalHeader()->defaultSectionSize() +
                       2 * history_view_->frameWidth();
    history_view_->setFixedHeight(height);
}

std::optional<RunRecord> LogPage::selected_run() const {
    const QModelIndexList rows = history_view_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return std::nullopt;
    }
    return history_model_->run(rows.constFirst().row());
}

void LogPage::update_run_buttons() {
    const bool any = history_view_->selectionModel()->hasSelection();
    open_run_->setEnabled(any);
    delete_run_->setEnabled(any);
}

void LogPage::update_tab_order() {
    // The filter controls of the log first (as one reads the log), then the
    // run list and its detail, then the log text.
    const QWidget* chain[] = {search_,        level_,         export_,        clear_,        profile_filter_,
                              history_view_,  open_run_,      delete_run_,    detail_close_, detail_view_,
                              log_box_};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        setTabOrder(const_cast<QWidget*>(chain[i]), const_cast<QWidget*>(chain[i + 1]));
    }
}

QString LogPage::open_run_id() const { return detail_ ? detail_->execution_id : QString(); }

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
        open_detail(history_model_->run(row));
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
        close_detail();
        detail_card_->show();
        detail_state_ = DetailState::FAILED;
        detail_error_ = QString::fromUtf8(e.what());
        label_detail();
        return false;
    }
    if (!found) {
        close_detail();
        detail_card_->show();
        detail_state_ = DetailState::MISSING;
        label_detail();
        return false;
    }
    open_detail(*found);
    return true;
}

void LogPage::open_detail(const RunRecord& run) {
    detail_ = run;
    detail_card_->show();
    load_detail();
}

void LogPage::load_detail() {
    const std::uint64_t generation = ++detail_generation_;
    detail_state_ = DetailState::LOADING;
    detail_model_->clear();
    label_detail();

    // A run may hold a hundred thousand actions: they are read off the
    // interface thread, through a copy of the history (which only names the
    // file) that stays valid however long the read outlives the page.
    auto promise = std::make_shared<QPromise<DetailLoad>>();
    auto* watcher = new QFutureWatcher<DetailLoad>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != detail_generation_ || !detail_ || watcher->future().resultCount() == 0) {
            return;
        }
        DetailLoad load = watcher->future().takeResult();
        if (load.error) {
            detail_state_ = DetailState::FAILED;
            detail_error_ = *load.error;
        } else {
            detail_state_ = DetailState::LOADED;
            detail_model_->set_rows(std::move(load.rows));
        }
        label_detail();
    });
    watcher->setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start(
        [promise, history = app_.exec_history(), id = detail_->execution_id.toStdString()]() mutable {
            DetailLoad load;
            try {
                load.rows = RunDetailModel::rows_from_json(history.get_execution_actions(id));
            } catch (const std::exception& e) {
                load.error = QString::fromUtf8(e.what());
            }
            promise->addResult(std::move(load));
            promise->finish();
        });
}

void LogPage::close_detail() {
    // A read still under way is dropped when it comes back.
    ++detail_generation_;
    detail_.reset();
    detail_state_ = DetailState::LOADED;
    detail_model_->clear();
    detail_card_->hide();
}

void LogPage::label_detail() {
    if (detail_) {
        const QString name = detail_->profile_name.isEmpty() ? QStringLiteral("?") : detail_->profile_name;
        detail_run_->setText(QStringLiteral("%1  ·  %2  ·  %3")
                                 .arg(name, detail_->started_text(), HistoryModel::status_word(detail_->status)));
    } else {
        detail_run_->clear();
    }
    detail_run_->setToolTip(detail_run_->text());

    // The run's own tally: it also counts what no file action records, such
    // as a conflict settled by copying or an error before any file was
    // touched.
    if (detail_) {
        detail_counts_->setText(text("log.detail.counts", {{"copied", detail_->files_copied},
                                                            {"deleted", detail_->files_deleted},
                                                            {"conflicts", detail_->conflict_count},
                                                            {"failed", detail_->error_count}}));
    }
    detail_counts_->setVisible(detail_.has_value() && detail_state_ != DetailState::LOADING);
    const bool listed = detail_state_ == DetailState::LOADED && detail_model_->rowCount() > 0;
    detail_view_->setVisible(listed);

    QString state;
    switch (detail_state_) {
    case DetailState::LOADING:
        state = QStringLiteral("loading");
        detail_note_->setText(text("log.detail.loading"));
        break;
    case DetailState::LOADED:
        state = QStringLiteral("loaded");
        detail_note_->setText(text("log.detail.empty"));
        break;
    case DetailState::MISSING:
        state = QStringLiteral("missing");
        detail_note_->setText(text("log.detail.missing"));
        break;
    case DetailState::FAILED:
        state = QStringLiteral("failed");
        detail_note_->setText(text("log.detail.failed", {{"error", detail_error_.toStdString()}}));
        break;
    }
    detail_note_->setVisible(!listed);
    if (detail_note_->property("state").toString() != state) {
        detail_note_->setProperty("state", state);
        detail_card_->setProperty("state", state);
        repolish(detail_note_);
    }
}

void LogPage::delete_selected_run() {
    if (const auto run = selected_run()) {
        delete_run(run->execution_id);
    }
}

void LogPage::delete_run(const QString& execution_id) {
    if (!ask_yes_no || !ask_yes_no(this, text("common.confirm"), text("log.confirm_delete_history"))) {
        return;
    }
    try {
        app_.exec_history().delete_execution(execution_id.toStdString());
    } catch (const std::exception& e) {
        log::get("gui.pages.log_page")->error("이력 삭제 실패: {}", e.what());
        return;
    }
    if (detail_ && detail_->execution_id == execution_id) {
        close_detail();
    }
    refresh();
}

void LogPage::reload_log() {
    std::optional<std::string> level;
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
        const QString line = entry.formatted.empty()
                                 ? QStringLiteral("[%1] %2").arg(from_std(entry.level), from_std(entry.message))
                                 : from_std(entry.formatted);
        if (needle.isEmpty() || line.contains(needle, Qt::CaseInsensitive)) {
            lines.push_back(line);
        }
    }
    log_box_->setPlainText(lines.join(QLatin1Char('\n')));
    log_box_->moveCursor(QTextCursor::End);
    log_box_->ensureCursorVisible();
    QScrollBar* bar = log_box_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogPage::export_log() {
    const QString path = choose_export_path ? choose_export_path(this) : QString();
    if (path.isEmpty()) {
        return;
    }
    const QString full = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    try {
        app_.sync_logger().export_log(path.toStdString());
        last_export_ = {full, std::nullopt};
    } catch (const std::exception& e) {
        log::get("gui.pages.log_page")->warn("로그 내보내기 실패: {}", e.what());
        last_export_ = {full, QString::fromUtf8(e.what())};
    }
    label_export();
}

void LogPage::label_export() {
    if (!last_export_) {
        return;
    }
    const auto& [path, error] = *last_export_;
    const QString level = error ? QStringLiteral("error") : QStringLiteral("success");
    export_status_->setText(error ? text("log.export_failed", {{"path", path.toStdString()},
                                                               {"error", error->toStdString()}})
                                  : text("log.export_saved", {{"path", path.toStdString()}}));
    export_status_->setVisible(true);
    if (export_status_->property("level").toString() != level) {
        export_status_->setProperty("level", level);
        repolish(export_status_);
    }
}

void LogPage::clear_log() {
    try {
        app_.sync_logger().clear_entries();
    } catch (const std::exception&) {
        // The lines reload as they are.
    }
    reload_log();
}

}  // namespace tw::gui
