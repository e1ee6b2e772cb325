/*
 * Implements the modal remote folder picker. The factories wrap an SSH or FTP login in a connect
 * function, the constructor lays out the widgets, and start() runs the sequence: optional host-key
 * check, then connect, then list. Every network step goes through run(), which does the work on a
 * dedicated pool and hands the outcome back through a QFutureWatcher parented to the dialog.
 * Callbacks check closed_, and listings also check a generation counter, before they touch any
 * state. transport_ is the shared connection; accept, reject and the destructor each hand it to a
 * worker for disconnect, and set_state enables buttons from state_ and whether transport_ is set.
 */
#include "gui/dialogs/remote_browser_dialog.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QStackedWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include "gui/i18n/language.h"
#include "gui/models/remote_folder_model.h"
#include "gui/theme/theme.h"
#include "transport/ftp.h"
#include "transport/ssh/ssh_transport.h"

namespace tw::gui {

namespace {

// Passes the byte length explicitly, so the whole std::string is converted as UTF-8, including any
// embedded NUL characters.
QString from_std(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Inverse of from_std: the QString is encoded as UTF-8 bytes.
std::string to_std(const QString& s) { return s.toUtf8().toStdString(); }

// Example: a 60-character error cut to 50 gives its first 50 characters plus "…", 51 in all. Text
// of at most `length` characters is returned unchanged.
QString cut(const QString& text, int length) {
    return text.size() > length ? text.left(length) + QStringLiteral("…") : text;
}

// "/a/b/" + "c" → "/a/b/c".
QString join(const QString& dir, const QString& name) {
    // Every trailing slash is removed first, so join("/", "x") gives "/x" rather than "//x", and
    // join("/a//", "b") gives "/a/b".
    QString base = dir;
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base + QLatin1Char('/') + name;
}

// The first character (or pair) that may not appear in a new folder's name,
// or an empty string when the name may be used.
QString forbidden_part(const QString& name) {
    // The parts are checked in this order, so a name holding both "/" and ".." reports "/". ".."
    // is matched anywhere in the name, so "a..b" is refused as well.
    for (const QString& bad : {QStringLiteral("/"), QStringLiteral("\\"), QStringLiteral(".."), QString(QChar(0))}) {
        if (name.contains(bad)) {
            // NUL is reported by name, since the raw character would not show in the message.
            return bad == QString(QChar(0)) ? QStringLiteral("NUL") : bad;
        }
    }
    return {};
}

// Finds the login folder. It first tries the transport's resolution of ".", then the shell's pwd
// output once exists() confirms it, and falls back to "/" when neither gives a usable path.
std::string ssh_home(SSHTransport& transport) {
    try {
        const std::string here = transport.resolve_path(".");
        if (!here.empty()) {
            return here;
        }
    } catch (const std::exception&) {
        // Some servers refuse to resolve "."; the shell may still say.
    }
    std::string pwd = transport.exec_command("pwd", 10.0);
    // Strips trailing newline, carriage return and space characters, so output such as "/home/u\n"
    // is looked up as "/home/u".
    while (!pwd.empty() && (pwd.back() == '\n' || pwd.back() == '\r' || pwd.back() == ' ')) {
        pwd.pop_back();
    }
    try {
        // The pwd answer is used only when the server confirms the path exists. An exception from
        // exists() also falls through to "/".
        if (!pwd.empty() && transport.exists(pwd)) {
            return pwd;
        }
    } catch (const std::exception&) {
    }
    return "/";
}

// The browser's own workers: a server that stops answering holds one until
// its time-out, and must not hold up the rest of the window's background work
// (the shared pool has one thread per core). Ends with the application,
// after its last worker.
QThreadPool& browser_pool() {
    // The function-local static is built once on first use and parented to the application object.
    // With a cap of eight threads, a ninth task waits in the pool's queue.
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool(QCoreApplication::instance());
        created->setMaxThreadCount(8);
        return created;
    }();
    return *pool;
}

}  // namespace

// Shows the host, key type and fingerprint in a modal warning box. Only an explicit Yes returns
// true; any other way of closing the box counts as a refusal.
bool ask_host_key(QWidget* parent, const HostKeyQuestion& q) {
    QMessageBox box(QMessageBox::Warning, text("browser.hostkey_title"),
                    text("browser.hostkey_new", {{"host", to_std(q.host)},
                                                 {"type", to_std(q.key_type)},
                                                 {"fingerprint", to_std(q.fingerprint)}}),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("hostKeyQuestion"));
    // With No as the default, a stray Enter refuses the key rather than trusting it.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// ------------------------------------------------------------------ factories

std::unique_ptr<RemoteBrowserDialog> RemoteBrowserDialog::for_ssh(QWidget* parent, const SSHConnection& connection,
                                                                  const QString& initial_path,
                                                                  HostKeyPrompter prompter) {
    // The title is the connection's name when set, otherwise its hostname. The subtitle reads like
    // "🔗 user@host:22".
    const QString name = from_std(connection.name.empty() ? connection.hostname : connection.name);
    const QString subtitle = QStringLiteral("🔗 %1@%2:%3")
                                 .arg(from_std(connection.username), from_std(connection.hostname))
                                 .arg(connection.port);
    // The lambda holds its own copy of the connection, so it does not depend on the caller's
    // object when connect_now later runs it on a worker. Login and the home lookup both happen
    // there, off the interface thread.
    ConnectFn connect = [connection]() {
        auto transport = std::make_shared<SSHTransport>(connection);
        transport->connect();
        std::string home = ssh_home(*transport);
        return Connected{std::move(transport), std::move(home)};
    };
    std::unique_ptr<RemoteBrowserDialog> dialog(
        new RemoteBrowserDialog(parent, name, subtitle, initial_path, std::move(connect)));
    // ssh_ must be set before start(), because start() reads it to decide whether the host key is
    // checked first.
    dialog->ssh_ = connection;
    // An empty prompter falls back to the warning box, so prompter_ is callable by the time
    // check_host_key reaches the question.
    dialog->prompter_ = prompter ? std::move(prompter) : HostKeyPrompter(ask_host_key);
    dialog->start();
    return dialog;
}

std::unique_ptr<RemoteBrowserDialog> RemoteBrowserDialog::for_ftp(QWidget* parent, const FtpBrowseConfig& config,
                                                                  const QString& initial_path) {
    FtpOptions options;
    options.host = to_std(config.host.trimmed());
    bool number = false;
    // A port that does not parse falls back to 21, e.g. " 2121 " gives 2121, while "" or "abc"
    // gives 21.
    const int port = config.port.trimmed().toInt(&number);
    options.port = number ? port : 21;
    options.username = to_std(config.username);
    options.password = to_std(config.password);
    options.root = "/";
    options.use_tls = config.tls;
    const QString kind = config.tls ? QStringLiteral("FTPS") : QStringLiteral("FTP");
    const QString host = config.host.trimmed();
    // An empty username is shown as "anonymous", e.g. "🌐 FTPS · anonymous@host:21".
    const QString subtitle = QStringLiteral("🌐 %1 · %2@%3:%4")
                                 .arg(kind, config.username.isEmpty() ? QStringLiteral("anonymous") : config.username,
                                      host)
                                 .arg(options.port);
    // Home is the server's current directory after login, or "/" when it reports none.
    ConnectFn connect = [options]() {
        auto transport = std::make_shared<FTPTransport>(options);
        transport->connect();
        std::string home = transport->current_directory();
        return Connected{std::move(transport), home.empty() ? std::string("/") : std::move(home)};
    };
    std::unique_ptr<RemoteBrowserDialog> dialog(
        new RemoteBrowserDialog(parent, host.isEmpty() ? kind : host, subtitle, initial_path, std::move(connect)));
    dialog->start();
    return dialog;
}

// Only builds and labels the widgets. The first connection attempt starts in the factory's start()
// call, after ssh_ and prompter_ are set. A blank or whitespace initial path becomes "/", which
// connected_to later replaces with the home folder.
RemoteBrowserDialog::RemoteBrowserDialog(QWidget* parent, QString title_name, QString subtitle, QString initial_path,
                                         ConnectFn connect)
    : QDialog(parent),
      title_name_(std::move(title_name)),
      subtitle_(std::move(subtitle)),
      connect_(std::move(connect)),
      path_(initial_path.trimmed().isEmpty() ? QStringLiteral("/") : initial_path.trimmed()) {
    setObjectName(QStringLiteral("remoteBrowserDialog"));
    setModal(true);
    resize(620, 520);
    build();
    retranslate();
}

RemoteBrowserDialog::~RemoteBrowserDialog() {
    // closed_ is set before the connection is released, so any result callback that still runs
    // drops its result.
    closed_ = true;
    release_transport();
}

// ------------------------------------------------------------------ layout

void RemoteBrowserDialog::build() {
    // Top to bottom: info bar (subtitle, status), navigation row, the hidden new-folder row, the
    // stack holding the list or a message, and the bottom row with the selection and buttons.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);

    auto* info = new QFrame(this);
    info->setObjectName(QStringLiteral("browserInfoBar"));
    auto* info_layout = new QVBoxLayout(info);
    subtitle_label_ = new QLabel(subtitle_, info);
    subtitle_label_->setObjectName(QStringLiteral("browserSubtitle"));
    subtitle_label_->setFont(ui_font(type::CAPTION));
    status_label_ = new QLabel(info);
    status_label_->setObjectName(QStringLiteral("browserStatus"));
    status_label_->setFont(ui_font(type::SMALL));
    status_label_->setWordWrap(true);
    info_layout->addWidget(subtitle_label_);
    info_layout->addWidget(status_label_);
    outer->addWidget(info);

    auto* nav = new QHBoxLayout();
    parent_button_ = new QPushButton(this);
    parent_button_->setObjectName(QStringLiteral("browserParent"));
    root_button_ = new QPushButton(QStringLiteral("/"), this);
    root_button_->setObjectName(QStringLiteral("browserRoot"));
    root_button_->setFixedWidth(30);
    path_label_ = new QLabel(this);
    path_label_->setObjectName(QStringLiteral("browserPath"));
    path_label_->setFont(mono_font(type::MONO_PATH));
    path_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    new_folder_button_ = new QPushButton(this);
    new_folder_button_->setObjectName(QStringLiteral("browserNewFolder"));
    refresh_button_ = new QPushButton(QStringLiteral("↻"), this);
    refresh_button_->setObjectName(QStringLiteral("browserRefresh"));
    refresh_button_->setFixedWidth(30);
    nav->addWidget(parent_button_);
    nav->addWidget(root_button_);
    nav->addWidget(path_label_, 1);
    nav->addWidget(new_folder_button_);
    nav->addWidget(refresh_button_);
    outer->addLayout(nav);

    folder_row_ = new QFrame(this);
    folder_row_->setObjectName(QStringLiteral("browserFolderRow"));
    auto* row_layout = new QVBoxLayout(folder_row_);
    auto* row_top = new QHBoxLayout();
    folder_caption_ = new QLabel(folder_row_);
    folder_caption_->setObjectName(QStringLiteral("browserFolderCaption"));
    folder_edit_ = new QLineEdit(folder_row_);
    folder_edit_->setObjectName(QStringLiteral("browserFolderName"));
    folder_edit_->setPlaceholderText(QStringLiteral("new_folder"));
    folder_edit_->setMaxLength(255);
    folder_caption_->setBuddy(folder_edit_);
    create_button_ = new QPushButton(folder_row_);
    create_button_->setObjectName(QStringLiteral("browserCreate"));
    // With autoDefault off, these buttons do not take over Enter when focused, so Choose stays the
    // dialog's default button.
    create_button_->setAutoDefault(false);
    hide_row_button_ = new QPushButton(QStringLiteral("✕"), folder_row_);
    hide_row_button_->setObjectName(QStringLiteral("browserHideFolderRow"));
    hide_row_button_->setFixedWidth(30);
    hide_row_button_->setAutoDefault(false);
    row_top->addWidget(folder_caption_);
    row_top->addWidget(folder_edit_, 1);
    row_top->addWidget(create_button_);
    row_top->addWidget(hide_row_button_);
    folder_message_ = new QLabel(folder_row_);
    folder_message_->setObjectName(QStringLiteral("browserFolderMessage"));
    folder_message_->setFont(ui_font(type::SMALL));
    folder_message_->setWordWrap(true);
    row_layout->addLayout(row_top);
    row_layout->addWidget(folder_message_);
    folder_row_->hide();
    outer->addWidget(folder_row_);

    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("browserStack"));
    // The model is parented to the dialog, not to the list view.
    model_ = new RemoteFolderModel(this);
    list_ = new QListView(stack_);
    list_->setObjectName(QStringLiteral("browserList"));
    list_->setModel(model_);
    list_->setUniformItemSizes(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The filter lets Enter on a folder row open that folder instead of reaching the default
    // Choose button.
    list_->installEventFilter(this);
    message_label_ = new QLabel(stack_);
    message_label_->setObjectName(QStringLiteral("browserMessage"));
    message_label_->setWordWrap(true);
    message_label_->setAlignment(Qt::AlignCenter);
    message_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Page order: the list first, the message second. show_message switches to the message page,
    // and a non-empty listing switches back to the list.
    stack_->addWidget(list_);
    stack_->addWidget(message_label_);
    outer->addWidget(stack_, 1);

    auto* bottom = new QHBoxLayout();
    selection_label_ = new QLabel(this);
    selection_label_->setObjectName(QStringLiteral("browserSelection"));
    selection_label_->setFont(mono_font(type::MONO_PATH));
    cancel_button_ = new QPushButton(this);
    cancel_button_->setObjectName(QStringLiteral("browserCancel"));
    cancel_button_->setAutoDefault(false);
    choose_button_ = new QPushButton(this);
    choose_button_->setObjectName(QStringLiteral("browserChoose"));
    // Choose is the default button, so an unfiltered Enter confirms the shown folder, though
    // accept() ignores it unless the state is READY.
    choose_button_->setDefault(true);
    bottom->addWidget(selection_label_, 1);
    bottom->addWidget(cancel_button_);
    bottom->addWidget(choose_button_);
    outer->addLayout(bottom);

    // Enter in the name field creates the folder; it must not reach the
    // dialog, whose default button would close it.
    folder_edit_->installEventFilter(this);

    connect(parent_button_, &QPushButton::clicked, this, &RemoteBrowserDialog::go_parent);
    connect(root_button_, &QPushButton::clicked, this, [this] { browse(QStringLiteral("/")); });
    connect(refresh_button_, &QPushButton::clicked, this, &RemoteBrowserDialog::refresh);
    // The new-folder button toggles the row; show_new_folder_row refuses to open it while offline.
    connect(new_folder_button_, &QPushButton::clicked, this, [this] { show_new_folder_row(!folder_row_->isVisible()); });
    connect(hide_row_button_, &QPushButton::clicked, this, [this] { show_new_folder_row(false); });
    connect(create_button_, &QPushButton::clicked, this, [this] { create_folder(folder_edit_->text()); });
    connect(list_, &QListView::doubleClicked, this, &RemoteBrowserDialog::enter);
    connect(cancel_button_, &QPushButton::clicked, this, &RemoteBrowserDialog::reject);
    connect(choose_button_, &QPushButton::clicked, this, &RemoteBrowserDialog::accept);

    setTabOrder(parent_button_, root_button_);
    setTabOrder(root_button_, new_folder_button_);
    setTabOrder(new_folder_button_, refresh_button_);
    setTabOrder(refresh_button_, folder_edit_);
    setTabOrder(folder_edit_, create_button_);
    setTabOrder(create_button_, hide_row_button_);
    setTabOrder(hide_row_button_, list_);
    setTabOrder(list_, cancel_button_);
    setTabOrder(cancel_button_, choose_button_);
    // No transport exists yet, so the navigation, folder and Choose buttons all start disabled.
    set_state(State::CONNECTING);
}

// Rebuilds every translated string, the path and selection labels, and the status line through its
// stored function, so a language switch reaches all of them.
void RemoteBrowserDialog::retranslate() {
    setWindowTitle(text("ssh.remote_browser") + QStringLiteral(" — ") + title_name_);
    // Sets the visible text on a button or label, plus the accessible name. Any other widget type
    // only gets the accessible name.
    const auto caption = [](QWidget* widget, const QString& shown, const QString& spoken) {
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            button->setText(shown);
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            label->setText(shown);
        }
        widget->setAccessibleName(spoken);
    };
    caption(parent_button_, text("ssh.parent"), text("ssh.parent"));
    caption(new_folder_button_, QStringLiteral("+ ") + text("common.create"), QStringLiteral("+ ") + text("common.create"));
    caption(create_button_, text("common.create"), text("common.create"));
    caption(cancel_button_, text("common.cancel"), text("common.cancel"));
    caption(choose_button_, QStringLiteral("✓ ") + text("common.select_this_folder"),
            QStringLiteral("✓ ") + text("common.select_this_folder"));
    caption(folder_caption_, text("common.folder_name"), text("common.folder_name"));
    // Icon-only buttons speak their purpose.
    root_button_->setAccessibleName(text("browser.root"));
    root_button_->setToolTip(text("browser.root"));
    refresh_button_->setAccessibleName(text("common.refresh"));
    refresh_button_->setToolTip(text("common.refresh"));
    hide_row_button_->setAccessibleName(text("common.close"));
    hide_row_button_->setToolTip(text("common.close"));
    folder_edit_->setAccessibleName(text("common.folder_name"));
    list_->setAccessibleName(text("browser.list"));
    path_label_->setAccessibleName(text("browser.path"));
    selection_label_->setAccessibleName(text("browser.selection_caption"));
    status_label_->setAccessibleName(text("browser.status_caption"));
    subtitle_label_->setAccessibleName(subtitle_);
    message_label_->setAccessibleName(text("browser.list"));
    path_label_->setText(path_);
    selection_label_->setText(text("browser.selection", {{"path", to_std(path_)}}));
    draw_status();
}

void RemoteBrowserDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // A language switch re-runs retranslate() after the base class has handled the event.
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
}

// Handles Enter/Return on two widgets. In the name field it always creates the folder and consumes
// the key. In the list it consumes the key only on a directory row; otherwise the key falls
// through to QDialog and the default button.
bool RemoteBrowserDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (watched == folder_edit_) {
                create_folder(folder_edit_->text());
                return true;
            }
            if (watched == list_) {
                const QModelIndex index = list_->currentIndex();
                if (index.isValid() && index.data(RemoteFolderModel::IsDirectoryRole).toBool()) {
                    enter(index);
                    return true;
                }
                // On a file (or nothing) Enter chooses the folder shown.
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ------------------------------------------------------------------ state

void RemoteBrowserDialog::set_state(State state) {
    state_ = state;
    const bool online = transport_ != nullptr;
    // Parent needs a connection and a path other than "/" or empty. Refresh is enabled while
    // connected, or after a failure so that it can reconnect. Choose is enabled only when READY,
    // so loading, asking or failed states cannot return a folder.
    parent_button_->setEnabled(online && path_ != QStringLiteral("/") && !path_.isEmpty());
    root_button_->setEnabled(online);
    refresh_button_->setEnabled(online || state == State::FAILED);
    new_folder_button_->setEnabled(online);
    create_button_->setEnabled(online);
    choose_button_->setEnabled(state == State::READY);
    // While offline the new-folder row is hidden, so no create is offered without a transport.
    if (!online) {
        folder_row_->hide();
    }
}

// Empty whenever the list page is showing.
QString RemoteBrowserDialog::message() const { return stack_->currentWidget() == message_label_ ? message_label_->text() : QString(); }

void RemoteBrowserDialog::show_message(const QString& shown, std::string_view tone) {
    message_label_->setText(shown);
    // tone is a theme colour key such as "ERROR", turned into a hex colour for the style sheet.
    message_label_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().hex(tone)));
    stack_->setCurrentWidget(message_label_);
}

void RemoteBrowserDialog::set_status(std::function<QString()> shown, std::string_view tone) {
    // A function is stored rather than text, so draw_status can rebuild the line after a language
    // change.
    status_text_ = std::move(shown);
    status_tone_ = std::string(tone);
    draw_status();
}

void RemoteBrowserDialog::draw_status() {
    // Nothing is drawn before the first set_status call.
    if (!status_text_) {
        return;
    }
    status_label_->setText(status_text_());
    status_label_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().hex(status_tone_)));
}

void RemoteBrowserDialog::fail(const QString& status, const QString& detail) {
    // The status line keeps a short form (50 characters plus an ellipsis) and the tooltip holds
    // the full text. The message page shows the connect-failure caption followed by the detail.
    set_status([shown = QStringLiteral("  ✕ ") + cut(status, 50)] { return shown; }, "ERROR");
    status_label_->setToolTip(status);
    show_message(text("ssh.connect_fail") + QStringLiteral(":\n") + detail, "ERROR");
    // In FAILED, refresh is the only enabled control that retries.
    set_state(State::FAILED);
}

// ------------------------------------------------------------------ workers

template <typename T>
void RemoteBrowserDialog::run(std::function<T()> work, std::function<void(std::optional<T>, QString)> done) {
    // Carries either a value or an error text from the worker back to the interface thread.
    struct Outcome {
        std::optional<T> value;
        QString error;
    };
    // The worker reports through a shared QPromise, and the watcher, a child of this dialog,
    // listens on its future. If the dialog is destroyed first, the watcher goes with it and done
    // never runs.
    auto promise = std::make_shared<QPromise<Outcome>>();
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done = std::move(done)] {
        // Each run creates one watcher; deleteLater frees it once control returns to the event
        // loop.
        watcher->deleteLater();
        // A future that finished without a result delivers nothing to done.
        if (watcher->future().resultCount() == 0) {
            return;
        }
        // takeResult moves the Outcome out. An empty value together with an error text tells done
        // that the work failed.
        Outcome outcome = watcher->future().takeResult();
        done(std::move(outcome.value), outcome.error);
    });
    watcher->setFuture(promise->future());
    // The promise is started before the task is queued, so the future is already running when the
    // worker reports.
    promise->start();
    browser_pool().start([promise, work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            // Each exception becomes text, so none escapes onto a pool thread. Exceptions of
            // unknown type get a generic catalogue text.
            outcome.value = work();
        } catch (const std::exception& e) {
            outcome.error = QString::fromUtf8(e.what());
        } catch (...) {
            outcome.error = text("run.unknown_error");
        }
        // Whatever the work holds (a connection) goes with it here, on the
        // worker, when the dialog no longer wants it.
        work = nullptr;
        // The result is added before finish(), so it is present when the watcher's finished signal
        // fires.
        promise->addResult(std::move(outcome));
        promise->finish();
    });
}

void RemoteBrowserDialog::release_transport() {
    if (!transport_) {
        return;
    }
    // Moving the pointer out leaves transport_ empty at once, so connected() and set_state treat
    // the dialog as offline from here on.
    Transport transport = std::move(transport_);
    transport_.reset();
    // A server that no longer answers must not hold up the window.
    browser_pool().start([transport = std::move(transport)]() mutable {
        // The disconnect runs on the worker. A listing or mkdir worker may still hold its own copy
        // of the shared pointer and releases it when it ends.
        transport->disconnect();
        transport.reset();
    });
}

// ------------------------------------------------------------------ connecting

void RemoteBrowserDialog::start() {
    // Shows the connecting status and the loading page. The host key is checked first only for SSH
    // connections with verify_host_key set; FTP and unchecked SSH go straight to connect_now.
    set_status([] { return QStringLiteral("  ") + text("ssh.connecting"); }, "WARNING");
    show_message(text("common.loading"), "TEXT_SECONDARY");
    set_state(State::CONNECTING);
    if (ssh_ && ssh_->verify_host_key) {
        check_host_key(*ssh_);
    } else {
        connect_now(std::nullopt);
    }
}

void RemoteBrowserDialog::check_host_key(const SSHConnection& connection) {
    // The check runs on a worker with a copy of the connection. Its callback decides what follows:
    // KNOWN connects, CHANGED refuses and shows both fingerprints, and UNKNOWN asks the user.
    run<HostKeyCheck>([connection] { return tw::check_host_key(connection); },
                      [this](std::optional<HostKeyCheck> check, const QString& error) {
                          if (closed_) {
                              return;
                          }
                          // An exception during the check leaves no value, and its text serves as
                          // both the status and the detail.
                          if (!check) {
                              fail(error, error);
                              return;
                          }
                          switch (check->status) {
                          case HostKeyCheck::Status::KNOWN:
                              connect_now(std::nullopt);
                              return;
                          case HostKeyCheck::Status::CHANGED: {
                              const QString detail = text(
                                  "browser.hostkey_changed",
                                  {{"host", check->host_entry},
                                   {"old", check->known_fingerprint.empty() ? to_std(text("browser.hostkey_unreadable"))
                                                                            : check->known_fingerprint},
                                   {"new", check->fingerprint}});
                              fail(text("browser.hostkey_refused"), detail);
                              return;
                          }
                          case HostKeyCheck::Status::UNKNOWN:
                              break;
                          }
                          // ASKING keeps Choose disabled while the prompter's modal box runs its
                          // own event loop.
                          set_state(State::ASKING);
                          // The QPointer detects deletion of the dialog during the modal question,
                          // and closed_ detects an accept or reject during it.
                          const QPointer<RemoteBrowserDialog> self(this);
                          const bool trusted = prompter_(this, HostKeyQuestion{from_std(check->host_entry),
                                                                               from_std(check->key_type),
                                                                               from_std(check->fingerprint)});
                          if (!self || closed_) {
                              return;
                          }
                          if (!trusted) {
                              fail(text("browser.hostkey_rejected"), text("browser.hostkey_rejected"));
                              return;
                          }
                          // The accepted check is passed on, so connect_now's worker records the
                          // key before logging in.
                          connect_now(std::move(*check));
                      });
}

void RemoteBrowserDialog::connect_now(std::optional<HostKeyCheck> trust) {
    set_state(State::CONNECTING);
    run<Connected>(
        [connect = connect_, trust = std::move(trust)] {
            if (trust) {
                trust_host_key(*trust);
            }
            return connect();
        },
        [this](std::optional<Connected> connected, const QString& error) {
            if (!connected) {
                if (!closed_) {
                    fail(error, error);
                }
                return;
            }
            if (closed_) {
                // Too late: closing it falls to a worker.
                transport_ = std::move(connected->transport);
                release_transport();
                return;
            }
            connected_to(std::move(*connected));
        });
}

void RemoteBrowserDialog::connected_to(Connected connected) {
    transport_ = std::move(connected.transport);
    // Only an empty or root path is replaced by the home folder, so an explicit starting path such
    // as "/srv/www" is kept. With a blank initial path, the constructor's "/" becomes the home
    // folder here.
    if (path_.isEmpty() || path_ == QStringLiteral("/")) {
        path_ = from_std(connected.home.empty() ? std::string("/") : connected.home);
    }
    set_status([] { return text("ssh.connected"); }, "SUCCESS");
    // Clears any tooltip left by an earlier failure.
    status_label_->setToolTip({});
    browse(path_);
}

// ------------------------------------------------------------------ browsing

void RemoteBrowserDialog::browse(const QString& path) {
    // Ignored before a connection exists and after the dialog has closed.
    if (!transport_ || closed_) {
        return;
    }
    // Each call takes a new generation number. Opening "a" and then quickly "b" leaves "a"'s
    // result with an old number, so the callback drops it.
    const std::uint64_t listing = ++listing_;
    // path_ changes at once, before the listing succeeds, so after a failed listing refresh
    // retries that same folder.
    path_ = path.isEmpty() ? QStringLiteral("/") : path;
    path_label_->setText(path_);
    selection_label_->setText(text("browser.selection", {{"path", to_std(path_)}}));
    model_->clear();
    show_message(text("common.loading"), "TEXT_SECONDARY");
    set_state(State::LISTING);
    run<std::vector<RemoteEntry>>(
        [transport = transport_, path = to_std(path_)] {
            // The worker uses its own copy of the shared transport and a std::string copy of the
            // path.
            return RemoteFolderModel::entries_from(transport->list_dir(path));
        },
        [this, listing](std::optional<std::vector<RemoteEntry>> entries, const QString& error) {
            if (closed_ || listing != listing_) {
                return;
            }
            if (!entries) {
                model_->clear();
                show_message(text("browser.list_error", {{"error", to_std(error)}}), "ERROR");
                // A failed listing sets FAILED but keeps transport_, so navigation and refresh
                // stay enabled.
                set_state(State::FAILED);
                return;
            }
            model_->set_entries(std::move(*entries));
            if (model_->rowCount() == 0) {
                show_message(text("browser.empty"), "TEXT_SECONDARY");
            } else {
                stack_->setCurrentWidget(list_);
                // Selects the folder just made when the model finds it, and the first row when
                // folder_row returns a negative value.
                const int wanted = model_->folder_row(select_after_listing_);
                list_->setCurrentIndex(model_->index(wanted >= 0 ? wanted : 0));
            }
            // Cleared after every successful listing, so the name is applied once at most.
            select_after_listing_.clear();
            set_state(State::READY);
        });
}

void RemoteBrowserDialog::enter(const QModelIndex& index) {
    // Invalid indexes and file rows are ignored.
    if (!index.isValid() || !index.data(RemoteFolderModel::IsDirectoryRole).toBool()) {
        return;
    }
    browse(join(path_, index.data(RemoteFolderModel::NameRole).toString()));
}

void RemoteBrowserDialog::go_parent() {
    if (path_.isEmpty() || path_ == QStringLiteral("/")) {
        return;
    }
    // Trailing slashes are stripped, then the path is cut at the last slash: "/a/b/" → "/a/b" →
    // "/a", and "/a" → "" → "/".
    QString base = path_;
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    const QString up = base.left(base.lastIndexOf(QLatin1Char('/')));
    browse(up.isEmpty() ? QStringLiteral("/") : up);
}

void RemoteBrowserDialog::refresh() {
    // While connected, the current folder is listed again. Otherwise start() runs only from
    // FAILED, so an attempt still in progress is not started twice.
    if (transport_) {
        browse(path_);
    } else if (state_ == State::FAILED && !closed_) {
        // Not connected: try again (a refused host key is asked about anew).
        start();
    }
}

// ------------------------------------------------------------------ new folder

void RemoteBrowserDialog::show_new_folder_row(bool shown) {
    // Opening the row is refused without a connection. Opening it clears the field and message and
    // moves focus to the field.
    if (shown && !transport_) {
        return;
    }
    folder_row_->setVisible(shown);
    if (shown) {
        folder_edit_->clear();
        folder_message_->clear();
        folder_edit_->setFocus();
    }
}

void RemoteBrowserDialog::create_folder(const QString& typed) {
    // Writes the reason into the row's message in the theme's error colour, without contacting the
    // server.
    const auto refuse = [this](const QString& why) {
        folder_message_->setText(why);
        folder_message_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().hex("ERROR")));
    };
    // Checks run in order: empty name, forbidden part, then connection. For example, "  a/b "
    // trims to "a/b" and is refused with "/".
    const QString name = typed.trimmed();
    if (name.isEmpty()) {
        refuse(text("ssh.folder_name_prompt"));
        return;
    }
    if (const QString bad = forbidden_part(name); !bad.isEmpty()) {
        refuse(text("browser.name_bad", {{"character", to_std(bad)}}));
        return;
    }
    if (!transport_) {
        refuse(text("ssh.disconnected"));
        return;
    }
    folder_message_->setText(text("common.loading"));
    folder_message_->setStyleSheet({});
    // Create stays disabled until the mkdir result returns, so one name is not sent twice.
    create_button_->setEnabled(false);
    const QString path = join(path_, name);
    run<bool>(
        [transport = transport_, path = to_std(path)] {
            transport->mkdir(path, false);
            // Any exception from mkdir becomes the error text; reaching this line means success.
            return true;
        },
        [this, name](std::optional<bool> made, const QString& error) {
            if (closed_) {
                return;
            }
            // Re-enabled only if the dialog is still connected.
            create_button_->setEnabled(transport_ != nullptr);
            if (!made) {
                // The row shows the error cut to 80 characters, and the tooltip keeps the full
                // text.
                folder_message_->setText(text("browser.folder_failed", {{"error", to_std(cut(error, 80))}}));
                folder_message_->setToolTip(error);
                folder_message_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().hex("ERROR")));
                return;
            }
            folder_row_->hide();
            set_status([name] { return QStringLiteral("  ") + text("browser.folder_created", {{"name", to_std(name)}}); },
                       "SUCCESS");
            // refresh() starts the listing that selects this name.
            select_after_listing_ = name;
            refresh();
        });
}

// ------------------------------------------------------------------ closing

void RemoteBrowserDialog::accept() {
    // Ignored unless READY, so Enter or Choose while loading, asking or after a failure leaves the
    // dialog open.
    if (state_ != State::READY) {
        return;
    }
    selected_ = path_;
    // closed_ is set before the release, so late callbacks drop their results.
    closed_ = true;
    release_transport();
    QDialog::accept();
}

void RemoteBrowserDialog::reject() {
    // Cancel clears any earlier selection, so selected_path() is empty afterwards.
    selected_.reset();
    closed_ = true;
    release_transport();
    QDialog::reject();
}

}  // namespace tw::gui
