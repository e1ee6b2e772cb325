// The sync page over a real container, real folders and real engine runs:
// what a person sees from pressing start to reading the last run's summary.
#include "gui/pages/sync_page.h"

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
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
#include "gui/bridge/prompter.h"
#include "gui/bridge/run_controller.h"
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

// Looks up the text for a key in whatever language is current at the moment of the call, so
// expectations follow the language the fixture set and do not hard-code either translation.
QString tr_key(std::string_view key) { return QString::fromStdString(i18n::t(key)); }

// Members are built in declaration order, so dir_ must stay above appdata_: the APPDATA variable
// is pointed into the test's own temporary folder before any App or ConfigStore is made.
class SyncPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus is reached as a process-wide instance, so it is reset at both ends of each test
        // to keep one test's events out of the next.
        EventBus::reset();
        // Korean is set first because the expected notice titles and the missing-source message
        // below are Korean literals.
        i18n::set_language("ko");
    }
    void TearDown() override {
        // The window is dropped before the app because it was built over *app_; the app is then
        // shut down before it is destroyed.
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
        // The app may already exist because store() made it to save profiles, or because a test
        // reset only the window and opens it again over the same app.
        if (!app_) {
            make_app();
        }
        window_ = std::make_unique<MainWindow>(*app_);
        // 1008 is the width the long-names test later checks the window has not grown past.
        window_->resize(1008, 700);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // The cast trusts that the page registered as "sync" is a SyncPage; the null check only
        // catches a missing page.
        page_ = static_cast<SyncPage*>(window_->page(QStringLiteral("sync")));
        ASSERT_NE(page_, nullptr);
    }
    void make_app() {
        AppOptions options;
        options.install_crash_handler = false;
        // Notices are appended under notices_mutex_ because the tests read notices_ while polling
        // with test::eventually.
        options.desktop_notice = [this](const RunNotice& notice) {
            std::lock_guard lock(notices_mutex_);
            notices_.push_back(notice);
        };
        options.run_notice = [](const RunReport&) {};
        app_ = std::make_unique<App>(options);
    }

    // A one-way profile from a new source folder holding `count` files of
    // `size` bytes to an empty local target, saved.
    SyncProfile save_profile(const std::string& name, int count, std::size_t size, int bandwidth = 0) {
        // Each profile gets its own folder named after it, so profiles in one test never share
        // files. For example, name "normal" with count 5 and size 100 gives normal/src/f000.bin to
        // f004.bin, 100 'x' bytes each, and a dst folder that is not created.
        const fs::path root = dir_.path() / name;
        SyncProfile p;
        p.name = name;
        p.source.path = (root / "src").string();
        fs::create_directories(p.source.path);
        for (int i = 0; i < count; ++i) {
            // The {:03} padding keeps names like f000, f001 and f011 in order when listed.
            test::write_text(root / "src" / fmt::format("f{:03}.bin", i), std::string(size, 'x'));
        }
        SyncEndpoint target;
        target.path = (root / "dst").string();
        p.targets.push_back(target);
        p.bandwidth_limit = bandwidth;
        store().save_profile(p);
        return p;
    }
    // Makes the app on demand so profiles can be saved before open(), which then reuses this same
    // app.
    ConfigStore& store() {
        if (!app_) {
            make_app();
        }
        return app_->config_store();
    }

    template <typename T>
    T* find(const QString& name) const {
        // Searches the page's whole child tree by object name and yields nullptr when nothing
        // matches.
        return page_->findChild<T*>(name);
    }
    QString label(const QString& name) const {
        QLabel* l = find<QLabel>(name);
        // A missing label gives "<missing name>" rather than a null dereference, so a comparison
        // fails and names the widget.
        return l ? l->text() : QStringLiteral("<missing %1>").arg(name);
    }
    // full_text is used because the visible text of an ElidedLabel may be cut short with "…".
    QString headline() const { return find<ElidedLabel>(QStringLiteral("runHeadline"))->full_text(); }
    QPushButton* start_button() const { return find<QPushButton>(QStringLiteral("startButton")); }
    QString log_text() const { return find<QPlainTextEdit>(QStringLiteral("syncLog"))->toPlainText(); }
    void select(const SyncProfile& p) {
        auto* box = find<QComboBox>(QStringLiteral("profileBox"));
        // findText matches exactly and returns the first match, so profiles compared here need
        // distinct names.
        const int index = box->findText(QString::fromStdString(p.name));
        ASSERT_GE(index, 0);
        box->setCurrentIndex(index);
        // setCurrentIndex alone does not emit activated, which Qt sends only for user choices, so
        // it is emitted by hand to act like one.
        Q_EMIT box->activated(index);
    }
    // Publishes like an engine's worker and waits for the window's poll and
    // the page's redraw.
    void publish(EventType type, EventData data) {
        EventBus::instance()->emit(type, std::move(data));
        // A pending count of zero means the window's poll has taken the event; processEvents then
        // lets the page's queued redraw run.
        ASSERT_TRUE(test::eventually([] { return EventBus::instance()->pending() == 0; }));
        QCoreApplication::processEvents();
    }

    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    std::unique_ptr<App> app_;
    std::unique_ptr<MainWindow> window_;
    // Owned by window_; it is left dangling after window_.reset() until open() sets it again.
    SyncPage* page_ = nullptr;
    std::mutex notices_mutex_;
    std::vector<RunNotice> notices_;
};

// A prompter that answers the bulk-delete question at once and remembers it.
class AnsweringPrompter : public Prompter {
public:
    explicit AnsweringPrompter(bool answer) : answer_(answer) {}
    bool allow_bulk_delete(QWidget*, const QString&, int count, const QString&) override {
        // Records the count from the last question, so 0 means the prompter was never asked.
        asked = count;
        return answer_;
    }
    int asked = 0;

private:
    bool answer_;
};

// Every place a run's end is shown says the same thing: the headline, the
// button, the target row, the status bar, the desktop notice and the
// history row.
TEST_F(SyncPageTest, EveryEndIsToldAlikeEverywhere) {
    // Each case names a way a run can end, with what every surface should show. headline gives an
    // expected prefix, history the status column, and tone the headline label's "tone" property.
    struct Case {
        const char* name;
        std::function<SyncProfile()> make;
        bool stop = false;
        bool answer = false;
        // What the headline starts with, and the notice's title.
        std::function<QString(const SyncProfile&)> headline;
        std::string notice;
        std::string history;
        QString tone;
    };
    const auto cases = std::vector<Case>{
        {"normal end", [&] { return save_profile("normal", 5, 100); }, false, false,
         [](const SyncProfile&) { return text("run.done", {{"copied", 5}}); }, "✓ 동기화 완료", "success",
         QStringLiteral("success")},
        {"stop mid-run", [&] { return save_profile("stopped", 12, 256 * 1024, 1); }, true, false,
         [](const SyncProfile&) { return text("run.cancelled", {{"done", 0}, {"total", 12}}).section(QLatin1Char(' '), 0, 0); },
         "⏹ 동기화 취소됨", "cancelled", QStringLiteral("warning")},
        {"target that cannot be written",
         [&] {
             SyncProfile p = save_profile("blocked", 3, 10);
             // A plain file sits where the target folder should be, so the run cannot create or
             // write the target.
             test::write_text(p.targets[0].path, "a file where the folder should be");
             return p;
         },
         false, false, [](const SyncProfile&) { return text("run.failed", {{"error", ""}}); }, "✕ 동기화 실패", "failed",
         QStringLiteral("error")},
        {"missing source",
         [&] {
             SyncProfile p = save_profile("missing", 0, 0);
             // The source is moved to a folder that is never created, and the profile is saved
             // again so the store holds that path.
             p.source.path = (dir_.path() / "nowhere").string();
             store().save_profile(p);
             return p;
         },
         false, false,
         [](const SyncProfile& p) {
             return text("run.failed", {{"error", "소스 경로에 접근할 수 없습니다: " + p.source.path}});
         },
         "✕ 동기화 실패", "failed", QStringLiteral("error")},
        {"held-back deletions",
         [&] {
             SyncProfile p = save_profile("held", 2, 10);
             // In mirror mode the twelve old target files are candidates for deletion. The
             // prompter answers no, so the run ends as "success" in history but with a warning
             // tone and a held count of 12.
             p.sync_mode = SyncMode::MIRROR;
             store().save_profile(p);
             // More than ten files in all, or the share of deletions is not judged.
             for (int i = 0; i < 12; ++i) {
                 test::write_text(fs::path(p.targets[0].path) / fmt::format("old{:02}.txt", i), "old");
             }
             return p;
         },
         false, false,
         [](const SyncProfile&) { return text("run.done", {{"copied", 2}}) + text("run.held", {{"count", 12}}); },
         "⚠ 동기화 완료 (삭제 12건 보류)", "success", QStringLiteral("warning")},
    };
    // All profiles are saved before open(), so every one already exists in the store when the
    // window first reads it.
    std::vector<SyncProfile> profiles;
    for (const Case& c : cases) {
        profiles.push_back(c.make());
    }
    open();
    // The prompter answers no to any bulk delete; run() keeps a count of what it was asked.
    auto prompter = std::make_shared<AnsweringPrompter>(false);
    window_->runs().set_prompter(prompter);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const SyncProfile& profile = profiles[i];
        SCOPED_TRACE(c.name);
        select(profile);
        // The spy is made per case before the click, so a count of 1 belongs to this case's run
        // alone.
        QSignalSpy finished(page_, &SyncPage::run_finished);
        QTest::mouseClick(start_button(), Qt::LeftButton);
        EXPECT_TRUE(page_->is_syncing());
        EXPECT_EQ(start_button()->text(), tr_key("sync.stop"));
        if (c.stop) {
            // A bytes tile other than "-" shows the run has reported progress, so the stop click
            // lands mid-run.
            ASSERT_TRUE(test::eventually([&] { return label(QStringLiteral("tile_bytes")) != QStringLiteral("-"); }));
            QTest::mouseClick(start_button(), Qt::LeftButton);
            // Until the engine has ended: a disabled "stopping" button, and a
            // click on it starts nothing.
            EXPECT_EQ(start_button()->text(), tr_key("run.stopping"));
            EXPECT_FALSE(start_button()->isEnabled());
            // A click on the disabled button emits nothing, so the headline must still read
            // "stopping".
            QTest::mouseClick(start_button(), Qt::LeftButton);
            EXPECT_EQ(headline(), tr_key("run.stopping"));
        }
        // The page's finished signal and the app's running flag are awaited separately before
        // history, notices and the target folder are read.
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
        ASSERT_TRUE(test::eventually([&] { return !app_->is_running(profile.id); }));

        const QString shown = headline();
        // Only a prefix is compared, because the headline may carry more after it; on failure the
        // whole headline and the log are printed.
        EXPECT_TRUE(shown.startsWith(c.headline(profile))) << shown.toStdString() << " / " << log_text().toStdString();
        EXPECT_EQ(label(QStringLiteral("currentFile")), shown);
        EXPECT_EQ(find<QLabel>(QStringLiteral("runHeadline"))->property("tone").toString(), c.tone);
        EXPECT_EQ(start_button()->text(), tr_key("sync.start"));
        EXPECT_TRUE(start_button()->isEnabled());
        const QString status_bar = window_->findChild<QLabel*>(QStringLiteral("statusText"))->text();
        // The status bar is checked as "name: " followed by the first 20 characters of the
        // headline, not the whole text.
        EXPECT_TRUE(status_bar.startsWith(QString::fromStdString(profile.name) + QStringLiteral(": ") + shown.left(20)))
            << status_bar.toStdString();
        const QString target_row = label(QStringLiteral("targetStatus0"));
        if (c.stop) {
            EXPECT_TRUE(target_row.trimmed().startsWith(tr_key("sync.cancelled"))) << target_row.toStdString();
            // A cancelled run must not leave the file bar at its maximum.
            EXPECT_FALSE(find<QProgressBar>(QStringLiteral("fileBar"))->value() ==
                         find<QProgressBar>(QStringLiteral("fileBar"))->maximum());
        } else if (c.tone == QStringLiteral("error") && !profile.targets.empty() && fs::is_regular_file(profile.targets[0].path)) {
            EXPECT_EQ(target_row.trimmed(), tr_key("run.target_failed"));
            // The reason is on the row, where the user looks.
            EXPECT_FALSE(label(QStringLiteral("targetReasons0")).isEmpty());
        }
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(notices_mutex_);
            // Notices from earlier cases stay in the vector, so the wait is for the newest one to
            // name this profile.
            return !notices_.empty() && notices_.back().profile_name == profile.name;
        }));
        {
            std::lock_guard lock(notices_mutex_);
            EXPECT_EQ(notices_.back().shown.title, c.notice);
            EXPECT_TRUE(notices_.back().shown.message.starts_with(profile.name + ": "));
        }
        // Asks for at most one row, the latest run of this profile; its fields are read by column
        // name.
        const auto rows = app_->exec_history().get_executions(profile.id, 1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["status"], c.history);
        EXPECT_EQ(find<QLabel>(QStringLiteral("lastRunStatus"))->property("status").toString(),
                  QString::fromStdString(c.history));
        if (c.stop) {
            // The run keeps in its row the files it did copy.
            const auto copied = std::distance(fs::directory_iterator(profile.targets[0].path), fs::directory_iterator());
            EXPECT_LT(copied, 12);
            EXPECT_EQ(rows[0]["files_copied"].get<long long>(), copied);
        }
        if (c.name == std::string("held-back deletions")) {
            // 12 is the number of old files, and old00.txt surviving shows the "no" answer held
            // the deletions back.
            EXPECT_EQ(prompter->asked, 12);
            EXPECT_TRUE(fs::exists(fs::path(profile.targets[0].path) / "old00.txt"));
        }
    }
}

// Three profiles check that the page's cards, headline and button belong only to the profile
// chosen in the box.
TEST_F(SyncPageTest, TheCardsBelongToTheChosenProfile) {
    const SyncProfile first = save_profile("first", 4, 100);
    const SyncProfile slow = save_profile("slow", 8, 256 * 1024, 1);
    const SyncProfile never = save_profile("never", 1, 10);
    open();
    select(first);
    QSignalSpy finished(page_, &SyncPage::run_finished);
    QTest::mouseClick(start_button(), Qt::LeftButton);
    ASSERT_TRUE(test::eventually([&] { return finished.count() == 1; }));
    EXPECT_EQ(headline(), text("run.done", {{"copied", 4}}));

    // A profile that never ran shows nothing of the other's run.
    select(never);
    // A profile with no runs shows the waiting headline, a copied tile of "0" and the
    // empty-history label, not the first profile's results.
    EXPECT_EQ(headline(), tr_key("sync.waiting"));
    EXPECT_EQ(label(QStringLiteral("tile_copied")), QStringLiteral("0"));
    EXPECT_EQ(label(QStringLiteral("lastResultEmpty")), tr_key("log.no_history"));
    EXPECT_EQ(label(QStringLiteral("targetStatus0")).trimmed(), tr_key("sync.waiting"));

    // Back to the first: its last run again.
    select(first);
    EXPECT_EQ(headline(), text("run.done", {{"copied", 4}}));

    // A run of another profile started by the tray is named, not drawn as this one's.
    app_->run_quick_sync(slow.id);
    ASSERT_TRUE(test::eventually([&] { return !label(QStringLiteral("otherProfileRun")).isEmpty(); }));
    EXPECT_TRUE(label(QStringLiteral("otherProfileRun")).contains(QStringLiteral("slow")));
    // Another profile's run changes neither this profile's headline nor its start button.
    EXPECT_EQ(headline(), text("run.done", {{"copied", 4}}));
    EXPECT_TRUE(start_button()->isEnabled());
    EXPECT_EQ(start_button()->text(), tr_key("sync.start"));
    // Choosing it follows that run, stop button included.
    select(slow);
    EXPECT_TRUE(page_->is_syncing());
    EXPECT_EQ(start_button()->text(), tr_key("sync.stop"));
    QTest::mouseClick(start_button(), Qt::LeftButton);
    ASSERT_TRUE(test::eventually([&] { return !app_->is_running(slow.id); }));
    ASSERT_TRUE(test::eventually([&] { return !page_->is_syncing(); }));
    EXPECT_TRUE(headline().startsWith(tr_key("sync.cancelled")));
}

TEST_F(SyncPageTest, ARunStartedBeforeTheWindowOpenedIsFollowedToItsEnd) {
    const SyncProfile profile = save_profile("tray", 6, 256 * 1024, 1);
    make_app();
    // The run is started on another thread before the window exists. Even if an assertion returns
    // early, the std::async future's destructor blocks until the run ends, before TearDown shuts
    // the app down.
    auto run = std::async(std::launch::async, [&] { return app_->run_sync_for_profile(profile, true); });
    ASSERT_TRUE(test::eventually([&] { return app_->is_running(profile.id); }));
    open();
    EXPECT_TRUE(page_->is_syncing());
    EXPECT_EQ(start_button()->text(), tr_key("sync.stop"));
    QSignalSpy finished(page_, &SyncPage::run_finished);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(headline(), text("run.done", {{"copied", 6}}));
    EXPECT_EQ(label(QStringLiteral("tile_copied")), QStringLiteral("6"));
    // get() waits for the run's result and requires it to hold a value.
    ASSERT_TRUE(run.get().has_value());
}

TEST_F(SyncPageTest, LongNamesAndADamagedProfilesFileKeepTheWindowWhole) {
    // A 200-character name and a target path with two 180-character parts, which is never created,
    // test that long text is elided, not widened.
    const std::string long_name(200, 'n');
    SyncProfile p = save_profile("long", 1, 10);
    p.name = long_name;
    p.targets[0].path = (dir_.path() / std::string(180, 'd') / std::string(180, 'e')).string();
    store().save_profile(p);
    open();
    select(p);
    QCoreApplication::processEvents();
    // The window must not grow past the 1008 pixels open() gave it.
    EXPECT_LE(window_->width(), 1008);
    auto* path = find<ElidedLabel>(QStringLiteral("routeTarget0Path"));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->full_text(), QString::fromStdString(p.targets[0].path));
    EXPECT_NE(path->text(), path->full_text());
    EXPECT_TRUE(path->text().contains(QStringLiteral("…")));

    // Only the window is dropped; the same app is reused when open() runs again.
    window_.reset();
    // Truncated JSON is written over the saved profiles, so the reopened page must show no
    // profiles and name the damaged file.
    test::write_text(fs::path(store().data_dir()) / "profiles.json", "{\"profiles\": [ {\"name\": ");
    open();
    EXPECT_EQ(find<QComboBox>(QStringLiteral("profileBox"))->currentText(), tr_key("common.no_profiles"));
    EXPECT_EQ(label(QStringLiteral("routeGuidance")), tr_key("sync.no_profile"));
    EXPECT_TRUE(label(QStringLiteral("profilesProblem")).contains(QStringLiteral("profiles.json")));
    // With no profile chosen, a start click must not begin a run.
    QTest::mouseClick(start_button(), Qt::LeftButton);
    EXPECT_FALSE(page_->is_syncing());
}

TEST(SyncPageFormat, DurationsDropSmallerUnitsAsTheyGrow) {
    // Fractions are cut, not rounded (59.9 gives "59s"), and negatives give "0s". Hours drop the
    // seconds: 3725 is 3600 + 120 + 5, shown as "1h 2m".
    const std::pair<double, const char*> cases[] = {
        {0, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {61, "1m 1s"}, {3599, "59m 59s"}, {3725, "1h 2m"}, {-3, "0s"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(format_duration(seconds), QString::fromLatin1(expected)) << seconds;
    }
}

}  // namespace
}  // namespace tw::gui
