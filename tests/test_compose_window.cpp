// The compose window driven as a user drives it (offscreen): the Send button's checks, the
// close questions, closing during a send, direct sending, the custom replies and Insert file,
// the Edit menu, the least size and stretching, the remembered place; and the main window's
// commands that open it (new mail, feedback, Reply with Shift, Forward, Redirect).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/main_window.h"
#include "app/settings.h"
#include "platform/line_socket.h"
#include "platform/wait_for.h"
#include "text/message_display.h"
#include "sending/compose_window.h"
#include "sending/smtp_sender.h"
#include "support/refusing_port.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// The question a compose window asks when it is closed unsent. It is compared as a whole string,
// both by the close test here and by the main window's command tests, which close every window
// they open through it.
const QString kQuit = QStringLiteral("Quit without sending message?");

// The fixture for all tests of this file. The harness is a base class, so its `window`, `prompts`
// and `config` are reached by name in each test body, which gtest builds as a subclass. Tests
// queue an answer in `prompts` before the action that asks, then read back which boxes were shown.
class ComposeWindowTest : public ::testing::Test, protected WindowHarness {
  protected:
    // MakeWindow comes before the settings because they live in the window: Config() and
    // Composer() are reached through it. An ASSERT that fails here only returns from this
    // function, so a subclass that goes on after calling it has to look for the failure itself.
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(dir_.isValid());
        MakeWindow();
        window->Config().Account = QStringLiteral("ann@127.0.0.1");
        window->Config().RealName = QStringLiteral("Ann Example");
        window->Config().SmtpGateway = QStringLiteral("127.0.0.1");
        // All seven waits are set alike, so a test against a server that stays silent does not
        // hang on whatever waits the sender would use by itself.
        window->Composer().Context().waits = SmtpWaits{2000, 2000, 2000, 2000, 2000, 2000, 2000};
    }
    // The window goes while the fixture's members still exist, so the temporary folder is still
    // there when the window and its compose windows are destroyed.
    void TearDown() override { window.reset(); }

    // A new compose window; shown when `shown`.
    FrmSend* Open(bool shown = true) {
        // The caller does not own the result. Compose windows are children of the main window,
        // which is how SendWindows finds them, so any that a test leaves open goes with `window`
        // in TearDown.
        FrmSend* send = window->Composer().NewWindow();
        if (shown) send->show();
        return send;
    }

    // The compose windows that exist now (deleted ones are gone once deferred deletes ran).
    QList<FrmSend*> SendWindows() {
        // A window deleted through deleteLater stays a child until its DeferredDelete event is
        // delivered, and processEvents() called at the same loop level leaves that event waiting.
        // Without this call a window that was just closed could still be counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<FrmSend*>();
    }

    // Writes a file into the test's own folder and returns its full path, ready to be given as the
    // answer to a file dialog. The bytes go in untranslated, so a CR LF stays a CR LF, and a name
    // used twice is overwritten. The file is closed on return, before the caller can read it.
    QString Write(const QString& name, const QByteArray& bytes) {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    // Removed with everything in it when the fixture is destroyed, which is after TearDown has
    // dropped the window.
    QTemporaryDir dir_;
};

TEST_F(ComposeWindowTest, LoadsItsWidgetsAndTheHiddenSenderLine) {
    FrmSend* send = Open();
    EXPECT_EQ(send->windowTitle(), "Send mail");
    EXPECT_EQ(send->TxtFrom->text(), "Ann Example <ann@127.0.0.1>");
    // isVisible() is false for every child of a window that is not shown, so these two checks mean
    // something only because Open() has shown it. The loop below proves that the other widgets are
    // visible and leaves out LblInfo_1, the label hidden here.
    EXPECT_FALSE(send->TxtFrom->isVisible());
    EXPECT_FALSE(send->LblInfo[1]->isVisible());
    for (const char* name : {"TxtTo", "TxtSubject", "TxtCC", "TxtMsg", "BtnSend", "BtnCancel",
                             "LblInfo_0", "LblInfo_2", "LblInfo_3"}) {
        // Looks the widget up by object name rather than by member, so the names themselves are
        // checked too. Asking for QWidget lets one loop cover line edits, buttons and labels.
        auto* widget = send->findChild<QWidget*>(name);
        ASSERT_TRUE(widget) << name;
        EXPECT_TRUE(widget->isVisible()) << name;
    }
    EXPECT_EQ(send->MnuFileInsert->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_I));
    EXPECT_EQ(send->MnuEditDelete->shortcut(), QKeySequence(Qt::Key_Delete));
    // An empty tag means the window is idle; it holds kBusyMark while a send is running.
    EXPECT_EQ(send->Tag(), "");

    // Once laid out, the buttons keep their design margin to the right edge and the fields
    // end before them.
    QCoreApplication::processEvents();
    const double dpi = LogicalDpi(send);
    // The margin is what remains of the design width after both figures are taken off, converted
    // to pixels at this window's resolution. The comparison below allows one pixel either way for
    // the rounding from twips.
    const int margin = TwipsToPixels(kSendDesignWidthTwips - 6360 - 1335, dpi);
    EXPECT_NEAR(send->centralWidget()->width() - (send->BtnSend->x() + send->BtnSend->width()),
                margin, 1);
    EXPECT_LT(send->TxtTo->geometry().right(), send->BtnSend->x());
    EXPECT_LE(send->TxtMsg->geometry().bottom(), send->centralWidget()->height());
}

TEST_F(ComposeWindowTest, ToLeftEmptyOrBlankSendsNothing) {
    // A real listener whose port is the configured one: a send that wrongly got past the check
    // would leave a pending connection here, which is looked for at the end.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    window->Config().SmtpPort = server.serverPort();
    // The blank case shows that the field is judged by its content and not by its length: three
    // spaces are refused just like nothing at all.
    for (const char* to : {"", "   "}) {
        SCOPED_TRACE(to);
        prompts.Clear();
        FrmSend* send = Open();
        send->TxtTo->setText(to);
        // The focus is put elsewhere first, so finding it in TxtTo afterwards proves that the
        // refusal moved it there.
        send->TxtMsg->setFocus();
        EXPECT_TRUE(ClickSend(send));
        ASSERT_EQ(prompts.Messages().size(), 1);
        EXPECT_EQ(prompts.Messages()[0].text, "Please fill the To field.");
        EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Critical);
        EXPECT_EQ(send->focusWidget(), send->TxtTo);
        EXPECT_TRUE(send->isVisible());
    }
    // Gives the listener a chance to notice a connection; without it the check below could pass
    // merely because no event had been handled yet.
    QCoreApplication::processEvents();
    EXPECT_FALSE(server.hasPendingConnections());
}

TEST_F(ComposeWindowTest, QuitWithoutSendingAsksAndNoKeepsTheText) {
    FrmSend* send = Open();
    send->TxtMsg->setPlainText("draft");
    // The answer has to be queued before close(), since the question is asked and answered within
    // that call. With No, close() returns false and the window stays.
    prompts.AnswerNext(MsgResult::No);
    EXPECT_FALSE(send->close());
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].text, kQuit);
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Question);
    EXPECT_EQ(prompts.Messages()[0].buttons, MsgButtons::YesNo);
    EXPECT_TRUE(send->isVisible());
    EXPECT_EQ(send->TxtMsg->toPlainText(), "draft");

    // Escape is Cancel, which closes through the same question.
    prompts.AnswerNext(MsgResult::Yes);
    // The key press has to reach an active window for its Escape handling to work, so the test
    // waits for the activation instead of assuming it.
    send->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(send));
    QTest::keyClick(send->TxtMsg, Qt::Key_Escape);
    // The prompts were not cleared in between, so the list holds both questions: the one answered
    // No and the one raised by Escape.
    EXPECT_EQ(prompts.MessageTexts(), (QStringList{kQuit, kQuit}));
    EXPECT_TRUE(SendWindows().isEmpty());
}

TEST_F(ComposeWindowTest, ClosingDuringASendIsRefusedAndASecondSendIgnored) {
    // The server accepts the connection and then says nothing, which holds the send at its first
    // wait until the test acts.
    ScriptedServer server(Script{Silence()});
    window->Config().SmtpPort = server.port();
    FrmSend* send = Open();
    send->TxtTo->setText("b@y.test");
    QString tagDuringSend;
    // Starts as true so that the check after the send fails if the timer's code never ran. The
    // empty `tagDuringSend` serves the same purpose, as it differs from kBusyMark.
    bool closedDuringSend = true;
    QTimer poll;
    poll.setInterval(5);
    // Runs from the event loop while ClickSend is still waiting for the send to end, so everything
    // in it happens in the middle of that send. It returns without acting until the server has
    // seen the connection.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server.ConnectionCount() == 0) return;
        // Stopped before anything else, so the steps below run once even if one of them lets
        // events through.
        poll.stop();
        tagDuringSend = send->Tag();
        closedDuringSend = send->close();
        // Called directly, so it is the window's own busy check that has to ignore it. The single
        // connection counted below is the proof that no second send began.
        send->SendClicked();
        // Ends the first send with an error; without it the send would sit until one of its waits
        // ran out.
        server.CloseNow();
    });
    poll.start();
    EXPECT_TRUE(ClickSend(send));

    EXPECT_EQ(tagDuringSend, kBusyMark);
    EXPECT_FALSE(closedDuringSend);
    const QStringList texts = prompts.MessageTexts();
    // Three boxes in order: the refusal of the close, one during the failing send whose wording is
    // not compared here, and the window's own closing message. The ignored second send adds none.
    ASSERT_EQ(texts.size(), 3) << texts.join(" | ").toStdString();
    EXPECT_EQ(texts[0], "Please wait until the end of the communication.");
    EXPECT_TRUE(prompts.Messages()[0].awaited) << "the close does not wait for the box";
    EXPECT_EQ(texts[2],
              "Errors during sending.\n\nIf you wish to try again, press the Send button. If  "
              "not, select cancel.");
    EXPECT_TRUE(prompts.Messages()[2].awaited) << "the window's send never waits in a nested loop";
    EXPECT_EQ(server.ConnectionCount(), 1);
    // After a failure the window is ready for another try: still open, idle again, its socket
    // closed and the address kept.
    EXPECT_TRUE(send->isVisible());
    EXPECT_EQ(send->Tag(), "");
    EXPECT_FALSE(send->Socket1->IsOpenOrOpening());
    EXPECT_EQ(send->TxtTo->text(), "b@y.test");
}

// Two windows send at once, each on its own connection, and neither holds the other: the
// one that started first is stopped first and ends while the other still waits, which then
// ends by its own stop.
TEST_F(ComposeWindowTest, TwoWindowsSendSideBySideAndEndInAnyOrder) {
    ScriptedServer firstServer(Script{Silence()});
    ScriptedServer secondServer(Script{Silence()});
    FrmSend* first = Open();
    first->TxtTo->setText("b@y.test");
    FrmSend* second = Open();
    second->TxtTo->setText("c@y.test");
    bool firstEnded = false, secondEnded = false;
    QObject::connect(first, &FrmSend::SendEnded, [&] { firstEnded = true; });
    QObject::connect(second, &FrmSend::SendEnded, [&] { secondEnded = true; });

    // Both windows read the same SmtpPort setting. It may be pointed at the second server only
    // after the first window has connected, which is why the wait for firstServer stands between
    // the two sends.
    window->Config().SmtpPort = firstServer.port();
    first->SendClicked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstServer.ConnectionCount() == 1; }, 5000));
    window->Config().SmtpPort = secondServer.port();
    second->SendClicked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondServer.ConnectionCount() == 1; }, 5000));
    EXPECT_EQ(first->Tag(), kBusyMark);
    EXPECT_EQ(second->Tag(), kBusyMark);

    first->StopSending();
    EXPECT_TRUE(QTest::qWaitFor([&] { return firstEnded; }, 5000));
    EXPECT_EQ(first->Tag(), "");
    // The first send has ended by now, so this catches any design in which stopping one window
    // also ends, or has to wait for, the other. The second tag must still show its send as
    // running.
    EXPECT_FALSE(secondEnded) << "the second send still waits for its gateway";
    EXPECT_EQ(second->Tag(), kBusyMark);
    second->StopSending();
    EXPECT_TRUE(QTest::qWaitFor([&] { return secondEnded; }, 5000));
    EXPECT_EQ(second->Tag(), "");
    // A send stopped on purpose is not an error: neither window shows a box, and both stay open.
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
}

TEST_F(ComposeWindowTest, AWindowDestroyedDuringASendEndsItQuietly) {
    ScriptedServer server(Script{Silence()});
    window->Config().SmtpPort = server.port();
    // A QPointer turns null when the window is destroyed, so the test can see the deletion without
    // touching a dead object.
    QPointer<FrmSend> send = Open();
    send->TxtTo->setText("b@y.test");
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server.ConnectionCount() == 0) return;
        poll.stop();
        // The window is destroyed at once, not through deleteLater, and while its send is
        // suspended waiting for the server. This is the hardest moment for code that resumes later
        // and might still use the window.
        delete send.data();
    });
    poll.start();
    send->SendClicked();

    EXPECT_TRUE(QTest::qWaitFor([&] { return send.isNull(); }, 10000));
    // The socket's end resumes the suspended send from the event loop: it ends now, and
    // touches nothing of the window.
    QCoreApplication::sendPostedEvents();
    // An ended window has nobody to tell, so the broken-off send must not raise an error box
    // either.
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_TRUE(SendWindows().isEmpty());
}

// The body goes out as it came unless the user edits it; even then the text box's text is
// taken without turning a no-break space into a blank.
TEST_F(ComposeWindowTest, WhatTheUserDidNotEditGoesOutAsItCame) {
    // The date and the message id go into the message text. Both are fixed so that the script can
    // compare the sent data byte for byte with what MessageData builds from the same values.
    const QDateTime date(QDate(2026, 12, 22), QTime(13, 38, 55), Qt::UTC);
    window->Composer().Context().now = [date] { return date; };
    window->Composer().Context().messageId = [](const QString&, const QDateTime&) {
        return QStringLiteral("<id1@example.com>");
    };
    // The no-break space is the probe: Qt's toPlainText() returns it as an ordinary blank, so a
    // body read back that way would go out changed. The CR LF checks the line ends along the same
    // path.
    const QString body = QStringLiteral("a\u00a0b\r\nline");
    const struct {
        const char* name;
        bool sendNow;
        QString typed;  // put in front of the text by the user
    } cases[] = {{"sent without a window", true, ""},
                 {"a window sent as it was filled", false, ""},
                 {"a window the user wrote in", false, "Hi "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message the server must receive. In the third case typed + body is "Hi a", the
        // no-break space, then "b" and the second line, so text the user did not touch has to
        // survive an edit made elsewhere.
        const MailFields sent{QStringLiteral("Ann Example <ann@127.0.0.1>"), "b@y.test", "", "s",
                              c.typed + body};
        ScriptedServer server(Script{
            Greeting("220 mx.test"), ExpectLine("HELO " + HeloName().toUtf8()), Reply("250 ok"),
            ExpectLine("MAIL FROM:<ann@[127.0.0.1]>"), Reply("250 ok"),
            ExpectLine("RCPT TO:<b@y.test>"), Reply("250 ok"), ExpectLine("DATA"),
            Reply("354 go"), Expect(MessageData(sent, "", date, "<id1@example.com>")),
            Reply("250 queued"), ExpectLine("QUIT"), Reply("221 bye")});
        // Each case has a server of its own, gone at the end of the pass, so the port is set anew
        // every time.
        window->Config().SmtpPort = server.port();
        // With sendNow the message goes out without a window ever being shown to the user.
        // Otherwise this opens a filled window, and the send happens only at the click below.
        WaitFor(window->Composer().OpenComposeLater(OutgoingMessage{body, "s", "b@y.test", ""}, c.sendNow));
        if (!c.sendNow) {
            const QList<FrmSend*> windows = SendWindows();
            ASSERT_EQ(windows.size(), 1);
            windows[0]->TxtMsg->moveCursor(QTextCursor::Start);
            // Typing an empty string presses no key. The second case therefore sends a window
            // whose text was never edited, and only the third goes through the edited path.
            QTest::keyClicks(windows[0]->TxtMsg, c.typed);
            EXPECT_TRUE(ClickSend(windows[0]));
        }
        EXPECT_TRUE(ScriptDone(server));
        // In UTF-8 the no-break space is the bytes C2 A0, which quoted-printable writes as =C2=A0.
        // A plain "a b" here would mean it had been lost.
        EXPECT_TRUE(server.Received().contains("a=C2=A0b")) << Printable(server.Received()).toStdString();
        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
        // A window closes by itself after a successful send, without asking whether to quit.
        EXPECT_TRUE(SendWindows().isEmpty());
    }
}

// A redirect shows the message, but sends the original as it came: its text and subject
// cannot be edited, and nothing can be inserted into it.
TEST_F(ComposeWindowTest, ARedirectWindowShowsTheMessageReadOnly) {
    OutgoingMessage redirect{"body\r\n", "Plans", "", ""};
    // Filling Resend is what makes this a redirect. The second message below leaves it empty and
    // opens an ordinary window that can be edited.
    redirect.Resend = "From: b@x.test\r\nSubject: Plans\r\n\r\nbody\r\n";
    window->Composer().OpenCompose(redirect);
    const QList<FrmSend*> windows = SendWindows();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_TRUE(windows[0]->TxtMsg->isReadOnly());
    EXPECT_TRUE(windows[0]->TxtSubject->isReadOnly());
    // The recipient stays open to editing: a redirect arrives without one and cannot be sent until
    // the user gives it.
    EXPECT_FALSE(windows[0]->TxtTo->isReadOnly());
    EXPECT_FALSE(windows[0]->MnuFileInsert->isEnabled());
    EXPECT_FALSE(windows[0]->MnuFileCustom->isEnabled());
    EXPECT_EQ(windows[0]->TxtMsg->toPlainText(), "body\n");

    window->Composer().OpenCompose(OutgoingMessage{"body", "Plans", "", ""});
    const QList<FrmSend*> both = SendWindows();
    ASSERT_EQ(both.size(), 2);
    EXPECT_FALSE(both[1]->TxtMsg->isReadOnly());
    EXPECT_TRUE(both[1]->MnuFileInsert->isEnabled());
}

TEST_F(ComposeWindowTest, AFailedDirectSendShowsOnlyTheSendersMessage) {
    const RefusingPort closed;
    window->Config().SmtpPort = closed.port();
    WaitFor(window->Composer().OpenComposeLater(OutgoingMessage{"hi", "s", "b@y.test", ""}, true));
    // Exactly one text: the "Errors during sending" advice to press Send again is left out, as
    // there is no window to press it in.
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"Not Connected"});
    EXPECT_TRUE(SendWindows().isEmpty());
    // A window that was never shown leaves the remembered place alone.
    EXPECT_FALSE(ReadWindowPosition(window->Config().IniFilePath, "Send Position").Left);
}

TEST_F(ComposeWindowTest, CustomReplyItemsInRuleOrder) {
    const QString a = Write("a.txt", "Thanks!");
    const QString amp = Write("b&c.txt", "B and C");
    RuleRecord reply;
    reply.Name = "r";
    reply.RuleType = RuleReply;
    RuleList& rules = window->Rules();
    // Appends a copy of the sample reply rule with the given differences, so each call below shows
    // only what sets its rule apart.
    auto add = [&](qint16 type, const QString& file, qint16 deleted = 0, const QString& name = "r") {
        RuleRecord rule = reply;
        rule.RuleType = type;
        rule.File = file;
        rule.Deleted = deleted;
        rule.Name = name;
        rules.append(rule);
    };
    // Of these seven rules three become menu items: both rules for `a`, as duplicates are kept,
    // and the one for `amp`. The forward, the blank file name, the deleted rule and the one
    // without a name are each left out for that single reason.
    add(RuleReply, a);
    add(RuleForward, "x@y.test");
    add(RuleReply, a);
    add(RuleReply, amp);
    add(RuleReply, "  ");
    add(RuleReply, dir_.filePath("deleted.txt"), -1);
    add(RuleReply, dir_.filePath("unnamed.txt"), 0, "");

    FrmSend* send = Open();
    // Three items plus entry 0, a placeholder that is hidden as soon as there is a real item. The
    // index in the list is also the number in the object name.
    ASSERT_EQ(send->MnuFileCustomReplyFile.size(), 4);
    EXPECT_FALSE(send->MnuFileCustomReplyFile[0]->isVisible());
    EXPECT_EQ(send->MnuFileCustomReplyFile[1]->text(), a);
    EXPECT_EQ(send->MnuFileCustomReplyFile[2]->text(), a);
    // A single "&" in a menu text marks the next letter as its shortcut and is not shown; doubled,
    // it appears as the one "&" of the file name.
    EXPECT_EQ(send->MnuFileCustomReplyFile[3]->text(), QString(amp).replace("&", "&&"));
    EXPECT_EQ(send->MnuFileCustomReplyFile[3]->objectName(), "MnuFileCustomReplyFile_3");

    // The file goes in at the caret, in place of the selection.
    send->TxtMsg->setPlainText("Dear X,\nbye");
    QTextCursor cursor = send->TxtMsg->textCursor();
    // Positions 5 to 6 of "Dear X," hold just the "X", so the file's text has to replace that
    // letter and leave the comma and the next line alone.
    cursor.setPosition(5);
    cursor.setPosition(6, QTextCursor::KeepAnchor);
    send->TxtMsg->setTextCursor(cursor);
    send->MnuFileCustomReplyFile[3]->trigger();
    EXPECT_EQ(send->TxtMsg->toPlainText(), "Dear B and C,\nbye");

    // Keeps only the record at index 0, which is never offered as a reply. The placeholder, hidden
    // before, now appears with its own text and cannot be chosen.
    rules.resize(1);
    FrmSend* none = Open();
    ASSERT_EQ(none->MnuFileCustomReplyFile.size(), 1);
    EXPECT_EQ(none->MnuFileCustomReplyFile[0]->text(), "No custom replies were made");
    EXPECT_FALSE(none->MnuFileCustomReplyFile[0]->isEnabled());
}

TEST_F(ComposeWindowTest, InsertFile) {
    FrmSend* send = Open();
    send->TxtMsg->setPlainText("ab");
    QTextCursor cursor = send->TxtMsg->textCursor();
    // The caret stands between "a" and "b", so the inserted text must start after the "a" and push
    // the "b" behind its last line end. The file's CR LF comes out as the text box's single line
    // feed.
    cursor.setPosition(1);
    send->TxtMsg->setTextCursor(cursor);

    prompts.AnswerNextFile(Write("in.txt", "line 1\r\nline 2\r\n"));
    send->MnuFileInsert->trigger();
    EXPECT_EQ(send->TxtMsg->toPlainText(), "aline 1\nline 2\nb");
    EXPECT_EQ(prompts.FileFilters(), QStringList{kInsertFileFilter});

    // An empty answer is a cancelled dialog, which is silent. The one message and one beep counted
    // below therefore belong to the missing file alone.
    prompts.AnswerNextFile("");
    send->MnuFileInsert->trigger();
    prompts.AnswerNextFile(dir_.filePath("missing.txt"));
    send->MnuFileInsert->trigger();
    EXPECT_EQ(send->TxtMsg->toPlainText(), "aline 1\nline 2\nb");
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::None);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("missing.txt"));
    EXPECT_EQ(prompts.Beeps(), 1);
}

// Attach file, beside Insert file: the file goes into the list with its name and size, not
// into the text; the list takes its room from the bottom of the text and gives it back.
TEST_F(ComposeWindowTest, AttachFileListsTheFileAndRemoveTakesItOut) {
    FrmSend* send = Open();
    send->TxtMsg->setPlainText("ab");
    QCoreApplication::processEvents();
    // Taken after the layout has settled and before any attachment; the last check of this test
    // measures against this height.
    const QRect textAlone = send->TxtMsg->geometry();
    EXPECT_FALSE(send->LstAttachments->isVisible());
    EXPECT_FALSE(send->BtnRemoveAttachment->isVisible());
    EXPECT_TRUE(send->BtnAttach->isVisible());

    const QString name = QStringLiteral("Zpr\u00e1va \u010d. 1.pdf");
    const QByteArray pdf = "%PDF-1.4\n%\xc3\xa4\xc3\xbc\n" + QByteArray(3000, 'x');
    prompts.AnswerNextFile(Write(name, pdf));
    send->MnuFileAttach->trigger();
    prompts.AnswerNextFile(Write("notes.txt", "line\n"));
    // The first file came in through the menu and this one through the button; the two equal
    // filters show that both open the same dialog.
    QTest::mouseClick(send->BtnAttach, Qt::LeftButton);
    EXPECT_EQ(prompts.FileFilters(), (QStringList{kInsertFileFilter, kInsertFileFilter}));
    EXPECT_EQ(send->TxtMsg->toPlainText(), "ab");
    ASSERT_EQ(send->Attachments().size(), 2);
    // Compares the whole record: the bare file name without its folder, the content type, and the
    // bytes unchanged, including those that are not ASCII.
    EXPECT_EQ(send->Attachments()[0],
              (OutgoingAttachment{name, QStringLiteral("application/pdf"), pdf}));
    EXPECT_EQ(send->Attachments()[1].ContentType, "text/plain");
    ASSERT_TRUE(send->LstAttachments->isVisible());
    ASSERT_EQ(send->LstAttachments->count(), 2);
    EXPECT_EQ(send->LstAttachments->item(0)->text(), name + " (" + SizeText(pdf.size()) + ")");
    EXPECT_EQ(send->LstAttachments->item(1)->text(), "notes.txt (5 bytes)");
    EXPECT_LT(send->TxtMsg->geometry().bottom(), send->LstAttachments->geometry().top());
    EXPECT_LE(send->LstAttachments->geometry().bottom(), send->centralWidget()->height());
    EXPECT_TRUE(send->BtnRemoveAttachment->isVisible());
    EXPECT_FALSE(send->BtnRemoveAttachment->isEnabled());

    // Cancelled, missing: nothing attached; a missing file is told as Insert file tells it.
    prompts.AnswerNextFile("");
    send->MnuFileAttach->trigger();
    prompts.AnswerNextFile(dir_.filePath("missing.bin"));
    send->MnuFileAttach->trigger();
    EXPECT_EQ(send->Attachments().size(), 2);
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::None);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("missing.bin"));
    EXPECT_EQ(prompts.Beeps(), 1);

    // The list stretches with the window.
    send->resize(send->size() + QSize(100, 80));
    QCoreApplication::processEvents();
    EXPECT_EQ(send->LstAttachments->width(), send->TxtMsg->width());
    EXPECT_LT(send->TxtMsg->geometry().bottom(), send->LstAttachments->geometry().top());
    EXPECT_EQ(send->BtnRemoveAttachment->x(), send->BtnSend->x());

    // Remove works on the selected row, so its button is enabled only from here on.
    send->LstAttachments->item(0)->setSelected(true);
    EXPECT_TRUE(send->BtnRemoveAttachment->isEnabled());
    QTest::mouseClick(send->BtnRemoveAttachment, Qt::LeftButton);
    ASSERT_EQ(send->Attachments().size(), 1);
    EXPECT_EQ(send->Attachments()[0].FileName, "notes.txt");
    // The row left over has moved up to index 0, and it has to be selected before Remove can be
    // used again.
    send->LstAttachments->item(0)->setSelected(true);
    QTest::mouseClick(send->BtnRemoveAttachment, Qt::LeftButton);
    EXPECT_TRUE(send->Attachments().isEmpty());
    EXPECT_FALSE(send->LstAttachments->isVisible());
    // With the list gone, the text box has all its room back plus the 80 pixels the window grew
    // by. Any other height would mean the list's space had not been returned.
    EXPECT_EQ(send->TxtMsg->height(), textAlone.height() + 80);
}

// A file that alone passes the limit is not even read whole; attachments that pass it
// together are refused at Send with a message, before any connection is made.
TEST_F(ComposeWindowTest, AttachmentsOverTheLimitAreRefusedBeforeConnecting) {
    ScriptedServer server(Script{Silence()});
    window->Config().SmtpPort = server.port();
    window->Config().AttachmentLimitMb = 1;
    // One megabyte counts as 2^20, or 1,048,576 bytes.
    const qint64 limit = qint64(1) << 20;
    const QString big = dir_.filePath("big.bin");
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Sets the length without writing the content: 1,048,577 bytes, one more than allowed,
        // which tests the exact edge.
        ASSERT_TRUE(file.resize(limit + 1));
    }
    FrmSend* send = Open();
    send->TxtTo->setText("bert@example.net");
    prompts.AnswerNextFile(big);
    send->MnuFileAttach->trigger();
    EXPECT_TRUE(send->Attachments().isEmpty());
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("big.bin")) << prompts.MessageTexts()[0].toStdString();

    prompts.Clear();
    prompts.AnswerNextFile(Write("half1.bin", QByteArray(limit / 2, 'a')));
    send->MnuFileAttach->trigger();
    // 524,288 and 524,289 bytes: each is well within the limit alone, so both can be attached, but
    // together they make 1,048,577, one byte too many. Only Send, which adds them up, can refuse
    // them.
    prompts.AnswerNextFile(Write("half2.bin", QByteArray(limit / 2 + 1, 'b')));
    send->MnuFileAttach->trigger();
    ASSERT_EQ(send->Attachments().size(), 2);
    EXPECT_TRUE(ClickSend(send));
    ASSERT_EQ(prompts.Messages().size(), 1) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Critical);
    EXPECT_TRUE(prompts.Messages()[0].text.contains(SizeText(limit)))
        << prompts.MessageTexts()[0].toStdString();
    // The message names the setting as well as the size, so the user knows what to change.
    EXPECT_TRUE(prompts.Messages()[0].text.contains("Attachment Limit MB"));
    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_FALSE(send->Socket1->IsOpenOrOpening());
    EXPECT_EQ(send->Tag(), "");
    EXPECT_TRUE(send->isVisible());

    // A window sent at once (a rule's forward) is refused the same way.
    prompts.Clear();
    OutgoingMessage forward{"text", "Fwd: big", "bert@example.net", ""};
    forward.Attachments = send->Attachments();
    // Sending at once has no window to return to, so the refusal shows in the false result as well
    // as in the single box.
    EXPECT_FALSE(WaitFor(window->Composer().OpenComposeLater(forward, true)));
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("Attachment Limit MB"));
    EXPECT_EQ(server.ConnectionCount(), 0);
}

// A forward's attachments fill the list and can be removed before sending; a redirect,
// which sends the original whole, takes no attachments.
TEST_F(ComposeWindowTest, AForwardListsItsAttachmentsAndARedirectTakesNone) {
    OutgoingMessage forward{"text", "Fwd: Plans", "", ""};
    forward.Attachments = {{"a.pdf", "application/pdf", "%PDF"}, {"b.png", "image/png", "PNG"}};
    window->Composer().OpenCompose(forward);
    OutgoingMessage redirect{"body\r\n", "Plans", "", ""};
    redirect.Resend = "From: b@x.test\r\nSubject: Plans\r\n\r\nbody\r\n";
    // The redirect is given the same attachments on purpose, so that its empty list below shows
    // they were dropped and not simply absent.
    redirect.Attachments = forward.Attachments;
    window->Composer().OpenCompose(redirect);
    const QList<FrmSend*> windows = SendWindows();
    ASSERT_EQ(windows.size(), 2);
    // The windows are told apart by subject, "Plans" against "Fwd: Plans", so the test does not
    // rely on the order in which they are found.
    FrmSend* send = windows[0]->TxtSubject->text() == "Plans" ? windows[1] : windows[0];
    FrmSend* resend = send == windows[0] ? windows[1] : windows[0];
    ASSERT_EQ(send->LstAttachments->count(), 2);
    EXPECT_EQ(send->LstAttachments->item(1)->text(), "b.png (3 bytes)");
    send->LstAttachments->item(0)->setSelected(true);
    QTest::mouseClick(send->BtnRemoveAttachment, Qt::LeftButton);
    EXPECT_EQ(send->Attachments(), QList<OutgoingAttachment>{forward.Attachments[1]});

    EXPECT_TRUE(resend->Attachments().isEmpty());
    EXPECT_FALSE(resend->LstAttachments->isVisible());
    EXPECT_FALSE(resend->MnuFileAttach->isEnabled());
    EXPECT_FALSE(resend->BtnAttach->isEnabled());
}

TEST_F(ComposeWindowTest, EditMenuFollowsTheFocusAndTheClipboard) {
    FrmSend* send = Open();
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    // This order is also the order of the true and false values compared below: Undo, Cut, Copy,
    // Paste, Delete.
    const QList<QAction*> all{send->MnuEditUndo, send->MnuEditCut, send->MnuEditCopy,
                              send->MnuEditPaste, send->MnuEditDelete};
    auto enabled = [&] {
        QList<bool> states;
        for (QAction* action : all) states << action->isEnabled();
        return states;
    };

    send->TxtTo->setFocus();
    send->UpdateEditMenu();
    // In a text field everything but Paste is on, as the clipboard was just emptied. With the
    // focus on a button, the next check finds all five off, since there is no text to act on.
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true, false, true}));

    send->BtnSend->setFocus();
    send->UpdateEditMenu();
    EXPECT_EQ(enabled(), (QList<bool>{false, false, false, false, false}));

    // Cut from To, paste into CC, undo the paste, delete a selection in the message; each
    // command as chosen from the opened menu.
    auto choose = [&](QAction* action) {
        send->UpdateEditMenu();
        action->trigger();
    };
    send->TxtTo->setText("ann@x.test");
    send->TxtTo->setFocus();
    send->TxtTo->setSelection(0, 3);
    choose(send->MnuEditCut);
    EXPECT_EQ(clipboard->text(), "ann");
    EXPECT_EQ(send->TxtTo->text(), "@x.test");
    send->TxtCC->setFocus();
    send->UpdateEditMenu();
    EXPECT_TRUE(send->MnuEditPaste->isEnabled());
    choose(send->MnuEditPaste);
    EXPECT_EQ(send->TxtCC->text(), "ann");
    choose(send->MnuEditUndo);
    EXPECT_EQ(send->TxtCC->text(), "");
    send->TxtMsg->setPlainText("one two");
    send->TxtMsg->setFocus();
    // Copying leaves the selection in place, so the Delete that follows removes the whole text
    // without selecting it again.
    send->TxtMsg->selectAll();
    choose(send->MnuEditCopy);
    EXPECT_EQ(clipboard->text(), "one two");
    choose(send->MnuEditDelete);
    EXPECT_EQ(send->TxtMsg->toPlainText(), "");
}

TEST_F(ComposeWindowTest, LeastSizeAndStretching) {
    FrmSend* send = Open();
    const double dpi = LogicalDpi(send);
    // The least size is given for the window with its frame, while Qt's minimum size leaves the
    // frame out, so the frame's share is taken off.
    const QSize extra = send->frameGeometry().size() - send->size();
    const QSize least(TwipsToPixels(kSendMinimumWidthTwips, dpi) - extra.width(),
                      TwipsToPixels(kSendMinimumHeightTwips, dpi) - extra.height());
    send->resize(10, 10);
    QCoreApplication::processEvents();
    EXPECT_EQ(send->minimumSize(), least);
    EXPECT_GE(send->width(), least.width());
    EXPECT_GE(send->height(), least.height());

    // A known size above the minimum, so that the step to 700 by 450 adds exactly 100 and 50
    // pixels. The buttons move right, the one-line fields widen, only the message box also grows
    // in height, and the label stays put.
    send->resize(600, 400);
    QCoreApplication::processEvents();
    const QPoint sendAt = send->BtnSend->pos(), cancelAt = send->BtnCancel->pos();
    const QSize to = send->TxtTo->size(), msg = send->TxtMsg->size();
    const QPoint label = send->LblInfo[0]->pos();
    send->resize(700, 450);
    QCoreApplication::processEvents();
    EXPECT_EQ(send->BtnSend->pos(), sendAt + QPoint(100, 0));
    EXPECT_EQ(send->BtnCancel->pos(), cancelAt + QPoint(100, 0));
    EXPECT_EQ(send->TxtTo->size(), to + QSize(100, 0));
    EXPECT_EQ(send->TxtSubject->width(), send->TxtTo->width());
    EXPECT_EQ(send->TxtMsg->size(), msg + QSize(100, 50));
    EXPECT_EQ(send->LblInfo[0]->pos(), label);
}

TEST_F(ComposeWindowTest, ThePlaceIsRememberedInSendPosition) {
    // Shown and closed as it came up.
    FrmSend* first = Open();
    const TwipsRect shown = ToTwips(OuterGeometry(first), LogicalDpi(first));
    // Marks the window as sent, which lets it close without the question about quitting.
    first->MessageSent = true;
    EXPECT_TRUE(first->close());
    EXPECT_EQ(ReadWindowPosition(window->Config().IniFilePath, "Send Position").Width,
              shown.Width);

    FrmSend* send = Open();
    send->move(40, 30);
    send->resize(620, 380);
    QCoreApplication::processEvents();
    // Read before the close, because the window must not be used afterwards. It is converted to
    // twips, the unit in which the place is stored.
    const TwipsRect expected = ToTwips(send->NormalGeometry(), LogicalDpi(send));
    send->MessageSent = true;  // as after a send: no question
    EXPECT_TRUE(send->close());
    EXPECT_TRUE(prompts.Messages().isEmpty());

    const StoredGeometry stored = ReadWindowPosition(window->Config().IniFilePath, "Send Position");
    EXPECT_EQ(stored.Left, expected.Left);
    EXPECT_EQ(stored.Top, expected.Top);
    EXPECT_EQ(stored.Width, expected.Width);
    EXPECT_EQ(stored.Height, expected.Height);
    EXPECT_EQ(stored.WindowState, 0);

    FrmSend* next = Open();
    QCoreApplication::processEvents();
    // The size went from pixels to twips and back, and has to come out at the same pixel count.
    EXPECT_EQ(next->size(), QSize(620, 380));
}

TEST_F(ComposeWindowTest, NewMailAndFeedbackCommandsOpenAWindow) {
    window->Config().SupportAddress = "help@k.test";
    window->MnuMessageSend->trigger();
    window->MnuHelpReport->trigger();
    const QList<FrmSend*> windows = SendWindows();
    ASSERT_EQ(windows.size(), 2);
    for (FrmSend* send : windows) EXPECT_TRUE(send->isVisible());
    // The empty To field tells the blank window from the report, which is addressed to the support
    // address set above.
    const FrmSend* blank = windows[0]->TxtTo->text().isEmpty() ? windows[0] : windows[1];
    const FrmSend* report = blank == windows[0] ? windows[1] : windows[0];
    EXPECT_EQ(blank->TxtSubject->text(), "");
    EXPECT_EQ(blank->TxtMsg->toPlainText(), "");
    EXPECT_EQ(report->TxtTo->text(), "help@k.test");
    EXPECT_EQ(report->TxtCC->text(), "");
    EXPECT_EQ(report->TxtSubject->text(), "Bug report");
    EXPECT_TRUE(report->TxtMsg->toPlainText().startsWith("Problem description: \n\nSteps"));
}

// The main window's Reply, Forward and Redirect on a listed message of a scripted POP3 server.
class ReplyCommandTest : public ComposeWindowTest {
  protected:
    void SetUp() override {
        ComposeWindowTest::SetUp();
        // The ASSERTs in the base SetUp leave only that function. Without this check the lines
        // below could use a window that was never made.
        if (HasFatalFailure()) return;
        UseAccount("u", "p");
        window->SetConnectedState(false);
        window->show();
    }
    void TearDown() override {
        // The window goes first, so that its connection is closed while the server at the other
        // end still exists.
        window.reset();
        server_.reset();
    }

    // A member and not a local, since the main window may still be connected when the test body
    // ends.
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(ReplyCommandTest, NoCurrentLineIsNoMessage) {
    // Nothing has been connected or listed, so there is no current row; the command must say so
    // and open nothing.
    window->MnuMessageReply->trigger();
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].text, "No message was selected");
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Critical);
    EXPECT_TRUE(SendWindows().isEmpty());
}

TEST_F(ReplyCommandTest, ReplyWithShiftForwardAndRedirectFetchTheMessageOnce) {
    // The script allows a single RETR and expects QUIT next, so a second fetch by any of the four
    // commands would break it. The sender, Sender and CC fields come only with the TOP answer, so
    // the addresses expected below are taken from the listing and not from the fetched text.
    server_ = std::make_unique<ScriptedServer>(Script{
        Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 1 100"),
        NoUidl(), ExpectLine("TOP 1 0"),
        TopReply("From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\nSender: list@x.test\r\n"
                 "CC: carl@z.test\r\n"),
        ExpectLine("RETR 1"), MultiLineReply("+OK", "Subject: Plans\r\n\r\nline one\r\n.dot\r\n"),
        ExpectLine("QUIT"), Reply("+OK bye")});
    window->Config().Pop3Port = server_->port();
    window->BtnConnect->setChecked(true);
    Settle();
    ASSERT_EQ(ListRows(*window), 1);
    SetCurrentListRow(*window, 0);
    // Drops whatever connecting may have shown, so the final count covers only the quit questions.
    prompts.Clear();

    // Shift is what adds the Sender and CC addresses to a reply. The forward is run with Shift
    // held too and must still leave both fields empty, as it has no effect there.
    struct Case {
        const char* name;
        std::function<void()> command;
        bool shift;
        QString to, cc, subject, body;
    } cases[] = {
        {"reply to all", [&] { QTest::mouseClick(window->BtnReply, Qt::LeftButton); }, true,
         "bea@x.test, list@x.test", "carl@z.test", "Re: Plans",
         "\n\nBea Bold wrote:\n>line one\n>.dot\n>"},
        {"reply", [&] { window->MnuMessageReply->trigger(); }, false, "bea@x.test", "",
         "Re: Plans", "\n\nBea Bold wrote:\n>line one\n>.dot\n>"},
        {"forward", [&] { QTest::mouseClick(window->BtnForward, Qt::LeftButton); }, true, "", "",
         "Fwd: Plans", "\n\nBea Bold wrote:\n>line one\n>.dot\n>"},
        {"redirect", [&] { window->MnuMessageRedirect->trigger(); }, false, "", "", "Plans",
         "line one\n.dot\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys.shift = c.shift;
        c.command();
        Settle();
        const QList<FrmSend*> windows = SendWindows();
        ASSERT_EQ(windows.size(), 1);
        FrmSend* send = windows[0];
        EXPECT_TRUE(send->isVisible());
        EXPECT_EQ(send->TxtTo->text().toStdString(), c.to.toStdString());
        EXPECT_EQ(send->TxtCC->text().toStdString(), c.cc.toStdString());
        EXPECT_EQ(send->TxtSubject->text().toStdString(), c.subject.toStdString());
        // Quoting puts ">" before every line, and the empty rest after the last line end counts as
        // one, hence the lone ">" that closes the quoted bodies. The redirect shows the text
        // unquoted.
        EXPECT_EQ(send->TxtMsg->toPlainText().toStdString(), c.body.toStdString());
        // Opening a reply must leave the record at index 0 of the rules as blank as it was.
        EXPECT_EQ(window->Rules()[0], RuleRecord{});
        // Each window is closed before the next command, since every pass expects to find exactly
        // one.
        prompts.AnswerNext(MsgResult::Yes);
        send->close();
    }
    EXPECT_EQ(prompts.MessageTexts(), (QStringList{kQuit, kQuit, kQuit, kQuit}));
    // Unchecking the button disconnects, which produces the QUIT that the script still waits for.
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

// A redirect carries the message itself: when it cannot be fetched, no window opens with an
// empty message to send, and the user has heard why.
TEST_F(ReplyCommandTest, ARedirectOfAMessageThatCannotBeFetchedOpensNothing) {
    server_ = std::make_unique<ScriptedServer>(Script{
        Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 1 100"),
        NoUidl(), ExpectLine("TOP 1 0"), TopReply("From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\n"),
        ExpectLine("RETR 1"), Reply("-ERR gone"), Silence()});
    window->Config().Pop3Port = server_->port();
    window->BtnConnect->setChecked(true);
    Settle();
    ASSERT_EQ(ListRows(*window), 1);
    SetCurrentListRow(*window, 0);
    prompts.Clear();

    window->MnuMessageRedirect->trigger();
    Settle();

    EXPECT_TRUE(SendWindows().isEmpty());
    // One box and no more: the failed fetch is reported once, and the redirect adds no message of
    // its own. Only the opening words are compared.
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.startsWith("Sorry, the mail server"))
        << prompts.Messages()[0].text.toStdString();
}

}  // namespace
