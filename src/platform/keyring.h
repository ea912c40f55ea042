// The desktop's keyring (a Secret Service on the session bus: GNOME Keyring, KWallet), where
// a saved password is kept instead of the settings file.
//
// Keyring is the port the settings code talks to; tests and machines without a keyring
// hand in none (null), and the password is then stored in the settings file as before.
// SecretServiceKeyring is the real one, through QtKeychain. Its calls wait for the keyring's
// answer in a local event loop that repaints the windows and runs timers and sockets but
// holds back clicks and keys until the answer is in (a locked keyring shows its own unlock
// prompt, in its own process).
#pragma once

#include <QString>
#include <optional>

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
};

// The Secret Service through QtKeychain, with service name "kelvadon". No plain-text
// fallback: where no keyring answers, every call fails and the caller stores as before.
class SecretServiceKeyring : public Keyring {
  public:
    // The longest wait for one answer. A keyring that shows an unlock prompt waits for the
    // user, so this is generous; a keyring that does not answer at all costs this once per
    // call.
    static constexpr int kWaitMs = 60000;

    explicit SecretServiceKeyring(QString service = QStringLiteral("kelvadon"));
    std::optional<QString> Read(const QString& key) override;
    bool Write(const QString& key, const QString& secret) override;
    bool Remove(const QString& key) override;

  private:
    QString service_;
};

}  // namespace kel
