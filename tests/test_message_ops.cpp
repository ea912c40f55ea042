// The message operations of the main window against an in-process scripted POP3 server:
// reading (RETR once per message), reading the top (TOP n 10), the information box, deleting
// (DELE from the bottom up), and what a refused or broken-off reply leaves behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/main_window.h"
#include "mailbox/message_ops.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

const QString kReadAgain = QStringLiteral(
    "Sorry, the mail server has generated a timeout error.\n\n"
    "If you wish to read messages, please reconnect.");
const QString kDeleteAgain = QStringLiteral(
    "Sorry, the mail server has generated a timeout error.\n\n"
    "If you wish to delete messages, please reconnect.");
// A DELE the server refused, as the box tells it.
QString Refused(const QString& reply) {
    return "The mail server refused to delete the message. Its answer was:\n\n" + reply;
}

// Login, STAT and the header scan of a mailbox of three messages.
Script CheckOfThree() {
    Script script{Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"),
                  Reply("+OK 3 300"), NoUidl()};
    const char* subjects[] = {"one", "two", "three"};
    for (int i = 1; i <= 3; ++i) {
        script += Script{ExpectLine("TOP " + QByteArray::number(i) + " 0"),
                         TopReply(QByteArray("From: Sender ") + QByteArray::number(i) + " <s" +
                                  QByteArray::number(i) + "@example.com>\r\n" +
                                  "Subject: " + subjects[i - 1] + "\r\n")};
    }
    return script;
}

// The marker keeps a missing file apart from an empty one. The refused TOP below expects empty
// contents and would otherwise pass with no file at all.
QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

class MessageOpsTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(temp.isValid());
        // The viewer setting carries an argument of its own, so the tests can check that it is
        // split: program "viewer", arguments "--flag" and then the message file.
        ShowSessionWindow("viewer --flag");
    }

    // The window goes first: its session holds the message files and talks to server_.
    void TearDown() override { window.reset(); }

    // Serves `script` and connects by pressing the connect button; the check runs inside.
    void Connect(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
        window->BtnConnect->setChecked(true);
        Settle();
        ASSERT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
        ASSERT_EQ(ListRows(*window), 3);
        prompts.Clear();
    }

    void Disconnect() { window->BtnConnect->setChecked(false); }

    Pop3Session& Session() { return window->Session(); }

    // As a member of the derived class this would be destroyed before the window held by the
    // WindowHarness base. That is why TearDown resets the window explicitly.
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(MessageOpsTest, ReadingTwiceSendsOneRetrAndTheFileGoesAtDisconnection) {
    // Dot-stuffed lines lose their first dot; bytes that are not UTF-8 pass unchanged.
    const QByteArray wire =
        "+OK 60 octets\r\n"
        "Subject: one\r\n"
        "\r\n"
        "..x\r\n"
        "..\r\n"
        "...\r\n"
        "caf\xe9 \xff\r\n"
        ".\r\n";
    Connect(Script{CheckOfThree(), ExpectLine("RETR 1"), Send(wire), Pop3Quit()});
    Select({0});

    WaitFor(ReadMessages(Session()));
    WaitFor(ReadMessages(Session()));

    ASSERT_EQ(starter.started.size(), 2);
    const QString file = Session().Messages[1].TempFile;
    ASSERT_FALSE(file.isEmpty());
    for (const auto& start : starter.started) {
        EXPECT_EQ(start.program, "viewer");
        EXPECT_EQ(start.arguments, (QStringList{"--flag", file}));
        EXPECT_EQ(start.mode, ShowMode::Normal);
    }
    EXPECT_TRUE(file.endsWith(".txt"));
    EXPECT_TRUE(QFileInfo(file).fileName().startsWith("KEL"));
    EXPECT_EQ(ReadBytes(file), QByteArray("Subject: one\r\n\r\n.x\r\n.\r\n..\r\ncaf\xe9 \xff\r\n"));
    EXPECT_EQ(server_->Received().count("RETR"), 1);
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_FALSE(window->Status().isVisible());

    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(Session().Messages[1].TempFile.isEmpty());
    EXPECT_TRUE(TempFiles().isEmpty());
}

TEST_F(MessageOpsTest, ReadingTwoMessagesOpensEachInItsOwnFile) {
    Connect(Script{CheckOfThree(), ExpectLine("RETR 1"), MultiLineReply("+OK", "first\n"),
                   ExpectLine("RETR 3"), MultiLineReply("+OK", "third\n"), Pop3Quit()});
    Select({0, 2});

    WaitFor(ReadMessages(Session()));

    ASSERT_EQ(starter.started.size(), 2);
    const QString first = starter.started[0].arguments.last();
    const QString third = starter.started[1].arguments.last();
    EXPECT_EQ(first, Session().Messages[1].TempFile);
    EXPECT_EQ(third, Session().Messages[3].TempFile);
    EXPECT_EQ(ReadBytes(first), "first\r\n");
    EXPECT_EQ(ReadBytes(third), "third\r\n");
    EXPECT_TRUE(Session().Messages[2].TempFile.isEmpty());
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_TRUE(TempFiles().isEmpty());
}

TEST_F(MessageOpsTest, AViewerThatCannotStartStopsTheReading) {
    Connect(
        Script{CheckOfThree(), ExpectLine("RETR 1"), MultiLineReply("+OK", "first\n"), Pop3Quit()});
    starter.succeed = false;
    Select({0, 1});

    WaitFor(ReadMessages(Session()));

    EXPECT_EQ(starter.started.size(), 1);
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"Can not execute text viewer.\n\n"
                          "To many instances are active or wrong file name."});
    EXPECT_EQ(prompts.Messages().first().icon, MsgIcon::Critical);
    EXPECT_EQ(prompts.Beeps(), 1);
    // The file was fetched whole and stays with its record.
    EXPECT_EQ(ReadBytes(Session().Messages[1].TempFile), "first\r\n");
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageOpsTest, ARetrAnsweredErrGivesTheMessageAndLeavesNoFile) {
    Connect(
        Script{CheckOfThree(), ExpectLine("RETR 2"), Reply("-ERR no such message"), Pop3Quit()});
    Select({1});

    EXPECT_EQ(WaitFor(RetrieveMessage(Session(), 2)), "");

    EXPECT_EQ(prompts.MessageTexts(), QStringList{kReadAgain});
    EXPECT_EQ(prompts.Messages().first().icon, MsgIcon::Critical);
    EXPECT_EQ(prompts.Beeps(), 1);
    EXPECT_TRUE(Session().Messages[2].TempFile.isEmpty());
    EXPECT_TRUE(TempFiles().isEmpty());
    EXPECT_FALSE(window->Status().isVisible());
    // The session goes on.
    EXPECT_TRUE(window->BtnConnect->isChecked());
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageOpsTest, AFailedReadIsFetchedAgainNextTime) {
    Connect(Script{CheckOfThree(), ExpectLine("RETR 1"), Reply("-ERR busy"), ExpectLine("RETR 1"),
                   MultiLineReply("+OK", "now\n"), Pop3Quit()});
    Select({0});

    WaitFor(ReadMessages(Session()));
    EXPECT_TRUE(starter.started.isEmpty());
    WaitFor(ReadMessages(Session()));

    ASSERT_EQ(starter.started.size(), 1);
    EXPECT_EQ(ReadBytes(starter.started[0].arguments.last()), "now\r\n");
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// A RETR reply that breaks off before its closing ".": nothing of it is kept.
TEST_F(MessageOpsTest, ARetrBrokenOffMidMessageLeavesNothingBehind) {
    struct Case {
        const char* name;
        Script rest;
        bool sessionEnded;  // the connect button is up: the session is over
        int linesLeft;      // after the user's disconnect (a closed session keeps its lines)
    };
    const QByteArray partial = "+OK 900 octets\r\nSubject: one\r\n\r\nfirst line\r\n";
    const Case cases[] = {
        // The program ended a connection that was out of step.
        {"time-out", Script{Send(partial), Silence()}, true, 0},
        // The server's close raises the button; the lines stay until the next check.
        {"server closes", Script{Send(partial), Close()}, true, 3},
        {"line too long",
         Script{Send(partial + QByteArray(LineSocket::kMaxLineLength + 10, 'x') + "\r\n"),
                Silence()},
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.Clear();
        starter.started.clear();
        Connect(Script{CheckOfThree(), ExpectLine("RETR 1"), c.rest});
        // Only the time-out case waits for the time-out; the others must not race it on a
        // loaded machine.
        const bool waitsForTimeOut = std::string(c.name) == "time-out";
        Session().Socket().SetTimeout(waitsForTimeOut ? 300 : Pop3Session::kDefaultTimeoutMs);
        Select({0});

        WaitFor(ReadMessages(Session()));

        const QString told = std::string(c.name) == "server closes"
                                 ? QStringLiteral("The connection to the mail server was lost "
                                                  "before its answer was complete.")
                                 : kReadAgain;
        EXPECT_EQ(prompts.MessageTexts(), QStringList{told});
        EXPECT_TRUE(starter.started.isEmpty());
        EXPECT_TRUE(Session().Messages[1].TempFile.isEmpty());
        EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(", ").toStdString();
        EXPECT_EQ(!window->BtnConnect->isChecked(), c.sessionEnded);
        EXPECT_TRUE(ScriptDone(*server_));

        Disconnect();
        Session().Socket().SetTimeout(Pop3Session::kDefaultTimeoutMs);
        EXPECT_EQ(ListRows(*window), c.linesLeft);
    }
}

TEST_F(MessageOpsTest, ReadTopSendsTopTenAndShowsItsFile) {
    Connect(Script{CheckOfThree(), ExpectLine("TOP 2 10"),
                   MultiLineReply("+OK", "Subject: two\n\nline 1\n.dot line\n"),
                   ExpectLine("TOP 2 10"), Reply("-ERR gone"), Pop3Quit()});
    Select({1});

    WaitFor(ReadTopOfMessages(Session()));
    ASSERT_EQ(starter.started.size(), 1);
    const QString top = starter.started[0].arguments.last();
    EXPECT_EQ(ReadBytes(top), "Subject: two\r\n\r\nline 1\r\n.dot line\r\n");
    // A top is not the whole message: the record does not take it.
    EXPECT_TRUE(Session().Messages[2].TempFile.isEmpty());

    // A refused TOP shows an empty file.
    WaitFor(ReadTopOfMessages(Session()));
    ASSERT_EQ(starter.started.size(), 2);
    const QString refused = starter.started[1].arguments.last();
    EXPECT_NE(refused, top);
    EXPECT_EQ(ReadBytes(refused), "");
    EXPECT_TRUE(prompts.Messages().isEmpty());

    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
    // Top files outlive the connection and go with the session.
    EXPECT_TRUE(QFile::exists(top));
    window.reset();
    EXPECT_FALSE(QFile::exists(top));
    EXPECT_TRUE(TempFiles().isEmpty());
}

TEST_F(MessageOpsTest, ATopBrokenOffLeavesNoFileAndEndsTheSession) {
    Connect(
        Script{CheckOfThree(), ExpectLine("TOP 1 10"), Send("+OK\r\nSubject: one\r\n"), Silence()});
    Session().Socket().SetTimeout(300);
    Select({0, 1});

    WaitFor(ReadTopOfMessages(Session()));

    EXPECT_EQ(prompts.MessageTexts(), QStringList{kReadAgain});
    EXPECT_TRUE(starter.started.isEmpty());
    EXPECT_TRUE(TempFiles().isEmpty());
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageOpsTest, DeleteOfThreeLinesSendsThreeDeleFromTheBottomUp) {
    Connect(Script{CheckOfThree(), ExpectLine("DELE 3"), Reply("+OK"), ExpectLine("DELE 2"),
                   Reply("+OK"), ExpectLine("DELE 1"), Reply("+OK"), Pop3Quit()});
    Select({0, 1, 2});
    prompts.AnswerNext(MsgResult::Yes);

    WaitFor(DeleteMessages(Session()));

    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].text, "Would you like to delete 3 message(s)?");
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Question);
    EXPECT_EQ(prompts.Messages()[0].buttons, MsgButtons::YesNo);
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_EQ(Session().Messages.size(), 4);  // the records stay
    EXPECT_FALSE(window->Status().isVisible());
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// A server that ends the session itself (an inactivity time-out) keeps what was deleted in
// it: the user is told, though the server gave its reason; a deletion whose session ended
// with QUIT is not told.
TEST_F(MessageOpsTest, DeletionsOfASessionTheServerEndedAreToldAsNotMade) {
    Connect(Script{CheckOfThree(), ExpectLine("DELE 2"), Reply("+OK"), Hold(),
                   Send("-ERR Disconnected for inactivity.\r\n"), Close()});
    Select({1});
    prompts.AnswerNext(MsgResult::Yes);
    WaitFor(DeleteMessages(Session()));
    EXPECT_EQ(Session().PendingDeletions(), 1);
    prompts.Clear();
    server_->Release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.MessageTexts().isEmpty(); }, 5000));
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"The mail server 127.0.0.1 ended the session.\n\nThe 1 message(s) "
                          "deleted in it were not removed: a mail server removes them only "
                          "when the session is ended by this program. They are listed again "
                          "at the next check."});
    EXPECT_EQ(Session().PendingDeletions(), 0);
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

TEST_F(MessageOpsTest, AnErrToDeleKeepsTheLineAndTheRestGoOn) {
    Connect(Script{CheckOfThree(), ExpectLine("DELE 3"), Reply("-ERR Message is deleted."),
                   ExpectLine("DELE 1"), Reply("+OK"), Pop3Quit()});
    Select({0, 2});
    prompts.AnswerNext(MsgResult::Yes);

    WaitFor(DeleteMessages(Session()));

    EXPECT_EQ(prompts.MessageTexts(),
              (QStringList{"Would you like to delete 2 message(s)?",
                           Refused("-ERR Message is deleted.")}));
    EXPECT_EQ(prompts.Messages()[1].icon, MsgIcon::Critical);
    EXPECT_EQ(prompts.Beeps(), 1);
    EXPECT_EQ(ListNumbers(), (QList<int>{2, 3}));
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageOpsTest, ADeleWithoutAnswerIsNoDeletionAndEndsTheSession) {
    Connect(Script{CheckOfThree(), ExpectLine("DELE 2"), Silence()});
    Session().Socket().SetTimeout(300);
    QList<int> linesWhenTold;
    prompts.onMessage = [&](const ShownMessage&) { linesWhenTold = ListNumbers(); };

    WaitFor(DeleteMessage(Session(), 2));

    EXPECT_EQ(prompts.MessageTexts(), QStringList{kDeleteAgain});
    EXPECT_EQ(linesWhenTold, (QList<int>{1, 2, 3}));
    // The connection was out of step and has been ended.
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageOpsTest, DeleteAnsweredNoOrWithNothingSelectedSendsNothing) {
    Connect(Script{CheckOfThree(), Pop3Quit()});
    Select({0, 1});
    prompts.AnswerNext(MsgResult::No);
    WaitFor(DeleteMessages(Session()));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"Would you like to delete 2 message(s)?"});
    EXPECT_EQ(ListRows(*window), 3);
    EXPECT_FALSE(window->Status().isVisible());

    prompts.Clear();
    Select({});
    WaitFor(DeleteMessages(Session()));
    WaitFor(ReadMessages(Session()));
    WaitFor(ReadTopOfMessages(Session()));
    WaitFor(ShowMessageInfo(Session()));
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_TRUE(starter.started.isEmpty());
    EXPECT_FALSE(window->Status().isVisible());
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageOpsTest, InformationShowsOneBoxPerSelectedLine) {
    // A size that was not listed is asked for, with a one-line LIST n; a known one is not.
    Connect(Script{CheckOfThree(), ExpectLine("LIST 1"), Reply("+OK 1 120"), Pop3Quit()});
    Session().Messages[3].Size = 1234;
    Session().Messages[3].SizeKnown = true;
    Session().Messages[3].Date = " 3 Apr 2026 09:15:00";
    Session().Messages[3].SenderAddress = "list@example.com";
    Select({0, 2});

    WaitFor(ShowMessageInfo(Session()));

    ASSERT_EQ(prompts.Messages().size(), 2);
    EXPECT_EQ(prompts.Messages()[0].text,
              "Subject: one\nFrom: s1@example.com\nSender: \nSize: 120\nDate: \n");
    EXPECT_EQ(prompts.Messages()[1].text,
              "Subject: three\nFrom: s3@example.com\nSender: list@example.com\n"
              "Size: 1234\nDate:  3 Apr 2026 09:15:00\n");
    EXPECT_EQ(prompts.Messages()[1].icon, MsgIcon::None);
    EXPECT_EQ(prompts.Messages()[1].title, "Halvey's Kelvadon");
    EXPECT_TRUE(Session().Messages[1].SizeKnown);
    // Asked once: the next box takes the stored size.
    prompts.Clear();
    Select({0});
    WaitFor(ShowMessageInfo(Session()));
    EXPECT_EQ(prompts.MessageTexts().value(0).section('\n', 3, 3), "Size: 120");
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageOpsTest, ReadingAfterTheServerClosedFailsWithoutEndingTheProgram) {
    Connect(Script{CheckOfThree(), Close()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Session().Socket().IsConnected(); }, 5000));
    Select({0});

    EXPECT_THROW(WaitFor(ReadMessages(Session())), TransferError);
    EXPECT_TRUE(TempFiles().isEmpty());
    EXPECT_TRUE(Session().Messages[1].TempFile.isEmpty());
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

}  // namespace

namespace {

// The commands as the user reaches them: toolbar buttons and Message menu entries.
TEST_F(MessageOpsTest, ButtonsAndMenuEntriesRunTheCommands) {
    Connect(Script{CheckOfThree(), ExpectLine("TOP 2 10"), TopReply("Subject: two\r\n", "hi"),
                   ExpectLine("RETR 2"), MultiLineReply("+OK", "Subject: two\r\n\r\nhi"),
                   ExpectLine("LIST 2"), Reply("+OK 2 345"), ExpectLine("DELE 2"),
                   Reply("+OK deleted"), Pop3Quit()});
    Select({1});
    QTest::mouseClick(window->BtnViewTop, Qt::LeftButton);
    Settle();
    QTest::mouseClick(window->BtnReadAll, Qt::LeftButton);
    Settle();
    EXPECT_EQ(starter.started.size(), 2);
    window->MnuMessageInfo->trigger();
    Settle();
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.startsWith("Subject: two\n"));
    prompts.AnswerNext(MsgResult::Yes);
    QTest::mouseClick(window->BtnDelete, Qt::LeftButton);
    Settle();
    EXPECT_EQ(ListNumbers(), (QList<int>{1, 3}));
    Disconnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// A second command while the first one waits for its reply would mix the two replies up;
// it is refused with a beep.
TEST_F(MessageOpsTest, ASecondCommandDuringAReplyIsRefused) {
    Connect(Script{CheckOfThree(), ExpectLine("RETR 1"), Silence()});
    Select({0});
    QTimer::singleShot(20, [&] {
        window->MnuMessageReadAll->trigger();
        window->MnuMessageDelete->trigger();
        server_->SendNow(MultiLineReply("+OK", "Subject: one\r\n\r\nbody").bytes);
    });
    window->MnuMessageReadAll->trigger();
    Settle();
    EXPECT_EQ(prompts.Beeps(), 2);
    EXPECT_EQ(starter.started.size(), 1);
    EXPECT_TRUE(server_->Received().endsWith("TOP 3 0\r\nRETR 1\r\n"));
}

}  // namespace
