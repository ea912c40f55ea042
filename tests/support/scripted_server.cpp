/*
 * Builds scripts of POP3 dialogues and plays them to a client over loopback TCP. SetScript cuts
 * the steps into segments, and connections take these in turn, one being served while later ones
 * queue. Socket signals add bytes to a connection's `pending` and call Pump, which runs steps
 * until it needs more input, holds or reaches the end. A departure from the script is added to
 * failures_ and closes the connection. Everything runs from the event loop, which ScriptDone keeps
 * turning until the script is finished, something failed or time is up.
 */
#include "support/scripted_server.h"

#include <QTcpSocket>

#include <sys/socket.h>
#include <QTest>

namespace kel::test {

namespace {

const QByteArray kCrLf("\r\n");

const char* KindName(Step::Kind kind) {
    switch (kind) {
        case Step::Kind::Expect:
            return "Expect";
        case Step::Kind::Send:
            return "Send";
        case Step::Kind::Close:
            return "Close";
        case Step::Kind::Silence:
            return "Silence";
        case Step::Kind::NextConnection:
            return "NextConnection";
        case Step::Kind::Hold:
            return "Hold";
    }
    return "?";
}

}  // namespace

// Joins the parts into one flat list of steps, so a nested script such as Pop3Login inside
// Pop3Listing leaves no boundary behind.
Script::Script(std::initializer_list<Script> parts) {
    for (const Script& part : parts) *this += part;
}

Script& Script::operator+=(const Script& more) {
    steps_.insert(steps_.end(), more.steps_.begin(), more.steps_.end());
    return *this;
}

Step Expect(const QByteArray& bytes) {
    return {Step::Kind::Expect, bytes};
}
Step Send(const QByteArray& bytes) {
    return {Step::Kind::Send, bytes};
}
Step Close() {
    return {Step::Kind::Close, {}};
}
// From this step on the connection swallows what the client sends and never answers; it already
// counts as done.
Step Silence() {
    return {Step::Kind::Silence, {}};
}
Step NextConnection() {
    return {Step::Kind::NextConnection, {}};
}
Step Hold() {
    return {Step::Kind::Hold, {}};
}
Step ExpectLine(const QByteArray& line) {
    return Expect(line + kCrLf);
}
Step Reply(const QByteArray& line) {
    return Send(line + kCrLf);
}
Step Greeting(const QByteArray& text) {
    return Send(text + kCrLf);
}

// Expect compares bytes exactly, so the letter case of "user" and "PASS" is part of what the
// client must send.
Script Pop3Login(const QByteArray& user, const QByteArray& password) {
    return Script{ExpectLine("user " + user), Reply("+OK"), ExpectLine("PASS " + password),
                  Reply("+OK")};
}

Script NoUidl() {
    return Script{ExpectLine("UIDL"), Reply("-ERR Command not supported")};
}

// Messages are numbered from 1 in the order given: {"a", "b"} is sent as "+OK", "1 a", "2 b" and
// the closing dot, each ending in CR LF.
Script Uidl(std::initializer_list<QByteArray> ids) {
    QByteArray listing;
    int n = 0;
    for (const QByteArray& id : ids) listing += QByteArray::number(++n) + ' ' + id + '\n';
    return Script{ExpectLine("UIDL"), MultiLineReply("+OK", listing)};
}

Script Pop3Quit() {
    return Script{ExpectLine("QUIT"), Reply("+OK bye")};
}

// A session from the greeting to the LIST reply; the caller adds what follows. STAT takes its
// count from `ids` while LIST has one line per entry of `sizes`, so both lists need the same
// length to agree. The 900 in the STAT reply is fixed and does not follow `sizes`.
Script Pop3Listing(std::initializer_list<QByteArray> ids, std::initializer_list<int> sizes) {
    QByteArray list;
    int n = 0;
    for (int size : sizes) list += QByteArray::number(++n) + ' ' + QByteArray::number(size) + '\n';
    return Script{Greeting("+OK ready"),
                  Pop3Login("u", "p"),
                  ExpectLine("STAT"),
                  Reply("+OK " + QByteArray::number(int(ids.size())) + " 900"),
                  Uidl(ids),
                  ExpectLine("List"),
                  MultiLineReply("+OK", list)};
}

// Gives each line a CR LF ending, doubles a leading dot so that it cannot be taken for the
// terminator, and adds the terminating dot line. "a\n.b" becomes "a\r\n..b\r\n.\r\n"; a final
// newline in the text adds no extra empty line, and an empty text gives only ".\r\n".
QByteArray DotStuffed(const QByteArray& text) {
    QByteArray out;
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype nl = text.indexOf('\n', at);
        if (nl < 0) nl = text.size();
        QByteArray line = text.mid(at, nl - at);
        if (line.endsWith('\r')) line.chop(1);
        if (line.startsWith('.')) out += '.';
        out += line + kCrLf;
        at = nl + 1;
    }
    return out + "." + kCrLf;
}

Step MultiLineReply(const QByteArray& status, const QByteArray& text) {
    return Send(status + kCrLf + DotStuffed(text));
}

Step TopReply(const QByteArray& headerBlock, const QByteArray& bodyLines,
              const QByteArray& status) {
    QByteArray text = headerBlock;
    if (!text.isEmpty() && !text.endsWith('\n')) text += kCrLf;
    // The headers must end in exactly one added blank line at most: "A: b" gets its line end and
    // then an empty line, "A: b\r\n\r\n" is left alone, and an empty block becomes a single empty
    // line.
    const bool endsWithBlankLine =
        text == "\n" || text == kCrLf || text.endsWith("\n\n") || text.endsWith("\n\r\n");
    if (!endsWithBlankLine) text += kCrLf;
    return MultiLineReply(status, text + bodyLines);
}

QString Printable(const QByteArray& bytes) {
    constexpr qsizetype kShown = 160;
    QString out = QStringLiteral("\"");
    // Up to 200 bytes are shown whole; 201 bytes show the first 160 and the total, so a cut never
    // hides just a few bytes.
    const qsizetype shown = bytes.size() > kShown + 40 ? kShown : bytes.size();
    for (qsizetype i = 0; i < shown; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        switch (b) {
            case '\r':
                out += QStringLiteral("\\r");
                break;
            case '\n':
                out += QStringLiteral("\\n");
                break;
            case '\t':
                out += QStringLiteral("\\t");
                break;
            case '"':
                out += QStringLiteral("\\\"");
                break;
            case '\\':
                out += QStringLiteral("\\\\");
                break;
            default:
                if (b >= 0x20 && b < 0x7f)
                    out += QChar(b);
                else
                    out += QStringLiteral("\\x%1").arg(b, 2, 16, QChar(u'0'));
        }
    }
    out += u'"';
    if (shown < bytes.size()) out += QStringLiteral("... (%1 bytes in all)").arg(bytes.size());
    return out;
}

ScriptedServer::ScriptedServer(Script script, QObject* parent) : QObject(parent) {
    SetScript(script);
    connect(&server_, &QTcpServer::newConnection, this, &ScriptedServer::OnNewConnection);
    // Port 0 lets the system pick a free port, which port() then reports. A failure to listen is
    // kept in failures_, where ScriptDone finds it.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        failures_ << QStringLiteral("the scripted server could not listen: %1")
                         .arg(server_.errorString());
}

ScriptedServer::~ScriptedServer() {
    // The accepted sockets are children of server_ and would otherwise be destroyed after
    // the members their handlers use. Silence them and delete them first.
    server_.disconnect(this);
    for (const auto& c : connections_) {
        if (QTcpSocket* socket = c->socket) {
            socket->disconnect();
            // abort() emits disconnected, which would run OnDisconnected and could start a queued
            // connection if the signals were still connected.
            socket->abort();
            delete socket;
        }
    }
    server_.close();
}

// May be called again until the first connection arrives; after that Pump works with positions in
// steps_, so the call is refused. Earlier failures are kept.
void ScriptedServer::SetScript(const Script& script) {
    if (!connections_.empty()) {
        failures_ << QStringLiteral("script error: SetScript called after a connection arrived");
        return;
    }
    steps_ = script.Steps();
    segments_.clear();
    nextSegment_ = 0;
    size_t begin = 0;
    // Runs one past the last step to close the last segment. Expect, Close, NextConnection, Send
    // gives {0, 2} and {3, 4}; an empty script gives {0, 0}, which still waits for one connection.
    for (size_t i = 0; i <= steps_.size(); ++i) {
        if (i < steps_.size() && steps_[i].kind != Step::Kind::NextConnection) continue;
        // Looks at every step of the segment but its last, where Close and Silence are allowed.
        // Written as j + 1 < i because i can be 0 and i - 1 would wrap around.
        for (size_t j = begin; j + 1 < i; ++j) {
            if (steps_[j].kind == Step::Kind::Close || steps_[j].kind == Step::Kind::Silence)
                failures_ << QStringLiteral(
                                 "script error: step %1 follows a %2 step in the "
                                 "same connection and can never run")
                                 .arg(j)
                                 .arg(KindName(steps_[j].kind));
        }
        segments_.push_back({begin, i});
        begin = i + 1;
    }
}

quint16 ScriptedServer::port() const {
    return server_.serverPort();
}

bool ScriptedServer::Done(const Connection& c) const {
    return c.hasScript && (c.silent || c.pos >= c.end);
}

// True while this connection keeps later ones waiting. One whose steps have all run is no longer
// busy even if its socket is still open, so the next may start beside it.
bool ScriptedServer::Busy(int index) const {
    const Connection& c = *connections_[size_t(index)];
    return c.hasScript && !Done(c) && !c.failed && !c.serverClosed && !c.clientClosed;
}

// Needs every segment to have been taken by a connection and played to its end. A connection that
// failed with steps left keeps this false, which is why ScriptDone watches the failures too.
bool ScriptedServer::Finished() const {
    if (nextSegment_ < segments_.size()) return false;
    for (const auto& c : connections_)
        if (c->hasScript && !Done(*c)) return false;
    return true;
}

QByteArray ScriptedServer::Received(int connection) const {
    if (connection < 0 || size_t(connection) >= connections_.size()) return {};
    return connections_[size_t(connection)]->received;
}

bool ScriptedServer::ClientClosed(int connection) const {
    if (connection < 0 || size_t(connection) >= connections_.size()) return false;
    return connections_[size_t(connection)]->clientClosed;
}

// Connections are counted from 1, but the step is its index from 0 in the whole script,
// NextConnection steps included.
QString ScriptedServer::Where(int index, size_t step) const {
    return QStringLiteral("connection %1, step %2").arg(index + 1).arg(step);
}

QString ScriptedServer::Describe() const {
    QStringList parts;
    for (size_t i = 0; i < connections_.size(); ++i) {
        const Connection& c = *connections_[i];
        QString state = QStringLiteral("connection %1: ").arg(i + 1);
        if (!c.hasScript) {
            state += c.failed ? QStringLiteral("refused") : QStringLiteral("waiting for its turn");
        } else if (c.silent) {
            state += QStringLiteral("silent");
        } else if (c.pos >= c.end) {
            state += QStringLiteral("script done");
        } else {
            const Step& step = steps_[c.pos];
            state += QStringLiteral("at step %1 (%2 %3)")
                         .arg(c.pos)
                         .arg(KindName(step.kind))
                         .arg(Printable(step.bytes));
            if (!c.taken.isEmpty())
                state += QStringLiteral(", matched so far ") + Printable(c.taken);
        }
        if (!c.pending.isEmpty()) state += QStringLiteral(", unread ") + Printable(c.pending);
        if (c.clientClosed) state += QStringLiteral(", closed by the client");
        if (c.serverClosed) state += QStringLiteral(", closed by the server");
        parts << state;
    }
    if (nextSegment_ < segments_.size())
        parts << QStringLiteral("%1 more connection(s) expected by the script")
                     .arg(segments_.size() - nextSegment_);
    if (parts.isEmpty()) parts << QStringLiteral("no connection and no script");
    return parts.join(QStringLiteral("; "));
}

void ScriptedServer::OnNewConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The handlers keep the index, which stays valid because connections are never removed;
        // each Connection is allocated on its own, so references to it survive the growth of the
        // list.
        const int index = int(connections_.size());
        auto c = std::make_unique<Connection>();
        c->socket = socket;
        connections_.push_back(std::move(c));
        connect(socket, &QTcpSocket::readyRead, this, [this, index] { OnReadyRead(index); });
        connect(socket, &QTcpSocket::disconnected, this, [this, index] { OnDisconnected(index); });
        // A newcomer also waits behind a queue that is not empty, so segments go to connections in
        // order of arrival.
        if ((current_ >= 0 && Busy(current_)) || !queue_.empty())
            queue_.push_back(index);
        else
            Start(index);
        // Bytes buffered before readyRead was connected have no signal of their own to come.
        if (socket->bytesAvailable() > 0) OnReadyRead(index);
    }
}

void ScriptedServer::Start(int index) {
    Connection& c = *connections_[size_t(index)];
    current_ = index;
    if (nextSegment_ >= segments_.size()) {
        Fail(index, QStringLiteral("connection %1 arrived, but the script has no steps left "
                                   "for it")
                        .arg(index + 1));
        return;
    }
    const Segment& segment = segments_[nextSegment_++];
    c.hasScript = true;
    c.pos = segment.begin;
    c.end = segment.end;
    // Run at once: the segment may begin with a Send, and a queued client may already have sent
    // bytes or closed.
    Pump(index);
}

void ScriptedServer::StartQueued() {
    while (!queue_.empty()) {
        if (current_ >= 0 && Busy(current_)) return;
        const int next = queue_.front();
        // Removed before Start, because Start pumps and can come back into this function.
        queue_.erase(queue_.begin());
        Start(next);
    }
}

void ScriptedServer::OnReadyRead(int index) {
    Connection& c = *connections_[size_t(index)];
    if (!c.socket) return;
    const QByteArray data = c.socket->readAll();
    c.received += data;
    // Bytes that come after the server closed or the connection failed are kept in `received`
    // only. Those of a connection still in the queue gather in `pending` until its turn.
    if (c.serverClosed || c.failed) return;
    c.pending += data;
    if (c.hasScript) Pump(index);
}

void ScriptedServer::OnDisconnected(int index) {
    Connection& c = *connections_[size_t(index)];
    // The last command may arrive together with the close, so the rest is read before the script
    // learns that the client has gone.
    if (c.socket && !c.serverClosed) {
        const QByteArray data = c.socket->readAll();
        c.received += data;
        if (!c.failed) c.pending += data;
    }
    // The server closed this connection itself; whoever did that also sees to the queue.
    if (c.serverClosed) return;
    if (!c.clientClosed) {
        c.clientClosed = true;
        if (c.hasScript) Pump(index);
    }
    StartQueued();
}

// Runs steps from c.pos until one must wait. A nested call for the same connection returns at
// once; the running loop looks at the flags, `pos` and `pending` again on each turn. A client that
// has closed does not end the loop, so its last commands are still checked.
void ScriptedServer::Pump(int index) {
    Connection& c = *connections_[size_t(index)];
    if (c.pumping) return;
    c.pumping = true;
    while (c.hasScript && !c.failed && !c.serverClosed) {
        if (c.silent) {
            c.pending.clear();
            break;
        }
        // Also reached when bytes come in later, so a client that talks on after its last step
        // fails the test.
        if (c.pos >= c.end) {
            if (!c.pending.isEmpty()) {
                const QByteArray extra = c.pending;
                c.pending.clear();
                Fail(index, QStringLiteral("connection %1: the client sent %2 after the script "
                                           "for this connection ended")
                                .arg(index + 1)
                                .arg(Printable(extra)));
            }
            break;
        }
        const Step& step = steps_[c.pos];
        if (step.kind == Step::Kind::Send) {
            // The dialogues are lock-step: a client that waits for each reply cannot have
            // sent anything the script has not taken yet.
            if (!c.pending.isEmpty()) {
                const QByteArray early = c.pending;
                c.pending.clear();
                Fail(index, QStringLiteral("%1: the client sent %2 before the server sent %3")
                                .arg(Where(index, c.pos), Printable(early), Printable(step.bytes)));
                break;
            }
            // A client that has closed gets nothing more; it may close right after its last
            // command without reading the reply.
            if (!c.clientClosed && c.socket && c.socket->state() == QAbstractSocket::ConnectedState)
                c.socket->write(step.bytes);
            // The step counts even when nothing was written, so a client that leaves early can
            // still finish the script.
            ++c.pos;
        } else if (step.kind == Step::Kind::Close) {
            ++c.pos;
            CloseConnection(index);
        } else if (step.kind == Step::Kind::Hold) {
            // `pos` stays on the Hold until Release moves it, so the connection remains busy,
            // later ones wait, and arriving bytes gather unread in `pending`.
            c.held = true;
            break;
        } else if (step.kind == Step::Kind::Silence) {
            ++c.pos;
            c.silent = true;
        } else if (step.kind == Step::Kind::Expect) {
            // Input is matched by whole lines, so the bytes of an Expect must end in a line feed
            // to be met.
            const qsizetype nl = c.pending.indexOf('\n');
            if (nl < 0) {
                // With the client gone, the line can never be completed; otherwise the loop just
                // waits for the next bytes.
                if (c.clientClosed) {
                    QString message = QStringLiteral(
                                          "%1: the client closed the connection while "
                                          "the script expected %2")
                                          .arg(Where(index, c.pos), Printable(step.bytes));
                    const QByteArray sent = c.taken + c.pending;
                    if (!sent.isEmpty())
                        message += QStringLiteral(" (it had sent %1)").arg(Printable(sent));
                    Fail(index, message);
                }
                break;
            }
            c.taken += c.pending.left(nl + 1);
            c.pending.remove(0, nl + 1);
            // `taken` collects lines until it equals the step. For "A\r\nB\r\n" the line "A\r\n"
            // is a prefix and the loop goes on; a following "C\r\n" is not, and fails without
            // waiting for more.
            if (!step.bytes.startsWith(c.taken)) {
                const QByteArray got = c.taken;
                c.taken.clear();
                Fail(index, QStringLiteral("%1: expected %2, got %3")
                                .arg(Where(index, c.pos), Printable(step.bytes), Printable(got)));
                break;
            }
            if (c.taken.size() == step.bytes.size()) {
                c.taken.clear();
                ++c.pos;
            }
        } else {
            ++c.pos;  // NextConnection never lies inside a segment
        }
    }
    c.pumping = false;
    if (!Busy(index)) StartQueued();
}

void ScriptedServer::Fail(int index, const QString& message) {
    failures_ << message;
    connections_[size_t(index)]->failed = true;
    CloseConnection(index);
}

void ScriptedServer::CloseConnection(int index) {
    Connection& c = *connections_[size_t(index)];
    if (c.serverClosed || c.clientClosed) return;
    // Set before the socket is told, so that OnDisconnected, if it runs inside the call below,
    // does not take this for a close by the client.
    c.serverClosed = true;
    // Pending writes go out before the close. This may report disconnected at once.
    if (c.socket) c.socket->disconnectFromHost();
}

// Writes outside the script: `pos` does not move, and the bytes go to the connection started last.
void ScriptedServer::SendNow(const QByteArray& bytes) {
    if (current_ < 0 || !connections_[size_t(current_)]->socket ||
        connections_[size_t(current_)]->socket->state() != QAbstractSocket::ConnectedState) {
        failures_ << QStringLiteral("SendNow(%1) with no open connection").arg(Printable(bytes));
        return;
    }
    QTcpSocket* socket = connections_[size_t(current_)]->socket;
    socket->write(bytes);
    // Straight to the kernel, as far as it takes it: the client may be reading the socket
    // without running the event loop that would otherwise write it.
    socket->flush();
}

// Unlike a Close step this leaves `pos` where it is, so a segment with steps left stays
// unfinished.
void ScriptedServer::CloseNow() {
    if (current_ < 0 || connections_[size_t(current_)]->serverClosed ||
        connections_[size_t(current_)]->clientClosed) {
        failures_ << QStringLiteral("CloseNow() with no open connection");
        return;
    }
    CloseConnection(current_);
    StartQueued();
}

void ScriptedServer::ResetNow() {
    if (current_ < 0 || !connections_[size_t(current_)]->socket ||
        connections_[size_t(current_)]->serverClosed ||
        connections_[size_t(current_)]->clientClosed) {
        failures_ << QStringLiteral("ResetNow() with no open connection");
        return;
    }
    Connection& c = *connections_[size_t(current_)];
    // A close with a zero linger time sends RST instead of FIN.
    const linger abortive{1, 0};
    ::setsockopt(int(c.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                 sizeof abortive);
    // Set before abort(), whose disconnected signal would otherwise be recorded as a close by the
    // client. OnDisconnected then returns early, so the queue is started here.
    c.serverClosed = true;
    c.socket->abort();
    StartQueued();
}

bool ScriptedServer::Holding() const {
    return current_ >= 0 && connections_[size_t(current_)]->held;
}

void ScriptedServer::Release() {
    if (!Holding()) {
        failures_ << QStringLiteral("Release() while the script does not hold");
        return;
    }
    Connection& c = *connections_[size_t(current_)];
    c.held = false;
    // Steps over the Hold; Pump then runs the steps after it before this returns. Bytes that came
    // during the hold make a following Send fail.
    ++c.pos;
    Pump(current_);
}

// Bytes still in the socket's own buffer. After SendNow has flushed, a value above 0 means that
// the system did not take everything.
qint64 ScriptedServer::PendingWrite() const {
    if (current_ < 0 || !connections_[size_t(current_)]->socket) return 0;
    return connections_[size_t(current_)]->socket->bytesToWrite();
}

::testing::AssertionResult ScriptDone(ScriptedServer& server, int timeoutMs) {
    (void)QTest::qWaitFor([&] { return server.Finished() || !server.Failures().isEmpty(); },
                          timeoutMs);
    // Failures come first: one of them makes the result a failure even when every step has run.
    if (!server.Failures().isEmpty())
        return ::testing::AssertionFailure()
               << "scripted server failures:\n  "
               << server.Failures().join(QStringLiteral("\n  ")).toStdString()
               << "\n  state: " << server.Describe().toStdString();
    if (!server.Finished())
        return ::testing::AssertionFailure()
               << "scripted server did not finish its script within " << timeoutMs
               << " ms; state: " << server.Describe().toStdString();
    return ::testing::AssertionSuccess();
}

}  // namespace kel::test
