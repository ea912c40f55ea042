// The main window's commands while several accounts are set: a new message chooses the
// account it is sent from (through that account's gateway and login), Get Messages and the
// connect button act on every account, the rule wizard builds from the current line of any
// account and names it, and the shared options reach the further accounts at once. The
// settings are written with the accounts API before the window starts, as the Accounts
// window writes them; the servers are real (Dovecot, aiosmtpd) on loopback.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include "app/account_mailbox.h"
#include "app/accounts.h"
#include "app/accounts_window.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "mailbox/message_list_model.h"
#include "platform/widget_certificate.h"
#include "rules/rule_table.h"
#include "rules/rule_wizard.h"
#include "sending/compose_window.h"
#include "support/accounts_harness.h"
#include "support/dovecot_server.h"
#include "support/qt_printers.h"
#include "support/scripted_server.h"
#include "support/smtp_sink.h"
#include "support/test_certificate.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

constexpr int kListedMs = 15000;

// Checked on the user's command only (the period is ten hours).
AccountRecord Account(int id, const QString& user, quint16 port, const QString& name) {
    return TestAccount(id, user, port, name, 600);
}

class AccountsCommands : public ::testing::Test, protected AccountsHarness {
  protected:
    void SetUp() override { ASSERT_TRUE(config.isValid()); }
    void TearDown() override { window.reset(); }

    static QStringList Captions(const QComboBox* box) {
        QStringList captions;
        for (int i = 0; box && i < box->count(); ++i) captions << box->itemText(i);
        return captions;
    }
    // Makes the line of `source`'s message 1 the current one (and the only one selected).
    void MakeCurrent(int source) {
        Model().Flush();
        const int key = source == 0 ? 1 : MessageListModel::KeyOf(source, 1);
        const int row = Model().RowOf(key);
        ASSERT_GE(row, 0);
        window->LstMessages->clearSelection();
        window->LstMessages->setCurrentIndex(Model().index(row, 0));
    }
};

}  // namespace

// Send mail and the Help menu's messages offer every enabled account while there are
// several, the first one chosen; a reply's window shows its own account, fixed. With one
// enabled account the window has no choice at all.
TEST_F(AccountsCommands, ANewMessageOffersTheEnabledAccountsAndAReplyShowsItsOwnFixed) {
    AccountRecord off = Account(3, "cy", 1, "Off");
    off.Enabled = false;
    const struct Case {
        const char* what;
        QList<AccountRecord> accounts;
        QStringList offered;  // empty: no choice shown
    } cases[] = {
        {"one account", {Account(1, "ann", 1, "Home")}, {}},
        {"one enabled of two", {Account(1, "ann", 1, "Home"), off}, {}},
        {"two enabled and one not",
         {Account(1, "ann", 1, "Home"), Account(2, "bea", 1, "Work"), off},
         {"Home", "Work"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartWith(c.accounts, "Connect=0\n");
        for (QAction* command : {window->MnuMessageSend, window->MnuHelpComment, window->MnuHelpAsk,
                                 window->MnuHelpReport}) {
            SCOPED_TRACE(command->objectName().toStdString());
            command->trigger();
            FrmSend* send = ShownCompose();
            ASSERT_NE(send, nullptr);
            EXPECT_EQ(Captions(send->CboAccount), c.offered);
            EXPECT_EQ(send->findChild<QComboBox*>("CboAccount") != nullptr, !c.offered.isEmpty());
            if (send->CboAccount) {
                EXPECT_TRUE(send->CboAccount->isEnabled());
                EXPECT_EQ(send->CboAccount->currentText(), "Home");
                // The fields below it keep clear of it.
                EXPECT_GE(send->TxtTo->y(), send->CboAccount->geometry().bottom());
            } else {
                EXPECT_EQ(send->TxtTo->y(), TwipsToPixels(120, LogicalDpi(send)));
            }
            EXPECT_EQ(send->ChosenAccount(), 1);
            send->hide();
            delete send;
        }
        // The windows of replies, forwards, redirects and rules: their own account, fixed.
        std::vector<std::pair<ComposeWindows*, QString>> openers{{&window->Composer(), "Home"}};
        for (const auto& mailbox : window->Mailboxes())
            openers.emplace_back(&mailbox->Composer(), "Work");
        for (const auto& [opener, own] : openers) {
            FrmSend* reply = opener->NewWindow();
            EXPECT_EQ(reply->CboAccount != nullptr, !c.offered.isEmpty());
            if (reply->CboAccount) {
                EXPECT_FALSE(reply->CboAccount->isEnabled());
                EXPECT_EQ(reply->CboAccount->currentText(), own);
            }
            delete reply;
        }
        window.reset();
    }
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

// The second account chosen with the keyboard in a new message's window: the message goes
// to that account's gateway (STARTTLS, its own SMTP login) with its name, Mail Address and
// reply address; the first account's gateway sees nothing. The next window sends as the
// first account again; a chosen account removed meanwhile sends nothing and says why.
TEST_F(AccountsCommands, AMessageSentAsTheSecondAccountGoesThroughItsGatewayAndLogin) {
    SmtpSink home;
    SmtpSink work;
    KEL_REQUIRE_SMTP_SINK(home);
    KEL_REQUIRE_SERVER(OpensslAvailable(), "openssl");
    TestCertificate cert;
    QString error;
    ASSERT_TRUE(MakeTestCertificate(config.path(), "smtp", cert, &error)) << error.toStdString();
    work.UseTls(SmtpSink::Tls::StartTls, cert.certPath, cert.keyPath);
    work.RequireLogin("bea-smtp", "smtp-pw");
    ASSERT_TRUE(home.Start(&error)) << error.toStdString();
    ASSERT_TRUE(work.Start(&error)) << error.toStdString();
    prompts.OnModal("FrmCertificate", [](QWidget& w) {
        static_cast<FrmCertificate&>(w).CmdTrust->click();
        return 0;
    });
    AccountRecord first = Account(1, "ann", 1, "Home");
    first.RealName = "Ann Home";
    first.SmtpGateway = "127.0.0.1";
    first.SmtpPort = home.Port();
    AccountRecord second = Account(2, "bea", 1, "Work");
    second.RealName = "Bea Work";
    second.Address = "bea@work.example";
    second.ReplyTo = "replies@work.example";
    second.SmtpGateway = "127.0.0.1";
    second.SmtpPort = work.Port();
    second.SmtpSecurity = Security::StartTls;
    second.SmtpUser = "bea-smtp";
    second.SmtpPassword = "smtp-pw";
    StartWith({first, second}, "Connect=0\n");
    auto write = [](FrmSend* send, const char* subject) {
        QTest::keyClicks(send->TxtTo, "carl@example.net");
        QTest::keyClicks(send->TxtSubject, subject);
        QTest::keyClicks(send->TxtMsg, "Hello");
    };

    window->MnuMessageSend->trigger();
    FrmSend* send = ShownCompose();
    ASSERT_NE(send, nullptr);
    ASSERT_NE(send->CboAccount, nullptr);
    EXPECT_EQ(send->TxtFrom->text(), "Ann Home <ann@127.0.0.1>");
    send->CboAccount->setFocus();
    QTest::keyClick(send->CboAccount, Qt::Key_Down);
    EXPECT_EQ(send->CboAccount->currentText(), "Work");
    EXPECT_EQ(send->ChosenAccount(), 2);
    EXPECT_EQ(send->TxtFrom->text(), "Bea Work <bea@work.example>");
    write(send, "From work");
    ASSERT_TRUE(ClickSend(send));
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    ASSERT_EQ(work.Messages().size(), 1);
    const SinkMessage got = work.Messages()[0];
    EXPECT_EQ(got.mailFrom, "bea@work.example");
    EXPECT_EQ(got.rcptTos, QList<QByteArray>{"carl@example.net"});
    EXPECT_TRUE(got.content.contains("\r\nFrom: Bea Work <bea@work.example>\r\n"))
        << got.content.toStdString();
    EXPECT_TRUE(got.content.contains("\r\nReply-To: replies@work.example\r\n"))
        << got.content.toStdString();
    EXPECT_EQ(work.AuthLog(), QStringList{"PLAIN bea-smtp ok"});
    EXPECT_TRUE(home.Messages().isEmpty());

    // A new window starts with the first account again, and sends through its gateway.
    window->MnuMessageSend->trigger();
    send = ShownCompose();
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->ChosenAccount(), 1);
    write(send, "From home");
    ASSERT_TRUE(ClickSend(send));
    ASSERT_EQ(home.Messages().size(), 1);
    EXPECT_EQ(home.Messages()[0].mailFrom, "ann@[127.0.0.1]");
    EXPECT_TRUE(home.Messages()[0].content.contains("\r\nFrom: Ann Home <ann@127.0.0.1>\r\n"));
    EXPECT_EQ(work.Messages().size(), 1);

    // Work chosen, then removed in the Accounts window before Send; a reply's window of
    // Work (made by its mailbox, which goes) is open too.
    QPointer<FrmSend> reply = window->Mailboxes()[0]->Composer().NewWindow();
    reply->show();
    write(reply, "Re: lost");
    EXPECT_FALSE(reply->CboAccount->isEnabled());
    window->MnuMessageSend->trigger();
    send = ShownCompose();
    ASSERT_NE(send, nullptr);
    send->CboAccount->setCurrentIndex(1);
    write(send, "Lost");
    prompts.OnNextModal([](QWidget& w) {
        auto& dialog = static_cast<FrmAccounts&>(w);
        dialog.EditAccounts.Accounts.removeAt(1);
        dialog.CmdOK->click();
        return dialog.result();
    });
    window->MnuOptionsAccounts->trigger();
    ASSERT_TRUE(window->Mailboxes().empty());
    ASSERT_TRUE(ClickSend(send));
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"The account Work is no longer checked, so nothing was sent. Please "
                          "choose another account."});
    EXPECT_TRUE(send->isVisible()) << "the message is kept";
    EXPECT_EQ(work.Messages().size(), 1);
    EXPECT_EQ(home.Messages().size(), 1);
    send->CboAccount->setCurrentIndex(0);
    ASSERT_TRUE(ClickSend(send));
    EXPECT_EQ(home.Messages().size(), 2);
    // The reply's window outlived its account's mailbox: it says so too, and may then go
    // out as the first account.
    ASSERT_FALSE(reply.isNull());
    ASSERT_TRUE(ClickSend(reply));
    EXPECT_EQ(prompts.MessageTexts().size(), 2);
    EXPECT_EQ(home.Messages().size(), 2);
    ASSERT_FALSE(reply.isNull());
    EXPECT_TRUE(reply->CboAccount->isEnabled());
    reply->CboAccount->setCurrentIndex(0);
    ASSERT_TRUE(ClickSend(reply));
    ASSERT_EQ(home.Messages().size(), 3);
    EXPECT_TRUE(home.Messages()[2].content.startsWith("Subject: Re: lost\r\n"))
        << home.Messages()[2].content.toStdString();
}

// Get Messages and the connect button, pressed by the user, check every account; released
// (Disconnect from server) they end every account's session.
TEST_F(AccountsCommands, GetMessagesAndTheConnectButtonActOnEveryAccount) {
    DovecotServer first;
    DovecotServer second;
    KEL_REQUIRE_DOVECOT(first);
    QString error;
    ASSERT_TRUE(StartHomeAndWork(first, second, &error)) << error.toStdString();
    StartWith({Account(1, "ann", first.Port(), "Home"), Account(2, "bea", second.Port(), "Work")},
              "Connect=0\n");
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    AccountMailbox& work = *window->Mailboxes()[0];
    EXPECT_EQ(Model().LineCount(0), 0);
    EXPECT_EQ(Model().LineCount(work.Source()), 0);

    const struct Step {
        const char* what;
        std::function<void()> press;
        bool connected;
        int lines;  // of each account, once it has ended
    } steps[] = {
        {"the button pressed", [&] { QTest::mouseClick(window->BtnConnect, Qt::LeftButton); }, true,
         1},
        {"Disconnect from server", [&] { window->MnuFileConnect->trigger(); }, false, 1},
        {"Get messages", [&] { window->MnuFileConnect->trigger(); }, true, 2},
        {"the button released", [&] { QTest::mouseClick(window->BtnConnect, Qt::LeftButton); },
         false, 2},
    };
    int n = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.connected) {
            ++n;
            first.AddMessage("ann", TestAccountMail("home", n));
            second.AddMessage("bea", TestAccountMail("work", n));
        }
        step.press();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return Idle() && window->BtnConnect->isChecked() == step.connected &&
                       work.ButtonDown() == step.connected;
            },
            kListedMs))
            << prompts.MessageTexts().join("|").toStdString();
        EXPECT_EQ(window->Session().Socket().IsConnected(), step.connected);
        EXPECT_EQ(work.Session().Socket().IsConnected(), step.connected);
        if (step.connected) {
            EXPECT_EQ(Model().LineCount(0), n);
            EXPECT_EQ(Model().LineCount(work.Source()), n);
        }
    }
    EXPECT_EQ(prompts.Beeps(), 0);
}

// The wizard started on a line of either account proposes from that line's message and
// makes the rule that account's, in the rules' account file too.
TEST_F(AccountsCommands, TheRuleWizardBuildsFromTheCurrentLinesMessageAndNamesItsAccount) {
    DovecotServer first;
    DovecotServer second;
    KEL_REQUIRE_DOVECOT(first);
    QString error;
    ASSERT_TRUE(StartHomeAndWork(first, second, &error)) << error.toStdString();
    StartWith({Account(1, "ann", first.Port(), "Home"), Account(7, "bea", second.Port(), "Work")},
              "Connect=-1\n");
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    const int work = window->Mailboxes()[0]->Source();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 1 && Model().LineCount(work) == 1 && Idle(); },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    const struct Case {
        const char* what;
        int source;
        QString proposed;
        QString account;
    } cases[] = {
        {"the further account's line", work, "work-1", "7"},
        {"the first account's line", 0, "home-1", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeCurrent(c.source);
        window->MnuRulesWizard->trigger();
        FrmRuleWizard* w = window->findChild<FrmRuleWizard*>();
        ASSERT_NE(w, nullptr);
        const int element = w->WizardRule;
        QTest::keyClicks(w->TxtInfo, QString("From ") + c.what);
        w->CmdNext->click();
        w->OptType[RuleDelete]->click();
        w->CmdNext->click();
        w->OptType[CheckSubject]->click();
        w->CmdNext->click();
        EXPECT_EQ(w->TxtInfo->text(), c.proposed);
        while (!w->CmdFinish->isEnabled() && w->WizardStep < 7) w->CmdNext->click();
        w->CmdFinish->click();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return window->findChild<FrmRuleWizard*>() == nullptr; }, 5000));
        ASSERT_LT(element, window->Rules().size());
        EXPECT_TRUE(window->Rules()[element].IsActive());
        EXPECT_EQ(window->Rules()[element].Content, c.proposed);
        EXPECT_EQ(window->Rules()[element].Account, c.account);
        const RuleList stored = LoadRules(RulesFilePath());
        ASSERT_LT(element, stored.size());
        EXPECT_EQ(stored[element].Account, c.account);
    }
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

// The Options menu's marks and the Files window change what the further accounts' next
// check does at once, not only after the Accounts window's OK.
TEST_F(AccountsCommands, SharedOptionsReachTheFurtherAccountsNextCheck) {
    DovecotServer first;
    DovecotServer second;
    KEL_REQUIRE_DOVECOT(first);
    first.AddUser("ann", "pw-ann");
    second.AddUser("bea", "pw-bea");
    QString error;
    ASSERT_TRUE(first.Start(&error)) << error.toStdString();
    ASSERT_TRUE(second.Start(&error)) << error.toStdString();
    StartWith({Account(1, "ann", first.Port(), "Home"), Account(2, "bea", second.Port(), "Work")},
              "Connect=0\nPlay Sounds=-1\nNew mail sound=/old/new.wav\n");
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    AccountMailbox& work = *window->Mailboxes()[0];
    const struct Step {
        const char* what;
        std::function<void()> change;
        QStringList played;  // by the second account's next check of a new message
    } steps[] = {
        {"as started", [] {}, {"/old/new.wav"}},
        {"new mail sound in the Files window",
         [&] {
             prompts.OnNextModal([](QWidget& w) {
                 auto& files = static_cast<FrmFiles&>(w);
                 files.TxtInfo[1]->setText("/chosen/new.wav");
                 files.CmdOK->click();
                 return files.result();
             });
             window->MnuOptionsFiles->trigger();
         },
         {"/chosen/new.wav"}},
        {"Play sounds unchecked", [&] { window->MnuOptionsPlaySounds->trigger(); }, {}},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        second.AddMessage("bea", TestAccountMail("work", ++n));
        sound.played.clear();
        work.CheckNow();
        EXPECT_TRUE(QTest::qWaitFor([&] { return Idle() && Model().LineCount(work.Source()) == n; },
                                    kListedMs))
            << prompts.MessageTexts().join("|").toStdString();
        EXPECT_EQ(sound.played, step.played);
    }
    EXPECT_EQ(window->Config().NewMailSound, "/chosen/new.wav");
}

// Closing the main window with unsent messages of both accounts asks once for them all; No
// keeps the program and every window open.
TEST_F(AccountsCommands, QuittingAsksOnceAboutTheUnsentMessagesOfEveryAccount) {
    StartWith({Account(1, "ann", 1, "Home"), Account(2, "bea", 1, "Work")}, "Connect=0\n");
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    window->MnuMessageSend->trigger();
    QPointer<FrmSend> own = ShownCompose();
    QPointer<FrmSend> further = window->Mailboxes()[0]->Composer().NewWindow();
    further->show();
    const struct Step {
        MsgResult answer;
        bool closed;
    } steps[] = {{MsgResult::No, false}, {MsgResult::Yes, true}};
    for (const Step& step : steps) {
        prompts.AnswerNext(step.answer);
        window->close();
        EXPECT_EQ(prompts.MessageTexts().last(), "Quit without sending 2 messages?");
        EXPECT_EQ(window->isVisible(), !step.closed);
        EXPECT_EQ(!own.isNull() && own->isVisible(), !step.closed);
        EXPECT_EQ(!further.isNull() && further->isVisible(), !step.closed);
    }
    EXPECT_EQ(prompts.MessageTexts().size(), 2);
}

// A release of the connect button that the first account refuses (its check still waits on
// a silent server) still disconnects the further account, as the user asked: it is not
// taken for a press.
TEST_F(AccountsCommands, AReleaseTheFirstAccountRefusesStillDisconnectsTheOthers) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("bea", "pw-bea");
    server.AddMessage("bea", TestAccountMail("work", 1));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ScriptedServer silent(Script{Greeting("+OK ready"), Silence()});
    StartWith({Account(1, "ann", silent.port(), "Home"), Account(2, "bea", server.Port(), "Work")},
              "Connect=0\n");
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    AccountMailbox& work = *window->Mailboxes()[0];
    QTest::mouseClick(window->BtnConnect, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return Model().LineCount(work.Source()) == 1 && !work.Session().DialogueRunning() &&
                   work.ButtonDown();
        },
        kListedMs))
        << prompts.MessageTexts().join("|").toStdString();
    ASSERT_TRUE(window->Session().DialogueRunning());
    const int beeps = prompts.Beeps();
    QTest::mouseClick(window->BtnConnect, Qt::LeftButton);
    EXPECT_EQ(prompts.Beeps(), beeps + 1);
    EXPECT_TRUE(window->BtnConnect->isChecked());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !work.ButtonDown() && !work.Session().Socket().IsConnected(); }, kListedMs));
    EXPECT_FALSE(work.Session().DialogueRunning());
    window->close();
}

// A window too narrow for every column (the first start's, 417 pixels): the account column
// gives up its width to the subject, down to its own floor, and the columns the user sized
// keep theirs.
TEST_F(AccountsCommands, ANarrowWindowKeepsTheSubjectReadableBesideTheAccountColumn) {
    StartWith({Account(1, "ann", 1, "Home"),
               Account(2, "bea", 1, "An account with a rather long name")},
              "Connect=0\n");
    QTableView* list = window->LstMessages;
    ASSERT_FALSE(list->isColumnHidden(ColAccount));
    const QList<int> sized{list->columnWidth(ColFrom), list->columnWidth(ColDate),
                           list->columnWidth(ColSize)};
    window->show();
    const int average = list->fontMetrics().averageCharWidth();
    auto subject = [&] { return list->columnWidth(ColSubject); };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return subject() >= 15 * average || list->columnWidth(ColAccount) == 8 * average; },
        5000))
        << "subject " << subject() << ", account " << list->columnWidth(ColAccount);
    EXPECT_GE(subject(), 8 * average);
    EXPECT_EQ((QList<int>{list->columnWidth(ColFrom), list->columnWidth(ColDate),
                          list->columnWidth(ColSize)}),
              sized);
}
