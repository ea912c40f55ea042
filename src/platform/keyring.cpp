#include "platform/keyring.h"

#include <qt6keychain/keychain.h>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QCoreApplication>
#include <QTimer>
#include <coroutine>
#include <utility>

namespace kel {

namespace {

// The Secret Service's bus name and object (Secret Service API, "org.freedesktop.secrets").
const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");

// A property of the service object: a keyring that is there answers it at once, without a
// prompt.
QDBusMessage CollectionsQuery() {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        kSecretsName, kSecretsPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    ask << QStringLiteral("org.freedesktop.Secret.Service") << QStringLiteral("Collections");
    return ask;
}

// Whether an error reply to the collections query came from the service itself (an
// answer), not from the bus for a service that is missing, silent or gone (none).
bool IsServiceAnswer(QDBusError::ErrorType error) {
    return error != QDBusError::ServiceUnknown && error != QDBusError::NoReply &&
           error != QDBusError::Timeout && error != QDBusError::TimedOut &&
           error != QDBusError::Disconnected && error != QDBusError::NoServer &&
           error != QDBusError::Failed;
}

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
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        state_ = State::Silent;
        return false;
    }
    const QDBusMessage ask = CollectionsQuery();
    QDBusPendingCallWatcher watcher(bus.asyncCall(ask, kAnswerWaitMs));
    bool done = false;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &watcher, [&] {
        done = true;
        Wake();
    });
    // A state that EndWaits or a call inside the wait settled stays as it is.
    bool answered = Wait(done, kAnswerWaitMs);
    if (answered && watcher.isError()) {
        answered = IsServiceAnswer(watcher.error().type());
    }
    if (state_ == State::Unknown) state_ = answered ? State::Answering : State::Silent;
    return state_ == State::Answering;
}

void SecretServiceKeyring::Wake() {
    if (!loops_.isEmpty()) loops_.last()->quit();
}

struct SecretServiceKeyring::Pending {
    std::coroutine_handle<> waiter;
    bool answered = false;  // the answer came
    bool ended = false;     // the wait is over (answered, deadline, EndWaits)

    // Ends the wait; the task is resumed from the event loop, never inside the caller.
    void End(bool withAnswer) {
        if (ended) return;
        ended = true;
        answered = withAnswer;
        if (std::coroutine_handle<> resumed = std::exchange(waiter, {}))
            QTimer::singleShot(0, QCoreApplication::instance(), [resumed] { resumed.resume(); });
    }

    // co_await Over(pending): suspends until End has been called. Holds no ownership: the
    // waiting frame keeps the Pending alive.
    struct Over {
        Pending* pending;
        bool await_ready() const noexcept { return pending->ended; }
        void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
        void await_resume() const noexcept {}
    };
};

SecretServiceKeyring::~SecretServiceKeyring() {
    alive_.reset();
    for (const std::weak_ptr<Pending>& weak : std::as_const(pending_))
        if (const std::shared_ptr<Pending> pending = weak.lock()) pending->End(false);
}

void SecretServiceKeyring::EndWaits() {
    ending_ = true;
    state_ = State::Silent;
    for (QEventLoop* loop : loops_) loop->quit();
    for (const std::weak_ptr<Pending>& weak : QList<std::weak_ptr<Pending>>(pending_))
        if (const std::shared_ptr<Pending> pending = weak.lock()) pending->End(false);
    pending_.clear();
}

QCoro::Task<bool> SecretServiceKeyring::WaitLater(std::shared_ptr<Pending> pending, int waitMs) {
    if (pending->ended) co_return pending->answered;
    if (ending_) co_return false;
    pending_.removeIf([](const std::weak_ptr<Pending>& weak) { return weak.expired(); });
    pending_.append(pending);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [raw = pending.get()] { raw->End(false); });
    deadline.start(waitMs);
    co_await Pending::Over{pending.get()};
    co_return pending->answered;
}

QCoro::Task<bool> SecretServiceKeyring::AnswersLater() {
    if (ending_) co_return false;
    if (state_ != State::Unknown) co_return state_ == State::Answering;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        state_ = State::Silent;
        co_return false;
    }
    const QDBusMessage ask = CollectionsQuery();
    auto pending = std::make_shared<Pending>();
    QDBusPendingCallWatcher watcher(bus.asyncCall(ask, kAnswerWaitMs));
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &watcher,
                     [raw = pending.get()] { raw->End(true); });
    const std::weak_ptr<int> alive = alive_;
    bool answered = co_await WaitLater(pending, kAnswerWaitMs);
    if (alive.expired()) co_return false;
    if (answered && watcher.isError()) {
        answered = IsServiceAnswer(watcher.error().type());
    }
    if (state_ == State::Unknown) state_ = answered ? State::Answering : State::Silent;
    co_return state_ == State::Answering;
}

QCoro::Task<QKeychain::Job*> SecretServiceKeyring::RunJobLater(QKeychain::Job* job) {
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    auto pending = std::make_shared<Pending>();
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [raw = pending.get()] { raw->End(true); });
    job->start();
    const std::weak_ptr<int> alive = alive_;
    const bool answered = co_await WaitLater(pending, kWaitMs);
    // The handler points into this frame.
    QObject::disconnect(job, nullptr, job, nullptr);
    if (answered) co_return job;
    // It deletes itself whenever it ends; a keyring that kept us waiting is not asked again.
    job->setAutoDelete(true);
    if (!alive.expired()) state_ = State::Silent;
    co_return nullptr;
}

QCoro::Task<std::optional<QString>> SecretServiceKeyring::ReadLater(QString key) {
    const std::weak_ptr<int> alive = alive_;
    if (!co_await AnswersLater() || alive.expired()) co_return std::nullopt;
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(key);
    if (!co_await RunJobLater(job)) co_return std::nullopt;
    std::optional<QString> secret;
    if (job->error() == QKeychain::NoError) secret = job->textData();
    delete job;
    co_return secret;
}

QCoro::Task<bool> SecretServiceKeyring::WriteLater(QString key, QString secret) {
    const std::weak_ptr<int> alive = alive_;
    if (!co_await AnswersLater() || alive.expired()) co_return false;
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(key);
    job->setTextData(secret);
    if (!co_await RunJobLater(job)) co_return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    co_return ok;
}

QCoro::Task<bool> SecretServiceKeyring::RemoveLater(QString key) {
    const std::weak_ptr<int> alive = alive_;
    if (!co_await AnswersLater() || alive.expired()) co_return false;
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    if (!co_await RunJobLater(job)) co_return false;
    const QKeychain::Error error = job->error();
    delete job;
    co_return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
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
