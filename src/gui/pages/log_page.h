#pragma once

// The log page: totals over every recorded run; the newest runs, of every
// profile or of one, each with its outcome in words, to open into the files
// it copied, deleted, met in conflict or failed on, or to delete; and the
// program's recent log lines with a level filter, a search, export and clear.
// Failures to read the totals, the run list or the log lines are never shown
// as messages: the totals keep their values, the run list shows its empty
// state, the log box stays empty. A run's detail that cannot be read, and an
// export, say what happened. Interface thread only.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "gui/models/history_model.h"
#include "gui/pages/page.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;

namespace tw {
class App;
}

namespace tw::gui {

class EmptyState;
class RunDetailPanel;

class LogPage : public Page {
    Q_OBJECT
public:
    static constexpr int HISTORY_LIMIT = 20;
    static constexpr int LOG_LIMIT = 500;

    LogPage(QWidget* parent, App& app);

    // Totals, profile choices, run list, log lines, in this order; an open
    // run's detail is read again.
    void refresh() override;
    void retranslate() override;

    // The execution id of the run whose detail is open; empty when none is.
    QString open_run_id() const;

    // The yes/no question before a run record is deleted; the message box by
    // default. Replaceable so that a test can answer it.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask_yes_no;
    // The export file chooser; an empty answer exports nothing. The save-file
    // dialog by default.
    std::function<QString(QWidget* parent)> choose_export_path;

public Q_SLOTS:
    // Opens one run's detail and selects it in the list. A run hidden by the
    // profile filter lifts the filter; a run older than the list shows its
    // detail all the same. An id the history does not hold leaves the detail
    // saying so; returns whether the run was found.
    bool show_run(const QString& execution_id);

protected:
    void changeEvent(QEvent* event) override;
    // The Delete key in the run list.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_layout();
    QFrame* build_history_card(QWidget* parent);
    QFrame* build_system_card(QWidget* parent);
    void apply_style();
    void refresh_stats();
    void refresh_profiles();
    void refresh_history();
    void fit_history_height();
    void reload_log();
    // The run under the list's cursor, when a row is selected.
    std::optional<RunRecord> selected_run() const;
    void update_run_buttons();
    void delete_selected_run();
    void delete_run(const QString& execution_id);
    void export_log();
    void label_export();
    void clear_log();
    void update_tab_order();

    App& app_;

    QLabel* title_ = nullptr;
    std::vector<QLabel*> stat_captions_;
    QLabel* stat_total_ = nullptr;
    QLabel* stat_copied_ = nullptr;
    QLabel* stat_bytes_ = nullptr;
    QLabel* stat_errors_ = nullptr;

    QLabel* recent_heading_ = nullptr;
    QComboBox* profile_filter_ = nullptr;
    QPushButton* open_run_ = nullptr;
    QPushButton* delete_run_ = nullptr;
    EmptyState* history_empty_ = nullptr;
    HistoryModel* history_model_ = nullptr;
    QTableView* history_view_ = nullptr;

    RunDetailPanel* detail_ = nullptr;

    QLabel* system_heading_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* export_ = nullptr;
    QComboBox* level_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* export_status_ = nullptr;
    QPlainTextEdit* log_box_ = nullptr;
    // The last export's outcome, for a language switch: its path and, when
    // it failed, the error.
    std::optional<std::pair<QString, std::optional<QString>>> last_export_;

    // Whether apply_style is running: setting a style sheet sends palette
    // changes of its own.
    bool styling_ = false;
};

}  // namespace tw::gui
