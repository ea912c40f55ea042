// In-process TCP servers that follow a script, for tests of the mail dialogues (POP3, RFC 1939;
// SMTP, RFC 5321).
//
// A ScriptedServer listens on 127.0.0.1 on a port picked at run time and plays its script
// against the connections it accepts, one connection at a time:
//
//     ScriptedServer server(Script{Greeting("+OK ready"), Pop3Login("bob", "secret"),
//                                  ExpectLine("QUIT"), Reply("+OK bye"), Close()});
//     socket.Connect("127.0.0.1", server.port());
//     ... run the client code ...
//     EXPECT_TRUE(ScriptDone(server));
//
// It runs in the thread of the code under test. The client's blocking calls run a nested
// event loop while they wait, and that loop drives the server's slots; no thread is needed.
// Nothing here sleeps: a step that waits for the client waits for the socket's notices.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

class QTcpSocket;

namespace kel::test {

// One step of a script. Build steps with the functions below rather than by hand.
struct Step {
    enum class Kind { Expect, Send, Close, Silence, NextConnection, Hold };
    Kind kind;
    QByteArray bytes;  // the awaited lines (Expect) or the bytes to write (Send)
};

// A list of steps. Scripts nest: a script built from steps and smaller scripts holds their
// steps in order, so `Script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("QUIT")}` is
// six steps.
class Script {
public:
    Script() = default;
    Script(Step step) : steps_{std::move(step)} {}  // NOLINT: implicit on purpose
    Script(std::initializer_list<Script> parts);

    Script& operator+=(const Script& more);
    const std::vector<Step>& Steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// --- Steps --------------------------------------------------------------------------------

// Waits for the client's next line and compares it byte for byte with `bytes`, terminator
// included: the line is read up to and including its '\n', so "USER bob\n" does not match
// "USER bob\r\n". When `bytes` holds several lines, that many client lines are taken and
// compared as one block (for example an SMTP message body). A difference is recorded as a
// failure and the server closes the connection.
Step Expect(const QByteArray& bytes);
// Writes `bytes` to the client exactly as given; nothing is added. Client data that is
// already waiting when a Send step comes up was sent before the reply it should have waited
// for (the dialogues are lock-step; several lines in one packet are fine only where the
// script expects them in a row) and is recorded as a failure.
Step Send(const QByteArray& bytes);
// The server closes the connection (after its pending writes have gone out).
Step Close();
// The server sends nothing more and keeps the connection open, ignoring whatever the client
// sends from then on (it is still kept in Received()). Ends the connection's part of the
// script; used for time-out tests.
Step Silence();
// Ends the steps for the current connection; the steps after it are played against the next
// connection the server accepts.
Step NextConnection();
// The server holds back the rest of the script until the test calls Release(): a slow
// server, for tests that act while the client waits. Anything the client sends while the
// server holds is checked against the steps after it, as always.
Step Hold();

// Expect(line + "\r\n").
Step ExpectLine(const QByteArray& line);
// Send(line + "\r\n").
Step Reply(const QByteArray& line);
// The server's first line, e.g. Greeting("+OK POP3 ready") or Greeting("220 mx ESMTP"):
// Send(text + "\r\n").
Step Greeting(const QByteArray& text);

// The USER and PASS exchange of RFC 1939 section 7 as this program sends it: expects
// "user <user>\r\n", replies "+OK", expects "PASS <password>\r\n", replies "+OK".
Script Pop3Login(const QByteArray& user, const QByteArray& password);

// The check's UIDL (RFC 1939 section 7) answered by a server that has no unique ids:
// expects "UIDL\r\n" and replies "-ERR". The check then goes on as without ids.
Script NoUidl();
// UIDL answered with the listing of `ids`: one line "n id" per id, numbered from 1.
Script Uidl(std::initializer_list<QByteArray> ids);
// The end of a session (RFC 1939 section 6): expects "QUIT\r\n" and replies "+OK bye".
Script Pop3Quit();
// The opening of a session of WindowHarness::ShowSessionWindow's account: the greeting,
// Pop3Login("u", "p"), STAT answered with the number of `ids` (and 900 octets), Uidl(ids),
// and "List" answered with one line "n size" per entry of `sizes`, numbered from 1.
Script Pop3Listing(std::initializer_list<QByteArray> ids, std::initializer_list<int> sizes);

// The lines of `text` in the body form of a POP3 multi-line reply (RFC 1939 section 3): every
// line ended by CR LF (lines of `text` may end in LF or CR LF; a last line without one gets
// it), a line that begins with '.' gets one more '.', and the terminating ".\r\n" last.
// An empty `text` gives ".\r\n" alone.
QByteArray DotStuffed(const QByteArray& text);
// A multi-line reply: `status` + "\r\n", then DotStuffed(text).
Step MultiLineReply(const QByteArray& status, const QByteArray& text);
// The reply to "TOP n k" (RFC 1939 section 7): `status`, the header lines of `headerBlock`,
// the blank line that ends the header (added unless `headerBlock` already ends with one),
// then `bodyLines`, all dot-stuffed and ended by ".\r\n".
Step TopReply(const QByteArray& headerBlock, const QByteArray& bodyLines = {},
              const QByteArray& status = "+OK");

// --- The server ----------------------------------------------------------------------------

class ScriptedServer : public QObject {
    Q_OBJECT
public:
    // Starts listening at once. A failure to listen is recorded in Failures().
    explicit ScriptedServer(Script script = {}, QObject* parent = nullptr);
    ~ScriptedServer() override;

    // Replaces the script; call it before the first connection arrives.
    void SetScript(const Script& script);

    // The port the server listens on (picked by the system).
    quint16 port() const;

    // True when every step of the script has run, up to a Silence() where there is one.
    // Send and Close steps left when the client has already closed its connection count as
    // run: a client may close right after its last command without reading the reply.
    bool Finished() const;

    // What went wrong so far, one sentence per fault: a line that differs from the script
    // (expected and got, the connection and the step number), data the script did not ask
    // for, a command sent before the reply to the previous one, a client that closed while a
    // line was awaited, a connection beyond the script.
    // Connections count from 1; steps count the script's steps from 0, NextConnection
    // markers included.
    QStringList Failures() const { return failures_; }

    // Everything the client sent on connection `connection` (counted from 0 in the order of
    // arrival); "" for a connection that has not arrived.
    QByteArray Received(int connection = 0) const;

    // True when the client closed connection `connection` before the server did.
    bool ClientClosed(int connection = 0) const;

    // Number of connections accepted so far.
    int ConnectionCount() const { return int(connections_.size()); }

    // Where each connection stands in the script, for failure messages.
    QString Describe() const;

    // For tests that time the server themselves (usually after Silence()): writes `bytes` to
    // the connection being served, or closes it. Recorded as a failure when none is open.
    void SendNow(const QByteArray& bytes);
    void CloseNow();
    // Ends the connection being served as a server process that dies does: with a reset
    // (TCP RST), not an orderly close.
    void ResetNow();

    // True while the connection being served stands at a Hold() step; Release() lets it go
    // on with the steps after it.
    bool Holding() const;
    void Release();

    // Bytes written to the connection being served that have not reached the kernel yet
    // (for tests that feed a stream at the client's pace without buffering it here).
    qint64 PendingWrite() const;

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray received;  // everything the client sent
        QByteArray pending;   // received bytes not yet taken by a step
        QByteArray taken;     // lines taken so far for the current Expect step
        bool hasScript = false;
        size_t pos = 0;  // next step, index into steps_
        size_t end = 0;  // end of this connection's steps
        bool clientClosed = false;
        bool serverClosed = false;
        bool failed = false;
        bool silent = false;
        bool pumping = false;
        bool held = false;  // standing at a Hold step
    };
    struct Segment {
        size_t begin;
        size_t end;
    };

    void OnNewConnection();
    void OnReadyRead(int index);
    void OnDisconnected(int index);
    void Start(int index);
    void StartQueued();
    void Pump(int index);
    bool Busy(int index) const;
    bool Done(const Connection& c) const;
    void Fail(int index, const QString& message);
    void CloseConnection(int index);
    QString Where(int index, size_t step) const;

    QTcpServer server_;
    std::vector<Step> steps_;
    std::vector<Segment> segments_;
    size_t nextSegment_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<int> queue_;  // accepted connections waiting for the current one to end
    int current_ = -1;
    QStringList failures_;
};

// Waits (running the event loop, at most `timeoutMs`) until the server's script has finished
// or a failure was recorded, and reports the failures or where the script got stuck.
::testing::AssertionResult ScriptDone(ScriptedServer& server, int timeoutMs = 5000);

// `bytes` with CR, LF, quotes and non-printable bytes escaped, shortened when long; for
// failure messages.
QString Printable(const QByteArray& bytes);

}  // namespace kel::test
