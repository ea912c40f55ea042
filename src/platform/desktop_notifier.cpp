/*
 * Sends notifications as D-Bus calls and asks the service what it can show. BodyMarkup blocks for
 * its answer, while Notify returns at once and picks up the reply later, when the event loop runs.
 * The id in that reply is kept in lastId_, which the next Notify passes on as the notification to
 * replace.
 */
#include "platform/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace kel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DBusNotifier::DBusNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

bool DBusNotifier::BodyMarkup() {
    if (markup_) return *markup_;
    // Stored before the call, so that a missing bus, an error or a time-out leaves false as the
    // kept answer and later calls don't wait again.
    markup_ = false;
    if (!bus_.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCapabilitiesWaitMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        markup_ = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
    return *markup_;
}

void DBusNotifier::Notify(const QString& summary, const QString& body) {
    if (!bus_.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), kDesktopEntryName);
    hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
    call << QStringLiteral("Halvey's Kelvadon") << lastId_ << QStringLiteral("kelvadon") << summary
         << body << QStringList() << hints << int(-1);
    // The watcher is a child of this object, which is also the context of the connection, so no
    // reply can reach the handler once the notifier is gone.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<uint> reply = *done;
                // An error reply keeps the earlier id.
                if (!reply.isError()) lastId_ = reply.value();
                done->deleteLater();
            });
}

}  // namespace kel
