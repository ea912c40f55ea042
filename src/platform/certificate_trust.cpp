/*
 * Accepts a certificate when its fingerprint equals the one stored for the host, and otherwise
 * leaves the choice to the prompt. Reading and storing both check the host with UsableKey and
 * lower-case it, so that they meet at the same key.
 */
#include "platform/certificate_trust.h"

#include <QCryptographicHash>

#include "platform/ini_file.h"

namespace kel {

namespace {

bool UsableKey(const QString& host) {
    if (host.isEmpty()) return false;
    for (const QChar c : host)
        if (c.unicode() <= 0x20 || c == u'=' || c == u'[' || c == u']' || c == u';' ||
            c.unicode() == 0x7F)
            return false;
    return true;
}

}  // namespace

QString Sha256Fingerprint(const QByteArray& der) {
    const QByteArray hex = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':');
    return QString::fromLatin1(hex).toUpper();
}

QString TrustedFingerprint(const QString& iniFile, const QString& host) {
    if (!UsableKey(host)) return QString();
    return IniDocument::Load(iniFile).Value(kCertificatesSection, host.toLower());
}

bool RememberFingerprint(const QString& iniFile, const QString& host, const QString& fingerprint) {
    if (!UsableKey(host)) return false;
    IniDocument file = IniDocument::Load(iniFile);
    file.Set(kCertificatesSection, host.toLower(), fingerprint);
    return file.Save();
}

bool StoredCertificateTrust::Accept(const CertificateQuestion& question) {
    const QString known = TrustedFingerprint(iniFile_, question.host);
    // Without the empty test, a question with an empty fingerprint would match a host that has
    // none stored.
    if (!known.isEmpty() && known == question.fingerprint) return true;
    if (!prompt_.AskTrust(question)) return false;
    // The yes holds for this call even when storing fails; the certificate is then asked about
    // again.
    RememberFingerprint(iniFile_, question.host, question.fingerprint);
    return true;
}

}  // namespace kel
