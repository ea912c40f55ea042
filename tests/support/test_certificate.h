// A self-signed certificate made at run time for the TLS tests, with its private key, in a
// folder of the caller's (a temporary one). Nothing secret is ever kept in the repository.
#pragma once

#include <QString>

namespace kel::test {

struct TestCertificate {
    QString certPath;     // PEM
    QString keyPath;      // PEM, unencrypted, mode 0600
    QString fingerprint;  // SHA-256 of the DER, as the certificate window shows it
};

// Makes a self-signed P-256 certificate valid for a day, named `<folder>/<name>.crt` and
// `.key`, with the openssl command: for CN=localhost, also naming DNS:localhost and
// IP:127.0.0.1, or, with `host`, for that name alone (so that 127.0.0.1 does not match).
// False with the reason in `*error` when openssl is missing or fails.
bool MakeTestCertificate(const QString& folder, const QString& name, TestCertificate& out,
                         QString* error, const QString& host = QString());

// True when the openssl command is on PATH.
bool OpensslAvailable();

}  // namespace kel::test
