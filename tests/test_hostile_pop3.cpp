// What a broken or hostile POP3 server can do to the program, one case per line of a table,
// through the real main window. Every case asserts the messages shown, the bytes the client
// sent, the list left, the message files left, a bounded peak memory, and a window that
// stays live (a 10 ms timer keeps ticking while the program waits).
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "support/scoped_env.h"
#include "support/sanitized.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

// Rows of the table leave their trailing columns at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Peak and current resident set of this process in KiB, from /proc/self/status.
qint64 StatusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    // Callers get -1 for an unreadable file, as for a field that is not found; Run accepts only
    // readings above 0, so a failed reading cannot pass as a small growth.
    if (!status.open(QIODevice::ReadOnly)) return -1;
    // `field` carries its colon. A line "VmRSS:   12345 kB" loses the name, is trimmed to "12345
    // kB", and its first part gives 12345.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ')[0].toLongLong();
    return -1;
}
// Starts the peak (VmHWM) again from the current resident set (Linux: clear_refs 5).
bool ResetPeak() {
    // QFile buffers the byte; it goes to the kernel when `refs` is closed on return, so before Run
    // takes its first reading.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// Run compares the boxes word for word, so this text has to match the program's exactly.
const QString kUnasked = QStringLiteral(
    "The mail server sent data that no command had asked for, so the connection was closed.");
const QString kDeleteAgain = QStringLiteral(
    "Sorry, the mail server has generated a timeout error.\n\n"
    "If you wish to delete messages, please reconnect.");
// A DELE the server refused, as the box tells it.
QString Refused(const QString& reply) {
    // The reply goes in unchanged. For an empty reply the expected text simply ends after the
    // blank line.
    return "The mail server refused to delete the message. Its answer was:\n\n" + reply;
}
// Bytes are compared exactly, so the lower-case "user" and the upper-case "PASS" both matter.
const QByteArray kLoginWire = "user u\r\nPASS p\r\n";

Script Login() { return Script{Greeting("+OK ready"), Pop3Login("u", "p")}; }

// "TOP n 0" asks for the header and no body lines. The sender is fixed, which is why the list
// lines expected further down read "one, Ann" for the subject "one".
Script Top(int n, const QByteArray& subject) {
    return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"),
                  TopReply("From: Ann <ann@example.com>\r\nSubject: " + subject + "\r\n")};
}

// Login, STAT and the header scan of `subjects`.
Script CheckOf(std::initializer_list<const char*> subjects) {
    Script script{Login(), ExpectLine("STAT"),
                  Reply("+OK " + QByteArray::number(int(subjects.size())) + " 900")};
    // An empty mailbox gets no UIDL step: the script then ends after the STAT reply.
    if (subjects.size() > 0) script += NoUidl();
    int n = 0;
    // Message numbers start at 1, so {"one", "two"} expects "TOP 1 0" and then "TOP 2 0".
    for (const char* s : subjects) script += Top(++n, s);
    return script;
}

// The client's side of CheckOf: CheckWire(2) is the login, STAT, UIDL, "TOP 1 0" and "TOP 2 0".
// UIDL is in it even for 0 messages, so the two match only from one message up.
QByteArray CheckWire(int messages) {
    QByteArray wire = kLoginWire + "STAT\r\nUIDL\r\n";
    for (int n = 1; n <= messages; ++n) wire += "TOP " + QByteArray::number(n) + " 0\r\n";
    return wire;
}

// Declared ahead because Action takes the fixture, Case holds Actions, and the fixture's Run in
// turn needs the complete Case.
class HostileTest;
using Action = std::function<void(HostileTest&)>;

// The rows fill this by position, so a field added or moved anywhere but at the end shifts the
// values of the rows below.
struct Case {
    const char* name;
    Script script;
    Action act;               // what the user does (and how the server misbehaves meanwhile)
    // An entry "%timeout X" is expanded by Run to the full time-out text for X.
    QStringList messages;     // the boxes shown; "%port" stands for the server's port
    QByteArray wire;          // every byte the client sent
    QStringList lines;        // the list afterwards
    int files = 0;            // message files left in the temporary folder
    // Also the source of the seconds in the expected time-out text, so a row states the limit
    // once.
    int timeoutMs = 3000;     // the socket's time-out in this case
    // With this set, Run also asks that the 10 ms timer ticked at least three times, provided the
    // action took 50 ms or more.
    bool waits = false;       // the case waits (a time-out, Stop, a slow stream)
    double peakMiB = 16;      // bound on the growth of the peak resident set
    // Runs after the common assertions, while the window and the server of the case still exist.
    Action check;             // further assertions
};

class HostileTest : public ::testing::Test, public WindowHarness {
public:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(temp.isValid());
        ShowSessionWindow();
        // Run builds a new window for each case and has to switch this off again there.
        window->MnuOptionsActivateRules->setChecked(false);
    }
    void TearDown() override {
        // The timers that Feed stores here call into the server, so they go before anything else
        // is taken down.
        drivers.clear();
        window.reset();
    }

    // The whole input so far has to end with `suffix`, so this suits a command after which the
    // client waits for an answer. If the client sent more before the condition was looked at, the
    // suffix would no longer match.
    void WhenSent(const QByteArray& suffix, std::function<void()> act) {
        When([this, suffix] { return server->Received().endsWith(suffix); }, std::move(act));
    }
    // Writes `chunk` over and over at the client's pace (at most `perTick` bytes a tick of
    // `intervalMs`, never more than 1 MiB queued here), up to `total` bytes (0: until the
    // client closes), then `tail`. The ticks come when the client runs its event loop.
    void Feed(QByteArray chunk, qint64 total, QByteArray tail = {}, qint64 perTick = 32 << 10,
              int intervalMs = 1) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(intervalMs);
        QTimer* t = timer.get();
        // The lambda captures by value, so the running count lives behind a shared pointer that
        // survives from tick to tick.
        auto sent = std::make_shared<qint64>(0);
        QObject::connect(t, &QTimer::timeout, [=, this] {
            // With a `total` of 0 this is the one end the stream has by itself; otherwise
            // EndDrivers stops it.
            if (server->ClientClosed()) {
                t->stop();
                return;
            }
            // `n` starts at 0 on each tick and grows by whole chunks, so at least one chunk goes
            // out when the queue has room: a `perTick` of 1 with a 20-byte line sends one line a
            // tick. `chunk` must not be empty, or `n` would never grow and the loop would not end.
            for (qint64 n = 0; n < perTick && server->PendingWrite() < (1 << 20); n += chunk.size()) {
                // Tested before each chunk, so the stream may pass `total` by less than one chunk.
                // For 16 MiB in chunks of 10200 bytes, 1645 chunks go out, 1784 bytes more than
                // asked.
                if (total > 0 && *sent >= total) {
                    // Sent once, as the timer stops right after. An empty tail leaves the reply
                    // without an end.
                    if (!tail.isEmpty()) server->SendNow(tail);
                    t->stop();
                    return;
                }
                server->SendNow(chunk);
                *sent += chunk.size();
            }
        });
        t->start();
        // The list owns the timer from here on. Moving the pointer does not move the timer, so `t`
        // inside the lambda stays valid until the drivers are cleared.
        drivers.push_back(std::move(timer));
    }
    void EndDrivers() { drivers.clear(); }
    void DeleteFirstLine() {
        Select({0});
        // The answer is queued first because the question comes up while the delete action is
        // being triggered.
        prompts.AnswerNext(MsgResult::Yes);
        window->MnuMessageDelete->trigger();
        Settle();
    }
    void ReadFirstLine() {
        Select({0});
        window->MnuMessageReadAll->trigger();
        Settle();
    }
    // A rule on the size makes the client ask for LIST: the cases that call this expect "List" on
    // the wire, and they call it before connecting.
    void AddSizeRule() {
        RuleRecord rule;
        rule.Name = "big";
        rule.CheckType = CheckSize;
        rule.Content = "1000";
        window->Rules().append(rule);
    }
    // ("answer to LIST", 0.4) gives "did not complete its answer to LIST within 0.4 seconds." The
    // port is read from the server, which must therefore still exist.
    QString Timeout(const QString& awaited, double seconds) const {
        return QStringLiteral("Sorry, the mail server has generated a timeout error.\n\n"
                              "127.0.0.1 port %1 did not complete its %2 within %3 seconds.")
            .arg(server->port())
            .arg(awaited)
            .arg(seconds);
    }

    // Runs every case of `cases` against a fresh window and server, and checks what it left.
    void Run(std::vector<Case>& cases) {
        // A failed ASSERT in this loop leaves Run at once, so the cases after it do not run; a
        // failed EXPECT lets them go on.
        for (Case& c : cases) {
            // All cases share the assertions below, so without the name in the trace a failure
            // would not tell which row it belongs to.
            SCOPED_TRACE(c.name);
            MakeWindow();
            UseAccount("u", "p");
            window->Config().TextViewer = "viewer";
            window->MnuOptionsActivateRules->setChecked(false);
            window->show();
            // The prompts and the started programs belong to the fixture and outlive a case. What
            // an earlier row left there would be counted against this one.
            prompts.Clear();
            starter.started.clear();
            // Created before the settings below, because the port to connect to is known only from
            // the running server.
            server = std::make_unique<ScriptedServer>(c.script);
            window->Config().Pop3Port = server->port();
            window->Session().Socket().SetTimeout(c.timeoutMs);

            QElapsedTimer sinceTick;
            qint64 largestGap = 0;
            int ticks = 0;
            QTimer live;
            live.setInterval(10);
            QObject::connect(&live, &QTimer::timeout, [&] {
                // Each tick measures the time since the one before, so a stretch in which the
                // event loop does not run shows up as one large gap at the next tick.
                if (sinceTick.isValid()) largestGap = qMax(largestGap, sinceTick.elapsed());
                sinceTick.start();
                ++ticks;
            });
            // The reset comes before the reading of VmRSS: the peak then starts at about `before`,
            // and `peak - before` is the growth that this case caused rather than what earlier
            // ones did.
            const bool peakReset = ResetPeak();
            const qint64 before = StatusKiB("VmRSS:");
            live.start();
            // Started by hand so that the first gap counts from the start of the action and not
            // from the first tick.
            sinceTick.start();
            clock.start();
            c.act(*this);
            live.stop();
            // Stops a Feed that is still running, so that it cannot send into the checks or into
            // the next case.
            EndDrivers();
            // Read before the expected texts are built, to keep the memory of the checks
            // themselves out of the peak.
            const qint64 peak = StatusKiB("VmHWM:");

            QStringList expected;
            for (const QString& m : c.messages) {
                if (!m.startsWith("%timeout ")) {
                    expected << m;
                    continue;
                }
                // "%timeout " is 9 characters long. "%timeout TOP 1 0" leaves "TOP 1 0" and
                // becomes "answer to TOP 1 0", while "greeting" stays as it is.
                QString awaited = m.mid(9);
                if (awaited != "greeting") awaited = "answer to " + awaited;
                expected << Timeout(awaited, c.timeoutMs / 1000.0);
            }
            // Joined into one string, so that the number, the order and the wording of the boxes
            // are all compared and a failure shows them together.
            EXPECT_EQ(prompts.MessageTexts().join(" | ").toStdString(),
                      expected.join(" | ").toStdString());
            // The client's last bytes may still be under way when the action returns, so this
            // gives them up to 2 seconds to arrive.
            ASSERT_TRUE(QTest::qWaitFor([&] { return server->Received().size() >= c.wire.size(); }, 2000));
            // One more turn of the event loop lets surplus bytes come in, which the wait above
            // would not notice as it ends once there are enough.
            QTest::qWait(0);
            EXPECT_EQ(server->Received().toStdString(), c.wire.toStdString());
            EXPECT_EQ(ListLines(), c.lines);
            EXPECT_EQ(TempFiles().size(), c.files);
            EXPECT_FALSE(window->Status().isVisible());
            // Without this a failed reading would make the growth below meaningless and perhaps
            // let it pass.
            ASSERT_TRUE(peakReset && before > 0 && peak > 0) << "no peak resident set to read";
            // Both readings are in KiB, hence the division. The stretch factor widens this limit
            // and the next one alike.
            EXPECT_LT(double(peak - before) / 1024.0, c.peakMiB * test::kSanitizerStretch) << "peak resident set growth, MiB";
            // The timer is due every 10 ms, so 300 ms allows for a busy machine but not for a
            // blocking wait on the server.
            EXPECT_LT(largestGap, 300 * test::kSanitizerStretch) << "the window stopped for that many ms";
            // A case whose waits all ended within a few of the timer's periods (the dialogue
            // no longer waits in nested loops, so a quick one is over that soon) had no wait
            // for the timer to tick in; the largest gap above still holds it live.
            if (c.waits && clock.elapsed() >= 50) {
                EXPECT_GE(ticks, 3) << "the timer did not tick during the wait";
            }
            if (c.check) c.check(*this);

            // The window goes first, so none is left to see the server's end of the connection
            // close and to show a box about it.
            window.reset();
            server.reset();
        }
    }

    // Made anew for each case from its script; helpers that use it work only while a case is
    // running.
    std::unique_ptr<ScriptedServer> server;
    QElapsedTimer clock;  // started when the case's action starts

private:
};

void Connects(HostileTest& t) { t.ClickConnect(); }

// 1048481 bytes, so even with its line end it stays under the 1048576 bytes at which the client
// gives up on a line. It tests a long but acceptable line.
const QByteArray kMegaErr = "-ERR " + QByteArray((1 << 20) - 100, 'e');
// 102 bytes with its line end: a well-formed header field that can be repeated without ever ending
// the header.
const QByteArray kFiller = "X-Filler: " + QByteArray(90, 'f') + "\r\n";
// Filled with the two-argument form of arg(), which replaces both places in one pass, so a "%1"
// inside the server's line would not be expanded again.
const QString kNoFit = QStringLiteral(
    "The mail server answered %1 with a line that is not a POP3 reply, so the connection "
    "was closed. The line was:\n\n%2");


TEST_F(HostileTest, MemoryStaysBounded) {
    std::vector<Case> cases;
    // Hold() stops the script until Release(), which makes sure that the data arrives after the
    // check is complete and not during it. The client sends nothing more, not even QUIT, and the
    // list is emptied.
    cases.push_back({"data nobody asked for, sent while the session is idle",
                     Script{CheckOf({"one"}), Hold(), Send(QByteArray(64 << 10, 'j')), Silence()},
                     [](HostileTest& t) {
                         t.ClickConnect();
                         t.server->Release();
                         // The first box is the one for new mail, so the second one is the sign
                         // that the unasked data was noticed.
                         ASSERT_TRUE(QTest::qWaitFor([&] { return t.prompts.Messages().size() == 2; }, 5000));
                     },
                     {"New mail arrived.", kUnasked}, CheckWire(1), {}, 0, 3000, true});
    // The stray "+OK" looks just like a good answer to DELE. If it were taken for one, the line
    // would vanish from the list with the message still on the server. The expected bytes hold no
    // DELE: the client closes instead of sending it.
    cases.push_back({"a short unasked line is not taken for the answer to the next command",
                     Script{CheckOf({"one"}), Hold(), Reply("+OK"), Silence()},
                     [](HostileTest& t) {
                         t.ClickConnect();
                         t.server->Release();
                         // Waits until the stray line has reached the client's socket; otherwise
                         // the DELE could go out before it and the case would test nothing.
                         ASSERT_TRUE(QTest::qWaitFor(
                             [&] { return t.window->Session().Socket().HoldsUnsolicitedData(); }, 5000));
                         t.DeleteFirstLine();
                     },
                     {"New mail arrived.", "Would you like to delete 1 message(s)?", kUnasked},
                     CheckWire(1), {}, 0, 3000, true});
    // The growth is bounded by 12 MiB while 16 MiB are sent, so a client that stored the whole
    // header would fail. The server runs in this process too, which is why Feed limits its own
    // queue to 1 MiB.
    cases.push_back({"a header without end that ends after 16 MiB",
                     Script{Login(), ExpectLine("STAT"), Reply("+OK 2 900"), NoUidl(),
                            ExpectLine("TOP 1 0"), Hold(), Top(2, "two"), ExpectLine("QUIT")},
                     [&](HostileTest& t) {
                         // The script stands at Hold() after "TOP 1 0", which leaves the reply to
                         // this code. The final "." lets the client go on to message 2.
                         t.When([&] { return t.server->Holding(); }, [&] {
                             t.server->SendNow("+OK\r\nFrom: Big <big@example.com>\r\nSubject: big\r\n");
                             t.Feed(kFiller.repeated(100), 16 << 20, ".\r\n", 8 << 20);
                         });
                         // Released only when the next command has arrived, so the script does not
                         // move on while the large reply is still being sent.
                         t.WhenSent("TOP 2 0\r\n", [&] { t.server->Release(); });
                         t.ClickConnect();
                         // The second click ends the session, hence the QUIT and the empty list.
                         t.ClickConnect();
                     },
                     {"New mail arrived."},
                     CheckWire(2) + "QUIT\r\n",
                     {},
                     0,
                     3000,
                     true,
                     12});
    // Data keeps coming all the time, yet the 300 ms must run out: the limit holds for the whole
    // reply and does not start again with each packet.
    cases.push_back({"a header without end and without its \".\"",
                     Script{Login(), ExpectLine("STAT"), Reply("+OK 2 900"), NoUidl(),
                            ExpectLine("TOP 1 0"), Silence()},
                     [&](HostileTest& t) {
                         t.WhenSent("TOP 1 0\r\n", [&] {
                             t.server->SendNow("+OK\r\nSubject: big\r\n");
                             // Capped, so that a program that kept waiting would still end.
                             t.Feed(kFiller, 48 << 20, {}, 256 << 10);
                         });
                         t.ClickConnect();
                     },
                     {"%timeout TOP 1 0"},
                     CheckWire(1) + "QUIT\r\n",
                     {},
                     0,
                     300,
                     true,
                     12});
    Run(cases);
}

TEST_F(HostileTest, TheWindowStaysLiveAndStopEndsTheWait) {
    std::vector<Case> cases;
    // The box shows the first 512 bytes of the reply and an ellipsis, not the whole megabyte.
    cases.push_back({"a 1 MiB -ERR to USER",
                     Script{Greeting("+OK"), ExpectLine("user u"), Reply(kMegaErr), Silence()},
                     [&](HostileTest& t) {
                         // CPU time rather than elapsed time, so waiting does not count. Searching
                         // the growing line from its start at every packet would show up here.
                         const std::clock_t cpu = std::clock();
                         t.ClickConnect();
                         const double seconds = double(std::clock() - cpu) / CLOCKS_PER_SEC;
                         EXPECT_LT(seconds, 1.0) << "CPU time of the dialogue";
                     },
                     {QStringLiteral("The Response for the USER command was:\n\n") +
                      QString::fromLatin1(kMegaErr.left(512)) + QChar(0x2026)},
                     "user u\r\n", {}});
    cases.push_back({"a LIST that trickles without end gets one time-out in all",
                     Script{CheckOf({"one", "two", "three"}), ExpectLine("List"), Reply("+OK"), Silence()},
                     [&](HostileTest& t) {
                         t.AddSizeRule();
                         // One 7-byte line every 100 ms, well within the 400 ms time-out. If each
                         // line started the time-out again, the wait would have no end.
                         t.WhenSent("List\r\n", [&] { t.Feed("1 100\r\n", 0, {}, 7, 100); });
                         t.ClickConnect();
                         EXPECT_LT(t.clock.elapsed(), 2000);
                     },
                     {"%timeout LIST"}, CheckWire(3) + "List\r\nQUIT\r\n", {}, 0, 400, true});
    // The refusal costs only the sizes: the new mail is still announced, and the second click ends
    // the session with QUIT.
    cases.push_back({"a LIST answered -ERR ends at once, with the stop flag clear",
                     Script{CheckOf({"one"}), ExpectLine("List"), Reply("-ERR not now"), ExpectLine("QUIT")},
                     [&](HostileTest& t) {
                         t.AddSizeRule();
                         t.ClickConnect();
                         EXPECT_FALSE(t.window->Session().AbortRequested);
                         EXPECT_FALSE(t.window->Session().Messages[1].SizeKnown);
                         t.ClickConnect();
                     },
                     {"New mail arrived."}, CheckWire(1) + "List\r\nQUIT\r\n", {}});
    cases.push_back({"Stop ends the wait for a LIST",
                     Script{CheckOf({"one"}), ExpectLine("List"), Reply("+OK"), Silence()},
                     [&](HostileTest& t) {
                         t.AddSizeRule();
                         // Stop comes 50 ms into the wait and the time-out is 5000 ms, so an end
                         // within 2 seconds can only be due to Stop. No box is expected.
                         t.WhenSent("List\r\n", [&] { QTimer::singleShot(50, [&] { t.Stop(); }); });
                         t.ClickConnect();
                         EXPECT_LT(t.clock.elapsed(), 2000);
                     },
                     {}, CheckWire(1) + "List\r\nQUIT\r\n", {}, 0, 5000, true});
    // The same for a wait inside the header scan: the client stops after message 1 of 2 and says
    // QUIT.
    cases.push_back({"Stop ends the wait for a silent TOP",
                     Script{Login(), ExpectLine("STAT"), Reply("+OK 2 900"), NoUidl(),
                            ExpectLine("TOP 1 0"), Silence()},
                     [&](HostileTest& t) {
                         t.WhenSent("TOP 1 0\r\n", [&] { QTimer::singleShot(50, [&] { t.Stop(); }); });
                         t.ClickConnect();
                         EXPECT_LT(t.clock.elapsed(), 2000);
                     },
                     {},
                     CheckWire(1) + "QUIT\r\n",
                     {},
                     0,
                     5000,
                     true});
    cases.push_back({"Stop ends a RETR that trickles a line every 100 ms",
                     Script{CheckOf({"one"}), ExpectLine("RETR 1"), Silence()},
                     [&](HostileTest& t) {
                         t.ClickConnect();
                         // Started again so that the limit below covers the read alone and not the
                         // check before it.
                         t.clock.start();
                         t.WhenSent("RETR 1\r\n", [&] {
                             t.server->SendNow("+OK\r\n");
                             t.Feed("a line of the body\r\n", 0, {}, 1, 100);
                             // About three lines of the body have arrived by then, so Stop falls
                             // in the middle of the reply.
                             QTimer::singleShot(300, [&] { t.Stop(); });
                         });
                         t.ReadFirstLine();
                         EXPECT_LT(t.clock.elapsed(), 2000);
                         // A message that was cut short must not be handed to the viewer.
                         EXPECT_TRUE(t.starter.started.isEmpty());
                     },
                     {"New mail arrived."}, CheckWire(1) + "RETR 1\r\nQUIT\r\n", {}, 0, 5000, true});
    Run(cases);
}

TEST_F(HostileTest, RefusalsAndRepliesThatDoNotFit) {
    std::vector<Case> cases;
    // Anything but "+OK" in upper case counts as a refusal, an empty line and "+ok" included. The
    // list then keeps its line, and the box quotes the reply as it came. The session stays open,
    // so the wire ends with DELE.
    for (const char* reply : {"", "-err nope", "busy, try later", "+ok"}) {
        cases.push_back({"DELE answered by something else than +OK",
                         Script{CheckOf({"one"}), ExpectLine("DELE 1"), Reply(reply), ExpectLine("QUIT")},
                         [](HostileTest& t) {
                             t.ClickConnect();
                             t.DeleteFirstLine();
                         },
                         {"New mail arrived.", "Would you like to delete 1 message(s)?",
                          Refused(reply)},
                         CheckWire(1) + "DELE 1\r\n", {"one, Ann"}});
    }
    cases.push_back({"DELE answered +OK removes the line",
                     Script{CheckOf({"one"}), ExpectLine("DELE 1"), Reply("+OK deleted"), ExpectLine("QUIT")},
                     [](HostileTest& t) {
                         t.ClickConnect();
                         t.DeleteFirstLine();
                     },
                     {"New mail arrived.", "Would you like to delete 1 message(s)?"},
                     CheckWire(1) + "DELE 1\r\n", {}});
    // "3 300" comes first and must go to message 3, not to the first one. "9 900" and "0 5" name
    // messages that do not exist and "x y" has no numbers, so all three are skipped. Message 2 is
    // never named and keeps size 0, marked as not known.
    cases.push_back({"sizes are stored by the number each LIST line gives",
                     Script{CheckOf({"one", "two", "three"}), ExpectLine("List"),
                            MultiLineReply("+OK", "3 300\r\n1 100\r\n9 900\r\n0 5\r\nx y\r\n"), ExpectLine("QUIT")},
                     [](HostileTest& t) {
                         t.AddSizeRule();
                         t.ClickConnect();
                     },
                     {"New mail arrived."}, CheckWire(3) + "List\r\n", {"one, Ann", "two, Ann", "three, Ann"}, 0,
                     3000, false, 16, [](HostileTest& t) {
                         const MessageList& m = t.window->Session().Messages;
                         EXPECT_EQ(m[1].Size, 100);
                         EXPECT_EQ(m[3].Size, 300);
                         EXPECT_TRUE(m[1].SizeKnown && m[3].SizeKnown);
                         EXPECT_FALSE(m[2].SizeKnown);
                         EXPECT_EQ(m[2].Size, 0);
                     }});
    // STAT promised one message and LIST gives two lines. If the client stopped reading after the
    // first, "2 200" would be left over and taken for the answer to DELE.
    cases.push_back({"a LIST with a line too many is read to its \".\"; a refused DELE keeps its line",
                     Script{CheckOf({"one"}), ExpectLine("List"), MultiLineReply("+OK", "1 100\r\n2 200"),
                            ExpectLine("DELE 1"), Reply("-ERR no"), ExpectLine("QUIT")},
                     [](HostileTest& t) {
                         t.AddSizeRule();
                         t.ClickConnect();
                         t.DeleteFirstLine();
                     },
                     {"New mail arrived.", "Would you like to delete 1 message(s)?",
                      Refused("-ERR no")},
                     CheckWire(1) + "List\r\nDELE 1\r\n", {"one, Ann"}});
    // After a status line that does not fit, the client cannot tell whether more lines follow, so
    // it closes the session rather than read them as answers to later commands. The body holds
    // "DELE 1" to show that none of it comes back as a command.
    cases.push_back({"RETR answered +ok in lower case ends the session",
                     Script{CheckOf({"one"}), ExpectLine("RETR 1"), MultiLineReply("+ok", "Subject: x\r\n\r\nDELE 1"),
                            ExpectLine("QUIT")},
                     [](HostileTest& t) {
                         t.ClickConnect();
                         t.ReadFirstLine();
                         EXPECT_TRUE(t.starter.started.isEmpty());
                         // An unchecked button is how the window shows that the session is over.
                         EXPECT_FALSE(t.window->BtnConnect->isChecked());
                     },
                     {"New mail arrived.", kNoFit.arg("RETR 1", "+ok")}, CheckWire(1) + "RETR 1\r\nQUIT\r\n",
                     {}});
    // A header line where the status should be: the rest of the stream can no longer be matched to
    // commands, and message 2 is not asked for.
    cases.push_back({"TOP answered with neither +OK nor -ERR ends the session",
                     Script{Login(), ExpectLine("STAT"), Reply("+OK 2 900"), NoUidl(),
                            ExpectLine("TOP 1 0"), Reply("Subject: no status"), ExpectLine("QUIT")},
                     Connects,
                     {kNoFit.arg("TOP 1 0", "Subject: no status")},
                     CheckWire(1) + "QUIT\r\n",
                     {}});
    // The expected wire is empty: neither the user name nor the password may go to a server that
    // has not greeted with +OK, such as one that speaks SSH.
    for (const char* greeting : {"-ERR go away", "", "SSH-2.0-OpenSSH_9.2"}) {
        cases.push_back({"no credentials without a +OK greeting", Script{Greeting(greeting), Silence()},
                         Connects,
                         {QStringLiteral("The mail server did not accept the connection. Its greeting "
                                         "was:\n\n") +
                          greeting},
                         "", {}});
    }
    // The server had answered USER with "+OK" just before. The box must not quote that line as if
    // it were the answer to PASS.
    cases.push_back({"the server closes at PASS: no earlier reply in the message",
                     Script{Greeting("+OK"), ExpectLine("user u"), Reply("+OK"), ExpectLine("PASS p"), Close()},
                     Connects, {"The server closed the connection."}, kLoginWire, {}});
    Run(cases);
}

TEST_F(HostileTest, TimeOutsAndLostConnectionsAreTold) {
    std::vector<Case> cases;
    // The client says QUIT even though it never got a greeting, and it sends no user name.
    cases.push_back({"no greeting within the time-out", Script{Silence()}, Connects,
                     {"%timeout greeting"}, "QUIT\r\n", {}, 0, 300, true});
    cases.push_back({"no answer to USER within the time-out",
                     Script{Greeting("+OK"), ExpectLine("user u"), Silence()}, Connects,
                     {"%timeout USER"}, "user u\r\nQUIT\r\n", {}, 0, 300, true});
    // The server ends the session without a word: told. The read logs in again, and the
    // server, that takes no more connections, closes this one too: told, and the status
    // window is hidden.
    cases.push_back({"a read after the server closed hides the status window",
                     Script{CheckOf({"one"}), Hold(), Close()},
                     [](HostileTest& t) {
                         t.ClickConnect();
                         t.server->Release();
                         // The read has to start after the window has noticed the close; otherwise
                         // it would use the old connection instead of logging in again.
                         ASSERT_TRUE(QTest::qWaitFor([&] { return !t.window->BtnConnect->isChecked(); }, 5000));
                         t.ReadFirstLine();
                         EXPECT_FALSE(t.window->Status().isVisible());
                     },
                     {"New mail arrived.",
                      "The connection to the mail server 127.0.0.1 was lost: the server ended it "
                      "without a word.\n\nThe list stays; the next check reads it again.",
                      "The server closed the connection."},
                     CheckWire(1),
                     {"one, Ann"}, 0, 3000, true});
    Run(cases);
}

}  // namespace

// Plays `turns` one byte a tick: each reply goes out a byte at a time once the client's bytes
// so far end with its command.
void Trickle(HostileTest& t, std::vector<std::pair<QByteArray, QByteArray>> turns) {
    // The index of the current turn and the offset of the next byte in its reply. It is shared
    // because the condition below is called again and again and has to remember its place.
    auto at = std::make_shared<std::pair<size_t, qsizetype>>(0, 0);
    // The condition does the sending itself: it returns false, to be called again, until all turns
    // are played or the client has closed. The action has nothing left to do.
    t.When(
        [&t, turns, at] {
            if (at->first >= turns.size() || t.server->ClientClosed()) return true;
            const auto& [after, reply] = turns[at->first];
            // Holds while the client waits for the rest of the reply, since it sends nothing
            // meanwhile. An empty command matches at once, which is how the greeting goes out
            // first.
            if (t.server->Received().endsWith(after)) {
                t.server->SendNow(reply.mid(at->second++, 1));
                // After the last byte the next turn starts at offset 0: "+OK\r\n" takes five
                // calls. A reply must not be empty, as the offset would be 1 at this test and
                // never equal 0.
                if (at->second == reply.size()) *at = {at->first + 1, 0};
            }
            return false;
        },
        [] {});
}

// The server's reply is appended to this as it came.
const QString kNoCount = QStringLiteral(
    "The mail server did not say how many messages are waiting. Its answer was:\n\n");

TEST_F(HostileTest, BrokenStreamsAndAbsurdNumbers) {
    std::vector<Case> cases;
    // Text has arrived, but without a line end it is not a greeting, so the time-out applies as if
    // the server had been silent.
    cases.push_back({"a greeting without a line end", Script{Send("+OK ready"), Silence()}, Connects,
                     {"%timeout greeting"}, "QUIT\r\n", {}, 0, 300, true});
    // In turn: a count too large for an integer, a negative one, no number, one above the limit of
    // 1000000, a missing size and a size that is no number. Each ends the session with QUIT before
    // any message is asked for.
    for (const char* stat : {"+OK 99999999999999999999 0", "+OK -1 0", "+OK abc", "+OK 1000001 0",
                             "+OK 1", "+OK 2 -"}) {
        cases.push_back({"an absurd STAT reply",
                         Script{Login(), ExpectLine("STAT"), Reply(stat), ExpectLine("QUIT")}, Connects,
                         {kNoCount + stat}, kLoginWire + "STAT\r\nQUIT\r\n", {}});
    }
    // One less than the refused 1000001, so this count is accepted. A growth of 16 MiB is about 17
    // bytes for each promised message, too little to set up a full record for every one in
    // advance.
    cases.push_back({"a STAT count at the limit that the server then does not serve",
                     Script{Login(), ExpectLine("STAT"), Reply("+OK 1000000 0"), NoUidl(), ExpectLine("CAPA"),
                            Reply("-ERR"), ExpectLine("TOP 1 0"), Silence()},
                     Connects, {"%timeout TOP 1 0"}, kLoginWire + "STAT\r\nUIDL\r\nCAPA\r\nTOP 1 0\r\nQUIT\r\n", {}, 0, 300, true, 16});
    cases.push_back({"a 10 MB STAT reply",
                     Script{Login(), ExpectLine("STAT"), Silence()},
                     [&](HostileTest& t) {
                         t.WhenSent("STAT\r\n", [&] {
                             t.server->SendNow("+OK ");
                             // The client should close after about 1 MiB of this line, which also
                             // stops the feed; the full 10 MiB are only an upper bound.
                             t.Feed(QByteArray(64 << 10, '9'), 10 << 20, "\r\n");
                         });
                         t.ClickConnect();
                     },
                     {"The server sent a line longer than 1048576 bytes, so the connection was closed."},
                     kLoginWire + "STAT\r\n", {}, 0, 3000, true});
    // The header is cut inside the word "Subject", so the message is not listed and no new mail is
    // announced.
    cases.push_back({"a close in the middle of a TOP reply",
                     Script{Login(), ExpectLine("STAT"), Reply("+OK 1 900"), NoUidl(),
                            ExpectLine("TOP 1 0"),
                            Send("+OK\r\nFrom: Ann <ann@example.com>\r\nSubj"), Close()},
                     Connects, {"The server closed the connection."}, CheckWire(1), {}});
    // The NUL is added as a character of its own, because a QByteArray made from a C string ends
    // at the first NUL and would lose what follows.
    cases.push_back({"a lone CR, a lone LF and a NUL inside header lines",
                     Script{Login(), ExpectLine("STAT"), Reply("+OK 1 900"), NoUidl(),
                            ExpectLine("TOP 1 0"),
                            Send(QByteArray("+OK\r\nFrom: Ann <ann@example.com>\r\nSubject: a\rb\nc") + '\0' +
                                 "d\r\n\r\n.\r\n"),
                            ExpectLine("QUIT")},
                     [](HostileTest& t) {
                         t.ClickConnect();
                         t.ClickConnect();
                     },
                     {"New mail arrived."}, CheckWire(1) + "QUIT\r\n", {}, 0, 3000, false, 16,
                     [](HostileTest& t) {
                         // The CR becomes a replacement character; the LF ends the line, and
                         // what follows it begins no field.
                         EXPECT_EQ(t.window->Session().Messages.value(1).Subject, u"a\uFFFDb");
                     }});
    // In turn: a size too large, a negative message number, a negative size, a message number too
    // large, a size of 2147483648, which is one above the largest signed 32-bit integer, and a
    // line with no size. Neither message may end up with a known size.
    cases.push_back({"absurd LIST numbers are ignored",
                     Script{CheckOf({"one", "two"}), ExpectLine("List"),
                            MultiLineReply("+OK", "1 99999999999999999999\r\n-1 5\r\n2 -5\r\n"
                                                  "99999999999999999999 7\r\n2 2147483648\r\nx\r\n"),
                            ExpectLine("QUIT")},
                     [](HostileTest& t) {
                         t.AddSizeRule();
                         t.ClickConnect();
                         // Ends the session and empties the list; the message records can still be
                         // read in the check below.
                         t.ClickConnect();
                     },
                     {"New mail arrived."}, CheckWire(2) + "List\r\nQUIT\r\n", {}, 0, 3000, false, 16,
                     [](HostileTest& t) {
                         EXPECT_FALSE(t.window->Session().Messages.value(1).SizeKnown);
                         EXPECT_FALSE(t.window->Session().Messages.value(2).SizeKnown);
                     }});
    // The script stays silent and Trickle plays the server, so line ends and the final "." are
    // split across packets as well. A continuation line of one space does not end the header, and
    // unfolding keeps the blanks: "one", " " and " folded" give "one  folded".
    cases.push_back({"every byte of every reply in a packet of its own", Script{Silence()},
                     [](HostileTest& t) {
                         Trickle(t, {{"", "+OK ready\r\n"},
                                     {"user u\r\n", "+OK\r\n"},
                                     {"PASS p\r\n", "+OK\r\n"},
                                     {"STAT\r\n", "+OK 1 900\r\n"},
                                     {"UIDL\r\n", "-ERR Command not supported\r\n"},
                                     {"TOP 1 0\r\n", "+OK\r\nFrom: Ann <ann@example.com>\r\n"
                                                     "Subject: one\r\n \r\n folded\r\n\r\n.\r\n"}});
                         t.ClickConnect();
                     },
                     {"New mail arrived."}, CheckWire(1), {"one  folded, Ann"}, 0, 3000, true});
    Run(cases);
}
