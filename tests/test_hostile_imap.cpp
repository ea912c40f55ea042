// What a broken or hostile IMAP server can do to the IMAP session, one case per row, against
// the in-process scripted server. Every row checks the error the session gives, every byte
// the client sent, a bounded peak memory, and that a 10 ms timer keeps ticking meanwhile.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "mailbox/imap_session.h"
#include "platform/wait_for.h"
#include "support/process_memory.h"
#include "support/sanitized.h"
#include "support/scripted_server.h"

using namespace kel;
using namespace kel::test;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Drives an ImapSession over a local connection to a scripted server whose answers are late,
// oversized, misplaced or refusing. Each Case pairs a Script with an action; Run makes a new
// server and session for it, waits for the action's coroutine and compares the error text and the
// client's bytes with the row. Actions reach both through the fixture, where Feed and WhenSent
// work from timers while the coroutine waits. The last test does without Run, because it has to
// end a wait from outside.
const QByteArray kGreeting = "* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS AUTH=PLAIN SASL-IR] ready";
const QByteArray kLogin = "K1 AUTHENTICATE PLAIN AHUAcA==";  // NUL "u" NUL "p"
// Kept without a tag, since the number depends on what went before: the check sends it as K4 after
// the login and as K5 after an IDLE.
const QByteArray kFetch =
    "UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SENDER X-SENDER SUBJECT "
    "DATE CC REPLY-TO MESSAGE-ID)])";

// Greeting, login and EXAMINE of a folder of two messages; then the check's NOOP as K3.
Script Opened(const QByteArray& greeting = kGreeting,
              const QByteArray& capabilities = "IMAP4rev1 IDLE UIDPLUS") {
    // The capabilities are named twice, in the greeting and in the answer to the login, and a row
    // that takes UIDPLUS away has to change both. UIDVALIDITY 7 is the value that rows pass to
    // Delete and ReadMessage as their first argument.
    return Script{Greeting(greeting),
                  ExpectLine(kLogin),
                  Reply("K1 OK [CAPABILITY " + capabilities + "] logged in"),
                  ExpectLine("K2 EXAMINE \"INBOX\""),
                  Reply("* 2 EXISTS"),
                  Reply("* OK [UIDVALIDITY 7] ok"),
                  Reply("K2 OK [READ-ONLY] done")};
}
// Ends just after the FETCH has been received, so a row adds only the answer it wants to spoil.
Script CheckStart() {
    return Script{Opened(), ExpectLine("K3 NOOP"), Reply("K3 OK"), ExpectLine("K4 " + kFetch)};
}
// These are the client's bytes with the CRLF that the ExpectLine texts leave out. This one has to
// stay in step with Opened, and kCheckWire with CheckStart, or each row built on them fails.
const QByteArray kOpenWire = kLogin + "\r\nK2 EXAMINE \"INBOX\"\r\n";
const QByteArray kCheckWire = kOpenWire + "K3 NOOP\r\nK4 " + kFetch + "\r\n";

// Declared ahead because Action takes the fixture by reference, Case holds an Action, and the
// fixture's Run takes the cases.
class HostileImapTest;
using Action = std::function<QCoro::Task<void>(HostileImapTest&)>;

// Rows are filled by position, so the order of the members is part of each row, and a new member
// belongs at the end with a default. An empty `error` means that the action must finish without an
// ImapError.
struct Case {
    const char* name;
    Script script;
    Action act;            // what the session is asked to do
    QString error;         // the ImapError's text; "%port" stands for the server's port
    QByteArray wire;       // every byte the client sent
    int timeoutMs = 3000;  // the session's time-out
    bool waits = false;    // the case waits (a time-out, a slow stream)
    double peakMiB = 16;   // bound on the growth of the peak resident set
};

class HostileImapTest : public ::testing::Test {
  public:
    // Takes the port from the current server, so one must have been made before this is called.
    ImapAccount Account(TlsUse tls = TlsUse::Plain) const {
        ImapAccount account;
        account.host = QStringLiteral("127.0.0.1");
        account.port = server->port();
        account.tls = tls;
        account.user = QStringLiteral("u");
        account.password = QStringLiteral("p");
        return account;
    }
    // An ImapError from the session passes through the co_await to the caller, which is how it
    // reaches Run when a row returns this task itself.
    QCoro::Task<void> Open(TlsUse tls = TlsUse::Plain) {
        ImapAccount account = Account(tls);
        co_await session->Open(std::move(account));
    }
    // Writes `chunk` over and over at the client's pace (never more than 1 MiB queued here),
    // up to `total` bytes (0: until the client closes or EndFeed).
    void Feed(QByteArray chunk, qint64 total = 0) {
        // `fed` is not set back here; it counts on from where it stood, and Run zeroes it for each
        // row.
        feeder = std::make_unique<QTimer>();
        feeder->setInterval(1);
        QObject::connect(feeder.get(), &QTimer::timeout, [this, chunk, total] {
            if (server->ClientClosed()) return feeder->stop();
            // Server and client share this process, so an unbounded queue here would count towards
            // the peak memory that Run measures. With chunks of 64 KiB, 16 of them fill an empty
            // queue to 1 MiB and the loop waits for a later tick.
            for (int n = 0; n < 64 && server->PendingWrite() < (1 << 20); ++n) {
                if (total > 0 && fed >= total) return feeder->stop();
                server->SendNow(chunk);
                fed += chunk.size();
            }
        });
        feeder->start();
    }
    // Deleting the timer also drops its connection, and with it the lambda that uses the fixture.
    // It must not be called from the feeder's own handler, and it does nothing when no feed was
    // started.
    void EndFeed() { feeder.reset(); }
    // Runs `act` once the client has sent `suffix`.
    void WhenSent(const QByteArray& suffix, std::function<void()> act) {
        // The suffix is compared with the end of all bytes received so far, so it has to be
        // something after which the client waits; if more were sent before the next tick, `act`
        // would not run.
        auto poll = std::make_shared<QTimer>();
        poll->setInterval(1);
        // The lambda holds the plain pointer. A shared one, kept by a connection that the timer
        // itself owns, would keep the timer alive for good.
        QObject::connect(poll.get(), &QTimer::timeout, [this, poll = poll.get(), suffix, act] {
            if (!server->Received().endsWith(suffix)) return;
            // Stopped first, so that `act` runs once even if it lets the event loop run.
            poll->stop();
            act();
        });
        poll->start();
        // Keeps the timer alive after this method returns, until Run clears the list at the end of
        // the row.
        polls.push_back(poll);
    }

    // A failed ASSERT in here returns from Run and leaves the remaining rows out, while a failed
    // EXPECT lets them go on.
    void Run(std::vector<Case>& cases) {
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            server = std::make_unique<ScriptedServer>(c.script);
            session = std::make_unique<ImapSession>();
            session->SetTimeout(c.timeoutMs);
            fed = 0;
            QElapsedTimer sinceTick;
            qint64 largestGap = 0;
            int ticks = 0;
            QTimer live;
            live.setInterval(10);
            // This timer runs in the same event loop as the session, so a long stretch of work
            // without a return to the loop shows up as a gap between two ticks.
            QObject::connect(&live, &QTimer::timeout, [&] {
                largestGap = qMax(largestGap, sinceTick.elapsed());
                sinceTick.start();
                ++ticks;
            });
            // The peak of a process does not fall by itself, so without the reset a row would be
            // charged with the largest row before it. The resident size read next is the base from
            // which the growth is counted.
            const bool peakReset = ResetPeakResidentSet();
            const qint64 before = ProcessStatusKiB("VmRSS:");
            live.start();
            sinceTick.start();
            QString error;
            try {
                // The event loop runs while this waits, which lets the feeder, the polls and the
                // tick work. If the action ends without an ImapError, `error` stays empty.
                WaitFor(c.act(*this));
            } catch (const ImapError& e) {
                error = e.message();
            }
            live.stop();
            // Read before the comparisons below, whose copies of the sent bytes would otherwise
            // add to the peak.
            const qint64 peak = ProcessStatusKiB("VmHWM:");
            EndFeed();
            // The handlers of these timers use the server, so they have to go before it does at
            // the end of the row.
            polls.clear();
            EXPECT_EQ(
                error.toStdString(),
                QString(c.error).replace("%port", QString::number(server->port())).toStdString());
            // The action can end before its last bytes have reached the server, so this waits
            // until as many have come as the row expects. The comparison after it also finds
            // surplus bytes that have arrived.
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return server->Received().size() >= c.wire.size(); }, 2000));
            EXPECT_EQ(Printable(server->Received()).toStdString(), Printable(c.wire).toStdString());
            // A reading that failed must not pass for a small growth, so the figures are checked
            // before they are used.
            ASSERT_TRUE(peakReset && before > 0 && peak > 0) << "no peak resident set to read";
            // The readings are in KiB: a growth of 8192 is 8 MiB, within the default bound of 16.
            EXPECT_LT(double(peak - before) / 1024.0, c.peakMiB * kSanitizerStretch)
                << "peak resident set growth, MiB";
            EXPECT_LT(largestGap, 300 * kSanitizerStretch) << "the thread stopped for that many ms";
            // A quick row can be over before three ticks of 10 ms, so the count is asked only of
            // rows marked as waiting.
            if (c.waits) {
                EXPECT_GE(ticks, 3) << "the timer did not tick during the wait";
            }
            // The session goes first, while the server it is connected to still exists.
            session.reset();
            server.reset();
        }
    }

    // Members are destroyed in reverse order, so when a test stops early the timers in `polls` and
    // `feeder` go before the session and the server that their handlers use.
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<ImapSession> session;
    std::unique_ptr<QTimer> feeder;
    std::vector<std::shared_ptr<QTimer>> polls;
    qint64 fed = 0;
};

// Serves as an Action by itself and is also awaited by a row that has to arrange something first.
// The result of the check is dropped, because these rows expect it to fail.
QCoro::Task<void> OpenAndCheck(HostileImapTest& t) {
    co_await t.Open();
    (void)co_await t.session->Check({});
}

TEST_F(HostileImapTest, ErrorsEndTheCommandWithinBounds) {
    std::vector<Case> cases;
    // The announced 1,000,000 bytes are below the limit of 1,048,576, so the literal is accepted.
    // The feed has no line end: it fills the literal and then runs on as a line, until that line
    // passes the limit for lines.
    cases.push_back(
        {"an endless literal: the line after it never ends",
         Script{CheckStart(), Send("* 1 FETCH (UID 1 BODY[HEADER.FIELDS (FROM)] {1000000}\r\n"),
                Silence()},
         [](HostileImapTest& t) -> QCoro::Task<void> {
             // Has to be set up before the await, which does not return until the check has
             // failed. Without a total, the feed goes on until the client closes.
             t.WhenSent("K4 " + kFetch + "\r\n", [&t] { t.Feed(QByteArray(64 << 10, 'x')); });
             co_await OpenAndCheck(t);
         },
         "The server sent a line longer than 1048576 bytes, so the connection was closed.",
         kCheckWire});
    // No byte of the literal follows and the script falls silent, so the error can only come from
    // the announced number; waiting for the data would end in the time-out's text instead.
    cases.push_back(
        {"a literal of 10^15 bytes is refused from its announcement",
         Script{CheckStart(),
                Reply("* 1 FETCH (UID 1 BODY[HEADER.FIELDS (FROM)] {1000000000000000}"), Silence()},
         OpenAndCheck,
         "The mail server announced a literal of 1000000000000000 bytes, more than the 1048576 "
         "bytes this program takes, so the connection was closed.",
         kCheckWire});
    // A whole message may be larger than the headers of a check: the limit here is 67,108,864
    // bytes (64 MiB) against 1,048,576 (1 MiB) in the row above.
    cases.push_back(
        {"a message of 10^15 bytes is refused from its announcement",
         Script{Opened(), ExpectLine("K3 UID FETCH 5 BODY.PEEK[]"),
                Reply("* 1 FETCH (UID 5 BODY[] {1000000000000000}"), Silence()},
         [](HostileImapTest& t) -> QCoro::Task<void> {
             // 7 is the UIDVALIDITY that Opened announces and 5 is the UID, as the expected K3
             // line shows.
             co_await t.Open();
             (void)co_await t.session->ReadMessage(7, 5);
         },
         "The mail server announced a literal of 1000000000000000 bytes, more than the 67108864 "
         "bytes this program takes, so the connection was closed.",
         kOpenWire + "K3 UID FETCH 5 BODY.PEEK[]\r\n"});
    // The literal is split after \x01 because a hex escape takes in the hex digits that follow,
    // and the "d" of "down" is one. The control character reaches the error text as U+FFFD.
    cases.push_back({"BYE in the middle of a command ends it with the server's text",
                     Script{CheckStart(), Reply("* 1 FETCH (UID 1 RFC822.SIZE 10)"),
                            Reply("* BYE Server shutting \x01"
                                  "down"),
                            Close()},
                     OpenAndCheck, "The mail server ended the session: Server shutting \uFFFDdown",
                     kCheckWire});
    // The FETCH line is good data, but K4 is never completed. The time-out of 1000 ms appears in
    // the text as 1 second, and the row is marked as waiting because it lasts that long.
    cases.push_back({"a tag that never comes back times out",
                     Script{CheckStart(), Reply("* 1 FETCH (UID 1 RFC822.SIZE 10)"), Silence()},
                     OpenAndCheck,
                     "127.0.0.1 port %port did not answer UID FETCH within 1 seconds.", kCheckWire,
                     1000, true});
    // Only K1 is open when K7 is answered. The session gives up at once instead of passing over
    // the line and waiting for K1.
    cases.push_back(
        {"the answer to another tag",
         Script{Greeting(kGreeting), ExpectLine(kLogin), Reply("K7 OK logged in"), Silence()},
         [](HostileImapTest& t) { return t.Open(); },
         "The mail server answered a command that was not sent, so the connection "
         "was closed.",
         kLogin + "\r\n"});
    // The expected wire is empty: when the upgrade is not offered, no command leaves the client,
    // let alone the password.
    cases.push_back({"STARTTLS asked for and not offered: the login is not sent",
                     Script{Greeting("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready"), Silence()},
                     [](HostileImapTest& t) { return t.Open(TlsUse::Upgradable); },
                     "127.0.0.1 port %port does not offer STARTTLS, so the login was not sent.",
                     ""});
    // An IMAP greeting starts with "* ", not with "+OK". The wire is empty here too, since the
    // greeting is judged before anything is sent.
    cases.push_back({"a greeting that is not IMAP's", Script{Greeting("+OK POP3 ready"), Silence()},
                     [](HostileImapTest& t) { return t.Open(); },
                     "127.0.0.1 port %port did not greet as an IMAP server does.", ""});
    // The code in square brackets is left out of the error, which shows only the server's words
    // behind it.
    cases.push_back(
        {"the login refused",
         Script{Greeting(kGreeting), ExpectLine(kLogin),
                Reply("K1 NO [AUTHENTICATIONFAILED] Authentication failed."), Silence()},
         [](HostileImapTest& t) { return t.Open(); },
         "The mail server refused the login: Authentication failed.", kLogin + "\r\n"});
    Run(cases);
}

TEST_F(HostileImapTest, AFloodWhileIdleIsReadAndForgotten) {
    std::vector<Case> cases;
    cases.push_back(
        {"16 MiB of untagged responses while idle",
         Script{Opened(), ExpectLine("K3 IDLE"), Reply("+ idling"), ExpectLine("DONE"),
                Reply("K3 OK idle done"), ExpectLine("K4 NOOP"), Reply("K4 OK"),
                ExpectLine("K5 " + kFetch), Reply("* 1 FETCH (UID 4 RFC822.SIZE 10)"),
                Reply("K5 OK")},
         [](HostileImapTest& t) -> QCoro::Task<void> {
             co_await t.Open();
             int pushes = 0;
             QTimer enough;  // also the handlers' context: they go when it does
             QObject::connect(t.session.get(), &ImapSession::MailboxGrew, &enough,
                              [&pushes] { ++pushes; });
             // The feed waits for the session to report that it is idling, so the flood falls into
             // the IDLE and not into the commands before it.
             QObject::connect(t.session.get(), &ImapSession::Idling, &enough, [&t] {
                 t.Feed(
                     QByteArray("* 3 EXISTS\r\n* 1 RECENT\r\n* OK [ALERT] x\r\n").repeated(1000));
             });
             QObject::connect(&enough, &QTimer::timeout, [&] {
                 // Feed got no total, so this handler decides when 16 MiB have been handed over.
                 if (t.fed < (qint64(16) << 20)) return;
                 // The feed ends before StopIdle because DONE makes the script answer K3; a chunk
                 // sent after that answer would land in the middle of the next command.
                 t.EndFeed();
                 enough.stop();
                 t.session->StopIdle();
             });
             enough.start(5);
             // Returns once K3 is answered. That answer stands behind the queued flood in the
             // stream, so the flood has been read by then.
             co_await t.session->Idle();
             // A chunk is 40,000 bytes with 1000 EXISTS lines, so 16 MiB take 420 chunks and some
             // 420,000 such lines. The bound lies below that, yet is reached only if a repeated "3
             // EXISTS" counts each time.
             EXPECT_GT(pushes, 300'000);
             // The session goes on: the next command is answered as it should be.
             (void)co_await t.session->Check({});
         },
         "", kOpenWire + "K3 IDLE\r\nDONE\r\nK4 NOOP\r\nK5 " + kFetch + "\r\n", 3000, true});
    Run(cases);
}

TEST_F(HostileImapTest, WithoutUidPlusNothingIsExpungedUnlessAllowed) {
    // Without UIDPLUS there is no UID EXPUNGE, which removes only the messages it names. Plain
    // EXPUNGE removes each message marked \Deleted, including those that another client has
    // marked.
    const QByteArray noUidPlus = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready";
    std::vector<Case> cases;
    // The refusal comes back as an outcome and not as an ImapError, so `error` is empty and the
    // wire ends with the opening of the folder.
    cases.push_back({"only the chosen ones: nothing is sent",
                     Script{Opened(noUidPlus, "IMAP4rev1"), Silence()},
                     [](HostileImapTest& t) -> QCoro::Task<void> {
                         co_await t.Open();
                         const QList<quint32> uids{1, 2};
                         const ImapDeleteOutcome outcome = co_await t.session->Delete(7, uids);
                         EXPECT_EQ(outcome, ImapDeleteOutcome::WouldRemoveOthers);
                     },
                     "", kOpenWire});
    // EXAMINE opened the folder read-only, so marking needs a SELECT first, and the EXAMINE at the
    // end goes back to read-only. Both EXPUNGE lines say 1 because the second message moves up to
    // number 1 once the first is gone.
    cases.push_back(
        {"allowed: SELECT, STORE, EXPUNGE, EXAMINE",
         Script{Opened(noUidPlus, "IMAP4rev1"), ExpectLine("K3 SELECT \"INBOX\""),
                Reply("* OK [UIDVALIDITY 7] ok"), Reply("K3 OK [READ-WRITE] done"),
                ExpectLine("K4 UID STORE 1,2 +FLAGS.SILENT (\\Deleted)"), Reply("K4 OK"),
                ExpectLine("K5 EXPUNGE"), Reply("* 1 EXPUNGE"), Reply("* 1 EXPUNGE"),
                Reply("K5 OK"), ExpectLine("K6 EXAMINE \"INBOX\""),
                Reply("* OK [UIDVALIDITY 7] ok"), Reply("K6 OK [READ-ONLY] done"), Silence()},
         [](HostileImapTest& t) -> QCoro::Task<void> {
             co_await t.Open();
             // Out of order and with a duplicate: the STORE line has to name them as "1,2".
             const QList<quint32> uids{2, 1, 2};
             const ImapDeleteOutcome outcome =
                 co_await t.session->Delete(7, uids, ImapExpunge::AllowPlainExpunge);
             EXPECT_EQ(outcome, ImapDeleteOutcome::Removed);
         },
         "",
         kOpenWire + "K3 SELECT \"INBOX\"\r\nK4 UID STORE 1,2 +FLAGS.SILENT (\\Deleted)\r\n"
                     "K5 EXPUNGE\r\nK6 EXAMINE \"INBOX\"\r\n"});
    // The caller holds UIDs from folder state 7 and SELECT reports 8, so UID 1 may now be another
    // message. No STORE goes out, and the folder is still put back to read-only. UIDPLUS is
    // offered here, so the refusal of the first row plays no part.
    cases.push_back(
        {"the folder was rebuilt meanwhile: nothing is marked",
         Script{Opened(), ExpectLine("K3 SELECT \"INBOX\""), Reply("* OK [UIDVALIDITY 8] ok"),
                Reply("K3 OK [READ-WRITE] done"), ExpectLine("K4 EXAMINE \"INBOX\""),
                Reply("* OK [UIDVALIDITY 8] ok"), Reply("K4 OK [READ-ONLY] done"), Silence()},
         [](HostileImapTest& t) -> QCoro::Task<void> {
             co_await t.Open();
             const QList<quint32> uids{1};
             (void)co_await t.session->Delete(7, uids);
         },
         "The folder on the mail server was rebuilt; check it again.",
         kOpenWire + "K3 SELECT \"INBOX\"\r\nK4 EXAMINE \"INBOX\"\r\n"});
    Run(cases);
}

// The token login's hook: AUTHENTICATE with the mechanism and initial response it is given,
// on the command line with SASL-IR or after the first continuation without it, and the
// server's error status handed to the hook, whose answer ends the exchange.
TEST_F(HostileImapTest, TokenLoginThroughTheSaslHook) {
    // Static, so that the hook can write to it without a capture and it outlives the sessions that
    // hold the hook.
    static QByteArray challenge;
    // A coroutine's frame keeps its parameters but not the captures of its lambda, so this one
    // captures nothing and takes what it needs from `t`.
    auto open = [](HostileImapTest& t) -> QCoro::Task<void> {
        ImapAccount account = t.Account();
        account.sasl = ImapSaslLogin{"XOAUTH2", "dG9rZW4=", [](QByteArrayView status) {
                                         // The view is copied because the text is compared only
                                         // after Run, when the session is gone. It is the server's
                                         // text as sent, still in base64.
                                         challenge = status.toByteArray();
                                         return QByteArray();
                                     }};
        co_await t.session->Open(std::move(account));
    };
    std::vector<Case> cases;
    // The token went out on the command line, so the "+" can only carry the server's status. The
    // hook's empty answer is the bare CRLF at the end of the wire, and only after it does the
    // script send its NO.
    cases.push_back({"refused token, SASL-IR",
                     Script{Greeting("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready"),
                            ExpectLine("K1 AUTHENTICATE XOAUTH2 dG9rZW4="),
                            Reply("+ eyJzdGF0dXMiOiI0MDEifQ=="), ExpectLine(""),
                            Reply("K1 NO [AUTHENTICATIONFAILED] Invalid credentials"), Silence()},
                     open, "The mail server refused the login: Invalid credentials",
                     "K1 AUTHENTICATE XOAUTH2 dG9rZW4=\r\n\r\n"});
    // Here the first "+" is empty and asks for the token, which goes out on a line of its own.
    cases.push_back(
        {"taken token, without SASL-IR",
         Script{Greeting("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready"),
                ExpectLine("K1 AUTHENTICATE XOAUTH2"), Reply("+ "), ExpectLine("dG9rZW4="),
                Reply("K1 OK [CAPABILITY IMAP4rev1 IDLE] done"), ExpectLine("K2 EXAMINE \"INBOX\""),
                Reply("K2 OK [READ-ONLY] done"), Silence()},
         open, "", "K1 AUTHENTICATE XOAUTH2\r\ndG9rZW4=\r\nK2 EXAMINE \"INBOX\"\r\n"});
    Run(cases);
    // This also covers the second row: had its empty "+" been handed to the hook, the value left
    // by the first row would have been overwritten.
    EXPECT_EQ(challenge, "eyJzdGF0dXMiOiI0MDEifQ==");
}

// Stop, Close and the session's end while a step waits: the step ends at once, and nothing
// of a destroyed session is touched (the sanitizer build checks that).
TEST_F(HostileImapTest, EveryWaitCanBeEnded) {
    enum class How { Abandon, Close, Destroy, StopIdle };
    for (const How how : {How::Abandon, How::Close, How::Destroy, How::StopIdle}) {
        SCOPED_TRACE(int(how));
        // StopIdle needs a session in IDLE; the other three end a check whose FETCH is never
        // answered.
        server = std::make_unique<ScriptedServer>(
            how == How::StopIdle ? Script{Opened(), ExpectLine("K3 IDLE"), Silence()}
                                 : Script{CheckStart(), Silence()});
        session = std::make_unique<ImapSession>();
        session->SetTimeout(0);  // no time-out: only the ending ends the wait
        WaitFor(Open());
        bool ended = false;
        QString error;
        // Takes a plain pointer and does not touch it after the await, since by then Destroy has
        // deleted the session. The two references point to locals of the loop body, which stay
        // alive until the task has been waited for below.
        auto run = [](ImapSession* s, bool idle, bool& done, QString& why) -> QCoro::Task<void> {
            try {
                if (idle)
                    co_await s->Idle();
                else
                    (void)co_await s->Check({});
            } catch (const ImapError& e) {
                why = e.message();
            }
            done = true;
        };
        // A QCoro task starts when it is called, so the command is under way when this returns.
        QCoro::Task<void> task = run(session.get(), how == How::StopIdle, ended, error);
        // The ending must meet a real wait, so the test goes on only when the command has reached
        // the server.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return server->Received().endsWith(how == How::StopIdle ? "K3 IDLE\r\n"
                                                                        : kFetch + "\r\n");
            },
            2000));
        // Gives a step that would end by itself the time to do so, which the next line would then
        // show.
        QTest::qWait(20);
        EXPECT_FALSE(ended);
        QElapsedTimer clock;
        clock.start();
        switch (how) {
            case How::Abandon:
                session->Abandon();
                break;
            case How::Close:
                session->Close();
                break;
            case How::Destroy:
                session.reset();
                break;
            case How::StopIdle:
                session->StopIdle();
                break;
        }
        // The script is silent after IDLE, so the test plays the server by hand from here.
        if (how == How::StopIdle) {
            // Before the server has taken IDLE, StopIdle waits for its "+", then says DONE.
            server->SendNow("+ idling\r\n");
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return server->Received().endsWith("DONE\r\n"); }, 2000));
            server->SendNow("K3 OK done\r\n");
        }
        // This holds for Destroy too: the waiting coroutine must be resumed with an error and not
        // left hanging.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 2000));
        EXPECT_LT(clock.elapsed(), 1000);
        EXPECT_EQ(error.toStdString(), how == How::StopIdle ? "" : "The command was stopped.");
        // The pointer is null after Destroy, so only Abandon and Close are asked here, and both
        // must leave the session closed.
        if (session && how != How::StopIdle) {
            EXPECT_FALSE(session->IsOpen());
        }
        WaitFor(std::move(task));
        session.reset();
        server.reset();
    }
}

}  // namespace
