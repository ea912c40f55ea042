/*
 * Decides whether a certificate can be accepted from the fingerprints in the settings file, and
 * asks the user when it can not. Accept and AcceptLater both start with Question, which either
 * settles the matter from the file or returns the completed question for the prompt. After a yes
 * they store the fingerprint through RememberFingerprint, which loads the file afresh so that the
 * write starts from its current content.
 */
#include "platform/certificate_trust.h"

#include <QCryptographicHash>

#include "platform/ini_file.h"

namespace kel {

namespace {

// A colon is allowed, so an IPv6 host such as "::1" can have a key.
bool UsableName(const QString& name) {
    if (name.isEmpty()) return false;
    for (const QChar c : name)
        if (c.unicode() <= 0x20 || c == u'=' || c == u'[' || c == u']' || c == u';' ||
            c.unicode() == 0x7F)
            return false;
    return true;
}

// The fingerprints the file holds for a server: its own key's and the host's old entry.
struct Pins {
    // Empty when the server can have no key; own and old then stay empty too, so the host's old
    // entry is not consulted either.
    QString key;
    QString own;
    QString old;
};

Pins ReadPins(const IniDocument& file, const QString& service, const QString& host, int port) {
    Pins pins;
    pins.key = CertificateKey(service, host, port);
    if (pins.key.isEmpty()) return pins;
    pins.own = file.Value(kCertificatesSection, pins.key);
    pins.old = file.Value(kCertificatesSection, host.toLower());
    return pins;
}

// The chain stops at the first failure: an empty key changes nothing, and a refused Set is not
// saved.
bool Remember(IniDocument& file, const QString& key, const QString& fingerprint) {
    return !key.isEmpty() && file.Set(kCertificatesSection, key, fingerprint) && file.Save();
}

}  // namespace

QString Sha256Fingerprint(const QByteArray& der) {
    // Fingerprints are compared as plain strings, so this exact form matters: the bytes 0A FF
    // become "0A:FF".
    const QByteArray hex = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':');
    return QString::fromLatin1(hex).toUpper();
}

QString CertificateKey(const QString& service, const QString& host, int port) {
    if (!UsableName(service) || !UsableName(host) || port < 1 || port > 65535) return QString();
    return (service + u':' + host + u':' + QString::number(port)).toLower();
}

QString TrustedFingerprint(const QString& iniFile, const QString& service, const QString& host,
                           int port) {
    const Pins pins = ReadPins(IniDocument::Load(iniFile), service, host, port);
    return pins.own.isEmpty() ? pins.old : pins.own;
}

bool RememberFingerprint(const QString& iniFile, const QString& service, const QString& host,
                         int port, const QString& fingerprint) {
    IniDocument file = IniDocument::Load(iniFile);
    return Remember(file, CertificateKey(service, host, port), fingerprint);
}

std::optional<CertificateQuestion> StoredCertificateTrust::Question(
    const CertificateQuestion& asked) {
    IniDocument file = IniDocument::Load(iniFile_);
    const Pins pins = ReadPins(file, service_, asked.host, asked.port);
    if (!pins.own.isEmpty() && pins.own == asked.fingerprint) return std::nullopt;
    // The old entry counts only while the server has no key of its own; afterwards a match with it
    // no longer helps.
    if (pins.own.isEmpty() && !pins.old.isEmpty() && pins.old == asked.fingerprint) {
        // The result is not needed for the answer: if the write fails, the old entry still matches
        // next time.
        Remember(file, pins.key, asked.fingerprint);
        return std::nullopt;
    }
    CertificateQuestion question = asked;
    question.service = service_;
    question.previousFingerprint = pins.own;
    return question;
}

bool StoredCertificateTrust::Accept(const CertificateQuestion& asked) {
    const std::optional<CertificateQuestion> question = Question(asked);
    if (!question) return true;
    // The window may run an event loop; the file is read again for the write.
    if (!prompt_.AskTrust(*question)) return false;
    // A yes holds for this connection even when nothing could be stored; the user is then asked
    // again next time.
    RememberFingerprint(iniFile_, service_, asked.host, asked.port, asked.fingerprint);
    return true;
}

QCoro::Task<bool> StoredCertificateTrust::AcceptLater(CertificateQuestion asked) {
    const std::optional<CertificateQuestion> question = Question(asked);
    if (!question) co_return true;
    // Taken before the wait, because this object may be gone on resuming; the test after it comes
    // before any member is used.
    const std::weak_ptr<int> alive = alive_;
    const bool trusted = co_await prompt_.AskTrustLater(*question);
    if (alive.expired() || !trusted) co_return false;
    // The file is read again for the write: it may have changed while the user was asked.
    RememberFingerprint(iniFile_, service_, asked.host, asked.port, asked.fingerprint);
    co_return true;
}

}  // namespace kel
