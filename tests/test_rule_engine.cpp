// The rule engine through the main window against in-process scripted POP3 and SMTP
// servers: the visiting order and its questions, Delete rules sending DELE, what Reply,
// Forward and Redirect rules compose (the compose windows they open and what goes out on the
// wire, with its subject prefixes, encoded words and Auto-Submitted mark), the mail-loop
// guard's RETR, a composition that fails, the automatic run at the end of a check, Stop,
// closing the window, and the one-command guard.
#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/main_window.h"
#include "app/settings.h"
#include "platform/ini_file.h"
#include "rules/rule_engine.h"
#include "rules/rule_sends.h"
#include "sending/compose_window.h"
#include "sending/smtp_sender.h"
#include "support/rule_fixtures.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/smtp_sink.h"
#include "support/window_harness.h"
#include "support/list_rows.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

const QString kDeleteAgain = QStringLiteral(
    "Sorry, the mail server has generated a timeout error.\n\n"
    "If you wish to delete messages, please reconnect.");
// A DELE the server refused, as the box tells it.
QString Refused(const QString& reply) {
    return "The mail server refused to delete the message. Its answer was:\n\n" + reply;
}

struct Listed {
    QByteArray subject;
    QByteArray from;        // display name; the address is made from the number
    // Written into the header as it stands, so every line in it must bring its own CR LF.
    QByteArray extra = {};  // more header lines
};

// The result ends after the last header line, without the blank line that closes a header. Callers
// that build a whole message for RETR add "\r\n" and the body themselves.
QByteArray HeaderOf(int number, const Listed& m) {
    return "From: " + m.from + " <s" + QByteArray::number(number) + "@example.com>\r\n" +
           "Subject: " + m.subject + "\r\n" + m.extra;
}

// Login, STAT and the header scan of `messages`.
Script CheckOf(const QList<Listed>& messages) {
    // The size total in the STAT reply is a fixed 300 and has no relation to the messages, so no
    // test may draw conclusions from it.
    Script script{Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"),
                  Reply("+OK " + QByteArray::number(messages.size()) + " 300")};
    // An empty mailbox ends at STAT, with no NoUidl() exchange and no TOP.
    if (!messages.isEmpty()) script += NoUidl();
    // The scan runs upwards from 1, so with three messages the last command of a check is "TOP 3
    // 0". Tests that compare the end of Received() build on that.
    for (int i = 1; i <= messages.size(); ++i)
        script += Script{ExpectLine("TOP " + QByteArray::number(i) + " 0"),
                         TopReply(HeaderOf(i, messages[i - 1]))};
    return script;
}

// The rule texts in the tests are picked against these words: "o" is in "one" and "two", "t" in
// "two" and "three", and "b" only in the name Bob. Changing a word here changes which rules pass.
const QList<Listed> kThree = {{"one", "Ann"}, {"two", "Bob"}, {"three", "Cy"}};

// The moment and Message-ID of every message the compose windows send.
const QDateTime kSentAt(QDate(2026, 12, 22), QTime(13, 38, 55), Qt::UTC);
// SetUp() hands this and the fixed time to the compose context, so that Sent() can state the whole
// message byte for byte.
const QByteArray kSentId = "<id1@example.com>";

// One message sent through the scripted SMTP server and accepted: the dialogue up to QUIT,
// for the envelope recipients `rcpts` and the data `data` (Sent()).
Script SmtpAccepted(const QList<QByteArray>& rcpts, const QByteArray& data) {
    Script script{Greeting("220 mx.test ESMTP"), ExpectLine("HELO " + HeloName().toUtf8()),
                  Reply("250 mx.test"), ExpectLine("MAIL FROM:<u@[127.0.0.1]>"), Reply("250 ok")};
    for (const QByteArray& rcpt : rcpts)
        script += Script{ExpectLine("RCPT TO:<" + rcpt + ">"), Reply("250 ok")};
    script += Script{ExpectLine("DATA"),  Reply("354 go ahead"), Expect(data),
                     Reply("250 queued"), ExpectLine("QUIT"),    Reply("221 bye")};
    return script;
}

// The data of a message from the account u@127.0.0.1 ("Ann Example"): the header block with
// `more` header lines after the Message-ID, and `body` in wire form before its final CR LF.
QByteArray Sent(const QByteArray& subject, const QByteArray& to, const QByteArray& more,
                const QByteArray& body) {
    // `to` is set in right after "To: " and may carry more lines, which is how a CC line gets in.
    // The final CR LF is added here, so a body of "body 2\r\n" is followed by an empty line before
    // the dot, and an empty body still sends one empty line.
    return "Subject: " + subject +
           "\r\nFrom: Ann Example <u@127.0.0.1>\r\nDate: 22 Dec 2026 13:38:55 +0000\r\n" +
           "X-Mailer: Halvey's Kelvadon ver 2.0\r\nTo: " + to + "\r\nMessage-ID: " + kSentId +
           "\r\n" + more + "\r\n" + body + "\r\n.\r\n";
}

// Passed as the `more` lines of Sent(). Replies made by rules carry it; the redirects and forwards
// expected in these tests do not.
const QByteArray kAutoReplied = "Auto-Submitted: auto-replied\r\n";

// The header lines of what a rule sends at once: a reply, and a forward or redirect. The
// mark's token belongs to the data folder of the fixture.
QByteArray RuleMark() {
    return RuleMarkField().toLatin1() + "\r\n";
}
QByteArray ReplyMarks() {
    return kAutoReplied + RuleMark();
}
QByteArray RedirectMarks() {
    return "Auto-Submitted: auto-generated\r\n" + RuleMark();
}

// The data of a redirect of the whole message `original` (ending with CR LF, no line
// beginning with ".") to `to`: the Resent-* fields, the marks of what a rule sends at once,
// then the original as it came.
QByteArray Resent(const QByteArray& to, const QByteArray& original,
                  const QByteArray& marks = RedirectMarks()) {
    return "Resent-Date: 22 Dec 2026 13:38:55 +0000\r\nResent-From: Ann Example <u@127.0.0.1>"
           "\r\nResent-To: " + to + "\r\nResent-Message-ID: " + kSentId + "\r\n" + marks +
           original + ".\r\n";
}

// What a compose window holds, as the user sees it.
struct Opened {
    QString to;
    QString cc;
    QString subject;
    QString body;  // lines separated by "\n"
    // Lets a whole list of windows be compared in one EXPECT_EQ, which checks their number and
    // order as well as their contents.
    bool operator==(const Opened&) const = default;
};

// Found by GoogleTest when a comparison fails, so the report shows the fields and not raw bytes.
std::ostream& operator<<(std::ostream& os, const Opened& o) {
    return os << "{To \"" << o.to.toStdString() << "\", CC \"" << o.cc.toStdString()
              << "\", Subject \"" << o.subject.toStdString() << "\", Body \""
              << Printable(o.body.toUtf8()).toStdString() << "\"}";
}

class RuleEngineTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        MakeWindow();
        UseAccount("u", "p");
        window->Config().TextViewer = "viewer";
        window->MnuOptionsReadInViewer->setChecked(true);
        window->MnuOptionsActivateRules->setChecked(false);
        window->SetConnectedState(false);
        window->show();
        window->Config().RealName = QStringLiteral("Ann Example");
        window->Config().SmtpGateway = QStringLiteral("127.0.0.1");
        ComposeContext& compose = window->Composer().Context();
        compose.waits = SmtpWaits{2000, 2000, 2000, 2000, 2000, 2000, 2000};
        compose.now = [] { return kSentAt; };
        compose.messageId = [](const QString&, const QDateTime&) {
            return QString::fromLatin1(kSentId);
        };
    }

    // The window goes first, so that no compose window is left using the SMTP server when that is
    // destroyed. server_ lives until the fixture itself goes.
    void TearDown() override {
        window.reset();
        smtp_.reset();
    }

    // Serves `script` as the SMTP gateway of the compose windows.
    void Gateway(const Script& script) {
        // The server must exist before its port is known, so the setting is written afterwards.
        // Call this before a rule sends anything.
        smtp_ = std::make_unique<ScriptedServer>(script);
        window->Config().SmtpPort = smtp_->port();
    }

    // The compose windows open now, in the order they were made, with what they show.
    QList<FrmSend*> SendWindows() {
        // A window given to deleteLater() remains a child until its deferred delete is delivered.
        // Without this line a compose window that has already finished could still be found and
        // counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<FrmSend*>();
    }
    QList<Opened> OpenedWindows() {
        QList<Opened> opened;
        for (FrmSend* send : SendWindows()) {
            // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
            // returns a value.
            EXPECT_TRUE(send->isVisible()) << send->TxtSubject->text().toStdString();
            opened.append({send->TxtTo->text(), send->TxtCC->text(), send->TxtSubject->text(),
                           send->TxtMsg->toPlainText()});
        }
        return opened;
    }

    // Serves `script` and connects; the check runs inside.
    void Connect(const Script& script, int listed = 3) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
        ClickConnect();
        ASSERT_EQ(ListRows(*window), listed)
            << prompts.MessageTexts().join("|").toStdString();
        prompts.Clear();
    }

    // Entry 0 of the table is a blank record and the rules begin at 1.
    // StartUpLoadsTheRulesFileAndTellsOnceOfDamagedRecords expects the same layout from a loaded
    // file.
    void SetRules(const QList<RuleRecord>& rules) {
        window->Rules() = RuleList{RuleRecord{}};
        for (const RuleRecord& r : rules) window->Rules().append(r);
    }

    // "title: text" of every box shown.
    QStringList Shown() const {
        QStringList shown;
        for (const ShownMessage& m : prompts.Messages()) shown << m.title + ": " + m.text;
        return shown;
    }

    std::unique_ptr<ScriptedServer> server_;
    // Null until Gateway() is called; tests that send nothing leave it so.
    std::unique_ptr<ScriptedServer> smtp_;
};

TEST_F(RuleEngineTest, QuestionsComeForTheBottomLineFirstAndInRuleOrder) {
    Connect(Script{CheckOf(kThree), Pop3Quit()});
    SetRules({Rule("Spam", RuleDelete, CheckSubject, "", 1),
              Rule("Thanks", RuleReply, CheckEvery, "", -1),
              Rule("Onward", RuleForward, CheckFrom, "b", 1),
              Rule("Back", RuleRedirect, CheckSubject, "o", 1)});
    for (int i = 0; i < 12; ++i) prompts.AnswerNext(MsgResult::No);
    QStringList status;
    prompts.onMessage = [&](const ShownMessage&) {
        status << window->Status().LblStatus->text();
        EXPECT_TRUE(window->Status().isVisible());
    };

    window->MnuRulesActivate->trigger();
    Settle();

    const QString q =
        QStringLiteral("Would you like to %1 the message subjected \"%2\" from \"%3\"?");
    EXPECT_EQ(Shown(), (QStringList{
                           "Rule: Spam: " + q.arg("delete", "three", "Cy"),
                           "Rule: Thanks: " + q.arg("reply", "three", "Cy"),
                           "Rule: Spam: " + q.arg("delete", "two", "Bob"),
                           "Rule: Thanks: " + q.arg("reply", "two", "Bob"),
                           "Rule: Onward: " + q.arg("forward", "two", "Bob"),
                           "Rule: Back: " + q.arg("redirect", "two", "Bob"),
                           "Rule: Spam: " + q.arg("delete", "one", "Ann"),
                           "Rule: Thanks: " + q.arg("reply", "one", "Ann"),
                           "Rule: Back: " + q.arg("redirect", "one", "Ann"),
                       }));
    for (const ShownMessage& m : prompts.Messages()) {
        EXPECT_EQ(m.icon, MsgIcon::Question);
        EXPECT_EQ(m.buttons, MsgButtons::YesNo);
    }
    EXPECT_EQ(status.first(), "Activating Rules on message 3");
    EXPECT_EQ(status.last(), "Activating Rules on message 1");
    // Nothing was composed: no RETR reached the server, and no window opened.
    EXPECT_TRUE(SendWindows().isEmpty());
    EXPECT_EQ(ListNumbers(), (QList<int>{1, 2, 3}));
    EXPECT_FALSE(window->Status().isVisible());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, TwoPassingDeleteRulesSendDeleTwiceAndTheSecondIsRefused) {
    Connect(Script{CheckOf(kThree), ExpectLine("DELE 2"), Reply("+OK marked"), ExpectLine("DELE 2"),
                   Reply("-ERR Message is deleted."), Pop3Quit()});
    SetRules({Rule("First", RuleDelete, CheckSubject, "TWO", 0),
              Rule("Second", RuleDelete, CheckFrom, "bob", 0)});

    window->MnuRulesActivate->trigger();
    Settle();

    EXPECT_EQ(prompts.MessageTexts(), QStringList{Refused("-ERR Message is deleted.")});
    EXPECT_EQ(prompts.Beeps(), 1);
    EXPECT_EQ(ListNumbers(), (QList<int>{1, 3}));
    EXPECT_TRUE(window->BtnConnect->isChecked());  // the session goes on
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// A rule that names another account is not this session's: only the rules for every account
// and those naming this one run. (Here the checked account is number 1, as the settings file
// of one account has it.)
TEST_F(RuleEngineTest, ARuleNamingAnotherAccountIsLeftOut) {
    Connect(Script{CheckOf(kThree), ExpectLine("DELE 3"), Reply("+OK"), ExpectLine("DELE 1"),
                   Reply("+OK"), Pop3Quit()});
    EXPECT_EQ(window->Engine().AccountKey(), "1");
    RuleRecord other = Rule("Other", RuleDelete, CheckSubject, "two", 0);
    other.Account = "2";
    RuleRecord mine = Rule("Mine", RuleDelete, CheckSubject, "three", 0);
    mine.Account = "1";
    SetRules({other, mine, Rule("Every", RuleDelete, CheckFrom, "ann", 0)});

    window->MnuRulesActivate->trigger();
    Settle();

    EXPECT_TRUE(prompts.MessageTexts().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(ListNumbers(), (QList<int>{2}));
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, NoToAQuestionLeavesTheLaterRulesTried) {
    Connect(Script{CheckOf(kThree), ExpectLine("DELE 3"), Reply("+OK"), ExpectLine("DELE 2"),
                   Reply("+OK"), ExpectLine("DELE 1"), Reply("+OK"), Pop3Quit()});
    RuleRecord deleted = Rule("Gone", RuleDelete, CheckSubject, "", 0);
    deleted.Deleted = -1;
    SetRules({Rule("Ask", RuleDelete, CheckSubject, "", 1), deleted,
              Rule("", RuleDelete, CheckSubject, "", 0),  // no name: never used
              Rule("Quiet", RuleDelete, CheckSubject, "t", 0)});
    prompts.AnswerNext(MsgResult::No);   // three: the quiet rule deletes it
    prompts.AnswerNext(MsgResult::No);   // two: the same
    prompts.AnswerNext(MsgResult::Yes);  // one: deleted on Yes; no "t" for the quiet rule

    window->MnuRulesActivate->trigger();
    Settle();

    EXPECT_EQ(prompts.Messages().size(), 3);
    EXPECT_TRUE(ListNumbers().isEmpty());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, SendRulesHandTheirChoicesToTheComposition) {
    const QList<Listed> messages = {{"RE: News", "Ann"}, {"News", "Bob"}, {"fwd: News", "Cy"}};
    auto whole = [&](int n) {
        return HeaderOf(n, messages[n - 1]) + "\r\nbody " + QByteArray::number(n) + "\r\n";
    };
    // Each message is fetched once, by the first rule that includes its text.
    Connect(Script{CheckOf(messages), ExpectLine("RETR 3"), MultiLineReply("+OK", whole(3)),
                   ExpectLine("RETR 2"), MultiLineReply("+OK", whole(2)), ExpectLine("RETR 1"),
                   MultiLineReply("+OK", whole(1)), Pop3Quit()});
    // Only the redirect goes out at once, unquoted and not marked as an automatic reply.
    Gateway(SmtpAccepted({"rd@example.org"}, Resent("rd@example.org", whole(2))));
    RuleRecord reply = Rule("Reply", RuleReply, CheckSubject, "news", 0);
    reply.PopUp = 1;
    reply.Quote = 1;
    RuleRecord forward = Rule("Forward", RuleForward, CheckSubject, "NEWS", 0);
    forward.PopUp = 0;  // a forward opens its window all the same
    forward.File = "fw@example.org";
    RuleRecord redirect = Rule("Redirect", RuleRedirect, CheckFrom, "bob", 0);
    redirect.File = "rd@example.org";
    RuleRecord plain = Rule("Plain", RuleReply, CheckSubject, "RE:", 1);
    plain.PopUp = 1;
    SetRules({reply, forward, redirect, plain});
    prompts.AnswerNext(MsgResult::Yes);  // "Plain" on message 1

    window->MnuRulesActivate->trigger();
    Settle();

    auto quoted = [](const char* name, int n) {
        return QStringLiteral("\n\n%1 wrote:\n>body %2\n>").arg(name).arg(n);
    };
    EXPECT_EQ(OpenedWindows(),
              (QList<Opened>{
                  {"s3@example.com", "", "Re: fwd: News", quoted("Cy", 3)},
                  {"fw@example.org", "", "fwd: News", quoted("Cy", 3)},
                  {"s2@example.com", "", "Re: News", quoted("Bob", 2)},
                  {"fw@example.org", "", "Fwd: News", quoted("Bob", 2)},
                  {"s1@example.com", "", "RE: News", quoted("Ann", 1)},
                  {"fw@example.org", "", "Fwd: RE: News", quoted("Ann", 1)},
                  {"s1@example.com", "", "RE: News", ""},  // Plain: no text, no quote
              }));
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"Would you like to reply the message subjected \"RE: News\" from "
                          "\"Ann\"?"});
    EXPECT_TRUE(ScriptDone(*smtp_));
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, AReplyWithoutAskingLooksAtTheWholeMessageFirst) {
    const QList<Listed> messages = {
        {"hello", "Ann"}, {"digest", "Talk", "Precedence: list\r\n"}, {"again", "Ann"}};
    const QByteArray person = "From: Ann <s1@example.com>\r\nSubject: hello\r\n\r\nHi\r\n";
    // The check's TOP showed no List-Id; the whole message has one.
    const QByteArray listed =
        "From: Cy <s3@example.com>\r\nList-Id: <talk.example.org>\r\nSubject: again\r\n\r\nx\r\n";
    Connect(Script{CheckOf(messages), ExpectLine("RETR 3"), MultiLineReply("+OK", listed),
                   ExpectLine("RETR 2"),
                   MultiLineReply("+OK", HeaderOf(2, messages[1]) + "\r\nbody\r\n"),
                   ExpectLine("RETR 1"), MultiLineReply("+OK", person), Pop3Quit()});
    // Passed over quietly by the rule that does not ask; the one that asks leaves it to the
    // user, who said Yes. Every reply a rule sends at once is marked as automatic.
    Gateway(Script{
        SmtpAccepted({"s3@example.com"}, Sent("Re: again", "s3@example.com", ReplyMarks(), "")),
        NextConnection(),
        SmtpAccepted({"s2@example.com"}, Sent("Re: digest", "s2@example.com", ReplyMarks(), "")),
        NextConnection(),
        SmtpAccepted({"s1@example.com"}, Sent("Re: hello", "s1@example.com", ReplyMarks(),
                                              "\r\n\r\nAnn wrote:\r\n>Hi\r\n>")),
        NextConnection(),
        SmtpAccepted({"s1@example.com"}, Sent("Re: hello", "s1@example.com", ReplyMarks(), "")),
    });
    RuleRecord reply = Rule("Auto", RuleReply, CheckEvery, "", 0);
    reply.Quote = 1;
    RuleRecord asked = Rule("Asked", RuleReply, CheckEvery, "", 1);
    SetRules({reply, asked});
    for (int i = 0; i < 3; ++i) prompts.AnswerNext(MsgResult::Yes);

    window->MnuRulesActivate->trigger();
    Settle();

    EXPECT_TRUE(ScriptDone(*smtp_));
    EXPECT_EQ(smtp_->ConnectionCount(), 4);
    EXPECT_EQ(prompts.Messages().size(), 3) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_TRUE(SendWindows().isEmpty());
    // The retrieved messages stay in their records for later commands.
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(window->Session().Messages[n].TempFile.isEmpty());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, ACompositionThatFailsDoesNotEndTheRun) {
    auto whole = [](int n) {
        return HeaderOf(n, kThree[n - 1]) + "\r\nbody " + QByteArray::number(n) + "\r\n";
    };
    Connect(Script{CheckOf(kThree), ExpectLine("RETR 2"), MultiLineReply("+OK", whole(2)),
                   ExpectLine("RETR 1"), MultiLineReply("+OK", whole(1)), Pop3Quit()});
    RuleRecord redirect = Rule("Redirect", RuleRedirect, CheckEvery, "", 0);
    redirect.PopUp = 1;
    redirect.File = "rd@example.org";
    SetRules({redirect});
    // The text of message 3, fetched before, has gone from its file.
    const QString gone = config.filePath("gone.txt");
    window->Session().Messages[3].TempFile = gone;

    window->MnuRulesActivate->trigger();
    Settle();

    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].text,
              "The file " + gone + " cannot be read: No such file or directory");
    EXPECT_EQ(prompts.Beeps(), 1);
    EXPECT_EQ(OpenedWindows(), (QList<Opened>{{"rd@example.org", "", "two", "body 2\n"},
                                              {"rd@example.org", "", "one", "body 1\n"}}));
    EXPECT_TRUE(window->BtnConnect->isChecked());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, RepliesAndForwardsGetTheirPrefixOnceAndAForwardAlwaysOpensItsWindow) {
    const struct {
        int number;
        QByteArray subject;
        QByteArray replied;  // the quiet reply's subject on the wire
        QString forwarded;   // the subject in the forward's window
    } cases[] = {
        // Visited from the bottom line up.
        {3, "fwd: News", "Re: fwd: News", "fwd: News"},
        {2, "News", "Re: News", "Fwd: News"},
        {1, "RE: News", "RE: News", "Fwd: RE: News"},
    };
    QList<Listed> messages(3);
    for (const auto& c : cases) messages[c.number - 1] = {c.subject, "Ann"};
    Script pop3{CheckOf(messages)};
    Script smtp;
    QList<Opened> windows;
    for (const auto& c : cases) {
        const QByteArray n = QByteArray::number(c.number);
        const QByteArray address = "s" + n + "@example.com";
        pop3 += Script{ExpectLine("RETR " + n),
                       MultiLineReply("+OK", HeaderOf(c.number, messages[c.number - 1]) +
                                                 "\r\ntext " + n + "\r\n")};
        if (c.number != 3) smtp += NextConnection();
        smtp += SmtpAccepted({address}, Sent(c.replied, address, ReplyMarks(), ""));
        windows.append({"fw@example.org", "", c.forwarded, "\n\nAnn wrote:\n>text " + n + "\n>"});
    }
    Connect(Script{pop3, Pop3Quit()});
    Gateway(smtp);
    RuleRecord reply = Rule("Thanks", RuleReply, CheckSubject, "news", 0);
    reply.PopUp = 0;
    RuleRecord forward = Rule("Onward", RuleForward, CheckSubject, "news", 0);
    forward.PopUp = 0;
    forward.File = "fw@example.org";
    SetRules({reply, forward});

    window->MnuRulesActivate->trigger();
    Settle();

    EXPECT_TRUE(ScriptDone(*smtp_));
    EXPECT_EQ(OpenedWindows(), windows);
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, AReplyWhoseTextFileIsMissingIsToldAndTheNextRuleStillRuns) {
    const QString missing = config.filePath("thanks.txt");
    const struct {
        const char* name;
        qint16 popUp;
        Script fetch;  // what the reply does on the server before its composition fails
    } cases[] = {
        {"in a window", 1, Script{}},
        // A quiet reply first looks at the whole message.
        {"quiet", 0,
         Script{ExpectLine("RETR 2"),
                MultiLineReply("+OK", HeaderOf(2, kThree[1]) + "\r\nhi\r\n")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(Script{CheckOf(kThree), c.fetch, ExpectLine("DELE 2"), Reply("+OK"), Pop3Quit()});
        RuleRecord reply = Rule("Thanks", RuleReply, CheckSubject, "two", 0);
        reply.PopUp = c.popUp;
        reply.File = missing;
        SetRules({reply, Rule("Gone", RuleDelete, CheckSubject, "two", 0)});

        window->MnuRulesActivate->trigger();
        Settle();

        ASSERT_EQ(prompts.Messages().size(), 1);
        EXPECT_EQ(prompts.Messages()[0].text,
                  "The file " + missing + " cannot be read: No such file or directory");
        EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::None);
        EXPECT_EQ(prompts.Beeps(), 1);
        EXPECT_TRUE(SendWindows().isEmpty());
        EXPECT_EQ(ListNumbers(), (QList<int>{1, 3}));
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        prompts.Clear();
    }
}

TEST_F(RuleEngineTest, NonAsciiSubjectsAndNamesOfTheCheckGoOutEncoded) {
    // Decoded, the Reply-To name holds a comma: it must stay one address.
    const QList<Listed> messages = {
        {"=?UTF-8?B?R3LDvMOfZQ==?=", "=?ISO-8859-1?Q?J=F6rg_M=FCller?=",
         "Reply-To: =?UTF-8?Q?M=C3=BCller=2C_J=C3=B6rg?= <j@example.com>\r\n"
         "Cc: =?ISO-8859-1?Q?Zo=EB?= <zoe@example.org>\r\n"}};
    const QByteArray whole = HeaderOf(1, messages[0]) + "\r\nBis bald, J\xc3\xb6rg\r\n";
    Connect(
        Script{CheckOf(messages), ExpectLine("RETR 1"), MultiLineReply("+OK", whole), Pop3Quit()},
        1);
    ASSERT_EQ(ListLines(), QStringList{QStringLiteral("Gr\u00fc\u00dfe, J\u00f6rg M\u00fcller")});
    // After HELO, which cannot learn of 8BITMIME, 8-bit text goes out quoted-printable.
    const QByteArray mime =
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n";
    const QByteArray quoted =
        "\r\n\r\nJ=C3=B6rg M=C3=BCller wrote:\r\n>Bis bald, J=C3=B6rg\r\n>";
    Gateway(Script{
        // To the Reply-To alone: an automatic reply goes to one address, to all or not.
        SmtpAccepted({"j@example.com"},
                     Sent("=?UTF-8?B?UmU6IEdyw7zDn2U=?=",
                          "=?UTF-8?B?TcO8bGxlciwgSsO2cmc=?= <j@example.com>",
                          ReplyMarks() + mime, quoted)),
        NextConnection(),
        SmtpAccepted({"r@example.org"}, Resent("r@example.org", whole)),
        NextConnection(),
        SmtpAccepted({"z@example.org"}, Sent("=?UTF-8?B?RndkOiBHcsO8w59l?=",
                                             "=?UTF-8?B?Wm/Dqw==?= <z@example.org>", mime, quoted)),
    });
    RuleRecord reply = Rule("Thanks", RuleReply, CheckEvery, "", 0);
    reply.PopUp = 0;
    reply.Quote = 1;
    reply.ReplyAll = 1;
    RuleRecord forward =
        Rule("Onward", RuleForward, CheckFrom, QStringLiteral("m\u00fcller"), 0);
    forward.File = QStringLiteral("Zo\u00eb <z@example.org>");
    RuleRecord redirect =
        Rule("Back", RuleRedirect, CheckSubject, QStringLiteral("GR\u00dc"), 0);
    redirect.PopUp = 0;
    redirect.File = "r@example.org";
    SetRules({reply, forward, redirect});

    window->MnuRulesActivate->trigger();
    Settle();

    // The forward waits in its window, and goes when the user sends it.
    const QList<FrmSend*> windows = SendWindows();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_EQ(windows[0]->TxtSubject->text(), QStringLiteral("Fwd: Gr\u00fc\u00dfe"));
    EXPECT_TRUE(ClickSend(windows[0]));

    EXPECT_TRUE(ScriptDone(*smtp_));
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_TRUE(SendWindows().isEmpty());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, ARuleThatActsWithoutAskingSendsForAMessageOnceAcrossRunsAndRestarts) {
    const Listed one{"one", "Ann"};
    const QByteArray whole = HeaderOf(1, one) + "\r\nbody\r\n";
    RuleRecord redirect = Rule("Copy", RuleRedirect, CheckEvery, "", 0);
    redirect.File = "rd@example.org";
    const struct {
        const char* what;
        RuleRecord rule;
        QByteArray rcpt;
        QByteArray data;
    } cases[] = {
        {"reply", Rule("Thanks", RuleReply, CheckEvery, "", 0), "s1@example.com",
         Sent("Re: one", "s1@example.com", ReplyMarks(), "")},
        {"redirect", redirect, "rd@example.org",
         Resent("rd@example.org", whole)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without ids from the server the message is known by its summary.
        Connect(
            Script{CheckOf({one}), ExpectLine("RETR 1"), MultiLineReply("+OK", whole), Pop3Quit()},
            1);
        Gateway(SmtpAccepted({c.rcpt}, c.data));
        SetRules({c.rule});
        for (int run = 0; run < 3; ++run) window->MnuRulesActivate->trigger();
        Settle();
        EXPECT_TRUE(ScriptDone(*smtp_));
        EXPECT_EQ(smtp_->ConnectionCount(), 1);
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));

        // After a restart the rule still knows it: no RETR, nothing sent.
        window.reset();
        SetUp();
        window->Config().SmtpPort = smtp_->port();
        Connect(Script{CheckOf({one}), Pop3Quit()}, 1);
        SetRules({c.rule});
        window->MnuRulesActivate->trigger();
        Settle();
        EXPECT_EQ(smtp_->ConnectionCount(), 1);
        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
    }
}

TEST_F(RuleEngineTest, AYesToARuleSendsAgainAndWhatItSentStaysKnown) {
    // A question answered Yes is a person asking: the rule sends each time. What it sent is
    // recorded all the same, so that the rule, once it no longer asks, does not send it
    // again; a No records nothing.
    const Listed one{"one", "Ann"};
    const QByteArray whole = HeaderOf(1, one) + "\r\nbody\r\n";
    const QByteArray data = Resent("rd@example.org", whole);
    const struct {
        const char* what;
        MsgResult answer;
        Script pop3;  // after the check
        Script smtp;
    } cases[] = {
        {"Yes", MsgResult::Yes, Script{ExpectLine("RETR 1"), MultiLineReply("+OK", whole)},
         Script{SmtpAccepted({"rd@example.org"}, data), NextConnection(),
                SmtpAccepted({"rd@example.org"}, data)}},
        // The quiet run looks at the whole message first, then sends.
        {"No", MsgResult::No, Script{ExpectLine("RETR 1"), MultiLineReply("+OK", whole)},
         SmtpAccepted({"rd@example.org"}, data)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connect(Script{CheckOf({one}), c.pop3, Pop3Quit()}, 1);
        Gateway(c.smtp);
        // A rule of its own in each case: the records outlive the case.
        RuleRecord redirect = Rule(QStringLiteral("Copy after ") + c.what, RuleRedirect,
                                   CheckEvery, "", 1);
        redirect.File = "rd@example.org";
        SetRules({redirect});
        prompts.AnswerNext(c.answer);
        prompts.AnswerNext(c.answer);
        window->MnuRulesActivate->trigger();
        Settle();
        window->MnuRulesActivate->trigger();
        Settle();
        EXPECT_EQ(prompts.Messages().size(), 2);

        redirect.Ask = 0;
        SetRules({redirect});
        window->MnuRulesActivate->trigger();
        Settle();
        window->MnuRulesActivate->trigger();
        Settle();
        EXPECT_TRUE(ScriptDone(*smtp_));
        EXPECT_EQ(smtp_->ConnectionCount(), c.answer == MsgResult::Yes ? 2 : 1);
        EXPECT_EQ(prompts.Messages().size(), 2) << prompts.MessageTexts().join("|").toStdString();
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        prompts.Clear();
    }
}

TEST_F(RuleEngineTest, AReplyToAllGoesToAllOnlyWhenAPersonSeesIt) {
    // 200 forged CC addresses draw one RCPT from a reply that nobody sees (RFC 3834 section
    // 3.1.5); asked, or in a window, the user decides.
    SmtpSink sink;
    KEL_REQUIRE_SMTP_SINK(sink);
    QString error;
    ASSERT_TRUE(sink.Start(&error)) << error.toStdString();
    QByteArray cc;
    QList<QByteArray> everyone{"s1@example.com"};
    for (int i = 0; i < 200; ++i) {
        const QByteArray address = "c" + QByteArray::number(i) + "@forged.example";
        cc += (i ? ", " : "") + address;
        everyone.append(address);
    }
    const Listed message{"hello", "Ann", "Cc: " + cc + "\r\n"};
    const struct {
        const char* what;
        qint16 ask;
        qint16 popUp;
        Script fetch;                // the loop guard's RETR, else the reply's header
        QList<QByteArray> rcpts;     // empty: nothing sent, a window opened
    } cases[] = {
        {"nobody looks", 0, 0,
         Script{ExpectLine("RETR 1"),
                MultiLineReply("+OK", HeaderOf(1, message) + "\r\nhi\r\n")},
         {"s1@example.com"}},
        {"asked", 1, 0, Script{ExpectLine("TOP 1 0"), TopReply(HeaderOf(1, message))},
         everyone},
        {"in a window", 0, 1, Script{ExpectLine("TOP 1 0"), TopReply(HeaderOf(1, message))},
         {}},
    };
    qsizetype sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connect(Script{CheckOf({message}), c.fetch, Pop3Quit()}, 1);
        window->Config().SmtpPort = sink.Port();
        RuleRecord reply = Rule("Thanks", RuleReply, CheckEvery, "", c.ask);
        reply.ReplyAll = 1;
        reply.PopUp = c.popUp;
        SetRules({reply});
        if (c.ask) prompts.AnswerNext(MsgResult::Yes);
        window->MnuRulesActivate->trigger();
        Settle();

        if (c.rcpts.isEmpty()) {
            const QList<Opened> opened = OpenedWindows();
            ASSERT_EQ(opened.size(), 1);
            EXPECT_EQ(opened[0].to, "s1@example.com");
            EXPECT_EQ(opened[0].cc, QString::fromLatin1(cc));
        } else {
            ASSERT_TRUE(sink.WaitForMessages(int(sent) + 1)) << sink.OutputText().toStdString();
            const SinkMessage got = sink.Messages()[sent++];
            EXPECT_EQ(got.rcptTos, c.rcpts);
            EXPECT_EQ(got.content.contains("\r\nCC: "), c.ask != 0);
        }
        EXPECT_EQ(prompts.Messages().size(), c.ask ? 1 : 0)
            << prompts.MessageTexts().join("|").toStdString();
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        prompts.Clear();
    }
    EXPECT_EQ(sink.Messages().size(), 2);
}

TEST_F(RuleEngineTest, AReplyWithoutTheTextThreadsByTheHeaderThatTopGives) {
    // The asked reply has only the rule's own text, so the message is not retrieved: its
    // header comes from "TOP 1 0", and the reply threads under it (RFC 5322 section 3.6.4).
    // A header without a usable Message-ID, or a TOP the server refuses, leaves the fields
    // out; the reply goes all the same.
    const struct {
        const char* what;
        QByteArray extra;   // the message's header lines after From and Subject
        bool refused;       // the server answers the reply's TOP with -ERR
        QByteArray fields;  // the threading fields the reply carries
    } cases[] = {
        {"with References",
         "Message-ID: <m2@x.test>\r\nReferences: <m0@x.test>\r\n <m1@x.test>\r\n"
         "In-Reply-To: <m1@x.test>\r\n",
         false,
         "In-Reply-To: <m2@x.test>\r\nReferences: <m0@x.test> <m1@x.test> <m2@x.test>\r\n"},
        {"with only In-Reply-To", "In-Reply-To: <m1@x.test>\r\nMessage-ID: <m2@x.test>\r\n",
         false, "In-Reply-To: <m2@x.test>\r\nReferences: <m1@x.test> <m2@x.test>\r\n"},
        {"without a Message-ID", "In-Reply-To: <m1@x.test>\r\n", false, ""},
        {"with two ids in its Message-ID", "Message-ID: <a@x.test> <b@x.test>\r\n", false, ""},
        {"when TOP is refused", "Message-ID: <m2@x.test>\r\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed message{"hello", "Ann", c.extra};
        const Script header = c.refused
                                  ? Script{ExpectLine("TOP 1 0"), Reply("-ERR no such message")}
                                  : Script{ExpectLine("TOP 1 0"), TopReply(HeaderOf(1, message))};
        Connect(Script{CheckOf({message}), header, Pop3Quit()}, 1);
        Gateway(SmtpAccepted({"s1@example.com"},
                             Sent("Re: hello", "s1@example.com", c.fields + ReplyMarks(), "")));
        SetRules({Rule("Thanks", RuleReply, CheckEvery, "", 1)});
        prompts.AnswerNext(MsgResult::Yes);
        window->MnuRulesActivate->trigger();
        Settle();

        EXPECT_TRUE(ScriptDone(*smtp_));
        EXPECT_EQ(prompts.Messages().size(), 1) << prompts.MessageTexts().join("|").toStdString();
        // The header is no retrieved message: a later Read still fetches the whole one.
        EXPECT_TRUE(window->Session().Messages[1].TempFile.isEmpty());
        EXPECT_TRUE(window->Session().Socket().IsConnected());
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        prompts.Clear();
    }
}

TEST_F(RuleEngineTest, ACheckWithAutoActivateRunsTheRulesAndListsSizesForThem) {
    server_ = std::make_unique<ScriptedServer>(
        Script{CheckOf(kThree), ExpectLine("List"),
               MultiLineReply("+OK 3 messages", "1 100\r\n2 2000\r\n3 100\r\n"),
               ExpectLine("DELE 2"), Reply("+OK"), Pop3Quit()});
    window->Config().Pop3Port = server_->port();
    window->MnuOptionsActivateRules->setChecked(true);
    SetRules({Rule("Big", RuleDelete, CheckSize, "1000", 0)});

    ClickConnect();

    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_EQ(ListNumbers(), (QList<int>{1, 3}));
    EXPECT_FALSE(window->Status().isVisible());
    EXPECT_EQ(window->Session().Messages[2].Size, 2000);
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, RulesOnTheSelectionGoTopDown) {
    Connect(Script{CheckOf(kThree), ExpectLine("DELE 1"), Reply("+OK"), ExpectLine("DELE 3"),
                   Reply("+OK"), Pop3Quit()});
    SetRules({Rule("Ask", RuleDelete, CheckSubject, "", 1)});
    Select({0, 2});
    prompts.AnswerNext(MsgResult::Yes);
    prompts.AnswerNext(MsgResult::Yes);

    window->MnuMessageActivateRules->trigger();
    Settle();

    ASSERT_EQ(prompts.Messages().size(), 2);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("\"one\""));
    EXPECT_TRUE(prompts.Messages()[1].text.contains("\"three\""));
    EXPECT_EQ(ListNumbers(), QList<int>{2});
    EXPECT_FALSE(window->Status().isVisible());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(RuleEngineTest, StopEndsARunBeforeItsNextMessage) {
    struct Case {
        const char* what;
        QAction* FrmMain::*command;
    };
    const Case cases[] = {{"every line", &FrmMain::MnuRulesActivate},
                          {"the selection", &FrmMain::MnuMessageActivateRules}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect(Script{CheckOf(kThree), Pop3Quit()});
        SetRules({Rule("Ask", RuleDelete, CheckSubject, "", 1),
                  Rule("Also", RuleDelete, CheckFrom, "", 1)});
        Select({0, 1, 2});
        prompts.AnswerNext(MsgResult::No);
        prompts.AnswerNext(MsgResult::No);
        prompts.onMessage = [&](const ShownMessage&) {
            if (prompts.Messages().size() == 1) window->Status().CmdStop->click();
        };

        (window.get()->*c.command)->trigger();

        // The message in hand is finished: both rules asked about it, no other.
        EXPECT_EQ(prompts.Messages().size(), 2);
        EXPECT_EQ(ListRows(*window), 3);
        EXPECT_FALSE(window->Status().isVisible());
        prompts.onMessage = nullptr;
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
        prompts.Clear();
    }
}

TEST_F(RuleEngineTest, ClosingTheWindowOrStoppingDuringARunEndsItCleanly) {
    // A disconnect click during the run is refused like every other command; Stop is the
    // way to end it.
    struct Case {
        const char* what;
        bool close;  // else a disconnect click, then Stop
    };
    const Case cases[] = {{"close", true}, {"disconnect refused, then Stop", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!window) SetUp();
        Connect(Script{CheckOf(kThree), ExpectLine("DELE 3"), Silence()});
        SetRules({Rule("Quiet", RuleDelete, CheckSubject, "", 0),
                  Rule("Ask", RuleDelete, CheckSubject, "", 1)});
        QTimer::singleShot(20, window.get(), [&] {
            if (c.close) {
                window->close();
                return;
            }
            ClickConnect();
            EXPECT_EQ(prompts.Beeps(), 1);
            EXPECT_TRUE(window->Session().Socket().IsConnected());
            window->Status().CmdStop->click();
        });

        window->MnuRulesActivate->trigger();
        Settle();

        // The DELE awaited is given up; no question and no error follow.
        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
        EXPECT_FALSE(window->Session().Socket().IsConnected());
        EXPECT_FALSE(window->Status().isVisible());
        EXPECT_TRUE(server_->Received().contains("DELE 3\r\n"));
        EXPECT_FALSE(server_->Received().contains("DELE 2"));
        window.reset();
        prompts.Clear();
    }
}

TEST_F(RuleEngineTest, RulesReplacedDuringAWaitAreReadAfresh) {
    Connect(Script{CheckOf(kThree), ExpectLine("DELE 3"), Silence()});
    SetRules({Rule("Quiet", RuleDelete, CheckSubject, "", 0),
              Rule("Ask", RuleDelete, CheckSubject, "", 1),
              Rule("Ask too", RuleDelete, CheckSubject, "", 1)});
    QTimer::singleShot(20, window.get(), [&] {
        // As the rules manager's OK would: a new, shorter table.
        RuleList replaced{RuleRecord{}, Rule("Quiet", RuleDelete, CheckSubject, "x", 0),
                          Rule("New", RuleDelete, CheckFrom, "bob", 1)};
        CopyRules(replaced, window->Rules());
        server_->SendNow("+OK\r\n");
    });
    prompts.AnswerNext(MsgResult::No);

    window->MnuRulesActivate->trigger();
    Settle();

    EXPECT_EQ(Shown(), QStringList{"Rule: New: Would you like to delete the message subjected "
                                   "\"two\" from \"Bob\"?"});
    EXPECT_EQ(ListNumbers(), (QList<int>{1, 2}));
}

// A Stop between the List command and its answer must keep the rules from running at all. With a
// limit of 150, messages 2 and 3 would otherwise be deleted as soon as the sizes arrived.
TEST_F(RuleEngineTest, AStopWhileTheCheckListsTheSizesStopsTheRulesToo) {
    server_ =
        std::make_unique<ScriptedServer>(Script{CheckOf(kThree), ExpectLine("List"), Silence()});
    window->Config().Pop3Port = server_->port();
    window->MnuOptionsActivateRules->setChecked(true);
    SetRules({Rule("Big", RuleDelete, CheckSize, "150", 0)});
    // Once the sizes have been asked for.
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server_->Received().endsWith("List\r\n")) return;
        // Stopped first, so that the Stop and the answer are given only once.
        poll.stop();
        window->Status().CmdStop->click();
        // The listing still comes after the Stop, to show that a late answer does not start the
        // rules.
        server_->SendNow(MultiLineReply("+OK", "1 100\r\n2 200\r\n3 300\r\n").bytes);
    });
    poll.start();

    ClickConnect();

    // The Stop ends the session while the listing is still coming, so no rule acts: the
    // lines go with the session, and no DELE was sent.
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_TRUE(ListNumbers().isEmpty());
    EXPECT_FALSE(window->Session().Socket().IsConnected());
    // Nothing may follow the List command, neither a DELE nor a QUIT.
    EXPECT_TRUE(server_->Received().endsWith("List\r\n"))
        << server_->Received().toStdString() << prompts.MessageTexts().join("|").toStdString();
}

TEST_F(RuleEngineTest, ARuleRunIsOneServerCommandAtATime) {
    // A run asked for while a RETR waits is refused ...
    Connect(Script{CheckOf(kThree), ExpectLine("RETR 1"), Silence()});
    SetRules({Rule("Ask", RuleDelete, CheckSubject, "", 1)});
    Select({0});
    QTimer::singleShot(20, window.get(), [&] {
        window->MnuRulesActivate->trigger();
        window->MnuMessageActivateRules->trigger();
        server_->SendNow(MultiLineReply("+OK", "Subject: one\r\n\r\nbody").bytes);
    });
    window->MnuMessageReadAll->trigger();
    Settle();
    EXPECT_EQ(prompts.Beeps(), 2);
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(starter.started.size(), 1);

    // ... and while a rule's DELE waits, other commands are.
    window.reset();
    prompts.Clear();
    starter.started.clear();
    SetUp();
    Connect(Script{CheckOf(kThree), ExpectLine("DELE 3"), Silence()});
    SetRules({Rule("Quiet", RuleDelete, CheckSubject, "three", 0)});
    Select({1});
    QTimer::singleShot(20, window.get(), [&] {
        window->MnuMessageReadAll->trigger();
        window->MnuRulesActivate->trigger();
        server_->SendNow("+OK\r\n");
    });
    window->MnuRulesActivate->trigger();
    Settle();
    EXPECT_EQ(prompts.Beeps(), 2);
    EXPECT_TRUE(starter.started.isEmpty());
    EXPECT_EQ(ListNumbers(), (QList<int>{1, 2}));
    EXPECT_TRUE(server_->Received().endsWith("TOP 3 0\r\nDELE 3\r\n"));
}

// The same guard for the run at the end of a check, where the waiting happens inside
// ClickConnect().
TEST_F(RuleEngineTest, TheAutomaticRunRefusesOtherCommandsToo) {
    server_ =
        std::make_unique<ScriptedServer>(Script{CheckOf(kThree), ExpectLine("DELE 3"), Silence()});
    window->Config().Pop3Port = server_->port();
    window->MnuOptionsActivateRules->setChecked(true);
    SetRules({Rule("Quiet", RuleDelete, CheckSubject, "three", 0)});
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Acts only once the rule's DELE is on the wire, since an earlier moment would test the
        // check's own guard and not that of the run.
        if (!server_->Received().endsWith("DELE 3\r\n")) return;
        poll.stop();
        Select({0});
        window->MnuMessageReadAll->trigger();
        window->MnuRulesActivate->trigger();
        server_->SendNow("+OK\r\n");
    });
    poll.start();

    ClickConnect();

    EXPECT_EQ(prompts.Beeps(), 2);
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    EXPECT_TRUE(starter.started.isEmpty());
    EXPECT_EQ(ListNumbers(), (QList<int>{1, 2}));
    EXPECT_TRUE(server_->Received().endsWith("TOP 3 0\r\nDELE 3\r\n"));
}

TEST_F(RuleEngineTest, NoRulesOrNoLinesDoNothing) {
    Connect(Script{CheckOf(kThree), Pop3Quit()});
    window->MnuRulesActivate->trigger();
    Settle();
    window->MnuMessageActivateRules->trigger();
    Settle();
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_EQ(ListRows(*window), 3);
    EXPECT_FALSE(window->Status().isVisible());
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    // Disconnected, with the list empty, a rule that would pass everything finds nothing.
    SetRules({Rule("Ask", RuleDelete, CheckSubject, "", 1)});
    WaitFor(window->Engine().ActivateRules());
    EXPECT_TRUE(prompts.Messages().isEmpty());
}

// A record that cannot be used is left out of the table, the good ones are loaded, and the file is
// not rewritten.
TEST_F(RuleEngineTest, StartUpLoadsTheRulesFileAndTellsOnceOfDamagedRecords) {
    // A settings file named on the command line, with a rules file beside it that is not
    // the program's: the rules stay in the settings folder.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString ini = elsewhere.filePath("own.ini");
    QFile decoy(elsewhere.filePath("kelvadon.rul"));
    ASSERT_TRUE(decoy.open(QIODevice::WriteOnly));
    // A valid rule, so that reading the wrong file would show up in the table as "Decoy".
    decoy.write(EncodeRule(Rule("Decoy", RuleDelete, CheckSubject, "", 0)));
    decoy.close();
    QFile settings(ini);
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[Options]\nConnect=0\n[Personal]\nUser Name=u@127.0.0.1\nPassword=" +
                   StoredPassword("p").toLatin1() + "\n[Program]\nVer=New\n");
    settings.close();
    const RuleRecord spam = Rule("Spam", RuleDelete, CheckSubject, "win", 1);
    // Same bytes as the good record except for the type, so only the check of the type can turn it
    // down.
    QByteArray bad = EncodeRule(spam);
    bad[6] = 9;  // no such rule type
    // One good record, one of an unknown type and one cut off after 20 bytes: one rule is loaded
    // and two are skipped, which is the 2 in the expected text.
    const QByteArray file = EncodeRule(spam) + bad + EncodeRule(spam).left(20);
    QDir().mkpath(SettingsFolder());
    QFile rules(RulesFilePath());
    ASSERT_TRUE(rules.open(QIODevice::WriteOnly));
    rules.write(file);
    rules.close();

    MakeWindow().Start({ini});

    EXPECT_EQ(window->Config().IniFilePath, ini);
    EXPECT_EQ(window->Rules(), (RuleList{RuleRecord{}, spam}));
    // Both damaged records are told in a single box, which gives their number.
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{SkippedRulesText(RulesFilePath(), 2).replace(kCR, "\n")});
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    // The bytes are the same as before the start, so the skipped records are not lost by loading.
    EXPECT_EQ(rules.readAll(), file);
}

}  // namespace
