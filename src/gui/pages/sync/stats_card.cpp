/*
 * Shows the counters of one run in eight tiles over a byte progress bar. The constructor builds
 * each tile through add_tile, which stores the tile's caption in captions_ at the given index. It
 * then sets the captions with retranslate and blank values with show_run(nullptr). retranslate
 * must list its keys in the same order as the indexes passed to add_tile. show_run either resets
 * every tile or writes the snapshot's numbers, with "-" wherever a value has no meaning.
 */
#include "gui/pages/sync/stats_card.h"

#include <QGridLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/bridge/run_controller.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "utils/path_utils.h"

namespace tw::gui::sync {

StatsCard::StatsCard(QWidget* parent) : Card(parent) {
    setObjectName(QStringLiteral("statsCard"));
    auto* grid = new QGridLayout();
    grid->setSpacing(3);
    // Equal stretch on all four columns keeps the tiles the same width.
    for (int c = 0; c < 4; ++c) {
        grid->setColumnStretch(c, 1);
    }
    // Row 0 holds the counts and row 1 the rates and times. The last argument is the caption slot
    // that retranslate fills.
    scanned_ = add_tile(grid, 0, 0, "scanned", 0);
    copied_ = add_tile(grid, 0, 1, "copied", 1);
    deleted_ = add_tile(grid, 0, 2, "deleted", 2);
    errors_ = add_tile(grid, 0, 3, "errors", 3);
    speed_ = add_tile(grid, 1, 0, "speed", 4);
    eta_ = add_tile(grid, 1, 1, "eta", 5);
    elapsed_ = add_tile(grid, 1, 2, "elapsed", 6);
    bytes_ = add_tile(grid, 1, 3, "bytes", 7);
    const std::pair<QLabel*, QString> big[] = {{scanned_, QStringLiteral("secondary")},
                                               {copied_, QStringLiteral("success")},
                                               {deleted_, QStringLiteral("warning")},
                                               {errors_, QStringLiteral("error")}};
    // The four counters get a larger bold font, and each gets its own tone through the "tone"
    // property.
    for (const auto& [label, tone] : big) {
        label->setFont(ui_font(18, true));
        label->setProperty("tone", tone);
    }
    for (QLabel* label : {speed_, eta_, elapsed_, bytes_}) {
        label->setFont(ui_font(14, true));
    }
    eta_->setProperty("tone", QStringLiteral("info"));
    column_->addLayout(grid);
    byte_bar_ = new QProgressBar(this);
    byte_bar_->setObjectName(QStringLiteral("byteBar"));
    byte_bar_->setProperty("thin", true);
    // A range of 0 to 1000 gives steps of a tenth of a percent. show_run scales its fraction by
    // 1000 to match.
    byte_bar_->setRange(0, 1000);
    byte_bar_->setTextVisible(false);
    byte_bar_->setFixedHeight(4);
    column_->addWidget(byte_bar_);
    // Captions are set first, then blank values, so the card is complete before any run exists.
    retranslate();
    show_run(nullptr);
}

QLabel* StatsCard::add_tile(QGridLayout* grid, int row, int column, const char* name, int index) {
    QFrame* tile = make_inner_block(this, false);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(2);
    // The caption goes into captions_ at the given index. The value label is returned, and the
    // constructor keeps it in its own field.
    captions_[index] = make_label(tile, QString(), 10, false, QStringLiteral("secondary"));
    captions_[index]->setObjectName(QStringLiteral("tileCaption_") + QLatin1String(name));
    auto* value = new QLabel(tile);
    value->setObjectName(QStringLiteral("tile_") + QLatin1String(name));
    layout->addWidget(captions_[index]);
    layout->addWidget(value);
    grid->addWidget(tile, row, column);
    return value;
}

void StatsCard::retranslate() {
    // The order must match the add_tile indexes: files 0, copied 1, deleted 2, errors 3, speed 4,
    // eta 5, elapsed 6, size 7.
    const char* keys[8] = {"stats.files", "stats.copied", "stats.deleted", "stats.errors",
                           "stats.speed", "run.eta",      "stats.elapsed", "stats.size"};
    for (int i = 0; i < 8; ++i) {
        captions_[i]->setText(text(keys[i]));
    }
    byte_bar_->setAccessibleName(text("run.byte_progress"));
}

void StatsCard::show_run(const RunSnapshot* run) {
    // With no run, the counters read 0, the other tiles "-", and the bar is empty.
    if (run == nullptr) {
        for (QLabel* label : {scanned_, copied_, deleted_, errors_}) {
            label->setText(QStringLiteral("0"));
        }
        for (QLabel* label : {speed_, eta_, elapsed_, bytes_}) {
            label->setText(QStringLiteral("-"));
        }
        byte_bar_->setValue(0);
        return;
    }
    scanned_->setText(QString::number(run->scanned));
    copied_->setText(QString::number(run->copied));
    deleted_->setText(QString::number(run->deleted));
    errors_->setText(QString::number(run->errors));
    const double speed = run->average_speed();
    // Speed and time left are shown only while the run is active. A negative seconds_left counts
    // as unknown and shows "-".
    speed_->setText(run->active() && speed > 0 ? QString::fromStdString(format_speed(speed)) : QStringLiteral("-"));
    const double left = run->seconds_left();
    eta_->setText(run->active() && left >= 0 ? format_duration(left) : QStringLiteral("-"));
    // While a run is active with a valid start time, elapsed time is counted live up to now.
    // Otherwise the recorded duration is used.
    const double elapsed = run->active() && run->started.isValid()
                               ? static_cast<double>(run->started.secsTo(QDateTime::currentDateTime()))
                               : run->duration;
    // An ended run shows its duration even when it is zero. In any other phase a zero duration
    // shows "-".
    elapsed_->setText(elapsed > 0 || run->phase == RunPhase::ENDED ? format_duration(elapsed) : QStringLiteral("-"));
    bytes_->setText(run->bytes_done > 0 ? QString::fromStdString(format_size(run->bytes_done)) : QStringLiteral("-"));
    // For example, 300 of 1200 bytes gives 0.25 and a bar value of 250. bytes_done above the total
    // is clamped to 1.0, and a total of zero leaves the bar at 0.
    const double fraction =
        run->total_bytes > 0
            ? std::min(1.0, static_cast<double>(run->bytes_done) / static_cast<double>(run->total_bytes))
            : 0.0;
    byte_bar_->setValue(static_cast<int>(fraction * 1000));
}

}  // namespace tw::gui::sync
