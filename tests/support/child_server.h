// Starting and watching a test server that runs as a child process of the test (the private
// Dovecot, the SMTP sink). Call these on the main thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

class QProcess;

namespace kel::test {

// Starts `process`, whose program, arguments and (when needed) environment and working folder
// the caller has set, as a child server: standard input from the null device, standard output
// and error together into the file `outputFile`, and SIGTERM from the kernel when the test
// process dies, so that a crashed or timed-out test leaves no server behind. True once the
// process runs; false when it did not start within `deadlineMs`, with
// "cannot run <program>: <reason>" in `*error` (not null). The caller keeps the process.
bool StartChildServer(QProcess& process, const QString& outputFile, int deadlineMs, QString* error);

// Ends a child server that may still run: SIGTERM, and SIGKILL when it has not ended within
// `deadlineMs`. Returns when it has ended (or a second deadline passed).
void StopChildServer(QProcess& process, int deadlineMs);

// Polls, with a deadline of `deadlineMs`, until `process` has ended or a connection to
// 127.0.0.1:`port` gets a greeting that starts with `expectedPrefix` (see GreetingArrives,
// which also sends `quitCommand`). True when the greeting came and the process still runs.
bool WaitForGreeting(const QProcess& process, quint16 port, const QByteArray& expectedPrefix,
                     const QByteArray& quitCommand, int deadlineMs);

// Calls `startOnce` until it succeeds, at most five times, as long as each failure says
// (through its `portTaken`) that the port it chose was taken by someone else between choosing
// and binding it. True when an attempt succeeded; otherwise the last attempt's reason is in
// `*error`.
bool StartRetryingTakenPorts(const std::function<bool(QString* error, bool* portTaken)>& startOnce,
                             QString* error);

// The text of the file `path` (a server's log or pid file, read as UTF-8); "" when it can not
// be read.
QString ReadText(const QString& path);

// The last `lines` lines of `text`: the end of a log, for a failure message.
QString TailLines(const QString& text, int lines);

}  // namespace kel::test
