#pragma once

// The counters of the shown run in two rows of tiles (files, copied,
// deleted, errors; speed, time left, elapsed, size) over the byte bar.

#include "gui/bridge/run_snapshot.h"
#include "gui/pages/sync/card.h"

class QGridLayout;
class QProgressBar;

namespace tw::gui::sync {

class StatsCard : public Card {
    Q_OBJECT
public:
    explicit StatsCard(QWidget* parent);
    void show_run(const RunSnapshot* run);
    void retranslate();

private:
    QLabel* add_tile(QGridLayout* grid, int row, int column, const char* name, int index);

    QLabel* captions_[8] = {};
    QLabel* scanned_ = nullptr;
    QLabel* copied_ = nullptr;
    QLabel* deleted_ = nullptr;
    QLabel* errors_ = nullptr;
    QLabel* speed_ = nullptr;
    QLabel* eta_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* bytes_ = nullptr;
    QProgressBar* byte_bar_ = nullptr;
};

}  // namespace tw::gui::sync
