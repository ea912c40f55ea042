// Trust in certificates that did not verify: the fingerprints remembered per server in the
// settings file, when the user is asked, and the certificate window itself.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

#include "platform/certificate_trust.h"
#include "platform/ini_file.h"
#include "platform/widget_certificate.h"
#include "platform/widget_prompts.h"
#include "support/scripted_prompts.h"
#include "support/window_harness.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// Two different texts are enough here: the fingerprints travel through the tests as strings and no
// real certificate is read, so the hashes only have to differ from each other.
const QString kFingerprintA = Sha256Fingerprint("certificate A");
const QString kFingerprintB = Sha256Fingerprint("certificate B");

// A question as a socket puts it (the trust fills in the rest).
CertificateQuestion Asked(const QString& host, const QString& fingerprint, int port,
                          const QString& reason = QString()) {
    CertificateQuestion question;
    question.host = host;
    question.reason = reason;
    question.fingerprint = fingerprint;
    question.port = port;
    return question;
}

// Gives back the preset answer and keeps each question. The length of the list is what tells a
// certificate accepted from the settings file (no new question) from one the prompt accepted.
struct CountingPrompt : CertificatePrompt {
    bool answer = false;
    QList<CertificateQuestion> asked;
    bool AskTrust(const CertificateQuestion& question) override {
        asked << question;
        return answer;
    }
};

class CertificateTrustTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override { ASSERT_TRUE(config.isValid()); }
    QString ini_ = kDefaultIniName;
};

TEST_F(CertificateTrustTest, FingerprintIsSha256InHexPairs) {
    // SHA-256 of the empty input (FIPS 180-4 test value).
    EXPECT_EQ(Sha256Fingerprint(""),
              "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:"
              "1B:78:52:B8:55");
}

// One table over one settings file: two services on one host, another port, another host,
// a changed certificate, and the fingerprints each question brought as "trusted before".
TEST_F(CertificateTrustTest, AskedOncePerCertificateAndServer) {
    CountingPrompt prompt;
    StoredCertificateTrust pop3(ini_, prompt, kPop3Service);
    StoredCertificateTrust smtp(ini_, prompt, kSmtpService);
    struct Step {
        StoredCertificateTrust* trust;
        const char* host;
        int port;
        QString fingerprint;
        bool answer;
        bool accepted;
        int askedSoFar;
        QString previous;  // of the last question
    } steps[] = {
        {&pop3, "pop.example.com", 995, kFingerprintA, false, false, 1, ""},  // refused
        {&pop3, "pop.example.com", 995, kFingerprintA, true, true, 2, ""},    // trusted
        {&pop3, "POP.Example.com", 995, kFingerprintA, false, true, 2, ""},   // not asked
        {&pop3, "pop.example.com", 110, kFingerprintA, true, true, 3, ""},    // another port
        {&smtp, "pop.example.com", 995, kFingerprintB, true, true, 4, ""},    // another service
        {&pop3, "pop.example.com", 995, kFingerprintA, false, true, 4, ""},   // still its own
        {&smtp, "pop.example.com", 995, kFingerprintB, false, true, 4, ""},
        {&pop3, "smtp.example.com", 995, kFingerprintA, false, false, 5, ""},  // another host
        {&pop3, "pop.example.com", 995, kFingerprintB, false, false, 6, kFingerprintA},
        {&pop3, "pop.example.com", 995, kFingerprintA, false, true, 6, kFingerprintA},
        {&pop3, "pop.example.com", 995, kFingerprintB, true, true, 7, kFingerprintA},
        {&pop3, "pop.example.com", 995, kFingerprintA, false, false, 8, kFingerprintB},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.host) + ":" + std::to_string(s.port) + " " +
                     s.fingerprint.left(5).toStdString() + " asked " +
                     std::to_string(s.askedSoFar));
        prompt.answer = s.answer;
        const CertificateQuestion question = Asked(s.host, s.fingerprint, s.port, "self-signed");
        EXPECT_EQ(s.trust->Accept(question), s.accepted);
        ASSERT_EQ(prompt.asked.size(), s.askedSoFar);
        EXPECT_EQ(prompt.asked.last().previousFingerprint, s.previous);
    }
    EXPECT_EQ(prompt.asked[0].host, "pop.example.com");
    EXPECT_EQ(prompt.asked[0].port, 995);
    EXPECT_EQ(prompt.asked[0].service, kPop3Service);
    EXPECT_EQ(prompt.asked[3].service, kSmtpService);
    EXPECT_EQ(prompt.asked[0].reason, "self-signed");
    const IniDocument file = IniDocument::Load(ini_);
    EXPECT_EQ(file.Value(kCertificatesSection, "pop3:pop.example.com:995"), kFingerprintB);
    EXPECT_EQ(file.Value(kCertificatesSection, "pop3:pop.example.com:110"), kFingerprintA);
    EXPECT_EQ(file.Value(kCertificatesSection, "smtp:pop.example.com:995"), kFingerprintB);
    EXPECT_FALSE(file.Has(kCertificatesSection, "pop.example.com"));
}

// A file of an earlier version holds one fingerprint per host. It still lets a matching
// certificate through, for either service, and is then copied to the server's own key; a
// certificate that does not match it is asked about as a first one (the entry does not
// say whose it was), and the old entry itself is left as it was.
TEST_F(CertificateTrustTest, AnEarlierVersionsHostEntryIsAFallback) {
    ASSERT_TRUE(ProfileWrite(ini_, kCertificatesSection, "Mail.Example.com", kFingerprintA));
    CountingPrompt prompt;
    StoredCertificateTrust pop3(ini_, prompt, kPop3Service);
    StoredCertificateTrust smtp(ini_, prompt, kSmtpService);
    EXPECT_EQ(TrustedFingerprint(ini_, kPop3Service, "mail.example.com", 995), kFingerprintA);
    EXPECT_TRUE(pop3.Accept(Asked("mail.example.com", kFingerprintA, 995)));
    EXPECT_TRUE(prompt.asked.isEmpty());
    EXPECT_EQ(ReadIniValue(ini_, kCertificatesSection, "pop3:mail.example.com:995"),
              kFingerprintA);

    prompt.answer = true;
    EXPECT_TRUE(smtp.Accept(Asked("mail.example.com", kFingerprintB, 587)));
    ASSERT_EQ(prompt.asked.size(), 1);
    EXPECT_EQ(prompt.asked[0].previousFingerprint, "");
    // Neither answer touched the old entry, and the POP3 server keeps its own.
    EXPECT_EQ(ReadIniValue(ini_, kCertificatesSection, "mail.example.com"), kFingerprintA);
    EXPECT_TRUE(pop3.Accept(Asked("mail.example.com", kFingerprintA, 995)));
    EXPECT_TRUE(smtp.Accept(Asked("mail.example.com", kFingerprintB, 587)));
    EXPECT_EQ(prompt.asked.size(), 1);
    // A server with a key of its own no longer falls back to the host's entry.
    prompt.answer = false;
    EXPECT_FALSE(smtp.Accept(Asked("mail.example.com", kFingerprintA, 587)));
    ASSERT_EQ(prompt.asked.size(), 2);
    EXPECT_EQ(prompt.asked[1].previousFingerprint, kFingerprintB);
}

TEST_F(CertificateTrustTest, ServersThatCanNotBeKeysAreNeverRemembered) {
    struct Case {
        const char* host;
        int port;
    } cases[] = {{"", 995},      {"a=b", 995},      {"[x]", 995}, {"a b", 995},
                 {"semi;colon", 995}, {"tab\there", 995}, {"pop.example.com", 0},
                 {"pop.example.com", 65536}};
    CountingPrompt prompt;
    prompt.answer = true;
    StoredCertificateTrust trust(ini_, prompt, kPop3Service);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        EXPECT_EQ(CertificateKey(kPop3Service, c.host, c.port), "");
        EXPECT_FALSE(RememberFingerprint(ini_, kPop3Service, c.host, c.port, kFingerprintA));
        EXPECT_EQ(TrustedFingerprint(ini_, kPop3Service, c.host, c.port), "");
        const qsizetype before = prompt.asked.size();
        EXPECT_TRUE(trust.Accept(Asked(c.host, kFingerprintA, c.port)));
        EXPECT_TRUE(trust.Accept(Asked(c.host, kFingerprintA, c.port)));
        EXPECT_EQ(prompt.asked.size(), before + 2);  // asked each time
    }
}

TEST_F(CertificateTrustTest, WindowShowsTheQuestionAsPlainTextWithCancelAsDefault) {
    const CertificateQuestion question = Asked("<b>pop.example.com</b>", kFingerprintA, 995,
                                               "The certificate is self-signed, and untrusted");
    FrmCertificate window(question, nullptr);
    EXPECT_EQ(window.objectName(), "FrmCertificate");
    EXPECT_EQ(window.LblHost->text(), "<b>pop.example.com</b>");
    EXPECT_EQ(window.LblHost->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.LblReason->text(), question.reason);
    EXPECT_EQ(window.LblFingerprint->text().remove(u'\n'), kFingerprintA);
    EXPECT_EQ(window.CmdTrust->text(), "&Trust this certificate");
    EXPECT_EQ(window.windowTitle(), "Certificate not verified");
    EXPECT_EQ(window.LblPreviousFingerprint, nullptr);
    EXPECT_EQ(window.CmdCancel->text(), "Cancel");
    EXPECT_TRUE(window.CmdCancel->isDefault());
    EXPECT_FALSE(window.CmdTrust->isDefault());
}

TEST_F(CertificateTrustTest, AChangedCertificateSaysSoAndShowsBothFingerprints) {
    CertificateQuestion question = Asked("pop.example.com", kFingerprintB, 995, "self-signed");
    question.service = kPop3Service;
    question.previousFingerprint = kFingerprintA;
    FrmCertificate window(question, nullptr);
    EXPECT_EQ(window.windowTitle(), "Certificate changed");
    const auto* intro = window.findChild<QLabel*>("LblIntro");
    ASSERT_NE(intro, nullptr);
    EXPECT_TRUE(intro->text().startsWith("The certificate of this mail server has changed"))
        << intro->text().toStdString();
    ASSERT_NE(window.LblPreviousFingerprint, nullptr);
    EXPECT_EQ(window.LblPreviousFingerprint->text().remove(u'\n'), kFingerprintA);
    EXPECT_EQ(window.LblPreviousFingerprint->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.LblFingerprint->text().remove(u'\n'), kFingerprintB);
    EXPECT_EQ(window.LblPort->text(), "995 (POP3)");
    EXPECT_TRUE(window.CmdCancel->isDefault());
}

TEST_F(CertificateTrustTest, EnterOrClosingTheWindowIsNo) {
    WidgetCertificatePrompt prompt(prompts, nullptr);
    const CertificateQuestion question = Asked("pop.example.com", kFingerprintA, 995, "expired");
    struct Case {
        const char* name;
        std::function<void(FrmCertificate&)> act;
        bool trusted;
    } cases[] = {
        {"Enter", [](FrmCertificate& w) { QTest::keyClick(&w, Qt::Key_Return); }, false},
        {"Escape", [](FrmCertificate& w) { QTest::keyClick(&w, Qt::Key_Escape); }, false},
        {"Trust", [](FrmCertificate& w) { w.CmdTrust->click(); }, true},
        {"Alt+T",
         [](FrmCertificate& w) {
             // The mnemonic clicks the button a moment later, as the style animates it.
             QTest::keyClick(&w, 't', Qt::AltModifier);
             EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 2000));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.OnNextModal([&](QWidget& w) {
            auto& window = static_cast<FrmCertificate&>(w);
            window.activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
            c.act(window);
            return 0;
        });
        EXPECT_EQ(prompt.AskTrust(question), c.trusted);
    }
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

// The question a socket awaits goes through the real window without a nested loop: the
// window is up application-modal while the event loop runs on (a timer ticks), and the
// task ends with the user's answer, a "yes" remembered; the window's owner destroyed while
// it is up answers no, remembers nothing and touches nothing of it.
TEST_F(CertificateTrustTest, AnAwaitedQuestionWaitsWithoutALoopForTheWindow) {
    const struct {
        const char* name;
        bool destroyOwner;  // else Trust is clicked
        bool trusted;
    } cases[] = {{"Trust clicked", false, true}, {"owner destroyed", true, false}};
    WidgetPrompts real;
    int port = 990;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;
        auto owner = std::make_unique<QWidget>();
        owner->show();
        WidgetCertificatePrompt prompt(real, owner.get());
        StoredCertificateTrust trust(ini_, prompt, kPop3Service);
        std::optional<bool> answer;
        auto ask = [&]() -> QCoro::Task<void> {
            answer = co_await trust.AcceptLater(Asked("pop.example.com", kFingerprintA, port));
        };
        QCoro::Task<void> asking = ask();
        EXPECT_FALSE(answer.has_value()) << "answered before the window was closed";
        QPointer<FrmCertificate> window = owner->findChild<FrmCertificate*>();
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
        int ticks = 0;
        QTimer tick;
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 2000));
        EXPECT_FALSE(answer.has_value());
        if (c.destroyOwner)
            owner.reset();
        else
            window->CmdTrust->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 2000));
        EXPECT_EQ(answer, c.trusted);
        EXPECT_TRUE(window.isNull()) << "the window is deleted once answered";
        EXPECT_EQ(TrustedFingerprint(ini_, kPop3Service, "pop.example.com", port),
                  c.trusted ? kFingerprintA : QString());
    }
}

}  // namespace
