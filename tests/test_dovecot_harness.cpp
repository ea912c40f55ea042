// The Dovecot harness itself: a private server starts, serves the messages written into its
// Maildir in the order they were added, dot-stuffs, deletes on QUIT and stops cleanly.
#include <gtest/gtest.h>
#include <QTcpSocket>

#include "support/dovecot_server.h"
#include "support/line_client.h"
#include "support/mail_generator.h"

namespace kel::test {
namespace {

const QByteArray kPlain = "From: Ann Halvey <ann@example.com>\nSubject: plain\n\nHello.\n";
// The lines ".x" and "." are the ones dot-stuffing has to change: sent as it is, a lone "." would
// end a POP3 multi-line reply too early.
const QByteArray kDotted = "From: Bert <bert@example.org>\nSubject: dotted\n\nfirst\n.x\n.\nlast\n";
const QByteArray kThird = "Subject: third\n\nBye.\n";

class DovecotHarnessTest : public ::testing::Test {
  protected:
    // The account exists before a test starts the server. Its password holds a blank, so Login
    // also checks that PASS takes the whole rest of the line.
    void SetUp() override {
        KEL_REQUIRE_DOVECOT(server_);
        server_.AddUser("ann", "s3cret word");
    }

    // An ASSERT in a helper returns only from that helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. Login and Quit are called in the same way.
    void StartServer() {
        QString error;
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
    }

    // Connects and logs in as ann.
    void Login(LineClient& client) {
        // Each reply is read before the next command goes out, which keeps commands and replies in
        // step. A missing reply becomes "" and fails the check.
        ASSERT_TRUE(client.Connect(server_.Port()));
        ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
        ASSERT_TRUE(client.SendLine("USER ann"));
        ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
        ASSERT_TRUE(client.SendLine("PASS s3cret word"));
        ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
    }

    // POP3 removes the marked messages on QUIT, before it answers, so tests read the reply first
    // and count the files after it.
    void Quit(LineClient& client) {
        ASSERT_TRUE(client.SendLine("QUIT"));
        ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
    }

    // GoogleTest builds a new fixture for each test, so no users, messages or settings carry over.
    DovecotServer server_;
};

TEST_F(DovecotHarnessTest, ServesStatAndDotStuffedRetr) {
    server_.AddMessage("ann", kPlain);
    server_.AddMessage("ann", kDotted);
    server_.AddMessage("ann", kThird);
    ASSERT_NO_FATAL_FAILURE(StartServer());

    LineClient client;
    ASSERT_NO_FATAL_FAILURE(Login(client));
    ASSERT_TRUE(client.SendLine("STAT"));
    const QByteArray stat = client.ReadLine().value_or("");
    // The blank after the 3 matters: without it "+OK 30" would pass too.
    EXPECT_TRUE(stat.startsWith("+OK 3 ")) << stat.toStdString();

    ASSERT_TRUE(client.SendLine("RETR 2"));
    ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
    const QList<QByteArray> lines = client.ReadMultiLine().value_or(QList<QByteArray>{});
    // The doubled dots are expected to still be there, so the comparison sees the stuffing as the
    // server sent it.
    const QList<QByteArray> expected{
        "From: Bert <bert@example.org>", "Subject: dotted", "", "first", "..x", "..", "last"};
    EXPECT_EQ(lines, expected);
    ASSERT_NO_FATAL_FAILURE(Quit(client));
    EXPECT_EQ(server_.MessageFileCount("ann"), 3);
}

TEST_F(DovecotHarnessTest, DeleThenQuitRemovesTheFile) {
    server_.AddMessage("ann", kPlain);
    server_.AddMessage("ann", kDotted);
    ASSERT_NO_FATAL_FAILURE(StartServer());

    LineClient client;
    ASSERT_NO_FATAL_FAILURE(Login(client));
    ASSERT_TRUE(client.SendLine("DELE 1"));
    ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
    // DELE only marks the message; both files must still be there until QUIT.
    EXPECT_EQ(server_.MessageFileCount("ann"), 2) << "deleted before QUIT";
    ASSERT_NO_FATAL_FAILURE(Quit(client));
    EXPECT_EQ(server_.MessageFileCount("ann"), 1);

    LineClient second;
    ASSERT_NO_FATAL_FAILURE(Login(second));
    // A new session numbers the messages afresh: the dotted message was number 2 and is now number
    // 1.
    ASSERT_TRUE(second.SendLine("TOP 1 0"));
    ASSERT_TRUE(second.ReadLine().value_or("").startsWith("+OK"));
    const QList<QByteArray> header = second.ReadMultiLine().value_or(QList<QByteArray>{});
    EXPECT_TRUE(header.contains("Subject: dotted"));
    ASSERT_NO_FATAL_FAILURE(Quit(second));
}

// Messages are numbered in the order AddMessage wrote them, also for messages added after a
// first session, and TOP n 0 returns exactly the generated header lines.
TEST_F(DovecotHarnessTest, NumbersFollowInsertionOrder) {
    // The fixed seed gives the same random sequence on every run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    QList<GeneratedMessage> messages;
    for (int i = 1; i <= 300; ++i) {
        messages.append(GenerateMessage(i, rng));
        server_.AddMessage("ann", messages.last().text);
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());

    // The list is captured by reference, so the second call sees the ten messages added in between
    // and checks all 310.
    auto checkAll = [&] {
        LineClient client;
        ASSERT_NO_FATAL_FAILURE(Login(client));
        ASSERT_TRUE(client.SendLine("STAT"));
        const QByteArray stat = client.ReadLine().value_or("");
        ASSERT_TRUE(stat.startsWith("+OK " + QByteArray::number(messages.size()) + ' '))
            << stat.toStdString();
        for (int n = 1; n <= messages.size(); ++n) {
            ASSERT_TRUE(client.SendLine("TOP " + QByteArray::number(n) + " 0"));
            ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
            QList<QByteArray> lines = client.ReadMultiLine().value_or(QList<QByteArray>{});
            // This has to stop the test, because takeLast must not be called on an empty list.
            ASSERT_FALSE(lines.isEmpty()) << "message " << n;
            EXPECT_EQ(lines.takeLast(), "") << "message " << n;  // the empty line after the header
            // POP3 counts messages from 1 and the list from 0, so message 1 is compared with
            // messages[0].
            ASSERT_EQ(lines, messages[n - 1].HeaderLines()) << "message " << n;
        }
        ASSERT_NO_FATAL_FAILURE(Quit(client));
    };
    ASSERT_NO_FATAL_FAILURE(checkAll());

    // The server is already running here. The check that follows reads the first 300 again, so it
    // also shows that the new messages did not shift the old numbers.
    for (int i = 301; i <= 310; ++i) {
        messages.append(GenerateMessage(i, rng));
        server_.AddMessage("ann", messages.last().text);
    }
    ASSERT_NO_FATAL_FAILURE(checkAll());
}

TEST_F(DovecotHarnessTest, WrongPasswordIsRefused) {
    // The setting is added before the start and turns off Dovecot's own pause after a failed
    // login.
    server_.AddConfigLine("auth_failure_delay = 0");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    LineClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
    ASSERT_TRUE(client.SendLine("USER ann"));
    ASSERT_TRUE(client.ReadLine().value_or("").startsWith("+OK"));
    ASSERT_TRUE(client.SendLine("PASS wrong"));
    // Dovecot delays its answer to a failed login; on a loaded machine the auth process may
    // add to that, so the wait is generous.
    const QByteArray reply = client.ReadLine(20000).value_or("<no reply>");
    EXPECT_TRUE(reply.startsWith("-ERR")) << reply.toStdString() << "\n"
                                          << server_.LogText().toStdString();
}

TEST_F(DovecotHarnessTest, StopEndsTheServer) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The port is taken while the server runs, so that the probe tries the one it really listened
    // on.
    const quint16 port = server_.Port();
    EXPECT_NE(port, 0);
    server_.Stop();
    EXPECT_FALSE(server_.IsRunning());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(probe.waitForConnected(1000));
}

}  // namespace
}  // namespace kel::test
