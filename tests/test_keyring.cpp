// Saved passwords in the desktop's keyring: a real gnome-keyring-daemon on a private session
// bus, unlocked with a test password. The password is stored there and not in the settings
// file, read back at the next start, moved there from a file an earlier version wrote, and
// kept in the file as before where no keyring answers. A keyring that never answers costs
// a few seconds once, at start-up or wherever it is first asked, and never holds the close.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>
#include <QTemporaryDir>
#include <functional>
#include <tuple>

#include "app/accounts.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "platform/keyring.h"
#include "platform/wait_for.h"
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

// The closing save never calls the keyring (it may prompt); the password moves when the
// user stores one.
TEST_F(KeyringTest, AnOldStoredPasswordIsReadAndMovesWhenThePasswordIsStored) {
    StartKeyring();
    SecretServiceKeyring keyring;
    const QString stored = StoredPassword("old one");
    WriteIni("[Options]\nSave Password=-1\n[Personal]\nUser Name=bob@pop.example.com\nPassword=" +
             stored.toLatin1() + "\n[Program]\nVer=New\n");
    EXPECT_EQ(PasswordAtStart(&keyring), "old one");

    OptionMarks marks;
    ReadOptionMarks(ini_, marks);
    ASSERT_TRUE(SaveSettings(ini_, marks, Config(&keyring), TwipsRect{0, 0, 6000, 4000}, 0));
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), stored);
    EXPECT_EQ(keyring.Read(Pop3KeyringKey("bob@pop.example.com")), std::nullopt);

    ASSERT_TRUE(SavePassword(Config(&keyring), "old one"));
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

    // One that an earlier start left in the file stays there at the closing save, and moves
    // when the connection settings are stored.
    keyring.Remove(SmtpKeyringKey("smtp.example.com"));
    const QString stored = StoredPassword("from the file");
    WriteIni("[Options]\nSave Password=-1\nSMTP Gateway=smtp.example.com\n[Personal]\n"
             "SMTP Password=" + stored.toLatin1() + "\n[Program]\nVer=New\n");
    OptionMarks marks;
    ReadOptionMarks(ini_, marks);
    ReadSecurityValues(IniDocument::Load(ini_), next);
    EXPECT_EQ(next.SmtpPassword, "from the file");
    SaveSettings(ini_, marks, next, TwipsRect{0, 0, 6000, 4000}, 0);
    EXPECT_TRUE(FileText().contains(stored));
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("smtp.example.com")), std::nullopt);
    ASSERT_TRUE(StoreConnectionSettings(ini_, next, true));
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

// The program itself: its start reads the password the file still holds, its close leaves
// it there, Personal Details' OK moves it into the keyring, and the next start reads it from
// there with the file's Password empty.
TEST_F(KeyringTest, TheWindowReadsMovesAndReadsBackThePassword) {
    StartKeyring();
    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    const QString stored = StoredPassword("from the old file");
    for (const auto& [section, key, value] : {std::tuple{"Options", "Connect", QString("0")},
                                              {"Options", "Save Password", "-1"},
                                              {"Personal", "User Name", "bob@pop.example.com"},
                                              {"Personal", "Password", stored},
                                              {"Program", "Ver", "New"}})
        WriteIniValue(kDefaultIniName, section, key, value);
    harness.prompts.OnModal("FrmPersonal", [](QWidget& w) {
        static_cast<FrmPersonal&>(w).CmdOK->click();
        return 0;
    });
    const struct {
        bool personalDetails;
        QString fileAfter;
        std::optional<QString> keyringAfter;
    } starts[] = {{false, stored, std::nullopt},
                  {true, "", QString("from the old file")},
                  {false, "", QString("from the old file")}};
    int start = 0;
    for (const auto& s : starts) {
        SCOPED_TRACE(++start);
        // A keyring that the program ended with answers nothing more: one per run.
        SecretServiceKeyring keyring;
        harness.services.keyring = &keyring;
        FrmMain& window = harness.MakeWindow();
        window.Start({});
        EXPECT_EQ(window.Config().PopPassword, "from the old file");
        if (s.personalDetails) window.MnuOptionsPersonal->trigger();
        window.close();
        harness.window.reset();
        EXPECT_EQ(ReadIniValue(kDefaultIniName, "Personal", "Password"), s.fileAfter);
        SecretServiceKeyring reader;
        EXPECT_EQ(reader.Read(Pop3KeyringKey("bob@pop.example.com")), s.keyringAfter);
    }
    EXPECT_TRUE(harness.prompts.Messages().isEmpty());
    EXPECT_EQ(harness.prompts.Modals().size(), 1);
}

// A bus with no keyring on it: every keyring call fails at once and the file holds the
// password as before.
TEST_F(KeyringTest, EveryAccountHasEntriesOfItsOwnAndTheyFollowAMoveToTheTop) {
    StartKeyring();
    SecretServiceKeyring keyring;
    AccountList list;
    AccountRecord bob;
    bob.Login = "bob@pop.example.com";
    bob.SmtpGateway = "smtp.example.com";
    bob.Password = "bob pop";
    bob.SmtpPassword = "bob smtp";
    bob.PasswordsEdited = true;
    AccountRecord ann = bob;
    ann.Id = 2;
    ann.Login = "ann@pop.example.com";
    ann.Password = "ann pop";
    ann.SmtpPassword = "ann smtp";
    AccountRecord file = ann;  // keeps its passwords in the file whatever the keyring
    file.Id = 3;
    file.Login = "cid@pop.example.com";
    file.Source = PasswordSource::SettingsFile;
    file.Password = "cid pop";
    file.SmtpPassword = "cid smtp";
    list.Accounts = {bob, ann, file};
    list.LastId = 3;
    ASSERT_TRUE(SaveAccounts(ini_, list, true, &keyring));

    const QString text = FileText();
    EXPECT_FALSE(text.contains(StoredPassword("bob pop")));
    EXPECT_FALSE(text.contains(StoredPassword("ann smtp")));
    EXPECT_TRUE(text.contains(StoredPassword("cid pop")));
    EXPECT_EQ(keyring.Read(Pop3KeyringKey("bob@pop.example.com")), "bob pop");
    EXPECT_EQ(keyring.Read(Pop3KeyringKey("ann@pop.example.com")), "ann pop");
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("smtp.example.com")), "bob smtp");
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("ann@smtp.example.com")), "ann smtp");
    EXPECT_EQ(keyring.Read(Pop3KeyringKey("cid@pop.example.com")), std::nullopt);

    // Ann goes first, nothing typed: her SMTP entry takes the first account's name, Bob's
    // the name of an account of its own, and the file still holds no secret of theirs.
    AccountList moved = LoadAccounts(ini_);
    moved.Accounts.swapItemsAt(0, 1);
    ASSERT_TRUE(SaveAccounts(ini_, moved, true, &keyring));
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("smtp.example.com")), "ann smtp");
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("bob@smtp.example.com")), "bob smtp");
    EXPECT_EQ(keyring.Read(SmtpKeyringKey("ann@smtp.example.com")), std::nullopt);
    EXPECT_FALSE(FileText().contains(StoredPassword("bob smtp")));
    // The one-account reading of the first account finds Ann's SMTP password.
    Settings first = Config(&keyring);
    first.SmtpGateway = "smtp.example.com";
    ReadSecurityValues(IniDocument::Load(ini_), first);
    EXPECT_EQ(first.SmtpPassword, "ann smtp");
}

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

// A keyring that takes its name on the bus and never answers: the first call waits for the
// keyring's first answer only, the password goes to the file, and every later call of the
// session fails at once.
TEST_F(KeyringTest, AKeyringThatNeverAnswersCostsAFewSecondsOnce) {
    SilentService silent(*bus_, "org.freedesktop.secrets");
    ASSERT_TRUE(silent.Running());
    SecretServiceKeyring keyring;
    WriteIni("[Options]\nSave Password=-1\nSMTP Gateway=smtp.example.com\n");
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(SavePassword(Config(&keyring), "plain"));
    // It did wait for the answer (timers may end a little early).
    EXPECT_GE(clock.elapsed(), SecretServiceKeyring::kAnswerWaitMs * 3 / 4);
    EXPECT_LT(clock.elapsed(), SecretServiceKeyring::kAnswerWaitMs + 2000);
    EXPECT_FALSE(silent.Calls().isEmpty());
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "Password"), StoredPassword("plain"));

    clock.restart();
    EXPECT_FALSE(keyring.Answers());
    EXPECT_EQ(PasswordAtStart(&keyring), "plain");
    Settings s = Config(&keyring);
    s.SmtpGateway = "smtp.example.com";
    s.SmtpPassword = "smtp";
    ASSERT_TRUE(StoreConnectionSettings(ini_, s, true));
    EXPECT_EQ(ReadIniValue(ini_, "Personal", "SMTP Password"), StoredPassword("smtp"));
    ReadSecurityValues(IniDocument::Load(ini_), s);
    EXPECT_EQ(s.SmtpPassword, "smtp");
    EXPECT_LT(clock.elapsed(), 500);
}

// The awaitable calls against the real keyring: stored, read back and removed, each task
// suspended until the keyring has answered.
TEST_F(KeyringTest, TheAwaitedCallsStoreReadAndRemove) {
    StartKeyring();
    SecretServiceKeyring keyring;
    EXPECT_TRUE(WaitFor(keyring.AnswersLater()));
    QCoro::Task<bool> writing = keyring.WriteLater("task key", "s3cret pässwörd");
    EXPECT_FALSE(writing.isReady()) << "the keyring's answer was not waited for";
    EXPECT_TRUE(WaitFor(std::move(writing)));
    EXPECT_EQ(WaitFor(keyring.ReadLater("task key")), std::optional<QString>("s3cret pässwörd"));
    EXPECT_EQ(keyring.Read("task key"), std::optional<QString>("s3cret pässwörd"));
    EXPECT_TRUE(WaitFor(keyring.RemoveLater("task key")));
    EXPECT_EQ(WaitFor(keyring.ReadLater("task key")), std::nullopt);
    EXPECT_TRUE(WaitFor(keyring.RemoveLater("task key"))) << "none there is gone too";
}

// A keyring that never answers, awaited: the event loop runs on during the one short wait
// for its first answer (a timer ticks), the task then fails and every later call fails at
// once. EndWaits, or the keyring's end, during that wait ends it at once, failing.
TEST_F(KeyringTest, AnAwaitedKeyringThatNeverAnswersHoldsNothing) {
    SilentService silent(*bus_, "org.freedesktop.secrets");
    ASSERT_TRUE(silent.Running());
    const struct {
        const char* name;
        int endAfterMs;  // -1: the deadline ends the wait
        bool destroy;    // else EndWaits
    } cases[] = {{"deadline", -1, false}, {"EndWaits", 300, false}, {"destroyed", 300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyring = std::make_unique<SecretServiceKeyring>();
        int ticks = 0;
        QTimer tick;
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start();
        QTimer end;
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, [&] {
            if (c.destroy)
                keyring.reset();
            else
                keyring->EndWaits();
        });
        if (c.endAfterMs >= 0) end.start(c.endAfterMs);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(WaitFor(keyring->ReadLater("key")), std::nullopt);
        const qint64 waited = clock.elapsed();
        if (c.endAfterMs < 0) {
            EXPECT_GE(waited, SecretServiceKeyring::kAnswerWaitMs * 3 / 4);
            EXPECT_LT(waited, SecretServiceKeyring::kAnswerWaitMs + 2000);
        } else {
            EXPECT_LT(waited, c.endAfterMs + 1000);
        }
        EXPECT_GE(ticks, waited / 10 / 2) << "the event loop ran during the wait";
        if (keyring) {
            clock.restart();
            EXPECT_FALSE(WaitFor(keyring->WriteLater("key", "x")));
            EXPECT_FALSE(keyring->Answers());
            EXPECT_LT(clock.elapsed(), 500);
        }
    }
}

// The program with such a keyring: the start reads what it can and connects within a few
// seconds, and the close writes the settings at once. A close that comes while the start
// still waits for the keyring ends that wait.
TEST_F(KeyringTest, TheProgramGoesOnWithoutAKeyringThatNeverAnswers) {
    SilentService silent(*bus_, "org.freedesktop.secrets");
    ASSERT_TRUE(silent.Running());
    QTcpServer pop3;
    ASSERT_TRUE(pop3.listen(QHostAddress::LocalHost));
    struct Case {
        const char* name;
        bool closeDuringTheWait;
    } cases[] = {{"waits once", false}, {"closed meanwhile", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness harness;
        ASSERT_TRUE(harness.config.isValid());
        for (const auto& [section, key, value] :
             {std::tuple{"Options", "Connect", QString(c.closeDuringTheWait ? "0" : "-1")},
              {"Options", "Save Password", "-1"},
              {"Options", "POP3 Port", QString::number(pop3.serverPort())},
              {"Options", "SMTP Gateway", "127.0.0.1"},
              {"Personal", "User Name", "bob@127.0.0.1"},
              {"Program", "Ver", "New"}})
            WriteIniValue(kDefaultIniName, section, key, value);
        SecretServiceKeyring keyring;
        harness.services.keyring = &keyring;
        FrmMain& window = harness.MakeWindow();
        bool ended = false;
        QObject::connect(&window, &FrmMain::ShutDown, [&] { ended = true; });
        QElapsedTimer clock;
        clock.start();
        if (c.closeDuringTheWait)
            harness.When([&] { return clock.elapsed() > 300; }, [&] { window.close(); });
        if (!c.closeDuringTheWait)
            harness.When([&] { return pop3.hasPendingConnections(); },
                         [&] { harness.Stop(); });
        window.Start({});
        if (c.closeDuringTheWait) {
            EXPECT_LT(clock.elapsed(), 1500);
            EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 2000));
            EXPECT_FALSE(pop3.hasPendingConnections());
        } else {
            // Two reads (the POP3 and the SMTP password), one wait.
            EXPECT_LT(clock.elapsed(), SecretServiceKeyring::kAnswerWaitMs + 2500);
            EXPECT_TRUE(QTest::qWaitFor([&] { return pop3.hasPendingConnections(); }, 5000))
                << "the check started";
            clock.restart();
            window.close();
            EXPECT_LT(clock.elapsed(), 1000);
        }
        EXPECT_FALSE(ReadIniValue(kDefaultIniName, "Position", "Width").isEmpty());
        harness.drivers.clear();
        harness.window.reset();
        while (QTcpSocket* socket = pop3.nextPendingConnection()) delete socket;
    }
}

// Where a saved password can only go to the settings file, the dialogs that ask for it say
// so, once each, with the file's path; a password that is not saved, or goes to a keyring,
// gets no note.
TEST_F(KeyringTest, WhereThePasswordGoesToTheFileTheDialogsSaySo) {
    SecretServiceKeyring nothingOnTheBus;
    std::optional<SecretServiceKeyring> real;  // made once the keyring runs
    struct Case {
        const char* what;
        std::function<Keyring*()> keyring;
        bool note;
    } cases[] = {
        {"no keyring", [] { return nullptr; }, true},
        {"no keyring on the bus", [&] { return &nothingOnTheBus; }, true},
        {"a keyring", [&]() -> Keyring* {
             StartKeyring();
             return &real.emplace();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = Config(c.keyring());
        if (HasFatalFailure() || IsSkipped()) return;
        for (const bool saved : {true, false}) {
            SCOPED_TRACE(saved);
            const bool shown = c.note && saved;
            FrmPassword prompt(s, nullptr, saved);
            FrmPersonal personal(s, prompts_, saved, nullptr);
            for (QLabel* note : {prompt.LblPasswordStore, personal.LblPasswordStore}) {
                ASSERT_EQ(note != nullptr, shown);
                if (!note) continue;
                EXPECT_EQ(note->text(), "No keyring answers on this desktop, so the saved password "
                                        "is kept in the settings file " + ini_ +
                                            ", scrambled but not encrypted: anyone who can read "
                                            "the file can recover it. Only you can read the file.");
                EXPECT_EQ(note->textFormat(), Qt::PlainText);
            }
            EXPECT_EQ(prompt.findChildren<QLabel*>("LblPasswordStore").size(), shown ? 1 : 0);
        }
    }
}
