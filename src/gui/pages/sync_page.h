#pragma once

// The first page: pick a profile, see its route, start or stop a run and
// follow it — progress, each target's state, counters, a short log — then
// the health of the profile's backups and its last run.
//
// The header (profile, Start/Stop, progress) stays above the scrolling
// cards. The page draws the chosen profile's run from the window's run
// controller; it never runs, reads or decodes the engine itself. A run of
// another profile is named on the progress card, not drawn as this one's.
//
// Interface thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "gui/pages/page.h"
#include "models/sync_profile.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace tw {
class App;
}

namespace tw::gui {

class ElidedLabel;
class RunController;
namespace sync {
class ProgressCard;
class ResultCard;
class RouteCard;
class StatsCard;
class TargetCard;
}  // namespace sync

class SyncPage : public Page {
    Q_OBJECT
public:
    static constexpr int LOG_MAX_LINES = 500;

    SyncPage(QWidget* parent, App& app, RunController& runs);

    void refresh() override;
    void refresh_profiles();
    void retranslate() override;

    // A run of the chosen profile is starting, going or stopping.
    bool is_syncing() const;
    const std::optional<SyncProfile>& current_profile() const { return profile_; }

    // Opens the preview of a profile. Empty: the preview is not offered yet;
    // the button is disabled and its tooltip names the command line's.
    std::function<void(QWidget* parent, const SyncProfile& profile)> open_preview;
    // Opens the job wizard. Empty: the page without profiles offers no
    // button for it.
    std::function<void()> open_wizard;

Q_SIGNALS:
    // The chosen profile's run ended (completion, failure, stop or refusal).
    void run_finished();
    // The user asked to see a run in the log page.
    void open_log(const QString& execution_id);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    void on_profile_changed(int index);
    void on_start_stop();
    void on_preview();
    void on_run_changed(const QString& profile_id);
    void on_run_finished(const QString& profile_id);
    void show_profile();
    void draw_run();
    void draw_button();
    void update_last_run_label();
    void append_log(const QString& line);

    App& app_;
    RunController& runs_;
    std::optional<SyncProfile> profile_;
    std::vector<SyncProfile> profiles_;
    QString load_problem_;

    QLabel* title_ = nullptr;
    QPushButton* preview_button_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QLabel* profile_caption_ = nullptr;
    QComboBox* profile_box_ = nullptr;
    QLabel* last_run_label_ = nullptr;
    ElidedLabel* headline_ = nullptr;
    QProgressBar* header_bar_ = nullptr;
    sync::RouteCard* route_ = nullptr;
    sync::ProgressCard* progress_ = nullptr;
    sync::TargetCard* targets_ = nullptr;
    sync::StatsCard* stats_ = nullptr;
    QLabel* log_caption_ = nullptr;
    QPlainTextEdit* log_box_ = nullptr;
    sync::ResultCard* result_ = nullptr;
};

}  // namespace tw::gui
