#pragma once

// The stored profiles, one row each in stored order. Two profiles may share a
// name, so each row also says where it copies from and to: the name, the
// target kinds and the mode on the first line, the source folder and the
// first active targets on the second, on the third the last run as the run
// history has it: when it started and how it ended. Interface thread only.

#include <map>
#include <string>
#include <vector>

#include <QAbstractListModel>

#include "gui/models/history_model.h"
#include "models/sync_profile.h"

namespace tw::gui {

class ProfileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, ActiveRole };

    explicit ProfileListModel(QObject* parent = nullptr);

    // `last_runs`: each profile's newest recorded run, by profile id; a
    // profile without one says it has not synced yet.
    void set_profiles(std::vector<SyncProfile> profiles, std::map<std::string, RunRecord> last_runs = {});
    const std::vector<SyncProfile>& profiles() const { return profiles_; }
    // The row of the profile with this id; -1 when none has it.
    int row_of(const std::string& id) const;
    // The three lines a row shows.
    static QString row_text(const SyncProfile& profile, const RunRecord* last_run = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::vector<SyncProfile> profiles_;
    std::map<std::string, RunRecord> last_runs_;
};

}  // namespace tw::gui
