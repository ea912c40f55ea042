// The desktop's keyring (a Secret Service on the session bus: GNOME Keyring, KWallet), where
// a saved password is kept instead of the settings file.
//
// Keyring is the port the settings code talks to; tests and machines without a keyring
// hand in none (null), and the password is then stored in the settings file as before.
// SecretServiceKeyring is the real one, through QtKeychain. Its calls wait for the keyring's
// answer in a local event loop that repaints the windows and runs timers and sockets but
// holds back clicks and keys until the answer is in (a locked keyring shows its own unlock
// prompt, in its own process).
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
#include <optional>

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
    std::optional<QString> Read(const QString& key) override;
    bool Write(const QString& key, const QString& secret) override;
    bool Remove(const QString& key) override;
    bool Answers() override;
    void EndWaits() override;

  private:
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
};

}  // namespace kel
