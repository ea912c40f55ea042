// The password command (platform/password_command.h) with real programs: the stand-in
// tests/support/password_tool.sh and programs that do not exist. What it gives, and what the
// user is told when it fails: the program, the exit status, the end of standard error, never
// the secret.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "platform/password_command.h"
#include "support/qt_printers.h"

using namespace kel;

namespace {

// The path goes unquoted to the head of each command line, and command lines are split into words
// at spaces, so the scripts directory must have a path without spaces.
const QString kTool = QStringLiteral(KEL_TEST_SCRIPTS_DIR "/password_tool.sh");
// Must stay the same as what the tool prints for "ok" and "crlf"; the check that errors never
// contain the secret looks for this text too.
const QString kSecret = QStringLiteral("s3cret-token");

// What one run left behind, copied out because the command object ends with RunCommand.
struct Outcome {
    bool finished = false;
    // Counted after one more turn of the event loop, so a second Finished that was queued behind
    // the first shows up as 2.
    int finishedCount = 0;
    bool succeeded = false;
    QString secret;
    QString error;
};

// Runs one command line to its end on a fresh object. The spy is attached before Start, so a
// signal sent too early is recorded rather than lost.
Outcome RunCommand(const QString& commandLine, const PasswordCommandLimits& limits = {}) {
    PasswordCommand command;
    command.SetLimits(limits);
    QSignalSpy finished(&command, &PasswordCommand::Finished);
    command.Start(commandLine);
    Outcome outcome;
    // Nothing is reported from inside Start.
    EXPECT_EQ(finished.count(), 0);
    // Holds for an empty command line and a missing program as well: those failures also arrive
    // later, through Finished.
    EXPECT_TRUE(command.IsRunning());
    // The wait outlasts the command's own limit by 10 s (300 ms gives 10300), so that limit acts
    // first. QSignalSpy::wait counts only signals that arrive during the wait; the count covers
    // one that came before it.
    outcome.finished = finished.wait(limits.timeoutMs + 10000) || finished.count() > 0;
    outcome.succeeded = command.Succeeded();
    // Taken after a failed run too, so that the failure cases can check that nothing is handed
    // out.
    outcome.secret = command.TakeSecret();
    outcome.error = command.ErrorText();
    // Finished comes once.
    QTest::qWait(0);
    outcome.finishedCount = int(finished.count());
    return outcome;
}

TEST(PasswordCommand, GivesTheFirstLineOfOutput) {
    struct Case {
        const char* name;
        QString commandLine;
        QString secret;
    } cases[] = {
        {"first line", kTool + " ok", kSecret},
        {"cr lf stripped", kTool + " crlf", kSecret},
        // Words as QProcess::splitCommand makes them; no shell sees "$HOME;x".
        {"no shell", kTool + " args \"a b\" $HOME;x", "[a b|$HOME;x]"},
        // Standard input is the null device: a read ends at once.
        {"no input", kTool + " stdin", "got:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = RunCommand(c.commandLine);
        // Ends the whole test, not just this case: without Finished the other fields say nothing.
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.finishedCount, 1);
        EXPECT_TRUE(outcome.succeeded) << outcome.error.toStdString();
        EXPECT_EQ(outcome.secret, c.secret);
        EXPECT_EQ(outcome.error, "");
    }
}

// Error texts are compared whole, so a change of wording must be made here too. In the echo case
// the tool's error output holds the secret, and the message shows "..." in its place.
TEST(PasswordCommand, FailuresNameTheProgramAndNeverTheSecret) {
    PasswordCommandLimits quick;
    // Short enough to keep the test quick; the message gives it in seconds, 300 ms as "0.3
    // seconds".
    quick.timeoutMs = 300;
    struct Case {
        const char* name;
        QString commandLine;
        // {} takes the default limits, which the 65536 bytes in the "too much" text depend on.
        PasswordCommandLimits limits;
        QString error;
    } cases[] = {
        // The end of standard error, one line, control characters dropped.
        {"exit status",
         kTool + " fail",
         {},
         "The password command \"" + kTool +
             "\" ended with exit status 3.\r\rIts error output "
             "ended with: first no [31mluck today"},
        {"secret echoed on stderr",
         kTool + " echo",
         {},
         "The password command \"" + kTool +
             "\" ended with exit status 1.\r\rIts error output "
             "ended with: cannot use ... here"},
        {"signal",
         kTool + " signal",
         {},
         "The password command \"" + kTool + "\" was ended by signal 9."},
        {"time-out", kTool + " sleep", quick,
         "The password command \"" + kTool +
             "\" did not finish within 0.3 seconds, so it was "
             "stopped."},
        {"too much",
         kTool + " flood",
         {},
         "The password command \"" + kTool +
             "\" wrote more than 65536 bytes of output, more "
             "than a password can be."},
        {"empty line",
         kTool + " empty",
         {},
         "The password command \"" + kTool +
             "\" gave no password: the first line of its output "
             "is empty."},
        {"no output",
         kTool + " silent",
         {},
         "The password command \"" + kTool +
             "\" gave no password: the first line of its output "
             "is empty."},
        {"empty command", "  ", {}, "The password command is empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = RunCommand(c.commandLine, c.limits);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.finishedCount, 1);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.secret, "");
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_FALSE(outcome.error.contains(kSecret));
        // The time-out ends the wait, not the program's own 30 s.
        EXPECT_LT(clock.elapsed(), 10000);
    }
}

TEST(PasswordCommand, AProgramThatDoesNotExist) {
    // An absolute path and a bare name, which has to be searched for in PATH.
    for (const QString& program :
         {QStringLiteral("/nonexistent/kelvadon-pass"), QStringLiteral("kelvadon-no-such-pass")}) {
        SCOPED_TRACE(program.toStdString());
        const Outcome outcome = RunCommand(program + " show mail");
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.finishedCount, 1);
        EXPECT_FALSE(outcome.succeeded);
        // Only the start is compared, since the reason after the colon comes from the system. The
        // closing quote right after the program shows that the arguments "show mail" are left out.
        EXPECT_TRUE(outcome.error.startsWith("The password command \"" + program +
                                             "\" could not be started: "))
            << outcome.error.toStdString();
    }
}

TEST(PasswordCommand, CancelKillsTheProgram) {
    PasswordCommand command;
    QSignalSpy finished(&command, &PasswordCommand::Finished);
    command.Start(kTool + " sleep");
    QElapsedTimer clock;
    clock.start();
    // Fires inside the wait below, once the program has had 50 ms to start. With the command as
    // context object, the timer cannot call Cancel on a destroyed command.
    QTimer::singleShot(50, &command, [&] { command.Cancel(); });
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(command.WasCancelled());
    EXPECT_FALSE(command.Succeeded());
    // A cancelled run still has an error text; WasCancelled is what tells it from a failure.
    EXPECT_EQ(command.ErrorText(), "The password command \"" + kTool + "\" was stopped.");
}

// TakeSecret empties what it returns, so a second call gives an empty string until another run
// succeeds.
TEST(PasswordCommand, TheSecretIsGivenOnce) {
    PasswordCommand command;
    QSignalSpy finished(&command, &PasswordCommand::Finished);
    command.Start(kTool + " ok");
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(command.TakeSecret(), kSecret);
    EXPECT_EQ(command.TakeSecret(), "");
    // A second run on the same object.
    command.Start(kTool + " token other");
    // The spy still holds the first run's signal, so its count would prove nothing here; wait is
    // true only for a new one.
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(command.TakeSecret(), "other");
}

}  // namespace
