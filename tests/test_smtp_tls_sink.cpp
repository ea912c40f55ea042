// Sending over TLS to a real aiosmtpd on loopback that requires STARTTLS (or speaks TLS from
// the first byte) and a login that it offers only once the connection is encrypted, with a
// self-signed certificate made for the run and trusted through the certificate window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/main_window.h"
#include "platform/wait_for.h"
#include "platform/certificate_trust.h"
#include "platform/line_socket.h"
#include "platform/widget_certificate.h"
#include "sending/compose_window.h"
#include "sending/smtp_sender.h"
#include "support/line_client.h"
#include "support/mime_parts.h"
#include "support/scripted_prompts.h"
#include "support/send_fixtures.h"
#include "support/smtp_sink.h"
#include "support/test_certificate.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {


class SmtpTlsSinkTest : public ::testing::Test {
  protected:
    // The asserts and requirement macros in here return only from this function. That is why each
    // fixture test checks HasFatalFailure() and IsSkipped() right after the call, before it uses a
    // sink that may not be running. Login methods named in `excluded` are withheld from the
    // client.
    void Start(SmtpSink::Tls tls, const QStringList& excluded = {}) {
        KEL_REQUIRE_SMTP_SINK(sink_);
        KEL_REQUIRE_SERVER(OpensslAvailable(), "openssl");
        ASSERT_TRUE(dir_.isValid());
        QString error;
        ASSERT_TRUE(MakeTestCertificate(dir_.path(), "smtp", cert_, &error)) << error.toStdString();
        sink_.UseTls(tls, cert_.certPath, cert_.keyPath);
        sink_.RequireLogin("ann", "s3cret", excluded);
        ASSERT_TRUE(sink_.Start(&error)) << error.toStdString();
        // The certificate window, answered as a user who has compared the fingerprint.
        prompts_.OnModal("FrmCertificate", [this](QWidget& w) {
            // The cast relies on the handler being registered under this window's name. The line
            // breaks in the label are taken out so that the text can be compared with the one-line
            // fingerprint of the certificate, and it is read before the click closes the window.
            auto& window = static_cast<FrmCertificate&>(w);
            shownFingerprints_ << window.LblFingerprint->text().remove(u'\n');
            window.CmdTrust->click();
            return 0;
        });
        // From here a certificate question runs from the socket to trust_, on to prompt_, and ends
        // in prompts_, where the handler above answers it.
        socket_.SetCertificateTrust(&trust_);
    }

    bool Send(TlsUse tls, const QString& user, const QString& password,
              const QString& body = QStringLiteral("body"),
              const QList<OutgoingAttachment>& attachments = {}) {
        SmtpRequest request = TestSendRequest(sink_.Port(), QStringLiteral("<tls1@example.com>"));
        request.tls = tls;
        request.user = user;
        request.password = password;
        MailFields mail{QStringLiteral("Ann <ann@example.com>"), QStringLiteral("bob@y.test"),
                        QString(), QStringLiteral("Over TLS"), body};
        mail.Attachments = attachments;
        const bool sent = WaitFor(SendMail(socket_, mail, request, status_, prompts_));
        socket_.Close();
        return sent;
    }

    SmtpSink sink_;
    QTemporaryDir dir_;
    TestCertificate cert_;
    ScriptedPrompts prompts_;
    WidgetCertificatePrompt prompt_{prompts_, nullptr};
    QString iniFile_ = dir_.path() + QStringLiteral("/kelvadon.ini");
    StoredCertificateTrust trust_{iniFile_, prompt_, kSmtpService};
    LineSocket socket_;
    RecordingSendStatus status_;
    QStringList shownFingerprints_;
};

TEST_F(SmtpTlsSinkTest, StartTlsThenAuthPlainSendsTheMessage) {
    Start(SmtpSink::Tls::StartTls);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Send(TlsUse::Upgradable, "ann", "s3cret"))
        << prompts_.MessageTexts().join('|').toStdString() << sink_.OutputText().toStdString();
    ASSERT_EQ(sink_.Messages().size(), 1);
    EXPECT_EQ(sink_.Messages()[0].mailFrom, "ann@example.com");
    EXPECT_EQ(sink_.Messages()[0].rcptTos, QList<QByteArray>{"bob@y.test"});
    EXPECT_EQ(sink_.AuthLog(), QStringList{"PLAIN ann ok"});
    EXPECT_EQ(shownFingerprints_, QStringList{cert_.fingerprint});
    EXPECT_EQ(TrustedFingerprint(iniFile_, kSmtpService, "127.0.0.1", sink_.Port()), cert_.fingerprint);
    // The status window names the steps; the password is never among them.
    EXPECT_EQ(status_.texts.mid(0, 5), (QStringList{"Connecting to host...", "EHLO client.test",
                                                    "STARTTLS", "EHLO client.test", "AUTH PLAIN"}));
    for (const QString& text : status_.texts) EXPECT_FALSE(text.contains("s3cret"));
    // A second message goes without asking again.
    ASSERT_TRUE(Send(TlsUse::Upgradable, "ann", "s3cret"));
    EXPECT_EQ(shownFingerprints_.size(), 1);
}

TEST_F(SmtpTlsSinkTest, AuthLoginWhenPlainIsNotOffered) {
    Start(SmtpSink::Tls::StartTls, {"PLAIN"});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Send(TlsUse::Upgradable, "ann", "s3cret"))
        << prompts_.MessageTexts().join('|').toStdString();
    // With PLAIN withheld the sender has to choose the other method, and the log names the one it
    // used.
    EXPECT_EQ(sink_.AuthLog(), QStringList{"LOGIN ann ok"});
    EXPECT_TRUE(status_.texts.contains("AUTH LOGIN"));
    ASSERT_EQ(sink_.Messages().size(), 1);
    // A wrong password is refused with the server's own words.
    EXPECT_FALSE(Send(TlsUse::Upgradable, "ann", "wrong"));
    // The whole list is compared, so this also shows that the successful first send raised no
    // message box.
    EXPECT_EQ(prompts_.MessageTexts(), QStringList{"535 5.7.8 Authentication credentials invalid"});
}

TEST_F(SmtpTlsSinkTest, AuthIsNotOfferedBeforeTls) {
    Start(SmtpSink::Tls::StartTls);
    if (HasFatalFailure() || IsSkipped()) return;
    // What a client sees before STARTTLS: STARTTLS, and no AUTH.
    LineClient client;
    ASSERT_TRUE(client.Connect(sink_.Port()));
    ASSERT_TRUE(client.ReadLine().value_or("").startsWith("220"));
    client.SendLine("EHLO probe.test");
    QList<QByteArray> lines;
    // In a multi-line reply "250-" marks a line with more to come and "250 " the last one. A line
    // that fails to arrive becomes an empty string, which ends the loop too.
    do lines << client.ReadLine().value_or("");
    while (lines.last().startsWith("250-"));
    // STARTTLS may be the last line of the reply or an earlier one, so both forms are accepted.
    EXPECT_TRUE(lines.contains("250-STARTTLS") || lines.contains("250 STARTTLS"))
        << lines.join('|').toStdString();
    for (const QByteArray& line : lines)
        EXPECT_FALSE(line.toUpper().contains("AUTH")) << line.toStdString();
    // A client that must not send its password in the clear does not send the message either
    // over a plain connection with this server: it says HELO and gives no login, which the
    // server refuses at MAIL.
    EXPECT_FALSE(Send(TlsUse::Plain, "ann", "s3cret"));
    EXPECT_TRUE(sink_.AuthLog().isEmpty());
    EXPECT_TRUE(sink_.Messages().isEmpty());
    // Without a TLS handshake there is no certificate to ask about.
    EXPECT_TRUE(shownFingerprints_.isEmpty());
}

TEST_F(SmtpTlsSinkTest, WrongCredentialsShowTheServersReply) {
    Start(SmtpSink::Tls::StartTls);
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_FALSE(Send(TlsUse::Upgradable, "ann", "wrong"));
    ASSERT_EQ(prompts_.Messages().size(), 1);
    EXPECT_EQ(prompts_.Messages()[0].text, "535 5.7.8 Authentication credentials invalid");
    EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::Critical);
    // The single entry shows that the sender did not go on to another login method after the
    // refusal.
    EXPECT_EQ(sink_.AuthLog(), QStringList{"PLAIN ann refused"});
    EXPECT_TRUE(sink_.Messages().isEmpty());
}

TEST_F(SmtpTlsSinkTest, ImplicitTlsSendsTheMessage) {
    Start(SmtpSink::Tls::Implicit);
    if (HasFatalFailure() || IsSkipped()) return;
    // Both ends have to agree on encryption from the first byte, as no STARTTLS command announces
    // it here.
    ASSERT_TRUE(Send(TlsUse::Implicit, "ann", "s3cret"))
        << prompts_.MessageTexts().join('|').toStdString() << sink_.OutputText().toStdString();
    ASSERT_EQ(sink_.Messages().size(), 1);
    EXPECT_EQ(sink_.AuthLog(), QStringList{"PLAIN ann ok"});
    EXPECT_EQ(shownFingerprints_, QStringList{cert_.fingerprint});
}

// EHLO learns of 8BITMIME (aiosmtpd offers it): 8-bit text goes out as it is, announced
// with BODY=8BITMIME (RFC 6152); ASCII text needs no announcement.
TEST_F(SmtpTlsSinkTest, EightBitTextGoesOutAs8bitWhereTheServerOffers8BitMime) {
    Start(SmtpSink::Tls::Implicit);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Send(TlsUse::Implicit, "ann", "s3cret", QStringLiteral("Gr\u00fc\u00dfe")))
        << prompts_.MessageTexts().join('|').toStdString() << sink_.OutputText().toStdString();
    ASSERT_TRUE(Send(TlsUse::Implicit, "ann", "s3cret", QStringLiteral("plain")));
    const QList<SinkMessage> messages = sink_.Messages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].mailOptions, QList<QByteArray>{"BODY=8BITMIME"});
    EXPECT_TRUE(messages[0].content.contains("\r\nContent-Transfer-Encoding: 8bit\r\n"));
    EXPECT_TRUE(messages[0].content.endsWith("\r\n\r\nGr\xc3\xbc\xc3\x9f" "e\r\n"));
    EXPECT_TRUE(messages[1].mailOptions.isEmpty());
    EXPECT_FALSE(messages[1].content.contains("Content-Transfer-Encoding"));
}

// With attachments the text part keeps the same rule: 8bit where the server offers
// 8BITMIME, announced on MAIL FROM; the files are base64 whatever their bytes.
TEST_F(SmtpTlsSinkTest, TheTextOfAMessageWithAttachmentsGoesOutAs8bitToo) {
    Start(SmtpSink::Tls::Implicit);
    if (HasFatalFailure() || IsSkipped()) return;
    QByteArray bytes;
    for (int i = 0; i < 5000; ++i) bytes += char(i % 256);
    const QString name = QStringLiteral("\u0414\u0430\u043d\u043d\u044b\u0435.bin");
    ASSERT_TRUE(Send(TlsUse::Implicit, "ann", "s3cret", QStringLiteral("Gr\u00fc\u00dfe\r\n"),
                     {{name, "application/octet-stream", bytes}}))
        << prompts_.MessageTexts().join('|').toStdString();
    const QList<SinkMessage> messages = sink_.Messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].mailOptions, QList<QByteArray>{"BODY=8BITMIME"});
    EXPECT_TRUE(messages[0].content.contains("\r\nContent-Transfer-Encoding: 8bit\r\n"));
    const PythonMail mail = ReadWithPython(SmtpSink::PythonPath(), messages[0].content);
    ASSERT_TRUE(mail.ok) << mail.error.toStdString();
    EXPECT_EQ(mail.plain, QStringLiteral("Gr\u00fc\u00dfe\n"));
    ASSERT_EQ(mail.parts.size(), 1);
    EXPECT_EQ(mail.parts[0].fileName, name);
    EXPECT_TRUE(mail.parts[0].data == bytes);
}

TEST_F(SmtpTlsSinkTest, AnUntrustedCertificateSendsNothing) {
    Start(SmtpSink::Tls::StartTls);
    if (HasFatalFailure() || IsSkipped()) return;
    prompts_.OnModal("FrmCertificate", [](QWidget& w) {
        static_cast<FrmCertificate&>(w).CmdCancel->click();
        return 0;
    });
    EXPECT_FALSE(Send(TlsUse::Upgradable, "ann", "s3cret"));
    ASSERT_EQ(prompts_.Messages().size(), 1);
    EXPECT_TRUE(prompts_.Messages()[0].text.startsWith(
        "The encrypted connection could not be set up, so the message was not sent.\n\n"
        "The certificate of 127.0.0.1 was not trusted: "))
        << prompts_.Messages()[0].text.toStdString();
    EXPECT_TRUE(sink_.AuthLog().isEmpty());
    EXPECT_TRUE(TrustedFingerprint(iniFile_, kSmtpService, "127.0.0.1", sink_.Port()).isEmpty());
}

// The compose window sends with the settings: STARTTLS, and the POP3 account's user name and
// password as the SMTP login, the certificate trusted through the main window's prompt.
TEST(SmtpTlsComposeWindow, SendsWithThePop3LoginOverStartTls) {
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
    sink.RequireLogin("ann", "s3cret");
    ASSERT_TRUE(sink.Start(&error)) << error.toStdString();
    int asked = 0;
    harness.prompts.OnModal("FrmCertificate", [&](QWidget& w) {
        ++asked;
        static_cast<FrmCertificate&>(w).CmdTrust->click();
        return 0;
    });
    FrmMain& window = harness.MakeWindow();
    harness.UseAccount("Ann", "s3cret");
    window.Config().SmtpGateway = QStringLiteral("127.0.0.1");
    window.Config().SmtpPort = sink.Port();
    window.Config().SmtpSecurity = Security::StartTls;
    for (int i = 0; i < 2; ++i) {
        harness.SendNewMail("bob@y.test", "Plans", "Hello");
        EXPECT_TRUE(harness.prompts.Messages().isEmpty())
            << harness.prompts.MessageTexts().join('|').toStdString();
    }
    EXPECT_EQ(sink.Messages().size(), 2);
    EXPECT_EQ(sink.AuthLog(), (QStringList{"PLAIN ann ok", "PLAIN ann ok"}));
    EXPECT_EQ(asked, 1);
}

}  // namespace
