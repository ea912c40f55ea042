#include "sending/smtp_sender.h"

#include <QHostAddress>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <algorithm>

#include "mailbox/login_secret.h"
#include "mailbox/sasl.h"
#include "mailbox/socket_transfer.h"
#include "platform/line_socket.h"
#include "platform/prompts.h"
#include "text/header_text.h"
#include "text/helpers.h"

namespace kel {

namespace {

const QByteArray kCrLf("\r\n");
// Lines of a refusal shown to the user; the rest of a long reply is left out.
constexpr int kShownReplyLines = 20;
// 551 forward paths followed for one recipient before the reply counts as a refusal.
constexpr int kMaxForwardPaths = 10;
// Characters of a forward path shown to the user (a path is at most 256 octets, RFC 5321
// section 4.5.3.1.3).
constexpr qsizetype kShownPathChars = 256;
// Bytes of UTF-8 in one encoded word: 60 base64 characters, 72 with "=?UTF-8?B?" and "?=",
// within the 75 of RFC 2047 section 2.
constexpr int kEncodedWordBytes = 45;
// Longest quoted-printable line before its soft break (RFC 2045 section 6.7, rule 5).
constexpr int kQpLineLength = 75;
// Folded address lists are broken between addresses where a line would pass this length
// (RFC 5322 section 2.1.1).
constexpr int kFoldLength = 78;
// The data goes to the socket in pieces of this size.
constexpr qsizetype kDataPiece = 64 * 1024;

bool IsAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() > 0x7F) return false;
    return true;
}

bool HoldsLineBreak(const QString& text) {
    return text.contains(u'\r') || text.contains(u'\n');
}

// `text` as RFC 2047 "B" encoded words of UTF-8, never splitting a character.
QStringList EncodedWords(const QString& text) {
    QStringList words;
    QByteArray chunk;
    auto flush = [&] {
        if (chunk.isEmpty()) return;
        words << QStringLiteral("=?UTF-8?B?") + QString::fromLatin1(chunk.toBase64()) +
                     QStringLiteral("?=");
        chunk.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype length = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            length = 2;
        const QByteArray bytes = text.mid(i, length).toUtf8();
        if (chunk.size() + bytes.size() > kEncodedWordBytes) flush();
        chunk += bytes;
        i += length - 1;
    }
    flush();
    return words;
}

// Encoded words joined by folding white space: each word on its own line.
QString EncodedText(const QString& text) { return EncodedWords(text).join(QStringLiteral("\r\n ")); }

// An unstructured header value (Subject): as typed when it is ASCII and its line fits,
// otherwise as encoded words.
QString UnstructuredValue(const QString& name, const QString& value) {
    if (IsAscii(value) && name.size() + 2 + value.size() <= kMaxMessageLine) return value;
    return EncodedText(value);
}

// The comma-separated items of an address list; commas inside double quotes do not count.
QStringList SplitAddressList(const QString& value) {
    QStringList items;
    QString item;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == u'\\' && quoted && i + 1 < value.size()) {
            item += c;
            item += value[++i];
            continue;
        }
        if (c == u'"') quoted = !quoted;
        if (c == u',' && !quoted) {
            items << item;
            item.clear();
        } else {
            item += c;
        }
    }
    items << item;
    return items;
}

// A display name without its surrounding double quotes and quoting backslashes.
QString UnquotedName(QString name) {
    name = name.trimmed();
    if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"')) {
        QString plain;
        for (qsizetype i = 1; i + 1 < name.size(); ++i) {
            if (name[i] == u'\\' && i + 2 < name.size()) ++i;
            plain += name[i];
        }
        return plain;
    }
    return name;
}

// One address item with its non-ASCII display name (before "<A>") or comment ("A (N)") as
// encoded words; an item without either is left as it is.
QString EncodedAddressItem(const QString& item) {
    if (IsAscii(item)) return item;
    const qsizetype lt = item.lastIndexOf(u'<');
    if (lt >= 0) {
        const QString name = UnquotedName(item.left(lt));
        qsizetype blanks = 0;
        while (blanks < item.size() && item[blanks] == u' ') ++blanks;
        const QString lead = item.left(blanks);
        const QString rest = item.mid(lt);
        if (name.isEmpty()) return lead + rest;
        return lead + EncodedWords(name).join(u' ') + u' ' + rest;
    }
    const qsizetype open = item.indexOf(u'(');
    const qsizetype close = item.lastIndexOf(u')');
    if (open >= 0 && close > open)
        return item.left(open) + u'(' + EncodedWords(item.mid(open + 1, close - open - 1)).join(u' ') +
               u')' + item.mid(close + 1);
    return item;
}

// An address header value (From, To, CC, Reply-To): as typed when it is ASCII and its line
// fits; otherwise each display name is encoded and the list is folded between addresses.
QString AddressListValue(const QString& name, const QString& value) {
    if (IsAscii(value) && name.size() + 2 + value.size() <= kMaxMessageLine) return value;
    const QStringList items = SplitAddressList(value);
    QString out;
    qsizetype lineLength = name.size() + 2;
    for (qsizetype i = 0; i < items.size(); ++i) {
        QString item = EncodedAddressItem(items[i]);
        if (i > 0) {
            out += u',';
            ++lineLength;
            if (lineLength + item.toUtf8().size() > kFoldLength) {
                item = item.trimmed();
                out += QStringLiteral("\r\n ");
                lineLength = 1;
            }
        }
        out += item;
        const qsizetype lastBreak = item.lastIndexOf(u'\n');
        lineLength = lastBreak >= 0 ? item.size() - lastBreak - 1 : lineLength + item.toUtf8().size();
    }
    return out;
}

// A References value (blank-separated ids) folded between its ids so that no line passes
// kFoldLength where that can be helped (RFC 5322 section 2.2.3).
QString FoldedIds(const QByteArray& ids) {
    QString out;
    qsizetype lineLength = qsizetype(sizeof("References: ") - 1);
    for (const QByteArray& id : ids.split(' ')) {
        if (id.isEmpty()) continue;
        if (!out.isEmpty()) {
            if (lineLength + 1 + id.size() > kFoldLength) {
                out += QStringLiteral("\r\n");
                lineLength = 0;
            }
            out += u' ';
            ++lineLength;
        }
        out += QString::fromLatin1(id);
        lineLength += id.size();
    }
    return out;
}

// One body line in quoted-printable (RFC 2045 section 6.7), soft breaks included.
QByteArray QuotedPrintableLine(const QByteArray& line) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    int length = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        QByteArray piece;
        if ((b == ' ' || b == '\t') && !last) {
            piece = QByteArray(1, char(b));
        } else if (b >= 33 && b <= 126 && b != '=') {
            piece = QByteArray(1, char(b));
        } else {
            piece = QByteArray(1, '=') + kHex[b >> 4] + kHex[b & 15];
        }
        if (length + piece.size() > kQpLineLength) {
            out += "=\r\n";
            length = 0;
        }
        out += piece;
        length += int(piece.size());
    }
    return out;
}

// The reply to one command: its lines and the code of its last line.
struct Reply {
    QStringList lines;
    int code = 0;
    QString Text() const {
        QStringList shown = lines.mid(0, kShownReplyLines);
        if (lines.size() > kShownReplyLines) shown << QStringLiteral("...");
        return shown.join(kCR);
    }
};

bool IsContinuation(const QString& line) {
    return line.size() >= 4 && line[0].isDigit() && line[1].isDigit() && line[2].isDigit() &&
           line[3] == u'-';
}

// Ways out of the dialogue.
struct Refused {  // the server said no
    QString reply;
    bool beep = true;
};
struct Failed {  // anything else; shown with a beep
    QString text;
};
struct SocketGone {};  // the socket was destroyed while a call waited
struct Stopped {};     // the user or the program's end asked to stop

class Dialogue {
public:
    Dialogue(LineSocket& socket, const std::function<bool()>& stopped)
        : socket_(&socket), stopped_(stopped) {
        timeOutNotice_ =
            QObject::connect(&socket, &LineSocket::TimedOut, &socket, [this] { timedOut_ = true; });
    }
    ~Dialogue() {
        if (socket_) QObject::disconnect(timeOutNotice_);
    }
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    // True when the socket has been destroyed: nothing that belonged to its owner may be
    // touched any more.
    bool Gone() const { return socket_.isNull(); }

    // True when a stop has been asked for.
    bool StopAsked() const { return stopped_ && stopped_(); }

    // Throws SocketGone when the socket has gone, Stopped when a stop has been asked for.
    void Check() const {
        if (!socket_) throw SocketGone{};
        if (StopAsked()) throw Stopped{};
    }

    LineSocket& Socket() {
        Check();
        return *socket_;
    }

    void Send(const QString& line) {
        SendLine(Socket(), line);
        Check();
    }

    void SendData(const QByteArray& data) {
        for (qsizetype at = 0; at < data.size(); at += kDataPiece) {
            Socket().Send(data.mid(at, kDataPiece));
            Check();
        }
    }

    // Reads one whole reply, each line awaited for at most `waitMs`. Throws SocketGone when
    // the socket was destroyed meanwhile (nothing else is touched then), Stopped, Failed,
    // or the socket's TransferError.
    QCoro::Task<Reply> Read(int waitMs) {
        Reply reply;
        qsizetype chars = 0;
        for (;;) {
            Socket().SetTimeout(waitMs);
            timedOut_ = false;
            const QString line = co_await ReceiveLine(Socket());
            Check();
            if (timedOut_)
                throw Failed{QObject::tr("The mail server did not answer in time.")};
            reply.lines << line;
            chars += line.size();
            if (!IsContinuation(line)) break;
            if (reply.lines.size() >= kMaxReplyLines || chars > kMaxReplyChars)
                throw Failed{QObject::tr("The mail server's reply is too long.")};
        }
        reply.code = ReplyCode(reply.lines.last());
        co_return reply;
    }

private:
    QPointer<LineSocket> socket_;
    const std::function<bool()>& stopped_;
    QMetaObject::Connection timeOutNotice_;
    bool timedOut_ = false;
};

// The extension keywords of an EHLO reply (RFC 5321 section 4.1.1.1), upper case, each with
// its parameters: "AUTH PLAIN LOGIN", "STARTTLS". The first line is the greeting, not an
// extension. The old "AUTH=PLAIN" form is read as "AUTH PLAIN".
QStringList Extensions(const Reply& reply) {
    QStringList extensions;
    for (qsizetype i = 1; i < reply.lines.size(); ++i) {
        QString extension = reply.lines[i].mid(4).trimmed().toUpper();
        if (extension.startsWith(QLatin1String("AUTH="))) extension[4] = u' ';
        extensions << extension;
    }
    return extensions;
}

// The SASL mechanisms offered in `extensions`.
QStringList AuthMechanisms(const QStringList& extensions) {
    QStringList mechanisms;
    for (const QString& extension : extensions)
        if (extension.startsWith(QLatin1String("AUTH ")))
            mechanisms << extension.mid(5).split(u' ', Qt::SkipEmptyParts);
    return mechanisms;
}

QString Base64(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// AUTH PLAIN (RFC 4616) when offered, else AUTH LOGIN; neither offered: no login, and the
// server decides whether it takes the message. A refusal throws Refused with the server's
// reply. The status window shows the command's name only.
// AUTH OAUTHBEARER when offered, else AUTH XOAUTH2, with the access token `token`
// (mailbox/sasl.h). A refusal throws Refused with the server's reply and the reason its
// error status gives.
QCoro::Task<void> AuthenticateWithToken(Dialogue& dialogue, const QStringList& mechanisms,
                                        const SmtpRequest& request, QString token,
                                        SendStatus& status) {
    if (!IsUsableOAuthUser(request.user) || !IsUsableAccessToken(token))
        throw Failed{QObject::tr("The user name or the access token holds characters that can "
                                 "not be sent to the mail server, so the message was not sent.")};
    QList<QByteArray> offered;
    for (const QString& mechanism : mechanisms) offered << mechanism.toLatin1();
    const SaslMechanism mechanism = ChooseOAuthMechanism(offered);
    OAuthExchange exchange(mechanism,
                           mechanism == SaslMechanism::OAuthBearer
                               ? OAuthBearerInitialResponse(request.user, request.host,
                                                            request.port, token)
                               : XOAuth2InitialResponse(request.user, token));
    // Longest SMTP command line, CR LF included (RFC 5321 section 4.5.3.1.4); an AUTH line
    // with its initial response must fit in it (RFC 4954 section 4).
    constexpr qsizetype kSmtpCommandLimit = 512;
    status.SetStatusText(QStringLiteral("AUTH ") + QLatin1String(SaslMechanismName(mechanism)));
    dialogue.Send(QString::fromLatin1(exchange.Command(kSmtpCommandLimit)));
    for (;;) {
        const Reply reply = co_await dialogue.Read(request.waits.heloMs);
        if (reply.code == 235) co_return;
        // After "*" the server must end the exchange.
        if (reply.code != 334 || exchange.Cancelled()) {
            QString text = reply.Text();
            if (!exchange.ErrorText().isEmpty()) text += kCR + kCR + exchange.ErrorText();
            throw Refused{text};
        }
        dialogue.Send(QString::fromLatin1(exchange.Answer(reply.lines.last().mid(4).toLatin1())));
    }
}

QCoro::Task<void> Authenticate(Dialogue& dialogue, const QStringList& extensions,
                               const SmtpRequest& request,
                  SendStatus& status) {
    const QStringList mechanisms = AuthMechanisms(extensions);
    QString password = request.password;
    if (!request.passwordCommand.isEmpty() && !mechanisms.isEmpty()) {
        status.SetStatusText(QObject::tr("Running the password command..."));
        // Named, not temporaries of the co_await (GCC 12 may destroy those twice).
        std::function<bool()> stopped = [&] { return dialogue.Gone() || dialogue.StopAsked(); };
        QCoro::Task<LoginSecret> command =
            PasswordFromCommand(request.passwordCommand, std::move(stopped));
        const LoginSecret got = co_await std::move(command);
        dialogue.Check();
        if (!got.secret) throw Failed{got.error};
        password = *got.secret;
    }
    if (request.passwordIsToken) {
        if (!mechanisms.isEmpty()) {
            QCoro::Task<void> login =
                AuthenticateWithToken(dialogue, mechanisms, request, password, status);
            co_await std::move(login);
        }
        co_return;
    }
    if (mechanisms.contains(QStringLiteral("PLAIN"))) {
        status.SetStatusText(QStringLiteral("AUTH PLAIN"));
        const QString token = QString::fromLatin1((QByteArray(1, '\0') + request.user.toUtf8() +
                                                   QByteArray(1, '\0') + password.toUtf8())
                                                      .toBase64());
        dialogue.Send(QStringLiteral("AUTH PLAIN ") + token);
        const Reply reply = co_await dialogue.Read(request.waits.heloMs);
        if (reply.code != 235) throw Refused{reply.Text()};
        co_return;
    }
    if (mechanisms.contains(QStringLiteral("LOGIN"))) {
        status.SetStatusText(QStringLiteral("AUTH LOGIN"));
        dialogue.Send(QStringLiteral("AUTH LOGIN"));
        Reply reply = co_await dialogue.Read(request.waits.heloMs);
        if (reply.code != 334) throw Refused{reply.Text()};
        dialogue.Send(Base64(request.user));
        reply = co_await dialogue.Read(request.waits.heloMs);
        if (reply.code != 334) throw Refused{reply.Text()};
        dialogue.Send(Base64(password));
        reply = co_await dialogue.Read(request.waits.heloMs);
        if (reply.code != 235) throw Refused{reply.Text()};
    }
}

// One recipient of the To and CC fields: the piece as it was typed (without its quoted
// display name), and its address.
struct Recipient {
    QString typed;
    QString address;
};

QList<Recipient> Recipients(const QString& to, const QString& cc) {
    QString list = to;
    if (!cc.isEmpty()) list += u',' + cc;
    list = StripQuoted(list);
    QList<Recipient> recipients;
    for (const QString& piece : list.split(u',')) {
        const QString address = ExtractAddress(piece.trimmed()).trimmed();
        if (!address.isEmpty()) recipients.append({piece.trimmed(), address});
    }
    return recipients;
}

}  // namespace

int ReplyCode(const QString& line) {
    int code = 0;
    for (qsizetype i = 0; i < 3 && i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i)
        code = code * 10 + (line[i].unicode() - u'0');
    return code;
}

QStringList RecipientAddresses(const QString& to, const QString& cc) {
    QStringList addresses;
    for (const Recipient& recipient : Recipients(to, cc)) addresses << recipient.address;
    return addresses;
}

QString MessageDate(const QDateTime& moment) {
    const int offset = moment.offsetFromUtc() / 60;
    const int magnitude = offset < 0 ? -offset : offset;
    return QLocale::c().toString(moment, QStringLiteral("d MMM yyyy HH:mm:ss")) +
           QStringLiteral(" %1%2%3")
               .arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
               .arg(magnitude / 60, 2, 10, QChar(u'0'))
               .arg(magnitude % 60, 2, 10, QChar(u'0'));
}

QString NewMessageId(const QString& senderAddress, const QString& fallbackDomain,
                     const QDateTime& moment) {
    static const QRegularExpression kNotDomain(QStringLiteral("[^A-Za-z0-9.-]"));
    const qsizetype at = senderAddress.lastIndexOf(u'@');
    QString domain = at >= 0 ? senderAddress.mid(at + 1) : QString();
    domain.remove(kNotDomain);
    if (domain.isEmpty()) domain = fallbackDomain;
    const quint64 random = QRandomGenerator::system()->generate64();
    return QStringLiteral("<%1.%2@%3>")
        .arg(QString::number(moment.toMSecsSinceEpoch(), 36))
        .arg(QString::number(random, 36))
        .arg(domain);
}

QString FullyQualifiedHostName() {
    static const QRegularExpression kDomain(QStringLiteral(
        "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)+$"));
    QString name = QSysInfo::machineHostName();
    if (name.endsWith(u'.')) name.chop(1);
    const QString lower = name.toLower();
    if (name.size() > 253 || !kDomain.match(name).hasMatch() ||
        lower.startsWith(QLatin1String("localhost.")) || !QHostAddress(name).isNull())
        return QString();
    return name;
}

QString AddressLiteral(const QHostAddress& address) {
    if (address.isNull()) return QString();
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return u'[' + QHostAddress(v4).toString() + u']';
    QHostAddress bare(address);
    bare.setScopeId(QString());
    return QStringLiteral("[IPv6:") + bare.toString() + u']';
}

QString HeloName(const QHostAddress& localEnd) {
    const QString name = FullyQualifiedHostName();
    if (!name.isEmpty()) return name;
    const QString literal = AddressLiteral(localEnd);
    return literal.isEmpty() ? AddressLiteral(QHostAddress(QHostAddress::LocalHost)) : literal;
}

QString HeloName() { return HeloName(QHostAddress(QHostAddress::LocalHost)); }

QString WithLiteralDomain(const QString& address) {
    const qsizetype at = address.lastIndexOf(u'@');
    if (at < 0) return address;
    const QString domain = address.mid(at + 1);
    // Only what is written as an address: four dotted numbers, or IPv6 with its colons (a
    // parser would also take "123" or "1.2" for IPv4, which may be host names).
    static const QRegularExpression kDottedQuad(QStringLiteral("^[0-9]+(\\.[0-9]+){3}$"));
    if (!kDottedQuad.match(domain).hasMatch() && !domain.contains(u':')) return address;
    const QHostAddress ip(domain);
    if (ip.isNull()) return address;
    return address.left(at + 1) + AddressLiteral(ip);
}

std::optional<QString> UnusableRecipient(const QString& to, const QString& cc) {
    static const QString kNever = QStringLiteral("<>()\\");
    for (const Recipient& recipient : Recipients(to, cc)) {
        const QString& a = recipient.address;
        bool usable = !a.startsWith(u'@') && !a.endsWith(u'@') && a.count(u'@') <= 1;
        const qsizetype at = a.indexOf(u'@');
        for (qsizetype i = 0; usable && i < a.size(); ++i) {
            const QChar c = a[i];
            if (c.unicode() <= 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control ||
                c.isSpace() || kNever.contains(c))
                usable = false;
            // Brackets only around the whole domain: "ann@[192.0.2.1]".
            if ((c == u'[' && !(at >= 0 && i == at + 1 && a.endsWith(u']'))) ||
                (c == u']' && !(at >= 0 && i == a.size() - 1 && a[at + 1] == u'[')))
                usable = false;
        }
        if (!usable) return recipient.typed;
    }
    return std::nullopt;
}

std::optional<QString> FieldWithLineBreak(const MailFields& mail, const QString& replyTo) {
    if (HoldsLineBreak(mail.From)) return QStringLiteral("From");
    if (HoldsLineBreak(mail.To)) return QStringLiteral("To");
    if (HoldsLineBreak(mail.CC)) return QStringLiteral("CC");
    if (HoldsLineBreak(mail.Subject)) return QStringLiteral("Subject");
    if (HoldsLineBreak(replyTo)) return QStringLiteral("Reply-To");
    if (mail.InReplyTo.contains('\r') || mail.InReplyTo.contains('\n'))
        return QStringLiteral("In-Reply-To");
    if (mail.References.contains('\r') || mail.References.contains('\n'))
        return QStringLiteral("References");
    return std::nullopt;
}

namespace {

// `text` with its line ends made CR LF, dot-stuffed line by line (RFC 5321 section 4.5.2),
// then CR LF and the "." line that ends the data.
QByteArray StuffedData(const QByteArray& text) {
    QByteArray data;
    data.reserve(text.size() + text.size() / 32 + 8);
    qsizetype start = 0;
    for (;;) {
        if (start < text.size() && text[start] == '.') data += '.';
        qsizetype end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        data += QByteArrayView(text).sliced(start, end - start);
        if (end == text.size()) break;
        data += kCrLf;
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    data += kCrLf + QByteArray(".") + kCrLf;
    return data;
}

}  // namespace

bool BodyHoldsEightBit(const MailFields& mail) {
    if (!mail.Resend.isEmpty()) {
        for (const char c : mail.Resend)
            if (uchar(c) > 0x7F) return true;
        return false;
    }
    return !IsAscii(mail.Body);
}

QByteArray ResendData(const MailFields& mail, const QDateTime& date, const QString& messageId) {
    QStringList headers;
    headers << QStringLiteral("Resent-Date: ") + MessageDate(date);
    headers << QStringLiteral("Resent-From: ") + AddressListValue(QStringLiteral("Resent-From"), mail.From);
    headers << QStringLiteral("Resent-To: ") + AddressListValue(QStringLiteral("Resent-To"), mail.To);
    if (!mail.CC.trimmed().isEmpty())
        headers << QStringLiteral("Resent-Cc: ") + AddressListValue(QStringLiteral("Resent-Cc"), mail.CC);
    headers << QStringLiteral("Resent-Message-ID: ") + messageId;
    headers << mail.MarkFields;
    QByteArray text;
    for (const QString& header : headers) text += header.toUtf8() + kCrLf;

    // The original, without its Return-Path fields (each with its continuation lines).
    const QByteArray& original = mail.Resend;
    qsizetype at = 0;
    bool inHeader = true, skipping = false;
    while (at < original.size()) {
        qsizetype end = original.indexOf('\n', at);
        end = end < 0 ? original.size() : end + 1;
        const QByteArrayView line = QByteArrayView(original).sliced(at, end - at);
        if (!inHeader) {
            text += QByteArrayView(original).sliced(at);
            break;
        }
        if (line == "\r\n" || line == "\n") {
            inHeader = false;
        } else if (line.startsWith(' ') || line.startsWith('\t')) {
            // A continuation line belongs to the field before it.
        } else {
            skipping = line.size() >= 12 &&
                       line.first(12).compare("Return-Path:", Qt::CaseInsensitive) == 0;
        }
        if (!skipping || !inHeader) text += line;
        at = end;
    }
    // The data always ends with CR LF before the "." line.
    if (text.endsWith("\r\n")) text.chop(2);
    else if (text.endsWith('\n')) text.chop(1);
    return StuffedData(text);
}

QByteArray MessageData(const MailFields& mail, const QString& replyTo, const QDateTime& date,
                       const QString& messageId, bool eightBit) {
    if (!mail.Resend.isEmpty()) return ResendData(mail, date, messageId);
    const bool multipart = !mail.Attachments.isEmpty();
    // The body's lines, whatever their line ends.
    QString body = mail.Body;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body.replace(u'\r', u'\n');
    const bool bodyAscii = IsAscii(body);
    QList<QByteArray> lines;
    // Octets above 127 go out as they are only to a server that takes 8bit (RFC 6152).
    bool quotedPrintable = !bodyAscii && !eightBit;
    for (const QString& line : body.split(u'\n')) {
        lines << line.toUtf8();
        if (lines.last().size() > kMaxMessageLine) quotedPrintable = true;
    }
    const QString replyToValue = replyTo.trimmed();
    const bool mime = multipart || quotedPrintable || !bodyAscii || !IsAscii(mail.Subject) ||
                      !IsAscii(mail.From) || !IsAscii(mail.To) || !IsAscii(mail.CC) ||
                      !IsAscii(replyToValue);

    QStringList headers;
    headers << QStringLiteral("Subject: ") + UnstructuredValue(QStringLiteral("Subject"), mail.Subject);
    headers << QStringLiteral("From: ") + AddressListValue(QStringLiteral("From"), mail.From);
    headers << QStringLiteral("Date: ") + MessageDate(date);
    headers << QStringLiteral("X-Mailer: ") + kMailerName;
    headers << QStringLiteral("To: ") + AddressListValue(QStringLiteral("To"), mail.To);
    if (!replyToValue.isEmpty())
        headers << QStringLiteral("Reply-To: ") +
                       AddressListValue(QStringLiteral("Reply-To"), replyToValue);
    if (!mail.CC.trimmed().isEmpty())
        headers << QStringLiteral("CC: ") + AddressListValue(QStringLiteral("CC"), mail.CC);
    headers << QStringLiteral("Message-ID: ") + messageId;
    if (!mail.InReplyTo.isEmpty())
        headers << QStringLiteral("In-Reply-To: ") + QString::fromLatin1(mail.InReplyTo);
    if (!mail.References.isEmpty()) headers << QStringLiteral("References: ") + FoldedIds(mail.References);
    if (mail.AutoReplied) headers << kAutoRepliedField;
    headers << mail.MarkFields;
    if (multipart) {
        // BuildMimeBody takes the text's line ends as they are.
        const MimeBody built = BuildMimeBody(mail.Body, mail.Attachments, eightBit);
        QByteArray data;
        for (const QString& header : headers) data += header.toUtf8() + kCrLf;
        for (const QByteArray& field : built.HeaderFields) data += field + kCrLf;
        data += kCrLf;
        QByteArray body = built.Body;
        // StuffedData ends the text with CR LF itself.
        if (body.endsWith(kCrLf)) body.chop(2);
        return data + StuffedData(body);
    }
    if (mime) {
        headers << QStringLiteral("MIME-Version: 1.0");
        headers << QStringLiteral("Content-Type: text/plain; charset=UTF-8");
        if (quotedPrintable)
            headers << QStringLiteral("Content-Transfer-Encoding: quoted-printable");
        else if (!bodyAscii)
            headers << QStringLiteral("Content-Transfer-Encoding: 8bit");
    }

    QByteArray data;
    for (const QString& header : headers) data += header.toUtf8() + kCrLf;
    data += kCrLf;
    QByteArray text;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) text += kCrLf;
        text += quotedPrintable ? QuotedPrintableLine(lines[i]) : lines[i];
    }
    return data + StuffedData(text);
}

QCoro::Task<bool> SendMail(LineSocket& socket, MailFields mail, SmtpRequest request,
                           SendStatus& status, Prompts& prompts) {
    Dialogue dialogue(socket, request.stopped);
    status.ShowStatus();
    // The recipients that a 551 reply sent elsewhere: "address to forward path".
    QStringList forwarded;
    // How a failure is told once the dialogue has been left (a handler may not wait).
    struct Told {
        QString text;
        MsgIcon icon = MsgIcon::Critical;
        bool beep = true;
        bool quiet = false;  // a stop: nothing is shown
    };
    std::optional<Told> failure;
    try {
        dialogue.Check();
        if (const auto field = FieldWithLineBreak(mail, request.replyTo))
            throw Failed{QObject::tr("The %1 field holds a line break. Please remove it and "
                                     "send again.")
                             .arg(*field)};
        const QStringList recipients = RecipientAddresses(mail.To, mail.CC);
        if (recipients.isEmpty())
            throw Failed{QObject::tr("There is no recipient address to send the message to.")};
        if (const auto bad = UnusableRecipient(mail.To, mail.CC))
            throw Failed{QObject::tr("\"%1\" is not a mail address, so the message was not "
                                     "sent. Please correct it and send again.")
                             .arg(*bad)};

        // A redirect goes out unchanged or not at all: a server refuses a longer line, or
        // breaks it.
        if (!mail.Resend.isEmpty() && LongestLine(mail.Resend) > kMaxMessageLine)
            throw Failed{QObject::tr("The message holds a line longer than %1 characters, more "
                                     "than mail may carry, so it cannot be passed on unchanged "
                                     "and was not sent. Forward it instead.")
                             .arg(kMaxMessageLine)};
        status.SetStatusText(QObject::tr("Connecting to host..."));
        dialogue.Socket().SetTimeout(request.waits.greetingMs);
        co_await dialogue.Socket().Connect(request.host, request.port, request.tls);
        dialogue.Check();
        if (!dialogue.Socket().IsConnected()) {
            QString text = QObject::tr("Not Connected");
            // A plain connect says only that; a TLS one may have failed on its certificate.
            if (request.tls != TlsUse::Plain && !dialogue.Socket().ConnectError().isEmpty())
                text += kCR + kCR + dialogue.Socket().ConnectError();
            throw Told{text, MsgIcon::None, false};
        }
        Reply reply = co_await dialogue.Read(request.waits.greetingMs);
        if (reply.code != 220) throw Refused{reply.Text()};

        const QString heloName = request.heloName.isEmpty()
                                     ? HeloName(dialogue.Socket().LocalAddress())
                                     : request.heloName;
        bool eightBit = false;
        if (request.tls == TlsUse::Plain) {
            const QString helo = QStringLiteral("HELO ") + heloName;
            status.SetStatusText(helo);
            dialogue.Send(helo);
            reply = co_await dialogue.Read(request.waits.heloMs);
            if (reply.code != 250) throw Refused{reply.Text()};
        } else {
            const QString ehlo = QStringLiteral("EHLO ") + heloName;
            // Co-awaited at once each time: the references it holds are this frame's.
            auto sayEhlo = [&]() -> QCoro::Task<QStringList> {
                status.SetStatusText(ehlo);
                dialogue.Send(ehlo);
                reply = co_await dialogue.Read(request.waits.heloMs);
                if (reply.code != 250) throw Refused{reply.Text()};
                co_return Extensions(reply);
            };
            QStringList extensions = co_await sayEhlo();
            if (request.tls == TlsUse::Upgradable) {
                if (!extensions.contains(QStringLiteral("STARTTLS")))
                    throw Failed{
                        QObject::tr("The mail server does not offer STARTTLS, the "
                                    "encrypted connection, so the message was not "
                                    "sent.")};
                status.SetStatusText(QStringLiteral("STARTTLS"));
                dialogue.Send(QStringLiteral("STARTTLS"));
                reply = co_await dialogue.Read(request.waits.heloMs);
                if (reply.code != 220) throw Refused{reply.Text()};
                const bool encrypted = co_await dialogue.Socket().StartTls();
                if (!encrypted) {
                    dialogue.Check();
                    throw Failed{QObject::tr("The encrypted connection could not be set up, "
                                             "so the message was not sent.") +
                                 kCR + kCR + dialogue.Socket().ConnectError()};
                }
                dialogue.Check();
                // What the server offered before TLS no longer counts (RFC 3207 section 4.2).
                extensions = co_await sayEhlo();
            }
            eightBit = extensions.contains(QStringLiteral("8BITMIME"));
            if (!request.user.isEmpty())
                co_await Authenticate(dialogue, extensions, request, status);
        }
        const QByteArray data =
            MessageData(mail, request.replyTo, request.date, request.messageId, eightBit);

        QString mailFrom = QStringLiteral("MAIL FROM:<") +
                           WithLiteralDomain(ExtractAddress(mail.From).trimmed()) + u'>';
        if (eightBit && BodyHoldsEightBit(mail)) mailFrom += QStringLiteral(" BODY=8BITMIME");
        status.SetStatusText(mailFrom);
        dialogue.Send(mailFrom);
        reply = co_await dialogue.Read(request.waits.mailMs);
        if (reply.code != 250 && reply.code != 251) throw Refused{reply.Text()};

        for (qsizetype i = 0; i < recipients.size(); ++i) {
            QString command = QStringLiteral("RCPT TO:<") + WithLiteralDomain(recipients[i]) + u'>';
            QString path;
            for (int forwards = 0;; ++forwards) {
                status.SetStatusText(command);
                dialogue.Send(command);
                reply = co_await dialogue.Read(request.waits.rcptMs);
                if (reply.code == 250 || reply.code == 251) break;
                // 551: the user is not local; the server names the path to try instead.
                const QString field = GetField(reply.lines.last(), QStringLiteral("<"), 2);
                const qsizetype gt = field.indexOf(u'>');
                path = gt >= 0 ? field.left(gt) : QString();
                const bool usable = reply.code == 551 && gt >= 0 && !HoldsLineBreak(path) &&
                                    forwards < kMaxForwardPaths;
                if (!usable) throw Refused{reply.Text(), i + 1 < recipients.size()};
                command = QStringLiteral("RCPT TO:<") + path + u'>';
            }
            if (!path.isEmpty())
                forwarded << QObject::tr("%1 to %2").arg(recipients[i], ReplaceControls(ElideForDisplay(path, kShownPathChars)));
        }

        status.SetStatusText(QStringLiteral("DATA"));
        dialogue.Send(QStringLiteral("DATA"));
        reply = co_await dialogue.Read(request.waits.dataMs);
        if (reply.code != 354) throw Refused{reply.Text()};

        status.SetStatusText(QObject::tr("Sending message..."));
        dialogue.SendData(data);
        reply = co_await dialogue.Read(request.waits.endOfDataMs);
        if (reply.code < 200 || reply.code > 299) throw Refused{reply.Text()};
    } catch (const SocketGone&) {
        co_return false;
    } catch (const Stopped&) {
        failure = Told{QString(), MsgIcon::None, false, true};
    } catch (const Told& told) {
        failure = told;
    } catch (const Refused& refused) {
        failure = Told{refused.reply, MsgIcon::Critical, refused.beep};
    } catch (const Failed& failed) {
        failure = Told{failed.text};
    } catch (const TransferError& error) {
        failure = Told{error.message()};
    } catch (const std::exception& error) {
        failure = Told{QString::fromStdString(error.what())};
    }
    if (failure) {
        // The socket gone: its owner, the status port and the prompts may be gone with it.
        if (dialogue.Gone()) co_return false;
        status.HideStatus();
        if (failure->quiet || dialogue.StopAsked()) co_return false;
        if (failure->beep) prompts.Beep();
        co_await prompts.Ask(kAppTitle, failure->text, failure->icon);
        co_return false;
    }

    // The message has been accepted: whatever becomes of QUIT, it has been sent.
    bool gone = false;
    try {
        status.SetStatusText(QStringLiteral("QUIT"));
        dialogue.Send(QStringLiteral("QUIT"));
        co_await dialogue.Read(request.waits.quitMs);
    } catch (const SocketGone&) {
        gone = true;
    } catch (...) {
    }
    if (gone || dialogue.Gone()) co_return true;
    status.HideStatus();
    // A message that went to another address than the one typed is not silently "sent".
    if (!forwarded.isEmpty() && !dialogue.StopAsked())
        co_await prompts.NoticeWithoutFocusLater(
            kAppTitle,
            QObject::tr("The message was sent, but the mail server gave other addresses, "
                        "and it went there instead:") +
                kCR + forwarded.join(kCR),
            MsgIcon::Exclamation);
    co_return true;
}

}  // namespace kel
