// The POP3 login with an OAuth2 access token against a real Dovecot whose oauth2 password
// database asks the test's introspection endpoint (support/oauth2_provider.h) about each
// token: a good token logs in and the check lists the messages, a bad one gets the server's
// refusal shown to the user.
#include <gtest/gtest.h>

#include <QToolButton>

#include "app/main_window.h"
#include "support/dovecot_server.h"
#include "support/list_rows.h"
#include "support/oauth2_provider.h"
#include "support/qt_printers.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

const QString kTool = QStringLiteral(KEL_TEST_SCRIPTS_DIR "/password_tool.sh");
const QString kToken = QStringLiteral("good-access-token.") + QString(300, u'x');

class Pop3OAuthDovecotTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        KEL_REQUIRE_DOVECOT(server_);
        KEL_REQUIRE_SERVER(provider_.Available(), "python3");
        QString error;
        ASSERT_TRUE(provider_.Start(kToken, "ann", &error)) << error.toStdString();
        server_.AddUser("ann", "s3cret");
        server_.AddMessage("ann", "From: Bob <bob@example.com>\nSubject: one\n\nbody\n");
        server_.AddMessage("ann", "From: Cy <cy@example.com>\nSubject: two\n\nbody\n");
        server_.UseOAuth2(provider_.Url(), QString::fromLatin1(GetParam()));
        server_.AddConfigLine("auth_failure_delay = 0");
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
        ASSERT_TRUE(harness_.config.isValid());
        harness_.MakeWindow();
        harness_.UseAccount("Ann", QString(), server_.Port());
        harness_.window->Config().PasswordIsToken = true;
        harness_.window->show();
    }
    void TearDown() override { harness_.window.reset(); }

    QString Log() const { return server_.LogText(); }

    OAuth2Provider provider_;
    DovecotServer server_;
    WindowHarness harness_;
};

TEST_P(Pop3OAuthDovecotTest, AGoodTokenLogsInAndTheCheckLists) {
    struct Case {
        const char* name;
        QString password;
        QString command;
        QStringList messages;
    } cases[] = {
        {"saved token", kToken, QString(), {"New mail arrived."}},
        // The same messages again: nothing new to tell.
        {"token from the password command", QString(), kTool + " token " + kToken, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness_.prompts.Clear();
        harness_.window->Config().PopPassword = c.password;
        harness_.window->Config().PasswordCommand = c.command;
        harness_.ClickConnect();
        ASSERT_EQ(harness_.prompts.MessageTexts(), c.messages) << Log().toStdString();
        EXPECT_EQ(harness_.ListLines(), (QStringList{"one, Bob", "two, Cy"}));
        EXPECT_EQ(provider_.RequestLog().last(), "ok");
        harness_.ClickConnect();  // QUIT
        EXPECT_FALSE(harness_.window->BtnConnect->isChecked());
    }
}

TEST_P(Pop3OAuthDovecotTest, ABadTokenGetsTheServersRefusal) {
    harness_.window->Config().PopPassword = QStringLiteral("expired-token");
    harness_.ClickConnect();
    ASSERT_EQ(harness_.prompts.MessageTexts().size(), 1) << Log().toStdString();
    const QString text = harness_.prompts.MessageTexts().first();
    // Dovecot's error status: RFC 7628's for OAUTHBEARER, the HTTP style for XOAUTH2.
    const bool bearer = QString::fromLatin1(GetParam()).contains("oauthbearer");
    EXPECT_EQ(text,
              "The mail server refused the login with the access token. Its answer was:\n\n"
              "-ERR [AUTH] Authentication failed.\n\n" +
                  QString(bearer ? "The server gave the status \"invalid_token\": the access "
                                   "token is not valid, or it has expired."
                                 : "The server gave the status \"401\": the access token is "
                                   "not valid, or it has expired. The access it asks for "
                                   "(scope): mail."));
    EXPECT_FALSE(text.contains("expired-token"));
    EXPECT_EQ(provider_.RequestLog(), QStringList{"refused"});
    EXPECT_EQ(ListRows(*harness_.window), 0);
    EXPECT_FALSE(harness_.window->Session().Socket().IsConnected());
    // A token typed for this run and refused is not tried again (Save password is on here,
    // so it stays).
    EXPECT_EQ(harness_.window->Config().PopPassword, "expired-token");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, Pop3OAuthDovecotTest,
                         ::testing::Values("xoauth2 oauthbearer", "xoauth2"));

}  // namespace
