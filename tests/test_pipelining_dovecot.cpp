// The pipelined header check against a real Dovecot, which lists PIPELINING: the same list
// as the lock-step check, with fewer sends. A timing of a large mailbox, pipelined against
// lock-step, runs on request (--gtest_also_run_disabled_tests; KELVADON_PIPELINE_COUNT sets
// the number of messages, 10,000 by default).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>
#include <cstdio>

#include "app/main_window.h"
#include "app/settings.h"
#include "mailbox/mail_check.h"
#include "support/dovecot_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// Gives the server the user ann with `count` small messages, each with its own subject.
void Fill(DovecotServer& server, int count) {
    server.AddUser("ann", "s3cret");
    for (int n = 1; n <= count; ++n)
        server.AddMessage("ann", "From: Sender " + QByteArray::number(n % 97) +
                                     " <s@example.com>\nSubject: message " +
                                     QByteArray::number(n) + "\n\nbody\n");
}

struct CheckResult {
    QStringList lines;
    QStringList prompts;
    quint64 sends = 0;  // send operations of the whole session
    qint64 ms = 0;      // the check, from the click to the list
};

// One check of a new window (so no summary is kept from before), then the disconnect.
CheckResult Check(const DovecotServer& server, bool pipelining) {
    WindowHarness harness;
    EXPECT_TRUE(harness.config.isValid());
    FrmMain& window = harness.MakeWindow();
    harness.UseAccount("Ann", "s3cret", server.Port());
    window.Config().Pop3Pipelining = pipelining;
    window.show();
    CheckResult result;
    QElapsedTimer clock;
    clock.start();
    harness.ClickConnect();
    result.ms = clock.elapsed();
    result.lines = harness.ListLines();
    result.prompts = harness.prompts.MessageTexts();
    result.sends = window.Session().Socket().SendCount();
    harness.ClickConnect();
    return result;
}

TEST(PipeliningDovecot, ListsTheSameAsLockStepWithFewerSends) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    constexpr int kCount = 3 * kPipelineThreshold;
    Fill(server, kCount);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    const CheckResult lockStep = Check(server, false);
    const CheckResult pipelined = Check(server, true);

    ASSERT_EQ(lockStep.lines.size(), kCount) << server.LogText().toStdString();
    EXPECT_EQ(lockStep.lines.first(), "message 1, Sender 1");
    EXPECT_EQ(pipelined.lines, lockStep.lines);
    EXPECT_EQ(pipelined.prompts, QStringList{"New mail arrived."});
    EXPECT_EQ(pipelined.prompts, lockStep.prompts);
    // Lock-step sends one TOP at a time; pipelined, several in one send.
    EXPECT_LT(pipelined.sends * 2, lockStep.sends)
        << pipelined.sends << " against " << lockStep.sends;
    EXPECT_EQ(server.MessageFileCount("ann"), kCount);
}

// Run by hand: the time of a full check, pipelined and lock-step, in alternating rounds.
TEST(PipeliningDovecot, DISABLED_TimesALargeCheck) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    const int count = qEnvironmentVariableIsSet("KELVADON_PIPELINE_COUNT")
                          ? qEnvironmentVariableIntValue("KELVADON_PIPELINE_COUNT")
                          : 10000;
    Fill(server, count);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    Check(server, false);  // Dovecot indexes the mailbox at the first login
    for (int round = 1; round <= 3; ++round) {
        for (const bool pipelining : {true, false}) {
            const CheckResult r = Check(server, pipelining);
            ASSERT_EQ(r.lines.size(), count);
            std::printf("round %d %-10s %6lld ms, %llu sends\n", round,
                        pipelining ? "pipelined" : "lock-step", (long long)r.ms,
                        (unsigned long long)r.sends);
        }
    }
}

}  // namespace
