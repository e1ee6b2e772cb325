#include "gui/pages/log_page.h"

#include <exception>
#include <optional>
#include <string>

#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTextCursor>
#include <QVBoxLayout>

#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "gui/widgets/empty_state.h"
#include "services/app.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

const char* const kAllLevels = "ALL";

QString from_std(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A one-line label that shows as much of its text as fits, cut with "…", and
// the whole text in its tooltip. It asks for its full width but, when it may
// shrink, accepts a few characters, so a long profile name never widens the
// window. One that may not shrink gives way to its neighbours instead (a box
// layout takes the same amount from every item that can give some).
class ElidingLabel : public QLabel {
public:
    ElidingLabel(QWidget* parent, bool may_shrink) : QLabel(parent), may_shrink_(may_shrink) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }

    void set_full_text(const QString& full) {
        full_ = full;
        setToolTip(full.trimmed());
        elide();
        updateGeometry();
    }

    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        return {fontMetrics().horizontalAdvance(full_) + m.left() + m.right() + 2, QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override {
        if (!may_shrink_) {
            return sizeHint();
        }
        const QMargins m = contentsMargins();
        return {fontMetrics().horizontalAdvance(QStringLiteral("M…")) + m.left() + m.right(),
                QLabel::minimumSizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            elide();
            updateGeometry();
        }
    }

private:
    void elide() {
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
        if (shown != text()) {
            QLabel::setText(shown);
        }
    }

    QString full_;
    const bool may_shrink_;
};

QString json_text(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? from_std(it->get<std::string>()) : QString();
}

// Absent and null counters read as 0; SQLite may hand a sum back as a real.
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

QString dot_level(const QString& status) {
    if (status == QStringLiteral("success")) {
        return QStringLiteral("success");
    }
    if (status == QStringLiteral("partial") || status == QStringLiteral("running")) {
        return QStringLiteral("warning");
    }
    if (status == QStringLiteral("failed")) {
        return QStringLiteral("error");
    }
    return QString();
}

// What the coloured dot says to a screen reader.
QString status_words(const QString& status) {
    if (status == QStringLiteral("success")) {
        return ko_en("성공", "Succeeded");
    }
    if (status == QStringLiteral("partial")) {
        return ko_en("일부 성공", "Partly succeeded");
    }
    if (status == QStringLiteral("running")) {
        return ko_en("실행 중", "Running");
    }
    if (status == QStringLiteral("failed")) {
        return ko_en("실패", "Failed");
    }
    return status;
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

// Drops a widget at once from the page's tree (so that lookups no longer find
// it) but frees it later: it may be the button whose click is being handled.
void discard(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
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

    // The newest runs.
    auto* history = card(content, "logHistoryCard");
    auto* history_layout = new QVBoxLayout(history);
    history_layout->setContentsMargins(12, 10, 12, 12);
    history_layout->setSpacing(6);
    recent_heading_ = heading(history, "logRecentHeading");
    history_layout->addWidget(recent_heading_);
    history_empty_ = new EmptyState(history, QStringLiteral("📋"), {}, {});
    history_empty_->setObjectName(QStringLiteral("logHistoryEmpty"));
    history_layout->addWidget(history_empty_);
    history_rows_ = new QWidget(history);
    history_rows_->setObjectName(QStringLiteral("logHistoryList"));
    history_layout_ = new QVBoxLayout(history_rows_);
    history_layout_->setContentsMargins(0, 0, 0, 0);
    history_layout_->setSpacing(4);
    history_layout->addWidget(history_rows_);
    history_rows_->hide();
    column->addWidget(history);

    // The program's log lines.
    auto* system = card(content, "logSystemCard");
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
    column->addWidget(system);

    column->addStretch(1);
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
QFrame#logRunRow { background: @BG_CARD_INNER; border-radius: 6px; }
QLabel#logRunDot { font-size: 10pt; color: @TEXT_MUTED; }
QLabel#logRunDot[level="success"] { color: @SUCCESS; }
QLabel#logRunDot[level="warning"] { color: @WARNING; }
QLabel#logRunDot[level="error"] { color: @ERROR; }
QLabel#logRunName { font-size: 12pt; font-weight: bold; }
QLabel#logRunTime, QLabel#logRunSummary { font-size: 11pt; color: @TEXT_SECONDARY; }
QPushButton#logRunDelete { background: transparent; border: none; border-radius: 4px; font-size: 10pt; padding: 0; }
QPushButton#logRunDelete:hover, QPushButton#logRunDelete:focus { background: #E74C3C; }
QPushButton#logClear, QPushButton#logExport { font-size: 11pt; padding: 0; }
QComboBox#logLevel, QLineEdit#logSearch { font-size: 11pt; }
QPlainTextEdit#logText {
    background: @BG_INPUT; color: @TEXT_PRIMARY; border: 1px solid @BORDER; border-radius: 8px;
}
)");
    // Longest names first, so that no name is replaced inside a longer one.
    for (const char* name : {"BG_CARD_INNER", "TEXT_SECONDARY", "TEXT_PRIMARY", "TEXT_MUTED", "BG_INPUT", "SUCCESS",
                             "WARNING", "BORDER", "ERROR"}) {
        sheet.replace(QLatin1Char('@') + QLatin1String(name), theme.hex(name));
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
    }
}

void LogPage::retranslate() {
    title_->setText(text("log.title"));
    const char* captions[] = {"log.stat_total", "stats.copied", "log.stat_bytes", "stats.errors"};
    for (std::size_t i = 0; i < stat_captions_.size(); ++i) {
        stat_captions_[i]->setText(text(captions[i]));
    }
    recent_heading_->setText(text("log.recent"));
    history_empty_->set_texts(text("log.no_history"), ko_en("동기화를 실행하면 결과가 여기에 기록됩니다.",
                                                            "Results appear here once a sync has run."));
    system_heading_->setText(text("log.system"));
    clear_->setText(text("log.clear"));
    export_->setText(text("log.export"));
    level_->setAccessibleName(ko_en("로그 수준", "Log level"));
    level_->setToolTip(level_->accessibleName());
    search_->setPlaceholderText(text("common.search"));
    search_->setAccessibleName(text("common.search"));
    log_box_->setAccessibleName(text("log.system"));
    for (const RunRow& row : rows_) {
        label_row(row);
    }
}

void LogPage::label_row(const RunRow& row) const {
    QString summary = ko_en("%1개 복사 (%2)", "%1 copied (%2)").arg(row.copied).arg(row.size);
    if (row.errors > 0) {
        summary += ko_en("  |  오류 %1", "  |  %1 errors").arg(row.errors);
    }
    row.summary->setText(summary);
    const QString words = status_words(row.status);
    row.dot->setAccessibleName(words);
    row.dot->setToolTip(words);
    const QString remove = ko_en("이 실행 이력 삭제", "Delete this run record");
    row.remove->setAccessibleName(remove);
    row.remove->setToolTip(remove);
}

void LogPage::refresh() {
    refresh_stats();
    refresh_history();
    reload_log();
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

void LogPage::clear_rows() {
    rows_.clear();
    while (QLayoutItem* item = history_layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            discard(widget);
        }
        delete item;
    }
}

void LogPage::refresh_history() {
    std::vector<ordered_json> runs;
    try {
        runs = app_.exec_history().get_executions(std::nullopt, HISTORY_LIMIT);
    } catch (const std::exception&) {
        runs.clear();
    }
    clear_rows();
    history_empty_->setVisible(runs.empty());
    history_rows_->setVisible(!runs.empty());

    for (const ordered_json& run : runs) {
        const QString id = json_text(run, "execution_id");
        auto* row = new QFrame(history_rows_);
        row->setObjectName(QStringLiteral("logRunRow"));
        row->setProperty("executionId", id);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 4, 4, 4);
        layout->setSpacing(6);

        RunRow entry;
        entry.status = json_text(run, "status");
        entry.dot = new QLabel(QStringLiteral("●"), row);
        entry.dot->setObjectName(QStringLiteral("logRunDot"));
        entry.dot->setProperty("level", dot_level(entry.status));
        layout->addWidget(entry.dot);

        QString name = json_text(run, "profile_name");
        if (name.isEmpty()) {
            name = QStringLiteral("?");
        }
        auto* name_label = new ElidingLabel(row, true);
        name_label->setObjectName(QStringLiteral("logRunName"));
        name_label->set_full_text(name);
        layout->addWidget(name_label);

        const QString started = json_text(run, "started_at").left(16).replace(QLatin1Char('T'), QLatin1Char(' '));
        auto* time_label = new ElidingLabel(row, false);
        time_label->setObjectName(QStringLiteral("logRunTime"));
        time_label->set_full_text(QStringLiteral("  ") + started);
        layout->addWidget(time_label);
        layout->addStretch(1);

        entry.copied = json_count(run, "files_copied");
        entry.size = from_std(format_size(json_count(run, "bytes_transferred")));
        entry.errors = json_count(run, "error_count");
        entry.summary = new QLabel(row);
        entry.summary->setObjectName(QStringLiteral("logRunSummary"));
        layout->addWidget(entry.summary);

        entry.remove = new QPushButton(QStringLiteral("❌"), row);
        entry.remove->setObjectName(QStringLiteral("logRunDelete"));
        entry.remove->setFixedSize(24, 28);
        entry.remove->setCursor(Qt::PointingHandCursor);
        connect(entry.remove, &QPushButton::clicked, this, [this, id] { delete_run(id); });
        layout->addWidget(entry.remove);

        label_row(entry);
        rows_.push_back(entry);
        history_layout_->addWidget(row);
        // The layout would show it only from the event loop; keyboard focus
        // and screen readers need it at once.
        row->show();
    }
    update_tab_order();
}

void LogPage::update_tab_order() {
    // The filter controls first (as one reads the log), then the run list,
    // then the log text.
    setTabOrder(search_, level_);
    setTabOrder(level_, export_);
    setTabOrder(export_, clear_);
    QWidget* previous = clear_;
    for (const RunRow& row : rows_) {
        setTabOrder(previous, row.remove);
        previous = row.remove;
    }
    setTabOrder(previous, log_box_);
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
    try {
        app_.sync_logger().export_log(path.toStdString());
    } catch (const std::exception&) {
        // Nothing is shown for a failed export.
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
