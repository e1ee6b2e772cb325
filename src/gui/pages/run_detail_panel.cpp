/*
 * Builds the log page's card for one run and the small widget helpers the page shares with it.
 * open stores the run and starts load, which clears the table, marks the card as loading and reads
 * the run's actions on the global thread pool. A promise carries the result back, and a watcher
 * owned by the card delivers it on the interface thread. Each read takes a generation number, so
 * its result is dropped if another read or close_run came after it. label draws every visible part
 * from run_, state_, error_ and the model's row count, and is called after each change of these.
 */
#include "gui/pages/run_detail_panel.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QThreadPool>
#include <QVBoxLayout>

#include "data/execution_history.h"
#include "gui/i18n/language.h"
#include "gui/models/run_detail_model.h"

namespace tw::gui {

namespace log_parts {

QLabel* heading(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // The style sheet selects headings by this property.
    label->setProperty("logHeading", true);
    return label;
}

QPushButton* small_button(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setProperty("kind", QStringLiteral("outlined"));
    button->setMinimumHeight(28);
    return button;
}

// Keeps what a screen reader says in step with the visible text, including after a language
// switch.
void set_caption(QPushButton* button, const QString& caption) {
    button->setText(caption);
    button->setAccessibleName(caption);
}

QTableView* table(QWidget* parent, const char* name, QAbstractItemModel* model) {
    auto* view = new QTableView(parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the list instead of walking its cells.
    view->setTabKeyNavigation(false);
    view->setShowGrid(false);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideRight);
    // With no horizontal scrolling and right elision, long cells are cut at the view's width
    // instead of widening it.
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->verticalHeader()->hide();
    // Rows keep one fixed height instead of each being sized to its contents.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setHighlightSections(false);
    view->horizontalHeader()->setMinimumSectionSize(40);
    return view;
}

// Unpolish then polish makes the style re-read property selectors; a changed dynamic property
// alone does not restyle a widget that is already shown.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace log_parts

namespace {

// What a read of a run's actions brought back.
struct DetailLoad {
    // Filled only when the read succeeded; when error is set the rows are not used.
    std::vector<ActionRow> rows;
    std::optional<QString> error;
};

}  // namespace

RunDetailPanel::RunDetailPanel(QWidget* parent, ExecutionHistory& history) : QFrame(parent), history_(history) {
    setObjectName(QStringLiteral("logDetailCard"));
    setProperty("card", true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    heading_ = log_parts::heading(this, "logDetailHeading");
    header->addWidget(heading_);
    run_label_ = new QLabel(this);
    run_label_->setObjectName(QStringLiteral("logDetailRun"));
    run_label_->setTextFormat(Qt::PlainText);
    // A long profile name is cut rather than widening the page.
    run_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(run_label_, 1);
    close_ = log_parts::small_button(this, "logDetailClose");
    // Closing drops any read still under way, as close_run does.
    connect(close_, &QPushButton::clicked, this, [this] { close_run(); });
    header->addWidget(close_);
    layout->addLayout(header);

    counts_ = new QLabel(this);
    counts_->setObjectName(QStringLiteral("logDetailCounts"));
    layout->addWidget(counts_);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("logDetailNote"));
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    layout->addWidget(note_);

    model_ = new RunDetailModel(this);
    view_ = log_parts::table(this, "logRunDetail", model_);
    QHeaderView* columns = view_->horizontalHeader();
    // PATH and REASON stretch to share the width left over after the columns sized to their
    // contents.
    columns->setSectionResizeMode(RunDetailModel::ACTION, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(RunDetailModel::PATH, QHeaderView::Stretch);
    columns->setSectionResizeMode(RunDetailModel::TARGET, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(RunDetailModel::SIZE, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(RunDetailModel::REASON, QHeaderView::Stretch);
    // Sizing to contents looks at this many rows, not at every one of a
    // large run.
    columns->setResizeContentsPrecision(500);
    view_->setFixedHeight(300);
    layout->addWidget(view_);
    // The card stays hidden until open or show_missing.
    hide();
}

void RunDetailPanel::open(const RunRecord& run) {
    // run_ must be set before load, which reads the execution id from it.
    run_ = run;
    show();
    load();
}

void RunDetailPanel::reload(const std::optional<RunRecord>& run) {
    // With no run open there is nothing to read again, so a record passed in is ignored.
    if (!run_) {
        return;
    }
    // A record of another run does not replace the open one; for example, with run "a" open and a
    // record of "b" passed in, "a" is read again as it stands.
    if (run && run->execution_id == run_->execution_id) {
        run_ = run;
    }
    load();
}

void RunDetailPanel::show_missing(const std::optional<QString>& error) {
    // close_run invalidates a read under way and empties run_, so label clears the run line and
    // hides the counts, leaving only the note.
    close_run();
    state_ = error ? State::FAILED : State::MISSING;
    error_ = error.value_or(QString());
    show();
    label();
}

void RunDetailPanel::close_run() {
    // A read started earlier now carries an older generation, so its finished handler returns
    // without touching the card.
    ++generation_;
    run_.reset();
    state_ = State::LOADED;
    model_->clear();
    hide();
}

void RunDetailPanel::load() {
    // The read keeps this number; any later load or close_run makes it stale.
    const std::uint64_t generation = ++generation_;
    state_ = State::LOADING;
    // Stops the previous run's rows from showing while the new read is running.
    model_->clear();
    label();

    // The read works on a copy of the history (which only names the file),
    // valid however long the read outlives the page.
    auto promise = std::make_shared<QPromise<DetailLoad>>();
    // Owned by the card, so it goes away with the card even if the read never returns.
    auto* watcher = new QFutureWatcher<DetailLoad>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        // Scheduled before any early return, so the watcher is released on every path, including
        // stale or empty results.
        watcher->deleteLater();
        // Drops results of a superseded read, results that arrive after close_run, and a future
        // that finished without any result.
        if (generation != generation_ || !run_ || watcher->future().resultCount() == 0) {
            return;
        }
        // takeResult moves the result out, so the rows are handed to the model without a copy.
        DetailLoad load = watcher->future().takeResult();
        if (load.error) {
            state_ = State::FAILED;
            error_ = *load.error;
        } else {
            state_ = State::LOADED;
            model_->set_rows(std::move(load.rows));
        }
        label();
    });
    // The handler is connected before the future is set, so the finished signal cannot be missed.
    watcher->setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start(
        [promise, history = history_, id = run_->execution_id.toStdString()]() mutable {
            DetailLoad load;
            // Any exception from the read or from parsing its JSON becomes the error text instead
            // of escaping the pool thread.
            try {
                load.rows = RunDetailModel::rows_from_json(history.get_execution_actions(id));
            } catch (const std::exception& e) {
                load.error = QString::fromUtf8(e.what());
            }
            // A result is added and the promise finished on both paths, so the watcher always
            // fires.
            promise->addResult(std::move(load));
            promise->finish();
        });
}

void RunDetailPanel::retranslate() {
    heading_->setText(text("log.detail.title"));
    // The table is announced under the same words as the visible heading.
    view_->setAccessibleName(text("log.detail.title"));
    log_parts::set_caption(close_, text("common.close"));
    model_->retranslate();
    // Redraws the run line, counts and note in the new language.
    label();
}

void RunDetailPanel::restyle() { model_->restyle(); }

void RunDetailPanel::label() {
    if (run_) {
        // A run with an empty profile name is shown as "?".
        const QString name = run_->profile_name.isEmpty() ? QStringLiteral("?") : run_->profile_name;
        run_label_->setText(
            QStringLiteral("%1  ·  %2  ·  %3").arg(name, run_->started_text(), HistoryModel::status_word(run_->status)));
        // The run's own tally: it also counts what no file action records,
        // such as a conflict settled by copying or an error before any file
        // was touched.
        counts_->setText(text("log.detail.counts", {{"copied", run_->files_copied},
                                                     {"deleted", run_->files_deleted},
                                                     {"conflicts", run_->conflict_count},
                                                     {"failed", run_->error_count}}));
    } else {
        run_label_->clear();
    }
    // The tooltip shows the whole line when the label cuts it short.
    run_label_->setToolTip(run_label_->text());
    // The counts are shown only for an open run whose read is not under way.
    counts_->setVisible(run_.has_value() && state_ != State::LOADING);
    // The table shows only when a successful read returned at least one row; a loaded run with no
    // rows shows the empty note instead.
    const bool listed = state_ == State::LOADED && model_->rowCount() > 0;
    view_->setVisible(listed);

    QString state;
    switch (state_) {
    case State::LOADING:
        state = QStringLiteral("loading");
        note_->setText(text("log.detail.loading"));
        break;
    case State::LOADED:
        state = QStringLiteral("loaded");
        note_->setText(text("log.detail.empty"));
        break;
    case State::MISSING:
        state = QStringLiteral("missing");
        note_->setText(text("log.detail.missing"));
        break;
    case State::FAILED:
        state = QStringLiteral("failed");
        note_->setText(text("log.detail.failed", {{"error", error_.toStdString()}}));
        break;
    }
    note_->setVisible(!listed);
    // The panel and the note are repolished only when the state word changes, not on every redraw.
    if (property("state").toString() != state) {
        setProperty("state", state);
        note_->setProperty("state", state);
        log_parts::repolish(note_);
    }
}

}  // namespace tw::gui
