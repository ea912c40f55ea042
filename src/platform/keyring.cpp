#include "platform/keyring.h"

#include <qt6keychain/keychain.h>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QTimer>

namespace kel {

namespace {

// The Secret Service's bus name and object (Secret Service API, "org.freedesktop.secrets").
const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");

}  // namespace

SecretServiceKeyring::SecretServiceKeyring(QString service) : service_(std::move(service)) {}

bool SecretServiceKeyring::Wait(const bool& done, int waitMs) {
    if (done) return true;
    if (ending_) return false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(waitMs);
    loops_.append(&loop);
    // Each signal that sets `done` quits the innermost loop; the others go on waiting.
    while (!done && !ending_ && deadline.isActive()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    loops_.removeOne(&loop);
    // A wait around this one may have had its answer meanwhile: it looks again.
    Wake();
    return done;
}

bool SecretServiceKeyring::Answers() {
    if (ending_) return false;
    if (state_ != State::Unknown) return state_ == State::Answering;
    // A property of the service object: a keyring that is there answers it at once, without
    // a prompt.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        state_ = State::Silent;
        return false;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(
        kSecretsName, kSecretsPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    ask << QStringLiteral("org.freedesktop.Secret.Service") << QStringLiteral("Collections");
    QDBusPendingCallWatcher watcher(bus.asyncCall(ask, kAnswerWaitMs));
    bool done = false;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &watcher, [&] {
        done = true;
        Wake();
    });
    // A state that EndWaits or a call inside the wait settled stays as it is. An error that
    // the service itself sent is an answer; no service, no reply or no bus is none.
    bool answered = Wait(done, kAnswerWaitMs);
    if (answered && watcher.isError()) {
        const QDBusError::ErrorType error = watcher.error().type();
        answered = error != QDBusError::ServiceUnknown && error != QDBusError::NoReply &&
                   error != QDBusError::Timeout && error != QDBusError::TimedOut &&
                   error != QDBusError::Disconnected && error != QDBusError::NoServer &&
                   error != QDBusError::Failed;
    }
    if (state_ == State::Unknown) state_ = answered ? State::Answering : State::Silent;
    return state_ == State::Answering;
}

void SecretServiceKeyring::Wake() {
    if (!loops_.isEmpty()) loops_.last()->quit();
}

void SecretServiceKeyring::EndWaits() {
    ending_ = true;
    state_ = State::Silent;
    for (QEventLoop* loop : loops_) loop->quit();
}

bool SecretServiceKeyring::RunJob(QKeychain::Job* job) {
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, job, [this, &finished] {
        finished = true;
        Wake();
    });
    job->start();
    if (Wait(finished, kWaitMs)) return true;
    // It deletes itself whenever it ends; a keyring that kept us waiting is not asked again.
    QObject::disconnect(job, nullptr, job, nullptr);
    job->setAutoDelete(true);
    state_ = State::Silent;
    return false;
}

std::optional<QString> SecretServiceKeyring::Read(const QString& key) {
    if (!Answers()) return std::nullopt;
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(key);
    if (!RunJob(job)) return std::nullopt;
    std::optional<QString> secret;
    if (job->error() == QKeychain::NoError) secret = job->textData();
    delete job;
    return secret;
}

bool SecretServiceKeyring::Write(const QString& key, const QString& secret) {
    if (!Answers()) return false;
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(key);
    job->setTextData(secret);
    if (!RunJob(job)) return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
}

bool SecretServiceKeyring::Remove(const QString& key) {
    if (!Answers()) return false;
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    if (!RunJob(job)) return false;
    const QKeychain::Error error = job->error();
    delete job;
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace kel
