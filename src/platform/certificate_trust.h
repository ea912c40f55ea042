// Trust in a server certificate that the system's trust store did not vouch for.
//
// A TLS handshake (platform/line_socket.h) first verifies the server's certificate chain
// against the system's trust store and the host name against the certificate (RFC 6125).
// When that fails, the socket asks a CertificateTrust whether to go on anyway. The trust
// that the program uses, StoredCertificateTrust, goes on without asking for a certificate
// whose SHA-256 fingerprint the user has trusted before for that host, and otherwise asks
// the user through a CertificatePrompt (the certificate window, or a script in the tests);
// a "yes" is remembered in the settings file, section [Certificates], one key per host.
// A later change of the certificate gives a new fingerprint, which is asked about again.
//
// This module has no widgets; the window behind CertificatePrompt lives in the UI library.
#pragma once

#include <QByteArray>
#include <QString>

namespace kel {

// What the user is asked about: the host the connection was made to, the reasons the
// verification gave (joined into one text), and the certificate's SHA-256 fingerprint as
// upper-case hex pairs joined by ":". All three come from the network and the user's own
// settings: untrusted text, shown as plain text only.
struct CertificateQuestion {
    QString host;
    QString reason;
    QString fingerprint;
};

// The SHA-256 fingerprint of DER bytes, as CertificateQuestion::fingerprint holds it.
QString Sha256Fingerprint(const QByteArray& der);

// The question put to the user. True when the user chose to trust the certificate; the
// default answer, and closing the window, is no.
class CertificatePrompt {
  public:
    virtual ~CertificatePrompt() = default;
    virtual bool AskTrust(const CertificateQuestion& question) = 0;
};

// What a socket asks when a certificate did not verify. True: go on with this certificate.
// May run a modal window (a nested event loop).
class CertificateTrust {
  public:
    virtual ~CertificateTrust() = default;
    virtual bool Accept(const CertificateQuestion& question) = 0;
};

// The section of the settings file that holds the trusted fingerprints, key = host name in
// lower case, value = fingerprint.
inline const QString kCertificatesSection = QStringLiteral("Certificates");

// The fingerprint trusted for `host` in the settings file `iniFile`; "" when none is. A host
// that can not be a key of the file (it holds "=", "[", "]", ";", a blank or a control
// character, or is empty) never has one.
QString TrustedFingerprint(const QString& iniFile, const QString& host);
// Remembers `fingerprint` for `host`, replacing an earlier one. False when the host can not
// be a key (see above) or the file could not be written.
bool RememberFingerprint(const QString& iniFile, const QString& host, const QString& fingerprint);

// The program's trust: a fingerprint remembered for the host is accepted at once; any other
// certificate is put to `prompt`, and a "yes" is remembered. `iniFile` is read at each call
// (the settings file's path may be set after construction). Both references outlive this.
class StoredCertificateTrust : public CertificateTrust {
  public:
    StoredCertificateTrust(const QString& iniFile, CertificatePrompt& prompt)
        : iniFile_(iniFile), prompt_(prompt) {}
    bool Accept(const CertificateQuestion& question) override;

  private:
    const QString& iniFile_;
    CertificatePrompt& prompt_;
};

}  // namespace kel
