// A private D-Bus session bus for one test, and the services the tests run on it: the
// desktop's real keyring (gnome-keyring-daemon, unlocked with a test password) and the
// project's own notification service, which records every notification it receives.
// Nothing of the user's own session bus or keyring is touched: the bus is a dbus-daemon of
// its own, with its own configuration, in a temporary folder.
#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantMap>
#include <QVector>
#include <memory>

namespace kel::test {

class PrivateBus {
  public:
    // True when dbus-daemon is on PATH.
    static bool Available();
    // Starts the bus and waits (a few seconds at most) for its address. Check Running().
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool Running() const { return !address_.isEmpty(); }
    QString Address() const { return address_; }
    QString Error() const { return error_; }
    // A connection to the bus under `name` (one per name and bus; the same name again gives it
    // back).
    QDBusConnection Connect(const QString& name) const;
    // Waits until `service` has an owner on the bus; false after `timeoutMs`.
    bool WaitForName(const QString& service, int timeoutMs = 5000) const;
    // A folder of the bus's own, for the services started on it.
    QString Folder() const { return folder_.path(); }

  private:
    QTemporaryDir folder_;
    std::unique_ptr<QProcess> daemon_;
    QString address_;
    QString error_;
};

// gnome-keyring-daemon's secrets component on `bus`, with a login keyring of its own made
// and unlocked with `password`.
class KeyringDaemon {
  public:
    static bool Available();
    explicit KeyringDaemon(const PrivateBus& bus, const QByteArray& password = "test password");
    ~KeyringDaemon();
    bool Running() const { return running_; }
    QString Error() const { return error_; }

  private:
    std::unique_ptr<QProcess> daemon_;
    bool running_ = false;
    QString error_;
};

// A service that takes `name` on `bus` and never answers any call to any of its objects, as
// a keyring that hangs does: a caller waits until its own deadline. Check Running().
class SilentService {
  public:
    SilentService(const PrivateBus& bus, const QString& name);
    ~SilentService();
    bool Running() const { return running_; }
    // The calls it received (and left unanswered), by member name.
    QStringList Calls() const;

  private:
    class Hole;
    QDBusConnection bus_;
    QString name_;
    std::unique_ptr<Hole> hole_;
    bool running_ = false;
};

// The project's notification service (org.freedesktop.Notifications), on a connection of
// its own and a thread of its own (so that a client in the test's thread may block on a
// call): it records each Notify call and answers with increasing ids. `capabilities` is
// what GetCapabilities answers.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Received {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QVariantMap hints;
        int expireTimeout = 0;
    };
    // Registers on `bus` under the connection name "notification-service"; check Running().
    NotificationService(const PrivateBus& bus, QStringList capabilities);
    ~NotificationService() override;
    bool Running() const { return running_; }
    QVector<Received> Notifications() const;
    // Waits until `count` notifications have come; false after `timeoutMs`.
    bool WaitForCount(int count, int timeoutMs = 5000) const;

  public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

  private:
    QDBusConnection bus_;
    QStringList capabilities_;
    mutable QMutex mutex_;
    QVector<Received> received_;
    QThread thread_;
    uint nextId_ = 1;
    bool running_ = false;
};

}  // namespace kel::test
