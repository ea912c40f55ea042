// Replies, forwards and redirects built from a listed message, the subject prefixes, the
// feedback messages, and what a missing or unreadable file does to a composition.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include "mailbox/mail_check.h"
#include "rules/rule_sends.h"
#include "sending/compose_from_message.h"
#include "text/helpers.h"
#include "support/window_harness.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

// Line end used in the expected bodies. Being a QString, it also turns the concatenations that
// start with it into QString sums rather than additions of char pointers.
const QString kCrLf = QStringLiteral("\r\n");

// The list entry the tests start from. Sender, Reply-To, CC and file stay empty until a test fills
// them in. FromName is what the attribution line quotes, so expected bodies say "Bea Bold wrote:"
// whatever From field the message text itself carries.
MessageInfo Listed() {
    MessageInfo info;
    info.FromAddress = QStringLiteral("Bea Bold <bea@x.test>");
    info.FromName = QStringLiteral("Bea Bold");
    info.Subject = QStringLiteral("Plans");
    return info;
}

// The file argument has two meanings, by rule type: for a reply it is the path of the reply text,
// for a forward or a redirect it holds the target addresses. Fields not set here, such as Ask,
// keep the defaults of RuleRecord.
RuleRecord Rule(qint16 type, qint16 replyAll = 0, const QString& file = QString()) {
    RuleRecord rule;
    rule.Name = QStringLiteral("r");
    rule.RuleType = type;
    rule.ReplyAll = replyAll;
    rule.File = file;
    return rule;
}

// ComposeMessage gets the message and the reply text as arguments, so the "/r.txt" in some rules
// need not exist. Reading those files is exercised through ComposeFromMessage further down.
TEST(ComposeMessage, RecipientsSubjectAndBody) {
    const QString text = QStringLiteral("Subject: Plans\r\n\r\nline one\r\n.dot\r\n");
    // The lone ">" at the end is deliberate: the body ends in a line break, and the empty piece
    // after it is quoted as well. The text has no Date field, so the attribution has no "On ..."
    // part, and the leading dot of ".dot" is not doubled.
    const QString quoted = kCrLf + kCrLf + "Bea Bold wrote:" + kCrLf + ">line one\r\n>.dot\r\n>";
    MessageInfo withReplyTo = Listed();
    withReplyTo.ReplyTo = QStringLiteral("\"Team\" <team@x.test>");
    MessageInfo withSender = Listed();
    withSender.SenderAddress = QStringLiteral("list@x.test");
    withSender.Cc = QStringLiteral("carl@z.test, dan@z.test");
    MessageInfo sameSender = withSender;
    sameSender.SenderAddress = QStringLiteral("Other Name <bea@x.test>");
    MessageInfo bothSet = withSender;
    bothSet.ReplyTo = withReplyTo.ReplyTo;
    struct Case {
        const char* name;
        MessageInfo info;
        RuleRecord rule;
        bool include, quote;
        QString messageText, replyText;
        OutgoingMessage expected;  // Body, Subject, To, CC
    } cases[] = {
        {"reply to From", Listed(), Rule(RuleReply), true, true, text, "",
         {quoted, "Re: Plans", "Bea Bold <bea@x.test>", ""}},
        {"reply to Reply-To", withReplyTo, Rule(RuleReply), true, true, text, "",
         {quoted, "Re: Plans", "\"Team\" <team@x.test>", ""}},
        {"reply to all adds Sender and CC", withSender, Rule(RuleReply, 1), true, true, text, "",
         {quoted, "Re: Plans", "Bea Bold <bea@x.test>, list@x.test", "carl@z.test, dan@z.test"}},
        {"reply to all with -1", withSender, Rule(RuleReply, -1), true, true, text, "",
         {quoted, "Re: Plans", "Bea Bold <bea@x.test>, list@x.test", "carl@z.test, dan@z.test"}},
        {"reply to all, Sender is From", sameSender, Rule(RuleReply, 1), true, true, text, "",
         {quoted, "Re: Plans", "Bea Bold <bea@x.test>", "carl@z.test, dan@z.test"}},
        {"reply to all with Reply-To", bothSet, Rule(RuleReply, 1), true, true, text, "",
         {quoted, "Re: Plans", "\"Team\" <team@x.test>, list@x.test", "carl@z.test, dan@z.test"}},
        {"ReplyAll 2 is off", withSender, Rule(RuleReply, 2), true, true, text, "",
         {quoted, "Re: Plans", "Bea Bold <bea@x.test>", ""}},
        {"text without an empty line is included whole", Listed(), Rule(RuleReply), true, true,
         "Subject: Plans\r\nno body", "",
         {kCrLf + kCrLf + "Bea Bold wrote:" + kCrLf + ">Subject: Plans\r\n>no body", "Re: Plans",
          "Bea Bold <bea@x.test>", ""}},
        {"reply text, then the quoted text", Listed(), Rule(RuleReply, 0, "/r.txt"), true, true,
         text, "Thanks!\r\n", {"Thanks!\r\n" + quoted, "Re: Plans", "Bea Bold <bea@x.test>", ""}},
        {"reply text alone", Listed(), Rule(RuleReply, 0, "/r.txt"), false, false, text, "Thanks!",
         {"Thanks!", "Re: Plans", "Bea Bold <bea@x.test>", ""}},
        {"forward to the rule's targets", withSender, Rule(RuleForward, 1, "a@y.test, b@y.test"),
         true, true, text, "", {quoted, "Fwd: Plans", "a@y.test, b@y.test", ""}},
        {"redirect, unquoted", Listed(), Rule(RuleRedirect, 0, "a@y.test"), true, false, text, "",
         {"line one\r\n.dot\r\n", "Plans", "a@y.test", ""}},
        {"failed retrieval: the frame alone", Listed(), Rule(RuleReply), true, true, "", "",
         {kCrLf + kCrLf + "Bea Bold wrote:" + kCrLf, "Re: Plans", "Bea Bold <bea@x.test>", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix is the caller's choice and is put before the listed subject: "Re: " gives
        // "Re: Plans", while the empty prefix of a redirect leaves "Plans" as it was.
        const QString prefix = c.rule.RuleType == RuleReply     ? QStringLiteral("Re: ")
                               : c.rule.RuleType == RuleForward ? QStringLiteral("Fwd: ")
                                                                : QString();
        // The function takes the message as raw bytes, since the character set is only known from
        // its header, but the reply text as an already decoded string.
        const OutgoingMessage got =
            ComposeMessage(c.info, c.rule, prefix, c.include, c.quote, c.messageText.toUtf8(),
                           c.replyText);
        // Compared as std::string, so that a mismatch is printed as readable text.
        EXPECT_EQ(got.To.toStdString(), c.expected.To.toStdString());
        EXPECT_EQ(got.CC.toStdString(), c.expected.CC.toStdString());
        EXPECT_EQ(got.Subject.toStdString(), c.expected.Subject.toStdString());
        EXPECT_EQ(got.Body.toStdString(), c.expected.Body.toStdString());
    }
}

// The threading fields of RFC 5322 section 3.6.4, from what the original says (untrusted).
TEST(ComposeMessage, ReplyThreading) {
    // Thirty ids, t1 to t30, each followed by a blank, so the field also ends in one.
    QByteArray longThread;
    for (int i = 1; i <= 30; ++i) longThread += "<t" + QByteArray::number(i) + "@x.test> ";
    QByteArray kept = "<t1@x.test>";
    for (int i = 13; i <= 30; ++i) kept += " <t" + QByteArray::number(i) + "@x.test>";
    // Each row gives the three fields of the original, then the two of the reply. Without exactly
    // one usable Message-ID both results are empty, even if References holds good ids. In-Reply-To
    // stands in for empty References only when it names a single parent. The overlong id has 1 +
    // 990 + 8 = 999 characters, one more than the 998 a mail line may hold.
    const struct {
        const char* name;
        QByteArray messageId, references, inReplyTo;
        QByteArray expectedInReplyTo, expectedReferences;
    } cases[] = {
        {"a first message", "<m1@x.test>", "", "", "<m1@x.test>", "<m1@x.test>"},
        {"references grow by the id", "<m3@x.test>", "<m1@x.test>\t<m2@x.test>", "<m2@x.test>",
         "<m3@x.test>", "<m1@x.test> <m2@x.test> <m3@x.test>"},
        {"one parent in In-Reply-To", "<m2@x.test>", "", "<m1@x.test>", "<m2@x.test>",
         "<m1@x.test> <m2@x.test>"},
        {"two parents in In-Reply-To say nothing", "<m3@x.test>", "", "<a@x.test> <b@x.test>",
         "<m3@x.test>", "<m3@x.test>"},
        {"phrases and bad ids between the ids", "<m3@x.test>",
         "junk <m1@x.test> (comment) <with blank@x.test> <m2@x.test", "", "<m3@x.test>",
         "<m1@x.test> <m3@x.test>"},
        {"no Message-ID", "", "<m1@x.test>", "<m1@x.test>", "", ""},
        {"a line break and a field after the id are left out", "<m1@x.test>\r\nBcc: x@y.test",
         "", "", "<m1@x.test>", "<m1@x.test>"},
        {"a line break inside the id", "<m1@x\r\n.test>", "", "", "", ""},
        {"a Message-ID without brackets", "m1@x.test", "", "", "", ""},
        {"a Message-ID with a comment", " <m1@x.test> (sent by hand)", "", "", "<m1@x.test>",
         "<m1@x.test>"},
        {"two Message-IDs say nothing", "<m1@x.test> <m2@x.test>", "", "", "", ""},
        {"a Message-ID longer than a line", "<" + QByteArray(990, 'a') + "@x.test>", "", "", "",
         ""},
        {"a long thread keeps its first id and the latest", "<t31@x.test>", longThread, "",
         "<t31@x.test>", kept + " <t31@x.test>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the three threading fields are set, so the result can depend on nothing else in the
        // message.
        MimeMessage original;
        original.MessageId = c.messageId;
        original.References = c.references;
        original.InReplyTo = c.inReplyTo;
        const ReplyThread thread = ReplyThreading(original);
        EXPECT_EQ(thread.InReplyTo.toStdString(), c.expectedInReplyTo.toStdString());
        EXPECT_EQ(thread.References.toStdString(), c.expectedReferences.toStdString());
        // Splitting an empty field still gives one empty piece, so rows without References count
        // as 1 here and pass.
        EXPECT_LE(thread.References.split(' ').size(), kMaxReferenceIds);
    }
}

// The date is written in the offset it carries, not in local time, so the result is the same in
// whatever time zone the test runs. An invalid date drops the whole "On ...," part instead of
// printing an empty one.
TEST(ComposeMessage, TheAttributionNamesTheSenderAndTheDateInItsOwnOffset) {
    // QTimeZone takes its offset in seconds: 3600 is the "+0100" expected below.
    const QDateTime date(QDate(2026, 12, 22), QTime(13, 38, 55),
                         QTimeZone(3600));
    EXPECT_EQ(Attribution("Bea Bold", date), "On 22 Dec 2026 13:38:55 +0100, Bea Bold wrote:");
    EXPECT_EQ(Attribution("Bea Bold", QDateTime()), "Bea Bold wrote:");
}

// What a reply and a forward take from a MIME message: the decoded text, the date, the
// threading fields, the attachments. The messages are written by hand here.
TEST(ComposeMessage, RepliesAndForwardsOfMimeMessages) {
    // Header fields shared by the messages below. There is no empty line at the end, because each
    // message still adds its own Content-Type before its body. From names another person than
    // Listed() does, which shows that the attribution takes its name from the list entry.
    const QByteArray head =
        "From: Jan Novak <jan@x.test>\r\nSubject: Plans\r\nDate: Tue, 22 Dec 2026 13:38:55 "
        "+0100\r\nMessage-ID: <m2@x.test>\r\nReferences: <m1@x.test>\r\nMIME-Version: 1.0\r\n";
    // The "=" at the end of the first line is a soft line break: decoding removes it with its
    // CRLF, so "den," and " p" become one line in the expected quote. The escapes are ISO-8859-2
    // bytes, so =F8 has to come out as U+0159.
    const QByteArray qp = head +
                          "Content-Type: text/plain; charset=iso-8859-2\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                          "Dobr=FD den,=\r\n p=F8=EDtel=E9\r\n";
    const QByteArray htmlOnly = head +
                                "Content-Type: text/html; charset=utf-8\r\n\r\n"
                                "<html><body><p>Hello <b>world</b></p></body></html>\r\n";
    // A text part and an attached file. The file name is in the percent-encoded UTF-8 form, so
    // %C3%A1 must turn into the single letter U+00E1 of the expected name.
    const QByteArray mixed =
        head +
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\nU2VlIHRoZSBmaWxlLgo=\r\n"
        "--b1\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename*=UTF-8''Zpr%C3%A1va.pdf\r\n\r\n"
        "JVBERi0xLjQKJcOkw7zDtsOfCg==\r\n--b1--\r\n";
    // The time and offset are those of the Date field in the shared header, the name is that of
    // the list entry.
    const QString on = QStringLiteral("\r\n\r\nOn 22 Dec 2026 13:38:55 +0100, Bea Bold wrote:\r\n");
    // What the forward must carry: the decoded file name, the type, and the bytes of the part
    // after base64 decoding, with the bytes above 0x7F unchanged.
    const OutgoingAttachment pdf{QStringLiteral("Zpr\u00e1va.pdf"), "application/pdf",
                                 QByteArray("%PDF-1.4\n%\xc3\xa4\xc3\xbc\xc3\xb6\xc3\x9f\n")};
    // The same mixed message is used twice, since the kind of rule decides: a forward takes the
    // PDF along, a reply leaves it out.
    const struct {
        const char* name;
        QByteArray message;
        qint16 type;
        QString body;
        QList<OutgoingAttachment> attachments;
    } cases[] = {
        {"reply to quoted-printable ISO-8859-2", qp, RuleReply,
         on + QStringLiteral(">Dobr\u00fd den, p\u0159\u00edtel\u00e9\r\n>"), {}},
        {"forward of base64 text with a PDF", mixed, RuleForward, on + ">See the file.\r\n>", {pdf}},
        {"reply to a message with an attachment", mixed, RuleReply, on + ">See the file.\r\n>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty prefix is harmless here, as the subject is not compared.
        const OutgoingMessage got =
            ComposeMessage(Listed(), Rule(c.type), "", true, true, c.message, "");
        EXPECT_EQ(got.Body.toStdString(), c.body.toStdString());
        EXPECT_EQ(got.Attachments.size(), c.attachments.size());
        EXPECT_TRUE(got.Attachments == c.attachments);
        // Only a reply threads.
        EXPECT_EQ(got.InReplyTo, c.type == RuleReply ? "<m2@x.test>" : "");
        // The reply's References are those of the original with its Message-ID appended: m1, then
        // m2. A forward starts a thread of its own.
        EXPECT_EQ(got.References, c.type == RuleReply ? "<m1@x.test> <m2@x.test>" : "");
    }
    // Without a plain part the HTML is quoted as text, never as markup.
    const OutgoingMessage html =
        ComposeMessage(Listed(), Rule(RuleReply), "", true, true, htmlOnly, "");
    EXPECT_TRUE(html.Body.startsWith(on)) << html.Body.toStdString();
    EXPECT_TRUE(html.Body.contains(">Hello world")) << html.Body.toStdString();
    // The attribution contains no "<", so one found anywhere in the body could only come from the
    // HTML.
    EXPECT_FALSE(html.Body.contains(u'<')) << html.Body.toStdString();
}

// SubjectPrefix returns what has to be added, not the finished subject, so "" means the subject
// already has its prefix. The match ignores case but wants the blank after the colon: "Re:Plans"
// gets another "Re: ". "Fw: " does not count as "Fwd: ", and a redirect adds nothing.
TEST(ComposeMessage, SubjectPrefixes) {
    const std::tuple<ComposeKind, const char*, const char*> cases[] = {
        {ComposeKind::Reply, "Plans", "Re: "},     {ComposeKind::Reply, "Re: Plans", ""},
        {ComposeKind::Reply, "RE: Plans", ""},     {ComposeKind::Reply, "re: Plans", ""},
        {ComposeKind::Reply, "Re:Plans", "Re: "},  {ComposeKind::Reply, "", "Re: "},
        {ComposeKind::Forward, "Plans", "Fwd: "},  {ComposeKind::Forward, "FWD: Plans", ""},
        {ComposeKind::Forward, "Fw: Plans", "Fwd: "}, {ComposeKind::Forward, "", "Fwd: "},
        {ComposeKind::Redirect, "Plans", ""},
    };
    for (const auto& [kind, subject, prefix] : cases)
        EXPECT_EQ(SubjectPrefix(kind, subject), prefix) << subject;
}

TEST(ComposeMessage, FeedbackMessages) {
    // Each label keeps the blank after its colon, the last one too, though no line break follows
    // it.
    const QString report =
        "Problem description: \r\n\r\nSteps to reproduce the problem: \r\n\r\nHalvey's Kelvadon "
        "version, OS type, hardware and any other relevant information: ";
    const QString newsletter =
        "Name: \r\nEmail: \r\nCompany: \r\nPhone: \r\nAddress: \r\nCity: \r\nState/Prov.: "
        "\r\nCountry: \r\nComments: ";
    const std::tuple<FeedbackKind, const char*, QString> cases[] = {
        {FeedbackKind::Comment, "A comment about Halvey's Kelvadon", ""},
        {FeedbackKind::Question, "A question about Halvey's Kelvadon", ""},
        {FeedbackKind::BugReport, "Bug report", report},
        {FeedbackKind::Newsletter, "Subscribe Halvey's Kelvadon newsletter", newsletter},
    };
    // The braces of the expected message are body, subject, To and CC, in that order; CC stays
    // empty.
    for (const auto& [kind, subject, body] : cases) {
        const OutgoingMessage message = FeedbackMessage(kind, QStringLiteral("help@k.test"));
        EXPECT_EQ(message, (OutgoingMessage{body, subject, "help@k.test", ""})) << subject;
    }
}

// The body of a single plain text part is read in the character set it names; anything
// else as before (UTF-8 when valid, else Latin-1).
TEST(MessageText, APlainTextBodyIsReadInItsCharset) {
    const QByteArray koi8Body = "\xf0\xd2\xc9\xd7\xc5\xd4\r\n";  // "Привет" in KOI8-R
    const QString privet = QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442\r\n");
    // Only the character set is applied here, not the transfer encoding, so quoted-printable text
    // keeps its "=F0=D2". The fallback shows in two ways: "Gr\xc3\xbc\xc3\x9fe" is valid UTF-8 and
    // is read as such, while a single \xe9 or \xf0 is not and becomes the Latin-1 letter.
    const struct {
        const char* name;
        QByteArray header;
        QByteArray body;
        QString expectedBody;
    } cases[] = {
        {"KOI8-R", "Content-Type: text/plain; charset=koi8-r\r\n", koi8Body, privet},
        {"quoted charset, folded, with 8bit",
         "Content-Type: text/plain;\r\n\tcharset=\"KOI8-R\"\r\n"
         "Content-Transfer-Encoding: 8bit\r\n",
         koi8Body, privet},
        {"ISO-8859-2", "CONTENT-TYPE: Text/Plain; format=flowed; charset=iso-8859-2\r\n",
         "Dobr\xfd den\r\n", QStringLiteral("Dobr\u00fd den\r\n")},
        {"no Content-Type", "", "Gr\xc3\xbc\xc3\x9f" "e", QStringLiteral("Gr\u00fc\u00dfe")},
        {"US-ASCII that is UTF-8", "Content-Type: text/plain; charset=us-ascii\r\n",
         "Gr\xc3\xbc\xc3\x9f" "e", QStringLiteral("Gr\u00fc\u00dfe")},
        {"an unknown charset", "Content-Type: text/plain; charset=x-nobody-knows\r\n",
         "caf\xe9", QStringLiteral("caf\u00e9")},
        {"quoted-printable is left as it is",
         "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n",
         "=F0=D2", QStringLiteral("=F0=D2")},
        {"not a plain text part", "Content-Type: text/html; charset=koi8-r\r\n", "\xf0",
         QStringLiteral("\u00f0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A Subject field in front keeps the header from being empty in the row without a
        // Content-Type, and puts Content-Type after another field in the others.
        const QByteArray header = "Subject: Hi\r\n" + c.header;
        // MessageText returns header and body together, so ExtractBody cuts off everything up to
        // the empty line before the comparison.
        EXPECT_EQ(ExtractBody(MessageText(header + "\r\n" + c.body)).toStdString(),
                  c.expectedBody.toStdString());
    }
    // Without an empty line the whole text is read as before.
    EXPECT_EQ(MessageText("Content-Type: text/plain; charset=koi8-r\r\n\xf0"),
              QStringLiteral("Content-Type: text/plain; charset=koi8-r\r\n\u00f0"));
}

// Takes the place of the compose window: it notes each message with its sendNow flag and reports
// success, so a test can see what would have been opened or sent without a window or a server.
struct RecordingOpener : ComposeOpener {
    // This call has no flag of its own and is recorded as not sent at once.
    bool OpenCompose(const OutgoingMessage& message) override {
        opened.append({message, false});
        return true;
    }
    // The message is taken by value, so the coroutine owns its copy and does not depend on the
    // caller's object. The co_return is what makes this a coroutine; nothing in it waits.
    QCoro::Task<bool> OpenComposeLater(OutgoingMessage message, bool sendNow) override {
        opened.append({message, sendNow});
        co_return true;
    }
    // In the order of the calls. The second of each pair is sendNow. It grows over the whole test,
    // so loops clear it before each case that expects exactly one entry.
    QList<QPair<OutgoingMessage, bool>> opened;
};

// Runs ComposeFromMessage on a real session with files on disk. Messages and rules are numbered
// from 1: element 0 of Rules() is the scratch rule for the user's own commands, so the first rule
// a test appends is number 1, as is the message added in SetUp.
class ComposeFilesTest : public ::testing::Test, protected WindowHarness {
  protected:
    // The order matters: the session belongs to the window, so MakeWindow comes before the message
    // is added. A failed ASSERT here ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(dir_.isValid());
        MakeWindow();
        MessageInfo info = Listed();
        // Composing reads the message from this file, so tests change what is quoted by pointing
        // TempFile elsewhere. It has no Date field, which keeps the attribution to "Bea Bold
        // wrote:".
        info.TempFile = Write("message.txt", "Subject: Plans\r\n\r\nhello\r\n");
        window->Session().Messages.append(info);
    }

    // Creates or overwrites a file in the temporary folder and returns its full path. The QFile
    // closes as it goes out of scope, so the bytes are on file before the caller uses the path.
    // The check is an EXPECT because gtest's ASSERT macros only work in functions returning void.
    QString Write(const QString& name, const QByteArray& bytes) {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    // Deleted with its contents when the fixture is destroyed, so paths from Write() are good for
    // one test only.
    QTemporaryDir dir_;
    RecordingOpener opener_;
};

TEST_F(ComposeFilesTest, AMissingReplyTextOpensNoWindowAndAReadableOneGoesFirst) {
    // A rule never sends its reply without the text it was set up with.
    const QString missing = dir_.filePath("missing.txt");
    // This becomes rule 1, and the one with the readable file rule 2.
    window->Rules().append(Rule(RuleReply, 0, missing));
    window->Rules().append(Rule(RuleReply, 0, Write("reply.txt", "Caf\xc3\xa9 closed.\r\n")));
    // After the session come the message number, the rule number and sendNow; the two flags behind
    // the prefix are include and quote. Here rule 1 would send at once, but its reply text is
    // missing.
    WaitFor(ComposeFromMessage(window->Session(), 1, 1, true, "Re: ", true, false, opener_));
    EXPECT_TRUE(opener_.opened.isEmpty());
    // The user is told which file failed and why, in one message with one beep.
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{"The file " + missing + " cannot be read: No such file or directory"});
    EXPECT_EQ(prompts.Beeps(), 1);

    // With include off, the body is the reply text alone, without an attribution line. The file's
    // UTF-8 bytes \xc3\xa9 must arrive as the one letter U+00E9.
    WaitFor(ComposeFromMessage(window->Session(), 1, 2, false, "Re: ", false, false, opener_));
    ASSERT_EQ(opener_.opened.size(), 1);
    EXPECT_EQ(opener_.opened[0].first.Body, QStringLiteral("Caf\u00e9 closed.\r\n"));
    EXPECT_FALSE(opener_.opened[0].second);
}

// Two things decide: the rule is a stored one (its number is not 0) and sendNow is set. Then a
// reply sets AutoReplied and carries the rule mark alone, while a forward or redirect carries the
// Auto-Submitted field as well. If either condition is missing, the message stays unmarked.
TEST_F(ComposeFilesTest, OnlyWhatStoredRulesSendAtOnceIsMarkedAsAutomatic) {
    window->Rules().append(Rule(RuleReply));
    window->Rules().append(Rule(RuleForward, 0, "a@y.test"));
    window->Rules().append(Rule(RuleRedirect, 0, "a@y.test"));
    const QStringList generated{"Auto-Submitted: auto-generated", RuleMarkField()};
    const struct {
        const char* name;
        int rule;
        qint16 scratchType;  // the user command's kind in the scratch rule
        bool sendNow;
        bool autoReplied;
        QStringList marks;
    } cases[] = {
        {"a reply rule", 1, 0, true, true, {RuleMarkField()}},
        {"a forward rule", 2, 0, true, false, generated},
        {"a redirect rule", 3, 0, true, false, generated},
        // The user edits and sends what a window shows.
        {"a reply rule's window", 1, 0, false, false, {}},
        {"a redirect rule's window", 3, 0, false, false, {}},
        {"the user's reply", 0, RuleReply, true, false, {}},
        {"the user's forward", 0, RuleForward, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opener_.opened.clear();
        // Matters only in the rows with rule 0, where it says what kind of message the user asked
        // for; for the stored rules it is 0.
        window->Rules()[0].RuleType = c.scratchType;
        WaitFor(ComposeFromMessage(window->Session(), 1, c.rule, c.sendNow, "", true, true, opener_));
        ASSERT_EQ(opener_.opened.size(), 1);
        EXPECT_EQ(opener_.opened[0].first.AutoReplied, c.autoReplied);
        EXPECT_EQ(opener_.opened[0].first.MarkFields, c.marks);
    }
    // Cleared so that the command below has to set the kind itself and cannot pass on what the
    // last row left behind.
    window->Rules()[0].RuleType = 0;
    // The main window's Reply command composes through the scratch rule.
    opener_.opened.clear();
    // Here no prefix is passed in: the command works out "Re: " from the kind and the listed
    // subject.
    WaitFor(ComposeCommand(window->Session(), window->Rules(), ComposeKind::Reply, 1, false, opener_));
    ASSERT_EQ(opener_.opened.size(), 1);
    EXPECT_FALSE(opener_.opened[0].first.AutoReplied);
    EXPECT_EQ(opener_.opened[0].first.Subject, "Re: Plans");
}

TEST_F(ComposeFilesTest, AReplyThatNobodySeesGoesToOneAddress) {
    // RFC 3834 section 3.1.5: an answer sent at once by a rule that does not ask goes to one
    // address, whatever Reply to all and the message's Reply-To and CC say.
    MessageInfo& info = window->Session().Messages[1];
    // Two addresses, the second with a comma inside its quoted name. Cutting the list at each
    // comma would make three pieces of it.
    info.ReplyTo = QStringLiteral("a@forged.example, \"Two, B\" <b@forged.example>");
    info.SenderAddress = QStringLiteral("s@x.test");
    info.Cc = QStringLiteral("c@forged.example, d@forged.example");
    // The full Reply to all recipients: the whole Reply-To, then the Sender.
    const QString all = info.ReplyTo + QStringLiteral(", s@x.test");
    // The recipients are cut down to one only when both hold: the rule does not ask and the reply
    // is sent at once. A question or a window shows the user the recipients first, so those rows
    // keep the full To and CC.
    const struct {
        const char* what;
        qint16 ask;
        bool sendNow;
        QString to;
        QString cc;
    } cases[] = {
        {"sent at once without a question", 0, true, "a@forged.example", ""},
        {"sent at once after a question", 1, true, all, info.Cc},
        {"in a window", 0, false, all, info.Cc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuleRecord reply = Rule(RuleReply, 1);
        reply.Ask = c.ask;
        // Replaces the whole list. The blank record in front takes the scratch rule's place, so
        // that the reply is rule 1 again.
        window->Rules() = RuleList{RuleRecord{}, reply};
        opener_.opened.clear();
        WaitFor(ComposeFromMessage(window->Session(), 1, 1, c.sendNow, "Re: ", false, false, opener_));
        ASSERT_EQ(opener_.opened.size(), 1);
        EXPECT_EQ(opener_.opened[0].first.To, c.to);
        EXPECT_EQ(opener_.opened[0].first.CC, c.cc);
    }
    // A Reply-To of one address keeps its display name.
    info.ReplyTo = QStringLiteral("\"Doe, John\" <john@example.org>");
    window->Rules() = RuleList{RuleRecord{}, Rule(RuleReply, 1)};
    opener_.opened.clear();
    WaitFor(ComposeFromMessage(window->Session(), 1, 1, true, "Re: ", false, false, opener_));
    ASSERT_EQ(opener_.opened.size(), 1);
    EXPECT_EQ(opener_.opened[0].first.To, info.ReplyTo);
    EXPECT_EQ(opener_.opened[0].first.CC, "");
}

// A reply quotes a KOI8-R message in its own letters; a redirect carries the message's bytes
// unchanged, and nothing else does.
TEST_F(ComposeFilesTest, AReplyQuotesInTheMessagesCharsetAndARedirectKeepsItsBytes) {
    // Kept as bytes, because the redirect below is compared with exactly these, header included.
    const QByteArray koi8 =
        "Subject: Plans\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xd2\xc9\xd7\xc5\xd4\r\n";
    window->Session().Messages[1].TempFile = Write("koi8.txt", koi8);
    window->Rules().append(Rule(RuleReply));
    window->Rules().append(Rule(RuleRedirect, 0, "a@y.test"));
    window->Rules().append(Rule(RuleForward, 0, "a@y.test"));
    // Rules 1, 2 and 3 are the reply, the redirect and the forward, so opened[0] to opened[2]
    // follow in that order.
    WaitFor(ComposeFromMessage(window->Session(), 1, 1, true, "Re: ", true, true, opener_));
    WaitFor(ComposeFromMessage(window->Session(), 1, 2, true, "", true, false, opener_));
    WaitFor(ComposeFromMessage(window->Session(), 1, 3, false, "Fwd: ", true, true, opener_));
    ASSERT_EQ(opener_.opened.size(), 3);
    EXPECT_EQ(opener_.opened[0].first.Body,
              QStringLiteral("\r\n\r\nBea Bold wrote:\r\n>\u041f\u0440\u0438\u0432\u0435\u0442\r\n>"));
    EXPECT_TRUE(opener_.opened[0].first.Resend.isEmpty());
    // Resend holds the file byte for byte, while Body next to it holds the same text decoded from
    // KOI8-R and unquoted.
    EXPECT_EQ(opener_.opened[1].first.Resend, koi8);
    EXPECT_EQ(opener_.opened[1].first.Body,
              QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442\r\n"));
    EXPECT_TRUE(opener_.opened[2].first.Resend.isEmpty());
}

TEST_F(ComposeFilesTest, AnUnreadableFileOpensNoWindow) {
    const QString big = dir_.filePath("big.txt");
    {
        // The inner block closes the file before composing tries to read it.
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that must be refused. Resizing sets the
        // length without building that much data in memory.
        ASSERT_TRUE(file.resize(kMaxComposeFileBytes + 1));
    }
    // The rows copy the TempFile set in SetUp now, before the loop overwrites it; read inside the
    // loop, it would be the "gone.txt" of the first row. An empty replyFile means the rule has no
    // reply text, and number 7 is out of range because only message 1 was added.
    struct Case {
        const char* name;
        QString messageFile;
        QString replyFile;
        int number;
    } cases[] = {
        {"message file gone", dir_.filePath("gone.txt"), "", 1},
        {"reply text is a folder", window->Session().Messages[1].TempFile, dir_.path(), 1},
        {"reply text too large", window->Session().Messages[1].TempFile, big, 1},
        {"number out of range", window->Session().Messages[1].TempFile, "", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages and beeps add up otherwise, and the counts below are for one case.
        prompts.Clear();
        window->Session().Messages[1].TempFile = c.messageFile;
        // Drops the rule of the previous case but keeps the scratch rule at 0, so the one appended
        // next is rule 1 each time.
        window->Rules().resize(1);
        window->Rules().append(Rule(RuleReply, 0, c.replyFile));
        WaitFor(ComposeFromMessage(window->Session(), c.number, 1, false, "Re: ", true, true, opener_));
        // Not cleared between cases, since no case may open anything.
        EXPECT_TRUE(opener_.opened.isEmpty());
        // Exactly one message per failure, with one beep, whichever of the files or the number was
        // at fault.
        ASSERT_EQ(prompts.Messages().size(), 1);
        EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::None);
        EXPECT_EQ(prompts.Beeps(), 1);
    }
}

}  // namespace
