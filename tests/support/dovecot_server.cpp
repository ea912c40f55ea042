#include "support/dovecot_server.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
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
// Stop can use this deadline twice, once after SIGTERM and once after SIGKILL, so it may take up
// to about 10 s.
constexpr int kStopDeadlineMs = 5000;
constexpr uint kNobody = 65534;

bool WriteFile(const QString& path, const QByteArray& data, QFile::Permissions permissions) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    bool ok = file.write(data) == data.size();
    // Closing first flushes the data; the permissions are then set explicitly, so the umask does
    // not decide who can read the file.
    file.close();
    return ok && file.setPermissions(permissions);
}

// True when the master's only child left is its log process: by then it has ended the login
// and client processes, and all that remains of its shutdown is a fixed one-second wait for
// the log process. False when /proc does not list children (then we wait for the master).
bool OnlyLogProcessLeft(qint64 pid) {
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> pids = children.readAll().simplified().split(' ');
    for (const QByteArray& child : pids) {
        // Splitting an empty list still yields one empty entry. Skipping it makes a master without
        // children count as finished too.
        if (child.isEmpty()) continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(child)));
        // A child whose comm cannot be opened has most likely ended since the list was read, so it
        // does not hold up the answer.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() != "log") return false;
    }
    return true;
}

// The mail processes (imap, pop3) among the master's children. They serve a connection each
// and, once it has been handed to them, may outlive the master.
QList<pid_t> MailProcesses(qint64 master) {
    QList<pid_t> found;
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(master));
    if (!children.open(QIODevice::ReadOnly)) return found;
    for (const QByteArray& child : children.readAll().simplified().split(' ')) {
        if (child.isEmpty()) continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(child)));
        if (!comm.open(QIODevice::ReadOnly)) continue;
        const QByteArray name = comm.readAll().trimmed();
        if (name == "imap" || name == "pop3") found << pid_t(child.toInt());
    }
    return found;
}

}  // namespace

DovecotServer::DovecotServer()
    : baseTime_(QDateTime::currentSecsSinceEpoch()), asRoot_(::geteuid() == 0) {
    // As root the mail user (nobody) must be able to traverse every folder above the Maildir;
    // /tmp always allows that, a TMPDIR under root's home would not.
    QString base = asRoot_ ? QStringLiteral("/tmp") : QDir::tempPath();
    dir_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/kelvadon-dovecot-XXXXXX"));
    if (asRoot_) {
        mailUid_ = kNobody;
        mailGid_ = kNobody;
    } else {
        mailUid_ = ::getuid();
        mailGid_ = ::getgid();
    }
    // QTemporaryDir makes its folder for the owner alone; mode 0711 lets other users pass through
    // it without listing it. Only mail/ is handed to the mail user, while run/ and state/ stay
    // with root. If the folder could not be made, nothing happens here and Start reports the
    // reason.
    if (dir_->isValid()) {
        ::chmod(QFile::encodeName(dir_->path()).constData(), 0711);
        QDir(dir_->path()).mkpath(QStringLiteral("run"));
        QDir(dir_->path()).mkpath(QStringLiteral("state"));
        QDir(dir_->path()).mkpath(QStringLiteral("mail"));
        if (asRoot_) ::chown(QFile::encodeName(Path("mail")).constData(), mailUid_, mailGid_);
    }
}

DovecotServer::~DovecotServer() {
    // The server must be gone before the members are destroyed, because destroying dir_ deletes
    // the folder it works in.
    Stop();
}

// The fixed path is tried first because /usr/sbin is often not on the PATH of an ordinary user.
QString DovecotServer::BinaryPath() {
    const QString fixed = QStringLiteral("/usr/sbin/dovecot");
    if (QFileInfo(fixed).isExecutable()) return fixed;
    return QStandardPaths::findExecutable(QStringLiteral("dovecot"));
}

QString DovecotServer::Path(const QString& relative) const {
    return dir_->path() + QLatin1Char('/') + relative;
}

// Must name the same folder as mail_location in WriteConfig, or the server would look for mail
// where AddMessage does not put it.
QString DovecotServer::MaildirOf(const QString& user) const {
    return Path(QStringLiteral("mail/%1/Maildir").arg(user));
}

void DovecotServer::AddUser(const QString& user, const QString& password) {
    // The name becomes both a folder under mail/ and the first field of a line in the users file.
    // The pattern therefore leaves out slash and colon, and refusing a leading dot rules out "..".
    static const QRegularExpression kName(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$"));
    if (!kName.match(user).hasMatch()) {
        ADD_FAILURE() << "DovecotServer: unusable user name '" << user.toStdString() << "'";
        return;
    }
    if (password.contains(QLatin1Char(':')) || password.contains(QLatin1Char('\r')) ||
        password.contains(QLatin1Char('\n')) || password.contains(QChar(0))) {
        ADD_FAILURE() << "DovecotServer: password for '" << user.toStdString()
                      << "' holds ':', CR, LF or NUL";
        return;
    }
    if (users_.contains(user)) {
        ADD_FAILURE() << "DovecotServer: user '" << user.toStdString() << "' added twice";
        return;
    }
    users_.insert(user, password);
    const QString maildir = MaildirOf(user);
    QDir().mkpath(maildir + QStringLiteral("/cur"));
    QDir().mkpath(maildir + QStringLiteral("/new"));
    QDir().mkpath(maildir + QStringLiteral("/tmp"));
    // As root the new folders belong to root, but the server reads, moves and renames mail as the
    // mail user, so each level from mail/<user> down is handed over.
    if (asRoot_) {
        for (const QString& path : {Path("mail/" + user), maildir, maildir + "/cur",
                                    maildir + "/new", maildir + "/tmp"}) {
            ::chown(QFile::encodeName(path).constData(), mailUid_, mailGid_);
        }
    }
    // Before a start the map alone is enough, since Start writes the file from it. A running
    // server needs the file rewritten now to know the new user at the next login.
    if (IsRunning()) {
        QString error;
        if (!WriteUsersFile(&error)) ADD_FAILURE() << error.toStdString();
    }
}

// Names come from the fixed baseTime_ and a growing counter: with baseTime_ 1700000000 the first
// message is 1700000000.K00000001.kelvadon:2, and the zero padding makes text order equal call
// order up to 99999999. The ending ":2," is the Maildir mark for a message with no flags set. The
// counter is shared by all users, so one user's numbers may have gaps.
QString DovecotServer::AddMessage(const QString& user, const QByteArray& rfc822) {
    if (!users_.contains(user)) {
        ADD_FAILURE() << "DovecotServer: AddMessage for unknown user '" << user.toStdString()
                      << "'";
        return {};
    }
    // Written into tmp/ and then moved, so that a scan never sees a half-written file.
    const QString name =
        QStringLiteral("%1.K%2.kelvadon:2,").arg(baseTime_).arg(++messageSeq_, 8, 10, QChar('0'));
    const QString maildir = MaildirOf(user);
    const QString temp = maildir + QStringLiteral("/tmp/") + name;
    const QString target = maildir + QStringLiteral("/cur/") + name;
    if (!WriteFile(temp, rfc822, QFile::ReadOwner | QFile::WriteOwner)) {
        ADD_FAILURE() << "DovecotServer: cannot write " << temp.toStdString();
        return {};
    }
    // The owner changes while the file is still in tmp/, so a message that appears in cur/ is
    // already readable by the mail user.
    if (asRoot_) ::chown(QFile::encodeName(temp).constData(), mailUid_, mailGid_);
    if (!QFile::rename(temp, target)) {
        ADD_FAILURE() << "DovecotServer: cannot move " << temp.toStdString() << " to cur/";
        return {};
    }
    return target;
}

int DovecotServer::MessageFileCount(const QString& user) const {
    int count = 0;
    for (const char* sub : {"/cur", "/new"}) {
        count += int(QDir(MaildirOf(user) + QLatin1String(sub))
                         .entryList(QDir::Files | QDir::Hidden | QDir::System)
                         .size());
    }
    return count;
}

void DovecotServer::AddConfigLine(const QString& line) {
    extraConfig_.append(line);
}

QString DovecotServer::LogText() const {
    if (!dir_->isValid()) return {};
    // The first file is the log_path of the configuration; the second catches what the process
    // prints itself, such as complaints from before its log is open.
    return ReadText(Path("dovecot.log")) + ReadText(Path("dovecot.out"));
}

bool DovecotServer::WriteUsersFile(QString* error) const {
    QByteArray text;
    // User ann with password secret gives the line ann:{PLAIN}secret:::::: here. The whole map is
    // written each time, so the file is replaced and not appended to.
    for (auto it = users_.cbegin(); it != users_.cend(); ++it) {
        // name:{PLAIN}password followed by the empty uid, gid, gecos, home, shell and extra
        // fields of the passwd-file format.
        text += it.key().toUtf8() + ":{PLAIN}" + it.value().toUtf8() + "::::::\n";
    }
    if (WriteFile(Path("users"), text, QFile::ReadOwner | QFile::WriteOwner)) return true;
    if (error) *error = QStringLiteral("cannot write %1").arg(Path("users"));
    return false;
}

bool DovecotServer::WriteConfig(QString* error) const {
    const QString d = dir_->path();
    QStringList c;
    c << QStringLiteral("base_dir = %1/run").arg(d) << QStringLiteral("state_dir = %1/state").arg(d)
      << QStringLiteral("log_path = %1/dovecot.log").arg(d)
      << (imap_ ? QStringLiteral("protocols = pop3 imap") : QStringLiteral("protocols = pop3"))
      << QStringLiteral("listen = 127.0.0.1")
      << (certPath_.isEmpty() ? QStringLiteral("ssl = no") : QStringLiteral("ssl = yes"))
      << QStringLiteral("disable_plaintext_auth = no")
      << QStringLiteral("auth_mechanisms = plain %1").arg(oauthMechanisms_).trimmed()
      << QStringLiteral("first_valid_uid = 1")
      << QStringLiteral("first_valid_gid = 1")
      // The folder is thrown away after the test; syncing every change to disk only costs time.
      << QStringLiteral("mail_fsync = never")
      << QStringLiteral("mail_location = maildir:%1/mail/%u/Maildir").arg(d)
      << QStringLiteral("passdb {") << QStringLiteral("  driver = passwd-file")
      << QStringLiteral("  args = scheme=PLAIN %1/users").arg(d);
    if (!introspectionUrl_.isEmpty()) c << QStringLiteral("  mechanisms = plain login");
    c << QStringLiteral("}");
    if (!introspectionUrl_.isEmpty())
        c << QStringLiteral("passdb {") << QStringLiteral("  driver = oauth2")
          << QStringLiteral("  mechanisms = ") + oauthMechanisms_
          << QStringLiteral("  args = %1/dovecot-oauth2.conf.ext").arg(d) << QStringLiteral("}");
    c
      << QStringLiteral("userdb {") << QStringLiteral("  driver = static")
      << QStringLiteral("  args = uid=%1 gid=%2 home=%3/mail/%u").arg(mailUid_).arg(mailGid_).arg(d)
      << QStringLiteral("}");
    // One login service per protocol: its plain listener, and with TLS its implicit one.
    auto login = [&](const QString& protocol, quint16 port, quint16 tlsPort) {
        c << QStringLiteral("service %1-login {").arg(protocol)
          << QStringLiteral("  inet_listener %1 {").arg(protocol)
          << QStringLiteral("    address = 127.0.0.1") << QStringLiteral("    port = %1").arg(port)
          << QStringLiteral("  }");
        if (!certPath_.isEmpty()) {
            c << QStringLiteral("  inet_listener %1s {").arg(protocol)
              << QStringLiteral("    address = 127.0.0.1")
              << QStringLiteral("    port = %1").arg(tlsPort) << QStringLiteral("    ssl = yes")
              << QStringLiteral("  }");
        }
        // Without root every process runs as the current user, and nothing can chroot.
        if (!asRoot_) c << QStringLiteral("  chroot =");
        c << QStringLiteral("}");
    };
    login(QStringLiteral("pop3"), port_, tlsPort_);
    if (imap_) login(QStringLiteral("imap"), imapPort_, imapsPort_);
    if (asRoot_) {
        // The password file is private to root; the auth service must read it.
        c << QStringLiteral("service auth {") << QStringLiteral("  user = root")
          << QStringLiteral("}");
    } else {
        const passwd* pw = ::getpwuid(::getuid());
        if (!pw) {
            if (error) *error = QStringLiteral("no passwd entry for uid %1").arg(::getuid());
            return false;
        }
        c << QStringLiteral("service anvil {") << QStringLiteral("  chroot =")
          << QStringLiteral("}");
        const group* gr = ::getgrgid(::getgid());
        if (!gr) {
            if (error) *error = QStringLiteral("no group entry for gid %1").arg(::getgid());
            return false;
        }
        const QString user = QString::fromLocal8Bit(pw->pw_name);
        c << QStringLiteral("default_internal_user = %1").arg(user)
          << QStringLiteral("default_internal_group = %1").arg(QString::fromLocal8Bit(gr->gr_name))
          << QStringLiteral("default_login_user = %1").arg(user);
    }
    if (!certPath_.isEmpty()) {
        c << QStringLiteral("ssl_cert = <%1").arg(certPath_)
          << QStringLiteral("ssl_key = <%1").arg(keyPath_);
    }
    c << extraConfig_;
    if (!introspectionUrl_.isEmpty()) {
        // Introspection only (no tokeninfo step): the endpoint says whether the token is
        // active and whose it is.
        const QStringList oauth{QStringLiteral("introspection_mode = post"),
                                QStringLiteral("introspection_url = %1").arg(introspectionUrl_),
                                QStringLiteral("force_introspection = yes"),
                                QStringLiteral("username_attribute = username"),
                                QStringLiteral("active_attribute = active"),
                                QStringLiteral("active_value = true"),
                                QStringLiteral("timeout_msecs = 5000")};
        if (!WriteFile(Path("dovecot-oauth2.conf.ext"), (oauth.join('\n') + '\n').toUtf8(),
                       QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                           QFile::ReadOther)) {
            if (error)
                *error = QStringLiteral("cannot write %1").arg(Path("dovecot-oauth2.conf.ext"));
            return false;
        }
    }
    if (WriteFile(Path("dovecot.conf"), (c.join('\n') + '\n').toUtf8(),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)) {
        return true;
    }
    if (error) *error = QStringLiteral("cannot write %1").arg(Path("dovecot.conf"));
    return false;
}

bool DovecotServer::Start(QString* error) {
    QString dummy;
    // From here on error is not null, so the steps below can write a reason without asking.
    if (!error) error = &dummy;
    if (IsRunning()) return true;
    if (!dir_->isValid()) {
        *error = QStringLiteral("cannot make a temporary folder: %1").arg(dir_->errorString());
        return false;
    }
    // The path is put unquoted into many settings, where a space, a quote or a # would end or
    // change the value.
    if (dir_->path().contains(QRegularExpression(QStringLiteral("[\\s\"#]")))) {
        *error = QStringLiteral("temporary folder %1 has characters the configuration cannot hold")
                     .arg(dir_->path());
        return false;
    }
    if (!Available()) {
        *error = QStringLiteral("dovecot is not installed");
        return false;
    }
    // The users file does not depend on the port, so one write serves all attempts; the
    // configuration is written anew in each StartOnce.
    if (!WriteUsersFile(error)) return false;
    return StartRetryingTakenPorts(
        [this](QString* reason, bool* portTaken) { return StartOnce(reason, portTaken); }, error);
}

void DovecotServer::UseOAuth2(const QString& introspectionUrl, const QString& mechanisms) {
    introspectionUrl_ = introspectionUrl;
    oauthMechanisms_ = mechanisms;
}

// Only stores the paths. A certificate path that is not empty is what switches TLS on in StartOnce
// and WriteConfig.
void DovecotServer::UseTls(const QString& certPath, const QString& keyPath) {
    certPath_ = certPath;
    keyPath_ = keyPath;
}

void DovecotServer::UseImap() { imap_ = true; }

bool DovecotServer::Restart(QString* error) {
    Stop();
    samePorts_ = true;
    QString dummy;
    bool portTaken = false;
    const bool started = StartOnce(error ? error : &dummy, &portTaken);
    samePorts_ = false;
    return started;
}

QString DovecotServer::ImapBinaryPath() {
    for (const char* path : {"/usr/lib/dovecot/imap", "/usr/libexec/dovecot/imap"})
        if (QFileInfo(QString::fromLatin1(path)).isExecutable()) return QString::fromLatin1(path);
    return {};
}

bool DovecotServer::StartOnce(QString* error, bool* portTaken) {
    // Each port differs from those picked before it.
    QList<quint16> taken;
    auto pick = [&taken] {
        quint16 port = 0;
        do port = PickFreeLoopbackPort();
        while (port != 0 && taken.contains(port));
        taken << port;
        return port;
    };
    if (!samePorts_) {
        port_ = pick();
        tlsPort_ = certPath_.isEmpty() ? 0 : pick();
        imapPort_ = imap_ ? pick() : 0;
        imapsPort_ = imap_ && !certPath_.isEmpty() ? pick() : 0;
    }
    if (taken.contains(0)) {
        *error = QStringLiteral("cannot find a free loopback port");
        return false;
    }
    if (!WriteConfig(error)) return false;
    QFile::remove(Path("dovecot.log"));
    QFile::remove(Path("run/master.pid"));

    process_ = std::make_unique<QProcess>();
    process_->setProgram(BinaryPath());
    // -F keeps the master in the foreground as our child, so it can be told to end when we do.
    process_->setArguments({QStringLiteral("-F"), QStringLiteral("-c"), Path("dovecot.conf")});
    if (!StartChildServer(*process_, Path("dovecot.out"), kStartDeadlineMs, error)) {
        process_.reset();
        return false;
    }
    if (WaitForGreeting(*process_, port_, "+OK", "QUIT", kStartDeadlineMs) &&
        (!imap_ || WaitForGreeting(*process_, imapPort_, "* OK", "K1 LOGOUT", kStartDeadlineMs)))
        return true;

    const QString log = LogText();
    if (process_->state() == QProcess::NotRunning) {
        *portTaken = log.contains(QStringLiteral("Address already in use"));
        *error = QStringLiteral("dovecot ended at start (exit code %1):\n%2")
                     .arg(process_->exitCode())
                     .arg(TailLines(log, 30));
        process_.reset();
    } else {
        *error = QStringLiteral("no POP3 greeting on port %1 (or IMAP on %2) within %3 ms:\n%4")
                     .arg(port_)
                     .arg(imapPort_)
                     .arg(kStartDeadlineMs)
                     .arg(TailLines(log, 30));
        Stop();
    }
    return false;
}

bool DovecotServer::IsRunning() const {
    // A server that ended by itself leaves process_ set, so the state has to be asked as well.
    return process_ && process_->state() != QProcess::NotRunning;
}

void DovecotServer::Stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        // In the foreground the master is our child, so master.pid names it; anything else
        // there (a stale or foreign file) is ignored rather than signalled.
        const qint64 pid = process_->processId();
        const qint64 recorded = ReadText(Path("run/master.pid")).trimmed().toLongLong();
        if (recorded != 0 && recorded != pid) {
            ADD_FAILURE() << "DovecotServer: master.pid holds " << recorded << ", expected " << pid;
        }
        const QList<pid_t> mail = MailProcesses(pid);
        ::kill(pid_t(pid), SIGTERM);
        // The master ends its login and client processes at once but then waits a fixed second
        // for its log process; once only that one is left there is nothing to lose by ending it.
        (void)QTest::qWaitFor(
            [&] { return process_->state() == QProcess::NotRunning || OnlyLogProcessLeft(pid); },
            kStopDeadlineMs);
        // It may have ended by itself meanwhile; waitForFinished() answers false for a
        // process that has already finished, so ask only while it still runs.
        if (process_->state() != QProcess::NotRunning) {
            ::kill(pid_t(pid), SIGKILL);
            if (!process_->waitForFinished(kStopDeadlineMs) &&
                process_->state() != QProcess::NotRunning) {
                ADD_FAILURE() << "DovecotServer: the master (pid " << pid << ") did not end";
            }
        }
        // A mail process still serving its connection goes too: a stopped server serves no
        // one, and a client sees its connection end as it would at a crash.
        for (const pid_t child : mail) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(child));
            if (comm.open(QIODevice::ReadOnly)) {
                const QByteArray name = comm.readAll().trimmed();
                if (name == "imap" || name == "pop3") ::kill(child, SIGKILL);
            }
        }
    }
    process_.reset();
}

}  // namespace kel::test
