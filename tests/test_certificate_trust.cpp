// Trust in certificates that did not verify: the fingerprints remembered per host in the
// settings file, when the user is asked, and the certificate window itself.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "platform/certificate_trust.h"
#include "platform/ini_file.h"
#include "platform/widget_certificate.h"
#include "support/scripted_prompts.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// Two different texts are enough here: the fingerprints travel through the tests as strings and no
// real certificate is read, so the hashes only have to differ from each other.
const QString kFingerprintA = Sha256Fingerprint("certificate A");
const QString kFingerprintB = Sha256Fingerprint("certificate B");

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

// The steps share one trust object and one settings file, so their order matters. askedSoFar is a
// running total: it stays at 2 in the third step because the host is matched without regard to
// case, and at 4 in the sixth because refusing B left the stored A in place.
TEST_F(CertificateTrustTest, AskedOncePerCertificateAndHost) {
    CountingPrompt prompt;
    StoredCertificateTrust trust(ini_, prompt);
    struct Step {
        const char* host;
        QString fingerprint;
        bool answer;
        bool accepted;
        int askedSoFar;
    } steps[] = {
        {"pop.example.com", kFingerprintA, false, false, 1},   // refused: nothing remembered
        {"pop.example.com", kFingerprintA, true, true, 2},     // trusted and remembered
        {"POP.Example.com", kFingerprintA, false, true, 2},    // the same host, not asked
        {"smtp.example.com", kFingerprintA, false, false, 3},  // another host is asked
        {"pop.example.com", kFingerprintB, false, false, 4},   // a changed certificate is asked
        {"pop.example.com", kFingerprintA, false, true, 4},    // the trusted one still goes
        {"pop.example.com", kFingerprintB, true, true, 5},     // the new one replaces it
        {"pop.example.com", kFingerprintA, false, false, 6},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.host) + " " + s.fingerprint.left(5).toStdString());
        prompt.answer = s.answer;
        EXPECT_EQ(trust.Accept({s.host, "self-signed", s.fingerprint}), s.accepted);
        EXPECT_EQ(prompt.asked.size(), s.askedSoFar);
    }
    EXPECT_EQ(prompt.asked[0].host, "pop.example.com");
    EXPECT_EQ(prompt.asked[0].reason, "self-signed");
    // The last step refused A while B was stored, and the file must still hold B: a refusal
    // neither clears nor replaces an entry. The key is the host in lower case.
    EXPECT_EQ(IniDocument::Load(ini_).Value(kCertificatesSection, "pop.example.com"),
              kFingerprintB);
}

// An entry is written as key=value text, so a host that is empty or holds a blank, a tab or a
// character with a meaning in an INI file is turned down with false and leaves nothing to look up.
TEST_F(CertificateTrustTest, HostsThatCanNotBeKeysAreNeverRemembered) {
    for (const char* host : {"", "a=b", "[x]", "a b", "semi;colon", "tab\there"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(RememberFingerprint(ini_, host, kFingerprintA));
        EXPECT_EQ(TrustedFingerprint(ini_, host), "");
    }
    CountingPrompt prompt;
    prompt.answer = true;
    StoredCertificateTrust trust(ini_, prompt);
    // The user's yes counts for this connection even though it cannot be stored, which is why the
    // same question comes back on the second call.
    EXPECT_TRUE(trust.Accept({"a=b", "", kFingerprintA}));
    EXPECT_TRUE(trust.Accept({"a=b", "", kFingerprintA}));
    EXPECT_EQ(prompt.asked.size(), 2);  // asked each time
}

TEST_F(CertificateTrustTest, WindowShowsTheQuestionAsPlainTextWithCancelAsDefault) {
    const CertificateQuestion question{
        "<b>pop.example.com</b>", "The certificate is self-signed, and untrusted", kFingerprintA};
    FrmCertificate window(question, nullptr);
    EXPECT_EQ(window.objectName(), "FrmCertificate");
    EXPECT_EQ(window.LblHost->text(), "<b>pop.example.com</b>");
    EXPECT_EQ(window.LblHost->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.LblReason->text(), question.reason);
    // The label may spread the long fingerprint over several lines. Line feeds are the one
    // difference allowed here; any other added character fails the comparison.
    EXPECT_EQ(window.LblFingerprint->text().remove(u'\n'), kFingerprintA);
    EXPECT_EQ(window.CmdTrust->text(), "Trust this certificate");
    EXPECT_EQ(window.CmdCancel->text(), "Cancel");
    EXPECT_TRUE(window.CmdCancel->isDefault());
    EXPECT_FALSE(window.CmdTrust->isDefault());
}

TEST_F(CertificateTrustTest, EnterOrClosingTheWindowIsNo) {
    WidgetCertificatePrompt prompt(prompts, nullptr);
    const CertificateQuestion question{"pop.example.com", "expired", kFingerprintA};
    struct Case {
        const char* name;
        std::function<void(FrmCertificate&)> act;
        bool trusted;
    } cases[] = {
        {"Enter", [](FrmCertificate& w) { QTest::keyClick(&w, Qt::Key_Return); }, false},
        {"Escape", [](FrmCertificate& w) { QTest::keyClick(&w, Qt::Key_Escape); }, false},
        {"Trust", [](FrmCertificate& w) { w.CmdTrust->click(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler has to be in place before AskTrust(), which does not return until the modal
        // window has ended. It may hold references to the loop's locals for the same reason. The
        // cast is unchecked and relies on the next modal window being the certificate window.
        prompts.OnNextModal([&](QWidget& w) {
            auto& window = static_cast<FrmCertificate&>(w);
            window.activateWindow();
            // Simulated keys depend on focus, so the window must be active before Enter or Escape
            // is sent.
            EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
            c.act(window);
            return 0;
        });
        EXPECT_EQ(prompt.AskTrust(question), c.trusted);
    }
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

}  // namespace
