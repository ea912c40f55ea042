// A private Dovecot POP3 (and, on request, IMAP) server on loopback for integration tests.
//
// Everything lives in a temporary folder that the object owns: the configuration, the
// runtime sockets (base_dir), the state, the log, the password file and one Maildir per user.
// Nothing under /etc/dovecot is read or changed and no system service is involved. The server
// speaks plain POP3 (no TLS) on 127.0.0.1 at a port chosen at run time; with UseTls it also
// offers STLS there and POP3S on a second port.
//
// Typical use:
//     DovecotServer server;
//     KEL_REQUIRE_DOVECOT(server);
//     server.AddUser("ann", "secret");
//     server.AddMessage("ann", "Subject: one\n\nbody\n");
//     QString error;
//     ASSERT_TRUE(server.Start(&error)) << error.toStdString();
//     ... connect to 127.0.0.1:server.Port() ...
//
// Message order. POP3 numbers follow Dovecot's UID order. Dovecot gives UIDs to the files it
// has not seen before when it scans the Maildir (at the first login, and again at each later
// login): it collects them in readdir order, which on most file systems is not the creation
// order, and then sorts them by the time stamp at the front of the file name, ties broken by
// the rest of the name. AddMessage names files "<T>.K<n>.kelvadon:2," with one T per server
// and n counting up (zero-padded), so messages are numbered in the order they were added.
// Messages added while a session is open are not seen by that session (a POP3 session works
// on the mailbox as it was at login); the next session gives them the following numbers.
// tests/test_dovecot_harness.cpp checks this order.
//
// Root. Dovecot refuses uid 0 for mail access, so when the tests run as root the mail files
// belong to uid/gid 65534 (nobody), the folder is made traversable for it, and the auth
// service runs as root so that it can read the password file. Otherwise everything runs as
// the current user. As root the folder is made under /tmp, which any user can traverse.
//
// The server runs in the foreground as a child of the test process, which asks the kernel to
// send it SIGTERM when the test process dies, so a crashed or timed-out test leaves no server
// behind. Create, start and destroy the object on the main thread.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "support/server_requirements.h"

class QProcess;

namespace kel::test {

class DovecotServer {
  public:
    DovecotServer();
    ~DovecotServer();  // stops the server and removes the folder
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // Path of the dovecot binary (/usr/sbin/dovecot, else "dovecot" on PATH); empty when none.
    static QString BinaryPath();
    // True when the binary exists. Says nothing about whether Start will succeed.
    bool Available() const { return !BinaryPath().isEmpty(); }

    // Adds a mailbox user with its password, and creates the user's empty Maildir. Call before
    // Start (a later call also works: the password file is read at each login). The name must
    // be 1 to 64 characters of letters, digits, '.', '_' and '-', not starting with '.'; the
    // password must not hold ':', CR, LF or NUL (the password file's field separator and line
    // end). A bad value or a second call for one name is a test failure and is ignored.
    void AddUser(const QString& user, const QString& password);

    // Writes one message into the user's Maildir cur/ folder and returns the file's path.
    // `rfc822` is the message text with LF line ends, exactly as it is to be stored; Dovecot
    // serves it with CR LF line ends and dot-stuffing. The order of numbers is the order of
    // calls (see above). Dovecot may rename the file later (flags, size fields), so look for
    // it by counting (MessageFileCount) rather than by this path. An unknown user is a test
    // failure and gives an empty path.
    QString AddMessage(const QString& user, const QByteArray& rfc822);

    // The user's Maildir (it holds cur/, new/ and tmp/).
    QString MaildirOf(const QString& user) const;

    // Number of message files in the user's Maildir (cur/ and new/).
    int MessageFileCount(const QString& user) const;

    // Adds a line to the configuration, for the few tests that need a non-default setting.
    // Example: "auth_failure_delay = 0" brings the "-ERR" for a wrong password from about
    // 1.6 s down to Dovecot's floor of about 0.5 s. Call before Start. Trusted test input.
    void AddConfigLine(const QString& line);

    // Serves TLS with the certificate and key at these paths: STLS on Port() and POP3S on
    // TlsPort(). Call before Start; a later Stop and Start serves the files as they then are
    // (a new certificate, for instance). Without this call the server speaks plain POP3 only
    // and offers no STLS.
    void UseTls(const QString& certPath, const QString& keyPath);

    // Logs in with OAuth2 access tokens as well: SASL XOAUTH2 and OAUTHBEARER (listed in CAPA)
    // are checked by Dovecot's oauth2 password database, which asks the introspection
    // endpoint at `introspectionUrl` (an OAuth2Provider's Url) about each token by POST and
    // takes its "username" for the user, when "active" is true. USER/PASS and PLAIN still
    // use the password file. `mechanisms` are the OAuth2 ones offered, in Dovecot's
    // lower-case names. Call before Start.
    void UseOAuth2(const QString& introspectionUrl,
                   const QString& mechanisms = QStringLiteral("xoauth2 oauthbearer"));

    // The POP3S port; 0 before Start or without UseTls.
    quint16 TlsPort() const { return tlsPort_; }

    // Serves IMAP (RFC 3501) as well, from the same Maildirs: plain IMAP with STARTTLS (with
    // UseTls) on ImapPort(), and IMAPS on ImapsPort() with UseTls. Call before Start; Start
    // then also waits for the IMAP greeting. Needs dovecot-imapd (ImapAvailable).
    void UseImap();
    quint16 ImapPort() const { return imapPort_; }
    quint16 ImapsPort() const { return imapsPort_; }
    // Dovecot's IMAP service binary; empty when dovecot-imapd is not installed.
    static QString ImapBinaryPath();
    bool ImapAvailable() const { return Available() && !ImapBinaryPath().isEmpty(); }

    // Writes the configuration, starts Dovecot and waits, with a deadline of 10 s, until a
    // connection gets the "+OK" greeting. On failure returns false and puts the reason with the
    // tail of Dovecot's log into `*error` (when not null). A port taken by someone else between
    // choosing and binding it is retried with another port. True at once when running.
    bool Start(QString* error);

    // Stops the server: SIGTERM to the master (its pid is read from base_dir/master.pid),
    // then waits until the client and login processes have ended, ends the master and waits
    // for it to exit; a mail process (imap, pop3) that still serves a connection then is
    // killed, so that its client sees the connection end. Safe to call when not running.
    void Stop();

    bool IsRunning() const;

    // Starts the server again, after Stop, on the ports it had (a server that comes back
    // after an outage); false with the reason in `*error` when a port has been taken
    // meanwhile or the start failed.
    bool Restart(QString* error);

    // The listening port; 0 before Start.
    quint16 Port() const { return port_; }

    // The log file's text (for failure messages).
    QString LogText() const;

  private:
    QString Path(const QString& relative) const;
    bool WriteConfig(QString* error) const;
    bool WriteUsersFile(QString* error) const;
    bool StartOnce(QString* error, bool* portTaken);

    std::unique_ptr<QTemporaryDir> dir_;
    QMap<QString, QString> users_;  // name -> password
    QStringList extraConfig_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    quint16 tlsPort_ = 0;
    bool imap_ = false;
    bool samePorts_ = false;  // StartOnce keeps the ports (Restart)
    quint16 imapPort_ = 0;
    quint16 imapsPort_ = 0;
    QString certPath_, keyPath_;
    QString introspectionUrl_, oauthMechanisms_;
    qint64 baseTime_ = 0;
    int messageSeq_ = 0;
    bool asRoot_ = false;
    uint mailUid_ = 0;
    uint mailGid_ = 0;
};

}  // namespace kel::test

// Skips the test when Dovecot's IMAP server is not installed (or fails it, as above).
#define KEL_REQUIRE_DOVECOT_IMAP(server) \
    KEL_REQUIRE_SERVER((server).ImapAvailable(), "Dovecot (dovecot-imapd)")

// Skips the test when Dovecot is not installed, or fails it when KELVADON_REQUIRE_SERVERS=1.
#define KEL_REQUIRE_DOVECOT(server) \
    KEL_REQUIRE_SERVER((server).Available(), "Dovecot (dovecot-pop3d)")
