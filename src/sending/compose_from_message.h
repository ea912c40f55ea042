// Replies, forwards and redirects of a listed message, and the Help menu's feedback messages.
//
// ComposeFromMessage turns one message of the last check into an OutgoingMessage: the
// recipients from the message's summary or the rule's targets, the subject with its prefix,
// and the body from the whole message, fetched with RETR when it has not been retrieved yet
// (message_ops.h; the file then belongs to the message's record and is reused). The result
// goes to a ComposeOpener, which shows it in a compose window or sends it at once.
//
// The message is read through the MIME model (mime_message.h): a reply or forward quotes its
// decoded text (the plain part, else the HTML part turned into text), a reply carries the
// threading fields of RFC 5322 section 3.6.4, and a forward takes the original's attachments
// along, each attached again with its decoded name, type and bytes. A redirect keeps the
// message's bytes as they are (OutgoingMessage::Resend). The reply text file is read as UTF-8
// when it is valid UTF-8, else as Latin-1, so that no byte is lost. Both files are untrusted
// and are never run. A file over kMaxComposeFileBytes is refused.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include "rules/rule_table.h"
#include "text/mime_message.h"

namespace kel {

class Pop3Session;
struct MessageInfo;

// Longest file read into a message (the retrieved message, a reply text, an inserted file).
inline constexpr qint64 kMaxComposeFileBytes = qint64(32) << 20;

// Two attachments are the same when name, type and bytes are.
bool operator==(const OutgoingAttachment& a, const OutgoingAttachment& b);

// What a compose window is filled with. Body lines are separated by CR LF.
struct OutgoingMessage {
    QString Body;
    QString Subject;
    QString To;
    QString CC;
    // A reply that a rule sent at once (RFC 3834): it goes out with "Auto-Submitted:
    // auto-replied".
    bool AutoReplied = false;
    // A redirect: the original message as it was retrieved, sent unchanged under Resent-*
    // fields (MailFields::Resend); "" for everything else.
    QByteArray Resend = QByteArray();
    // More header lines of what a rule sent at once: Auto-Submitted: auto-generated for a
    // forward or redirect, and the rule mark (RuleMarkField, rule_sends.h) for all of them.
    QStringList MarkFields = {};
    // A reply's threading fields (RFC 5322 section 3.6.4): In-Reply-To holds the original's
    // Message-ID, References the ids of the thread separated by blanks, angle brackets
    // included; "" when the original gave no usable Message-ID (ReplyThreading).
    QByteArray InReplyTo = QByteArray();
    QByteArray References = QByteArray();
    // The files that go with the message, in order: a forward's are the original's
    // attachments. The compose window lists them, and the user may add and remove some.
    QList<OutgoingAttachment> Attachments = {};
    bool operator==(const OutgoingMessage&) const = default;
};

// Most message ids a reply's References keeps (the first of the thread and the latest ones),
// so that a long thread does not make the field grow without bound.
inline constexpr int kMaxReferenceIds = 20;

struct ReplyThread {
    QByteArray InReplyTo;
    QByteArray References;
};

// The threading fields of a reply to `original` (RFC 5322 section 3.6.4): In-Reply-To is its
// Message-ID (the one id the field holds, blanks and comments around it left out); References is its References followed by its Message-ID, or, when it has no
// References but an In-Reply-To of one id, that id followed by its Message-ID. Only ids of
// the form "<...>" without blanks, controls or non-ASCII characters, short enough for one
// header line (kMaxMessageLine), are taken; the others are left out. At most
// kMaxReferenceIds ids: the first and the latest. Both empty when the Message-ID is not usable.
ReplyThread ReplyThreading(const MimeMessage& original);

// The line that introduces a quoted text: "On <date>, <name> wrote:", the date as the
// message's own (its offset from UTC, MessageDate's form), or "<name> wrote:" when the date
// is invalid.
QString Attribution(const QString& name, const QDateTime& date);

// The text of the whole message `message` (untrusted bytes) that a reply or forward includes,
// lines separated by CR LF: the decoded plain part, else the HTML part as text
// (HtmlToPlainText), else ""; then the text of each message inside it (message/rfc822),
// under a line "-------- Message inside --------" and its From, Date and Subject. A line
// longer than kMaxMessageLine characters (RFC 5322 section 2.1.1) is broken into lines of
// that length, so that the text box shows it at once and the reply keeps to it. A text
// without an empty line, that has no header to read, is included whole (as ReadTextFile
// reads a file).
QString IncludedText(const QByteArray& message, const MimeMessage& parsed);

// The attachments a forward of `parsed` takes along: every attachment of the message, then
// those of the messages inside it, in order, each with its decoded name (SafeFileName; one
// without a name is "attachment" with the usual suffix of its type, "attachment.png"), type
// and bytes.
QList<OutgoingAttachment> ForwardedAttachments(const MimeMessage& parsed);

// Compose windows for a message. OpenCompose shows one filled with `message` for the user
// and returns true once it is shown. OpenComposeLater does the same when `sendNow` is false;
// otherwise the window stays hidden, its message is sent at once and the window closed, and
// the task ends with whether the server accepted the message (the caller is suspended
// meanwhile, the thread's event loop running on).
class ComposeOpener {
public:
    virtual ~ComposeOpener() = default;
    virtual bool OpenCompose(const OutgoingMessage& message) = 0;
    virtual QCoro::Task<bool> OpenComposeLater(OutgoingMessage message, bool sendNow) = 0;
};

// The message built for `info` under `rule` (Reply, Forward or Redirect), given the whole
// message `message` as retrieved (untrusted bytes, "" when it could not be) and the reply
// text `replyText` (the content of the rule's File, "" when it has none). Pure: reads no file.
// - Subject: `subjectPrefix` + the message's subject.
// - To: Reply: the Reply-To value, else the From address; with ReplyAll (1 or -1) also ", " +
//   the Sender address when it is present and its address differs from the From address.
//   Forward and Redirect: the rule's File (its target addresses).
// - CC: Reply with ReplyAll: the message's CC value.
// - Body, when `includeText`: with `quoteText` two empty lines, the Attribution (FromName and
//   the message's date) and the quoted text (QuoteText of IncludedText), else the text as it
//   is; a Reply rule's reply text goes in front, with nothing in between.
// - Reply: InReplyTo and References (ReplyThreading). Forward with `includeText`: the
//   message's attachments (ForwardedAttachments).
OutgoingMessage ComposeMessage(const MessageInfo& info, const RuleRecord& rule,
                               const QString& subjectPrefix, bool includeText, bool quoteText,
                               const QByteArray& message, const QString& replyText);

// Builds the message for message `number` of the session under rule `ruleIndex` of the
// session's rules (0 is the scratch rule of the user's commands) and hands it to `opener`
// with `sendNow`. A Redirect carries the message file's bytes in Resend; a reply its threading
// fields and a forward the message's attachments (ComposeMessage). When `includeText`
// is set and the message has no file yet, it is fetched (RetrieveMessage; a failed retrieval
// leaves the text empty). A reply without the text whose message has no file reads the
// message's header (FetchHeader, "TOP n 0") for its threading fields; when that gives none
// the reply goes without them. What a stored rule (`ruleIndex` above 0) sends at once (`sendNow`)
// is marked: a reply AutoReplied, and every kind with its MarkFields; a window that the user
// edits and sends, and the user's own replies (the scratch rule), are not. A reply that
// nobody sees before it goes (sent at once by a rule that does not ask) goes to one address
// only (RFC 3834 section 3.1.5): the first of its To when that holds several, without the
// rule's Reply to all and without CC; the user who is asked or shown the window gets it as
// the rule says. A redirect whose message could not be fetched opens nothing (the retrieval
// told why).
// When the message or the reply rule's reply text file cannot be read (a missing file
// included, so that a rule never sends a reply without the text it was set up with), or a
// number or index is out of range: a beep and a message box without icon with the reason,
// and no window is opened. The task ends with what `opener` gave, false when nothing was
// opened. It waits (suspended) for the message to be fetched, for the box that tells a
// failure, and for a message sent at once; it throws SessionGone when the session is
// destroyed meanwhile.
QCoro::Task<bool> ComposeFromMessage(Pop3Session& session, int number, int ruleIndex,
                                     bool sendNow, QString subjectPrefix, bool includeText,
                                     bool quoteText, ComposeOpener& opener);

// The main window's three commands on the current line of the message list.
enum class ComposeKind { Reply, Forward, Redirect };

// "Re: " for a reply unless the subject already begins with it (any case), "Fwd: " for a
// forward likewise, nothing for a redirect.
QString SubjectPrefix(ComposeKind kind, const QString& subject);

// Reply, Forward or Redirect for message `currentNumber` (0 when the list has no current
// line: "No message was selected", critical icon). Sets the scratch rule (rules[0]) to the
// kind, with ReplyAll when `replyAll` (Shift held at the command), composes with the text
// included (quoted for Reply and Forward) into a shown window, and resets the scratch rule.
// A task, as ComposeFromMessage; `rules` and `opener` outlive it.
QCoro::Task<void> ComposeCommand(Pop3Session& session, RuleList& rules, ComposeKind kind,
                                 int currentNumber, bool replyAll, ComposeOpener& opener);

// The Help menu's four feedback messages, to `supportAddress`.
enum class FeedbackKind { Comment, Question, BugReport, Newsletter };
OutgoingMessage FeedbackMessage(FeedbackKind kind, const QString& supportAddress);

// Reads the whole text file `path` (UTF-8 when valid, else Latin-1). Throws
// std::runtime_error with a sentence for the user when it cannot be read or is larger than
// kMaxComposeFileBytes.
QString ReadTextFile(const QString& path);
// The same file's bytes, under the same bound.
QByteArray ReadFileBytes(const QString& path);

// The file `path` as an attachment: its name without the folder, its type as the file's
// content and name suggest (QMimeDatabase; "application/octet-stream" when unknown) and its
// bytes. Throws std::runtime_error with a sentence for the user when it cannot be read or
// is larger than `maxBytes` (the attachment limit), so that no file is read past the bound.
OutgoingAttachment ReadAttachment(const QString& path, qint64 maxBytes);

// The bytes that `attachments` hold together.
qint64 AttachmentBytes(const QList<OutgoingAttachment>& attachments);

// A whole message (untrusted bytes) as text: the header as ReadTextFile reads a file, the
// empty line, and the body in the character set named by the charset parameter of its
// Content-Type (RFC 2045, 2046 section 4.1.2) when the message is a single text/plain part
// (or has no Content-Type) whose Content-Transfer-Encoding is absent, 7bit, 8bit or binary,
// and the character set is known and is not US-ASCII; otherwise as ReadTextFile reads it. A
// message without an empty line is read whole as ReadTextFile reads it.
QString MessageText(const QByteArray& message);

}  // namespace kel
