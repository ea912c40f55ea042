// The SMTP dialogue against servers that misbehave: replies without a line end, huge and
// endless replies, silence, a close in the middle of a reply, control bytes inside lines, a
// stream split at every byte, and reply codes that are not three digits. Each case states the
// one message the user sees, what the client sent, and whether the message counts as sent (a
// message that does not is kept in its compose window, so nothing is lost); every case also
// checks that the event loop kept running and that the memory stayed bounded.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "platform/line_socket.h"
#include "platform/wait_for.h"
#include "sending/smtp_sender.h"
#include "support/process_memory.h"
#include "support/sanitized.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"

using namespace kel;
using namespace kel::test;

// Rows of the table leave their trailing columns at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const QDateTime kDate(QDate(2026, 12, 22), QTime(13, 38, 55), Qt::UTC);
const QString kTooLong = QStringLiteral("The mail server's reply is too long.");
const QString kNoAnswer = QStringLiteral("The mail server did not answer in time.");
const QString kClosed = QStringLiteral("The server closed the connection.");

struct QuietStatus : SendStatus {
    void SetStatusText(const QString&) override {}
    void ShowStatus() override { visible = true; }
    void HideStatus() override { visible = false; }
    bool visible = false;
};

const QByteArray kHelo = "HELO client.test\r\n";
const QByteArray kMailFrom = "MAIL FROM:<ann@example.com>\r\n";
const QByteArray kRcpt = "RCPT TO:<bob@example.org>\r\n";

// The data of the one message every case sends.
QByteArray MessageWire() {
    return MessageData(MailFields{QStringLiteral("Ann <ann@example.com>"),
                                  QStringLiteral("bob@example.org"), QString(),
                                  QStringLiteral("Hi"), QStringLiteral("body")},
                       QString(), kDate, QStringLiteral("<id@example.com>"));
}

class HostileSmtpTest;
using Action = std::function<void(HostileSmtpTest&)>;

struct Case {
    const char* name;
    Script script;
    QString message;       // the one box shown ("" for none)
    QByteArray wire;       // every byte the client sent
    bool sent = false;     // whether SendMail reports the message as accepted
    Action during;         // drives the server while the client waits
    int waitMs = 2000;     // every reply's wait
    double peakMiB = 24;   // bound on the growth of the peak resident set
};

class HostileSmtpTest : public ::testing::Test {
public:
    // Runs `act` on every 1 ms tick once `when` holds, until it answers false.
    void Every(std::function<bool()> act) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(1);
        QTimer* t = timer.get();
        QObject::connect(t, &QTimer::timeout, [t, act] {
            if (!act()) t->stop();
        });
        t->start();
        drivers_.push_back(std::move(timer));
    }
    // Writes `line` again and again at the client's pace (never more than 1 MiB queued here)
    // once the client has sent `after`, up to `total` bytes (0: until the client closes).
    void Flood(const QByteArray& after, const QByteArray& line, qint64 total = 0) {
        auto sent = std::make_shared<qint64>(0);
        Every([this, after, line, total, sent] {
            if (server->ClientClosed()) return false;
            if (!server->Received().endsWith(after)) return true;
            for (qint64 n = 0; n < (64 << 10) && server->PendingWrite() < (1 << 20);
                 n += line.size()) {
                if (total > 0 && *sent >= total) return false;
                server->SendNow(line);
                *sent += line.size();
            }
            return true;
        });
    }
    // Plays a dialogue one byte a tick: each reply, once the client's bytes so far end with
    // its command, goes out a byte at a time.
    void Trickle(std::vector<std::pair<QByteArray, QByteArray>> turns) {
        auto at = std::make_shared<std::pair<size_t, qsizetype>>(0, 0);
        Every([this, turns, at] {
            if (at->first >= turns.size() || server->ClientClosed()) return false;
            const auto& [after, reply] = turns[at->first];
            if (!server->Received().endsWith(after)) return true;
            server->SendNow(reply.mid(at->second++, 1));
            if (at->second == reply.size()) *at = {at->first + 1, 0};
            return true;
        });
    }

    void Run(std::vector<Case>& cases) {
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            server = std::make_unique<ScriptedServer>(c.script);
            LineSocket socket;
            QuietStatus status;
            ScriptedPrompts prompts;
            SmtpRequest request;
            request.host = QStringLiteral("127.0.0.1");
            request.port = server->port();
            request.heloName = QStringLiteral("client.test");
            request.date = kDate;
            request.messageId = QStringLiteral("<id@example.com>");
            request.waits = SmtpWaits{c.waitMs, c.waitMs, c.waitMs, c.waitMs,
                                      c.waitMs, c.waitMs, c.waitMs};
            const MailFields mail{QStringLiteral("Ann <ann@example.com>"),
                                  QStringLiteral("bob@example.org"), QString(),
                                  QStringLiteral("Hi"), QStringLiteral("body")};

            QElapsedTimer sinceTick;
            qint64 largestGap = 0;
            QTimer live;
            live.setInterval(10);
            QObject::connect(&live, &QTimer::timeout, [&] {
                largestGap = qMax(largestGap, sinceTick.restart());
            });
            const bool peakReset = ResetPeakResidentSet();
            const qint64 before = ProcessStatusKiB("VmRSS:");
            if (c.during) c.during(*this);
            live.start();
            sinceTick.start();
            const bool sent = WaitFor(SendMail(socket, mail, request, status, prompts));
            live.stop();
            drivers_.clear();
            const qint64 peak = ProcessStatusKiB("VmHWM:");

            EXPECT_EQ(sent, c.sent);
            EXPECT_EQ(prompts.MessageTexts().join(" | ").left(300).toStdString(),
                      c.message.left(300).toStdString());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return server->Received().size() >= c.wire.size(); }, 2000));
            EXPECT_EQ(Printable(server->Received()).toStdString(),
                      Printable(c.wire).toStdString());
            EXPECT_FALSE(status.visible);
            EXPECT_LT(largestGap, 300 * test::kSanitizerStretch) << "the event loop stopped for that many ms";
            ASSERT_TRUE(peakReset && before > 0 && peak > 0) << "no peak resident set to read";
            EXPECT_LT(double(peak - before) / 1024.0, c.peakMiB * kSanitizerStretch)
                << "peak resident set growth, MiB";
            socket.Close();
            server.reset();
        }
    }

    std::unique_ptr<ScriptedServer> server;

private:
    std::vector<std::unique_ptr<QTimer>> drivers_;
};

Script Greeted() { return Script{Greeting("220 mx.test"), ExpectLine("HELO client.test")}; }

// Greeting to RCPT, all accepted.
Script UpToData() {
    return Script{Greeted(), Reply("250 mx.test"), ExpectLine("MAIL FROM:<ann@example.com>"),
                  Reply("250 ok"), ExpectLine("RCPT TO:<bob@example.org>"), Reply("250 ok")};
}

TEST_F(HostileSmtpTest, BrokenLinesAndStreams) {
    const QByteArray huge = QByteArray(10 << 20, 'x');
    std::vector<Case> cases;
    cases.push_back({"a greeting without a line end", Script{Send("220 mx.test"), Silence()},
                     kNoAnswer, "", false, {}, 300});
    cases.push_back({"a silent server", Script{Silence()}, kNoAnswer, "", false, {}, 300});
    cases.push_back({"a 10 MB reply line to HELO",
                     Script{Greeted(), Silence()},
                     "The server sent a line longer than 1048576 bytes, so the connection was closed.",
                     kHelo, false,
                     [huge](HostileSmtpTest& t) { t.Flood(kHelo, "250 " + huge + "\r\n", 1); }});
    cases.push_back({"a close in the middle of a multi-line reply",
                     Script{Greeted(), Send("250-mx.test\r\n250-SIZE 100\r\n250-PIPEL"), Close()},
                     kClosed, kHelo});
    cases.push_back({"a lone CR, a lone LF and a NUL inside reply lines",
                     Script{Greeting("220 mx\rtest"), ExpectLine("HELO client.test"),
                            Reply(QByteArray("250-a\n250 o\0k", 13)),
                            ExpectLine("MAIL FROM:<ann@example.com>"),
                            Reply("250 \r\r"), ExpectLine("RCPT TO:<bob@example.org>"), Reply("250 ok"),
                            ExpectLine("DATA"), Reply("354 go"), Expect(MessageWire()),
                            Reply("250 queued"), ExpectLine("QUIT"), Reply("221 bye")},
                     "", kHelo + kMailFrom + kRcpt + "DATA\r\n" + MessageWire() + "QUIT\r\n", true});
    cases.push_back({"every byte of every reply in a packet of its own", Script{Silence()}, "",
                     kHelo + kMailFrom + kRcpt + "DATA\r\n" + MessageWire() + "QUIT\r\n", true,
                     [](HostileSmtpTest& t) {
                         t.Trickle({{"", "220-mx.test\r\n220 ready\r\n"},
                                    {kHelo, "250 mx.test\r\n"},
                                    {kMailFrom, "250 ok\r\n"},
                                    {kRcpt, "250-one\r\n250 ok\r\n"},
                                    {"DATA\r\n", "354 go\r\n"},
                                    {".\r\n", "250 queued\r\n"},
                                    {"QUIT\r\n", "221 bye\r\n"}});
                     }});
    Run(cases);
}

TEST_F(HostileSmtpTest, EndlessAndOddReplies) {
    std::vector<Case> cases;
    cases.push_back({"an endless run of 250- continuation lines",
                     Script{Greeted(), Silence()}, kTooLong, kHelo, false,
                     [](HostileSmtpTest& t) { t.Flood(kHelo, "250-more\r\n"); }});
    cases.push_back({"an endless run of long 250- continuation lines",
                     Script{Greeted(), Silence()}, kTooLong, kHelo, false,
                     [](HostileSmtpTest& t) {
                         t.Flood(kHelo, "250-" + QByteArray(100'000, 'y') + "\r\n");
                     }});
    cases.push_back({"a greeting coded 2x0", Script{Greeting("2x0 mx.test"), Silence()},
                     "2x0 mx.test", ""});
    cases.push_back({"HELO answered 25", Script{Greeted(), Reply("25"), Silence()}, "25", kHelo});
    cases.push_back({"MAIL FROM answered 9999",
                     Script{Greeted(), Reply("250 mx.test"), ExpectLine("MAIL FROM:<ann@example.com>"),
                            Reply("9999 what"), Silence()},
                     "9999 what", kHelo + kMailFrom});
    cases.push_back({"the end of data answered 2500 counts as its code 250",
                     Script{UpToData(), ExpectLine("DATA"), Reply("354 go"), Expect(MessageWire()),
                            Reply("2500 queued"), ExpectLine("QUIT"), Reply("221 bye")},
                     "", kHelo + kMailFrom + kRcpt + "DATA\r\n" + MessageWire() + "QUIT\r\n", true});
    cases.push_back({"DATA answered 354 on a continuation that never ends in a last line",
                     Script{UpToData(), ExpectLine("DATA"), Send("354-go\r\n354-on\r\n"), Close()},
                     kClosed, kHelo + kMailFrom + kRcpt + "DATA\r\n"});
    Run(cases);
}

}  // namespace
