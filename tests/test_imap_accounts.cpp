// IMAP as a further account of the main window: its settings keys, its edit in the Personal
// Details window, and its check, IDLE, Read and Delete against the real Dovecot IMAP (beside
// a POP3 first account on the same server) and against Cyrus.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTest>
#include <iostream>

#include "app/account_mailbox.h"
#include "app/accounts.h"
#include "app/accounts_window.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/message_window.h"
#include "app/tray_icon.h"
#include "sending/compose_window.h"
#include "mailbox/imap_watch.h"
#include "mailbox/message_list_model.h"
#include "platform/ini_file.h"
#include "support/cyrus_server.h"
#include "support/dovecot_server.h"
#include "support/qt_printers.h"
#include "support/rule_fixtures.h"
#include "support/sanitized.h"
#include "support/scripted_server.h"
#include "support/accounts_harness.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

constexpr int kListedMs = 15000;

AccountRecord Pop3Account(const QString& user, quint16 port) {
    return TestAccount(1, user, port, "Home", 600);
}

AccountRecord ImapRecord(int id, const QString& user, quint16 port, bool markSeen = false) {
    AccountRecord record = Pop3Account(user, port);
    record.Id = id;
    record.DisplayName = "Work";
    record.Kind = AccountKind::Imap;
    record.Pop3Security = Security::None;
    record.MarkSeen = markSeen;
    return record;
}

QByteArray Mail(const QByteArray& subject) {
    return "From: Sender <s@example.com>\nSubject: " + subject +
           "\nDate: Thu, 12 Mar 1998 10:30:00 -0500\n\nbody of " + subject + "\n";
}

class ImapAccounts : public ::testing::Test, protected AccountsHarness {
  protected:
    void SetUp() override { ASSERT_TRUE(config.isValid()); }
    void TearDown() override {
        drivers.clear();
        window.reset();
    }

    AccountMailbox& Further() { return *window->Mailboxes().at(0); }
    int Source() { return Further().Source(); }
    bool Idling() { return Further().Imap() && Further().Imap()->Idling() && Idle(); }
    // Selects the lines of `source` whose subjects are in `subjects`.
    void Select(int source, const QStringList& subjects) {
        Model().Flush();
        QItemSelectionModel* selection = window->LstMessages->selectionModel();
        selection->clearSelection();
        const MessageList& records = window->MailboxOf(source)->Session().Messages;
        for (int row = 0; row < Model().rowCount(); ++row) {
            const int key = Model().NumberAt(row);
            if (MessageListModel::SourceOf(key) != source) continue;
            const int n = MessageListModel::NumberOf(key);
            if (subjects.contains(records[n].Subject))
                selection->select(Model().index(row, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    std::string Told() { return prompts.MessageTexts().join("|").toStdString(); }
};

// The subjects of the messages in a user's Maildir, and the flags of each file.
QStringList MaildirSubjects(const DovecotServer& server, const QString& user) {
    QStringList subjects;
    for (const char* sub : {"/cur", "/new"}) {
        const QDir dir(server.MaildirOf(user) + sub);
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& line : file.readAll().split('\n'))
                if (line.startsWith("Subject: ")) subjects << QString::fromUtf8(line.mid(9));
        }
    }
    subjects.sort();
    return subjects;
}

// The Maildir flags of the message with `subject` ("" when it has none or is not there).
QString MaildirFlagsOf(const DovecotServer& server, const QString& user, const QString& subject) {
    for (const char* sub : {"/cur", "/new"}) {
        const QDir dir(server.MaildirOf(user) + sub);
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly) &&
                file.readAll().contains("Subject: " + subject.toUtf8() + "\n"))
                return name.contains(":2,") ? name.section(":2,", 1) : QString();
        }
    }
    return {};
}

}  // namespace

TEST(ImapAccountSettings, TheNewKeysGoRoundAndAPop3SectionStaysAsBefore) {
    QTemporaryDir dir;
    IniDocument file = IniDocument::Load(dir.filePath("test.ini"));
    AccountList list;
    AccountRecord first;
    first.Login = "ann@pop.example.com";
    AccountRecord imap;
    imap.Id = 2;
    imap.Kind = AccountKind::Imap;
    imap.Login = "ann@imap.example.com";
    imap.Port = kImapPort;
    imap.Pop3Security = Security::StartTls;
    imap.Folder = QString::fromUtf8("Archiv/2024 \u00e9t\u00e9");
    imap.MarkSeen = true;
    AccountRecord pop3;
    pop3.Id = 3;
    pop3.Login = "bob@pop.example.com";
    list.Accounts = {first, imap, pop3};
    list.LastId = 3;
    ASSERT_TRUE(SaveAccounts(file, list, false, nullptr));
    EXPECT_EQ(file.Value("Account 2", "Kind"), "IMAP");
    EXPECT_EQ(file.Value("Account 2", "IMAP Port"), "143");
    EXPECT_EQ(file.Value("Account 2", "IMAP Security"), "STARTTLS");
    EXPECT_FALSE(file.Has("Account 2", "POP3 Port"));
    EXPECT_EQ(file.Value("Account 2", "Mark Read Seen"), "-1");
    // A POP3 section holds no IMAP key.
    EXPECT_FALSE(file.Has("Account 3", "Folder"));
    EXPECT_FALSE(file.Has("Account 3", "Mark Read Seen"));
    EXPECT_FALSE(file.Has("Account 3", "IMAP Port"));
    const AccountList back = LoadAccounts(file, "test.ini");
    ASSERT_EQ(back.Accounts.size(), 3);
    const AccountRecord& read = back.Accounts[1];
    EXPECT_EQ(read.Kind, AccountKind::Imap);
    EXPECT_EQ(read.Port, kImapPort);
    EXPECT_EQ(read.Pop3Security, Security::StartTls);
    EXPECT_EQ(read.Folder, imap.Folder);
    EXPECT_TRUE(read.MarkSeen);
    EXPECT_TRUE(AccountUsable(read));
    EXPECT_EQ(back.Accounts[2].Folder, kDefaultImapFolder);
    EXPECT_FALSE(back.Accounts[2].MarkSeen);
    // The seen ids of the IMAP folder are kept apart from a POP3 account on the same login.
    AccountRecord samePop3 = imap;
    samePop3.Kind = AccountKind::Pop3;
    EXPECT_NE(SeenIdsPath(read), SeenIdsPath(samePop3));
}

TEST(ImapAccountSettings, DefaultsOfAHandWrittenSectionAndAnImapFirstAccount) {
    struct Case {
        const char* name;
        QByteArray file;
        std::function<void(const AccountList&)> check;
    } cases[] = {
        {"IMAP without port, security or folder",
         "[Personal]\nUser Name=a@h\n[Accounts]\nOrder=1,2\n[Account 2]\nUser Name=b@h\n"
         "Kind=imap\n",
         [](const AccountList& l) {
             const AccountRecord& a = l.Accounts.at(1);
             EXPECT_EQ(a.Kind, AccountKind::Imap);
             EXPECT_EQ(a.Port, kImapsPort);
             EXPECT_EQ(a.Pop3Security, Security::Tls);
             EXPECT_EQ(a.Folder, "INBOX");
             EXPECT_FALSE(a.MarkSeen);
             EXPECT_TRUE(AccountUsable(a));
         }},
        {"unknown IMAP security",
         "[Personal]\nUser Name=a@h\n[Accounts]\nOrder=1,2\n[Account 2]\nUser Name=b@h\n"
         "Kind=IMAP\nIMAP Security=SSL2\n",
         [](const AccountList& l) {
             EXPECT_TRUE(l.Accounts.at(1).Pop3SecurityError.contains("IMAP Security"));
             EXPECT_FALSE(AccountUsable(l.Accounts.at(1)));
         }},
        {"the first account is POP3 only",
         "[Personal]\nUser Name=a@h\nKind=IMAP\n",
         [](const AccountList& l) {
             EXPECT_EQ(l.Accounts.at(0).Kind, AccountKind::Pop3);
             EXPECT_TRUE(l.Accounts.at(0).KindError.contains("Kind"))
                 << l.Accounts.at(0).KindError.toStdString();
         }},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath("test.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.file);
        out.close();
        c.check(LoadAccounts(path));
    }
}

TEST_F(ImapAccounts, PersonalDetailsChoosesImapWithItsFolderAndPortButNotForTheFirst) {
    Settings settings;
    AccountRecord record;
    record.Id = 2;
    record.Port = kPop3sPort;
    record.Pop3Security = Security::Tls;
    {
        FrmPersonal first(record, settings, prompts, false, nullptr, true);
        EXPECT_EQ(first.CboKind, nullptr);
        EXPECT_EQ(first.findChild<QComboBox*>("CboKind"), nullptr);
    }
    FrmPersonal dialog(record, settings, prompts, false, nullptr);
    ASSERT_NE(dialog.CboKind, nullptr);
    EXPECT_FALSE(dialog.TxtFolder->isEnabled());
    dialog.CboKind->setCurrentIndex(dialog.CboKind->findData(int(AccountKind::Imap)));
    EXPECT_EQ(dialog.SpnPop3Port->value(), kImapsPort);
    EXPECT_TRUE(dialog.TxtFolder->isEnabled());
    dialog.CboPop3Security->setCurrentIndex(dialog.CboPop3Security->findData(int(Security::StartTls)));
    EXPECT_EQ(dialog.SpnPop3Port->value(), kImapPort);
    dialog.TxtAddress->setText("ann@imap.example.com");
    dialog.TxtFolder->setText("  Lists/kel  ");
    dialog.ChkMarkSeen->setChecked(true);
    dialog.CmdOK->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(record.Kind, AccountKind::Imap);
    EXPECT_EQ(record.Port, kImapPort);
    EXPECT_EQ(record.Pop3Security, Security::StartTls);
    EXPECT_EQ(record.Folder, "Lists/kel");
    EXPECT_TRUE(record.MarkSeen);
}

namespace {

// One Dovecot serving POP3 to ann (the first account) and IMAP to bea (the further one).
class ImapBesidePop3 : public ImapAccounts {
  protected:
    void SetUp() override {
        ImapAccounts::SetUp();
        KEL_REQUIRE_DOVECOT_IMAP(server);
        server.AddUser("ann", "pw-ann");
        server.AddUser("bea", "pw-bea");
        server.UseImap();
    }
    void TearDown() override {
        ImapAccounts::TearDown();
        server.Stop();
    }
    void Start(bool markSeen = false) {
        QString error;
        ASSERT_TRUE(server.Start(&error)) << error.toStdString();
        StartWith({Pop3Account("ann", server.Port()),
                   ImapRecord(2, "bea", server.ImapPort(), markSeen)});
        ASSERT_EQ(window->Mailboxes().size(), 1u);
        ASSERT_NE(Further().Imap(), nullptr);
    }
    DovecotServer server;
};

}  // namespace

TEST_F(ImapBesidePop3, ListsBesideThePop3AccountAndAnnouncesEachDeliveryWhileIdle) {
    server.AddMessage("ann", Mail("home-1"));
    server.AddMessage("bea", Mail("work-1"));
    server.AddMessage("bea", Mail("work-2"));
    RecordingNotifier notifier;
    services.notifier = &notifier;
    Start();
    const int work = Source();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 1 && Model().LineCount(work) == 2 && Idling(); },
        kListedMs))
        << Told();
    EXPECT_EQ(Subjects(work), (QStringList{"work-1", "work-2"}));
    EXPECT_FALSE(window->LstMessages->isColumnHidden(ColAccount));
    Model().Flush();
    QStringList captions;
    for (int row = 0; row < Model().rowCount(); ++row)
        captions << Model().index(row, ColAccount).data().toString();
    captions.sort();
    EXPECT_EQ(captions, (QStringList{"Home", "Work", "Work"}));
    EXPECT_EQ(notifier.shown.filter(QRegularExpression("^Work: 2 new messages\\|")).size(), 1)
        << notifier.shown.join("\n").toStdString();
    EXPECT_TRUE(window->Tray().ToolTip().contains("Work")) << window->Tray().ToolTip().toStdString();
    // The lines are new (bold) on the first check; the seen keys are in the account's file.
    for (int n = 1; n <= 2; ++n) EXPECT_TRUE(Further().Session().Messages[n].IsNew);
    // The file is written on a thread of its own; this waits for its end.
    EXPECT_TRUE(Further().Session().Seen.WaitForWrite());
    EXPECT_TRUE(QFile::exists(SeenIdsPath(Further().Record())));

    // Ten deliveries while the account idles: each is listed and announced within 2 s, and
    // the user's selection stays where it was.
    Select(work, {"work-1"});
    auto selected = [&] {
        QStringList subjects;
        const MessageList& records = Further().Session().Messages;
        for (const QModelIndex& index : window->LstMessages->selectionModel()->selectedRows()) {
            const int key = Model().NumberAt(index.row());
            if (MessageListModel::SourceOf(key) == work)
                subjects << records.value(MessageListModel::NumberOf(key)).Subject;
        }
        return subjects;
    };
    ASSERT_EQ(selected(), QStringList{"work-1"});
    QList<qint64> delays;
    for (int i = 1; i <= 10; ++i) {
        const qsizetype notices = notifier.shown.size();
        QElapsedTimer clock;
        clock.start();
        server.AddMessage("bea", Mail("pushed-" + QByteArray::number(i)));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return notifier.shown.size() > notices && Model().LineCount(work) == 2 + i; },
            5000))
            << i << " " << Told();
        delays << clock.elapsed();
        EXPECT_TRUE(notifier.shown.last().startsWith("Work: 1 new message|"))
            << notifier.shown.last().toStdString();
        // Only the delivered message is new now; the earlier ones were in the last check.
        const MessageList& records = Further().Session().Messages;
        EXPECT_TRUE(records.last().IsNew);
        EXPECT_FALSE(records[1].IsNew);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Idling(); }, 5000)) << i;
        Model().Flush();
        EXPECT_EQ(selected(), QStringList{"work-1"}) << i;
    }
    QStringList figures;
    for (const qint64 d : delays) figures << QString::number(d);
    std::cout << "[ figures  ] IMAP account, delivery to listed line and notice, ms: "
              << figures.join(' ').toStdString() << std::endl;
    for (const qint64 d : delays) EXPECT_LT(d, 2000 * kSanitizerStretch);
    // The POP3 account was left alone meanwhile.
    EXPECT_EQ(Subjects(0), QStringList{"home-1"});
    // No window took the keyboard: every box of the program's own checks came without focus.
    for (const ShownMessage& shown : prompts.Messages()) EXPECT_TRUE(shown.withoutFocus) << shown.text.toStdString();
}

// The seen keys outlive the window: after a restart the folder's messages are not new, and
// a Reply on an IMAP line is composed from the message read whole from the server.
TEST_F(ImapBesidePop3, SeenKeysOutliveTheWindowAndReplyComposesFromTheServersMessage) {
    server.AddMessage("bea", Mail("kept"));
    RecordingNotifier notifier;
    services.notifier = &notifier;
    Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(Source()) == 1 && Idling(); },
                                kListedMs))
        << Told();
    EXPECT_TRUE(Further().Session().Messages[1].IsNew);
    window.reset();
    notifier.shown.clear();
    StartWith({Pop3Account("ann", server.Port()), ImapRecord(2, "bea", server.ImapPort())});
    const int work = Source();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 1 && Idling(); },
                                kListedMs))
        << Told();
    EXPECT_FALSE(Further().Session().Messages[1].IsNew);
    EXPECT_TRUE(notifier.shown.filter(QRegularExpression("^Work: ")).isEmpty())
        << notifier.shown.join("\n").toStdString();

    Select(work, {"kept"});
    Model().Flush();
    window->LstMessages->setCurrentIndex(window->LstMessages->selectionModel()->selectedRows().value(0));
    window->MnuMessageReply->trigger();
    FrmSend* reply = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            reply = ShownCompose();
            return reply != nullptr && Idling();
        },
        kListedMs))
        << Told();
    EXPECT_EQ(reply->TxtSubject->text(), "Re: kept");
    EXPECT_TRUE(reply->TxtMsg->toPlainText().contains("body of kept"))
        << reply->TxtMsg->toPlainText().toStdString();
    reply->hide();
    delete reply;
    // The reply's read left the message unseen on the server.
    EXPECT_FALSE(MaildirFlagsOf(server, "bea", "kept").contains('S'));
}

TEST_F(ImapBesidePop3, DeleteRemovesExactlyTheChosenMessages) {
    for (const char* s : {"d-1", "d-2", "d-3", "d-4"}) server.AddMessage("bea", Mail(s));
    RecordingNotifier notifier;
    services.notifier = &notifier;
    Start();
    const int work = Source();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 4 && Idling(); },
                                kListedMs))
        << Told();
    Select(work, {"d-2", "d-4"});
    prompts.AnswerNext(MsgResult::Yes);
    window->MnuMessageDelete->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(work) == 2 && server.MessageFileCount("bea") == 2 && Idle(); },
        kListedMs))
        << Told();
    EXPECT_EQ(prompts.MessageTexts().count("Would you like to delete 2 message(s)?"), 1);
    EXPECT_EQ(MaildirSubjects(server, "bea"), (QStringList{"d-1", "d-3"}));
    EXPECT_EQ(Subjects(work), (QStringList{"d-1", "d-3"}));
    // No answer Yes: nothing changes.
    Select(work, {"d-1"});
    prompts.AnswerNext(MsgResult::No);
    window->MnuMessageDelete->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Idling(); }, kListedMs));
    EXPECT_EQ(MaildirSubjects(server, "bea"), (QStringList{"d-1", "d-3"}));
    EXPECT_EQ(Model().LineCount(work), 2);
    // A message removed by another program: its line goes, and nothing is announced, even
    // with every check's notice asked for.
    window->MnuOptionsNotifyNew->setChecked(false);
    window->MnuOptionsNewMailBox->setChecked(true);
    window->MnuOptionsPlaySounds->setChecked(true);
    const qsizetype notices = notifier.shown.size();
    const qsizetype sounds = sound.played.size();
    const qsizetype boxes = prompts.Messages().size();
    for (const char* sub : {"/cur", "/new"}) {
        const QDir dir(server.MaildirOf("bea") + sub);
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("Subject: d-3\n"))
                QFile::remove(dir.filePath(name));
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 1 && Idling(); },
                                kListedMs))
        << Told();
    EXPECT_EQ(Subjects(work), QStringList{"d-1"});
    EXPECT_EQ(notifier.shown.size(), notices) << notifier.shown.join("\n").toStdString();
    EXPECT_EQ(sound.played.size(), sounds);
    EXPECT_EQ(prompts.Messages().size(), boxes) << Told();
    window.reset();
}

TEST_F(ImapBesidePop3, ReadShowsTheMessageAndSetsSeenOnlyWithTheOption) {
    server.AddMessage("bea", Mail("left unseen"));
    server.AddMessage("bea", Mail("marked seen"));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    for (const bool markSeen : {false, true}) {
        const QString subject = markSeen ? "marked seen" : "left unseen";
        SCOPED_TRACE(subject.toStdString());
        StartWith({Pop3Account("ann", server.Port()),
                   ImapRecord(2, "bea", server.ImapPort(), markSeen)});
        const int work = Source();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 2 && Idling(); },
                                    kListedMs))
            << Told();
        Select(work, {subject});
        window->MnuMessageReadAll->trigger();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window->Readers().Windows().size() == 1 && Idling(); }, kListedMs))
            << Told();
        EXPECT_EQ(MaildirFlagsOf(server, "bea", subject).contains('S'), markSeen);
        // Neither read touched the other message.
        EXPECT_FALSE(MaildirFlagsOf(server, "bea", "left unseen").contains('S'));
        for (FrmMessage* shown : window->Readers().Windows()) shown->close();
        window.reset();
    }
}

TEST_F(ImapBesidePop3, ADroppedConnectionIsMadeAgainAndToldOnceOnlyWhenItStaysDown) {
    server.AddMessage("bea", Mail("before"));
    Start();
    const int work = Source();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 1 && Idling(); },
                                kListedMs))
        << Told();
    Further().Imap()->Session().SetReconnectDelays(50, 200);
    // A short outage: made again, nobody told.
    server.Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Further().Imap()->Failures() >= 1; }, 10000));
    QString error;
    ASSERT_TRUE(server.Restart(&error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Further().Imap()->Failures() == 0 && Idling(); }, 10000))
        << Told();
    server.AddMessage("bea", Mail("after"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 2; }, 5000)) << Told();
    EXPECT_EQ(prompts.MessageTexts().filter("can not be reached").size(), 0);
    // A long one: told once, without the focus, however many attempts fail.
    server.Stop();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Further().Imap()->Failures() >= ImapWatch::kFailuresBeforeTelling + 3; },
        15000));
    const QVector<ShownMessage> shown = prompts.Messages();
    int told = 0;
    for (const ShownMessage& m : shown)
        if (m.text.contains("can not be reached")) {
            ++told;
            EXPECT_TRUE(m.withoutFocus);
            EXPECT_TRUE(m.text.contains("Work")) << m.text.toStdString();
        }
    EXPECT_EQ(told, 1) << Told();
    // The window stays live meanwhile: Get Messages tries every account and tells the user
    // what it could not reach; the IMAP account is tried again all the same, and idles once
    // its server is back.
    window->BtnConnect->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Idle(); }, kListedMs));
    EXPECT_EQ(prompts.MessageTexts().filter(QRegularExpression("^Could not connect")).size(), 1)
        << Told();
    ASSERT_TRUE(server.Restart(&error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Further().Imap()->Failures() == 0 && Idling(); },
                                10000))
        << Told();
    server.AddMessage("bea", Mail("at last"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 3; }, 5000)) << Told();
}

TEST_F(ImapBesidePop3, WithoutIdleTheAccountIsCheckedOnItsPeriod) {
    server.AddConfigLine("imap_capability = IMAP4rev1 UIDPLUS");
    server.AddMessage("bea", Mail("first"));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    AccountRecord work = ImapRecord(2, "bea", server.ImapPort());
    work.CheckPeriod = 1;
    StartWith({Pop3Account("ann", server.Port()), work});
    const int source = Source();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(source) == 1 && Idle(); },
                                kListedMs))
        << Told();
    EXPECT_FALSE(Further().Imap()->Idling());
    EXPECT_FALSE(Further().Imap()->Session().IsOpen());
    server.AddMessage("bea", Mail("second"));
    window->Timer1->setInterval(200);
    window->Timer1->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(source) == 2; }, kListedMs))
        << Told();
    window->Timer1->stop();
}

TEST_F(ImapBesidePop3, WithoutUidplusDeleteAsksNamingTheOthersAndChangesNothingOnNo) {
    server.AddConfigLine("imap_capability = IMAP4rev1 IDLE");
    for (const char* s : {"keep", "chosen", "marked elsewhere"}) server.AddMessage("bea", Mail(s));
    // Another program has marked one message \Deleted (Maildir flag T) without expunging it.
    for (const char* sub : {"/new", "/cur"}) {
        QDir dir(server.MaildirOf("bea") + sub);
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            if (file.readAll().contains("marked elsewhere")) {
                file.close();
                ASSERT_TRUE(QFile::rename(dir.filePath(name),
                                          server.MaildirOf("bea") + "/cur/" + name + ":2,T"));
            }
        }
    }
    Start();
    const int work = Source();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 3 && Idling(); },
                                kListedMs))
        << Told();
    for (const MsgResult answer : {MsgResult::No, MsgResult::Yes}) {
        Select(work, {"chosen"});
        prompts.AnswerNext(MsgResult::Yes);
        prompts.AnswerNext(answer);
        const qsizetype asked = prompts.Messages().size();
        window->MnuMessageDelete->trigger();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return prompts.Messages().size() >= asked + 2 && Idling(); }, kListedMs))
            << Told();
        EXPECT_TRUE(prompts.Messages().last().text.contains("1 other message"))
            << prompts.Messages().last().text.toStdString();
        if (answer == MsgResult::No) {
            EXPECT_EQ(server.MessageFileCount("bea"), 3);
            EXPECT_EQ(Model().LineCount(work), 3);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return server.MessageFileCount("bea") == 1; },
                                        kListedMs));
            EXPECT_EQ(MaildirSubjects(server, "bea"), QStringList{"keep"});
        }
    }
}

// Rules on the IMAP account: Run rules deletes its matches on the server, and with Activate
// rules on, a message delivered while idling is deleted by the rule as soon as it is listed.
TEST_F(ImapBesidePop3, RulesDeleteTheAccountsMatchesOnRunAndOnDelivery) {
    for (const char* s : {"spam 1", "ham 1"}) server.AddMessage("bea", Mail(s));
    Start();
    const int work = Source();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 2 && Idling(); },
                                kListedMs))
        << Told();
    window->Rules() = RuleList{RuleRecord{}, test::Rule("Spam", RuleDelete, CheckSubject, "spam", 0)};
    window->MnuRulesActivate->setEnabled(true);
    window->MnuRulesActivate->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(work) == 1 && server.MessageFileCount("bea") == 1 && Idling(); },
        kListedMs))
        << Told();
    EXPECT_EQ(MaildirSubjects(server, "bea"), QStringList{"ham 1"});
    window->MnuOptionsActivateRules->setChecked(true);
    server.AddMessage("bea", Mail("spam 2"));
    server.AddMessage("bea", Mail("ham 2"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return MaildirSubjects(server, "bea") == QStringList{"ham 1", "ham 2"} &&
                   Model().LineCount(work) == 2 && Idling();
        },
        kListedMs))
        << Told() << " " << MaildirSubjects(server, "bea").join(",").toStdString();
    EXPECT_EQ(Subjects(work), (QStringList{"ham 1", "ham 2"}));
}

// An IMAP server that greets and then says nothing holds only its own account: the POP3
// account beside it is checked, and its commands run, while the IMAP one waits.
TEST_F(ImapBesidePop3, AStalledImapServerHoldsUpNeitherTheWindowNorTheOtherAccount) {
    server.AddMessage("ann", Mail("home-1"));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ScriptedServer silent(Script{Greeting("* OK IMAP4rev1 ready"), Silence()});
    StartWith({Pop3Account("ann", server.Port()), ImapRecord(2, "bea", silent.port())});
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Model().LineCount(0) == 1 && !window->Session().DialogueRunning(); },
        kListedMs))
        << Told();
    EXPECT_LT(clock.elapsed(), ImapSession::kDefaultTimeoutMs / 2);
    EXPECT_TRUE(Further().Session().DialogueRunning());
    // The first account's Delete runs meanwhile.
    Model().Flush();
    window->LstMessages->selectionModel()->select(
        Model().index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    prompts.AnswerNext(MsgResult::Yes);
    window->MnuMessageDelete->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(0) == 0; }, kListedMs)) << Told();
    EXPECT_TRUE(Further().Session().DialogueRunning());
    // The program's own check of the stalled account ends by the time-out, and says nothing
    // yet: one failure is not an outage.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Further().Session().DialogueRunning(); },
                                ImapSession::kDefaultTimeoutMs * 3));
    EXPECT_EQ(Further().Imap()->Failures(), 1);
    EXPECT_EQ(prompts.MessageTexts().filter("can not be reached").size(), 0) << Told();
    window->close();
}

TEST_F(ImapAccounts, CyrusThroughTheSameAccountPathChecksAndIdles) {
    CyrusServer cyrus;
    KEL_REQUIRE_CYRUS(cyrus);
    cyrus.AddUser("bea", "pw-bea");
    ASSERT_TRUE(cyrus.AddMessage("bea", Mail("cyrus-1")));
    QString error;
    ASSERT_TRUE(cyrus.Start(&error)) << error.toStdString();
    AccountRecord first = Pop3Account("ann", 1);
    first.Enabled = false;  // a user with IMAP only: the first account is not checked
    StartWith({first, ImapRecord(2, "bea", cyrus.Port())});
    ASSERT_EQ(window->Mailboxes().size(), 1u);
    const int work = Source();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 1 && Idling(); },
                                kListedMs))
        << Told();
    EXPECT_EQ(Subjects(work), QStringList{"cyrus-1"});
    EXPECT_FALSE(window->Session().Socket().IsConnected());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(cyrus.AddMessage("bea", Mail("cyrus-2")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().LineCount(work) == 2; }, 5000)) << Told();
    std::cout << "[ figures  ] Cyrus, delivery to listed line, ms: " << clock.elapsed()
              << std::endl;
    EXPECT_LT(clock.elapsed(), 2000 * kSanitizerStretch);
    EXPECT_EQ(Subjects(work), (QStringList{"cyrus-1", "cyrus-2"}));
    // The first account, disabled, asked for nothing.
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
    EXPECT_EQ(prompts.Modals().filter("FrmPersonal").size(), 0);
    window.reset();
}

TEST_F(ImapAccounts, TheAccountsWindowKeepsAnImapAccountOutOfTheFirstPlace) {
    Settings settings;
    AccountList accounts;
    AccountRecord first;
    first.Login = "ann@pop.example.com";
    accounts.Accounts = {first, ImapRecord(2, "bea", kImapsPort)};
    accounts.LastId = 2;
    FrmAccounts window(accounts, settings, prompts, true, nullptr);
    window.show();
    // Up from the second place, and removing the first, would make it first.
    window.LstAccounts->setCurrentRow(1);
    window.BtnUp->click();
    window.LstAccounts->setCurrentRow(0);
    window.BtnDown->click();
    prompts.AnswerNext(MsgResult::Yes);  // were the removal asked about
    window.BtnRemove->click();
    ASSERT_EQ(window.EditAccounts.Accounts.size(), 2);
    EXPECT_EQ(window.EditAccounts.Accounts[0].Kind, AccountKind::Pop3);
    EXPECT_EQ(prompts.MessageTexts().filter("can not be first").size(), 3) << Told();
}
