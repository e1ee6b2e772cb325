#include "gui/desktop_app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <fmt/format.h>

#include "gui/i18n/language.h"
#include "gui/instance_server.h"
#include "gui/main_window.h"
#include "gui/pages/profiles_page.h"
#include "gui/bridge/run_controller.h"
#include "gui/tray_service.h"
#include "services/app.h"
#include "services/toast_notification.h"
#include "utils/log.h"

namespace tw::gui {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("gui.desktop_app");
}

bool setting_flag(const ordered_json& settings, const char* key) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// Runs `work` on the interface thread once the event loop gets to it, unless
// the shell is gone by then. Safe to call from any thread.
void post_to(const QPointer<DesktopShell>& shell, std::function<void(DesktopShell&)> work) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [shell, work = std::move(work)] {
            if (shell) {
                work(*shell);
            }
        },
        Qt::QueuedConnection);
}

// The process ends here, without unwinding: runs still going on other
// threads would otherwise race the destruction of what they use.
[[noreturn]] void end_process(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

bool has_display() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

}  // namespace

DesktopShell::DesktopShell(App& app, DesktopOptions options) : app_(app), options_(std::move(options)) {}

DesktopShell::~DesktopShell() {
    app_.set_notice_show_log({});
    delete window_.data();
}

void DesktopShell::start() {
    window_ = new MainWindow(app_);
    // The close button goes through request_close; the window itself never
    // ends the program.
    window_->installEventFilter(this);

    const ordered_json settings = app_.config_store().load_settings();
    if (setting_flag(settings, "auto_update_check")) {
        QTimer::singleShot(options_.update_check_delay, this, &DesktopShell::check_for_update);
    }

    tray_ = new TrayService([this] { show_window(); }, [this] { request_close(true); },
                            [this] { return app_.config_store().load_profiles(); },
                            [this](const std::string& id) { app_.run_quick_sync(id); }, this);
    tray_->start();
    // The tray tells the state of the runs: going (with how far and how long
    // is left), failed, or idle.
    connect(&window_->runs(), &RunController::changed, tray_, [this] { show_run_state(); });
    // Only this process has a window to open, so only its notices offer it.
    const QPointer<DesktopShell> self(this);
    app_.set_notice_show_log([self] { post_to(self, [](DesktopShell& shell) { shell.show_log(); }); });

    if (options_.start_minimized || setting_flag(settings, "start_minimized")) {
        if (tray_available()) {
            logger()->info("트레이 최소화 시작");
        } else {
            logger()->warn("알림 영역이 없어 창을 표시합니다 (--minimized 무시)");
            window_->show();
        }
    } else {
        window_->show();
        // Someone who has never made a profile is led through making one.
        if (options_.wizard_without_profiles && no_profiles()) {
            if (auto* profiles = dynamic_cast<ProfilesPage*>(window_->page(QStringLiteral("profiles")))) {
                profiles->open_wizard();
            }
        }
    }

    if (!options_.instance_server.isEmpty()) {
        server_ = new InstanceServer(this);
        connect(server_, &InstanceServer::raise_requested, this, &DesktopShell::show_window);
        server_->listen(options_.instance_server);
    }
}

void DesktopShell::show_run_state() {
    if (!tray_ || !window_) {
        return;
    }
    const RunSnapshot* run = window_->runs().latest();
    if (run == nullptr) {
        tray_->set_state(TrayState::IDLE);
    } else if (run->active()) {
        QString detail = run->profile_name + QLatin1Char(' ') + progress_text(*run);
        if (const double left = run->seconds_left(); left >= 0) {
            detail += QStringLiteral(" · ") + text("run.eta") + QLatin1Char(' ') + format_duration(left);
        }
        tray_->set_state(TrayState::RUNNING, detail);
    } else if (run->outcome == RunOutcome::FAILED) {
        tray_->set_state(TrayState::ERROR, run->profile_name + QStringLiteral(": ") + outcome_text(*run));
    } else {
        tray_->set_state(TrayState::IDLE);
    }
}

void DesktopShell::show_window() {
    if (!window_) {
        return;
    }
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void DesktopShell::show_log() {
    if (!window_ || closing_) {
        return;
    }
    window_->show_page(QStringLiteral("log"));
    show_window();
}

bool DesktopShell::no_profiles() const {
    try {
        // A damaged profiles file is not a first start: the sync page says
        // what happened to it instead.
        return app_.config_store().load_profiles().empty() && !app_.config_store().profiles_damage();
    } catch (const std::exception&) {
        return false;
    }
}

bool DesktopShell::tray_available() const {
    return options_.tray_available ? options_.tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
}

void DesktopShell::request_close(bool from_tray) {
    // A second click while the question is open is the same request.
    if (closing_ || asking_) {
        return;
    }
    // Without a notification area a hidden window could never be reached
    // again: then the close button quits.
    if (!from_tray && window_ && tray_available() &&
        setting_flag(app_.config_store().load_settings(), "minimize_to_tray")) {
        window_->hide();
        logger()->info("창을 트레이로 숨김");
        return;
    }
    if (app_.active_count() > 0) {
        asking_ = true;
        const bool quit = ask_quit(text("quit.running_question"));
        asking_ = false;
        if (!quit) {
            return;
        }
    }
    close();
}

bool DesktopShell::ask_quit(const QString& question) {
    QWidget* parent = window_ && window_->isVisible() ? window_.data() : nullptr;
    if (options_.ask_quit) {
        return options_.ask_quit(parent, question);
    }
    QMessageBox box(QMessageBox::Question, text("app.name"), question, QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("quitQuestion"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void DesktopShell::close() {
    if (closing_) {
        return;
    }
    closing_ = true;
    app_.set_notice_show_log({});
    // Gone from the screen at once; the runs wind down behind it.
    if (window_) {
        window_->hide();
    }
    if (tray_) {
        tray_->stop();
    }
    if (server_) {
        server_->close();
    }
    // Logs "Tarnwick 종료 중...", refuses new runs and cancels the running
    // ones; each stops at its next file boundary, removes its temporaries and
    // records what it copied.
    if (app_.begin_shutdown() == 0 && app_.active_count() == 0) {
        finish_close();
        return;
    }
    wind_down_until_ = std::chrono::steady_clock::now() + options_.shutdown_wait;
    wind_down_ = new QTimer(this);
    wind_down_->setInterval(std::chrono::milliseconds(50));
    connect(wind_down_, &QTimer::timeout, this, &DesktopShell::wait_for_runs);
    wind_down_->start();
}

void DesktopShell::wait_for_runs() {
    if (app_.active_count() > 0 && std::chrono::steady_clock::now() < wind_down_until_) {
        return;
    }
    wind_down_->stop();
    finish_close();
}

void DesktopShell::finish_close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    // The runs have ended (or the wait is over: then it warns "강제 종료"); stops the
    // scheduler, the watchers, the connection pool and the log.
    app_.shutdown(std::chrono::milliseconds(0));
    if (window_) {
        window_->cleanup_events();
        window_->removeEventFilter(this);
        // Later: close() may run inside the window's own event handling.
        window_->deleteLater();
        window_ = nullptr;
    }
    if (options_.exit) {
        options_.exit(0);
    } else {
        end_process(0);
    }
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.data() && event->type() == QEvent::Close) {
        event->ignore();
        // Queued, so that the window's close handling has ended first.
        QMetaObject::invokeMethod(this, [this] { request_close(false); }, Qt::QueuedConnection);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopShell::check_for_update() {
    const QPointer<DesktopShell> self(this);
    app_.updater().check_async([self](const UpdateInfo& info) {
        post_to(self, [info](DesktopShell& shell) { shell.on_update_checked(info); });
    });
}

void DesktopShell::on_update_checked(const UpdateInfo& info) {
    update_info_ = info;
    if (!info.available || closing_) {
        return;
    }
    logger()->info("새 버전 발견: {}", info.latest_version);
    const ordered_json settings = app_.config_store().load_settings();
    if (setting_flag(settings, "auto_update_install") || info.update_required) {
        logger()->info("자동 업데이트 시작...");
        const QPointer<DesktopShell> self(this);
        app_.updater().update_and_install({}, [self](bool success, const std::string& message) {
            if (success) {
                logger()->info("업데이트 다운로드 완료, 프로그램을 종료하고 설치를 시작합니다.");
                // The installer is already running and waits for us to go.
                post_to(self, [](DesktopShell& shell) {
                    QTimer::singleShot(100, &shell, &DesktopShell::close);
                });
            } else {
                logger()->error("자동 업데이트 실패: {}", message);
            }
        });
        return;
    }
    QTimer::singleShot(options_.update_dialog_delay, this, [this, info] { offer_update(info); });
}

void DesktopShell::offer_update(const UpdateInfo& info) {
    try {
        if (!options_.show_update_dialog) {
            throw std::runtime_error("업데이트 창이 이 빌드에 없습니다");
        }
        options_.show_update_dialog(info);
    } catch (const std::exception& e) {
        logger()->warn("업데이트 다이얼로그 표시 실패: {}", e.what());
        notice("Tarnwick Update", fmt::format("v{} available. Check Settings → Update.", info.latest_version));
    }
}

void DesktopShell::notice(const std::string& title, const std::string& message) {
    try {
        if (options_.notice) {
            options_.notice(title, message);
        } else {
            // Lives for the process: a notice is shown on its own thread,
            // which the service's destructor would wait for.
            static ToastNotification toast;
            toast.notify(title, message);
        }
    } catch (const std::exception&) {
    }
}

int run_desktop_app(const std::vector<std::string>& args, const QString& instance_server) {
    if (!has_display()) {
        throw NoDisplayError("데스크톱 화면을 열 수 없습니다 (DISPLAY, WAYLAND_DISPLAY 없음)");
    }
    // Before the QApplication: the X11 window class and the Wayland
    // application id come from these, and the desktop entry names them.
    QCoreApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarnwick"));
    static int argc = 1;
    static char program[] = "tarnwick";
    static char* argv[] = {program, nullptr};
    QApplication qt_app(argc, argv);
    // A hidden window with only the tray left is no reason to quit; the
    // close path ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(tarnwick_icon());

    App app;
    // Edits of profiles.json reach the schedules and watches while the
    // program runs; watched folders catch up on what changed while it was closed.
    app.follow_profiles_file();
    app.catch_up_watched();
    DesktopOptions options;
    options.start_minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
    options.instance_server = instance_server;
    DesktopShell shell(app, options);
    shell.start();
    return QApplication::exec();
}

}  // namespace tw::gui
