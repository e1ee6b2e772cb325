#pragma once

// The first page: pick a profile, see its route, start or stop a run and
// follow it live — file progress, per-target outcome, counters, speed, time
// left, the files in transfer, a short log — then the health of the profile's
// backups and a summary of its last run.
//
// The page never runs the engine on the interface thread: a start hands the
// profile to the container on a worker thread, and what the page shows comes
// from bus events (delivered on the interface thread by the window's poll) or
// from the engine's progress map when it re-attaches to a run already going.
// Events only change the page's numbers; the widgets are redrawn once after
// each drain of the bus, so a run of many small files costs one redraw per
// poll, not one per file.
//
// Interface thread only, except the bulk-delete question, which the engine
// asks from its own worker thread.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QString>

#include "gui/pages/page.h"
#include "models/sync_profile.h"
#include "utils/event_bus.h"

class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tw {
class App;
class SyncEngine;
}  // namespace tw

namespace tw::gui {

class ElidedLabel;

class SyncPage : public Page {
    Q_OBJECT
public:
    static constexpr int CURRENT_FILE_LINES = 4;
    static constexpr int LOG_MAX_LINES = 500;
    static constexpr int SPEED_SAMPLES = 10;
    static constexpr int ATTACH_LOOKS = 20;
    static constexpr int ATTACH_INTERVAL_MS = 100;
    static constexpr int BULK_DELETE_WAIT_S = 120;

    SyncPage(QWidget* parent, App& app);
    // Cancels the run this page started, if any, and waits for its worker.
    ~SyncPage() override;

    void refresh() override;
    void refresh_profiles();
    void retranslate() override;

    // "59s", "1m 1s", "1h 2m": seconds truncated to a whole number.
    static QString format_duration(double seconds);

    bool is_syncing() const { return syncing_; }
    const std::optional<SyncProfile>& current_profile() const { return profile_; }

    // Asks whether mass deletions may go ahead; true allows them. Runs on the
    // interface thread. The default is a modal yes/no box; tests answer it.
    std::function<bool(QWidget* parent, const QString& message)> ask_bulk_delete;
    // Opens the preview of a profile. Empty: the preview is not offered yet;
    // the button is disabled and its tooltip names the command line's.
    std::function<void(QWidget* parent, const SyncProfile& profile)> open_preview;

Q_SIGNALS:
    // The page went from running to idle (completion, error, stop or a start
    // the container refused).
    void run_finished();

private:
    // What the page shows, kept apart from the widgets: events change it, and
    // render() draws it once per drain of the bus.
    struct TargetRow {
        QString caption;          // "Target 1 [SSH]"
        QLabel* status = nullptr;
        // The status as a catalogue key with its values, so that a language
        // switch can draw it again; a literal text when key is empty.
        std::string key;
        std::vector<std::pair<std::string, std::string>> values;
        QString literal;
        QString level;            // "success", "error", "info" or empty (muted)
    };
    struct Progress {
        long long scanned = 0;
        long long copied = 0;
        long long deleted = 0;
        long long errors = 0;
        long long total_bytes = 0;
        long long bytes_done = 0;
        double file_fraction = 0.0;
        QString percent_text = QStringLiteral("0%");
        double byte_fraction = 0.0;
        QString speed = QStringLiteral("-");
        QString eta = QStringLiteral("-");
        QString elapsed = QStringLiteral("-");
        QString bytes = QStringLiteral("-");
        std::deque<double> speeds;
        std::map<int, long long> files_done;  // by target index
        std::optional<QDateTime> started;
        QString current_files[CURRENT_FILE_LINES];
        // The current-file line as a catalogue key (so it follows the
        // language), or a literal text when the key is empty.
        std::string headline_key = "sync.waiting";
        QString headline_literal;
    };

    void build();
    QFrame* add_card(QVBoxLayout* column, int bottom_margin = 8);
    QLabel* add_tile(QGridLayout* grid, int row, int column, const char* name, QLabel** caption);
    void subscribe();

    void on_profile_changed(int index);
    void on_start_stop();
    void on_preview();
    void start();
    void stop();
    void reattach(const std::shared_ptr<SyncEngine>& engine);
    void look_for_engine(int looks_left, unsigned token);
    void on_worker_finished(unsigned token, bool ran, const QString& error);
    void enter_running();
    void enter_idle();
    void reset_progress();

    void draw_route();
    void draw_route_guidance();
    void rebuild_target_rows();
    void load_last_result();
    void draw_last_result_header_only();
    void update_last_run_label();

    // Event reactions: they change the numbers and ask for one redraw.
    void on_started(const Event& e);
    void on_scan_completed(const Event& e);
    void on_total_size(const Event& e);
    void on_progress(const Event& e);
    void on_file_started(const Event& e);
    void on_file_done(const Event& e);
    void on_target_done(const Event& e);
    void on_completed(const Event& e);
    void on_error(const Event& e);
    bool is_own_run(const Event& e) const;
    void set_target_status(int index, std::string key, std::vector<std::pair<std::string, std::string>> values,
                           QString literal, QString level);

    void mark_dirty();
    void render();
    // For the user's own actions: what they did shows at once.
    void render_now();
    void log(const QString& line);
    bool confirm_bulk_delete(const std::string& message);

    App& app_;
    std::shared_ptr<EventBus> bus_;
    std::vector<std::pair<EventType, SubscriptionId>> subscriptions_;

    std::optional<SyncProfile> profile_;
    std::vector<SyncProfile> profiles_;
    bool syncing_ = false;
    std::shared_ptr<SyncEngine> engine_;
    std::string run_profile_id_;
    // Stop was pressed for the current run (maybe before its engine was found).
    bool stop_requested_ = false;
    // Tells one start from the next, so that a late answer of an earlier
    // start's worker or engine look-up changes nothing.
    unsigned run_token_ = 0;
    Progress progress_;
    std::vector<TargetRow> target_rows_;
    QStringList pending_log_;
    QString load_problem_;
    bool dirty_ = false;
    bool render_queued_ = false;
    bool finish_pending_ = false;
    // Set when the page goes: a worker waiting for an answer stops waiting.
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::jthread> workers_;

    // Widgets, in page order.
    QLabel* title_ = nullptr;
    QPushButton* preview_button_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QLabel* profile_caption_ = nullptr;
    QComboBox* profile_box_ = nullptr;
    QLabel* last_run_label_ = nullptr;
    QFrame* route_card_ = nullptr;
    QVBoxLayout* route_layout_ = nullptr;
    QLabel* progress_caption_ = nullptr;
    QLabel* headline_ = nullptr;
    ElidedLabel* file_lines_[CURRENT_FILE_LINES] = {};
    QProgressBar* file_bar_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* targets_caption_ = nullptr;
    QVBoxLayout* targets_layout_ = nullptr;
    QLabel* tile_captions_[8] = {};
    QLabel* tile_scanned_ = nullptr;
    QLabel* tile_copied_ = nullptr;
    QLabel* tile_deleted_ = nullptr;
    QLabel* tile_errors_ = nullptr;
    QLabel* tile_speed_ = nullptr;
    QLabel* tile_eta_ = nullptr;
    QLabel* tile_elapsed_ = nullptr;
    QLabel* tile_bytes_ = nullptr;
    QProgressBar* byte_bar_ = nullptr;
    QLabel* log_caption_ = nullptr;
    QPlainTextEdit* log_box_ = nullptr;
    QFrame* result_card_ = nullptr;
    QVBoxLayout* result_layout_ = nullptr;
};

}  // namespace tw::gui
