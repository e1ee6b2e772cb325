// How the window copes with a run of many small files: the run is started
// from the sync page of the real window (offscreen), and a 10 ms timer on the
// interface thread measures how late it fires — the longest gap is the
// longest the window could not answer the user. Also reported: the run's
// wall time, the same profile run without any window (the command line's
// way), and how far the window's display lagged behind the end of the run.
//
//   gui_responsiveness [FILES] [WORKDIR]     (default 100000 files)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include "gui/main_window.h"
#include "gui/pages/sync_page.h"
#include "services/app.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void make_tree(const fs::path& root, int files) {
    std::string data(16 * 1024, 'x');
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / 50));
        if (i % 50 == 0) {
            fs::create_directories(dir);
        }
        std::ofstream(dir / ("f" + std::to_string(i))).write(data.data(), static_cast<std::streamsize>(i % (16 * 1024)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tw-gui-bench";
    fs::remove_all(work);
    fs::create_directories(work / "appdata");
    ::setenv("APPDATA", (work / "appdata").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    make_tree(work / "src", files);

    QApplication qt(argc, argv);
    tw::AppOptions options;
    options.install_crash_handler = false;
    options.desktop_notice = [](const tw::RunNotice&) {};
    options.run_notice = [](const tw::RunReport&) {};
    options.log_level = "WARNING";
    tw::App app(options);

    tw::SyncProfile profile;
    profile.name = "bench";
    profile.source.path = (work / "src").string();
    tw::SyncEndpoint target;
    target.path = (work / "headless").string();
    profile.targets.push_back(target);
    app.config_store().save_profile(profile);

    // Without a window first: what the run costs by itself.
    const auto headless_start = Clock::now();
    (void)app.run_sync_for_profile(profile, true);
    const double headless = std::chrono::duration<double>(Clock::now() - headless_start).count();

    profile.targets[0].path = (work / "window").string();
    app.config_store().save_profile(profile);
    tw::gui::MainWindow window(app);
    window.show();
    auto* page = static_cast<tw::gui::SyncPage*>(window.page(QStringLiteral("sync")));
    page->refresh_profiles();

    std::vector<double> gaps;
    QElapsedTimer since;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        gaps.push_back(static_cast<double>(since.restart()));
    });

    Clock::time_point run_end{};
    Clock::time_point shown_end{};
    QObject::connect(page, &tw::gui::SyncPage::run_finished, [&] {
        shown_end = Clock::now();
        QTimer::singleShot(0, &qt, &QCoreApplication::quit);
    });
    const auto start = Clock::now();
    QTimer::singleShot(0, [&] {
        since.start();
        tick.start();
        window.findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    });
    // The engine's own end, seen from outside the window.
    std::thread watch([&] {
        while (!app.is_running(profile.id) && Clock::now() - start < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (app.is_running(profile.id)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run_end = Clock::now();
    });
    qt.exec();
    watch.join();
    tick.stop();

    std::sort(gaps.begin(), gaps.end());
    const auto pct = [&](double p) { return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(p * (gaps.size() - 1))]; };
    const double with_window = std::chrono::duration<double>(run_end - start).count();
    std::printf("files: %d\n", files);
    std::printf("run without a window: %.2f s\n", headless);
    std::printf("run from the sync page: %.2f s (%.2fx)\n", with_window, with_window / headless);
    std::printf("display behind the run's end: %.0f ms\n",
                std::chrono::duration<double, std::milli>(shown_end - run_end).count());
    std::printf("interface thread, 10 ms timer gaps: median %.0f ms, p99 %.0f ms, max %.0f ms (%zu ticks)\n", pct(0.5),
                pct(0.99), gaps.empty() ? 0.0 : gaps.back(), gaps.size());
    app.shutdown();
    fs::remove_all(work);
    return 0;
}
