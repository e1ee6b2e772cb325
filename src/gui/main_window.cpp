/*
 * Builds the main window: a sidebar, a stack with one page per key of page_keys plus a blank
 * fallback, and a status bar that reports what the run controller knows. The constructor reads the
 * theme and language from the settings, builds the layout, hooks up run and bus events, registers
 * shortcuts and starts a timer that drains the event bus on the interface thread. Page changes go
 * through show_page, which also sets the title and refreshes the page. Language changes come back
 * through changeEvent into retranslate, which redraws the status and the title. Teardown stops the
 * timer and drops the bus subscriptions.
 */
#include "gui/main_window.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "gui/bridge/run_controller.h"
#include "gui/i18n/language.h"
#include "gui/dialogs/preview_dialog.h"
#include "gui/pages/log_page.h"
#include "gui/pages/profiles_page.h"
#include "gui/pages/page.h"
#include "gui/pages/sync_page.h"
#include "gui/theme/theme.h"
#include "gui/widgets/sidebar.h"
#include "services/app.h"
#include "utils/i18n.h"
#include "version.h"

namespace tw::gui {

namespace {

// Badge counts are capped at one million so the cast to int cannot overflow for large counts; for
// example 5,000,000 errors show as 1,000,000.
int clamp_count(long long n) { return n > 1'000'000 ? 1'000'000 : static_cast<int>(n); }

}  // namespace

// Built once; this order is the order of the pages in the stack and of the loop in build_layout.
const std::vector<QString>& MainWindow::page_keys() {
    static const std::vector<QString> keys{
        QStringLiteral("sync"), QStringLiteral("profiles"), QStringLiteral("filter"), QStringLiteral("schedule"),
        QStringLiteral("ssh"),  QStringLiteral("log"),      QStringLiteral("settings"),
    };
    return keys;
}

// A known key becomes its catalogue text "nav.<key>", e.g. "log" looks up "nav.log"; any other key
// is returned as it is.
QString MainWindow::page_title(const QString& key) {
    for (const QString& k : page_keys()) {
        if (k == key) {
            return text(("nav." + key).toStdString());
        }
    }
    return key;
}

MainWindow::MainWindow(App& app, MainWindowOptions options)
    : QMainWindow(nullptr), app_(app), options_(std::move(options)), bus_(EventBus::instance()) {
    setObjectName(QStringLiteral("mainWindow"));
    // An empty version in the options falls back to the compiled-in VERSION.
    version_ = options_.version.isEmpty() ? QString::fromUtf8(VERSION.data(), static_cast<qsizetype>(VERSION.size()))
                                          : options_.version;

    // These defaults stay when a setting is missing, is not a string, or the settings cannot be
    // read at all.
    std::string theme = "dark";
    std::string language = "ko";
    try {
        const auto settings = app_.config_store().load_settings();
        if (auto it = settings.find("theme"); it != settings.end() && it->is_string()) {
            theme = it->get<std::string>();
        }
        if (auto it = settings.find("language"); it != settings.end() && it->is_string()) {
            language = it->get<std::string>();
        }
    } catch (const std::exception&) {
        // Unreadable settings: the defaults.
    }
    Theme::instance().set_mode(mode_from_string(theme));
    // Set before any text is drawn, so the first window title and labels come out in the stored
    // language.
    switch_language(language);

    setWindowTitle(text("app.title"));
    resize(1008, 700);
    // Fits a 1366×768 screen at 150 % (910×512 pixels of layout).
    setMinimumSize(760, 480);
    load_icon();

    // Created before build_layout because the sync page is built with a reference to it.
    runs_ = new RunController(app_, this);
    runs_->setObjectName(QStringLiteral("runController"));
    runs_->set_dialog_parent(this);
    build_layout();
    // Subscribed after the layout exists, since the handlers write to the sidebar and the status
    // labels.
    subscribe_events();
    register_shortcuts();

    // Help says where the program keeps its data and how to reach the
    // command line. There are no payment details to show in this build, so
    // the donation entry is not offered.
    connect(this, &MainWindow::help_requested, this, &MainWindow::show_help);
    if (auto* donate = sidebar_->findChild<QWidget*>(QStringLiteral("sidebarDonate"))) {
        donate->hide();
    }

    poll_timer_.setObjectName(QStringLiteral("eventPoll"));
    poll_timer_.setInterval(POLL_INTERVAL_MS);
    connect(&poll_timer_, &QTimer::timeout, this, &MainWindow::poll_events);
    poll_timer_.start();

    // Starting through show_page also sets the sidebar highlight, current_ and the window title,
    // and refreshes the page.
    show_page(QStringLiteral("sync"));
}

// Drops every bus subscription, whose callbacks capture this, before the window goes away.
MainWindow::~MainWindow() { cleanup_events(); }

void MainWindow::build_layout() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralArea"));
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    // Every sidebar selection, including the help and donate entries, is routed through
    // on_page_select.
    sidebar_ = new Sidebar(central, [this](const QString& key) { on_page_select(key); }, version_,
                           options_.website);
    body->addWidget(sidebar_);

    auto* divider = new QFrame(central);
    divider->setObjectName(QStringLiteral("contentDivider"));
    divider->setFixedWidth(1);
    body->addWidget(divider);

    auto* content = new QWidget(central);
    content->setObjectName(QStringLiteral("contentArea"));
    content->setAttribute(Qt::WA_StyledBackground);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(16, 12, 16, 8);
    stack_ = new QStackedWidget(content);
    stack_->setObjectName(QStringLiteral("pageStack"));
    content_layout->addWidget(stack_);
    body->addWidget(content, 1);

    // Only sync, log and profiles get real pages; every other key gets a PendingPage placeholder
    // titled by its "nav." key.
    for (const QString& key : page_keys()) {
        Page* page = nullptr;
        if (key == QStringLiteral("sync")) {
            auto* sync = new SyncPage(stack_, app_, *runs_);
            sync->open_preview = [this](QWidget* parent, const SyncProfile& p) { PreviewDialog::open_for(parent, p, app_); };
            // The profiles page is looked up when the wizard is asked for, not here, because the
            // loop creates it after the sync page.
            sync->open_wizard = [this] {
                if (auto* profiles = dynamic_cast<ProfilesPage*>(this->page(QStringLiteral("profiles")))) {
                    profiles->open_wizard();
                }
            };
            // Switching to the log page first refreshes it, then it is asked to show the given
            // run.
            connect(sync, &SyncPage::open_log, this, [this](const QString& execution_id) {
                show_page(QStringLiteral("log"));
                if (auto* log = dynamic_cast<LogPage*>(this->page(QStringLiteral("log")))) {
                    log->show_run(execution_id);
                }
            });
            page = sync;
        } else if (key == QStringLiteral("log")) {
            page = new LogPage(stack_, app_);
        } else if (key == QStringLiteral("profiles")) {
            auto* profiles = new ProfilesPage(stack_, app_);
            // A profile the wizard made is shown where it can be edited.
            connect(profiles, &ProfilesPage::profile_created, this,
                    [this] { show_page(QStringLiteral("profiles")); });
            page = profiles;
        } else {
            page = new PendingPage(stack_, key, QStringLiteral("nav.") + key);
        }
        pages_[key] = page;
        stack_->addWidget(page);
    }
    // An empty page for "no page shown" (an unknown key).
    auto* blank = new QWidget(stack_);
    // show_page finds this fallback by its objectName.
    blank->setObjectName(QStringLiteral("page_none"));
    stack_->addWidget(blank);

    outer->addLayout(body, 1);

    auto* status = new QWidget(central);
    status->setObjectName(QStringLiteral("statusBar"));
    status->setAttribute(Qt::WA_StyledBackground);
    status->setFixedHeight(30);
    auto* status_layout = new QHBoxLayout(status);
    status_layout->setContentsMargins(10, 0, 14, 0);
    status_layout->setSpacing(2);
    status_dot_ = new QLabel(QStringLiteral("●"), status);
    status_dot_->setObjectName(QStringLiteral("statusDot"));
    status_dot_->setFixedWidth(16);
    // The "level" property selects the stylesheet colour; empty means the plain look. set_status
    // changes it and repolishes.
    status_dot_->setProperty("level", QString());
    status_text_ = new QLabel(status);
    status_text_->setObjectName(QStringLiteral("statusText"));
    status_text_->setProperty("level", QString());
    status_version_ = new QLabel(QStringLiteral("v") + version_, status);
    status_version_->setObjectName(QStringLiteral("statusVersion"));
    status_layout->addWidget(status_dot_);
    status_layout->addWidget(status_text_, 1);
    status_layout->addWidget(status_version_);
    outer->addWidget(status);

    setCentralWidget(central);
    // retranslate after set_ready_status gives the status dot its accessible name and sets the
    // window title.
    set_ready_status();
    retranslate();
}

void MainWindow::subscribe_events() {
    // Each subscription's type and id are kept so cleanup_events can undo it.
    auto add = [this](EventType type, EventCallback callback) {
        subscriptions_.emplace_back(type, bus_->subscribe(type, std::move(callback), this));
    };
    // The status bar says what the run controller knows: the same words as
    // the page's headline, with the profile's name.
    connect(runs_, &RunController::changed, this, &MainWindow::show_run_status);
    // After a run ends: success clears the sync badge; failure or warning shows the error count
    // (at least 1, so 0 errors still shows 1) and a log badge of 1; other outcomes leave the
    // badges alone.
    connect(runs_, &RunController::run_finished, this, [this](const QString& profile_id) {
        show_run_status(profile_id);
        const RunSnapshot* run = runs_->snapshot(profile_id.toStdString());
        if (run == nullptr) {
            return;
        }
        if (run->outcome == RunOutcome::SUCCESS) {
            sidebar_->clear_badge(QStringLiteral("sync"));
        } else if (run->outcome == RunOutcome::FAILED || run->outcome == RunOutcome::WARNING) {
            sidebar_->show_badge(QStringLiteral("sync"), clamp_count(std::max<long long>(1, run->errors)));
            sidebar_->show_badge(QStringLiteral("log"), 1);
        }
    });
    add(EventType::LANGUAGE_CHANGED, [this](const Event&) {
        // The switch is put off to the event loop instead of running inside the bus callback.
        QTimer::singleShot(0, this, [this] { on_language_changed(); });
    });
}

// Example: if profile A finishes while profile B is still running, the bar shows B's progress
// rather than A's result.
void MainWindow::show_run_status(const QString& profile_id) {
    const RunSnapshot* run = runs_->snapshot(profile_id.toStdString());
    if (run == nullptr) {
        return;
    }
    // An active run of another profile keeps the bar.
    if (!run->active()) {
        if (const RunSnapshot* latest = runs_->latest(); latest && latest->active() && latest != run) {
            run = latest;
        }
    }
    const std::string name = run->profile_name.toStdString();
    if (run->active()) {
        set_status(text("run.status_running", {{"profile", name}, {"progress", progress_text(*run).toStdString()}}),
                   QStringLiteral("info"));
        // Set after set_status, which clears status_run_; this marker lets retranslate redraw the
        // run in a new language.
        status_run_ = QString::fromStdString(run->profile_id);
        return;
    }
    QString level = outcome_tone(*run);
    // set_status knows only four levels and would drop "muted" to the plain look, so it is shown
    // as info.
    if (level == QStringLiteral("muted")) {
        level = QStringLiteral("info");
    }
    QString outcome = outcome_text(*run);
    if (run->outcome == RunOutcome::WARNING && !run->error.isEmpty()) {
        // The first reason, where the user looks first.
        outcome += QStringLiteral(" — ") + run->error;
    }
    set_status(text("run.status_ended", {{"profile", name}, {"outcome", outcome.toStdString()}}), level);
    status_run_ = QString::fromStdString(run->profile_id);
}

void MainWindow::show_help() {
    // The box is opened non-modal and deletes itself when closed.
    const std::string data = app_.config_store().data_dir();
    auto* box = new QMessageBox(QMessageBox::Information, text("menu.help"),
                                text("help.body", {{"version", version_.toStdString()},
                                                   {"data", data},
                                                   {"website", options_.website.toStdString()}}),
                                QMessageBox::Close, this);
    box->setObjectName(QStringLiteral("helpDialog"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::register_shortcuts() {
    // Ctrl+1 to Ctrl+6 follow the sidebar order and Ctrl+9 opens settings; Ctrl+7 and Ctrl+8 are
    // not bound.
    const std::vector<std::pair<QKeySequence, QString>> pages{
        {QKeySequence(Qt::CTRL | Qt::Key_1), QStringLiteral("sync")},
        {QKeySequence(Qt::CTRL | Qt::Key_2), QStringLiteral("profiles")},
        {QKeySequence(Qt::CTRL | Qt::Key_3), QStringLiteral("filter")},
        {QKeySequence(Qt::CTRL | Qt::Key_4), QStringLiteral("schedule")},
        {QKeySequence(Qt::CTRL | Qt::Key_5), QStringLiteral("ssh")},
        {QKeySequence(Qt::CTRL | Qt::Key_6), QStringLiteral("log")},
        {QKeySequence(Qt::CTRL | Qt::Key_9), QStringLiteral("settings")},
    };
    for (const auto& [keys, page] : pages) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setObjectName(QStringLiteral("shortcut_") + page);
        connect(shortcut, &QShortcut::activated, this, [this, key = page] { show_page(key); });
    }
    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    refresh->setObjectName(QStringLiteral("shortcut_refresh"));
    connect(refresh, &QShortcut::activated, this, [this] {
        // Refresh, save and new all act on current_; before any page is shown, or for an unknown
        // key, page() is null and nothing happens.
        if (Page* p = page(current_)) {
            p->refresh();
        }
    });
    auto* save = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
    save->setObjectName(QStringLiteral("shortcut_save"));
    connect(save, &QShortcut::activated, this, [this] {
        if (Page* p = page(current_)) {
            p->save();
        }
    });
    auto* create = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    create->setObjectName(QStringLiteral("shortcut_new"));
    connect(create, &QShortcut::activated, this, [this] {
        if (Page* p = page(current_)) {
            p->new_item();
        }
    });
}

void MainWindow::load_icon() {
    // The installed program's resources, then the program's root folder, then
    // the working directory.
    const QString app_dir = QCoreApplication::applicationDirPath();
    const QStringList folders{app_dir + QStringLiteral("/resources"), app_dir + QStringLiteral("/../resources"),
                              QDir::currentPath() + QStringLiteral("/resources")};
    for (const QString& folder : folders) {
        // Within each folder the .ico is tried before the .png; the first file that loads with at
        // least one size wins, and if none does the window keeps its default icon.
        for (const char* name : {"icon.ico", "icon.png"}) {
            const QString path = folder + QLatin1Char('/') + QLatin1String(name);
            if (!QFileInfo::exists(path)) {
                continue;
            }
            QIcon icon(path);
            if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
                setWindowIcon(icon);
                return;
            }
        }
    }
}

Page* MainWindow::page(const QString& key) const {
    auto it = pages_.find(key);
    // Null for any key not built in build_layout.
    return it == pages_.end() ? nullptr : it->second;
}

void MainWindow::show_page(const QString& key) {
    Page* target = page(key);
    // An unknown key shows the blank page but leaves the sidebar, current_ and the title as they
    // were.
    if (target == nullptr) {
        stack_->setCurrentWidget(stack_->findChild<QWidget*>(QStringLiteral("page_none")));
        return;
    }
    stack_->setCurrentWidget(target);
    sidebar_->set_active(key);
    current_ = key;
    setWindowTitle(text("app.window_title", {{"page", page_title(key).toStdString()}}));
    // A page that throws while refreshing is still shown, and its message goes to the status bar
    // instead of propagating.
    try {
        target->refresh();
    } catch (const std::exception& e) {
        set_status(QString::fromStdString(e.what()), QStringLiteral("error"));
    }
    if (key == QStringLiteral("log")) {
        sidebar_->clear_badge(QStringLiteral("log"));
    }
}

void MainWindow::on_page_select(const QString& key) {
    if (key == QStringLiteral("donate")) {
        // Help and donate are emitted from the event loop 10 ms later, not from inside the
        // sidebar's handler.
        QTimer::singleShot(10, this, [this] { Q_EMIT donate_requested(); });
    } else if (key == QStringLiteral("help")) {
        QTimer::singleShot(10, this, [this] { Q_EMIT help_requested(); });
    } else {
        show_page(key);
    }
}

void MainWindow::set_status(const QString& status_text, const QString& level) {
    static const QStringList levels{QStringLiteral("info"), QStringLiteral("success"), QStringLiteral("warning"),
                                    QStringLiteral("error")};
    // Any level outside the four known ones is shown as the plain look.
    const QString known = levels.contains(level) ? level : QString();
    // Both markers are cleared, so retranslate will not redraw this message; set_ready_status and
    // show_run_status set their marker again after calling this.
    status_ready_ = false;
    status_run_.clear();
    // Text longer than STATUS_MAX_CHARS is cut to that length.
    status_text_->setText(status_text.left(STATUS_MAX_CHARS));
    // Info keeps the plain status colour; only its dot is coloured.
    status_dot_->setProperty("level", known);
    status_text_->setProperty("level", known == QStringLiteral("info") ? QString() : known);
    repolish(status_dot_);
    repolish(status_text_);
}

void MainWindow::set_ready_status() {
    set_status(text("app.ready"), QString());
    status_ready_ = true;
}

void MainWindow::retranslate() {
    // The dot shows the level by colour only; a screen reader gets it in words.
    status_dot_->setAccessibleName(text("app.status_dot"));
    // Only the ready text and a run's status are drawn again in the new language; any other
    // message keeps its old wording.
    if (status_ready_) {
        set_ready_status();
    } else if (!status_run_.isEmpty()) {
        // A run's state is drawn again in the new language.
        show_run_status(status_run_);
    }
    if (!current_.isEmpty()) {
        setWindowTitle(text("app.window_title", {{"page", page_title(current_).toStdString()}}));
    } else {
        setWindowTitle(text("app.title"));
    }
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    // The base class still handles every event, including LanguageChange.
    QMainWindow::changeEvent(event);
}

void MainWindow::on_language_changed() {
    try {
        // Announces the change to every open widget, each of which relabels
        // itself; the window's own texts follow in changeEvent.
        switch_language(i18n::get_language());
        if (Page* p = page(current_)) {
            p->refresh();
        }
    } catch (const std::exception&) {
        // A page that fails to relabel keeps its old texts.
    }
}

void MainWindow::poll_events() {
    // A run of many small files publishes several events per file, far more
    // than 30 per poll: taking only 30 would leave the window minutes behind
    // the run. Batches are taken until the queue is empty or the poll has
    // used its share of the interface thread; subscribers only note numbers
    // and redraw once after the poll, so a batch is cheap.
    const auto budget_end = std::chrono::steady_clock::now() + POLL_BUDGET;
    try {
        // A batch that comes back short means the queue is empty and stops the loop, as does the
        // end of the time budget; the loop has no body because process_events does the work.
        while (bus_->process_events(POLL_MAX_EVENTS) == POLL_MAX_EVENTS &&
               std::chrono::steady_clock::now() < budget_end) {
        }
    } catch (...) {
        // After any exception the timer stays stopped, so no further bus events reach the window.
        poll_timer_.stop();
    }
}

void MainWindow::cleanup_events() noexcept {
    poll_timer_.stop();
    for (const auto& [type, id] : subscriptions_) {
        // Each failure is swallowed so that the remaining subscriptions are still removed, as
        // noexcept requires.
        try {
            bus_->unsubscribe(type, id);
        } catch (...) {
        }
    }
    subscriptions_.clear();
}

}  // namespace tw::gui
