/*
 * Makes a throwaway certificate and key by running the openssl command, then reads the certificate
 * back to compute its fingerprint. MakeTestCertificate runs the command itself and does not call
 * OpensslAvailable first.
 */
#include "support/test_certificate.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>

#include "platform/certificate_trust.h"

namespace kel::test {

bool OpensslAvailable() {
    return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
}

bool MakeTestCertificate(const QString& folder, const QString& name, TestCertificate& out,
                         QString* error, const QString& host) {
    // The paths are filled in before openssl runs, so after a failure they may name files that
    // don't exist, and the fingerprint is left as it was.
    out.certPath = folder + u'/' + name + QStringLiteral(".crt");
    out.keyPath = folder + u'/' + name + QStringLiteral(".key");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "1", "-subj",
                   host.isEmpty() ? QStringLiteral("/CN=localhost") : "/CN=" + host, "-addext",
                   host.isEmpty() ? QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")
                                  : "subjectAltName=DNS:" + host,
                   "-keyout", out.keyPath, "-out", out.certPath});
    // If openssl can't be started, this fails at once and the message has no output after its
    // prefix.
    if (!openssl.waitForFinished(20000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll());
        return false;
    }
    QFile::setPermissions(out.keyPath, QFile::ReadOwner | QFile::WriteOwner);
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(out.certPath);
    // fromPath reports an unreadable file as an empty list, on which first() must not be called.
    if (certs.isEmpty()) {
        if (error) *error = QStringLiteral("no certificate in ") + out.certPath;
        return false;
    }
    out.fingerprint = Sha256Fingerprint(certs.first().toDer());
    return true;
}

}  // namespace kel::test
