#pragma once

// The actions a run of one profile would take, as a table: the kind (a mark
// and a word), the path, the target, the size and, for a conflict, the
// user's choice. A plan may hold a hundred thousand actions: the rows stay
// as the engine planned them, every text is made when a view asks for it,
// and a filter by kind is a vector of row numbers, not a copy of the rows.
// Interface thread only.

#include <array>
#include <cstdint>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "models/sync_action.h"

namespace tw::gui {

class PlanModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { KIND, PATH, TARGET, SIZE, RESOLUTION, COLUMN_COUNT };
    // Which actions the rows show: every action, or one kind.
    enum class Filter { ALL, COPY, UPDATE, DELETE, CONFLICT };
    static constexpr int FILTER_COUNT = 5;
    enum Role {
        // The action's kind as stored ("copy", "delete"...).
        KindRole = Qt::UserRole,
        // The action's index in the whole plan.
        PlanIndexRole,
    };

    explicit PlanModel(QObject* parent = nullptr);

    // Replaces the plan; the filter stays.
    void set_actions(std::vector<SyncAction> actions);
    const std::vector<SyncAction>& actions() const { return actions_; }
    // The action shown in `row` under the current filter.
    const SyncAction& action(int row) const;

    void set_filter(Filter filter);
    Filter filter() const { return filter_; }
    // Actions the filter would show; ALL counts every action, also the kinds
    // without a filter of their own (new folders).
    int count(Filter filter) const { return counts_[static_cast<std::size_t>(filter)]; }
    // Bytes the plan would move: the source sizes of its copies and updates.
    std::int64_t expected_bytes() const { return expected_bytes_; }

    // The choices a conflict takes, as stored in SyncAction::resolution.
    static const std::array<const char*, 3>& resolutions();
    // The word for a choice in the current language.
    static QString resolution_text(const QString& value);

    // After a language switch: new headers and cell texts.
    void retranslate();
    // After a theme switch: the kind colours.
    void restyle();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void rebuild_rows();
    void all_rows_changed(const QList<int>& roles);

    std::vector<SyncAction> actions_;
    Filter filter_ = Filter::ALL;
    // Plan indexes of the rows under the current filter.
    std::vector<int> rows_;
    std::array<int, FILTER_COUNT> counts_{};
    std::int64_t expected_bytes_ = 0;
};

}  // namespace tw::gui
