// The OAuth2 SASL messages of mailbox/sasl.h, byte for byte: the XOAUTH2 and OAUTHBEARER
// initial responses, the reading of the server's error status, and the steps of an exchange
// (the initial response held back past the protocol's line limit, the dummy response, the
// cancel).
#include <gtest/gtest.h>

#include "mailbox/sasl.h"
#include "support/qt_printers.h"

using namespace kel;

namespace {

QByteArray Decoded(const QByteArray& base64) {
    return QByteArray::fromBase64(base64);
}

TEST(Sasl, InitialResponsesAreByteExact) {
    struct Case {
        const char* name;
        QByteArray got;
        QByteArray message;  // before base64
    } cases[] = {
        {"xoauth2", XOAuth2InitialResponse("ann@example.com", "ya29.tok-en_~+/="),
         "user=ann@example.com\x01"
         "auth=Bearer ya29.tok-en_~+/=\x01\x01"},
        {"oauthbearer",
         OAuthBearerInitialResponse("user@example.com", "server.example.com", 143,
                                    "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="),
         "n,a=user@example.com,\x01"
         "host=server.example.com\x01"
         "port=143\x01"
         "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01"},
        // A GS2 saslname writes "=" and "," escaped (RFC 5801 section 4).
        {"escaped user", OAuthBearerInitialResponse("a=b,c", "h", 995, "t"),
         "n,a=a=3Db=2Cc,\x01"
         "host=h\x01"
         "port=995\x01"
         "auth=Bearer t\x01\x01"},
        {"utf-8 user", XOAuth2InitialResponse(QString::fromUtf8("jörg"), "t"),
         "user=j\xC3\xB6rg\x01"
         "auth=Bearer t\x01\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decoded(c.got), c.message);
        EXPECT_EQ(c.got, c.message.toBase64());
    }
    // The example of RFC 7628 section 4.1, whole.
    EXPECT_EQ(OAuthBearerInitialResponse("user@example.com", "server.example.com", 143,
                                         "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="),
              "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVh"
              "cmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
}

TEST(Sasl, UsableTokensAndUsers) {
    EXPECT_TRUE(IsUsableAccessToken("ya29.a0-_~+/="));
    for (const char* bad : {"", "two words", "tab\there", "ctl\x01", "nl\n"})
        EXPECT_FALSE(IsUsableAccessToken(QString::fromLatin1(bad))) << bad;
    EXPECT_FALSE(IsUsableAccessToken(QString::fromUtf8("t\xC3\xB6k")));
    EXPECT_TRUE(IsUsableOAuthUser(QString::fromUtf8("jörg@example.com")));
    EXPECT_FALSE(IsUsableOAuthUser(QStringLiteral("ann\x01x")));
    EXPECT_FALSE(IsUsableOAuthUser(QStringLiteral("ann\r\n")));
}

TEST(Sasl, ChoosesOAuthBearerWhenListed) {
    EXPECT_EQ(ChooseOAuthMechanism({"PLAIN", "XOAUTH2", "oauthbearer"}),
              SaslMechanism::OAuthBearer);
    EXPECT_EQ(ChooseOAuthMechanism({"PLAIN", "XOAUTH2"}), SaslMechanism::XOAuth2);
    EXPECT_EQ(ChooseOAuthMechanism({}), SaslMechanism::XOAuth2);
}

TEST(Sasl, ErrorStatusReadForTheUser) {
    struct Case {
        const char* name;
        QByteArray challenge;
        std::optional<QString> text;
    } cases[] = {
        {"rfc 7628",
         QByteArray(R"({"status":"invalid_token","scope":"example_scope",)"
                    R"("openid-configuration":"https://example.com/.well-known"})")
             .toBase64(),
         "The server gave the status \"invalid_token\": the access token is not valid, or it has "
         "expired. The access it asks for (scope): example_scope."},
        {"xoauth2 style",
         QByteArray(R"({"status":"401","schemes":"bearer","scope":"https://mail.example/"})")
             .toBase64(),
         "The server gave the status \"401\": the access token is not valid, or it has expired. "
         "The access it asks for (scope): https://mail.example/."},
        {"scope", QByteArray(R"({"status":"insufficient_scope"})").toBase64(),
         "The server gave the status \"insufficient_scope\": the access token does not allow "
         "access to mail."},
        {"unknown status", QByteArray(R"({"status":"weird"})").toBase64(),
         "The server gave the status \"weird\"."},
        // Control characters are dropped and a long part is cut.
        {"hostile",
         QByteArray("{\"status\":\"a\\u0007b\\r\\nc\",\"scope\":\"" + QByteArray(300, 'x') + "\"}")
             .toBase64(),
         "The server gave the status \"abc\". The access it asks for (scope): " +
             QString(100, u'x') + QChar(0x2026) + "."},
        {"not base64", "!!!", std::nullopt},
        {"not json", QByteArray("status=bad").toBase64(), std::nullopt},
        {"json array", QByteArray(R"(["status"])").toBase64(), std::nullopt},
        {"status not text", QByteArray(R"({"status":401})").toBase64(), std::nullopt},
        {"empty", "", std::nullopt},
        {"too long", QByteArray(kMaxOAuthStatusChars + 4, 'A'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OAuthErrorText(c.challenge), c.text);
    }
}

TEST(Sasl, ExchangeKeepsTheLineLimitAndEndsARefusal) {
    const QByteArray status = QByteArray(R"({"status":"invalid_token"})").toBase64();
    struct Case {
        const char* name;
        SaslMechanism mechanism;
        qsizetype responseSize;  // the initial response's length
        qsizetype limit;
        bool inline_;
        QByteArray dummy;
    } cases[] = {
        // "AUTH XOAUTH2 " is 13 octets, CR LF 2: 240 + 15 = 255 fits POP3's 255 exactly.
        {"fits exactly", SaslMechanism::XOAuth2, 240, 255, true, ""},
        {"one octet over", SaslMechanism::XOAuth2, 241, 255, false, ""},
        // "AUTH OAUTHBEARER " is 17: 493 + 19 = 512, SMTP's limit.
        {"smtp fits", SaslMechanism::OAuthBearer, 493, 512, true, "AQ=="},
        {"smtp over", SaslMechanism::OAuthBearer, 494, 512, false, "AQ=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray response(c.responseSize, 'Q');
        OAuthExchange exchange(c.mechanism, response);
        const QByteArray bare = "AUTH " + SaslMechanismName(c.mechanism);
        EXPECT_EQ(exchange.Command(c.limit), c.inline_ ? bare + ' ' + response : bare);
        // The server's empty continuation gets the response that was held back.
        if (!c.inline_) {
            EXPECT_EQ(exchange.Answer(""), response);
        }
        EXPECT_EQ(exchange.ErrorText(), "");
        EXPECT_EQ(exchange.Answer(status), c.dummy);
        EXPECT_EQ(exchange.ErrorText(),
                  "The server gave the status \"invalid_token\": the access token is not valid, "
                  "or it has expired.");
        EXPECT_FALSE(exchange.Cancelled());
        EXPECT_EQ(exchange.Answer(""), "*");
        EXPECT_TRUE(exchange.Cancelled());
    }
}

}  // namespace
