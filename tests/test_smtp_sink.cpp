// The SMTP sink: a message sent with a plain SMTP dialogue is stored with its envelope.
#include <gtest/gtest.h>

#include "support/line_client.h"
#include "support/smtp_sink.h"

namespace kel::test {
namespace {

// Speaks SMTP to a running sink by hand and then reads back what it stored. Each test gets a fresh
// sink, started in SetUp, and connects a LineClient to its port. The greeting has to be read
// before the first command, because Expect pairs the line it sends with the next line it reads.
class SmtpSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KEL_REQUIRE_SMTP_SINK(sink_);
        QString error;
        ASSERT_TRUE(sink_.Start(&error)) << error.toStdString();
    }

    // Sends `line` and expects a reply starting with `code`.
    void Expect(LineClient& client, const QByteArray& line, const QByteArray& code) {
        // These asserts leave only the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop the test as well.
        ASSERT_TRUE(client.SendLine(line));
        const QByteArray reply = client.ReadLine().value_or("(none)");
        ASSERT_TRUE(reply.startsWith(code)) << line.toStdString() << " -> " << reply.toStdString();
    }

    SmtpSink sink_;
};

TEST_F(SmtpSinkTest, StoresOneMessageWithItsEnvelope) {
    LineClient client;
    ASSERT_TRUE(client.Connect(sink_.Port()));
    ASSERT_TRUE(client.ReadLine().value_or("").startsWith("220"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, "HELO client.example", "250"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, "MAIL FROM:<ann@example.com>", "250"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, "RCPT TO:<bert@example.org>", "250"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, "RCPT TO:<carla@example.net>", "250"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, "DATA", "354"));
    // The text goes out raw because no reply comes before the closing dot. SMTP doubles a leading
    // dot, so "..dotted" is stored as ".dotted", and the final line break lets the next "." stand
    // alone on its line.
    ASSERT_TRUE(client.SendRaw("Subject: hello\r\n\r\nfirst line\r\n..dotted\r\n"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, ".", "250"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, "QUIT", "221"));

    const QList<SinkMessage> messages = sink_.Messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].mailFrom, "ann@example.com");
    EXPECT_EQ(messages[0].rcptTos, (QList<QByteArray>{"bert@example.org", "carla@example.net"}));
    EXPECT_EQ(messages[0].heloHost, "client.example");
    EXPECT_EQ(messages[0].content, "Subject: hello\r\n\r\nfirst line\r\n.dotted\r\n");
}

TEST_F(SmtpSinkTest, MailBeforeHeloIsRefused) {
    LineClient client;
    ASSERT_TRUE(client.Connect(sink_.Port()));
    ASSERT_TRUE(client.ReadLine().value_or("").startsWith("220"));
    // The refusal leaves the session open, so QUIT is still answered.
    ASSERT_NO_FATAL_FAILURE(Expect(client, "MAIL FROM:<ann@example.com>", "503"));
    ASSERT_NO_FATAL_FAILURE(Expect(client, "QUIT", "221"));
    EXPECT_TRUE(sink_.Messages().isEmpty());
}

}  // namespace
}  // namespace kel::test
