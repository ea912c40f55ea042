// The POP3 login with an OAuth2 access token (AUTH OAUTHBEARER / XOAUTH2, RFC 5034 and RFC
// 7628) and with a password command, against the in-process scripted server, byte for byte.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "mailbox/pop3_session.h"
#include "support/qt_printers.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// A mode word follows the path in each command built from it here: ok, fail or sleep.
const QString kTool = QStringLiteral(KEL_TEST_SCRIPTS_DIR "/password_tool.sh");
// Short enough for the response to go on the AUTH line: for the user bob the XOAUTH2 text has 8 +
// 1 + 12 + 16 + 2 = 39 bytes, which makes 52 characters in base64.
const QByteArray kToken = "ya29.short-token";

// The client's CAPA and the server's multi-line answer, ended by the lone dot. An empty sasl
// leaves the SASL line out altogether, so the client has no list of mechanisms to choose from.
Script Capa(const QByteArray& sasl) {
    Script lines{ExpectLine("CAPA"), Reply("+OK Capability list follows"), Reply("TOP"),
                 Reply("USER")};
    if (!sasl.isEmpty()) lines += Reply(sasl);
    lines += Reply(".");
    return lines;
}

// A check that finds no mail ends with the client's own QUIT, so a single ClickConnect plays a
// script with this at its end from the greeting to the close.
Script EmptyCheck() {
    return Script{ExpectLine("STAT"), Reply("+OK 0 0"), ExpectLine("QUIT"), Reply("+OK")};
}

// The literal is cut after \x01 because a hex escape takes in all hex digits behind it: in one
// piece, the "a" of "auth" would become part of the escape. Adjacent literals are joined only
// after their escapes have been read.
QByteArray XOAuth2(const QByteArray& user, const QByteArray& token) {
    return ("user=" + user +
            "\x01"
            "auth=Bearer " +
            token + "\x01\x01")
        .toBase64();
}

// The response names the port of the connection, so it can be built only once Listen has returned.
// The callers pass the user in lower case although SetUp gives the account as Bob.
QByteArray Bearer(const QByteArray& user, quint16 port, const QByteArray& token) {
    return ("n,a=" + user +
            ",\x01"
            "host=127.0.0.1\x01"
            "port=" +
            QByteArray::number(port) +
            "\x01"
            "auth=Bearer " +
            token + "\x01\x01")
        .toBase64();
}

// Each test calls Listen, hands the server its script and then calls ClickConnect, which runs the
// dialogue; the checks follow directly.
class Pop3OAuthTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        MakeWindow();
        UseAccount("Bob", kToken);
        window->Config().PasswordIsToken = true;
        window->SetConnectedState(false);
        window->show();
    }
    // server_ belongs to this class and is destroyed before the harness base that holds the
    // window, so the window with its session has to go first.
    void TearDown() override { window.reset(); }

    // The server is made before its script, which names its port.
    quint16 Listen() {
        // The previous server goes away when the new one takes its place. Each case of a loop
        // therefore starts with nothing received, and has to take the port anew.
        server_ = std::make_unique<ScriptedServer>();
        window->Config().Pop3Port = server_->port();
        return server_->port();
    }

    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(Pop3OAuthTest, LogsInWithTheMechanismTheServerLists) {
    struct Case {
        const char* name;
        QByteArray sasl;  // the CAPA line, "" for none
        // True when the client should pick OAUTHBEARER, which wins when both are listed; without a
        // SASL line the client falls back to XOAUTH2.
        bool bearer;
        QByteArray token;
        bool inline_;  // the initial response on the AUTH line
    } cases[] = {
        {"oauthbearer listed", "SASL PLAIN XOAUTH2 OAUTHBEARER", true, kToken, true},
        {"xoauth2 listed", "SASL PLAIN XOAUTH2", false, kToken, true},
        {"nothing listed", "", false, kToken, true},
        // Past 255 octets the response follows the server's "+ " (RFC 5034 section 4).
        {"long bearer", "SASL OAUTHBEARER", true, QByteArray(400, 'T'), false},
        {"long xoauth2", "SASL XOAUTH2", false, QByteArray(400, 'T'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.Clear();
        const quint16 port = Listen();
        window->Config().PopPassword = QString::fromLatin1(c.token);
        const QByteArray mechanism = c.bearer ? "OAUTHBEARER" : "XOAUTH2";
        const QByteArray response =
            c.bearer ? Bearer("bob", port, c.token) : XOAuth2("bob", c.token);
        // With the 400-byte token the XOAUTH2 text is 8 + 1 + 12 + 400 + 2 = 423 bytes, 564 in
        // base64, so AUTH goes out with the mechanism alone and the response waits for the
        // server's prompt.
        Script login =
            c.inline_ ? Script{ExpectLine("AUTH " + mechanism + " " + response)}
                      : Script{ExpectLine("AUTH " + mechanism), Reply("+ "), ExpectLine(response)};
        server_->SetScript(Script{Greeting("+OK ready"), Capa(c.sasl), login,
                                  Reply("+OK Logged in."), EmptyCheck()});
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        EXPECT_EQ(prompts.MessageTexts(), QStringList{"Sorry, no new mail."});
        // No line the client sent was "USER" or "PASS".
        EXPECT_FALSE(server_->Received().contains("PASS"));
    }
}

TEST_F(Pop3OAuthTest, ARefusedTokenShowsTheServersAnswerAndStatus) {
    struct Case {
        const char* name;
        QByteArray sasl;
        QByteArray dummy;  // the client's answer to the error status
    } cases[] = {
        {"oauthbearer", "SASL OAUTHBEARER", "AQ=="},
        {"xoauth2", "SASL XOAUTH2", ""},
    };
    // The status travels as JSON in base64; the message shown to the user is built from its
    // decoded fields.
    const QByteArray status = QByteArray(R"({"status":"invalid_token","scope":"pop"})").toBase64();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.Clear();
        const quint16 port = Listen();
        window->Config().PopPassword = QString::fromLatin1(kToken);
        const bool bearer = c.sasl.contains("OAUTHBEARER");
        const QByteArray line = bearer ? "AUTH OAUTHBEARER " + Bearer("bob", port, kToken)
                                       : "AUTH XOAUTH2 " + XOAuth2("bob", kToken);
        // The refusal takes two steps: the status comes as a challenge, and the final -ERR follows
        // only after the client has answered it. OAUTHBEARER answers with a fixed short text,
        // XOAUTH2 with an empty line.
        server_->SetScript(Script{Greeting("+OK"), Capa(c.sasl), ExpectLine(line),
                                  Reply("+ " + status), ExpectLine(c.dummy),
                                  Reply("-ERR [AUTH] Authentication failed.")});
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        ASSERT_EQ(prompts.MessageTexts().size(), 1);
        // One message joins both steps: the -ERR line of the final reply, and the status and scope
        // of the challenge before it.
        EXPECT_EQ(prompts.MessageTexts().first(),
                  "The mail server refused the login with the access token. Its answer was:\n\n"
                  "-ERR [AUTH] Authentication failed.\n\nThe server gave the status "
                  "\"invalid_token\": the access token is not valid, or it has expired. The "
                  "access it asks for (scope): pop.");
        EXPECT_FALSE(prompts.MessageTexts().first().contains(QString::fromLatin1(kToken)));
        EXPECT_FALSE(window->BtnConnect->isChecked());
        EXPECT_FALSE(window->Session().Socket().IsConnected());
    }
}

TEST_F(Pop3OAuthTest, AServerThatKeepsChallengingIsCancelledThenLeft) {
    Listen();
    // The first challenge is taken as an error status and gets the empty answer, the second is
    // cancelled with "*", and the third ends the session with QUIT, so the exchange can not go on
    // without end.
    server_->SetScript(Script{Greeting("+OK"), Capa("SASL XOAUTH2"),
                              ExpectLine("AUTH XOAUTH2 " + XOAuth2("bob", kToken)), Reply("+ e30="),
                              ExpectLine(""), Reply("+ more"), ExpectLine("*"), Reply("+ again"),
                              ExpectLine("QUIT")});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    ASSERT_EQ(prompts.MessageTexts().size(), 1);
    EXPECT_TRUE(prompts.MessageTexts().first().startsWith(
        "The mail server answered AUTH XOAUTH2 with a line that is not a POP3 reply"))
        << prompts.MessageTexts().first().toStdString();
}

TEST_F(Pop3OAuthTest, ATokenThatCanNotBeSentIsNotSent) {
    Listen();
    // The space makes the token unfit to send. It is refused before the first command: neither
    // CAPA nor QUIT reaches the server.
    window->Config().PopPassword = QStringLiteral("two words");
    server_->SetScript(Script{Greeting("+OK"), Silence()});
    ClickConnect();
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"The user name or the access token holds characters that can not be "
                          "sent to the mail server.\n\nPlease check the password command or the "
                          "password in Personal Details."});
    EXPECT_EQ(server_->Received(), "");
}

// The password command gives the secret at each login; a typed or saved one is not used.
TEST_F(Pop3OAuthTest, ThePasswordCommandGivesTheSecret) {
    struct Case {
        const char* name;
        bool token;
    } cases[] = {{"password", false}, {"token", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.Clear();
        Listen();
        // A decoy: the script expects the tool's output, so this value on the wire would break the
        // dialogue.
        window->Config().PopPassword = QStringLiteral("saved");
        window->Config().PasswordIsToken = c.token;
        window->Config().PasswordCommand = kTool + " ok";
        // The same output serves both ways: as a token it goes through CAPA and AUTH, as a
        // password through the plain login.
        const Script login =
            c.token
                ? Script{Capa("SASL XOAUTH2"),
                         ExpectLine("AUTH XOAUTH2 " + XOAuth2("bob", "s3cret-token")), Reply("+OK")}
                : Pop3Login("bob", "s3cret-token");
        server_->SetScript(Script{Greeting("+OK"), login, EmptyCheck()});
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        EXPECT_EQ(prompts.MessageTexts(), QStringList{"Sorry, no new mail."});
        // Nothing of it is kept.
        EXPECT_EQ(window->Config().PopPassword, "saved");
    }
}

TEST_F(Pop3OAuthTest, AFailedPasswordCommandSendsNothingAndSaysWhy) {
    Listen();
    window->Config().PasswordCommand = kTool + " fail";
    server_->SetScript(Script{Greeting("+OK"), Silence()});
    ClickConnect();
    // The exit status and the end of the tool's error output both reach the user, while the server
    // gets no byte.
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"The password command \"" + kTool +
                          "\" ended with exit status 3.\n\nIts error output ended with: first no "
                          "[31mluck today"});
    EXPECT_EQ(server_->Received(), "");
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->Session().Socket().IsConnected());
}

TEST_F(Pop3OAuthTest, StopWhileTheCommandRunsEndsTheSessionQuietly) {
    Listen();
    window->Config().PasswordCommand = kTool + " sleep";
    server_->SetScript(Script{Greeting("+OK"), ExpectLine("QUIT")});
    // Set up before the click, since ClickConnect does not return until the dialogue is over. The
    // status text tells that the command is running; an earlier Stop would end some other wait.
    When([this] { return window->Status().LblStatus->text() == "Running the password command..."; },
         [this] { Stop(); });
    QElapsedTimer clock;
    clock.start();
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    // A stop that had to wait long for the command to finish would go past this limit.
    EXPECT_LT(clock.elapsed(), 10000);
    // A stop by the user is no error, so unlike a failing command it brings no message.
    EXPECT_EQ(prompts.MessageTexts(), QStringList{});
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

}  // namespace
