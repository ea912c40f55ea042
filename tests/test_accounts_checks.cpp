// Several accounts checked side by side by the main window: the first by its own session,
// every further one by its AccountMailbox, each against its own real Dovecot (or its own
// user of one). The settings are written with the accounts API before the window starts, as
// the Accounts window writes them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "app/account_mailbox.h"
#include "app/accounts.h"
#include "app/accounts_window.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/message_window.h"
#include "sending/compose_window.h"
#include "app/tray_icon.h"
#include "mailbox/message_list_model.h"
#include "platform/ini_file.h"
#include "platform/keyring.h"
#include "support/accounts_harness.h"
#include "support/dovecot_server.h"
#include "support/private_bus.h"
#include "support/qt_printers.h"
#include "support/rule_fixtures.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

constexpr int kListedMs = 15000;

AccountRecord Account(int id, const QString& user, quint16 port, const QString& name = {}) {
    return TestAccount(id, user, port, name);
}

class AccountsChecks : public ::testing::Test, protected AccountsHarness {
  protected:
    void SetUp() override { ASSERT_TRUE(config.isValid()); }
    void TearDown() override {
        drivers.clear();
        window.reset();
    }

};

// One Dovecot per account.
struct TwoServers {
    DovecotServer first, second;
};

}  // namespace

TEST_F(AccountsChecks, BothListedWithTheirCaptionsThenTimerCheckOfTheSecondAndDeleteOnEach) {
    TwoServers s;
    KEL_REQUIRE_DOVECOT(s.first);
    // Two logins: two accounts on one login are refused (they would share the maildrop).
    s.first.AddUser("ann", "pw-ann");
    s.second.AddUser("bea", "pw-bea");
    s.first.AddMessage("ann", TestAccountMail("home", 1));
    s.first.AddMessage("ann", TestAccountMail("home", 2));
    s.second.AddMessage("bea", TestAccountMail("work", 1));
    QString error;
    ASSERT_TRUE(s.first.Start(&error)) << error.toStdString();
    ASSERT_TRUE(s.second.Start(&error)) << error.toStdString();
    // The first account's period is long: the ticks below only count for it.
    AccountRecord home = Account(1, "ann", s.first.Port(), "Home");
    home.CheckPeriod = 600;
    home.RealName = "Ann at home";
    AccountRecord office = Account(2, "bea", s.second.Port(), "Work");
    office.RealName = "Ann at work";
    RecordingNotifier notifier;
    services.notifier = &notifier;
    StartWith({home, office});
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    const int work = window->Mailboxes()[0]->Source();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 2 && Model().LineCount(work) == 1 && Idle(); },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(Subjects(0), (QStringList{"home-1", "home-2"}));
    EXPECT_EQ(Subjects(work), QStringList{"work-1"});
    // The Account column is shown, each line naming its account.
    EXPECT_FALSE(window->LstMessages->isColumnHidden(ColAccount));
    Model().Flush();
    QStringList captions;
    for (int row = 0; row < Model().rowCount(); ++row)
        captions << Model().index(row, ColAccount).data().toString();
    captions.sort();
    EXPECT_EQ(captions, (QStringList{"Home", "Home", "Work"}));
    EXPECT_TRUE(window->Tray().ToolTip().contains("Work")) << window->Tray().ToolTip().toStdString();
    // Each account's notice names it.
    EXPECT_TRUE(notifier.shown.filter(QRegularExpression("^Work: 1 new message\\|")).size() == 1)
        << notifier.shown.join("\n").toStdString();
    EXPECT_TRUE(notifier.shown.filter(QRegularExpression("^Home: 2 new messages\\|")).size() == 1)
        << notifier.shown.join("\n").toStdString();
    // The sessions name their accounts in the boxes they show (the box is off here).
    EXPECT_EQ(window->Session().AccountName, "Home");
    EXPECT_EQ(window->MailboxOf(work)->Session().AccountName, "Work");

    // Reply on the second account's line is composed from its session, as its identity.
    Model().Flush();
    for (int row = 0; row < Model().rowCount(); ++row)
        if (MessageListModel::SourceOf(Model().NumberAt(row)) == work)
            window->LstMessages->setCurrentIndex(Model().index(row, 0));
    window->MnuMessageReply->trigger();
    FrmSend* reply = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            reply = ShownCompose();
            return reply != nullptr && Idle();
        },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(reply->TxtSubject->text(), "Re: work-1");
    EXPECT_TRUE(reply->TxtFrom->text().contains("Ann at work")) << reply->TxtFrom->text().toStdString();
    reply->hide();
    delete reply;

    // Read on that line opens its message window, whose Reply composes as that account too.
    window->LstMessages->clearSelection();
    window->LstMessages->selectionModel()->select(window->LstMessages->currentIndex(),
                                                  QItemSelectionModel::Select |
                                                      QItemSelectionModel::Rows);
    window->MnuMessageReadAll->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Readers().Windows().size() == 1 && Idle(); },
                                kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    window->Readers().Windows()[0]->MnuMessageReply->trigger();
    reply = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            reply = ShownCompose();
            return reply != nullptr && Idle();
        },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(reply->TxtSubject->text(), "Re: work-1");
    EXPECT_TRUE(reply->TxtFrom->text().contains("Ann at work")) << reply->TxtFrom->text().toStdString();
    reply->hide();
    delete reply;
    for (FrmMessage* shown : window->Readers().Windows()) shown->close();

    // The timer's check of the second account while the first one is idle.
    s.second.AddMessage("bea", TestAccountMail("work", 2));
    window->Timer1->setInterval(500);
    window->Timer1->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 2; }, kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    window->Timer1->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Idle(); }, kListedMs));
    EXPECT_EQ(Subjects(work), (QStringList{"work-1", "work-2"}));
    EXPECT_EQ(Model().LineCount(0), 2);

    // Delete of a selection with lines of both accounts: one question per account, and each
    // deletes on its own server only.
    Model().Flush();
    QItemSelectionModel* selection = window->LstMessages->selectionModel();
    selection->clearSelection();
    for (int row = 0; row < Model().rowCount(); ++row) {
        const int key = Model().NumberAt(row);
        const bool pick = (MessageListModel::SourceOf(key) == 0 && key == 1) ||
                          (MessageListModel::SourceOf(key) == work);
        if (pick)
            selection->select(Model().index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    prompts.AnswerNext(MsgResult::Yes);
    prompts.AnswerNext(MsgResult::Yes);
    window->MnuMessageDelete->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Idle() && Model().LineCount(0) == 1 && Model().LineCount(work) == 0; },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(prompts.MessageTexts().count("Would you like to delete 1 message(s)?"), 1);
    EXPECT_EQ(prompts.MessageTexts().count("Would you like to delete 2 message(s)?"), 1);
    EXPECT_EQ(Subjects(0), QStringList{"home-2"});
    // The sessions end with QUIT at the window's close: the servers remove what was marked.
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.first.MessageFileCount("ann") == 1; }, 10000))
        << s.first.LogText().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.second.MessageFileCount("bea") == 0; }, 10000))
        << s.second.LogText().toStdString();
    EXPECT_EQ(s.first.MessageFileCount("ann"), 1);
}

TEST_F(AccountsChecks, AServerSilentAfterItsGreetingHoldsUpNoOtherAccount) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("ann", "pw-ann");
    server.AddUser("bob", "pw-bob");
    server.AddMessage("ann", TestAccountMail("ann", 1));
    server.AddMessage("bob", TestAccountMail("bob", 1));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ScriptedServer silent(Script{Greeting("+OK ready"), Silence()});
    // The silent account comes second, before the third: its wait holds neither.
    StartWith({Account(1, "ann", server.Port()), Account(2, "eve", silent.port(), "Silent"),
               Account(3, "bob", server.Port())});
    ASSERT_EQ(window->Mailboxes().size(), 2u);
    AccountMailbox& waiting = *window->Mailboxes()[0];
    const int bob = window->Mailboxes()[1]->Source();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 1 && Model().LineCount(bob) == 1; }, kListedMs));
    // Well inside the silent server's time-out, which still holds its account's dialogue.
    EXPECT_LT(clock.elapsed(), Pop3Session::kDefaultTimeoutMs / 2);
    EXPECT_TRUE(waiting.Session().DialogueRunning());
    EXPECT_EQ(Subjects(0), QStringList{"ann-1"});
    EXPECT_EQ(Subjects(bob), QStringList{"bob-1"});
    // Check mail now while the silent account still waits: only its own check is refused
    // (one beep); the others check again, and a message that came meanwhile is listed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Session().DialogueRunning() &&
                                             !window->Mailboxes()[1]->Session().DialogueRunning(); },
                                kListedMs));
    server.AddMessage("bob", TestAccountMail("bob", 2));
    const int beeps = prompts.Beeps();
    window->CheckMailNow();
    EXPECT_EQ(prompts.Beeps(), beeps + 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(bob) == 2; }, kListedMs));
    EXPECT_TRUE(waiting.Session().DialogueRunning());
    // A command on the lines of a free account runs while the silent one waits.
    Model().Flush();
    window->LstMessages->clearSelection();
    for (int row = 0; row < Model().rowCount(); ++row)
        if (MessageListModel::SourceOf(Model().NumberAt(row)) == bob)
            window->LstMessages->selectionModel()->select(
                Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    prompts.AnswerNext(MsgResult::Yes);
    window->MnuMessageDelete->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(bob) == 0; }, kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(Model().LineCount(0), 1);
    // Closing the window ends the waiting session too, at once.
    window->close();
    EXPECT_FALSE(waiting.Session().Socket().IsConnected());
}

// Run rules goes over the lines of every account, each on its own session: a rule for every
// account deletes its matches on both servers, a rule naming the first account only there.
TEST_F(AccountsChecks, RunRulesActsOnEveryAccountsLinesWithItsOwnRules) {
    DovecotServer first;
    DovecotServer second;
    KEL_REQUIRE_DOVECOT(first);
    first.AddUser("ann", "pw-ann");
    second.AddUser("bea", "pw-bea");
    for (int n = 1; n <= 2; ++n) first.AddMessage("ann", TestAccountMail("home", n));
    for (int n = 1; n <= 2; ++n) second.AddMessage("bea", TestAccountMail("work", n));
    QString error;
    ASSERT_TRUE(first.Start(&error)) << error.toStdString();
    ASSERT_TRUE(second.Start(&error)) << error.toStdString();
    StartWith({Account(1, "ann", first.Port(), "Home"), Account(2, "bea", second.Port(), "Work")});
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    const int work = window->Mailboxes()[0]->Source();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 2 && Model().LineCount(work) == 2 && Idle(); },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    RuleRecord every = test::Rule("Ones", RuleDelete, CheckSubject, "-1", 0);
    RuleRecord homeOnly = test::Rule("Home twos", RuleDelete, CheckSubject, "home-2", 0);
    homeOnly.Account = "1";
    window->Rules() = RuleList{RuleRecord{}, every, homeOnly};
    window->MnuRulesActivate->setEnabled(true);
    window->MnuRulesActivate->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 0 && Model().LineCount(work) == 1 && Idle(); },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(Subjects(work), QStringList{"work-2"});
    window->close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return first.MessageFileCount("ann") == 0 && second.MessageFileCount("bea") == 1; },
        kListedMs))
        << first.MessageFileCount("ann") << " " << second.MessageFileCount("bea");
}

TEST_F(AccountsChecks, TenAccountsListTheirLinesApart) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    QList<AccountRecord> accounts;
    for (int i = 0; i < 10; ++i) {
        const QString user = QString("user%1").arg(i);
        server.AddUser(user, "pw-" + user);
        for (int n = 1; n <= i % 3 + 1; ++n) server.AddMessage(user, TestAccountMail(user, n));
    }
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    for (int i = 0; i < 10; ++i)
        accounts.append(Account(i + 1, QString("user%1").arg(i), server.Port(),
                                QString("Box %1").arg(i)));
    StartWith(accounts);
    ASSERT_EQ(window->Mailboxes().size(), 9u);
    auto sourceOf = [&](int i) { return i == 0 ? 0 : window->Mailboxes()[i - 1]->Source(); };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < 10; ++i)
                if (Model().LineCount(sourceOf(i)) != i % 3 + 1) return false;
            return Idle();
        },
        3 * kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    int total = 0;
    for (int i = 0; i < 10; ++i) {
        const QString user = QString("user%1").arg(i);
        QStringList expected;
        for (int n = 1; n <= i % 3 + 1; ++n) expected << QString("%1-%2").arg(user).arg(n);
        EXPECT_EQ(Subjects(sourceOf(i)), expected) << i;
        EXPECT_EQ(Model().SourceName(sourceOf(i)), QString("Box %1").arg(i));
        total += int(expected.size());
    }
    Model().Flush();
    EXPECT_EQ(Model().rowCount(), total);
    // The first account's own view sees its own lines only.
    EXPECT_EQ(window->ListLineCount(), 1);
    window->LstMessages->selectAll();
    EXPECT_EQ(window->SelectedNumbers(), QList<int>{1});
    EXPECT_EQ(window->Mailboxes()[1]->SelectedNumbers(), (QList<int>{1, 2, 3}));
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

// A further account without a known password: the check the program started asks without
// the keyboard, naming the account, and the next tick logs in with what was typed.
TEST_F(AccountsChecks, AFurtherAccountWithoutPasswordAsksWithoutFocusNamingIt) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("ann", "pw-ann");
    server.AddUser("bob", "pw-bob");
    server.AddMessage("bob", TestAccountMail("bob", 1));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    AccountRecord bob = Account(2, "bob", server.Port(), "Work");
    bob.Password.clear();
    StartWith({Account(1, "ann", server.Port()), bob});
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    AccountMailbox& work = *window->Mailboxes()[0];
    ASSERT_TRUE(QTest::qWaitFor([&] { return work.WaitsForPassword() && Idle(); }, kListedMs));
    EXPECT_TRUE(prompts.WindowsWithoutFocus().contains("FrmPassword"));
    EXPECT_EQ(window->Tray().Question(), "Password needed for Work");
    EXPECT_EQ(Model().LineCount(work.Source()), 0);
    FrmPassword* asked = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<FrmPassword*>(w); p && p->isVisible()) asked = p;
    ASSERT_NE(asked, nullptr);
    EXPECT_TRUE(asked->windowTitle().contains("Work"));
    asked->TxtPassword->setText("pw-bob");
    asked->CmdOK->click();
    EXPECT_EQ(window->Tray().Question(), "");
    window->Timer1->setInterval(300);
    window->Timer1->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work.Source()) == 1; }, kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    window->Timer1->stop();
    EXPECT_EQ(Subjects(work.Source()), QStringList{"bob-1"});
}

// An account added in the Accounts window while Save password is off: the file keeps no
// password, and the one typed in the window serves this run's checks without asking again.
TEST_F(AccountsChecks, APasswordTypedInTheAccountsWindowServesWithoutSavePassword) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("ann", "pw-ann");
    server.AddUser("bob", "pw-bob");
    server.AddMessage("bob", TestAccountMail("bob", 1));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    WriteDefault("[Program]\nVer=New\n[Options]\nConnect=-1\nSave Password=0\n"
                 "Activate Rules=0\nShow New Mail Box=0\n");
    // The first account is not checked: nothing else asks for a password.
    AccountList list;
    list.Accounts = {Account(1, "ann", server.Port())};
    list.Accounts[0].Enabled = false;
    ASSERT_TRUE(SaveAccounts(ResolveSettingsPath(kDefaultIniName), list, false, nullptr));
    MakeWindow();
    window->Start({});
    prompts.OnNextModal([&](QWidget& w) {
        auto& dialog = static_cast<FrmAccounts&>(w);
        dialog.EditAccounts.Accounts.append(Account(2, "bob", server.Port(), "Work"));
        dialog.EditAccounts.LastId = 2;
        dialog.CmdOK->click();
        return dialog.result();
    });
    window->MnuOptionsAccounts->trigger();
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    const AccountList saved = LoadAccounts(ResolveSettingsPath(kDefaultIniName));
    ASSERT_EQ(saved.Accounts.size(), 2);
    EXPECT_TRUE(saved.Accounts[1].Password.isEmpty());
    const int work = window->Mailboxes()[0]->Source();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 1 && Idle(); },
                                kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_FALSE(window->Mailboxes()[0]->WaitsForPassword());
    EXPECT_EQ(prompts.Modals().filter("FrmPassword").size(), 0);
    EXPECT_FALSE(prompts.WindowsWithoutFocus().contains("FrmPassword"));
}

// The Accounts window's OK: a removed account's session and lines go; an added one is
// checked at once; with one account left the Account column is hidden again, and when it
// appears the window grows by its width.
TEST_F(AccountsChecks, TheAccountsWindowsOkFollowsRemovalsAndAdditions) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    for (const char* user : {"ann", "bob", "cy"}) {
        server.AddUser(user, QString("pw-") + user);
        server.AddMessage(user, TestAccountMail(user, 1));
    }
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    StartWith({Account(1, "ann", server.Port()), Account(2, "bob", server.Port())});
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    const int bobSource = window->Mailboxes()[0]->Source();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 1 && Model().LineCount(bobSource) == 1 && Idle(); },
        kListedMs));
    struct Step {
        const char* what;
        std::function<void(AccountList&)> edit;
        QStringList listed;  // the subjects of every source, in the sources' order
        bool columnShown;
    } steps[] = {
        {"bob replaced by cy", [&](AccountList& l) {
             l.Accounts.removeAt(1);
             AccountRecord cy = Account(3, "cy", server.Port(), "Third");
             l.Accounts.append(cy);
             l.LastId = 3;
         },
         {"ann-1", "cy-1"}, true},
        {"cy removed", [](AccountList& l) { l.Accounts.removeAt(1); }, {"ann-1"}, false},
        {"bob added again", [&](AccountList& l) {
             l.Accounts.append(Account(4, "bob", server.Port(), "Bob"));
             l.LastId = 4;
         },
         {"ann-1", "bob-1"}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        prompts.OnNextModal([&](QWidget& w) {
            auto& dialog = static_cast<FrmAccounts&>(w);
            step.edit(dialog.EditAccounts);
            dialog.CmdOK->click();
            return dialog.result();
        });
        const bool columnWasHidden = window->LstMessages->isColumnHidden(ColAccount);
        const int widthBefore = window->width();
        // An added account is checked at once (Auto connect), without a command.
        window->MnuOptionsAccounts->trigger();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                QStringList all;
                for (int source = 0; source < Model().SourceCount(); ++source)
                    if (source == 0 || window->MailboxOf(source)) all += Subjects(source);
                return all == step.listed && Idle();
            },
            kListedMs))
            << prompts.MessageTexts().join("|").toStdString();
        EXPECT_EQ(window->LstMessages->isColumnHidden(ColAccount), !step.columnShown);
        // The column that appears widens the window by its own width: the subject keeps its.
        if (columnWasHidden && step.columnShown) {
            EXPECT_GT(window->LstMessages->columnWidth(ColAccount), 0);
            EXPECT_EQ(window->width(),
                      widthBefore + window->LstMessages->columnWidth(ColAccount));
        } else {
            EXPECT_EQ(window->width(), widthBefore);
        }
    }
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

// A further account whose password is in the desktop's keyring (a real one on a private
// bus): its login reads the entry named by its login, without asking.
TEST_F(AccountsChecks, AFurtherAccountsPasswordComesFromTheKeyring) {
    KEL_REQUIRE_SERVER(PrivateBus::Available(), "dbus-daemon");
    PrivateBus bus;
    ASSERT_TRUE(bus.Running()) << bus.Error().toStdString();
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().toUtf8());
    KEL_REQUIRE_SERVER(KeyringDaemon::Available(), "gnome-keyring-daemon");
    KeyringDaemon daemon(bus);
    ASSERT_TRUE(daemon.Running()) << daemon.Error().toStdString();
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("ann", "pw-ann");
    server.AddUser("bob", "pw-bob");
    server.AddMessage("bob", TestAccountMail("bob", 1));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    AccountRecord bob = Account(2, "bob", server.Port(), "Work");
    bob.Source = PasswordSource::Keyring;
    bob.Password.clear();
    SecretServiceKeyring keyring;
    ASSERT_TRUE(keyring.Write(Pop3KeyringKeyOf(bob), "pw-bob"));
    bob.SmtpGateway = "smtp.example.com";
    ASSERT_TRUE(keyring.Write(SmtpKeyringKeyOf(bob, false), "smtp-secret"));
    services.keyring = &keyring;
    StartWith({Account(1, "ann", server.Port()), bob});
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    AccountMailbox& work = *window->Mailboxes()[0];
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(work.Source()) == 1 && Idle(); }, kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(Subjects(work.Source()), QStringList{"bob-1"});
    EXPECT_FALSE(work.WaitsForPassword());
    // Its sends log in with its own SMTP entry.
    EXPECT_EQ(work.Config().SmtpPassword, "smtp-secret");
    EXPECT_TRUE(prompts.WindowsWithoutFocus().isEmpty());
    window->close();
    window.reset();
}
