// The OAuth2 provider of a test: a token introspection endpoint (RFC 7662 style) on loopback
// that takes one access token for one user, for the private Dovecot's oauth2 password
// database (DovecotServer::UseOAuth2).
//
// It runs tests/support/oauth2_introspection.py with Python 3 as a child of the test process
// (sent SIGTERM when the test process dies), on a port the system picks. Create, start and
// destroy the object on the main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class QProcess;

namespace kel::test {

class OAuth2Provider {
  public:
    OAuth2Provider();
    ~OAuth2Provider();  // stops the server
    OAuth2Provider(const OAuth2Provider&) = delete;
    OAuth2Provider& operator=(const OAuth2Provider&) = delete;

    // Python 3 (Debian's /usr/bin/python3, else python3 on PATH); empty when there is none.
    static QString PythonPath();
    bool Available() const { return !PythonPath().isEmpty(); }

    // Starts the endpoint: `token` is valid and names `user`, every other token is inactive.
    // Waits, with a deadline of 10 s, until it listens. False with the reason and the
    // server's output in `*error` (when not null).
    bool Start(const QString& token, const QString& user, QString* error);
    void Stop();

    // The endpoint's address, "http://127.0.0.1:<port>/introspect"; empty before Start.
    QString Url() const;

    // One line per request answered, "ok" or "refused", in order.
    QStringList RequestLog() const;

  private:
    QString Path(const QString& name) const { return dir_.path() + u'/' + name; }

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
};

}  // namespace kel::test
