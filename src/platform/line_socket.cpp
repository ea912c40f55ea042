#include "platform/line_socket.h"

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "platform/certificate_trust.h"
#include "platform/wait_for.h"

namespace kel {

TransferError::TransferError(Kind kind, const QString& message)
    : std::runtime_error(message.toStdString()), kind_(kind) {}

QString TransferError::message() const { return QString::fromStdString(what()); }

LineSocket::LineSocket(QObject* parent) : QObject(parent), alive_(std::make_shared<bool>(true)) {
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::CoarseTimer);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        deadlinePassed_ = true;
        Wake();
    });
}

LineSocket::~LineSocket() {
    *alive_ = false;
    if (stream_) {
        stream_->disconnect(this);
        stream_->abort();
    }
    // The wait learns of the end from the event loop, after this object is gone; it
    // touches nothing of it then (see Wait).
    if (std::coroutine_handle<> waiter = std::exchange(waiter_, {})) {
        if (QCoreApplication::instance())
            QTimer::singleShot(0, QCoreApplication::instance(), [waiter] { waiter.resume(); });
        else
            waiter.resume();
    }
}

void LineSocket::Wake() {
    if (!waiter_ || wakePending_) return;
    wakePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            wakePending_ = false;
            if (std::coroutine_handle<> waiter = std::exchange(waiter_, {})) waiter.resume();
        },
        Qt::QueuedConnection);
}

std::unique_ptr<QTcpSocket> LineSocket::MakeStream(TlsUse use) {
    std::unique_ptr<QTcpSocket> stream;
    directIo_ = use == TlsUse::Plain;
    if (use == TlsUse::Plain) {
        stream = std::make_unique<QTcpSocket>();
    } else {
        auto tls = std::make_unique<QSslSocket>();
        // A certificate that fails verification holds the handshake until the trust has
        // been asked, outside the socket's own signal.
        tls->setPauseMode(QAbstractSocket::PauseOnSslErrors);
        // The chain against the system's trust store, and the host name against the
        // certificate (the name given to connect).
        tls->setPeerVerifyMode(QSslSocket::VerifyPeer);
        connect(tls.get(), &QSslSocket::encrypted, this, &LineSocket::Wake);
        connect(tls.get(), &QSslSocket::sslErrors, this, [this] {
            certificateQuestion_ = true;
            Wake();
        });
        stream = std::move(tls);
    }
    // Commands are small and lock-step; Nagle's delay would only add latency.
    stream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    stream->setReadBufferSize(kReadBufferSize);
    connect(stream.get(), &QTcpSocket::readyRead, this, &LineSocket::OnReadyRead);
    connect(stream.get(), &QTcpSocket::connected, this, &LineSocket::Wake);
    connect(stream.get(), &QTcpSocket::errorOccurred, this, &LineSocket::Wake);
    // Queued, so a notice of a stream that has since been closed may still arrive after a
    // new connect: only the current stream's counts.
    const quint64 serial = ++streamSerial_;
    connect(
        stream.get(), &QTcpSocket::disconnected, this,
        [this, serial] {
            if (serial == streamSerial_) OnDisconnected();
        },
        Qt::QueuedConnection);
    return stream;
}

template <typename Ready>
QCoro::Task<std::optional<LineSocket::WaitEnd>> LineSocket::Wait(Ready ready) {
    abandoned_ = false;
    const quint64 generation = generation_;
    if (!sinceEvents_.isValid()) sinceEvents_.start();
    // Most reads find their line already buffered; they need no clock, timer or suspension,
    // but a long run of them gives the event loop a turn now and then.
    // `ready()` may take what it found (a read takes its line): once it has said yes it is
    // not asked again, or a second line would be taken over the first.
    const bool readyNow = ready();
    if (readyNow && !sinceEvents_.hasExpired(kStreamEventSliceMs)) co_return WaitEnd::Ready;
    if (waiting_)
        throw TransferError(TransferError::Kind::NotConnected,
                            tr("The connection is busy with another command."));
    const std::shared_ptr<bool> alive = alive_;
    waiting_ = true;
    struct Done {
        LineSocket* socket;
        std::shared_ptr<bool> alive;
        ~Done() {
            if (!*alive) return;
            socket->waiting_ = false;
            socket->deadline_.stop();
        }
    } done{this, alive};
    QElapsedTimer waited;
    waited.start();
    deadlinePassed_ = false;
    bool yielded = false;
    while (true) {
        // A handler that ran during the wait may have closed this connection and opened
        // another; the new one's data is not ours.
        if (generation != generation_) co_return WaitEnd::Closed;
        const bool yield = !yielded && sinceEvents_.hasExpired(kStreamEventSliceMs);
        if (yield) {
            // The caller has been busy without a turn for the events: give them one.
            yielded = true;
        } else {
            // A Stop given during a read wins over a reply that arrived with it; an opening
            // step that has ended leaves the Stop to the dialogue's next step.
            if (abandoned_ && !connecting_) co_return WaitEnd::Abandoned;
            if (readyNow || ready()) co_return WaitEnd::Ready;
            if (abandoned_) co_return WaitEnd::Abandoned;
            if (closedByUs_ || peerClosed_) co_return WaitEnd::Closed;
            if (timeoutMs_ > 0 && waited.hasExpired(timeoutMs_)) co_return WaitEnd::TimedOut;
            if (timeoutMs_ > 0 && replyDeadline_ && replyDeadline_->hasExpired(timeoutMs_))
                co_return WaitEnd::TimedOut;
            if (deadlinePassed_) co_return WaitEnd::TimedOut;
            // What the kernel already holds is taken at once, without a trip through the
            // event loop and the stream.
            if (!connecting_ && ReceiveDirect() == Direct::Received) continue;
            if (timeoutMs_ > 0) {
                qint64 left = timeoutMs_ - waited.elapsed();
                if (replyDeadline_) left = qMin(left, timeoutMs_ - replyDeadline_->elapsed());
                deadline_.start(int(qMax<qint64>(1, left)));
            }
        }
        co_await Suspension{this, yield};
        if (!*alive) co_return std::nullopt;  // destroyed meanwhile
        deadline_.stop();
        sinceEvents_.start();
        yielded = false;
    }
}

LineSocket::Direct LineSocket::ReceiveDirect() {
    // Only while the stream's own buffer is empty: what the kernel holds is then the next
    // data, and the stream reads nothing behind our back outside the event loop.
    if (!directIo_ || !stream_ || stream_->state() != QAbstractSocket::ConnectedState ||
        stream_->bytesAvailable() > 0)
        return Direct::Unavailable;
    const int fd = int(stream_->socketDescriptor());
    if (fd < 0) return Direct::Unavailable;
    // Taken only while what is unread here is less than a line can be long (as Pull).
    if (buffer_.size() - bufferPos_ > kMaxLineLength + 1) return Direct::Unavailable;
    Compact();
    constexpr qsizetype kChunk = 64 * 1024;
    const qsizetype old = buffer_.size();
    buffer_.resize(old + kChunk);
    const ssize_t n = ::recv(fd, buffer_.data() + old, size_t(kChunk), MSG_DONTWAIT);
    buffer_.resize(old + (n > 0 ? qsizetype(n) : 0));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Direct::Quiet;
    // End of stream or an error: the stream finds it too when the event loop runs, and
    // reports it as it always does.
    return n > 0 ? Direct::Received : Direct::Unavailable;
}

void LineSocket::OnReadyRead() {
    if (waiting_) {
        Wake();
        return;
    }
    // Nobody waits, so nobody asked: the dialogue is between commands. What came is left in
    // the stream (bounded by kReadBufferSize) for the owner to judge.
    // The greeting comes before anything is asked, so only data after the first read counts;
    // nor does the late answer to a read that was given up, nor the replies due while the
    // dialogue awaits other work (RepliesDue).
    if (!readSinceConnect_ || lateReply_ || repliesDue_ > 0 || !IsConnected() || !stream_ ||
        stream_->bytesAvailable() == 0)
        return;
    unsolicited_ = true;
    emit UnsolicitedData();
}

qsizetype LineSocket::UnreadBytes() const {
    qsizetype unread = buffer_.size() - bufferPos_;
    if (stream_) unread += stream_->bytesAvailable();
    return unread;
}

void LineSocket::StartReplyDeadline() {
    replyDeadline_.emplace();
    replyDeadline_->start();
}

template <typename Ready>
QCoro::Task<bool> LineSocket::AwaitOpening(Ready ready, bool peerCloseAnswers) {
    static_assert(CoAwaitSafe<Ready>, "made in a co_await expression (platform/wait_for.h)");
    connecting_ = true;
    const std::optional<WaitEnd> end = co_await Wait(ready);
    if (end) connecting_ = false;
    if (!end || *end == WaitEnd::Abandoned ||
        (*end == WaitEnd::Closed && !(peerCloseAnswers && peerClosed_))) {
        if (end) Close();
        throw TransferError(TransferError::Kind::Interrupted,
                            tr("The connection attempt was interrupted."));
    }
    if (*end == WaitEnd::TimedOut) {
        connectError_ = tr("No answer within %1 seconds").arg(timeoutMs_ / 1000.0);
        Close();
        emit TimedOut();
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> LineSocket::Connect(QString host, quint16 port, TlsUse use) {
    Close();
    hostName_ = host;
    connectError_.clear();
    stream_ = MakeStream(use);
    closedByUs_ = false;
    peerClosed_ = false;
    unsolicited_ = false;
    lateReply_ = false;
    readSinceConnect_ = false;
    ++generation_;
    if (use == TlsUse::Implicit)
        TlsStream()->connectToHostEncrypted(host, port);
    else
        stream_->connectToHost(host, port);
    QTcpSocket* stream = stream_.get();
    const bool answered = co_await AwaitOpening(
        [stream] {
            return stream->state() == QAbstractSocket::ConnectedState ||
                   stream->state() == QAbstractSocket::UnconnectedState;
        },
        false);
    if (!answered) co_return;
    if (stream_->state() != QAbstractSocket::ConnectedState) {
        connectError_ = stream_->errorString();
        Close();
        co_return;
    }
    if (use == TlsUse::Implicit) co_await AwaitHandshake();
}

QSslSocket* LineSocket::TlsStream() const {
    return directIo_ ? nullptr : static_cast<QSslSocket*>(stream_.get());
}

bool LineSocket::IsEncrypted() const {
    return IsConnected() && TlsStream() && TlsStream()->isEncrypted();
}

QCoro::Task<bool> LineSocket::StartTls() {
    if (!IsConnected() || !TlsStream())
        throw TransferError(TransferError::Kind::NotConnected,
                            tr("The connection to the server is not open."));
    // Nothing that came before the handshake is read: it was not protected.
    buffer_.clear();
    bufferPos_ = scanPos_ = 0;
    stream_->readAll();
    unsolicited_ = false;
    TlsStream()->startClientEncryption();
    co_return co_await AwaitHandshake();
}

QCoro::Task<bool> LineSocket::AwaitHandshake() {
    const quint64 generation = generation_;
    const std::shared_ptr<bool> alive = alive_;
    for (;;) {
        QSslSocket* tls = TlsStream();
        const bool answered = co_await AwaitOpening(
            [this, tls] {
                return tls->isEncrypted() || certificateQuestion_ ||
                       tls->state() == QAbstractSocket::UnconnectedState;
            },
            true);
        if (!answered) co_return false;
        if (tls->isEncrypted() && !peerClosed_) co_return true;
        if (certificateQuestion_ && !peerClosed_) {
            certificateQuestion_ = false;
            const QList<QSslError> errors = tls->sslHandshakeErrors();
            QStringList reasons;
            for (const QSslError& error : errors)
                if (!reasons.contains(error.errorString())) reasons << error.errorString();
            CertificateQuestion question;
            question.host = hostName_;
            question.reason = reasons.join(u'\n');
            question.fingerprint = Sha256Fingerprint(tls->peerCertificate().toDer());
            question.port = tls->peerPort();
            // The trust may run a window; anything may happen to this socket meanwhile.
            const bool trusted = trust_ && co_await trust_->AcceptLater(question);
            if (!*alive || generation != generation_)
                throw TransferError(TransferError::Kind::Interrupted,
                                    tr("The connection attempt was interrupted."));
            if (!trusted) {
                connectError_ =
                    tr("The certificate of %1 was not trusted: %2").arg(hostName_, question.reason);
                Close();
                co_return false;
            }
            tls->ignoreSslErrors(errors);
            tls->resume();
            continue;
        }
        connectError_ = tls->errorString();
        if (connectError_.isEmpty() || peerClosed_)
            connectError_ = tr("The server ended the connection during the TLS handshake.");
        Close();
        co_return false;
    }
}

bool LineSocket::IsConnected() const {
    return stream_ && !closedByUs_ && !peerClosed_ &&
           stream_->state() == QAbstractSocket::ConnectedState;
}

bool LineSocket::IsOpenOrOpening() const { return connecting_ || IsConnected(); }

QHostAddress LineSocket::LocalAddress() const {
    return IsConnected() ? stream_->localAddress() : QHostAddress();
}

void LineSocket::Send(const QByteArray& data) {
    if (!IsConnected())
        throw TransferError(TransferError::Kind::NotConnected,
                            tr("The connection to the server is not open."));
    if (unsolicited_ && UnreadBytes() == 0) unsolicited_ = false;  // it has all been read
    lateReply_ = false;  // what comes from now on answers this
    if (unsolicited_) {
        // Whatever came unasked would be read as the answer to this command.
        Close();
        throw TransferError(TransferError::Kind::Unsolicited,
                            tr("The mail server sent data that no command had asked for, so "
                               "the connection was closed."));
    }
    ++sendCount_;
    qsizetype sent = 0;
    // With nothing queued in the stream the bytes can go straight to the kernel, which takes
    // a short command whole; anything it does not take goes through the stream, in order.
    if (directIo_ && stream_->bytesToWrite() == 0 && stream_->socketDescriptor() >= 0) {
        const ssize_t n = ::send(int(stream_->socketDescriptor()), data.constData(),
                                 size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = qsizetype(n);
        if (sent == data.size()) return;
    }
    stream_->write(sent > 0 ? data.mid(sent) : data);
    stream_->flush();
}

void LineSocket::Compact() {
    if (bufferPos_ > 0 && bufferPos_ >= buffer_.size() / 2) {
        buffer_.remove(0, bufferPos_);
        scanPos_ -= bufferPos_;
        bufferPos_ = 0;
    }
}

void LineSocket::Pull() {
    if (!stream_) return;
    // Taken only while what is unread here is less than a line can be long; a peer that
    // sends faster than it is read waits in the stream and the kernel.
    if (buffer_.size() - bufferPos_ > kMaxLineLength + 1) return;
    if (stream_->bytesAvailable() > 0) {
        Compact();
        buffer_.append(stream_->readAll());
    }
}

std::optional<QByteArray> LineSocket::TakeLine() {
    qsizetype length = 0, next = 0;
    if (!FindLine(bufferPos_, scanPos_, length, next)) {
        scanPos_ = buffer_.size();  // the LF is not in what has come so far
        return std::nullopt;
    }
    QByteArray line = buffer_.mid(bufferPos_, length);
    bufferPos_ = scanPos_ = next;
    return line;
}

bool LineSocket::FindLine(qsizetype start, qsizetype scanFrom, qsizetype& length,
                          qsizetype& next) const {
    // A line ends at LF, and a CR right before the LF is not data.
    if (scanFrom >= buffer_.size()) return false;
    const char* base = buffer_.constData();
    const void* lf = std::memchr(base + scanFrom, '\n', size_t(buffer_.size() - scanFrom));
    if (!lf) return false;
    const qsizetype nl = static_cast<const char*>(lf) - base;
    qsizetype end = nl;
    if (end > start && buffer_.at(end - 1) == '\r') --end;
    length = end - start;
    next = nl + 1;
    return true;
}

bool LineSocket::IsLineBuffered(QByteArrayView wanted) {
    if (closedByUs_) return false;
    Pull();
    qsizetype length = 0;
    for (qsizetype start = bufferPos_, next = 0;
         FindLine(start, start, length, next) && length <= kMaxLineLength; start = next)
        if (QByteArrayView(buffer_.constData() + start, length) == wanted) return true;
    return false;
}

bool LineSocket::LineArrived() {
    if (closedByUs_) return false;
    Pull();
    qsizetype length = 0, next = 0;
    if (FindLine(bufferPos_, scanPos_, length, next)) return true;
    return ReceiveDirect() == Direct::Received && FindLine(bufferPos_, scanPos_, length, next);
}

std::optional<QByteArrayView> LineSocket::TakeBufferedThrough(QByteArrayView last,
                                                              qsizetype most) {
    if (closedByUs_) return std::nullopt;
    Pull();
    qsizetype length = 0;
    for (qsizetype start = bufferPos_, next = 0;
         FindLine(start, start, length, next) && length <= kMaxLineLength; start = next) {
        if (start - bufferPos_ > most) return std::nullopt;
        if (QByteArrayView(buffer_.constData() + start, length) != last) continue;
        const QByteArrayView lines(buffer_.constData() + bufferPos_, start - bufferPos_);
        bufferPos_ = scanPos_ = next;
        return lines;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> LineSocket::ReadLine() {
    if (!stream_ || closedByUs_)
        throw TransferError(TransferError::Kind::NotConnected,
                            tr("The connection to the server is not open."));
    readSinceConnect_ = true;
    std::optional<QByteArray> line;
    bool tooLong = false;
    auto ready = [&] {
        line = TakeLine();
        if (line) return true;
        Pull();
        line = TakeLine();
        // One byte more than the limit may still be the CR of a CR LF whose LF is on its way.
        if (!line && buffer_.size() - bufferPos_ > kMaxLineLength + 1) tooLong = true;
        return line.has_value() || tooLong;
    };
    const quint64 generation = generation_;
    auto end = co_await Wait(ready);
    if (!end)
        throw TransferError(TransferError::Kind::Closed, tr("The connection was closed."));
    if (line) {
        if (line->size() <= kMaxLineLength) co_return line;
        tooLong = true;
    }
    if (tooLong) {
        Close();
        throw TransferError(TransferError::Kind::LineTooLong,
                            tr("The server sent a line longer than %1 bytes, so the "
                               "connection was closed.")
                                .arg(kMaxLineLength));
    }
    EndEmptyRead(*end, generation);
    co_return std::nullopt;
}

void LineSocket::EndEmptyRead(WaitEnd end, quint64 generation) {
    switch (end) {
        case WaitEnd::TimedOut:
            lateReply_ = true;
            emit TimedOut();
            return;
        case WaitEnd::Abandoned:
            lateReply_ = true;
            return;
        case WaitEnd::Closed:
        case WaitEnd::Ready:
            break;
    }
    if (peerClosed_)
        throw TransferError(TransferError::Kind::Closed, tr("The server closed the connection."));
    if (closedByUs_ || generation != generation_)
        throw TransferError(TransferError::Kind::NotConnected,
                            tr("The connection to the server is not open."));
    throw TransferError(TransferError::Kind::Closed,
                        tr("The server closed the connection."));
}

QCoro::Task<std::optional<QByteArray>> LineSocket::ReadBytes(qsizetype most) {
    if (!stream_ || closedByUs_)
        throw TransferError(TransferError::Kind::NotConnected,
                            tr("The connection to the server is not open."));
    if (most <= 0) co_return QByteArray();
    most = qMin(most, kMaxLineLength);
    readSinceConnect_ = true;
    auto ready = [this] {
        if (buffer_.size() == bufferPos_) Pull();
        return buffer_.size() > bufferPos_;
    };
    const quint64 generation = generation_;
    const std::optional<WaitEnd> end = co_await Wait(ready);
    if (!end)
        throw TransferError(TransferError::Kind::Closed, tr("The connection was closed."));
    if (*end == WaitEnd::Ready) {
        const qsizetype n = qMin(most, buffer_.size() - bufferPos_);
        QByteArray bytes = buffer_.mid(bufferPos_, n);
        bufferPos_ += n;
        scanPos_ = qMax(scanPos_, bufferPos_);
        co_return bytes;
    }
    EndEmptyRead(*end, generation);
    co_return std::nullopt;
}

void LineSocket::Abandon() {
    abandoned_ = true;
    Wake();
}

void LineSocket::Close() {
    closedByUs_ = true;
    certificateQuestion_ = false;
    unsolicited_ = false;
    lateReply_ = false;
    replyDeadline_.reset();
    ++generation_;
    buffer_.clear();
    bufferPos_ = scanPos_ = 0;
    Wake();
    if (!stream_) return;
    stream_->disconnect(this);
    QTcpSocket* old = stream_.release();
    const qintptr fd = old->socketDescriptor();
    if (!directIo_ || fd < 0 || old->state() != QAbstractSocket::ConnectedState ||
        old->bytesToWrite() > 0 || !QCoreApplication::instance()) {
        old->abort();
        // The stream may be inside one of its own signal emissions; let it go later.
        old->deleteLater();
        return;
    }
    // Our side ends after the bytes already sent (the QUIT); what still comes is read and
    // dropped until the peer closes too, or kCloseGraceMs have passed.
    ::shutdown(int(fd), SHUT_WR);
    old->setParent(QCoreApplication::instance());
    QObject::connect(old, &QIODevice::readyRead, old, [old] { old->skip(old->bytesAvailable()); });
    QObject::connect(old, &QAbstractSocket::disconnected, old, &QObject::deleteLater);
    QObject::connect(old, &QAbstractSocket::errorOccurred, old, &QObject::deleteLater);
    QTimer::singleShot(kCloseGraceMs, old, [old] {
        old->abort();
        old->deleteLater();
    });
    old->skip(old->bytesAvailable());
}

void LineSocket::OnDisconnected() {
    if (closedByUs_ || peerClosed_) return;
    // Keep whatever the peer sent before it closed; reads drain it first.
    Pull();
    peerClosed_ = true;
    Wake();
    emit PeerClosed();
}

}  // namespace kel
