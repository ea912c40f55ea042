// The operations on the messages selected in the main window's list: read them whole or
// their first lines in the text viewer, show their summaries, delete them on the server
// (RFC 1939 RETR, TOP and DELE).
//
// All of them work on an open, logged-in session and on the lines that
// MailboxView::SelectedNumbers() gives, in list order. They are coroutines on the window
// thread, suspended at each wait on the server or the user (Pop3Session::Wait: SessionGone
// when the session is destroyed meanwhile); the user may disconnect in the middle, in which
// case the operation ends quietly (the disconnect has said what there was to say).
//
// Retrieved messages and message tops are written to temporary files made with
// CreateTempFile("KEL", ".txt"), readable by their owner only. Each line of the reply is
// written with its dot-stuffing removed (RFC 1939 section 3) and followed by CR LF, so the
// file holds the message exactly as the server stores it, byte for byte, whatever its
// character set.
//
// A reply that breaks off before its closing "." (time-out, connection closed, a line past
// LineSocket::kMaxLineLength) or a RETR answered "-ERR" leaves no file behind and nothing
// recorded in MessageInfo::TempFile; the user is told. After a time-out the connection is out
// of step with the server (the rest of the reply may still arrive), so the session is ended
// by the File menu action, as the dialogues end it after any abort.
#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "mailbox/mail_check.h"

namespace kel {

class Pop3Session;

// Body lines asked for by Read top of message(s): "TOP n 10".
inline constexpr int kTopLineCount = 10;

// Read message(s): for each selected line, the whole message is fetched with RETR unless its
// record already names a file (a message read once is not fetched again), then shown in a
// message window (MailboxView::ShowMessage), or with MailboxView::OpenInTextViewer when the
// option MailOption::ReadInTextViewer is checked. Stops when the message could not be shown
// (the viewer could not be started), leaving the remaining lines. A message whose retrieval
// failed is skipped.
QCoro::Task<void> ReadMessages(Pop3Session& session);

// Read top of message(s): for each selected line, "TOP n 10" into a new temporary file that
// is shown as Read message(s) shows a whole one (the window says it is the top); stops when
// it could not be shown. A reply that is not positive gives an empty file, which is shown.
// Top files are not recorded in the message's record; they are deleted when the session
// object is destroyed (at the program's end).
QCoro::Task<void> ReadTopOfMessages(Pop3Session& session);

// Which listed message a message window shows, so that its commands find the message again
// after the session that listed it has ended or a new one has numbered it afresh: its
// number then, the server's id (UIDL) and its summary.
struct MessageKey {
    int Number = 0;
    QByteArray Uid;
    QString FromAddress;
    QString Subject;
    QString Date;
};
// The key of record `number` of `messages`; an empty key (Number 0) when there is none.
MessageKey KeyOfMessage(const MessageList& messages, int number);
// The number of the record of `messages` that `key` names now: the one with its id when it
// has one, else the record at its number when that has its summary; 0 when there is none.
int FindMessage(const MessageList& messages, const MessageKey& key);
// Before a command on the message `key` names (from a message window): its number now, once
// its line is confirmed as Pop3Session::ResumeForCommand confirms one (a session that has
// ended is opened again, and may number the messages afresh). 0 after telling the user when
// no list line shows it any more, or when it could not be confirmed (ResumeForCommand has
// told why).
QCoro::Task<int> ResumeForMessage(Pop3Session& session, MessageKey key);

// View information on message(s): one message box per selected line with the message's
// subject, from address, sender address, size and date. A size that was not listed is
// asked for first with "LIST n" (a one-line reply) while the session is open; when the
// server does not give it, the box says "Size: unknown".
QCoro::Task<void> ShowMessageInfo(Pop3Session& session);

// The text of that message box: five lines, each ended by CR.
QString MessageInfoText(const MessageInfo& info);

// Delete message(s): asks "Would you like to delete N message(s)?" and on Yes runs
// DeleteMessage for each selected line from the bottom line up. With nothing selected it
// shows and hides the status window and asks nothing. For several lines in a session whose
// check found PIPELINING (Pop3Session::PipeliningOffered) and with Settings::Pop3Pipelining
// on, the DELE commands go out up to kPipelineWindow at a time, and the refusals are told
// once every reply is in.
QCoro::Task<void> DeleteMessages(Pop3Session& session);

// Fetches message `number` with RETR into a new temporary file, records the file in the
// message's TempFile (deleting a file recorded there before) and returns its path.
//
// Returns "" after telling the user ("Sorry, the mail server has generated a timeout error.")
// when the server answers "-ERR" or the reply breaks off; "" without a message when the
// session was ended while the reply was awaited or the user pressed Stop (the session is
// then ended, as after a time-out). A status line that is neither "+OK" nor "-ERR" ends the
// session with a message, since the rest could not be told from later answers; nothing is
// kept. The file belongs to the message record; the session deletes it at disconnection.
//
// Throws TransferError when the command cannot be sent (no connection), and
// std::runtime_error when no temporary file can be made or written (the reply is then read
// to its end first, so the session stays in step). Untrusted input: the server's reply.
QCoro::Task<QString> RetrieveMessage(Pop3Session& session, int number);

// The header of message `number` as "TOP n 0" gives it (RFC 1939 section 7): its lines
// unstuffed, each followed by CR LF, with the empty line that ends it. For the threading
// fields of a reply whose message was not retrieved. Returns "" when the header could not be
// had: no connection, a reply other than "+OK", a reply that broke off (told and the session
// ended, as RetrieveMessage does), a session that was ended while the reply was awaited, a
// number no longer valid afterwards, or a header over kMaxHeaderBytes (mail_check.h). Never throws for the
// server's doing. Untrusted input: the server's reply.
QCoro::Task<QByteArray> FetchHeader(Pop3Session& session, int number);

// Deletes message `number` on the server (DELE) and removes the first list line that carries
// it; its record in Messages stays. Only a reply beginning with "+OK" is a deletion (RFC
// 1939 section 5); any other reply keeps the line and is told as the server's refusal, with
// its reply (RefusedDeletionText); no reply at all keeps the line, tells of the time-out
// ("... If you wish to delete messages, please reconnect.") and ends the session.
// Throws TransferError when the command cannot be sent.
QCoro::Task<void> DeleteMessage(Pop3Session& session, int number);

// "The mail server refused to delete the message. Its answer was:", an empty line, and the
// server's reply (untrusted; cut at 512 characters with an ellipsis).
QString RefusedDeletionText(const QString& reply);

}  // namespace kel
