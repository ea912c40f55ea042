// The main window's POP3 session over TLS against a real Dovecot with a self-signed
// certificate made for the run: POP3S and STLS with the certificate trusted through the
// certificate window, the trust remembered, a changed certificate asked about again, and
// "STLS required" refusing to send the password to a Dovecot without TLS, and the POP3
// server's and an SMTP gateway's certificates on one host trusted each on its own.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/main_window.h"
#include "platform/certificate_trust.h"
#include "platform/widget_certificate.h"
#include "support/dovecot_server.h"
#include "support/smtp_sink.h"
#include "support/test_certificate.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

struct Shown {
    QString host, reason, fingerprint, port;
};

class Pop3TlsDovecotTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        KEL_REQUIRE_DOVECOT(server_);
        KEL_REQUIRE_SERVER(OpensslAvailable(), "openssl");
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(certs_.isValid());
        QString error;
        ASSERT_TRUE(MakeTestCertificate(certs_.path(), "pop", cert_, &error))
            << error.toStdString();
        server_.AddUser("ann", "s3cret");
        server_.AddMessage("ann", "From: Bob <bob@example.com>\nSubject: over TLS\n\nbody\n");
        server_.UseTls(cert_.certPath, cert_.keyPath);
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
        AnswerCertificate(true);
    }

    // The certificate window is answered with Trust (or Cancel) and what it showed is kept.
    void AnswerCertificate(bool trust) {
        prompts.OnModal("FrmCertificate", [this, trust](QWidget& w) {
            auto& window = static_cast<FrmCertificate&>(w);
            shown_.push_back({window.LblHost->text(), window.LblReason->text(),
                              window.LblFingerprint->text().remove(u'\n'),
                              window.LblPort->text()});
            EXPECT_TRUE(window.CmdCancel->isDefault());
            (trust ? window.CmdTrust : window.CmdCancel)->click();
            return 0;
        });
    }

    // A window on ann's account with `security` on `port`.
    FrmMain& Open(Security security, quint16 port) {
        FrmMain& w = MakeWindow();
        UseAccount("ann", "s3cret", port);
        w.Config().Pop3Security = security;
        w.show();
        return w;
    }

    // One check: connect, and disconnect again when the session stayed open. True when the
    // message was listed over an encrypted connection.
    bool CheckOnce(FrmMain& w) {
        ClickConnect();
        const bool listed =
            ListLines() == QStringList{"over TLS, Bob"} && w.Session().Socket().IsEncrypted();
        if (w.Session().Socket().IsConnected()) ClickConnect();
        return listed;
    }

    DovecotServer server_;
    QTemporaryDir certs_;
    TestCertificate cert_;
    std::vector<Shown> shown_;
};

TEST_F(Pop3TlsDovecotTest, TrustGivenOnceIsRemembered) {
    struct Case {
        const char* name;
        Security security;
        bool implicitPort;
    } cases[] = {{"POP3S", Security::Tls, true}, {"STLS", Security::StartTls, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown_.clear();
        prompts.Clear();
        QFile::remove(ResolveSettingsPath(kDefaultIniName));
        FrmMain& w = Open(c.security, c.implicitPort ? server_.TlsPort() : server_.Port());
        ASSERT_TRUE(CheckOnce(w)) << prompts.MessageTexts().join('|').toStdString()
                                  << server_.LogText().toStdString();
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(shown_[0].host, "127.0.0.1");
        EXPECT_TRUE(shown_[0].reason.contains("self-signed")) << shown_[0].reason.toStdString();
        EXPECT_EQ(shown_[0].fingerprint, cert_.fingerprint);
        EXPECT_EQ(TrustedFingerprint(kDefaultIniName, kPop3Service, "127.0.0.1",
                                     w.Config().Pop3Port),
                  cert_.fingerprint);
        // The ids belong to the mailbox, not to the port: over STLS the message that was
        // seen over POP3S is not new.
        EXPECT_EQ(prompts.MessageTexts(),
                  c.implicitPort ? QStringList{"New mail arrived."} : QStringList{});
        // The next check goes without a question.
        ASSERT_TRUE(CheckOnce(w));
        EXPECT_EQ(shown_.size(), 1u);
    }
}

TEST_F(Pop3TlsDovecotTest, AChangedCertificateAsksAgain) {
    FrmMain& w = Open(Security::Tls, server_.TlsPort());
    ASSERT_TRUE(CheckOnce(w));
    ASSERT_EQ(shown_.size(), 1u);
    const int firstPort = server_.TlsPort();
    TestCertificate renewed;
    QString error;
    // For another name, too: the host name is checked as well as the issuer.
    ASSERT_TRUE(MakeTestCertificate(certs_.path(), "pop2", renewed, &error, "mail.other.test"))
        << error.toStdString();
    ASSERT_NE(renewed.fingerprint, cert_.fingerprint);
    server_.Stop();
    server_.UseTls(renewed.certPath, renewed.keyPath);
    ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
    w.Config().Pop3Port = server_.TlsPort();
    // Refused first: nothing is remembered, and the password never went out.
    AnswerCertificate(false);
    prompts.Clear();
    EXPECT_FALSE(CheckOnce(w));
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[1].fingerprint, renewed.fingerprint);
    EXPECT_TRUE(shown_[1].reason.contains("host name")) << shown_[1].reason.toStdString();
    EXPECT_FALSE(shown_[0].reason.contains("host name")) << shown_[0].reason.toStdString();
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.startsWith(
        "Can not connect to host.\n\n127.0.0.1 port " + QString::number(server_.TlsPort()) +
        ": The certificate of 127.0.0.1 was not trusted: "))
        << prompts.Messages()[0].text.toStdString();
    EXPECT_EQ(TrustedFingerprint(kDefaultIniName, kPop3Service, "127.0.0.1", server_.TlsPort()),
              server_.TlsPort() == firstPort ? cert_.fingerprint : QString());
    EXPECT_FALSE(server_.LogText().contains("Login: user=<ann>"))
        << server_.LogText().toStdString();
    // Trusted now: the new fingerprint replaces the old one.
    AnswerCertificate(true);
    EXPECT_TRUE(CheckOnce(w));
    EXPECT_EQ(shown_.size(), 3u);
    EXPECT_EQ(TrustedFingerprint(kDefaultIniName, kPop3Service, "127.0.0.1", server_.TlsPort()),
              renewed.fingerprint);
}

// A POP3 server and an SMTP gateway on one host with certificates of their own: each is
// asked about once, and trusting one never makes the other ask again.
TEST_F(Pop3TlsDovecotTest, ThePop3AndTheSmtpCertificateOnOneHostAreKeptApart) {
    SmtpSink sink;
    KEL_REQUIRE_SMTP_SINK(sink);
    TestCertificate smtpCert;
    QString error;
    ASSERT_TRUE(MakeTestCertificate(certs_.path(), "smtp", smtpCert, &error))
        << error.toStdString();
    ASSERT_NE(smtpCert.fingerprint, cert_.fingerprint);
    sink.UseTls(SmtpSink::Tls::StartTls, smtpCert.certPath, smtpCert.keyPath);
    sink.RequireLogin("ann", "s3cret");
    ASSERT_TRUE(sink.Start(&error)) << error.toStdString();

    FrmMain& w = Open(Security::Tls, server_.TlsPort());
    w.Config().SmtpGateway = QStringLiteral("127.0.0.1");
    w.Config().SmtpPort = sink.Port();
    w.Config().SmtpSecurity = Security::StartTls;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(CheckOnce(w)) << prompts.MessageTexts().join('|').toStdString();
        SendNewMail("bob@y.test", "Plans", "Hello");
        EXPECT_EQ(sink.Messages().size(), round)
            << prompts.MessageTexts().join('|').toStdString();
        ASSERT_EQ(shown_.size(), 2u);
    }
    EXPECT_EQ(shown_[0].fingerprint, cert_.fingerprint);
    EXPECT_EQ(shown_[0].port, QString::number(server_.TlsPort()) + " (POP3)");
    EXPECT_EQ(shown_[1].fingerprint, smtpCert.fingerprint);
    EXPECT_EQ(shown_[1].port, QString::number(sink.Port()) + " (SMTP)");
    EXPECT_EQ(TrustedFingerprint(kDefaultIniName, kPop3Service, "127.0.0.1", server_.TlsPort()),
              cert_.fingerprint);
    EXPECT_EQ(TrustedFingerprint(kDefaultIniName, kSmtpService, "127.0.0.1", sink.Port()),
              smtpCert.fingerprint);
}

TEST_F(Pop3TlsDovecotTest, StlsRequiredSendsNoPasswordToAServerWithoutTls) {
    DovecotServer plain;
    plain.AddUser("ann", "s3cret");
    QString error;
    ASSERT_TRUE(plain.Start(&error)) << error.toStdString();
    FrmMain& w = Open(Security::StartTls, plain.Port());
    EXPECT_FALSE(CheckOnce(w));
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"The mail server 127.0.0.1 does not offer STLS, the encrypted "
                          "connection.\n\nYour password was not sent. The security setting in "
                          "Personal Details requires STLS."});
    EXPECT_FALSE(w.Session().Socket().IsConnected());
    EXPECT_TRUE(ListLines().isEmpty());
    // Dovecot saw no login attempt at all.
    EXPECT_TRUE(QTest::qWaitFor([&] { return plain.LogText().contains("no auth attempts"); }, 3000))
        << plain.LogText().toStdString();
    EXPECT_FALSE(plain.LogText().contains("user=<ann>")) << plain.LogText().toStdString();
}

}  // namespace
