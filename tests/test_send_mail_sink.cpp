// Sending through a real SMTP server (aiosmtpd on loopback): what it receives from the
// compose window, from a reply with quoting and a reply text, and from a redirect, read
// back with its envelope, every header and the body byte for byte.
#include <gtest/gtest.h>

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <functional>

#include "app/main_window.h"
#include "mailbox/mail_check.h"
#include "rules/rule_sends.h"
#include "sending/compose_window.h"
#include "sending/smtp_sender.h"
#include "support/scripted_server.h"
#include "support/sink_window_fixture.h"
#include "support/smtp_sink.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

// A mail as the sink took it, cut into header lines and body so that both can be compared exactly.
// The tests drive the compose window or a rule, let the sending finish, take the SinkMessage and
// check its envelope; then they pass its content through Split and ExpectHeaders and compare the
// body. The redirect test reads the raw content instead, because its leading fields and unchanged
// rest matter there. The window, prompts and sink_ from the fixture are shared by the steps of a
// test, so one that sends several mails indexes the sink's growing list.
struct Received {
    QList<QByteArray> headers;  // header lines in order, CR LF removed
    QByteArray body;            // after the empty line, dot-stuffing removed by the server
};

// The first empty line parts header and body. For "A: 1\r\nB: 2\r\n\r\nHi\r\n" end is 10, so the
// header is the first 10 bytes and the body starts at 14, after the four separator bytes. Later
// empty lines stay in the body.
Received Split(const QByteArray& content) {
    Received received;
    const qsizetype end = content.indexOf("\r\n\r\n");
    // Content without an empty line gives an empty result, which the header count in ExpectHeaders
    // then reports.
    if (end < 0) return received;
    received.headers = content.left(end).split('\n');
    // The cut at end took the CR of the last header line with it, so a CR is chopped only where
    // there is one.
    for (QByteArray& line : received.headers) line.chop(line.endsWith('\r') ? 1 : 0);
    received.body = content.mid(end + 4);
    return received;
}

// The header lines that do not vary, and checks of the two that do.
void ExpectHeaders(const Received& got, const QList<QByteArray>& before,
                   const QList<QByteArray>& after) {
    // The three extra lines are Date, X-Mailer and Message-ID: five lines before and none after
    // make eight. A wrong count leaves this function before an index can run past the list, but
    // the calling test goes on.
    ASSERT_EQ(got.headers.size(), before.size() + after.size() + 3);
    int i = 0;
    // i walks through the received lines, so their order is checked along with their text. before
    // must hold at least Subject and From, which stand ahead of the Date.
    EXPECT_EQ(got.headers[i++], before[0]);  // Subject
    EXPECT_EQ(got.headers[i++], before[1]);  // From
    // The date varies from run to run, so its form is checked. The failure text is built after i
    // has moved on, hence i - 1.
    EXPECT_TRUE(QRegularExpression(
                    "^Date: [0-9]{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                    "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}$")
                    .match(QString::fromLatin1(got.headers[i++]))
                    .hasMatch())
        << got.headers[i - 1].toStdString();
    EXPECT_EQ(got.headers[i++], "X-Mailer: Halvey's Kelvadon ver 2.0");
    // From index 2 on, before holds To and, where they are expected, Reply-To and CC.
    for (qsizetype k = 2; k < before.size(); ++k) EXPECT_EQ(got.headers[i++], before[k]);
    EXPECT_TRUE(QRegularExpression("^Message-ID: <[0-9a-z]+\\.[0-9a-z]+@[A-Za-z0-9.-]+>$")
                    .match(QString::fromLatin1(got.headers[i++]))
                    .hasMatch())
        << got.headers[i - 1].toStdString();
    for (const QByteArray& line : after) EXPECT_EQ(got.headers[i++], line);
}

class SendMailSinkTest : public SinkWindowFixture {};

TEST_F(SendMailSinkTest, AMessageWrittenInTheWindow) {
    // Set before the window sends; it is the source of the Reply-To line below. The other tests
    // leave it unset and expect no such line.
    window->Config().ReplyToAddress = QStringLiteral("replies@example.com");
    FrmSend* send = window->Composer().NewWindow();
    send->show();
    send->TxtTo->setText("\"Doe, John\" <john@example.org>, bert@example.net");
    send->TxtCC->setText("carl@example.net");
    send->TxtSubject->setText("Plans");
    // In SMTP a line with a single dot ends the data, so leading dots have to be doubled on the
    // way out. Unstuffed, this text would end before "Bye".
    send->TxtMsg->setPlainText("Hello,\n.hidden dot\n..two\n.\nBye");
    EXPECT_TRUE(ClickSend(send));

    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    const QList<SinkMessage> messages = sink_.Messages();
    ASSERT_EQ(messages.size(), 1);
    // The envelope has the IP address as a bracketed literal, while the From header has it bare.
    EXPECT_EQ(messages[0].mailFrom, "ann@[127.0.0.1]");
    // The CC address is a recipient like the others, after those from To.
    EXPECT_EQ(messages[0].rcptTos,
              (QList<QByteArray>{"john@example.org", "bert@example.net", "carl@example.net"}));
    EXPECT_EQ(messages[0].heloHost, HeloName().toUtf8());
    const Received got = Split(messages[0].content);
    ExpectHeaders(got,
                  {"Subject: Plans", "From: Ann Example <ann@127.0.0.1>",
                   "To: \"Doe, John\" <john@example.org>, bert@example.net",
                   "Reply-To: replies@example.com", "CC: carl@example.net"},
                  {});
    // The editor's LF line ends arrive as CR LF, and the last line, typed without one, gets its
    // own.
    EXPECT_EQ(got.body, "Hello,\r\n.hidden dot\r\n..two\r\n.\r\nBye\r\n");
    // A window closed with deleteLater remains a child of the main window until the deferred
    // deletion runs, so it is run here before counting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window->findChildren<FrmSend*>().isEmpty());
}

TEST_F(SendMailSinkTest, ARefusalShowsTheServersLineAndKeepsTheWindow) {
    FrmSend* send = window->Composer().NewWindow();
    send->show();
    // aiosmtpd takes only ASCII in commands.
    send->TxtTo->setText(QStringLiteral("bert@example.net, j\u00f6rg@example.org"));
    send->TxtMsg->setPlainText("text");
    EXPECT_TRUE(ClickSend(send));

    // The first address is plain ASCII, yet nothing is delivered: one refused recipient stops the
    // whole mail.
    EXPECT_TRUE(sink_.Messages().isEmpty());
    const QStringList texts = prompts.MessageTexts();
    // The server's own line comes first, then the summary. The count is asserted because both
    // entries are indexed next.
    ASSERT_EQ(texts.size(), 2) << texts.join("|").toStdString();
    EXPECT_EQ(texts[0], "500 Error: strict ASCII mode");
    EXPECT_TRUE(texts[1].startsWith("Errors during sending."));
    // The window stays open with its addresses as typed, so the user can correct them and send
    // again.
    EXPECT_TRUE(send->isVisible());
    EXPECT_EQ(send->TxtTo->text(), QStringLiteral("bert@example.net, j\u00f6rg@example.org"));
}

TEST_F(SendMailSinkTest, NonAsciiTextAndALongLineAreAccepted) {
    // Longer than the 998 characters that RFC 5322 allows in a line, so the text can't go out as
    // it stands.
    const QString longLine(1500, u'w');
    WaitFor(window->Composer().OpenComposeLater(
        OutgoingMessage{QStringLiteral("Gr\u00fc\u00dfe\r\n") + longLine,
                        QStringLiteral("Gr\u00fc\u00dfe aus K\u00f6ln"), "bert@example.net", ""}, true));
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    const QList<SinkMessage> messages = sink_.Messages();
    ASSERT_EQ(messages.size(), 1);
    const Received got = Split(messages[0].content);
    // The subject becomes one encoded word, Base64 over its UTF-8 bytes. The body's own encoding
    // is declared in the three MIME lines after the Message-ID, which plain ASCII mails don't
    // have.
    ExpectHeaders(got,
                  {"Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", "From: Ann Example <ann@127.0.0.1>",
                   "To: bert@example.net"},
                  {"MIME-Version: 1.0", "Content-Type: text/plain; charset=UTF-8",
                   "Content-Transfer-Encoding: quoted-printable"});
    // Undo the quoted-printable: the text is whole again.
    QByteArray decoded = got.body;
    // "=\r\n" is a soft line break that the encoder put in; removing these joins the long line
    // again and leaves the real CR LF alone.
    decoded.replace("=\r\n", "");
    decoded.replace("=C3=BC", "\xc3\xbc").replace("=C3=9F", "\xc3\x9f");
    // The literal is split before the e because e is a hex digit and would otherwise be read as
    // part of the \x9f escape.
    EXPECT_EQ(decoded, "Gr\xc3\xbc\xc3\x9f" "e\r\n" + QByteArray(1500, 'w') + "\r\n");
}

TEST_F(SendMailSinkTest, AReplyWithQuotingAndAReplyText) {
    ListMessage("From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\n\r\nline one\r\n.dot\r\n");
    // The rule's text comes from a file and is placed ahead of the quoted original.
    AddRule(RuleReply, Write("reply.txt", "Thanks, I will be there.\r\n"), 1);
    WaitFor(ComposeFromMessage(window->Session(), 1, 1, true, "Re: ", true, true, window->Composer()));

    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    const QList<SinkMessage> messages = sink_.Messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].mailFrom, "ann@[127.0.0.1]");
    EXPECT_EQ(messages[0].rcptTos, QList<QByteArray>{"bea@x.test"});
    const Received got = Split(messages[0].content);
    // A rule's reply (RFC 3834), with the mark by which the program knows its own mail.
    ExpectHeaders(got, {"Subject: Re: Plans", "From: Ann Example <ann@127.0.0.1>", "To: bea@x.test"},
                  {"Auto-Submitted: auto-replied", RuleMarkField().toLatin1()});
    // The reply text keeps its own CR LF, two more line ends follow, then the quotation. The lone
    // ">" at the end quotes the empty piece after the original's last CR LF.
    EXPECT_EQ(got.body,
              "Thanks, I will be there.\r\n\r\n\r\nBea Bold wrote:\r\n>line one\r\n>.dot\r\n>\r\n");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window->findChildren<FrmSend*>().isEmpty());
}

TEST_F(SendMailSinkTest, AReplyEditedAndSentFromItsWindowIsTheUsersAndUnmarked) {
    ListMessage("From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\n\r\nline one\r\n");
    AddRule(RuleReply, "", 0);
    const struct {
        const char* name;
        // A function, so that each reply is opened inside the loop, after the one before it has
        // been sent and closed.
        std::function<void()> open;
        QList<QByteArray> after;  // the header lines after the Message-ID
    } cases[] = {
        {"a reply rule with its window",
         [&] {
             // With false as the fourth argument the reply opens in a window; the test above
             // passes true and the mail goes out at once.
             WaitFor(ComposeFromMessage(window->Session(), 1, 1, false, "Re: ", true, true,
                                window->Composer()));
         },
         {}},
        {"the user's own reply",
         [&] {
             WaitFor(ComposeCommand(window->Session(), window->Rules(), ComposeKind::Reply, 1, false,
                            window->Composer()));
         },
         {}},
    };
    // The sink keeps the mails of earlier passes, so pass i expects i + 1 of them and reads number
    // i.
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        cases[i].open();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QList<FrmSend*> windows = window->findChildren<FrmSend*>();
        ASSERT_EQ(windows.size(), 1);
        ASSERT_TRUE(windows[0]->isVisible());
        // insertPlainText writes at the cursor, so it is moved to the start to put the user's text
        // above the quotation.
        windows[0]->TxtMsg->moveCursor(QTextCursor::Start);
        windows[0]->TxtMsg->insertPlainText("See you.");
        EXPECT_TRUE(ClickSend(windows[0]));

        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
        const QList<SinkMessage> messages = sink_.Messages();
        ASSERT_EQ(messages.size(), i + 1);
        const Received got = Split(messages[i].content);
        // after is empty in both cases, and the line count is exact, so a rule's Auto-Submitted
        // line or mark would fail here.
        ExpectHeaders(got, {"Subject: Re: Plans", "From: Ann Example <ann@127.0.0.1>", "To: bea@x.test"},
                      cases[i].after);
        EXPECT_EQ(got.body, "See you.\r\n\r\nBea Bold wrote:\r\n>line one\r\n>\r\n");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window->findChildren<FrmSend*>().isEmpty());
    }
}

// A redirect arrives as the original message, byte for byte, under the Resent-* fields
// (RFC 5322 section 3.6.6): its MIME structure, character set and attachment intact.
TEST_F(SendMailSinkTest, ARedirectPassesTheOriginalUnchanged) {
    const QByteArray multipart =
        "From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nSee the file.\r\n"
        "--b1\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\n"
        "JVBERi0xLjQKJcOkw7zDtsOfCg==\r\n--b1--\r\n";
    // These body bytes are not valid UTF-8; decoding and encoding them again on the way would
    // change them.
    const QByteArray koi8 =
        "From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "\xf0\xd2\xc9\xd7\xc5\xd4\r\n";
    const struct {
        const char* name;
        QByteArray original;
        QByteArray arrives;  // what follows the Resent-* fields
    } cases[] = {
        {"plain text with a dot line", "From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\n\r\n"
                                       ".line one\r\n\r\nend",
         "From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\n\r\n.line one\r\n\r\nend\r\n"},
        {"multipart with an attachment", multipart, multipart},
        {"a KOI8-R body", koi8, koi8},
        {"the old return path left out, bare LF made CR LF",
         "Return-Path: <bea@x.test>\nFrom: Bea Bold <bea@x.test>\nSubject: Plans\n\nline\n",
         "From: Bea Bold <bea@x.test>\r\nSubject: Plans\r\n\r\nline\r\n"},
    };
    // Two recipients, one with a display name: the envelope takes the bare addresses, while
    // Resent-To keeps the text as written.
    AddRule(RuleRedirect, "x@example.org, Why <y@example.org>", 0);
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Cut back to one entry so that each original is listed in the same place and the same
        // call below finds it.
        window->Session().Messages.resize(1);
        ListMessage(cases[i].original);
        WaitFor(ComposeFromMessage(window->Session(), 1, 1, true, "", true, false, window->Composer()));

        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
        const QList<SinkMessage> messages = sink_.Messages();
        ASSERT_EQ(messages.size(), i + 1);
        EXPECT_EQ(messages[i].mailFrom, "ann@[127.0.0.1]");
        EXPECT_EQ(messages[i].rcptTos, (QList<QByteArray>{"x@example.org", "y@example.org"}));
        const QByteArray& content = messages[i].content;
        // Splitting at LF leaves the CR on each line, which is why the patterns and texts below
        // end in \r.
        const QList<QByteArray> resent = content.split('\n').mid(0, 4);
        ASSERT_EQ(resent.size(), 4);
        EXPECT_TRUE(QRegularExpression("^Resent-Date: [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} "
                                       "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r$")
                        .match(QString::fromLatin1(resent[0]))
                        .hasMatch())
            << resent[0].toStdString();
        EXPECT_EQ(resent[1], "Resent-From: Ann Example <ann@127.0.0.1>\r");
        EXPECT_EQ(resent[2], "Resent-To: x@example.org, Why <y@example.org>\r");
        EXPECT_TRUE(QRegularExpression("^Resent-Message-ID: <[0-9a-z]+\\.[0-9a-z]+@[0-9.]+>\r$")
                        .match(QString::fromLatin1(resent[3]))
                        .hasMatch())
            << resent[3].toStdString();
        // A rule sent it at once: the marks follow the Resent-* fields.
        const QByteArray marks =
            "Auto-Submitted: auto-generated\r\n" + RuleMarkField().toLatin1() + "\r\n";
        // rest is the first byte after the LF that ends the Resent-Message-ID line; the marks must
        // start exactly there.
        const qsizetype rest = content.indexOf('\n', content.indexOf("Resent-Message-ID:")) + 1;
        EXPECT_EQ(content.mid(rest, marks.size()), marks);
        // What follows the marks is compared as a whole. For the multipart and KOI8-R cases the
        // expected text is the original itself; the plain text case gains just the CR LF after
        // "end".
        EXPECT_EQ(Printable(content.mid(rest + marks.size())).toStdString(),
                  Printable(cases[i].arrives).toStdString());
    }
}

}  // namespace
