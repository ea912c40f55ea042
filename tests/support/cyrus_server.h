// A private Cyrus IMAP server on loopback for integration tests: an IMAP server independent of
// Dovecot's, with push notification of new mail (IDLE, RFC 2177).
//
// Everything lives in a temporary folder that the object owns: imapd.conf and cyrus.conf, the
// configuration directory with Cyrus's databases and its sockets, the mail spool, the
// password database (a SASL sasldb file written with saslpasswd2) and the server's output.
// Nothing under /etc is read or changed and no system service is involved: the Cyrus master
// process runs in the foreground under the test process (see Processes) and starts imapd
// (IMAP on 127.0.0.1), lmtpd (local delivery on a socket in the folder) and idled (which
// tells an imapd in IDLE that its mailbox changed). The server speaks plain IMAP (no TLS, so no
// STARTTLS) and offers LOGIN and AUTHENTICATE PLAIN.
//
// Typical use:
//     CyrusServer server;
//     KEL_REQUIRE_CYRUS(server);
//     server.AddUser("ann", "secret");
//     server.AddMessage("ann", "Subject: one\n\nbody\n");
//     QString error;
//     ASSERT_TRUE(server.Start(&error)) << error.toStdString();
//     ... connect to 127.0.0.1:server.Port(), "a LOGIN ann secret", "b SELECT INBOX" ...
//
// The port. The master binds port 0, so the kernel picks a free loopback port and no other
// process can take it between choosing and binding; Start reads the port back from the
// master's listening socket (/proc). A restart (Stop, Start) gets a new port.
//
// Delivery. Messages reach the INBOX as mail does: through LMTP to lmtpd, by Cyrus's deliver
// tool. The user's INBOX is created by the first delivery or the first login. Each message is
// stored with CR LF line ends and Cyrus adds trace fields at its top (Return-Path, Received,
// X-Cyrus-Session-Id, X-Sieve) and a Message-ID and Date when the message has none, so
// RFC822.SIZE is larger than the text given. Messages get UIDs in the order of the calls.
//
// Installation. Debian's cyrus-imapd package, which holds imapd and idled, conflicts with
// dovecot-imapd (both provide imap-server), so scripts/setup.sh installs cyrus-common (master,
// lmtpd, deliver and the libraries) and sasl2-bin (saslpasswd2) and unpacks the matching
// cyrus-imapd package into /usr/local/lib/kelvadon-test/cyrus-imapd. An installed cyrus-imapd
// is used instead when there is one.
//
// Processes. The test process starts a small shell guard (/bin/sh, with the parent-death
// signal SIGTERM, so that the kernel tells it when the test process dies), and the guard
// starts the master in a session of its own: the master sends SIGTERM to its whole process
// group when it shuts down, which must not reach the test. SIGTERM to the guard ends the
// master's group and kills it a second later, since Cyrus 3.6's master can spin forever when
// it is told to stop while a connection waits to be accepted. So a crashed or timed-out test
// leaves no server behind.
//
// Root. When the tests run as root, the guard and the master run as uid/gid 65534 (nobody)
// from the start (through setpriv, which sets the parent-death signal again after changing
// the ids: changing them clears it), and the folder and everything in it belong to nobody.
// Otherwise everything runs as the current user. As root the folder is made under /tmp,
// which any user can traverse.
//
// Cyrus logs to syslog, which the harness does not capture; failure messages hold the
// master's standard output and error and the deliver tool's output. Create, start and destroy
// the object on the main thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "support/server_requirements.h"

class QProcess;

namespace kel::test {

class CyrusServer {
  public:
    CyrusServer();
    ~CyrusServer();  // stops the server and removes the folder
    CyrusServer(const CyrusServer&) = delete;
    CyrusServer& operator=(const CyrusServer&) = delete;

    // Path of Cyrus's imapd: /usr/lib/cyrus/bin/imapd when the cyrus-imapd package is
    // installed, else the copy scripts/setup.sh unpacks; empty when neither is there.
    static QString ImapdPath();
    // True when imapd, idled, the master, lmtpd, deliver, ctl_cyrusdb and saslpasswd2 exist
    // (and, as root, setpriv). Says nothing about whether Start will succeed.
    bool Available() const;

    // The server's name (imapd.conf's servername), which is also the realm of the password
    // database and the domain in the greeting.
    static QString ServerName() { return QStringLiteral("kelvadon.test"); }

    // Adds a mailbox user with its password to the password database (runs saslpasswd2 at
    // once, so it works before and after Start: the database is read at each login). The name
    // must be 1 to 64 characters of lower-case letters, digits, '_' and '-' (Cyrus lowers the
    // case of an LMTP recipient); the password must not be empty nor hold CR, LF or NUL
    // (saslpasswd2 reads it as one line). A bad value, a second call for one name or a
    // failing saslpasswd2 is a test failure and adds nothing.
    void AddUser(const QString& user, const QString& password);

    // Delivers one message into the user's INBOX. `rfc822` is the message text, header
    // fields first, with LF or CR LF line ends. Before Start the message is kept and Start
    // delivers it (and the others, in the order of the calls) once the server runs; while the
    // server runs it is delivered at once, and the call returns when lmtpd has stored it, so a
    // later SELECT counts it and a session in IDLE is told. True when it was kept or stored.
    // An unknown user, a message Cyrus refuses (deliver's exit code and output) or a delivery
    // that takes longer than 10 s is a test failure and gives false.
    bool AddMessage(const QString& user, const QByteArray& rfc822);

    // Adds a line to imapd.conf ("option: value"), for the few tests that need a non-default
    // setting; it replaces the harness's own line for that option, and an earlier added one
    // (Cyrus refuses an option given twice). Examples: "failedloginpause: 0" drops Cyrus's
    // 3 s wait before the "NO" for a wrong password; "imapidlepoll: 1" makes an imapd in IDLE
    // also look at its mailbox every second. Call before Start. Trusted test input.
    void AddConfigLine(const QString& line);

    // Writes the configuration, starts the master and waits, with a deadline of 10 s, until
    // a connection to the IMAP port gets the "* OK" greeting and lmtpd's and idled's sockets
    // exist; then delivers the messages added before. On failure returns false and puts the
    // reason with the tail of the server's output into `*error` (when not null). True at once
    // when running.
    bool Start(QString* error);

    // Stops the server: SIGTERM to the master's process group (the master and its services),
    // then waits for the master to exit; after 2 s SIGKILL to the group. Safe to call when not
    // running. The mailboxes stay, so a later Start serves them again (on a new port).
    void Stop();

    bool IsRunning() const;

    // The IMAP port; 0 before Start and after Stop.
    quint16 Port() const { return port_; }

    // The master's output and the deliver tool's output so far (for failure messages).
    QString LogText() const;

  private:
    QString Path(const QString& relative) const;
    bool WriteConfig(QString* error) const;
    bool Deliver(const QString& user, const QByteArray& rfc822, QString* error);
    qint64 MasterPid() const;
    bool ReadyForClients();

    std::unique_ptr<QTemporaryDir> dir_;
    QMap<QString, QString> users_;              // name -> password
    QList<QPair<QString, QByteArray>> queued_;  // user, message: delivered by Start
    QStringList extraConfig_;
    std::unique_ptr<QProcess> process_;
    QString deliverLog_;
    quint16 port_ = 0;
    bool asRoot_ = false;
};

}  // namespace kel::test

// Skips the test when Cyrus is not installed, or fails it when KELVADON_REQUIRE_SERVERS=1.
#define KEL_REQUIRE_CYRUS(server) \
    KEL_REQUIRE_SERVER((server).Available(), "Cyrus IMAP (cyrus-common, cyrus-imapd, sasl2-bin)")
