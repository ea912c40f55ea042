// A plain blocking line client for talking to the test servers from test code and harnesses,
// independent of the program's own socket layer (which is what the integration tests check).
#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>
#include <optional>

namespace kel::test {

class LineClient {
  public:
    // Connects to 127.0.0.1:`port`; false when no connection opened within `timeoutMs`.
    bool Connect(quint16 port, int timeoutMs = 5000);

    // Sends `line` followed by CR LF and pushes it out; false when not connected.
    bool SendLine(const QByteArray& line);
    // Sends `data` as it is.
    bool SendRaw(const QByteArray& data);

    // One line without its CR LF (or bare LF). nullopt when no whole line arrived within
    // `timeoutMs` or the peer closed first.
    std::optional<QByteArray> ReadLine(int timeoutMs = 5000);

    // The lines of a multi-line reply after its status line, up to (not including) the line
    // that is a single "."; the lines are returned as sent, dot-stuffing NOT removed.
    // nullopt on time-out or close before the end.
    std::optional<QList<QByteArray>> ReadMultiLine(int timeoutMs = 5000);

    // True once the peer has closed and everything it sent has been read.
    bool AtEnd(int timeoutMs = 5000);

    void Close();

  private:
    QTcpSocket socket_;
};

// A loopback TCP port that was free a moment ago (the kernel's choice for port 0); 0 when no
// socket could be opened. Someone else may take it before the caller binds it, so a server
// started on it must be ready to try again with another.
quint16 PickFreeLoopbackPort();

// True when a connection to 127.0.0.1:`port` opens within 200 ms and its first line, within
// 1 s, starts with `expectedPrefix` ("+OK" for POP3, "220" for SMTP); then sends
// `quitCommand` and reads one reply line, so that the server sees an orderly end rather than
// a dropped connection. For polling a server that is starting up.
bool GreetingArrives(quint16 port, const QByteArray& expectedPrefix, const QByteArray& quitCommand);

}  // namespace kel::test
