/*
 * Holds one profile's planned SyncActions and shows them as a five-column table, filtered by kind
 * through a vector of plan indexes. set_actions recounts every kind and the expected bytes in one
 * pass, then calls rebuild_rows to fill rows_; set_filter only rebuilds rows_. action(row) and
 * PlanIndexRole both go through rows_, so a row number differs from the plan index whenever a kind
 * filter is set. Only the resolution cell of a conflict is editable, and setData writes the choice
 * back into actions_ itself.
 */
#include "gui/models/plan_model.h"

#include <string>

#include <QColor>

#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

// Copies from the view's pointer and length, because a string_view need not end in a null byte.
QString from_view(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Kinds not listed here, such as new folders, map to ALL. Callers read ALL as "no filter of its
// own".
PlanModel::Filter filter_of(ActionType type) {
    switch (type) {
    case ActionType::COPY: return PlanModel::Filter::COPY;
    case ActionType::UPDATE: return PlanModel::Filter::UPDATE;
    case ActionType::DELETE: return PlanModel::Filter::DELETE;
    case ActionType::CONFLICT: return PlanModel::Filter::CONFLICT;
    default: return PlanModel::Filter::ALL;  // no filter of its own
    }
}

// The mark, the catalogue key of its word and the palette colour of a kind;
// a kind without a filter of its own is grey.
struct KindLook {
    const char* mark;
    const char* key;
    std::string_view colour;
};

// The fallback has an empty colour, which data() paints grey, and every other kind uses the mkdir
// word.
KindLook look_of(ActionType type) {
    switch (type) {
    case ActionType::COPY: return {"＋", "preview.tab.copy", "SUCCESS"};
    case ActionType::UPDATE: return {"↑", "preview.tab.update", "INFO"};
    case ActionType::DELETE: return {"✕", "preview.tab.delete", "ERROR"};
    case ActionType::CONFLICT: return {"⚡", "preview.tab.conflict", "WARNING"};
    default: return {"?", "log.kind.mkdir", {}};
    }
}

}  // namespace

PlanModel::PlanModel(QObject* parent) : QAbstractTableModel(parent) {}

// Built once on first use. setData accepts only these three strings.
const std::array<const char*, 3>& PlanModel::resolutions() {
    static const std::array<const char*, 3> values{"source_wins", "target_wins", "skip"};
    return values;
}

// The catalogue key is built from the value, so source_wins reads preview.resolution.source_wins.
// A value outside the list comes back unchanged.
QString PlanModel::resolution_text(const QString& value) {
    for (const char* known : resolutions()) {
        if (value == QLatin1String(known)) {
            return text(std::string("preview.resolution.") + known);
        }
    }
    return value;
}

// The ALL slot counts every action, and a kind with its own filter also raises its own slot: two
// copies, a delete and a new folder give ALL 4, COPY 2 and DELETE 1. Only copies and updates that
// have a source file add to expected_bytes_. rows_ is rebuilt inside the reset so views see the
// new rows and count together.
void PlanModel::set_actions(std::vector<SyncAction> actions) {
    beginResetModel();
    actions_ = std::move(actions);
    counts_.fill(0);
    expected_bytes_ = 0;
    for (const SyncAction& a : actions_) {
        ++counts_[static_cast<std::size_t>(Filter::ALL)];
        if (const Filter f = filter_of(a.action_type); f != Filter::ALL) {
            ++counts_[static_cast<std::size_t>(f)];
        }
        if ((a.action_type == ActionType::COPY || a.action_type == ActionType::UPDATE) && a.source_file) {
            expected_bytes_ += a.source_file->size;
        }
    }
    rebuild_rows();
    endResetModel();
}

// An unchanged filter returns early and does not reset the views.
void PlanModel::set_filter(Filter filter) {
    if (filter == filter_) {
        return;
    }
    beginResetModel();
    filter_ = filter;
    rebuild_rows();
    endResetModel();
}

void PlanModel::rebuild_rows() {
    rows_.clear();
    // count(filter_) equals the number of rows this loop adds, because set_actions counted with
    // the same filter_of mapping.
    rows_.reserve(static_cast<std::size_t>(count(filter_)));
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        if (filter_ == Filter::ALL || filter_of(actions_[i].action_type) == filter_) {
            rows_.push_back(static_cast<int>(i));
        }
    }
}

// Takes two lookups: the row to a plan index through rows_, then the plan index to the action. The
// row must be below rowCount().
const SyncAction& PlanModel::action(int row) const {
    return actions_[static_cast<std::size_t>(rows_[static_cast<std::size_t>(row)])];
}

void PlanModel::all_rows_changed(const QList<int>& roles) {
    // Skipped when the filter shows no rows, where rowCount() - 1 would be -1.
    if (!rows_.empty()) {
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1), roles);
    }
}

void PlanModel::retranslate() {
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, COLUMN_COUNT - 1);
    all_rows_changed({Qt::DisplayRole, Qt::ToolTipRole, Qt::AccessibleTextRole});
}

// Only the kind column is coloured, so only the foreground role changes.
void PlanModel::restyle() { all_rows_changed({Qt::ForegroundRole}); }

int PlanModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PlanModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

// Only the resolution column of a conflict row is editable; every other cell keeps the base flags.
Qt::ItemFlags PlanModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) &&
        index.column() == RESOLUTION && action(index.row()).action_type == ActionType::CONFLICT) {
        f |= Qt::ItemIsEditable;
    }
    return f;
}

QVariant PlanModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const SyncAction& a = action(index.row());
    const bool conflict = a.action_type == ActionType::CONFLICT;
    switch (role) {
    case KindRole: return from_view(to_string(a.action_type));
    // Returns the index in actions_, not the row: under a DELETE filter, row 0 may be plan index
    // 57.
    case PlanIndexRole: return rows_[static_cast<std::size_t>(index.row())];
    case Qt::ForegroundRole:
        if (index.column() == KIND) {
            const KindLook look = look_of(a.action_type);
            // Kinds without a palette colour are painted grey.
            return look.colour.empty() ? QColor(Qt::gray) : Theme::instance().color(look.colour);
        }
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == SIZE) {
            // Sizes are right-aligned so their digits line up.
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        }
        return {};
    case Qt::EditRole:
        // The editor gets the raw stored choice, or empty when there is none yet, while the
        // display role shows the translated word.
        if (index.column() == RESOLUTION && conflict) {
            return a.resolution ? QString::fromStdString(*a.resolution) : QString();
        }
        return {};
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    // These three roles share the text built below. Any other role ends here with no value.
    case Qt::AccessibleTextRole: break;
    default: return {};
    }
    switch (index.column()) {
    case KIND: {
        const KindLook look = look_of(a.action_type);
        return QString::fromUtf8(look.mark) + QLatin1Char(' ') + text(look.key);
    }
    case PATH: {
        const std::string_view path = a.file_path();
        return path.empty() ? QStringLiteral("?") : from_view(path);
    }
    // target_index is zero-based and one is added for display, so index 0 reads as target 1.
    case TARGET: return text("preview.target", {{"n", a.target_index + 1}});
    case SIZE: {
        const std::int64_t size = a.file_size();
        // A size of zero leaves the cell empty rather than showing a formatted zero.
        return size != 0 ? QString::fromStdString(format_size(size)) : QString();
    }
    case RESOLUTION:
        if (!conflict) {
            return {};
        }
        // A conflict without a choice yet is settled by the profile's policy.
        return a.resolution ? resolution_text(QString::fromStdString(*a.resolution)) : text("preview.resolution.policy");
    default: return {};
    }
}

bool PlanModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Refuses anything other than an edit of the resolution column.
    if (role != Qt::EditRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
        index.column() != RESOLUTION) {
        return false;
    }
    // Writes through rows_ into actions_ itself, so the choice is still there after the filter
    // changes.
    SyncAction& a = actions_[static_cast<std::size_t>(rows_[static_cast<std::size_t>(index.row())])];
    if (a.action_type != ActionType::CONFLICT) {
        return false;
    }
    const QString choice = value.toString();
    bool known = false;
    // Only the three stored values are accepted. Any other text, empty included, leaves the action
    // as it was and returns false.
    for (const char* r : resolutions()) {
        known = known || choice == QLatin1String(r);
    }
    if (!known) {
        return false;
    }
    // The choice lives on this previewed action only; a run compares afresh.
    a.resolution = choice.toStdString();
    // Only the edited cell is signalled. ForegroundRole is left out because the kind colour does
    // not depend on the choice.
    Q_EMIT dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole, Qt::ToolTipRole, Qt::AccessibleTextRole});
    return true;
}

QVariant PlanModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    // Ordered as the Column enum. The bounds check below keeps section inside this array.
    static const char* const keys[] = {"preview.col.kind", "preview.col.path", "preview.col.target", "preview.col.size",
                                       "preview.col.resolution"};
    if (section < 0 || section >= COLUMN_COUNT) {
        return {};
    }
    return text(keys[section]);
}

}  // namespace tw::gui
