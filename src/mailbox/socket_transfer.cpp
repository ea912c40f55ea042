#include "mailbox/socket_transfer.h"

#include <QStringDecoder>

namespace kel {

QByteArray EncodeWireText(const QString& text) { return text.toUtf8(); }

QString DecodeWireText(QByteArrayView bytes) {
    // Nearly every line on the wire is plain ASCII, which reads the same either way; only
    // the others need the decoder and its error check.
    const char* p = bytes.constData();
    const char* const end = p + bytes.size();
    while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) return QString::fromLatin1(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError()) return text;
    // A lone byte 0xE9, for example, fails the UTF-8 check and comes back as U+00E9.
    return QString::fromLatin1(bytes);
}

void SendLine(LineSocket& socket, const QString& text) {
    static const QByteArray kCrLf("\r\n");
    QByteArray data = EncodeWireText(text);
    if (data.size() > kSendChunkSize) {
        for (qsizetype at = 0; at < data.size(); at += kSendChunkSize)
            socket.Send(data.mid(at, kSendChunkSize));
        // 2500 bytes go out as 1000, 1000 and 500, then this CR LF; exactly 1000 bytes still take
        // the single send below.
        socket.Send(kCrLf);
        return;
    }
    data += kCrLf;
    socket.Send(data);
}

QCoro::Task<QString> ReceiveLine(LineSocket& socket) {
    std::optional<QByteArray> line = co_await socket.ReadLine();
    co_return line ? DecodeWireText(*line) : QString();
}

QCoro::Task<bool> CheckReply(LineSocket& socket, QString& lastReply) {
    try {
        lastReply = co_await ReceiveLine(socket);
    } catch (const TransferError&) {
        lastReply.clear();
        co_return false;
    }
    co_return lastReply.startsWith(QLatin1String("+OK"));
}

bool UnstuffDataLine(QByteArray& line) {
    // Tested before the dot is removed: a data line ".." becomes "." and must not then pass for
    // the terminator.
    if (line == kEndOfData) return false;
    if (line.startsWith("..")) line.remove(0, 1);
    return true;
}

bool UnstuffDataLine(QByteArrayView& line) {
    if (line == kEndOfData) return false;
    if (line.startsWith("..")) line = line.sliced(1);
    return true;
}

QString StripQuoted(QString text) {
    const QChar quote(u'"');
    qsizetype i;
    while ((i = text.indexOf(quote)) >= 0) {
        const qsizetype j = text.indexOf(quote, i + 1);
        if (j < 0) return text.left(i);
        // For a"b"c"d the first pass leaves ac"d; the next finds no closing quote and returns ac.
        text = text.left(i) + text.mid(j + 1);
    }
    return text;
}

QString GetField(QString text, const QString& separator, int n) {
    for (int k = 1; k < n; ++k) {
        const qsizetype at = text.indexOf(separator);
        if (at < 0) return QString();
        text = text.mid(at + 1);
    }
    const qsizetype at = text.indexOf(separator);
    return at >= 0 ? text.left(at) : text;
}

}  // namespace kel
