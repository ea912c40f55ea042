// SMTP AUTH with an OAuth2 access token (OAUTHBEARER or XOAUTH2, RFC 4954 and RFC 7628)
// against a real aiosmtpd whose handler checks the token (SmtpSink::RequireToken), after
// STARTTLS, and the password command as the source of the secret.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/main_window.h"
#include "platform/certificate_trust.h"
#include "platform/line_socket.h"
#include "platform/wait_for.h"
#include "platform/widget_certificate.h"
#include "sending/smtp_sender.h"
#include "support/qt_printers.h"
#include "support/scripted_prompts.h"
#include "support/send_fixtures.h"
#include "support/smtp_sink.h"
#include "support/test_certificate.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// Sends mail through SendMail to a local SMTP server that negotiates STARTTLS and checks a token,
// then compares the server's login log and messages with what the user was shown. In the fixture,
// Start sets up the certificate, the sink and the trust, and must come before Send. Send fills in
// one request, waits for the result and closes the socket. The scripted prompts stand in for the
// user, and the recorded status texts show how far the dialogue got. The last test takes the same
// route from the compose window, with its own sink and harness.
const QString kTool = QStringLiteral(KEL_TEST_SCRIPTS_DIR "/password_tool.sh");

class SmtpOAuthSinkTest : public ::testing::Test {
  protected:
    // An ASSERT in here ends this helper but not the test that called it, which is why callers
    // look at HasFatalFailure() and IsSkipped() before going on. The certificate comes first
    // because UseTls needs its paths, and the sink is told its TLS mode and token before it
    // starts. `excluded` names mechanisms to leave out: with OAUTHBEARER excluded, the login is
    // expected to be XOAUTH2.
    void Start(const QString& token, const QStringList& excluded = {}) {
        KEL_REQUIRE_SMTP_SINK(sink_);
        KEL_REQUIRE_SERVER(OpensslAvailable(), "openssl");
        ASSERT_TRUE(dir_.isValid());
        QString error;
        ASSERT_TRUE(MakeTestCertificate(dir_.path(), "smtp", cert_, &error)) << error.toStdString();
        sink_.UseTls(SmtpSink::Tls::StartTls, cert_.certPath, cert_.keyPath);
        sink_.RequireToken("ann@example.com", token, excluded);
        ASSERT_TRUE(sink_.Start(&error)) << error.toStdString();
        // The click answers the certificate question during the handshake. The cast is unchecked,
        // so the name given to OnModal must belong to a FrmCertificate.
        prompts_.OnModal("FrmCertificate", [](QWidget& w) {
            static_cast<FrmCertificate&>(w).CmdTrust->click();
            return 0;
        });
        socket_.SetCertificateTrust(&trust_);
    }

    // Both secrets can be given at once; a non-empty command is expected to win over `password`.
    // `stopped` is handed on as the dialogue's question whether to give up.
    bool Send(const QString& password, const QString& command = QString(),
              std::function<bool()> stopped = nullptr) {
        SmtpRequest request = TestSendRequest(sink_.Port(), QStringLiteral("<oauth1@example.com>"));
        request.tls = TlsUse::Upgradable;
        request.user = QStringLiteral("ann@example.com");
        request.password = password;
        request.passwordCommand = command;
        request.passwordIsToken = true;
        request.stopped = std::move(stopped);
        MailFields mail{QStringLiteral("Ann <ann@example.com>"), QStringLiteral("bob@y.test"),
                        QString(), QStringLiteral("With a token"), QStringLiteral("body")};
        const bool sent = WaitFor(SendMail(socket_, mail, request, status_, prompts_));
        // Closing here, after success and failure alike, lets the next Send of the same test start
        // from a fresh connection.
        socket_.Close();
        return sent;
    }

    SmtpSink sink_;
    QTemporaryDir dir_;
    TestCertificate cert_;
    ScriptedPrompts prompts_;
    WidgetCertificatePrompt prompt_{prompts_, nullptr};
    // Members are initialised in the order they are declared, so dir_ has to stand above this
    // line, and iniFile_ and prompt_ above trust_. socket_ comes after trust_ and is therefore
    // destroyed first, while the trust it points to still exists.
    QString iniFile_ = dir_.path() + QStringLiteral("/kelvadon.ini");
    StoredCertificateTrust trust_{iniFile_, prompt_, kSmtpService};
    LineSocket socket_;
    RecordingSendStatus status_;
};

TEST_F(SmtpOAuthSinkTest, AGoodTokenSendsTheMessage) {
    // 5 + 600 = 605 characters, so the token is past 512 octets even before base64 lengthens it by
    // a third.
    const QString longToken = QStringLiteral("ya29.") + QString(600, u'L');
    struct Case {
        const char* name;
        QStringList excluded;
        QString token;
        QString log;
        QString status;
    } cases[] = {
        {"oauthbearer",
         {},
         "ya29.short",
         "OAUTHBEARER ann@example.com ok inline",
         "AUTH OAUTHBEARER"},
        {"xoauth2",
         {"OAUTHBEARER"},
         "ya29.short",
         "XOAUTH2 ann@example.com ok inline",
         "AUTH XOAUTH2"},
        // Past the 512 octets of a command line the response follows the 334.
        {"long token",
         {},
         longToken,
         "OAUTHBEARER ann@example.com ok continued",
         "AUTH OAUTHBEARER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink is stopped before it is set up again, because each case needs its own token and
        // list of mechanisms.
        sink_.Stop();
        Start(c.token, c.excluded);
        if (HasFatalFailure() || IsSkipped()) return;
        status_.texts.clear();
        ASSERT_TRUE(Send(c.token))
            << prompts_.MessageTexts().join('|').toStdString() << sink_.OutputText().toStdString();
        EXPECT_EQ(sink_.AuthLog().last(), c.log);
        EXPECT_EQ(sink_.Messages().last().mailFrom, "ann@example.com");
        EXPECT_TRUE(status_.texts.contains(c.status));
        // The status line may name the mechanism but must not show the secret.
        for (const QString& text : status_.texts) EXPECT_FALSE(text.contains(c.token));
    }
}

TEST_F(SmtpOAuthSinkTest, ABadTokenShowsTheRefusalAndSendsNothing) {
    struct Case {
        const char* name;
        QStringList excluded;
        // The end of the log line records how the client answered the server's error challenge,
        // which differs between the two mechanisms: AQ== for OAUTHBEARER, an empty response for
        // XOAUTH2.
        QString log;
    } cases[] = {
        {"oauthbearer", {}, "OAUTHBEARER ann@example.com refused inline dummy=AQ=="},
        {"xoauth2", {"OAUTHBEARER"}, "XOAUTH2 ann@example.com refused inline dummy=empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_.Stop();
        Start("ya29.good", c.excluded);
        if (HasFatalFailure() || IsSkipped()) return;
        prompts_.Clear();
        EXPECT_FALSE(Send("ya29.stale"));
        EXPECT_EQ(sink_.AuthLog().last(), c.log);
        EXPECT_TRUE(sink_.Messages().isEmpty());
        ASSERT_EQ(prompts_.MessageTexts().size(), 1);
        EXPECT_EQ(prompts_.MessageTexts().first(),
                  "535 5.7.8 Authentication credentials invalid\n\nThe server gave the status "
                  "\"invalid_token\": the access token is not valid, or it has expired. The "
                  "access it asks for (scope): mail.");
    }
}

TEST_F(SmtpOAuthSinkTest, ThePasswordCommandGivesTheToken) {
    Start("s3cret-token");
    if (HasFatalFailure() || IsSkipped()) return;
    // The fixed password is wrong on purpose: the sink accepts s3cret-token alone, so the send can
    // succeed only if the command's output is used.
    ASSERT_TRUE(Send(QStringLiteral("not this one"), kTool + " ok"))
        << prompts_.MessageTexts().join('|').toStdString();
    EXPECT_EQ(sink_.AuthLog(), QStringList{"OAUTHBEARER ann@example.com ok inline"});

    // A command that fails stops the send before AUTH, and says why.
    prompts_.Clear();
    EXPECT_FALSE(Send(QString(), kTool + " fail"));
    // The one entry is from the successful send above; a second would mean that AUTH was tried
    // without a token.
    EXPECT_EQ(sink_.AuthLog().size(), 1);
    ASSERT_EQ(prompts_.MessageTexts().size(), 1);
    EXPECT_TRUE(prompts_.MessageTexts().first().startsWith("The password command \"" + kTool +
                                                           "\" ended with exit status 3."));
}

// Stop while the command runs ends the send at once and quietly; the command is killed.
TEST_F(SmtpOAuthSinkTest, StopWhileTheCommandRunsEndsTheSend) {
    Start("s3cret-token");
    if (HasFatalFailure() || IsSkipped()) return;
    // Turns true once the status reports the command, so the stop falls while the command runs and
    // not before the connection is made.
    const auto running = [this] {
        return status_.texts.contains("Running the password command...");
    };
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(Send(QString(), kTool + " sleep", running));
    // The time includes connecting and STARTTLS, hence a wide limit.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(prompts_.MessageTexts().isEmpty())
        << prompts_.MessageTexts().join('|').toStdString();
    EXPECT_TRUE(sink_.AuthLog().isEmpty());
    EXPECT_TRUE(sink_.Messages().isEmpty());
}

// The compose window takes the account's password command and token setting: the SMTP
// login is OAUTHBEARER with the command's token, while no SMTP password of its own is set.
TEST(SmtpOAuthComposeWindow, SendsWithTheAccountsTokenCommand) {
    SmtpSink sink;
    KEL_REQUIRE_SMTP_SINK(sink);
    KEL_REQUIRE_SERVER(OpensslAvailable(), "openssl");
    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    TestCertificate cert;
    QString error;
    ASSERT_TRUE(MakeTestCertificate(harness.config.path(), "smtp", cert, &error))
        << error.toStdString();
    sink.UseTls(SmtpSink::Tls::StartTls, cert.certPath, cert.keyPath);
    sink.RequireToken("ann", "s3cret-token");
    ASSERT_TRUE(sink.Start(&error)) << error.toStdString();
    harness.prompts.OnModal("FrmCertificate", [&](QWidget& w) {
        static_cast<FrmCertificate&>(w).CmdTrust->click();
        return 0;
    });
    FrmMain& window = harness.MakeWindow();
    harness.UseAccount("Ann", QString());
    window.Config().SmtpGateway = QStringLiteral("127.0.0.1");
    window.Config().SmtpPort = sink.Port();
    window.Config().SmtpSecurity = Security::StartTls;
    window.Config().PasswordCommand = kTool + " ok";
    window.Config().PasswordIsToken = true;
    harness.SendNewMail("bob@y.test", "Plans", "Hello");
    EXPECT_TRUE(harness.prompts.Messages().isEmpty())
        << harness.prompts.MessageTexts().join('|').toStdString();
    EXPECT_EQ(sink.Messages().size(), 1);
    // Comparing the whole list also shows that there was a single login attempt.
    EXPECT_EQ(sink.AuthLog(), QStringList{"OAUTHBEARER ann ok inline"});
}

}  // namespace
