// A password (or an OAuth2 access token) given by a command of the user's: the command line
// of [Personal] "Password Command" is run, and the first line of what it writes to standard
// output is the secret.
//
// The command line is the user's own, but it is never given to a shell: it is split into a
// program and its arguments by QProcess::splitCommand (blanks separate words, double quotes
// group them, three double quotes stand for one), so that no shell character means anything.
// The program gets no standard input (the null device) and runs at most
// PasswordCommandLimits::timeoutMs; it is killed after that. Its standard output is read
// only up to PasswordCommandLimits::maxOutput bytes: more is an error, and the program is
// killed. Of its standard error only the last bytes are kept, for the error text.
//
// The secret is never written anywhere by this module: not logged, not in an error text (a
// line of standard error that holds it has it replaced), and the buffers that held it are
// overwritten once it has been taken. Everything runs on the thread that owns the object;
// nothing here blocks it.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <memory>

namespace kel {

struct PasswordCommandLimits {
    // Longest run before the program is killed, in milliseconds.
    int timeoutMs = 20000;
    // Most bytes of standard output taken; a program that writes more fails.
    qsizetype maxOutput = 64 * 1024;
    // Characters of the end of standard error that an error text shows.
    qsizetype shownErrorChars = 300;
};

class PasswordCommand : public QObject {
    Q_OBJECT
  public:
    explicit PasswordCommand(QObject* parent = nullptr);
    // A program still running is killed; Finished is not emitted then.
    ~PasswordCommand() override;
    PasswordCommand(const PasswordCommand&) = delete;
    PasswordCommand& operator=(const PasswordCommand&) = delete;

    void SetLimits(const PasswordCommandLimits& limits) { limits_ = limits; }

    // Starts the command line `commandLine` and returns at once. Finished is emitted exactly
    // once for each Start, never from inside Start (a command line that is empty or whose
    // program can not be started is reported from the event loop). A Start while one runs
    // kills that one first, without its Finished.
    void Start(const QString& commandLine);

    // Kills a running command; Finished is then emitted with Failed() true and
    // WasCancelled() true. Nothing when none runs.
    void Cancel();

    bool IsRunning() const { return running_; }

    // After Finished: whether a secret was got, and otherwise why not.
    bool Succeeded() const { return succeeded_; }
    bool Failed() const { return !running_ && !succeeded_ && started_; }
    bool WasCancelled() const { return cancelled_; }
    // A sentence for the user naming the command's program, what went wrong (its exit
    // status, a signal, the time-out, no output, too much output, a start failure) and the
    // end of its standard error (control characters dropped); never any of its standard
    // output. Empty after a success.
    QString ErrorText() const { return error_; }

    // The secret: the first line of standard output without its CR LF or LF, given once and
    // forgotten here (a second call gives ""). Empty unless Succeeded().
    QString TakeSecret();

  signals:
    void Finished();

  private:
    void OnReadyOutput();
    void OnReadyError();
    void OnProcessFinished(int exitCode, QProcess::ExitStatus status);
    void OnProcessError(QProcess::ProcessError error);
    void OnTimeout();
    // Ends the run with `error` (empty: success), kills the program when it still runs, and
    // emits Finished.
    void Finish(const QString& error);
    void Forget();
    QString Failure(const QString& what) const;

    PasswordCommandLimits limits_;
    std::unique_ptr<QProcess> process_;
    QTimer deadline_;
    QString program_;
    QByteArray output_;
    QByteArray errorTail_;
    QString secret_;
    QString error_;
    bool running_ = false;
    bool started_ = false;
    bool succeeded_ = false;
    bool cancelled_ = false;
    quint64 run_ = 0;  // counts the Starts; a queued report of an earlier one is dropped
};

}  // namespace kel
