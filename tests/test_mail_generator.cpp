// The test-message generator: repeatable from its seed, and its field list matches its text.
#include <gtest/gtest.h>

#include <QSet>

#include "support/mail_generator.h"

namespace kel::test {
namespace {

// Both engines advance in step, so equality at message i also depends on every earlier call having
// drawn the same amount from each. Drawing from any source other than the engine passed in would
// make the two texts drift apart.
TEST(MailGeneratorTest, SameSeedGivesSameMessages) {
    std::mt19937 a(7);
    std::mt19937 b(7);
    for (int i = 1; i <= 50; ++i) {
        EXPECT_EQ(GenerateMessage(i, a).text, GenerateMessage(i, b).text) << "message " << i;
    }
}

// Over many messages every header shape the generator promises shows up, and every message is
// well formed: 5 to 40 header lines, LF only, the fields' lines are the text's header, and
// the Message-ID is unique.
TEST(MailGeneratorTest, MessagesAreWellFormedAndVaried) {
    // A fixed seed keeps the sample the same from run to run, so the "greater than zero" checks at
    // the end cannot come and go by chance.
    std::mt19937 rng(1);
    QSet<QByteArray> ids;
    QSet<QByteArray> names;
    int noFrom = 0, noSubject = 0, trailingSubject = 0, folded = 0, dotBody = 0, bothSenders = 0;
    QSet<QByteArray> dateEnds;
    for (int i = 1; i <= 2000; ++i) {
        const GeneratedMessage m = GenerateMessage(i, rng);
        const QList<QByteArray> header = m.HeaderLines();
        ASSERT_GE(header.size(), 5) << "message " << i;
        ASSERT_LE(header.size(), 40) << "message " << i;
        ASSERT_FALSE(m.text.contains('\r'));
        // join puts an LF between lines but none after the last one. The first of the two added
        // LFs therefore ends the last header line and the second makes the blank line before the
        // body.
        ASSERT_EQ(m.text, header.join('\n') + "\n\n" + m.body);
        ASSERT_FALSE(ids.contains(m.messageId));
        ids.insert(m.messageId);
        for (const GeneratedField& f : m.fields) {
            names.insert(f.name);
            for (const QByteArray& c : f.continuation) {
                ASSERT_TRUE(c.startsWith(' ') || c.startsWith('\t')) << c.toStdString();
            }
            if (!f.continuation.isEmpty()) ++folded;
        }
        if (!m.Last("From", Qt::CaseSensitive)) ++noFrom;
        const std::optional<QByteArray> subject = m.Last("Subject", Qt::CaseSensitive);
        if (!subject) ++noSubject;
        if (subject && subject->endsWith(' ')) ++trailingSubject;
        if (m.Last("Sender") && m.Last("X-Sender")) ++bothSenders;
        // The search for "\n." misses a dot on the very first line, hence the separate startsWith.
        // Such lines matter because POP3 and SMTP double a leading dot in transit.
        if (m.body.startsWith('.') || m.body.contains("\n.")) ++dotBody;
        if (const std::optional<QByteArray> date = m.Last("Date")) {
            const QByteArray trimmed = date->trimmed();
            // The order of the tests matters: a date ending in "+0100 (CET)" also contains a plus,
            // so the closing bracket is tested first. Whatever matches none of the three counts as
            // "-".
            dateEnds.insert(trimmed.endsWith("GMT") ? "GMT"
                            : trimmed.endsWith(')') ? "comment"
                            : trimmed.contains('+') ? "+"
                                                    : "-");
        }
    }
    for (const char* name : {"From", "from", "Subject", "Sender", "X-Sender", "CC", "cc",
                             "Reply-To", "Date", "Received", "Return-Path"}) {
        // The set compares bytes exactly, so "From" and "from" are two separate entries and each
        // spelling has to turn up.
        EXPECT_TRUE(names.contains(name)) << name;
    }
    EXPECT_GT(noFrom, 0);
    EXPECT_GT(noSubject, 0);
    EXPECT_GT(trailingSubject, 0);
    EXPECT_GT(folded, 0);
    EXPECT_GT(dotBody, 0);
    EXPECT_GT(bothSenders, 0);
    EXPECT_EQ(dateEnds, (QSet<QByteArray>{"GMT", "comment", "+", "-"}));
}

TEST(MailGeneratorTest, LastFindsTheLaterField) {
    GeneratedMessage m;
    // The names differ in case and the second value ends in two spaces, so the checks below show
    // that Last ignores case by default and returns the value untrimmed.
    m.fields = {{"Sender", "a@example.com", {}}, {"x-sender", "b@example.com  ", {}}};
    EXPECT_EQ(m.Last("X-Sender"), "b@example.com  ");
    EXPECT_EQ(m.Last("X-Sender", Qt::CaseSensitive), std::nullopt);
    EXPECT_EQ(m.Last("sender"), "a@example.com");
}

}  // namespace
}  // namespace kel::test
