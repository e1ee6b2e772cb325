#pragma once

// What a run of one profile would do, before anything moves: the planned
// actions of every target counted by kind, the bytes they would transfer,
// and the actions themselves in one list filtered by kind.
//
// The analysis is the engine's preview, run on a worker thread with its own
// engine and transports; the worker touches no widget and no part of the
// container. Its result comes back through a QFutureWatcher owned by the
// dialog: once the dialog is gone, the result is dropped. Every opening
// analyses afresh. The dialog never changes files.
//
// Interface thread only.

#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QFutureWatcher>
#include <QString>

#include "gui/models/plan_model.h"
#include "models/sync_action.h"
#include "models/sync_profile.h"

class QButtonGroup;
class QThreadPool;
class QLabel;
class QPushButton;
class QTableView;

namespace tw {
class App;
}

namespace tw::gui {

class PreviewDialog : public QDialog {
    Q_OBJECT
public:
    // What the worker hands back: the actions of all targets in target
    // order, or why there are none.
    struct Outcome {
        std::vector<SyncAction> actions;
        bool failed = false;
        std::string error;
    };

    // Starts the analysis at once.
    PreviewDialog(QWidget* parent, const SyncProfile& profile, App& app);
    // A result still to come is dropped; the worker's engine is told to stop.
    ~PreviewDialog() override;

    // Shows a new modal dialog for the profile that deletes itself on close.
    static PreviewDialog* open_for(QWidget* parent, const SyncProfile& profile, App& app);

    // Where the analyses run, one thread each.
    static QThreadPool& worker_pool();

    bool is_analysing() const { return analysing_; }
    bool has_failed() const { return failed_; }
    PlanModel& model() { return *model_; }
    // Shows one kind of action (or all) in the list.
    void show_filter(PlanModel::Filter filter);

Q_SIGNALS:
    // The analysis ended, with a plan or with a failure.
    void analysis_done();

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Shared;

    void build();
    void start_analysis(App& app);
    void on_outcome(Outcome outcome);
    void retranslate();
    void draw_counts();

    const SyncProfile profile_;
    PlanModel* model_ = nullptr;
    std::shared_ptr<Shared> shared_;
    QFutureWatcher<Outcome>* watcher_ = nullptr;
    bool analysing_ = true;
    bool failed_ = false;
    QString error_;

    QLabel* summary_ = nullptr;
    QLabel* detail_ = nullptr;
    QButtonGroup* tabs_ = nullptr;
    std::vector<QPushButton*> tab_buttons_;
    QTableView* view_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* expected_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace tw::gui
