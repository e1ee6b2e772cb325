#pragma once

// A modal folder picker for SSH and FTP/FTPS targets: connects on a worker,
// lists one folder at a time, goes into a folder (double-click or Enter), up
// to the parent or to "/", makes a new folder, and closes with the folder
// shown as selected_path() — or none after cancel.
//
// Every network call (host-key check, connection, listing, mkdir, the final
// disconnect) runs on a worker thread; each result comes back through a
// watcher owned by the dialog, so a dialog closed or destroyed meanwhile
// drops it, and the connection ends with the last worker that holds it.
//
// SSH host keys: a key met for the first time is put to the user with its
// SHA-256 fingerprint and written to known_hosts only when accepted; a key
// that differs from the stored one is refused, both fingerprints shown.
// Interface thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QString>

#include "models/ssh_connection.h"
#include "transport/ssh/host_key.h"

class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace tw {
class BaseTransport;
}

namespace tw::gui {

class RemoteFolderModel;

// What for_ftp needs of an FTP target form.
struct FtpBrowseConfig {
    QString host;
    // Text as typed: 21 when empty or not a number.
    QString port;
    QString username;
    QString password;
    bool tls = false;
};

// A host key never seen before, put to the user.
struct HostKeyQuestion {
    QString host;         // "[127.0.0.1]:2222" or "example.org"
    QString key_type;     // "ssh-ed25519"
    QString fingerprint;  // "SHA256:..."
};
// True when the user trusts the key. Called on the interface thread.
using HostKeyPrompter = std::function<bool(QWidget* parent, const HostKeyQuestion& question)>;
// The window's prompter: a warning box whose default answer is No.
bool ask_host_key(QWidget* parent, const HostKeyQuestion& question);

class RemoteBrowserDialog : public QDialog {
    Q_OBJECT
public:
    enum class State {
        CONNECTING,  // checking the host key or logging in
        ASKING,      // waiting for the user's answer on a new host key
        LISTING,     // a listing is on its way
        READY,       // the current folder is listed
        FAILED,      // not connected (see message()), or the listing failed
    };

    static std::unique_ptr<RemoteBrowserDialog> for_ssh(QWidget* parent, const SSHConnection& connection,
                                                        const QString& initial_path,
                                                        HostKeyPrompter prompter = ask_host_key);
    static std::unique_ptr<RemoteBrowserDialog> for_ftp(QWidget* parent, const FtpBrowseConfig& config,
                                                        const QString& initial_path);
    ~RemoteBrowserDialog() override;

    // The folder confirmed with Choose; none after cancel or before closing.
    const std::optional<QString>& selected_path() const noexcept { return selected_; }
    const QString& current_path() const noexcept { return path_; }
    State state() const noexcept { return state_; }
    bool connected() const noexcept { return transport_ != nullptr; }
    // The text shown in place of the list (loading, empty, errors).
    QString message() const;
    RemoteFolderModel* model() const noexcept { return model_; }

    // Lists `path` (absolute) while connected.
    void browse(const QString& path);
    void go_parent();
    // Lists the current folder again; after a failed connection, connects
    // again.
    void refresh();
    // Makes `name` in the current folder; a bad name is refused in the
    // new-folder row's message without asking the server.
    void create_folder(const QString& name);

    void accept() override;
    void reject() override;

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using Transport = std::shared_ptr<BaseTransport>;
    struct Connected {
        Transport transport;
        std::string home;
    };
    using ConnectFn = std::function<Connected()>;

    RemoteBrowserDialog(QWidget* parent, QString title_name, QString subtitle, QString initial_path,
                        ConnectFn connect);
    void build();
    void retranslate();
    void start();
    void check_host_key(const SSHConnection& connection);
    void connect_now(std::optional<HostKeyCheck> trust);
    void connected_to(Connected connected);
    void fail(const QString& status, const QString& detail);
    void enter(const QModelIndex& index);
    void show_message(const QString& text, std::string_view tone);
    // The status line; `shown` is asked again on a language switch, so a
    // status made of catalogue texts follows it.
    void set_status(std::function<QString()> shown, std::string_view tone);
    void draw_status();
    void set_state(State state);
    void show_new_folder_row(bool shown);
    // Hands the connection to a worker that closes it.
    void release_transport();

    // Runs `work` on a worker; `done` gets its result (or the error text) on
    // the interface thread, unless the dialog is gone or closed by then.
    template <typename T>
    void run(std::function<T()> work, std::function<void(std::optional<T>, QString)> done);

    const QString title_name_;
    const QString subtitle_;
    ConnectFn connect_;
    std::optional<SSHConnection> ssh_;
    HostKeyPrompter prompter_;

    Transport transport_;
    QString path_;
    std::optional<QString> selected_;
    State state_ = State::CONNECTING;
    bool closed_ = false;
    // Bumped by each listing: an older listing's result is dropped.
    std::uint64_t listing_ = 0;
    // A folder just made, picked in the next listing.
    QString select_after_listing_;
    std::function<QString()> status_text_;
    std::string status_tone_;

    RemoteFolderModel* model_ = nullptr;
    QLabel* subtitle_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* parent_button_ = nullptr;
    QPushButton* root_button_ = nullptr;
    QLabel* path_label_ = nullptr;
    QPushButton* new_folder_button_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QWidget* folder_row_ = nullptr;
    QLabel* folder_caption_ = nullptr;
    QLineEdit* folder_edit_ = nullptr;
    QPushButton* create_button_ = nullptr;
    QPushButton* hide_row_button_ = nullptr;
    QLabel* folder_message_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* message_label_ = nullptr;
    QLabel* selection_label_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* choose_button_ = nullptr;
};

}  // namespace tw::gui
