// An IMAP client for the mail check (IMAP4rev1, RFC 3501, and what RFC 9051 keeps of it):
// connect, log in, look into one folder read-only, list its messages by their headers, read
// one, delete some, and wait for new mail with IDLE (RFC 2177).
//
// Every step is a coroutine (QCoro task) that the caller co_awaits; while one waits, the
// thread's event loop runs. One step runs at a time on a session; a second one started while
// one waits throws ImapError(Busy). Untagged responses are taken whenever they come, between
// and during commands: the mailbox's figures (Mailbox()) follow them, and while the session
// idles they are announced (MailboxGrew, MessageExpunged).
//
// The folder is opened with EXAMINE, read-only: a check or a read never changes a message
// (BODY.PEEK never sets \Seen). Only Delete opens it read-write (SELECT), for as long as it
// takes to mark the chosen messages \Deleted and to remove exactly those (UID EXPUNGE,
// RFC 4315); without UIDPLUS it tells the caller that the only way left, EXPUNGE, would also
// remove every other message marked \Deleted, and changes nothing unless told to go on.
//
// Messages are named by the folder's UIDVALIDITY and their UID (RFC 3501 section 2.3.1.1):
// ImapMessageKey gives "<uidvalidity>.<uid>", an id of the form the seen-messages store
// keeps (1 to 70 printable characters), so the check tells new from seen the way the POP3
// check does. A step given a UIDVALIDITY that the folder no longer has refuses to act
// (ImapError(MailboxChanged)): the UIDs it holds may name other messages now.
//
// Lifetime: Abandon() and Close() end the step that waits (it throws ImapError(Cancelled))
// and close the connection. Destroying the session while a step waits is safe: the step is
// resumed from the event loop afterwards, throws ImapError(Cancelled) and touches nothing of
// the session.
//
// Everything the server sends is untrusted: responses are read by ImapResponseParser within
// its bounds; a header literal is taken up to kMaxHeaderBytes, a message up to
// kMaxLiteralBytes; texts shown to the user have their control characters replaced.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "mailbox/imap_response.h"
#include "mailbox/mail_check.h"
#include "platform/line_socket.h"

namespace kel {

class CertificateTrust;

// The service name of IMAP servers' keys in the certificate trust (certificate_trust.h).
inline const QString kImapService = QStringLiteral("IMAP");

// A login by a SASL mechanism other than PLAIN, for OAuth2 tokens (XOAUTH2, OAUTHBEARER):
// AUTHENTICATE <mechanism>, with the initial response on the command line when the server
// offers SASL-IR (RFC 4959), else after its first continuation.
struct ImapSaslLogin {
    QByteArray mechanism;        // "XOAUTH2", "OAUTHBEARER"
    QByteArray initialResponse;  // base64, as it goes on the wire
    // The line that answers a continuation after the initial response (the server refused
    // the token and sends its error status, RFC 7628 section 3.2.2), given that status; "*"
    // (cancel) when unset.
    std::function<QByteArray(QByteArrayView challenge)> answer;
};

struct ImapAccount {
    QString host;
    quint16 port = 993;
    // Implicit: IMAPS (port 993). Upgradable: STARTTLS (port 143), required: the login never
    // goes out unencrypted. Plain: no TLS at all.
    TlsUse tls = TlsUse::Implicit;
    QString user;
    QString password;                   // AUTHENTICATE PLAIN when offered, else LOGIN
    std::optional<ImapSaslLogin> sasl;  // used instead of the password when set
    QString folder = QStringLiteral("INBOX");
};

// What a session knows of its folder, from EXAMINE and the untagged responses since.
struct ImapMailbox {
    QString folder;
    quint32 uidValidity = 0;  // 0: the server gave none
    quint32 uidNext = 0;      // 0: the server gave none
    quint32 exists = 0;       // messages in the folder
};

// The result of a check.
struct ImapCheck {
    quint32 uidValidity = 0;
    // One record per message, in UID order, filled from its header fields as the POP3 check
    // fills them: Uid is ImapMessageKey, Size and SizeKnown from RFC822.SIZE, IsNew when the
    // key was not among those the check was given.
    MessageList messages;
    QList<quint32> uids;  // uids[i] is the UID of messages[i]
};

enum class ImapExpunge {
    OnlyChosen,         // remove the chosen messages only; without UIDPLUS change nothing
    AllowPlainExpunge,  // without UIDPLUS, EXPUNGE (removes others marked \Deleted too)
};

enum class ImapDeleteOutcome {
    Removed,            // the chosen messages are gone (those still there)
    WouldRemoveOthers,  // no UIDPLUS, OnlyChosen: nothing was changed
};

// "<uidvalidity>.<uid>" in decimal.
QByteArray ImapMessageKey(quint32 uidValidity, quint32 uid);

// A folder name as a command argument: modified UTF-7 (RFC 3501 section 5.1.3), quoted.
QByteArray ImapMailboxArgument(const QString& folder);

class ImapError : public std::runtime_error {
  public:
    enum class Kind {
        Cancelled,       // Abandon, Close or the session's end
        Busy,            // another step of the session is under way
        Connect,         // no connection (refused, no such host, TLS failed, not trusted)
        NoTls,           // STARTTLS asked for and not offered, or refused
        Login,           // the login was refused or is not possible on this connection
        Refused,         // a command was answered NO or BAD; the session stays open
        TimedOut,        // no answer within the time-out; the connection is closed
        Closed,          // the server closed the connection
        Bye,             // the server ended the session (BYE); its text is in the message
        Protocol,        // the server's data could not be read; the connection is closed
        NotOpen,         // the step needs an open session
        MailboxChanged,  // the folder's UIDVALIDITY is not the one given
        NoSuchMessage,   // the UID names no message in the folder (any more)
        NotSupported,    // the server lacks what the step needs (IDLE)
    };
    ImapError(Kind kind, const QString& message);
    Kind kind() const { return kind_; }
    QString message() const { return QString::fromStdString(what()); }

  private:
    Kind kind_;
};

class ImapSession : public QObject {
    Q_OBJECT
  public:
    static constexpr int kDefaultTimeoutMs = 10000;
    // IDLE is ended and begun again this often: RFC 2177 section 3 lets a server log out a
    // client idle for 30 minutes, and asks clients to renew before 29.
    static constexpr int kIdleRenewMs = 29 * 60 * 1000;
    // A dropped idle connection is made again after this delay, doubled at each failure up
    // to the most: quick after a short outage, one attempt every five minutes in a long one.
    static constexpr int kFirstReconnectDelayMs = 1000;
    static constexpr int kMostReconnectDelayMs = 5 * 60 * 1000;

    explicit ImapSession(QObject* parent = nullptr);
    ~ImapSession() override;

    // The time-out of one wait for the server (the whole answer of a short command); 0: none.
    void SetTimeout(int ms) { timeoutMs_ = ms; }
    int Timeout() const { return timeoutMs_; }
    // For tests: the IDLE renewal and the reconnection delays.
    void SetIdleRenewMs(int ms) { idleRenewMs_ = ms; }
    void SetReconnectDelays(int firstMs, int mostMs) {
        firstDelayMs_ = firstMs;
        mostDelayMs_ = mostMs;
    }
    int FirstReconnectDelayMs() const { return firstDelayMs_; }
    int MostReconnectDelayMs() const { return mostDelayMs_; }
    // Asked about a certificate that did not verify (line_socket.h); not owned.
    void SetCertificateTrust(CertificateTrust* trust) { socket_.SetCertificateTrust(trust); }
    LineSocket& Socket() { return socket_; }

    // Connects, reads the greeting, upgrades to TLS (Upgradable), logs in and EXAMINEs the
    // account's folder. Closes any earlier connection first. Throws ImapError: Connect,
    // NoTls, Login, Refused (EXAMINE refused; the session stays logged in), and the
    // transport kinds.
    QCoro::Task<void> Open(ImapAccount account);
    // True from a successful Open until the connection ends.
    bool IsOpen() const { return open_ && socket_.IsConnected(); }
    ImapMailbox Mailbox() const { return mailbox_; }
    // The server's capabilities, upper-cased, as it last listed them.
    QList<QByteArray> Capabilities() const { return capabilities_; }
    bool HasCapability(QByteArrayView name) const;

    // Lists every message of the folder: UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.
    // FIELDS (...)]) with the summary fields. `seen` holds the keys (ImapMessageKey) of the
    // messages that are not new. Throws ImapError.
    QCoro::Task<ImapCheck> Check(QSet<QByteArray> seen);

    // The whole message `uid` as the server keeps it (BODY.PEEK[]: its \Seen flag stays as it
    // was), at most kMaxLiteralBytes. Throws ImapError: MailboxChanged, NoSuchMessage, ...
    QCoro::Task<QByteArray> ReadMessage(quint32 uidValidity, quint32 uid);

    // Deletes the messages `uids`: SELECT, UID STORE +FLAGS.SILENT (\Deleted), UID EXPUNGE,
    // then EXAMINE again. Without UIDPLUS, see ImapExpunge. UIDs no longer there are passed
    // over. Throws ImapError: MailboxChanged, Refused, ...
    QCoro::Task<ImapDeleteOutcome> Delete(quint32 uidValidity, QList<quint32> uids,
                                          ImapExpunge mode = ImapExpunge::OnlyChosen);

    // How many messages of the folder other than `uids` are marked \Deleted now (UID SEARCH
    // DELETED on the read-only folder): what a plain EXPUNGE would remove besides them.
    // Throws ImapError: MailboxChanged, Refused, ...
    QCoro::Task<int> CountOthersDeleted(quint32 uidValidity, QList<quint32> uids);

    // Marks the messages `uids` \Seen: SELECT, UID STORE +FLAGS.SILENT (\Seen), then EXAMINE
    // again. UIDs no longer there are passed over. Throws ImapError: MailboxChanged, Refused...
    QCoro::Task<void> MarkSeen(quint32 uidValidity, QList<quint32> uids);

    // Waits for news of the folder with IDLE until StopIdle(): announces EXISTS and EXPUNGE
    // as they come (MailboxGrew, MessageExpunged), renews the IDLE every kIdleRenewMs
    // (SetIdleRenewMs), and makes a connection that dropped, timed out or was ended by the
    // server again (ConnectionLost, then Reconnected once it is open again; the delay grows
    // from the first to the most reconnection delay). Returns after StopIdle, once the
    // server has taken DONE (or during a reconnection delay); the session can then run other
    // steps. Throws ImapError: NotSupported (no IDLE), Login or Refused (at a reconnection),
    // Cancelled, NotOpen.
    QCoro::Task<void> Idle();
    // Makes a running Idle return; does nothing when none runs. Safe from any handler.
    void StopIdle();
    bool IsIdling() const { return idling_; }

    // LOGOUT, then closes. Throws nothing; a server that does not answer is closed on.
    QCoro::Task<void> Logout();

    // Ends the step that waits (ImapError(Cancelled)) and closes the connection.
    void Abandon();
    // Closes the connection; a waiting step throws ImapError(Cancelled).
    void Close();

  signals:
    // The folder now holds `exists` messages (an EXISTS response; while idling, the news of
    // new mail). A handler must not start another step of this session.
    void MailboxGrew(quint32 exists);
    // The message at sequence number `sequence` was removed (an EXPUNGE response).
    void MessageExpunged(quint32 sequence);
    // The server has taken IDLE and waits (emitted at each renewal too).
    void Idling();
    // The idle connection failed for `reason`; the next attempt comes in `retryMs`.
    void ConnectionLost(const QString& reason, int retryMs);
    // The idle connection is open again (the folder may have changed meanwhile).
    void Reconnected();
    // A response code ALERT (RFC 3501 section 7.1): its text must be shown to the user.
    void Alert(const QString& text);

  private:
    using DataHandler = std::function<void(const ImapResponse&)>;
    using ContinueHandler = std::function<QByteArray(const ImapResponse&)>;

    // One command for Run: its text, the name for messages (never the arguments: they may
    // hold the password), the handlers of its untagged responses and continuations, whether
    // one time-out holds for its whole answer, and the kind of error RunOk raises when the
    // answer is not OK. Callers build it as a named object and pass it by reference (a
    // temporary converted in a co_await's argument list is not safe with every compiler).
    struct Request {
        QByteArray command;
        QString label;
        DataHandler onData = {};
        ContinueHandler onContinue = {};
        bool whole = true;
        ImapError::Kind refusal = ImapError::Kind::Refused;
    };
    // Sends "<tag> <command>" and reads to its tagged response, which it returns (OK, NO or
    // BAD). Untagged responses go to Note, then to `onData`; a continuation to `onContinue`
    // (a protocol error when unset). `request` must outlive the task.
    QCoro::Task<ImapResponse> Run(const Request& request);
    // Run, and ImapError(request.refusal) unless the answer is OK.
    QCoro::Task<ImapResponse> RunOk(const Request& request);
    // Reads one whole response. nullopt when the socket gave nothing (a time-out, or
    // Abandon) before its first line; `idle`: the first line is waited for without a
    // time-out. Throws ImapError for a closed connection, a protocol error, a time-out
    // within a response, Cancelled.
    QCoro::Task<std::optional<ImapResponse>> ReadResponse(QString label, bool idle = false);
    // Takes what every untagged response tells: capabilities, the folder's figures, BYE
    // (throws ImapError(Bye) after closing), ALERT.
    void Note(const ImapResponse& response);
    QByteArray NextTag();
    QCoro::Task<void> OpenOnce();
    QCoro::Task<void> Login();
    QCoro::Task<void> Examine(bool readWrite);
    QCoro::Task<void> IdleOnce();
    QCoro::Task<void> Pause(int ms);
    // Throws ImapError: NotOpen unless the session is open, MailboxChanged unless the folder's
    // UIDVALIDITY is still `uidValidity`.
    void RequireFolder(quint32 uidValidity);
    // `uids` in order without 0 and repeats, as a sequence set ("3,5,9"); "" for none.
    static QByteArray UidSet(QList<quint32> uids);
    // Opens the folder read-write (SELECT), adds `flag` to the messages of the UID `set`
    // (UID STORE +FLAGS.SILENT), runs `then` (labelled `thenLabel`) unless it is empty, and
    // opens the folder read-only again whatever happened. Throws ImapError: MailboxChanged
    // when the folder was rebuilt meanwhile (nothing is changed), Refused, ...
    QCoro::Task<void> StoreFlag(quint32 uidValidity, QByteArray set, QByteArray flag,
                                QByteArray then, QString thenLabel);
    // Closes the connection (the session is no longer open) and throws as Fail does.
    [[noreturn]] void CloseAndFail(ImapError::Kind kind, const QString& message);
    // Throws ImapError(Cancelled) once the session is gone or a step was cancelled.
    [[noreturn]] void Fail(ImapError::Kind kind, const QString& message);
    // Reads the responses that came while no command ran, before the next one goes out.
    QCoro::Task<void> Drain(QString label);
    // Sends bytes as they are; ImapError when the connection is gone.
    void SendRaw(const QByteArray& bytes, const QString& label);
    ImapError TransportError(const TransferError& error, const QString& label);
    QString TimeoutText(const QString& label) const;
    // The server gave no answer to `label` in time (or a StopIdle ended the wait during a
    // reconnection): closes, and throws TimedOut (or Cancelled).
    [[noreturn]] void NoAnswer(const QString& label);
    // Marks the session busy for one step; throws ImapError(Busy) when it already is.
    class Step;

    LineSocket socket_;
    ImapResponseParser parser_;
    ImapAccount account_;
    ImapMailbox mailbox_;
    QList<QByteArray> capabilities_;
    int timeoutMs_ = kDefaultTimeoutMs;
    int idleRenewMs_ = kIdleRenewMs;
    int firstDelayMs_ = kFirstReconnectDelayMs;
    int mostDelayMs_ = kMostReconnectDelayMs;
    quint64 tag_ = 0;
    quint64 capabilitySerial_ = 0;  // counts the capability listings taken
    bool open_ = false;
    bool busy_ = false;
    bool cancelled_ = false;
    bool loggingOut_ = false;
    bool idling_ = false;  // IDLE has been taken by the server
    bool inIdle_ = false;  // Idle() runs
    bool stopIdle_ = false;
    bool renewDue_ = false;
    QTimer renewTimer_;
    QTimer* pauseTimer_ = nullptr;  // the reconnection delay's, while one runs
    std::shared_ptr<bool> alive_;
};

}  // namespace kel
