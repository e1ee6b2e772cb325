#pragma once

// One row per active target of the shown profile: waiting, its progress
// while it runs, then how it ended with its first reasons, so that a failure
// is read where the user looks.

#include <vector>

#include "gui/bridge/run_snapshot.h"
#include "gui/pages/sync/card.h"
#include "models/sync_profile.h"

class QVBoxLayout;

namespace tw::gui::sync {

class TargetCard : public Card {
    Q_OBJECT
public:
    explicit TargetCard(QWidget* parent);
    // Rows for the profile's active targets; none without a profile.
    void set_targets(const std::vector<SyncEndpoint>& targets);
    void show_run(const RunSnapshot* run);
    void retranslate();

private:
    struct Row {
        QLabel* caption = nullptr;
        QLabel* status = nullptr;
        QLabel* reasons = nullptr;
        EndpointType kind = EndpointType::LOCAL;
    };
    QLabel* caption_ = nullptr;
    QVBoxLayout* rows_layout_ = nullptr;
    std::vector<Row> rows_;
    const RunSnapshot* shown_ = nullptr;
};

// The status of one target as one line, in the current language.
QString target_status_text(const RunSnapshot& run, const TargetSnapshot& target);

}  // namespace tw::gui::sync
