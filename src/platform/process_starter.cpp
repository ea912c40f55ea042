/*
 * Starts programs that outlive the starter, and reports those that end badly. Start resolves the
 * program and, without a failure handler, merely launches it detached. With one, it spawns the
 * program with both output streams in an unnamed file and keeps a Watch holding the handler and
 * the descriptors. A process descriptor or, failing that, a timer then leads to Ended from the
 * event loop, which reaps the program, drops its Watch and passes the exit status or signal and
 * the end of the output to the handler.
 */
#include "platform/process_starter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>

extern char** environ;

namespace kel {

namespace {

// A file without a name in the temporary folder, open for reading and writing, closed on
// exec; -1 when none can be made.
int OpenUnnamedFile() {
    const QByteArray folder = QFile::encodeName(QDir::tempPath());
#ifdef O_TMPFILE
    // Some file systems refuse O_TMPFILE, so a failure falls through to a named file that is
    // unlinked at once.
    const int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    QByteArray name = folder + "/kelvadon-output-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.constData());
    return named;
}

// The last `limit` bytes of the open file `fd`.
QByteArray ReadTail(int fd, qsizetype limit) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) return {};
    // With 10000 bytes written and a limit of 4096, reading starts at 5904; a file shorter than
    // the limit is read from 0.
    const off_t start = std::max<off_t>(0, info.st_size - off_t(limit));
    QByteArray bytes(qsizetype(info.st_size - start), '\0');
    qsizetype got = 0;
    while (got < bytes.size()) {
        // pread leaves the file offset alone, which this descriptor shares with the program's
        // output: a process still writing there is not moved back.
        const ssize_t n = ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), start + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    bytes.truncate(got);
    return bytes;
}

int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#else
    Q_UNUSED(pid);
#endif
    return -1;
}

}  // namespace

struct QtProcessStarter::Watch {
    pid_t pid = -1;
    int outputFd = -1;
    int processFd = -1;  // -1: polled
    FailureHandler onFailure;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> poll;

    ~Watch() {
        // The notifier goes before the descriptor it watches is closed.
        notifier.reset();
        poll.reset();
        if (processFd >= 0) ::close(processFd);
        if (outputFd >= 0) ::close(outputFd);
    }
};

QtProcessStarter::QtProcessStarter() = default;

// The watches close their descriptors; the programs run on.
QtProcessStarter::~QtProcessStarter() = default;

QString QtProcessStarter::ResolveProgram(const QString& program) {
    if (program.isEmpty()) return QString();
    QString path = program;
    if (!program.contains(u'/')) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty()) return QString();
    }
    const QFileInfo info(path);
    if (!info.isFile() || !info.isExecutable()) return QString();
    return info.absoluteFilePath();
}

bool QtProcessStarter::Start(const QString& program, const QStringList& arguments,
                             ShowMode mode, FailureHandler onFailure) {
    Q_UNUSED(mode);
    const QString path = ResolveProgram(program);
    if (path.isEmpty()) return false;
    if (!onFailure) return QProcess::startDetached(path, arguments);

    auto watch = std::make_unique<Watch>();
    watch->onFailure = std::move(onFailure);
    watch->outputFd = OpenUnnamedFile();
    // Without a file for the output the program is still started, but nothing watches it, so
    // onFailure is never called.
    if (watch->outputFd < 0) return QProcess::startDetached(path, arguments);

    QList<QByteArray> words{QFile::encodeName(path)};
    for (const QString& argument : arguments) words.append(argument.toLocal8Bit());
    std::vector<char*> argv;
    // argv points into the buffers of words, which must stay unchanged until the spawn is done.
    for (QByteArray& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one file offset, so their output is interleaved rather than overwritten;
    // the copies made by dup2 lack the original's close-on-exec flag.
    posix_spawn_file_actions_adddup2(&actions, watch->outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, watch->outputFd, STDERR_FILENO);
    // The program starts with the default signal handling, whatever this program set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The signal mask is inherited through exec, so an empty one keeps signals blocked here from
    // staying blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;

    watch->pid = pid;
    Watch* const raw = watch.get();
    watch->processFd = OpenProcessDescriptor(pid);
    if (watch->processFd >= 0) {
        watch->notifier =
            std::make_unique<QSocketNotifier>(watch->processFd, QSocketNotifier::Read);
        // raw stays valid when watches_ grows, since only the owning pointers move.
        QObject::connect(watch->notifier.get(), &QSocketNotifier::activated,
                         watch->notifier.get(), [this, raw] { Ended(raw); });
    } else {
        watch->poll = std::make_unique<QTimer>();
        watch->poll->setInterval(kPollMs);
        QObject::connect(watch->poll.get(), &QTimer::timeout, watch->poll.get(),
                         [this, raw] { Ended(raw); });
        watch->poll->start();
    }
    watches_.push_back(std::move(watch));
    return true;
}

// Called when the process descriptor turns readable (the program has ended) or at a poll.
void QtProcessStarter::Ended(Watch* watch) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(watch->pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return;  // still running (a poll)

    const auto found = std::find_if(watches_.begin(), watches_.end(),
                                    [watch](const auto& w) { return w.get() == watch; });
    if (found == watches_.end()) return;
    std::unique_ptr<Watch> ended = std::move(*found);
    watches_.erase(found);
    // The notifier or the timer that called is still in its signal: it goes once that is done.
    if (ended->notifier) {
        // Turned off now because its deletion waits for the event loop, while the descriptor it
        // watches is closed as soon as ended is destroyed.
        ended->notifier->setEnabled(false);
        ended->notifier.release()->deleteLater();
    }
    if (ended->poll) {
        ended->poll->stop();
        ended->poll.release()->deleteLater();
    }

    ProgramFailure failure;
    // An exit status of 3 gives exitCode 3 and is reported; status 0 ends quietly. When waitpid
    // itself failed, status says nothing and is not read.
    if (reaped > 0 && WIFEXITED(status)) failure.exitCode = WEXITSTATUS(status);
    if (reaped > 0 && WIFSIGNALED(status)) failure.signal = WTERMSIG(status);
    if (failure.exitCode == 0 && failure.signal == 0) return;
    failure.output = ReadTail(ended->outputFd, kOutputTail);
    const FailureHandler report = std::move(ended->onFailure);
    // Closes both descriptors before the handler runs; report is a local, so it outlives the Watch
    // and the starter.
    ended.reset();
    // Last: the handler may open a modal box, and the starter may be gone when it returns.
    report(failure);
}

}  // namespace kel
