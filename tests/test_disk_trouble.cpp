// Disk trouble: the settings folder or the temporary folder read-only or full. Each case runs
// on a file system of its own (a small tmpfs, or a read-only bind mount of a folder) mounted in
// the private mount namespace that the test runs in (tests/support/private_mounts.sh); without
// the privilege to mount, the tests skip. In every case the user gets a clear message, the old
// file stays as it was, and nothing is deleted on the server.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>
#include <functional>
#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "app/main_window.h"
#include "app/settings.h"
#include "mailbox/pop3_session.h"
#include "rules/rule_table.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// How a folder is broken for a case.
enum class Trouble { ReadOnly, Full };

const char* Name(Trouble t) { return t == Trouble::ReadOnly ? "read-only" : "full"; }

// Mounts a small tmpfs on `folder`; for Full, fills it up to the last byte. For ReadOnly,
// the folder (with what it holds) becomes a read-only bind mount of itself. The mounts live
// in this process's private namespace and go with it.
::testing::AssertionResult Break(const QString& folder, Trouble trouble) {
    const QByteArray path = QFile::encodeName(folder);
    if (trouble == Trouble::ReadOnly) {
        if (mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                  nullptr) != 0)
            return ::testing::AssertionFailure() << "bind mount: " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    }
    // Keep what the folder held: copy it onto the new file system.
    QTemporaryDir keep;
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        QFile::copy(folder + u'/' + name, keep.filePath(name));
    if (mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
        return ::testing::AssertionFailure() << "tmpfs: " << std::strerror(errno);
    for (const QString& name : QDir(keep.path()).entryList(QDir::Files))
        QFile::copy(keep.filePath(name), folder + u'/' + name);
    QFile filler(folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly)) return ::testing::AssertionFailure() << "no filler";
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    const QByteArray byte(1, 'f');
    while (filler.write(byte) == 1 && filler.flush()) {
    }
    return ::testing::AssertionSuccess();
}

bool CanMount() {
    if (geteuid() != 0) return false;
    QTemporaryDir probe;
    const QByteArray path = QFile::encodeName(probe.path());
    if (mount("tmpfs", path.constData(), "tmpfs", 0, "size=4k") != 0) return false;
    umount(path.constData());
    return true;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

class DiskTroubleTest : public ::testing::Test, public WindowHarness {
public:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(temp_.isValid());
        if (!CanMount()) GTEST_SKIP() << "needs root and a private mount namespace (CI has both)";
    }

    QString SettingsFile() const { return ResolveSettingsPath(kDefaultIniName); }
    QString TempFolder() const { return temp_.path(); }
    QStringList TempFiles() const {
        return QDir(temp_.path()).entryList({QStringLiteral("KEL*")}, QDir::Files);
    }

private:
    QTemporaryDir temp_;
    ScopedEnv tmpDir_{"TMPDIR", QFile::encodeName(temp_.path())};
};

TEST_F(DiskTroubleTest, SettingsThatCannotBeWrittenAreToldAndTheOldFileIsKept) {
    for (Trouble trouble : {Trouble::ReadOnly, Trouble::Full}) {
        SCOPED_TRACE(Name(trouble));
        const QByteArray old = "[Options]\nConnect=0\nSort=0\n[Personal]\nUser Name=bob@127.0.0.1\n"
                               "Password=" + StoredPassword("secret").toLatin1() +
                               "\n[Program]\nVer=New\n";
        const QString folder = QFileInfo(SettingsFile()).absolutePath();
        ASSERT_TRUE(QDir().mkpath(folder));
        {
            QFile file(SettingsFile());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(old);
        }
        ASSERT_TRUE(Break(folder, trouble));
        ASSERT_EQ(ReadAll(SettingsFile()), old);
        prompts.Clear();
        MakeWindow();
        window->Start({});
        Settle();
        window->MnuOptionsSort->trigger();  // a change the close has to write
        window->close();

        EXPECT_EQ(prompts.MessageTexts(),
                  QStringList{SettingsNotSavedText(kDefaultIniName).replace(u'\r', u'\n')});
        EXPECT_EQ(ReadAll(SettingsFile()), old);
        EXPECT_TRUE(QDir(folder).entryList({"kelvadon.ini?*"}, QDir::Files | QDir::Hidden).isEmpty())
            << "no half-written file is left behind";
        window.reset();
        umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    }
}

TEST_F(DiskTroubleTest, RulesThatCannotBeSavedKeepTheOldFile) {
    for (Trouble trouble : {Trouble::ReadOnly, Trouble::Full}) {
        SCOPED_TRACE(Name(trouble));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kelvadon.rul"));
        RuleList rules(1);
        RuleRecord rule;
        rule.Name = QStringLiteral("Spam");
        rule.Content = QStringLiteral("offer");
        rules << rule;
        ASSERT_TRUE(SaveRules(path, rules));
        const QByteArray old = ReadAll(path);
        ASSERT_TRUE(Break(dir.path(), trouble));

        RuleList more = rules;
        for (int i = 0; i < 1000; ++i) more << rule;  // more than the full disk has room for
        QString error;
        EXPECT_FALSE(SaveRules(path, more, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(ReadAll(path), old);
        EXPECT_EQ(LoadRules(path).size(), 2);
        umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
}

TEST_F(DiskTroubleTest, AMessageThatCannotBeStoredIsToldAndNotDeleted) {
    const QByteArray body = QByteArray("a line of the message body\r\n").repeated(8000);
    for (Trouble trouble : {Trouble::ReadOnly, Trouble::Full}) {
        SCOPED_TRACE(Name(trouble));
        ScriptedServer server(Script{
            Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 1 900"),
            NoUidl(), ExpectLine("TOP 1 0"), TopReply("From: Ann <ann@example.com>\r\nSubject: one\r\n"),
            // No RETR when not even an empty file can be made for the message.
            trouble == Trouble::Full
                ? Script{ExpectLine("RETR 1"), MultiLineReply("+OK", "Subject: one\r\n\r\n" + body)}
                : Script{},
            ExpectLine("QUIT"), Reply("+OK bye")});
        prompts.Clear();
        MakeWindow();
        UseAccount("u", "p", server.port());
        window->MnuOptionsActivateRules->setChecked(false);
        window->show();
        ClickConnect();
        ASSERT_EQ(ListLines(), QStringList{"one, Ann"});
        ASSERT_TRUE(Break(TempFolder(), trouble));

        Select({0});
        window->MnuMessageReadAll->trigger();
        Settle();
        EXPECT_TRUE(starter.started.isEmpty()) << "no viewer for a message that was not stored";
        ASSERT_EQ(prompts.MessageTexts().size(), 2) << prompts.MessageTexts().join(" | ").toStdString();
        const QString told = prompts.MessageTexts()[1];
        EXPECT_TRUE(told.startsWith(trouble == Trouble::ReadOnly
                                        ? "Can not create a temporary file in " + TempFolder()
                                        : "Can not write the temporary file " + TempFolder()))
            << told.toStdString();
        EXPECT_TRUE(TempFiles().isEmpty()) << "no half-written message file is left";
        // The session ends on the error, with QUIT, and the message stays on the server.
        EXPECT_TRUE(ScriptDone(server));
        EXPECT_FALSE(server.Received().contains("DELE"));
        window.reset();
        umount2(QFile::encodeName(TempFolder()).constData(), MNT_DETACH);
        QFile::remove(TempFolder() + QStringLiteral("/filler"));
    }
}

}  // namespace
