// The MIME reader and writer: message shapes made by Python's email package and by hand
// (tests/support/mime), damaged and hostile structures, safe file names, HTML as text, and
// outgoing bodies read back by the reader and by Python's email parser.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <cstdio>
#include <malloc.h>

#include "support/mime_fixtures.h"
#include "support/process_memory.h"
#include "support/qt_printers.h"
#include "support/sanitized.h"
#include "text/mime_message.h"

using namespace kel;
using kel::test::MimeFixture;

namespace {

// Expected texts are written as UTF-8 literals in this source. Comparing them as QString makes a
// non-ASCII name or body match by character, whatever character set the message itself used.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The bytes make_fixtures.py puts into its PDF and PNG parts.
QByteArray FixturePdf() {
    // The visible PDF text is followed by the 256 byte values 0 to 255, so the part holds NUL, CR,
    // LF and bytes above 127. Decoding that stops at a NUL or rewrites line ends cannot yield
    // these bytes.
    QByteArray pdf("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                   "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
    for (int i = 0; i < 256; ++i) pdf += char(i);
    return pdf;
}
// Both images of alternative-related.eml are compared with this one value, so the fixture script
// and this function have to change together, as they do for FixturePdf.
QByteArray FixturePng() {
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                                  "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
}

// What a test row expects of one MimeAttachment. An empty name means the part gave none, and
// contentId is written without the angle brackets the header has around it.
struct Attached {
    const char* name;  // UTF-8
    const char* type;
    qsizetype size;
    bool isInline;
    const char* contentId;
};

// Puts the reader's problems into one string, so that a single contains() finds an expected piece
// in whichever problem holds it, and a failed check prints the whole list.
QString Joined(const MimeMessage& m) { return m.Problems.join(u'|'); }

// Text for failure messages: the size stands for the content, since attachment bytes would be
// unreadable in a test log.
std::string Describe(const QList<MimeAttachment>& list) {
    std::string out;
    for (const MimeAttachment& a : list)
        out += "[" + a.FileName.toStdString() + " " + a.ContentType.toStdString() + " " +
               std::to_string(a.Content.size()) + (a.Inline ? " inline" : "") + " " +
               a.ContentId.toStdString() + "] ";
    return out;
}

}  // namespace

// Each row is a fixture read once and held against the same checks. Recipient, date and the form
// of the message id are common to the fixtures and are checked in the loop; what differs between
// them stands in the row. A new fixture for this table needs the same To and Date.
TEST(ReadMimeMessage, MessageShapesFromPythonsEmailPackage) {
    struct Case {
        const char* file;
        const char* subject;
        const char* from;
        const char* plain;    // nullptr: no plain part
        const char* htmlHas;  // nullptr: no HTML part; else a piece of it
        std::vector<Attached> attachments;
        size_t embedded;
        MimeSecurity security;
    } cases[] = {
        {"plain-utf8.eml", "Plain text", "Ann Example <ann@example.org>",
         "Hello Bob,\nthe meeting is at 10 — room Ä.\n", nullptr, {}, 0, MimeSecurity::None},
        {"qp-iso-8859-2.eml", "Dobrý den", "Ann Example <ann@example.org>",
         "Dobrý den,\nžluťoučký kůň úpěl ďábelské ódy.\n", nullptr, {}, 0, MimeSecurity::None},
        {"base64-koi8-r.eml", "KOI8-R", "Ann Example <ann@example.org>",
         "Привет, мир!\nКак дела?\n", nullptr, {}, 0, MimeSecurity::None},
        {"shift-jis.eml", "Shift_JIS", "Ann Example <ann@example.org>", "こんにちは、世界。\n",
         nullptr, {}, 0, MimeSecurity::None},
        {"alternative-related.eml", "Alternative with images", "Ann Example <ann@example.org>",
         "Plain version.\n", "<img src=\"cid:logo@example.org\">",
         {{"", "image/png", 70, true, "logo@example.org"},
          {"", "image/png", 70, true, "dot@example.org"}},
         0, MimeSecurity::None},
        {"mixed-pdf-rfc2231.eml", "Invoice", "Ann Example <ann@example.org>",
         "The invoice is attached.\n", nullptr,
         {{"Rechnung März €.pdf", "application/pdf", FixturePdf().size(), false, ""}}, 0,
         MimeSecurity::None},
        {"forward-rfc822.eml", "Fwd: Original subject", "Ann Example <ann@example.org>",
         "See the message below.\n", nullptr, {}, 1, MimeSecurity::None},
        {"flowed.eml", "Flowed", "Ann Example <ann@example.org>",
         "This is a long paragraph that flows.\n> quoted line\n>stuffed\n-- \nsig\n", nullptr,
         {}, 0, MimeSecurity::None},
        {"flowed-delsp.eml", "Flowed", "Ann Example <ann@example.org>",
         "Japanese words join.\nFixed line\n", nullptr, {}, 0, MimeSecurity::None},
        {"html-remote.eml", "HTML only", "Ann Example <ann@example.org>", nullptr,
         "<img src=\"http://127.0.0.1:9/track.png\">", {}, 0, MimeSecurity::None},
        {"encoded-subject.eml", "Grüße aus München", "Jörg Müller <joerg@example.org>",
         "Body.\n", nullptr, {}, 0, MimeSecurity::None},
        {"signed.eml", "Signed", "Ann Example <ann@example.org>", "Signed text.\n", nullptr,
         {{"", "application/pgp-signature", 68, false, ""}}, 0, MimeSecurity::Signed},
        {"encrypted.eml", "Encrypted", "Ann Example <ann@example.org>", nullptr, nullptr,
         {{"", "application/pgp-encrypted", 12, false, ""},
          {"encrypted.asc", "application/octet-stream", 64, false, ""}},
         0, MimeSecurity::Encrypted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const MimeMessage m = ReadMimeMessage(MimeFixture(c.file));
        EXPECT_EQ(m.Subject, U(c.subject));
        EXPECT_EQ(m.From, U(c.from));
        EXPECT_EQ(m.To, U("Bob Example <bob@example.org>"));
        // DateText keeps the field as it was sent, while Date is the moment it names: 09:15 at
        // +0100 is 08:15 UTC. QDateTime compares moments, so the reader may keep either zone.
        EXPECT_EQ(m.DateText, U("Mon, 04 Jan 2027 09:15:00 +0100"));
        EXPECT_EQ(m.Date, QDateTime(QDate(2027, 1, 4), QTime(8, 15), QTimeZone::utc()));
        EXPECT_TRUE(m.MessageId.startsWith("<fixture-") && m.MessageId.endsWith("@example.org>"))
            << m.MessageId.constData();
        // HasPlain tells a message without a plain part from one whose plain part is empty;
        // PlainText is empty in both cases, so the flag has to be checked on its own.
        EXPECT_EQ(m.HasPlain, c.plain != nullptr);
        EXPECT_EQ(m.PlainText, U(c.plain ? c.plain : ""));
        EXPECT_EQ(m.HasHtml, c.htmlHas != nullptr);
        if (c.htmlHas) {
            EXPECT_TRUE(m.HtmlText.contains(U(c.htmlHas))) << m.HtmlText.toStdString();
        }
        // An ASSERT, because the loop below indexes m.Attachments by the length of the expected
        // list and would run past the end of a shorter one.
        ASSERT_EQ(m.Attachments.size(), qsizetype(c.attachments.size())) << Describe(m.Attachments);
        for (size_t i = 0; i < c.attachments.size(); ++i) {
            const Attached& want = c.attachments[i];
            const MimeAttachment& got = m.Attachments[qsizetype(i)];
            EXPECT_EQ(got.FileName, U(want.name)) << i;
            EXPECT_EQ(got.ContentType, U(want.type)) << i;
            EXPECT_EQ(got.Content.size(), want.size) << i;
            EXPECT_EQ(got.Inline, want.isInline) << i;
            EXPECT_EQ(got.ContentId, QByteArray(want.contentId)) << i;
        }
        EXPECT_EQ(m.Embedded.size(), c.embedded);
        EXPECT_EQ(m.Security, c.security);
        // These shapes are sound, so any entry here would be a false alarm of the reader, even
        // where the decoded content is right.
        EXPECT_TRUE(m.Problems.isEmpty()) << Joined(m).toStdString();
    }
}

// The table of shapes compares attachment sizes; here the bytes themselves are compared, so a
// decoder that keeps the length but changes a byte is caught.
TEST(ReadMimeMessage, AttachmentsComeOutByteForByte) {
    const MimeMessage pdf = ReadMimeMessage(MimeFixture("mixed-pdf-rfc2231.eml"));
    ASSERT_EQ(pdf.Attachments.size(), 1);
    EXPECT_EQ(pdf.Attachments[0].Content, FixturePdf());

    const MimeMessage images = ReadMimeMessage(MimeFixture("alternative-related.eml"));
    ASSERT_EQ(images.Attachments.size(), 2);
    EXPECT_EQ(images.Attachments[0].Content, FixturePng());
    EXPECT_EQ(images.Attachments[1].Content, FixturePng());
}

// The forwarded message comes back as an element of Embedded with headers, text and attachments of
// its own. Its file is listed there and not in the outer message, which therefore has no
// attachment at all.
TEST(ReadMimeMessage, AMessageInsideIsAMessageOfItsOwn) {
    const MimeMessage outer = ReadMimeMessage(MimeFixture("forward-rfc822.eml"));
    ASSERT_EQ(outer.Embedded.size(), 1u);
    EXPECT_TRUE(outer.Attachments.isEmpty()) << "the inner message's file stays in it";
    // A reference into outer.Embedded, valid as long as outer lives and that list is not changed.
    const MimeMessage& inner = outer.Embedded[0];
    EXPECT_EQ(inner.From, U("Carl Original <carl@example.org>"));
    EXPECT_EQ(inner.Subject, U("Original subject"));
    EXPECT_EQ(inner.MessageId, QByteArray("<fixture-70@example.org>"));
    EXPECT_EQ(inner.InReplyTo, QByteArray("<earlier@example.org>"));
    EXPECT_EQ(inner.PlainText, U("Original text.\n"));
    ASSERT_EQ(inner.Attachments.size(), 1);
    EXPECT_EQ(inner.Attachments[0].FileName, U("note.bin"));
    // The length is given because the content has a NUL in it: ten characters, then the bytes 0
    // and 1, make 12. Without it the constructor would stop after "note bytes".
    EXPECT_EQ(inner.Attachments[0].Content, QByteArray("note bytes\0\1", 12));
}

TEST(ReadMimeMessage, HeaderFieldsForDisplayAndThreading) {
    // Each field brings one difficulty: a direction override inside an encoded word, an address
    // list folded over two lines, a Latin-1 encoded word, a control character in a folded subject,
    // a comment after the date's zone, and references folded with different blanks. The body has
    // 8-bit text with no MIME header to explain it.
    const QByteArray raw =
        "From: =?UTF-8?Q?Ann_=E2=80=AEfdp.exe?= <ann@example.org>\r\n"
        "To: a@example.org,\r\n b@example.org\r\n"
        "Cc: =?ISO-8859-1?Q?J=F6rg?= <j@example.org>\r\n"
        "Reply-To: list@example.org\r\n"
        "Subject: two\r\n\tlines\x01\r\n"
        "Date: Tue, 5 Jan 2027 23:30:00 -0800 (PST)\r\n"
        "Message-ID: <id-1@example.org>\r\n"
        "In-Reply-To: <id-0@example.org>\r\n"
        "References: <a@example.org>\r\n   <b@example.org>\r\n\t<c@example.org>\r\n"
        "\r\n"
        "no MIME at all: caf\xc3\xa9\r\n";
    const MimeMessage m = ReadMimeMessage(raw);
    EXPECT_EQ(m.From, U("Ann fdp.exe <ann@example.org>")) << "bidirectional controls dropped";
    EXPECT_EQ(m.To, U("a@example.org, b@example.org"));
    EXPECT_EQ(m.Cc, U("Jörg <j@example.org>"));
    EXPECT_EQ(m.ReplyTo, U("list@example.org"));
    // The fold, a line end and a tab, becomes one blank, while the control character is replaced
    // by U+FFFD and so stays visible as a mark.
    EXPECT_EQ(m.Subject, U("two lines\uFFFD"));
    // 23:30 at -0800 is 07:30 UTC of the next day, so the date moves from the 5th to the 6th. The
    // zone name in parentheses is a comment and does not count.
    EXPECT_EQ(m.Date, QDateTime(QDate(2027, 1, 6), QTime(7, 30), QTimeZone::utc()));
    EXPECT_EQ(m.MessageId, QByteArray("<id-1@example.org>"));
    EXPECT_EQ(m.InReplyTo, QByteArray("<id-0@example.org>"));
    // Ids are parted by one blank whatever the folding was, so the value can be searched or sent
    // on as a single line.
    EXPECT_EQ(m.References, QByteArray("<a@example.org> <b@example.org> <c@example.org>"));
    EXPECT_TRUE(m.HasPlain);
    EXPECT_EQ(m.PlainText, U("no MIME at all: café\n")) << "8-bit text without a charset";
    EXPECT_TRUE(m.Problems.isEmpty()) << Joined(m).toStdString();

    // A date that cannot be read leaves Date invalid but keeps the sender's words in DateText. An
    // empty body still counts as a plain text part.
    const MimeMessage undated = ReadMimeMessage("Subject: x\r\nDate: someday\r\n\r\n");
    EXPECT_FALSE(undated.Date.isValid());
    EXPECT_EQ(undated.DateText, U("someday"));
    EXPECT_TRUE(undated.HasPlain);
    EXPECT_TRUE(undated.PlainText.isEmpty());
}

// Damage must not lose the message: for each fixture the table gives a piece of the text that
// still has to show, the number of attachments that remain, and part of the problem reported. A
// null problemHas means that nothing may be reported.
TEST(ReadMimeMessage, DamagedMessagesShowWhatCanBeShownAndSayWhatCouldNot) {
    struct Case {
        const char* file;
        const char* plainHas;  // a piece of the text shown; "" for none
        qsizetype attachments;
        const char* problemHas;
    } cases[] = {
        {"bad-missing-end-boundary.eml", "First part.", 1,
         "The end of the part boundary \"open-end\" is missing."},
        {"bad-boundary-never-comes.eml", "This text stands where the parts should be.", 0,
         "\"nowhere\" never comes"},
        {"bad-unknown-charset.eml", "café naïve", 0,
         "The character set \"x-no-such-charset\" is unknown; shown as Latin-1."},
        {"bad-broken-base64.eml", "Hello wor", 1, "base64 encoding is damaged"},
        {"bad-broken-qp.eml", "Price = 5€, discount =ZZ and 100% sure=4", 0,
         "quoted-printable encoding is damaged"},
        {"bad-deep-nesting.eml", "", 0, "nested more than 32 deep"},
        {"bad-long-line.eml", "end", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QElapsedTimer clock;
        clock.start();
        const MimeMessage m = ReadMimeMessage(MimeFixture(c.file));
        // The limit is one second, multiplied by kSanitizerStretch so that a slower sanitizer
        // build is not failed for its own overhead.
        EXPECT_LT(clock.elapsed(), 1000 * test::kSanitizerStretch);
        EXPECT_EQ(m.Subject.isEmpty(), false);
        // An empty plainHas is contained in any text, so for the deep nesting fixture this check
        // demands nothing; its problem text is what counts there.
        EXPECT_TRUE(m.PlainText.contains(U(c.plainHas))) << m.PlainText.left(200).toStdString();
        EXPECT_EQ(m.Attachments.size(), c.attachments) << Describe(m.Attachments);
        if (c.problemHas) {
            EXPECT_TRUE(Joined(m).contains(U(c.problemHas))) << Joined(m).toStdString();
        } else {
            EXPECT_TRUE(m.Problems.isEmpty()) << Joined(m).toStdString();
        }
    }
    // The table looks for "end" alone. This compares the whole text, to show that a line of
    // 1,048,576 characters is neither cut nor broken.
    const MimeMessage longLine = ReadMimeMessage(MimeFixture("bad-long-line.eml"));
    EXPECT_EQ(longLine.PlainText, U("start\n") + QString(1 << 20, u'x') + U("\nend\n"));
    const MimeMessage base64 = ReadMimeMessage(MimeFixture("bad-broken-base64.eml"));
    ASSERT_EQ(base64.Attachments.size(), 1);
    EXPECT_EQ(base64.Attachments[0].Content, QByteArray("\0\1\2", 3)) << "the sound part is whole";
}

// Hostile structures made here: each is read within a time and a memory bound, and the
// reader says what it left out.
TEST(ReadMimeMessage, HostileStructuresStayBounded) {
    // Ends after a header line, with no blank line, so each case can add its own Content-Type
    // field before it closes the header.
    const QByteArray head = "From: a@example.org\r\nSubject: hostile\r\nMIME-Version: 1.0\r\n";
    struct Case {
        const char* label;
        QByteArray raw;
        const char* problemHas;
    };
    // The loop runs from 0 to kMaxMimeParts + 5 inclusive, which makes kMaxMimeParts + 6 parts,
    // six more than the reader may keep.
    QByteArray manyParts = head + "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
    for (int i = 0; i <= kMaxMimeParts + 5; ++i)
        manyParts += "--p\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n";
    manyParts += "--p--\r\n";
    // Boundary lines with nothing between them: at 5 bytes each, 8 MiB hold about 1.7 million.
    // These parts have no content, so the cost lies in keeping track of them and not in decoding.
    QByteArray emptyParts = head + "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n";
    while (emptyParts.size() < (8 << 20)) emptyParts += "--a\r\n";
    // One header of 8-byte fields, about a million in 8 MiB. The blank line that ends it comes
    // after the loop, so the reader has to get through the whole header before it reaches the
    // body.
    QByteArray headerLines = head + "Content-Type: text/plain\r\n";
    while (headerLines.size() < (8 << 20)) headerLines += "X-A: b\r\n";
    headerLines += "\r\nbody\r\n";
    // Each part announces a message inside it and then ends at once. At 37 bytes a part that is
    // about 227,000 embedded messages side by side, each of which could cost a whole MimeMessage.
    QByteArray messages = head + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n";
    while (messages.size() < (8 << 20)) messages += "--m\r\nContent-Type: message/rfc822\r\n\r\n";
    // The Subject line that closes one round and the Content-Type that opens the next form the
    // header of the same inner message, so each round goes one level deeper. A reader that
    // recurses without a limit would go 2000 calls down.
    QByteArray deepMessages = head;
    for (int i = 0; i < 2000; ++i)
        deepMessages += "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n";
    deepMessages += "\r\nbottom\r\n";
    // Two bytes a line give about 4.2 million empty lines. This is valid text, so the row expects
    // no problem, but storing each line as a string of its own would take many times the size of
    // the message.
    QByteArray blankLines = head + "Content-Type: text/plain\r\n\r\n";
    while (blankLines.size() < (8 << 20)) blankLines += "\r\n";
    // A blank before the line end marks a line as flowed. Each round has an empty line, a flowed
    // line quoted two deep and an unquoted flowed line, so the quote depth changes again and again
    // while paragraphs are being joined.
    QByteArray flowed = head + "Content-Type: text/plain; format=flowed\r\n\r\n";
    while (flowed.size() < (8 << 20)) flowed += "\r\n>> a \r\nb \r\n";
    // QByteArray shares its data when copied, so the table does not double the 8 MiB messages
    // built above.
    const Case cases[] = {
        {"more leaf parts than the bound", manyParts, "more than 1000 parts"},
        {"millions of flowed and empty lines", flowed, nullptr},
        {"millions of empty parts", emptyParts, "too many parts or header lines"},
        {"a million header fields", headerLines, "too many parts or header lines"},
        {"message/rfc822 parts by the hundred thousand", messages,
         "too many parts or header lines"},
        {"messages nested 2000 deep", deepMessages, "nested more than 32 deep"},
        {"millions of empty lines", blankLines, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        malloc_trim(0);  // what earlier cases freed is given back, so that it is not reused
        // The order matters: the freed memory is given back, the peak is reset to what is in use
        // now, and only then is the starting value read. Otherwise the peak of an earlier case
        // could hide the growth of this one. A sanitizer build may go on without the reset, since
        // it skips the memory check.
        ASSERT_TRUE(test::ResetPeakResidentSet() || test::kSanitized);
        const qint64 before = test::ProcessStatusKiB("VmHWM:");
        QElapsedTimer clock;
        clock.start();
        const MimeMessage m = ReadMimeMessage(c.raw);
        const qint64 ms = clock.elapsed();
        // Taken right after the call and before the checks, so that strings built for them do not
        // count. VmHWM is the highest resident size so far, so memory the reader has already freed
        // is included.
        const qint64 grewKiB = test::ProcessStatusKiB("VmHWM:") - before;
        EXPECT_LT(ms, 1500 * test::kSanitizerStretch);
        if (!test::kSanitized) {
            // The bound is eight times the message plus 16 MiB: for an 8 MiB message about 80 MiB.
            // The fixed part leaves room for the small messages, where allocator overhead would
            // outweigh their own size.
            EXPECT_LT(grewKiB * 1024, 8 * c.raw.size() + (16 << 20)) << grewKiB;
        }
        if (c.problemHas) {
            EXPECT_TRUE(Joined(m).contains(U(c.problemHas))) << Joined(m).toStdString();
        }
        EXPECT_LE(m.Attachments.size(), kMaxMimeParts);
        // The list of problems is bounded as well; one entry per damaged part would let a message
        // fill memory with complaints.
        EXPECT_LE(m.Problems.size(), 20);
    }
}

TEST(ReadMimeMessage, TenMebibytesWithTwentyAttachmentsIsQuickAndSmall) {
    QByteArray raw = "From: a@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n"
                     "--big\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n";
    QList<QByteArray> files;
    for (int i = 0; i < 20; ++i) {
        // 384 KiB is divisible by three, so adding i gives files with no, two and one base64
        // padding characters in turn. The buffer may start uninitialized because the next loop
        // writes each byte.
        QByteArray data(384 * 1024 + i, Qt::Uninitialized);
        for (qsizetype k = 0; k < data.size(); ++k) data[k] = char((k * 131 + i * 7) >> 3);
        files << data;
        raw += "--big\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"file" + QByteArray::number(i) +
               ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        const QByteArray base64 = data.toBase64();
        // Lines of 76 characters, the most MIME allows for base64; mid() returns what is left for
        // the shorter last line.
        for (qsizetype k = 0; k < base64.size(); k += 76) raw += base64.mid(k, 76) + "\r\n";
    }
    raw += "--big--\r\n";
    // Guards the premise of the test: 7.5 MiB of files become 10 MiB as base64, and the line ends
    // and headers carry the message past that. Smaller files would make the limits below mean
    // less.
    ASSERT_GT(raw.size(), 10 << 20);

    malloc_trim(0);  // what earlier tests freed is given back, so that it is not reused
    ASSERT_TRUE(test::ResetPeakResidentSet() || test::kSanitized);
    const qint64 before = test::ProcessStatusKiB("VmHWM:");
    QElapsedTimer clock;
    clock.start();
    MimeMessage m = ReadMimeMessage(raw);
    const qint64 ms = clock.elapsed();
    const qint64 grewKiB = test::ProcessStatusKiB("VmHWM:") - before;
    // Printed on success too, so that a slow drift towards the limits can be seen in the log
    // before a check fails.
    std::printf("ReadMimeMessage of %lld bytes with 20 attachments: %lld ms, peak grew %lld KiB "
                "(%.2f times the message)\n",
                static_cast<long long>(raw.size()), static_cast<long long>(ms),
                static_cast<long long>(grewKiB), double(grewKiB) * 1024 / double(raw.size()));
    ASSERT_EQ(m.Attachments.size(), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(m.Attachments[i].Content, files[i]) << i;
    // No line break at the end: the CR LF before a boundary line belongs to the boundary and not
    // to the part.
    EXPECT_EQ(m.PlainText, U("See the files."));
    EXPECT_LT(ms, 150 * test::kSanitizerStretch);
    // The message itself is the caller's and is not copied: what the reader adds is about
    // the decoded files (three quarters of the message here).
    if (!test::kSanitized) {
        // The decoded files take about three quarters of the message's size, so 5/4 leaves roughly
        // half of it for working memory. A second full copy of the files would go over.
        EXPECT_LT(grewKiB * 1024, raw.size() * 5 / 4);
    }
}

// The name is cut down to its last component first, with both slash and backslash as separators,
// and leading dots and blanks go after that, so "../../.bashrc" becomes "bashrc". When nothing is
// left, as for ".." or an empty name, "attachment" stands in.
TEST(SafeFileName, OnlyALastComponentWithoutControlsOrLeadingDots) {
    const std::string longStem(300, 'a');
    struct Case {
        const char* label;
        QString name;
        QString safe;
    } cases[] = {
        {"a plain name", U("report.pdf"), U("report.pdf")},
        {"folders climbed", U("../../.bashrc"), U("bashrc")},
        {"an absolute path", U("/etc/passwd"), U("passwd")},
        {"backslashes", U("..\\..\\windows\\evil.exe"), U("evil.exe")},
        {"control characters", U("a\r\nb\x01\x7f" "c.txt"), U("abc.txt")},
        {"C1 controls and line separators", U("x\u0085y\u2028z.txt"), U("xyz.txt")},
        {"bidirectional overrides", U("Invoice \u202Efdp.exe"), U("Invoice fdp.exe")},
        {"leading dots and blanks", U(" . ..hidden "), U("hidden")},
        {"only separators", U("/\\//"), U("attachment")},
        {"only dots", U(".."), U("attachment")},
        {"empty", QString(), U("attachment")},
        {"non-ASCII kept", U("Rechnung März €.pdf"), U("Rechnung März €.pdf")},
        {"a long name keeps its extension",
         QString::fromStdString(longStem) + U(".tar.gz"),
         QString::fromStdString(std::string(252, 'a')) + U(".gz")},
        {"a long non-ASCII name is cut between characters", QString(200, u'ä') + U(".pdf"),
         QString(125, u'ä') + U(".pdf")},
        {"an overlong extension is not kept", U("a.") + QString(300, u'b'),
         U("a.") + QString(253, u'b')},
    };
    for (const Case& c : cases) {
        const QString safe = SafeFileName(c.name);
        EXPECT_EQ(safe, c.safe) << c.label;
        // The limit counts UTF-8 bytes, not characters. With ".pdf" kept, 251 bytes remain, which
        // hold 125 two-byte letters, 254 bytes in total. Of ".tar.gz" the last extension alone is
        // kept, so 252 letters and ".gz" make 255. An extension too long to keep is cut like the
        // rest of the name.
        EXPECT_LE(safe.toUtf8().size(), 255) << c.label;
        EXPECT_FALSE(safe.contains(u'/')) << c.label;
    }
}

// What is not valid markup stays as typed: an unknown entity, a lone ampersand, a less-than sign
// before a blank and a tag that never closes. A numeric reference that names no character becomes
// U+FFFD: 1114112 is one more than the highest code point, 0x10FFFF.
TEST(HtmlToPlainText, TagsGoTextEntitiesAndLineBreaksStay) {
    struct Case {
        const char* label;
        const char* html;
        const char* text;
    } cases[] = {
        {"paragraphs and breaks", "<p>One</p><p>Two<br>Three</p>", "One\n\nTwo\nThree"},
        {"entities", "a &amp; b &lt;c&gt; &quot;d&quot; &#228; &#x20AC; &nbsp;e &bogus; &",
         "a & b <c> \"d\" ä € e &bogus; &"},
        {"script, style and head are no text",
         "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>"
         "Hi</body></html>",
         "Hi"},
        {"blanks collapse outside pre", "a\n   b\t c<pre>x\n  y</pre>", "a b c\nx\n  y"},
        {"lists", "<ul><li>one<li>two</ul>", "* one\n* two"},
        {"a comment", "a<!-- <p>hidden</p> -->b", "ab"},
        {"a lone less-than sign", "1 < 2 and 3", "1 < 2 and 3"},
        {"a tag never closed", "text <b", "text <b"},
        {"a surrogate or out-of-range reference", "&#xD800;&#1114112;", "\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(HtmlToPlainText(U(c.html)), U(c.text)) << c.label;

    // Three inputs where the closing character or tag never comes. A converter that searched to
    // the end again from each "<" or "&" would need time in the square of the length; one second
    // in total is allowed for the three.
    QElapsedTimer clock;
    clock.start();
    (void)HtmlToPlainText(QString(1 << 20, u'<'));
    (void)HtmlToPlainText(QString(1 << 19, u'&'));
    (void)HtmlToPlainText(U("<script>") + QString(1 << 20, u'x'));
    EXPECT_LT(clock.elapsed(), 1000 * test::kSanitizerStretch);
}

namespace {

// BuildMimeBody gives header fields without line ends and a body apart from them. This joins them
// as a sender would: CR LF after each field, then the empty line, then the body, so that a reader
// can take the result as a complete message.
QByteArray WholeMessage(const MimeBody& body) {
    QByteArray raw = "From: a@example.org\r\nTo: b@example.org\r\nSubject: out\r\n";
    for (const QByteArray& field : body.HeaderFields) raw += field + "\r\n";
    return raw + "\r\n" + body.Body;
}

// Counted here on its own, not by the code under test.
qsizetype LongestLineOf(const QByteArray& bytes) {
    qsizetype longest = 0;
    // The limit of 998 octets leaves out the CR LF, so one CR before the LF is not counted. A CR
    // elsewhere in a line does count.
    for (const QByteArray& line : bytes.split('\n'))
        longest = qMax(longest, line.endsWith('\r') ? line.size() - 1 : line.size());
    return longest;
}

// The parts of `raw` as Python's email parser (policy default) sees them: per leaf part
// its type, file name, and decoded text or bytes (base64), plus the parser's defects.
QJsonObject PythonParse(const QByteArray& raw) {
    // The directory and the message in it are deleted when this function returns, which is why it
    // waits for Python to end before that.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("m.eml")));
    if (!file.open(QIODevice::WriteOnly) || file.write(raw) != raw.size()) return {};
    // Closing writes out what QFile still holds in its buffer; Python opens the file by name and
    // would otherwise see a shortened message.
    file.close();
    // A raw string, so that the \r\n in the script reaches Python as an escape sequence and not as
    // real line ends inside its string literal. Text parts come back with LF line ends, the form
    // the reader's PlainText has.
    static const char script[] = R"(
import base64, email, email.policy, json, sys
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
parts, defects = [], [str(d) for d in msg.defects]
for part in msg.walk():
    defects += [str(d) for d in part.defects]
    if part.is_multipart():
        continue
    entry = {'type': part.get_content_type(), 'name': part.get_filename() or ''}
    if part.get_content_maintype() == 'text':
        entry['text'] = part.get_content().replace('\r\n', '\n')
    else:
        entry['bytes'] = base64.b64encode(part.get_payload(decode=True)).decode()
    parts.append(entry)
print(json.dumps({'top': msg.get_content_type(), 'parts': parts, 'defects': defects}))
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(script), file.fileName()});
    // On a time-out or a failing script the test is marked as failed here, with Python's own error
    // output. The empty object returned then makes the caller's checks fail too instead of passing
    // on missing data.
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

}  // namespace

// The text goes out as it is when it can. 8BITMIME lets bytes above 127 through but not lines over
// 998 octets, so 1200 two-byte letters, 2400 octets, need quoted-printable even there. A NUL
// forces it as well. EightBit is set for the one row whose body really needs the extension.
TEST(BuildMimeBody, TransferEncodingOfTheText) {
    struct Case {
        const char* label;
        QString text;
        bool eightBitOk;
        const char* encoding;
        bool eightBit;
    } cases[] = {
        {"ASCII goes as it is", U("Hello\r\nthere"), false, "7bit", false},
        {"non-ASCII with 8BITMIME", U("Grüße"), true, "8bit", true},
        {"non-ASCII without 8BITMIME", U("Grüße"), false, "quoted-printable", false},
        {"a line over 998 octets, even with 8BITMIME", QString(1200, u'ä'), true,
         "quoted-printable", false},
        {"an ASCII line over 998 octets", QString(1200, u'a'), false, "quoted-printable", false},
        {"a NUL", U("a") + QChar(0) + U("b"), true, "quoted-printable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const MimeBody body = BuildMimeBody(c.text, {}, c.eightBitOk);
        // Without attachments the text's type and encoding stand in the message header, three
        // fields in all. With attachments they move into the first part and two fields remain.
        ASSERT_EQ(body.HeaderFields.size(), 3);
        EXPECT_EQ(body.HeaderFields[0], QByteArray("MIME-Version: 1.0"));
        EXPECT_EQ(body.HeaderFields[1], QByteArray("Content-Type: text/plain; charset=utf-8"));
        EXPECT_EQ(body.HeaderFields[2], "Content-Transfer-Encoding: " + QByteArray(c.encoding));
        EXPECT_EQ(body.EightBit, c.eightBit);
        EXPECT_LE(LongestLineOf(body.Body), 998);
        EXPECT_TRUE(body.Body.endsWith("\r\n"));
        // Equal counts mean that no LF stands without its CR, as mail transport requires.
        EXPECT_EQ(body.Body.count('\n'), body.Body.count("\r\n")) << "every line ends in CR LF";
        // The caller adds the line ends, as WholeMessage does. A field that brought its own would
        // put an empty line into the header and end it early.
        for (const QByteArray& field : body.HeaderFields) EXPECT_FALSE(field.endsWith('\n'));

        const MimeMessage back = ReadMimeMessage(WholeMessage(body));
        QString expected = c.text;
        // The reader returns line ends as LF, and the builder closes the last line, so
        // "Hello\r\nthere" is expected back as "Hello\nthere\n".
        expected.replace(U("\r\n"), U("\n"));
        EXPECT_EQ(back.PlainText, expected + u'\n');
        EXPECT_TRUE(back.Problems.isEmpty()) << Joined(back).toStdString();
    }
}

TEST(BuildMimeBody, AttachmentsReadBackByTheReaderAndByPython) {
    QByteArray binary;
    // 37 is odd, so 256 bytes in a row take each value once in a scrambled order; the file
    // therefore has line ends, NULs and high bytes throughout.
    for (int i = 0; i < 5000; ++i) binary += char(i * 37);
    // The rows cover a non-ASCII name, a missing type, a name with a path, and an invalid type
    // together with empty content. The last two types should come out as given or as
    // application/octet-stream, and the path should be dropped from the name.
    const QList<OutgoingAttachment> files = {
        {U("Bericht März €.pdf"), U("application/pdf"), FixturePdf()},
        {U("data.bin"), QString(), binary},
        {U("../../.bashrc"), U("text/plain"), QByteArray("echo hi\n")},
        {U("empty.txt"), U("not a type"), QByteArray()},
    };
    // The line of 1500 letters is over the limit, so the text part needs an encoding that can
    // break it and join it again.
    const QString text = U("Hello,\r\nsee the files — four of them.\r\n") + QString(1500, u'x');
    const MimeBody body = BuildMimeBody(text, files, false);
    ASSERT_EQ(body.HeaderFields.size(), 2);
    EXPECT_TRUE(body.HeaderFields[1].startsWith("Content-Type: multipart/mixed; boundary="))
        << body.HeaderFields[1].constData();
    EXPECT_FALSE(body.EightBit);
    EXPECT_LE(LongestLineOf(body.Body), 998);
    // The extended parameter form for non-ASCII names: character set, two quotes, then the UTF-8
    // bytes in percent form, so the blank is %20 and the euro sign is the three bytes E2 82 AC.
    EXPECT_TRUE(body.Body.contains("filename*=UTF-8''Bericht%20M%C3%A4rz%20%E2%82%AC.pdf"));

    const QByteArray raw = WholeMessage(body);
    const MimeMessage back = ReadMimeMessage(raw);
    EXPECT_EQ(back.PlainText,
              U("Hello,\nsee the files — four of them.\n") + QString(1500, u'x') + u'\n');
    EXPECT_TRUE(back.Problems.isEmpty()) << Joined(back).toStdString();
    ASSERT_EQ(back.Attachments.size(), 4) << Describe(back.Attachments);
    const char* names[] = {"Bericht März €.pdf", "data.bin", "bashrc", "empty.txt"};
    const char* types[] = {"application/pdf", "application/octet-stream", "text/plain",
                           "application/octet-stream"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(back.Attachments[i].FileName, U(names[i])) << i;
        EXPECT_EQ(back.Attachments[i].ContentType, U(types[i])) << i;
        EXPECT_EQ(back.Attachments[i].Content, files[i].Content) << i;
        EXPECT_FALSE(back.Attachments[i].Inline) << i;
    }

    // A second, independent parser: a mistake made alike in this writer and this reader would
    // cancel out in the round trip above but shows here, either as a defect or as a different
    // part.
    const QJsonObject python = PythonParse(raw);
    EXPECT_EQ(python[u"top"].toString(), U("multipart/mixed"));
    EXPECT_TRUE(python[u"defects"].toArray().isEmpty())
        << QJsonDocument(python[u"defects"].toArray()).toJson().toStdString();
    const QJsonArray parts = python[u"parts"].toArray();
    // The text part comes first and the four files follow in the order given, hence i + 1 in the
    // loop.
    ASSERT_EQ(parts.size(), 5);
    EXPECT_EQ(parts[0][u"type"].toString(), U("text/plain"));
    EXPECT_EQ(parts[0][u"text"].toString(), back.PlainText);
    for (int i = 0; i < 4; ++i) {
        const QJsonValue part = parts[i + 1];
        EXPECT_EQ(part[u"name"].toString(), U(names[i])) << i;
        EXPECT_EQ(part[u"type"].toString(), U(types[i])) << i;
        // The script returns text parts as a string and others as base64, so the entry that is
        // present decides how the bytes are restored. Of these files, the one sent as text/plain
        // takes the first way.
        const QByteArray bytes = part[u"text"].isString()
                                     ? part[u"text"].toString().toUtf8()
                                     : QByteArray::fromBase64(part[u"bytes"].toString().toLatin1());
        EXPECT_EQ(bytes, files[i].Content) << i;
    }
}

TEST(ReadMimeMessage, ATypeThatIsNoNameReadsAsBytes) {
    // The middle part's type has a control character, a byte above 127 and 2000 letters in it.
    // Such a value must not reach ContentType, so the part reads as application/octet-stream with
    // its content kept. A proper type is accepted in any letter case and returned in lower case.
    const QByteArray raw =
        "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n\r\ntext\r\n--x\r\n"
        "Content-Type: image\x01png\xff" + QByteArray(2000, 'y') +
        "/z\r\n\r\nbytes\r\n--x\r\nContent-Type: Image/PNG\r\n\r\npng\r\n--x--\r\n";
    const MimeMessage m = ReadMimeMessage(raw);
    EXPECT_EQ(m.PlainText, U("text"));
    ASSERT_EQ(m.Attachments.size(), 2) << Describe(m.Attachments);
    EXPECT_EQ(m.Attachments[0].ContentType, U("application/octet-stream"));
    EXPECT_EQ(m.Attachments[0].Content, QByteArray("bytes"));
    EXPECT_EQ(m.Attachments[1].ContentType, U("image/png"));
}

// The choice depends on the kind of multipart. Among alternatives the last plain and the last HTML
// part win, and the passed-over versions are not listed as files; in mixed, later inline plain
// text is joined on and a second HTML part becomes a file. A plain part with a file name or marked
// as attachment is a file too.
TEST(ReadMimeMessage, WhichPartsAreTheText) {
    struct Case {
        const char* label;
        QByteArray body;  // after a Content-Type header naming boundary "x"
        const char* subtype;
        const char* plain;
        const char* html;  // nullptr: none
        std::vector<const char*> attachmentTypes;
    } cases[] = {
        {"the last plain and the last rich alternative; other kinds are files",
         "--x\r\n\r\nold\r\n--x\r\n\r\nnew\r\n--x\r\nContent-Type: text/calendar\r\n\r\nBEGIN\r\n"
         "--x\r\nContent-Type: text/html\r\n\r\n<p>old</p>\r\n--x\r\n"
         "Content-Type: text/html\r\n\r\n<p>new</p>\r\n--x\r\n"
         "Content-Type: text/plain; name=\"notes.txt\"\r\n\r\nfile\r\n--x--\r\n",
         "alternative", "new", "<p>new</p>", {"text/calendar", "text/plain"}},
        {"an inline plain part after the text is added to it; a second HTML is a file",
         "--x\r\n\r\nbody\r\n--x\r\nContent-Type: text/html\r\n\r\n<p>a</p>\r\n--x\r\n"
         "Content-Type: text/html\r\n\r\n<p>b</p>\r\n--x\r\nContent-Disposition: inline\r\n\r\n"
         "footer\r\n--x\r\nContent-Disposition: attachment\r\n\r\nsaved\r\n--x--\r\n",
         "mixed", "body\nfooter", "<p>a</p>", {"text/html", "text/plain"}},
        {"the root of multipart/related is the part its start names",
         "--x\r\nContent-Type: image/gif\r\nContent-ID: <img>\r\n\r\nGIF\r\n--x\r\n"
         "Content-Type: text/html\r\nContent-ID: <root>\r\n\r\n<img src=cid:img>\r\n--x--\r\n",
         "related; start=\"<root>\"", "", "<img src=cid:img>", {"image/gif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The subtype is pasted into the header as it is, which lets the third row add a start
        // parameter after "related".
        const MimeMessage m = ReadMimeMessage("Content-Type: multipart/" + QByteArray(c.subtype) +
                                              "; boundary=x\r\n\r\n" + c.body);
        EXPECT_EQ(m.PlainText, U(c.plain));
        EXPECT_EQ(m.HasHtml, c.html != nullptr);
        EXPECT_EQ(m.HtmlText, U(c.html ? c.html : ""));
        ASSERT_EQ(m.Attachments.size(), qsizetype(c.attachmentTypes.size()))
            << Describe(m.Attachments);
        for (size_t i = 0; i < c.attachmentTypes.size(); ++i)
            EXPECT_EQ(m.Attachments[qsizetype(i)].ContentType, U(c.attachmentTypes[i])) << i;
        EXPECT_TRUE(m.Problems.isEmpty()) << Joined(m).toStdString();
    }
    // Reads the third row again for what the table does not hold, so its place in the table
    // matters. The GIF comes first in the message, yet start names the HTML part as the root, and
    // the GIF is left as the one attachment.
    const MimeMessage related = ReadMimeMessage(
        "Content-Type: multipart/related; boundary=x; start=\"<root>\"\r\n\r\n" + cases[2].body);
    ASSERT_EQ(related.Attachments.size(), 1);
    EXPECT_TRUE(related.Attachments[0].Inline) << "a cid: image of multipart/related";
    // The angle brackets are taken off, so the value can be compared directly with what follows
    // "cid:" in the HTML.
    EXPECT_EQ(related.Attachments[0].ContentId, QByteArray("img"));
}
