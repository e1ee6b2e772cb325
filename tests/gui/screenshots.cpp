/*
 * Writes PNG screenshots of the main window's pages, its run states and three dialogs into `dir`,
 * each in four looks (Korean or English, light or dark). `write_screenshots` builds a quiet `App`,
 * seeds demo profiles in a "demo" folder beside the app's data folder, and runs one of them so
 * there is history to show. It then grabs the sync, log and profiles pages, the scrolled run
 * result, the log detail, and the sync page's run states, and hands over to `shoot_dialogs` for
 * the wizard, the preview and the SSH folder picker. Each shot depends on state left by earlier
 * ones, so the order matters. Each path written is printed on stdout, and the result is 1 if any
 * save failed.
 */
#include "screenshots.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "gui/dialogs/preview_dialog.h"
#include "gui/dialogs/remote_browser_dialog.h"
#include "gui/dialogs/wizard/job_wizard_dialog.h"
#include "gui/i18n/language.h"
#include "gui/main_window.h"
#include "gui/pages/log_page.h"
#include "gui/pages/profiles_page.h"
#include "gui/pages/sync_page.h"
#include "gui/theme/theme.h"
#include "gui/widgets/sidebar.h"
#include "services/app.h"
#include "sshd_harness.h"
#include "quiet_app.h"

namespace tw::test {

namespace {

namespace fs = std::filesystem;

// A small data folder worth looking at: a profile with a finished run (its
// history, health and summary) and one with a remote and a disabled target.
SyncProfile make_demo_data(App& app, const fs::path& root) {
    // The 24 files alternate between "notes" (even i) and "보고서" (odd i), with sizes of 2000 +
    // 900·i bytes, so no two files are the same size.
    SyncProfile docs;
    docs.name = "문서 백업";
    docs.source.path = (root / "Documents").string();
    for (int i = 0; i < 24; ++i) {
        fs::create_directories(fs::path(docs.source.path) / (i % 2 ? "보고서" : "notes"));
        std::ofstream(fs::path(docs.source.path) / (i % 2 ? "보고서" : "notes") / ("file" + std::to_string(i) + ".txt"))
            << std::string(static_cast<std::size_t>(2000 + i * 900), 'x');
    }
    SyncEndpoint usb;
    usb.path = (root / "USB" / "Backup").string();
    docs.targets.push_back(usb);
    docs.sync_mode = SyncMode::TWO_WAY;
    docs.conflict_policy = ConflictPolicy::KEEP_BOTH;
    // Saved before the run so that the run has a stored profile to record its history, health and
    // summary against.
    app.config_store().save_profile(docs);
    (void)app.run_sync_for_profile(docs);
    // Edited on both sides since: the run the pictures show meets a conflict.
    std::ofstream(fs::path(docs.source.path) / "notes" / "file0.txt") << "edited here";
    // Lands in the target's copy made by the run above. Edits on both sides of file0 create the
    // conflict that KEEP_BOTH settles.
    std::ofstream(fs::path(usb.path) / "notes" / "file0.txt") << "edited on the USB disk";
    // Work left for the run the pictures show.
    for (int i = 0; i < 12; ++i) {
        std::ofstream(fs::path(docs.source.path) / ("new" + std::to_string(i) + ".txt")) << std::string(40000, 'y');
    }

    // This profile is only saved, never run. It supplies a remote target and a disabled target for
    // the pages to show.
    SyncProfile photos;
    photos.name = "Photos → NAS";
    photos.source.path = (root / "Pictures").string();
    fs::create_directories(photos.source.path);
    SyncEndpoint nas;
    nas.type = EndpointType::SSH;
    nas.path = "/volume1/photos";
    photos.targets.push_back(nas);
    SyncEndpoint old_disk;
    old_disk.path = (root / "OldDisk").string();
    old_disk.enabled = false;
    photos.targets.push_back(old_disk);
    photos.sync_mode = SyncMode::TWO_WAY;
    app.config_store().save_profile(photos);
    // Returned so that `shoot_dialogs` can add more work to the same source and target.
    return docs;
}

bool save_shot(QWidget* widget, const std::string& dir, const QString& name) {
    const QString path = QString::fromStdString(dir) + QLatin1Char('/') + name + QStringLiteral(".png");
    // `grab()` renders the widget off screen. A failed save is reported on stderr and turned into
    // a false return.
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
    return true;
}

struct Look {
    const char* lang;
    gui::Mode mode;
    const char* suffix;
};
// The suffix of each look ends every file name, for example "preview-ko-dark".
constexpr Look LOOKS[] = {{"ko", gui::Mode::Light, "ko-light"},
                          {"ko", gui::Mode::Dark, "ko-dark"},
                          {"en", gui::Mode::Light, "en-light"},
                          {"en", gui::Mode::Dark, "en-dark"}};

void apply(const Look& look) {
    gui::switch_language(look.lang);
    gui::Theme::instance().set_mode(look.mode);
    // The language and theme changes arrive as posted events; this 120 ms wait lets them reach the
    // widgets before the grab.
    QTest::qWait(120);
}

// The dialogs of a first backup: the wizard at its target and review steps,
// the preview of the demo profile, and the remote folder picker listing a
// real sshd on 127.0.0.1.
int shoot_dialogs(gui::MainWindow& window, App& app, const SyncProfile& docs, const std::string& dir) {
    int rc = 0;
    // The same demo folder that `write_screenshots` seeded.
    const fs::path demo = fs::path(app.config_store().data_dir()).parent_path() / "demo";
    window.show_page(QStringLiteral("profiles"));
    auto* profiles = static_cast<gui::ProfilesPage*>(window.page(QStringLiteral("profiles")));
    gui::wizard::JobWizardDialog* wizard = profiles->open_wizard();
    QTest::qWait(150);
    // A field that cannot be found is skipped silently, so one renamed field only changes a
    // picture instead of aborting.
    const auto type_into = [&](const char* name, const QString& text) {
        if (auto* edit = wizard->findChild<QLineEdit*>(QString::fromLatin1(name))) {
            edit->setText(text);
        }
    };
    type_into("wizardName", QStringLiteral("Camera → USB"));
    (void)wizard->next();
    type_into("wizardSource", QString::fromStdString((demo / "Camera").string()));
    (void)wizard->next();
    type_into("localPath", QString::fromStdString((demo / "USB" / "Camera").string()));
    for (const Look& look : LOOKS) {
        apply(look);
        rc |= save_shot(wizard, dir, QStringLiteral("wizard-targets-%1").arg(QLatin1String(look.suffix))) ? 0 : 1;
    }
    // Steps forward until the last step, whose index is `STEP_COUNT - 1`, or until `next()`
    // refuses; the loop body is empty on purpose.
    while (wizard->current_step() < gui::wizard::JobWizardDialog::STEP_COUNT - 1 && wizard->next()) {
    }
    for (const Look& look : LOOKS) {
        apply(look);
        rc |= save_shot(wizard, dir, QStringLiteral("wizard-review-%1").arg(QLatin1String(look.suffix))) ? 0 : 1;
    }
    wizard->reject();

    // Work of every kind waiting for the demo profile: new, changed,
    // deleted and edited on both sides.
    const fs::path source = docs.source.path;
    const fs::path usb = docs.targets.front().path;
    for (int i = 0; i < 5; ++i) {
        std::ofstream(source / ("scan" + std::to_string(i) + ".pdf")) << std::string(300000 + i * 1000, 's');
    }
    // File numbers follow `make_demo_data`'s split: odd-numbered files are in 보고서 and
    // even-numbered ones in notes. So file1 is changed, file3 and file2 are deleted, and file4 is
    // edited on both sides.
    std::ofstream(source / "보고서" / "file1.txt") << "changed in the source";
    fs::remove(source / "보고서" / "file3.txt");
    fs::remove(source / "notes" / "file2.txt");
    std::ofstream(source / "notes" / "file4.txt") << "edited here";
    std::ofstream(usb / "notes" / "file4.txt") << "edited on the USB disk, too";
    auto* preview = gui::PreviewDialog::open_for(&window, docs, app);
    (void)QTest::qWaitFor([&] { return preview->findChild<QWidget*>(QStringLiteral("previewWorkers")) == nullptr ||
                                       !preview->findChild<QWidget*>(QStringLiteral("previewWorkers"))->isVisible(); },
                          10000);
    QTest::qWait(300);
    for (const Look& look : LOOKS) {
        apply(look);
        rc |= save_shot(preview, dir, QStringLiteral("preview-%1").arg(QLatin1String(look.suffix))) ? 0 : 1;
    }
    preview->close();

    test::SshServer server;
    const fs::path remote = server.dir() / "volume1";
    for (const char* folder : {"backups/2026", "backups/photos", "backups/문서", "music"}) {
        // `u8path` reads the literal as UTF-8, so the Korean folder name is correct on every
        // platform.
        fs::create_directories(remote / fs::u8path(folder));
    }
    const SSHConnection connection = server.connection();
    auto browser = gui::RemoteBrowserDialog::for_ssh(
        &window, connection, QString::fromStdString((remote / "backups").string()),
        [](QWidget*, const gui::HostKeyQuestion&) { return true; });
    browser->show();
    (void)QTest::qWaitFor([&] { return browser->state() == gui::RemoteBrowserDialog::State::READY ||
                                       browser->state() == gui::RemoteBrowserDialog::State::FAILED; },
                          20000);
    QTest::qWait(200);
    for (const Look& look : LOOKS) {
        apply(look);
        rc |= save_shot(browser.get(), dir, QStringLiteral("browser-%1").arg(QLatin1String(look.suffix))) ? 0 : 1;
    }
    browser->reject();
    // Destroys the dialog, closing its connection, while the local sshd is still running.
    browser.reset();
    return rc;
}

}  // namespace

int write_screenshots(const std::string& dir) {
    fs::create_directories(dir);
    // No crash handler and no run notices, so the runs below stay off the desktop.
    App app(test::quiet_app_options());
    const SyncProfile docs = make_demo_data(app, fs::path(app.config_store().data_dir()).parent_path() / "demo");
    // The second member is left empty.
    gui::MainWindow window(app, {QStringLiteral("https://example.org"), {}});
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    // The sync page as it looks after a run started from it.
    if (auto* start = window.findChild<QPushButton*>(QStringLiteral("startButton"))) {
        auto* page = static_cast<gui::SyncPage*>(window.page(QStringLiteral("sync")));
        // The spy is made before the click so that a fast run's signal is not missed.
        QSignalSpy finished(page, &gui::SyncPage::run_finished);
        start->click();
        (void)QTest::qWaitFor([&finished] { return finished.count() > 0; }, 20000);
        QTest::qWait(700);
    }

    int rc = 0;
    // Waits here come from the 150 ms pauses per page rather than from `apply`.
    for (const Look& look : LOOKS) {
        gui::switch_language(look.lang);
        gui::Theme::instance().set_mode(look.mode);
        for (const char* page : {"sync", "log", "profiles"}) {
            window.show_page(QString::fromLatin1(page));
            QTest::qWait(150);
            const QString path =
                QString::fromStdString(dir) + QStringLiteral("/%1-%2.png").arg(QLatin1String(page), QLatin1String(look.suffix));
            if (!window.grab().save(path)) {
                std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
                rc = 1;
            } else {
                std::printf("%s\n", path.toLocal8Bit().constData());
            }
        }
        // The sync page scrolled down to the last run's result.
        window.show_page(QStringLiteral("sync"));
        if (auto* scroll = window.page(QStringLiteral("sync"))->findChild<QScrollArea*>()) {
            // Scrolled to the bottom, where the last run's result is. It is reset to the top
            // afterwards so the next look's page shots start from the top.
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            QTest::qWait(150);
            const QString path = QString::fromStdString(dir) + QStringLiteral("/sync-result-%1.png").arg(QLatin1String(look.suffix));
            if (!window.grab().save(path)) {
                rc = 1;
            }
            scroll->verticalScrollBar()->setValue(0);
        }
        // The log page with the last run opened into its files.
        window.show_page(QStringLiteral("log"));
        auto* log_page = static_cast<gui::LogPage*>(window.page(QStringLiteral("log")));
        // Asks for one execution with no profile filter, which gives the latest run. Its
        // `execution_id` opens the detail.
        const auto last = app.exec_history().get_executions(std::nullopt, 1);
        if (!last.empty() && log_page->show_run(QString::fromStdString(last[0]["execution_id"].get<std::string>()))) {
            auto* card = log_page->findChild<QWidget*>(QStringLiteral("logDetailCard"));
            (void)QTest::qWaitFor([card] { return card->property("state").toString() != QLatin1String("loading"); },
                                  5000);
            auto* scroll = log_page->findChild<QScrollArea*>();
            QTest::qWait(150);
            // Zero margins scroll just enough to bring the whole card into view.
            scroll->ensureWidgetVisible(card, 0, 0);
            QTest::qWait(150);
            const QString path = QString::fromStdString(dir) + QStringLiteral("/log-detail-%1.png").arg(QLatin1String(look.suffix));
            if (!window.grab().save(path)) {
                rc = 1;
            }
            scroll->verticalScrollBar()->setValue(0);
        }
    }

    // The run states of the sync page, each in every look: running, stopping
    // (held until its engine ends), stopped, and failed.
    const auto shoot = [&](const char* state) {
        for (const Look& look : LOOKS) {
            apply(look);
            const QString path = QString::fromStdString(dir) +
                                 QStringLiteral("/sync-%1-%2.png").arg(QLatin1String(state), QLatin1String(look.suffix));
            if (!window.grab().save(path)) {
                rc = 1;
            } else {
                std::printf("%s\n", path.toLocal8Bit().constData());
            }
        }
    };
    const fs::path demo = fs::path(app.config_store().data_dir()).parent_path() / "demo";
    // 30 files of 256 KiB under a bandwidth limit of 1 keep this run going long enough to catch it
    // running and then stopping.
    SyncProfile big;
    big.name = "사진 보관";
    big.source.path = (demo / "Camera").string();
    fs::create_directories(big.source.path);
    for (int i = 0; i < 30; ++i) {
        std::ofstream(fs::path(big.source.path) / ("IMG_" + std::to_string(1000 + i) + ".jpg"))
            << std::string(256 * 1024, 'p');
    }
    SyncEndpoint archive;
    archive.path = (demo / "Archive").string();
    big.targets.push_back(archive);
    big.bandwidth_limit = 1;
    app.config_store().save_profile(big);
    SyncProfile broken;
    broken.name = "USB 백업";
    broken.source.path = (demo / "Documents").string();
    SyncEndpoint usb_file;
    usb_file.path = (demo / "not-a-folder").string();
    // A regular file sits where the target folder should be, so this profile's run fails.
    std::ofstream(usb_file.path) << "a file where the backup folder should be";
    broken.targets.push_back(usb_file);
    app.config_store().save_profile(broken);

    window.show_page(QStringLiteral("sync"));
    auto* sync = static_cast<gui::SyncPage*>(window.page(QStringLiteral("sync")));
    // Reloads the combo box so the two profiles just saved can be chosen.
    sync->refresh_profiles();
    auto* box = sync->findChild<QComboBox*>(QStringLiteral("profileBox"));
    auto* start = sync->findChild<QPushButton*>(QStringLiteral("startButton"));
    const auto choose = [&](const SyncProfile& p) {
        const int index = box->findData(QString::fromStdString(p.id));
        box->setCurrentIndex(index);
        // `setCurrentIndex` alone does not emit `activated`, which Qt emits only for user choices.
        // It is emitted here so the page reacts as it would to a click.
        Q_EMIT box->activated(index);
    };
    choose(big);
    start->click();
    (void)QTest::qWaitFor([&] { return app.is_running(big.id); }, 5000);
    // 2.5 s of progress, so the running state shows transfer under way.
    QTest::qWait(2500);
    shoot("running");
    QSignalSpy stopped(sync, &gui::SyncPage::run_finished);
    // The second click on the same button stops the run. The spy is made first so the finish is
    // not missed.
    start->click();
    // Shot right after the click, while the engine is still ending.
    shoot("stopping");
    (void)QTest::qWaitFor([&] { return stopped.count() > 0; }, 30000);
    QTest::qWait(300);
    shoot("stopped");
    choose(broken);
    QSignalSpy failed(sync, &gui::SyncPage::run_finished);
    start->click();
    (void)QTest::qWaitFor([&] { return failed.count() > 0; }, 30000);
    QTest::qWait(300);
    shoot("failed");
    // The dialogs come last because the preview adds work to the demo profile's folders.
    rc |= shoot_dialogs(window, app, docs, dir);

    window.cleanup_events();
    // Ends the app's work before `app` and `window` go out of scope.
    app.shutdown();
    return rc;
}

}  // namespace tw::test
