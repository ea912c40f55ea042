#include "sending/smtp_sender.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>

#include "mailbox/socket_transfer.h"
#include "platform/line_socket.h"
#include "platform/prompts.h"
#include "text/helpers.h"

namespace kel {

namespace {

const QByteArray kCrLf("\r\n");
// Lines of a refusal shown to the user; the rest of a long reply is left out.
constexpr int kShownReplyLines = 20;
// 551 forward paths followed for one recipient before the reply counts as a refusal.
constexpr int kMaxForwardPaths = 10;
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

class Dialogue {
public:
    explicit Dialogue(LineSocket& socket) : socket_(&socket) {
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

    LineSocket& Socket() {
        if (!socket_) throw SocketGone{};
        return *socket_;
    }

    void Send(const QString& line) {
        SendLine(Socket(), line);
        if (!socket_) throw SocketGone{};
    }

    void SendData(const QByteArray& data) {
        for (qsizetype at = 0; at < data.size(); at += kDataPiece) {
            Socket().Send(data.mid(at, kDataPiece));
            if (!socket_) throw SocketGone{};
        }
    }

    Reply Read(int waitMs) {
        Reply reply;
        qsizetype chars = 0;
        for (;;) {
            Socket().SetTimeout(waitMs);
            timedOut_ = false;
            const QString line = ReceiveLine(Socket());
            if (!socket_) throw SocketGone{};
            if (timedOut_)
                throw Failed{QObject::tr("The mail server did not answer in time.")};
            reply.lines << line;
            chars += line.size();
            if (!IsContinuation(line)) break;
            if (reply.lines.size() >= kMaxReplyLines || chars > kMaxReplyChars)
                throw Failed{QObject::tr("The mail server's reply is too long.")};
        }
        reply.code = ReplyCode(reply.lines.last());
        return reply;
    }

private:
    QPointer<LineSocket> socket_;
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
void Authenticate(Dialogue& dialogue, const QStringList& extensions, const SmtpRequest& request,
                  SendStatus& status) {
    const QStringList mechanisms = AuthMechanisms(extensions);
    if (mechanisms.contains(QStringLiteral("PLAIN"))) {
        status.SetStatusText(QStringLiteral("AUTH PLAIN"));
        const QString token = QString::fromLatin1((QByteArray(1, '\0') + request.user.toUtf8() +
                                                   QByteArray(1, '\0') + request.password.toUtf8())
                                                      .toBase64());
        dialogue.Send(QStringLiteral("AUTH PLAIN ") + token);
        const Reply reply = dialogue.Read(request.waits.heloMs);
        if (reply.code != 235) throw Refused{reply.Text()};
        return;
    }
    if (mechanisms.contains(QStringLiteral("LOGIN"))) {
        status.SetStatusText(QStringLiteral("AUTH LOGIN"));
        dialogue.Send(QStringLiteral("AUTH LOGIN"));
        Reply reply = dialogue.Read(request.waits.heloMs);
        if (reply.code != 334) throw Refused{reply.Text()};
        dialogue.Send(Base64(request.user));
        reply = dialogue.Read(request.waits.heloMs);
        if (reply.code != 334) throw Refused{reply.Text()};
        dialogue.Send(Base64(request.password));
        reply = dialogue.Read(request.waits.heloMs);
        if (reply.code != 235) throw Refused{reply.Text()};
    }
}

}  // namespace

int ReplyCode(const QString& line) {
    int code = 0;
    for (qsizetype i = 0; i < 3 && i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i)
        code = code * 10 + (line[i].unicode() - u'0');
    return code;
}

QStringList RecipientAddresses(const QString& to, const QString& cc) {
    QString list = to;
    if (!cc.isEmpty()) list += u',' + cc;
    list = StripQuoted(list);
    QStringList addresses;
    for (const QString& piece : list.split(u',')) {
        const QString address = ExtractAddress(piece.trimmed()).trimmed();
        if (!address.isEmpty()) addresses << address;
    }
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

QString HeloName() {
    static const QRegularExpression kDomain(QStringLiteral(
        "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$"));
    const QString name = QSysInfo::machineHostName();
    return kDomain.match(name).hasMatch() && name.size() <= 253 ? name : QStringLiteral("localhost");
}

std::optional<QString> FieldWithLineBreak(const MailFields& mail, const QString& replyTo) {
    if (HoldsLineBreak(mail.From)) return QStringLiteral("From");
    if (HoldsLineBreak(mail.To)) return QStringLiteral("To");
    if (HoldsLineBreak(mail.CC)) return QStringLiteral("CC");
    if (HoldsLineBreak(mail.Subject)) return QStringLiteral("Subject");
    if (HoldsLineBreak(replyTo)) return QStringLiteral("Reply-To");
    return std::nullopt;
}

QByteArray MessageData(const MailFields& mail, const QString& replyTo, const QDateTime& date,
                       const QString& messageId) {
    // The body's lines, whatever their line ends.
    QString body = mail.Body;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body.replace(u'\r', u'\n');
    QList<QByteArray> lines;
    bool quotedPrintable = false;
    for (const QString& line : body.split(u'\n')) {
        lines << line.toUtf8();
        if (lines.last().size() > kMaxMessageLine) quotedPrintable = true;
    }
    const bool bodyAscii = IsAscii(body);
    const bool mime = quotedPrintable || !bodyAscii || !IsAscii(mail.Subject) ||
                      !IsAscii(mail.From) || !IsAscii(mail.To) || !IsAscii(mail.CC) ||
                      !IsAscii(replyTo);

    QStringList headers;
    headers << QStringLiteral("Subject: ") + UnstructuredValue(QStringLiteral("Subject"), mail.Subject);
    headers << QStringLiteral("From: ") + AddressListValue(QStringLiteral("From"), mail.From);
    headers << QStringLiteral("Date: ") + MessageDate(date);
    headers << QStringLiteral("X-Mailer: ") + kMailerName;
    headers << QStringLiteral("To: ") + AddressListValue(QStringLiteral("To"), mail.To);
    if (!replyTo.isEmpty())
        headers << QStringLiteral("Reply-To: ") + AddressListValue(QStringLiteral("Reply-To"), replyTo);
    if (!mail.CC.trimmed().isEmpty())
        headers << QStringLiteral("CC: ") + AddressListValue(QStringLiteral("CC"), mail.CC);
    headers << QStringLiteral("Message-ID: ") + messageId;
    if (mail.AutoReplied) headers << kAutoRepliedField;
    headers << mail.MarkFields;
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
    // Dot-stuffing, line by line of what goes on the wire (RFC 5321 section 4.5.2).
    qsizetype start = 0;
    for (;;) {
        if (start < text.size() && text[start] == '.') data += '.';
        const qsizetype end = text.indexOf(kCrLf, start);
        if (end < 0) {
            data += QByteArrayView(text).sliced(start);
            break;
        }
        data += QByteArrayView(text).sliced(start, end + 2 - start);
        start = end + 2;
    }
    data += kCrLf + QByteArray(".") + kCrLf;
    return data;
}

bool SendMail(LineSocket& socket, const MailFields& mail, const SmtpRequest& request,
              SendStatus& status, Prompts& prompts) {
    Dialogue dialogue(socket);
    status.ShowStatus();
    try {
        if (const auto field = FieldWithLineBreak(mail, request.replyTo))
            throw Failed{QObject::tr("The %1 field holds a line break. Please remove it and "
                                     "send again.")
                             .arg(*field)};
        const QStringList recipients = RecipientAddresses(mail.To, mail.CC);
        if (recipients.isEmpty())
            throw Failed{QObject::tr("There is no recipient address to send the message to.")};
        const QByteArray data =
            MessageData(mail, request.replyTo, request.date, request.messageId);

        status.SetStatusText(QObject::tr("Connecting to host..."));
        dialogue.Socket().SetTimeout(request.waits.greetingMs);
        dialogue.Socket().Connect(request.host, request.port, request.tls);
        if (!dialogue.Socket().IsConnected()) {
            status.HideStatus();
            QString text = QObject::tr("Not Connected");
            // A plain connect says only that; a TLS one may have failed on its certificate.
            if (request.tls != TlsUse::Plain && !dialogue.Socket().ConnectError().isEmpty())
                text += kCR + kCR + dialogue.Socket().ConnectError();
            prompts.MessageBox(kAppTitle, text, MsgIcon::None);
            return false;
        }
        Reply reply = dialogue.Read(request.waits.greetingMs);
        if (reply.code != 220) throw Refused{reply.Text()};

        if (request.tls == TlsUse::Plain) {
            const QString helo = QStringLiteral("HELO ") + request.heloName;
            status.SetStatusText(helo);
            dialogue.Send(helo);
            reply = dialogue.Read(request.waits.heloMs);
            if (reply.code != 250) throw Refused{reply.Text()};
        } else {
            const QString ehlo = QStringLiteral("EHLO ") + request.heloName;
            auto sayEhlo = [&] {
                status.SetStatusText(ehlo);
                dialogue.Send(ehlo);
                reply = dialogue.Read(request.waits.heloMs);
                if (reply.code != 250) throw Refused{reply.Text()};
                return Extensions(reply);
            };
            QStringList extensions = sayEhlo();
            if (request.tls == TlsUse::Upgradable) {
                if (!extensions.contains(QStringLiteral("STARTTLS")))
                    throw Failed{
                        QObject::tr("The mail server does not offer STARTTLS, the "
                                    "encrypted connection, so the message was not "
                                    "sent.")};
                status.SetStatusText(QStringLiteral("STARTTLS"));
                dialogue.Send(QStringLiteral("STARTTLS"));
                reply = dialogue.Read(request.waits.heloMs);
                if (reply.code != 220) throw Refused{reply.Text()};
                if (!dialogue.Socket().StartTls()) {
                    if (dialogue.Gone()) throw SocketGone{};
                    throw Failed{QObject::tr("The encrypted connection could not be set up, "
                                             "so the message was not sent.") +
                                 kCR + kCR + dialogue.Socket().ConnectError()};
                }
                // What the server offered before TLS no longer counts (RFC 3207 section 4.2).
                extensions = sayEhlo();
            }
            if (!request.user.isEmpty()) Authenticate(dialogue, extensions, request, status);
        }

        const QString mailFrom =
            QStringLiteral("MAIL FROM:<") + ExtractAddress(mail.From).trimmed() + u'>';
        status.SetStatusText(mailFrom);
        dialogue.Send(mailFrom);
        reply = dialogue.Read(request.waits.mailMs);
        if (reply.code != 250 && reply.code != 251) throw Refused{reply.Text()};

        for (qsizetype i = 0; i < recipients.size(); ++i) {
            QString command = QStringLiteral("RCPT TO:<") + recipients[i] + u'>';
            for (int forwards = 0;; ++forwards) {
                status.SetStatusText(command);
                dialogue.Send(command);
                reply = dialogue.Read(request.waits.rcptMs);
                if (reply.code == 250 || reply.code == 251) break;
                // 551: the user is not local; the server names the path to try instead.
                const QString field = GetField(reply.lines.last(), QStringLiteral("<"), 2);
                const qsizetype gt = field.indexOf(u'>');
                const QString path = gt >= 0 ? field.left(gt) : QString();
                const bool usable = reply.code == 551 && gt >= 0 && !HoldsLineBreak(path) &&
                                    forwards < kMaxForwardPaths;
                if (!usable) throw Refused{reply.Text(), i + 1 < recipients.size()};
                command = QStringLiteral("RCPT TO:<") + path + u'>';
            }
        }

        status.SetStatusText(QStringLiteral("DATA"));
        dialogue.Send(QStringLiteral("DATA"));
        reply = dialogue.Read(request.waits.dataMs);
        if (reply.code != 354) throw Refused{reply.Text()};

        status.SetStatusText(QObject::tr("Sending message..."));
        dialogue.SendData(data);
        reply = dialogue.Read(request.waits.endOfDataMs);
        if (reply.code < 200 || reply.code > 299) throw Refused{reply.Text()};
    } catch (const Refused& refused) {
        if (dialogue.Gone()) return false;
        status.HideStatus();
        if (refused.beep) prompts.Beep();
        prompts.MessageBox(kAppTitle, refused.reply, MsgIcon::Critical);
        return false;
    } catch (const Failed& failed) {
        if (dialogue.Gone()) return false;
        status.HideStatus();
        ShowError(prompts, failed.text);
        return false;
    } catch (const SocketGone&) {
        return false;
    } catch (const TransferError& error) {
        if (dialogue.Gone()) return false;
        status.HideStatus();
        ShowError(prompts, error.message());
        return false;
    } catch (const std::exception& error) {
        if (dialogue.Gone()) return false;
        status.HideStatus();
        ShowError(prompts, QString::fromStdString(error.what()));
        return false;
    }

    // The message has been accepted: whatever becomes of QUIT, it has been sent.
    try {
        status.SetStatusText(QStringLiteral("QUIT"));
        dialogue.Send(QStringLiteral("QUIT"));
        dialogue.Read(request.waits.quitMs);
    } catch (const SocketGone&) {
        return true;
    } catch (...) {
    }
    if (dialogue.Gone()) return true;
    status.HideStatus();
    return true;
}

}  // namespace kel
