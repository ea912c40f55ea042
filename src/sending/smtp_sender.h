// Sending one message through the SMTP gateway (RFC 5321), and the message text that goes out
// (RFC 5322, with MIME where the text needs it: RFC 2045, 2047).
//
// SendMail is a coroutine (a QCoro task) that runs one lock-step dialogue on the caller's socket: connect, greeting, HELO (or,
// on a protected connection, EHLO, STARTTLS and EHLO again, and AUTH), MAIL
// FROM, one RCPT TO per recipient (following a 551 forward path), DATA, the header block and
// body, the end of data, QUIT. It shows each step in the status window, tells the user about
// every failure itself, with the server's own reply where there is one, and answers only
// whether the message was accepted. It never throws. A stop request (SmtpRequest::stopped)
// ends it at once, quietly.
//
// A redirect (MailFields::Resend) sends the original message as it was received, header and
// body byte for byte, with only the Resent-* fields put in front of it (RFC 5322 section
// 3.6.6), so that its MIME structure, character set and attachments arrive intact.
//
// The message is built from the compose window's fields as they stand when sending begins;
// nothing of the window is changed. Every line on the wire ends with CR LF. A body line that
// begins with "." gets a second "." (RFC 5321 section 4.5.2), a bare CR or LF in the body
// becomes CR LF, and a body with a line over 998 octets (RFC 5322 section 2.1.1) goes out
// quoted-printable, so that the data can never end early or be refused for its line length.
// A body that is not ASCII goes out as 8bit only to a server whose EHLO reply offered
// 8BITMIME (RFC 6152, with BODY=8BITMIME on MAIL FROM); otherwise as quoted-printable.
// Header values that hold CR or LF are refused before anything is sent.
//
// Each reply is awaited for a bounded time (RFC 5321 section 4.5.3.2). Every wait (the
// connect, a reply, the TLS handshake, a message box) suspends the task and gives the thread
// back to its event loop, with no nested loop: the windows stay live, and several sends run
// side by side, each on its own socket. A reply over several lines
// ("250-...") is read to its last line, whose code counts; a reply of more than
// kMaxReplyLines lines or kMaxReplyChars characters ends the dialogue.
//
// Re-entry: the socket may be destroyed by a handler that runs while a reply is awaited (its
// window closed): the task then ends with false as soon as it is resumed and touches nothing
// else, since the status port may have gone with the window. The prompts must outlive the
// task.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/line_socket.h"
#include "text/mime_message.h"

class QHostAddress;

namespace kel {

class LineSocket;
class Prompts;

// The product name written into the X-Mailer header of every message.
inline const QString kMailerName = QStringLiteral("Halvey's Kelvadon ver 2.0");

// Most lines one server reply may have; RFC 5321 sets no limit, this keeps a hostile server
// from holding the dialogue for ever.
inline constexpr int kMaxReplyLines = 1000;
// Most text one reply may hold over all its lines. RFC 5321 section 4.5.3.1.5 limits a reply
// line to 512 octets; the socket takes lines of up to 1 MiB, and a thousand of those would
// hold a gigabyte.
inline constexpr qsizetype kMaxReplyChars = qsizetype(1) << 20;

// The header line of a reply that a rule sent at once (RFC 3834 section 5): it tells the
// receiving side that the message was made by a program, so that no autoresponder answers it.
inline const QString kAutoRepliedField = QStringLiteral("Auto-Submitted: auto-replied");

// Longest line of a message, CR LF excluded (RFC 5322 section 2.1.1).
inline constexpr int kMaxMessageLine = int(kMaxLineOctets);

// The status window, as the dialogue uses it.
class SendStatus {
public:
    virtual ~SendStatus() = default;
    virtual void SetStatusText(const QString& text) = 0;
    virtual void ShowStatus() = 0;
    virtual void HideStatus() = 0;
};

// What is sent, read from the compose window when sending begins.
struct MailFields {
    QString From;     // the sender line: "Real Name <address>" (the hidden TxtFrom)
    QString To;       // recipients, comma-separated, also the To header as typed
    QString CC;       // further recipients, also the CC header as typed
    QString Subject;
    QString Body;     // lines separated by CR LF (a bare CR or LF counts as a line break)
    bool AutoReplied = false;  // a reply made by a rule: the header carries kAutoRepliedField
    // A redirect: the whole original message as it was received (untrusted bytes). When not
    // empty it goes out in place of Subject and Body, with the Resent-* fields of From, To,
    // CC and the request's date and Message-ID in front (ResendData).
    QByteArray Resend = QByteArray();
    QStringList MarkFields = {};  // whole header lines put after those (none holds CR or LF)
    // A reply's In-Reply-To and References values (message ids, RFC 5322 section 3.6.4);
    // "" writes no field.
    QByteArray InReplyTo = QByteArray();
    QByteArray References = QByteArray();
    // Files sent with the text: the message goes out as multipart/mixed (BuildMimeBody).
    QList<OutgoingAttachment> Attachments = {};
};

// Longest wait for each reply, in milliseconds (RFC 5321 section 4.5.3.2 suggests 5 minutes
// for the greeting, MAIL and RCPT, 2 for DATA and 10 for the end of data). The connect uses
// the greeting's wait. QUIT is answered at once by any server; its wait is short because the
// message has been accepted by then.
struct SmtpWaits {
    int greetingMs = 5 * 60 * 1000;
    int heloMs = 5 * 60 * 1000;
    int mailMs = 5 * 60 * 1000;
    int rcptMs = 5 * 60 * 1000;
    int dataMs = 2 * 60 * 1000;
    int endOfDataMs = 10 * 60 * 1000;
    int quitMs = 10 * 1000;
};

// How and where one message is sent.
struct SmtpRequest {
    QString host;           // the SMTP gateway
    quint16 port = 25;
    // The name given with HELO or EHLO; "" gives HeloName() of the local end of the
    // connection, once it is open.
    QString heloName;
    QString replyTo;        // the "Reply to address" setting; "" writes no Reply-To header
    QDateTime date;         // the Date header's moment
    QString messageId;      // the Message-ID header's value, angle brackets included
    SmtpWaits waits;
    // Plain: HELO and no login, as a plain gateway on port 25 expects. Implicit: TLS from the
    // first byte (port 465, RFC 8314). Upgradable: STARTTLS is required (port 587, RFC 3207);
    // a server that does not offer it, or refuses it, gets nothing more. On both protected
    // kinds EHLO is sent (again after STARTTLS, whose earlier answer no longer counts), and
    // when `user` is not empty and the server offers AUTH PLAIN or AUTH LOGIN (RFC 4954,
    // 4616), the login is made with the first of the two that is offered. The password is
    // never sent over a plain connection, shown or put in the status window.
    TlsUse tls = TlsUse::Plain;
    QString user;
    QString password;
    // Not empty: the password is the first line of this command's output
    // (mailbox/login_secret.h), got when the login is made, in place of `password`.
    QString passwordCommand = QString();
    // The password is an OAuth2 access token: the login is AUTH OAUTHBEARER when the server
    // offers it, else AUTH XOAUTH2 (mailbox/sasl.h), once the server offers any AUTH.
    bool passwordIsToken = false;
    // Asked before each step and after each wait; true ends the dialogue at once, with
    // nothing shown (the user asked for it: Stop, or the program's end). The caller also
    // abandons or closes the socket, so that a wait under way ends now. Null: never.
    std::function<bool()> stopped = nullptr;
};

// The code of a reply line: the number formed by the leading digits within its first three
// characters, 0 when there are none ("250 ok" 250, "25x" 25, "x250" 0).
int ReplyCode(const QString& line);

// The recipient addresses of a To and a CC field: the two lists joined by a comma, quoted
// display names removed (StripQuoted), split at commas, each piece's address taken with
// ExtractAddress and trimmed. Empty pieces give no address. A semicolon is part of an address.
QStringList RecipientAddresses(const QString& to, const QString& cc);

// `moment` as an RFC 5322 date: "22 Dec 2026 13:38:55 +0000" (day without padding, English
// month, four-digit year, time with seconds, the moment's offset from UTC).
QString MessageDate(const QDateTime& moment);

// A new Message-ID (RFC 5322 section 3.6.4), "<unique@domain>": the domain is the part of
// `senderAddress` after its last "@", or `fallbackDomain` when it has none. Unique through
// the time and random bits.
QString NewMessageId(const QString& senderAddress, const QString& fallbackDomain,
                     const QDateTime& moment);

// This machine's fully qualified domain name: its host name when that is a domain name of at
// least two labels that is not "localhost" or under "localhost.", else "". Asks no resolver,
// so it never waits.
QString FullyQualifiedHostName();

// `address` as an address literal (RFC 5321 section 4.1.3): "[192.0.2.1]", "[IPv6:2001:db8::1]"
// (an IPv4 address mapped into IPv6 as the IPv4 one, a scope left out). "" for a null address.
QString AddressLiteral(const QHostAddress& address);

// The name given with HELO or EHLO (RFC 5321 section 4.1.1.1, 2.3.5): the fully qualified
// domain name when there is one, else the address literal of `localEnd`, the address of our
// end of the connection; never a short name or "localhost", which strict servers refuse.
QString HeloName(const QHostAddress& localEnd);
// The same for a connection from the loopback address 127.0.0.1.
QString HeloName();

// `address` with a domain that is an IP address written as an address literal, as RFC 5321
// section 4.1.3 wants it in a path and strict servers require: "ann@127.0.0.1" gives
// "ann@[127.0.0.1]", "ann@::1" gives "ann@[IPv6:::1]". Any other address is returned as it is.
QString WithLiteralDomain(const QString& address);

// The first recipient of a To and a CC field (as RecipientAddresses splits them) whose
// address cannot be a mailbox of an SMTP path (RFC 5321 section 4.1.2): one holding a blank,
// a control character, one of < > ( ) \, more than one "@" or one at either end, or brackets
// that are not a domain literal after the "@". Returns that recipient as it was typed, or
// nullopt when every address is usable.
std::optional<QString> UnusableRecipient(const QString& to, const QString& cc);

// The name of the first header value of `mail` (with the Reply-To setting `replyTo`) that
// holds a CR or LF ("From", "To", "CC", "Subject", "Reply-To", "In-Reply-To", "References"),
// or nullopt when none does.
std::optional<QString> FieldWithLineBreak(const MailFields& mail, const QString& replyTo);

// The whole data of a message as it goes out after DATA: the header block (Subject, From,
// Date, X-Mailer, To, Reply-To when `replyTo` is not blank (trimmed), CC when it is not blank,
// Message-ID, In-Reply-To and References when set (References folded between its ids),
// kAutoRepliedField when `mail.AutoReplied`, mail.MarkFields, then MIME-Version,
// Content-Type
// and Content-Transfer-Encoding when a text holds non-ASCII characters or the body needs
// quoted-printable), an empty line, the body with its line ends made CR LF and its lines
// dot-stuffed, CR LF, and the "." line that ends the data. A body that is not ASCII is 8bit
// when `eightBit` (the server offered 8BITMIME), else quoted-printable. With attachments the
// MIME fields and the body are BuildMimeBody's (multipart/mixed: the text under the same
// rule, each file in base64). With mail.Resend set, ResendData instead.
// Non-ASCII header text and over-long header values become RFC 2047 encoded words (for
// address lists, only the display names, and the list is folded between addresses). No body
// line is longer than kMaxMessageLine octets; a header line is only when a single address
// without a display name is that long. The header values must hold no CR or LF
// (FieldWithLineBreak).
QByteArray MessageData(const MailFields& mail, const QString& replyTo, const QDateTime& date,
                       const QString& messageId, bool eightBit = false);

// The data of a redirect: Resent-Date (`date`), Resent-From (mail.From), Resent-To (mail.To),
// Resent-Cc (mail.CC, when not blank), Resent-Message-ID (`messageId`) and mail.MarkFields,
// encoded as MessageData encodes From, To and CC; then mail.Resend as it is, except that its
// Return-Path fields are left out (the delivering server writes its own, RFC 5321 section
// 4.4), its line ends are made CR LF and its lines dot-stuffed; then the "." line.
QByteArray ResendData(const MailFields& mail, const QDateTime& date, const QString& messageId);

// True when the data of `mail` holds octets above 127 in its body (MessageData sends them as
// 8bit only when `eightBit`; a redirect's always as they are; an attachment's never, being
// base64): MAIL FROM then carries BODY=8BITMIME where the server offered it.
bool BodyHoldsEightBit(const MailFields& mail);

// Sends `mail` as described at the top of this file, over `socket` (a closed socket of the
// compose window, owned by the caller). Returns true when the server accepted the message
// (a 2xx reply to the end of data); QUIT follows, and its fate does not change the result.
// On every way out the status window is hidden. Failures shown to the user (and the result
// false): "Not Connected" (no icon) when the connection could not be made; the server's reply
// (beep, critical icon) when it refuses a step, without the beep when it refuses the last
// RCPT TO; the error's description (beep, critical icon) when the connection breaks, a
// reply is not in time, a header value holds a line break, there is no recipient or one
// that is no mail address (UnusableRecipient; named, and nothing is sent), a redirect whose
// message holds a line over kMaxMessageLine octets (nothing is sent: it could not arrive
// unchanged). The connection is
// left open after a failure for the caller to close. A stop request gives false and shows
// nothing. A message accepted after a 551 reply sent it to the forward path the server
// named: a notice (exclamation icon, without taking the keyboard) tells the user which
// address went where.
// The task keeps its own copies of `mail` and `request`; `socket` may be destroyed at any
// time, `status` must live as long as the socket does, `prompts` until the task has ended.
QCoro::Task<bool> SendMail(LineSocket& socket, MailFields mail, SmtpRequest request,
                           SendStatus& status, Prompts& prompts);

}  // namespace kel
