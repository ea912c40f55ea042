// The main window's commands that open the message window, against a scripted POP3 server:
// Read message(s), Enter on a line and Read top open it (the option Read messages in text
// viewer starts the viewer instead), its Reply and Redirect run the main window's
// composition, and neither the end of the session nor the end of the main window leaves it
// touching what is gone.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "app/message_window.h"
#include "mailbox/message_ops.h"
#include "sending/compose_window.h"
#include "support/mime_fixtures.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

const QByteArray kMessage = MimeFixture("qp-iso-8859-2.eml");

// Login, STAT and the header scan of two messages.
Script CheckOfTwo() {
    return Script{Greeting("+OK ready"), Pop3Login("u", "p"),
                  ExpectLine("STAT"),    Reply("+OK 2 900"),
                  NoUidl(),
                  ExpectLine("TOP 1 0"), TopReply("From: Ann Example <ann@example.org>\r\n"
                                                  "Subject: =?iso-8859-2?q?Dobr=FD_den?=\r\n"),
                  ExpectLine("TOP 2 0"), TopReply("Subject: two\r\n")};
}

class MessageWindowSessionTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(temp.isValid());
        ShowSessionWindow();
        window->MnuOptionsReadInViewer->setChecked(false);
    }

    void TearDown() override { window.reset(); }

    void Connect(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
        window->BtnConnect->setChecked(true);
        Settle();
        ASSERT_EQ(ListLines().size(), 2);
        prompts.Clear();
    }

    // The one message window open, once it shows its message.
    FrmMessage* TheWindow() {
        const QList<FrmMessage*> open = window->Readers().Windows();
        EXPECT_EQ(open.size(), 1);
        if (open.size() != 1) return nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return open[0]->Loaded(); }, 10000));
        return open[0];
    }

    // Checks the two messages, selects the first and reads it (kMessage) with Read
    // message(s); returns the message window that shows it (TheWindow).
    FrmMessage* ReadFirst() {
        Connect(Script{CheckOfTwo(), ExpectLine("RETR 1"), MultiLineReply("+OK", kMessage),
                       Pop3Quit()});
        Select({0});
        window->MnuMessageReadAll->trigger();
        Settle();
        return TheWindow();
    }

    QList<FrmSend*> SendWindows() {
        QList<FrmSend*> shown;
        for (FrmSend* send : window->findChildren<FrmSend*>())
            if (send->isVisible()) shown.append(send);
        return shown;
    }

    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(MessageWindowSessionTest, ReadOpensTheWindowAndTheOptionKeepsTheViewer) {
    FrmMessage* shown = ReadFirst();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(shown->IsTop());
    EXPECT_EQ(shown->LblSubject->text(), QString("Dobr\u00fd den"));
    EXPECT_TRUE(shown->TxtBody->toPlainText().contains(QString("\u017elu\u0165ou\u010dk\u00fd")));
    EXPECT_TRUE(starter.started.isEmpty());
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();

    // With the option, the same message goes to the viewer (its file is reused).
    window->MnuOptionsReadInViewer->trigger();
    ASSERT_TRUE(window->MnuOptionsReadInViewer->isChecked());
    window->MnuMessageReadAll->trigger();
    Settle();
    ASSERT_EQ(starter.started.size(), 1);
    EXPECT_EQ(starter.started[0].program, "viewer");
    EXPECT_EQ(starter.started[0].arguments, QStringList{window->Session().Messages[1].TempFile});
    EXPECT_EQ(window->Readers().Windows().size(), 1);
    // The option is kept in the settings file.
    window->SaveSettings();
    OptionMarks marks;
    ReadOptionMarks(window->Config().IniFilePath, marks);
    EXPECT_TRUE(marks.ReadInTextViewer);

    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageWindowSessionTest, EnterOnALineOpensTheWindow) {
    Connect(Script{CheckOfTwo(), ExpectLine("RETR 2"),
                   MultiLineReply("+OK", "Subject: two\r\n\r\nsecond\r\n"), Pop3Quit()});
    QAbstractItemView* list = window->LstMessages;
    list->setFocus();
    list->setCurrentIndex(list->model()->index(1, 0));
    Select({1});
    QTest::keyClick(list, Qt::Key_Return);
    Settle();
    FrmMessage* shown = TheWindow();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->LblSubject->text(), "two");
    EXPECT_TRUE(shown->TxtBody->toPlainText().contains("second"));
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageWindowSessionTest, ReadTopShowsTheTopInTheWindow) {
    Connect(Script{
        CheckOfTwo(), ExpectLine("TOP 1 10"),
        MultiLineReply("+OK", kMessage.left(kMessage.indexOf("\r\n\r\n") + 4) + "Dobr=FD den,\r\n"),
        Pop3Quit()});
    Select({0});
    window->MnuMessageReadTop->trigger();
    Settle();
    FrmMessage* shown = TheWindow();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->IsTop());
    EXPECT_TRUE(shown->windowTitle().startsWith(QString("Top of: Dobr\u00fd den")))
        << shown->windowTitle().toStdString();
    EXPECT_TRUE(shown->LblTop->isVisible());
    EXPECT_TRUE(shown->TxtBody->toPlainText().contains(QString("Dobr\u00fd den,")));
    EXPECT_TRUE(starter.started.isEmpty());
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MessageWindowSessionTest, TheWindowsCommandsComposeFromTheListedMessage) {
    FrmMessage* shown = ReadFirst();
    ASSERT_NE(shown, nullptr);
    // The list's current line is another one: the window's message is the one replied to.
    Select({1});
    shown->MnuMessageReply->trigger();
    Settle();
    ASSERT_EQ(SendWindows().size(), 1);
    EXPECT_EQ(SendWindows()[0]->TxtSubject->text(), QString("Re: Dobr\u00fd den"));
    EXPECT_EQ(SendWindows()[0]->TxtTo->text(), "ann@example.org");
    shown->MnuMessageRedirect->trigger();
    Settle();
    EXPECT_EQ(SendWindows().size(), 2);
    // The message's file served both: no second RETR.
    EXPECT_EQ(server_->Received().count("RETR"), 1);

    // Once the session has ended and its list with it, the window says so.
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
    prompts.Clear();
    for (FrmSend* send : SendWindows()) send->hide();
    shown->MnuMessageForward->trigger();
    Settle();
    EXPECT_TRUE(SendWindows().isEmpty());
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("no longer in the list"))
        << prompts.Messages()[0].text.toStdString();
    // Its source is still at hand, in a file of its own.
    shown->MnuViewSource->trigger();
    ASSERT_EQ(starter.started.size(), 1);
    const QString copy = starter.started[0].arguments.last();
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), kMessage);
}

TEST_F(MessageWindowSessionTest, AfterTheSessionEndedTheWindowFindsItsMessageByItsId) {
    // The timer's session ends when idle; Read logs in again; before the window's Reply,
    // another client has removed message 1, so the window's message is number 1 now.
    window->Config().IdleSeconds = 0;
    window->Config().CheckPeriod = 1;
    window->MnuOptionsActivateRules->setChecked(false);
    server_ = std::make_unique<ScriptedServer>(Script{
        Pop3Listing({"A", "B"}, {100, 200}), ExpectLine("TOP 1 0"), TopReply("Subject: one\r\n"),
        ExpectLine("TOP 2 0"), TopReply("From: Ann <ann@example.org>\r\nSubject: two\r\n"),
        Pop3Quit(), NextConnection(), Pop3Listing({"A", "B"}, {100, 200}), ExpectLine("RETR 2"),
        MultiLineReply("+OK", kMessage), Pop3Quit(), NextConnection(), Pop3Listing({"B"}, {200}),
        Pop3Quit()});
    window->Config().Pop3Port = server_->port();
    auto idle = [&] {
        return QTest::qWaitFor([&] { return !window->Session().Socket().IsConnected(); }, 5000);
    };
    window->Timer1Timer();
    Settle();
    ASSERT_TRUE(idle());
    ASSERT_EQ(ListLines(), (QStringList{"one, ", "two, Ann"}));
    Select({1});
    window->MnuMessageReadAll->trigger();
    Settle();
    FrmMessage* shown = TheWindow();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(idle());
    prompts.Clear();

    shown->MnuMessageReply->trigger();
    Settle();
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(ListLines(), QStringList{"two, Ann"});
    ASSERT_EQ(SendWindows().size(), 1);
    EXPECT_EQ(SendWindows()[0]->TxtSubject->text(), "Re: two");
    EXPECT_EQ(SendWindows()[0]->TxtTo->text(), "ann@example.org");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(ScriptDone(*server_));
    // The file of the first session served the reply.
    EXPECT_FALSE(server_->Received(2).contains("RETR"));
}

TEST_F(MessageWindowSessionTest, TheWindowsEndWithTheMainWindow) {
    FrmMessage* shown = ReadFirst();
    ASSERT_NE(shown, nullptr);
    const QPointer<FrmMessage> watch(shown);
    window->close();
    EXPECT_FALSE(shown->isVisible());
    window.reset();
    EXPECT_TRUE(watch.isNull());
}

TEST(FindMessage, ByItsIdWhereverItIsNowElseByItsSummaryAtItsNumber) {
    auto info = [](const char* uid, const char* subject) {
        MessageInfo m;
        m.Uid = uid;
        m.Subject = subject;
        m.FromAddress = "ann@example.org";
        return m;
    };
    const MessageList before{MessageInfo{}, info("A", "one"), info("B", "two")};
    const MessageList renumbered{MessageInfo{}, info("B", "two")};
    const MessageList gone{MessageInfo{}, info("A", "one")};
    const MessageList noIds{MessageInfo{}, info("", "one"), info("", "two")};
    const MessageList otherAtTwo{MessageInfo{}, info("", "one"), info("", "three")};
    struct Case {
        const char* what;
        const MessageList& then;
        int number;
        const MessageList& now;
        int found;
    } cases[] = {
        {"the same list", before, 2, before, 2},
        {"its id at another number", before, 2, renumbered, 1},
        {"its id gone", before, 2, gone, 0},
        {"no ids, the same summary", noIds, 2, noIds, 2},
        {"no ids, another message at its number", noIds, 2, otherAtTwo, 0},
        {"no ids, its number gone", noIds, 2, gone, 0},
        {"no such record", before, 7, before, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindMessage(c.now, KeyOfMessage(c.then, c.number)), c.found) << c.what;
}

}  // namespace
