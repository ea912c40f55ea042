/*
 * Derives one socket path per settings file and uses it both to find a running program and to be
 * found. Claim first tries the path as a client; only when no connection comes does it turn
 * server, whose handlers then emit RaiseRequested from the event loop.
 */
#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace kel {

SingleInstance::SingleInstance(const QString& settingsFile, QObject* parent)
    : QObject(parent), path_(SocketPath(settingsFile)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QString SingleInstance::SocketPath(const QString& settingsFile) {
    QString file = settingsFile;
    if (!file.contains(u'/'))
        file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/kelvadon/") + file;
    file = QFileInfo(file).absoluteFilePath();
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::tempPath();
    // Prefix and digest add 10 + 24 = 34 characters to the folder, however long the settings path
    // is; the system allows a socket path only about a hundred bytes.
    const QByteArray digest =
        QCryptographicHash::hash(file.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return folder + QStringLiteral("/kelvadon-") + QString::fromLatin1(digest);
}

bool SingleInstance::Claim() {
    {
        QLocalSocket other;
        other.connectToServer(path_);
        if (other.waitForConnected(kConnectWaitMs)) {
            other.write("raise\n");
            other.waitForBytesWritten(kConnectWaitMs);
            other.disconnectFromServer();
            return false;
        }
    }
    // Nobody answers: a socket file left behind is stale.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Without a listening socket this session runs on, but RaiseRequested is never emitted.
    if (!server_->listen(path_)) return true;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            client->setReadBufferSize(kMaxRequestBytes);
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // A request may come in pieces: after "rai" this waits for more, while 64 bytes
                // without a line end go on to be read and dropped.
                if (!client->canReadLine() && client->bytesAvailable() < kMaxRequestBytes) return;
                const QByteArray line = client->readLine(kMaxRequestBytes);
                client->disconnectFromServer();
                if (line == "raise\n") emit RaiseRequested();
            });
        }
    });
    return true;
}

}  // namespace kel
