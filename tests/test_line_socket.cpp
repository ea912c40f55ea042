// The line socket and the line transfer of the mail dialogues, against in-process scripted
// servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <optional>
#include <string>

#include "mailbox/socket_transfer.h"
#include "platform/wait_for.h"
#include "platform/line_socket.h"
#include "support/refusing_port.h"
#include "support/scripted_server.h"

namespace kel {
namespace {

using test::Close;
using test::Expect;
using test::ExpectLine;
using test::Greeting;
using test::MultiLineReply;
using test::NextConnection;
using test::Reply;
using test::Script;
using test::ScriptDone;
using test::ScriptedServer;
using test::Send;
using test::Silence;

// Upper bound for every blocking call, so that a fault fails the test instead of hanging it.
constexpr int kSafetyTimeoutMs = 5000;
// The limit counts the bytes of a line without its terminator: the tests below accept kMax bytes
// followed by CR LF and expect an error for kMax + 1.
constexpr qsizetype kMax = LineSocket::kMaxLineLength;

// Keeps "no line" apart from an empty line: a read that timed out or was abandoned prints as "<no
// line>", while a bare CR LF prints as "". Comparing strings also makes a failed EXPECT_EQ show
// both texts.
std::string Text(const std::optional<QByteArray>& line) {
    return line ? line->toStdString() : std::string("<no line>");
}

// Runs `f` and names the TransferError it threw, or "nothing".
template <typename F>
std::string Thrown(F&& f) {
    // Only TransferError is caught, so any other exception leaves the helper and fails the test.
    // The result of `f` is dropped; a test that needs the line as well assigns it to a captured
    // variable inside the lambda.
    try {
        f();
    } catch (const TransferError& e) {
        // There is no default case. A kind without its own case would fall out of the switch and
        // be reported as "nothing", as if no error had been thrown, so a new kind needs a case
        // here.
        switch (e.kind()) {
            case TransferError::Kind::Interrupted:
                return "Interrupted";
            case TransferError::Kind::NotConnected:
                return "NotConnected";
            case TransferError::Kind::Closed:
                return "Closed";
            case TransferError::Kind::LineTooLong:
                return "LineTooLong";
            case TransferError::Kind::Unsolicited:
                return "Unsolicited";
        }
    }
    return "nothing";
}

// `size` bytes of a pattern that shows where a cut or a shift happened.
QByteArray Pattern(qsizetype size) {
    // The array starts uninitialized because the loop writes each of its bytes.
    QByteArray bytes(size, Qt::Uninitialized);
    // The letters repeat every 26 bytes: index 0 gives 'a', 25 gives 'z' and 26 gives 'a' again. A
    // shift by a multiple of 26 would look the same, which is why tests compare the size too. The
    // pattern holds no CR or LF, so it stays one line.
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    return bytes;
}

::testing::AssertionResult Connected(LineSocket& socket, const ScriptedServer& server) {
    // A failed connect is read from the socket's state afterwards, not from an exception or a
    // result of Connect. Returning an AssertionResult lets ASSERT_TRUE print the port. The
    // time-out that applies is the one already set on the socket.
    WaitFor(socket.Connect(QStringLiteral("127.0.0.1"), server.port()));
    if (socket.IsConnected()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "could not connect to port " << server.port();
}

// Each test gets a new socket with the safety time-out already set. The socket is a member, so it
// outlives the servers and spies declared in a test body; tests that loop over cases either
// declare a reader of their own or close this socket before they connect it again.
class LineSocketTest : public ::testing::Test {
protected:
    LineSocketTest() { socket.SetTimeout(kSafetyTimeoutMs); }
    LineSocket socket;
};

// --- Connecting ----------------------------------------------------------------------------

TEST_F(LineSocketTest, ConnectToAClosedPortFails) {
    const test::RefusingPort closed;
    // Port 0 cannot be connected to, so a RefusingPort that reports it would make the connect fail
    // for the wrong reason.
    ASSERT_NE(closed.port(), 0);
    WaitFor(socket.Connect(QStringLiteral("127.0.0.1"), closed.port()));
    // A refused connect ends quietly: nothing is thrown, and both state queries answer false. Only
    // the next use of the socket, reading or sending, throws NotConnected.
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_FALSE(socket.IsOpenOrOpening());
    EXPECT_EQ(Thrown([&] { WaitFor(socket.ReadLine()); }), "NotConnected");
    EXPECT_EQ(Thrown([&] { socket.Send("NOOP\r\n"); }), "NotConnected");
}

TEST_F(LineSocketTest, ConnectsAndReadsTheGreeting) {
    ScriptedServer server(Script{Greeting("+OK POP3 ready")});
    ASSERT_TRUE(Connected(socket, server));
    EXPECT_TRUE(socket.IsOpenOrOpening());
    EXPECT_EQ(socket.HostName(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK POP3 ready");
    EXPECT_TRUE(ScriptDone(server));
}

// --- Line splitting ------------------------------------------------------------------------

TEST_F(LineSocketTest, ReadsSeveralLinesSentInOnePacket) {
    ScriptedServer server(Script{Send("+OK a\r\n+OK b\r\n+OK c\r\n"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK a");
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK b");
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK c");
}

// A caller busy for longer than the socket's event slice between two reads: the read gives
// the events their turn first, and still returns the next line, not the one after it.
TEST_F(LineSocketTest, ABusyReaderStillGetsEveryBufferedLineInOrder) {
    ScriptedServer server(Script{Send("+OK a\r\n+OK b\r\n+OK c\r\n+OK d\r\n"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK a");
    // Once "+OK d" is buffered, so are b and c before it. The three reads below therefore find
    // their lines waiting, and the test exercises the turn given to events, not the arrival of
    // data.
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.IsLineBuffered("+OK d"); }, 5000));
    for (const char* expected : {"+OK b", "+OK c", "+OK d"}) {
        QElapsedTimer busy;
        busy.start();
        // A busy loop instead of a wait, because a wait would run the event loop and the socket
        // would no longer see a reader that had starved it for 20 ms.
        while (!busy.hasExpired(20)) {
        }
        EXPECT_EQ(Text(WaitFor(socket.ReadLine())), expected);
    }
}

TEST_F(LineSocketTest, ReadsLinesDrippedOneByteAtATime) {
    ScriptedServer server(Script{Silence()});
    ASSERT_TRUE(Connected(socket, server));
    // The bytes are sent by hand below, so the script must have reached its Silence step before
    // the timer starts.
    ASSERT_TRUE(ScriptDone(server));
    // The first line ends in CR LF and the second in a bare LF. At one byte per tick the CR
    // arrives in a different piece from its LF, and the reader must not return the line before the
    // LF is in.
    const QByteArray wire("+OK one\r\n+OK two\n");
    qsizetype sent = 0;
    QTimer drip;
    drip.setInterval(1);
    QObject::connect(&drip, &QTimer::timeout, [&] {
        // `sent` is both the next index and the count so far. The wire is 17 bytes, 9 for the
        // first line and 8 for the second, and the guard stops the sending after the last of them.
        if (sent < wire.size()) server.SendNow(wire.mid(sent++, 1));
    });
    drip.start();
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK one");
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK two");
    // The last byte is the LF of the second line, so that read cannot have returned before all 17
    // bytes were sent.
    EXPECT_EQ(sent, wire.size());
}

// The first part is certainly in the socket when the short read times out; the line is then
// finished by the second part.
TEST_F(LineSocketTest, KeepsAPartialLineAcrossATimeOut) {
    struct Case {
        const char* first;
        const char* second;
        const char* line;
    };
    // In the first two cases the bytes in hand at the time-out must be kept for the next read; in
    // the third there are none. In the second case the CR must be held back until the LF shows
    // that it belongs to the terminator.
    const Case cases[] = {
        {"+OK hel", "lo\r\n", "+OK hello"},
        {"+OK cr", "\n", "+OK cr"},  // the CR and the LF of one terminator in two packets
        {"", "+OK late\r\n", "+OK late"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScriptedServer server(Script{Send(c.first), Silence()});
        LineSocket reader;
        ASSERT_TRUE(Connected(reader, server));
        // The second part is sent only after this short read has given up, so 200 ms is simply
        // waited out. The long time-out is restored before the read that has to succeed.
        reader.SetTimeout(200);
        EXPECT_EQ(Text(WaitFor(reader.ReadLine())), "<no line>");
        EXPECT_TRUE(reader.IsConnected());
        server.SendNow(c.second);
        reader.SetTimeout(kSafetyTimeoutMs);
        EXPECT_EQ(Text(WaitFor(reader.ReadLine())), c.line);
    }
}

TEST_F(LineSocketTest, RemovesCrLfOrLfAndKeepsALoneCr) {
    struct Case {
        QByteArray wire;
        std::string line;
    };
    // Only a CR directly before the LF belongs to the terminator. "trailing cr\r\r\n" thus loses
    // one CR and keeps the other, and a CR at the start or in the middle of a line is data. An
    // empty line is returned as a line, not as "no line".
    const Case cases[] = {
        {"+OK crlf\r\n", "+OK crlf"},
        {"+OK lf\n", "+OK lf"},
        {"a\rb\r\n", "a\rb"},
        {"trailing cr\r\r\n", "trailing cr\r"},
        {"\r\n", ""},
        {"\n", ""},
        {"\rstart\n", "\rstart"},
    };
    // The cases travel as one stream over one connection, so a line cut in the wrong place also
    // upsets the cases after it.
    QByteArray wire;
    for (const Case& c : cases) wire += c.wire;
    ScriptedServer server(Script{Send(wire), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    for (const Case& c : cases) {
        SCOPED_TRACE(test::Printable(c.wire).toStdString());
        EXPECT_EQ(Text(WaitFor(socket.ReadLine())), c.line);
    }
}

// --- Long lines ----------------------------------------------------------------------------

TEST_F(LineSocketTest, ReadsLongLinesWhole) {
    const qsizetype lengths[] = {256, 100000, kMax};
    for (const qsizetype length : lengths) {
        SCOPED_TRACE(length);
        const QByteArray line = Pattern(length);
        // The short line behind the long one shows that the read took exactly one line and its
        // terminator: a leftover or swallowed byte would change "+OK next".
        ScriptedServer server(Script{Send(line + "\r\n" + "+OK next\r\n"), Silence()});
        LineSocket reader;
        reader.SetTimeout(kSafetyTimeoutMs);
        ASSERT_TRUE(Connected(reader, server));
        const std::optional<QByteArray> got = WaitFor(reader.ReadLine());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), length);
        // Compared through EXPECT_TRUE so that a mismatch does not print two lines of up to kMax
        // bytes.
        EXPECT_TRUE(*got == line);
        EXPECT_EQ(Text(WaitFor(reader.ReadLine())), "+OK next");
    }
}

// A line of exactly the limit is allowed, whichever packet its CR LF arrives in.
TEST_F(LineSocketTest, AcceptsALineAtTheLimitWhoseCrArrivesBeforeItsLf) {
    const QByteArray line = Pattern(kMax);
    // With the CR the socket holds kMax + 1 bytes and no LF. The length check must not count that
    // CR yet, since it may turn out to be half of the terminator; the read has to time out and not
    // throw LineTooLong.
    ScriptedServer server(Script{Send(line + "\r"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    socket.SetTimeout(500);
    std::optional<QByteArray> first;
    EXPECT_EQ(Thrown([&] { first = WaitFor(socket.ReadLine()); }), "nothing");
    EXPECT_FALSE(first.has_value());
    ASSERT_TRUE(socket.IsConnected());
    server.SendNow("\n");
    socket.SetTimeout(kSafetyTimeoutMs);
    const std::optional<QByteArray> got = WaitFor(socket.ReadLine());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), kMax);
}

TEST_F(LineSocketTest, LineOverTheLimitClosesTheSocket) {
    struct Case {
        const char* name;
        QByteArray wire;
    };
    // The first line is refused although its terminator is there. The second has no terminator at
    // all, so the reader must give up on the number of bytes alone; waiting for an LF would end in
    // a time-out.
    const Case cases[] = {
        {"one byte over, terminated", Pattern(kMax + 1) + "\r\n"},
        {"twice the limit, never terminated", Pattern(2 * kMax)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script{Send(c.wire), Silence()});
        LineSocket reader;
        reader.SetTimeout(kSafetyTimeoutMs);
        ASSERT_TRUE(Connected(reader, server));
        // LineTooLong is reported once, by the read that met the line. That read also closes the
        // socket, so the next one throws NotConnected and nothing of the oversized line or what
        // follows it can be read as a reply.
        EXPECT_EQ(Thrown([&] { WaitFor(reader.ReadLine()); }), "LineTooLong");
        EXPECT_FALSE(reader.IsConnected());
        EXPECT_EQ(Thrown([&] { WaitFor(reader.ReadLine()); }), "NotConnected");
        // The server learns of the close through its own events, so the test has to keep the event
        // loop running until the notice arrives.
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.ClientClosed(); }, kSafetyTimeoutMs));
    }
}

// --- Time-out, close and abandon -----------------------------------------------------------

TEST_F(LineSocketTest, ReadTimesOut) {
    ScriptedServer server(Script{Greeting("+OK hi"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    ASSERT_EQ(Text(WaitFor(socket.ReadLine())), "+OK hi");
    QSignalSpy timedOut(&socket, &LineSocket::TimedOut);
    socket.SetTimeout(200);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "<no line>");
    // The bound is 150 and not 200 because Qt's default coarse timers may fire slightly early. It
    // still shows that the read waited instead of returning at once.
    EXPECT_GE(clock.elapsed(), 150);
    EXPECT_EQ(timedOut.count(), 1);
    EXPECT_TRUE(socket.IsConnected());
}

TEST_F(LineSocketTest, LinesSentBeforeThePeerClosesAreReadFirst) {
    struct Case {
        const char* sent;
        std::vector<std::string> lines;
    };
    // Whole lines that came before the close are handed out first, and only then does a read
    // throw. With nothing sent, the first read after the greeting throws.
    const Case cases[] = {
        {"+OK 1\r\n+OK 2\r\n", {"+OK 1", "+OK 2"}},
        {"+OK 1\r\nunterminated", {"+OK 1"}},  // the unfinished fragment is dropped
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // Waiting for STAT keeps the server from sending and closing until the client has
        // connected and read its greeting, so each case starts from the same state.
        ScriptedServer server(
            Script{Greeting("+OK hi"), ExpectLine("STAT"), Send(c.sent), Close()});
        LineSocket reader;
        reader.SetTimeout(kSafetyTimeoutMs);
        QSignalSpy peerClosed(&reader, &LineSocket::PeerClosed);
        ASSERT_TRUE(Connected(reader, server));
        ASSERT_EQ(Text(WaitFor(reader.ReadLine())), "+OK hi");
        SendLine(reader, QStringLiteral("STAT"));
        for (const std::string& line : c.lines) EXPECT_EQ(Text(WaitFor(reader.ReadLine())), line);
        // The close is reported as Closed once, to the read that finds no more lines. From then on
        // the socket counts as not connected, and sending throws NotConnected.
        EXPECT_EQ(Thrown([&] { WaitFor(reader.ReadLine()); }), "Closed");
        EXPECT_EQ(peerClosed.count(), 1);
        EXPECT_FALSE(reader.IsConnected());
        EXPECT_EQ(Thrown([&] { SendLine(reader, QStringLiteral("QUIT")); }), "NotConnected");
        EXPECT_TRUE(ScriptDone(server));
    }
}

TEST_F(LineSocketTest, PeerCloseDuringAWaitEndsTheRead) {
    ScriptedServer server(Script{Greeting("+OK hi"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    ASSERT_EQ(Text(WaitFor(socket.ReadLine())), "+OK hi");
    QSignalSpy peerClosed(&socket, &LineSocket::PeerClosed);
    QSignalSpy timedOut(&socket, &LineSocket::TimedOut);
    // Runs inside the read's wait: the read is already blocked when the server closes.
    QTimer::singleShot(0, &server, [&] { server.CloseNow(); });
    EXPECT_EQ(Thrown([&] { WaitFor(socket.ReadLine()); }), "Closed");
    EXPECT_EQ(peerClosed.count(), 1);
    // The wait ends because of the close, not the clock: a read that ignored the close would run
    // to the safety time-out and emit TimedOut.
    EXPECT_EQ(timedOut.count(), 0);
    EXPECT_FALSE(socket.IsConnected());
}

TEST_F(LineSocketTest, CloseFromATimerEndsTheWait) {
    ScriptedServer server(Script{Greeting("+OK hi"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    ASSERT_EQ(Text(WaitFor(socket.ReadLine())), "+OK hi");
    QSignalSpy peerClosed(&socket, &LineSocket::PeerClosed);
    QTimer::singleShot(0, &socket, [&] { socket.Close(); });
    // The kind of error tells who ended the connection: NotConnected after the socket's own Close,
    // Closed when the peer went away.
    EXPECT_EQ(Thrown([&] { WaitFor(socket.ReadLine()); }), "NotConnected");
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_FALSE(socket.IsOpenOrOpening());
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.ClientClosed(); }, kSafetyTimeoutMs));
    // Checked last, after the server has seen the close, so that a PeerClosed sent late by the
    // event loop would still be counted.
    EXPECT_EQ(peerClosed.count(), 0);
}

TEST_F(LineSocketTest, AbandonFromATimerEndsTheReadWithoutATimeOutNotice) {
    ScriptedServer server(Script{Greeting("+OK hi"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    ASSERT_EQ(Text(WaitFor(socket.ReadLine())), "+OK hi");
    QSignalSpy timedOut(&socket, &LineSocket::TimedOut);
    QTimer::singleShot(0, &socket, [&] { socket.Abandon(); });
    // To the caller an abandoned read looks like a timed-out one, with no line and no exception.
    // The difference is that TimedOut is not emitted; the connection stays open in both cases.
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "<no line>");
    EXPECT_EQ(timedOut.count(), 0);
    EXPECT_TRUE(socket.IsConnected());
    // The next read is not abandoned.
    server.SendNow("+OK after\r\n");
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK after");
}

TEST(LineSocketDeletion, SocketDeletedByAHandlerDuringAWait) {
    enum class Deleter { Timer, PeerClosedHandler, TimedOutHandler };
    struct Case {
        const char* name;
        Deleter deleter;
    };
    const Case cases[] = {
        {"a timer", Deleter::Timer},
        {"the PeerClosed handler", Deleter::PeerClosedHandler},
        {"the TimedOut handler", Deleter::TimedOutHandler},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script{Greeting("+OK hi"), Silence()});
        // Allocated on the heap because a handler deletes it while the read is still waiting. The
        // fixture's socket is a member and could not be deleted this way, hence the plain TEST.
        auto* socket = new LineSocket;
        // The TimedOut handler runs only if the read times out, so that case gets a short limit.
        // The other two keep the long one, so that their own event ends the wait first.
        socket->SetTimeout(c.deleter == Deleter::TimedOutHandler ? 200 : kSafetyTimeoutMs);
        ASSERT_TRUE(Connected(*socket, server));
        ASSERT_EQ(Text(WaitFor(socket->ReadLine())), "+OK hi");
        bool deleted = false;
        auto destroy = [&] {
            delete socket;
            deleted = true;
        };
        switch (c.deleter) {
            case Deleter::Timer:
                QTimer::singleShot(0, &server, destroy);
                break;
            case Deleter::PeerClosedHandler:
                // Here and for TimedOut the socket is deleted from within its own signal, so the
                // code that emitted the signal must not touch the object after the handlers
                // return.
                QObject::connect(socket, &LineSocket::PeerClosed, destroy);
                QTimer::singleShot(0, &server, [&] { server.CloseNow(); });
                break;
            case Deleter::TimedOutHandler:
                QObject::connect(socket, &LineSocket::TimedOut, destroy);
                break;
        }
        LineSocket* const reader = socket;
        Thrown([&] { WaitFor(reader->ReadLine()); });  // a line, nothing or an error: just no crash
        ASSERT_TRUE(deleted);
        // In the PeerClosed case the server itself closed the connection, so there is no close by
        // the client to wait for.
        if (c.deleter != Deleter::PeerClosedHandler) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return server.ClientClosed(); }, kSafetyTimeoutMs));
        }
    }
}

TEST_F(LineSocketTest, TimerKeepsTickingDuringABlockingRead) {
    ScriptedServer server(Script{Greeting("+OK hi"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    ASSERT_EQ(Text(WaitFor(socket.ReadLine())), "+OK hi");
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // The awaited line is sent by the timer's third tick. If the blocking read kept timers
        // from running, the line would never be sent and the read would end with "<no line>".
        if (++ticks == 3) server.SendNow("+OK late\r\n");
    });
    ticker.start();
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK late");
    EXPECT_GE(ticks, 3);
}

// --- SendLine ------------------------------------------------------------------------------

TEST_F(LineSocketTest, SendLineFramesAndChunksCommands) {
    struct Case {
        const char* name;
        QString text;
        quint64 sends;
    };
    // The counts fit pieces of at most 1000 bytes. Up to that length the text and its CR LF go out
    // in one send; a longer text is cut and the CR LF is a send of its own. So 1001 and 2000 bytes
    // take 2 + 1 = 3 sends, and 2001 bytes take 3 + 1 = 4. The limit applies to UTF-8 bytes: 999
    // letters and a two-byte character make 1001.
    const Case cases[] = {
        {"a short command", QStringLiteral("NOOP"), 1},
        {"an empty command", QString(), 1},
        {"999 bytes", QString(999, u'a'), 1},
        {"1000 bytes", QString(1000, u'b'), 1},
        {"1001 bytes", QString(1001, u'c'), 3},
        {"2000 bytes", QString(2000, u'd'), 3},
        {"2001 bytes", QString(2001, u'e'), 4},
        {"1000 characters, 1001 bytes of UTF-8", QString(999, u'f') + QChar(0xE9), 3},
    };
    Script script;
    QByteArray all;
    for (const Case& c : cases) {
        script += ExpectLine(c.text.toUtf8());
        all += c.text.toUtf8() + "\r\n";
    }
    ScriptedServer server(script);
    ASSERT_TRUE(Connected(socket, server));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on over the socket's life, so each case looks at the difference.
        const quint64 before = socket.SendCount();
        SendLine(socket, c.text);
        EXPECT_EQ(socket.SendCount() - before, c.sends);
    }
    EXPECT_TRUE(ScriptDone(server));
    // However a command was cut up, the server must receive it as one unbroken line. EXPECT_TRUE
    // keeps the long texts out of the failure message.
    EXPECT_TRUE(server.Received() == all);
}

TEST_F(LineSocketTest, SendLineOnASocketThatIsNotOpenThrows) {
    EXPECT_EQ(Thrown([&] { SendLine(socket, QStringLiteral("NOOP")); }), "NotConnected");
    // The refused command is not counted as a send.
    EXPECT_EQ(socket.SendCount(), 0u);
}

// --- CheckReply, ReceiveLine ---------------------------------------------------------------

TEST_F(LineSocketTest, CheckReplyAcceptsOnlyALeadingUpperCasePlusOk) {
    struct Case {
        const char* line;
        bool positive;
    };
    // Only the first three bytes decide, and their case matters. "+OK-ish" is accepted because
    // nothing is asked of the byte after "+OK", while a leading space is enough to make a reply
    // negative.
    const Case cases[] = {
        {"+OK", true},     {"+OK 2 320", true}, {"+ok", false},         {" +OK", false},
        {"-ERR x", false}, {"", false},         {"+OK-ish\tend", true},
    };
    QByteArray wire;
    for (const Case& c : cases) wire += QByteArray(c.line) + "\r\n";
    ScriptedServer server(Script{Send(wire), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The preset text would survive if CheckReply left its argument alone. Negative replies
        // must be stored as well, since the line is compared in every case.
        QString lastReply = QStringLiteral("previous");
        EXPECT_EQ(WaitFor(CheckReply(socket, lastReply)), c.positive);
        EXPECT_EQ(lastReply.toStdString(), c.line);
    }

    // A time-out is negative and leaves no reply.
    socket.SetTimeout(200);
    QString lastReply = QStringLiteral("previous");
    EXPECT_FALSE(WaitFor(CheckReply(socket, lastReply)));
    EXPECT_TRUE(lastReply.isEmpty());

    // A read error is negative and leaves no earlier reply behind to be shown as this one.
    socket.SetTimeout(kSafetyTimeoutMs);
    server.CloseNow();
    lastReply = QStringLiteral("+OK of the command before");
    EXPECT_FALSE(WaitFor(CheckReply(socket, lastReply)));
    EXPECT_TRUE(lastReply.isEmpty());
}

TEST_F(LineSocketTest, ReceiveLineDecodesUtf8AndFallsBackToLatin1) {
    struct Case {
        QByteArray wire;
        QString text;
    };
    // A line that is valid UTF-8 is decoded as such: C3 A9 becomes U+00E9. A lone E9 is not valid,
    // so the line is read as Latin-1, where each byte is its own code point, and gives the same
    // text. FF FE stays two characters and is not taken for a byte order mark.
    const Case cases[] = {
        {"Subject: plain", QStringLiteral("Subject: plain")},
        {"Subject: caf\xc3\xa9", QStringLiteral("Subject: caf") + QChar(0xE9)},
        {"Subject: caf\xe9", QStringLiteral("Subject: caf") + QChar(0xE9)},
        {"\xff\xfe", QString(QChar(0xFF)) + QChar(0xFE)},
    };
    QByteArray wire;
    for (const Case& c : cases) wire += c.wire + "\r\n";
    ScriptedServer server(Script{Send(wire), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    for (const Case& c : cases) {
        SCOPED_TRACE(test::Printable(c.wire).toStdString());
        EXPECT_EQ(WaitFor(ReceiveLine(socket)).toStdString(), c.text.toStdString());
    }
    socket.SetTimeout(200);
    // A time-out yields an empty string and no exception, so the result alone does not tell it
    // from an empty line.
    EXPECT_TRUE(WaitFor(ReceiveLine(socket)).isEmpty());
}

// --- Multi-line replies --------------------------------------------------------------------

TEST(UnstuffDataLine, RemovesOneDotOfADoubledLeadingDotAndStopsAtTheSingleDot) {
    struct Case {
        QByteArray line;
        QByteArray data;
        bool isData;
    };
    // One dot goes from a line that starts with two or more: "..." becomes "..". A lone "." ends
    // the data, returns false and is left as it is. ". " is ordinary data, because only the exact
    // one-byte line is the end.
    const Case cases[] = {
        {"..x", ".x", true}, {"..", ".", true}, {".", ".", false},  {"...", "..", true},
        {"x", "x", true},    {"", "", true},    {"x.", "x.", true}, {". ", ". ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // The QByteArray overload changes its argument, so it works on a copy. The view overload
        // only narrows the view, and c.line stays whole for the comparison.
        QByteArray line = c.line;
        EXPECT_EQ(UnstuffDataLine(line), c.isData);
        EXPECT_EQ(line.toStdString(), c.data.toStdString());
        QByteArrayView view = c.line;
        EXPECT_EQ(UnstuffDataLine(view), c.isData);
        EXPECT_EQ(view.toByteArray().toStdString(), c.data.toStdString());
    }
}

// Reads a multi-line reply the way the dialogues do: status line, then data lines up to ".".
std::vector<std::string> ReadMultiLine(LineSocket& socket) {
    std::vector<std::string> data;
    while (true) {
        std::optional<QByteArray> line = WaitFor(socket.ReadLine());
        // A reply that never ends shows up as an extra "<no line>" entry in the compared list
        // instead of looping on. The status line is not read here; callers take it with ReadLine
        // first.
        if (!line) {
            data.push_back("<no line>");
            return data;
        }
        if (!UnstuffDataLine(*line)) return data;
        data.push_back(line->toStdString());
    }
}

TEST_F(LineSocketTest, MultiLineReplyEndsAtTheSingleDotLine) {
    // The first reply is written out as it goes over the wire, so its ".." must come back as ".".
    // The second is given as plain text, and the server adds the dots and the end line.
    ScriptedServer server(Script{Send("+OK\r\nline\r\n..\r\n.\r\n+OK next\r\n"),
                                 MultiLineReply("+OK", "a\n.b\n.\n..c\n\n"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK");
    EXPECT_EQ(ReadMultiLine(socket), (std::vector<std::string>{"line", "."}));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK next");
    // What the scripted server stuffs comes back unchanged.
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK");
    EXPECT_EQ(ReadMultiLine(socket), (std::vector<std::string>{"a", ".b", ".", "..c", ""}));
}

// Whether the end of a multi-line reply is already in, looked at after its status line was
// read. "+OK end" follows each case; once it is buffered, so is everything before it.
TEST_F(LineSocketTest, IsLineBufferedFindsOnlyAWholeDotLine) {
    struct Case {
        QByteArray rest;
        bool found;
    };
    // The false cases are near misses: a stuffed dot, a dot with something before or after it, and
    // ".\r\r\n", which is the line ".\r" once its terminator is removed. A dot line ended by a
    // bare LF does count.
    const Case cases[] = {
        {"a\r\n.\r\n", true},
        {"a\n.\n", true},
        {".\r\n", true},
        {"a\r\n..\r\n", false},
        {".x\r\n .\r\n", false},
        {".\r\r\n", false},
        {"", false},
        {Pattern(kMax + 1) + "\r\n.\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest.left(20).toStdString());
        ScriptedServer server(Script{Send("+OK\r\n" + c.rest + "+OK end\r\n"), Silence()});
        ASSERT_TRUE(Connected(socket, server));
        EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK");
        // Behind a line that is too long, nothing counts, the marker neither; that case gets
        // a short while to arrive.
        const bool tooLong = c.rest.size() > kMax;
        const bool arrived =
            QTest::qWaitFor([&] { return socket.IsLineBuffered("+OK end"); }, tooLong ? 300 : 5000);
        EXPECT_EQ(arrived, !tooLong);
        EXPECT_EQ(socket.IsLineBuffered("."), c.found);
        // Closing also empties what the query can see, so a dot line found a moment ago is gone.
        // It frees the fixture's socket for the next case too.
        socket.Close();
        EXPECT_FALSE(socket.IsLineBuffered("."));
    }
}

// Taking the rest of a reply from the buffer hands over the lines up to the end line and
// leaves what follows it, or what has not arrived whole, to ReadLine.
TEST_F(LineSocketTest, TakeBufferedLinesStopsAtTheEndLine) {
    ScriptedServer server(Script{Send("+OK\r\na\r\n..b\n.\r\n+OK next\r\nhalf"), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK");
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.IsLineBuffered("+OK next"); }, 5000));
    std::vector<std::string> taken;
    // The line is copied because a view does not own its bytes.
    auto take = [&](QByteArrayView line) { taken.push_back(line.toByteArray().toStdString()); };
    EXPECT_TRUE(socket.TakeBufferedLines(".", take));
    // The end line itself is handed over as the last one. Lines arrive without their terminator
    // but still stuffed: "..b" keeps both dots, so removing one is left to the receiver.
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "..b", "."}));
    taken.clear();
    // Without an end line in the buffer the call still hands over the whole lines it has, and
    // returns false. "half" has no terminator yet; it stays behind until the CR LF sent below
    // completes it.
    EXPECT_FALSE(socket.TakeBufferedLines(".", take));
    EXPECT_EQ(taken, std::vector<std::string>{"+OK next"});
    server.SendNow("\r\n");
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "half");
}

// --- The scripted server itself ------------------------------------------------------------

TEST(ScriptedServerTest, BuildsPop3Replies) {
    // Empty text gives the end line alone. Otherwise bare LFs become CR LF, a missing last
    // terminator is added and a leading dot is doubled, as "a\n.b\r\nc" shows.
    EXPECT_EQ(test::DotStuffed("").toStdString(), ".\r\n");
    EXPECT_EQ(test::DotStuffed("a\n.b\r\nc").toStdString(), "a\r\n..b\r\nc\r\n.\r\n");
    // TopReply puts one empty line between header and body. A header that already ends in an empty
    // line, as in the next check, does not get a second one.
    EXPECT_EQ(test::TopReply("From: a\r\nSubject: b").bytes.toStdString(),
              "+OK\r\nFrom: a\r\nSubject: b\r\n\r\n.\r\n");
    EXPECT_EQ(test::TopReply("From: a\n.X: y\n\n", "body\n.\n", "+OK top").bytes.toStdString(),
              "+OK top\r\nFrom: a\r\n..X: y\r\n\r\nbody\r\n..\r\n.\r\n");
    const Script login = test::Pop3Login("bob", "pw");
    ASSERT_EQ(login.Steps().size(), 4u);
    EXPECT_EQ(login.Steps()[0].bytes.toStdString(), "user bob\r\n");
    EXPECT_EQ(login.Steps()[2].bytes.toStdString(), "PASS pw\r\n");
}

TEST_F(LineSocketTest, ScriptedServerReportsAWrongLineAndCloses) {
    // Expected lines are compared with their case, so "user bob" does not satisfy "USER bob".
    // Steps are numbered from 0, which makes the failing one step 1. The server closes instead of
    // replying, and the client's read ends with Closed.
    ScriptedServer server(Script{Greeting("+OK hi"), ExpectLine("USER bob"), Reply("+OK")});
    ASSERT_TRUE(Connected(socket, server));
    ASSERT_EQ(Text(WaitFor(socket.ReadLine())), "+OK hi");
    SendLine(socket, QStringLiteral("user bob"));
    EXPECT_EQ(Thrown([&] { WaitFor(socket.ReadLine()); }), "Closed");
    EXPECT_FALSE(ScriptDone(server));
    ASSERT_EQ(server.Failures().size(), 1);
    const QString failure = server.Failures().first();
    EXPECT_TRUE(failure.contains(QStringLiteral("step 1"))) << failure.toStdString();
    EXPECT_TRUE(
        failure.contains(QStringLiteral("expected \"USER bob\\r\\n\", got \"user bob\\r\\n\"")))
        << failure.toStdString();
}

TEST_F(LineSocketTest, ScriptedServerTakesSeveralClientLinesFromOnePacket) {
    // ExpectLine adds the CR LF itself, while Expect takes raw bytes and can span several lines.
    // Each step must take only its own bytes from the packet and leave the rest to the next step.
    ScriptedServer server(Script{ExpectLine("A"), ExpectLine("B"), Expect("C\r\nD\r\n"),
                                 Reply("+OK abcd"), ExpectLine("QUIT"), Reply("+OK bye"), Close()});
    ASSERT_TRUE(Connected(socket, server));
    socket.Send("A\r\nB\r\nC\r\nD\r\n");
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK abcd");
    // A client may close right after QUIT without reading the reply.
    SendLine(socket, QStringLiteral("QUIT"));
    socket.Close();
    EXPECT_TRUE(ScriptDone(server));
    EXPECT_EQ(server.Received().toStdString(), "A\r\nB\r\nC\r\nD\r\nQUIT\r\n");
}

TEST_F(LineSocketTest, ScriptedServerReportsUnscriptedBehaviour) {
    struct Case {
        const char* name;
        Script script;
        QByteArray clientSends;
        bool clientCloses;
        const char* failure;
    };
    const Case cases[] = {
        {"data after the script", Script{ExpectLine("QUIT")}, "QUIT\r\nNOOP\r\n", false,
         "after the script"},
        {"a close while a line is awaited", Script{ExpectLine("USER bob")}, "USER b", true,
         "closed the connection while the script expected \"USER bob\\r\\n\" (it had sent "
         "\"USER b\")"},
        {"a command before the reply to the previous one",
         Script{ExpectLine("USER bob"), Reply("+OK"), ExpectLine("PASS pw")},
         "USER bob\r\nPASS pw\r\n", false,
         "step 1: the client sent \"PASS pw\\r\\n\" before the server sent \"+OK\\r\\n\""},
        {"a bare LF where CR LF is expected", Script{ExpectLine("STAT")}, "STAT\n", false,
         "expected \"STAT\\r\\n\", got \"STAT\\n\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        LineSocket client;
        ASSERT_TRUE(Connected(client, server));
        // Send passes the bytes on as they are. SendLine would add a CR LF and spoil the cases
        // with an unfinished line or a bare LF.
        client.Send(c.clientSends);
        if (c.clientCloses) client.Close();
        // Not ScriptDone: with "data after the script" the script may finish before the
        // extra line arrives.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !server.Failures().isEmpty(); }, kSafetyTimeoutMs));
        // A recorded failure makes ScriptDone false even when the steps themselves were all
        // carried out, as in the first case.
        EXPECT_FALSE(ScriptDone(server, 0));
        ASSERT_EQ(server.Failures().size(), 1);
        EXPECT_TRUE(server.Failures().first().contains(QString::fromUtf8(c.failure)))
            << server.Failures().first().toStdString();
    }
}

TEST_F(LineSocketTest, ScriptedServerServesSuccessiveConnectionsOneAtATime) {
    ScriptedServer server(Script{Greeting("+OK one"), ExpectLine("QUIT"), Reply("+OK bye"), Close(),
                                 NextConnection(), Greeting("+OK two"), ExpectLine("QUIT")});
    ASSERT_TRUE(Connected(socket, server));
    ASSERT_EQ(Text(WaitFor(socket.ReadLine())), "+OK one");

    // A second client is accepted but waits until the first connection's script is over.
    LineSocket second;
    ASSERT_TRUE(Connected(second, server));
    second.SetTimeout(200);
    // Being connected says nothing about being served: the second client gets no greeting while
    // the first connection's steps are still running.
    EXPECT_EQ(Text(WaitFor(second.ReadLine())), "<no line>");

    SendLine(socket, QStringLiteral("QUIT"));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK bye");
    second.SetTimeout(kSafetyTimeoutMs);
    EXPECT_EQ(Text(WaitFor(second.ReadLine())), "+OK two");
    SendLine(second, QStringLiteral("QUIT"));
    EXPECT_TRUE(ScriptDone(server));
    EXPECT_EQ(server.ConnectionCount(), 2);
    // Connections are numbered from 0, so this is what the second client sent.
    EXPECT_EQ(server.Received(1).toStdString(), "QUIT\r\n");

    // A third connection has no script.
    // (The server may refuse it before the connect has been told to the client.)
    LineSocket third;
    WaitFor(third.Connect(QStringLiteral("127.0.0.1"), server.port()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !server.Failures().isEmpty(); }, kSafetyTimeoutMs));
    EXPECT_TRUE(server.Failures().first().contains(QStringLiteral("no steps left")));
}

// --- TLS -----------------------------------------------------------------------------------

// A server that never answers a TLS handshake (silent) or answers it with plain text: the
// connect or StartTls ends within the time-out, the socket closed and the reason given. The
// cases run on one socket, so a failed handshake's late close notice must not end the next
// connection.
TEST_F(LineSocketTest, AHandshakeThatNeverCompletesEndsWithinTheTimeOut) {
    struct Case {
        const char* name;
        TlsUse use;
        Script script;
        bool timesOut;
    } cases[] = {
        {"POP3S, silent", TlsUse::Implicit, Script{Silence()}, true},
        {"POP3S, plain text", TlsUse::Implicit, Script{Greeting("+OK not TLS"), Silence()}, false},
        {"STLS, silent", TlsUse::Upgradable,
         Script{Greeting("+OK ready"), ExpectLine("STLS"), Reply("+OK go ahead"), Silence()}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        socket.SetTimeout(300);
        // A new spy for each case starts at zero, although the socket is shared by the cases.
        QSignalSpy timedOut(&socket, &LineSocket::TimedOut);
        QElapsedTimer clock;
        clock.start();
        WaitFor(socket.Connect(QStringLiteral("127.0.0.1"), server.port(), c.use));
        // With Implicit the handshake is part of Connect, so the failure is already there when it
        // returns. An Upgradable connection first works in the clear, and the handshake starts
        // only at StartTls.
        if (c.use == TlsUse::Upgradable) {
            ASSERT_TRUE(socket.IsConnected()) << socket.ConnectError().toStdString();
            EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK ready");
            SendLine(socket, QStringLiteral("STLS"));
            EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK go ahead");
            // Restarted so that the limit below measures the handshake alone and not the plain
            // dialogue before it.
            clock.restart();
            EXPECT_FALSE(WaitFor(socket.StartTls()));
        }
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_FALSE(socket.IsConnected());
        EXPECT_FALSE(socket.IsEncrypted());
        // Plain text in place of a handshake is an error that ends the attempt early, not a
        // time-out. It leaves a reason in ConnectError but emits no TimedOut.
        EXPECT_EQ(timedOut.count(), c.timesOut ? 1 : 0);
        if (c.timesOut)
            EXPECT_EQ(socket.ConnectError(), "No answer within 0.3 seconds");
        else
            EXPECT_FALSE(socket.ConnectError().isEmpty());
        socket.Close();
    }
}

TEST_F(LineSocketTest, StartTlsNeedsAnUpgradableConnection) {
    ScriptedServer server(Script{Greeting("+OK ready")});
    ASSERT_TRUE(Connected(socket, server));
    // The connection is open but was made without TlsUse::Upgradable. StartTls then throws
    // NotConnected, whereas a handshake that fails makes it return false.
    EXPECT_EQ(Thrown([&] { WaitFor(socket.StartTls()); }), "NotConnected");
}

// A reader slower than the stream's event slice is given a turn for the events between
// two lines that are already buffered; the line it was about to get is still the next one.
TEST_F(LineSocketTest, ASlowReaderOfBufferedLinesLosesNone) {
    QByteArray lines;
    for (int i = 0; i < 40; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
    ScriptedServer server(Script{Greeting("+OK ready"), Send(lines), Silence()});
    ASSERT_TRUE(Connected(socket, server));
    EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK ready");
    // The greeting has been read, so the unread bytes are those of the 40 lines, 10 of 8 bytes and
    // 30 of 9, 350 in all. With everything buffered, any pause in reading comes from ReadLine
    // itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.UnreadBytes() >= lines.size(); }, 5000));
    // One coroutine reads all the lines, so the test does not enter the event loop anew for each
    // of them. The lambda is kept in a named variable because its captures live in the lambda
    // object, which must outlast the running coroutine.
    auto read = [&]() -> QCoro::Task<QStringList> {
        QStringList got;
        for (int i = 0; i < 40; ++i) {
            const std::optional<QByteArray> line = co_await socket.ReadLine();
            got << QString::fromLatin1(line.value_or("<none>"));
            QElapsedTimer busy;
            busy.start();
            while (!busy.hasExpired(7)) {
            }
        }
        co_return got;
    };
    QStringList expected;
    for (int i = 0; i < 40; ++i) expected << QStringLiteral("line %1").arg(i);
    EXPECT_EQ(WaitFor(read()), expected);
}

// Replies that arrive while the dialogue awaits other work with commands out (RepliesDue)
// are read as their replies; without the mark, data that comes while nobody reads is
// unsolicited, and the next command is refused.
TEST_F(LineSocketTest, RepliesDueWhileAwaitingOtherWorkAreNotUnsolicited) {
    for (const bool due : {true, false}) {
        SCOPED_TRACE(due ? "replies due" : "no replies due");
        ScriptedServer server(Script{Greeting("+OK ready"), ExpectLine("TOP 1 0"),
                                     Send("+OK\r\nSubject: a\r\n.\r\n"), ExpectLine("NOOP"),
                                     Reply("+OK"), Silence()});
        ASSERT_TRUE(Connected(socket, server));
        EXPECT_EQ(Text(WaitFor(socket.ReadLine())), "+OK ready");
        socket.Send("TOP 1 0\r\n");
        {
            // The mark covers the time in which the data arrives and ends with this block. Data
            // that came in under it must still count as expected afterwards, when the checks below
            // run.
            std::optional<LineSocket::RepliesDue> mark;
            if (due) mark.emplace(socket);
            // The stream has taken the data in (and told of it) once it counts as unread.
            ASSERT_TRUE(QTest::qWaitFor([&] { return socket.UnreadBytes() >= 19; }, 5000));
        }
        EXPECT_EQ(socket.HoldsUnsolicitedData(), !due);
        if (!due) {
            // Send refuses the command before it goes out, so it cannot be answered by the stale
            // data already waiting.
            EXPECT_EQ(Thrown([&] { socket.Send("NOOP\r\n"); }), "Unsolicited");
            // The server still waits for NOOP here, so its script cannot finish. This is the last
            // case, so the socket need not be closed for another connect, as the other case does
            // below.
            continue;
        }
        socket.Send("NOOP\r\n");
        // NOOP was sent before the reply to TOP was read. The replies still come in the order of
        // the commands: the three lines for TOP, then the "+OK" for NOOP.
        for (const char* expected : {"+OK", "Subject: a", ".", "+OK"})
            EXPECT_EQ(Text(WaitFor(socket.ReadLine())), expected);
        EXPECT_TRUE(ScriptDone(server));
        socket.Close();
    }
}

}  // namespace
}  // namespace kel
