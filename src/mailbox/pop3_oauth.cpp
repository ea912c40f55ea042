/*
 * Logs in to a POP3 server with an access token in place of a password. LoginWithToken asks for
 * the capabilities, chooses a mechanism from the names SaslCapability extracts, sends one AUTH
 * command and then reads replies in a loop until the server accepts, refuses or leaves the
 * protocol. OAuthExchange carries the state from one round to the next, while the session supplies
 * the socket, the reads and the abort flag.
 */
#include "mailbox/pop3_oauth.h"

#include "mailbox/pop3_session.h"
#include "mailbox/sasl.h"
#include "mailbox/socket_transfer.h"

namespace kel {

namespace {

// A reply as a message box shows it: a POP3 reply line (512 octets, RFC 1939 section 3)
// whole, a longer one cut.
constexpr qsizetype kShownReplyLength = 512;
QString Shown(const QString& reply) {
    if (reply.size() <= kShownReplyLength) return reply;
    return reply.left(kShownReplyLength) + QChar(0x2026);
}

}  // namespace

// A line "SASL PLAIN XOAUTH2" gives PLAIN and XOAUTH2. The first matching line decides;
// simplified() collapses runs of blanks, so split() yields no empty names.
QList<QByteArray> SaslCapability(const QList<QByteArray>& capabilities) {
    for (const QByteArray& line : capabilities) {
        QList<QByteArray> words = line.simplified().split(' ');
        if (words.isEmpty() || words.first().compare("SASL", Qt::CaseInsensitive) != 0) continue;
        words.removeFirst();
        return words;
    }
    return {};
}

QCoro::Task<TokenLogin> LoginWithToken(Pop3Session& session, QString user, QString token,
                                       QString host, quint16 port) {
    LineSocket& socket = session.Socket();
    // The common end of a refusal: the message is shown first, then the socket is closed without a
    // QUIT.
    auto refused = [&](const QString& text) {
        session.ReportError(text);
        if (socket.IsConnected()) socket.Close();
        session.AbortRequested = true;
        session.View().HideStatus();
        return TokenLogin::Refused;
    };
    if (!IsUsableOAuthUser(user) || !IsUsableAccessToken(token))
        co_return refused(Pop3Session::tr("The user name or the access token holds characters that "
                                       "can not be sent to the mail server.") +
                       kCR + kCR +
                       Pop3Session::tr("Please check the password command or the "
                                       "password in Personal Details."));

    QList<QByteArray> capabilities;
    // On false the session has already been ended. A server that rejects CAPA still gives true,
    // with an empty list, so the login goes on.
    if (!co_await session.AskCapabilities(capabilities)) {
        session.AbortRequested = true;
        co_return TokenLogin::Ended;
    }
    const SaslMechanism mechanism = ChooseOAuthMechanism(SaslCapability(capabilities));
    const QString command = QStringLiteral("AUTH ") + QLatin1String(SaslMechanismName(mechanism));
    OAuthExchange exchange(mechanism, mechanism == SaslMechanism::OAuthBearer
                                          ? OAuthBearerInitialResponse(user, host, port, token)
                                          : XOAuth2InitialResponse(user, token));
    // Only the command and mechanism name are shown, which keeps the token out of the status
    // window.
    session.View().SetStatusText(command);
    if (session.AbortRequested) {
        session.FileMenuAction();
        co_return TokenLogin::Ended;
    }
    SendLine(socket, QString::fromLatin1(exchange.Command(kPop3CommandLimit)));
    for (;;) {
        session.LastReply.clear();
        const std::optional<QByteArray> line = co_await session.ReadLine();
        if (!line) {
            session.AbandonDialogue(Pop3Session::tr("answer to %1").arg(command));
            co_return TokenLogin::Ended;
        }
        if (line->startsWith("+OK")) {
            session.LastReply = DecodeWireText(*line);
            co_return TokenLogin::Accepted;
        }
        if (line->startsWith("-ERR")) {
            session.LastReply = DecodeWireText(*line);
            QString text = Pop3Session::tr(
                               "The mail server refused the login with the access "
                               "token. Its answer was:") +
                           kCR + kCR + Shown(session.LastReply);
            // The reason may have come in an earlier continuation, before this "-ERR", so it is
            // added here.
            if (!exchange.ErrorText().isEmpty()) text += kCR + kCR + exchange.ErrorText();
            co_return refused(text);
        }
        // A continuation (RFC 5034 section 4): "+ " and a base64 challenge, or "+" alone
        // from a server that leaves out the blank of an empty one.
        // After "*" the server must end the exchange.
        const bool continuation = *line == "+" || line->startsWith("+ ");
        // Refusing another continuation after a cancel also keeps the loop from going on without
        // end.
        if (!continuation || exchange.Cancelled()) {
            session.ReplyDoesNotFit(command, DecodeWireText(*line));
            co_return TokenLogin::Ended;
        }
        if (session.AbortRequested) {
            session.FileMenuAction();
            co_return TokenLogin::Ended;
        }
        // For "+" alone the minimum is 1, which leaves an empty challenge; slicing at 2 would pass
        // the end of the line.
        const QByteArrayView challenge =
            QByteArrayView(*line).sliced(std::min<qsizetype>(2, line->size()));
        SendLine(socket, QString::fromLatin1(exchange.Answer(challenge)));
    }
}

}  // namespace kel
