// The timer's check against a real Dovecot that holds the maildrop's lock while a session is
// logged in (RFC 1939 section 8): mail delivered while the program's session is open, and
// while it is not, is told within one period; the session ends after its idle time, with
// QUIT, as the server's log shows; and meanwhile another client can log in.
//
// The period timer is driven faster than one minute (kTick below), with the same logic; the
// idle time is a real second. With KEL_REAL_MINUTE=1 in the environment the test runs
// instead at the real period of one minute and an idle time of 30 s, makes five deliveries
// in each state and prints the time from each delivery to its notice and how long each check
// held the maildrop (about 11 minutes; not for CI).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdio>

#include "app/main_window.h"
#include "support/dovecot_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

bool RealMinute() { return qEnvironmentVariableIntValue("KEL_REAL_MINUTE") == 1; }

// Another mail program's session, with Python's poplib: login, STAT and QUIT. Started at
// once; the test's event loop runs while it is awaited.
class SecondClient {
  public:
    explicit SecondClient(quint16 port) {
        python_.setProcessChannelMode(QProcess::MergedChannels);
        python_.start("python3",
                      {"-c",
                       "import poplib, sys\n"
                       "try:\n"
                       "    p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
                       "    p.user('ann'); p.pass_('s3cret'); print(p.stat()); p.quit()\n"
                       "except Exception as e:\n"
                       "    print(e); sys.exit(1)\n",
                       QString::number(port)});
    }
    // Waits (the event loop running) for its end; true when it logged in and read STAT.
    bool LoggedIn(int timeoutMs = 30000) {
        if (!QTest::qWaitFor([&] { return python_.state() == QProcess::NotRunning; }, timeoutMs))
            return false;
        said_ = QString::fromUtf8(python_.readAll()).trimmed();
        return python_.exitStatus() == QProcess::NormalExit && python_.exitCode() == 0;
    }
    bool Running() const { return python_.state() != QProcess::NotRunning; }
    std::string Said() const { return said_.toStdString(); }

  private:
    QProcess python_;
    QString said_;
};

class TimerCheckDovecot : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        KEL_REQUIRE_DOVECOT(server_);
        ASSERT_TRUE(config.isValid());
        server_.AddUser("ann", "s3cret");
        // The lock of RFC 1939 section 8: a second login fails while a session is open.
        server_.AddConfigLine("pop3_lock_session = yes");
        server_.AddMessage("ann", "From: Bob <bob@example.com>\nSubject: first\n\nbody\n");
        QString error;
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
        MakeWindow();
        UseAccount("ann", "s3cret", server_.Port());
        window->MnuOptionsActivateRules->setChecked(false);
        window->Config().CheckPeriod = 1;
        // At the real minute the idle time is half of it, so that both states last.
        window->Config().IdleSeconds = RealMinute() ? 30 : 1;
        window->show();
        window->Timer1->setInterval(tickMs_);
        window->Timer1->start();
    }
    void TearDown() override { window.reset(); }

    int Notices() const { return int(prompts.MessageTexts().count("New mail arrived.")); }
    // The user reads the notice and closes it, so that the next one is a box of its own
    // (a notice still open would only be updated).
    void Dismiss() { prompts.CloseWaiting("New mail arrived.", MsgResult::Ok); }
    bool Connected() const { return window->Session().Socket().IsConnected(); }

    // Delivers a message and waits for its notice: the milliseconds between them, -1 when no
    // notice came within two periods.
    qint64 DeliverAndWait(int n) {
        const int before = Notices();
        server_.AddMessage("ann", "From: Bob <bob@example.com>\nSubject: m" +
                                      QByteArray::number(n) + "\n\nbody\n");
        QElapsedTimer delivered;
        delivered.start();
        if (!QTest::qWaitFor([&] { return Notices() > before; }, 2 * tickMs_ + 10000)) return -1;
        const qint64 elapsed = delivered.elapsed();
        Dismiss();
        return elapsed;
    }

    // The seconds each session of the log stayed logged in: from its login to "Logged out",
    // paired by the process id.
    QList<qint64> SessionSeconds() const {
        QList<qint64> seconds;
        QHash<QString, QDateTime> login;
        static const QRegularExpression stamp(QStringLiteral("^(\\w{3} +\\d+ \\d\\d:\\d\\d:\\d\\d) "));
        static const QRegularExpression mpid(QStringLiteral("mpid=(\\d+)"));
        static const QRegularExpression pid(QStringLiteral("pop3\\(ann\\)<(\\d+)>"));
        for (const QString& line : server_.LogText().split(u'\n')) {
            const QRegularExpressionMatch m = stamp.match(line);
            if (!m.hasMatch()) continue;
            const QDateTime at = QDateTime::fromString(m.captured(1).simplified(), "MMM d HH:mm:ss");
            if (line.contains("Login: user=<ann>")) login.insert(mpid.match(line).captured(1), at);
            const QString ended = pid.match(line).captured(1);
            if (line.contains("Disconnected: Logged out") && login.contains(ended))
                seconds.append(login.value(ended).secsTo(at));
        }
        return seconds;
    }

    DovecotServer server_;
    const int tickMs_ = RealMinute() ? 60000 : 3000;
};

}  // namespace

TEST_F(TimerCheckDovecot, NewMailIsToldWithinOnePeriodAndTheMaildropIsFreeWhileIdle) {
    // The first check, at the first tick.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Notices() == 1; }, tickMs_ + 10000))
        << server_.LogText().toStdString();
    Dismiss();
    const int rounds = RealMinute() ? 5 : 1;
    QList<qint64> whileConnected, whileIdle;
    for (int round = 0; round < rounds; ++round) {
        // Delivered while the session of the check is still open (within its idle time).
        ASSERT_TRUE(Connected());
        EXPECT_TRUE(window->Session().EndsWhenIdle());
        // Another mail program that logs in now waits for the lock until the session ends.
        SecondClient waiting(server_.Port());
        QTest::qWait(300);
        EXPECT_TRUE(waiting.Running() && Connected()) << waiting.Said();
        const qint64 a = DeliverAndWait(2 * round + 2);
        ASSERT_GE(a, 0) << "no notice for mail delivered while connected";
        whileConnected.append(a);
        // The session ends after its idle time; then the maildrop is free.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Connected(); },
                                    window->Config().IdleSeconds * 1000 + 5000));
        EXPECT_FALSE(window->BtnConnect->isChecked());
        // Dovecot lets a login wait some seconds for the lock: within the short idle time of
        // the fast run it gets in once the session ended; at the real minute it gives up
        // ("[IN-USE]") long before.
        EXPECT_EQ(waiting.LoggedIn(), !RealMinute()) << waiting.Said();
        SecondClient idle(server_.Port());
        EXPECT_TRUE(idle.LoggedIn()) << idle.Said();
        // Delivered while no session is open.
        const qint64 b = DeliverAndWait(2 * round + 3);
        ASSERT_GE(b, 0) << "no notice for mail delivered while not connected";
        whileIdle.append(b);
    }
    // Within one period and the time of a check (70 s for a period of one minute).
    for (qint64 ms : whileConnected + whileIdle) EXPECT_LE(ms, tickMs_ + (RealMinute() ? 10000 : 1500));
    // Each session of the program ended with QUIT within its idle time (and the time of its
    // check), as the server saw it; the log counts whole seconds.
    const QList<qint64> held = SessionSeconds();
    EXPECT_GE(held.size(), 2 * rounds + 1) << server_.LogText().toStdString();
    for (qint64 s : held) EXPECT_LE(s, window->Config().IdleSeconds + 2) << server_.LogText().toStdString();
    if (RealMinute()) {
        auto print = [](const char* what, const QList<qint64>& ms) {
            std::printf("%s:", what);
            for (qint64 v : ms) std::printf(" %.1f s", v / 1000.0);
            std::printf("\n");
        };
        print("delivery to notice, connected", whileConnected);
        print("delivery to notice, not connected", whileIdle);
        std::printf("maildrop held per session (log, whole seconds):");
        for (qint64 s : held) std::printf(" %lld", static_cast<long long>(s));
        std::printf("\n");
    }
}
