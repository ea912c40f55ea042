// One running program per settings file: a second claim on the same file asks the first to
// raise its window and gives way; another file, or a socket left by a program that ended,
// does not stand in the way; what a client sends is not trusted; the socket lives only in a
// folder that no other user can enter, and a listener elsewhere is never given way to.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <functional>
#include <QTest>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "platform/single_instance.h"
#include "support/scoped_env.h"

using namespace kel;

namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(runtime_.isValid()); }
    QTemporaryDir runtime_;
    test::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path())};
};

TEST_F(SingleInstanceTest, TheSecondStartOnTheSameFileRaisesTheFirst) {
    SingleInstance first("/home/ann/kelvadon.ini");
    ASSERT_TRUE(first.Claim());
    QSignalSpy raised(&first, &SingleInstance::RaiseRequested);
    SingleInstance second("/home/ann/kelvadon.ini");
    EXPECT_FALSE(second.Claim());
    EXPECT_TRUE(raised.wait(2000));
    EXPECT_EQ(raised.count(), 1);

    SingleInstance other("/home/ann/work.ini");
    EXPECT_TRUE(other.Claim());
    QTest::qWait(20);
    EXPECT_EQ(raised.count(), 1);
}

TEST_F(SingleInstanceTest, PathsAreKeyedByTheWholeFileAndLiveInTheRuntimeFolder) {
    const QString a = SingleInstance::SocketPath("/home/ann/kelvadon.ini");
    EXPECT_TRUE(a.startsWith(runtime_.path() + "/kelvadon-")) << a.toStdString();
    EXPECT_NE(a, SingleInstance::SocketPath("/home/ann/kelvadon.ini2"));
    // The bare name is the file in the settings folder, whatever the current folder.
    EXPECT_EQ(SingleInstance::SocketPath("kelvadon.ini"),
              SingleInstance::SocketPath("kelvadon.ini"));
    EXPECT_NE(SingleInstance::SocketPath("kelvadon.ini"),
              SingleInstance::SocketPath(QDir::currentPath() + "/kelvadon.ini"));
}

TEST_F(SingleInstanceTest, ASocketLeftBehindIsTakenOver) {
    const QString path = SingleInstance::SocketPath("/tmp/x.ini");
    // What a program that crashed leaves: a file at the socket's place that nobody answers.
    QFile left(path);
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();
    SingleInstance fresh("/tmp/x.ini");
    EXPECT_TRUE(fresh.Claim());
    QLocalSocket client;
    client.connectToServer(path);
    EXPECT_TRUE(client.waitForConnected(1000));
}

TEST_F(SingleInstanceTest, OnlyTheRaiseLineRaises) {
    SingleInstance first("/tmp/y.ini");
    ASSERT_TRUE(first.Claim());
    QSignalSpy raised(&first, &SingleInstance::RaiseRequested);
    for (const QByteArray& junk : {QByteArray("RAISE\n"), QByteArray("raise"),
                                   QByteArray(4096, 'r'), QByteArray("raise \n")}) {
        QLocalSocket client;
        client.connectToServer(SingleInstance::SocketPath("/tmp/y.ini"));
        ASSERT_TRUE(client.waitForConnected(1000));
        client.write(junk);
        client.waitForBytesWritten(1000);
        client.disconnectFromServer();
    }
    QTest::qWait(100);
    EXPECT_EQ(raised.count(), 0);
}

// Without a runtime folder of the user's own, the socket goes to a private folder of the
// temp folder named by the user id; one that others could enter is never used.
class SocketFolderTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(temp_.isValid()); }
    QString Own() const { return temp_.path() + "/kelvadon-" + QString::number(::getuid()); }
    QTemporaryDir temp_;
    test::ScopedEnv tmpDir_{"TMPDIR", QFile::encodeName(temp_.path())};
    test::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(SocketFolderTest, APrivateFolderIsMadeAndChecked) {
    const QString path = SingleInstance::SocketPath("/home/ann/kelvadon.ini");
    EXPECT_TRUE(path.startsWith(Own() + "/kelvadon-")) << path.toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(Own()).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    SingleInstance first("/home/ann/kelvadon.ini");
    ASSERT_TRUE(first.Claim());
    EXPECT_FALSE(SingleInstance("/home/ann/kelvadon.ini").Claim());
}

TEST_F(SocketFolderTest, AFolderOthersCanEnterIsNeverUsed) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: the case can not be made here
    } cases[] = {
        {"open to all", [&] { return QDir().mkdir(Own()) && ::chmod(qPrintable(Own()), 0777) == 0; }},
        {"open to the group",
         [&] { return QDir().mkdir(Own()) && ::chmod(qPrintable(Own()), 0750) == 0; }},
        {"a link to a private folder",
         [&] { return QFile::link(elsewhere.path(), Own()); }},
        {"owned by another user",
         [&] {
             // Only root can give a folder away.
             return ::getuid() == 0 && QDir().mkdir(Own()) &&
                    ::chmod(qPrintable(Own()), 0700) == 0 &&
                    ::chown(qPrintable(Own()), 65534, 65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(qPrintable(Own()));
        ::rmdir(qPrintable(Own()));
        if (!c.make()) continue;
        EXPECT_EQ(SingleInstance::SocketFolder(), "");
        EXPECT_EQ(SingleInstance::SocketPath("/home/ann/kelvadon.ini"), "");
        // The program runs, alone, and puts nothing there.
        SingleInstance first("/home/ann/kelvadon.ini");
        EXPECT_TRUE(first.Claim());
        EXPECT_TRUE(SingleInstance("/home/ann/kelvadon.ini").Claim());
        EXPECT_TRUE(QDir(Own()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
    ::unlink(qPrintable(Own()));
    ::rmdir(qPrintable(Own()));
}

TEST_F(SocketFolderTest, ARuntimeFolderOthersCanEnterIsNotUsed) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0755), 0);
    test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", QFile::encodeName(runtime.path())};
    EXPECT_EQ(SingleInstance::SocketFolder(), Own());
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0700), 0);
    EXPECT_EQ(SingleInstance::SocketFolder(), runtime.path());
}

// Where earlier versions put the socket without a runtime folder: the temp folder itself,
// under a name anyone can work out. A listener of someone else's there is never asked.
TEST_F(SocketFolderTest, AListenerInTheOldPlaceIsNotGivenWay) {
    const QString file = "/home/ann/kelvadon.ini";
    const QString old = temp_.path() + "/kelvadon-" +
                        QString::fromLatin1(QCryptographicHash::hash(file.toUtf8(),
                                                                     QCryptographicHash::Sha256)
                                                .toHex()
                                                .left(24));
    QLocalServer hostile;
    hostile.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(hostile.listen(old)) << hostile.errorString().toStdString();
    SingleInstance program(file);
    EXPECT_TRUE(program.Claim());
    QTest::qWait(50);
    EXPECT_FALSE(hostile.hasPendingConnections());
    EXPECT_NE(SingleInstance::SocketPath(file), old);
}

// A listener of another user inside the private folder (only root can put one there): the
// peer's user id is checked before giving way.
TEST_F(SingleInstanceTest, AListenerOfAnotherUserIsNotGivenWay) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const QString path = SingleInstance::SocketPath("/home/ann/kelvadon.ini");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bound as root in root's folder, listening as nobody: the peer is nobody.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, QFile::encodeName(path).constData(),
                     sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (listening) {
        SingleInstance program("/home/ann/kelvadon.ini");
        EXPECT_TRUE(program.Claim());
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(listening);
}

// The program itself, with a listener in the old place of its socket: it starts and stays,
// where it used to give way to the listener and end at once.
TEST_F(SocketFolderTest, TheProgramDoesNotEndForAListenerInTheOldPlace) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QString file = config.path() + "/kelvadon/kelvadon.ini";
    const QString old = temp_.path() + "/kelvadon-" +
                        QString::fromLatin1(QCryptographicHash::hash(file.toUtf8(),
                                                                     QCryptographicHash::Sha256)
                                                .toHex()
                                                .left(24));
    QLocalServer hostile;
    hostile.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(hostile.listen(old)) << hostile.errorString().toStdString();
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("XDG_DATA_HOME", config.path() + "/data");
    env.insert("TMPDIR", temp_.path());
    env.remove("XDG_RUNTIME_DIR");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(KEL_TEST_BINARY_DIR "/kelvadon"), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    // Its socket appears in the private folder once it has claimed it.
    const bool claimed = QTest::qWaitFor(
        [&] {
            return !QDir(temp_.path() + "/kelvadon-" + QString::number(::getuid()))
                        .entryList(QDir::System | QDir::NoDotAndDotDot)
                        .isEmpty() ||
                   program.state() == QProcess::NotRunning;
        },
        10000);
    EXPECT_TRUE(claimed);
    EXPECT_FALSE(program.waitForFinished(300)) << program.readAll().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_FALSE(hostile.hasPendingConnections());
    program.kill();
    program.waitForFinished(5000);
}

}  // namespace
