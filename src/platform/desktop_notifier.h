// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus, version 1.2 of its protocol).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>

namespace kel {

// The name of the program's desktop entry (without ".desktop"), which the desktop uses to
// tie its windows and notifications to the entry and its icon.
inline const QString kDesktopEntryName = QStringLiteral("org.kelvadon.Kelvadon");

// The port the main window tells new mail through. Tests hand in the D-Bus one on a private
// bus, or none.
class DesktopNotifier {
  public:
    virtual ~DesktopNotifier() = default;
    // Whether the service shows a body's markup (then the body's own "<", ">" and "&" must
    // be escaped). False when it does not, or when no service answers.
    virtual bool BodyMarkup() = 0;
    // Shows a notification with `summary` and `body`, replacing the one this notifier showed
    // last, without waiting for the service. Where there is no service nothing happens.
    virtual void Notify(const QString& summary, const QString& body) = 0;
};

// The notification service on `bus` (the session bus unless told otherwise). The
// notification carries the program's icon name ("kelvadon"), its desktop entry and the
// category "email.arrived". Nothing waits for the service but BodyMarkup(), whose answer is
// asked for once, with a short time-out, and kept.
class DBusNotifier : public QObject, public DesktopNotifier {
    Q_OBJECT
  public:
    // The longest wait for the service's capabilities.
    static constexpr int kCapabilitiesWaitMs = 2000;

    explicit DBusNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                          QObject* parent = nullptr);
    bool BodyMarkup() override;
    void Notify(const QString& summary, const QString& body) override;

  private:
    QDBusConnection bus_;
    std::optional<bool> markup_;
    uint lastId_ = 0;  // the notification to replace; 0 for none
};

}  // namespace kel
