/*
 * Builds the sync page's progress card: a caption, a line for other profiles' runs, a headline, a
 * fixed number of file lines and a bar with its percentage. show_run redraws all of them from one
 * run snapshot, and a null snapshot puts the card back to its waiting state. The constructor ends
 * by calling show_run with null, so a new card starts out waiting.
 */
#include "gui/pages/sync/progress_card.h"

#include <cmath>

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/bridge/run_controller.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "gui/widgets/elided_label.h"

namespace tw::gui::sync {

ProgressCard::ProgressCard(QWidget* parent) : Card(parent) {
    setObjectName(QStringLiteral("progressCard"));
    caption_ = make_label(this, QString(), 12, false, QStringLiteral("secondary"));
    other_ = make_label(this, QString(), 11, true, QStringLiteral("info"));
    other_->setObjectName(QStringLiteral("otherProfileRun"));
    other_->hide();
    headline_ = make_label(this, QString(), 12);
    headline_->setObjectName(QStringLiteral("currentFile"));
    headline_->setWordWrap(true);
    column_->addWidget(caption_);
    column_->addWidget(other_);
    column_->addWidget(headline_);
    // One elided line for each slot a snapshot can fill; the lines are created once and reused on
    // every update.
    for (std::size_t i = 0; i < RunSnapshot::CURRENT_FILES; ++i) {
        files_[i] = new ElidedLabel(this);
        files_[i]->setObjectName(QStringLiteral("fileLine%1").arg(i));
        files_[i]->setFont(ui_font(10));
        files_[i]->setProperty("tone", QStringLiteral("secondary"));
        files_[i]->setFixedHeight(20);
        column_->addWidget(files_[i]);
    }
    auto* row = new QHBoxLayout();
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("fileBar"));
    bar_->setProperty("thin", true);
    // A range of 1000 moves the bar in tenths of a percent, finer than the whole percent printed
    // beside it.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(10);
    percent_ = make_label(this, QString(), 12, true);
    percent_->setObjectName(QStringLiteral("percentLabel"));
    percent_->setMinimumWidth(50);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(bar_, 1);
    row->addWidget(percent_);
    column_->addLayout(row);
    retranslate();
    show_run(nullptr);
}

void ProgressCard::retranslate() {
    caption_->setText(text("sync.progress"));
    bar_->setAccessibleName(text("run.file_progress"));
}

void ProgressCard::show_other_runs(const QString& line) {
    other_->setText(line);
    other_->setVisible(!line.isEmpty());
}

void ProgressCard::show_run(const RunSnapshot* run) {
    if (run == nullptr) {
        headline_->setText(text("sync.waiting"));
        set_tone(headline_, QString());
        for (ElidedLabel* line : files_) {
            line->set_full_text(QString());
        }
        bar_->setValue(0);
        percent_->setText(QStringLiteral("0%"));
        return;
    }
    headline_->setText(progress_text(*run));
    // The headline takes the outcome's tone only once the run has ended; while it is active it
    // uses the primary text colour.
    set_tone(headline_, run->active() ? QString() : outcome_tone(*run));
    for (std::size_t i = 0; i < RunSnapshot::CURRENT_FILES; ++i) {
        // Slots past the run's current files get an empty line, so a file that finished leaves no
        // stale name behind.
        const QString line = i < run->current_files.size() ? QStringLiteral("➜ ") + run->current_files[i] : QString();
        // Text is set only when it changed, so unchanged lines are not laid out again on each
        // update.
        if (files_[i]->full_text() != line) {
            files_[i]->set_full_text(line);
        }
    }
    const double fraction = run->fraction();
    // For example, a fraction of 0.4567 gives a bar value of 456 and, through floor, 45 percent;
    // rounding down means 100% appears only at a fraction of 1.
    bar_->setValue(static_cast<int>(fraction * 1000));
    const int percent = static_cast<int>(std::floor(fraction * 100));
    // The done/planned counts show only once something is planned, for example "45%  (9/20)";
    // otherwise the text is just "45%".
    percent_->setText(run->files_planned > 0
                          ? QStringLiteral("%1%  (%2/%3)").arg(percent).arg(run->files_done).arg(run->files_planned)
                          : QStringLiteral("%1%").arg(percent));
}

}  // namespace tw::gui::sync
