#pragma once

// The recorded runs as a table: status, profile, start time and result, one
// row per run as the execution history returns it (newest first). Texts are
// made when a view asks for them, so a language switch only needs
// retranslate(). Interface thread only.

#include <cstdint>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "utils/json_io.h"

namespace tw::gui {

// What the page keeps of one `executions` row.
struct RunRecord {
    QString execution_id;
    QString profile_id;
    QString profile_name;
    QString started_at;
    QString status;
    std::int64_t files_copied = 0;
    std::int64_t files_deleted = 0;
    std::int64_t conflict_count = 0;
    std::int64_t error_count = 0;
    std::int64_t bytes_transferred = 0;

    // Absent or null counters read as 0; text fields absent read as empty.
    static RunRecord from_json(const ordered_json& row);
    // "YYYY-MM-DD HH:MM" from the stored local ISO time.
    QString started_text() const;
};

class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { STATUS, PROFILE, STARTED, RESULT, COLUMN_COUNT };
    enum Role {
        // The run's execution id.
        ExecutionIdRole = Qt::UserRole,
        // The stored status text ("success", "partial"...).
        StatusRole,
        // "success", "warning", "error", or empty for a status that is
        // neither good nor bad news (cancelled, interrupted, unknown).
        LevelRole,
    };

    explicit HistoryModel(QObject* parent = nullptr);

    // Replaces every row.
    void set_runs(std::vector<RunRecord> runs);
    // -1 when no row has this id.
    int row_of(const QString& execution_id) const;
    const RunRecord& run(int row) const { return runs_[static_cast<std::size_t>(row)]; }

    // The words of a run status in the current language; never empty.
    static QString status_word(const QString& status);
    static QString status_level(const QString& status);
    // "{copied}개 복사 ({size})", with the error count when there are errors.
    static QString summary(const RunRecord& run);

    // After a language switch: new headers and cell texts.
    void retranslate();
    // After a theme switch: the status colours.
    void restyle();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void all_rows_changed(const QList<int>& roles);

    std::vector<RunRecord> runs_;
};

}  // namespace tw::gui
