// Two POP3 sessions side by side, each with its own server and its own view, on one thread:
// a session that waits (on a silent server) holds nobody else up, and Stop on one, or its
// destruction while it waits, leaves the other's dialogue, lines and connection as they were.
// The sanitizer build runs it too, and fails on any use of the destroyed session.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/settings.h"
#include "mailbox/pop3_session.h"
#include "rules/rule_table.h"
#include "support/qt_printers.h"
#include "support/recording_mailbox_view.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"

using namespace kel;
using namespace kel::test;

namespace {

// One account: its server, its prompts, its view and its session.
struct Side {
    explicit Side(const Script& script) : server(script) {
        settings.Account = "u@127.0.0.1";
        settings.Pop3Port = server.port();
        settings.PopPassword = "p";
        session = std::make_unique<Pop3Session>(view, prompts, settings, rules);
        view.Attach(*session);
    }
    ~Side() { session.reset(); }
    bool Busy() const { return session && session->DialogueRunning(); }

    ScriptedServer server;
    ScriptedPrompts prompts;
    RecordingMailboxView view;
    Settings settings;
    RuleList rules = RuleList(1);
    std::unique_ptr<Pop3Session> session;
};

Script WaitsAfterUser() { return Script{Greeting("+OK ready"), ExpectLine("user u"), Silence()}; }

// The check of two messages of Bea, after the login; with `hold`, the server holds back its
// answer to USER until the test releases it.
Script CheckOfTwo(bool hold) {
    Script script{Greeting("+OK ready"), ExpectLine("user u")};
    if (hold) script = Script{script, Hold()};
    return Script{script,
                  Reply("+OK"),
                  ExpectLine("PASS p"),
                  Reply("+OK"),
                  ExpectLine("STAT"),
                  Reply("+OK 2 900"),
                  NoUidl(),
                  ExpectLine("TOP 1 0"),
                  TopReply("From: Bea <bea@example.com>\r\nSubject: b-one\r\n"),
                  ExpectLine("TOP 2 0"),
                  TopReply("From: Bea <bea@example.com>\r\nSubject: b-two\r\n"),
                  Pop3Quit()};
}

}  // namespace

TEST(SideBySide, AWaitingSessionHoldsUpNoOtherAndStopEndsOnlyItsOwn) {
    enum class End { Stop, Destroyed };
    struct Row {
        const char* name;
        // The other server holds back its answer to USER, so that this one ends while both
        // sessions wait; else the other's check has ended when this one ends.
        bool otherWaits;
        End end;  // how the waiting session ends
    };
    const Row rows[] = {
        {"the other's check ends while this one waits", false, End::Stop},
        {"Stop on this one while the other waits", true, End::Stop},
        {"this one's session destroyed while both wait", true, End::Destroyed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Side silent(WaitsAfterUser());
        Side other(CheckOfTwo(row.otherWaits));
        QElapsedTimer clock;
        clock.start();
        // Each command returns at once; both dialogues then run on this thread's event loop.
        silent.view.SetConnectButtonDown(true);
        other.view.SetConnectButtonDown(true);
        ASSERT_TRUE(silent.Busy());
        ASSERT_TRUE(other.Busy());

        if (row.otherWaits) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return other.server.Holding(); }, 3000));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return silent.server.Received().endsWith("user u\r\n"); }, 3000));
            if (row.end == End::Stop)
                silent.session->RequestStop();
            else
                silent.session.reset();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !silent.Busy(); }, 1000));
            // The suspended dialogue of a destroyed session ends at its next resumption.
            QTest::qWait(50);
            // The other still waits for its answer, its connection and dialogue untouched.
            EXPECT_TRUE(other.Busy());
            EXPECT_TRUE(other.session->Socket().IsConnected());
            EXPECT_TRUE(other.view.Lines().isEmpty());
            EXPECT_TRUE(other.prompts.MessageTexts().isEmpty());
            other.server.Release();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !other.Busy(); }, 3000));
        } else {
            // The other's check ends on time while this one still waits for its answer.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !other.Busy(); }, 3000));
            EXPECT_TRUE(silent.Busy());
            EXPECT_TRUE(silent.session->Socket().IsConnected());
            silent.session->RequestStop();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !silent.Busy(); }, 1000));
        }
        // Well before either time-out (10 s).
        EXPECT_LT(clock.elapsed(), 5000);

        // This one ended quietly (with QUIT after Stop; destroyed, its connection is gone),
        // and lists nothing.
        EXPECT_TRUE(silent.prompts.MessageTexts().isEmpty())
            << silent.prompts.MessageTexts().join(" | ").toStdString();
        EXPECT_TRUE(silent.view.Lines().isEmpty());
        if (row.end == End::Stop) {
            EXPECT_FALSE(silent.session->Socket().IsConnected());
            EXPECT_FALSE(silent.view.StatusShown());
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return silent.server.Received().endsWith("QUIT\r\n"); }, 1000))
                << Printable(silent.server.Received()).toStdString();
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return silent.server.ClientClosed(); }, 1000));
        }

        // The other lists its own messages and stays open, without a box.
        EXPECT_EQ(other.view.Lines(), (QStringList{"b-one, Bea", "b-two, Bea"}));
        EXPECT_TRUE(other.session->Socket().IsConnected());
        EXPECT_TRUE(other.view.Connected());
        EXPECT_FALSE(other.view.StatusShown());
        EXPECT_TRUE(other.prompts.MessageTexts().isEmpty())
            << other.prompts.MessageTexts().join(" | ").toStdString();
        EXPECT_FALSE(other.server.Received().contains("QUIT"));
        other.view.SetConnectButtonDown(false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return other.server.Finished(); }, 1000))
            << other.server.Describe().toStdString();
        EXPECT_TRUE(other.server.Failures().isEmpty())
            << other.server.Failures().join(" | ").toStdString();
        EXPECT_TRUE(silent.server.Failures().isEmpty())
            << silent.server.Failures().join(" | ").toStdString();
    }
}

namespace {

// A session destroyed while its check waits in the middle of a listing (the ids, under one
// time-out for the whole reply): the dialogue ends at its resumption without touching the
// session or its socket. The sanitizer build fails on any use of what was destroyed.
TEST(SideBySide, ASessionDestroyedMidListingIsLeftAlone) {
    Side side(Script{Greeting("+OK ready"), ExpectLine("user u"), Reply("+OK"),
                     ExpectLine("PASS p"), Reply("+OK"), ExpectLine("STAT"),
                     Reply("+OK 2 900"), ExpectLine("UIDL"), Send("+OK\r\n1 a\r\n"), Silence()});
    side.view.SetConnectButtonDown(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return side.server.Received().endsWith("UIDL\r\n"); }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return side.session->Socket().UnreadBytes() == 0; }, 3000));
    side.session.reset();
    // The wait is resumed by a zero timer that the socket's end started; this one comes after.
    bool resumed = false;
    QTimer::singleShot(0, [&] { resumed = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return resumed; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return side.server.ClientClosed(); }, 3000));
    EXPECT_TRUE(side.prompts.MessageTexts().isEmpty());
}

}  // namespace
