/*
 * Runs a server process for a test, from launch to shutdown. StartChildServer only shows that the
 * program runs; WaitForGreeting then tells whether it answers on its port, and StopChildServer
 * ends it. ReadText and TailLines can turn the output file named at the start into a failure
 * message.
 */
#include "support/child_server.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

#include "support/line_client.h"

namespace kel::test {

bool StartChildServer(QProcess& process, const QString& outputFile, int deadlineMs,
                      QString* error) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(outputFile);
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec, so it has to be set before start(). The kernel ties
    // this signal to the end of the thread that made the child, not of the whole process, hence
    // the need for the main thread.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.start();
    if (process.waitForStarted(deadlineMs)) return true;
    *error = QStringLiteral("cannot run %1: %2").arg(process.program(), process.errorString());
    return false;
}

bool WaitForGreeting(const QProcess& process, quint16 port, const QByteArray& expectedPrefix,
                     const QByteArray& quitCommand, int deadlineMs) {
    const bool greeted = QTest::qWaitFor(
        [&] {
            return process.state() == QProcess::NotRunning ||
                   GreetingArrives(port, expectedPrefix, quitCommand);
        },
        deadlineMs);
    // The wait also ends when the process dies without a greeting, so the state is looked at
    // again.
    return greeted && process.state() != QProcess::NotRunning;
}

bool StartRetryingTakenPorts(const std::function<bool(QString* error, bool* portTaken)>& startOnce,
                             QString* error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool portTaken = false;
        if (startOnce(error, &portTaken)) return true;
        if (!portTaken) return false;
    }
    return false;
}

void StopChildServer(QProcess& process, int deadlineMs) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(deadlineMs)) {
        process.kill();
        process.waitForFinished(deadlineMs);
    }
}

QString ReadText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString TailLines(const QString& text, int lines) {
    QStringList all = text.split('\n');
    // A final line feed leaves an empty last element that counts as a line: "a\nb\n" with `lines`
    // 2 gives "b\n".
    if (all.size() > lines) all = all.mid(all.size() - lines);
    return all.join('\n');
}

}  // namespace kel::test
