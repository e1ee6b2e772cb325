/*
 * Shows one row per target with a status line and any reasons under it. set_targets rebuilds the
 * rows and drops the stored run. show_run stores the snapshot pointer and fills each row, taking
 * the words from target_status_text and the colour from target_tone. retranslate rewrites the
 * captions and redraws from the stored pointer, so that snapshot must still be alive whenever
 * retranslate runs.
 */
#include "gui/pages/sync/target_card.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "gui/i18n/language.h"
#include "gui/pages/sync/route_card.h"
#include "utils/path_utils.h"

namespace tw::gui::sync {

namespace {

std::string num(std::int64_t n) { return std::to_string(n); }

// Tones are chosen in this order. A cancelled run gives warning unless the target failed or was
// blocked. An unfinished target gives info while the run is active and warning otherwise. A failed
// or blocked target gives error. Errors, held deletions or a partial status give warning. Anything
// else gives success.
QString target_tone(const RunSnapshot& run, const TargetSnapshot& target) {
    if (run.outcome == RunOutcome::CANCELLED && target.status != "failed" && target.status != "blocked") {
        return QStringLiteral("warning");
    }
    if (!target.done) {
        return run.active() ? QStringLiteral("info") : QStringLiteral("warning");
    }
    if (target.status == "failed" || target.status == "blocked") {
        return QStringLiteral("error");
    }
    if (target.errors > 0 || target.deletions_held > 0 || target.status == "partial") {
        return QStringLiteral("warning");
    }
    return QStringLiteral("success");
}

}  // namespace

QString target_status_text(const RunSnapshot& run, const TargetSnapshot& t) {
    // A stopped run's targets ended where the stop found them, whatever
    // their own end reports.
    const bool stopped = run.phase == RunPhase::ENDED && run.outcome == RunOutcome::CANCELLED;
    if (stopped && t.status != "failed" && t.status != "blocked") {
        // The done count is the larger of the position and the summed outcomes, capped at planned.
        // For example, position 40 with 30 copied, 5 deleted and 10 errors gives 45, and with 42
        // planned it shows 42 of 42.
        const std::int64_t finished = std::max(t.position, t.copied + t.deleted + t.errors);
        return text("run.cancelled", {{"done", num(std::min(finished, t.planned))}, {"total", num(t.planned)}});
    }
    // An unfinished target of an inactive run reads as waiting. While the run is active it shows
    // its position out of planned.
    if (!t.done) {
        if (!run.active()) {
            return text("sync.waiting");
        }
        return text("run.target_running", {{"done", num(t.position)}, {"total", num(t.planned)}});
    }
    QString line;
    if (t.status == "blocked") {
        line = text("run.target_blocked");
    } else if (t.status == "failed" || (t.errors > 0 && t.copied == 0 && t.deleted == 0)) {
        line = text("run.target_failed");
    } else if (t.errors > 0) {
        line = text("sync.target_error", {{"errors", num(t.errors)}, {"copied", num(t.copied)}, {"size", format_size(t.bytes)}});
    } else if (t.copied == 0 && t.deleted == 0) {
        line = text("run.target_nothing");
    } else {
        line = text("sync.target_done", {{"copied", num(t.copied)}, {"size", format_size(t.bytes)}});
    }
    // A note about held deletions is appended to whichever line was chosen above.
    if (t.deletions_held > 0) {
        line += text("run.held", {{"count", num(t.deletions_held)}});
    }
    return line;
}

TargetCard::TargetCard(QWidget* parent) : Card(parent) {
    setObjectName(QStringLiteral("targetStatusCard"));
    caption_ = make_label(this, QString(), 12, false, QStringLiteral("secondary"));
    column_->addWidget(caption_);
    rows_layout_ = new QVBoxLayout();
    rows_layout_->setSpacing(3);
    column_->addLayout(rows_layout_);
    retranslate();
}

void TargetCard::retranslate() {
    caption_->setText(text("sync.target_status"));
    // Row captions are one-based and name the target's kind.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i].caption->setText(text("run.target_caption", {{"index", num(static_cast<std::int64_t>(i) + 1)},
                                                              {"kind", endpoint_tag(rows_[i].kind).toStdString()}}));
    }
    // Redrawing with the stored run makes the status words follow the new language too.
    show_run(shown_);
}

void TargetCard::set_targets(const std::vector<SyncEndpoint>& targets) {
    clear_layout(rows_layout_);
    rows_.clear();
    // The old run pointer is dropped because the rows changed. The retranslate call at the end
    // then shows every row as waiting.
    shown_ = nullptr;
    // With no targets there is one waiting label and no rows, so show_run has nothing to fill.
    if (targets.empty()) {
        auto* waiting = make_label(this, text("sync.waiting"), 11, false, QStringLiteral("secondary"));
        waiting->setObjectName(QStringLiteral("targetWaiting"));
        rows_layout_->addWidget(waiting);
        return;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        QFrame* block = make_inner_block(this, false);
        block->setObjectName(QStringLiteral("targetRow%1").arg(i));
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(10, 4, 10, 4);
        layout->setSpacing(1);
        auto* line = new QHBoxLayout();
        Row row;
        row.kind = targets[i].type;
        row.caption = make_label(block, QString(), 11, true);
        row.status = make_label(block, QString(), 11, false, QStringLiteral("secondary"));
        row.status->setObjectName(QStringLiteral("targetStatus%1").arg(i));
        row.reasons = make_label(block, QString(), 10, false, QStringLiteral("error"));
        row.reasons->setObjectName(QStringLiteral("targetReasons%1").arg(i));
        row.reasons->setWordWrap(true);
        row.reasons->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Reasons stay hidden until show_run finds some.
        row.reasons->hide();
        line->addWidget(row.caption);
        line->addWidget(row.status, 1);
        layout->addLayout(line);
        layout->addWidget(row.reasons);
        rows_layout_->addWidget(block);
        rows_.push_back(row);
    }
    retranslate();
}

void TargetCard::show_run(const RunSnapshot* run) {
    shown_ = run;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        // Snapshot targets are keyed by row index. When run is null a default iterator stands in,
        // and the test below returns on the null run before that iterator is ever compared.
        const auto found = run ? run->targets.find(static_cast<int>(i)) : decltype(run->targets.end()){};
        // A row waits when there is no run, or when its target has no entry and the run has
        // neither ended nor is active.
        if (run == nullptr || (found == run->targets.end() && run->phase != RunPhase::ENDED && !run->active())) {
            row.status->setText(QStringLiteral("  ") + text("sync.waiting"));
            set_tone(row.status, QStringLiteral("secondary"));
            row.reasons->hide();
            continue;
        }
        // An active or ended run with no entry for this row is described through a default
        // TargetSnapshot.
        const TargetSnapshot target = found != run->targets.end() ? found->second : TargetSnapshot{};
        row.status->setText(QStringLiteral("  ") + target_status_text(*run, target));
        set_tone(row.status, target_tone(*run, target));
        QStringList reasons;
        // Each reason goes on its own bulleted line, and the label is shown only when there is at
        // least one.
        for (const QString& reason : target.reasons) {
            reasons << QStringLiteral("• ") + reason;
        }
        row.reasons->setText(reasons.join(QLatin1Char('\n')));
        row.reasons->setVisible(!reasons.isEmpty());
    }
}

}  // namespace tw::gui::sync
