// New mail told from mail already seen, by the ids of UIDL: which headers a check fetches,
// which lines are bold, when the notice and its sound come, what the automatic rule run
// visits, and a list that is the same as a full scan's after messages came and went.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/main_window.h"
#include "mailbox/seen_messages.h"
#include "support/qt_printers.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"

using namespace kel;
using namespace kel::test;

namespace {

// The headers of the messages by their ids: encoded words, folded lines, every summary field.
QByteArray HeaderOf(const QByteArray& id) {
    return "From: =?ISO-8859-1?Q?J=F6rg?= <" + id +
           "@example.com>\r\n"
           "Subject: =?UTF-8?B?w4ljaGFuZ2U=?= " +
           id +
           "\r\n\tfolded\r\n"
           "Sender: List <list@example.com>\r\n"
           "Cc: c@example.com\r\n"
           "Reply-To: r" +
           id +
           "@example.com\r\n"
           "Date: Thu, 12 Mar 1998 10:30:00 -0500\r\n";
}

Script TopOf(int n, const QByteArray& id) {
    return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"), TopReply(HeaderOf(id))};
}

Script Open(int count) {
    return Script{Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"),
                  Reply("+OK " + QByteArray::number(count) + " 9000")};
}

// A message's size as the server lists it: the same for an id at every check.
QByteArray SizeOf(const QByteArray& id) {
    return QByteArray::number(1000 + qHash(id) % 1000);
}

// The LIST that follows a UIDL listing, for the messages `ids` numbered from 1.
Script Sizes(std::initializer_list<QByteArray> ids) {
    QByteArray listing;
    int n = 0;
    for (const QByteArray& id : ids) listing += QByteArray::number(++n) + ' ' + SizeOf(id) + '\n';
    return Script{ExpectLine("List"), MultiLineReply("+OK", listing)};
}

// A check of the mailbox `ids` that fetches the headers of the messages numbered `fetched`.
Script CheckOf(std::initializer_list<QByteArray> ids, std::initializer_list<int> fetched) {
    Script script{Open(int(ids.size())), Uidl(ids), Sizes(ids)};
    const QList<QByteArray> all(ids);
    for (int n : fetched) script += TopOf(n, all[n - 1]);
    return script;
}

// A full scan of the mailbox `ids` by a server without ids.
Script FullScanOf(std::initializer_list<QByteArray> ids) {
    Script script{Open(int(ids.size())), NoUidl()};
    int n = 0;
    for (const QByteArray& id : ids) script += TopOf(++n, id);
    return script;
}

class NewMailTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        MakeWindow();
        UseAccount("u", "p");
        window->MnuOptionsActivateRules->setChecked(false);
        window->SetConnectedState(false);
        window->show();
    }

    void TearDown() override { window.reset(); }

    void Serve(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
    }

    // Connects (the check runs inside), then disconnects; what the check showed is kept.
    void CheckAndDisconnect() {
        prompts.Clear();
        sound.played.clear();
        ClickConnect();
        lines_ = ListLines();
        bold_.clear();
        for (int row = 0; row < ListRows(*window); ++row)
            bold_.append(ListRowBold(*window, row));
        messages_ = window->Session().Messages;
        ClickConnect();
    }

    // The client's lines of the last connection, once its QUIT is in.
    QByteArray LastWire() const {
        const int last = server_->ConnectionCount() - 1;
        (void)QTest::qWaitFor([&] { return server_->Received(last).endsWith("QUIT\r\n"); }, 3000);
        return server_->Received(last);
    }

    std::unique_ptr<ScriptedServer> server_;
    QStringList lines_;
    QList<bool> bold_;
    MessageList messages_;
};

void ExpectSameSummaries(const MessageList& a, const MessageList& b) {
    ASSERT_EQ(a.size(), b.size());
    for (qsizetype i = 1; i < a.size(); ++i) {
        EXPECT_EQ(a[i].FromAddress, b[i].FromAddress) << i;
        EXPECT_EQ(a[i].FromName, b[i].FromName) << i;
        EXPECT_EQ(a[i].Subject, b[i].Subject) << i;
        EXPECT_EQ(a[i].SenderAddress, b[i].SenderAddress) << i;
        EXPECT_EQ(a[i].SenderName, b[i].SenderName) << i;
        EXPECT_EQ(a[i].Cc, b[i].Cc) << i;
        EXPECT_EQ(a[i].ReplyTo, b[i].ReplyTo) << i;
        EXPECT_EQ(a[i].Date, b[i].Date) << i;
        EXPECT_EQ(a[i].ListPosition, b[i].ListPosition) << i;
    }
}

QList<bool> NewFlags(const MessageList& messages) {
    QList<bool> flags;
    for (qsizetype i = 1; i < messages.size(); ++i) flags.append(messages[i].IsNew);
    return flags;
}

}  // namespace

TEST_F(NewMailTest, AfterMessagesCameAndWentOnlyTheNewHeadersAreFetched) {
    // A, B, C; then A is deleted and D, E arrive; then a full scan of the same mailbox by a
    // server without ids; then the same mailbox again with ids.
    Serve(Script{CheckOf({"A", "B", "C"}, {1, 2, 3}), Pop3Quit(), NextConnection(),
                 CheckOf({"B", "C", "D", "E"}, {3, 4}), Pop3Quit(), NextConnection(),
                 FullScanOf({"B", "C", "D", "E"}), Pop3Quit(), NextConnection(),
                 CheckOf({"B", "C", "D", "E"}, {}), Pop3Quit()});

    CheckAndDisconnect();
    EXPECT_EQ(bold_, (QList<bool>{true, true, true}));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_EQ(sound.played.size(), 1);

    CheckAndDisconnect();
    EXPECT_EQ(LastWire(), "user u\r\nPASS p\r\nSTAT\r\nUIDL\r\nList\r\nTOP 3 0\r\nTOP 4 0\r\nQUIT\r\n");
    EXPECT_EQ(bold_, (QList<bool>{false, false, true, true}));
    EXPECT_EQ(NewFlags(messages_), (QList<bool>{false, false, true, true}));
    EXPECT_EQ(messages_[1].Uid, "B");
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_EQ(sound.played.size(), 1);
    const QStringList kept = lines_;
    const MessageList keptMessages = messages_;

    // The full scan gives the same lines and summaries; without ids nothing is bold. (With
    // more than one account checked, the notice names the session's account.)
    window->Session().AccountName = QStringLiteral("Work\u202e");
    CheckAndDisconnect();
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived for Work."});
    window->Session().AccountName.clear();
    EXPECT_EQ(lines_, kept);
    ExpectSameSummaries(keptMessages, messages_);
    EXPECT_EQ(lines_[0], QString::fromUtf8("\u00c9change B folded, J\u00f6rg"));
    EXPECT_EQ(bold_, (QList<bool>{false, false, false, false}));

    // Nothing new: no header fetched, nothing bold, no notice and no sound.
    CheckAndDisconnect();
    EXPECT_EQ(LastWire(), "user u\r\nPASS p\r\nSTAT\r\nUIDL\r\nList\r\nQUIT\r\n");
    EXPECT_EQ(lines_, kept);
    ExpectSameSummaries(keptMessages, messages_);
    EXPECT_EQ(bold_, (QList<bool>{false, false, false, false}));
    EXPECT_TRUE(prompts.MessageTexts().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_TRUE(sound.played.isEmpty());
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(NewMailTest, ARestartRemembersTheLastCheck) {
    Serve(Script{CheckOf({"A", "B"}, {1, 2}), Pop3Quit(), NextConnection(),
                 // New messages between seen ones: each TOP goes out for a new one only.
                 CheckOf({"X", "A", "Y", "B"}, {1, 3}), Pop3Quit()});
    CheckAndDisconnect();
    window.reset();
    MakeWindow();
    UseAccount("u", "p", server_->port());
    window->MnuOptionsActivateRules->setChecked(false);
    window->show();

    CheckAndDisconnect();
    EXPECT_EQ(LastWire(), "user u\r\nPASS p\r\nSTAT\r\nUIDL\r\nList\r\nTOP 1 0\r\nTOP 3 0\r\nQUIT\r\n");
    EXPECT_EQ(bold_, (QList<bool>{true, false, true, false}));
    EXPECT_EQ(lines_[1], QString::fromUtf8("\u00c9change A folded, J\u00f6rg"));
    EXPECT_EQ(NewMessageNumbers(messages_), (QList<int>{1, 3}));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(NewMailTest, NotifyOnlyOfNewMailUncheckedTellsAfterEveryCheckWithMail) {
    ASSERT_TRUE(window->MnuOptionsNotifyNew->isChecked());  // the built-in state
    window->MnuOptionsNotifyNew->setChecked(false);
    Serve(
        Script{CheckOf({"A"}, {1}), Pop3Quit(), NextConnection(), CheckOf({"A"}, {}), Pop3Quit()});
    CheckAndDisconnect();
    CheckAndDisconnect();
    EXPECT_EQ(bold_, QList<bool>{false});
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_EQ(sound.played.size(), 1);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(NewMailTest, TheAutomaticRuleRunVisitsOnlyNewMessagesAndRunRulesEveryOne) {
    QList<int> composed;
    window->Engine().ComposeFromMessage = [&](int n, int, bool, const QString&, bool,
                                              bool) -> QCoro::Task<bool> {
        composed.append(n);
        co_return true;
    };
    RuleRecord reply;
    reply.Name = "Thanks";
    reply.RuleType = RuleReply;
    reply.CheckType = CheckEvery;
    reply.PopUp = 1;  // into a compose window, so nothing is retrieved
    window->Rules() = RuleList{RuleRecord{}, reply};
    window->MnuOptionsActivateRules->setChecked(true);
    Serve(Script{CheckOf({"A", "B"}, {1, 2}), Pop3Quit(), NextConnection(),
                 CheckOf({"A", "C", "B"}, {2}), Pop3Quit()});

    CheckAndDisconnect();
    EXPECT_EQ(composed, (QList<int>{2, 1}));
    composed.clear();

    prompts.Clear();
    ClickConnect();
    EXPECT_EQ(composed, QList<int>{2});
    composed.clear();
    window->MnuRulesActivate->trigger();
    Settle();
    EXPECT_EQ(composed, (QList<int>{3, 2, 1}));
    composed.clear();
    Select({0, 2});
    window->MnuMessageActivateRules->trigger();
    Settle();
    EXPECT_EQ(composed, (QList<int>{1, 3}));
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(NewMailTest, IdsThatCanNotBeTrustedMakeTheirMessagesNew) {
    // Two messages with one id, a line that names no message of the mailbox, a line without
    // an id, an id with a control character and a number listed twice (with its own id
    // again): those messages have their headers fetched and count as new.
    Serve(Script{CheckOf({"A", "B", "C", "D", "E"}, {1, 2, 3, 4, 5}), Pop3Quit(), NextConnection(),
                 Open(5), ExpectLine("UIDL"),
                 MultiLineReply("+OK", "1 A\n2 A\n4 D\n9 B\n3\n3 C\x01\n5 E\n5 E\n"),
                 Sizes({"A", "A", "C", "D", "E"}), TopOf(1, "A"), TopOf(2, "A"), TopOf(3, "C"),
                 TopOf(5, "E"), Pop3Quit()});
    CheckAndDisconnect();
    CheckAndDisconnect();
    EXPECT_EQ(LastWire(), "user u\r\nPASS p\r\nSTAT\r\nUIDL\r\nList\r\nTOP 1 0\r\nTOP 2 0\r\nTOP 3 "
                          "0\r\nTOP 5 0\r\nQUIT\r\n");
    EXPECT_EQ(NewFlags(messages_), (QList<bool>{true, true, true, false, true}));
    EXPECT_EQ(bold_, (QList<bool>{true, true, true, false, true}));
    EXPECT_TRUE(messages_[1].Uid.isEmpty());
    EXPECT_TRUE(messages_[5].Uid.isEmpty());
    EXPECT_EQ(messages_[4].Uid, "D");
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(NewMailTest, AUidlReplyThatIsNoReplyEndsTheSession) {
    Serve(Script{Open(2), ExpectLine("UIDL"), Reply("hello there"), ExpectLine("QUIT")});
    ClickConnect();
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_FALSE(window->BtnConnect->isChecked());
    ASSERT_EQ(prompts.MessageTexts().size(), 1);
    EXPECT_TRUE(prompts.MessageTexts()[0].contains("hello there"))
        << prompts.MessageTexts()[0].toStdString();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(NewMailTest, AUidlListingThatNeverEndsTimesOutWithinOneTimeOut) {
    // Lines keep the wait short, but the whole listing gets one time-out.
    Serve(Script{Open(2), ExpectLine("UIDL"), Send("+OK\r\n1 A\r\n"), Silence()});
    window->Session().Socket().SetTimeout(300);
    ClickConnect();
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_FALSE(window->BtnConnect->isChecked());
    ASSERT_EQ(prompts.MessageTexts().size(), 1);
    const std::string shown = prompts.MessageTexts()[0].toStdString();
    EXPECT_NE(shown.find("timeout"), std::string::npos) << shown;
    EXPECT_NE(shown.find("answer to UIDL"), std::string::npos) << shown;
    EXPECT_EQ(LastWire(), "user u\r\nPASS p\r\nSTAT\r\nUIDL\r\nQUIT\r\n");
}

// A server may give a seen message's id to another one: ids reused, or ids that are only
// message numbers after another client took message 1. The kept summary is then not taken
// (the size tells), the line shows the message that is there, and a Delete, by the command
// or by a rule that tests the old subject, goes to the message the line shows.
TEST_F(NewMailTest, AnIdGivenToAnotherMessageShowsThatMessageAndDeletesOnlyIt) {
    const QByteArray newsletter = "From: News <news@example.com>\r\nSubject: A newsletter\r\n";
    const QByteArray invoice = "From: Shop <shop@example.com>\r\nSubject: B invoice\r\n";
    auto top = [](int n, const QByteArray& header) {
        return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"), TopReply(header)};
    };
    struct Case {
        const char* what;
        Script first;   // the first check
        Script second;  // STAT, UIDL, LIST and TOP of the second
    } cases[] = {
        {"ids that are message numbers, message 1 taken by another client",
         Script{Open(2), ExpectLine("UIDL"), MultiLineReply("+OK", "1 1\n2 2\n"),
                ExpectLine("List"), MultiLineReply("+OK", "1 100\n2 200\n"), top(1, newsletter),
                top(2, invoice)},
         Script{Open(1), ExpectLine("UIDL"), MultiLineReply("+OK", "1 1\n"), ExpectLine("List"),
                MultiLineReply("+OK", "1 200\n"), top(1, invoice)}},
        {"an id reused for another message",
         Script{Open(1), ExpectLine("UIDL"), MultiLineReply("+OK", "1 X\n"), ExpectLine("List"),
                MultiLineReply("+OK", "1 100\n"), top(1, newsletter)},
         Script{Open(1), ExpectLine("UIDL"), MultiLineReply("+OK", "1 X\n"), ExpectLine("List"),
                MultiLineReply("+OK", "1 300\n"), top(1, invoice)}},
    };
    RuleRecord rule;
    rule.Name = "No newsletters";
    rule.RuleType = RuleDelete;
    rule.CheckType = CheckSubject;
    rule.Content = "newsletter";
    for (const Case& c : cases) {
        for (const bool byRule : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byRule ? ", Run rules" : ", Delete"));
            QDir(qEnvironmentVariable("XDG_DATA_HOME")).removeRecursively();
            window->Rules() = RuleList{RuleRecord{}};
            Serve(Script{c.first, Pop3Quit(), NextConnection(), c.second,
                         byRule ? Script{} : Script{ExpectLine("DELE 1"), Reply("+OK")},
                         Pop3Quit()});
            CheckAndDisconnect();
            ASSERT_TRUE(lines_.value(0).startsWith("A newsletter")) << lines_.join('|').toStdString();

            prompts.Clear();
            ClickConnect();
            EXPECT_EQ(ListLines(), QStringList{"B invoice, Shop"});
            EXPECT_TRUE(window->Session().Messages.value(1).IsNew);
            if (byRule) {
                window->Rules() = RuleList{RuleRecord{}, rule};
                window->MnuRulesActivate->trigger();
                Settle();
                EXPECT_EQ(ListLines(), QStringList{"B invoice, Shop"});
            } else {
                Select({0});
                prompts.AnswerNext(MsgResult::Yes);
                window->MnuMessageDelete->trigger();
                Settle();
                EXPECT_TRUE(ListLines().isEmpty());
            }
            ClickConnect();
            EXPECT_TRUE(ScriptDone(*server_));
            const QByteArray wire = server_->Received(1);
            EXPECT_EQ(wire.contains("DELE"), !byRule) << wire.data();
        }
    }
}

// The ids file of an earlier version (no sizes, named by the account and the port): read
// after the upgrade. Its summaries can not be confirmed by a size, so the headers are read
// once; a message whose header matches the kept summary is not new, one whose header does
// not is. The old file goes once the account's own is written.
TEST_F(NewMailTest, AnEarlierIdsFileIsTakenOverAndCheckedAgainstTheHeaders) {
    Serve(Script{CheckOf({"A", "B"}, {1, 2}), Pop3Quit(), NextConnection(),
                 CheckOf({"A", "B"}, {1, 2}), Pop3Quit()});
    CheckAndDisconnect();
    const QString account = window->Config().Account;
    const QString now = SeenMessages::FileFor(account);
    ASSERT_TRUE(window->Session().Seen.WaitForWrite());
    QFile file(now);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    ASSERT_EQ(lines.value(0), "kelvadon-seen 2");
    // The earlier form: no size field and no instant of the Date; B's summary is not the one
    // its header gives now.
    QByteArray old = "kelvadon-seen 1\n";
    for (qsizetype k = 1; k < lines.size(); ++k) {
        QList<QByteArray> fields = lines[k].split('\t');
        if (fields.size() < 3) continue;
        fields.removeAt(2);
        fields.removeLast();
        if (fields[0] == "B") fields[4] = "another subject";
        old += fields.join('\t') + '\n';
    }
    window.reset();
    ASSERT_TRUE(QFile::remove(now));
    const QString oldPath = SeenMessages::OldFileFor(account, server_->port());
    QFile oldFile(oldPath);
    ASSERT_TRUE(oldFile.open(QIODevice::WriteOnly));
    oldFile.write(old);
    oldFile.close();

    MakeWindow();
    UseAccount("u", "p", server_->port());
    window->MnuOptionsActivateRules->setChecked(false);
    window->show();
    CheckAndDisconnect();
    EXPECT_EQ(LastWire(), "user u\r\nPASS p\r\nSTAT\r\nUIDL\r\nList\r\nTOP 1 0\r\nTOP 2 0\r\nQUIT\r\n");
    EXPECT_EQ(NewFlags(messages_), (QList<bool>{false, true}));
    ASSERT_TRUE(window->Session().Seen.WaitForWrite());
    EXPECT_TRUE(QFile::exists(now));
    EXPECT_FALSE(QFile::exists(oldPath));
    EXPECT_TRUE(ScriptDone(*server_));
}

// A folder where the ids file belongs: every write fails, and the user is told once.
TEST_F(NewMailTest, AnIdsFileThatCanNotBeWrittenIsToldOnce) {
    const QString path = SeenMessages::FileFor(window->Config().Account);
    ASSERT_TRUE(QDir().mkpath(path));
    // The list is kept in memory all the same: only the new headers are read.
    Serve(Script{CheckOf({"A"}, {1}), Pop3Quit(), NextConnection(), CheckOf({"A", "B"}, {2}),
                 Pop3Quit(), NextConnection(), CheckOf({"A", "B", "C"}, {3}), Pop3Quit()});
    int told = 0;
    for (int check = 0; check < 3; ++check) {
        CheckAndDisconnect();
        for (const QString& text : prompts.MessageTexts())
            if (text.contains("could not be saved")) {
                ++told;
                EXPECT_TRUE(text.contains(QDir::toNativeSeparators(path))) << text.toStdString();
            }
        // A failure is told by the check after the write has ended: the next check comes
        // once this one's write is over, as it would minutes later.
        EXPECT_FALSE(window->Session().Seen.WaitForWrite());
    }
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(NewMailTest, ALongRunOfSeenMessagesLetsEventsRunBeforeTheNextHeaderIsAskedFor) {
    // Many messages of the last check, then a new one: the window's timers run while the
    // seen lines are listed (no TOP is out then, whose reply would come with no read waiting
    // for it), and the new message's header is read as the reply to its TOP.
    constexpr int kSeen = 60'000;  // listed in several of the check's 5 ms slices
    QByteArray ids, sizes, file = SeenMessages::FileStart();
    for (int n = 1; n <= kSeen; ++n) {
        const QByteArray id = "seen" + QByteArray::number(n);
        ids += QByteArray::number(n) + ' ' + id + '\n';
        sizes += QByteArray::number(n) + " 1000\n";
        SeenMessages::Entry entry;
        entry.Summarised = true;
        entry.Summary.Subject = "Seen " + QString::number(n);
        entry.Summary.FromName = "Ann";
        entry.Size = 1000;
        file += SeenMessages::EntryLine(id, entry);
    }
    ids += QByteArray::number(kSeen + 1) + " fresh\n";
    sizes += QByteArray::number(kSeen + 1) + " 1000\n";
    Serve(Script{Open(kSeen + 1), ExpectLine("UIDL"), MultiLineReply("+OK", ids),
                 ExpectLine("List"), MultiLineReply("+OK", sizes), TopOf(kSeen + 1, "fresh"),
                 Pop3Quit()});
    const QString path = SeenMessages::FileFor(window->Config().Account);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile idsFile(path);
    ASSERT_TRUE(idsFile.open(QIODevice::WriteOnly));
    idsFile.write(file);
    idsFile.close();

    int ticksMidList = 0;
    QTimer ticker;
    ticker.setInterval(1);
    // The records of the check are its progress; the view takes the lines in batches.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qsizetype listed = window->Session().Messages.size() - 1;
        if (listed > 0 && listed < kSeen) ++ticksMidList;
    });
    ticker.start();
    CheckAndDisconnect();
    ticker.stop();
    ASSERT_EQ(lines_.size(), kSeen + 1);
    EXPECT_EQ(lines_[0], "Seen 1, Ann");
    EXPECT_FALSE(bold_[kSeen - 1]);
    EXPECT_TRUE(bold_[kSeen]);
    EXPECT_EQ(NewFlags(messages_).count(true), 1);
    EXPECT_GT(ticksMidList, 0);
    EXPECT_TRUE(prompts.MessageTexts() == QStringList{"New mail arrived."})
        << prompts.MessageTexts().join("|").toStdString();
    EXPECT_TRUE(ScriptDone(*server_));
}
