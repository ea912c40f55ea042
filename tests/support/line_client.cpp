/*
 * Exchanges text lines with a server on the loopback address through one blocking socket, in the
 * caller's thread. Connect comes first, since sending on an unconnected socket fails. Incoming
 * bytes collect in the socket's buffer: ReadLine takes one line off it, ReadMultiLine repeats
 * that, and AtEnd only looks at it.
 */
#include "support/line_client.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>

namespace kel::test {

bool LineClient::Connect(quint16 port, int timeoutMs) {
    socket_.connectToHost(QHostAddress::LocalHost, port);
    return socket_.waitForConnected(timeoutMs);
}

bool LineClient::SendLine(const QByteArray& line) {
    return SendRaw(line + "\r\n");
}

bool LineClient::SendRaw(const QByteArray& data) {
    if (socket_.state() != QAbstractSocket::ConnectedState) return false;
    if (socket_.write(data) != data.size()) return false;
    while (socket_.bytesToWrite() > 0) {
        if (!socket_.waitForBytesWritten(5000)) return false;
    }
    return true;
}

std::optional<QByteArray> LineClient::ReadLine(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!socket_.canReadLine()) {
        if (socket_.state() != QAbstractSocket::ConnectedState) return std::nullopt;
        // A false result may mean that the peer closed just after its last line, so the buffer is
        // looked at once more before giving up.
        if (!socket_.waitForReadyRead(int(deadline.remainingTime()))) {
            if (!socket_.canReadLine()) return std::nullopt;
        }
    }
    QByteArray line = socket_.readLine();
    if (line.endsWith('\n')) line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    return line;
}

std::optional<QList<QByteArray>> LineClient::ReadMultiLine(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    QList<QByteArray> lines;
    for (;;) {
        // One deadline covers the whole reply; a slow server does not get the full time for each
        // line.
        std::optional<QByteArray> line = ReadLine(int(deadline.remainingTime()));
        if (!line) return std::nullopt;
        if (*line == ".") return lines;
        lines.append(*line);
    }
}

bool LineClient::AtEnd(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (socket_.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket_.waitForReadyRead(int(deadline.remainingTime()));
        if (socket_.bytesAvailable() > 0) return false;
    }
    // Unread bytes make this false even after the peer has closed, so read the last reply first.
    return socket_.state() != QAbstractSocket::ConnectedState && socket_.bytesAvailable() == 0;
}

void LineClient::Close() {
    socket_.abort();
}

quint16 PickFreeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool GreetingArrives(quint16 port, const QByteArray& expectedPrefix,
                     const QByteArray& quitCommand) {
    LineClient client;
    if (!client.Connect(port, 200)) return false;
    const std::optional<QByteArray> greeting = client.ReadLine(1000);
    if (!greeting || !greeting->startsWith(expectedPrefix)) return false;
    client.SendLine(quitCommand);
    client.ReadLine(1000);
    return true;
}

}  // namespace kel::test
