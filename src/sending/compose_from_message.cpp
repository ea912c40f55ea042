#include "sending/compose_from_message.h"

#include <QFile>
#include <QObject>
#include <optional>
#include <stdexcept>

#include "mailbox/mail_check.h"
#include "mailbox/message_ops.h"
#include "mailbox/pop3_session.h"
#include "mailbox/socket_transfer.h"
#include "platform/prompts.h"
#include "rules/rule_sends.h"
#include "sending/smtp_sender.h"
#include "text/header_text.h"
#include "text/helpers.h"

namespace kel {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

bool IsOn(qint16 value) { return value == 1 || value == -1; }

[[noreturn]] void Refuse(const QString& text) { throw std::runtime_error(text.toStdString()); }

// The unfolded value of the first field `name` (lower case, with its colon) of `header`, or
// nullopt when there is none.
std::optional<QByteArray> FieldValue(QByteArrayView header, QByteArrayView name) {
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
    if (const auto encoding = FieldValue(header, "content-transfer-encoding:")) {
        const QByteArray e = encoding->split('(').first().trimmed().toLower();
        if (e != "7bit" && e != "8bit" && e != "binary") return std::nullopt;
    }
    const auto type = FieldValue(header, "content-type:");
    if (!type) return std::nullopt;
    const QList<QByteArray> parts = type->split(';');
    if (parts.first().trimmed().toLower() != "text/plain") return std::nullopt;
    QByteArray charset;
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
void Tell(Prompts& prompts, const QString& text) {
    prompts.Beep();
    prompts.MessageBox(kAppTitle, text, MsgIcon::None);
}

}  // namespace

QString ReadTextFile(const QString& path) { return DecodeWireText(ReadFileBytes(path)); }

QByteArray ReadFileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        Refuse(QObject::tr("The file %1 cannot be read: %2").arg(path, file.errorString()));
    if (file.size() > kMaxComposeFileBytes)
        Refuse(QObject::tr("The file %1 is too large to put into a message.").arg(path));
    const QByteArray bytes = file.read(kMaxComposeFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        Refuse(QObject::tr("The file %1 cannot be read: %2").arg(path, file.errorString()));
    if (bytes.size() > kMaxComposeFileBytes)
        Refuse(QObject::tr("The file %1 is too large to put into a message.").arg(path));
    return bytes;
}

QString MessageText(const QByteArray& message) {
    qsizetype split = message.indexOf("\r\n\r\n");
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

OutgoingMessage ComposeMessage(const MessageInfo& info, const RuleRecord& rule,
                               const QString& subjectPrefix, bool includeText, bool quoteText,
                               const QString& messageText, const QString& replyText) {
    OutgoingMessage message;
    message.Subject = subjectPrefix + info.Subject;
    if (rule.RuleType == RuleReply)
        message.To = info.ReplyTo.isEmpty() ? info.FromAddress : info.ReplyTo;
    if (rule.RuleType == RuleForward || rule.RuleType == RuleRedirect) message.To = rule.File;
    if (rule.RuleType == RuleReply && IsOn(rule.ReplyAll)) {
        if (!info.SenderAddress.isEmpty() &&
            ExtractAddress(info.SenderAddress) != ExtractAddress(info.FromAddress))
            message.To += QStringLiteral(", ") + info.SenderAddress;
        message.CC = info.Cc;
    }
    if (includeText) {
        if (quoteText)
            message.Body = kCrLf + kCrLf + info.FromName + QStringLiteral(" wrote:") + kCrLf +
                           QuoteText(ExtractBody(messageText));
        else
            message.Body = ExtractBody(messageText);
    }
    if (rule.RuleType == RuleReply && !rule.File.isEmpty()) message.Body = replyText + message.Body;
    return message;
}

bool ComposeFromMessage(Pop3Session& session, int number, int ruleIndex, bool sendNow,
                        const QString& subjectPrefix, bool includeText, bool quoteText,
                        ComposeOpener& opener) {
    OutgoingMessage message;
    try {
        if (number < 1 || number >= session.Messages.size())
            Refuse(QObject::tr("Message number %1 is not in the list.").arg(number));
        if (ruleIndex < 0 || ruleIndex >= session.Rules().size())
            Refuse(QObject::tr("Rule number %1 does not exist.").arg(ruleIndex));
        if (includeText && session.Messages[number].TempFile.isEmpty()) {
            const QString file = RetrieveMessage(session, number);
            // The session may have been ended (and the list emptied) during the wait.
            if (number >= session.Messages.size()) return false;
            if (session.Messages[number].TempFile.isEmpty())
                session.Messages[number].TempFile = file;
        }
        const MessageInfo info = session.Messages[number];
        RuleRecord rule = session.Rules()[ruleIndex];
        const bool byRule = ruleIndex > 0 && sendNow;
        const bool unattended = byRule && !IsOn(rule.Ask);
        if (unattended) rule.ReplyAll = 0;
        const QByteArray bytes =
            info.TempFile.isEmpty() ? QByteArray() : ReadFileBytes(info.TempFile);
        // A redirect without the message would send nothing of it; the failed retrieval has
        // been told already.
        if (rule.RuleType == RuleRedirect && includeText && bytes.isEmpty()) return false;
        const QString text = MessageText(bytes);
        QString replyText;
        if (rule.RuleType == RuleReply && !rule.File.isEmpty()) replyText = ReadTextFile(rule.File);
        message = ComposeMessage(info, rule, subjectPrefix, includeText, quoteText, text,
                                 replyText);
        if (unattended && rule.RuleType == RuleReply) {
            const QStringList addresses = RecipientAddresses(message.To, QString());
            if (addresses.size() > 1) message.To = addresses.first();
        }
        message.AutoReplied = byRule && rule.RuleType == RuleReply;
        if (byRule) {
            if (rule.RuleType != RuleReply)
                message.MarkFields << QStringLiteral("Auto-Submitted: auto-generated");
            message.MarkFields << RuleMarkField();
        }
        // A redirect goes out as the message came, not as text that was read from it.
        if (rule.RuleType == RuleRedirect && includeText) message.Resend = bytes;
    } catch (const TransferError& error) {
        Tell(session.Ask(), error.message());
        return false;
    } catch (const std::exception& error) {
        Tell(session.Ask(), QString::fromStdString(error.what()));
        return false;
    }
    return opener.OpenCompose(message, sendNow);
}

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

void ComposeCommand(Pop3Session& session, RuleList& rules, ComposeKind kind, int currentNumber,
                    bool replyAll, ComposeOpener& opener) {
    if (currentNumber < 1 || currentNumber >= session.Messages.size()) {
        session.Ask().MessageBox(kAppTitle, QObject::tr("No message was selected"),
                                 MsgIcon::Critical);
        return;
    }
    const QString prefix = SubjectPrefix(kind, session.Messages[currentNumber].Subject);
    RuleRecord& scratch = rules[0];
    scratch.RuleType = kind == ComposeKind::Reply     ? RuleReply
                       : kind == ComposeKind::Forward ? RuleForward
                                                      : RuleRedirect;
    scratch.ReplyAll = kind == ComposeKind::Reply && replyAll ? 1 : 0;
    struct Reset {
        RuleRecord& rule;
        ~Reset() {
            rule.RuleType = 0;
            rule.ReplyAll = 0;
        }
    } reset{scratch};
    ComposeFromMessage(session, currentNumber, 0, false, prefix, true,
                       kind != ComposeKind::Redirect, opener);
}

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
