#include "platform/password_command.h"

#include "platform/prompts.h"

namespace kel {

namespace {

// Bytes of the end of standard error kept while the program runs; the error text shows at
// most PasswordCommandLimits::shownErrorChars of them.
constexpr qsizetype kErrorTailBytes = 4096;

// Overwrites the bytes of `bytes` (detached first, so that no shared copy is touched) and
// empties it.
void Wipe(QByteArray& bytes) {
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        bytes.clear();
        return;
    }
    bytes.fill('\0');
    bytes.clear();
}

// The first line of `output` without its line end (LF, and any CR before it).
QByteArray FirstLine(const QByteArray& output) {
    const qsizetype lf = output.indexOf('\n');
    qsizetype end = lf >= 0 ? lf : output.size();
    while (end > 0 && output[end - 1] == '\r') --end;
    return output.first(end);
}

}  // namespace

PasswordCommand::PasswordCommand(QObject* parent) : QObject(parent) {
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &PasswordCommand::OnTimeout);
}

PasswordCommand::~PasswordCommand() {
    if (process_) process_.release()->setParent(this);
    // The programs killed earlier whose end has not been seen yet, and the one running now:
    // a killed program ends at once, and its end is awaited so that none is left behind.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        process->disconnect(this);
        if (process->state() == QProcess::NotRunning) continue;
        process->kill();
        process->waitForFinished(1000);
    }
    Forget();
    secret_.fill(QChar(0));
}

void PasswordCommand::Forget() {
    Wipe(output_);
    Wipe(errorTail_);
}

void PasswordCommand::Start(const QString& commandLine) {
    if (process_) {
        process_->disconnect(this);
        QProcess* old = process_.release();
        old->setParent(this);
        if (old->state() == QProcess::NotRunning) {
            old->deleteLater();
        } else {
            connect(old, &QProcess::finished, old, &QObject::deleteLater);
            old->kill();
        }
    }
    deadline_.stop();
    Forget();
    secret_.fill(QChar(0));
    secret_.clear();
    error_.clear();
    ++run_;
    running_ = started_ = true;
    succeeded_ = cancelled_ = false;

    QStringList words = QProcess::splitCommand(commandLine);
    program_ = words.isEmpty() ? QString() : words.takeFirst();
    const quint64 run = run_;
    if (program_.isEmpty()) {
        QTimer::singleShot(0, this, [this, run] {
            if (run == run_) Finish(tr("The password command is empty."));
        });
        return;
    }
    output_.reserve(limits_.maxOutput + 1);
    process_ = std::make_unique<QProcess>();
    process_->setProgram(program_);
    process_->setArguments(words);
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    connect(process_.get(), &QProcess::readyReadStandardOutput, this,
            &PasswordCommand::OnReadyOutput);
    connect(process_.get(), &QProcess::readyReadStandardError, this,
            &PasswordCommand::OnReadyError);
    // Queued, so that nothing is reported from inside Start, whenever QProcess tells of a
    // failed start; a notice still queued for an earlier run is dropped.
    connect(
        process_.get(), &QProcess::finished, this,
        [this, run](int exitCode, QProcess::ExitStatus status) {
            if (run == run_) OnProcessFinished(exitCode, status);
        },
        Qt::QueuedConnection);
    connect(
        process_.get(), &QProcess::errorOccurred, this,
        [this, run](QProcess::ProcessError error) {
            if (run == run_) OnProcessError(error);
        },
        Qt::QueuedConnection);
    deadline_.start(limits_.timeoutMs);
    process_->start(QIODevice::ReadOnly);
}

void PasswordCommand::Cancel() {
    if (!running_) return;
    cancelled_ = true;
    Finish(tr("The password command \"%1\" was stopped.").arg(program_));
}

QString PasswordCommand::TakeSecret() {
    QString secret = secret_;
    secret_ = QString();
    return secret;
}

void PasswordCommand::OnReadyOutput() {
    if (!running_ || !process_) return;
    QByteArray chunk = process_->readAllStandardOutput();
    if (output_.size() + chunk.size() > limits_.maxOutput) {
        Wipe(chunk);
        Finish(Failure(tr("wrote more than %1 bytes of output, more than a password can be")
                           .arg(limits_.maxOutput)));
        return;
    }
    output_.append(chunk);
    Wipe(chunk);
}

void PasswordCommand::OnReadyError() {
    if (!running_ || !process_) return;
    errorTail_.append(process_->readAllStandardError());
    if (errorTail_.size() > kErrorTailBytes)
        errorTail_.remove(0, errorTail_.size() - kErrorTailBytes);
}

void PasswordCommand::OnProcessFinished(int exitCode, QProcess::ExitStatus status) {
    if (!running_) return;
    // What arrived with the end has not been announced yet.
    OnReadyOutput();
    if (!running_) return;
    OnReadyError();
    if (status == QProcess::CrashExit) {
        Finish(Failure(tr("was ended by signal %1").arg(exitCode)));
        return;
    }
    if (exitCode != 0) {
        Finish(Failure(tr("ended with exit status %1").arg(exitCode)));
        return;
    }
    QByteArray line = FirstLine(output_);
    if (line.isEmpty()) {
        Finish(Failure(tr("gave no password: the first line of its output is empty")));
        return;
    }
    secret_ = QString::fromUtf8(line);
    Wipe(line);
    Finish(QString());
}

void PasswordCommand::OnProcessError(QProcess::ProcessError error) {
    if (!running_ || error != QProcess::FailedToStart || !process_) return;
    Finish(tr("The password command \"%1\" could not be started: %2.")
               .arg(program_, process_->errorString()));
}

void PasswordCommand::OnTimeout() {
    if (!running_) return;
    Finish(Failure(
        tr("did not finish within %1 seconds, so it was stopped").arg(limits_.timeoutMs / 1000.0)));
}

QString PasswordCommand::Failure(const QString& what) const {
    QString text = tr("The password command \"%1\" %2.").arg(program_, what);
    // The end of standard error, as one line of printable text. A program that also wrote
    // its output there does not get it shown.
    QString tail = QString::fromUtf8(errorTail_);
    const QByteArray candidate = FirstLine(output_);
    if (!candidate.isEmpty()) tail.replace(QString::fromUtf8(candidate), QStringLiteral("..."));
    QString shown;
    shown.reserve(tail.size());
    for (const QChar c : std::as_const(tail)) {
        if (c == u'\n' || c == u'\t' || c == u'\r')
            shown += u' ';
        else if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
            shown += c;
    }
    shown = shown.simplified();
    if (shown.size() > limits_.shownErrorChars)
        shown = QChar(0x2026) + shown.right(limits_.shownErrorChars);
    if (!shown.isEmpty()) text += kCR + kCR + tr("Its error output ended with: %1").arg(shown);
    return text;
}

void PasswordCommand::Finish(const QString& error) {
    if (!running_) return;
    running_ = false;
    deadline_.stop();
    error_ = error;
    succeeded_ = error.isEmpty();
    if (process_) {
        process_->disconnect(this);
        if (process_->state() != QProcess::NotRunning) {
            QProcess* running = process_.release();
            running->setParent(this);
            connect(running, &QProcess::finished, running, &QObject::deleteLater);
            running->kill();
        } else {
            // Still inside one of its own signals, perhaps.
            process_.release()->deleteLater();
        }
    }
    Forget();
    emit Finished();
}

}  // namespace kel
