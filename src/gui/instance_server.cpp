#include "gui/instance_server.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include "utils/log.h"

namespace tw::gui {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("gui.instance_server");
}

// One message is a short line; anything longer is not ours.
constexpr qint64 kMaxMessage = 64;

}  // namespace

QString instance_server_name(const std::string& lock_file) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        const QByteArray digest =
            QCryptographicHash::hash(QByteArray::fromStdString(lock_file), QCryptographicHash::Sha1).toHex().left(16);
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/tarnwick-") + QString::fromLatin1(digest) +
               QStringLiteral(".sock");
    }
    const std::filesystem::path lock(lock_file);
    return QString::fromStdString((lock.parent_path() / "instance.sock").string());
}

bool request_raise(const QString& name, int timeout_ms) {
    // The blocking socket calls want an application object for their
    // notifiers; the second start has none yet and needs no display.
    std::unique_ptr<QCoreApplication> own_app;
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char program[] = "tarnwick";
        static char* argv[] = {program, nullptr};
        own_app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeout_ms)) {
        logger()->debug("기존 인스턴스에 연결 실패: {}", socket.errorString().toStdString());
        return false;
    }
    socket.write(InstanceServer::RAISE);
    socket.write("\n");
    const bool sent = socket.waitForBytesWritten(timeout_ms) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    if (sent) {
        logger()->info("기존 인스턴스 창을 전면으로 가져옴");
    }
    return sent;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    // Only this user may talk to the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            // The client may have written and gone before we look: collect
            // what arrives and decide at the end of the line or of the
            // connection, whichever comes first.
            auto buffer = std::make_shared<QByteArray>();
            auto handled = std::make_shared<bool>(false);
            auto read = [this, client, buffer, handled](bool at_end) {
                buffer->append(client->read(kMaxMessage + 1 - buffer->size()));
                if (*handled || (!at_end && !buffer->contains('\n') && buffer->size() <= kMaxMessage)) {
                    return;
                }
                *handled = true;
                if (buffer->trimmed() == RAISE) {
                    Q_EMIT raise_requested();
                }
                client->disconnectFromServer();
            };
            connect(client, &QLocalSocket::readyRead, client, [read] { read(false); });
            connect(client, &QLocalSocket::disconnected, client, [client, read] {
                read(true);
                client->deleteLater();
            });
            read(client->state() != QLocalSocket::ConnectedState);
        }
    });
}

InstanceServer::~InstanceServer() {
    close();
}

bool InstanceServer::listen(const QString& name) {
    close();
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
        logger()->warn("인스턴스 소켓 열기 실패 ({}): {}", name.toStdString(), server_->errorString().toStdString());
        return false;
    }
    return true;
}

void InstanceServer::close() {
    if (server_->isListening()) {
        server_->close();  // also removes the socket file
    }
}

bool InstanceServer::listening() const {
    return server_->isListening();
}

}  // namespace tw::gui
