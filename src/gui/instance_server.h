#pragma once

// How a second desktop start reaches the first one: the first instance
// listens on a local socket, and the second, which finds the instance lock
// taken, sends it "raise" and exits. The first then brings its window
// forward, also out of the tray, so a desktop without a notification area
// still gets the window back.
//
// Interface thread only (the server); the client may run before any
// QCoreApplication exists.

#include <string>

#include <QObject>
#include <QString>

class QLocalServer;

namespace tw::gui {

// The socket for the instance that holds `lock_file`: in XDG_RUNTIME_DIR
// when that is set (named after a digest of the lock file's path, so two
// users or two home folders never meet), else beside the lock file.
QString instance_server_name(const std::string& lock_file);

// Sends "raise" to the server `name`; false when no server answered within
// `timeout_ms`.
bool request_raise(const QString& name, int timeout_ms = 2000);

class InstanceServer : public QObject {
    Q_OBJECT
public:
    static constexpr const char* RAISE = "raise";

    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    // Listens on `name`, replacing a socket a crashed instance left behind
    // (the caller holds the instance lock, so no live instance owns it).
    // False, with the reason logged, when it cannot listen.
    bool listen(const QString& name);
    // Stops listening and removes the socket. Idempotent.
    void close();
    bool listening() const;

Q_SIGNALS:
    void raise_requested();

private:
    QLocalServer* server_;
};

}  // namespace tw::gui
