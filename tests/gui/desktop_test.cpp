// The desktop program around the window: the tray icon and its menu, the
// start (shown or minimised), the one close path, the start-up update check
// and a second start bringing the window forward. Each test has its own data
// folder and container; the process is never really ended.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/desktop_app.h"
#include "gui/i18n/language.h"
#include "gui/instance_server.h"
#include "gui/main_window.h"
#include "gui/tray_service.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"
#include "quiet_app.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;

// A tiny HTTP site on 127.0.0.1 serving one version manifest, answered on
// the interface thread (so the test's waiting drives it).
class ManifestSite {
public:
    // Listens on port 0 so the system picks a free port, which base_url then reports. A request's
    // bytes are gathered until the blank line that ends its headers. Only a GET of
    // /download/version.json receives the manifest with 200; anything else gets a 404 with a short
    // body. The socket is closed after the answer and deleted once disconnected.
    explicit ManifestSite(std::string manifest) : manifest_(std::move(manifest)) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                QObject::connect(client, &QTcpSocket::readyRead, client, [this, client] {
                    request_ += client->readAll();
                    if (!request_.contains("\r\n\r\n")) {
                        return;
                    }
                    const bool is_manifest = request_.startsWith("GET /download/version.json ");
                    ++requests_;
                    request_.clear();
                    const std::string body = is_manifest ? manifest_ : "not here";
                    // Content-Length is the body's byte count, and Connection: close tells the
                    // client that the answer ends with the connection.
                    client->write(fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\n"
                                              "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                              is_manifest ? "200 OK" : "404 Not Found", body.size(), body)
                                      .c_str());
                    client->disconnectFromHost();
                });
                QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            }
        });
    }
    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", server_.serverPort()); }
    // Counts every complete request, the 404s included; the last test compares it before and after
    // a start.
    int requests() const { return requests_; }

private:
    const std::string manifest_;
    QTcpServer server_;
    QByteArray request_;
    int requests_ = 0;
};

// A fresh data folder and container per test; settings are written before
// the container reads them. The update check is off unless a test turns it
// on, so no test ever asks the real download site.
class DesktopTest : public ::testing::Test {
protected:
    // Runs after the members are built, so APPDATA already points into this test's folder when the
    // settings are written there. The update check is switched off before any App exists to read
    // it.
    void SetUp() override {
        EventBus::reset();
        i18n::set_language("ko");
        change_settings({{"auto_update_check", false}});
    }
    // The shell is built on the App and goes first. app_ stays empty in a test that never called
    // app(). The language is put back because some tests switch it.
    void TearDown() override {
        shell_.reset();
        if (app_) {
            app_->shutdown();
            app_.reset();
        }
        switch_language("ko");
        EventBus::reset();
    }

    // Read, update, write: keys not named in changes keep their stored values, so changes
    // accumulate over calls within a test.
    void change_settings(const ordered_json& changes) {
        ConfigStore store;
        ordered_json settings = store.load_settings();
        settings.update(changes);
        store.save_settings(settings);
    }

    // A one-way profile from a new source folder holding `files` of `size`
    // bytes each, saved after the ones saved before.
    SyncProfile save_profile(const std::string& name, int files = 1, std::size_t size = 16) {
        // Files are named f00.bin, f01.bin and so on, each filled with x. The target folder is not
        // created here, so it exists afterwards only if a run wrote to it.
        const fs::path root = dir_.path() / name;
        SyncProfile p;
        p.name = name;
        p.source.path = (root / "src").string();
        fs::create_directories(p.source.path);
        for (int i = 0; i < files; ++i) {
            test::write_text(root / "src" / fmt::format("f{:02}.bin", i), std::string(size, 'x'));
        }
        SyncEndpoint target;
        target.path = (root / "dst").string();
        p.targets.push_back(target);
        ConfigStore().save_profile(p);
        return p;
    }

    // `files` half-megabyte files at 1 MB/s: half a second each unless cancelled.
    SyncProfile save_slow_profile(const std::string& name, int files) {
        // Twelve such files take about six seconds, which gives a test time to act in the middle
        // of the run. The profile is saved a second time so the stored copy carries the limit.
        SyncProfile slow = save_profile(name, files, 512 * 1024);
        slow.bandwidth_limit = 1;
        ConfigStore().save_profile(slow);
        return slow;
    }

    App& app() {
        // The App is created on first use, so a test can write settings and profiles before
        // anything reads them.
        if (!app_) {
            app_ = std::make_unique<App>(test::quiet_app_options());
        }
        return *app_;
    }

    // Outward effects are recorded instead of performed: exit codes, desktop notices and quit
    // questions land in exits_, notices_ and questions_.
    DesktopOptions options(bool tray_available = true) {
        DesktopOptions o;
        o.tray_available = [tray_available] { return tray_available; };
        o.exit = [this](int code) { exits_.push_back(code); };
        o.notice = [this](const std::string& title, const std::string& message) {
            notices_.emplace_back(title, message);
        };
        // A question nobody expects is recorded and answered No.
        o.ask_quit = [this](QWidget*, const QString& question) {
            questions_.push_back(question);
            return false;
        };
        // Zero delays start the update check at once. The wizard is off, so a start without
        // profiles opens nothing extra.
        o.update_check_delay = std::chrono::milliseconds(0);
        o.update_dialog_delay = std::chrono::milliseconds(0);
        o.wizard_without_profiles = false;
        return o;
    }

    DesktopShell& start(DesktopOptions o) {
        // Assigning destroys any shell from before, so each call starts from a new shell over the
        // same App.
        shell_ = std::make_unique<DesktopShell>(app(), std::move(o));
        shell_->start();
        return *shell_;
    }

    QAction* tray_action(const char* name) const {
        // findChild searches the whole tree below the menu by object name and returns null when
        // nothing matches.
        return shell_->tray()->menu()->findChild<QAction*>(QString::fromLatin1(name));
    }

    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    std::unique_ptr<App> app_;
    std::unique_ptr<DesktopShell> shell_;
    std::vector<int> exits_;
    std::vector<QString> questions_;
    std::vector<std::pair<std::string, std::string>> notices_;
};

// The menu's shape: object names of its items, "-" for a separator.
std::vector<std::string> menu_shape(const QMenu& menu) {
    std::vector<std::string> shape;
    for (const QAction* a : menu.actions()) {
        shape.push_back(a->isSeparator() ? "-" : a->objectName().toStdString());
    }
    return shape;
}

// With no profile saved, the quick-sync submenu and the separator around it are left out.
TEST_F(DesktopTest, TrayMenuWithoutProfilesHoldsOnlyOpenAndQuit) {
    start(options());
    QMenu* menu = shell_->tray()->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_shape(*menu), (std::vector<std::string>{"trayOpen", "-", "trayQuit"}));
    EXPECT_EQ(menu->defaultAction(), tray_action("trayOpen"));
}

// Zeta is saved first, so listing it first shows stored order, not alphabetical order. Only Alpha
// runs: Zeta's target folder is never created, and the history holds one execution for Alpha.
TEST_F(DesktopTest, TrayQuickSyncListsTheSavedProfilesInStoredOrderAndRunsTheChosenOne) {
    const SyncProfile zeta = save_profile("Zeta");
    const SyncProfile alpha = save_profile("Alpha");
    start(options());

    QMenu* menu = shell_->tray()->menu();
    EXPECT_EQ(menu_shape(*menu), (std::vector<std::string>{"trayOpen", "-", "trayQuickSync", "-", "trayQuit"}));
    const QList<QAction*> entries = tray_action("trayQuickSync")->menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), "Zeta");
    EXPECT_EQ(entries[1]->text(), "Alpha");

    entries[1]->trigger();
    const fs::path copied = fs::path(alpha.targets[0].path) / "f00.bin";
    EXPECT_TRUE(test::eventually([&] { return fs::exists(copied) && !app().is_running(alpha.id); }));
    EXPECT_FALSE(fs::exists(zeta.targets[0].path));
    EXPECT_EQ(app().exec_history().get_executions(alpha.id).size(), 1u);

    // The texts follow the language; the profile names stay.
    const std::vector<std::pair<std::string, std::vector<QString>>> languages = {
        {"en", {"Open Tarnwick", "Quick Sync", "Quit"}},
        {"ko", {"Tarnwick 열기", "빠른 동기화", "종료"}},
    };
    for (const auto& [lang, texts] : languages) {
        // entries holds the QAction objects from before the switch, so the last check relies on
        // the submenu being relabelled in place rather than rebuilt.
        switch_language(lang);
        // The change reaches the menu as a posted event.
        EXPECT_TRUE(test::eventually([&] {
            return tray_action("trayOpen")->text() == texts[0] && tray_action("trayQuickSync")->text() == texts[1] &&
                   tray_action("trayQuit")->text() == texts[2];
        })) << lang;
        EXPECT_EQ(entries[0]->text(), "Zeta") << lang;
    }
}

TEST_F(DesktopTest, StartsMinimisedOnlyWhereANotificationAreaCanBringTheWindowBack) {
    struct Case {
        const char* what;
        bool argument;  // --minimized
        bool setting;   // start_minimized
        bool tray;
        bool shown;
        std::vector<std::string> info, warnings;
    };
    // The window starts hidden only when a tray is there to bring it back. Without one, either
    // request is ignored with a warning and the window is shown.
    const std::vector<Case> cases = {
        {"plain start", false, false, true, true, {}, {}},
        {"--minimized", true, false, true, false, {"트레이 최소화 시작"}, {}},
        {"setting", false, true, true, false, {"트레이 최소화 시작"}, {}},
        {"--minimized without a tray", true, false, false, true, {}, {"알림 영역이 없어 창을 표시합니다 (--minimized 무시)"}},
        {"setting without a tray", false, true, false, true, {}, {"알림 영역이 없어 창을 표시합니다 (--minimized 무시)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case keeps the same App with a new shell, and a new log capture, so only this
        // start's lines are compared.
        change_settings({{"start_minimized", c.setting}});
        test::LogCapture logs("gui.desktop_app");
        DesktopOptions o = options(c.tray);
        o.start_minimized = c.argument;
        start(std::move(o));
        EXPECT_EQ(shell_->window()->isVisible(), c.shown);
        EXPECT_EQ(logs.at(spdlog::level::info), c.info);
        EXPECT_EQ(logs.at(spdlog::level::warn), c.warnings);
        // A click on the tray icon opens the window.
        Q_EMIT shell_->tray()->icon()->activated(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(shell_->window()->isVisible());
        shell_.reset();
    }
}

// Files in `folder` (not below): (copies, temporaries of a transfer).
std::pair<int, int> files_in(const fs::path& folder) {
    // Only direct entries are counted. A name ending in .tmp counts as a transfer's temporary;
    // everything else, folders included, counts as a copy.
    std::pair<int, int> counted{0, 0};
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        ++(name.ends_with(".tmp") ? counted.second : counted.first);
    }
    return counted;
}

TEST_F(DesktopTest, QuittingDuringARunAsksFirstAndThenLetsTheRunEndCancelledWithWhatItCopied) {
    change_settings({{"minimize_to_tray", false}});
    const SyncProfile slow = save_slow_profile("slow", 12);
    bool answer = false;
    QPointer<MainWindow> window;
    // What the window and the program looked like right after a Yes.
    std::optional<std::pair<bool, std::size_t>> after_yes;
    DesktopOptions o = options();
    // Each way below must add exactly one question, which shows that a second request_close while
    // the question is open asks nothing. On Yes, a zero-delay timer records the state just after
    // the shell has acted on the answer, while the run is still winding down.
    o.ask_quit = [&](QWidget* parent, const QString& question) {
        questions_.push_back(question);
        EXPECT_EQ(parent, window.data());
        // A second click while the question is open asks nothing more.
        if (questions_.size() == 1) {
            shell_->request_close(true);
        }
        if (answer) {
            QTimer::singleShot(0, [&] { after_yes = std::pair{window && window->isVisible(), exits_.size()}; });
        }
        return answer;
    };
    start(std::move(o));
    window = shell_->window();

    app().run_quick_sync(slow.id);
    const fs::path target = slow.targets[0].path;
    // Waits until something is copied, so the quit arrives in the middle of the run.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(target) && !fs::is_empty(target); }));
    ASSERT_TRUE(app().is_running(slow.id));

    // No keeps everything as it was, whichever way the quit came.
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"close button", [&] { window->close(); }},
        {"tray quit", [&] { tray_action("trayQuit")->trigger(); }},
    };
    for (const auto& [what, quit] : ways) {
        SCOPED_TRACE(what);
        const std::size_t asked = questions_.size();
        quit();
        ASSERT_TRUE(test::eventually([&] { return questions_.size() == asked + 1; }));
        // Lets events posted after the No run before the state is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(questions_.back(), QStringLiteral("동기화가 진행 중입니다. 종료할까요?"));
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(shell_->tray()->started());
        EXPECT_TRUE(exits_.empty());
        ASSERT_TRUE(app().is_running(slow.id));
    }

    // Yes: the window goes at once, and the program ends once the run has.
    answer = true;
    window->close();
    ASSERT_TRUE(test::eventually([&] { return after_yes.has_value(); }));
    EXPECT_FALSE(after_yes->first) << "the window stayed while the run wound down";
    EXPECT_EQ(after_yes->second, 0u) << "the program ended before the run did";
    // The exit comes later, after the run has stopped, and by then the window object has been
    // deleted.
    ASSERT_TRUE(test::eventually([&] { return !exits_.empty() && window.isNull(); }));
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(app().active_count(), 0u);
    EXPECT_FALSE(shell_->tray()->started());

    const ordered_json row = app().exec_history().get_executions(slow.id).at(0);
    EXPECT_EQ(row["status"], "cancelled");
    // The history agrees with the disk. With, say, 3 files copied, files_copied is 3 and
    // bytes_transferred is 3 × 524288 = 1572864, and no .tmp is left behind.
    const auto [copies, temporaries] = files_in(target);
    EXPECT_LT(copies, 12);
    EXPECT_EQ(row["files_copied"], copies);
    EXPECT_EQ(row["bytes_transferred"], static_cast<std::int64_t>(copies) * 512 * 1024);
    EXPECT_EQ(temporaries, 0);

    // The tray's quit after that is the same path, taken once.
    shell_->close();
    EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(DesktopTest, WithoutAPrompterTheQuitQuestionIsAMessageBoxWhoseDefaultIsNo) {
    change_settings({{"minimize_to_tray", false}});
    const SyncProfile slow = save_slow_profile("slow", 12);
    DesktopOptions o = options();
    // Without a prompter, the shell asks with its own QMessageBox, named quitQuestion.
    o.ask_quit = nullptr;
    start(std::move(o));
    app().run_quick_sync(slow.id);
    ASSERT_TRUE(test::eventually([&] { return app().is_running(slow.id); }));

    // Enter takes the default answer.
    std::optional<QString> seen;
    // request_close blocks in the box's modal loop, and this timer, queued before it, fires inside
    // that loop. Return takes the box's default button, which must be No.
    QTimer::singleShot(0, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->objectName() == "quitQuestion") {
                seen = box->text();
                QTest::keyClick(box, Qt::Key_Return);
            }
        }
    });
    shell_->request_close(false);
    EXPECT_EQ(seen, QStringLiteral("동기화가 진행 중입니다. 종료할까요?"));
    EXPECT_TRUE(shell_->window()->isVisible());
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(app().is_running(slow.id));
}

TEST_F(DesktopTest, TheCloseButtonHidesToTheTrayOnlyWhereThereIsOneAndTheSettingAsks) {
    struct Case {
        const char* what;
        bool setting;  // minimize_to_tray
        bool tray;
        bool run;      // a run is going when the window is closed
        bool hidden;   // true: hidden, the program goes on; false: it quits
    };
    // The window hides only with the setting on and a tray present. A running sync does not change
    // that, and no case asks a question.
    const std::vector<Case> cases = {
        {"setting on, tray, a run going", true, true, true, true},
        {"setting on, tray, idle", true, true, false, true},
        {"setting on, no tray", true, false, false, false},
        {"setting off, tray", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        change_settings({{"minimize_to_tray", c.setting}});
        exits_.clear();
        questions_.clear();
        // &c - cases.data() is the case's index, so each case gets its own folders, slow0 to
        // slow3.
        const SyncProfile slow = save_slow_profile(fmt::format("slow{}", &c - cases.data()), 4);
        start(options(c.tray));
        QPointer<MainWindow> window = shell_->window();
        if (c.run) {
            app().run_quick_sync(slow.id);
            ASSERT_TRUE(test::eventually([&] { return app().is_running(slow.id); }));
        }
        window->close();
        if (c.hidden) {
            // The wait also accepts a deleted window, so a quit is reported by the assertion after
            // it rather than by a timeout.
            ASSERT_TRUE(test::eventually([&] { return window.isNull() || !window->isVisible(); }));
            ASSERT_FALSE(window.isNull()) << "the program quit";
            EXPECT_TRUE(exits_.empty());
            EXPECT_TRUE(shell_->tray()->started());
        } else {
            ASSERT_TRUE(test::eventually([&] { return !exits_.empty(); }));
            EXPECT_EQ(exits_, std::vector<int>{0});
        }
        EXPECT_TRUE(questions_.empty());
        if (c.run) {
            // The run goes on to its end.
            ASSERT_TRUE(test::eventually([&] { return !app().is_running(slow.id); }));
            // The hidden program does not quit when the run ends.
            EXPECT_TRUE(exits_.empty());
            const ordered_json row = app().exec_history().get_executions(slow.id).at(0);
            EXPECT_EQ(row["status"], "success");
            EXPECT_EQ(row["files_copied"], 4);
        }
        // Shell and App are torn down after each case, so the next case's settings are read by a
        // new App.
        shell_.reset();
        app_->shutdown();
        app_.reset();
    }
}

TEST_F(DesktopTest, TrayQuitEndsTheProgramWithCodeZero) {
    start(options());
    QPointer<MainWindow> window = shell_->window();
    tray_action("trayQuit")->trigger();
    // With nothing running, the exit is reported at once, without waiting, while the window object
    // is deleted later.
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_TRUE(questions_.empty()) << "nothing is going: nothing to ask";
    EXPECT_TRUE(test::eventually([&] { return window.isNull(); }));
    EXPECT_FALSE(shell_->tray()->started());
}

TEST_F(DesktopTest, ASecondStartBringsTheWindowForwardFromTheTrayOrTheTaskBar) {
    // The socket name lives in the test's folder. A plain file left at that name makes a raise
    // request fail within 200 ms, and the server must still start there.
    const QString name = QString::fromStdString(dir_ / "instance.sock");
    // What a crashed instance leaves behind does not stop the next one.
    test::write_text(name.toStdString(), "");
    EXPECT_FALSE(request_raise(name, 200));

    DesktopOptions o = options();
    o.start_minimized = true;
    o.instance_server = name;
    start(std::move(o));
    MainWindow* window = shell_->window();
    ASSERT_FALSE(window->isVisible());

    // A hidden window is shown by the raise request, and further down a minimised one is restored.
    ASSERT_TRUE(request_raise(name));
    EXPECT_TRUE(test::eventually([&] { return window->isVisible(); }));

    window->showMinimized();
    ASSERT_TRUE(request_raise(name));
    EXPECT_TRUE(test::eventually([&] { return !window->isMinimized(); }));

    // Only the word it knows raises the window.
    window->hide();
    QLocalSocket other;
    other.connectToServer(name);
    ASSERT_TRUE(other.waitForConnected(2000));
    // Any other word is refused: the server drops the connection and the window stays hidden.
    other.write("quit\n");
    other.waitForBytesWritten(2000);
    EXPECT_TRUE(test::eventually([&] { return other.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(DesktopTest, AFoundUpdateIsOfferedOrElseAnnouncedByADesktopNotice) {
    // The manifest offers 9.9.9, and update_base_url sends the check to this local site instead of
    // the download site.
    ManifestSite site(R"({"latest_version": "9.9.9", "download_url": "http://127.0.0.1:1/setup.exe",
                          "file_name": "setup.exe", "sha256": "00", "update_required": false})");
    change_settings({{"auto_update_check", true}, {"update_base_url", site.base_url()}});
    struct Case {
        const char* what;
        bool dialog;
    };
    // Without show_update_dialog, the new version becomes a desktop notice plus one warning in the
    // log. With it, the dialog callback gets the version and no notice is sent.
    for (const Case& c : {Case{"no update dialog", false}, Case{"update dialog", true}}) {
        SCOPED_TRACE(c.what);
        notices_.clear();
        std::vector<std::string> offered;
        test::LogCapture logs("gui.desktop_app");
        DesktopOptions o = options();
        if (c.dialog) {
            o.show_update_dialog = [&](const UpdateInfo& info) { offered.push_back(info.latest_version); };
        }
        start(std::move(o));
        ASSERT_TRUE(test::eventually([&] { return !notices_.empty() || !offered.empty(); }));
        ASSERT_TRUE(shell_->update_info().has_value());
        EXPECT_EQ(shell_->update_info()->latest_version, "9.9.9");
        EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"새 버전 발견: 9.9.9"});
        if (c.dialog) {
            EXPECT_EQ(offered, std::vector<std::string>{"9.9.9"});
            EXPECT_TRUE(notices_.empty());
        } else {
            EXPECT_EQ(notices_, (std::vector<std::pair<std::string, std::string>>{
                                    {"Tarnwick Update", "v9.9.9 available. Check Settings → Update."}}));
            EXPECT_EQ(logs.at(spdlog::level::warn).size(), 1u);
        }
        shell_.reset();
    }

    // Turned off: nothing is asked. (Had a check been scheduled, it would be
    // waiting for this thread's answer now.)
    const int asked = site.requests();
    // requests() is read before the start, so any request made by this start would raise the
    // count.
    change_settings({{"auto_update_check", false}});
    start(options());
    QCoreApplication::processEvents();
    EXPECT_FALSE(app().updater().checking());
    EXPECT_EQ(site.requests(), asked);
}

}  // namespace
}  // namespace tw::gui
