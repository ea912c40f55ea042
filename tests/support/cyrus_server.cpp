#include "support/cyrus_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_server.h"
#include "support/line_client.h"

namespace kel::test {
namespace {

constexpr int kStartDeadlineMs = 10000;
constexpr int kStopDeadlineMs = 5000;
// The master ends in tens of milliseconds after SIGTERM, unless it spins (see kGuardScript).
constexpr int kMasterStopMs = 2000;
constexpr int kToolDeadlineMs = 10000;
constexpr uint kNobody = 65534;

const QString kCyrusBin = QStringLiteral("/usr/lib/cyrus/bin");
// Where scripts/setup.sh unpacks the cyrus-imapd package when it cannot be installed.
const QString kUnpackedBin =
    QStringLiteral("/usr/local/lib/kelvadon-test/cyrus-imapd/usr/lib/cyrus/bin");
const QString kSaslPasswd = QStringLiteral("/usr/sbin/saslpasswd2");
const QString kSetpriv = QStringLiteral("/usr/bin/setpriv");

// The guard: a shell that is our child and starts the master ("$@") in a session and process
// group of its own, because the master sends SIGTERM to its whole group when it shuts down.
// When the guard gets SIGTERM (the parent-death signal, or from Stop when the master's pid is
// not known) it ends the master's group, and kills it a second later: the master can spin
// without ever exiting when it is told to stop while a connection waits to be accepted.
// Otherwise the guard ends with the master's exit code.
const QString kGuardScript = QStringLiteral(
    "trap 'kill -TERM -$m 2>/dev/null; sleep 1; kill -KILL -$m 2>/dev/null; exit 143' TERM\n"
    "setsid \"$@\" &\n"
    "m=$!\n"
    "wait $m\n");

bool WriteFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(data) == data.size();
}

bool IsExecutable(const QString& path) {
    return QFileInfo(path).isExecutable();
}

// imapd and idled come from the cyrus-imapd package: installed, or unpacked by setup.sh.
QString ImapBinDir() {
    if (IsExecutable(kCyrusBin + QStringLiteral("/imapd"))) return kCyrusBin;
    if (IsExecutable(kUnpackedBin + QStringLiteral("/imapd"))) return kUnpackedBin;
    return {};
}

// Changes the owner of `path` and, for a folder, of everything below it.
void ChownTree(const QString& path, uint uid, uint gid) {
    ::lchown(QFile::encodeName(path).constData(), uid, gid);
    if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink()) return;
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& entry : entries) ChownTree(path + QLatin1Char('/') + entry, uid, gid);
}

// The loopback TCP port that process `pid` listens on: the socket in /proc/net/tcp (or tcp6)
// in the LISTEN state on 127.0.0.1 whose inode is one of the process's open files. 0 when
// there is none (yet).
quint16 ListeningLoopbackPort(qint64 pid) {
    QSet<QByteArray> inodes;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDir).entryList(QDir::AllEntries | QDir::System)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
        const ssize_t size = ::readlink(link.constData(), target, sizeof target - 1);
        // A socket's link reads "socket:[<inode>]".
        const QByteArray text(target, size > 0 ? int(size) : 0);
        if (text.startsWith("socket:[") && text.endsWith(']'))
            inodes.insert(text.mid(8).chopped(1));
    }
    if (inodes.isEmpty()) return 0;
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return 0;
    table.readLine();  // column titles
    while (!table.atEnd()) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
        // inode ...
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 10 || fields[3] != "0A" || !inodes.contains(fields[9])) continue;
        const QList<QByteArray> local = fields[1].split(':');
        // The address is the 32-bit value in host order: 0100007F on little-endian machines.
        if (local.size() != 2 || (local[0] != "0100007F" && local[0] != "7F000001")) continue;
        bool ok = false;
        const uint port = local[1].toUInt(&ok, 16);
        if (ok && port > 0 && port < 65536) return quint16(port);
    }
    return 0;
}

// The parent pid and state letter of process `pid` from /proc/<pid>/stat; {0, 0} when there
// is no such process.
QPair<qint64, char> ParentAndState(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return {0, 0};
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so look after
    // the last ')'.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    if (fields.size() < 2 || fields[0].isEmpty()) return {0, 0};
    return {fields[1].toLongLong(), fields[0].at(0)};
}

// Runs `program` with `arguments` and `input` on its standard input, waiting at most
// kToolDeadlineMs. True when it exited with code 0; otherwise the reason and the tool's output
// are in `*error`. `*output` (when not null) gets what it wrote either way.
bool RunTool(const QString& program, const QStringList& arguments, const QByteArray& input,
             QString* error, QString* output = nullptr) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForStarted(kToolDeadlineMs)) {
        *error = QStringLiteral("cannot run %1: %2").arg(program, tool.errorString());
        return false;
    }
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(kToolDeadlineMs)) {
        tool.kill();
        tool.waitForFinished(kStopDeadlineMs);
        *error = QStringLiteral("%1 did not end within %2 ms").arg(program).arg(kToolDeadlineMs);
        return false;
    }
    const QString text = QString::fromUtf8(tool.readAll());
    if (output) *output = text;
    if (tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0) return true;
    *error = QStringLiteral("%1 %2 failed (exit code %3): %4")
                 .arg(QFileInfo(program).fileName(), arguments.join(' '))
                 .arg(tool.exitCode())
                 .arg(text.trimmed());
    return false;
}

}  // namespace

CyrusServer::CyrusServer() : asRoot_(::geteuid() == 0) {
    // As root the server's user (nobody) must be able to traverse every folder above this
    // one; /tmp always allows that, a TMPDIR under root's home would not.
    const QString base = asRoot_ ? QStringLiteral("/tmp") : QDir::tempPath();
    dir_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/kelvadon-cyrus-XXXXXX"));
    if (dir_->isValid()) {
        ::chmod(QFile::encodeName(dir_->path()).constData(), 0711);
        for (const char* sub : {"conf/socket", "spool", "sieve", "tmp"}) {
            QDir(dir_->path()).mkpath(QLatin1String(sub));
        }
        if (asRoot_) ChownTree(dir_->path(), kNobody, kNobody);
    }
}

CyrusServer::~CyrusServer() {
    Stop();
}

QString CyrusServer::ImapdPath() {
    const QString dir = ImapBinDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/imapd");
}

bool CyrusServer::Available() const {
    const QString imapBin = ImapBinDir();
    if (imapBin.isEmpty() || !IsExecutable(imapBin + QStringLiteral("/idled"))) return false;
    for (const char* tool : {"master", "lmtpd", "deliver", "ctl_cyrusdb"}) {
        if (!IsExecutable(kCyrusBin + QLatin1Char('/') + QLatin1String(tool))) return false;
    }
    return IsExecutable(kSaslPasswd) && (!asRoot_ || IsExecutable(kSetpriv));
}

QString CyrusServer::Path(const QString& relative) const {
    return dir_->path() + QLatin1Char('/') + relative;
}

void CyrusServer::AddUser(const QString& user, const QString& password) {
    static const QRegularExpression kName(QStringLiteral("^[a-z0-9_-]{1,64}$"));
    if (!kName.match(user).hasMatch()) {
        ADD_FAILURE() << "CyrusServer: unusable user name '" << user.toStdString() << "'";
        return;
    }
    if (password.isEmpty() || password.contains(QLatin1Char('\r')) ||
        password.contains(QLatin1Char('\n')) || password.contains(QChar(0))) {
        ADD_FAILURE() << "CyrusServer: password for '" << user.toStdString()
                      << "' is empty or holds CR, LF or NUL";
        return;
    }
    if (users_.contains(user)) {
        ADD_FAILURE() << "CyrusServer: user '" << user.toStdString() << "' added twice";
        return;
    }
    if (!dir_->isValid()) {
        ADD_FAILURE() << "CyrusServer: no temporary folder";
        return;
    }
    // -p: the password comes from standard input, without prompt or confirmation.
    QString error;
    if (!RunTool(kSaslPasswd,
                 {QStringLiteral("-f"), Path("sasldb2"), QStringLiteral("-u"), ServerName(),
                  QStringLiteral("-c"), QStringLiteral("-p"), user},
                 password.toUtf8(), &error)) {
        ADD_FAILURE() << "CyrusServer: " << error.toStdString();
        return;
    }
    if (asRoot_) ::chown(QFile::encodeName(Path("sasldb2")).constData(), kNobody, kNobody);
    users_.insert(user, password);
}

bool CyrusServer::AddMessage(const QString& user, const QByteArray& rfc822) {
    if (!users_.contains(user)) {
        ADD_FAILURE() << "CyrusServer: AddMessage for unknown user '" << user.toStdString() << "'";
        return false;
    }
    if (!IsRunning()) {
        queued_.append({user, rfc822});
        return true;
    }
    QString error;
    if (Deliver(user, rfc822, &error)) return true;
    ADD_FAILURE() << "CyrusServer: " << error.toStdString();
    return false;
}

bool CyrusServer::Deliver(const QString& user, const QByteArray& rfc822, QString* error) {
    QString output;
    const bool ok =
        RunTool(kCyrusBin + QStringLiteral("/deliver"),
                {QStringLiteral("-C"), Path("imapd.conf"), user}, rfc822, error, &output);
    if (!output.isEmpty()) deliverLog_ += output;
    return ok;
}

void CyrusServer::AddConfigLine(const QString& line) {
    extraConfig_.append(line);
}

QString CyrusServer::LogText() const {
    if (!dir_->isValid()) return {};
    return ReadText(Path("cyrus.out")) + deliverLog_;
}

bool CyrusServer::WriteConfig(QString* error) const {
    QString userName, groupName;
    {
        const uid_t uid = asRoot_ ? kNobody : ::getuid();
        const gid_t gid = asRoot_ ? kNobody : ::getgid();
        const passwd* pw = ::getpwuid(uid);
        const group* gr = ::getgrgid(gid);
        if (!pw || !gr) {
            *error =
                QStringLiteral("no passwd or group entry for uid %1, gid %2").arg(uid).arg(gid);
            return false;
        }
        userName = QString::fromLocal8Bit(pw->pw_name);
        groupName = QString::fromLocal8Bit(gr->gr_name);
    }
    const QString d = dir_->path();
    QStringList c;
    c << QStringLiteral("configdirectory: %1/conf").arg(d)
      << QStringLiteral("defaultpartition: default")
      << QStringLiteral("partition-default: %1/spool").arg(d)
      << QStringLiteral("sievedir: %1/sieve").arg(d) << QStringLiteral("temp_path: %1/tmp").arg(d)
      << QStringLiteral("servername: %1").arg(ServerName())
      // The master switches to this user, or (as here) finds that it already runs as it.
      << QStringLiteral("cyrus_user: %1").arg(userName)
      << QStringLiteral("cyrus_group: %1").arg(groupName)
      // Mailbox names as a client sees them: INBOX and "INBOX/child" style folders.
      << QStringLiteral("altnamespace: yes") << QStringLiteral("unixhierarchysep: yes")
      << QStringLiteral("allowplaintext: yes") << QStringLiteral("sasl_pwcheck_method: auxprop")
      << QStringLiteral("sasl_auxprop_plugin: sasldb")
      << QStringLiteral("sasl_sasldb_path: %1/sasldb2").arg(d)
      << QStringLiteral("sasl_mech_list: PLAIN")
      // An INBOX is made for a user at the first login or delivery, with no quota.
      << QStringLiteral("autocreate_quota: 0")
      << QStringLiteral("autocreate_post: yes")
      // lmtpd's socket and idled's socket, in configdirectory/socket where imapd also makes
      // its own idle.<pid> sockets.
      << QStringLiteral("lmtpsocket: %1/conf/socket/lmtp").arg(d)
      << QStringLiteral("idlesocket: %1/conf/socket/idle").arg(d)
      << QStringLiteral("notifysocket: %1/conf/socket/notify").arg(d);
    // Cyrus refuses an option given twice, so an added line replaces the harness's own.
    for (const QString& line : extraConfig_) {
        const QString key = line.section(QLatin1Char(':'), 0, 0).trimmed() + QLatin1Char(':');
        c.removeIf([&](const QString& own) { return own.startsWith(key); });
        c << line;
    }
    // Every service is given the configuration explicitly; the master does not pass it on.
    const QString conf = QStringLiteral(" -C %1/imapd.conf").arg(d);
    const QString imapBin = ImapBinDir();
    QStringList m;
    m << QStringLiteral("START {")
      << QStringLiteral("  recover cmd=\"%1/ctl_cyrusdb%2 -r\"").arg(kCyrusBin, conf)
      << QStringLiteral("}")
      << QStringLiteral("SERVICES {")
      // Port 0: the kernel picks a free port when the master binds it.
      << QStringLiteral("  imap cmd=\"%1/imapd%2\" listen=\"127.0.0.1:0\" prefork=0")
             .arg(imapBin, conf)
      << QStringLiteral("  lmtpunix cmd=\"%1/lmtpd%2\" listen=\"%3/conf/socket/lmtp\" prefork=0")
             .arg(kCyrusBin, conf, d)
      << QStringLiteral("}") << QStringLiteral("EVENTS {") << QStringLiteral("}")
      << QStringLiteral("DAEMON {")
      << QStringLiteral("  idled cmd=\"%1/idled%2\"").arg(imapBin, conf) << QStringLiteral("}");
    if (WriteFile(Path("imapd.conf"), (c.join('\n') + '\n').toUtf8()) &&
        WriteFile(Path("cyrus.conf"), (m.join('\n') + '\n').toUtf8())) {
        if (asRoot_) {
            ::chown(QFile::encodeName(Path("imapd.conf")).constData(), kNobody, kNobody);
            ::chown(QFile::encodeName(Path("cyrus.conf")).constData(), kNobody, kNobody);
        }
        return true;
    }
    *error = QStringLiteral("cannot write the configuration in %1").arg(d);
    return false;
}

qint64 CyrusServer::MasterPid() const {
    if (!IsRunning()) return 0;
    const qint64 pid = ReadText(Path("conf/master.pid")).trimmed().toLongLong();
    // Only a child of our guard is our master; a stale or foreign number is ignored.
    if (pid <= 0 || ParentAndState(pid).first != process_->processId()) return 0;
    return pid;
}

bool CyrusServer::ReadyForClients() {
    if (port_ == 0) {
        const qint64 master = MasterPid();
        if (master != 0) port_ = ListeningLoopbackPort(master);
    }
    return port_ != 0 && QFileInfo::exists(Path("conf/socket/lmtp")) &&
           QFileInfo::exists(Path("conf/socket/idle")) &&
           GreetingArrives(port_, "* OK", "z LOGOUT");
}

bool CyrusServer::Start(QString* error) {
    QString dummy;
    if (!error) error = &dummy;
    if (IsRunning()) return true;
    if (!dir_->isValid()) {
        *error = QStringLiteral("cannot make a temporary folder: %1").arg(dir_->errorString());
        return false;
    }
    // Unix socket paths hold at most 107 bytes; imapd's idle.<pid> is the longest.
    if (dir_->path().contains(QRegularExpression(QStringLiteral("[\\s\"]"))) ||
        dir_->path().size() > 70) {
        *error = QStringLiteral(
                     "temporary folder %1 is too long or has characters the "
                     "configuration cannot hold")
                     .arg(dir_->path());
        return false;
    }
    if (!Available()) {
        *error = QStringLiteral("Cyrus IMAP is not installed");
        return false;
    }
    if (!WriteConfig(error)) return false;
    QFile::remove(Path("cyrus.out"));
    port_ = 0;

    // -D keeps the master in the foreground, as the guard's child, with its output to ours.
    const QStringList guarded{QStringLiteral("/bin/sh"),
                              QStringLiteral("-c"),
                              kGuardScript,
                              QStringLiteral("cyrus-guard"),
                              kCyrusBin + QStringLiteral("/master"),
                              QStringLiteral("-D"),
                              QStringLiteral("-C"),
                              Path("imapd.conf"),
                              QStringLiteral("-M"),
                              Path("cyrus.conf"),
                              QStringLiteral("-p"),
                              Path("conf/master.pid")};
    process_ = std::make_unique<QProcess>();
    if (asRoot_) {
        // setpriv changes the ids, sets the parent-death signal again (changing ids clears
        // it) and becomes the guard, so the guard is still our child.
        process_->setProgram(kSetpriv);
        process_->setArguments(QStringList{QStringLiteral("--reuid=%1").arg(kNobody),
                                           QStringLiteral("--regid=%1").arg(kNobody),
                                           QStringLiteral("--clear-groups"),
                                           QStringLiteral("--pdeathsig"), QStringLiteral("TERM"),
                                           QStringLiteral("--")} +
                               guarded);
    } else {
        process_->setProgram(guarded.first());
        process_->setArguments(guarded.mid(1));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These would override imapd.conf's user, group and file locations.
    for (const char* name : {"CYRUS_USER", "CYRUS_GROUP", "CYRUS_PREFIX", "CYRUS_VERBOSE"}) {
        environment.remove(QLatin1String(name));
    }
    process_->setProcessEnvironment(environment);
    process_->setWorkingDirectory(dir_->path());
    if (!StartChildServer(*process_, Path("cyrus.out"), kStartDeadlineMs, error)) {
        process_.reset();
        return false;
    }
    const bool ready = QTest::qWaitFor(
        [&] { return process_->state() == QProcess::NotRunning || ReadyForClients(); },
        kStartDeadlineMs);
    if (!ready || process_->state() == QProcess::NotRunning) {
        if (process_->state() == QProcess::NotRunning) {
            *error = QStringLiteral("the Cyrus master ended at start (exit code %1):\n%2")
                         .arg(process_->exitCode())
                         .arg(TailLines(LogText(), 30));
            process_.reset();
            port_ = 0;
        } else {
            *error = QStringLiteral(
                         "Cyrus was not ready within %1 ms (IMAP port %2, lmtp "
                         "socket %3, idle socket %4):\n%5")
                         .arg(kStartDeadlineMs)
                         .arg(port_)
                         .arg(QFileInfo::exists(Path("conf/socket/lmtp")) ? "made" : "missing")
                         .arg(QFileInfo::exists(Path("conf/socket/idle")) ? "made" : "missing")
                         .arg(TailLines(LogText(), 30));
            Stop();
        }
        return false;
    }
    while (!queued_.isEmpty()) {
        const QPair<QString, QByteArray> message = queued_.takeFirst();
        if (!Deliver(message.first, message.second, error)) {
            Stop();
            return false;
        }
    }
    return true;
}

bool CyrusServer::IsRunning() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

void CyrusServer::Stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        const qint64 master = MasterPid();
        // The master's group holds the master and its services; SIGTERM ends them all at once,
        // and the guard then ends with the master. Without a known master the guard ends it.
        ::kill(master != 0 ? -pid_t(master) : pid_t(process_->processId()), SIGTERM);
        // Waited for with the events running, as the Dovecot harness does: what the clients
        // of a window destroyed just before still have queued (the end of their waits) runs
        // meanwhile instead of being left when the test ends.
        (void)QTest::qWaitFor([&] { return process_->state() == QProcess::NotRunning; },
                              kMasterStopMs);
        if (process_->state() != QProcess::NotRunning) {
            if (master != 0) ::kill(-pid_t(master), SIGKILL);
            ::kill(pid_t(process_->processId()), SIGKILL);
            if (!process_->waitForFinished(kStopDeadlineMs) &&
                process_->state() != QProcess::NotRunning) {
                ADD_FAILURE() << "CyrusServer: the guard (pid " << process_->processId()
                              << ") did not end";
            }
        }
    }
    process_.reset();
    port_ = 0;
}

}  // namespace kel::test
