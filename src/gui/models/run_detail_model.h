#pragma once

// The file actions one run carried out, oldest first, as a table: what was
// done and how it ended, the path, the target, the size and, for an action
// that failed or was skipped, the reason. A run may hold a hundred thousand
// actions: rows stay as the history stored them and every text is made when
// a view asks for it. Interface thread only.

#include <cstdint>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "data/execution_history.h"
#include "utils/json_io.h"

namespace tw::gui {

class RunDetailModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ACTION, PATH, TARGET, SIZE, REASON, COLUMN_COUNT };
    enum Role {
        // The stored action type ("copy", "delete"...).
        KindRole = Qt::UserRole,
        // The stored outcome ("done", "failed", "skipped"...).
        OutcomeRole,
    };

    explicit RunDetailModel(QObject* parent = nullptr);

    // `execution_actions` rows as get_execution_actions returns them.
    static std::vector<ActionRow> rows_from_json(const std::vector<ordered_json>& rows);

    // Replaces every row.
    void set_rows(std::vector<ActionRow> rows);
    void clear() { set_rows({}); }
    const ActionRow& action(int row) const { return rows_[static_cast<std::size_t>(row)]; }

    // "복사 · 완료": the kind of action and how it ended, in the current
    // language; a kind or outcome this version does not know shows as stored.
    static QString action_words(const QString& kind, const QString& outcome);

    // After a language switch: new headers and cell texts.
    void retranslate();
    // After a theme switch: the colour of failed rows.
    void restyle();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void all_rows_changed(const QList<int>& roles);

    std::vector<ActionRow> rows_;
};

}  // namespace tw::gui
