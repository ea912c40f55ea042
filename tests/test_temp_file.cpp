// Temporary files for retrieved messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include "platform/temp_file.h"
#include "support/scoped_env.h"

namespace kel {
namespace {

// Checks where CreateTempFile puts its files, how it names them and who may read them. TMPDIR
// points at a folder of the test's own; the variable is set by a member declared after the folder,
// because it needs the folder's path.
class TempFileTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QTemporaryDir dir_;
    test::ScopedEnv tmpDir_{"TMPDIR", QFile::encodeName(dir_.path())};
};

TEST_F(TempFileTest, CreatesNewPrivateEmptyFilesWithPrefixAndSuffix) {
    QSet<QString> names;
    for (int i = 0; i < 5; ++i) {
        const QString path = CreateTempFile(QStringLiteral("KEL"));
        ASSERT_FALSE(path.isEmpty());
        const QFileInfo info(path);
        EXPECT_TRUE(info.isAbsolute());
        // Canonical paths are compared so that a symbolic link on the way to the folder makes no
        // difference.
        EXPECT_EQ(QDir(info.absolutePath()).canonicalPath(), QDir(dir_.path()).canonicalPath());
        EXPECT_TRUE(info.fileName().startsWith(QStringLiteral("KEL")));
        EXPECT_TRUE(info.fileName().endsWith(QStringLiteral(".txt")));
        // "KEL" and ".txt" take 7 characters, so a longer name has a part of its own between them.
        EXPECT_GT(info.fileName().size(), 7);
        EXPECT_TRUE(info.isFile());
        EXPECT_EQ(info.size(), 0);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask keeps the set-id and sticky bits too, so nothing beyond owner read and write
        // may be set.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 5);
    EXPECT_TRUE(CreateTempFile(QStringLiteral("KEL"), QStringLiteral(".top")).endsWith(".top"));
}

TEST_F(TempFileTest, MissingTmpdirFallsBackToTmp) {
    qputenv("TMPDIR", QFile::encodeName(dir_.filePath(QStringLiteral("missing"))));
    const QString path = CreateTempFile(QStringLiteral("KEL"));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).absolutePath(), QStringLiteral("/tmp"));
    // This file lies outside dir_, whose cleanup would not reach it.
    EXPECT_TRUE(QFile::remove(path));
}

}  // namespace
}  // namespace kel
