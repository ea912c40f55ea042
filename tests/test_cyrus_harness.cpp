// The Cyrus IMAP harness itself: a private server starts, checks passwords, counts the
// delivered messages in SELECT, offers IDLE and pushes a delivery to a session in IDLE as an
// untagged EXISTS, and stops without leaving its port open. The tests speak raw IMAP lines.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <iostream>
#include <optional>

#include "support/cyrus_server.h"
#include "support/line_client.h"

namespace kel::test {
namespace {

const QByteArray kFirst = "From: Ann Halvey <ann@example.com>\nSubject: first\n\nHello.\n";
const QByteArray kSecond = "From: Bert <bert@example.org>\nSubject: second\n\nfirst\n.\nlast\n";
const QByteArray kPushed = "From: Cleo <cleo@example.net>\r\nSubject: pushed\r\n\r\nNew.\r\n";

// How long a pushed EXISTS may take. idled relays a delivery at once (tens of milliseconds);
// without idled imapd would only look again after imapidlepoll (60 s).
constexpr int kPushDeadlineMs = 5000;

// The lines of one IMAP reply: the untagged lines and, last, the tagged status line.
struct Reply {
    QList<QByteArray> untagged;
    QByteArray status;  // "<tag> OK ...", "<tag> NO ...", "<tag> BAD ..."; empty on time-out
};

// Reads until the line tagged `tag`; a time-out or close leaves `status` empty. No literals
// are expected in the replies these tests ask for.
Reply ReadReply(LineClient& client, const QByteArray& tag, int timeoutMs = 5000) {
    Reply reply;
    for (;;) {
        const std::optional<QByteArray> line = client.ReadLine(timeoutMs);
        if (!line) return reply;
        if (line->startsWith(tag + ' ')) {
            reply.status = *line;
            return reply;
        }
        reply.untagged.append(*line);
    }
}

// The n of the first "* n EXISTS" line, or -1.
int ExistsCount(const QList<QByteArray>& lines) {
    static const QRegularExpression kExists(QStringLiteral("^\\* (\\d+) EXISTS$"));
    for (const QByteArray& line : lines) {
        const QRegularExpressionMatch match = kExists.match(QString::fromLatin1(line));
        if (match.hasMatch()) return match.captured(1).toInt();
    }
    return -1;
}

class CyrusHarnessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KEL_REQUIRE_CYRUS(server_);
        server_.AddUser("ann", "s3cret word");
    }

    void StartServer() {
        QString error;
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
        RecordProperty("start_ms", int(clock.elapsed()));
        ASSERT_NE(server_.Port(), 0);
    }

    // Connects, reads the greeting and logs in as ann.
    void Login(LineClient& client) {
        ASSERT_TRUE(client.Connect(server_.Port()));
        ASSERT_TRUE(client.ReadLine().value_or("").startsWith("* OK"));
        ASSERT_TRUE(client.SendLine("a1 LOGIN ann \"s3cret word\""));
        const Reply login = ReadReply(client, "a1");
        ASSERT_TRUE(login.status.startsWith("a1 OK")) << login.status.toStdString();
    }

    // Selects INBOX and returns its EXISTS count (-1 when the reply had none).
    int SelectInbox(LineClient& client) {
        EXPECT_TRUE(client.SendLine("s1 SELECT INBOX"));
        const Reply select = ReadReply(client, "s1");
        EXPECT_TRUE(select.status.startsWith("s1 OK")) << select.status.toStdString();
        return ExistsCount(select.untagged);
    }

    CyrusServer server_;
};

TEST_F(CyrusHarnessTest, SelectCountsTheMessagesDeliveredBeforeAndAfterStart) {
    ASSERT_TRUE(server_.AddMessage("ann", kFirst));
    ASSERT_TRUE(server_.AddMessage("ann", kSecond));
    ASSERT_NO_FATAL_FAILURE(StartServer());

    LineClient client;
    ASSERT_NO_FATAL_FAILURE(Login(client));
    EXPECT_EQ(SelectInbox(client), 2);

    // Messages keep the order of the calls, with LF line ends stored as CR LF.
    ASSERT_TRUE(client.SendLine("f1 FETCH 2 BODY.PEEK[HEADER.FIELDS (SUBJECT)]"));
    const Reply fetch = ReadReply(client, "f1");
    EXPECT_TRUE(fetch.status.startsWith("f1 OK")) << fetch.status.toStdString();
    EXPECT_TRUE(fetch.untagged.contains("Subject: second")) << fetch.untagged.join('|').data();

    // A delivery while running is stored when AddMessage returns.
    ASSERT_TRUE(server_.AddMessage("ann", kPushed));
    LineClient second;
    ASSERT_NO_FATAL_FAILURE(Login(second));
    EXPECT_EQ(SelectInbox(second), 3);
}

TEST_F(CyrusHarnessTest, LoginChecksThePassword) {
    server_.AddUser("bert", "other");
    // Without this Cyrus waits 3 s before each "NO" for a wrong password.
    server_.AddConfigLine("failedloginpause: 0");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    struct Case {
        const char* login;
        bool accepted;
    } const cases[] = {
        {"ann \"s3cret word\"", true},     {"bert other", true},
        {"ann \"s3cret Word\"", false},    {"ann other", false},
        {"nobody \"s3cret word\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        LineClient client;
        ASSERT_TRUE(client.Connect(server_.Port()));
        ASSERT_TRUE(client.ReadLine().value_or("").startsWith("* OK"));
        ASSERT_TRUE(client.SendLine(QByteArray("l1 LOGIN ") + c.login));
        const Reply login = ReadReply(client, "l1");
        const QByteArray expected = c.accepted ? "l1 OK" : "l1 NO";
        EXPECT_TRUE(login.status.startsWith(expected)) << login.status.toStdString();
    }
}

TEST_F(CyrusHarnessTest, CapabilityListsIdle) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    LineClient client;
    ASSERT_NO_FATAL_FAILURE(Login(client));
    ASSERT_TRUE(client.SendLine("c1 CAPABILITY"));
    const Reply capability = ReadReply(client, "c1");
    ASSERT_TRUE(capability.status.startsWith("c1 OK")) << capability.status.toStdString();
    ASSERT_EQ(capability.untagged.size(), 1);
    const QList<QByteArray> words = capability.untagged.first().split(' ');
    EXPECT_EQ(words.value(1), "CAPABILITY");
    EXPECT_TRUE(words.contains("IMAP4rev1"));
    EXPECT_TRUE(words.contains("IDLE")) << capability.untagged.first().toStdString();
}

TEST_F(CyrusHarnessTest, DeliveryReachesASessionInIdleAsExists) {
    ASSERT_TRUE(server_.AddMessage("ann", kFirst));
    ASSERT_NO_FATAL_FAILURE(StartServer());

    // One session stays selected without IDLE; the other waits in IDLE.
    LineClient watcher;
    ASSERT_NO_FATAL_FAILURE(Login(watcher));
    EXPECT_EQ(SelectInbox(watcher), 1);
    LineClient idler;
    ASSERT_NO_FATAL_FAILURE(Login(idler));
    EXPECT_EQ(SelectInbox(idler), 1);
    ASSERT_TRUE(idler.SendLine("i1 IDLE"));
    ASSERT_TRUE(idler.ReadLine().value_or("").startsWith("+ ")) << "no IDLE continuation";

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(server_.AddMessage("ann", kPushed));
    const qint64 deliveredMs = clock.elapsed();
    const std::optional<QByteArray> pushed = idler.ReadLine(kPushDeadlineMs);
    const qint64 pushedMs = clock.elapsed();
    ASSERT_TRUE(pushed.has_value()) << "nothing pushed within " << kPushDeadlineMs << " ms";
    EXPECT_EQ(*pushed, "* 2 EXISTS");
    RecordProperty("deliver_ms", int(deliveredMs));
    RecordProperty("push_ms", int(pushedMs));
    std::cout << "delivered after " << deliveredMs << " ms, pushed after " << pushedMs << " ms\n";

    // DONE ends the IDLE with the tagged OK (a "* n RECENT" may come first).
    ASSERT_TRUE(idler.SendLine("DONE"));
    EXPECT_TRUE(ReadReply(idler, "i1").status.startsWith("i1 OK"));
    // The other session learns of it at its next command.
    ASSERT_TRUE(watcher.SendLine("n1 NOOP"));
    const Reply noop = ReadReply(watcher, "n1");
    EXPECT_TRUE(noop.status.startsWith("n1 OK")) << noop.status.toStdString();
    EXPECT_EQ(ExistsCount(noop.untagged), 2);
}

TEST_F(CyrusHarnessTest, StopClosesThePortAndARestartServesTheSameMailbox) {
    ASSERT_TRUE(server_.AddMessage("ann", kFirst));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const quint16 oldPort = server_.Port();
    server_.Stop();
    EXPECT_FALSE(server_.IsRunning());
    EXPECT_EQ(server_.Port(), 0);
    LineClient refused;
    EXPECT_FALSE(refused.Connect(oldPort, 1000)) << "port " << oldPort << " still open";

    ASSERT_TRUE(server_.AddMessage("ann", kSecond));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    LineClient client;
    ASSERT_NO_FATAL_FAILURE(Login(client));
    EXPECT_EQ(SelectInbox(client), 2);
}

}  // namespace
}  // namespace kel::test
