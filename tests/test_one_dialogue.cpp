// One dialogue with the POP3 server at a time: while a check waits for a slow server, every
// way the user (or the period timer) can start another command that needs the server is
// refused with the beep and changes nothing: not the wire, not the list, not the files.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QTableView>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "app/main_window.h"
#include "support/scoped_env.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/list_rows.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

Script Top(int n, const QByteArray& subject) {
    return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"),
                  TopReply("From: Ann <ann@example.com>\r\nSubject: " + subject + "\r\n")};
}

class OneDialogueTest : public ::testing::Test, protected WindowHarness {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(temp.isValid());
        ShowSessionWindow();
    }
    void TearDown() override { window.reset(); }

    std::unique_ptr<ScriptedServer> server_;
};

// The scripted server holds back its reply to TOP 2 0; each entry is tried while the client
// waits for it. The script then goes on exactly as a check alone would: any command that
// slipped out would be a line the script does not expect.
TEST_F(OneDialogueTest, EveryEntryIsRefusedWhileACheckWaits) {
    struct Entry {
        const char* name;
        std::function<void(FrmMain&)> use;
        int beeps;  // the message buttons are disabled until the list is whole: no beep
    };
    const Entry entries[] = {
        {"Read button", [](FrmMain& w) { QTest::mouseClick(w.BtnReadAll, Qt::LeftButton); }, 0},
        {"Read top button", [](FrmMain& w) { QTest::mouseClick(w.BtnViewTop, Qt::LeftButton); },
         0},
        {"Delete button", [](FrmMain& w) { QTest::mouseClick(w.BtnDelete, Qt::LeftButton); }, 0},
        {"Read menu entry", [](FrmMain& w) { w.MnuMessageReadAll->trigger(); }, 1},
        {"Read top menu entry", [](FrmMain& w) { w.MnuMessageReadTop->trigger(); }, 1},
        {"Information menu entry", [](FrmMain& w) { w.MnuMessageInfo->trigger(); }, 1},
        {"Delete menu entry", [](FrmMain& w) { w.MnuMessageDelete->trigger(); }, 1},
        {"Delete shortcut",
         [](FrmMain& w) {
             w.LstMessages->setFocus();
             QTest::keyClick(w.LstMessages, Qt::Key_Delete);
         },
         1},
        {"pop-up menu",
         [](FrmMain& w) {
             emit w.LstMessages->customContextMenuRequested(QPoint(5, 5));
             EXPECT_TRUE(w.MnuMessage->isVisible());
             w.MnuMessageReadAll->trigger();
             w.MnuMessage->hide();
         },
         1},
        {"File menu entry", [](FrmMain& w) { w.MnuFileConnect->trigger(); }, 1},
        {"connect button", [](FrmMain& w) { QTest::mouseClick(w.BtnConnect, Qt::LeftButton); },
         1},
        {"Run mail program", [](FrmMain& w) { w.MnuToolsMailProgram->trigger(); }, 1},
    };
    int expectedBeeps = 0;
    for (const Entry& e : entries) expectedBeeps += e.beeps;

    server_ = std::make_unique<ScriptedServer>(
        Script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 2 400"),
               NoUidl(), Top(1, "one"), ExpectLine("TOP 2 0"), Hold(),
               TopReply("From: Bob <bob@example.com>\r\nSubject: two\r\n"), ExpectLine("QUIT"),
               Reply("+OK")});
    window->Config().Pop3Port = server_->port();
    window->Config().CheckPeriod = 1;

    bool tried = false;
    QStringList linesMeanwhile;
    bool buttonsOffMeanwhile = false;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The line listed so far is shown within the list's batching time.
        if (tried || !server_->Holding() || ListLines().isEmpty()) return;
        tried = true;
        poll.stop();
        SelectListRows(*window, {0});
        buttonsOffMeanwhile = !window->BtnReadAll->isEnabled() && !window->BtnDelete->isEnabled();
        for (const Entry& e : entries) {
            SCOPED_TRACE(e.name);
            const int beeps = prompts.Beeps();
            e.use(*window);
            EXPECT_EQ(prompts.Beeps(), beeps + e.beeps);
            EXPECT_TRUE(window->BtnConnect->isChecked());
        }
        // The period timer's tick while connected only counts, as ever: no beep, no check.
        const int beeps = prompts.Beeps();
        window->Timer1Timer();
        EXPECT_EQ(prompts.Beeps(), beeps);
        EXPECT_EQ(server_->ConnectionCount(), 1);
        linesMeanwhile = ListLines();
        server_->Release();
    });
    poll.start();
    ClickConnect();

    ASSERT_TRUE(tried);
    EXPECT_TRUE(buttonsOffMeanwhile) << "message buttons enabled part-way through the check";
    EXPECT_EQ(linesMeanwhile, QStringList{"one, Ann"});
    EXPECT_EQ(prompts.Beeps(), expectedBeeps);
    EXPECT_TRUE(starter.started.isEmpty());
    EXPECT_TRUE(TempFiles().isEmpty());
    EXPECT_EQ(ListLines(), (QStringList{"one, Ann", "two, Bob"}));
    EXPECT_EQ(window->Session().Messages.value(1).Subject, "one");
    EXPECT_EQ(window->Session().Messages.value(2).Subject, "two");
    EXPECT_TRUE(window->Session().Messages.value(1).TempFile.isEmpty());
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_TRUE(window->BtnReadAll->isEnabled());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(server_->Received(),
              "user u\r\nPASS p\r\nSTAT\r\nUIDL\r\nTOP 1 0\r\nTOP 2 0\r\nQUIT\r\n");
}

// While a read waits for its reply the message buttons are enabled; a click on one is
// refused with the beep.
TEST_F(OneDialogueTest, TheButtonsAreRefusedWhileAReadWaits) {
    server_ = std::make_unique<ScriptedServer>(
        Script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 2 400"),
               NoUidl(), Top(1, "one"), Top(2, "two"), ExpectLine("RETR 1"), Hold(),
               MultiLineReply("+OK", "Subject: one\r\n\r\nbody"), ExpectLine("QUIT")});
    window->Config().Pop3Port = server_->port();
    ClickConnect();
    prompts.Clear();
    Select({0});
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server_->Holding()) return;
        poll.stop();
        for (QToolButton* button : {window->BtnReadAll, window->BtnViewTop, window->BtnDelete}) {
            ASSERT_TRUE(button->isEnabled());
            QTest::mouseClick(button, Qt::LeftButton);
        }
        server_->Release();
    });
    poll.start();
    window->MnuMessageReadAll->trigger();
    Settle();
    EXPECT_EQ(prompts.Beeps(), 3);
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_TRUE(server_->Received().endsWith("TOP 2 0\r\nRETR 1\r\n"))
        << server_->Received().data();
    ASSERT_EQ(starter.started.size(), 1);
    EXPECT_EQ(ListLines(), (QStringList{"one, Ann", "two, Ann"}));
    EXPECT_EQ(TempFiles().size(), 1);
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// A check the timer would start while another dialogue runs without a connection (here: the
// box that tells of a server that closed mid-check) is refused, and is due at the next tick.
TEST_F(OneDialogueTest, ATimerCheckDuringAnErrorBoxIsRefusedAndComesAtTheNextTick) {
    server_ = std::make_unique<ScriptedServer>(Script{
        Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 1 100"), NoUidl(),
        ExpectLine("TOP 1 0"), Close(), NextConnection(), Greeting("+OK"), Pop3Login("u", "p"),
        ExpectLine("STAT"), Reply("+OK 1 100"), NoUidl(), Top(1, "one"), ExpectLine("QUIT")});
    window->Config().Pop3Port = server_->port();
    window->Config().CheckPeriod = 1;
    int beepsInBox = -1;
    prompts.onMessage = [&](const ShownMessage& m) {
        if (m.text != "The server closed the connection.") return;
        window->Timer1Timer();
        beepsInBox = prompts.Beeps();
        EXPECT_EQ(server_->ConnectionCount(), 1);
    };
    ClickConnect();
    EXPECT_EQ(beepsInBox, 2);  // the error's own beep and the refused check
    EXPECT_FALSE(window->BtnConnect->isChecked());
    prompts.onMessage = nullptr;
    window->Timer1Timer();
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 2);
    EXPECT_EQ(ListLines(), QStringList{"one, Ann"});
    window->MnuFileConnect->trigger();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
}

// A server that ends an idle session (RFC 1939 allows it after ten minutes) leaves the window
// ready to connect: the button up, the File menu offering to connect, and the next tick
// checks. The list of the closed session stays until that check replaces it.
TEST_F(OneDialogueTest, AfterTheServerClosesAnIdleSessionTheNextTickChecks) {
    server_ = std::make_unique<ScriptedServer>(
        Script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 1 100"),
               NoUidl(), Top(1, "old"), Hold(), Reply("-ERR Disconnected for inactivity."), Close(),
               NextConnection(), Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"),
               Reply("+OK 1 100"), NoUidl(), Top(1, "new"), ExpectLine("QUIT")});
    window->Config().Pop3Port = server_->port();
    window->Config().CheckPeriod = 2;
    ClickConnect();
    ASSERT_TRUE(window->BtnConnect->isChecked());
    prompts.Clear();
    window->Timer1Timer();  // one minute: nothing due yet
    Settle();
    server_->Release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->BtnConnect->isChecked(); }, 5000));
    EXPECT_EQ(window->MnuFileConnect->text(), "&Get messages");
    EXPECT_FALSE(window->BtnReadAll->isEnabled());
    EXPECT_EQ(ListLines(), QStringList{"old, Ann"});
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();

    window->Timer1Timer();  // the second minute: due, and nothing is open
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 2);
    EXPECT_TRUE(window->BtnConnect->isChecked());
    EXPECT_EQ(ListLines(), QStringList{"new, Ann"});
    EXPECT_EQ(window->MnuFileConnect->text(), "&Disconnect from server");
    window->MnuFileConnect->trigger();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
}

}  // namespace
