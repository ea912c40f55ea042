// A loopback TCP server that only counts who connects to it, for tests that must show that
// nothing was fetched: every connection counts as a request, whatever it sends (an HTTP GET,
// a TLS hello), and the first bytes of each are kept.
//
// Settle() makes the count final without waiting a fixed time: it connects once itself and
// waits until the server has taken that connection; connections are taken in the order they
// came, so every earlier one is counted by then, and its own is not.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace kel::test {

class RequestRecorder : public QObject {
  public:
    RequestRecorder() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = server_.nextPendingConnection()) {
                const int index = int(requests_.size());
                requests_.append(QByteArray());
                QObject::connect(peer, &QTcpSocket::readyRead, peer, [this, peer, index] {
                    if (index < requests_.size() && requests_[index].size() < 512)
                        requests_[index] += peer->readAll().left(512);
                });
            }
        });
    }

    bool Listening() const { return server_.isListening(); }
    quint16 Port() const { return server_.serverPort(); }

    // The connections made so far, without the one Settle made; call Settle first.
    int Count() const { return int(requests_.size()) - settles_; }
    // The first bytes each of them sent, joined for a message.
    QByteArray Seen() const {
        QByteArray all;
        for (qsizetype i = 0; i < requests_.size(); ++i) all += requests_[i] + "|";
        return all;
    }

    // False when its own connection was not taken within the deadline.
    bool Settle(int deadlineMs = 5000) {
        const qsizetype before = requests_.size();
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, Port());
        QDeadlineTimer deadline(deadlineMs);
        while (requests_.size() == before && !deadline.hasExpired())
            QTest::qWait(1);  // the event loop runs; the wait ends with the condition
        if (requests_.size() == before) return false;
        ++settles_;
        return true;
    }

  private:
    QTcpServer server_;
    QList<QByteArray> requests_;
    int settles_ = 0;
};

}  // namespace kel::test
