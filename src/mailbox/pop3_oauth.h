// The POP3 login with an OAuth2 access token: CAPA, then AUTH OAUTHBEARER or XOAUTH2
// (RFC 5034, RFC 7628; mailbox/sasl.h), in place of USER and PASS.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kel {

class Pop3Session;

// Longest POP3 command line, CR LF included (RFC 2449 section 4); an AUTH line with its
// initial response must fit in it (RFC 5034 section 4).
inline constexpr qsizetype kPop3CommandLimit = 255;

// The mechanism names of the SASL line of a CAPA reply (RFC 2449 section 6.3, RFC 5034
// section 6), as sent; empty when there is no such line.
QList<QByteArray> SaslCapability(const QList<QByteArray>& capabilities);

enum class TokenLogin {
    Accepted,  // "+OK": the session is in the transaction state
    Refused,   // "-ERR": the user has been told (with the server's reason), the connection
               // closed
    Ended,     // the dialogue ended otherwise (time-out, Stop, a line that is no reply; the
               // user told where there was something to tell, the session ended)
};

// Logs in on `session` (greeted, after STLS when required) as `user` with the access token
// `token`, for the server `host`:`port` (named in OAUTHBEARER): asks CAPA and uses
// OAUTHBEARER when the SASL line lists it, else XOAUTH2. A user or token that can not be
// sent (IsUsableOAuthUser, IsUsableAccessToken) is refused before anything is sent, as
// Refused. Sets AbortRequested unless Accepted. The token never goes into the status window,
// LastReply or a message. Throws TransferError as the session's reads do, and SessionGone (the
// session's Wait) when the session is destroyed meanwhile.
QCoro::Task<TokenLogin> LoginWithToken(Pop3Session& session, QString user, QString token,
                                       QString host, quint16 port);

}  // namespace kel
