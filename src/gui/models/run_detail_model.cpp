/*
 * Presents one run's stored file actions as a five-column table. rows_from_json converts history
 * rows into ActionRow values once, and set_rows swaps them all in with a model reset. data then
 * builds each cell's text from the stored values only when a view asks for it. Because of that,
 * retranslate and restyle store nothing new; they tell views to ask again for the affected roles.
 * The custom roles return the raw stored kind and outcome, so callers can test them without
 * depending on the displayed language.
 */
#include "gui/models/run_detail_model.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <QColor>

#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

QString from_std(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A missing key, or a value that is not a string, gives an empty string, so a malformed row still
// yields a row.
std::string json_string(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-numeric value counts as 0. A float is truncated, so 3.9 becomes 3.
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

// The catalogue's word for a stored value, or the value itself.
QString word(const char* prefix, const QString& value) {
    static const char* const kinds[] = {"copy", "update", "delete", "conflict", "mkdir"};
    static const char* const outcomes[] = {"done", "failed", "skipped", "pending", "in_progress"};
    const bool is_kind = std::string_view(prefix) == "log.kind.";
    for (const char* known : is_kind ? std::span<const char* const>(kinds) : std::span<const char* const>(outcomes)) {
        if (value == QLatin1String(known)) {
            return text(std::string(prefix) + known);
        }
    }
    return value;
}

}  // namespace

RunDetailModel::RunDetailModel(QObject* parent) : QAbstractTableModel(parent) {}

std::vector<ActionRow> RunDetailModel::rows_from_json(const std::vector<ordered_json>& rows) {
    std::vector<ActionRow> out;
    out.reserve(rows.size());
    for (const ordered_json& row : rows) {
        ActionRow action;
        action.relative_path = json_string(row, "relative_path");
        action.action_type = json_string(row, "action_type");
        action.status = json_string(row, "status");
        action.target_index = static_cast<int>(json_count(row, "target_index"));
        action.file_size = json_count(row, "file_size");
        // Left unset unless the value is a string, so a null message leaves the REASON cell blank.
        if (auto it = row.find("error_message"); it != row.end() && it->is_string()) {
            action.error_message = it->get<std::string>();
        }
        action.created_at = json_string(row, "created_at");
        out.push_back(std::move(action));
    }
    return out;
}

void RunDetailModel::set_rows(std::vector<ActionRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

QString RunDetailModel::action_words(const QString& kind, const QString& outcome) {
    // Outcomes are looked up under "log.action.". Kind "copy" with outcome "failed" gives the
    // kind's word, " · ", then the word for "log.action.failed".
    return QStringLiteral("%1 · %2").arg(word("log.kind.", kind), word("log.action.", outcome));
}

void RunDetailModel::all_rows_changed(const QList<int>& roles) {
    // With no rows, index(rowCount() - 1, ...) would be row -1. An empty table therefore emits
    // nothing.
    if (!rows_.empty()) {
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1), roles);
    }
}

void RunDetailModel::retranslate() {
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, COLUMN_COUNT - 1);
    all_rows_changed({Qt::DisplayRole, Qt::ToolTipRole});
}

void RunDetailModel::restyle() { all_rows_changed({Qt::ForegroundRole}); }

int RunDetailModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RunDetailModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant RunDetailModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const ActionRow& row = rows_[static_cast<std::size_t>(index.row())];
    // The two custom roles answer for any column, and before any column check.
    if (role == KindRole) {
        return from_std(row.action_type);
    }
    if (role == OutcomeRole) {
        return from_std(row.status);
    }
    if (role == Qt::ForegroundRole) {
        // Only "failed" and "skipped" rows get a colour. Any other status gets none, so the view's
        // default applies.
        if (row.status == "failed") {
            return Theme::instance().color("ERROR");
        }
        if (row.status == "skipped") {
            return Theme::instance().color("WARNING");
        }
        return {};
    }
    // Display and tooltip share the same text; every other role is empty.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) {
        return {};
    }
    switch (index.column()) {
    case ACTION:
        return action_words(from_std(row.action_type), from_std(row.status));
    case PATH:
        return from_std(row.relative_path);
    case TARGET:
        // Stored target indexes start at 0, so target_index 0 is shown with n = 1.
        return text("log.detail.target", {{"n", row.target_index + 1}});
    case SIZE:
        // A failed or skipped action may have moved nothing: no size then
        // rather than a misleading "0 B".
        return row.file_size > 0 || row.status == "done" ? from_std(format_size(row.file_size)) : QString();
    case REASON:
        return row.error_message ? from_std(*row.error_message) : QString();
    default:
        return {};
    }
}

QVariant RunDetailModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        // Vertical headers and non-display roles are left to the base class.
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    static const char* const keys[] = {"log.detail_col.action", "log.detail_col.path", "log.detail_col.target",
                                       "log.detail_col.size", "log.detail_col.reason"};
    // Guards the keys array, which has exactly COLUMN_COUNT entries in column order.
    if (section < 0 || section >= COLUMN_COUNT) {
        return {};
    }
    return text(keys[section]);
}

}  // namespace tw::gui
