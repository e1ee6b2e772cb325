/*
 * Builds the sync page's card for a profile's latest result. load rebuilds the card from scratch
 * each time: a backup health row, a line with the last run's start, its status and a button that
 * emits open_log with the run's id, a summary of counts, and warnings for skipped scans and for
 * conflicts. show_empty is the card for no profile or a history that could not be read. Each field
 * is read from the history's JSON rows through helpers that turn a missing or wrongly typed value
 * into 0 or empty text.
 */
#include "gui/pages/sync/result_card.h"

#include <map>

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "data/execution_history.h"
#include "gui/i18n/language.h"
#include "services/backup_health.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui::sync {

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// A missing field or one that is not a number counts as 0.
long long row_count(const ordered_json& row, const char* name) {
    auto it = row.find(name);
    return it != row.end() && it->is_number() ? it->get<long long>() : 0;
}

// A missing field or one that is not a string gives empty text.
QString row_text(const ordered_json& row, const char* name) {
    auto it = row.find(name);
    return it != row.end() && it->is_string() ? qstr(it->get<std::string>()) : QString();
}

// What a row's summary_json adds to its columns; anything unreadable counts
// as 0 (or nothing).
struct RowSummary {
    long long skipped = 0;
    long long scan_skipped = 0;
    long long conflicts = 0;
    QStringList conflict_paths;
};

// summary_json may be stored either as JSON text or as an object; anything else, or text that
// fails to parse, gives an empty summary.
RowSummary summary_of(const ordered_json& row) {
    auto it = row.find("summary_json");
    if (it == row.end()) {
        return {};
    }
    ordered_json summary;
    if (it->is_string()) {
        // With exceptions turned off, text that does not parse yields a discarded value, which
        // then fails the object check below.
        summary = ordered_json::parse(it->get<std::string>(), nullptr, false);
    } else if (it->is_object()) {
        summary = *it;
    }
    if (!summary.is_object()) {
        return {};
    }
    RowSummary out{row_count(summary, "skipped"), row_count(summary, "scan_skipped"), row_count(summary, "conflicts"),
                   {}};
    // Entries of conflict_paths that are not strings are skipped.
    if (auto paths = summary.find("conflict_paths"); paths != summary.end() && paths->is_array()) {
        for (const auto& path : *paths) {
            if (path.is_string()) {
                out.conflict_paths << qstr(path.get<std::string>());
            }
        }
    }
    return out;
}

// The stored status as a word of the current language.
QString status_word(const QString& status) {
    static const std::map<QString, std::pair<const char*, const char*>> words{
        {QStringLiteral("success"), {"성공", "Success"}},
        {QStringLiteral("partial"), {"일부 실패", "Partly failed"}},
        {QStringLiteral("failed"), {"실패", "Failed"}},
        {QStringLiteral("cancelled"), {"취소됨", "Cancelled"}},
        {QStringLiteral("running"), {"진행 중", "Running"}},
        {QStringLiteral("interrupted"), {"중단됨", "Interrupted"}},
    };
    auto it = words.find(status);
    // A status not in the table is shown as stored, and an empty one as "Unknown".
    return it == words.end() ? (status.isEmpty() ? ko_en("알 수 없음", "Unknown") : status)
                             : ko_en(it->second.first, it->second.second);
}

QString status_tone(const QString& status) {
    if (status == QStringLiteral("success")) {
        return QStringLiteral("success");
    }
    if (status == QStringLiteral("partial") || status == QStringLiteral("running") ||
        status == QStringLiteral("cancelled")) {
        return QStringLiteral("warning");
    }
    if (status == QStringLiteral("failed") || status == QStringLiteral("interrupted")) {
        return QStringLiteral("error");
    }
    // Any status not named above, including an empty one, gets the muted tone.
    return QStringLiteral("muted");
}

}  // namespace

ResultCard::ResultCard(QWidget* parent) : Card(parent) {
    setObjectName(QStringLiteral("lastResultCard"));
    // A new card shows the empty state until load is called with a profile.
    show_empty();
}

void ResultCard::show_empty() {
    clear_layout(column_);
    column_->addWidget(make_label(this, QStringLiteral("📊 ") + text("log.analysis"), 12));
    auto* none = make_label(this, text("log.no_history"), 12, false, QStringLiteral("secondary"));
    none->setObjectName(QStringLiteral("lastResultEmpty"));
    column_->addWidget(none);
}

void ResultCard::load(ExecutionHistory& history, const std::string& profile_id) {
    // Without a profile there is no history to read.
    if (profile_id.empty()) {
        show_empty();
        return;
    }
    std::vector<ordered_json> rows;
    try {
        // Only the first row returned is shown below.
        rows = history.get_executions(profile_id, 1);
    } catch (const std::exception& e) {
        // A failed read is logged and leaves the empty card, so the page still works without a
        // history.
        tw::log::get("gui")->warn("이력 로드 실패: {}", e.what());
        show_empty();
        return;
    }
    // The layout is emptied only after the read succeeded, so the card is then rebuilt in full.
    clear_layout(column_);
    try {
        // Any exception here leaves out only the health row; the rest of the card is still built.
        const BackupHealth health =
            compute_health(history.get_last_success(profile_id), history.get_last_execution(profile_id));
        static const std::map<std::string, std::pair<QString, QString>> looks{
            {"ok", {QStringLiteral("✅"), QStringLiteral("success")}},
            {"warn", {QStringLiteral("⏳"), QStringLiteral("warning")}},
            {"stale", {QStringLiteral("⚠️"), QStringLiteral("error")}},
            {"fail", {QStringLiteral("❌"), QStringLiteral("error")}},
        };
        auto look = looks.find(health.level);
        // A level not in the table gets an info icon and the secondary tone.
        const auto [icon, tone] =
            look != looks.end() ? look->second : std::pair{QStringLiteral("ℹ️"), QStringLiteral("secondary")};
        auto* row = new QHBoxLayout();
        auto* caption = make_label(this, icon + QLatin1Char(' ') + text("run.health"), 12, true);
        caption->setObjectName(QStringLiteral("healthCaption"));
        row->addWidget(caption);
        auto* value = make_label(this, qstr(health.text), 12, true, tone);
        value->setObjectName(QStringLiteral("healthText"));
        value->setProperty("level", qstr(health.level));
        row->addWidget(value, 1);
        column_->addLayout(row);
    } catch (const std::exception&) {
        // Without a health row.
    }
    column_->addWidget(make_label(this, QStringLiteral("📊 ") + text("log.analysis"), 12));
    // With no run recorded, the health row, if any, stays above the empty message.
    if (rows.empty()) {
        auto* none = make_label(this, text("log.no_history"), 12, false, QStringLiteral("secondary"));
        none->setObjectName(QStringLiteral("lastResultEmpty"));
        column_->addWidget(none);
        return;
    }
    const ordered_json& record = rows.front();
    const QString status = row_text(record, "status");
    QString when = row_text(record, "started_at");
    // Turns a date-time text with a 'T' separator into one with a space and keeps its first 16
    // characters, which for a YYYY-MM-DDTHH:MM:SS shape ends at the minutes.
    when = when.replace(QLatin1Char('T'), QLatin1Char(' ')).left(16);
    auto* line = new QHBoxLayout();
    line->addWidget(make_label(this, text("run.last_run_line", {{"when", when.toStdString()}}), 11, false,
                               QStringLiteral("secondary")));
    auto* status_label = make_label(this, status_word(status), 11, true, status_tone(status));
    status_label->setObjectName(QStringLiteral("lastRunStatus"));
    status_label->setProperty("status", status);
    line->addWidget(status_label);
    line->addStretch(1);
    // Rows without an execution_id fall back to their id field.
    const QString execution_id = row_text(record, "execution_id").isEmpty() ? row_text(record, "id")
                                                                            : row_text(record, "execution_id");
    // Without any id there is no run to open, so no log button is added.
    if (!execution_id.isEmpty()) {
        auto* open = new QPushButton(text("run.open_log"), this);
        open->setObjectName(QStringLiteral("openRunLogButton"));
        open->setProperty("kind", QStringLiteral("link"));
        open->setAccessibleName(open->text());
        open->setCursor(Qt::PointingHandCursor);
        // The id is captured by value, so the button still sends it after this function returns.
        connect(open, &QPushButton::clicked, this, [this, execution_id] { Q_EMIT open_log(execution_id); });
        line->addWidget(open);
    }
    column_->addLayout(line);
    // Scanned, copied, bytes and errors come from the row's own fields; skipped files and
    // conflicts come from its summary.
    const RowSummary counts = summary_of(record);
    auto* summary = make_label(this,
                               text("run.last_run_summary",
                                    {{"scanned", std::to_string(row_count(record, "files_scanned"))},
                                     {"copied", std::to_string(row_count(record, "files_copied"))},
                                     {"skipped", std::to_string(counts.skipped)},
                                     {"conflicts", std::to_string(counts.conflicts)},
                                     {"size", format_size(row_count(record, "bytes_transferred"))},
                                     {"errors", std::to_string(row_count(record, "error_count"))}}),
                               12, true);
    summary->setObjectName(QStringLiteral("lastRunSummary"));
    summary->setWordWrap(true);
    column_->addWidget(summary);
    // The warning appears only when the scan skipped something.
    if (counts.scan_skipped > 0) {
        auto* warning = make_label(this, text("run.scan_skipped", {{"count", std::to_string(counts.scan_skipped)}}),
                                   11, false, QStringLiteral("warning"));
        warning->setObjectName(QStringLiteral("lastRunScanSkipped"));
        column_->addWidget(warning);
    }
    if (counts.conflicts > 0) {
        QString names = counts.conflict_paths.join(QStringLiteral(", "));
        // An ellipsis marks conflicts beyond the listed paths; for example, 5 conflicts with 3
        // stored paths gives "a, b, c …".
        if (counts.conflicts > counts.conflict_paths.size()) {
            names += QStringLiteral(" …");
        }
        auto* conflicts = make_label(
            this, text("run.conflicts", {{"count", std::to_string(counts.conflicts)}, {"names", names.toStdString()}}),
            11, false, QStringLiteral("warning"));
        conflicts->setObjectName(QStringLiteral("lastRunConflicts"));
        conflicts->setWordWrap(true);
        column_->addWidget(conflicts);
    }
}

}  // namespace tw::gui::sync
