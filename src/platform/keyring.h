// The desktop's keyring (a Secret Service on the session bus: GNOME Keyring, KWallet), where
// a saved password is kept instead of the settings file.
//
// Keyring is the port the settings code talks to; tests and machines without a keyring
// hand in none (null), and the password is then stored in the settings file as before.
// SecretServiceKeyring is the real one, through QtKeychain. Its awaitable calls (ReadLater,
// WriteLater, RemoveLater, AnswersLater) suspend the calling coroutine until the keyring's
// answer is in, and the thread's event loop runs on meanwhile, with no nested loop. Its
// blocking calls wait for the answer in a local event loop that repaints the windows and
// runs timers and sockets but holds back clicks and keys until the answer is in (a locked
// keyring shows its own unlock prompt, in its own process); they are for the settings code,
// which is no coroutine yet.
//
// A keyring that does not answer must not hold the program: before its first call the
// keyring is asked once, with a short deadline (kAnswerWaitMs), whether it is there at all.
// When it is not (no Secret Service on the bus, no bus, or one that never replies), that
// first call costs at most that deadline and every call of the session fails at once
// afterwards, so the program goes on with the settings file. A call that outlasts its own
// deadline has the same effect.
#pragma once

#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QEventLoop;
namespace QKeychain {
class Job;
}

namespace kel {

class Keyring {
  public:
    virtual ~Keyring() = default;
    // The secret stored under `key`; nullopt when there is none or no keyring answered.
    virtual std::optional<QString> Read(const QString& key) = 0;
    // Stores `secret` under `key` (replacing an earlier one). False when no keyring took it.
    virtual bool Write(const QString& key, const QString& secret) = 0;
    // Removes the secret under `key`. True when it is gone afterwards (also when there was
    // none); false when no keyring answered.
    virtual bool Remove(const QString& key) = 0;
    // True when a call can be expected to reach a keyring: the calls then store secrets
    // there, and otherwise fail. May wait for the keyring's first answer, as a call does.
    virtual bool Answers() = 0;
    // The program is ending: a call that waits ends at once, failing, and every later call
    // fails at once.
    virtual void EndWaits() = 0;

    // The same four calls for a coroutine, suspended until the answer is in (or the same
    // deadlines have passed). These defaults answer through the blocking calls.
    virtual QCoro::Task<std::optional<QString>> ReadLater(QString key) { co_return Read(key); }
    virtual QCoro::Task<bool> WriteLater(QString key, QString secret) {
        co_return Write(key, secret);
    }
    virtual QCoro::Task<bool> RemoveLater(QString key) { co_return Remove(key); }
    virtual QCoro::Task<bool> AnswersLater() { co_return Answers(); }
};

// The Secret Service through QtKeychain, with service name "kelvadon". No plain-text
// fallback: where no keyring answers, every call fails and the caller stores as before.
class SecretServiceKeyring : public Keyring {
  public:
    // The longest wait for the keyring's first answer, once per session.
    static constexpr int kAnswerWaitMs = 4000;
    // The longest wait for one call of a keyring that answered: it may show an unlock
    // prompt and wait for the user.
    static constexpr int kWaitMs = 60000;

    explicit SecretServiceKeyring(QString service = QStringLiteral("kelvadon"));
    // Ends the tasks' waits under way: they fail, from the event loop, touching nothing of
    // this object.
    ~SecretServiceKeyring() override;
    std::optional<QString> Read(const QString& key) override;
    bool Write(const QString& key, const QString& secret) override;
    bool Remove(const QString& key) override;
    bool Answers() override;
    void EndWaits() override;
    // Resumed from the event loop once the answer is in, at the deadline, or at EndWaits.
    // When this object is destroyed meanwhile, the task ends failing (nullopt, false) and
    // touches nothing of it.
    QCoro::Task<std::optional<QString>> ReadLater(QString key) override;
    QCoro::Task<bool> WriteLater(QString key, QString secret) override;
    QCoro::Task<bool> RemoveLater(QString key) override;
    QCoro::Task<bool> AnswersLater() override;

  private:
    // One suspended wait of a task: shared by the task, the signal that brings the answer,
    // the deadline and EndWaits, so that any of them may come first.
    struct Pending;
    // Suspends until `pending` has its answer, `waitMs` have passed or EndWaits is called;
    // true when the answer came. `pending` is made by the caller, who connects the signal.
    QCoro::Task<bool> WaitLater(std::shared_ptr<Pending> pending, int waitMs);
    // Starts `job` and awaits it (kWaitMs), as RunJob does. Null when it did not end in time
    // or this object was destroyed meanwhile; the job then deletes itself whenever it ends.
    // Otherwise the finished job, which the caller deletes.
    QCoro::Task<QKeychain::Job*> RunJobLater(QKeychain::Job* job);
    enum class State { Unknown, Answering, Silent };
    // Waits for `done` (set by a signal the caller connects) or `waitMs`; false at the
    // deadline or when EndWaits came meanwhile.
    bool Wait(const bool& done, int waitMs);
    // Ends the innermost wait's loop, which then looks whether its own answer is in.
    void Wake();
    // Starts `job` and waits for it (kWaitMs). False when it did not end in time: it then
    // deletes itself whenever it ends, and the keyring is not asked again this session.
    bool RunJob(QKeychain::Job* job);

    QString service_;
    State state_ = State::Unknown;
    bool ending_ = false;
    QList<QEventLoop*> loops_;  // the waits under way (one may run inside another)
    QList<std::weak_ptr<Pending>> pending_;  // the tasks' waits under way
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // watched by the tasks
};

}  // namespace kel
