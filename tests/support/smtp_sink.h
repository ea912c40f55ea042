// A real SMTP server on loopback that keeps what it receives, for tests of mail sending.
//
// It runs Python's aiosmtpd (`python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c
// kelvadon_sink.Handler`) with a handler module written into a temporary folder. The handler
// appends one JSON line per accepted message to a file in that folder before it answers the
// end of data with "250 OK", so a client that has read that reply can call Messages() at once.
//
// What aiosmtpd does (1.4.3 on Debian 12): MAIL, RCPT and DATA before HELO/EHLO get
// "503 Error: send HELO first"; only CR LF "." CR LF ends the data (after LF "." LF it keeps
// reading); a data line over 1000 octets gets "500 Line too long"; 8-bit text in MAIL FROM
// gets "500 Error: strict ASCII mode". The stored content has the dot-stuffing removed and
// keeps the line ends the client sent.
//
// The server is a child of the test process and is sent SIGTERM when the test process dies.
// Create, start and destroy the object on the main thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "support/server_requirements.h"

class QProcess;

namespace kel::test {

struct SinkMessage {
    QByteArray mailFrom;        // the MAIL FROM address, without the angle brackets
    QList<QByteArray> rcptTos;  // the RCPT TO addresses, in order
    QByteArray heloHost;        // the name given with HELO or EHLO
    QList<QByteArray> mailOptions;  // the parameters of MAIL FROM ("BODY=8BITMIME")
    QByteArray content;         // the message text after DATA, dot-stuffing removed
};

class SmtpSink {
  public:
    SmtpSink();
    ~SmtpSink();  // stops the server and removes the folder
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // A Python 3 that can import aiosmtpd (Debian's /usr/bin/python3 first, then python3 on
    // PATH); empty when there is none. The answer is found once per process.
    static QString PythonPath();
    bool Available() const { return !PythonPath().isEmpty(); }

    // How the server is spoken to. Plain: the default, as described above. StartTls: STARTTLS
    // is offered and required before MAIL (port 587 style). Implicit: TLS from the first byte
    // (port 465 style). Both TLS kinds use the given certificate and key. Call before Start.
    enum class Tls { Plain, StartTls, Implicit };
    void UseTls(Tls tls, const QString& certPath, const QString& keyPath);

    // Requires a login (AUTH PLAIN or LOGIN) before MAIL, offered only once the connection is
    // encrypted (aiosmtpd's auth_require_tls; with Tls::Implicit, where aiosmtpd would never
    // offer it, from the start), accepting only this user name and password.
    // `excluded` names mechanisms not to offer ("PLAIN" leaves LOGIN). Call before Start.
    void RequireLogin(const QString& user, const QString& password,
                      const QStringList& excluded = {});

    // As RequireLogin, but the login is AUTH XOAUTH2 or OAUTHBEARER (also offered, by handler
    // methods of the sink) with the access token `token` for `user`; PLAIN and LOGIN are
    // offered but refuse everything. A wrong token gets the error status of RFC 7628 section
    // 3.2.2 ({"status":"invalid_token","scope":"mail"} in a 334), then, after the client's
    // dummy response, "535 5.7.8 Authentication credentials invalid". Call before Start.
    void RequireToken(const QString& user, const QString& token, const QStringList& excluded = {});

    // One line per login attempt, "MECHANISM user ok" or "MECHANISM user refused", in order;
    // a token login adds "inline" or "continued" (where its initial response came), and a
    // refused one "dummy=<the dummy response in base64, or empty>".
    QStringList AuthLog() const;

    // Starts the server on a free loopback port and waits, with a deadline of 15 s, until a
    // connection gets the "220" greeting. On failure returns false with the reason and the
    // server's output in `*error` (when not null). True at once when running.
    bool Start(QString* error);

    // Ends the server and waits for it to exit. Safe to call when not running.
    void Stop();

    bool IsRunning() const;
    quint16 Port() const { return port_; }

    // The messages accepted so far, in the order they arrived.
    QList<SinkMessage> Messages() const;

    // Waits, with a deadline, until at least `count` messages have arrived; true when they have.
    // For tests where the client runs inside the event loop and its end is not observed.
    bool WaitForMessages(int count, int timeoutMs = 5000) const;

    // The server's own output (for failure messages).
    QString OutputText() const;

  private:
    bool StartOnce(QString* error, bool* portTaken);
    QString Path(const QString& relative) const { return dir_.path() + '/' + relative; }

    QTemporaryDir dir_;
    Tls tls_ = Tls::Plain;
    QString certPath_, keyPath_, user_, password_, token_;
    QStringList excluded_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
};

}  // namespace kel::test

// Skips the test when aiosmtpd is not installed, or fails it when KELVADON_REQUIRE_SERVERS=1.
#define KEL_REQUIRE_SMTP_SINK(sink) \
    KEL_REQUIRE_SERVER((sink).Available(), "aiosmtpd (python3-aiosmtpd)")
