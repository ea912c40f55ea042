// Trust in a server certificate that the system's trust store did not vouch for.
//
// A TLS handshake (platform/line_socket.h) first verifies the server's certificate chain
// against the system's trust store and the host name against the certificate (RFC 6125).
// When that fails, the socket asks a CertificateTrust whether to go on anyway. The trust
// that the program uses, StoredCertificateTrust, goes on without asking for a certificate
// whose SHA-256 fingerprint the user has trusted before for that server, and otherwise asks
// the user through a CertificatePrompt (the certificate window, or a script in the tests);
// a "yes" is remembered in the settings file, section [Certificates].
//
// A server is its service (POP3 or SMTP), host and port: a POP3 server and an SMTP gateway
// on one host have certificates of their own, and trusting one never replaces the other.
// The key is "<service>:<host>:<port>" in lower case ("pop3:127.0.0.1:995"). Earlier
// versions kept one key per host ("127.0.0.1"); such an entry does not say which server it
// was for, so it is only a fallback: while a server has no key of its own, a certificate
// that matches the host's old entry is accepted without a question and then remembered
// under the server's own key. The old entry itself is never changed or removed. A
// certificate that matches neither is asked about; it is told as changed only when the
// server's own key held another fingerprint.
//
// This module has no widgets; the window behind CertificatePrompt lives in the UI library.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace kel {

// What the user is asked about: the server the connection was made to (host and port, as
// the socket knows them, and the service, as the trust fills it in), the reasons the
// verification gave (joined into one text), and the certificate's SHA-256 fingerprint as
// upper-case hex pairs joined by ":". previousFingerprint is the one trusted before for
// the same server when the certificate changed, and "" for a server never trusted. All of
// it comes from the network and the user's own settings: untrusted text, shown as plain
// text only.
struct CertificateQuestion {
    QString host;
    QString reason;
    QString fingerprint;
    int port = 0;
    QString service;
    QString previousFingerprint;
};

// The SHA-256 fingerprint of DER bytes, as CertificateQuestion::fingerprint holds it.
QString Sha256Fingerprint(const QByteArray& der);

// The question put to the user. True when the user chose to trust the certificate; the
// default answer, and closing the window, is no.
class CertificatePrompt {
  public:
    virtual ~CertificatePrompt() = default;
    virtual bool AskTrust(const CertificateQuestion& question) = 0;
    // The same for a coroutine, suspended until the user has answered, with no nested loop.
    // This default answers through AskTrust (right for a prompt that answers at once).
    virtual QCoro::Task<bool> AskTrustLater(CertificateQuestion question) {
        co_return AskTrust(question);
    }
};

// What a socket asks when a certificate did not verify. True: go on with this certificate.
// May run a modal window (a nested event loop).
class CertificateTrust {
  public:
    virtual ~CertificateTrust() = default;
    virtual bool Accept(const CertificateQuestion& question) = 0;
    // The same for a coroutine, which is suspended until the answer is known instead of
    // waiting in a nested loop. This default answers through Accept.
    virtual QCoro::Task<bool> AcceptLater(CertificateQuestion question) {
        co_return Accept(question);
    }
};

// The section of the settings file that holds the trusted fingerprints.
inline const QString kCertificatesSection = QStringLiteral("Certificates");

// The service names of the keys.
inline const QString kPop3Service = QStringLiteral("POP3");
inline const QString kSmtpService = QStringLiteral("SMTP");

// A server's key in [Certificates]: "<service>:<host>:<port>" in lower case; "" when the
// service or host can not be part of a key of the file (it holds "=", "[", "]", ";", a blank
// or a control character, or is empty) or the port is not 1 to 65535.
QString CertificateKey(const QString& service, const QString& host, int port);

// The fingerprint trusted for the server in the settings file `iniFile`: its own key's, else
// the host's entry of an earlier version; "" when there is none or the server has no key.
QString TrustedFingerprint(const QString& iniFile, const QString& service, const QString& host,
                           int port);
// Remembers `fingerprint` under the server's own key, replacing an earlier one. False when
// the server has no key (see above) or the file could not be written.
bool RememberFingerprint(const QString& iniFile, const QString& service, const QString& host,
                         int port, const QString& fingerprint);

// The program's trust for one service (kPop3Service or kSmtpService): a fingerprint
// remembered for the server is accepted at once; any other certificate is put to `prompt`
// with the question's service and previousFingerprint filled in, and a "yes" is remembered.
// `iniFile` is read at each call (the settings file's path may be set after construction).
// Both references outlive this.
class StoredCertificateTrust : public CertificateTrust {
  public:
    StoredCertificateTrust(const QString& iniFile, CertificatePrompt& prompt, QString service)
        : iniFile_(iniFile), prompt_(prompt), service_(std::move(service)) {}
    bool Accept(const CertificateQuestion& question) override;
    // As Accept, with the question put through AskTrustLater. When this object is destroyed
    // while the user is asked, the task ends with false and remembers nothing.
    QCoro::Task<bool> AcceptLater(CertificateQuestion question) override;

  private:
    // The question for the user about `asked`, or nullopt when the file already answers it
    // (true; a fallback entry is then remembered under the server's own key).
    std::optional<CertificateQuestion> Question(const CertificateQuestion& asked);

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // watched by a waiting AcceptLater
    const QString& iniFile_;
    CertificatePrompt& prompt_;
    QString service_;
};

}  // namespace kel
