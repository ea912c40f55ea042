#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cerrno>

namespace kel {

namespace {

// A folder only this user can enter: a real folder (not a link), owned by the user, with
// no access for the group or others.
bool IsPrivateFolder(const QString& folder) {
    struct stat info {};
    if (folder.isEmpty() || ::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// True when the peer of the connected local socket `descriptor` runs as this user.
bool PeerIsThisUser(qintptr descriptor) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           size == sizeof peer && peer.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(const QString& settingsFile, QObject* parent)
    : QObject(parent), path_(SocketPath(settingsFile)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QString SingleInstance::SocketFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (IsPrivateFolder(runtime)) return runtime;
    const QString own =
        QDir::tempPath() + QStringLiteral("/kelvadon-") + QString::number(::getuid());
    // Made private; an existing one (perhaps made by someone else) is checked as it stands.
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) return {};
    return IsPrivateFolder(own) ? own : QString();
}

QString SingleInstance::SocketPath(const QString& settingsFile) {
    const QString folder = SocketFolder();
    if (folder.isEmpty()) return QString();
    QString file = settingsFile;
    if (!file.contains(u'/'))
        file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/kelvadon/") + file;
    file = QFileInfo(file).absoluteFilePath();
    const QByteArray digest =
        QCryptographicHash::hash(file.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return folder + QStringLiteral("/kelvadon-") + QString::fromLatin1(digest);
}

bool SingleInstance::Claim() {
    if (path_.isEmpty()) {
        qWarning("kelvadon: no private folder for the single-instance socket; running without");
        return true;
    }
    {
        QLocalSocket other;
        other.connectToServer(path_);
        if (other.waitForConnected(kConnectWaitMs)) {
            // Only a program of this user's is given way to; in a private folder there can
            // be no other, but the folder's check and this one guard each other.
            if (!PeerIsThisUser(other.socketDescriptor())) return true;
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
    if (!server_->listen(path_)) return true;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            client->setReadBufferSize(kMaxRequestBytes);
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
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
