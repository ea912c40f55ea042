#include "mailbox/sasl.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace kel {

namespace {

constexpr char kSeparator = '\x01';
// Characters of one part of the server's error status that are shown.
constexpr qsizetype kShownStatusChars = 100;

QString Tr(const char* text) {
    return QCoreApplication::translate("kel::Sasl", text);
}

// A GS2 saslname (RFC 5801 section 4): "=" and "," escaped.
QByteArray SaslName(const QString& user) {
    QByteArray name;
    for (const char c : user.toUtf8()) {
        if (c == '=')
            name += "=3D";
        else if (c == ',')
            name += "=2C";
        else
            name += c;
    }
    return name;
}

// A part of the server's status as it is shown: printable, cut to kShownStatusChars.
QString Shown(const QString& text) {
    QString shown;
    for (const QChar c : text)
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format &&
            c != QChar::LineSeparator && c != QChar::ParagraphSeparator)
            shown += c;
    shown = shown.simplified();
    if (shown.size() > kShownStatusChars) shown = shown.left(kShownStatusChars) + QChar(0x2026);
    return shown;
}

}  // namespace

QByteArray SaslMechanismName(SaslMechanism mechanism) {
    return mechanism == SaslMechanism::OAuthBearer ? QByteArrayLiteral("OAUTHBEARER")
                                                   : QByteArrayLiteral("XOAUTH2");
}

SaslMechanism ChooseOAuthMechanism(const QList<QByteArray>& offered) {
    for (const QByteArray& name : offered)
        if (name.compare("OAUTHBEARER", Qt::CaseInsensitive) == 0)
            return SaslMechanism::OAuthBearer;
    return SaslMechanism::XOAuth2;
}

bool IsUsableAccessToken(const QString& token) {
    if (token.isEmpty()) return false;
    for (const QChar c : token)
        if (c.unicode() < 0x21 || c.unicode() > 0x7E) return false;
    return true;
}

bool IsUsableOAuthUser(const QString& user) {
    for (const QChar c : user)
        if (c.category() == QChar::Other_Control) return false;
    return true;
}

QByteArray XOAuth2InitialResponse(const QString& user, const QString& token) {
    const QByteArray message = "user=" + user.toUtf8() + kSeparator + "auth=Bearer " +
                               token.toLatin1() + kSeparator + kSeparator;
    return message.toBase64();
}

QByteArray OAuthBearerInitialResponse(const QString& user, const QString& host, quint16 port,
                                      const QString& token) {
    const QByteArray message = "n,a=" + SaslName(user) + ',' + kSeparator +
                               "host=" + host.toUtf8() + kSeparator +
                               "port=" + QByteArray::number(port) + kSeparator + "auth=Bearer " +
                               token.toLatin1() + kSeparator + kSeparator;
    return message.toBase64();
}

std::optional<QString> OAuthErrorText(QByteArrayView challenge) {
    if (challenge.size() > kMaxOAuthStatusChars) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(challenge.trimmed().toByteArray(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue statusValue = object.value(QStringLiteral("status"));
    if (!statusValue.isString()) return std::nullopt;
    const QString status = Shown(statusValue.toString());
    if (status.isEmpty()) return std::nullopt;

    QString meaning;
    if (status == QLatin1String("invalid_token") || status == QLatin1String("401"))
        meaning = Tr("the access token is not valid, or it has expired");
    else if (status == QLatin1String("insufficient_scope") || status == QLatin1String("403"))
        meaning = Tr("the access token does not allow access to mail");
    else if (status == QLatin1String("invalid_request") || status == QLatin1String("400"))
        meaning = Tr("the server did not understand the login");
    QString text = meaning.isEmpty()
                       ? Tr("The server gave the status \"%1\".").arg(status)
                       : Tr("The server gave the status \"%1\": %2.").arg(status, meaning);
    const QJsonValue scope = object.value(QStringLiteral("scope"));
    if (scope.isString() && !Shown(scope.toString()).isEmpty())
        text += u' ' + Tr("The access it asks for (scope): %1.").arg(Shown(scope.toString()));
    return text;
}

OAuthExchange::OAuthExchange(SaslMechanism mechanism, QByteArray initialResponse)
    : mechanism_(mechanism), initialResponse_(std::move(initialResponse)) {}

QByteArray OAuthExchange::Command(qsizetype lineLimit) {
    const QByteArray bare = "AUTH " + SaslMechanismName(mechanism_);
    if (bare.size() + 1 + initialResponse_.size() + 2 <= lineLimit) {
        stage_ = Stage::Sent;
        return bare + ' ' + initialResponse_;
    }
    stage_ = Stage::Pending;
    return bare;
}

QByteArray OAuthExchange::Answer(QByteArrayView challenge) {
    switch (stage_) {
        case Stage::Command:
        case Stage::Pending:
            stage_ = Stage::Sent;
            return initialResponse_;
        case Stage::Sent:
            errorText_ = OAuthErrorText(challenge).value_or(QString());
            stage_ = Stage::Dummy;
            return mechanism_ == SaslMechanism::OAuthBearer ? QByteArrayLiteral("AQ==")
                                                            : QByteArray();
        case Stage::Dummy:
        case Stage::Cancelled:
            stage_ = Stage::Cancelled;
            return QByteArrayLiteral("*");
    }
    return QByteArrayLiteral("*");
}

}  // namespace kel
