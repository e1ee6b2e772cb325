#pragma once

// The log page's card for one run: its name, start and outcome, the run's
// own tally, and the file actions it recorded (read off the interface
// thread, as a run may hold a hundred thousand). When there is no list to
// show it says why: nothing recorded, no such run, or the history's error.
// Styled by the page's style sheet. Interface thread only.
//
// Also the few building blocks the page and this card share.

#include <cstdint>
#include <optional>

#include <QFrame>
#include <QString>

#include "gui/models/history_model.h"

class QAbstractItemModel;
class QLabel;
class QPushButton;
class QTableView;

namespace tw {
class ExecutionHistory;
}

namespace tw::gui {

class RunDetailModel;

namespace log_parts {
// A bold section heading.
QLabel* heading(QWidget* parent, const char* name);
// An outlined button at least 28 px high.
QPushButton* small_button(QWidget* parent, const char* name);
// Sets a button's text and, to the same words, its accessible name.
void set_caption(QPushButton* button, const QString& caption);
// A read-only list of whole rows, one selected at a time, that Tab leaves.
QTableView* table(QWidget* parent, const char* name, QAbstractItemModel* model);
// Restyles a widget after a property its style sheet selects on changed.
void repolish(QWidget* widget);
}  // namespace log_parts

class RunDetailPanel : public QFrame {
    Q_OBJECT
public:
    // `history` must outlive the panel; a read under way uses its own copy.
    RunDetailPanel(QWidget* parent, ExecutionHistory& history);

    // Shows the card and reads the run's actions anew.
    void open(const RunRecord& run);
    // Reads the open run's actions again, taking `run` as its newer record
    // when given; nothing when no run is open.
    void reload(const std::optional<RunRecord>& run = std::nullopt);
    // Shows the card saying that no such run is recorded, or that the
    // history could not be read (`error`).
    void show_missing(const std::optional<QString>& error = std::nullopt);
    // Hides the card; a read still under way is dropped when it comes back.
    void close_run();

    const std::optional<RunRecord>& run() const { return run_; }
    QPushButton* close_button() const { return close_; }
    QTableView* view() const { return view_; }

    void retranslate();
    // After a theme switch: the colours of the rows.
    void restyle();

private:
    enum class State { LOADING, LOADED, MISSING, FAILED };

    void load();
    void label();

    ExecutionHistory& history_;

    QLabel* heading_ = nullptr;
    QLabel* run_label_ = nullptr;
    QLabel* counts_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* close_ = nullptr;
    RunDetailModel* model_ = nullptr;
    QTableView* view_ = nullptr;

    std::optional<RunRecord> run_;
    State state_ = State::LOADED;
    QString error_;
    // Counts the reads: one that comes back after another started is
    // dropped.
    std::uint64_t generation_ = 0;
};

}  // namespace tw::gui
