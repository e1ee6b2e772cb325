#include "screenshots.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "gui/i18n/language.h"
#include "gui/main_window.h"
#include "gui/pages/log_page.h"
#include "gui/pages/sync_page.h"
#include "gui/theme/theme.h"
#include "gui/widgets/sidebar.h"
#include "services/app.h"

namespace tw::test {

namespace {

namespace fs = std::filesystem;

// A small data folder worth looking at: a profile with a finished run (its
// history, health and summary) and one with a remote and a disabled target.
void make_demo_data(App& app, const fs::path& root) {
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
    app.config_store().save_profile(docs);
    (void)app.run_sync_for_profile(docs);
    // Edited on both sides since: the run the pictures show meets a conflict.
    std::ofstream(fs::path(docs.source.path) / "notes" / "file0.txt") << "edited here";
    std::ofstream(fs::path(usb.path) / "notes" / "file0.txt") << "edited on the USB disk";
    // Work left for the run the pictures show.
    for (int i = 0; i < 12; ++i) {
        std::ofstream(fs::path(docs.source.path) / ("new" + std::to_string(i) + ".txt")) << std::string(40000, 'y');
    }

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
}

}  // namespace

int write_screenshots(const std::string& dir) {
    fs::create_directories(dir);
    AppOptions options;
    options.install_crash_handler = false;
    options.desktop_notice = [](const RunNotice&) {};
    options.run_notice = [](const RunReport&) {};
    App app(options);
    make_demo_data(app, fs::path(app.config_store().data_dir()).parent_path() / "demo");
    gui::MainWindow window(app, {QStringLiteral("https://example.org"), {}});
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    // The sync page as it looks after a run started from it.
    if (auto* start = window.findChild<QPushButton*>(QStringLiteral("startButton"))) {
        auto* page = static_cast<gui::SyncPage*>(window.page(QStringLiteral("sync")));
        QSignalSpy finished(page, &gui::SyncPage::run_finished);
        start->click();
        (void)QTest::qWaitFor([&finished] { return finished.count() > 0; }, 20000);
        QTest::qWait(700);
    }

    struct Look {
        const char* lang;
        gui::Mode mode;
        const char* suffix;
    };
    int rc = 0;
    for (const Look& look : {Look{"ko", gui::Mode::Light, "ko-light"}, Look{"ko", gui::Mode::Dark, "ko-dark"},
                             Look{"en", gui::Mode::Light, "en-light"}, Look{"en", gui::Mode::Dark, "en-dark"}}) {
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
        const auto last = app.exec_history().get_executions(std::nullopt, 1);
        if (!last.empty() && log_page->show_run(QString::fromStdString(last[0]["execution_id"].get<std::string>()))) {
            auto* card = log_page->findChild<QWidget*>(QStringLiteral("logDetailCard"));
            (void)QTest::qWaitFor([card] { return card->property("state").toString() != QLatin1String("loading"); },
                                  5000);
            auto* scroll = log_page->findChild<QScrollArea*>();
            QTest::qWait(150);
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
        for (const Look& look : {Look{"ko", gui::Mode::Light, "ko-light"}, Look{"ko", gui::Mode::Dark, "ko-dark"},
                                 Look{"en", gui::Mode::Light, "en-light"}, Look{"en", gui::Mode::Dark, "en-dark"}}) {
            gui::switch_language(look.lang);
            gui::Theme::instance().set_mode(look.mode);
            QTest::qWait(120);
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
    std::ofstream(usb_file.path) << "a file where the backup folder should be";
    broken.targets.push_back(usb_file);
    app.config_store().save_profile(broken);

    window.show_page(QStringLiteral("sync"));
    auto* sync = static_cast<gui::SyncPage*>(window.page(QStringLiteral("sync")));
    sync->refresh_profiles();
    auto* box = sync->findChild<QComboBox*>(QStringLiteral("profileBox"));
    auto* start = sync->findChild<QPushButton*>(QStringLiteral("startButton"));
    const auto choose = [&](const SyncProfile& p) {
        const int index = box->findData(QString::fromStdString(p.id));
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    };
    choose(big);
    start->click();
    (void)QTest::qWaitFor([&] { return app.is_running(big.id); }, 5000);
    QTest::qWait(2500);
    shoot("running");
    QSignalSpy stopped(sync, &gui::SyncPage::run_finished);
    start->click();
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

    window.cleanup_events();
    app.shutdown();
    return rc;
}

}  // namespace tw::test
