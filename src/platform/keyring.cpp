/*
 * Turns QtKeychain's asynchronous jobs into blocking calls. Each operation hands a heap-allocated
 * job to RunJob, which waits in a nested event loop. On true the caller reads the outcome and
 * deletes the job; on false the job deletes itself and must not be touched again.
 */
#include "platform/keyring.h"

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

namespace kel {

namespace {

// Starts `job` and waits for its end or the deadline. Returns false at the deadline (the job
// then deletes itself whenever it ends).
bool RunJob(QKeychain::Job* job) {
    // The caller still reads the result from the finished job.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(SecretServiceKeyring::kWaitMs);
    job->start();
    // If start() has already finished the job, its quit() came before the loop ran and is lost, so
    // exec() would wait out the deadline.
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished) {
        // The job outlives this frame, whose locals the lambda captures by reference.
        QObject::disconnect(job, nullptr, &loop, nullptr);
        job->setAutoDelete(true);
    }
    return finished;
}

}  // namespace

SecretServiceKeyring::SecretServiceKeyring(QString service) : service_(std::move(service)) {}

std::optional<QString> SecretServiceKeyring::Read(const QString& key) {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(key);
    if (!RunJob(job)) return std::nullopt;
    std::optional<QString> secret;
    // Any error, a missing entry included, gives nullopt; a stored empty secret does not.
    if (job->error() == QKeychain::NoError) secret = job->textData();
    delete job;
    return secret;
}

bool SecretServiceKeyring::Write(const QString& key, const QString& secret) {
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(key);
    job->setTextData(secret);
    if (!RunJob(job)) return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
}

bool SecretServiceKeyring::Remove(const QString& key) {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    if (!RunJob(job)) return false;
    const QKeychain::Error error = job->error();
    delete job;
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace kel
