// The POP3 dialogue of the main window against an in-process scripted server: connect,
// greeting, login, the mail check, Stop, time-outs, the server closing, and the window's
// connected state as a user sees it.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QTableView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/main_window.h"
#include "platform/glyph.h"
#include "support/refusing_port.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"

using namespace kel;
using namespace kel::test;

namespace {

// Builds the header block of a TOP reply. An empty from or subject leaves that line out
// altogether, which is how a message without the header is made; extra is appended as it stands
// and must bring its own line ends.
QByteArray Headers(const char* from, const char* subject, const char* extra = "") {
    QByteArray block;
    if (*from) block += QByteArray("From: ") + from + "\r\n";
    if (*subject) block += QByteArray("Subject: ") + subject + "\r\n";
    block += extra;
    return block;
}

// One step of the scan: the client asks for message n with no body lines and gets its headers. The
// scan asks in rising order, so a script lists these from 1 upwards.
Script Top(int n, const QByteArray& headers) {
    return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"), TopReply(headers)};
}

// Each test sets the options it needs, calls Serve with the whole dialogue and then starts a check
// by the button, the menu or the timer. Where something must happen during the check, a QTimer is
// started first, because the click returns only when the check is over.
class Pop3SessionTest : public ::testing::Test, protected WindowHarness {
  protected:
    // The two sounds have different names, so the list of played files tells which of the two
    // notices was given.
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        MakeWindow();
        UseAccount("Bob", "secret");
        window->Config().NewMailSound = "/sounds/new.wav";
        window->Config().NoMailSound = "/sounds/none.wav";
        window->SetConnectedState(false);
        window->show();
    }

    // The window's session talks to server_; end it first.
    void TearDown() override { window.reset(); }

    // Replaces the server of an earlier step, if there is one, and points the account at the new
    // port. It has to run before the check starts, as the port is known only once the server
    // exists.
    void Serve(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
    }

    // Tells a dimmed button from a live one by the pixels of its glyph: at least one pixel in the
    // dim colour and none in the ink colour. A button without the property gives an empty image
    // and counts as not grey.
    bool GlyphIsGrey(QToolButton* button) const {
        const QImage glyph = button->property("glyph").value<QImage>();
        bool grey = false, black = false;
        for (int y = 0; y < glyph.height(); ++y)
            for (int x = 0; x < glyph.width(); ++x) {
                const QColor c = glyph.pixelColor(x, y);
                grey |= c == kGlyphDim;
                black |= c == kGlyphInk;
            }
        return grey && !black;
    }

    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(Pop3SessionTest, HappyPathListsEveryMessage) {
    // The second message has neither From nor Subject, to show what the list puts in their place.
    // QUIT stands at the end of the script but is not sent by the check itself: the session stays
    // open until the second click.
    Serve(Script{
        Greeting("+OK POP3 ready"),
        Pop3Login("bob", "secret"),
        ExpectLine("STAT"),
        Reply("+OK 3 4500"),
        NoUidl(),
        Top(1, Headers("\"Doe, Jane\" <jane@example.com>", "Lunch  ",
                       "Date: Fri, 3 Apr 2026 09:15:00 +0200\r\n")),
        Top(2, Headers("", "", "CC: team@example.com\r\nSender: List <list@example.com>\r\n")),
        // A header line that begins with a dot arrives stuffed and is read unstuffed.
        Top(3, Headers("carl@example.com (Carl)", "..and more", ".Odd: header\r\n")),
        ExpectLine("QUIT"),
        Reply("+OK bye"),
    });

    ClickConnect();

    // A row is the subject, a comma and the sender's name. The spaces after "Lunch" are trimmed;
    // without a From the name stays empty, and the Sender header does not fill it. The two dots of
    // "..and more" are kept, since they do not begin the header line.
    EXPECT_EQ(ListLines(), (QStringList{"Lunch, Doe, Jane", "<No Subject>, ", "..and more, Carl"}));
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(ListRowNumber(*window, row), row + 1);
    const MessageList& m = window->Session().Messages;
    // Three messages make four entries: index 0 is not a message, so the index equals the server's
    // message number.
    ASSERT_EQ(m.size(), 4);
    EXPECT_EQ(m[1].FromAddress, "jane@example.com");
    EXPECT_EQ(m[1].Subject, "Lunch");
    // The weekday and the zone are dropped, and a one-digit day is padded with a space, so the
    // text starts with a blank.
    EXPECT_EQ(m[1].Date, " 3 Apr 2026 09:15:00");
    EXPECT_EQ(m[2].Cc, "team@example.com");
    EXPECT_EQ(m[2].SenderAddress, "list@example.com");
    EXPECT_EQ(m[2].SenderName, "List");
    // The name comes from the parentheses behind the address, the older way to write it; the
    // quoted form is covered by the first message.
    EXPECT_EQ(m[3].FromName, "Carl");
    // List positions count from 0, while message numbers count from 1.
    EXPECT_EQ(m[3].ListPosition, 2);
    EXPECT_EQ(m[3].Size, 0);  // no size rule, so no LIST

    // One notice and one sound for the whole check, not one for each message.
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_EQ(prompts.Messages().first().icon, MsgIcon::Exclamation);
    EXPECT_EQ(prompts.Messages().first().title, "Halvey's Kelvadon");
    EXPECT_EQ(sound.played, QStringList{"/sounds/new.wav"});
    EXPECT_TRUE(window->BtnConnect->isChecked());
    EXPECT_TRUE(window->BtnDelete->isEnabled());
    EXPECT_FALSE(GlyphIsGrey(window->BtnReply));
    EXPECT_EQ(window->MnuFileConnect->text(), "&Disconnect from server");
    EXPECT_TRUE(window->MnuRulesActivate->isEnabled());
    EXPECT_FALSE(window->Status().isVisible());

    // Releasing the button ends the session with QUIT and empties the list.
    ClickConnect();
    // Only now can the script be done, as its last step waited for the QUIT of this second click.
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_FALSE(window->BtnDelete->isEnabled());
    EXPECT_TRUE(GlyphIsGrey(window->BtnDelete));
    EXPECT_EQ(window->MnuFileConnect->text(), "&Get messages");
}

TEST_F(Pop3SessionTest, RejectedLoginShowsTheServersReply) {
    struct Case {
        const char* name;
        Script script;
        QString message;
    } cases[] = {
        {"user", Script{Greeting("+OK"), ExpectLine("user bob"), Reply("-ERR no such user")},
         "The Response for the USER command was:\n\n-ERR no such user"},
        {"pass",
         Script{Greeting("+OK"), ExpectLine("user bob"), Reply("+OK"), ExpectLine("PASS secret"),
                Reply("-ERR [AUTH] Authentication failed.")},
         "The response for sending the password was:\n\n-ERR [AUTH] Authentication failed."},
    };
    // The cases share one window, and the first leaves AbortRequested set. The second still gets
    // as far as PASS, so a new connection must start without the old abort.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.Clear();
        Serve(c.script);
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        EXPECT_EQ(prompts.MessageTexts(), QStringList{c.message});
        // value(0) gives a default entry when there is no message, so a failure of the check above
        // does not turn into an access past the end.
        EXPECT_EQ(prompts.Messages().value(0).icon, MsgIcon::Critical);
        EXPECT_EQ(prompts.Beeps(), 1);
        EXPECT_TRUE(window->Session().AbortRequested);
        EXPECT_FALSE(window->Session().Socket().IsConnected());
        EXPECT_FALSE(window->BtnConnect->isChecked());
        EXPECT_FALSE(window->Status().isVisible());
    }
}

TEST_F(Pop3SessionTest, EmptyMailboxSaysSoAndCloses) {
    // With a count of 0 the client asks for neither UIDL nor TOP. It sends QUIT on its own, so the
    // button is up again after one click.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"), Reply("+OK 0 0"),
                 ExpectLine("QUIT"), Reply("+OK")});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"Sorry, no new mail."});
    EXPECT_EQ(sound.played, QStringList{"/sounds/none.wav"});
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->BtnDelete->isEnabled());
    EXPECT_FALSE(window->Session().Socket().IsConnected());

    // With Play sounds off the notice still comes, without a sound.
    prompts.Clear();
    sound.played.clear();
    window->MnuOptionsPlaySounds->setChecked(false);
    // This time QUIT gets no reply: the end of the session must not depend on one.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"), Reply("+OK 0 0"),
                 ExpectLine("QUIT")});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"Sorry, no new mail."});
    EXPECT_TRUE(sound.played.isEmpty());
}

TEST_F(Pop3SessionTest, StopDuringTheGreetingEndsBeforeUser) {
    Serve(Script{Silence()});
    // Once connected, the next event-loop pass runs inside the greeting wait: press Stop
    // there, then let the greeting arrive.
    QTimer poll;
    // The timer fires inside the event loop that runs while ClickConnect waits, which is the only
    // way for the test to act during the check. It stops itself once its condition holds, so Stop
    // is pressed a single time.
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window->Session().Socket().IsConnected()) return;
        poll.stop();
        QTimer::singleShot(0, [&] {
            QTest::mouseClick(window->Status().CmdStop, Qt::LeftButton);
            server_->SendNow("+OK late greeting\r\n");
        });
    });
    poll.start();
    ClickConnect();

    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
    // The greeting did arrive, but after the Stop, so no login follows it and the session is
    // closed with QUIT alone.
    EXPECT_EQ(server_->Received(), "QUIT\r\n");
    EXPECT_TRUE(prompts.MessageTexts().isEmpty());
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->Status().isVisible());
}

// A Stop that arrives while the end of a header is awaited still stops the scan, though no
// header line follows it to be tested after.
TEST_F(Pop3SessionTest, StopWhileTheEndOfAHeaderIsAwaited) {
    // The reply to TOP 1 is sent without its final dot line, so the client has all the headers and
    // still waits for the end.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 2 900"), NoUidl(), ExpectLine("TOP 1 0"),
                 Send("+OK\r\nSubject: one\r\n\r\n"), Silence()});
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server_->Received().endsWith("TOP 1 0\r\n")) return;
        poll.stop();
        QTest::mouseClick(window->Status().CmdStop, Qt::LeftButton);
        // The dot line completes the reply only after Stop was pressed. The wait then ends
        // normally, and the stop has to be noticed afterwards.
        server_->SendNow(".\r\n");
    });
    poll.start();
    ClickConnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
    // STAT promised two messages, yet QUIT follows the first TOP directly.
    EXPECT_TRUE(server_->Received().endsWith("TOP 1 0\r\nQUIT\r\n")) << server_->Received().data();
    EXPECT_TRUE(prompts.MessageTexts().isEmpty());
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

TEST_F(Pop3SessionTest, ServerClosingMidScanIsReported) {
    // The connection ends in the middle of a header line, with neither a line end nor the final
    // dot.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 3 900"), NoUidl(), Top(1, Headers("a@b", "one")), ExpectLine("TOP 2 0"),
                 Send("+OK\r\nFrom: half"), Close()});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"The server closed the connection."});
    // The first message had arrived whole, but a broken scan leaves no partial list behind.
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->BtnDelete->isEnabled());
    EXPECT_FALSE(window->Session().Socket().IsConnected());
}

// "-ERR" is the whole reply to TOP: the scan goes on at once with the next message. A
// time-out then ends the session and says so.
TEST_F(Pop3SessionTest, TopErrorGoesOnAndATimeOutEndsTheScanWithAMessage) {
    // In milliseconds: 300 here is the "0.3 seconds" of the message expected below. It keeps the
    // silent second TOP from holding up the test for long.
    window->Session().Socket().SetTimeout(300);
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 2 900"), NoUidl(), ExpectLine("TOP 1 0"), Reply("-ERR no such message"),
                 ExpectLine("TOP 2 0"), Silence()});
    ClickConnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
    EXPECT_TRUE(server_->Failures().isEmpty()) << server_->Failures().join("\n").toStdString();
    // The client still says QUIT after the time-out. The script has no step for it, so the
    // received bytes are looked at instead.
    EXPECT_TRUE(server_->Received().endsWith("TOP 1 0\r\nTOP 2 0\r\nQUIT\r\n"))
        << server_->Received().data();
    // The message names TOP 2 as the command left unanswered. The -ERR to TOP 1 brings no message
    // of its own, so this is the only one.
    EXPECT_EQ(
        prompts.MessageTexts(),
        QStringList{QStringLiteral("Sorry, the mail server has generated a timeout error."
                                   "\n\n127.0.0.1 port %1 did not complete its answer to TOP 2 0 "
                                   "within 0.3 seconds.")
                        .arg(server_->port())});
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->Status().isVisible());
}

TEST_F(Pop3SessionTest, BadStatReplyIsAnErrorNotAnEmptyMailbox) {
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("-ERR mailbox is locked"), ExpectLine("QUIT")});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    ASSERT_EQ(prompts.Messages().size(), 1);
    // The server's own words close the message, so the user learns why the mailbox could not be
    // read.
    EXPECT_TRUE(prompts.Messages()[0].text.endsWith("\n\n-ERR mailbox is locked"));
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Critical);
    // A refused STAT must not be read as a count of 0, which would tell the user that there is no
    // mail.
    EXPECT_FALSE(prompts.MessageTexts().contains("Sorry, no new mail."));
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

TEST_F(Pop3SessionTest, LineBreakInCredentialsIsRefusedBeforeSending) {
    // Sent as it stands, the first password would end the PASS line early and pass "DELE 1" to the
    // server as a command of its own. The second one has a bare line feed, which is refused just
    // the same.
    for (const char* password : {"sec\r\nDELE 1", "sec\nret"}) {
        prompts.Clear();
        window->Config().PopPassword = password;
        Serve(Script{Greeting("+OK"), Silence()});
        ClickConnect();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
        // The refusal comes before the user name is sent, so the server sees nothing at all.
        EXPECT_EQ(server_->Received(), "");
        ASSERT_EQ(prompts.Messages().size(), 1);
        EXPECT_TRUE(prompts.Messages()[0].text.contains("line break"));
        EXPECT_FALSE(window->BtnConnect->isChecked());
    }
}

TEST_F(Pop3SessionTest, PasswordPromptAtEveryLoginWhenNotSaved) {
    window->MnuOptionsSavePassword->setChecked(false);
    // With Save password off this value must not be used: the prompt comes all the same, and after
    // Cancel the old password is gone from the settings.
    window->Config().PopPassword = "old";
    // Cancel: the login is given up without a word.
    prompts.OnNextModal([](QWidget& dialog) {
        QTest::mouseClick(dialog.findChild<QPushButton*>("CmdCancel"), Qt::LeftButton);
        return 0;
    });
    Serve(Script{Greeting("+OK"), Silence()});
    ClickConnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
    // The connection was already open when the dialog came up, so giving up still ends it with
    // QUIT, but neither the user name nor a password was sent.
    EXPECT_EQ(server_->Received(), "QUIT\r\n");
    EXPECT_EQ(prompts.Modals(), QStringList{"FrmPassword"});
    EXPECT_TRUE(window->Config().PopPassword.isEmpty());
    EXPECT_TRUE(prompts.MessageTexts().isEmpty());

    // OK: the typed password is sent.
    prompts.OnNextModal([](QWidget& dialog) {
        QTest::keyClicks(dialog.findChild<QLineEdit*>("TxtPassword"), "typed");
        QTest::mouseClick(dialog.findChild<QPushButton*>("CmdOK"), Qt::LeftButton);
        return 0;
    });
    // After a cancelled login the next click asks again; the script accepts only the password
    // typed into the dialog.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "typed"), ExpectLine("STAT"), Reply("+OK 0 0"),
                 ExpectLine("QUIT")});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(Pop3SessionTest, NoServerListeningSaysCanNotConnect) {
    const RefusingPort closed;
    const quint16 port = closed.port();
    // Without a port to refuse the connection the rest would prove nothing, so the test ends here.
    ASSERT_NE(port, 0);
    window->Config().Pop3Port = port;
    ClickConnect();
    // The host, the port and the system's reason follow.
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{QStringLiteral("Can not connect to host.\n\n127.0.0.1 port %1: "
                                         "Connection refused")
                              .arg(port)});
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->Status().isVisible());
}

TEST(Account, HostAfterTheLastAtAndUserBeforeIt) {
    struct Case {
        const char* account;
        const char* user;
        const char* host;
        const char* address;  // of outgoing mail
    } cases[] = {
        {"bob@pop.example.com", "bob", "pop.example.com", "bob@pop.example.com"},
        {"ann@example.com@pop.example.com", "ann@example.com", "pop.example.com",
         "ann@example.com"},
        {"bob", "bob", "", "bob"},
        {"bob@", "bob", "", "bob@"},
        {"@pop.example.com", "", "pop.example.com", "@pop.example.com"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AccountUser(c.account), c.user) << c.account;
        EXPECT_EQ(AccountHost(c.account), c.host) << c.account;
        EXPECT_EQ(AccountAddress(c.account), c.address) << c.account;
    }
}

// A login that is itself an address keeps its "@"; the host is after the last one.
TEST_F(Pop3SessionTest, ALoginThatIsAnAddressIsSentWhole) {
    UseAccount("Ann@Example.com", "secret");
    // The capitals of the account do not reach the server: the login goes out in lower case.
    Serve(Script{Greeting("+OK"), Pop3Login("ann@example.com", "secret"), ExpectLine("STAT"),
                 Reply("+OK 0 0"), ExpectLine("QUIT")});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"Sorry, no new mail."});
}

TEST_F(Pop3SessionTest, EmptyAccountAsksForPersonalDetails) {
    // No server is started for this test: without an account the attempt is given up, and the
    // Personal Details dialog is shown once.
    window->Config().Account.clear();
    ClickConnect();
    const QStringList expected{"Please insert your mail account.\n\nCan not connect to host.",
                               "Can not connect to host."};
    EXPECT_EQ(prompts.MessageTexts(), expected);
    EXPECT_EQ(prompts.Modals(), QStringList{"FrmPersonal"});
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

TEST_F(Pop3SessionTest, SizeRuleFetchesSizes) {
    RuleRecord rule;
    rule.Name = "big";
    // A rule on the size is what makes the client ask for sizes; a check without one leaves Size
    // at 0.
    rule.CheckType = CheckSize;
    rule.Content = "1000";
    window->Rules().append(rule);
    // The rules are switched off, so the mere presence of a size rule is enough for the sizes to
    // be fetched.
    window->MnuOptionsActivateRules->setChecked(false);
    // One listing after the last TOP brings the sizes of all messages, instead of one request for
    // each.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 2 900"), NoUidl(), Top(1, Headers("a@b", "one")),
                 Top(2, Headers("c@d", "two")), ExpectLine("List"),
                 MultiLineReply("+OK 2 messages", "1 120\r\n2 780"), ExpectLine("QUIT")});
    ClickConnect();
    // The sizes are matched by message number: line "1 120" belongs to entry 1, line "2 780" to
    // entry 2.
    EXPECT_EQ(window->Session().Messages.value(1).Size, 120);
    EXPECT_EQ(window->Session().Messages.value(2).Size, 780);
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(Pop3SessionTest, PeriodTimerStartsAnAutomaticCheck) {
    // A check falls due at every second tick. The first tick below therefore only counts, and the
    // second one connects.
    window->Config().CheckPeriod = 2;
    // One script for two connections: the first QUIT belongs to the session the timer opened and
    // must come before the second connection is made. The new mailbox holds one message more, so a
    // list read afresh can be told from the old one.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 1 100"), NoUidl(), Top(1, Headers("a@b", "one")), ExpectLine("QUIT"),
                 NextConnection(), Greeting("+OK"), Pop3Login("bob", "secret"),
                 ExpectLine("STAT"), Reply("+OK 2 200"), NoUidl(), Top(1, Headers("a@b", "one")),
                 Top(2, Headers("c@d", "two")), ExpectLine("QUIT")});
    window->Timer1Timer();
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 0);
    window->Timer1Timer();
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 1);
    // The check has ended: what follows is the user's own.
    EXPECT_FALSE(window->Session().AutoCheck);
    EXPECT_EQ(ListRows(*window), 1);
    // The new-mail notice also comes for a timer check; the button shows the open session,
    // which ends by itself.
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_TRUE(window->BtnConnect->isChecked());
    // This is what sets a timer's session apart from one opened by hand: it has an idle time after
    // which it ends.
    EXPECT_TRUE(window->Session().EndsWhenIdle());
    EXPECT_GT(window->Session().IdleTimeLeft(), 0);
    // When the period comes round before the idle time is over, the session ends with QUIT
    // and the check sees the mailbox afresh.
    window->Timer1Timer();
    Settle();
    // Third tick: the count has started again, so the first session is left open and no new one is
    // made.
    EXPECT_EQ(server_->ConnectionCount(), 1);
    window->Timer1Timer();
    Settle();
    // Fourth tick: the period is full again, so the open session is closed and the second
    // connection follows.
    EXPECT_EQ(server_->ConnectionCount(), 2);
    EXPECT_EQ(ListLines(), (QStringList{"one, a@b", "two, c@d"}));
    // The whole first session, byte for byte. Nothing was sent between the last TOP and the QUIT.
    EXPECT_EQ(server_->Received(0), "user bob\r\nPASS secret\r\nSTAT\r\nUIDL\r\nTOP 1 0\r\nQUIT\r\n");
    // The File menu entry ends the session the timer opened.
    window->MnuFileConnect->trigger();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

// A session opened by hand stays open at the tick: the timer only counts.
TEST_F(Pop3SessionTest, ASessionOpenedByHandStaysOpenAtTheTick) {
    window->Config().CheckPeriod = 1;
    // Even an idle time of 0 seconds does not touch a session opened by hand, for which the time
    // left is -1, meaning no limit.
    window->Config().IdleSeconds = 0;
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 1 100"), NoUidl(), Top(1, Headers("a@b", "one")), ExpectLine("QUIT")});
    ClickConnect();
    EXPECT_FALSE(window->Session().EndsWhenIdle());
    EXPECT_EQ(window->Session().IdleTimeLeft(), -1);
    // With a period of 1 a check would be due at each of these three ticks.
    for (int tick = 0; tick < 3; ++tick) window->Timer1Timer();
    Settle();
    // Leaves a little time in which a session wrongly ended or reopened would show.
    QTest::qWait(20);
    EXPECT_TRUE(window->Session().Socket().IsConnected());
    EXPECT_EQ(server_->ConnectionCount(), 1);
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(Pop3SessionTest, AutomaticCheckOfEmptyMailboxIsSilent) {
    window->Config().CheckPeriod = 1;
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"), Reply("+OK 0 0"),
                 ExpectLine("QUIT")});
    // The period is 1, so this first tick already starts the check.
    window->Timer1Timer();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
    // The same mailbox checked by hand gives the notice and a sound; a check the user did not ask
    // for says nothing when there is no mail.
    EXPECT_TRUE(prompts.MessageTexts().isEmpty());
    EXPECT_TRUE(sound.played.isEmpty());
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

TEST_F(Pop3SessionTest, FileMenuConnectsAndDisconnects) {
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 1 100"), NoUidl(), Top(1, Headers("a@b", "one")), ExpectLine("QUIT")});
    EXPECT_EQ(window->MnuFileConnect->text(), "&Get messages");
    EXPECT_FALSE(window->BtnViewTop->isEnabled());
    EXPECT_TRUE(GlyphIsGrey(window->BtnViewTop));
    // The one menu entry works as a switch: its text and its effect follow the state of the
    // session, as the toolbar button does.
    window->MnuFileConnect->trigger();
    Settle();
    EXPECT_TRUE(window->BtnConnect->isChecked());
    EXPECT_EQ(window->MnuFileConnect->text(), "&Disconnect from server");
    EXPECT_TRUE(window->BtnViewTop->isEnabled());
    EXPECT_FALSE(GlyphIsGrey(window->BtnViewTop));
    window->MnuFileConnect->trigger();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_TRUE(GlyphIsGrey(window->BtnViewTop));
}

// The next TOP goes out once the reply before it is whole, also when that reply arrives a
// byte at a time.
TEST_F(Pop3SessionTest, NextTopWaitsForTheWholeReplyArrivingInPieces) {
    // The script goes quiet after the first TOP; from there on the timer below plays the server
    // and writes both replies.
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 2 200"), NoUidl(), ExpectLine("TOP 1 0"), Silence()});
    // 33 bytes in all. The stuffed "..dot" line is in it because, for a moment, its first dot is
    // all that has arrived of the line, and that must not be taken for the end of the reply.
    const QByteArray first("+OK\r\nSubject: first\r\n..dot\r\n\r\n.\r\n");
    qsizetype sent = 0;
    // Records how much of the first reply was out when TOP 2 was seen; -1 until then, which also
    // keeps the second reply from being sent twice.
    qsizetype sentWhenAsked = -1;
    QTimer drip;
    drip.setInterval(1);
    QObject::connect(&drip, &QTimer::timeout, [&] {
        // True before TOP 1 has arrived, when there is nothing to do yet, and again once TOP 2 has
        // followed it.
        if (!server_->Received().endsWith("TOP 1 0\r\n")) {
            if (sentWhenAsked < 0 && server_->Received().endsWith("TOP 2 0\r\n")) {
                sentWhenAsked = sent;
                server_->SendNow("+OK\r\nSubject: second\r\n\r\n.\r\n");
            }
            return;
        }
        // One byte a tick, and none after the last.
        if (sent < first.size()) server_->SendNow(first.mid(sent++, 1));
    });
    drip.start();

    ClickConnect();

    // All 33 bytes were out before the client asked for the next message; a smaller number would
    // mean that it took the reply as whole too early.
    EXPECT_EQ(sentWhenAsked, first.size());
    EXPECT_EQ(ListLines(), (QStringList{"first, ", "second, "}));
    EXPECT_TRUE(server_->Failures().isEmpty()) << server_->Failures().join(u'\n').toStdString();
}

TEST_F(Pop3SessionTest, ClosingTheWindowMidWaitIsSafe) {
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"), Silence()});
    // Counts the signal: closing in the middle of a wait must still shut the window down exactly
    // once.
    QSignalSpy shutDown(window.get(), &FrmMain::ShutDown);
    // Closed while the reply to STAT is awaited, however long the way there takes.
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server_->Received().endsWith("STAT\r\n")) return;
        poll.stop();
        // The window is closed while its own check is still running further up the call stack, so
        // the object has to live on until ClickConnect returns.
        window->close();
    });
    poll.start();
    ClickConnect();
    EXPECT_EQ(shutDown.count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
    // Even then the session is left with QUIT, and the close brings no error message.
    EXPECT_TRUE(server_->Received().endsWith("STAT\r\nQUIT\r\n"));
    EXPECT_TRUE(prompts.MessageTexts().isEmpty());
    // Destroyed only after the check has returned; the reset in TearDown then finds nothing left
    // to do.
    window.reset();
}

}  // namespace
