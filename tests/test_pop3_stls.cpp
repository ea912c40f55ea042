// "STLS required" against scripted servers: the capability list decides, a refused STLS
// sends no password, and a line that a server slips in behind its "+OK" to STLS, before the
// TLS handshake, is never read as a reply.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/main_window.h"
#include "platform/widget_certificate.h"
#include "support/scripted_server.h"
#include "support/server_requirements.h"
#include "support/test_certificate.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// The tail that all three messages in NoPasswordWithoutAnAgreedStls share. The texts are compared
// whole, so a change of one character in the client's wording, blank line included, must be made
// here too.
const QString kPasswordNotSent = QStringLiteral(
    "\n\nYour password was not sent. The security setting in Personal Details requires STLS.");

// Each test starts its server first, hands the port to Open, then calls ClickConnect. The client's
// dialogue runs inside that call, so the lines after it can check the outcome at once, and
// anything meant to happen during the dialogue must be set up before it.
class Pop3StlsTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override { ASSERT_TRUE(config.isValid()); }
    FrmMain& Open(quint16 port) {
        FrmMain& w = MakeWindow();
        UseAccount("ann", "s3cret", port);
        w.Config().Pop3Security = Security::StartTls;
        w.show();
        return w;
    }
};

TEST_F(Pop3StlsTest, NoPasswordWithoutAnAgreedStls) {
    // "STLSX" in the second case shows that the capability must match as a whole word, not as a
    // prefix. The lower-case "stls" in the third must still count as an offer, for the script goes
    // on to expect the STLS command.
    struct Case {
        const char* name;
        Script afterGreeting;
        QString message;
    } cases[] = {
        {"CAPA unknown", Script{ExpectLine("CAPA"), Reply("-ERR unknown command")},
         "The mail server 127.0.0.1 does not offer STLS, the encrypted connection." +
             kPasswordNotSent},
        {"STLS not listed",
         Script{ExpectLine("CAPA"), MultiLineReply("+OK", "TOP\r\nUSER\r\nSTLSX\r\n")},
         "The mail server 127.0.0.1 does not offer STLS, the encrypted connection." +
             kPasswordNotSent},
        {"STLS refused",
         Script{ExpectLine("CAPA"), MultiLineReply("+OK", "USER\r\nstls\r\n"), ExpectLine("STLS"),
                Reply("-ERR TLS not available now")},
         "The mail server refused STLS. Its answer was:\n\n-ERR TLS not available now" +
             kPasswordNotSent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one recorder; without this the second case would also find the first
        // one's message.
        prompts.Clear();
        ScriptedServer server(Script{Greeting("+OK ready"), c.afterGreeting});
        FrmMain& w = Open(server.port());
        ClickConnect();
        // The client can be done before the server has worked through its script, so the event
        // loop runs on until it has, for at most 3 seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.Finished(); }, 3000))
            << server.Describe().toStdString();
        EXPECT_TRUE(server.Failures().isEmpty()) << server.Failures().join('\n').toStdString();
        EXPECT_EQ(prompts.MessageTexts(), QStringList{c.message});
        // Lower-cased because the client writes "user ann" in small letters; either spelling would
        // be caught.
        EXPECT_FALSE(server.Received().toLower().contains("user "))
            << server.Received().toStdString();
        EXPECT_FALSE(server.Received().contains("s3cret"));
        EXPECT_FALSE(w.Session().Socket().IsConnected());
    }
}

// A POP3 server in this thread that offers STLS and, with its "+OK" to STLS, sends a line of
// its own in the same write before it starts the handshake.
class InjectingServer : public QTcpServer {
  public:
    InjectingServer(const TestCertificate& cert, QByteArray injected)
        : cert_(cert), injected_(std::move(injected)) {
        // Port 0 lets the system pick a free port, which the test reads back with serverPort().
        listen(QHostAddress::LocalHost, 0);
    }
    QList<QByteArray> received;  // the client's lines, before and after the handshake
    // Set only by the socket's signal that the handshake is complete, so a mere STLS command does
    // not count.
    bool encrypted = false;

  protected:
    // Overridden because QTcpServer would make a plain QTcpSocket here. The QSslSocket also starts
    // in the clear, and gets its certificate and key now so that they are in place when STLS
    // arrives.
    void incomingConnection(qintptr descriptor) override {
        socket_ = new QSslSocket(this);
        socket_->setSocketDescriptor(descriptor);
        socket_->setLocalCertificate(QSslCertificate::fromPath(cert_.certPath).value(0));
        QFile key(cert_.keyPath);
        key.open(QIODevice::ReadOnly);
        socket_->setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        connect(socket_, &QSslSocket::readyRead, this, [this] { OnRead(); });
        connect(socket_, &QSslSocket::encrypted, this, [this] { encrypted = true; });
        socket_->write("+OK ready\r\n");
    }

  private:
    // One signal can stand for several lines, hence the loop; an incomplete line stays buffered
    // until the next signal. After the handshake the same code reads decrypted lines.
    void OnRead() {
        while (socket_->canReadLine()) {
            const QByteArray line = socket_->readLine().trimmed();
            received << line;
            if (line == "CAPA") {
                socket_->write("+OK\r\nUSER\r\nSTLS\r\n.\r\n");
            } else if (line == "STLS") {
                // With the test's line the client is sent "+OK Begin TLS" and "+OK ann is welcome"
                // in one piece, both in the clear. The flush pushes them out before encryption
                // starts.
                socket_->write("+OK Begin TLS\r\n" + injected_);
                socket_->flush();
                socket_->startServerEncryption();
            } else if (line.startsWith("user")) {
                // The true answer is a refusal while the injected one is a "+OK", so the client's
                // next step tells which of the two it read.
                socket_->write("-ERR [AUTH] no such user here\r\n");
            } else {
                socket_->write("-ERR unexpected\r\n");
            }
        }
    }

    TestCertificate cert_;
    QByteArray injected_;
    QSslSocket* socket_ = nullptr;
};

TEST_F(Pop3StlsTest, ALineBeforeTheHandshakeIsDiscarded) {
    KEL_REQUIRE_SERVER(OpensslAvailable(), "openssl");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestCertificate cert;
    QString error;
    ASSERT_TRUE(MakeTestCertificate(dir.path(), "stls", cert, &error)) << error.toStdString();
    // The certificate window would hold up the login; pressing Trust lets the session go on to
    // USER.
    prompts.OnModal("FrmCertificate", [](QWidget& w) {
        static_cast<FrmCertificate&>(w).CmdTrust->click();
        return 0;
    });
    // Taken as the answer to USER, the slipped-in line would make the client send PASS.
    InjectingServer server(cert, "+OK ann is welcome\r\n");
    ASSERT_TRUE(server.isListening());
    FrmMain& w = Open(server.serverPort());
    ClickConnect();
    EXPECT_TRUE(server.encrypted);
    // The exact list also rules out a PASS, which OnRead would have recorded.
    EXPECT_EQ(server.received, (QList<QByteArray>{"CAPA", "STLS", "user ann"}));
    EXPECT_EQ(
        prompts.MessageTexts(),
        QStringList{"The Response for the USER command was:\n\n-ERR [AUTH] no such user here"});
    EXPECT_FALSE(w.Session().Socket().IsConnected());
}

TEST_F(Pop3StlsTest, StopDuringTheHandshakeEndsQuietly) {
    ScriptedServer server(Script{Greeting("+OK ready"), ExpectLine("CAPA"),
                                 MultiLineReply("+OK", "STLS\r\n"), ExpectLine("STLS"),
                                 Reply("+OK begin"), Silence()});
    FrmMain& w = Open(server.port());
    // Well above the 2 seconds allowed below, so a client that merely ran into its time-out would
    // fail the test.
    w.Session().Socket().SetTimeout(5000);
    // Stop once the client waits for the server's half of the handshake.
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server.Received().contains("STLS\r\n")) return;
        poll.stop();
        // The command has reached the server, but its "+OK" may still be on the way; 20 ms let the
        // client read it and begin the handshake.
        QTimer::singleShot(20, [&] { QTest::mouseClick(w.Status().CmdStop, Qt::LeftButton); });
    });
    poll.start();
    QElapsedTimer clock;
    clock.start();
    ClickConnect();
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_TRUE(prompts.MessageTexts().isEmpty()) << prompts.MessageTexts().join('|').toStdString();
    EXPECT_FALSE(server.Received().toLower().contains("user"));
    EXPECT_FALSE(w.Session().Socket().IsConnected());
    EXPECT_FALSE(w.BtnConnect->isChecked());
}

}  // namespace
