// One running program per settings file: a second claim on the same file asks the first to
// raise its window and gives way; another file, or a socket left by a program that ended,
// does not stand in the way; what a client sends is not trusted.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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

}  // namespace
