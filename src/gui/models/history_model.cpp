/*
 * Turns stored execution rows into RunRecord values and serves them as a four-column table model.
 * from_json reads each field on its own and tolerates missing or mistyped values. set_runs swaps
 * the whole vector under one model reset. Every cell text, colour and status dot is computed in
 * data() when a view asks, so retranslate() and restyle() only emit change signals over all rows
 * for the roles they affect. status_level maps a stored status to a level word, and
 * colour_of_level turns that word into the theme palette key used for both the text colour and the
 * dot.
 */
#include "gui/models/history_model.h"

#include <string>
#include <utility>

#include <QColor>
#include <QPainter>
#include <QPixmap>

#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

// Returns empty for a missing key and for any value that is not a JSON string, such as null or a
// number, so a malformed row reads as empty text instead of failing.
QString json_text(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) {
        return QString();
    }
    // get_ref reads the string in place without a copy, and passing the explicit size decodes
    // exactly those bytes.
    const std::string& s = it->get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// SQLite may hand a counter back as a real.
std::int64_t json_count(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end()) {
        return 0;
    }
    // Integers are tried first, then floats, which are truncated toward zero, so a stored 12.0
    // reads as 12; null, strings and booleans read as 0.
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        return static_cast<std::int64_t>(it->get<double>());
    }
    return 0;
}

// Maps a level from status_level to a palette key. The empty level of cancelled, interrupted and
// unknown runs falls through to the muted text colour.
std::string_view colour_of_level(const QString& level) {
    if (level == QLatin1String("success")) {
        return "SUCCESS";
    }
    if (level == QLatin1String("warning")) {
        return "WARNING";
    }
    if (level == QLatin1String("error")) {
        return "ERROR";
    }
    return "TEXT_MUTED";
}

// Draws a 10×10 filled circle with antialiasing and no outline on a transparent pixmap; it is the
// status cell's decoration.
QPixmap dot(const QColor& colour) {
    QPixmap pixmap(10, 10);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(0, 0, 10, 10);
    return pixmap;
}

}  // namespace

// Because each field is read on its own, a row that lacks some keys still gives a record with the
// other fields filled in.
RunRecord RunRecord::from_json(const ordered_json& row) {
    RunRecord run;
    run.execution_id = json_text(row, "execution_id");
    run.profile_id = json_text(row, "profile_id");
    run.profile_name = json_text(row, "profile_name");
    run.started_at = json_text(row, "started_at");
    run.status = json_text(row, "status");
    run.files_copied = json_count(row, "files_copied");
    run.files_deleted = json_count(row, "files_deleted");
    run.conflict_count = json_count(row, "conflict_count");
    run.error_count = json_count(row, "error_count");
    run.bytes_transferred = json_count(row, "bytes_transferred");
    return run;
}

// left(16) keeps the date, hour and minute and drops the seconds and anything after them. A
// shorter or empty stamp passes through whole, with only its T replaced.
QString RunRecord::started_text() const { return started_at.left(16).replace(QLatin1Char('T'), QLatin1Char(' ')); }

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

// Uses a reset rather than row inserts because any or all rows may differ, and views rebuild from
// the new vector.
void HistoryModel::set_runs(std::vector<RunRecord> runs) {
    beginResetModel();
    runs_ = std::move(runs);
    endResetModel();
}

// Scans every row in order; if ids repeat, the first match wins.
int HistoryModel::row_of(const QString& execution_id) const {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i].execution_id == execution_id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

QString HistoryModel::status_word(const QString& status) {
    static const std::pair<const char*, const char*> known[] = {
        {"success", "log.status.success"},     {"partial", "log.status.partial"},
        {"failed", "log.status.failed"},       {"cancelled", "log.status.cancelled"},
        {"running", "log.status.running"},     {"interrupted", "log.status.interrupted"},
    };
    // The stored word must match exactly, case included.
    for (const auto& [stored, key] : known) {
        if (status == QLatin1String(stored)) {
            return text(key);
        }
    }
    // A status written by a newer version, or damaged: say we do not know it,
    // and keep what was stored so the row can still be told apart.
    const QString unknown = text("log.status.unknown");
    // A stored "paused" reads as the unknown word followed by "(paused)". An empty status gives
    // the unknown word alone.
    return status.isEmpty() ? unknown : QStringLiteral("%1 (%2)").arg(unknown, status);
}

// Cancelled, interrupted and any unrecognised status fall through to an empty level, which the
// status column paints in the muted colour.
QString HistoryModel::status_level(const QString& status) {
    if (status == QLatin1String("success")) {
        return QStringLiteral("success");
    }
    if (status == QLatin1String("partial") || status == QLatin1String("running")) {
        return QStringLiteral("warning");
    }
    if (status == QLatin1String("failed")) {
        return QStringLiteral("error");
    }
    return QString();
}

// The byte count becomes text through format_size before it is substituted. The error sentence is
// appended directly, and no separator is added here.
QString HistoryModel::summary(const RunRecord& run) {
    QString result = text("log.run_summary", {{"copied", run.files_copied},
                                              {"size", format_size(run.bytes_transferred)}});
    if (run.error_count > 0) {
        result += text("log.run_errors", {{"errors", run.error_count}});
    }
    return result;
}

// Skipped on an empty model, where rowCount() - 1 would be -1. Otherwise one signal spans every
// row and column.
void HistoryModel::all_rows_changed(const QList<int>& roles) {
    if (!runs_.empty()) {
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1), roles);
    }
}

void HistoryModel::retranslate() {
    // Header texts first, then every cell's text roles, so views repaint both without the runs
    // being reloaded.
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, COLUMN_COUNT - 1);
    all_rows_changed({Qt::DisplayRole, Qt::ToolTipRole, Qt::AccessibleTextRole});
}

// DecorationRole is included because the dot's colour also comes from the theme.
void HistoryModel::restyle() { all_rows_changed({Qt::ForegroundRole, Qt::DecorationRole}); }

int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(runs_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    // Rejects invalid indexes and any index with a parent, since the table is flat, before the row
    // is used to index runs_.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const RunRecord& run = runs_[static_cast<std::size_t>(index.row())];
    // The custom roles answer for every column, so a view or proxy can read a row's id, status or
    // level from any of its cells.
    switch (role) {
    case ExecutionIdRole:
        return run.execution_id;
    case StatusRole:
        return run.status;
    case LevelRole:
        return status_level(run.status);
    default:
        break;
    }
    switch (index.column()) {
    case STATUS:
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
            return status_word(run.status);
        }
        // The foreground colour and the dot use the same palette key, so the two always match.
        if (role == Qt::ForegroundRole) {
            return Theme::instance().color(colour_of_level(status_level(run.status)));
        }
        if (role == Qt::DecorationRole) {
            return dot(Theme::instance().color(colour_of_level(status_level(run.status))));
        }
        break;
    case PROFILE:
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
            // A run with no stored name shows a question mark rather than an empty cell.
            return run.profile_name.isEmpty() ? QStringLiteral("?") : run.profile_name;
        }
        break;
    case STARTED:
        // Unlike the other text columns, the start time offers no tooltip role.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            return run.started_text();
        }
        break;
    case RESULT:
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
            return summary(run);
        }
        break;
    default:
        break;
    }
    return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and every role other than display go to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
    case STATUS:
        return text("log.col.status");
    case PROFILE:
        return text("log.col.profile");
    case STARTED:
        return text("log.col.started");
    case RESULT:
        return text("log.col.result");
    default:
        return {};
    }
}

}  // namespace tw::gui
