// The preview dialog at the size of a large tree.
//
// 1. A plan of ACTIONS planned actions built in memory: how long the plan
//    model takes to take them, and a view over it to show its first screen,
//    switch filters and scroll to the end.
// 2. The dialog over a real tree of FILES new files: from opening to the
//    shown result, and how late a 10 ms timer on the interface thread ever
//    fires meanwhile (the longest the window could not answer).
//
//   gui_responsiveness_preview [ACTIONS] [FILES] [WORKDIR]   (default 100000 20000)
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
#include <QTableView>
#include <QTimer>

#include "gui/dialogs/preview_dialog.h"
#include "gui/models/plan_model.h"
#include "services/app.h"

namespace fs = std::filesystem;
using tw::gui::PlanModel;

namespace {

std::vector<tw::SyncAction> make_plan(int n) {
    const tw::ActionType kinds[] = {tw::ActionType::COPY, tw::ActionType::UPDATE, tw::ActionType::DELETE,
                                    tw::ActionType::CONFLICT};
    std::vector<tw::SyncAction> actions(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto& a = actions[static_cast<std::size_t>(i)];
        a.action_type = kinds[i % 4];
        const std::string rel = "folder" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".dat";
        tw::FileInfo f("/data/" + rel, rel, 1000 + i);
        if (a.action_type == tw::ActionType::DELETE) {
            a.target_file = f;
        } else {
            a.source_file = f;
        }
    }
    return actions;
}

double ms_since(QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const int n_actions = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int n_files = argc > 2 ? std::atoi(argv[2]) : 20000;
    const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "tw-preview-bench";
    fs::remove_all(work);
    fs::create_directories(work / "appdata");
    ::setenv("APPDATA", (work / "appdata").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qt(argc, argv);

    // 1. The model and a view over it.
    std::vector<tw::SyncAction> plan = make_plan(n_actions);
    PlanModel model;
    QTableView view;
    view.resize(750, 450);
    view.setModel(&model);
    QElapsedTimer t;
    t.start();
    model.set_actions(std::move(plan));
    const double take = ms_since(t);
    view.show();
    view.repaint();
    const double first_screen = ms_since(t);
    t.restart();
    for (PlanModel::Filter f : {PlanModel::Filter::DELETE, PlanModel::Filter::CONFLICT, PlanModel::Filter::ALL}) {
        model.set_filter(f);
        view.repaint();
    }
    const double filters = ms_since(t) / 3;
    t.restart();
    view.scrollToBottom();
    view.repaint();
    const double to_end = ms_since(t);
    std::printf("plan model, %d actions: taken in %.1f ms, first screen at %.1f ms, a filter switch %.1f ms, "
                "scroll to the end %.1f ms\n",
                n_actions, take, first_screen, filters, to_end);

    // 2. The dialog over a real tree.
    fs::create_directories(work / "src");
    for (int i = 0; i < n_files; ++i) {
        const fs::path dir = work / "src" / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) {
            fs::create_directories(dir);
        }
        std::ofstream(dir / ("f" + std::to_string(i))) << i;
    }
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
    target.path = (work / "dst").string();
    profile.targets.push_back(target);

    std::vector<double> gaps;
    QElapsedTimer since;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] { gaps.push_back(static_cast<double>(since.restart())); });
    double analysed = 0;
    double shown = 0;
    QElapsedTimer opened;
    QTimer::singleShot(0, [&] {
        since.start();
        tick.start();
        opened.start();
        auto* dialog = tw::gui::PreviewDialog::open_for(nullptr, profile, app);
        QObject::connect(dialog, &tw::gui::PreviewDialog::analysis_done, [&, dialog] {
            analysed = ms_since(opened);
            dialog->repaint();
            shown = ms_since(opened);
            std::printf("preview dialog, %d new files: %d actions, result at %.0f ms, shown at %.0f ms\n", n_files,
                        dialog->model().count(PlanModel::Filter::ALL), analysed, shown);
            dialog->close();
            QTimer::singleShot(0, &qt, &QCoreApplication::quit);
        });
    });
    qt.exec();
    tick.stop();
    std::sort(gaps.begin(), gaps.end());
    const auto pct = [&](double p) { return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(p * (gaps.size() - 1))]; };
    std::printf("interface thread during the analysis, 10 ms timer gaps: median %.0f ms, p99 %.0f ms, max %.0f ms (%zu "
                "ticks)\n",
                pct(0.5), pct(0.99), gaps.empty() ? 0.0 : gaps.back(), gaps.size());
    app.shutdown();
    fs::remove_all(work);
    return 0;
}
