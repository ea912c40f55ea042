// The OAuth2 logins of SASL for POP3 AUTH (RFC 5034) and SMTP AUTH (RFC 4954): OAUTHBEARER
// (RFC 7628) and XOAUTH2 (the older form that many mail services still take), without any
// input or output: the protocol code sends the lines OAuthExchange gives and hands it the
// server's continuations.
//
// An exchange (both mechanisms):
//   C: AUTH <mechanism> <initial response>     (or AUTH <mechanism>, S: "+ " / "334 ",
//                                               C: <initial response>, when the line would
//                                               be too long)
//   S: +OK / 235                               the token was taken
//   or
//   S: "+ " / "334 " <base64 JSON status>      the token was refused (RFC 7628 section 3.2.2)
//   C: <dummy response>                        "AQ==" (%x01) for OAUTHBEARER, "" for XOAUTH2
//   S: -ERR / 535                              the refusal the user is shown
//
// Everything the server sends is untrusted: the error status is read only as a bounded JSON
// object, and only short, printable parts of it are shown.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

namespace kel {

enum class SaslMechanism { XOAuth2, OAuthBearer };

// "XOAUTH2" or "OAUTHBEARER".
QByteArray SaslMechanismName(SaslMechanism mechanism);

// OAUTHBEARER when `offered` (mechanism names as the server lists them, in any letter case)
// holds it, else XOAUTH2 (also when the server lists neither, or nothing).
SaslMechanism ChooseOAuthMechanism(const QList<QByteArray>& offered);

// Whether `token` can go into a bearer credential: one or more visible ASCII characters
// (0x21 to 0x7E; RFC 6750 section 2.1 allows fewer still). A token holding a blank, a control
// character or anything beyond ASCII would break the message it goes in.
bool IsUsableAccessToken(const QString& token);
// Whether `user` can be named in the login: no control characters (they separate the
// message's fields).
bool IsUsableOAuthUser(const QString& user);

// The initial responses, base64 encoded as they go on the wire. `user` and `token` must be
// usable (above). XOAUTH2: "user=" user ^A "auth=Bearer " token ^A ^A. OAUTHBEARER (RFC 7628
// section 3.1): the GS2 header "n,a=" user "," (user as a GS2 saslname: "=" written "=3D"
// and "," written "=2C", RFC 5801 section 4), then ^A "host=" host ^A "port=" port
// ^A "auth=Bearer " token ^A ^A; host and port are the server's as the client connected to
// it.
QByteArray XOAuth2InitialResponse(const QString& user, const QString& token);
QByteArray OAuthBearerInitialResponse(const QString& user, const QString& host, quint16 port,
                                      const QString& token);

// Longest error status read, in base64 characters; a longer challenge is not read.
inline constexpr qsizetype kMaxOAuthStatusChars = 16 * 1024;

// The server's error challenge (the base64 text after "+ " or "334 ") as a short sentence
// for the user: its "status" (RFC 7628 section 3.2.2: "invalid_token", "insufficient_scope",
// "invalid_request"; XOAUTH2 servers give HTTP codes such as "401") with what it means, and
// its "scope" when there is one. nullopt when it is not base64 of a JSON object with a
// string status, or longer than kMaxOAuthStatusChars. Each part shown is cut to 100
// characters, control characters dropped.
std::optional<QString> OAuthErrorText(QByteArrayView challenge);

// One OAuth2 login exchange, as described at the top of this file.
class OAuthExchange {
  public:
    OAuthExchange(SaslMechanism mechanism, QByteArray initialResponse);

    SaslMechanism Mechanism() const { return mechanism_; }

    // The AUTH command line, without its CR LF: "AUTH <mechanism> <initial response>" when
    // that line with its CR LF is at most `lineLimit` octets (POP3: 255, RFC 2449 section 4
    // with RFC 5034 section 4; SMTP: 512, RFC 5321 section 4.5.3.1.4 with RFC 4954 section
    // 4), otherwise "AUTH <mechanism>": the initial response then follows the server's first
    // continuation, whose length no protocol limits.
    QByteArray Command(qsizetype lineLimit);

    // The line (without CR LF) that answers the server's continuation carrying `challenge`:
    // the initial response when the command held it back; after the initial response, the
    // server has refused the token and `challenge` is its error status (kept for ErrorText),
    // answered by the dummy response that ends the exchange ("AQ==" for OAUTHBEARER, RFC
    // 7628 section 3.2.3; "" for XOAUTH2); any further continuation is answered "*", which
    // cancels it (RFC 5034 section 4, RFC 4954 section 4).
    QByteArray Answer(QByteArrayView challenge);

    // True once "*" has been given: the server's next line must end the exchange.
    bool Cancelled() const { return stage_ == Stage::Cancelled; }

    // The server's error status (OAuthErrorText), "" when none came or it could not be read.
    QString ErrorText() const { return errorText_; }

  private:
    enum class Stage { Command, Pending, Sent, Dummy, Cancelled };
    SaslMechanism mechanism_;
    QByteArray initialResponse_;
    Stage stage_ = Stage::Command;
    QString errorText_;
};

}  // namespace kel
