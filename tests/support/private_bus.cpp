#include "support/private_bus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

namespace kel::test {

namespace {

// Applies to each wait on its own, so a KeyringDaemon that is slow at every step can take longer
// than this in total.
constexpr int kStartMs = 5000;

// A session bus that anyone on this machine's account may use, listening in `folder`, with
// no service files: nothing is started on demand.
QByteArray BusConfig(const QString& folder) {
    // With unix:dir= the daemon picks the socket's name inside the folder itself, which is why its
    // address has to be read back from its output. The own="*" rule lets tests claim well-known
    // names such as org.freedesktop.secrets.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
           QFile::encodeName(folder) +
           "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow send_destination=\"*\" "
           "eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
}

}  // namespace

bool PrivateBus::Available() {
    return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
}

PrivateBus::PrivateBus() {
    if (!folder_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    const QString config = folder_.filePath(QStringLiteral("session.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write(BusConfig(folder_.path())) < 0) {
        error_ = QStringLiteral("cannot write ") + config;
        return;
    }
    // Flushes the buffered text to disk before the daemon reads the file.
    file.close();
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessChannelMode(QProcess::SeparateChannels);
    // --nofork keeps the daemon as the direct child, so that the destructor can end it;
    // --print-address=1 sends the address to standard output, apart from messages on standard
    // error.
    daemon_->start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    QDeadlineTimer deadline(kStartMs);
    QByteArray out;
    // The line may arrive in pieces, so output is gathered until a newline shows that the address
    // is complete. Waiting in steps of 100 ms also notices a daemon that has exited.
    while (!deadline.hasExpired() && !out.contains('\n') &&
           daemon_->state() != QProcess::NotRunning) {
        daemon_->waitForReadyRead(100);
        out += daemon_->readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        error_ = QStringLiteral("dbus-daemon gave no address: ") +
                 QString::fromLocal8Bit(daemon_->readAllStandardError());
        return;
    }
    address_ = QString::fromLocal8Bit(out.left(out.indexOf('\n')).trimmed());
}

// Asks with SIGTERM first and kills after 2 s. folder_ is declared before daemon_, so the folder
// is removed only after the process object is gone.
PrivateBus::~PrivateBus() {
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        daemon_->terminate();
        if (!daemon_->waitForFinished(2000)) daemon_->kill();
        daemon_->waitForFinished(1000);
    }
}

// Qt keeps the connection under its name until disconnectFromBus is called with that name, as the
// services below do in their destructors.
QDBusConnection PrivateBus::Connect(const QString& name) const {
    // Named after the bus too: a name Qt already knows gives back the connection it names.
    return QDBusConnection::connectToBus(address_, address_ + u' ' + name);
}

bool PrivateBus::WaitForName(const QString& service, int timeoutMs) const {
    QDBusConnection probe = Connect(QStringLiteral("probe"));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // The connection is checked first because interface() can be null without one. Each pass
        // asks the bus anew, so no event loop is needed to notice the name.
        if (probe.isConnected() && probe.interface()->isServiceRegistered(service)) return true;
        QThread::msleep(20);
    }
    return false;
}

bool KeyringDaemon::Available() {
    return !QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty();
}

// Passes the password through standard input and then waits for the secrets name on the bus, since
// a started process alone does not show that the service can be reached. The keyring's files lie
// in the bus's folder, so the PrivateBus should outlive this object.
KeyringDaemon::KeyringDaemon(const PrivateBus& bus, const QByteArray& password) {
    // The daemon keeps its keyrings under XDG_DATA_HOME and its control socket under
    // XDG_RUNTIME_DIR: both in the bus's folder.
    const QString home = bus.Folder() + QStringLiteral("/keyring-home");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.Address());
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    // Keeps the X display of the test run from reaching the daemon.
    env.remove(QStringLiteral("DISPLAY"));
    QDir().mkpath(home + QStringLiteral("/run"));
    // The XDG base directory rules ask for a runtime directory that only its owner can access
    // (mode 0700).
    QFile::setPermissions(home + QStringLiteral("/run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessEnvironment(env);
    daemon_->start(QStringLiteral("gnome-keyring-daemon"),
                   {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                    QStringLiteral("--components=secrets")});
    if (!daemon_->waitForStarted(kStartMs)) {
        error_ = QStringLiteral("gnome-keyring-daemon did not start");
        return;
    }
    // --unlock reads the password up to the end of its input.
    daemon_->write(password);
    daemon_->waitForBytesWritten(kStartMs);
    // Gives the daemon the end of input it waits for; with the channel left open, the name might
    // not appear before the deadline.
    daemon_->closeWriteChannel();
    running_ = bus.WaitForName(QStringLiteral("org.freedesktop.secrets"), kStartMs);
    if (!running_)
        error_ = QStringLiteral("the keyring took no name on the bus (state %1, exit %2): ")
                     .arg(int(daemon_->state()))
                     .arg(daemon_->exitCode()) +
                 QString::fromLocal8Bit(daemon_->readAllStandardError() +
                                        daemon_->readAllStandardOutput());
}

KeyringDaemon::~KeyringDaemon() {
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        daemon_->terminate();
        if (!daemon_->waitForFinished(2000)) daemon_->kill();
        daemon_->waitForFinished(1000);
    }
}

// Every call to any path is taken as handled, and no reply is ever sent.
class SilentService::Hole : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return QString(); }
    // Returning true tells Qt that the message was dealt with. With false, Qt would send an error
    // reply and the caller would not be left waiting.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        // Guards calls_, because a message may arrive on another thread while the test reads the
        // list.
        QMutexLocker lock(&mutex_);
        calls_ << message.member();
        return true;
    }
    QStringList Calls() const {
        QMutexLocker lock(&mutex_);
        return calls_;
    }

  private:
    mutable QMutex mutex_;
    QStringList calls_;
};

// Registers the object before the name, so whoever sees the name already finds the silent object
// behind it. SubPath extends the object at "/" to all paths below it. The first step that fails
// skips the rest and leaves running_ false.
SilentService::SilentService(const PrivateBus& bus, const QString& name)
    : bus_(bus.Connect(QStringLiteral("silent ") + name)),
      name_(name),
      hole_(std::make_unique<Hole>()) {
    running_ = bus_.isConnected() &&
               bus_.registerVirtualObject(QStringLiteral("/"), hole_.get(),
                                          QDBusConnection::SubPath) &&
               bus_.registerService(name_);
}

SilentService::~SilentService() {
    bus_.unregisterService(name_);
    // Must come before hole_ is destroyed, since Qt holds only a plain pointer to it.
    bus_.unregisterObject(QStringLiteral("/"));
    QDBusConnection::disconnectFromBus(bus_.name());
}

QStringList SilentService::Calls() const { return hole_->Calls(); }

NotificationService::NotificationService(const PrivateBus& bus, QStringList capabilities)
    : bus_(bus.Connect(QStringLiteral("notification-service"))),
      capabilities_(std::move(capabilities)) {
    thread_.start();
    // Calls from the bus are delivered in the thread the object belongs to, so the move comes
    // before the registration. A test blocked in a call to this service then does not block the
    // answer.
    moveToThread(&thread_);
    running_ = bus_.isConnected() &&
               bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                   QDBusConnection::ExportAllSlots) &&
               bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

NotificationService::~NotificationService() {
    bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(bus_.name());
    // The thread must have ended before thread_ is destroyed; destroying a running QThread aborts
    // the program.
    thread_.quit();
    thread_.wait();
}

// Returns a copy made under the lock, so the test can go through it while Notify adds more.
QVector<NotificationService::Received> NotificationService::Notifications() const {
    QMutexLocker lock(&mutex_);
    return received_;
}

// Processes the calling thread's events while it waits, so a client living there can go on
// sending. The count is of Notify calls, so a replacement counts as well. The last comparison
// still accepts one that came just at the deadline.
bool NotificationService::WaitForCount(int count, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    while (Notifications().size() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return Notifications().size() >= count;
}

// Needs no lock: the list is set in the constructor and not changed afterwards.
QStringList NotificationService::GetCapabilities() {
    return capabilities_;
}

uint NotificationService::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                 const QString& summary, const QString& body,
                                 const QStringList& /*actions*/, const QVariantMap& hints,
                                 int expireTimeout) {
    QMutexLocker lock(&mutex_);
    received_.append({appName, replacesId, appIcon, summary, body, hints, expireTimeout});
    // A replacement keeps its id and uses up no new one: two new notifications get 1 and 2, one
    // that replaces 1 gets 1 again, and the next new one gets 3.
    return replacesId ? replacesId : nextId_++;
}

// Accepts the call without effect: the recorded notifications stay, and no closing signal is sent.
void NotificationService::CloseNotification(uint /*id*/) {}

// Qt D-Bus turns the non-const reference parameters into further output values, so the reply
// carries four strings: the returned name, then vendor, version and specVersion.
QString NotificationService::GetServerInformation(QString& vendor, QString& version,
                                                  QString& specVersion) {
    vendor = QStringLiteral("kelvadon tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("recorder");
}

}  // namespace kel::test
