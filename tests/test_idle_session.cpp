// The session the program opens by itself ends after its idle time; a command on the list it
// left logs in again, confirms each line by its id and size, and runs on the message that the
// line shows, or reads the list again and does nothing when a line can not be matched.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "support/qt_printers.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

Script TopOf(int n, const QByteArray& subject) {
    return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"),
                  TopReply("From: Ann <ann@example.com>\r\nSubject: " + subject + "\r\n")};
}

class IdleSessionTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ShowSessionWindow();
        window->MnuOptionsActivateRules->setChecked(false);
        window->Config().CheckPeriod = 1;
    }
    void TearDown() override {
        drivers.clear();
        window.reset();
    }
    void Serve(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
    }
    // A check by the timer, and the end of its session after the idle time.
    void TimerCheckThatEnds() {
        window->Timer1Timer();
        Settle();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !window->Session().Socket().IsConnected(); }, 5000));
    }
    std::unique_ptr<ScriptedServer> server_;
};

}  // namespace

TEST_F(IdleSessionTest, TheTimersSessionEndsAfterItsIdleTimeAndItsListStays) {
    window->Config().IdleSeconds = 1;
    Serve(
        Script{Pop3Listing({"A", "B"}, {100, 200}), TopOf(1, "one"), TopOf(2, "two"), Pop3Quit()});
    window->Timer1Timer();
    Settle();
    ASSERT_TRUE(window->Session().Socket().IsConnected());
    QElapsedTimer idle;
    idle.start();
    EXPECT_TRUE(window->BtnConnect->isChecked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->Received().endsWith("QUIT\r\n"); }, 5000));
    // Within the idle time, give or take the event loop's turn.
    EXPECT_GE(idle.elapsed(), 900);
    EXPECT_LT(idle.elapsed(), 2500);
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_FALSE(window->Session().Socket().IsConnected());
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_EQ(window->MnuFileConnect->text(), "&Get messages");
    EXPECT_EQ(ListLines(), (QStringList{"one, Ann", "two, Ann"}));
    for (QToolButton* button : {window->BtnDelete, window->BtnReadAll, window->BtnReply})
        EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(window->MnuRulesActivate->isEnabled());
    // Nothing was said: the user did nothing.
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    // A command with no line to act on logs in for nothing.
    Select({});
    window->MnuMessageReadAll->trigger();
    Settle();
    window->MnuMessageDelete->trigger();
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 1);
}

TEST_F(IdleSessionTest, ACommandOnAnEndedListLogsInAgainAndGoesToTheMessageTheLineShows) {
    struct Case {
        const char* what;
        Script again;     // the new session up to the command
        QByteArray dele;  // "" when nothing may be deleted
        QStringList after;
        QStringList told;
    } cases[] = {
        {"the same messages", Pop3Listing({"A", "B"}, {100, 200}), "DELE 2", {"one, Ann"}, {}},
        // The line of the message that is gone goes too.
        {"another client removed message 1: the line's message is number 1 now",
         Pop3Listing({"B"}, {200}),
         "DELE 1",
         {},
         {}},
        {"new mail came: the numbers stay",
         Pop3Listing({"A", "B", "C"}, {100, 200, 300}),
         "DELE 2",
         {"one, Ann"},
         {}},
        {"the line's id now names another message: the list is read again",
         Script{Pop3Listing({"A", "B"}, {100, 999}), ExpectLine("STAT"), Reply("+OK 2 900"),
                ExpectLine("UIDL"), MultiLineReply("+OK", "1 A\n2 B\n"), ExpectLine("List"),
                MultiLineReply("+OK", "1 100\n2 999\n"), TopOf(2, "other")},
         "",
         {"one, Ann", "other, Ann"},
         {"New mail arrived.", "changed"}},
        {"the server gives no ids now: the list is read again",
         Script{Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 2 900"),
                NoUidl(), ExpectLine("STAT"), Reply("+OK 2 900"), NoUidl(), TopOf(1, "one"),
                TopOf(2, "two")},
         "",
         {"one, Ann", "two, Ann"},
         {"New mail arrived.", "changed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case's ids file is written in the background; it is done before the data
        // folder goes, so that this case's first check starts with no ids.
        if (window) {
            ASSERT_TRUE(window->Session().Seen.WaitForWrite());
        }
        QDir(qEnvironmentVariable("XDG_DATA_HOME")).removeRecursively();
        SetUp();
        window->Config().IdleSeconds = 0;
        Serve(Script{Pop3Listing({"A", "B"}, {100, 200}), TopOf(1, "one"), TopOf(2, "two"),
                     Pop3Quit(), NextConnection(), c.again,
                     c.dele.isEmpty() ? Script{} : Script{ExpectLine(c.dele), Reply("+OK")},
                     Pop3Quit()});
        TimerCheckThatEnds();
        // The lines of a check are shown within the list's batch time (a machine under load
        // may take longer than the check's own end).
        const QStringList listed{"one, Ann", "two, Ann"};
        (void)QTest::qWaitFor([&] { return ListLines() == listed; }, 5000);
        ASSERT_EQ(ListLines(), listed);
        // The password of the session is used again without asking, also without Save
        // password.
        window->MnuOptionsSavePassword->setChecked(false);
        prompts.Clear();
        Select({1});
        prompts.AnswerNext(MsgResult::Yes);
        window->MnuMessageDelete->trigger();
        Settle();
        EXPECT_TRUE(prompts.Modals().isEmpty()) << prompts.Modals().join('|').toStdString();
        EXPECT_EQ(ListLines(), c.after);
        QStringList told = prompts.MessageTexts();
        told.removeAll("Would you like to delete 1 message(s)?");
        ASSERT_EQ(told.size(), c.told.size()) << told.join('|').toStdString();
        for (int k = 0; k < told.size(); ++k) EXPECT_TRUE(told[k].contains(c.told[k])) << told[k].toStdString();
        // The resumed session ends when idle too.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Session().Socket().IsConnected(); }, 5000));
        EXPECT_TRUE(ScriptDone(*server_));
        EXPECT_EQ(server_->Received(1).contains("DELE"), !c.dele.isEmpty())
            << Printable(server_->Received(1)).toStdString();
    }
}

// The idle end waits for a dialogue that runs (here a read of the resumed session, held by
// the server), and comes once it is over; a tick meanwhile only counts.
TEST_F(IdleSessionTest, TheIdleEndWaitsForTheDialogueUnderWay) {
    window->Config().IdleSeconds = 0;
    Serve(Script{Pop3Listing({"A"}, {100}), TopOf(1, "one"), Pop3Quit(), NextConnection(),
                 Pop3Listing({"A"}, {100}), ExpectLine("RETR 1"), Hold(),
                 MultiLineReply("+OK", "Subject: one\r\n\r\nbody"), Pop3Quit()});
    TimerCheckThatEnds();
    Select({0});
    bool heldWhileConnected = false;
    When([&] { return server_->Holding(); },
         [&] {
             window->Session().EndIdleSession();
             window->Timer1Timer();
             QTest::qWait(20);
             heldWhileConnected = window->Session().Socket().IsConnected() &&
                                  server_->ConnectionCount() == 2;
             server_->Release();
         });
    window->MnuMessageReadAll->trigger();
    Settle();
    EXPECT_TRUE(heldWhileConnected);
    EXPECT_EQ(starter.started.size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Session().Socket().IsConnected(); }, 5000));
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(prompts.Beeps(), 0);
}

// The server's process ends (the connection is reset, not closed): while the session is idle,
// and while a command waits for its answer. Either way the user is told, and the window is
// as after a close by the server: the button up, the File menu offering to connect, the list
// kept, and the next tick checks.
TEST_F(IdleSessionTest, AResetConnectionIsToldAndLeavesTheWindowAsAClose) {
    for (const bool midCommand : {false, true}) {
        SCOPED_TRACE(midCommand ? "while RETR waits" : "while idle");
        SetUp();
        Serve(Script{Pop3Listing({"A"}, {100}), TopOf(1, "one"),
                     midCommand ? Script{ExpectLine("RETR 1")} : Script{}, Silence()});
        ClickConnect();  // by hand: the session stays open
        ASSERT_TRUE(window->BtnConnect->isChecked());
        prompts.Clear();
        if (midCommand) {
            When([&] { return server_->Received().endsWith("RETR 1\r\n"); },
                 [&] { server_->ResetNow(); });
            Select({0});
            window->MnuMessageReadAll->trigger();
            Settle();
        } else {
            server_->ResetNow();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->BtnConnect->isChecked(); }, 5000));
        QTest::qWait(50);
        EXPECT_FALSE(window->Session().Socket().IsConnected());
        EXPECT_EQ(window->MnuFileConnect->text(), "&Get messages");
        EXPECT_EQ(ListLines(), QStringList{"one, Ann"});
        ASSERT_EQ(prompts.MessageTexts().size(), 1) << prompts.MessageTexts().join('|').toStdString();
        EXPECT_TRUE(prompts.MessageTexts()[0].contains("connection")) << prompts.MessageTexts()[0].toStdString();
        EXPECT_FALSE(window->Session().DialogueRunning());
        drivers.clear();
    }
}
