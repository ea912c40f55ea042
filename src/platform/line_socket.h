// A TCP stream that speaks in lines, whose waits suspend the calling coroutine.
//
// The mail dialogues send a command line and read the reply one line at a time. LineSocket
// gives them a connect, a send and a read-one-line; the connect, the TLS handshake and a read
// that has to wait are coroutines (QCoro tasks) that the dialogue co_awaits. While one is
// suspended the thread goes back to its own event loop: timers, clicks on Stop, other
// dialogues and the peer's close notice all run, and nothing waits in a nested loop. The
// socket buffers what the peer has sent; a line that has already arrived is returned without
// suspending.
//
// One coroutine at a time may wait on a socket (the dialogues above hold one dialogue per
// session). A suspended wait is resumed from the event loop, never from inside the handler
// that woke it: by the stream's notices, by its time-out, by Abandon() or Close() (from any
// handler), and by the socket's destruction. After a destruction the resumed wait throws
// without touching the destroyed object.
//
// TLS: a connect asks for the stream it needs (TlsUse). A plain one is a QTcpSocket; the
// others are QSslSocket, either encrypted from the start (POP3S, SMTPS) or upgraded later by
// StartTls (STLS, RFC 2595; STARTTLS, RFC 3207). The dialogues above see the same lines
// either way. The server's certificate is verified against the system's trust store with the
// host name checked; a certificate that fails goes to the CertificateTrust set on the
// socket (none set: refused). The handshake is one more blocking wait, under the same
// time-out as any other.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QTcpSocket;
class QSslSocket;

namespace kel {

class CertificateTrust;

// What a connection carries: plain TCP; TLS from the first byte; or plain TCP that StartTls
// may later turn into TLS.
enum class TlsUse { Plain, Implicit, Upgradable };

// Raised by a transfer that cannot go on. `what()` holds a sentence for the user.
class TransferError : public std::runtime_error {
public:
    enum class Kind {
        Interrupted,   // a blocking connect was abandoned
        NotConnected,  // a send or read on a socket that is not open
        Closed,        // the peer closed the connection before a whole line arrived
        LineTooLong,   // the peer sent a line past kMaxLineLength; the socket is closed
        Unsolicited,   // the peer sent data that nobody had asked for; the socket is closed
    };
    TransferError(Kind kind, const QString& message);
    Kind kind() const { return kind_; }
    QString message() const;

private:
    Kind kind_;
};

class LineSocket : public QObject {
    Q_OBJECT
public:
    // The longest line a read accepts, terminator excluded. RFC 1939 caps POP3 replies at
    // 512 octets, but message text lines in RETR and TOP may be long (RFC 5322 allows up to
    // 998 octets, real mail often breaks that); 1 MiB keeps memory bounded for a hostile
    // server without ever splitting a real line.
    static constexpr qsizetype kMaxLineLength = qsizetype(1) << 20;

    // The most the stream holds unread on our behalf. Past it the stream stops taking data
    // from the kernel, so TCP's flow control makes a peer that sends faster than it is read
    // wait: memory stays bounded whatever the peer sends. Together with the line being
    // assembled, a socket holds at most about kMaxLineLength + kReadBufferSize + 64 KiB.
    static constexpr qsizetype kReadBufferSize = qsizetype(1) << 20;

    // What a peer may send unasked while no call waits before the socket gives up on it: one
    // reply line (RFC 1939 section 3 caps a reply at 512 octets), so that a server's parting
    // "-ERR" before it closes an idle session is no fault.
    static constexpr qsizetype kMaxUnsolicited = 512;

    explicit LineSocket(QObject* parent = nullptr);
    ~LineSocket() override;

    // Time-out of one wait in milliseconds; 0 means wait without limit.
    void SetTimeout(int ms) { timeoutMs_ = ms; }
    int Timeout() const { return timeoutMs_; }

    // Host name of the last connect; the session clears it when the peer closes.
    QString HostName() const { return hostName_; }
    void SetHostName(const QString& host) { hostName_ = host; }

    // The trust asked about a certificate that did not verify; not owned, must outlive the
    // socket or be reset. Null (the default) refuses every such certificate.
    void SetCertificateTrust(CertificateTrust* trust) { trust_ = trust; }

    // Opens a connection to `host`:`port`; the task ends when it is open or has failed, and
    // the caller then asks IsConnected(). With TlsUse::Implicit it is open only once the TLS
    // handshake has succeeded. Throws TransferError(Interrupted) when Abandon() or Close() is
    // called while it waits, or the socket is destroyed. A connect (handshake included) that
    // runs past the time-out fails (and emits TimedOut).
    QCoro::Task<void> Connect(QString host, quint16 port, TlsUse use = TlsUse::Plain);

    // Turns the open connection of a TlsUse::Upgradable connect into TLS, after the server
    // has agreed to it. Whatever has arrived and was not read yet is discarded first: it came
    // before the handshake, unprotected, and must never be taken for a reply (RFC 2595
    // section 4, RFC 3207 section 4.2). Returns true once the handshake has succeeded;
    // otherwise closes the socket, leaves the reason in ConnectError() and returns false
    // (also on a time-out, which emits TimedOut). Throws TransferError(Interrupted) as
    // Connect does.
    QCoro::Task<bool> StartTls();

    // True while the connection is open and encrypted.
    bool IsEncrypted() const;

    bool IsConnected() const;

    // True while a connection is open or a connect is under way.
    bool IsOpenOrOpening() const;

    // The address of our end of the open connection; a null address when none is open.
    QHostAddress LocalAddress() const;

    // Why the last Connect failed, in the system's words ("Connection refused", "Host not
    // found"); "" after a connect that succeeded.
    QString ConnectError() const { return connectError_; }

    // True when the peer has sent data while no call of this socket waited for any, after
    // the first read since Connect (the greeting may come before it is read): data that
    // arrived while the dialogue was idle, which no command asked for. The next read
    // must not take it for a reply. Cleared by Connect and Close.
    bool HoldsUnsolicitedData() const { return unsolicited_; }

    // Bytes that have arrived and not been read yet (in our buffer and the stream's).
    qsizetype UnreadBytes() const;

    // True while a coroutine waits on this socket (connect, handshake, a read): it learns of
    // a close itself.
    bool IsWaiting() const { return waiting_; }

    // Limits every wait until the end of the current reply to one time-out in all, counted
    // from now, instead of one per line; ends with EndReplyDeadline (or the next Connect or
    // Close). A wait that runs past it times out as any other does.
    void StartReplyDeadline();
    void EndReplyDeadline() { replyDeadline_.reset(); }

    // StartReplyDeadline for as long as the object lives, for a reply read in a block that
    // may end by a return or an exception; a socket destroyed meanwhile (the frame unwound
    // after its session was gone) is not touched.
    class ReplyDeadline {
    public:
        explicit ReplyDeadline(LineSocket& socket) : socket_(&socket) {
            socket_->StartReplyDeadline();
        }
        ~ReplyDeadline() {
            if (socket_) socket_->EndReplyDeadline();
        }
        ReplyDeadline(const ReplyDeadline&) = delete;
        ReplyDeadline& operator=(const ReplyDeadline&) = delete;

    private:
        QPointer<LineSocket> socket_;
    };

    // For as long as it lives, replies to commands already sent are due while the caller
    // awaits something other than this socket (work on another thread): what arrives
    // meanwhile is left in the stream for the reads that follow, not taken for data that
    // nobody asked for (HoldsUnsolicitedData). They nest. A socket destroyed meanwhile is
    // not touched.
    class RepliesDue {
    public:
        explicit RepliesDue(LineSocket& socket) : socket_(&socket) { ++socket_->repliesDue_; }
        ~RepliesDue() {
            if (socket_) --socket_->repliesDue_;
        }
        RepliesDue(const RepliesDue&) = delete;
        RepliesDue& operator=(const RepliesDue&) = delete;

    private:
        QPointer<LineSocket> socket_;
    };

    // Hands `data` to the stream as one send operation and pushes it out. Throws
    // TransferError(NotConnected) when the socket is not open, and, after closing it,
    // TransferError(Unsolicited) when the peer has sent data that nobody asked for and that
    // is still unread.
    void Send(const QByteArray& data);

    // Reads one line, with its CR LF or LF terminator removed; a lone CR is kept as data.
    // Suspends until a whole line is buffered. On time-out emits TimedOut and returns nullopt.
    // Throws TransferError(Closed) when the connection ends with no whole line buffered
    // (a final unterminated fragment is dropped), TransferError(NotConnected) when called on
    // a socket that was never opened or was closed by us, and TransferError(LineTooLong),
    // after closing the socket, when a line passes kMaxLineLength.
    // A line that has already arrived is returned at once; a caller that reads many of
    // them in a row is still suspended now and then (kStreamEventSliceMs) so that the
    // thread's events run. Throws TransferError(Closed) when the socket is destroyed while
    // the read waits. A second read while one waits throws TransferError(NotConnected).
    QCoro::Task<std::optional<QByteArray>> ReadLine();

    // Reads raw bytes, for data whose length the peer announced (an IMAP literal, RFC 3501
    // section 4.3): at least one and at most `most` (and at most kMaxLineLength) of the bytes
    // that follow, line ends included, as soon as any have arrived; an empty array when
    // `most` is 0 or less. Returns nullopt on a time-out (emitting TimedOut) or Abandon, and
    // throws TransferError as ReadLine does when the connection ends with nothing buffered.
    QCoro::Task<std::optional<QByteArray>> ReadBytes(qsizetype most);

    // True when a line that is exactly `line` (terminator removed) has already arrived, at or
    // after the next unread line, and no line before it is too long: ReadLine then returns
    // every line up to and including it without waiting. Looks only at what has arrived;
    // never waits, reads nothing and never throws.
    bool IsLineBuffered(QByteArrayView line);

    // Hands each whole line that has already arrived, in order and with its terminator
    // removed, to `take` (a view into the socket's buffer, valid during that call only), up
    // to and including the first line that is exactly `last`, and consumes those lines.
    // Returns true when `last` was handed over; false when the lines that have arrived ran
    // out first, or at a line longer than kMaxLineLength, which is left for ReadLine to
    // report. Never waits and never throws itself; `take` must not use this socket.
    template <typename Take>
    bool TakeBufferedLines(QByteArrayView last, Take&& take) {
        if (closedByUs_) return false;
        Pull();
        qsizetype length = 0, next = 0;
        while (FindLine(bufferPos_, bufferPos_, length, next) && length <= kMaxLineLength) {
            const QByteArrayView line(buffer_.constData() + bufferPos_, length);
            bufferPos_ = scanPos_ = next;
            take(line);
            if (line == last) return true;
        }
        return false;
    }

    // True when a whole line has arrived and is not read yet (what the kernel already holds
    // for a plain stream is taken in first): the next ReadLine returns it without waiting for
    // the peer. Never waits and never throws.
    bool LineArrived();

    // The lines that have already arrived from the next unread one up to the first line that
    // is exactly `last`, as they came (each with its CR LF or LF, nothing removed), when that
    // line has arrived, no line before it is longer than kMaxLineLength and they are at most
    // `most` bytes: consumes them and the `last` line, and returns a view of them, valid
    // until the next read, Pull or Close of this socket. Otherwise nullopt, with nothing
    // consumed. Never waits and never throws.
    std::optional<QByteArrayView> TakeBufferedThrough(QByteArrayView last, qsizetype most);

    // Ends a pending wait: a waiting connect throws Interrupted, a waiting read returns as if
    // timed out but without the TimedOut notice.
    void Abandon();

    // Closes the connection and drops buffered data. Safe to call at any time, also from a
    // handler that runs while this socket waits. Does not emit PeerClosed. A plain TCP
    // stream with nothing left to write is closed gracefully: our side ends at once after
    // the bytes already sent, and what the peer still sends is dropped until it closes too
    // (at most kCloseGraceMs). A connection closed with unread data would end with a reset
    // (RFC 1122 section 4.2.2.13), which may make the peer lose our last command (the QUIT)
    // before reading it, as it does when a server floods us.
    static constexpr int kCloseGraceMs = 2000;
    void Close();

    // Number of Send operations since construction (for diagnostics and tests).
    quint64 SendCount() const { return sendCount_; }

signals:
    // The peer closed the connection (not emitted for Close()).
    void PeerClosed();
    // A wait ran past the time-out.
    void TimedOut();
    // The peer sent data while no call waited (see HoldsUnsolicitedData); emitted each time
    // more of it arrives, with UnreadBytes() telling how much is waiting.
    void UnsolicitedData();

private:
    enum class WaitEnd { Ready, TimedOut, Abandoned, Closed };
    // The point where a wait suspends its coroutine; resumed by Wake() or the destructor.
    // A yield is resumed as soon as the events that are due have run.
    struct Suspension {
        LineSocket* socket;
        bool yield = false;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) {
            socket->waiter_ = waiter;
            if (yield) socket->Wake();
        }
        void await_resume() const noexcept {}
    };
    std::unique_ptr<QTcpSocket> MakeStream(TlsUse use);
    // Waits for the handshake under way to end, asking trust_ about a certificate that did
    // not verify. True when the stream is encrypted; otherwise the socket is closed with the
    // reason in connectError_. Throws TransferError(Interrupted).
    QCoro::Task<bool> AwaitHandshake();
    QSslSocket* TlsStream() const;
    // Suspends until `ready()` holds (asked again only until it has said yes: a read's takes
    // its line), the deadline passes, Abandon/Close is called or the
    // object is destroyed. Returns nullopt when the object was destroyed; nothing of it may
    // be touched then.
    template <typename Ready>
    QCoro::Task<std::optional<WaitEnd>> Wait(Ready ready);
    // Waits for an opening step (the connect, the TLS handshake) until `ready()` holds.
    // Throws TransferError(Interrupted) when Abandon or Close ended the wait, or the peer's
    // close did (unless `peerCloseAnswers`, for a step that tells the close apart itself),
    // or the socket was destroyed meanwhile. After a time-out: sets the connect error,
    // closes, emits TimedOut and returns false. True otherwise.
    template <typename Ready>
    QCoro::Task<bool> AwaitOpening(Ready ready, bool peerCloseAnswers);
    // Resumes the waiting coroutine from the event loop, once, soon; nothing when none waits.
    void Wake();
    // Moves the unread part of buffer_ to its front once the read part is the larger half.
    void Compact();
    void Pull();
    // Appends what the kernel holds for the plain stream's descriptor to buffer_, without
    // waiting and bypassing the stream. Received when bytes were added; Quiet when none were
    // there; Unavailable when the stream is not plain TCP, not connected or holds buffered
    // data itself, and on end of stream or an error (the event loop then lets the stream
    // report them).
    enum class Direct { Received, Quiet, Unavailable };
    Direct ReceiveDirect();
    void OnDisconnected();
    void OnReadyRead();
    std::optional<QByteArray> TakeLine();
    // The end of a read whose wait brought nothing: returns after a time-out (TimedOut
    // emitted) or an Abandon, the read then giving nullopt; otherwise throws the
    // TransferError of the closed connection.
    void EndEmptyRead(WaitEnd end, quint64 generation);
    // Finds the end of the line that begins at `start` in buffer_, looking for its LF from
    // `scanFrom` on (the part before holds none): `length` without its terminator, and
    // `next`, where the line after it begins. False when its LF has not arrived yet.
    bool FindLine(qsizetype start, qsizetype scanFrom, qsizetype& length,
                  qsizetype& next) const;

    std::unique_ptr<QTcpSocket> stream_;
    QString hostName_;
    int timeoutMs_ = 0;
    QByteArray buffer_;
    qsizetype bufferPos_ = 0;
    qsizetype scanPos_ = 0;
    std::coroutine_handle<> waiter_;  // the suspended wait, if any
    bool waiting_ = false;             // a wait is under way (suspended or about to be)
    bool wakePending_ = false;         // a resumption of waiter_ is queued
    QTimer deadline_;                  // the time-out of the suspended wait
    bool deadlinePassed_ = false;
    bool abandoned_ = false;
    bool closedByUs_ = true;
    bool peerClosed_ = false;
    quint64 sendCount_ = 0;
    quint64 generation_ = 0;  // bumped by every Connect and Close
    bool connecting_ = false;
    std::shared_ptr<bool> alive_;
    // Longest a reader that finds its lines already buffered goes on without giving the
    // thread's events a turn: the windows are repainted and the timers served at least this
    // often during a dialogue. Half a 10 ms timer's period: a tick that falls due just as the
    // slice begins waits out the slice, and is then still within the next period.
    static constexpr int kStreamEventSliceMs = 5;
    QElapsedTimer sinceEvents_;  // since a wait last gave the event loop a turn
    // Plain TCP, whose descriptor may be read and written directly (not for a TLS stream).
    bool directIo_ = true;
    QString connectError_;
    bool unsolicited_ = false;
    bool readSinceConnect_ = false;  // the greeting, before the first read, is expected
    bool lateReply_ = false;  // a read was given up (Stop, time-out); its answer may still come
    int repliesDue_ = 0;      // RepliesDue objects alive
    std::optional<QElapsedTimer> replyDeadline_;  // started by StartReplyDeadline
    CertificateTrust* trust_ = nullptr;
    quint64 streamSerial_ = 0;  // counts the streams made; a stale stream's notice is ignored
    bool certificateQuestion_ = false;  // the handshake paused on errors of the certificate
};

}  // namespace kel
