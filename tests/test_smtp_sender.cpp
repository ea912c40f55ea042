// The SMTP dialogue against an in-process scripted server (byte for byte, CR LF included):
// recipients, forward paths, refusals at each step, multi-line replies, time-outs, and the
// message data as it goes out (header block, MIME, dot-stuffing, line ends).
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QRegularExpression>
#include <optional>

#include "platform/line_socket.h"
#include "platform/wait_for.h"
#include "sending/compose_window.h"
#include "sending/smtp_sender.h"
#include "support/refusing_port.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/send_fixtures.h"

using namespace kel;
using namespace kel::test;

namespace {

// Plays the client's side of SMTP against scripts that state which bytes must arrive and what is
// answered. Opening, Rcpt, Data and Wire build the usual stretches of a dialogue, so a test spells
// out just the step it changes. The fixture's Run starts a server for the script, completes the
// request and waits for SendMail; the tests then look at the script, the prompts, the beeps and
// the status. Date and Message-ID are fixed, since the message data is compared byte for byte.
// Tests of MessageData and of the address, date and reply helpers call them directly, without a
// server.
const QDateTime kDate(QDate(2026, 12, 22), QTime(13, 38, 55), Qt::UTC);

// The initialiser goes by position: From, To, CC, Subject, body. The later members keep their
// defaults, so this is no automatic reply and has no threading fields. Wire() repeats the sender
// and the subject, so a change here needs the same change there.
MailFields Mail(const QString& to, const QString& body = QStringLiteral("body"),
                const QString& cc = QString()) {
    return MailFields{QStringLiteral("Ann Example <ann@example.com>"), to, cc,
                      QStringLiteral("Hello"), body};
}

// Greeting, HELO and MAIL FROM, all accepted.
Script Opening() {
    // Fits the fixture's heloName_ and the sender of Mail(); a test that changes either has to
    // write out its own opening.
    return Script{Greeting("220 mx.test ESMTP"), ExpectLine("HELO client.test"),
                  Reply("250 mx.test"), ExpectLine("MAIL FROM:<ann@example.com>"),
                  Reply("250 ok")};
}

// `address` is the bare mailbox, without display name or angle brackets, as it stands in the
// envelope.
Script Rcpt(const QByteArray& address, const QByteArray& reply = "250 ok") {
    return Script{ExpectLine("RCPT TO:<" + address + ">"), Reply(reply)};
}

// DATA, the whole data as given, the end-of-data reply and QUIT.
Script Data(const QByteArray& data, const QByteArray& endReply = "250 queued") {
    // The step for QUIT is included, so this suits messages that are accepted; a refusal at the
    // end of the data is not followed by QUIT.
    return Script{ExpectLine("DATA"), Reply("354 go ahead"), Expect(data), Reply(endReply),
                  ExpectLine("QUIT"), Reply("221 bye")};
}

// The header block of Mail() up to To, then `more` header lines, the Message-ID, the `mime`
// header lines, the empty line, then `body` (already in wire form, ending before the final
// ".").
QByteArray Wire(const QByteArray& to, const QByteArray& more, const QByteArray& body,
                const QByteArray& subject = "Hello", const QByteArray& mime = "") {
    return "Subject: " + subject +
           "\r\n"
           "From: Ann Example <ann@example.com>\r\n"
           "Date: 22 Dec 2026 13:38:55 +0000\r\n"
           "X-Mailer: Halvey's Kelvadon ver 2.0\r\n"
           "To: " +
           to + "\r\n" + more + "Message-ID: <id1@example.com>\r\n" + mime + "\r\n" + body +
           ".\r\n";
}

// Holds what one dialogue needs. request_ outlives a single Run, so a test can set its encryption,
// login, waits or stop question beforehand.
class SmtpDialogueTest : public ::testing::Test {
  protected:
    // Each call replaces the server, and with it the port, but leaves socket_ as it is; tests that
    // connect several times close it between rounds. Host, port, HELO name, Reply-To, date and
    // Message-ID are overwritten here, while the other fields of request_ keep what the test gave
    // them.
    bool Run(const Script& script, const MailFields& mail, const QString& replyTo = QString()) {
        server_ = std::make_unique<ScriptedServer>(script);
        request_.host = QStringLiteral("127.0.0.1");
        request_.port = server_->port();
        request_.heloName = heloName_;
        request_.replyTo = replyTo;
        request_.date = kDate;
        request_.messageId = QStringLiteral("<id1@example.com>");
        return WaitFor(SendMail(socket_, mail, request_, status_, prompts_));
    }

    // Short waits for the tests that let one run out.
    void ShortWaits(int ms) {
        // All waits get the same length, so a test need not know which of them is the one that
        // runs out.
        request_.waits = SmtpWaits{ms, ms, ms, ms, ms, ms, ms};
    }

    // Run copies this into the request, so a test changes it here and not in request_. Empty
    // leaves the choice of name to SendMail.
    QString heloName_ = QStringLiteral("client.test");
    LineSocket socket_;
    SmtpRequest request_;
    RecordingSendStatus status_;
    ScriptedPrompts prompts_;
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(SmtpDialogueTest, QuotedDisplayNameWithACommaGivesTwoRecipients) {
    // The comma within the quotes belongs to the name; the one after the angle bracket separates
    // the recipients.
    const QString to = QStringLiteral("\"Doe, John\" <john@example.org>, bert@example.net");
    const bool sent =
        Run(Script{Opening(), Rcpt("john@example.org"), Rcpt("bert@example.net"),
                   Data(Wire("\"Doe, John\" <john@example.org>, bert@example.net", "",
                             "body\r\n"))},
            Mail(to));

    EXPECT_TRUE(sent);
    // Success alone does not show what was said; this confirms that the script was played to its
    // end as written.
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_TRUE(prompts_.Messages().isEmpty());
    // The whole list is compared, so a missing, additional or reordered step fails too.
    EXPECT_EQ(status_.texts,
              (QStringList{"Connecting to host...", "HELO client.test",
                           "MAIL FROM:<ann@example.com>", "RCPT TO:<john@example.org>",
                           "RCPT TO:<bert@example.net>", "DATA", "Sending message...", "QUIT"}));
    EXPECT_FALSE(status_.visible);
}

TEST_F(SmtpDialogueTest, ForwardPathOf551IsTriedAndNoRecipientIsSkipped) {
    const bool sent = Run(
        Script{Opening(), Rcpt("a@x.test", "551 User not local; please try <a@elsewhere.test>"),
               Rcpt("a@elsewhere.test"), Rcpt("b@y.test", "251 User not local; will forward"),
               Data(Wire("a@x.test, b@y.test", "", "body\r\n"))},
        Mail(QStringLiteral("a@x.test, b@y.test")));

    EXPECT_TRUE(sent);
    EXPECT_TRUE(ScriptDone(*server_));
    // The user learns where the message really went, in a notice that takes no keyboard.
    ASSERT_EQ(prompts_.Messages().size(), 1);
    EXPECT_EQ(prompts_.Messages()[0].text.toStdString(),
              "The message was sent, but the mail server gave other addresses, and it went "
              "there instead:\na@x.test to a@elsewhere.test");
    EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::Exclamation);
    EXPECT_TRUE(prompts_.Messages()[0].withoutFocus);
}

TEST_F(SmtpDialogueTest, MultiLineRepliesAreReadToTheirLastLine) {
    // A hyphen after the code announces a further line, a space marks the last one. A client that
    // stopped at "220-mx.test first" would take "220-second" for the answer to its HELO. The texts
    // given to Send carry their own line ends, including the last.
    const bool sent = Run(
        Script{Send("220-mx.test first\r\n220-second\r\n220 ready\r\n"),
               ExpectLine("HELO client.test"), Send("250-mx.test\r\n250-SIZE 1000\r\n250 HELP\r\n"),
               ExpectLine("MAIL FROM:<ann@example.com>"), Reply("250 ok"), Rcpt("b@y.test"),
               Data(Wire("b@y.test", "", "body\r\n"))},
        Mail(QStringLiteral("b@y.test")));

    EXPECT_TRUE(sent);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(SmtpDialogueTest, EveryRefusalEndsTheDialogueWithTheServersLine) {
    // Both prefixes end on a line from the client, so a case adds just the reply under test.
    const Script helo{Greeting("220 mx.test"), ExpectLine("HELO client.test")};
    const Script mail{Greeting("220 mx.test"), ExpectLine("HELO client.test"),
                      Reply("250 mx.test"), ExpectLine("MAIL FROM:<ann@example.com>")};
    struct Case {
        const char* name;
        Script script;
        QString to;
        // A refusal of several lines is shown in full, with its lines joined by a plain LF and
        // without a final line break.
        QString shown;
        int beeps;
    } cases[] = {
        {"greeting", Script{Greeting("554 no service here")}, "b@y.test", "554 no service here",
         1},
        {"greeting without a code", Script{Greeting("hello there")}, "b@y.test", "hello there", 1},
        {"greeting whose last line refuses", Script{Send("220-welcome\r\n554 but go away\r\n")},
         "b@y.test", "220-welcome\n554 but go away", 1},
        {"HELO", Script{helo, Reply("501 bad name")}, "b@y.test", "501 bad name", 1},
        {"MAIL FROM", Script{mail, Reply("550 sender refused")}, "b@y.test",
         "550 sender refused", 1},
        {"RCPT TO within the list", Script{Opening(), Rcpt("a@x.test", "550 no such user")},
         "a@x.test, b@y.test", "550 no such user", 1},
        {"the last RCPT TO", Script{Opening(), Rcpt("a@x.test"), Rcpt("b@y.test", "550 no such user")},
         "a@x.test, b@y.test", "550 no such user", 0},
        {"551 without a forward path", Script{Opening(), Rcpt("b@y.test", "551 not here")},
         "b@y.test", "551 not here", 0},
        {"RCPT TO answered without a code", Script{Opening(), Rcpt("b@y.test", "ok")}, "b@y.test",
         "ok", 0},
        {"DATA", Script{Opening(), Rcpt("b@y.test"), ExpectLine("DATA"), Reply("503 no")},
         "b@y.test", "503 no", 1},
        {"end of data",
         Script{Opening(), Rcpt("b@y.test"), ExpectLine("DATA"), Reply("354 go"),
                Expect(Wire("b@y.test", "", "body\r\n")),
                Send("554-5.7.1 rejected\r\n554 5.7.1 as spam\r\n")},
         "b@y.test", "554-5.7.1 rejected\n554 5.7.1 as spam", 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clear has to reset the beeps as well as the messages, since both are counted afresh for
        // each case.
        prompts_.Clear();
        status_.texts.clear();
        EXPECT_FALSE(Run(c.script, Mail(c.to)));
        EXPECT_TRUE(ScriptDone(*server_));
        ASSERT_EQ(prompts_.Messages().size(), 1);
        EXPECT_EQ(prompts_.Messages()[0].text, c.shown);
        EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::Critical);
        EXPECT_EQ(prompts_.Messages()[0].title, kAppTitle);
        EXPECT_EQ(prompts_.Beeps(), c.beeps);
        EXPECT_FALSE(status_.visible);
        // After a refusal the dialogue ends without a QUIT, which the script would not have
        // expected.
        EXPECT_FALSE(server_->Received().contains("QUIT"));
        // The next round has a new server on its own port, so the old connection must be gone.
        socket_.Close();
    }
}

TEST_F(SmtpDialogueTest, DotLinesEmptyBodiesAndTheCcHeader) {
    // A line that starts with a dot gets a second one, so that a lone "." in the text cannot end
    // the message early: ".", ".x", "end" goes out as "..", "..x", "end". An empty body becomes
    // one empty line.
    struct Case {
        const char* name;
        QString body;
        // A CC of blanks gives neither a header nor a recipient.
        QString cc;
        // Blanks around the address are removed, and nothing but blanks means no Reply-To header.
        QString replyTo;
        QList<QByteArray> rcpts;
        // These lines stand between To and Message-ID, with Reply-To ahead of CC.
        QByteArray moreHeaders;
        QByteArray wireBody;
    } cases[] = {
        {"dot lines doubled", ".\r\n.x\r\nend", "", "", {"b@y.test"}, "", "..\r\n..x\r\nend\r\n"},
        {"empty body", "", "", "", {"b@y.test"}, "", "\r\n"},
        {"blank CC", "b", "   ", "", {"b@y.test"}, "", "b\r\n"},
        {"CC",
         "b",
         "Carl <carl@z.test>",
         "",
         {"b@y.test", "carl@z.test"},
         "CC: Carl <carl@z.test>\r\n",
         "b\r\n"},
        {"Reply-To and CC",
         "b",
         "carl@z.test",
         "Ann <replies@example.com>",
         {"b@y.test", "carl@z.test"},
         "Reply-To: Ann <replies@example.com>\r\nCC: carl@z.test\r\n",
         "b\r\n"},
        {"Reply-To of blanks", "b", "", "  \t ", {"b@y.test"}, "", "b\r\n"},
        {"Reply-To with blanks around it", "b", "", " r@example.com  ", {"b@y.test"},
         "Reply-To: r@example.com\r\n", "b\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = Opening();
        // The envelope has one RCPT TO for each address, those of To before those of CC, and
        // without the display names.
        for (const QByteArray& rcpt : c.rcpts) script += Rcpt(rcpt);
        script += Data(Wire("b@y.test", c.moreHeaders, c.wireBody));
        EXPECT_TRUE(Run(script, Mail(QStringLiteral("b@y.test"), c.body, c.cc), c.replyTo));
        EXPECT_TRUE(ScriptDone(*server_));
        EXPECT_TRUE(prompts_.Messages().isEmpty());
        socket_.Close();
    }
}

// The outgoing texts that need more than the plain form, as they arrive at the server.
TEST_F(SmtpDialogueTest, OutgoingTextsOnTheWire) {
    // Longer than the 998 octets a line may have, so the body needs quoted-printable although it
    // is plain ASCII.
    const QByteArray longLine(1200, 'a');
    QByteArray longWire;
    // An encoded line holds at most 76 characters, here 75 and the "=" of a soft line break. 1200
    // / 75 = 16 pieces: 15 with a soft break and a last one that ends in the real line break.
    for (int i = 0; i < 15; ++i) longWire += QByteArray(75, 'a') + "=\r\n";
    longWire += QByteArray(75, 'a') + "\r\n";
    // Also used without a transfer encoding: a non-ASCII subject or display name brings these two
    // headers even when the body is plain ASCII.
    const QByteArray mimeUtf8 = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n";
    struct Case {
        const char* name;
        QString to;
        QString subject;
        // Lone CR and lone LF both become CR LF. A line break is added after the body whether or
        // not it has one, so "a" ends in one break, and "a" with a final break is followed by an
        // empty line.
        QString body;
        QByteArray wireTo;
        QByteArray wireSubject;
        QByteArray mimeHeaders;
        QByteArray wireBody;
    } cases[] = {
        {"line over 998 octets", "b@y.test", "Hello", QString::fromLatin1(longLine), "b@y.test",
         "Hello", mimeUtf8 + "Content-Transfer-Encoding: quoted-printable\r\n", longWire},
        {"quoted-printable escapes", "b@y.test", "Hello",
         QString::fromLatin1(QByteArray(999, 'x')) + QStringLiteral("=\u00e9 \r\n.a"), "b@y.test",
         "Hello", mimeUtf8 + "Content-Transfer-Encoding: quoted-printable\r\n",
         [] {
             QByteArray wire;
             // 999 = 13 * 75 + 24, so 24 x's are left for the last line. There the equals sign
             // turns into =3D, the accented letter into its two UTF-8 octets, and the blank before
             // the line break into =20. The dot of the next line is doubled as in an unencoded
             // body.
             for (int i = 0; i < 13; ++i) wire += QByteArray(75, 'x') + "=\r\n";
             return wire + QByteArray(24, 'x') + "=3D=C3=A9=20\r\n..a\r\n";
         }()},
        // HELO cannot learn of 8BITMIME (RFC 6152): 8-bit text goes out quoted-printable.
        {"non-ASCII body", "b@y.test", "Hello", QStringLiteral("Gr\u00fc\u00dfe"), "b@y.test",
         "Hello", mimeUtf8 + "Content-Transfer-Encoding: quoted-printable\r\n",
         "Gr=C3=BC=C3=9Fe\r\n"},
        {"non-ASCII subject", "b@y.test", QStringLiteral("Gr\u00fc\u00dfe"), "b", "b@y.test",
         "=?UTF-8?B?R3LDvMOfZQ==?=", mimeUtf8, "b\r\n"},
        {"non-ASCII display name", QStringLiteral("\"J\u00f6rg M\u00fcller\" <b@y.test>"), "Hello",
         "b", "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <b@y.test>", "Hello", mimeUtf8, "b\r\n"},
        {"bare LF", "b@y.test", "Hello", "a\nb", "b@y.test", "Hello", "", "a\r\nb\r\n"},
        {"bare CR", "b@y.test", "Hello", "a\rb", "b@y.test", "Hello", "", "a\r\nb\r\n"},
        {"lone dot line", "b@y.test", "Hello", "a\r\n.\r\nb", "b@y.test", "Hello", "",
         "a\r\n..\r\nb\r\n"},
        {"no final line break", "b@y.test", "Hello", "a", "b@y.test", "Hello", "", "a\r\n"},
        {"final line break", "b@y.test", "Hello", "a\r\n", "b@y.test", "Hello", "", "a\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailFields mail = Mail(c.to, c.body);
        // Mail() has no parameter for the subject, so it is replaced afterwards.
        mail.Subject = c.subject;
        const QByteArray wire = Wire(c.wireTo, "", c.wireBody, c.wireSubject, c.mimeHeaders);
        // Splitting at LF leaves the CR on the line, so 999 here stands for the limit of 998
        // octets.
        for (const QByteArray& line : wire.split('\n')) EXPECT_LE(line.size(), 999);
        EXPECT_TRUE(Run(Script{Opening(), Rcpt("b@y.test"), Data(wire)}, mail));
        EXPECT_TRUE(ScriptDone(*server_));
        socket_.Close();
    }
}

TEST_F(SmtpDialogueTest, LongAndNonAsciiHeadersAreEncodedWordsWithinTheLineLimit) {
    MailFields mail = Mail(QStringLiteral("b@y.test"));
    // 1500 characters would not fit in one header line, so the subject must be split although it
    // is ASCII.
    mail.Subject = QString(1500, u's');
    mail.From = QStringLiteral("Bj\u00f6rn <ann@example.com>");
    const QByteArray data = MessageData(mail, QString(), kDate, QStringLiteral("<id@x>"));
    for (const QByteArray& line : data.split('\n')) EXPECT_LE(line.size(), 999);
    EXPECT_TRUE(data.contains("From: =?UTF-8?B?QmrDtnJu?= <ann@example.com>\r\n"));
    // The subject is whole again once its encoded words are decoded.
    const QByteArray header = data.mid(0, data.indexOf("\r\nFrom:"));
    QByteArray decoded;
    static const QRegularExpression kWord(QStringLiteral("=\\?UTF-8\\?B\\?([^?]*)\\?="));
    for (auto it = kWord.globalMatch(QString::fromLatin1(header)); it.hasNext();)
        decoded += QByteArray::fromBase64(it.next().captured(1).toLatin1());
    EXPECT_EQ(decoded, QByteArray(1500, 's'));
}

TEST_F(SmtpDialogueTest, AnAutomaticReplySaysSoAfterItsMessageId) {
    const struct {
        const char* name;
        QString subject;
        bool autoReplied;
        QByteArray after;  // the header lines after the Message-ID
    } cases[] = {
        {"a person's message", "Hello", false, ""},
        {"a rule's reply", "Hello", true, "Auto-Submitted: auto-replied\r\n"},
        {"a rule's reply with MIME", QStringLiteral("Gr\u00fc\u00dfe"), true,
         "Auto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=UTF-8\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailFields mail = Mail(QStringLiteral("b@y.test"));
        mail.Subject = c.subject;
        mail.AutoReplied = c.autoReplied;
        const QByteArray data = MessageData(mail, QString(), kDate, QStringLiteral("<id@x>"));
        const qsizetype id = data.indexOf("Message-ID: <id@x>\r\n");
        ASSERT_GE(id, 0);
        // 20 is the length of the Message-ID line with its CR LF: 12 + 6 + 2. The + 2 keeps the
        // line end of the last header and leaves out the empty line. If no header follows, the
        // empty line is found at id + 18, and 18 + 2 - 20 gives a length of 0.
        EXPECT_EQ(data.mid(id + 20, data.indexOf("\r\n\r\n") + 2 - id - 20), c.after);
    }
}

// A reply's threading fields follow its Message-ID; a long References is folded between
// its ids, each line within the length a line should keep (RFC 5322 section 2.1.1).
TEST_F(SmtpDialogueTest, ThreadingFieldsFollowTheMessageId) {
    MailFields mail = Mail(QStringLiteral("b@y.test"));
    mail.AutoReplied = true;
    mail.InReplyTo = "<m3@x.test>";
    QByteArray references;
    // Each id takes 24 characters with its blank, so six make 144 and the last id brings the value
    // to 155, too long for one line.
    for (int i = 0; i < 6; ++i) references += "<message-" + QByteArray::number(i) + "@mail.x.test> ";
    references += "<m3@x.test>";
    mail.References = references;
    const QByteArray data = MessageData(mail, QString(), kDate, QStringLiteral("<id@x>"));
    const qsizetype id = data.indexOf("Message-ID: <id@x>\r\n");
    ASSERT_GE(id, 0);
    // Cut out in the same way as in the test before: from behind the Message-ID line to the end of
    // the last header.
    const QByteArray after = data.mid(id + 20, data.indexOf("\r\n\r\n") + 2 - id - 20);
    EXPECT_TRUE(after.startsWith("In-Reply-To: <m3@x.test>\r\nReferences: <message-0@mail.x.test>"))
        << after.toStdString();
    EXPECT_TRUE(after.endsWith("<m3@x.test>\r\nAuto-Submitted: auto-replied\r\n")) << after.toStdString();
    // 12 is the length of "References: ", so just the value is left once Auto-Submitted has been
    // cut off below.
    QByteArray unfolded = after.mid(after.indexOf("References: ") + 12);
    unfolded.truncate(unfolded.indexOf("\r\nAuto-Submitted"));
    // The CR stays on the line after the split, so 79 means 78 characters.
    for (const QByteArray& line : unfolded.split('\n')) EXPECT_LE(line.size(), 79) << line.toStdString();
    // Taking out the line breaks alone must restore the value: the blank that begins a
    // continuation line is the one that separated the two ids.
    unfolded.replace("\r\n", "");
    EXPECT_EQ(unfolded, references);
}

TEST_F(SmtpDialogueTest, QuitThatIsNotAnsweredStillCountsAsSent) {
    // Written out because Data() would answer the QUIT. The server accepted the message with "250
    // queued", so the connection closing afterwards does not undo the success.
    EXPECT_TRUE(Run(Script{Opening(), Rcpt("b@y.test"), ExpectLine("DATA"), Reply("354 go"),
                           Expect(Wire("b@y.test", "", "body\r\n")), Reply("250 queued"),
                           ExpectLine("QUIT"), Close()},
                    Mail(QStringLiteral("b@y.test"))));
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_TRUE(prompts_.Messages().isEmpty());
}

TEST_F(SmtpDialogueTest, ASilentServerEndsTheDialogueAfterTheWait) {
    ShortWaits(200);
    // The server takes the HELO and then says nothing, so it is the wait for that reply which runs
    // out.
    EXPECT_FALSE(Run(Script{Greeting("220 mx.test"), ExpectLine("HELO client.test"), Silence()},
                     Mail(QStringLiteral("b@y.test"))));
    EXPECT_EQ(prompts_.MessageTexts(), QStringList{"The mail server did not answer in time."});
    EXPECT_EQ(prompts_.Beeps(), 1);
    EXPECT_FALSE(status_.visible);
}

TEST_F(SmtpDialogueTest, NoServerGivesNotConnected) {
    const RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    // Filled in by hand, since Run would start a server that does answer. The values go by
    // position, so a field inserted into SmtpRequest shifts the ones behind it.
    request_ = SmtpRequest{QStringLiteral("127.0.0.1"),
                           closed.port(),
                           QStringLiteral("client.test"),
                           {},
                           kDate,
                           QStringLiteral("<id1@example.com>"),
                           {},
                           TlsUse::Plain,
                           {},
                           {}};
    EXPECT_FALSE(WaitFor(SendMail(socket_, Mail(QStringLiteral("b@y.test")), request_, status_, prompts_)));
    ASSERT_EQ(prompts_.Messages().size(), 1);
    EXPECT_EQ(prompts_.Messages()[0].text, "Not Connected");
    // Unlike a refusal by the server, a failed connection is shown without the critical icon and
    // without a beep.
    EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::None);
    EXPECT_TRUE(prompts_.Messages()[0].awaited) << "the dialogue never waits in a nested loop";
    EXPECT_EQ(prompts_.Beeps(), 0);
    EXPECT_FALSE(status_.visible);
}

TEST_F(SmtpDialogueTest, HeaderValueWithALineBreakIsRefusedBeforeAnythingIsSent) {
    // A line break in a value would start a new header line, such as the Bcc in the Subject case.
    // A CR alone (From), an LF alone (Reply-To) and a break at the very end (CC) are refused as
    // well.
    struct Case {
        // Also the name the user reads, as it is put into the expected message.
        const char* field;
        MailFields mail;
        QString replyTo;
    } cases[] = {
        {"To", Mail(QStringLiteral("b@y.test\r\nRCPT TO:<c@z.test>")), ""},
        {"CC", Mail(QStringLiteral("b@y.test"), "b", QStringLiteral("c@z.test\n")), ""},
        {"Subject",
         MailFields{"Ann <ann@example.com>", "b@y.test", "", "Hi\r\nBcc: c@z.test", "b"}, ""},
        {"From", MailFields{"Ann\r <ann@example.com>", "b@y.test", "", "Hi", "b"}, ""},
        {"Reply-To", Mail(QStringLiteral("b@y.test")), "r@x.test\nX: y"},
        {"In-Reply-To", [] {
             MailFields mail = Mail(QStringLiteral("b@y.test"));
             mail.InReplyTo = "<a@x>\r\nBcc: c@z.test";
             return mail;
         }(), ""},
        {"References", [] {
             MailFields mail = Mail(QStringLiteral("b@y.test"));
             mail.References = "<a@x>\n<b@x>";
             return mail;
         }(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        prompts_.Clear();
        EXPECT_FALSE(Run(Script{}, c.mail, c.replyTo));
        EXPECT_EQ(prompts_.MessageTexts(),
                  QStringList{QStringLiteral("The %1 field holds a line break. Please remove it "
                                             "and send again.")
                                  .arg(c.field)});
        // The script is empty; that no connection was made shows that the fields are checked
        // before the server is contacted.
        EXPECT_EQ(server_->ConnectionCount(), 0);
    }
}

TEST(SmtpHelpers, ReplyCodes) {
    // At most three leading digits count: "5500 long" gives 550 and "25x" gives 25. Without a
    // digit at the start the result is 0, which also covers an empty line.
    const std::pair<const char*, int> cases[] = {
        {"250 ok", 250}, {"251-more", 251}, {"25x", 25}, {"2", 2}, {"x250", 0}, {"", 0},
        {"5500 long", 550},
    };
    for (const auto& [line, code] : cases) EXPECT_EQ(ReplyCode(line), code) << line;
}

TEST(SmtpHelpers, RecipientAddresses) {
    // Entries are split at commas outside quotes, but not at semicolons. Empty entries are
    // dropped, a comment in parentheses is removed, and blanks inside the angle brackets are
    // trimmed. The addresses of To come before those of CC.
    struct Case {
        const char* to;
        const char* cc;
        QStringList addresses;
    } cases[] = {
        {"\"Doe, John\" <john@x.test>, bert@y.test", "", {"john@x.test", "bert@y.test"}},
        {"a@x.test;b@y.test", "", {"a@x.test;b@y.test"}},
        {"a@x.test,", "", {"a@x.test"}},
        {"a@x.test, ,b@y.test", "c@z.test (Carl)", {"a@x.test", "b@y.test", "c@z.test"}},
        {"Ann < ann@x.test >", "", {"ann@x.test"}},
        {",", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecipientAddresses(c.to, c.cc), c.addresses) << c.to << " / " << c.cc;
}

TEST(SmtpHelpers, DatesFollowRfc5322) {
    // The day has no leading zero and no weekday stands before it. The offset is written in hours
    // and minutes: -5 * 3600 - 1800 = -19800 seconds gives -0530.
    const std::pair<QDateTime, const char*> cases[] = {
        {kDate, "22 Dec 2026 13:38:55 +0000"},
        {QDateTime(QDate(2027, 1, 5), QTime(7, 3, 9), Qt::OffsetFromUTC, -5 * 3600 - 1800),
         "5 Jan 2027 07:03:09 -0530"},
        {QDateTime(QDate(2026, 6, 30), QTime(23, 59, 59), Qt::OffsetFromUTC, 2 * 3600),
         "30 Jun 2026 23:59:59 +0200"},
    };
    for (const auto& [moment, text] : cases) EXPECT_EQ(MessageDate(moment), text);
}

TEST(SmtpHelpers, MessageIdsAreUniqueAndNameTheSendersDomain) {
    const QString first = NewMessageId("ann@example.com", "host.test", kDate);
    // The arguments are the same as above, so the difference cannot come from the address or the
    // date.
    const QString second = NewMessageId("ann@example.com", "host.test", kDate);
    EXPECT_NE(first, second);
    EXPECT_TRUE(QRegularExpression("^<[0-9a-z]+\\.[0-9a-z]+@example\\.com>$").match(first).hasMatch())
        << first.toStdString();
    // An address without a domain falls back on the host name.
    EXPECT_TRUE(NewMessageId("ann", "host.test", kDate).endsWith("@host.test>"));
    // Angle brackets and line breaks are dropped from the domain, as they would break the id or
    // the header line that holds it.
    EXPECT_TRUE(NewMessageId("ann@<bad>\r\n", "host.test", kDate).endsWith("@bad>"));
}

TEST(SmtpHelpers, SenderLines) {
    // A name with a comma is put in quotes, or it would read as two addresses. Quotes within a
    // name are escaped with a backslash. An empty name leaves the blank before the angle bracket.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Ann Example", "ann@x.test", "Ann Example <ann@x.test>"},
        {"", "ann@x.test", " <ann@x.test>"},
        {"Example, Ann", "ann@x.test", "\"Example, Ann\" <ann@x.test>"},
        {"Ann \"A\" E.", "ann@x.test", "\"Ann \\\"A\\\" E.\" <ann@x.test>"},
    };
    for (const auto& [name, address, line] : cases) EXPECT_EQ(SenderLine(name, address), line);
}

}  // namespace

namespace {

// A login that is set never goes out over a plain connection, and a connection that must be
// encrypted ends when the server does not agree to STARTTLS, before any login or mail.
TEST_F(SmtpDialogueTest, NoLoginOrMailWithoutTheAgreedEncryption) {
    // An empty `message` means that nothing is shown. The plain gateway still gets the mail, just
    // without the login, while the three upgradable cases end before MAIL FROM.
    struct Case {
        const char* name;
        TlsUse tls;
        Script script;
        bool sent;
        QString message;
    } cases[] = {
        {"plain gateway", TlsUse::Plain,
         Script{Opening(), Rcpt("b@y.test"), Data(Wire("b@y.test", "", "body\r\n"))}, true, ""},
        {"STARTTLS not offered", TlsUse::Upgradable,
         Script{Greeting("220 mx.test"), ExpectLine("EHLO client.test"),
                Reply("250-mx.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME")},
         false,
         "The mail server does not offer STARTTLS, the encrypted connection, so the message "
         "was not sent."},
        {"STARTTLS refused", TlsUse::Upgradable,
         Script{Greeting("220 mx.test"), ExpectLine("EHLO client.test"),
                Reply("250-mx.test\r\n250-AUTH=PLAIN\r\n250 STARTTLS"), ExpectLine("STARTTLS"),
                Reply("454 4.7.0 TLS not available")},
         false, "454 4.7.0 TLS not available"},
        {"EHLO refused", TlsUse::Upgradable,
         Script{Greeting("220 mx.test"), ExpectLine("EHLO client.test"),
                Reply("502 5.5.2 Error: command not recognized")},
         false, "502 5.5.2 Error: command not recognized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts_.Clear();
        request_.tls = c.tls;
        // A login is set in all cases, the plain one included; Run leaves these fields as they
        // are.
        request_.user = QStringLiteral("ann");
        request_.password = QStringLiteral("s3cret");
        EXPECT_EQ(Run(c.script, Mail(QStringLiteral("b@y.test"))), c.sent);
        socket_.Close();
        EXPECT_TRUE(server_->Failures().isEmpty()) << server_->Failures().join('\n').toStdString();
        EXPECT_EQ(prompts_.MessageTexts(),
                  c.message.isEmpty() ? QStringList{} : QStringList{c.message});
        // Received() holds what the client sent, so the AUTH lines the server offers do not count
        // here.
        EXPECT_FALSE(server_->Received().contains("AUTH"));
        EXPECT_EQ(server_->Received().contains("MAIL FROM"), c.sent);
    }
}

}  // namespace

namespace {

// HELO names this machine by its fully qualified name, else by the address literal of our
// end of the connection; never by a short name or "localhost" (RFC 5321 section 4.1.1.1).
TEST_F(SmtpDialogueTest, HeloNamesTheHostFullyOrByTheLocalAddress) {
    // With an empty name in the request, SendMail has to choose one itself.
    heloName_.clear();
    const QString fqdn = FullyQualifiedHostName();
    const QByteArray expected = fqdn.isEmpty() ? "[127.0.0.1]" : fqdn.toUtf8();
    EXPECT_TRUE(Run(Script{Greeting("220 mx.test"), ExpectLine("HELO " + expected),
                           Reply("250 mx.test"), ExpectLine("MAIL FROM:<ann@example.com>"),
                           Reply("250 ok"), Rcpt("b@y.test"),
                           Data(Wire("b@y.test", "", "body\r\n"))},
                    Mail(QStringLiteral("b@y.test"))));
    EXPECT_TRUE(ScriptDone(*server_));
    // An IPv6 address carries the tag "IPv6:" inside the brackets.
    EXPECT_EQ(HeloName(QHostAddress(QStringLiteral("::1"))),
              fqdn.isEmpty() ? QStringLiteral("[IPv6:::1]") : fqdn);
    if (!fqdn.isEmpty()) {
        EXPECT_TRUE(fqdn.contains(u'.'));
        EXPECT_FALSE(fqdn.toLower().startsWith(QLatin1String("localhost")));
    }
}

TEST_F(SmtpDialogueTest, AddressLiteralsOfIpDomains) {
    // An IPv4 address mapped into IPv6 is written as plain IPv4, and a zone such as %eth0 is left
    // out because it means something on this machine alone.
    const struct {
        QString address;
        QString literal;
    } literals[] = {
        {"127.0.0.1", "[127.0.0.1]"},
        {"::1", "[IPv6:::1]"},
        {"2001:db8::5", "[IPv6:2001:db8::5]"},
        {"::ffff:192.0.2.7", "[192.0.2.7]"},
        {"fe80::1%eth0", "[IPv6:fe80::1]"},
    };
    for (const auto& c : literals)
        EXPECT_EQ(AddressLiteral(QHostAddress(c.address)), c.literal) << c.address.toStdString();
    // A null address gives an empty text and not a pair of empty brackets.
    EXPECT_EQ(AddressLiteral(QHostAddress()), "");

    // Brackets are added only if the whole domain is an IP address. Short forms such as "123" and
    // "10.1" stay as they are, although some address parsers would take them for IPv4, and a
    // domain already in brackets gets no second pair.
    const struct {
        QString address;
        QString path;
    } paths[] = {
        {"ann@127.0.0.1", "ann@[127.0.0.1]"},
        {"ann@::1", "ann@[IPv6:::1]"},
        {"ann@example.com", "ann@example.com"},
        {"ann@[127.0.0.1]", "ann@[127.0.0.1]"},
        {"ann@1.2.3.example", "ann@1.2.3.example"},
        {"ann@123", "ann@123"},
        {"ann@10.1", "ann@10.1"},
        {"ann", "ann"},
        {"ann@", "ann@"},
    };
    for (const auto& c : paths) EXPECT_EQ(WithLiteralDomain(c.address), c.path) << c.address.toStdString();

    // On the wire: the envelope holds the literals, the header the addresses as typed.
    MailFields mail = Mail(QStringLiteral("bob@10.0.0.2"));
    mail.From = QStringLiteral("Ann <ann@127.0.0.1>");
    const QByteArray wire = Wire("bob@10.0.0.2", "", "body\r\n");
    QByteArray data = wire;
    // Wire() writes the sender of Mail(), so its From line is exchanged for the one set above.
    data.replace("From: Ann Example <ann@example.com>", "From: Ann <ann@127.0.0.1>");
    EXPECT_TRUE(Run(Script{Greeting("220 mx.test"), ExpectLine("HELO client.test"),
                           Reply("250 mx.test"), ExpectLine("MAIL FROM:<ann@[127.0.0.1]>"),
                           Reply("250 ok"), Rcpt("bob@[10.0.0.2]"), Data(data)},
                    mail));
    EXPECT_TRUE(ScriptDone(*server_));
}

// A recipient that cannot be a mailbox is named before anything is sent.
TEST_F(SmtpDialogueTest, AnAddressThatIsNoMailboxIsRefusedBeforeConnecting) {
    const struct {
        QString to;
        QString cc;
        // The entry as it was typed, display name included, so that the user can find it; nullopt
        // means that all recipients are usable. A name without a domain, a semicolon in the local
        // part and an address literal are accepted.
        std::optional<QString> bad;
    } cases[] = {
        {"not an address ;; <<x>>", "", "not an address ;; <<x>>"},
        {"b@y.test, a b@x.test", "", "a b@x.test"},
        {"b@y.test", "Carl <c(1)@z.test>", "Carl <c(1)@z.test>"},
        {"a@b@c.test", "", "a@b@c.test"},
        {"@y.test", "", "@y.test"},
        {"b@", "", "b@"},
        {"b@[y.test", "", "b@[y.test"},
        {QStringLiteral("b\u0001@y.test"), "", QStringLiteral("b\u0001@y.test")},
        {"\"Doe, John\" <john@example.org>, b@y.test", "c@[192.0.2.1]", std::nullopt},
        {"postmaster", "", std::nullopt},
        {"a;b@y.test", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to.toStdString());
        EXPECT_EQ(UnusableRecipient(c.to, c.cc), c.bad);
    }
    prompts_.Clear();
    EXPECT_FALSE(Run(Script{Greeting("220 mx.test"), Silence()},
                     Mail(QStringLiteral("not an address ;; <<x>>"))));
    // The server stood ready with a greeting, so a count of 0 shows that the check comes before
    // connecting.
    EXPECT_EQ(server_->ConnectionCount(), 0);
    EXPECT_EQ(prompts_.MessageTexts(),
              QStringList{"\"not an address ;; <<x>>\" is not a mail address, so the message "
                          "was not sent. Please correct it and send again."});
    EXPECT_EQ(prompts_.Beeps(), 1);
    EXPECT_FALSE(status_.visible);
}

TEST_F(SmtpDialogueTest, AStopAskedForBeforehandSendsNothingAndSaysNothing) {
    // Run does not touch this field. The answer is yes from the first time it is asked, so the
    // dialogue must ask before it connects, and it ends without a message because the user wanted
    // the stop.
    request_.stopped = [] { return true; };
    EXPECT_FALSE(Run(Script{Greeting("220 mx.test"), Silence()}, Mail(QStringLiteral("b@y.test"))));
    EXPECT_EQ(server_->ConnectionCount(), 0);
    EXPECT_TRUE(prompts_.Messages().isEmpty());
    EXPECT_FALSE(status_.visible);
}

}  // namespace
