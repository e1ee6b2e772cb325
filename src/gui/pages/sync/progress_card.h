#pragma once

// The progress of the shown run: one headline (what the run is doing, or how
// it ended), the files in transfer, and the bar with its percentage. A bar
// is full only when every planned action finished.

#include "gui/bridge/run_snapshot.h"
#include "gui/pages/sync/card.h"

class QProgressBar;

namespace tw::gui {
class ElidedLabel;
}

namespace tw::gui::sync {

class ProgressCard : public Card {
    Q_OBJECT
public:
    explicit ProgressCard(QWidget* parent);
    // Null: nothing ran (the bar empty, the headline waiting).
    void show_run(const RunSnapshot* run);
    // Runs of other profiles going on now, as one line ("다른 프로필의 실행: …"); empty hides it.
    void show_other_runs(const QString& line);
    void retranslate();

private:
    QLabel* caption_ = nullptr;
    QLabel* other_ = nullptr;
    QLabel* headline_ = nullptr;
    ElidedLabel* files_[RunSnapshot::CURRENT_FILES] = {};
    QProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
};

}  // namespace tw::gui::sync
