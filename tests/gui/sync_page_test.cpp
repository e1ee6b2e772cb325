// The sync page over a real container, real folders and real engine runs:
// what a person sees from pressing start to reading the last run's summary.
#include "gui/pages/sync_page.h"

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/i18n/language.h"
#include "gui/main_window.h"
#include "gui/widgets/elided_label.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"
#include "utils/path_utils.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;

QString tr_key(std::string_view key) { return QString::fromStdString(i18n::t(key)); }

class SyncPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventBus::reset();
        i18n::set_language("ko");
    }
    void TearDown() override {
        window_.reset();
        if (app_) {
            app_->shutdown();
        }
        app_.reset();
        switch_language("ko");
        EventBus::reset();
    }

    // The container over this test's own data folder; the window opens on
    // the sync page.
    void open() {
        if (!app_) {
            make_app();
        }
        window_ = std::make_unique<MainWindow>(*app_);
        window_->resize(1008, 700);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        page_ = static_cast<SyncPage*>(window_->page(QStringLiteral("sync")));
        ASSERT_NE(page_, nullptr);
    }
    void make_app() {
        AppOptions options;
        options.install_crash_handler = false;
        options.desktop_notice = [](const RunNotice&) {};
        options.run_notice = [](const RunReport&) {};
        app_ = std::make_unique<App>(options);
    }

    // A one-way profile from a new source folder holding `count` files of
    // `size` bytes to an empty local target, saved.
    SyncProfile save_profile(const std::string& name, int count, std::size_t size, int bandwidth = 0) {
        const fs::path root = dir_.path() / name;
        SyncProfile p;
        p.name = name;
        p.source.path = (root / "src").string();
        fs::create_directories(p.source.path);
        for (int i = 0; i < count; ++i) {
            test::write_text(root / "src" / fmt::format("f{:03}.bin", i), std::string(size, 'x'));
        }
        SyncEndpoint target;
        target.path = (root / "dst").string();
        p.targets.push_back(target);
        p.bandwidth_limit = bandwidth;
        store().save_profile(p);
        return p;
    }
    ConfigStore& store() {
        if (!app_) {
            make_app();
        }
        return app_->config_store();
    }

    template <typename T>
    T* find(const QString& name) const {
        return page_->findChild<T*>(name);
    }
    QString label(const QString& name) const {
        QLabel* l = find<QLabel>(name);
        return l ? l->text() : QStringLiteral("<missing %1>").arg(name);
    }
    QPushButton* start_button() const { return find<QPushButton>(QStringLiteral("startButton")); }
    QString log_text() const { return find<QPlainTextEdit>(QStringLiteral("syncLog"))->toPlainText(); }
    void select(const SyncProfile& p) {
        auto* box = find<QComboBox>(QStringLiteral("profileBox"));
        const int index = box->findText(QString::fromStdString(p.name));
        ASSERT_GE(index, 0);
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }
    // Publishes like an engine's worker and waits for the window's poll and
    // the page's redraw.
    void publish(EventType type, EventData data) {
        EventBus::instance()->emit(type, std::move(data));
        ASSERT_TRUE(test::eventually([] { return EventBus::instance()->pending() == 0; }));
        QCoreApplication::processEvents();
    }

    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    std::unique_ptr<App> app_;
    std::unique_ptr<MainWindow> window_;
    SyncPage* page_ = nullptr;
};

TEST_F(SyncPageTest, AStartedRunIsFollowedToItsSummary) {
    const SyncProfile profile = save_profile("docs", 40, 3000);
    open();
    select(profile);
    EXPECT_EQ(label(QStringLiteral("lastResultEmpty")), tr_key("log.no_history"));
    EXPECT_EQ(label(QStringLiteral("targetStatus0")), QStringLiteral("  ") + tr_key("sync.waiting"));

    // Whatever order the workers report in, what the bars show never goes back.
    auto* file_bar = find<QProgressBar>(QStringLiteral("fileBar"));
    auto* byte_bar = find<QProgressBar>(QStringLiteral("byteBar"));
    std::vector<int> file_values;
    std::vector<int> byte_values;
    QObject::connect(file_bar, &QProgressBar::valueChanged, [&](int v) { file_values.push_back(v); });
    QObject::connect(byte_bar, &QProgressBar::valueChanged, [&](int v) { byte_values.push_back(v); });
    QSignalSpy finished(page_, &SyncPage::run_finished);

    QTest::mouseClick(start_button(), Qt::LeftButton);
    EXPECT_TRUE(page_->is_syncing());
    EXPECT_EQ(start_button()->text(), tr_key("sync.stop"));
    ASSERT_TRUE(test::eventually([&] { return finished.count() == 1; }));

    EXPECT_FALSE(page_->is_syncing());
    EXPECT_EQ(start_button()->text(), tr_key("sync.start"));
    EXPECT_TRUE(start_button()->isEnabled());
    EXPECT_EQ(label(QStringLiteral("currentFile")), tr_key("sync.complete"));
    EXPECT_TRUE(std::is_sorted(file_values.begin(), file_values.end()));
    EXPECT_TRUE(std::is_sorted(byte_values.begin(), byte_values.end()));
    EXPECT_EQ(file_bar->value(), file_bar->maximum());
    EXPECT_EQ(label(QStringLiteral("percentLabel")), QStringLiteral("100%"));
    EXPECT_EQ(label(QStringLiteral("tile_copied")), QStringLiteral("40"));
    EXPECT_EQ(label(QStringLiteral("tile_errors")), QStringLiteral("0"));
    EXPECT_EQ(label(QStringLiteral("tile_scanned")), QStringLiteral("40"));
    const std::string size = format_size(40 * 3000);
    EXPECT_EQ(label(QStringLiteral("tile_bytes")), QString::fromStdString(size));
    EXPECT_EQ(label(QStringLiteral("targetStatus0")),
              QStringLiteral("  ") + QString::fromStdString(i18n::t("sync.target_done", {{"copied", 40}, {"size", size}})));
    for (int i = 0; i < SyncPage::CURRENT_FILE_LINES; ++i) {
        EXPECT_TRUE(label(QStringLiteral("fileLine%1").arg(i)).isEmpty()) << i;
    }
    EXPECT_TRUE(fs::exists(fs::path(profile.targets[0].path) / "f039.bin")) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Sync started: docs (1 targets)")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Done: 40 files"))) << log_text().toStdString();

    // The history's summary arrives shortly after the completion.
    ASSERT_TRUE(test::eventually([&] { return label(QStringLiteral("lastRunStatus")) == QStringLiteral("SUCCESS"); }));
    EXPECT_TRUE(label(QStringLiteral("lastRunSummary")).startsWith(QStringLiteral("Scanned: 40 | Copied: 40 | Skipped: 0")))
        << label(QStringLiteral("lastRunSummary")).toStdString();
    EXPECT_EQ(find<QLabel>(QStringLiteral("healthText"))->property("level").toString(), QStringLiteral("ok"));
    EXPECT_TRUE(label(QStringLiteral("lastRunLabel")).startsWith(tr_key("sync.last_run") + QStringLiteral(": ")));
}

TEST_F(SyncPageTest, StopEndsASlowRunCancelledAndTheButtonWorksAgain) {
    const SyncProfile profile = save_profile("slow", 12, 512 * 1024, 1);
    open();
    select(profile);
    QTest::mouseClick(start_button(), Qt::LeftButton);
    // Stop only once the page holds the engine and files are moving.
    ASSERT_TRUE(test::eventually([&] { return label(QStringLiteral("tile_bytes")) != QStringLiteral("-"); }));

    QTest::mouseClick(start_button(), Qt::LeftButton);
    EXPECT_FALSE(page_->is_syncing());
    EXPECT_EQ(label(QStringLiteral("currentFile")), tr_key("sync.cancelled"));
    EXPECT_EQ(start_button()->text(), tr_key("sync.start"));
    ASSERT_TRUE(test::eventually([&] { return !app_->is_running(profile.id); }));
    const auto rows = app_->exec_history().get_executions(profile.id, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "cancelled");
    // Files already on their way finish; the rest are never started.
    const auto copied = std::distance(fs::directory_iterator(profile.targets[0].path), fs::directory_iterator());
    EXPECT_LT(copied, 12);

    // The button starts a new run.
    QTest::mouseClick(start_button(), Qt::LeftButton);
    EXPECT_TRUE(page_->is_syncing());
    ASSERT_TRUE(test::eventually([&] { return app_->is_running(profile.id); }));
    QTest::mouseClick(start_button(), Qt::LeftButton);
    ASSERT_TRUE(test::eventually([&] { return !app_->is_running(profile.id); }));
}

TEST_F(SyncPageTest, ARunStartedElsewhereIsShownAndItsCompletionArrives) {
    const SyncProfile profile = save_profile("tray", 6, 512 * 1024, 1);
    make_app();
    auto run = std::async(std::launch::async, [&] { return app_->run_sync_for_profile(profile, true); });
    ASSERT_TRUE(test::eventually([&] { return app_->is_running(profile.id); }));
    open();

    EXPECT_TRUE(page_->is_syncing());
    EXPECT_EQ(start_button()->text(), tr_key("sync.stop"));
    EXPECT_EQ(label(QStringLiteral("currentFile")), ko_en("동기화 진행 중...", "Sync in progress..."));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Re-attached to background sync.")));

    QSignalSpy finished(page_, &SyncPage::run_finished);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(label(QStringLiteral("currentFile")), tr_key("sync.complete"));
    EXPECT_EQ(label(QStringLiteral("tile_copied")), QStringLiteral("6"));
    ASSERT_TRUE(run.get().has_value());

    // A run the tray starts while the page shows the profile is followed too,
    // stop button included.
    fs::remove_all(profile.targets[0].path);
    app_->run_quick_sync(profile.id);
    ASSERT_TRUE(test::eventually([&] { return page_->is_syncing(); }));
    EXPECT_EQ(start_button()->text(), tr_key("sync.stop"));
    QTest::mouseClick(start_button(), Qt::LeftButton);
    ASSERT_TRUE(test::eventually([&] { return !app_->is_running(profile.id); }));
    EXPECT_EQ(app_->exec_history().get_executions(profile.id, 1).at(0)["status"], "cancelled");
}

TEST_F(SyncPageTest, ProfilesThatCannotRunSayWhy) {
    SyncProfile disabled = save_profile("disabled", 1, 10);
    disabled.targets[0].enabled = false;
    store().save_profile(disabled);
    SyncProfile missing = save_profile("missing", 0, 0);
    missing.source.path = (dir_.path() / "nowhere").string();
    store().save_profile(missing);
    open();

    select(disabled);
    EXPECT_EQ(label(QStringLiteral("routeTarget0State")), tr_key("common.inactive"));
    EXPECT_EQ(label(QStringLiteral("targetWaiting")), tr_key("sync.waiting"));
    QTest::mouseClick(start_button(), Qt::LeftButton);
    EXPECT_FALSE(page_->is_syncing());
    EXPECT_TRUE(log_text().endsWith(tr_key("error.no_target")));

    // A source folder that is gone: the run fails with the engine's words.
    select(missing);
    QSignalSpy finished(page_, &SyncPage::run_finished);
    QTest::mouseClick(start_button(), Qt::LeftButton);
    ASSERT_TRUE(test::eventually([&] { return finished.count() == 1; }));
    EXPECT_EQ(label(QStringLiteral("currentFile")), tr_key("sync.error"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Error: "))) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QString::fromStdString(missing.source.path))) << log_text().toStdString();
}

TEST_F(SyncPageTest, LongNamesAndADamagedProfilesFileKeepTheWindowWhole) {
    const std::string long_name(200, 'n');
    SyncProfile p = save_profile("long", 1, 10);
    p.name = long_name;
    p.targets[0].path = (dir_.path() / std::string(180, 'd') / std::string(180, 'e')).string();
    store().save_profile(p);
    open();
    select(p);
    QCoreApplication::processEvents();
    EXPECT_LE(window_->width(), 1008);
    auto* path = find<ElidedLabel>(QStringLiteral("routeTarget0Path"));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->full_text(), QString::fromStdString(p.targets[0].path));
    EXPECT_NE(path->text(), path->full_text());
    EXPECT_TRUE(path->text().contains(QStringLiteral("…")));

    window_.reset();
    test::write_text(fs::path(store().data_dir()) / "profiles.json", "{\"profiles\": [ {\"name\": ");
    open();
    EXPECT_EQ(find<QComboBox>(QStringLiteral("profileBox"))->currentText(), tr_key("common.no_profiles"));
    EXPECT_EQ(label(QStringLiteral("routeGuidance")), tr_key("sync.no_profile"));
    EXPECT_TRUE(label(QStringLiteral("profilesProblem")).contains(QStringLiteral("profiles.json")));
    QTest::mouseClick(start_button(), Qt::LeftButton);
    EXPECT_FALSE(page_->is_syncing());
}

TEST_F(SyncPageTest, MassDeletionsWaitForTheAnswer) {
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "yes" : "no");
        SyncProfile p = save_profile(allow ? "mirror_yes" : "mirror_no", 2, 10);
        p.sync_mode = SyncMode::MIRROR;
        store().save_profile(p);
        const fs::path target = p.targets[0].path;
        // More than ten files in all, or the share of deletions is not judged.
        for (int i = 0; i < 12; ++i) {
            test::write_text(target / fmt::format("old{}.txt", i), "old");
        }
        if (!window_) {
            open();
        } else {
            page_->refresh_profiles();
        }
        select(p);
        QString asked;
        page_->ask_bulk_delete = [&](QWidget*, const QString& message) {
            asked = message;
            return allow;
        };
        QSignalSpy finished(page_, &SyncPage::run_finished);
        QTest::mouseClick(start_button(), Qt::LeftButton);
        ASSERT_TRUE(test::eventually([&] { return finished.count() >= 1 && !app_->is_running(p.id); }));
        EXPECT_FALSE(asked.isEmpty());
        EXPECT_EQ(fs::exists(target / "old0.txt"), !allow);
        EXPECT_TRUE(fs::exists(target / "f001.bin"));
    }
}

// Events of the engine, published as its workers do.
TEST_F(SyncPageTest, EventsDriveTheNumbers) {
    open();
    publish(EventType::SYNC_TOTAL_SIZE, {{"total_bytes", 1000}});
    // The ETA is the bytes left over the mean of the last ten speeds.
    for (double speed : {10.0, 20.0, 30.0, 40.0}) {
        publish(EventType::SYNC_FILE_DONE, {{"file", "a"}, {"bytes", 10}, {"speed", speed}, {"status", "done"}, {"action", "copy"}});
    }
    EXPECT_EQ(label(QStringLiteral("tile_eta")), SyncPage::format_duration(960 / 25.0));
    EXPECT_EQ(label(QStringLiteral("tile_speed")), QString::fromStdString(format_speed(40)));
    EXPECT_EQ(label(QStringLiteral("tile_copied")), QStringLiteral("4"));
    for (int i = 0; i < 8; ++i) {
        publish(EventType::SYNC_FILE_DONE, {{"file", "b"}, {"bytes", 0}, {"speed", 100.0}, {"status", "failed"}, {"action", "copy"}});
    }
    // Twelve samples: the first two no longer count; failed files add nothing.
    EXPECT_EQ(label(QStringLiteral("tile_eta")), SyncPage::format_duration(960 / ((30 + 40 + 800) / 10.0)));
    EXPECT_EQ(label(QStringLiteral("tile_copied")), QStringLiteral("4"));

    // Four files are shown at once; a fifth waits for a free line.
    for (int i = 1; i <= 5; ++i) {
        publish(EventType::SYNC_FILE_STARTED, {{"file", fmt::format("file{}", i)}});
    }
    EXPECT_EQ(label(QStringLiteral("fileLine3")), QStringLiteral("➜ file4"));
    publish(EventType::SYNC_FILE_DONE, {{"file", "file2"}, {"bytes", 0}, {"status", "done"}, {"action", "delete"}});
    EXPECT_TRUE(label(QStringLiteral("fileLine1")).isEmpty());
    EXPECT_EQ(label(QStringLiteral("tile_deleted")), QStringLiteral("1"));
    publish(EventType::SYNC_FILE_STARTED, {{"file", "file6"}});
    EXPECT_EQ(label(QStringLiteral("fileLine1")), QStringLiteral("➜ file6"));

    publish(EventType::SYNC_PROGRESS, {{"target_index", 0}, {"files_done", 7}, {"files_total", 9}});
    EXPECT_EQ(label(QStringLiteral("percentLabel")), QStringLiteral("77%  (7/9)"));

    // The log keeps the newest 500 lines.
    for (int i = 0; i < 520; ++i) {
        EventBus::instance()->emit(EventType::SCAN_COMPLETED, {{"count", i}});
    }
    ASSERT_TRUE(test::eventually([] { return EventBus::instance()->pending() == 0; }));
    QCoreApplication::processEvents();
    const QStringList lines = log_text().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), SyncPage::LOG_MAX_LINES);
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral("Scanned: 519 files")));
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("Scanned: 20 files")));
}

TEST(SyncPageFormat, DurationsDropSmallerUnitsAsTheyGrow) {
    const std::pair<double, const char*> cases[] = {
        {0, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {61, "1m 1s"}, {3599, "59m 59s"}, {3725, "1h 2m"}, {-3, "0s"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(SyncPage::format_duration(seconds), QString::fromLatin1(expected)) << seconds;
    }
}

}  // namespace
}  // namespace tw::gui
