#pragma once

// The log page: totals over every recorded run, the newest runs with a
// per-run delete, and the program's recent log lines with a level filter, a
// search, export and clear. Failures of the history or the logging service
// are never shown as messages: the totals keep their values, the run list
// shows its empty state, the log box stays empty, export and clear do
// nothing. Interface thread only.

#include <cstdint>
#include <functional>
#include <vector>

#include <QString>

#include "gui/pages/page.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace tw {
class App;
}

namespace tw::gui {

class EmptyState;

class LogPage : public Page {
    Q_OBJECT
public:
    static constexpr int HISTORY_LIMIT = 20;
    static constexpr int LOG_LIMIT = 500;

    LogPage(QWidget* parent, App& app);

    // Totals, run list, log lines, in this order.
    void refresh() override;
    void retranslate() override;

    // The yes/no question before a run record is deleted; the message box by
    // default. Replaceable so that a test can answer it.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask_yes_no;
    // The export file chooser; an empty answer exports nothing. The save-file
    // dialog by default.
    std::function<QString(QWidget* parent)> choose_export_path;

protected:
    void changeEvent(QEvent* event) override;

private:
    // What a run row shows that depends on the language.
    struct RunRow {
        QLabel* dot = nullptr;
        QString status;
        QLabel* summary = nullptr;
        QPushButton* remove = nullptr;
        std::int64_t copied = 0;
        QString size;
        std::int64_t errors = 0;
    };

    void build_layout();
    void apply_style();
    void refresh_stats();
    void refresh_history();
    void reload_log();
    void delete_run(const QString& execution_id);
    void export_log();
    void clear_log();
    void clear_rows();
    void update_tab_order();
    void label_row(const RunRow& row) const;

    App& app_;

    QLabel* title_ = nullptr;
    std::vector<QLabel*> stat_captions_;
    QLabel* stat_total_ = nullptr;
    QLabel* stat_copied_ = nullptr;
    QLabel* stat_bytes_ = nullptr;
    QLabel* stat_errors_ = nullptr;

    QLabel* recent_heading_ = nullptr;
    EmptyState* history_empty_ = nullptr;
    QWidget* history_rows_ = nullptr;
    QVBoxLayout* history_layout_ = nullptr;
    std::vector<RunRow> rows_;

    QLabel* system_heading_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* export_ = nullptr;
    QComboBox* level_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPlainTextEdit* log_box_ = nullptr;

    // Whether apply_style is running: setting a style sheet sends palette
    // changes of its own.
    bool styling_ = false;
};

}  // namespace tw::gui
