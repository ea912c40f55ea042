// Line transfer for the mail dialogues: one command line out, one reply line in.
#pragma once

#include <QByteArray>
#include <QString>

#include "platform/line_socket.h"

namespace kel {

// Largest piece handed to the socket in one send operation.
inline constexpr int kSendChunkSize = 1000;

// Turns text into wire bytes (UTF-8) and wire bytes into text. Incoming bytes that are not
// valid UTF-8 are read as Latin-1, so that no byte is lost or replaced. Untrusted input.
QByteArray EncodeWireText(const QString& text);
QString DecodeWireText(QByteArrayView bytes);

// Sends `text` as one command line ended by CR LF (RFC 1939 section 3, RFC 5321 section
// 2.3.8). Text longer than kSendChunkSize bytes goes out in pieces of at most that many
// bytes, followed by the CR LF on its own. The caller must make sure `text` holds no CR or
// LF. Throws TransferError when the socket is not open.
void SendLine(LineSocket& socket, const QString& text);

// Reads one reply line (terminator removed) and returns it as text. Returns "" when the
// read timed out (the socket has emitted TimedOut). Throws TransferError when the
// connection is gone or the line is over LineSocket::kMaxLineLength.
QCoro::Task<QString> ReceiveLine(LineSocket& socket);

// Reads one POP3 reply line into `lastReply` and answers whether it begins with "+OK"
// (exactly, upper case). A read error or a time-out gives false with `lastReply` empty, so
// that no earlier reply is ever shown as the answer to this command.
// `lastReply` must outlive the task.
QCoro::Task<bool> CheckReply(LineSocket& socket, QString& lastReply);

// The line that ends a POP3 multi-line reply (RFC 1939 section 3).
inline constexpr char kEndOfData[] = ".";

// Removes the dot-stuffing of one line of a POP3 multi-line reply (RFC 1939 section 3):
// a line that begins with ".." loses its first dot. Returns false for the terminating line
// (exactly "."), true for a data line.
bool UnstuffDataLine(QByteArray& line);
// The same for a line seen through a view, which is narrowed past the removed dot.
bool UnstuffDataLine(QByteArrayView& line);

// `text` with every double-quoted part, quotes included, removed. An unmatched quote drops
// the rest of the text from that quote on.
QString StripQuoted(QString text);

// The n-th field (from 1) of `text`, fields separated by `separator`. Returns "" when there
// are fewer than n fields; n below 1 is taken as 1.
QString GetField(QString text, const QString& separator, int n);

}  // namespace kel
