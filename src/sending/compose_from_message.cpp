/*
 * Turns a mailbox message into an outgoing reply, forward or redirect, and also fills the feedback
 * messages. ComposeCommand (the user's command) and rules both go through ComposeFromMessage,
 * which fetches what is needed, hands plain data to ComposeMessage and passes the result to the
 * ComposeOpener. The waiting is kept in the coroutines: they copy the summary and the rule before
 * building, since the session can change during a wait. File helpers report failure by throwing,
 * and ComposeFromMessage turns that into one box for the user. The user's command borrows rule
 * element 0 as its scratch rule and resets it afterwards.
 */
#include "sending/compose_from_message.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QObject>
#include <optional>
#include <stdexcept>

#include "mailbox/mail_check.h"
#include "mailbox/message_ops.h"
#include "mailbox/pop3_session.h"
#include "mailbox/socket_transfer.h"
#include "platform/private_file.h"
#include "platform/prompts.h"
#include "rules/rule_sends.h"
#include "sending/smtp_sender.h"
#include "text/header_text.h"
#include "text/helpers.h"
#include "text/message_display.h"

namespace kel {

namespace {

// Composed bodies use CRLF between lines, whatever the source had.
const QString kCrLf = QStringLiteral("\r\n");

// Rule flags can be stored as 1 or -1, and both count as set.
bool IsOn(qint16 value) { return value == 1 || value == -1; }

// Throws the text as UTF-8; ComposeFromMessage reads it back with fromStdString, so translated
// messages survive the trip.
[[noreturn]] void Refuse(const QString& text) { throw std::runtime_error(text.toStdString()); }

// The unfolded value of the first field `name` (lower case, with its colon) of `header`, or
// nullopt when there is none.
std::optional<QByteArray> FieldValue(QByteArrayView header, QByteArrayView name) {
    // An empty `value` means the field is still being looked for; once set, lines that begin with
    // a blank or tab are joined to it with one space, and the first other line ends the search.
    // "Content-Type: text/plain;" followed by an indented "charset=utf-8" gives "text/plain;
    // charset=utf-8". A later field of the same name is ignored.
    std::optional<QByteArray> value;
    for (QByteArrayView line : header.toByteArray().split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        if (value) {
            if (!line.startsWith(' ') && !line.startsWith('\t')) break;
            *value += ' ' + line.trimmed().toByteArray();
        } else if (line.size() >= name.size() &&
                   line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0) {
            value = line.sliced(name.size()).trimmed().toByteArray();
        }
    }
    return value;
}

// The body of a single text/plain part in its declared character set, or nullopt when the
// message is something else or the character set says nothing more than ReadTextFile knows.
std::optional<QString> PlainTextBody(QByteArrayView header, QByteArrayView body) {
    // A missing encoding field passes, as do the three encodings that leave the bytes as they are.
    // Base64 or quoted-printable would need decoding first, so those messages are left to the
    // caller's fallback. Splitting at "(" drops a comment after the value.
    if (const auto encoding = FieldValue(header, "content-transfer-encoding:")) {
        const QByteArray e = encoding->split('(').first().trimmed().toLower();
        if (e != "7bit" && e != "8bit" && e != "binary") return std::nullopt;
    }
    const auto type = FieldValue(header, "content-type:");
    if (!type) return std::nullopt;
    const QList<QByteArray> parts = type->split(';');
    if (parts.first().trimmed().toLower() != "text/plain") return std::nullopt;
    QByteArray charset;
    // Starts at 1 because part 0 is the media type. Quotes around the value are removed:
    // charset="iso-8859-2" gives iso-8859-2. The first charset parameter wins.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") continue;
        charset = parameter.mid(equals + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        break;
    }
    // US-ASCII says nothing about 8-bit text that carries it anyway: UTF-8 or Latin-1 then.
    const QByteArray lower = charset.toLower();
    if (charset.isEmpty() || lower == "us-ascii" || lower == "ascii") return std::nullopt;
    return DecodeCharset(body, charset);
}

// A beep and a box without icon, as every failure of a composition is told.

}  // namespace

QString ReadTextFile(const QString& path) { return DecodeWireText(ReadFileBytes(path)); }

// Reads at most kMaxComposeFileBytes and throws on an error or a longer file, so a caller never
// gets a cut text that looks complete.
QByteArray ReadFileBytes(const QString& path) {
    BoundedRead file = ReadBoundedFile(path, kMaxComposeFileBytes);
    if (!file.Error.isEmpty())
        Refuse(QObject::tr("The file %1 cannot be read: %2").arg(path, file.Error));
    if (file.TooLarge)
        Refuse(QObject::tr("The file %1 is too large to put into a message.").arg(path));
    // Bytes is a member, not a local variable, so without std::move the return would copy it.
    return std::move(file.Bytes);
}

// Differs from ReadFileBytes in that the caller gives the limit, and the refusal tells both the
// file's size and what is allowed. The attachment carries the bare file name, without the folders
// of the path.
OutgoingAttachment ReadAttachment(const QString& path, qint64 maxBytes) {
    const QString name = QFileInfo(path).fileName();
    BoundedRead file = ReadBoundedFile(path, maxBytes);
    if (!file.Error.isEmpty())
        Refuse(QObject::tr("The file %1 cannot be read: %2").arg(path, file.Error));
    if (file.TooLarge)
        Refuse(QObject::tr("The file %1 holds %2, more than the %3 that may be attached to one "
                           "message.")
                   .arg(name, SizeText(file.Size), SizeText(maxBytes)));
    OutgoingAttachment attachment;
    attachment.FileName = name;
    attachment.Content = std::move(file.Bytes);
    // The type is judged by the name and the content together. An unknown or default result
    // becomes application/octet-stream, the general type for plain bytes.
    const QMimeType type = QMimeDatabase().mimeTypeForFileNameAndData(name, attachment.Content);
    attachment.ContentType = type.isValid() && !type.isDefault()
                                 ? type.name()
                                 : QStringLiteral("application/octet-stream");
    return attachment;
}

// Counts the raw contents, before any transfer encoding makes them longer.
qint64 AttachmentBytes(const QList<OutgoingAttachment>& attachments) {
    qint64 total = 0;
    for (const OutgoingAttachment& attachment : attachments) total += attachment.Content.size();
    return total;
}

// Splits at the first empty line, with CRLF ends tried before bare LF. When PlainTextBody knows
// the character set, the header and the body are decoded separately, because the body's set says
// nothing about the header. In the other cases the whole message goes through DecodeWireText.
QString MessageText(const QByteArray& message) {
    qsizetype split = message.indexOf("\r\n\r\n");
    // Skips the separator itself: four bytes for CRLF CRLF, two for LF LF. The value means nothing
    // while `split` is negative, and that case returns before it is used.
    qsizetype bodyAt = split + 4;
    if (split < 0) {
        split = message.indexOf("\n\n");
        bodyAt = split + 2;
    }
    if (split < 0) return DecodeWireText(message);
    const QByteArrayView header = QByteArrayView(message).first(split);
    const QByteArrayView body = QByteArrayView(message).sliced(bodyAt);
    const std::optional<QString> decoded = PlainTextBody(header, body);
    if (!decoded) return DecodeWireText(message);
    return DecodeWireText(header) + QStringLiteral("\r\n\r\n") + *decoded;
}

bool operator==(const OutgoingAttachment& a, const OutgoingAttachment& b) {
    return a.FileName == b.FileName && a.ContentType == b.ContentType && a.Content == b.Content;
}

namespace {

// An id of the form "<...>" that can go into a header line as it is: printable ASCII without
// blanks or further angle brackets, short enough for one line with the field's name.
bool UsableMessageId(QByteArrayView id) {
    // "In-Reply-To: " is 13 characters; sizeof also counts the closing zero, hence the - 1. An id
    // of exactly kMaxMessageLine - 13 bytes still fits on its line.
    constexpr qsizetype kLongestId = kMaxMessageLine - qsizetype(sizeof("In-Reply-To: ") - 1);
    if (id.size() < 3 || id.size() > kLongestId || !id.startsWith('<') || !id.endsWith('>'))
        return false;
    // Looks at the characters between the brackets only. Refusing control characters keeps a
    // received id from breaking the line and adding header fields of its own.
    for (qsizetype i = 1; i + 1 < id.size(); ++i) {
        const auto c = uchar(id[i]);
        if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>') return false;
    }
    return true;
}

// The ids of a References or In-Reply-To value (untrusted): each "<...>" in order, the usable
// ones only; phrases and comments between them are left out.
QList<QByteArray> MessageIds(QByteArrayView value) {
    QList<QByteArray> ids;
    qsizetype at = 0;
    // Moves past each closing bracket, so the loop always advances. From "<<a> <b>" the first
    // piece is "<<a>", refused for its inner bracket, and the result is <b> alone. An opening
    // bracket that is never closed ends the search.
    while ((at = value.indexOf('<', at)) >= 0) {
        const qsizetype end = value.indexOf('>', at);
        if (end < 0) break;
        const QByteArrayView id = value.sliced(at, end - at + 1);
        if (UsableMessageId(id)) ids << id.toByteArray();
        at = end + 1;
    }
    return ids;
}

}  // namespace

// Builds In-Reply-To from the original's own id, and References from the original's chain with
// that id added at the end. Without exactly one usable id of its own both stay empty, and the
// reply starts a new thread.
ReplyThread ReplyThreading(const MimeMessage& original) {
    ReplyThread thread;
    // The field holds one id; blanks or a comment around it do not count (RFC 5322 CFWS).
    const QList<QByteArray> own = MessageIds(original.MessageId);
    if (own.size() != 1) return thread;
    const QByteArray id = own.first();
    thread.InReplyTo = id;
    QList<QByteArray> ids = MessageIds(original.References);
    // An original without References may still name its parent in In-Reply-To. That is used when
    // it holds a single id; with several, it is unclear which one is the parent.
    if (ids.isEmpty()) {
        const QList<QByteArray> parents = MessageIds(original.InReplyTo);
        if (parents.size() == 1) ids = parents;
    }
    ids << id;
    // Keeps the first id, the root of the thread, and the newest ones. With a limit of 5 and 8
    // ids, mid(8 - 5 + 1) gives the last 4, and with the first that makes 5. The original's own id
    // is last, so it is kept.
    if (ids.size() > kMaxReferenceIds) ids = ids.mid(0, 1) + ids.mid(ids.size() - kMaxReferenceIds + 1);
    thread.References = ids.join(' ');
    return thread;
}

QString Attribution(const QString& name, const QDateTime& date) {
    if (!date.isValid()) return name + QStringLiteral(" wrote:");
    return QStringLiteral("On %1, %2 wrote:").arg(MessageDate(date), name);
}

namespace {

// The text of `message` and of the messages inside it, each of those under a short header of
// its own, lines separated by LF.
QString TextWithEmbedded(const MimeMessage& message) {
    // Plain text is preferred when the message has both kinds, since HTML has to be converted and
    // loses its layout. A message with neither gives an empty text, and its inner messages still
    // follow.
    QString text = message.HasPlain  ? message.PlainText
                   : message.HasHtml ? HtmlToPlainText(message.HtmlText)
                                     : QString();
    for (const MimeMessage& inner : message.Embedded) {
        // Makes sure the separator starts on a line of its own when the text before it does not
        // end with a line break.
        if (!text.isEmpty() && !text.endsWith(u'\n')) text += u'\n';
        text += QStringLiteral("\n-------- Message inside --------\n");
        if (!inner.From.isEmpty()) text += QStringLiteral("From: ") + inner.From + u'\n';
        if (inner.Date.isValid()) text += QStringLiteral("Date: ") + MessageDate(inner.Date) + u'\n';
        text += QStringLiteral("Subject: ") + inner.Subject + QStringLiteral("\n\n");
        // Recursion handles messages nested in nested messages; each level puts its own short
        // header before its text.
        text += TextWithEmbedded(inner);
    }
    return text;
}

// Walks the message and then the messages inside it, so outer attachments come before inner ones
// and all land in one flat list.
void CollectAttachments(const MimeMessage& message, QList<OutgoingAttachment>& attachments) {
    for (const MimeAttachment& part : message.Attachments) {
        OutgoingAttachment file;
        // The name comes from a received message, so it is passed through SafeFileName before it
        // is used. The test for a missing name below looks at the original one, because the
        // cleaned name may no longer be empty.
        file.FileName = SafeFileName(part.FileName);
        // A part without a name (an image an HTML text showed) gets one that says its kind.
        if (part.FileName.trimmed().isEmpty()) {
            const QString suffix = QMimeDatabase().mimeTypeForName(part.ContentType).preferredSuffix();
            if (!suffix.isEmpty()) file.FileName += u'.' + suffix;
        }
        file.ContentType = part.ContentType.isEmpty() ? QStringLiteral("application/octet-stream")
                                                      : part.ContentType;
        file.Content = part.Content;
        attachments << file;
    }
    for (const MimeMessage& inner : message.Embedded) CollectAttachments(inner, attachments);
}

}  // namespace

// Gives the readable text with CRLF line ends and no line above kMaxMessageLine UTF-16 units. Line
// ends are first reduced to LF, so that the split sees one kind whatever the source used.
QString IncludedText(const QByteArray& message, const MimeMessage& parsed) {
    // Without an empty line there is no body to tell from the header: the text as it is.
    QString text = !message.contains("\r\n\r\n") && !message.contains("\n\n")
                       ? DecodeWireText(message)
                       : TextWithEmbedded(parsed);
    text = UnixLines(text);
    QString out;
    // Each LF grows by a CR; the extra 1/64 covers that when lines average 64 characters, so the
    // string seldom has to be moved.
    out.reserve(text.size() + text.size() / 64);
    bool first = true;
    for (const QStringView line : QStringView(text).split(u'\n')) {
        if (!first) out += kCrLf;
        first = false;
        qsizetype at = 0;
        // Cuts a long line into pieces: with a limit of 10, a line of 25 becomes 10, 10 and 5. A
        // line of exactly the limit is left whole.
        while (line.size() - at > kMaxMessageLine) {
            qsizetype piece = kMaxMessageLine;
            // A character outside the basic plane takes two units. If the piece would end between
            // them, it is made one shorter so that the pair goes together into the next piece.
            if (line[at + piece - 1].isHighSurrogate()) --piece;
            out += line.sliced(at, piece);
            out += kCrLf;
            at += piece;
        }
        out += line.sliced(at);
    }
    return out;
}

QList<OutgoingAttachment> ForwardedAttachments(const MimeMessage& parsed) {
    QList<OutgoingAttachment> attachments;
    CollectAttachments(parsed, attachments);
    return attachments;
}

// Does no waiting and no file access: everything comes in as arguments, so the same input gives
// the same message. `messageBytes` may be a whole message, a header alone or empty; without a body
// only the threading fields and the date can be drawn from it.
OutgoingMessage ComposeMessage(const MessageInfo& info, const RuleRecord& rule,
                               const QString& subjectPrefix, bool includeText, bool quoteText,
                               const QByteArray& messageBytes, const QString& replyText) {
    const MimeMessage parsed = ReadMimeMessage(messageBytes);
    OutgoingMessage message;
    message.Subject = subjectPrefix + info.Subject;
    // The recipients depend on the type: a reply goes to the Reply-To address, or to the sender
    // when there is none, while for a forward or redirect the rule's File field holds the
    // addresses.
    if (rule.RuleType == RuleReply)
        message.To = info.ReplyTo.isEmpty() ? info.FromAddress : info.ReplyTo;
    if (rule.RuleType == RuleForward || rule.RuleType == RuleRedirect) message.To = rule.File;
    if (rule.RuleType == RuleReply && IsOn(rule.ReplyAll)) {
        // The Sender is added when its bare address differs from From's, so a message with the
        // same person in both fields does not name them twice.
        if (!info.SenderAddress.isEmpty() &&
            ExtractAddress(info.SenderAddress) != ExtractAddress(info.FromAddress))
            message.To += QStringLiteral(", ") + info.SenderAddress;
        message.CC = info.Cc;
    }
    if (includeText) {
        const QString text = IncludedText(messageBytes, parsed);
        // The two line breaks at the top leave room above the quotation for the user's own text.
        if (quoteText)
            message.Body = kCrLf + kCrLf + Attribution(info.FromName, parsed.Date) + kCrLf +
                           QuoteText(text);
        else
            message.Body = text;
        if (rule.RuleType == RuleForward) message.Attachments = ForwardedAttachments(parsed);
    }
    // The rule's text goes in front of the included one, so this has to come after the body has
    // been set.
    if (rule.RuleType == RuleReply && !rule.File.isEmpty()) message.Body = replyText + message.Body;
    if (rule.RuleType == RuleReply) {
        const ReplyThread thread = ReplyThreading(parsed);
        message.InReplyTo = thread.InReplyTo;
        message.References = thread.References;
    }
    return message;
}

QCoro::Task<bool> ComposeFromMessage(Pop3Session& session, int number, int ruleIndex,
                                     bool sendNow, QString subjectPrefix, bool includeText,
                                     bool quoteText, ComposeOpener& opener) {
    OutgoingMessage message;
    std::optional<QString> failure;  // told once out of the handlers, which can not wait
    try {
        // Messages are numbered from 1, so 0 is refused. Rule 0 is allowed: it is the scratch rule
        // of the user's own commands.
        if (number < 1 || number >= session.Messages.size())
            Refuse(QObject::tr("Message number %1 is not in the list.").arg(number));
        if (ruleIndex < 0 || ruleIndex >= session.Rules().size())
            Refuse(QObject::tr("Rule number %1 does not exist.").arg(ruleIndex));
        // The full message is fetched only when its text is wanted and no earlier retrieval has
        // left a file. The file name is then kept in the list for the next use.
        if (includeText && session.Messages[number].TempFile.isEmpty()) {
            const QString file = co_await RetrieveMessage(session, number);
            // The session may have been ended (and the list emptied) during the wait.
            if (number >= session.Messages.size()) co_return false;
            if (session.Messages[number].TempFile.isEmpty())
                session.Messages[number].TempFile = file;
        }
        // Copies, not references: the list and the rules can change or vanish during the waits
        // below, and the changes made to `rule` here must not reach the stored one.
        const MessageInfo info = session.Messages[number];
        RuleRecord rule = session.Rules()[ruleIndex];
        const bool byRule = ruleIndex > 0 && sendNow;
        // Nobody sees an unattended message before it goes out, so it is kept narrow: reply to all
        // is switched off here, and a reply with several addresses is cut to the first further
        // down.
        const bool unattended = byRule && !IsOn(rule.Ask);
        if (unattended) rule.ReplyAll = 0;
        const QByteArray bytes =
            info.TempFile.isEmpty() ? QByteArray() : ReadFileBytes(info.TempFile);
        // A redirect without the message would send nothing of it; the failed retrieval has
        // been told already.
        if (rule.RuleType == RuleRedirect && includeText && bytes.isEmpty()) co_return false;
        QString replyText;
        if (rule.RuleType == RuleReply && !rule.File.isEmpty()) replyText = ReadTextFile(rule.File);
        // A reply without the message's text still threads: its header alone gives the
        // fields. The wait may end the session; the reply then goes without them, built from
        // the summary taken above.
        QByteArray header;
        if (rule.RuleType == RuleReply && !includeText && bytes.isEmpty())
            header = co_await FetchHeader(session, number);
        // At most one of the two is filled: the header is fetched only when there are no message
        // bytes.
        message = ComposeMessage(info, rule, subjectPrefix, includeText, quoteText,
                                 bytes.isEmpty() ? header : bytes, replyText);
        if (unattended && rule.RuleType == RuleReply) {
            const QStringList addresses = RecipientAddresses(message.To, QString());
            if (addresses.size() > 1) message.To = addresses.first();
        }
        // Marks what a rule has sent, so that it can be told from mail written by a person.
        // Replies use the AutoReplied flag, other types a header line of their own, and both also
        // get the rule mark.
        message.AutoReplied = byRule && rule.RuleType == RuleReply;
        if (byRule) {
            if (rule.RuleType != RuleReply)
                message.MarkFields << QStringLiteral("Auto-Submitted: auto-generated");
            message.MarkFields << RuleMarkField();
        }
        // A redirect goes out as the message came, not as text that was read from it.
        if (rule.RuleType == RuleRedirect && includeText) message.Resend = bytes;
    } catch (const TransferError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    }
    // Reached with the box still to show, since co_await is not allowed inside a catch handler.
    // The result is false once the user has answered.
    if (failure) {
        session.Ask().Beep();
        co_await session.Wait(session.Ask().Ask(kAppTitle, *failure, MsgIcon::None));
        co_return false;
    }
    co_return co_await opener.OpenComposeLater(message, sendNow);
}

// Avoids piling up prefixes: "RE: Lunch" gets none, "Lunch" gets "Re: ". The comparison includes
// the blank after the colon, so "Re:Lunch" still gets one. A redirect keeps the subject as it is.
QString SubjectPrefix(ComposeKind kind, const QString& subject) {
    switch (kind) {
    case ComposeKind::Reply:
        return subject.left(4).compare(QStringLiteral("Re: "), Qt::CaseInsensitive) == 0
                   ? QString()
                   : QStringLiteral("Re: ");
    case ComposeKind::Forward:
        return subject.left(5).compare(QStringLiteral("Fwd: "), Qt::CaseInsensitive) == 0
                   ? QString()
                   : QStringLiteral("Fwd: ");
    case ComposeKind::Redirect:
        break;
    }
    return QString();
}

QCoro::Task<void> ComposeCommand(Pop3Session& session, RuleList& rules, ComposeKind kind,
                                 int currentNumber, bool replyAll, ComposeOpener& opener) {
    if (currentNumber < 1 || currentNumber >= session.Messages.size()) {
        co_await session.Wait(session.Ask().Ask(kAppTitle, QObject::tr("No message was selected"),
                                                MsgIcon::Critical));
        co_return;
    }
    const QString prefix = SubjectPrefix(kind, session.Messages[currentNumber].Subject);
    // Element 0 serves as the rule of this one command, so ComposeFromMessage needs no second path
    // for commands. It is passed as index 0 with sendNow false, which keeps the result from being
    // treated as a rule's work.
    RuleRecord& scratch = rules[0];
    scratch.RuleType = kind == ComposeKind::Reply     ? RuleReply
                       : kind == ComposeKind::Forward ? RuleForward
                                                      : RuleRedirect;
    scratch.ReplyAll = kind == ComposeKind::Reply && replyAll ? 1 : 0;
    // Reset when the composition ends, unless the session (and the window that owns the
    // rules with it) has gone meanwhile.
    struct Reset {
        RuleRecord& rule;
        std::shared_ptr<const bool> alive;
        ~Reset() {
            if (!*alive) return;
            rule.RuleType = 0;
            rule.ReplyAll = 0;
        }
    } reset{scratch, session.Alive()};
    // The text is always included; it is quoted for a reply or forward but not for a redirect,
    // which is sent on unchanged.
    co_await ComposeFromMessage(session, currentNumber, 0, false, prefix, true,
                                kind != ComposeKind::Redirect, opener);
}

// Comments and questions start with an empty body, while bug reports and newsletter requests get a
// form to fill in. The message is only built here; showing or sending it is up to the caller.
OutgoingMessage FeedbackMessage(FeedbackKind kind, const QString& supportAddress) {
    OutgoingMessage message;
    message.To = supportAddress;
    switch (kind) {
    case FeedbackKind::Comment:
        message.Subject = QStringLiteral("A comment about Halvey's Kelvadon");
        break;
    case FeedbackKind::Question:
        message.Subject = QStringLiteral("A question about Halvey's Kelvadon");
        break;
    case FeedbackKind::BugReport:
        message.Subject = QStringLiteral("Bug report");
        message.Body = QStringLiteral("Problem description: ") + kCrLf + kCrLf +
                       QStringLiteral("Steps to reproduce the problem: ") + kCrLf + kCrLf +
                       QStringLiteral("Halvey's Kelvadon version, OS type, hardware and any "
                                      "other relevant information: ");
        break;
    case FeedbackKind::Newsletter:
        message.Subject = QStringLiteral("Subscribe Halvey's Kelvadon newsletter");
        message.Body = QStringList{QStringLiteral("Name: "), QStringLiteral("Email: "),
                                   QStringLiteral("Company: "), QStringLiteral("Phone: "),
                                   QStringLiteral("Address: "), QStringLiteral("City: "),
                                   QStringLiteral("State/Prov.: "), QStringLiteral("Country: "),
                                   QStringLiteral("Comments: ")}
                           .join(kCrLf);
        break;
    }
    return message;
}

}  // namespace kel
