// Saved passwords in the desktop's keyring: a real gnome-keyring-daemon on a private session
// bus, unlocked with a test password. The password is stored there and not in the settings
// file, read back at the next start, moved there from a file an earlier version wrote, and
// kept in the file as before where no keyring answers.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <tuple>

#include "app/main_window.h"
#include "app/settings.h"
#include "platform/keyring.h"
#include "support/private_bus.h"
#include "support/scripted_prompts.h"
#include "support/server_requirements.h"
#include "support/window_harness.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

class KeyringTest : public ::testing::Test {
  protected:
    // Each test runs in a process of its own (one per test case), so the bus address set
    // here is the one the keyring library first sees.
    void SetUp() override {
        KEL_REQUIRE_SERVER(PrivateBus::Available(), "dbus-daemon");
        ASSERT_TRUE(folder_.isValid());
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus_->Running()) << bus_->Error().toStdString();
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().toUtf8());
        ini_ = folder_.filePath("kelvadon.ini");
    }

    void StartKeyring() {
        KEL_REQUIRE_SERVER(KeyringDaemon::Available(), "gnome-keyring-daemon");
        daemon_ = std::make_unique<KeyringDaemon>(*bus_);
        ASSERT_TRUE(daemon_->Running()) << daemon_->Error().toStdString();
    }

    void WriteIni(const QByteArray& text) {
        QFile file(ini_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    Settings Config(Keyring* keyring) {
        Settings s;
        s.IniFilePath = ini_;
        s.Account = "bob@pop.example.com";
        s.PasswordKeyring = keyring;
        return s;
    }

    // The next start's reading of the password, with Save password as the file says.
    QString PasswordAtStart(Keyring* keyring) {
        Settings s = Config(keyring);
        OptionMarks marks;
        ReadOptionMarks(ini_, marks);
        RestorePassword(ini_, marks.SavePassword, s, prompts_, [] { ADD_FAILURE() << "asked"; });
        return s.PopPassword;
    }

    QString FileText() {
        QFile file(ini_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir folder_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<KeyringDaemon> daemon_;
    QString ini_;
    ScriptedPrompts prompts_;
};

TEST_F(KeyringTest, SavedPasswordGoesToTheKeyringNotTheFile) {
    StartKeyring();
    SecretServiceKeyring keyring;
    WriteIni("[Options]\nSave Password=-1\n");
    Settings s = Config(&keyring);
    ASSERT_TRUE(SavePassword(s, "s3cret pässwörd"));

    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), "");
    EXPECT_EQ(ReadIniValue(ini_, "Program", "Ver"), "New");
    EXPECT_FALSE(FileText().contains(StoredPassword("s3cret pässwörd")));
    EXPECT_EQ(keyring.Read(Pop3KeyringKey(s.Account)), std::optional<QString>("s3cret pässwörd"));
    // The next start reads it from the keyring, without the version notice.
    EXPECT_EQ(PasswordAtStart(&keyring), "s3cret pässwörd");
    EXPECT_TRUE(prompts_.Messages().isEmpty());

    // Save password off forgets it in both places.
    ApplySavePasswordOption(ini_, false, s, [] {});
    EXPECT_EQ(keyring.Read(Pop3KeyringKey(s.Account)), std::nullopt);
}

TEST_F(KeyringTest, AnOldStoredPasswordIsReadAndMovesAtTheNextSave) {
    StartKeyring();
    SecretServiceKeyring keyring;
    const QString stored = StoredPassword("old one");
    WriteIni("[Options]\nSave Password=-1\n[Personal]\nUser Name=bob@pop.example.com\nPassword=" +
             stored.toLatin1() + "\n[Program]\nVer=New\n");
    EXPECT_EQ(PasswordAtStart(&keyring), "old one");
    // Still in the file until the closing save.
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), stored);

    OptionMarks marks;
    ReadOptionMarks(ini_, marks);
    SaveSettings(ini_, marks, Config(&keyring), TwipsRect{0, 0, 6000, 4000}, 0);
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), "");
    EXPECT_FALSE(FileText().contains(stored));
    EXPECT_EQ(keyring.Read(Pop3KeyringKey("bob@pop.example.com")),
              std::optional<QString>("old one"));
    EXPECT_EQ(PasswordAtStart(&keyring), "old one");
}

TEST_F(KeyringTest, TheSmtpPasswordIsKeptAsThePop3OneIs) {
    StartKeyring();
    SecretServiceKeyring keyring;
    WriteIni("[Options]\nSave Password=-1\nSMTP Gateway=smtp.example.com\n");
    Settings s = Config(&keyring);
    s.SmtpGateway = "smtp.example.com";
    s.SmtpPassword = "smtp sécret";
    ASSERT_TRUE(StoreConnectionSettings(ini_, s, true));
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "SMTP Password"), "");
    EXPECT_FALSE(FileText().contains(StoredPassword("smtp sécret")));
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("smtp.example.com")),
              std::optional<QString>("smtp sécret"));
    // Read back at the next start.
    Settings next = Config(&keyring);
    next.SmtpGateway = "smtp.example.com";
    ReadSecurityValues(IniDocument::Load(ini_), next);
    EXPECT_EQ(next.SmtpPassword, "smtp sécret");

    // One that an earlier start left in the file moves at the closing save.
    keyring.Remove(SmtpKeyringKey("smtp.example.com"));
    const QString stored = StoredPassword("from the file");
    WriteIni("[Options]\nSave Password=-1\nSMTP Gateway=smtp.example.com\n[Personal]\n"
             "SMTP Password=" + stored.toLatin1() + "\n[Program]\nVer=New\n");
    OptionMarks marks;
    ReadOptionMarks(ini_, marks);
    SaveSettings(ini_, marks, next, TwipsRect{0, 0, 6000, 4000}, 0);
    EXPECT_FALSE(FileText().contains(stored));
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("smtp.example.com")),
              std::optional<QString>("from the file"));

    // Save password off forgets it in both places.
    ApplySavePasswordOption(ini_, false, next, [] {});
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("smtp.example.com")), std::nullopt);
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "SMTP Password"), "");
}

TEST_F(KeyringTest, WithSavePasswordOffTheFilesPasswordStaysWhereItIs) {
    StartKeyring();
    SecretServiceKeyring keyring;
    const QString stored = StoredPassword("kept");
    WriteIni("[Options]\nSave Password=0\n[Personal]\nPassword=" + stored.toLatin1() +
             "\n[Program]\nVer=New\n");
    OptionMarks marks;
    ReadOptionMarks(ini_, marks);
    SaveSettings(ini_, marks, Config(&keyring), TwipsRect{0, 0, 6000, 4000}, 0);
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), stored);
    EXPECT_EQ(keyring.Read(Pop3KeyringKey("bob@pop.example.com")), std::nullopt);
}

// The program itself: its start reads the password the file still holds, its close moves
// it into the keyring, and the next start reads it from there with the file's Password empty.
TEST_F(KeyringTest, TheWindowReadsMovesAndReadsBackThePassword) {
    StartKeyring();
    SecretServiceKeyring keyring;
    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    harness.services.keyring = &keyring;
    const QString stored = StoredPassword("from the old file");
    for (const auto& [section, key, value] : {std::tuple{"Options", "Connect", QString("0")},
                                              {"Options", "Save Password", "-1"},
                                              {"Personal", "User Name", "bob@pop.example.com"},
                                              {"Personal", "Password", stored},
                                              {"Program", "Ver", "New"}})
        WriteIniValue(kDefaultIniName, section, key, value);

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        FrmMain& window = harness.MakeWindow();
        window.Start({});
        EXPECT_EQ(window.Config().PopPassword, "from the old file");
        window.close();
        harness.window.reset();
        EXPECT_EQ(ReadIniValue(kDefaultIniName, "Personal", "Password"), "");
        EXPECT_EQ(keyring.Read(Pop3KeyringKey("bob@pop.example.com")),
                  std::optional<QString>("from the old file"));
    }
    EXPECT_TRUE(harness.prompts.Messages().isEmpty());
    EXPECT_TRUE(harness.prompts.Modals().isEmpty());
}

// A bus with no keyring on it: every keyring call fails at once and the file holds the
// password as before.
TEST_F(KeyringTest, WithoutAKeyringThePasswordIsStoredInTheFile) {
    SecretServiceKeyring keyring;
    WriteIni("[Options]\nSave Password=-1\n");
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(SavePassword(Config(&keyring), "plain"));
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), StoredPassword("plain"));
    EXPECT_EQ(PasswordAtStart(&keyring), "plain");
    OptionMarks marks;
    ReadOptionMarks(ini_, marks);
    SaveSettings(ini_, marks, Config(&keyring), TwipsRect{0, 0, 6000, 4000}, 0);
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), StoredPassword("plain"));
    EXPECT_LT(clock.elapsed(), 3000);
}

}  // namespace
