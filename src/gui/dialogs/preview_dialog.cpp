/*
 * Shows what a run of one profile would do, computed off the interface thread. The constructor
 * lays out a summary row, five exclusive filter tabs, a table over a PlanModel and a close button,
 * then starts the analysis. Settings are read on the interface thread, and a task on a dedicated
 * pool builds its own SyncEngine and flattens its preview into one action list. The Shared block,
 * held by both the dialog and the task, lets the destructor cancel a live engine and makes a task
 * that starts late give up. The watcher passes the Outcome to on_outcome, which fills the model,
 * redraws the counts and reapplies the current filter.
 */
#include "gui/dialogs/preview_dialog.h"

#include <exception>
#include <mutex>
#include <utility>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "core/sync_engine.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "services/app.h"
#include "services/sync_defaults.h"
#include "transport/factory.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

// The detail label shows at most this many characters of an error; the full text goes into its
// tooltip.
constexpr int ERROR_TEXT_MAX = 60;

// build adds one button per entry in this order, and draw_counts reads TABS[i] for
// tab_buttons_[i], so the two stay paired by position.
struct TabInfo {
    PlanModel::Filter filter;
    const char* key;  // catalogue key of its label, also its objectName's tail
    const char* name;
};

constexpr TabInfo TABS[] = {
    {PlanModel::Filter::ALL, "preview.tab.all", "all"},
    {PlanModel::Filter::COPY, "preview.tab.copy", "copy"},
    {PlanModel::Filter::UPDATE, "preview.tab.update", "update"},
    {PlanModel::Filter::DELETE, "preview.tab.delete", "delete"},
    {PlanModel::Filter::CONFLICT, "preview.tab.conflict", "conflict"},
};

// A conflict's choice picked from a list of the three resolutions.
class ResolutionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Each item shows the resolution's display text but carries the raw value as its data, so
    // setModelData writes the value, not the label.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        auto* box = new QComboBox(parent);
        box->setObjectName(QStringLiteral("resolutionBox"));
        box->setAccessibleName(text("preview.col.resolution"));
        for (const char* value : PlanModel::resolutions()) {
            box->addItem(PlanModel::resolution_text(QLatin1String(value)), QLatin1String(value));
        }
        // A pick from the list is the answer; no need to leave the cell.
        connect(box, &QComboBox::activated, this, [this, box] {
            // The casts are needed because createEditor is const while signals are not; committing
            // before closing stores the pick before the editor goes away.
            Q_EMIT const_cast<ResolutionDelegate*>(this)->commitData(box);
            Q_EMIT const_cast<ResolutionDelegate*>(this)->closeEditor(box);
        });
        return box;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* box = static_cast<QComboBox*>(editor);
        // A value that is not in the list, including an empty one, falls back to the first entry.
        const int at = box->findData(index.data(Qt::EditRole));
        box->setCurrentIndex(at >= 0 ? at : 0);
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        model->setData(index, static_cast<QComboBox*>(editor)->currentData(), Qt::EditRole);
    }
};

}  // namespace

// What the dialog and its worker share: the worker's engine, so that a
// closed dialog can stop it, and whether the dialog is gone.
struct PreviewDialog::Shared {
    // Guards both fields below; the destructor and the worker task each take it.
    std::mutex mutex;
    // Set by the task only while the dialog is open and reset once the preview ends, so the
    // destructor cancels only a running engine.
    std::shared_ptr<SyncEngine> engine;
    // Set once, by the destructor; a task that sees it before storing its engine skips the preview
    // entirely.
    bool closed = false;
};

// model_ and shared_ are made in the initialiser list because build uses the model and
// start_analysis captures shared_.
PreviewDialog::PreviewDialog(QWidget* parent, const SyncProfile& profile, App& app)
    : QDialog(parent), profile_(profile), model_(new PlanModel(this)), shared_(std::make_shared<Shared>()) {
    setObjectName(QStringLiteral("previewDialog"));
    setModal(true);
    resize(750, 560);
    build();
    start_analysis(app);
}

// Holding the lock means cancel never races with the task storing or resetting its engine.
PreviewDialog::~PreviewDialog() {
    // The watcher goes with the dialog, and with it the result; the engine
    // stops at its next check.
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    if (shared_->engine) {
        shared_->engine->cancel();
    }
}

QThreadPool& PreviewDialog::worker_pool() {
    // Not Qt's global pool: it has one thread per core, and Qt's own image
    // work on the interface thread waits for a free one. Two previews held by
    // a slow server would freeze the window until the server timed out. Never
    // destroyed, so the program's exit waits for no server either.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setObjectName(QStringLiteral("previewWorkers"));
        // With this cap, a 65th concurrent analysis waits in the queue until one of the others
        // ends.
        p->setMaxThreadCount(64);
        return p;
    }();
    return *pool;
}

// WA_DeleteOnClose makes closing delete the dialog, which runs the destructor and cancels the
// analysis; raise and activateWindow bring it to the front with focus.
PreviewDialog* PreviewDialog::open_for(QWidget* parent, const SyncProfile& profile, App& app) {
    auto* dialog = new PreviewDialog(parent, profile, app);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

// ---------------------------------------------------------------- layout

void PreviewDialog::build() {
    // Four rows from top to bottom: summary, tabs, then the table or the empty label (show_filter
    // keeps only one visible), then expected size and close.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 14, 16, 12);
    outer->setSpacing(10);

    auto* head = new QHBoxLayout();
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("previewSummary"));
    summary_->setFont(ui_font(type::HEADING, true));
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("previewDetail"));
    detail_->setFont(ui_font(type::CAPTION));
    detail_->setProperty("tone", QStringLiteral("secondary"));
    head->addWidget(summary_);
    head->addSpacing(12);
    head->addWidget(detail_, 1);
    outer->addLayout(head);

    auto* tab_row = new QHBoxLayout();
    tab_row->setSpacing(4);
    tabs_ = new QButtonGroup(this);
    tabs_->setExclusive(true);
    for (const TabInfo& tab : TABS) {
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("previewTab_") + QLatin1String(tab.name));
        button->setProperty("kind", QStringLiteral("outlined"));
        button->setProperty("previewTab", true);
        button->setCheckable(true);
        button->setFont(ui_font(type::SMALL));
        button->setMinimumHeight(28);
        button->setAutoDefault(false);
        // The button id is the filter's integer value, so idClicked and tabs_->button map directly
        // between buttons and filters.
        tabs_->addButton(button, static_cast<int>(tab.filter));
        tab_buttons_.push_back(button);
        tab_row->addWidget(button);
    }
    tab_row->addStretch(1);
    // ALL, the first entry, starts checked.
    tab_buttons_.front()->setChecked(true);
    outer->addLayout(tab_row);
    connect(tabs_, &QButtonGroup::idClicked, this,
            [this](int id) { show_filter(static_cast<PlanModel::Filter>(id)); });

    view_ = new QTableView(this);
    view_->setObjectName(QStringLiteral("previewList"));
    view_->setModel(model_);
    view_->setItemDelegateForColumn(PlanModel::RESOLUTION, new ResolutionDelegate(view_));
    view_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                           QAbstractItemView::EditKeyPressed);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setShowGrid(false);
    view_->setWordWrap(false);
    view_->setFont(ui_font(type::SMALL));
    view_->setTextElideMode(Qt::ElideMiddle);
    view_->verticalHeader()->hide();
    // Fixed heights and widths: a view that measured its rows would read
    // every one of a hundred thousand.
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->verticalHeader()->setDefaultSectionSize(24);
    QHeaderView* header = view_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    // The path column takes all remaining width; the others start at the widths below and can be
    // dragged.
    header->setSectionResizeMode(PlanModel::PATH, QHeaderView::Stretch);
    header->resizeSection(PlanModel::KIND, 90);
    header->resizeSection(PlanModel::TARGET, 70);
    header->resizeSection(PlanModel::SIZE, 80);
    header->resizeSection(PlanModel::RESOLUTION, 120);
    outer->addWidget(view_, 1);

    empty_ = new QLabel(this);
    empty_->setObjectName(QStringLiteral("previewEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setFont(ui_font(type::SMALL));
    empty_->setProperty("tone", QStringLiteral("muted"));
    empty_->setContentsMargins(0, 20, 0, 20);
    empty_->hide();
    outer->addWidget(empty_, 1);

    auto* bottom = new QHBoxLayout();
    expected_ = new QLabel(this);
    expected_->setObjectName(QStringLiteral("previewExpected"));
    expected_->setFont(ui_font(type::CAPTION));
    expected_->setProperty("tone", QStringLiteral("secondary"));
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("previewClose"));
    close_->setProperty("kind", QStringLiteral("outlined"));
    close_->setMinimumSize(70, 32);
    close_->setDefault(true);
    // Reject closes the dialog; when opened through open_for, that also deletes it.
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(expected_, 1);
    bottom->addWidget(close_);
    outer->addLayout(bottom);

    // The checked tab gets the fixed selection colour; the colour text is converted with its
    // explicit size rather than relying on a terminator.
    setStyleSheet(QStringLiteral("QPushButton[previewTab=\"true\"]:checked { background: %1; color: white; border: none; }")
                      .arg(QLatin1String(fixed::SELECTED.data(), static_cast<qsizetype>(fixed::SELECTED.size()))));
    // Fills in every text; tab captions carry no counts yet because analysing_ starts true.
    retranslate();
}

void PreviewDialog::retranslate() {
    setWindowTitle(text("preview.title", {{"profile", profile_.name}}));
    close_->setText(text("common.close"));
    close_->setAccessibleName(text("common.close"));
    view_->setAccessibleName(text("preview.list"));
    empty_->setText(text("preview.no_items"));
    empty_->setAccessibleName(text("preview.no_items"));
    model_->retranslate();
    draw_counts();
}

// A language change rereads all texts and a palette change lets the model recolour its cells; the
// base handler still runs for both.
void PreviewDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    } else if (event->type() == QEvent::PaletteChange) {
        model_->restyle();
    }
    QDialog::changeEvent(event);
}

// ---------------------------------------------------------------- analysis

void PreviewDialog::start_analysis(App& app) {
    // The container is read here, on the interface thread; the worker gets
    // copies and never reaches back into it, so it may outlive the dialog
    // and the container both.
    SyncEngineOptions options;
    // If loading the SSH connections or the engine options throws, the failure is reported at
    // once, no task starts and watcher_ stays null.
    try {
        TransportFactory::register_ssh_connections(app.config_store().load_ssh_connections());
        options = sync_engine_options(app.config_store());
    } catch (const std::exception& e) {
        on_outcome(Outcome{{}, true, e.what()});
        return;
    }
    watcher_ = new QFutureWatcher<Outcome>(this);
    // A future with no result is reported as a failure rather than shown as an empty plan.
    connect(watcher_, &QFutureWatcher<Outcome>::finished, this, [this] {
        if (watcher_->future().resultCount() > 0) {
            on_outcome(watcher_->future().takeResult());
        } else {
            on_outcome(Outcome{{}, true, "no result"});
        }
    });
    // The lambda captures copies of shared_, the profile and the options, and never this, so the
    // task stays valid after the dialog is destroyed.
    watcher_->setFuture(QtConcurrent::run(&worker_pool(), [shared = shared_, profile = profile_, options = std::move(options)]() {
        Outcome out;
        try {
            auto engine = std::make_shared<SyncEngine>(profile, nullptr, options);
            {
                std::lock_guard lock(shared->mutex);
                // Checking under the same lock the destructor uses guarantees that an engine
                // stored after this point will see a later cancel.
                if (shared->closed) {
                    return out;  // nobody is waiting for it
                }
                shared->engine = engine;
            }
            // Targets are appended in the plan's order: two targets with three and two actions
            // give five actions, the first target's three first.
            const PreviewPlan plan = engine->preview();
            for (const auto& [index, actions] : plan) {
                out.actions.insert(out.actions.end(), actions.begin(), actions.end());
            }
        } catch (const std::exception& e) {
            // Actions collected before the throw are dropped, so a failure never shows a partial
            // list.
            out.actions.clear();
            out.failed = true;
            out.error = e.what();
        } catch (...) {
            out.actions.clear();
            out.failed = true;
            out.error = "unknown error";
        }
        // The engine is released under the lock whatever the outcome, so a later destructor finds
        // nothing to cancel.
        std::lock_guard lock(shared->mutex);
        shared->engine.reset();
        return out;
    }));
}

// Runs on the interface thread, either from the watcher or directly from a failed setup in
// start_analysis.
void PreviewDialog::on_outcome(Outcome outcome) {
    analysing_ = false;
    failed_ = outcome.failed;
    if (failed_) {
        error_ = QString::fromStdString(outcome.error);
        tw::log::get("gui")->warn("미리보기 분석 실패 ({}): {}", profile_.name, outcome.error);
        // A failure empties the model; draw_counts then shows bare tab labels with no counts.
        model_->set_actions({});
    } else {
        model_->set_actions(std::move(outcome.actions));
    }
    draw_counts();
    // A kind picked while the analysis ran stays picked.
    show_filter(model_->filter());
    Q_EMIT analysis_done();
}

// ---------------------------------------------------------------- drawing

void PreviewDialog::show_filter(PlanModel::Filter filter) {
    // Checking the matching tab keeps the buttons in step when the filter is set from code; an
    // unknown id gives a null button and no tab changes.
    if (QAbstractButton* button = tabs_->button(static_cast<int>(filter))) {
        button->setChecked(true);
    }
    model_->set_filter(filter);
    // While the analysis runs the table stays visible even with no rows; afterwards, a COPY tab
    // with zero copies shows the empty label instead.
    const bool empty = !analysing_ && model_->rowCount() == 0;
    view_->setVisible(!empty);
    empty_->setVisible(empty);
    if (!empty) {
        view_->scrollToTop();
    }
}

void PreviewDialog::draw_counts() {
    // Counts appear only after a successful analysis; while analysing or after a failure each
    // caption is the bare label.
    const bool shown = !analysing_ && !failed_;
    for (std::size_t i = 0; i < tab_buttons_.size(); ++i) {
        const TabInfo& tab = TABS[i];
        const QString label = text(tab.key);
        const QString caption =
            shown ? text("preview.tab_count", {{"label", label.toStdString()}, {"count", model_->count(tab.filter)}})
                  : label;
        tab_buttons_[i]->setText(caption);
        tab_buttons_[i]->setAccessibleName(caption);
    }
    QString summary;
    QString detail;
    QString tone;
    if (analysing_) {
        summary = text("preview.analyzing");
    } else if (failed_) {
        summary = text("preview.failed");
        detail = error_.left(ERROR_TEXT_MAX);
        tone = QStringLiteral("error");
    } else {
        summary = text("preview.summary", {{"n", model_->count(PlanModel::Filter::ALL)}});
        detail = text("preview.detail", {{"copy", model_->count(PlanModel::Filter::COPY)},
                                         {"update", model_->count(PlanModel::Filter::UPDATE)},
                                         {"delete", model_->count(PlanModel::Filter::DELETE)},
                                         {"conflict", model_->count(PlanModel::Filter::CONFLICT)}});
    }
    summary_->setText(summary);
    summary_->setAccessibleName(summary);
    summary_->setProperty("tone", tone);
    // Style sheet rules that match on the dynamic "tone" property are not reapplied on their own
    // when it changes, so the label is repolished.
    summary_->style()->unpolish(summary_);
    summary_->style()->polish(summary_);
    detail_->setText(detail);
    detail_->setAccessibleName(detail);
    detail_->setToolTip(failed_ ? error_ : QString());
    // During the analysis or after a failure the expected-size line is empty.
    const QString expected =
        shown ? text("preview.expected", {{"size", format_size(model_->expected_bytes())}}) : QString();
    expected_->setText(expected);
    expected_->setAccessibleName(expected);
}

}  // namespace tw::gui
