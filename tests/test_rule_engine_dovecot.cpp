// The rules against a real Dovecot POP3 server: the start-up loads the rules file, connects
// by itself, the check runs the rules at its end, and QUIT removes what a Delete rule marked;
// a reply that a rule sends without asking reaches a real SMTP server (aiosmtpd).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QToolButton>
#include <QTest>

#include "app/main_window.h"
#include "app/settings.h"
#include "platform/ini_file.h"
#include "rules/rule_sends.h"
#include "rules/rule_table.h"
#include "support/dovecot_server.h"
#include "support/smtp_sink.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// Reads the raw bytes of each message in cur and new, leaving out the Maildir's tmp directory. A
// file that is renamed or removed between the listing and the open is skipped silently, so the
// result can hold fewer entries than the directory has messages.
QList<QByteArray> MaildirContents(const QString& maildir) {
    QList<QByteArray> contents;
    for (const char* sub : {"cur", "new"}) {
        const QDir dir(maildir + u'/' + QLatin1String(sub));
        for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly)) contents.append(file.readAll());
        }
    }
    return contents;
}

// Creates missing parent directories and replaces an existing file. The ASSERT returns from this
// helper only: a failed open marks the test as failed, but the caller runs on.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// Fields not set here keep the RuleRecord defaults, which also take part when the saved and loaded
// lists are compared.
RuleRecord DeleteRule(const QString& name, qint16 check, const QString& content) {
    RuleRecord r;
    r.Name = name;
    r.RuleType = RuleDelete;
    r.CheckType = check;
    r.Content = content;
    return r;
}

TEST(RuleEngineDovecot, StartUpRulesDeleteTheMatchingMessagesOfTheAutomaticCheck) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("ann", "s3cret");
    const QByteArray keep1 =
        "From: Bob <bob@example.com>\nSubject: Minutes\nDate: Tue, 22 Dec 2026 13:38:55 +0100\n\n"
        "hello\n";
    const QByteArray spam =
        "From: Shop <shop@example.com>\nSubject: You WIN a prize\n"
        "Date: Tue, 22 Dec 2026 09:00:00 +0000\n\nbuy\n";
    // The only date before the second rule's 2026-12-01, so that rule takes this message alone.
    // The Date fields differ in form on purpose of coverage: this one has no seconds, and the next
    // has no weekday and names its zone GMT.
    const QByteArray old =
        "From: Cy <cy@example.com>\nSubject: Old news\nDate: Mon, 1 Jun 2026 08:00 -0400\n\nold\n";
    const QByteArray keep2 =
        "From: Dee <dee@example.com>\nSubject: Lunch\nDate: 23 Dec 2026 12:00:00 GMT\n\nyes\n";
    for (const QByteArray& m : {keep1, spam, old, keep2}) server.AddMessage("ann", m);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    // Settings and rules must both be on disk before Start, which reads them. The port is taken
    // from the running server, so this comes after server.Start. Connect=-1 makes the start-up
    // connect without a click.
    WriteFile(ResolveSettingsPath(kDefaultIniName),
              "[Options]\nConnect=-1\nActivate Rules=-1\nSave Password=-1\nPlay Sounds=0\n"
              "POP3 Port=" +
                  QByteArray::number(server.Port()) +
                  "\n[Personal]\nUser Name=ann@127.0.0.1\nPassword=" +
                  StoredPassword("s3cret").toLatin1() + "\n[Program]\nVer=New\n");
    // The list is built with one initial entry, so the appended rules follow it from index 1. The
    // comparison with the window's rules below includes that entry.
    RuleList rules(1);
    // The subject holds "WIN" and the rule "win", so the match has to ignore case.
    rules.append(DeleteRule("Spam", CheckSubject, "win"));
    rules.append(DeleteRule("Old", CheckDate, "2026-12-01"));
    ASSERT_TRUE(SaveRules(RulesFilePath(), rules));

    harness.MakeWindow().Start({});
    harness.Settle();

    EXPECT_EQ(harness.window->Rules(), rules);
    // Exact equality also shows that no error or question came up during the automatic check.
    EXPECT_EQ(harness.prompts.MessageTexts(), QStringList{"New mail arrived."})
        << server.LogText().toStdString();
    EXPECT_EQ(harness.ListLines(), (QStringList{"Minutes, Bob", "Lunch, Dee"}));
    // Marked only: the messages go when the session ends with QUIT.
    EXPECT_EQ(server.MessageFileCount("ann"), 4);

    // The automatic check left the session open, so this click ends it rather than starting one.
    harness.ClickConnect();

    // The server deletes the files in its own process after QUIT, so the count is polled for up to
    // 10 seconds instead of being read once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.MessageFileCount("ann") == 2; }, 10000))
        << server.LogText().toStdString();
    const QList<QByteArray> left = MaildirContents(server.MaildirOf("ann"));
    EXPECT_EQ(left.size(), 2);
    // Comparing whole contents shows which two messages survived; the count alone would also
    // accept the wrong pair.
    EXPECT_TRUE(left.contains(keep1));
    EXPECT_TRUE(left.contains(keep2));
    harness.window.reset();
}

TEST(RuleEngineDovecot, StartUpRulesDeleteAndReplyThroughTheRealServers) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    SmtpSink sink;
    KEL_REQUIRE_SMTP_SINK(sink);
    server.AddUser("ann", "s3cret");
    const QByteArray keep =
        "From: Bob <bob@example.com>\nSubject: Minutes\nDate: Tue, 22 Dec 2026 13:38:55 +0100\n\n"
        "hello\n";
    const QByteArray spam = "From: Shop <shop@example.com>\nSubject: You WIN a prize\n\nbuy\n";
    // The body line that starts with a dot travels over POP3 with a second dot in front, which the
    // client has to strip. The quoted text expected below therefore has ">.Bring maps." with a
    // single dot.
    const QByteArray question =
        "From: Cy <cy@example.com>\nSubject: Question about the trip\n\nAre you coming?\n"
        ".Bring maps.\n";
    // A list's message is never answered by a rule that does not ask (RFC 3834).
    const QByteArray digest =
        "From: Talk <talk@lists.example.org>\nList-Id: <talk.lists.example.org>\n"
        "Subject: Question digest\n\nmany\n";
    for (const QByteArray& m : {keep, spam, question, digest}) server.AddMessage("ann", m);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sink.Start(&error)) << error.toStdString();

    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    const QString replyText = harness.config.filePath("away.txt");
    WriteFile(replyText, "I am away until Monday.\r\n");
    WriteFile(ResolveSettingsPath(kDefaultIniName),
              "[Options]\nConnect=-1\nActivate Rules=-1\nSave Password=-1\nPlay Sounds=0\n"
              "POP3 Port=" +
                  QByteArray::number(server.Port()) +
                  "\nSMTP Gateway=127.0.0.1\nSMTP Port=" + QByteArray::number(sink.Port()) +
                  "\nReal Name=Ann Example\n[Personal]\nUser Name=ann@127.0.0.1\nPassword=" +
                  StoredPassword("s3cret").toLatin1() + "\n[Program]\nVer=New\n");
    RuleList rules(1);
    rules.append(DeleteRule("Spam", CheckSubject, "win"));
    // The content "question" matches both "Question about the trip" and "Question digest", so the
    // single reply expected below shows that the List-Id message was passed over. PopUp 0 sends
    // without asking, and Quote 1 adds the original text under the reply file's.
    RuleRecord reply;
    reply.Name = "Away";
    reply.RuleType = RuleReply;
    reply.CheckType = CheckSubject;
    reply.Content = "question";
    reply.File = replyText;
    reply.Quote = 1;
    reply.PopUp = 0;
    rules.append(reply);
    ASSERT_TRUE(SaveRules(RulesFilePath(), rules));

    harness.MakeWindow().Start({});
    harness.Settle();

    EXPECT_EQ(harness.window->Rules(), rules);
    EXPECT_EQ(harness.prompts.MessageTexts(), QStringList{"New mail arrived."})
        << server.LogText().toStdString() << sink.OutputText().toStdString();
    EXPECT_EQ(harness.ListLines(), (QStringList{"Minutes, Bob", "Question about the trip, Cy",
                                                "Question digest, Talk"}));
    ASSERT_TRUE(sink.WaitForMessages(1)) << sink.OutputText().toStdString();
    const QList<SinkMessage> sent = sink.Messages();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].mailFrom, "ann@[127.0.0.1]");
    EXPECT_EQ(sent[0].rcptTos, QList<QByteArray>{"cy@example.com"});
    const QByteArray& content = sent[0].content;
    const qsizetype end = content.indexOf("\r\n\r\n");
    ASSERT_GE(end, 0) << content.toStdString();
    // The cut is made before the blank line and the split is on LF alone, so each header line
    // keeps its CR except the last. The mark is looked up without a CR and so matches only as the
    // last header line; a field added after it would break this check.
    const QList<QByteArray> header = content.left(end).split('\n');
    for (const QByteArray& line :
         {QByteArray("Subject: Re: Question about the trip\r"),
          QByteArray("From: Ann Example <ann@127.0.0.1>\r"), QByteArray("To: cy@example.com\r"),
          QByteArray("Auto-Submitted: auto-replied\r"), RuleMarkField().toLatin1()})
        EXPECT_TRUE(header.contains(line)) << line.toStdString() << "\n" << content.toStdString();
    // The reply text first, then the quoted message as the server sent it.
    EXPECT_EQ(content.mid(end + 4),
              "I am away until Monday.\r\n\r\n\r\nCy wrote:\r\n>Are you coming?\r\n"
              ">.Bring maps.\r\n>\r\n");
    // Three rows are listed but four files remain: the spam is marked, and the session is still
    // open.
    EXPECT_EQ(server.MessageFileCount("ann"), 4);

    harness.ClickConnect();

    // Dovecot renames the retrieved messages' files (their Seen flag) as it ends the session;
    // a listing taken meanwhile may miss a file, so the whole state is awaited.
    QList<QByteArray> left;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            left = MaildirContents(server.MaildirOf("ann"));
            return server.MessageFileCount("ann") == 3 && left.size() == 3;
        },
        10000))
        << server.LogText().toStdString();
    // These checks use the same snapshot that satisfied the wait, because the lambda fills the
    // outer list.
    EXPECT_FALSE(left.contains(spam));
    for (const QByteArray& m : {keep, question, digest}) EXPECT_TRUE(left.contains(m));
    // Ending the session must not send a second reply.
    EXPECT_EQ(sink.Messages().size(), 1);
    harness.window.reset();
}

TEST(RuleEngineDovecot, ARedirectToTheUsersOwnAddressGoesOutOnceOverManyChecks) {
    // Each copy that the gateway takes comes back as new mail: the program knows it for its
    // own and sends nothing more, and the message it did redirect is not redirected again,
    // neither by the next checks, nor by Rules / Run rules, nor after a restart.
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    SmtpSink sink;
    KEL_REQUIRE_SMTP_SINK(sink);
    server.AddUser("ann", "s3cret");
    server.AddMessage("ann", "From: Bob <bob@example.com>\nSubject: Minutes\n\nhello\n");
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sink.Start(&error)) << error.toStdString();

    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    // With Connect=0 the start-up stays offline, so each session here begins with a click and the
    // checks can be counted.
    WriteFile(ResolveSettingsPath(kDefaultIniName),
              "[Options]\nConnect=0\nActivate Rules=-1\nSave Password=-1\nPlay Sounds=0\n"
              "POP3 Port=" +
                  QByteArray::number(server.Port()) +
                  "\nSMTP Gateway=127.0.0.1\nSMTP Port=" + QByteArray::number(sink.Port()) +
                  "\nReal Name=Ann Example\n[Personal]\nUser Name=ann@127.0.0.1\nPassword=" +
                  StoredPassword("s3cret").toLatin1() + "\n[Program]\nVer=New\n");
    RuleList rules(1);
    // For a redirect, File holds the target address, not a path. CheckEvery matches the returned
    // copy too, so without the program's own guard each check would send another one.
    RuleRecord redirect;
    redirect.Name = "Copy to me";
    redirect.RuleType = RuleRedirect;
    redirect.CheckType = CheckEvery;
    redirect.File = "ann@127.0.0.1";
    rules.append(redirect);
    ASSERT_TRUE(SaveRules(RulesFilePath(), rules));

    // What the gateway took is delivered to the mailbox, as a real one would.
    qsizetype delivered = 0;
    // The sink returns its whole list each time; the outer counter makes each message reach the
    // mailbox once, however often this runs.
    auto deliver = [&] {
        const QList<SinkMessage> sent = sink.Messages();
        for (; delivered < sent.size(); ++delivered) server.AddMessage("ann", sent[delivered].content);
    };
    // A check, and the end of the session, by the connect button.
    auto check = [&] {
        harness.ClickConnect();
        // The button toggles, so the second click ends the session only if the first one
        // connected. A failure here leaves the lambda, not the test.
        ASSERT_TRUE(harness.window->BtnConnect->isChecked())
            << harness.prompts.MessageTexts().join("|").toStdString();
        harness.ClickConnect();
        deliver();
    };
    harness.MakeWindow().Start({});
    harness.Settle();
    // Round 1 redirects the one message and puts its copy in the mailbox, making two. Rounds 2 and
    // 3 see both and must send nothing, so the sink stays at 1.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        check();
        EXPECT_EQ(sink.Messages().size(), 1) << sink.OutputText().toStdString();
    }
    ASSERT_EQ(sink.Messages().size(), 1);
    const QByteArray copy = sink.Messages()[0].content;
    // The line breaks on both sides make this match a whole line, not part of a longer one.
    EXPECT_TRUE(copy.contains("\r\nAuto-Submitted: auto-generated\r\n")) << copy.toStdString();
    EXPECT_TRUE(copy.contains("\r\n" + RuleMarkField().toLatin1() + "\r\n")) << copy.toStdString();
    EXPECT_EQ(sink.Messages()[0].rcptTos, QList<QByteArray>{"ann@[127.0.0.1]"});

    // The first pass uses the window that did the redirect. The second makes a new one, so what
    // stops a repeat must have outlived the old window.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "Run rules after a restart" : "Run rules");
        if (restart) harness.MakeWindow().Start({});
        harness.ClickConnect();
        ASSERT_TRUE(harness.window->BtnConnect->isChecked())
            << harness.prompts.MessageTexts().join("|").toStdString();
        // The original and its one copy, so the rules run below has both messages to act on.
        EXPECT_EQ(harness.ListLines().size(), 2);
        harness.window->MnuRulesActivate->trigger();
        // The rules have to finish while the session is open, before the next click closes it.
        harness.Settle();
        harness.ClickConnect();
    }
    EXPECT_EQ(sink.Messages().size(), 1) << sink.OutputText().toStdString();
    // A failed attempt to send would also leave the sink at one message, so the prompts are
    // searched for an error.
    EXPECT_TRUE(harness.prompts.MessageTexts().filter("could not").isEmpty())
        << harness.prompts.MessageTexts().join("|").toStdString();
    harness.window.reset();
}

}  // namespace
