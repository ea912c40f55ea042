// Ending a send from outside, through the real main window: Stop in the status window and
// closing the main window end a redirect rule's send that waits for a gateway that accepted
// the connection and never greets, at once and without a word, and the rule run stops; and
// closing the main window with unsent compose windows open asks first, as each window's own
// close does.
#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/main_window.h"
#include "app/settings.h"
#include "sending/compose_window.h"
#include "support/rule_fixtures.h"
#include "support/sanitized.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

// Every reply is awaited this long: far longer than a stopped send may take.
constexpr int kLongWaitMs = 60000;

QByteArray Whole(int number) {
    return "From: S <s" + QByteArray::number(number) + "@example.com>\r\nSubject: m" +
           QByteArray::number(number) + "\r\n\r\nbody\r\n";
}

class SendInterruptedTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ShowSessionWindow();
        window->MnuOptionsActivateRules->setChecked(false);
        window->Config().SmtpGateway = QStringLiteral("127.0.0.1");
        window->Composer().Context().waits =
            SmtpWaits{kLongWaitMs, kLongWaitMs, kLongWaitMs, kLongWaitMs,
                      kLongWaitMs, kLongWaitMs, kLongWaitMs};
    }

    void TearDown() override {
        drivers.clear();
        window.reset();
        smtp_.reset();
        pop3_.reset();
    }

    // Lists two messages from a scripted POP3 server; `after` follows the header scan.
    void ListTwo(const Script& after) {
        Script script{Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"),
                      Reply("+OK 2 300"), NoUidl()};
        for (int i = 1; i <= 2; ++i)
            script += Script{ExpectLine("TOP " + QByteArray::number(i) + " 0"),
                             TopReply(Whole(i).left(Whole(i).indexOf("\r\n\r\n") + 2))};
        script += after;
        pop3_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = pop3_->port();
        ClickConnect();
        ASSERT_EQ(ListRows(*window), 2)
            << prompts.MessageTexts().join("|").toStdString();
        prompts.Clear();
    }

    std::unique_ptr<ScriptedServer> pop3_;
    std::unique_ptr<ScriptedServer> smtp_;
};

TEST_F(SendInterruptedTest, StopAndClosingEndASendThatWaitsForTheGreeting) {
    const struct {
        const char* name;
        bool close;  // else Stop
    } cases[] = {{"Stop in the status window", false}, {"closing the main window", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!window) SetUp();
        // The bottom line's message is fetched for the redirect; the top one never is.
        ListTwo(Script{ExpectLine("RETR 2"), MultiLineReply("+OK", Whole(2)), ExpectLine("QUIT"),
                       Reply("+OK bye")});
        smtp_ = std::make_unique<ScriptedServer>(Script{Silence()});
        window->Config().SmtpPort = smtp_->port();
        RuleRecord redirect = Rule("Away", RuleRedirect, CheckSubject, "m", 0);
        redirect.File = "rd@example.org";
        window->Rules() = RuleList{RuleRecord{}, redirect};
        QSignalSpy shutDown(window.get(), &FrmMain::ShutDown);

        QElapsedTimer connected;
        QElapsedTimer sinceAct;
        When([&] {
                 if (smtp_->ConnectionCount() == 1 && !connected.isValid()) connected.start();
                 return connected.isValid() && connected.elapsed() >= 300;
             },
             [&] {
                 EXPECT_TRUE(window->Status().isVisible());
                 sinceAct.start();
                 if (c.close)
                     window->close();
                 else
                     Stop();
             });
        window->MnuRulesActivate->trigger();
        Settle();

        ASSERT_TRUE(sinceAct.isValid()) << "the send never reached the gateway";
        EXPECT_LT(sinceAct.elapsed(), 2000 * kSanitizerStretch) << "ms from the request to the end";
        // Quietly: the user asked for it. The run stopped before the other message.
        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
        EXPECT_EQ(smtp_->ConnectionCount(), 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return smtp_->ClientClosed(); }, 2000));
        EXPECT_FALSE(window->Status().isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window->findChildren<FrmSend*>().isEmpty());
        if (c.close) {
            EXPECT_EQ(shutDown.count(), 1);
            EXPECT_TRUE(ScriptDone(*pop3_));
            TearDown();
        } else {
            EXPECT_EQ(shutDown.count(), 0);
            EXPECT_EQ(ListRows(*window), 2);
            ClickConnect();
            EXPECT_TRUE(ScriptDone(*pop3_));
        }
    }
}

TEST_F(SendInterruptedTest, StopEndsTheUsersSendAndKeepsTheWindow) {
    smtp_ = std::make_unique<ScriptedServer>(Script{Silence()});
    window->Config().SmtpPort = smtp_->port();
    window->Composer().OpenCompose(
        OutgoingMessage{QStringLiteral("text"), QStringLiteral("Hi"), "bob@example.org", ""});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<FrmSend*> windows = window->findChildren<FrmSend*>();
    ASSERT_EQ(windows.size(), 1);
    QElapsedTimer sinceStop;
    When([&] { return smtp_->ConnectionCount() == 1; },
         [&] {
             sinceStop.start();
             Stop();
         });

    EXPECT_TRUE(ClickSend(windows[0]));

    ASSERT_TRUE(sinceStop.isValid());
    EXPECT_LT(sinceStop.elapsed(), 2000 * kSanitizerStretch);
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_EQ(windows[0]->Tag(), "");
    EXPECT_EQ(windows[0]->TxtMsg->toPlainText(), "text");
    EXPECT_TRUE(QTest::qWaitFor([&] { return smtp_->ClientClosed(); }, 2000));
}

// Closing the main window asks about compose windows whose message was not sent, as their
// own close does; No keeps the program and every window as it is.
TEST_F(SendInterruptedTest, ClosingAsksAboutUnsentMessages) {
    const struct {
        const char* name;
        int windows;        // shown compose windows with unsent text
        bool hiddenToo;     // and a window made but never shown
        MsgResult answer;
        QStringList asked;  // the questions shown
        bool closes;
    } cases[] = {
        {"no compose window", 0, true, MsgResult::Yes, {}, true},
        {"one, No", 1, false, MsgResult::No, {"Quit without sending message?"}, false},
        {"one, Yes", 1, false, MsgResult::Yes, {"Quit without sending message?"}, true},
        {"two, No", 2, false, MsgResult::No, {"Quit without sending 2 messages?"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!window) SetUp();
        QList<QPointer<FrmSend>> opened;
        for (int i = 0; i < c.windows; ++i) {
            FrmSend* send = window->Composer().NewWindow();
            send->TxtMsg->setPlainText(QStringLiteral("draft %1").arg(i));
            send->show();
            opened << send;
        }
        if (c.hiddenToo) window->Composer().NewWindow();
        QSignalSpy shutDown(window.get(), &FrmMain::ShutDown);
        if (!c.asked.isEmpty()) prompts.AnswerNext(c.answer);

        window->MnuFileExit->trigger();

        EXPECT_EQ(prompts.MessageTexts(), c.asked);
        for (const ShownMessage& m : prompts.Messages()) {
            EXPECT_EQ(m.icon, MsgIcon::Question);
            EXPECT_EQ(m.buttons, MsgButtons::YesNo);
        }
        EXPECT_EQ(shutDown.count(), c.closes ? 1 : 0);
        EXPECT_EQ(window->isVisible(), !c.closes);
        for (const QPointer<FrmSend>& send : opened) {
            ASSERT_TRUE(send);
            EXPECT_EQ(send->isVisible(), !c.closes);
        }
        prompts.Clear();
        TearDown();
    }
}

}  // namespace
